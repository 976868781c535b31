/*
 * Answers the page's granted plugin commands on the desktop. call hands the updater's check and
 * download_and_install to UpdaterPlugin, which may resolve later; every other command is answered
 * at once by answer. answer matches on the plugin name, sends app, event, window and os commands
 * to their own helpers, and turns anything no branch handles into a "not available in this build"
 * failure. Event listeners are kept per event name as page callback ids, and emit turns each one
 * into a runCallback script run in the page. Window and OS queries read fresh state from the
 * desktop on each call.
 */
#include "shell/plugins.hpp"

#include <algorithm>
#include <string_view>
#include <utility>

#include "shell/page_scripts.hpp"

namespace zelquin::shell {

using json = nlohmann::ordered_json;

namespace {

Failure unavailable(const app::PluginCommand& command) {
  return Failure{"plugin:" + command.plugin + "|" + command.command + " not available in this build"};
}

// A missing key, a non-string value or arguments that are not an object all give an empty string,
// which callers treat as no value.
std::string text_arg(const json& args, const char* key) {
  const auto found = args.is_object() ? args.find(key) : args.end();
  return found != args.end() && found->is_string() ? found->get<std::string>() : std::string();
}

}  // namespace

DesktopPlugins::DesktopPlugins(platform::Desktop& desktop, const app::AppConfig& config,
                               UpdaterPlugin& updater, std::function<void()> close_request,
                               std::function<void()> restart)
    : desktop_(desktop),
      config_(config),
      updater_(updater),
      close_request_(std::move(close_request)),
      restart_(std::move(restart)) {}

// Only these two updater commands may resolve later. Every other command resolves before call
// returns.
void DesktopPlugins::call(const app::PluginCommand& command, const json& args,
                          std::function<void(Answer)> resolve) {
  if (command.plugin == "updater" && command.command == "check")
    return updater_.check(args, std::move(resolve));
  if (command.plugin == "updater" && command.command == "download_and_install")
    return updater_.download_and_install(args, std::move(resolve));
  resolve(answer(command, args));
}

Answer DesktopPlugins::answer(const app::PluginCommand& command, const json& args) {
  const auto& plugin = command.plugin;
  if (plugin == "app") return app_command(command.command);
  if (plugin == "event") return event_command(command.command, args);
  // A null result from the helper means the name matched nothing, so the command answers as
  // unavailable.
  if (plugin == "window") return window_command(command.command).value_or(unavailable(command));
  if (plugin == "os") return os_command(command.command).value_or(unavailable(command));
  if (plugin == "opener" && command.command == "open_url") {
    const auto url = text_arg(args, "url");
    // The URL is checked against the opener rules before the desktop is asked to open it. The
    // desktop's error text becomes the failure.
    if (!app::opener_url_allowed(url)) return Failure{app::url_not_allowed_text(url)};
    std::string error;
    if (!desktop_.open_url(url, error)) return Failure{error};
    return json(nullptr);
  }
  if (plugin == "notification") {
    if (command.command == "notify" || command.command == "show") {
      // Accepts both {options:{title,body}}, which the page's Notification class sends, and a flat
      // {title,body}.
      const auto& options = args.is_object() && args.contains("options") ? args["options"] : args;
      desktop_.notify(text_arg(options, "title"), text_arg(options, "body"));
      return json(nullptr);
    }
    // Permission is always reported as granted, so the page's Notification.permission becomes
    // "granted" at start.
    if (command.command == "is_permission_granted") return json(true);
    if (command.command == "request_permission" || command.command == "permission_state")
      return json("granted");
  }
  if (plugin == "dialog" && command.command == "message") {
    auto title = text_arg(args, "title");
    desktop_.message_dialog(title.empty() ? config_.product_name : title, text_arg(args, "message"));
    return json(nullptr);
  }
  if (plugin == "fs") {
    // The scope decides; a path it let through would find no file command carried out in this build.
    const auto path = text_arg(args, "path");
    // A path the scope lets through matches no later branch and reaches the unavailable answer at
    // the end.
    if (!app::fs_path_allowed(path)) return Failure{app::path_not_allowed_text(path)};
  }
  // Pending updates are the only resources the page holds.
  if (plugin == "resources" && command.command == "close") return updater_.close(args);
  if (plugin == "process" && command.command == "restart") {
    restart_();
    return json(nullptr);
  }
  if (plugin == "webview" && command.command == "internal_toggle_devtools") {
    desktop_.toggle_devtools();
    return json(nullptr);
  }
  return unavailable(command);
}

// shell_version reports the same value as version.
Answer DesktopPlugins::app_command(const std::string& command) {
  if (command == "version") return json(config_.version);
  if (command == "name") return json(config_.product_name);
  if (command == "identifier") return json(config_.identifier);
  if (command == "shell_version") return json(config_.version);
  if (command == "supports_multiple_windows") return json(false);
  return unavailable({"app", command});
}

Answer DesktopPlugins::event_command(const std::string& command, const json& args) {
  const auto event = text_arg(args, "event");
  // The handler's callback id doubles as the event id that listen returns. This is why unlisten
  // removes by eventId. Listening twice with one handler stores it twice, and one unlisten removes
  // both copies.
  if (command == "listen") {
    const auto handler = args.is_object() ? args.value("handler", json()) : json();
    if (event.empty() || !handler.is_number_integer())
      return Failure{"event: listen needs an event and a handler"};
    listeners_[event].push_back(handler.get<long long>());
    return json(handler.get<long long>());
  }
  if (command == "unlisten") {
    const auto id = args.is_object() ? args.value("eventId", json()) : json();
    // An unknown event name leaves an empty list behind. A missing eventId removes nothing but
    // still answers null.
    auto& ids = listeners_[event];
    if (id.is_number_integer())
      ids.erase(std::remove(ids.begin(), ids.end(), id.get<long long>()), ids.end());
    return json(nullptr);
  }
  if (command == "emit" || command == "emit_to") {
    // emit_to is handled like emit: its target is not read, and every listener of the event
    // receives it.
    emit(event, args.is_object() ? args.value("payload", json()) : json());
    return json(nullptr);
  }
  return unavailable({"event", command});
}

void DesktopPlugins::emit(const std::string& event, const json& payload) {
  const auto found = listeners_.find(event);
  if (found == listeners_.end()) return;
  for (const auto handler : found->second) {
    // Each delivery takes a fresh id. Two listeners of one event starting from counter 5 receive
    // ids 5 and 6.
    const json argument = {{"event", event}, {"id", next_event_id_++}, {"payload", payload}};
    desktop_.run_script(run_callback_script(handler, argument.dump()));
  }
}

// Returns none for names it does not know, so that answer can report them as unavailable.
std::optional<Answer> DesktopPlugins::window_command(const std::string& command) {
  // Actions.
  if (command == "close") {
    close_request_();
    return Answer(json(nullptr));
  }
  // Window requests ignore their failures, as every request after start-up does.
  static constexpr std::pair<std::string_view, bool (platform::Desktop::*)()> kRequests[] = {
      {"minimize", &platform::Desktop::minimize_window},
      {"maximize", &platform::Desktop::maximize_window},
      {"unmaximize", &platform::Desktop::unmaximize_window},
      {"toggle_maximize", &platform::Desktop::toggle_maximize_window},
      {"internal_toggle_maximize", &platform::Desktop::toggle_maximize_window},
  };
  for (const auto& [name, request] : kRequests) {
    if (command != name) continue;
    (desktop_.*request)();
    return Answer(json(nullptr));
  }
  if (command == "start_dragging") {
    if (!desktop_.start_dragging()) return Failure{"window: no pointer press to drag with"};
    return json(nullptr);
  }
  // Queries.
  const auto state = desktop_.window_state();
  if (command == "title") return json(desktop_.window_title());
  if (command == "is_maximized") return json(state.maximized);
  if (command == "is_minimized") return json(state.minimized);
  if (command == "is_visible") return json(state.visible);
  if (command == "is_focused") return json(state.focused);
  if (command == "is_decorated" || command == "is_fullscreen" || command == "is_always_on_top")
    return json(false);
  if (command == "is_resizable" || command == "is_closable" || command == "is_maximizable" ||
      command == "is_minimizable" || command == "is_enabled") {
    return json(true);
  }
  if (command == "inner_size" || command == "outer_size") {
    // Width and height are multiplied by the scale factor. For example, 800 at scale 1.5 is
    // answered as 1200, and the positions below are scaled the same way.
    return json{{"width", state.width * state.scale_factor}, {"height", state.height * state.scale_factor}};
  }
  if (command == "inner_position" || command == "outer_position") {
    return json{{"x", state.x * state.scale_factor}, {"y", state.y * state.scale_factor}};
  }
  if (command == "scale_factor") return json(state.scale_factor);
  // The one window is named "main", the same label the start script gives currentWindow.
  if (command == "get_all_windows") return json::array({"main"});
  return std::nullopt;
}

std::optional<Answer> DesktopPlugins::os_command(const std::string& command) {
  const auto facts = platform::os_facts();
  if (command == "platform") return json(facts.platform);
  if (command == "os_type") return json(facts.os_type);
  if (command == "family") return json(facts.family);
  if (command == "version") return json(facts.version);
  if (command == "arch") return json(facts.arch);
  if (command == "exe_extension") return json(facts.exe_extension);
  if (command == "hostname") return json(facts.hostname);
  if (command == "locale") return json(facts.locale);
  return std::nullopt;
}

}  // namespace zelquin::shell
