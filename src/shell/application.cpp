#include "shell/application.h"

#include <glib.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "audit/terminal_audit_host.h"
#include "batch/terminal_batch_broker.h"
#include "commands/terminal_command_broker.h"
#include "connections/service_connection_command.h"
#include "desktop/desktop_api.h"
#include "desktop/desktop_google.h"
#include "desktop/desktop_oidc.h"
#include "exports/source_download.h"
#include "personal_ai/connections.h"
#include "personal_ai/runner.h"
#include "platform/app_data.h"
#include "policy_sync/terminal_policy.h"
#include "provider/local_runtime/platform.h"
#include "shell/build_config.h"
#include "shell/commands.h"
#include "shell/core_commands.h"
#include "assistant/context/context_live.h"
#include "terminal/host.h"
#include "assistant/request/context_request_ownership.h"
#include "assistant/owners/local_ai_owner.h"
#include "assistant/owners/personal_owner.h"
#include "terminal/remote.h"
#include "terminal_ipc/authority.h"

namespace shell {
namespace {

std::filesystem::path cache_home() {
  if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg != nullptr && xdg[0] == '/') {
    return xdg;
  }
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') {
    return std::filesystem::path(home) / ".cache";
  }
  return {};
}

}  // namespace

void register_shared_state(platform::StateRegistry& registry, const ApplicationOptions& options) {
  auto client =
      options.desktop_client ? options.desktop_client() : desktop_api::DesktopApiClient::create();
  if (!client) fatal("desktop API client initialization failed", client.error());
  // The personal-AI owner is cleared on every change of account; the personal-AI commands
  // reach it as a state object of its own. It holds the personal provider connections, whose
  // keys live in the system credential store.
  auto personal = std::make_shared<terminal::personal_owner::PersonalOwner>(
      terminal::personal_owner::PersonalOwner::Options{
          .connections = std::make_shared<personal_ai::connections::Connections>()});
  // The remembered local recording authorities are emptied on every change of account too.
  auto authorities = std::make_shared<terminal::ipc::LocalAuthorities>(**client);
  // The one owner of the app's local model runtime: disabled on every change of account, and
  // by the shut-down steps, which wait for its stops before the process exits.
  auto local_ai = std::make_shared<terminal::local_ai_owner::LocalAiOwner>(options.local_ai_starter);
  // The one retained AI request: cleared on every change of account, and its live request by
  // the shut-down steps.
  auto reviews = std::make_shared<terminal::context_request_ownership::NativeRequestReviews>();
  (*client)->set_owners({.reviews = reviews,
                         .local_ai = local_ai,
                         .personal = personal,
                         .local_authorities = authorities,
                         .oidc = std::make_shared<desktop_oidc::Host>(),
                         .google = std::make_shared<desktop_google::Host>()});
  registry.manage(std::move(*client));
  registry.manage(personal);
  registry.manage(local_ai);
  registry.manage(reviews);
  registry.manage(authorities);
  // The one owner of every terminal session of the process.
  registry.manage(std::make_shared<terminal::session::Host>(
      terminal::session::Host::Options{.live = terminal::context_live::factory()}));
  // The registry of reviewed commands that may launch a process; lives until exit.
  registry.manage(std::make_shared<terminal_command_broker::Broker>());
  // The batch jobs of this process; closed at exit after the command broker.
  registry.manage(std::make_shared<terminal_batch_broker::Broker>());
  // The archive runs of native audit verification; closed by both shut-down sequences.
  registry.manage(std::make_shared<terminal_audit::AuditHost>());
  // Where outside-service requests connect (tests point them at a local stand-in).
  registry.manage(std::make_shared<service_connections::OutsideSettings>(
      service_connections::OutsideSettings{options.outside_http}));
  registry.manage(std::make_shared<source_download::Settings>(
      source_download::Settings{options.source_http}));
  // Where the connections panel finds the programs it runs.
  registry.manage(std::make_shared<client_connections::LocalClients>(options.local_clients));
  // The policy boundary's marker, registered last.
  registry.manage(std::make_shared<terminal_policy::PolicyBoundary>());
}

bool Application::is_local_page(std::string_view uri) {
  GUri* parsed = g_uri_parse(std::string(uri).c_str(), G_URI_FLAGS_NONE, nullptr);
  if (parsed == nullptr) return false;
  const char* scheme = g_uri_get_scheme(parsed);
  const char* host = g_uri_get_host(parsed);
  const bool local = scheme != nullptr && std::string_view(scheme) == kScheme && host != nullptr &&
                     std::string_view(host) == "localhost" && g_uri_get_port(parsed) == -1 &&
                     g_uri_get_userinfo(parsed) == nullptr;
  g_uri_unref(parsed);
  return local;
}

Application::Application(AssetTable assets, ApplicationOptions options)
    : options_(std::move(options)), runtime_(std::make_shared<SharedRuntime>()) {
  const std::string identifier(build::kBundleIdentifier);
  if (options_.application_id.empty()) options_.application_id = identifier;

  // The services the handle gives every command body; the native dialogs are the one plug-in.
  services_ = std::make_shared<platform::ApplicationServices>();
  services_->identifier = identifier;
  services_->data_folder = [identifier] { return platform::application_data_folder(identifier); };
  services_->dialogs =
      options_.dialogs ? options_.dialogs : std::make_shared<platform::GtkDialogs>();
  services_->opener = options_.opener ? options_.opener : std::make_shared<platform::Opener>();
  SharedRuntime* runtime = runtime_.get();
  services_->runtime = [runtime]() -> core::Runtime& { return runtime->get(); };
  services_->spawn = [runtime](std::function<void()> job) { runtime->spawn(std::move(job)); };
  services_->spawn_blocking = [runtime](std::function<void()> job) {
    runtime->spawn_blocking(std::move(job));
  };
  services_->spawn_network = [runtime](std::function<void(const core::CancelFlag&)> job) {
    runtime->spawn_network(std::move(job));
  };
  // Exit requests reach the application once it is built.
  auto web_slot = std::make_shared<std::atomic<platform::WebApp*>>(nullptr);
  services_->request_exit = [web_slot](int code) {
    if (platform::WebApp* w = web_slot->load()) w->request_exit(code);
  };
  handle_ = platform::ApplicationHandle(services_);

  // Shared state objects, then the dispatcher, the event handlers and the setup hook.
  register_shared_state(services_->state, options_);
  dispatcher_ = std::make_unique<Dispatcher>(handle_, command_table());
  install_command_bodies(*dispatcher_);
  auto owners = options_.owners ? options_.owners(handle_) : std::make_shared<StateOwners>(handle_);
  UrlReceiver receiver = options_.url_receiver;
  if (!receiver) {
    receiver = [](const platform::ApplicationHandle& app, const std::string& url) {
      desktop_oidc::receive(app, url);
    };
  }
  lifecycle_ = std::make_unique<Lifecycle>(handle_, std::move(owners), std::move(receiver));

  // The generated context, on its own thread with an 8 MiB stack.
  context_ = build_context_on_startup_thread(assets, options_.construct_context);

  // The application built from the context.
  platform::WebAppOptions web;
  web.application_id = options_.application_id;
  web.single_instance = options_.single_instance;
  web.scheme = kScheme;
  web.channel_transport = options_.channel_transport;
  web.console_messages = options_.console_messages;
  web.graphics = options_.graphics;
  web.terminate = options_.terminate;
  if (options_.persistent_web_data) {
    if (auto folder = platform::application_data_folder(identifier)) {
      web.website_data_dir = *folder / "webview";
      if (const auto cache = cache_home(); !cache.empty()) {
        web.cache_dir = cache / identifier / "webview";
      }
    }
  }
  platform::WebAppHandlers handlers;
  handlers.scheme_request = [this](std::shared_ptr<platform::SchemeRequest> r) {
    on_scheme(std::move(r));
  };
  handlers.ipc = [this](std::shared_ptr<platform::IpcMessage> m) { on_ipc(std::move(m)); };
  handlers.urls_opened = [this](const std::vector<std::string>& urls) {
    run::on_urls_opened(*lifecycle_, urls);
  };
  handlers.exit_requested = [this](platform::ExitRequest& r) {
    run::on_exit_requested(*lifecycle_, r);
  };
  handlers.exit = [this](int) {
    // The process ends next without a runtime shut-down (a stuck job must not hold up the exit).
    run::on_exit(*lifecycle_);
  };
  handlers.window_destroyed = [this](const std::string& label) {
    run::on_window_destroyed(*lifecycle_, label);
  };
  if (options_.single_instance) {
    // The one running instance: no terminal of an earlier run can still use a generated ssh
    // configuration, so what a crash left behind goes; so do a local model runtime that outlived
    // it and the private folders of both runners that nobody holds.
    handlers.started = [this] {
      handle_.spawn_blocking([identifier = handle_.application_identifier()] {
        if (auto folder = platform::application_data_folder(identifier)) {
          terminal::remote::remove_leftover_configs(*folder);
          namespace local_ai = terminal_provider::local_runtime::platform;
          (void)local_ai::remove_leftovers(*folder / local_ai::kRuntimeFolder,
                                           local_ai::compiled_pins().executable);
        }
        (void)personal_ai::cli::remove_leftover_folders();
      });
    };
  }
  std::vector<platform::WindowOptions> windows;
  for (const WindowConfig& w : context_.config.windows) {
    platform::WindowOptions o;
    o.label = w.label;
    o.title = w.title;
    o.url = std::string(kOrigin) + "/" + w.page;
    o.width = w.width;
    o.height = w.height;
    o.min_width = w.min_width;
    o.min_height = w.min_height;
    o.icon_rgba = context_.default_window_icon;
    o.icon_size = kWindowIconSize;
    windows.push_back(std::move(o));
  }
  web_ =
      std::make_unique<platform::WebApp>(std::move(web), std::move(handlers), std::move(windows));
  web_slot->store(web_.get());
}

Application::~Application() {
  // Worker jobs use the dispatcher and the context: let the running ones finish first.
  runtime_.reset();
}

int Application::run(int argc, char** argv) {
  // Only a launch that handed its arguments on returns here, and its caller ends the process.
  return web_->run(argc, argv);
}

core::Status Application::start() { return web_->start(); }

void Application::on_ipc(std::shared_ptr<platform::IpcMessage> message) {
  const permissions::Decision decision =
      permissions::check(context_.authority, message->command(), message->window().label(),
                         message->webview_label(), is_local_page(message->page_uri()));
  if (decision.verdict != permissions::Verdict::allowed) {
    return message->reply_error(decision.sentence);
  }
  if (message->command().starts_with("plugin:")) {
    return answer_core_command(context_.config, *message);
  }
  const std::string name = message->command();
  if (!run::invoke_handler(*dispatcher_, message)) {
    message->reply_error("Command " + name + " not found");
  }
}

void Application::on_scheme(std::shared_ptr<platform::SchemeRequest> request) {
  if (request->method() != "GET" && request->method() != "HEAD") {
    platform::SchemeResponse refused;
    refused.status = 405;
    refused.content_type = "text/plain";
    return request->respond(std::move(refused));
  }
  // Decompression (up to megabytes per request) stays off the main thread.
  const GeneratedContext* context = &context_;
  handle_.spawn([context, request = std::move(request)] {
    request->respond(
        serve_asset(context->assets, context->config.content_security_policy, request->path()));
  });
}

}  // namespace shell
