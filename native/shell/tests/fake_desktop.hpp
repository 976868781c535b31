#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/rgba_image.hpp"
#include "platform/desktop.hpp"

namespace zelquin::shell {

// Records what the shell asks of the desktop.
class FakeDesktop final : public platform::Desktop {
 public:
  // Order matters: tests compare the whole sequence, as in the unread badge test.
  std::vector<std::string> calls;
  std::vector<std::string> scripts;
  std::vector<std::pair<std::string, std::string>> notifications;
  std::vector<std::string> opened;
  // page_uri answers this; tests point it elsewhere to leave the application origin.
  std::string uri = "zelquin://localhost/";
  std::string title = "Zelquin";
  // The last icon set, kept whole so tests can compare pixels.
  std::optional<RgbaImage> window_icon;
  std::optional<RgbaImage> tray_icon;

  // Setup always succeeds and is not recorded.
  bool init(int&, char**&, std::string&) override { return true; }
  bool open_window(const platform::WindowOptions&, std::string&) override { return true; }
  bool create_tray(const platform::TrayOptions&, std::string&) override { return true; }
  bool show_window() override { return record("show"); }
  bool unminimize_window() override { return record("unminimize"); }
  bool focus_window() override { return record("focus"); }
  bool hide_window() override { return record("hide"); }
  bool minimize_window() override { return record("minimize"); }
  bool maximize_window() override { return record("maximize"); }
  bool unmaximize_window() override { return record("unmaximize"); }
  bool toggle_maximize_window() override { return record("toggle_maximize"); }
  bool start_dragging() override { return record("start_dragging"); }
  std::string window_title() const override { return title; }
  bool set_window_title(const std::string& text) override {
    title = text;
    return record("title:" + text);
  }
  bool set_window_icon(const RgbaImage& icon) override {
    window_icon = icon;
    return record("window_icon");
  }
  // Always true, so a close request in the application hides the window instead of minimising it.
  bool tray_shown() const override { return true; }
  bool set_tray_icon(const RgbaImage& icon) override {
    tray_icon = icon;
    return record("tray_icon");
  }
  bool set_tray_tooltip(const std::string& text) override { return record("tooltip:" + text); }
  platform::WindowState window_state() const override {
    // A fixed state; the inner_size test expects its width 1024 and height 726.
    return {true, true, false, false, 448, 177, 1024, 726, 1};
  }
  bool toggle_devtools() override { return record("devtools"); }
  void run_script(const std::string& script) override { scripts.push_back(script); }
  std::string page_uri() const override { return uri; }
  bool notify(const std::string& title, const std::string& body) override {
    notifications.emplace_back(title, body);
    return true;
  }
  bool open_url(const std::string& url, std::string&) override {
    opened.push_back(url);
    return true;
  }
  void message_dialog(const std::string&, const std::string& message) override {
    record("dialog:" + message);
  }
  // Runs the task at once on the caller's thread, so posted work is done before post returns.
  void post(std::function<void()> task) override { task(); }
  // Returns at once; no event loop runs in tests.
  int run() override { return 0; }
  // Only recorded: nothing ends.
  void quit(int code) override { record("quit:" + std::to_string(code)); }

 private:
  // Always true, so each recording override reports success to the shell.
  bool record(std::string call) {
    calls.push_back(std::move(call));
    return true;
  }
};

}  // namespace zelquin::shell
