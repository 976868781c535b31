// zelquin-bench-bare-webview: the floor of the start-up benchmark. A GTK window of the program's size and
// style holding a WebKitGTK webview with the toolkit's defaults, showing an empty page served from a custom
// scheme registered as the program registers its own. It prints one line to standard output when the page
// has painted its first frame: "first-paint <Unix time in ms>", on the page's monotonic clock anchored at
// its time origin, as the program's page reports its own moments.
//
// bare-webview DATA_FOLDER

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <string>

namespace {

constexpr const char* kScheme = "zelquin";
constexpr const char* kPage = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>Zelquin</title></head><body><script>
requestAnimationFrame(() => setTimeout(() =>
  webkit.messageHandlers.floor.postMessage(String(performance.timeOrigin + performance.now()))));
</script></body></html>)";

void serve(WebKitURISchemeRequest* request, gpointer) {
  GInputStream* stream =
      g_memory_input_stream_new_from_data(kPage, static_cast<gssize>(std::string(kPage).size()), nullptr);
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(std::string(kPage).size()),
                                   "text/html");
  g_object_unref(stream);
}

gboolean painted(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) {
  char* text = jsc_value_to_string(value);
  std::printf("first-paint %s\n", text);
  std::fflush(stdout);
  g_free(text);
  JSCValue* answer = jsc_value_new_null(jsc_value_get_context(value));
  webkit_script_message_reply_return_value(reply, answer);
  g_object_unref(answer);
  return TRUE;
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DATA_FOLDER\n", argv[0]);
    return 2;
  }
  const std::string cache = std::string(argv[1]) + "/cache";
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", argv[1], "base-cache-directory", cache.c_str(), nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  webkit_web_context_register_uri_scheme(context, kScheme, serve, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "floor", nullptr);
  g_signal_connect(content, "script-message-with-reply-received::floor", G_CALLBACK(painted), nullptr);
  GtkWidget* view = GTK_WIDGET(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Zelquin");
  gtk_window_set_default_size(GTK_WINDOW(window), 1024, 726);
  gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
  gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "zelquin://localhost/");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
