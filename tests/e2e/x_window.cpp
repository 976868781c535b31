// zelquin-e2e-x-window: looks at the program's main window from the X server's side, as a user's desktop
// sees it. "geometry" prints the screen size, the window's frame position and size and whether it is shown;
// "close" asks the window manager to close it (_NET_CLOSE_WINDOW), as the keyboard or the taskbar would.
// "drag X Y DX DY" presses the left button at screen point X,Y, moves it by DX,DY and lets go, and
// "click X Y COUNT" clicks there COUNT times in quick succession, both as a real pointer would.
// "await-shown" waits (at most a minute) until a main window is shown and prints that moment in Unix
// milliseconds. "right-click X Y" presses and lets go the right button there; "popups" prints how many
// menus and other pop-up windows are shown; "state" prints the main window's state as the window manager
// keeps it ("normal", "iconic" or "withdrawn"); "clipboard" prints the text on the clipboard.

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// The main window's title: "Zelquin", or "Zelquin (N)" while messages are unread.
bool main_title(const char* name) {
  return std::strcmp(name, "Zelquin") == 0 || std::strncmp(name, "Zelquin (", 9) == 0;
}

// The largest top-level client window titled as the main window (the tray's fallback icon carries the
// title too).
Window find_main(Display* display, Window at, int& best_area) {
  Window found = 0;
  char* name = nullptr;
  if (XFetchName(display, at, &name) && name != nullptr) {
    XWindowAttributes attributes;
    if (main_title(name) && XGetWindowAttributes(display, at, &attributes) &&
        attributes.width * attributes.height > best_area) {
      best_area = attributes.width * attributes.height;
      found = at;
    }
    XFree(name);
  }
  Window root, parent, *children = nullptr;
  unsigned int count = 0;
  if (XQueryTree(display, at, &root, &parent, &children, &count)) {
    for (unsigned int i = 0; i < count; ++i) {
      if (Window inner = find_main(display, children[i], best_area)) found = inner;
    }
    if (children != nullptr) XFree(children);
  }
  return found;
}

}  // namespace

void pointer_to(Display* display, int x, int y) {
  XTestFakeMotionEvent(display, -1, x, y, CurrentTime);
  XFlush(display);
  usleep(30'000);
}

void button(Display* display, bool down) {
  XTestFakeButtonEvent(display, 1, down ? True : False, CurrentTime);
  XFlush(display);
}

int pointer_action(Display* display, const std::string& action, char** argv) {
  const int x = std::atoi(argv[2]), y = std::atoi(argv[3]);
  pointer_to(display, x, y);
  if (action == "right-click") {
    XTestFakeButtonEvent(display, 3, True, CurrentTime);
    XFlush(display);
    usleep(20'000);
    XTestFakeButtonEvent(display, 3, False, CurrentTime);
    XFlush(display);
    return 0;
  }
  const int amount = std::atoi(argv[4]);
  if (action == "click") {
    for (int i = 0; i < amount; ++i) {
      button(display, true);
      usleep(20'000);
      button(display, false);
      usleep(60'000);
    }
    return 0;
  }
  const int dx = amount, dy = std::atoi(argv[5]);
  button(display, true);
  usleep(700'000);  // the page asks the shell to start the move after its own press handler ran
  constexpr int kSteps = 10;
  for (int step = 1; step <= kSteps; ++step)
    pointer_to(display, x + dx * step / kSteps, y + dy * step / kSteps);
  usleep(200'000);
  button(display, false);
  usleep(300'000);
  return 0;
}

// Polls every few milliseconds: the window manager maps the client and its frame in either order, and
// only the frame's map reaches the root window's listeners. Windows come and go while the tree is walked,
// so a request about one that has just gone is not an error here.
int await_shown(Display* display) {
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  using std::chrono::system_clock;
  const auto give_up = system_clock::now() + std::chrono::minutes(1);
  while (system_clock::now() < give_up) {
    int area = 0;
    XWindowAttributes attributes;
    const Window window = find_main(display, DefaultRootWindow(display), area);
    if (window != 0 && XGetWindowAttributes(display, window, &attributes) &&
        attributes.map_state == IsViewable) {
      const auto since_epoch = system_clock::now().time_since_epoch();
      std::printf("%.1f\n", std::chrono::duration<double, std::milli>(since_epoch).count());
      return 0;
    }
    usleep(3'000);
  }
  return 3;
}

// Shown windows on the root that the window manager does not manage: menus, tooltips, pop-ups.
int popups(Display* display) {
  Window root, parent, *children = nullptr;
  unsigned int count = 0, shown = 0;
  if (XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count)) {
    for (unsigned int i = 0; i < count; ++i) {
      XWindowAttributes attributes;
      if (XGetWindowAttributes(display, children[i], &attributes) && attributes.override_redirect &&
          attributes.map_state == IsViewable && attributes.width > 1 && attributes.height > 1)
        ++shown;
    }
    if (children != nullptr) XFree(children);
  }
  std::printf("%u\n", shown);
  return 0;
}

// The clipboard's text, asked of its owner as any application would paste it (two seconds at most).
int clipboard(Display* display) {
  const Window asker = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0);
  const Atom selection = XInternAtom(display, "CLIPBOARD", False);
  const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
  const Atom into = XInternAtom(display, "ZELQUIN_E2E_PASTE", False);
  XConvertSelection(display, selection, utf8, into, asker, CurrentTime);
  XFlush(display);
  for (int waited = 0; waited < 200; ++waited) {
    XEvent event;
    if (XCheckTypedWindowEvent(display, asker, SelectionNotify, &event)) {
      if (event.xselection.property == None) return 3;
      Atom type;
      int format;
      unsigned long items, left;
      unsigned char* data = nullptr;
      XGetWindowProperty(display, asker, into, 0, 1 << 20, False, AnyPropertyType, &type, &format, &items,
                         &left, &data);
      if (data != nullptr) {
        std::printf("%.*s\n", static_cast<int>(items), reinterpret_cast<const char*>(data));
        XFree(data);
      }
      return 0;
    }
    usleep(10'000);
  }
  return 3;
}

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return 1;
  const std::string first = argv[1];
  if ((first == "drag" && argc == 6) || (first == "click" && argc == 5) ||
      (first == "right-click" && argc == 4))
    return pointer_action(display, first, argv);
  if (first == "await-shown") return await_shown(display);
  if (first == "popups") return popups(display);
  if (first == "clipboard") return clipboard(display);
  const Window root = DefaultRootWindow(display);
  int area = 0;
  const Window window = find_main(display, root, area);
  if (window == 0) {
    std::printf("none\n");
    return 3;
  }
  const std::string action = argv[1];
  if (action == "geometry") {
    XWindowAttributes attributes;
    XGetWindowAttributes(display, window, &attributes);
    int x = 0, y = 0;
    Window child;
    XTranslateCoordinates(display, window, root, 0, 0, &x, &y, &child);
    std::printf("screen %d %d window %d %d %d %d %s\n", DisplayWidth(display, 0), DisplayHeight(display, 0),
                x, y, attributes.width, attributes.height,
                attributes.map_state == IsViewable ? "shown" : "hidden");
    return 0;
  }
  if (action == "state") {
    const Atom wm_state = XInternAtom(display, "WM_STATE", False);
    Atom type;
    int format;
    unsigned long items, left;
    unsigned char* data = nullptr;
    long state = WithdrawnState;
    if (XGetWindowProperty(display, window, wm_state, 0, 2, False, wm_state, &type, &format, &items, &left,
                           &data) == Success &&
        data != nullptr) {
      if (items > 0) state = reinterpret_cast<long*>(data)[0];
      XFree(data);
    }
    std::printf("%s\n", state == NormalState ? "normal" : state == IconicState ? "iconic" : "withdrawn");
    return 0;
  }
  if (action == "title") {
    char* name = nullptr;
    if (XFetchName(display, window, &name) && name != nullptr) {
      std::printf("%s\n", name);
      XFree(name);
    }
    return 0;
  }
  if (action == "close") {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display, "_NET_CLOSE_WINDOW", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = CurrentTime;
    event.xclient.data.l[1] = 2;  // a request from a pager or taskbar
    XSendEvent(display, root, False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
    XFlush(display);
    return 0;
  }
  return 2;
}
