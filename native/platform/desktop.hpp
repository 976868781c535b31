#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/rgba_image.hpp"

namespace zelquin::platform {

struct HttpAnswer {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// Answers a message of the page (a JSON text); callable once, from any thread.
using IpcReply = std::function<void(std::string json)>;

struct WindowOptions {
  std::string title;
  int width = 0;
  int height = 0;  // inner size, also the minimum inner size
  bool decorated = true;
  bool centred = true;
  // Where the webview keeps the page's storage; none leaves it to the shell's default folder.
  std::optional<std::filesystem::path> data_dir;
  std::optional<RgbaImage> icon;
  bool devtools = false;
  // Lets WebKitWebDriver drive this window.
  bool automation = false;

  // The page's own URL scheme; `serve` answers its requests on a worker thread, never the main one.
  std::string scheme;
  std::function<HttpAnswer(const std::string& uri)> serve;
  std::string start_url;

  // Runs before the page's own scripts in every document.
  std::string document_start_script;
  // The page posts its IPC messages to this handler name; `on_message` runs on the main thread.
  std::string ipc_handler;
  std::function<void(const std::string& message, IpcReply reply)> on_message;

  // A close request (window manager, keyboard); the window stays open unless this closes it.
  std::function<void()> on_close_request;
  std::function<void(bool focused)> on_focus;
};

struct TrayOptions {
  std::string id;
  std::string tooltip;
  // Menu items, id and text, in order.
  std::vector<std::pair<std::string, std::string>> items;
  std::optional<RgbaImage> icon;
  // Also called with the first item's id for the tray's secondary activation (a middle click), the one
  // activation a tray host reports apart from opening the menu.
  std::function<void(const std::string& id)> on_menu;
};

struct WindowState {
  bool visible = false;
  bool focused = false;
  bool minimized = false;
  bool maximized = false;
  int x = 0, y = 0, width = 0, height = 0;
  double scale_factor = 1;
};

// The desktop the program runs on: one main window with its webview, one tray icon, notifications and the
// system's URL handlers. Every member runs on the main thread unless it says otherwise.
class Desktop {
 public:
  virtual ~Desktop() = default;

  // Connects to the display; false (with the reason) when there is none.
  virtual bool init(int& argc, char**& argv, std::string& error) = 0;
  virtual bool open_window(const WindowOptions& options, std::string& error) = 0;
  virtual bool create_tray(const TrayOptions& options, std::string& error) = 0;

  // Window requests; each answers whether it could be made.
  virtual bool show_window() = 0;
  virtual bool unminimize_window() = 0;
  virtual bool focus_window() = 0;
  virtual bool hide_window() = 0;
  virtual bool minimize_window() = 0;
  virtual bool maximize_window() = 0;
  virtual bool unmaximize_window() = 0;
  virtual bool toggle_maximize_window() = 0;
  // Starts moving the window with the pointer button last pressed in it.
  virtual bool start_dragging() = 0;
  virtual std::string window_title() const = 0;
  virtual bool set_window_title(const std::string& title) = 0;
  // The window's own icon (where a taskbar shows it, it carries the unread badge).
  virtual bool set_window_icon(const RgbaImage& icon) = 0;
  virtual WindowState window_state() const = 0;
  virtual bool toggle_devtools() = 0;

  // Runs a script in the page.
  virtual void run_script(const std::string& script) = 0;
  // The address of the document the page shows.
  virtual std::string page_uri() const = 0;

  // Whether a tray host can show the tray icon (a StatusNotifier watcher is on the session bus).
  virtual bool tray_shown() const = 0;
  // The tray icon made by `create_tray`; false when there is none.
  virtual bool set_tray_icon(const RgbaImage& icon) = 0;
  virtual bool set_tray_tooltip(const std::string& tooltip) = 0;

  virtual bool notify(const std::string& title, const std::string& body) = 0;
  // Opens the address in the user's default handler for it.
  virtual bool open_url(const std::string& url, std::string& error) = 0;
  // Shows a message box and returns at once; the box closes itself when answered.
  virtual void message_dialog(const std::string& title, const std::string& message) = 0;

  // Runs the function on the main thread; callable from any thread.
  virtual void post(std::function<void()> task) = 0;

  // Runs the event loop until `quit`; answers the exit code given there.
  virtual int run() = 0;
  virtual void quit(int code) = 0;
};

// The desktop of this operating system.
std::unique_ptr<Desktop> create_desktop();

// Facts about the running system the page may ask for.
struct OsFacts {
  std::string eol;
  std::string os_type;
  std::string platform;
  std::string family;
  std::string version;
  std::string arch;
  std::string exe_extension;
  std::string hostname;
  std::string locale;
};
OsFacts os_facts();

// Starts a thread with the given stack size, runs the function on it and waits for it. False when the
// thread could not be started.
bool run_on_thread_with_stack(size_t stack_bytes, const std::function<void()>& work);

// The file this process was started from. Call it at start-up: once an update has replaced that file, the
// system's own link names the old, deleted one. None when the system does not say.
std::optional<std::filesystem::path> running_program();

// Replaces this process by a fresh start of `program` with the same arguments; answers only on failure,
// with the reason.
std::string restart_process(const std::filesystem::path& program, const std::vector<std::string>& arguments);

// A random value from the system's secure source, as lower-case hex digits.
std::string random_hex(size_t bytes);

}  // namespace zelquin::platform
