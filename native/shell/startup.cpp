#include "shell/startup.hpp"

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/config.hpp"
#include "platform/desktop.hpp"
#include "shell/ipc.hpp"
#include "shell/page_scripts.hpp"
#include "shell/plugins.hpp"
#include "shell/updater_plugin.hpp"

namespace zelquin::shell {

namespace {

constexpr int kFatalExit = 101;

int fatal(const std::string& text) {
  std::cerr << text << '\n';
  return kFatalExit;
}

// The application object: the desktop, the managed state, the plugins and the invoke handler, for the life of
// the process.
class Application {
 public:
  Application(app::AppConfig config, std::unique_ptr<platform::Desktop> desktop,
              std::optional<std::filesystem::path> program, bool automation)
      : config_(std::move(config)),
        desktop_(std::move(desktop)),
        automation_(automation),
        invoke_key_(platform::random_hex(16)),
        updater_(*desktop_, pool_, app::updater_config(config_),
                 curl_updater_transport(config_.updater.ca_file), std::move(program),
                 [this] { request_restart(); }),
        plugins_(
            *desktop_, config_, updater_, [this] { handle_main_window_close(); },
            [this] { request_restart(); }),
        surface_(standard_bodies(), {app_, host_, state_}, pool_),
        router_(invoke_key_, surface_, plugins_, config_.grant, [this] { return desktop_->page_uri(); }) {
    app_.desktop = desktop_.get();
    app_.default_icon = config_.default_icon;
  }

  // The setup hook: the main window with its close handler, then the tray icon with its menu.
  bool setup_app(std::string& error) {
    platform::WindowOptions window;
    window.title = "Zelquin";
    window.width = 1024;
    window.height = 726;
    window.decorated = false;  // the page draws its own title bar
    window.centred = true;
    // The profile's folder; without a profile the shell keeps the webview's data in the application folder.
    window.data_dir = app_.profile_data_dir();
    if (!window.data_dir) window.data_dir = platform::app_local_data_dir(app_.env);
    window.icon = config_.default_icon;
    window.devtools = config_.devtools;
    window.automation = automation_;
    window.scheme = app::kAppScheme;
    const auto* assets = config_.assets;
    window.serve = [assets](const std::string& uri) {
      auto answer = app::serve_asset(*assets, uri);
      return platform::HttpAnswer{answer.status, std::move(answer.headers), std::move(answer.body)};
    };
    window.start_url = std::string(app::kAppOrigin) + "/";
    window.document_start_script =
        document_start_script(invoke_key_, platform::os_facts(), app_.env("ZELQUIN_DEV_SERVER"));
    window.ipc_handler = kIpcHandler;
    window.on_message = [this](const std::string& message, platform::IpcReply reply) {
      router_.on_message(message, std::move(reply));
    };
    window.on_close_request = [this] { handle_main_window_close(); };
    window.on_focus = [this](bool focused) {
      plugins_.emit(focused ? "zelquin://focus" : "zelquin://blur", nullptr);
    };
    if (!desktop_->open_window(window, error)) return false;

    platform::TrayOptions tray;
    tray.id = "main";
    tray.tooltip = "Zelquin";
    tray.items = {{"open", "打开 Zelquin"}, {"quit", "退出"}};
    tray.icon = config_.default_icon;
    tray.on_menu = [this](const std::string& id) { handle_tray_menu_event(id); };
    return desktop_->create_tray(tray, error);
  }

  int run() { return desktop_->run(); }

  // Whether the event loop ended for a restart rather than a quit.
  bool restart_requested() const { return restart_requested_; }

 private:
  // A close request (the page's close button, the keyboard, the window manager) hides instead of closing.
  // Without a tray host nothing could bring a hidden window back, so the window is minimised instead.
  void handle_main_window_close() {
    if (!desktop_->tray_shown()) {
      desktop_->minimize_window();
      return;
    }
    desktop_->hide_window();
    notify_running_in_background();
  }

  // The restart happens once the event loop has ended and the window and tray are gone.
  void request_restart() {
    restart_requested_ = true;
    desktop_->quit(0);
  }

  void handle_tray_menu_event(const std::string& id) {
    if (id == "open") show_main_window();
    if (id == "quit") desktop_->quit(0);
  }

  void show_main_window() {
    desktop_->show_window();
    desktop_->unminimize_window();
    desktop_->focus_window();
  }

  void notify_running_in_background() {
    if (!first_background_notice(background_notice_shown_)) return;
    desktop_->notify(kBackgroundNoticeTitle, kBackgroundNoticeBody);
  }

  app::AppConfig config_;
  std::unique_ptr<platform::Desktop> desktop_;
  bool automation_;
  bool restart_requested_ = false;
  std::atomic<bool> background_notice_shown_{false};
  // A fresh key every run: a message without it is refused.
  const std::string invoke_key_;
  // Managed state, in the order the application takes it under management.
  AppHandle app_;
  AuthConfig state_ = AuthConfig::from_env(app_.env);
  EngineHost host_;
  TaskPool pool_;
  UpdaterPlugin updater_;
  DesktopPlugins plugins_;
  CommandSurface surface_;
  IpcRouter router_;
};

}  // namespace

int run(int argc, char** argv, const std::function<void(app::AppConfig&)>& adjust_config) {
  // WebKitWebDriver starts the program with this argument when a test drives it.
  const bool automation = std::find_if(argv, argv + argc, [](const char* arg) {
                            return std::string_view(arg) == "--automation";
                          }) != argv + argc;

  std::optional<app::AppConfig> config;
  bool config_failed = false;
  const bool started = platform::run_on_thread_with_stack(kConfigThreadStack, [&] {
    try {
      config = app::build_config();
    } catch (...) {
      config_failed = true;
    }
  });
  if (!started) return fatal("unable to create thread with 8MiB stack");
  if (config_failed || !config)
    return fatal("error while running the application: the generated configuration failed during creation");
  if (adjust_config) adjust_config(*config);

  // Read before anything can change them: the toolkit takes its own options out of argv, and an update
  // replaces the program's file (the restart starts the new program from the same place).
  const std::vector<std::string> arguments(argv, argv + argc);
  const auto program = platform::running_program();
  auto desktop = platform::create_desktop();
  std::string error;
  if (!desktop->init(argc, argv, error)) return fatal("error while running the application: " + error);
  auto application =
      std::make_unique<Application>(std::move(*config), std::move(desktop), program, automation);
  if (!application->setup_app(error)) return fatal("error while running the application: " + error);
  const int code = application->run();
  const bool restart = application->restart_requested();
  application.reset();  // the window, the tray and the running tasks end first
  if (!restart) return code;
  if (!program) return fatal("error while restarting the application: the program's file is unknown");
  return fatal("error while restarting the application: " + platform::restart_process(*program, arguments));
}

}  // namespace zelquin::shell
