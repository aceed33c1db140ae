// A GTK module the peer benchmark loads into another build of the program (GTK_MODULES=<this
// file>), so that it can drive that program's page the way it drives its own window: it listens
// on the Unix socket named by QUILLSPAN_WINDOW_PROBE, and each connection sends the body of an
// async function, ends its side, and gets back the JSON of the function's result ("!" and a
// message when it threw); "#fill" makes the window fill the screen. It only answers; between
// requests it costs nothing. It links nothing of ours (the program it is loaded into carries its
// own copy of everything), so the few lines that turn a result into JSON are its own.
#include <gio/gio.h>
#include <gio/gunixsocketaddress.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>

namespace {

WebKitWebView* find_view() {
  GList* windows = gtk_window_list_toplevels();
  WebKitWebView* view = nullptr;
  for (GList* w = windows; w != nullptr && view == nullptr; w = w->next) {
    if (!GTK_IS_BIN(w->data)) continue;
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(w->data));
    if (child != nullptr && WEBKIT_IS_WEB_VIEW(child)) view = WEBKIT_WEB_VIEW(child);
  }
  g_list_free(windows);
  return view;
}

void reply(GSocketConnection* connection, const std::string& text) {
  GOutputStream* out = g_io_stream_get_output_stream(G_IO_STREAM(connection));
  (void)g_output_stream_write_all(out, text.data(), text.size(), nullptr, nullptr, nullptr);
  (void)g_io_stream_close(G_IO_STREAM(connection), nullptr, nullptr);
  g_object_unref(connection);
}

gboolean on_incoming(GSocketService*, GSocketConnection* connection, GObject*, gpointer) {
  g_object_ref(connection);
  // The request is small and sent whole before the sender ends its side.
  GInputStream* in = g_io_stream_get_input_stream(G_IO_STREAM(connection));
  std::string body;
  char buffer[4096];
  for (;;) {
    const gssize n = g_input_stream_read(in, buffer, sizeof buffer, nullptr, nullptr);
    if (n <= 0) break;
    body.append(buffer, std::size_t(n));
  }
  WebKitWebView* view = find_view();
  if (view == nullptr) {
    reply(connection, "!no web view");
    return TRUE;
  }
  if (body == "#fill") {
    // The window fills the screen, as the benchmark's own window does.
    GtkWindow* window = GTK_WINDOW(gtk_widget_get_toplevel(GTK_WIDGET(view)));
    GdkRectangle screen{};
    gdk_monitor_get_geometry(
        gdk_display_get_monitor(gtk_widget_get_display(GTK_WIDGET(window)), 0), &screen);
    gtk_window_move(window, screen.x, screen.y);
    gtk_window_resize(window, screen.width, screen.height);
    reply(connection, "true");
    return TRUE;
  }
  webkit_web_view_call_async_javascript_function(
      view, body.c_str(), gssize(body.size()), nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* connection = static_cast<GSocketConnection*>(data);
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
            WEBKIT_WEB_VIEW(source), result, &error);
        if (value == nullptr) {
          reply(connection, std::string("!") + (error != nullptr ? error->message : "failed"));
          if (error != nullptr) g_error_free(error);
          return;
        }
        std::string json = "null";
        if (!jsc_value_is_undefined(value)) {
          char* text = jsc_value_to_json(value, 0);
          if (text != nullptr) json = text;
          g_free(text);
        }
        g_object_unref(value);
        reply(connection, json);
      },
      connection);
  return TRUE;
}

}  // namespace

extern "C" G_MODULE_EXPORT void gtk_module_init(gint*, gchar***) {
  const char* path = g_getenv("QUILLSPAN_WINDOW_PROBE");
  if (path == nullptr || *path == 0) return;
  const std::string where = path;
  // The program's own children (its web processes, the terminal's shell) do without it.
  g_unsetenv("QUILLSPAN_WINDOW_PROBE");
  g_unsetenv("GTK_MODULES");
  GSocketService* service = g_socket_service_new();
  GSocketAddress* address = g_unix_socket_address_new(where.c_str());
  GError* error = nullptr;
  if (!g_socket_listener_add_address(G_SOCKET_LISTENER(service), address, G_SOCKET_TYPE_STREAM,
                                     G_SOCKET_PROTOCOL_DEFAULT, nullptr, nullptr, &error)) {
    g_printerr("window probe: %s\n", error->message);
    g_error_free(error);
    g_object_unref(address);
    g_object_unref(service);
    return;
  }
  g_object_unref(address);
  g_signal_connect(service, "incoming", G_CALLBACK(on_incoming), nullptr);
  g_socket_service_start(service);
}
