#include "shell/commands.h"

#include "audit/terminal_audit.h"
#include "commands/terminal_command_audit.h"
#include "connections/client_connections.h"
#include "connections/client_status.h"
#include "connections/local_clients.h"
#include "connections/secure_network_commands.h"
#include "connections/service_connection_command.h"
#include "connections/service_connections.h"
#include "desktop/desktop_api.h"
#include "desktop/desktop_google.h"
#include "desktop/desktop_oidc.h"
#include "exports/plan_export.h"
#include "exports/procedure_export.h"
#include "exports/source_download.h"
#include "identity/terminal_identity.h"
#include "identity/terminal_proposal.h"
#include "platform/credential_store.h"
#include "provider/commands.h"
#include "runbook/terminal_runbook_authorization.h"
#include "runbook/terminal_runbook_prepare.h"
#include "runbook/terminal_runbook_selection.h"
#include "terminal/host.h"
#include "terminal/remote.h"
#include "terminal/remote_profiles.h"
#include "assistant/request/context_request_ownership.h"
#include "terminal_ipc/arguments.h"
#include "terminal_ipc/authority.h"
#include "terminal_ipc/commands.h"
#include "assistant/ipc/context_command.h"
#include "terminal_ipc/recording_commands.h"

namespace shell {
namespace {

constexpr ArgSpec app{"app", ArgKind::app};
constexpr ArgSpec window{"window", ArgKind::window};
constexpr ArgSpec api{"api", ArgKind::desktop_client};
constexpr ArgSpec client{"client", ArgKind::desktop_client};
constexpr ArgSpec state{"state", ArgKind::desktop_client};
constexpr ArgSpec command_broker{"broker", ArgKind::command_broker};
constexpr ArgSpec batch_broker{"broker", ArgKind::batch_broker};
constexpr ArgSpec commands{"commands", ArgKind::command_broker};
constexpr ArgSpec host{"host", ArgKind::audit_host};

constexpr ArgSpec text(std::string_view key) { return {key, ArgKind::string}; }
constexpr ArgSpec optional_text(std::string_view key) { return {key, ArgKind::string, true}; }
constexpr ArgSpec flag(std::string_view key) { return {key, ArgKind::boolean}; }
constexpr ArgSpec optional_flag(std::string_view key) { return {key, ArgKind::boolean, true}; }
constexpr ArgSpec u64(std::string_view key) { return {key, ArgKind::u64}; }
constexpr ArgSpec optional_u64(std::string_view key) { return {key, ArgKind::u64, true}; }
constexpr ArgSpec bytes(std::string_view key) { return {key, ArgKind::bytes}; }
constexpr ArgSpec channel(std::string_view key) { return {key, ArgKind::channel}; }
constexpr ArgSpec record(std::string_view key, std::string_view type) {
  return {key, ArgKind::record, false, type};
}
constexpr ArgSpec optional_record(std::string_view key, std::string_view type) {
  return {key, ArgKind::record, true, type};
}

const ArgSpec origin = text("origin");
const ArgSpec scope = record("scope", "Scope");
const ArgSpec reference = record("reference", "SessionReference");

// What the identity commands use besides their arguments: the hosted-service client, the
// application identifier (it names the device keys' credential service) and the shared runtime.
terminal_identity::Environment identity_environment(const CommandCall& call) {
  return {.client = call.state<desktop_api::DesktopApiClient>(),
          .app_id = call.app().application_identifier(),
          .runtime = call.app().runtime(),
          .cancel = &call.cancel()};
}

// What the recording commands use besides their arguments: the application (data folder,
// identifier, dialogs, blocking pool), the client's account generation, and the authority
// checks with the remembered recording authorities of the same client.
terminal::ipc::RecordingEnv recording_env(const CommandCall& call) {
  return terminal::ipc::RecordingEnv::of(call.app(), call.state<desktop_api::DesktopApiClient>());
}
terminal::ipc::AuthorityContext recording_authority(const CommandCall& call) {
  return {.identity = identity_environment(call),
          .authorities = call.state<terminal::ipc::LocalAuthorities>()};
}

void install_recordings(Dispatcher& d) {
  using terminal::ipc::SessionReference;
  d.set_body("terminal_capture", [](CommandCall& c) -> CommandResult {
    return terminal::ipc::terminal_capture(
        recording_env(c), c.window().label(), c.state<terminal::session::Host>(),
        recording_authority(c), c.record<SessionReference>("reference"), c.string("attachmentId"),
        c.record<terminal::ipc::CaptureAction>("action"));
  });
  d.set_body("terminal_recordings", [](CommandCall& c) -> CommandResult {
    return terminal::ipc::terminal_recordings(recording_env(c), c.window().label(),
                                              recording_authority(c),
                                              c.record<SessionReference>("reference"));
  });
  d.set_body("terminal_recording_search", [](CommandCall& c) -> CommandResult {
    return terminal::ipc::terminal_recording_search(
        recording_env(c), c.window().label(), recording_authority(c),
        c.record<SessionReference>("reference"), c.string("recordingId"), c.string("query"));
  });
  d.set_body("terminal_recording_events", [](CommandCall& c) -> CommandResult {
    return terminal::ipc::terminal_recording_events(
        recording_env(c), c.window().label(), recording_authority(c),
        c.record<SessionReference>("reference"), c.string("recordingId"), c.u64("afterEventIndex"),
        c.u64("limit"));
  });
  d.set_body("terminal_recording_snapshot", [](CommandCall& c) -> CommandResult {
    return terminal::ipc::terminal_recording_snapshot(
        recording_env(c), c.window().label(), recording_authority(c),
        c.record<SessionReference>("reference"), c.string("recordingId"), c.u64("eventIndex"));
  });
  d.set_body("terminal_recording_export", [](CommandCall& c) -> CommandResult {
    return terminal::ipc::terminal_recording_export(
        recording_env(c), c.window(), recording_authority(c),
        c.record<SessionReference>("reference"), c.string("recordingId"),
        core::secret_string(c.string("passphrase")));
  });
  d.set_body("terminal_recording_storage", [](CommandCall& c) -> CommandResult {
    return terminal::ipc::terminal_recording_storage(
        recording_env(c), c.window().label(), recording_authority(c),
        c.record<SessionReference>("reference"), c.record<terminal::ipc::StorageAction>("action"));
  });
}

// The AI context of a terminal session: its action reader and the command body.
void install_context(Dispatcher& d) {
  using terminal::ipc::ContextAction;
  d.set_record_reader("terminal::ipc::ContextAction",
                      record_reader<ContextAction>(&ContextAction::read));
  d.set_body("terminal_context", [](CommandCall& c) -> CommandResult {
    const terminal::ipc::ContextEnv env{
        .app = c.app(),
        .authority = recording_authority(c),
        .cancel = &c.cancel(),
        .reviews = &c.state<terminal::context_request_ownership::NativeRequestReviews>()};
    return terminal::ipc::terminal_context(env, c.window(),
                                           c.record<terminal::ipc::SessionReference>("reference"),
                                           c.record<ContextAction>("action"));
  });
}

// What the provider commands use besides their arguments.
terminal_provider::ProviderContext provider_context(CommandCall& c) {
  const platform::ApplicationHandle& app = c.app();
  return {.client = &c.state<desktop_api::DesktopApiClient>(),
          .app_id = app.application_identifier(),
          .data_folder = [app] { return app.application_data_folder(); },
          .store = &platform::default_credential_store(),
          .spawn_blocking = [app](std::function<void()> job) { app.spawn_blocking(std::move(job)); },
          .cancel = &c.cancel(),
          .dialogs = &app.dialogs(),
          .parent = c.window()};
}

terminal_provider::SelectionArgs provider_args(CommandCall& c) {
  return {c.window().label(), c.string("origin"), c.record<terminal_identity::Scope>("scope"),
          c.string("providerId"), c.string("modelId"), c.string("capability")};
}

void install_identity(Dispatcher& d) {
  using terminal_identity::Scope;
  using terminal_proposal::Selection;
  d.set_record_reader("Scope", record_reader<Scope>(&Scope::read));
  d.set_record_reader("terminal_proposal::Selection", record_reader<Selection>(&Selection::read));
  d.set_body("terminal_provider_status", [](CommandCall& c) -> CommandResult {
    return terminal_provider::terminal_provider_status(provider_context(c), provider_args(c));
  });
  d.set_body("terminal_provider_inspect", [](CommandCall& c) -> CommandResult {
    return terminal_provider::terminal_provider_inspect(provider_context(c), provider_args(c),
                                                        c.u64("registryGeneration"));
  });
  d.set_body("terminal_provider_credential", [](CommandCall& c) -> CommandResult {
    return terminal_provider::terminal_provider_credential(
        provider_context(c), provider_args(c), c.u64("registryGeneration"), c.string("operation"));
  });
  d.set_body("terminal_enroll_device", [](CommandCall& c) -> CommandResult {
    return terminal_identity::terminal_enroll_device(identity_environment(c), c.window().label(),
                                                     c.string("origin"), c.record<Scope>("scope"));
  });
  d.set_body("terminal_register_session", [](CommandCall& c) -> CommandResult {
    return terminal_identity::terminal_register_session(
        identity_environment(c), c.window().label(), c.string("origin"), c.record<Scope>("scope"),
        c.string("deviceId"));
  });
  d.set_body("terminal_proposal_prepare", [](CommandCall& c) -> CommandResult {
    return terminal_proposal::terminal_proposal_prepare(
        identity_environment(c), c.window().label(), c.string("origin"), c.record<Scope>("scope"),
        c.string("deviceId"), c.string("sessionId"), c.record<Selection>("selection"));
  });
}

// The runbook commands' selection records and the bodies of the three prepare commands.
void install_runbook(Dispatcher& d) {
  using terminal_identity::Scope;
  using terminal_runbook::Selection;
  using terminal_runbook::compensations::CompensationSelection;
  using terminal_runbook_authorization::GrantSelection;
  d.set_record_reader("terminal_runbook::Selection",
                      record_reader<Selection>(&Selection::read));
  d.set_record_reader("terminal_runbook::compensations::CompensationSelection",
                      record_reader<CompensationSelection>(&CompensationSelection::read));
  d.set_record_reader("terminal_runbook_authorization::GrantSelection",
                      record_reader<GrantSelection>(&GrantSelection::read));
  const auto env = [](CommandCall& c) {
    return terminal_runbook::PrepareEnv{.identity = identity_environment(c), .cancel = &c.cancel()};
  };
  d.set_body("terminal_runbook_prepare", [env](CommandCall& c) -> CommandResult {
    return terminal_runbook::prepare(env(c), c.window().label(), c.string("origin"),
                                     c.record<Scope>("scope"), c.string("deviceId"),
                                     c.string("sessionId"), c.record<Selection>("selection"),
                                     std::nullopt);
  });
  d.set_body("terminal_runbook_compensation_prepare", [env](CommandCall& c) -> CommandResult {
    return terminal_runbook::compensation_prepare(
        env(c), c.window().label(), c.string("origin"), c.record<Scope>("scope"),
        c.string("deviceId"), c.string("sessionId"), c.record<Selection>("selection"),
        c.record<CompensationSelection>("compensation"));
  });
  d.set_body("terminal_runbook_grant_prepare", [env](CommandCall& c) -> CommandResult {
    return terminal_runbook_authorization::terminal_runbook_grant_prepare(
        env(c), c.window().label(), c.string("origin"), c.record<Scope>("scope"),
        c.string("deviceId"), c.record<GrantSelection>("selection"));
  });
}

// What the terminal session commands use besides their arguments: the identity environment,
// the remembered recording authorities and the session host of the running application, and
// its saved remote connections.
terminal::ipc::Services terminal_services(const CommandCall& call) {
  const platform::ApplicationHandle app = call.app();
  return {.authority = {.identity = identity_environment(call),
                        .authorities = call.state<terminal::ipc::LocalAuthorities>()},
          .host = call.state<terminal::session::Host>(),
          .saved_connection =
              [app](const terminal::Binding& binding, std::string_view id) {
                return terminal::remote::saved(platform::default_credential_store(),
                                               app.application_identifier(), binding, id);
              },
          .connection_command =
              [app](const terminal::remote::Profile& profile) {
                return terminal::remote::command(terminal::remote::setup_for(app), profile);
              }};
}

void install_terminal(Dispatcher& d) {
  using terminal::ipc::SessionReference;
  d.set_record_reader("SessionReference", record_reader<SessionReference>(&SessionReference::read));
  d.set_record_reader("Dimensions",
                      record_reader<terminal::Dimensions>(&terminal::Dimensions::from_json));
  d.set_record_reader("terminal::ipc::Control",
                      record_reader<terminal::ipc::Control>(&terminal::ipc::Control::read));
  d.set_record_reader("terminal::ipc::CaptureAction", record_reader<terminal::ipc::CaptureAction>(
                                                          &terminal::ipc::CaptureAction::read));
  d.set_record_reader("terminal::ipc::StorageAction", record_reader<terminal::ipc::StorageAction>(
                                                          &terminal::ipc::StorageAction::read));

  d.set_body("terminal_start", [](CommandCall& c) -> CommandResult {
    return terminal::ipc::terminal_start(
        terminal_services(c), c.window().label(), c.record<SessionReference>("reference"),
        c.record<terminal::Dimensions>("size"), c.optional_string("remoteId"));
  });
  d.set_body("terminal_attach", [](CommandCall& c) -> CommandResult {
    return terminal::ipc::terminal_attach(terminal_services(c), c.window().label(),
                                          c.record<SessionReference>("reference"),
                                          c.boolean("readOnly"), c.channel("output"));
  });
  d.set_body("terminal_control", [](CommandCall& c) -> CommandResult {
    return terminal::ipc::terminal_control(
        terminal_services(c), c.window().label(), c.record<SessionReference>("reference"),
        c.string("attachmentId"), c.record<terminal::ipc::Control>("control"));
  });
  d.set_body("terminal_host", [](CommandCall& c) -> CommandResult {
    return terminal::ipc::terminal_host(
        terminal_services(c), c.window().label(), c.string("origin"),
        c.record<terminal_identity::Scope>("scope"), c.optional_u64("limit"));
  });
}

// Command audit delivery: its HTTP waits run in the body, on the network pool.
void install_command_audit(Dispatcher& d) {
  d.set_body("terminal_command_sync_audit", [](CommandCall& c) -> CommandResult {
    const platform::ApplicationHandle app = c.app();
    terminal_command_audit::AuditEnv env{
        .identity = identity_environment(c),
        .data_folder = [app] { return app.application_data_folder(); },
        .cancel = &c.cancel()};
    return terminal_command_audit::terminal_command_sync_audit(
        env, c.window().label(), c.string("origin"), c.record<terminal_identity::Scope>("scope"),
        c.string("deviceId"), c.optional_string("afterGrantId"));
  });
}

}  // namespace

std::vector<CommandSpec> command_table() {
  return {
      {"terminal_remote_profiles",
       {app, window, api, origin, scope, text("operation"),
        optional_record("profile", "terminal::remote::Profile"), optional_text("id")}},
      {"desktop_service_connection",
       {app, window, api, origin, record("configuration", "service_connections::Configuration"),
        text("operation"), optional_record("payload", "service_connections::Mutation")}},
      {"desktop_client_status",
       {window, api, origin, record("client", "client_connections::Client"),
        optional_text("profile")}},
      {"desktop_client_open",
       {app, window, api, origin, record("client", "client_connections::Client"), text("action"),
        optional_text("profile")}},
      {"save_project_source", {app, window, text("projectId"), text("uploadId"), state}},
      {"save_plan_export", {app, window, text("fileName"), bytes("bytes")}},
      {"save_procedure_export", {app, window, text("fileName"), bytes("bytes"), text("exportId")}},
      {"cancel_procedure_export", {window, text("exportId")}, true},
      {"desktop_api_request", {client, record("request", "DesktopApiRequest")}},
      {"desktop_google_sign_in", {client, record("action", "desktop_google::Action")}},
      {"desktop_secure_network", {window, api, origin}},
      {"desktop_secure_network_open", {window, api, origin}},
      {"desktop_organization_sign_in", {client, record("action", "desktop_oidc::Action")}},
      {"terminal_enroll_device", {app, window, client, origin, scope}},
      {"terminal_register_session", {app, window, client, origin, scope, text("deviceId")}},
      {"terminal_policy_sync", {app, window, client, origin, scope}},
      {"terminal_provider_status",
       {app, window, client, origin, scope, text("providerId"), text("modelId"),
        text("capability")}},
      {"terminal_provider_inspect",
       {window, client, origin, scope, text("providerId"), text("modelId"), text("capability"),
        u64("registryGeneration")}},
      {"terminal_provider_credential",
       {app, window, client, origin, scope, text("providerId"), text("modelId"), text("capability"),
        u64("registryGeneration"), text("operation")}},
      {"terminal_start",
       {app, window, client, reference, record("size", "Dimensions"), optional_text("remoteId")}},
      {"terminal_attach", {app, window, client, reference, flag("readOnly"), channel("output")}},
      {.name = "terminal_control",
       .args = {app, window, client, reference, text("attachmentId"),
                record("control", "terminal::ipc::Control")},
       .local = true},
      {"terminal_host", {app, window, client, origin, scope, optional_u64("limit")}},
      {"terminal_capture",
       {app, window, client, reference, text("attachmentId"),
        record("action", "terminal::ipc::CaptureAction")}},
      {"terminal_recordings", {app, window, client, reference}},
      {"terminal_recording_search",
       {app, window, client, reference, text("recordingId"), text("query")}},
      {"terminal_recording_events",
       {app, window, client, reference, text("recordingId"), u64("afterEventIndex"), u64("limit")}},
      {"terminal_recording_snapshot",
       {app, window, client, reference, text("recordingId"), u64("eventIndex")}},
      {"terminal_recording_export",
       {app, window, client, reference, text("recordingId"), text("passphrase")}},
      {"terminal_recording_storage",
       {app, window, client, reference, record("action", "terminal::ipc::StorageAction")}},
      {.name = "terminal_context",
       .args = {app, window, client, reference, record("action", "terminal::ipc::ContextAction")},
       .wrap_missing = true},
      {"terminal_proposal_prepare",
       {app, window, client, origin, scope, text("deviceId"), text("sessionId"),
        record("selection", "terminal_proposal::Selection")}},
      {"terminal_runbook_prepare",
       {app, window, client, origin, scope, text("deviceId"), text("sessionId"),
        record("selection", "terminal_runbook::Selection")}},
      {"terminal_runbook_compensation_prepare",
       {app, window, client, origin, scope, text("deviceId"), text("sessionId"),
        record("selection", "terminal_runbook::Selection"),
        record("compensation", "terminal_runbook::compensations::CompensationSelection")}},
      {"terminal_runbook_grant_prepare",
       {app, window, client, origin, scope, text("deviceId"),
        record("selection", "terminal_runbook_authorization::GrantSelection")}},
      {"terminal_runbook_execute",
       {app, window, client, command_broker, origin, scope,
        record("selection", "terminal_runbook_broker::Selection")}},
      {"terminal_runbook_cancel",
       {window, client, command_broker, origin, scope, text("operationId")}},
      {"terminal_runbook_history",
       {app, window, client, origin, scope,
        record("selection", "terminal_runbook_broker::HistorySelection")}},
      {"terminal_runbook_process_reconcile_review",
       {app, window, client, origin, scope,
        record("selection", "terminal_runbook_broker::HistorySelection")}},
      {"terminal_runbook_process_reconcile_commit",
       {app, window, client, origin, scope,
        record("selection", "terminal_runbook_broker::reconciliation::CommitSelection")}},
      {"terminal_runbook_sync_audit",
       {app, window, client, command_broker, origin, scope,
        record("selection", "terminal_runbook_broker::HistorySelection")}},
      {"terminal_runbook_audit_reconcile_review",
       {app, window, client, origin, scope,
        record("selection", "terminal_runbook_broker::HistorySelection")}},
      {"terminal_runbook_audit_reconcile_commit",
       {app, window, client, origin, scope,
        record("selection", "terminal_runbook_broker::audit::recovery_rpc::AckCommitSelection")}},
      {"terminal_runbook_audit_reconcile_check",
       {app, window, client, origin, scope,
        record("selection", "terminal_runbook_broker::HistorySelection")}},
      {"terminal_batch_prepare",
       {app, window, client, origin, scope, text("deviceId"),
        record("selection", "terminal_batch::Selection")}},
      {"terminal_batch_execute",
       {app, window, client, batch_broker, commands, origin, scope,
        record("selection", "terminal_batch_broker::Selection")}},
      {"terminal_batch_status",
       {app, window, client, batch_broker, origin, scope,
        record("selection", "terminal_batch_broker::Selection")}},
      {"terminal_batch_control",
       {app, window, client, batch_broker, origin, scope,
        record("selection", "terminal_batch_broker::Selection"),
        record("control", "terminal_batch_broker::Control")}},
      {"terminal_command_execute",
       {app, window, client, command_broker, origin, scope,
        record("selection", "terminal_command_broker::Selection")}},
      {"terminal_command_cancel",
       {app, window, client, command_broker, origin, scope, text("operationId")}},
      {"terminal_command_history", {app, window, client, origin, scope}},
      {"terminal_command_sync_audit",
       {app, window, client, origin, scope, text("deviceId"), optional_text("afterGrantId")}},
      {"terminal_audit_verify",
       {app, window, client, host, origin, scope, record("stream", "terminal_audit_verify::Stream"),
        optional_text("importedExport"), optional_flag("archiveMode"), optional_text("requestId")}},
      {"terminal_audit_cancel", {window, host, text("requestId")}},
      {"terminal_audit_recover",
       {app, window, client, host, origin, scope, record("stream", "terminal_audit_verify::Stream"),
        optional_text("reviewToken")}},
  };
}

std::vector<std::string_view> command_names() {
  std::vector<std::string_view> names;
  for (const CommandSpec& c : command_table()) names.push_back(c.name);
  return names;
}

// Native audit verification: the bodies wait on the service, on the network pool.
terminal_audit::AuditEnv audit_env(CommandCall& c) {
  const platform::ApplicationHandle app = c.app();
  return {.identity = identity_environment(c),
          .host = c.state<terminal_audit::AuditHost>(),
          .data_folder = [app]() -> std::optional<std::filesystem::path> {
            auto folder = app.application_data_folder();
            return folder ? std::optional(*folder) : std::nullopt;
          },
          .pins_text = terminal_audit::compiled_pins(),
          .cancel = &c.cancel()};
}

void install_audit(Dispatcher& d) {
  d.set_record_reader("terminal_audit_verify::Stream",
                      record_reader<terminal_audit_verify::Stream>(&terminal_audit_verify::read_stream));
  d.set_body("terminal_audit_verify", [](CommandCall& c) -> CommandResult {
    return terminal_audit::terminal_audit_verify(
        audit_env(c), {.window_label = c.window().label(),
                       .origin = c.string("origin"),
                       .scope = c.record<terminal_identity::Scope>("scope"),
                       .stream = c.record<terminal_audit_verify::Stream>("stream"),
                       .imported = c.optional_string("importedExport"),
                       .archive_mode = c.optional_boolean("archiveMode"),
                       .request_id = c.optional_string("requestId")});
  });
  d.set_body("terminal_audit_cancel", [](CommandCall& c) -> CommandResult {
    return terminal_audit::terminal_audit_cancel(c.state<terminal_audit::AuditHost>(),
                                                 c.window().label(), c.string("requestId"));
  });
  d.set_body("terminal_audit_recover", [](CommandCall& c) -> CommandResult {
    return terminal_audit::terminal_audit_recover(
        audit_env(c), {.window_label = c.window().label(),
                       .origin = c.string("origin"),
                       .scope = c.record<terminal_identity::Scope>("scope"),
                       .stream = c.record<terminal_audit_verify::Stream>("stream"),
                       .review_token = c.optional_string("reviewToken")});
  });
}

// The application's blocking pool as a plain spawner.
std::function<void(std::function<void()>)> blocking_pool(const CommandCall& c) {
  const platform::ApplicationHandle app = c.app();
  return [app](std::function<void()> job) { app.spawn_blocking(std::move(job)); };
}

// Saves to files the user chooses: the dialogs and the file work run on the blocking pool.
plan_export::SaveEnv export_env(const CommandCall& c) {
  return {.dialogs = &c.app().dialogs(), .spawn_blocking = blocking_pool(c)};
}

void install_exports(Dispatcher& d) {
  d.set_body("save_plan_export", [](CommandCall& c) -> CommandResult {
    return plan_export::save_plan_export(export_env(c), c.window(), c.string("fileName"),
                                         c.bytes("bytes"));
  });
  d.set_body("save_procedure_export", [](CommandCall& c) -> CommandResult {
    return procedure_export::save_procedure_export(export_env(c), c.window(), c.string("fileName"),
                                                   c.bytes("bytes"), c.string("exportId"));
  });
  d.set_body("cancel_procedure_export", [](CommandCall& c) -> CommandResult {
    return procedure_export::cancel_procedure_export(c.window(), c.string("exportId"));
  });
  d.set_body("save_project_source", [](CommandCall& c) -> CommandResult {
    const platform::ApplicationHandle app = c.app();
    const platform::CallingWindow window = c.window();
    source_download::CommandEnv env{
        .client = &c.state<desktop_api::DesktopApiClient>(),
        .dialogs = &app.dialogs(),
        .spawn_blocking = blocking_pool(c),
        // The calling window is the main window (checked first), so it is the one to look for.
        .main_window_open = [window] { return !window.native().expired(); },
        .http = c.state<source_download::Settings>().http,
        .cancel = &c.cancel()};
    return source_download::save_project_source(env, window, c.string("projectId"),
                                                c.string("uploadId"));
  });
}

// The hosted-service client of a connections command, with the call's cancel flag.
client_connections::DesktopServiceClient service_client(const CommandCall& c) {
  return client_connections::DesktopServiceClient(c.state<desktop_api::DesktopApiClient>(),
                                                  &c.cancel());
}

// The official clients and the secure network of the connections panel.
void install_connections(Dispatcher& d) {
  d.set_record_reader("service_connections::Configuration",
                      record_reader<service_connections::Configuration>(
                          &service_connections::Configuration::read));
  d.set_record_reader("service_connections::Mutation",
                      record_reader<service_connections::Mutation>(
                          &service_connections::Mutation::read));
  d.set_record_reader("client_connections::Client",
                      record_reader<client_connections::Client>(&client_connections::read_client));
  d.set_body("desktop_service_connection", [](CommandCall& c) -> CommandResult {
    const platform::ApplicationHandle app = c.app();
    auto service = service_client(c);
    const service_connections::Outside outside{
        .options = c.state<service_connections::OutsideSettings>().options, .cancel = &c.cancel()};
    service_connections::ConnectionEnv env{
        .client = &service,
        .app_id = app.application_identifier(),
        .data_folder = [app] { return app.application_data_folder(); },
        .store = &platform::default_credential_store(),
        .dialogs = &app.dialogs(),
        .parent = c.window(),
        .spawn_blocking = blocking_pool(c),
        .outside = outside,
        .oauth = {.outside = outside,
                  .dialogs = &app.dialogs(),
                  .parent = c.window(),
                  .spawn_blocking = blocking_pool(c),
                  .browser = app.opener().options()}};
    const auto* payload = c.optional_record<service_connections::Mutation>("payload");
    return service_connections::desktop_service_connection(
        env, {.window_label = c.window().label(),
              .origin = c.string("origin"),
              .configuration = c.record<service_connections::Configuration>("configuration"),
              .operation = c.string("operation"),
              .payload = payload ? std::optional(*payload) : std::nullopt});
  });
  d.set_body("desktop_client_status", [](CommandCall& c) -> CommandResult {
    auto service = service_client(c);
    client_connections::CommandEnv env{
        .client = &service,
        .spawn_blocking = blocking_pool(c),
        .search = c.state<client_connections::LocalClients>().search_now()};
    return client_connections::desktop_client_status(
        env, c.window().label(), c.string("origin"), c.record<client_connections::Client>("client"),
        c.optional_string("profile"));
  });
  d.set_body("desktop_client_open", [](CommandCall& c) -> CommandResult {
    const platform::ApplicationHandle app = c.app();
    auto service = service_client(c);
    client_connections::CommandEnv env{
        .client = &service,
        .data_folder = [app] { return app.application_data_folder(); },
        .search = c.state<client_connections::LocalClients>().search_now()};
    return client_connections::desktop_client_open(
        env, c.window().label(), c.string("origin"), c.record<client_connections::Client>("client"),
        c.string("action"), c.optional_string("profile"));
  });
  d.set_body("desktop_secure_network", [](CommandCall& c) -> CommandResult {
    auto service = service_client(c);
    const auto& local = c.state<client_connections::LocalClients>();
    secure_network::CommandEnv env{.client = &service,
                                   .spawn_blocking = blocking_pool(c),
                                   .tailscale = local.tailscale,
                                   .app_entries = local.app_entries};
    return secure_network::desktop_secure_network(env, c.window().label(), c.string("origin"));
  });
  d.set_body("desktop_secure_network_open", [](CommandCall& c) -> CommandResult {
    auto service = service_client(c);
    const auto& local = c.state<client_connections::LocalClients>();
    secure_network::CommandEnv env{.client = &service,
                                   .spawn_blocking = blocking_pool(c),
                                   .tailscale = local.tailscale,
                                   .app_entries = local.app_entries};
    return secure_network::desktop_secure_network_open(env, c.window().label(),
                                                       c.string("origin"));
  });
}

void install_command_bodies(Dispatcher& dispatcher) {
  // Each subsystem adds its bodies and record readers here as it is built.
  dispatcher.set_record_reader(
      "terminal::remote::Profile",
      record_reader<terminal::remote::Profile>(&terminal::remote::Profile::read));

  dispatcher.set_body("terminal_remote_profiles", [](CommandCall& call) -> CommandResult {
    const platform::ApplicationHandle& app = call.app();
    client_connections::DesktopServiceClient service = service_client(call);
    terminal::RemoteProfilesContext context;
    context.app_id = app.application_identifier();
    context.store = &platform::default_credential_store();
    context.client = &service;
    context.spawn_blocking = [app](std::function<void()> job) {
      app.spawn_blocking(std::move(job));
    };
    // Title and text only: the default kind, the system's OK and Cancel, no parent window.
    context.confirm = [app](const std::string& title, const std::string& text) {
      return app.dialogs().message({.title = title, .text = text});
    };
    const auto* profile = call.optional_record<terminal::remote::Profile>("profile");
    return terminal::remote_profiles(context,
                                     {.window_label = call.window().label(),
                                      .origin = call.string("origin"),
                                      .scope = call.record<terminal_identity::Scope>("scope"),
                                      .operation = call.string("operation"),
                                      .profile = profile ? std::optional(*profile) : std::nullopt,
                                      .id = call.optional_string("id")});
  });

  // Hosted-service client: the web application's API bridge.
  dispatcher.set_record_reader("DesktopApiRequest", record_reader<desktop_api::DesktopApiRequest>(
                                                        &desktop_api::DesktopApiRequest::read));
  dispatcher.set_body("desktop_api_request", [](CommandCall& call) -> CommandResult {
    auto& client = call.state<desktop_api::DesktopApiClient>();
    desktop_api::DesktopApiRequest request = call.record<desktop_api::DesktopApiRequest>("request");
    auto reply =
        QS_TRY(desktop_api::desktop_api_request(client, std::move(request), &call.cancel()));
    return std::move(reply).to_json();
  });

  // Hosted-service client: organization and Google sign-in.
  dispatcher.set_record_reader("desktop_oidc::Action",
                               record_reader<desktop_oidc::Action>(&desktop_oidc::Action::read));
  dispatcher.set_record_reader("desktop_google::Action", record_reader<desktop_google::Action>(
                                                             &desktop_google::Action::read));
  dispatcher.set_body("desktop_organization_sign_in", [](CommandCall& call) -> CommandResult {
    return desktop_oidc::desktop_organization_sign_in(call.state<desktop_api::DesktopApiClient>(),
                                                      call.record<desktop_oidc::Action>("action"),
                                                      call.app().opener(), &call.cancel());
  });
  dispatcher.set_body("desktop_google_sign_in", [](CommandCall& call) -> CommandResult {
    return desktop_google::desktop_google_sign_in(call.state<desktop_api::DesktopApiClient>(),
                                                  call.record<desktop_google::Action>("action"),
                                                  call.app().opener(), {}, &call.cancel());
  });

  install_exports(dispatcher);
  install_connections(dispatcher);
  install_recordings(dispatcher);
  install_context(dispatcher);
  install_identity(dispatcher);
  install_runbook(dispatcher);
  install_terminal(dispatcher);
  install_policy(dispatcher);
  install_command_broker(dispatcher);
  install_batch(dispatcher);
  install_runbook_broker(dispatcher);
  install_runbook_audit(dispatcher);
  install_command_audit(dispatcher);
  install_audit(dispatcher);
}

}  // namespace shell
