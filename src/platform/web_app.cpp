#include "platform/web_app.h"

#include <gio/gio.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "core/json.h"
#include "core/secret.h"
#include "platform/ipc_shim.h"
#include "platform/keys_before_clicks.h"
#include "platform/main_loop.h"
#include "platform/native_window.h"
#include "platform/page_channels.h"
#include "platform/starting_notice.h"

namespace platform {
namespace {

std::string json_string(const std::string& text) {
  std::string out;
  core::json::append_quoted(out, text);
  return out;
}

// Whether WebKit should composite with the GPU. Without a DRM render node or an NVIDIA device
// the only GL is Mesa's software renderer, and compositing through it costs more CPU and memory
// than painting the page directly (measured by the terminal peer benchmark).
bool uses_gpu(GraphicsAcceleration graphics) {
  if (graphics != GraphicsAcceleration::automatic) return graphics == GraphicsAcceleration::always;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/dev/dri", ec)) {
    if (entry.path().filename().string().starts_with("renderD")) return true;
  }
  return std::filesystem::exists("/dev/nvidia0", ec);
}

void run_on_main(std::function<void()> fn) {
  if (on_main_thread()) {
    fn();
  } else {
    post_to_main(std::move(fn));
  }
}

std::string string_property(JSCValue* object, const char* name) {
  JSCValue* value = jsc_value_object_get_property(object, name);
  std::string out;
  if (value != nullptr && jsc_value_is_string(value)) {
    char* text = jsc_value_to_string(value);
    out = text != nullptr ? text : "";
    // The arguments may carry a password or passphrase.
    if (text != nullptr) core::secure_zero(text, std::strlen(text));
    g_free(text);
  }
  if (value != nullptr) g_object_unref(value);
  return out;
}

class SchemeRequestImpl final : public SchemeRequest {
 public:
  explicit SchemeRequestImpl(WebKitURISchemeRequest* request)
      : request_(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request))) {
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    const char* path = webkit_uri_scheme_request_get_path(request);
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    uri_ = uri != nullptr ? uri : "";
    path_ = path != nullptr ? path : "";
    method_ = method != nullptr ? method : "GET";
  }

  ~SchemeRequestImpl() override {
    if (!done_.exchange(true)) finish_error("The request was not answered.");
    // The request object must be released on the main thread: a worker may hold the last
    // reference.
    WebKitURISchemeRequest* request = request_;
    run_on_main([request] { g_object_unref(request); });
  }

  const std::string& uri() const override { return uri_; }
  const std::string& path() const override { return path_; }
  const std::string& method() const override { return method_; }

  void respond(SchemeResponse response) override {
    if (done_.exchange(true)) return;
    auto* request = WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request_));
    run_on_main([request, response = std::move(response)]() mutable {
      auto* body = new std::vector<std::uint8_t>(std::move(response.body));
      GBytes* bytes = g_bytes_new_with_free_func(
          body->data(), body->size(),
          [](gpointer data) { delete static_cast<std::vector<std::uint8_t>*>(data); }, body);
      GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
      WebKitURISchemeResponse* reply =
          webkit_uri_scheme_response_new(stream, gint64(g_bytes_get_size(bytes)));
      webkit_uri_scheme_response_set_status(reply, guint(response.status), nullptr);
      if (!response.content_type.empty()) {
        webkit_uri_scheme_response_set_content_type(reply, response.content_type.c_str());
      }
      if (!response.headers.empty()) {
        SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
        for (const auto& [name, value] : response.headers) {
          soup_message_headers_append(headers, name.c_str(), value.c_str());
        }
        webkit_uri_scheme_response_set_http_headers(reply, headers);
      }
      webkit_uri_scheme_request_finish_with_response(request, reply);
      g_object_unref(reply);
      g_object_unref(stream);
      g_bytes_unref(bytes);
      g_object_unref(request);
    });
  }

  void fail(std::string message) override {
    if (done_.exchange(true)) return;
    finish_error(std::move(message));
  }

 private:
  void finish_error(std::string message) {
    auto* request = WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request_));
    run_on_main([request, message = std::move(message)] {
      GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, message.c_str());
      webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
      g_object_unref(request);
    });
  }

  WebKitURISchemeRequest* request_;
  std::string uri_;
  std::string path_;
  std::string method_;
  std::atomic<bool> done_{false};
};

class IpcMessageImpl final : public IpcMessage {
 public:
  IpcMessageImpl(std::string command, std::string arguments, CallingWindow window,
                 std::string page_uri, std::shared_ptr<PageChannels> channels,
                 WebKitScriptMessageReply* reply)
      : command_(std::move(command)),
        arguments_(std::move(arguments)),
        window_(std::move(window)),
        page_uri_(std::move(page_uri)),
        channels_(std::move(channels)),
        reply_(webkit_script_message_reply_ref(reply)) {}

  ~IpcMessageImpl() override {
    if (!replied_.load()) send("{\"err\":\"The command ended without a reply.\"}");
    core::wipe(arguments_);
  }

  const std::string& command() const override { return command_; }
  const std::string& arguments() const override { return arguments_; }
  const CallingWindow& window() const override { return window_; }
  const std::string& webview_label() const override { return window_.label(); }
  const std::string& page_uri() const override { return page_uri_; }

  ChannelRef channel(std::uint64_t id) const override {
    return channels_ ? channels_->get_or_create(id) : nullptr;
  }

  void reply_value(std::string value_json) override { send("{\"ok\":" + value_json + "}"); }

  void reply_error(std::string sentence) override {
    send("{\"err\":" + json_string(sentence) + "}");
  }

 private:
  // The envelope travels as the reply's error text, which the page shim reads back, and never
  // as a JavaScript value: WebKitGTK 2.50 makes a reply value's string an atom of the engine it
  // keeps in this process, and that engine's atom table was later found holding the freed
  // string, so the next reply or the engine's teardown after ten idle seconds crashed on it
  // (with large replies, within seconds). An error text reaches the page as plain text.
  void send(std::string envelope) {
    if (replied_.exchange(true)) return;
    WebKitScriptMessageReply* reply = reply_;
    run_on_main([reply, envelope = std::move(envelope)] {
      webkit_script_message_reply_return_error_message(reply, envelope.c_str());
      webkit_script_message_reply_unref(reply);
    });
  }

  std::string command_;
  std::string arguments_;
  CallingWindow window_;
  std::string page_uri_;
  std::shared_ptr<PageChannels> channels_;
  WebKitScriptMessageReply* reply_;
  std::atomic<bool> replied_{false};
};

}  // namespace

class WindowImpl;

struct WebApp::Impl {
  WebAppOptions options;
  WebAppHandlers handlers;
  std::vector<WindowOptions> initial_windows;
  GtkApplication* gtk_app = nullptr;
  WebKitWebContext* context = nullptr;
  std::vector<std::unique_ptr<WindowImpl>> windows;
  bool windows_opened = false;
  bool exiting = false;
  std::string shim;

  void ensure_context();
  void open_initial_windows();
  WindowImpl* find(WebKitWebView* view);
  bool is_local(const char* uri) const;
  void window_destroyed(WindowImpl* window);
  void handle_exit_request(std::optional<int> code);
  void terminate(int status);
};

class WindowImpl final : public WebWindow {
 public:
  WindowImpl(WebApp::Impl* app, const WindowOptions& o)
      : app_(app),
        label_(o.label),
        native_(std::make_shared<NativeWindow>()),
        script_target_(std::make_shared<ScriptTarget>()) {
    ucm_ = webkit_user_content_manager_new();
    g_signal_connect(
        ucm_, (std::string("script-message-with-reply-received::") + kIpcHandlerName).c_str(),
        G_CALLBACK(on_script_message), this);
    webkit_user_content_manager_register_script_message_handler_with_reply(ucm_, kIpcHandlerName,
                                                                           nullptr);
    g_signal_connect(ucm_, (std::string("script-message-received::") + kInputHandlerName).c_str(),
                     G_CALLBACK(on_input_seen), this);
    webkit_user_content_manager_register_script_message_handler(ucm_, kInputHandlerName);
    g_signal_connect(ucm_, (std::string("script-message-received::") + kReadyHandlerName).c_str(),
                     G_CALLBACK(on_page_ready), this);
    webkit_user_content_manager_register_script_message_handler(ucm_, kReadyHandlerName);
    const std::string pattern = app->options.scheme + "://*/*";
    const char* allow[] = {pattern.c_str(), nullptr};
    WebKitUserScript* script =
        webkit_user_script_new(app->shim.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(ucm_, script);
    webkit_user_script_unref(script);

    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", app->context,
                                         "user-content-manager", ucm_, nullptr));
    script_target_->view = view_;
    channels_ = std::make_shared<PageChannels>(app->options.channel_transport, script_target_);
    // First, so that input made before the page is ready never reaches the view's other handlers.
    notice_ = std::make_unique<StartingNotice>(GTK_WIDGET(view_));
    keys_ = std::make_unique<KeysBeforeClicks>(view_);

    // Text carets stay steady: a blinking one costs this process a repaint and a display frame
    // twice a second for as long as a field has focus, and the terminal's hidden input field has
    // it all day (the terminal draws its own cursor, which does not blink either). The blink is
    // slowed to once a day rather than turned off: WebKit repaints a caret whose blinking is off
    // far more often than one that blinks.
    g_object_set(gtk_settings_get_default(), "gtk-cursor-blink-time", 86'400'000, nullptr);

    WebKitSettings* settings = webkit_web_view_get_settings(view_);
    webkit_settings_set_enable_developer_extras(settings, app->options.developer_extras);
    webkit_settings_set_enable_write_console_messages_to_stdout(settings,
                                                                app->options.console_messages);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
    webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
    // A page that is left is gone: its channels die with it, so it must not come back from a
    // back/forward cache with dead channels.
    webkit_settings_set_enable_page_cache(settings, FALSE);
    const bool gpu = uses_gpu(app->options.graphics);
    webkit_settings_set_hardware_acceleration_policy(
        settings, gpu ? WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS
                      : WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    // WebGL on Mesa's software renderer draws the terminal slower than the page's DOM renderer
    // (a key's echo takes three times as long) and keeps far more memory; without WebGL the page
    // falls back to that renderer.
    webkit_settings_set_enable_webgl(settings, gpu);

    g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
    g_signal_connect(view_, "create", G_CALLBACK(on_create), this);
    g_signal_connect(view_, "script-dialog", G_CALLBACK(on_script_dialog), this);
    g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
    g_signal_connect(view_, "web-process-terminated", G_CALLBACK(on_process_terminated), this);

    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    native_->window = GTK_WINDOW(window_);
    if (app->gtk_app != nullptr) gtk_application_add_window(app->gtk_app, GTK_WINDOW(window_));
    gtk_widget_set_name(window_, label_.c_str());
    gtk_window_set_title(GTK_WINDOW(window_), o.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window_), o.width, o.height);
    if (o.min_width > 0 || o.min_height > 0) {
      GdkGeometry geometry{};
      geometry.min_width = o.min_width;
      geometry.min_height = o.min_height;
      gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &geometry, GDK_HINT_MIN_SIZE);
    }
    if (o.icon_size > 0 &&
        o.icon_rgba.size() == std::size_t(o.icon_size) * std::size_t(o.icon_size) * 4) {
      GdkPixbuf* borrowed =
          gdk_pixbuf_new_from_data(o.icon_rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, o.icon_size,
                                   o.icon_size, o.icon_size * 4, nullptr, nullptr);
      GdkPixbuf* icon = gdk_pixbuf_copy(borrowed);
      gtk_window_set_icon(GTK_WINDOW(window_), icon);
      g_object_unref(icon);
      g_object_unref(borrowed);
    }
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);
    gtk_widget_show_all(window_);
    gtk_window_present(GTK_WINDOW(window_));
    if (!o.url.empty()) load_uri(o.url);
  }

  ~WindowImpl() override {
    keys_.reset();
    notice_.reset();
    if (window_ != nullptr) {
      // The application is going away with the window still open: take the window down
      // without reporting it, since the handlers may be gone already.
      g_signal_handlers_disconnect_by_data(view_, this);
      g_signal_handlers_disconnect_by_data(ucm_, this);
      g_signal_handlers_disconnect_by_data(window_, this);
      channels_->kill_all();
      script_target_->view = nullptr;
      native_->window = nullptr;
      gtk_widget_destroy(window_);
    }
    if (ucm_ != nullptr) g_object_unref(ucm_);
  }

  const std::string& label() const override { return label_; }
  CallingWindow calling_window() const override { return CallingWindow(label_, native_); }
  std::string uri() const override {
    const char* u = view_ != nullptr ? webkit_web_view_get_uri(view_) : nullptr;
    return u != nullptr ? u : "";
  }
  bool loaded() const override { return loaded_; }

  void load_uri(const std::string& uri) override {
    if (view_ == nullptr) return;
    native_navigation_ = true;
    loaded_ = false;
    webkit_web_view_load_uri(view_, uri.c_str());
  }

  void load_html(const std::string& html, const std::string& base_uri) override {
    if (view_ == nullptr) return;
    native_navigation_ = true;
    loaded_ = false;
    webkit_web_view_load_html(view_, html.c_str(), base_uri.c_str());
  }

  void call_async(const std::string& body,
                  std::function<void(core::Result<std::string>)> done) override {
    if (view_ == nullptr) return done(core::fail("The window is gone."));
    auto* slot = new std::function<void(core::Result<std::string>)>(std::move(done));
    webkit_web_view_call_async_javascript_function(
        view_, body.c_str(), gssize(body.size()), nullptr, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<std::function<void(core::Result<std::string>)>> cb(
              static_cast<std::function<void(core::Result<std::string>)>*>(data));
          GError* error = nullptr;
          JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
              WEBKIT_WEB_VIEW(source), result, &error);
          if (value == nullptr) {
            std::string message = error != nullptr ? error->message : "script failed";
            if (error != nullptr) g_error_free(error);
            return (*cb)(core::fail(message));
          }
          std::string json = "null";
          if (!jsc_value_is_undefined(value)) {
            char* text = jsc_value_to_json(value, 0);
            if (text != nullptr) json = text;
            g_free(text);
          }
          g_object_unref(value);
          (*cb)(std::move(json));
        },
        slot);
  }

  void snapshot_png(const std::filesystem::path& file,
                    std::function<void(core::Status)> done) override {
    if (view_ == nullptr) return done(core::fail("The window is gone."));
    struct Slot {
      std::filesystem::path file;
      std::function<void(core::Status)> done;
    };
    webkit_web_view_get_snapshot(
        view_, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<Slot> slot(static_cast<Slot*>(data));
          GError* error = nullptr;
          cairo_surface_t* surface =
              webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
          if (surface == nullptr) {
            std::string message = error != nullptr ? error->message : "snapshot failed";
            if (error != nullptr) g_error_free(error);
            return slot->done(core::fail(message));
          }
          const cairo_status_t written = cairo_surface_write_to_png(surface, slot->file.c_str());
          cairo_surface_destroy(surface);
          if (written != CAIRO_STATUS_SUCCESS) return slot->done(core::fail("png not written"));
          slot->done({});
        },
        new Slot{file, std::move(done)});
  }

  void close() override {
    if (window_ != nullptr) gtk_widget_destroy(window_);
  }

  WebKitWebView* view() const { return view_; }
  const std::shared_ptr<PageChannels>& channels() const { return channels_; }

 private:
  static gboolean on_script_message(WebKitUserContentManager*, JSCValue* value,
                                    WebKitScriptMessageReply* reply, gpointer data) {
    auto* self = static_cast<WindowImpl*>(data);
    std::string command;
    std::string arguments;
    if (jsc_value_is_object(value)) {
      command = string_property(value, "cmd");
      arguments = string_property(value, "args");
    }
    auto message = std::make_shared<IpcMessageImpl>(
        std::move(command), std::move(arguments), self->calling_window(), self->uri(),
        self->channels_, reply);
    if (self->app_->handlers.ipc) {
      self->app_->handlers.ipc(std::move(message));
    }
    return TRUE;
  }

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer data) {
    auto* self = static_cast<WindowImpl*>(data);
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
    if (self->native_navigation_) {
      self->native_navigation_ = false;
      webkit_policy_decision_use(decision);
      return TRUE;
    }
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    const std::string_view u = uri != nullptr ? uri : "";
    if (self->app_->is_local(uri) || u == "about:blank" || u == "about:srcdoc") {
      webkit_policy_decision_use(decision);
    } else {
      webkit_policy_decision_ignore(decision);
    }
    return TRUE;
  }

  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) {
    return nullptr;  // no page opens a window
  }

  static gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer) {
    // Page alerts, confirms and prompts show nothing: a confirm answers "cancel", leaving a
    // page is never held up.
    switch (webkit_script_dialog_get_dialog_type(dialog)) {
      case WEBKIT_SCRIPT_DIALOG_CONFIRM:
        webkit_script_dialog_confirm_set_confirmed(dialog, FALSE);
        break;
      case WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM:
        webkit_script_dialog_confirm_set_confirmed(dialog, TRUE);
        break;
      default:
        break;
    }
    return TRUE;
  }

  static void on_input_seen(WebKitUserContentManager*, WebKitJavascriptResult* result,
                            gpointer data) {
    auto* self = static_cast<WindowImpl*>(data);
    if (!self->keys_) return;
    char* kind = jsc_value_to_string(webkit_javascript_result_get_js_value(result));
    const std::string_view k = kind != nullptr ? kind : "";
    if (k == "key") self->keys_->seen(KeysBeforeClicks::Input::key);
    if (k == "button") self->keys_->seen(KeysBeforeClicks::Input::button);
    g_free(kind);
  }

  static void on_page_ready(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer data) {
    auto* self = static_cast<WindowImpl*>(data);
    if (self->notice_) self->notice_->ready();
  }

  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto* self = static_cast<WindowImpl*>(data);
    if (event == WEBKIT_LOAD_STARTED) {
      self->native_navigation_ = false;
      self->loaded_ = false;
    } else if (event == WEBKIT_LOAD_COMMITTED) {
      // Input still on its way to the page that went is received, and reported, by this one.
      if (self->keys_) self->keys_->page_changed();
      self->renew_page();
      self->loaded_ = false;
    } else if (event == WEBKIT_LOAD_FINISHED) {
      self->loaded_ = true;
      // Only a page of our own can say it is ready; another takes input once it has loaded.
      if (self->notice_ && !self->app_->is_local(webkit_web_view_get_uri(self->view_)))
        self->notice_->ready();
    }
  }

  static void on_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason,
                                    gpointer data) {
    auto* self = static_cast<WindowImpl*>(data);
    if (self->keys_) self->keys_->page_gone();
    self->renew_page();
    self->loaded_ = false;
  }

  static void on_destroy(GtkWidget*, gpointer data) {
    auto* self = static_cast<WindowImpl*>(data);
    self->keys_.reset();
    self->notice_.reset();
    g_signal_handlers_disconnect_by_data(self->view_, self);
    g_signal_handlers_disconnect_by_data(self->ucm_, self);
    g_signal_handlers_disconnect_by_data(self->window_, self);
    self->channels_->kill_all();
    self->script_target_->view = nullptr;
    self->native_->window = nullptr;
    self->view_ = nullptr;
    self->window_ = nullptr;
    self->app_->window_destroyed(self);
  }

  // The page that owned the current channels is gone.
  void renew_page() {
    channels_->kill_all();
    channels_ = std::make_shared<PageChannels>(app_->options.channel_transport, script_target_);
  }

  WebApp::Impl* app_;
  std::string label_;
  std::shared_ptr<NativeWindow> native_;
  std::shared_ptr<ScriptTarget> script_target_;
  WebKitUserContentManager* ucm_ = nullptr;
  WebKitWebView* view_ = nullptr;
  GtkWidget* window_ = nullptr;
  std::unique_ptr<StartingNotice> notice_;
  std::unique_ptr<KeysBeforeClicks> keys_;
  std::shared_ptr<PageChannels> channels_;
  bool native_navigation_ = false;
  bool loaded_ = false;
};

void WebApp::Impl::ensure_context() {
  if (context != nullptr) return;
  shim = ipc_shim_source(options.channel_transport, options.scheme);
  WebKitWebsiteDataManager* manager = nullptr;
  if (options.website_data_dir.empty() && options.cache_dir.empty()) {
    manager = webkit_website_data_manager_new_ephemeral();
  } else {
    manager =
        webkit_website_data_manager_new("base-data-directory", options.website_data_dir.c_str(),
                                        "base-cache-directory", options.cache_dir.c_str(), nullptr);
  }
  context = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  webkit_web_context_register_uri_scheme(
      context, options.scheme.c_str(),
      [](WebKitURISchemeRequest* request, gpointer data) {
        auto* self = static_cast<WebApp::Impl*>(data);
        const char* method = webkit_uri_scheme_request_get_http_method(request);
        const char* path = webkit_uri_scheme_request_get_path(request);
        const std::string_view p = path != nullptr ? path : "";
        if (method != nullptr && std::string_view(method) == "POST" &&
            p.starts_with(kChannelPathPrefix)) {
          WindowImpl* window = self->find(webkit_uri_scheme_request_get_web_view(request));
          std::uint64_t id = 0;
          const std::string_view digits = p.substr(std::string_view(kChannelPathPrefix).size());
          bool ok = window != nullptr && !digits.empty() && digits.size() <= 15;
          for (char c : digits) {
            ok = ok && c >= '0' && c <= '9';
            id = id * 10 + std::uint64_t(c - '0');
          }
          if (ok) return window->channels()->attach_stream(id, request);
          GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, kChannelClosed);
          webkit_uri_scheme_request_finish_error(request, error);
          g_error_free(error);
          return;
        }
        auto wrapped = std::make_shared<SchemeRequestImpl>(request);
        if (self->handlers.scheme_request) self->handlers.scheme_request(std::move(wrapped));
      },
      this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, options.scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, options.scheme.c_str());
}

void WebApp::Impl::open_initial_windows() {
  if (windows_opened) return;
  windows_opened = true;
  for (const WindowOptions& o : initial_windows) {
    windows.push_back(std::make_unique<WindowImpl>(this, o));
  }
}

WindowImpl* WebApp::Impl::find(WebKitWebView* view) {
  for (auto& w : windows) {
    if (w->view() == view && view != nullptr) return w.get();
  }
  return nullptr;
}

bool WebApp::Impl::is_local(const char* uri) const {
  if (uri == nullptr) return false;
  GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr);
  if (parsed == nullptr) return false;
  const char* scheme = g_uri_get_scheme(parsed);
  const char* host = g_uri_get_host(parsed);
  const bool local = scheme != nullptr && options.scheme == scheme && host != nullptr &&
                     std::string_view(host) == "localhost" && g_uri_get_port(parsed) == -1 &&
                     g_uri_get_userinfo(parsed) == nullptr;
  g_uri_unref(parsed);
  return local;
}

void WebApp::Impl::window_destroyed(WindowImpl* window) {
  std::unique_ptr<WindowImpl> gone;
  for (auto it = windows.begin(); it != windows.end(); ++it) {
    if (it->get() == window) {
      gone = std::move(*it);
      windows.erase(it);
      break;
    }
  }
  const std::string label = window->label();
  // The object is still inside its own signal emission; free it on a later iteration.
  post_to_main([w = std::shared_ptr<WindowImpl>(std::move(gone))] {});
  if (handlers.window_destroyed) handlers.window_destroyed(label);
  if (windows.empty()) handle_exit_request(std::nullopt);
}

void WebApp::Impl::handle_exit_request(std::optional<int> code) {
  if (exiting) return;
  ExitRequest request(code);
  if (handlers.exit_requested) handlers.exit_requested(request);
  if (request.prevented()) return;
  exiting = true;
  const int status = code.value_or(0);
  if (handlers.exit) handlers.exit(status);
  terminate(status);
}

void WebApp::Impl::terminate(int status) {
  if (options.terminate) return options.terminate(status);
  std::fflush(nullptr);
  ::_exit(status);
}

WebApp::WebApp(WebAppOptions options, WebAppHandlers handlers, std::vector<WindowOptions> windows)
    : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  impl_->handlers = std::move(handlers);
  impl_->initial_windows = std::move(windows);
}

WebApp::~WebApp() = default;

int WebApp::run(int argc, char** argv) {
  GApplicationFlags flags = G_APPLICATION_HANDLES_COMMAND_LINE;
  if (!impl_->options.single_instance) flags = GApplicationFlags(flags | G_APPLICATION_NON_UNIQUE);
  // The window class follows the application id, as the desktop entry expects.
  g_set_prgname(impl_->options.application_id.c_str());
  impl_->gtk_app = gtk_application_new(impl_->options.application_id.c_str(), flags);
  g_signal_connect(impl_->gtk_app, "startup", G_CALLBACK(+[](GApplication* app, gpointer data) {
                     auto* self = static_cast<Impl*>(data);
                     mark_main_thread();
                     // The process lives until the exit path ends it, windows or not.
                     g_application_hold(app);
                     for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
                       g_unix_signal_add(
                           sig,
                           +[](gpointer d) -> gboolean {
                             static_cast<Impl*>(d)->handle_exit_request(std::nullopt);
                             return G_SOURCE_CONTINUE;
                           },
                           self);
                     }
                     self->ensure_context();
                     if (self->handlers.started) self->handlers.started();
                   }),
                   impl_.get());
  g_signal_connect(
      impl_->gtk_app, "command-line",
      G_CALLBACK(+[](GApplication*, GApplicationCommandLine* command_line, gpointer data) -> int {
        auto* self = static_cast<Impl*>(data);
        self->open_initial_windows();
        gchar** args = g_application_command_line_get_arguments(command_line, nullptr);
        std::vector<std::string> urls;
        for (int i = 1; args != nullptr && args[i] != nullptr; ++i) urls.emplace_back(args[i]);
        g_strfreev(args);
        if (!urls.empty() && self->handlers.urls_opened) self->handlers.urls_opened(urls);
        return 0;
      }),
      impl_.get());
  const int status = g_application_run(G_APPLICATION(impl_->gtk_app), argc, argv);
  g_object_unref(impl_->gtk_app);
  impl_->gtk_app = nullptr;
  return status;
}

core::Status WebApp::start() {
  if (!gtk_init_check(nullptr, nullptr)) return core::fail("No display is available.");
  mark_main_thread();
  impl_->ensure_context();
  if (impl_->handlers.started) impl_->handlers.started();
  impl_->open_initial_windows();
  return {};
}

void WebApp::request_exit(std::optional<int> code) {
  Impl* impl = impl_.get();
  run_on_main([impl, code] { impl->handle_exit_request(code); });
}

WebWindow* WebApp::window(std::string_view label) {
  for (auto& w : impl_->windows) {
    if (w->label() == label) return w.get();
  }
  return nullptr;
}

core::Result<WebWindow*> WebApp::open_window(const WindowOptions& options) {
  if (window(options.label) != nullptr) return core::fail("A window with this label exists.");
  impl_->ensure_context();
  impl_->windows.push_back(std::make_unique<WindowImpl>(impl_.get(), options));
  return impl_->windows.back().get();
}

void WebApp::deliver_urls(const std::vector<std::string>& urls) {
  if (impl_->handlers.urls_opened) impl_->handlers.urls_opened(urls);
}

}  // namespace platform
