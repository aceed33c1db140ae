// The application as start-up assembles it: the shared services and state objects, the command
// dispatcher behind the permission check, the run and window events, the generated context and
// the window that serves the embedded web application from our own scheme.
//
// The program runs it with run(); tests and benchmarks build one with their own options (a
// unique application id, scripted dialogs, recording owners, a test terminate) and drive the
// main loop themselves after start().
//
//   shell::Application app(shell::embedded_web_app(), options);
//   QS_TRY(app.start());
//   platform::run_main_loop_until([&] { return app.web().window("main")->loaded(); }, 30s);
#pragma once

#include <memory>
#include <string>

#include "assistant/owners/local_ai_owner.h"
#include "connections/local_clients.h"
#include "desktop/desktop_api.h"
#include "platform/application_handle.h"
#include "platform/web_app.h"
#include "shell/assets.h"
#include "shell/context.h"
#include "shell/dispatcher.h"
#include "shell/lifecycle.h"
#include "shell/shared_runtime.h"

namespace shell {

// Our scheme: pages are served at quillspan://localhost/.
inline constexpr const char* kScheme = "quillspan";
inline constexpr const char* kOrigin = "quillspan://localhost";

struct ApplicationOptions {
  std::string application_id;  // empty: the bundle identifier
  bool single_instance = true;
  // Chosen by bench/shell_window_bench: batched script deliveries outran the streaming
  // response, whose body WebKit reads in small blocks on the main thread.
  platform::ChannelTransport channel_transport = platform::ChannelTransport::script;
  std::shared_ptr<platform::Dialogs> dialogs;  // empty: the GTK dialogs
  std::shared_ptr<platform::Opener> opener;    // empty: `gio open`
  std::function<std::shared_ptr<ShutdownOwners>(const platform::ApplicationHandle&)> owners;
  UrlReceiver url_receiver;  // empty: the organization sign-in's deep-link entry
  std::function<void(int)> terminate;
  bool persistent_web_data = true;  // false keeps WebKit's website data in memory
  bool console_messages = false;
  platform::GraphicsAcceleration graphics = platform::GraphicsAcceleration::automatic;
  ContextBuilder construct_context = make_generated_context;
  // Builds the hosted-service client; empty: DesktopApiClient::create() with the compiled-in
  // service, the system credential store and the system clock. Tests give their own store and
  // point the client's connections at a local service.
  std::function<core::Result<std::shared_ptr<desktop_api::DesktopApiClient>>()> desktop_client;
  // Where requests to outside services (GitHub, Drive, Google sign-in, ...) connect. Production
  // leaves it empty; tests send the official hosts to a local stand-in (test builds only).
  desktop_http::ClientOptions outside_http;
  // Where the source download's own client connects (empty: the service's real host; tests
  // give the hosted-service client's settings).
  desktop_http::ClientOptions source_http;
  // Where the official clients, the Tailscale client and its app are found (tests: stand-ins).
  client_connections::LocalClients local_clients;
  // How the app-owned local model runtime is started (empty: the pinned system runtime; tests
  // start the stand-in runtime under their own pins).
  terminal::local_ai_owner::Starter local_ai_starter;
};

class Application {
 public:
  // Start-up up to the event loop: services, shared state, dispatcher and event handlers, the
  // generated context (on its 8 MiB thread), and the application built from it. The program's
  // application lives until the process ends; a test's may be destroyed once its work is done
  // (blocking-pool jobs still running then must not touch it).
  Application(AssetTable assets, ApplicationOptions options = {});
  ~Application();

  // Runs the event loop on this thread (see platform::WebApp::run).
  int run(int argc, char** argv);
  // Opens the window without taking over the loop (tests and benchmarks).
  core::Status start();

  platform::WebApp& web() { return *web_; }
  Dispatcher& dispatcher() { return *dispatcher_; }
  Lifecycle& lifecycle() { return *lifecycle_; }
  const platform::ApplicationHandle& handle() const { return handle_; }
  const GeneratedContext& context() const { return context_; }

  // Whether a page address belongs to our own pages.
  static bool is_local_page(std::string_view uri);

 private:
  void on_ipc(std::shared_ptr<platform::IpcMessage> message);
  void on_scheme(std::shared_ptr<platform::SchemeRequest> request);

  ApplicationOptions options_;
  std::shared_ptr<SharedRuntime> runtime_;
  std::shared_ptr<platform::ApplicationServices> services_;
  platform::ApplicationHandle handle_;
  std::unique_ptr<Dispatcher> dispatcher_;
  std::unique_ptr<Lifecycle> lifecycle_;
  GeneratedContext context_;
  std::unique_ptr<platform::WebApp> web_;
};

// Registers the shared state objects once each, in this order: the hosted-service client
// (DesktopApiClient), the terminal session Host, the command Broker, the batch Broker, the
// AuditHost and the PolicyBoundary marker. Each subsystem adds its object here as it is built.
// A client that cannot be built stops the process ("desktop API client initialization failed").
void register_shared_state(platform::StateRegistry& registry, const ApplicationOptions& options);

}  // namespace shell
