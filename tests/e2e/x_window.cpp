// zelquin-e2e-x-window: looks at the program's main window from the X server's side, as a user's desktop
// sees it. "geometry" prints the screen size, the window's frame position and size and whether it is shown;
// "close" asks it to close (WM_DELETE_WINDOW), as a window manager does when the user closes it.
// "drag X Y DX DY" presses the left button at screen point X,Y, waits until the window manager is asked to
// move or resize the window, moves the pointer by DX,DY, waits until the window has followed and lets go;
// "sweep X Y DX DY" presses, moves and lets go where no window manager's part is expected; "click X Y
// COUNT" clicks there COUNT times in quick succession, as a real pointer would; "grab" prints "held" while
// a client (the window manager in a move, a menu) holds the pointer, else "free".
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

// How long a drag waits for the window manager's part: only a failure ever waits this long.
constexpr auto kLimit = std::chrono::seconds(120);

void pointer_to(Display* display, int x, int y) {
  XTestFakeMotionEvent(display, -1, x, y, CurrentTime);
  XFlush(display);
  usleep(30'000);
}

void button(Display* display, bool down) {
  XTestFakeButtonEvent(display, 1, down ? True : False, CurrentTime);
  XFlush(display);
}

// The request a press makes of the window manager (_NET_WM_MOVERESIZE, sent to the root window, where this
// client listens too): its direction (8 a move, 0 to 7 a resize), or -1 if none came within the limit.
int await_move_request(Display* display) {
  const Atom moveresize = XInternAtom(display, "_NET_WM_MOVERESIZE", False);
  const auto give_up = std::chrono::steady_clock::now() + kLimit;
  while (std::chrono::steady_clock::now() < give_up) {
    XEvent event;
    while (XCheckTypedEvent(display, ClientMessage, &event)) {
      if (event.xclient.message_type == moveresize) return static_cast<int>(event.xclient.data.l[2]);
    }
    usleep(5'000);
  }
  return -1;
}

// The main window's client area on the screen: x, y, width, height.
struct Frame {
  int x = 0, y = 0, width = 0, height = 0;
  bool operator==(const Frame&) const = default;
};

Frame frame_of(Display* display) {
  int area = 0;
  const Window root = DefaultRootWindow(display);
  const Window window = find_main(display, root, area);
  Frame frame;
  XWindowAttributes attributes;
  if (window == 0 || !XGetWindowAttributes(display, window, &attributes)) return frame;
  Window child;
  XTranslateCoordinates(display, window, root, 0, 0, &frame.x, &frame.y, &child);
  frame.width = attributes.width;
  frame.height = attributes.height;
  return frame;
}

// The window manager follows the pointer from the moment it took the request, which may come after the
// pointer's path: until the window is where the path leads, the pointer steps off its end and back, each
// step a motion the window manager sees.
bool follow(Display* display, int x, int y, const Frame& wanted) {
  const auto give_up = std::chrono::steady_clock::now() + kLimit;
  for (int nudge = 0; std::chrono::steady_clock::now() < give_up; ++nudge) {
    if (frame_of(display) == wanted) return true;
    pointer_to(display, x + nudge % 2, y);
    usleep(70'000);
  }
  return false;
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
    // Each button comes up again at once, as quick as clicks come: before the page can have acted on the
    // press.
    for (int i = 0; i < amount; ++i) {
      button(display, true);
      button(display, false);
      usleep(80'000);
    }
    return 0;
  }
  const int dx = amount, dy = std::atoi(argv[5]);
  constexpr int kSteps = 10;
  if (action == "sweep") {
    button(display, true);
    for (int step = 1; step <= kSteps; ++step)
      pointer_to(display, x + dx * step / kSteps, y + dy * step / kSteps);
    button(display, false);
    XSync(display, False);
    return 0;
  }
  // Windows come and go while the tree is walked for the main window: no error ends the drag.
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  XSelectInput(display, DefaultRootWindow(display), SubstructureNotifyMask);
  const Frame start = frame_of(display);
  button(display, true);
  const int direction = await_move_request(display);
  if (direction < 0) {
    button(display, false);
    std::fprintf(stderr, "x-window: the press asked the window manager for no move or resize\n");
    return 4;
  }
  for (int step = 1; step <= kSteps; ++step)
    pointer_to(display, x + dx * step / kSteps, y + dy * step / kSteps);
  Frame wanted = start;
  if (direction == 8) {  // _NET_WM_MOVERESIZE_MOVE
    wanted.x += dx;
    wanted.y += dy;
  } else {  // the corner and edge resizes: only the bottom right one is asked of this helper
    wanted.width += dx;
    wanted.height += dy;
  }
  const bool followed = follow(display, x + dx, y + dy, wanted);
  pointer_to(display, x + dx, y + dy);
  button(display, false);
  XSync(display, False);
  if (!followed) {
    const Frame now = frame_of(display);
    std::fprintf(stderr, "x-window: the window stayed at %d,%d %dx%d, not %d,%d %dx%d\n", now.x, now.y, now.width,
                 now.height, wanted.x, wanted.y, wanted.width, wanted.height);
    return 5;
  }
  return 0;
}

// Whether some client holds the pointer: a grab of this client's own succeeds (and is let go at once)
// only while none does.
int grab(Display* display) {
  const int answer = XGrabPointer(display, DefaultRootWindow(display), False, ButtonPressMask, GrabModeAsync,
                                  GrabModeAsync, None, None, CurrentTime);
  if (answer == GrabSuccess) {
    XUngrabPointer(display, CurrentTime);
    XSync(display, False);
  }
  std::printf("%s\n", answer == GrabSuccess ? "free" : "held");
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
  if (((first == "drag" || first == "sweep") && argc == 6) || (first == "click" && argc == 5) ||
      (first == "right-click" && argc == 4))
    return pointer_action(display, first, argv);
  if (first == "await-shown") return await_shown(display);
  if (first == "popups") return popups(display);
  if (first == "grab") return grab(display);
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
    // The request a window manager sends when the user closes a window (its close button, the keyboard),
    // sent to the window straight: openbox drops a _NET_CLOSE_WINDOW from another client now and then
    // (about one in four on two busy cores, right after the window came back), and the program's part is
    // what is under test.
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display, window, False, NoEventMask, &event);
    XSync(display, False);
    return 0;
  }
  return 2;
}
