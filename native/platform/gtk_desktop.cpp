// The desktop seam on Linux: GTK 3 window, WebKitGTK 4.1 webview, Ayatana AppIndicator tray, libnotify.

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <libnotify/notify.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <filesystem>
#include <set>
#include <string>

#include "platform/desktop.hpp"
#include "platform/downloads.hpp"
#include "platform/files.hpp"
#include "platform/navigation.hpp"
#include "platform/paths.hpp"

namespace zelquin::platform {

namespace {

// Pixels from the window edge within which a press resizes the frameless window.
constexpr int kResizeBorder = 6;
// The web process's memory marks. Past 120 MB of its own memory it releases what it can spare, checked every
// 10 s (WebKit's own mark is a third of its 3 GB limit). The strict mark, whose release also discards
// compiled code at every check, stays WebKit's: set at 150 MB, the page stopped receiving messages.
constexpr unsigned kWebMemoryLimitMB = 3072;
constexpr double kWebConservativeFraction = 120.0 / kWebMemoryLimitMB;
constexpr double kWebStrictFraction = 0.5;
constexpr double kWebMemoryPollSeconds = 10;

GdkPixbuf* pixbuf_from(const RgbaImage& image) {
  auto* copy = new std::vector<uint8_t>(image.pixels);
  return gdk_pixbuf_new_from_data(
      reinterpret_cast<const guchar*>(copy->data()), GDK_COLORSPACE_RGB, TRUE, 8,
      static_cast<int>(image.width), static_cast<int>(image.height), static_cast<int>(image.width * 4),
      [](guchar*, gpointer data) { delete static_cast<std::vector<uint8_t>*>(data); }, copy);
}

struct ServeJob {
  std::function<HttpAnswer(const std::string&)>* serve;
  std::string uri;
  WebKitURISchemeRequest* request;
  HttpAnswer answer;
};

}  // namespace

struct DesktopState {
  GtkWidget* window = nullptr;
  WebKitWebView* webview = nullptr;
  WebKitWebContext* context = nullptr;
  AppIndicator* indicator = nullptr;
  GtkWidget* tray_menu = nullptr;
  WindowOptions options;
  TrayOptions tray;
  // Each tray image gets a new file name: tray hosts cache icons by name.
  unsigned tray_icon_serial = 0;
  std::filesystem::path tray_icon_file;
  int exit_code = 0;
  bool notify_ready = false;
  // Whether a StatusNotifier watcher (the tray host's side) is on the session bus, and its watch.
  bool tray_host = false;
  guint tray_host_watch = 0;

  // The last pointer press inside the window, which a page-started drag continues.
  struct Press {
    bool valid = false;
    int button = 0;
    int x_root = 0, y_root = 0;
    guint32 time = 0;
  } press;

  GdkWindowEdge edge_at(double x, double y, bool& near) const {
    const int width = gtk_widget_get_allocated_width(window),
              height = gtk_widget_get_allocated_height(window);
    const bool left = x < kResizeBorder, right = x >= width - kResizeBorder;
    const bool top = y < kResizeBorder, bottom = y >= height - kResizeBorder;
    near = left || right || top || bottom;
    if (top && left) return GDK_WINDOW_EDGE_NORTH_WEST;
    if (top && right) return GDK_WINDOW_EDGE_NORTH_EAST;
    if (bottom && left) return GDK_WINDOW_EDGE_SOUTH_WEST;
    if (bottom && right) return GDK_WINDOW_EDGE_SOUTH_EAST;
    if (top) return GDK_WINDOW_EDGE_NORTH;
    if (bottom) return GDK_WINDOW_EDGE_SOUTH;
    if (left) return GDK_WINDOW_EDGE_WEST;
    return GDK_WINDOW_EDGE_EAST;
  }

  bool resizable_now() const {
    const auto state = gdk_window_get_state(gtk_widget_get_window(window));
    return (state & (GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN)) == 0;
  }

  static gboolean on_press(GtkWidget*, GdkEventButton* event, gpointer data) {
    auto* self = static_cast<DesktopState*>(data);
    if (event->type != GDK_BUTTON_PRESS) return FALSE;
    self->press = {true, static_cast<int>(event->button), static_cast<int>(event->x_root),
                   static_cast<int>(event->y_root), event->time};
    bool near = false;
    const auto edge = self->edge_at(event->x, event->y, near);
    if (event->button == 1 && near && self->resizable_now()) {
      gtk_window_begin_resize_drag(GTK_WINDOW(self->window), edge, 1, static_cast<int>(event->x_root),
                                   static_cast<int>(event->y_root), event->time);
      return TRUE;  // the page never sees a press on the frame
    }
    return FALSE;
  }

  static gboolean on_motion(GtkWidget*, GdkEventMotion* event, gpointer data) {
    auto* self = static_cast<DesktopState*>(data);
    bool near = false;
    const auto edge = self->edge_at(event->x, event->y, near);
    GdkWindow* surface = gtk_widget_get_window(self->window);
    if (near && self->resizable_now()) {
      static constexpr const char* kCursors[] = {"nw-resize", "n-resize",  "ne-resize", "w-resize",
                                                 "e-resize",  "sw-resize", "s-resize",  "se-resize"};
      GdkCursor* cursor = gdk_cursor_new_from_name(gdk_window_get_display(surface), kCursors[edge]);
      gdk_window_set_cursor(surface, cursor);
      if (cursor != nullptr) g_object_unref(cursor);
      return TRUE;
    }
    gdk_window_set_cursor(surface, nullptr);
    return FALSE;
  }

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* self = static_cast<DesktopState*>(data);
    if (self->options.on_close_request) self->options.on_close_request();
    return TRUE;  // never destroyed by a close request
  }

  // Only the page's own menus open: the webview's menu (Back, Reload, ...) would throw the page's state
  // away, so it is left to development builds, beside the inspector it offers.
  static gboolean on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*,
                                  gpointer data) {
    return static_cast<DesktopState*>(data)->options.devtools ? FALSE : TRUE;
  }

  static gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
    auto* self = static_cast<DesktopState*>(data);
    if (self->options.on_focus) self->options.on_focus(true);
    return FALSE;
  }

  static gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer data) {
    auto* self = static_cast<DesktopState*>(data);
    if (self->options.on_focus) self->options.on_focus(false);
    return FALSE;
  }

  // The main window never leaves the page's origin: other top-level navigations and new windows load
  // nothing, and web and mail addresses go to the system's handler instead.
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer data) {
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
      return FALSE;
    auto* self = static_cast<DesktopState*>(data);
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const gchar* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    const std::string target = uri != nullptr ? uri : "";
    const auto verdict = navigation_verdict(target, self->options.scheme);
    if (verdict == NavigationVerdict::allow && type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION)
      return FALSE;
    if (verdict == NavigationVerdict::download) {
      webkit_policy_decision_download(decision);
      return TRUE;
    }
    webkit_policy_decision_ignore(decision);
    if (verdict == NavigationVerdict::open_outside) {
      std::string error;
      if (!launch_default(target, error)) g_printerr("zelquin: %s\n", error.c_str());
    }
    return TRUE;
  }

  // Saved files go to the user's download folder under a safe name, never over an existing file. A file
  // appears only once its download has begun writing, so the names handed to downloads still under way
  // count as taken too: two saves of one name at once each get a name of their own.
  static std::set<std::string>& names_under_way() {
    static std::set<std::string> names;  // the main thread's only
    return names;
  }

  static void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer) {
    g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), nullptr);
  }

  static gboolean on_decide_destination(WebKitDownload* download, gchar* suggested, gpointer) {
    const gchar* folder = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
    const std::filesystem::path base = folder != nullptr
                                           ? std::filesystem::path(folder)
                                           : std::filesystem::path(g_get_home_dir()) / "Downloads";
    std::error_code ignored;
    std::filesystem::create_directories(base, ignored);
    const auto taken = [](const std::filesystem::path& path) {
      return names_under_way().count(path.string()) > 0 || path_taken(path);
    };
    const auto path = unique_download_path(base, safe_download_name(suggested != nullptr ? suggested : ""), taken);
    gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
    if (uri == nullptr) {
      webkit_download_cancel(download);
      return TRUE;
    }
    names_under_way().insert(path.string());
    // "finished" follows a failure too.
    g_signal_connect_data(download, "finished", G_CALLBACK(on_download_finished), new std::string(path.string()),
                          [](gpointer name, GClosure*) { delete static_cast<std::string*>(name); },
                          GConnectFlags{});
    webkit_download_set_allow_overwrite(download, FALSE);
    webkit_download_set_destination(download, uri);
    g_free(uri);
    return TRUE;
  }

  static void on_download_finished(WebKitDownload*, gpointer name) {
    names_under_way().erase(*static_cast<std::string*>(name));
  }

  static bool launch_default(const std::string& url, std::string& error) {
    GError* failure = nullptr;
    if (g_app_info_launch_default_for_uri(url.c_str(), nullptr, &failure)) return true;
    error = failure != nullptr ? failure->message : "cannot open " + url;
    if (failure != nullptr) g_error_free(failure);
    return false;
  }

  // Decoding an asset can take long (the largest are tens of megabytes), so it runs on GLib's worker
  // threads and the answer is handed to WebKit back on the main thread.
  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* self = static_cast<DesktopState*>(data);
    auto* job = new ServeJob{&self->options.serve,
                             webkit_uri_scheme_request_get_uri(request),
                             WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request)),
                             {}};
    GTask* task = g_task_new(nullptr, nullptr, on_served, nullptr);
    g_task_set_task_data(task, job, nullptr);
    g_task_run_in_thread(task, [](GTask* running, gpointer, gpointer task_data, GCancellable*) {
      auto* work = static_cast<ServeJob*>(task_data);
      work->answer = (*work->serve)(work->uri);
      g_task_return_boolean(running, TRUE);
    });
    g_object_unref(task);
  }

  static void on_served(GObject*, GAsyncResult* result, gpointer) {
    auto* job = static_cast<ServeJob*>(g_task_get_task_data(G_TASK(result)));
    auto* body = new std::string(std::move(job->answer.body));
    GBytes* bytes = g_bytes_new_with_free_func(
        body->data(), body->size(), [](gpointer owned) { delete static_cast<std::string*>(owned); }, body);
    const auto size = static_cast<gint64>(g_bytes_get_size(bytes));
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
    g_object_unref(stream);
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(job->answer.status), nullptr);
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [name, value] : job->answer.headers) {
      if (g_ascii_strcasecmp(name.c_str(), "Content-Type") == 0) {
        webkit_uri_scheme_response_set_content_type(response, value.c_str());
      }
      soup_message_headers_append(headers, name.c_str(), value.c_str());
    }
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(job->request, response);
    g_object_unref(response);
    g_object_unref(job->request);
    delete job;
  }

  static gboolean on_script_message(WebKitUserContentManager*, JSCValue* value,
                                    WebKitScriptMessageReply* reply, gpointer data) {
    auto* self = static_cast<DesktopState*>(data);
    char* text = jsc_value_to_string(value);
    const std::string message = text != nullptr ? text : "";
    g_free(text);
    JSCContext* context = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
    webkit_script_message_reply_ref(reply);
    auto answered = std::make_shared<std::atomic<bool>>(false);
    DesktopState* impl = self;
    auto answer = [impl, context, reply, answered](std::string json) {
      if (answered->exchange(true)) return;
      impl->post_main([context, reply, json = std::move(json)] {
        JSCValue* result = jsc_value_new_string(context, json.c_str());
        webkit_script_message_reply_return_value(reply, result);
        g_object_unref(result);
        webkit_script_message_reply_unref(reply);
        g_object_unref(context);
      });
    };
    if (self->options.on_message) {
      self->options.on_message(message, answer);
    } else {
      answer("{\"ok\":false,\"error\":\"no IPC handler\"}");
    }
    return TRUE;
  }

  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, "Zelquin");
    webkit_application_info_set_version(info, 0, 2, 26);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view",
                     G_CALLBACK(+[](WebKitAutomationSession*, gpointer self) -> WebKitWebView* {
                       return static_cast<DesktopState*>(self)->webview;
                     }),
                     data);
  }

  void post_main(std::function<void()> task) {
    auto* heap = new std::function<void()>(std::move(task));
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          (*static_cast<std::function<void()>*>(data))();
          return G_SOURCE_REMOVE;
        },
        heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  }
};

class GtkDesktop final : public Desktop {
 public:
  GtkDesktop() : impl_(std::make_unique<DesktopState>()) {}
  ~GtkDesktop() override;
  bool init(int& argc, char**& argv, std::string& error) override;
  bool open_window(const WindowOptions& options, std::string& error) override;
  bool create_tray(const TrayOptions& options, std::string& error) override;
  bool show_window() override;
  bool unminimize_window() override;
  bool focus_window() override;
  bool hide_window() override;
  bool minimize_window() override;
  bool maximize_window() override;
  bool unmaximize_window() override;
  bool toggle_maximize_window() override;
  bool start_dragging() override;
  std::string window_title() const override;
  bool set_window_title(const std::string& title) override;
  bool set_window_icon(const RgbaImage& icon) override;
  bool tray_shown() const override;
  bool set_tray_icon(const RgbaImage& icon) override;
  bool set_tray_tooltip(const std::string& tooltip) override;
  WindowState window_state() const override;
  bool toggle_devtools() override;
  void run_script(const std::string& script) override;
  std::string page_uri() const override;
  bool notify(const std::string& title, const std::string& body) override;
  bool open_url(const std::string& url, std::string& error) override;
  void message_dialog(const std::string& title, const std::string& message) override;
  void post(std::function<void()> task) override;
  int run() override;
  void quit(int code) override;

 private:
  // Makes one request of the main window; false when there is no window yet.
  bool window_request(void (*request)(GtkWindow*));

  std::unique_ptr<DesktopState> impl_;
};

GtkDesktop::~GtkDesktop() {
  // Take the tray icon off the panel and close the window with its web process before the process ends
  // or restarts. The callers' handlers go first: what they would call may already be gone.
  auto& self = *impl_;
  if (self.tray_host_watch != 0) g_bus_unwatch_name(self.tray_host_watch);
  if (self.indicator != nullptr) {
    app_indicator_set_status(self.indicator, APP_INDICATOR_STATUS_PASSIVE);
    g_object_unref(self.indicator);  // the indicator owns the menu and releases it
  }
  if (self.tray_host_watch != 0) {
    // The tray's last words go out before the process ends: the answer to the menu click that quit (the
    // bus otherwise tells the clicking host that the program left without replying) and the icon leaving
    // the panel. The session bus is open here, since the tray watched it.
    if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
      g_dbus_connection_flush_sync(bus, nullptr, nullptr);
      g_object_unref(bus);
    }
  }
  if (self.webview != nullptr) g_signal_handlers_disconnect_by_data(self.webview, &self);
  if (self.window != nullptr) {
    g_signal_handlers_disconnect_by_data(self.window, &self);
    gtk_widget_destroy(self.window);
  }
  if (self.notify_ready) notify_uninit();
}

bool GtkDesktop::init(int& argc, char**& argv, std::string& error) {
  if (!gtk_init_check(&argc, &argv)) {
    error = "cannot open the display";
    return false;
  }
  return true;
}

bool GtkDesktop::open_window(const WindowOptions& options, std::string& error) {
  auto& self = *impl_;
  self.options = options;

  WebKitWebsiteDataManager* data = nullptr;
  if (options.data_dir) {
    create_private_folder(*options.data_dir);  // WebKit makes what is missing if this fails
    const auto cache = (*options.data_dir / "cache").string();
    data = webkit_website_data_manager_new("base-data-directory", options.data_dir->c_str(),
                                           "base-cache-directory", cache.c_str(), nullptr);
  }
  // A burst of work (a sync after being away) leaves the web process holding garbage, caches and freed heap
  // pages that WebKit only lets go near its limit; past the conservative mark it lets them go.
  WebKitMemoryPressureSettings* pressure = webkit_memory_pressure_settings_new();
  webkit_memory_pressure_settings_set_memory_limit(pressure, kWebMemoryLimitMB);
  webkit_memory_pressure_settings_set_conservative_threshold(pressure, kWebConservativeFraction);
  webkit_memory_pressure_settings_set_strict_threshold(pressure, kWebStrictFraction);
  webkit_memory_pressure_settings_set_poll_interval(pressure, kWebMemoryPollSeconds);
  self.context = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data,
                                                 "memory-pressure-settings", pressure, nullptr));
  webkit_memory_pressure_settings_free(pressure);
  if (data != nullptr) g_object_unref(data);
  // Every page asset comes from the program itself, so the webview's memory and page caches only hold
  // copies of what is in memory already.
  webkit_web_context_set_cache_model(self.context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  webkit_web_context_register_uri_scheme(self.context, options.scheme.c_str(),
                                         DesktopState::on_scheme_request, &self, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(self.context);
  webkit_security_manager_register_uri_scheme_as_secure(security, options.scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, options.scheme.c_str());
  if (options.automation) {
    webkit_web_context_set_automation_allowed(self.context, TRUE);
    g_signal_connect(self.context, "automation-started", G_CALLBACK(DesktopState::on_automation_started),
                     &self);
  }

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  WebKitUserScript* script =
      webkit_user_script_new(options.document_start_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(
          content, options.ipc_handler.c_str(), nullptr)) {
    error = "cannot register the IPC handler";
    return false;
  }
  g_signal_connect(content, ("script-message-with-reply-received::" + options.ipc_handler).c_str(),
                   G_CALLBACK(DesktopState::on_script_message), &self);

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, options.devtools);
  webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);
  // The page is flat text and images: painting it on the CPU looks the same, and keeps the compositor's
  // GL context, its painting threads and their tile buffers (some 50 MB) out of the web process.
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  // Under test automation the page's console (the IM core's warnings and errors among it) joins the
  // program's output, so a failed run's log tells what the page saw.
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, options.automation);
  self.webview = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", self.context,
                                              "user-content-manager", content, "settings", settings,
                                              "is-controlled-by-automation", options.automation, nullptr));
  g_object_unref(content);
  g_object_unref(settings);

  self.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* window = GTK_WINDOW(self.window);
  gtk_window_set_title(window, options.title.c_str());
  gtk_window_set_default_size(window, options.width, options.height);
  gtk_widget_set_size_request(GTK_WIDGET(self.webview), options.width, options.height);
  gtk_window_set_decorated(window, options.decorated);
  gtk_window_set_resizable(window, TRUE);
  if (options.centred) gtk_window_set_position(window, GTK_WIN_POS_CENTER);
  if (options.icon) {
    GdkPixbuf* icon = pixbuf_from(*options.icon);
    gtk_window_set_icon(window, icon);
    g_object_unref(icon);
  }
  gtk_container_add(GTK_CONTAINER(self.window), GTK_WIDGET(self.webview));
  gtk_widget_add_events(GTK_WIDGET(self.webview), GDK_POINTER_MOTION_MASK | GDK_BUTTON_PRESS_MASK);
  g_signal_connect(self.webview, "button-press-event", G_CALLBACK(DesktopState::on_press), &self);
  g_signal_connect(self.webview, "motion-notify-event", G_CALLBACK(DesktopState::on_motion), &self);
  g_signal_connect(self.webview, "decide-policy", G_CALLBACK(DesktopState::on_decide_policy), &self);
  g_signal_connect(webkit_web_view_get_context(self.webview), "download-started",
                   G_CALLBACK(DesktopState::on_download_started), nullptr);
  g_signal_connect(self.webview, "context-menu", G_CALLBACK(DesktopState::on_context_menu), &self);
  g_signal_connect(self.window, "delete-event", G_CALLBACK(DesktopState::on_delete), &self);
  g_signal_connect(self.window, "focus-in-event", G_CALLBACK(DesktopState::on_focus_in), &self);
  g_signal_connect(self.window, "focus-out-event", G_CALLBACK(DesktopState::on_focus_out), &self);

  webkit_web_view_load_uri(self.webview, options.start_url.c_str());
  gtk_widget_show_all(self.window);
  return true;
}

bool GtkDesktop::create_tray(const TrayOptions& options, std::string& error) {
  auto& self = *impl_;
  self.tray = options;
  self.indicator = app_indicator_new(options.id.c_str(), "", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (self.indicator == nullptr) {
    error = "cannot create the tray icon";
    return false;
  }
  app_indicator_set_title(self.indicator, options.tooltip.c_str());
  self.tray_host_watch = g_bus_watch_name(
      G_BUS_TYPE_SESSION, "org.kde.StatusNotifierWatcher", G_BUS_NAME_WATCHER_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, const gchar*, gpointer data) {
        static_cast<DesktopState*>(data)->tray_host = true;
      },
      [](GDBusConnection*, const gchar*, gpointer data) {
        static_cast<DesktopState*>(data)->tray_host = false;
      },
      &self, nullptr);
  if (options.icon) set_tray_icon(*options.icon);
  self.tray_menu = gtk_menu_new();
  for (const auto& [id, text] : options.items) {
    GtkWidget* item = gtk_menu_item_new_with_label(text.c_str());
    g_object_set_data_full(G_OBJECT(item), "zelquin-id", g_strdup(id.c_str()), g_free);
    g_signal_connect(item, "activate", G_CALLBACK(+[](GtkMenuItem* activated, gpointer data) {
                       auto* impl = static_cast<DesktopState*>(data);
                       const char* item_id =
                           static_cast<const char*>(g_object_get_data(G_OBJECT(activated), "zelquin-id"));
                       if (impl->tray.on_menu && item_id != nullptr) impl->tray.on_menu(item_id);
                     }),
                     &self);
    gtk_menu_shell_append(GTK_MENU_SHELL(self.tray_menu), item);
    // The tray's secondary activation (a middle click) opens the window, like the first item.
    if (id == options.items.front().first) app_indicator_set_secondary_activate_target(self.indicator, item);
  }
  gtk_widget_show_all(self.tray_menu);
  app_indicator_set_menu(self.indicator, GTK_MENU(self.tray_menu));
  app_indicator_set_status(self.indicator, APP_INDICATOR_STATUS_ACTIVE);
  return true;
}

bool GtkDesktop::tray_shown() const { return impl_->indicator != nullptr && impl_->tray_host; }

bool GtkDesktop::window_request(void (*request)(GtkWindow*)) {
  if (impl_->window == nullptr) return false;
  request(GTK_WINDOW(impl_->window));
  return true;
}

bool GtkDesktop::show_window() {
  return window_request([](GtkWindow* window) { gtk_widget_show(GTK_WIDGET(window)); });
}
bool GtkDesktop::unminimize_window() { return window_request(gtk_window_deiconify); }
bool GtkDesktop::focus_window() { return window_request(gtk_window_present); }
bool GtkDesktop::hide_window() {
  return window_request([](GtkWindow* window) { gtk_widget_hide(GTK_WIDGET(window)); });
}
bool GtkDesktop::minimize_window() { return window_request(gtk_window_iconify); }
bool GtkDesktop::maximize_window() { return window_request(gtk_window_maximize); }
bool GtkDesktop::unmaximize_window() { return window_request(gtk_window_unmaximize); }

bool GtkDesktop::toggle_maximize_window() {
  if (impl_->window == nullptr) return false;
  return gtk_window_is_maximized(GTK_WINDOW(impl_->window)) ? unmaximize_window() : maximize_window();
}

bool GtkDesktop::start_dragging() {
  if (impl_->window == nullptr || !impl_->press.valid) return false;
  const auto& press = impl_->press;
  // The page asks after its own press handler ran, which on a busy machine can be after the button came
  // up. A move begun then holds the pointer until the next click, which the window manager takes: the
  // second click of a double click never reaches the page, and a short click leaves the window on the
  // pointer. So only a button still down (as the X server knows it now) starts a move.
  GdkWindow* surface = gtk_widget_get_window(impl_->window);
  GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_window_get_display(surface)));
  GdkModifierType buttons{};
  gdk_window_get_device_position(surface, pointer, nullptr, nullptr, &buttons);
  if (press.button < 1 || press.button > 5 || (buttons & (GDK_BUTTON1_MASK << (press.button - 1))) == 0)
    return false;
  gtk_window_begin_move_drag(GTK_WINDOW(impl_->window), press.button, press.x_root, press.y_root, press.time);
  return true;
}

std::string GtkDesktop::window_title() const {
  if (impl_->window == nullptr) return {};
  const char* title = gtk_window_get_title(GTK_WINDOW(impl_->window));
  return title != nullptr ? title : "";
}

bool GtkDesktop::set_window_title(const std::string& title) {
  if (impl_->window == nullptr) return false;
  gtk_window_set_title(GTK_WINDOW(impl_->window), title.c_str());
  return true;
}

bool GtkDesktop::set_window_icon(const RgbaImage& icon) {
  if (impl_->window == nullptr) return false;
  GdkPixbuf* pixbuf = pixbuf_from(icon);
  gtk_window_set_icon(GTK_WINDOW(impl_->window), pixbuf);
  g_object_unref(pixbuf);
  return true;
}

bool GtkDesktop::set_tray_icon(const RgbaImage& icon) {
  auto& self = *impl_;
  if (self.indicator == nullptr) return false;
  // The tray host loads icons by file: keep the image in the runtime folder, readable by its owner only.
  const auto folder = std::filesystem::path(g_get_user_runtime_dir()) / kAppIdentifier;
  if (create_private_folder(folder)) return false;
  const std::string name = "tray-" + self.tray.id + "-" + std::to_string(++self.tray_icon_serial);
  const auto file = folder / (name + ".png");
  GdkPixbuf* pixbuf = pixbuf_from(icon);
  const bool saved = gdk_pixbuf_save(pixbuf, file.c_str(), "png", nullptr, nullptr);
  g_object_unref(pixbuf);
  if (!saved) return false;
  app_indicator_set_icon_theme_path(self.indicator, folder.c_str());
  app_indicator_set_icon_full(self.indicator, name.c_str(), self.tray.tooltip.c_str());
  std::error_code ignored;
  if (!self.tray_icon_file.empty()) std::filesystem::remove(self.tray_icon_file, ignored);
  self.tray_icon_file = file;
  return true;
}

bool GtkDesktop::set_tray_tooltip(const std::string& tooltip) {
  auto& self = *impl_;
  if (self.indicator == nullptr) return false;
  self.tray.tooltip = tooltip;
  app_indicator_set_title(self.indicator, tooltip.c_str());
  return true;
}

WindowState GtkDesktop::window_state() const {
  WindowState state;
  if (impl_->window == nullptr) return state;
  GtkWindow* window = GTK_WINDOW(impl_->window);
  state.visible = gtk_widget_get_visible(impl_->window);
  state.focused = gtk_window_is_active(window);
  state.maximized = gtk_window_is_maximized(window);
  if (GdkWindow* surface = gtk_widget_get_window(impl_->window)) {
    state.minimized = (gdk_window_get_state(surface) & GDK_WINDOW_STATE_ICONIFIED) != 0;
  }
  gtk_window_get_position(window, &state.x, &state.y);
  gtk_window_get_size(window, &state.width, &state.height);
  state.scale_factor = gtk_widget_get_scale_factor(impl_->window);
  return state;
}

bool GtkDesktop::toggle_devtools() {
  if (impl_->webview == nullptr || !impl_->options.devtools) return false;
  WebKitWebInspector* inspector = webkit_web_view_get_inspector(impl_->webview);
  if (webkit_web_inspector_get_web_view(inspector) != nullptr) {
    webkit_web_inspector_close(inspector);
  } else {
    webkit_web_inspector_show(inspector);
  }
  return true;
}

void GtkDesktop::run_script(const std::string& script) {
  if (impl_->webview == nullptr) return;
  webkit_web_view_evaluate_javascript(impl_->webview, script.c_str(), static_cast<gssize>(script.size()),
                                      nullptr, nullptr, nullptr, nullptr, nullptr);
}

std::string GtkDesktop::page_uri() const {
  if (impl_->webview == nullptr) return {};
  const char* uri = webkit_web_view_get_uri(impl_->webview);
  return uri != nullptr ? uri : "";
}

bool GtkDesktop::notify(const std::string& title, const std::string& body) {
  if (!impl_->notify_ready) impl_->notify_ready = notify_init("Zelquin");
  if (!impl_->notify_ready) return false;
  NotifyNotification* notification = notify_notification_new(title.c_str(), body.c_str(), nullptr);
  const bool shown = notify_notification_show(notification, nullptr);
  g_object_unref(notification);
  return shown;
}

bool GtkDesktop::open_url(const std::string& url, std::string& error) {
  return DesktopState::launch_default(url, error);
}

void GtkDesktop::message_dialog(const std::string& title, const std::string& message) {
  GtkWidget* dialog = gtk_message_dialog_new(impl_->window != nullptr ? GTK_WINDOW(impl_->window) : nullptr,
                                             GTK_DIALOG_DESTROY_WITH_PARENT, GTK_MESSAGE_INFO, GTK_BUTTONS_OK,
                                             "%s", message.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  g_signal_connect(dialog, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
  gtk_widget_show(dialog);
}

void GtkDesktop::post(std::function<void()> task) { impl_->post_main(std::move(task)); }

int GtkDesktop::run() {
  gtk_main();
  return impl_->exit_code;
}

void GtkDesktop::quit(int code) {
  impl_->exit_code = code;
  gtk_main_quit();
}

std::unique_ptr<Desktop> create_desktop() { return std::make_unique<GtkDesktop>(); }

}  // namespace zelquin::platform
