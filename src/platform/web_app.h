// The GTK + WebKitGTK application that hosts the web pages: single instance through
// GApplication, windows with one web view each, our own secure URL scheme for the pages, the
// script-message IPC with replies, the binary channels, the navigation lock and the run events
// (exit requested and prevented, exit, URLs opened, window destroyed).
//
// What is served, which IPC calls are allowed and what they do is decided by the handlers the
// owner installs; this layer only moves requests, messages and replies between WebKit and them.
// Every handler runs on the main thread. Replies and responses may be given from any thread.
//
//   platform::WebApp app(options, handlers, {main_window});
//   return app.run(argc, argv);  // ends the process when the application exits
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"
#include "platform/calling_window.h"
#include "platform/channel.h"

namespace platform {

// How channel messages reach the page: a streaming response of our scheme that the page reads
// (stream), or one script evaluation per batch of messages with Base64 payloads (script).
enum class ChannelTransport { stream, script };

struct WindowOptions {
  std::string label;
  std::string title;
  std::string url;
  int width = 800;
  int height = 600;
  int min_width = 0;
  int min_height = 0;
  // Raw 8-bit RGBA pixels of a square icon, icon_size pixels wide; empty for no icon.
  std::span<const std::uint8_t> icon_rgba;
  int icon_size = 32;
};

// Whether WebKit composites and paints the page with the GPU, and offers the page WebGL.
enum class GraphicsAcceleration {
  // Where a GPU can be reached (a DRM render node or an NVIDIA device); off where the only GL is
  // Mesa's software renderer, which turns GPU compositing into CPU work in a dozen threads.
  automatic,
  always,
  never,
};

struct WebAppOptions {
  std::string application_id;
  // false: no D-Bus name and no hand-off to a running instance.
  bool single_instance = true;
  // Pages live at <scheme>://localhost/.
  std::string scheme = "quillspan";
  ChannelTransport channel_transport = ChannelTransport::script;
  // Where WebKit keeps website data and caches; both empty keeps them in memory only.
  std::filesystem::path website_data_dir;
  std::filesystem::path cache_dir;
  bool developer_extras = false;
  GraphicsAcceleration graphics = GraphicsAcceleration::automatic;
  // Page console messages to standard output (tests only).
  bool console_messages = false;
  // Ends the process once the exit event has run. The default flushes stdio and calls _exit.
  std::function<void(int)> terminate;
};

struct SchemeResponse {
  int status = 200;
  std::string content_type;
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<std::uint8_t> body;
};

// One request of our scheme. Finished exactly once (later calls are ignored), from any thread.
class SchemeRequest {
 public:
  virtual ~SchemeRequest() = default;
  virtual const std::string& uri() const = 0;
  // The URI's path, still percent-encoded.
  virtual const std::string& path() const = 0;
  virtual const std::string& method() const = 0;
  virtual void respond(SchemeResponse response) = 0;
  virtual void fail(std::string message) = 0;
};

// One IPC call from a page: a command name and the JSON text of its argument object, exactly as
// the page sent them. Answered exactly once, from any thread; the page's promise resolves with
// the value or rejects with the sentence, unchanged.
class IpcMessage {
 public:
  virtual ~IpcMessage() = default;
  virtual const std::string& command() const = 0;
  virtual const std::string& arguments() const = 0;
  virtual const CallingWindow& window() const = 0;
  virtual const std::string& webview_label() const = 0;
  // The address of the page that was showing when the call arrived.
  virtual const std::string& page_uri() const = 0;
  // A channel the calling page opened, by its number; null when the page is gone.
  virtual ChannelRef channel(std::uint64_t id) const = 0;
  // value_json: the JSON text of the value.
  virtual void reply_value(std::string value_json) = 0;
  virtual void reply_error(std::string sentence) = 0;
};

class ExitRequest {
 public:
  explicit ExitRequest(std::optional<int> code) : code_(code) {}
  // The status asked for; none when the request came from the last window closing or a signal.
  std::optional<int> code() const { return code_; }
  void prevent() { prevented_ = true; }
  bool prevented() const { return prevented_; }

 private:
  std::optional<int> code_;
  bool prevented_ = false;
};

struct WebAppHandlers {
  std::function<void(std::shared_ptr<SchemeRequest>)> scheme_request;
  std::function<void(std::shared_ptr<IpcMessage>)> ipc;
  std::function<void(const std::vector<std::string>&)> urls_opened;
  std::function<void(ExitRequest&)> exit_requested;
  std::function<void(int status)> exit;
  std::function<void(const std::string& label)> window_destroyed;
  // Once, when this process becomes the running instance (never in a launch that only hands
  // its arguments to another one).
  std::function<void()> started;
};

// One window with its web view. Main thread only.
class WebWindow {
 public:
  virtual ~WebWindow() = default;
  virtual const std::string& label() const = 0;
  virtual CallingWindow calling_window() const = 0;
  virtual std::string uri() const = 0;
  // True once the current page has finished loading.
  virtual bool loaded() const = 0;
  // Navigations started here pass the navigation lock (the page cannot do that).
  virtual void load_uri(const std::string& uri) = 0;
  virtual void load_html(const std::string& html, const std::string& base_uri) = 0;
  // Runs `body` as the body of an async function in the page; done receives the JSON text of
  // its result or the message of what it threw.
  virtual void call_async(const std::string& body,
                          std::function<void(core::Result<std::string>)> done) = 0;
  virtual void snapshot_png(const std::filesystem::path& file,
                            std::function<void(core::Status)> done) = 0;
  // Destroys the window, as closing it does.
  virtual void close() = 0;
};

class WebApp {
 public:
  WebApp(WebAppOptions options, WebAppHandlers handlers, std::vector<WindowOptions> windows);
  ~WebApp();
  WebApp(const WebApp&) = delete;
  WebApp& operator=(const WebApp&) = delete;

  // Runs the application on the calling (main) thread. When another instance with the same id
  // runs, hands it the command-line arguments and returns its exit status. Otherwise opens the
  // windows, passes each argument to the urls_opened handler, and never returns: the process
  // ends through options.terminate after the exit event.
  int run(int argc, char** argv);

  // For tests and benchmarks: initialises GTK and opens the windows without taking over the
  // main loop (no D-Bus name, no signal handling); the caller iterates the loop.
  core::Status start();

  // Asks for the application to exit; the exit_requested handler may prevent it. Any thread.
  void request_exit(std::optional<int> code);

  // Main thread.
  WebWindow* window(std::string_view label);
  core::Result<WebWindow*> open_window(const WindowOptions& options);
  // Hands URLs to the urls_opened handler as a running instance receives them.
  void deliver_urls(const std::vector<std::string>& urls);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform
