// Every record reader of the IPC arguments and of the service's answers. The input is a reader
// name, a newline, then the body (JSON text, or raw bytes for readers of bytes). A refusal is
// fine; a crash, a hang or a leak is not.
#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "connections/client_status.h"
#include "connections/service_connections.h"
#include "connections/service_oauth.h"
#include "connections/service_probes.h"
#include "core/json.h"
#include "core/record.h"
#include "desktop/desktop_api_records.h"
#include "desktop/desktop_google.h"
#include "desktop/desktop_oidc.h"
#include "desktop/desktop_session.h"
#include "connections/secure_network.h"
#include "exports/plan_export.h"
#include "exports/source_download.h"
#include "fuzz.h"
#include "personal_ai/codex.h"
#include "personal_ai/config.h"
#include "personal_ai/connections.h"
#include "personal_ai/grok.h"
#include "personal_ai/http.h"
#include "identity/terminal_identity.h"
#include "identity/terminal_proposal.h"
#include "batch/terminal_batch_controller.h"
#include "commands/terminal_command_audit.h"
#include "audit/terminal_audit_archive.h"
#include "audit/terminal_audit_store.h"
#include "audit/terminal_audit_verify.h"
#include "commands/terminal_command_journal.h"
#include "commands/terminal_command_review.h"
#include "policy/batch.h"
#include "policy/boundary.h"
#include "policy/cedar.h"
#include "policy/distribution.h"
#include "policy/grants.h"
#include "policy/model.h"
#include "policy/runbook_grants.h"
#include "policy_sync/terminal_distribution.h"
#include "provider/inspection.h"
#include "provider/local_runtime/platform.h"
#include "provider/local_setup.h"
#include "provider/protocol.h"
#include "provider/terminal_provider.h"
#include "runbook/terminal_runbook.h"
#include "runbook/terminal_runbook_ack_recovery.h"
#include "runbook/terminal_runbook_audit.h"
#include "runbook/terminal_runbook_authorization.h"
#include "runbook/terminal_runbook_broker.h"
#include "runbook/terminal_runbook_compensations.h"
#include "runbook/terminal_runbook_dependencies.h"
#include "runbook/terminal_runbook_process_delivery.h"
#include "runbook/terminal_runbook_process_history.h"
#include "runbook/terminal_runbook_reconciliation.h"
#include "runbook/terminal_runbook_selection.h"
#include "assistant/owners/local_ai_journal.h"
#include "shell/dispatcher.h"
#include "terminal/capture/capture_crypto.h"
#include "assistant/context/context_documents.h"
#include "assistant/context/context_graph.h"
#include "assistant/request/context_inference_review.h"
#include "assistant/request/context_proposal.h"
#include "assistant/request/context_provider_consent.h"
#include "assistant/request/context_provider_policy.h"
#include "assistant/request/context_local_consumption.h"
#include "assistant/context/context_records.h"
#include "terminal/records.h"
#include "terminal/remote.h"
#include "terminal_ipc/arguments.h"
#include "assistant/ipc/context_action.h"
#include "assistant/ipc/live_ipc.h"
#include "assistant/ipc/personal_ipc.h"
#include "terminal_ipc/recordings.h"

namespace {

using Value = core::json::Value;
using ValueReader = std::function<void(const Value&)>;
using TextReader = std::function<void(std::string_view)>;

// Wraps a reader so it fits the ValueReader signature whatever it returns. The cast to void drops
// the result, so a refused body ends quietly, and it also accepts a reader that returns void, such
// as context_action. F is deduced from the argument, so an overloaded function, or one that needs
// more than the JSON value, can't be passed by name and needs a lambda row in the table instead.
template <class F>
ValueReader value(F read) {
  // The reader is captured by copy because the returned function is stored in a table at namespace
  // scope and is called long after this adapter has returned; a reference capture would dangle.
  return [read](const Value& v) { (void)read(v); };
}
// The same adapter for parsers that take raw bytes. It turns the text view into the byte form they
// expect and drops their result, so a parser can be listed in kTextReaders by name alone.
template <class F>
TextReader bytes(F read) {
  // The inner call has to stay qualified: inside this namespace a plain bytes would name this
  // adapter, not the conversion in fuzz.
  return [read](std::string_view text) { (void)read(fuzz::bytes(text)); };
}

namespace dist = orvex_terminal_policy::distribution;
namespace model = orvex_terminal_policy::model;
namespace cc = terminal::capture_crypto;
namespace grants = orvex_terminal_policy::grants;
namespace rg = orvex_terminal_policy::runbook_grants;
namespace journal = terminal_command_journal;
namespace audit = terminal_command_audit;
namespace review = terminal_command_review;
namespace td = terminal_distribution;
namespace provider = terminal_provider;
namespace rb_auth = terminal_runbook_authorization;
namespace rb_deps = terminal_runbook::dependencies;
namespace rb_audit = terminal_runbook_broker::audit;
namespace rb_history = terminal_runbook_broker::process_history;

// Fixed caller values for the runbook checks, which read the rest from the body.
const rb_auth::Scope kRunbookScope{.tenant_id = "tenant-1", .workspace_id = "ws"};
// The "now" handed to the runbook checks is a constant and not the clock, so a saved input takes
// the same path on a later run. Changing it can turn existing seeds that carry times from accepted
// into refused, or the other way round.
constexpr std::uint64_t kRunbookNow = 1'700'000'600;

// Reads the body's "selection" for the rows that need one as a caller value, runbook_approvals and
// runbook_grant_record. It has no failure result: a selection that can't be read becomes a default
// one, so the check under test still runs on the other members of the body.
rb_auth::GrantSelection runbook_selection(const Value& v) {
  // The result must be tested before it is dereferenced, which the next line does.
  auto read = rb_auth::GrantSelection::read(core::json::member(v, "selection"));
  // The fallback is a default-constructed selection, not an early exit, so a mutation that breaks
  // "selection" doesn't hide the rest of the body from the caller's check.
  return read ? *read : rb_auth::GrantSelection{};
}

// The neighbouring checks as permissive stand-ins, so the fuzzer reaches every step here.
rb_deps::Checks runbook_checks() {
  // Neither callback ever returns an error, so a refusal of a dependency review can't come from
  // them. The explicit return type is needed: without it the lambda would return a plain pointer,
  // and an error result could not be added later without changing the signature.
  return {.entry = [](const Value& entry, const rb_auth::Scope&,
                      std::string_view) -> core::Result<const Value*> {
            // Hands back the address of the steps inside the entry it was given, not of a copy, so
            // the pointer must not be used after that JSON is gone. Whether the manifest or its
            // steps exist, or have the right type, isn't tested here; whatever the lookup yields
            // is passed on as a success.
            return &core::json::member(core::json::member(entry, "manifest"), "steps");
          },
          .conditions = [](const Value&, const Value&, std::string_view,
                           std::uint64_t) -> core::Result<std::string> {
            // Sixty-four '6' characters for every input. The parentheses matter: with braces,
            // std::string{64, '6'} would be a list of two characters.
            return std::string(64, '6');
          }};
}

// The binding, ticket and proof the AI request checks are run against; the body supplies the
// rest (a consent record's own intent stands in for the signed one, and its review and
// generation, when it names them, for the ticket).
const terminal::Binding kRequestBinding{.origin = "https://service.example",
                                        .tenant_id = "tenant-1",
                                        .workspace_id = "workspace-1",
                                        .owner_id = "owner-1",
                                        .device_id = "00000000-0000-4000-8000-0000000000d1",
                                        .session_id = "00000000-0000-4000-8000-0000000000a1",
                                        .generation = 1};
// The body plays both sides of the check: its consent intent becomes the proof, and the whole body
// is then passed as the outcome to judge. An intent of {"review_id": "r1", "review_generation": 5}
// gives the ticket r1 and 5, while an intent without them leaves the fixed ticket in place. This
// lets a mutated review or generation stay in step with the ticket without the fuzzer having to
// guess the fixed values.
void consent_outcome(const Value& v) {
  // These values remain when the intent names no usable review or generation: 64 'a' characters
  // and generation 1. local_consumption_answer starts from the same pair but doesn't replace it.
  terminal::context_request_ownership::ReviewTicket ticket{std::string(64, 'a'), 1};
  terminal::context_provider_consent::ConsentProof proof;
  const Value& consent = core::json::member(v, "consent");
  // Must be set before the two lookups below, which read from proof.intent and not from the body.
  proof.intent = core::json::member(consent, "intent");
  // Only a string replaces the ticket's review; a number, an object or a missing member keeps the
  // default, and get is reached only after the type test. Within this statement the name review is
  // the JSON member and hides the namespace alias of the same name.
  if (const Value& review = core::json::member(proof.intent, "review_id"); review.is_string())
    ticket.review_id = review.get<std::string>();
  // Only an unsigned number is taken. A value such as -1, 1.5 or "2" leaves the generation at 1.
  if (const Value& generation = core::json::member(proof.intent, "review_generation");
      generation.is_number_unsigned())
    ticket.generation = generation.get<std::uint64_t>();
  (void)terminal::context_provider_consent::checked_outcome(ticket, proof, v);
}
// A local consumption's retained-state answer: {"consumed", "answer", "configuration"}.
void local_retained_state(const Value& v) {
  // Builds the state directly from the body instead of going through
  // LocalConsumption::acknowledge, so check_retained can be reached without first producing an
  // accepted answer. The binding is fixed and the consent is left empty.
  const terminal::context_local_consumption::ConsumedLocal consumed{
      .binding = kRequestBinding, .consent = {}, .consumed = core::json::member(v, "consumed")};
  (void)consumed.check_retained(core::json::member(v, "answer"),
                                core::json::member(v, "configuration"));
}
// The consumption answer of the result-policy route, checked like a consent record.
void local_consumption_answer(const Value& v) {
  // The ticket stays at its fixed values here, unlike in consent_outcome: the body's own review
  // and generation are not copied into it. A seed meant to agree with the ticket has to carry 64
  // 'a' characters and generation 1.
  terminal::context_local_consumption::LocalConsumption consumption{
      .binding = kRequestBinding, .ticket = {std::string(64, 'a'), 1}, .consent = {}};
  // The intent is taken from the same answer that is judged next, so the two start out equal. It
  // has to be filled in before the call below, which moves the consumption away; after that the
  // object must not be read again.
  consumption.consent.intent = core::json::member(core::json::member(v, "consent"), "intent");
  (void)terminal::context_local_consumption::LocalConsumption::acknowledge(std::move(consumption),
                                                                           v);
}
// Runs two stages on one body: the snapshot is read, and only a snapshot that reads is then
// validated against the fixed request binding. Listing the read alone would leave validate_local
// without input from this target.
void local_target(const Value& v) {
  // The snapshot is dereferenced only inside this test; a failed read ends the function.
  if (auto read = terminal::context_provider_policy::LocalTargetSnapshot::read(v))
    (void)terminal::context_provider_policy::validate_local(kRequestBinding, *read);
}

// The action of terminal_context: read, then validated as the command does first.
void context_action(const Value& v) {
  // Validation needs a successfully read action, so a body refused by read never reaches validate.
  if (auto read = terminal::ipc::ContextAction::read(v)) (void)read->validate();
}

// Personal AI: a stored connection is read for a fixed local configuration; client outputs are
// judged as a successful run's standard output.
const personal_ai::config::CheckedConfiguration kPersonalExpected =
    *personal_ai::config::Configuration::checked(
        {personal_ai::config::Provider::ollama, "m", std::nullopt});
// Copies the text into the first field of an Output and leaves the second empty and the third
// zero. The codex_events, grok_listing and grok_events rows all build their input through it, so a
// change here alters what those three parsers see. Because the bytes are copied, the result
// doesn't depend on the fuzzer's buffer.
personal_ai::cli::Output client_output(std::string_view out) {
  return {core::SecretBytes(out.begin(), out.end()), {}, 0};
}
// Takes the body through both steps a configuration passes, read and then checked, so the second
// step sees values that came from JSON and not only the fixed ones used for kPersonalExpected.
void personal_configuration(const Value& v) {
  // The read value is moved into checked on success, so it must not be used after that call.
  if (auto read = personal_ai::config::Configuration::read(v))
    (void)personal_ai::config::Configuration::checked(std::move(*read));
}
// One body is tried as an answer from both providers, since the input has no member that says
// which one it came from. A result from the first has no effect on the second, so a single seed
// exercises both branches.
void personal_answer(const Value& v) {
  // A provider added to assistant_text has to be added to this list too, or its answers are not
  // covered by this row.
  for (auto p : {personal_ai::config::Provider::openai, personal_ai::config::Provider::anthropic})
    (void)personal_ai::http::assistant_text(p, v);
}

// Maps the first line of an input to a reader that wants parsed JSON. The names are part of the
// input format: after a rename, saved inputs with the old name match nothing and the entry returns
// without running a reader. Names must be unique across both tables, because the search stops at
// the first match and kTextReaders is searched first. Rows wrapped in value() take the JSON alone;
// lambda rows split the body into named members or add fixed caller values.
const std::pair<std::string_view, ValueReader> kValueReaders[] = {
    {"personal_configuration", personal_configuration},
    {"personal_answer", personal_answer},
    // IPC arguments of the page.
    {"session_reference", value(terminal::ipc::SessionReference::read)},
    {"control", value(terminal::ipc::Control::read)},
    {"capture_action", value(terminal::ipc::CaptureAction::read)},
    {"storage_action", value(terminal::ipc::StorageAction::read)},
    {"storage_policy", value(terminal::ipc::read_storage_policy)},
    {"context_action", value(context_action)},
    {"personal_action", value(terminal::ipc::personal_ipc::PersonalAction::read)},
    {"live_action", value(terminal::ipc::live_ipc::LiveAction::read)},
    {"desktop_api_request", value(desktop_api::DesktopApiRequest::read)},
    {"request_body", value(desktop_api::read_request_body)},
    {"multipart_field", value(desktop_api::read_multipart_field)},
    {"oidc_action", value(desktop_oidc::Action::read)},
    {"google_action", value(desktop_google::Action::read)},
    {"identity_scope", value(terminal_identity::Scope::read)},
    {"proposal_selection", value(terminal_proposal::Selection::read)},
    {"terminal_runbook::Selection", value(terminal_runbook::Selection::read)},
    {"terminal_runbook::compensations::CompensationSelection",
     value(terminal_runbook::compensations::CompensationSelection::read)},
    {"terminal_runbook_authorization::GrantSelection", value(rb_auth::GrantSelection::read)},
    {"terminal_runbook_broker::Selection", value(terminal_runbook_broker::Selection::read)},
    {"terminal_runbook_broker::HistorySelection",
     value(terminal_runbook_broker::HistorySelection::read)},
    {"terminal_runbook_broker::reconciliation::CommitSelection",
     value(terminal_runbook_broker::reconciliation::CommitSelection::read)},
    {"remote_profile", value(terminal::remote::Profile::read)},
    {"dimensions", value(terminal::Dimensions::from_json)},
    {"context_preparation_request",
     value(terminal::context_inference::PreparationRequest::read)},
    {"context_review_request", value(terminal::context_inference::ReviewRequest::read)},
    {"diagnosis_selection", value(terminal::context_proposal::HumanSelection::read)},
    {"review_ticket", value(terminal::context_request_ownership::ReviewTicket::read)},
    // Answers of the hosted service and of local programs.
    {"auth_me", value(terminal_identity::owner_id_from_me)},
    {"challenge", value(terminal_identity::Challenge::read)},
    {"device", value(terminal_identity::Device::read)},
    {"session", value(terminal_identity::Session::read)},
    {"oidc_configuration", value(desktop_oidc::Configuration::checked)},
    {"tailscale_status", value(secure_network::reduce)},
    {"official_client", value(client_connections::read_client)},
    {"service_configuration", value(service_connections::Configuration::read)},
    {"service_mutation", value(service_connections::Mutation::read)},
    {"service_labels",
     [](const Value& v) { (void)service_connections::names_with_ids(v, "name", "id"); }},
    {"policy_scope", value(model::Scope::read)},
    {"envelope", value(model::Envelope::read)},
    {"trust_manifest", value(dist::TrustManifest::read)},
    {"bundle", value(dist::Bundle::read)},
    {"sync", value(dist::Sync::read)},
    {"cedar_result", value(orvex_terminal_policy::cedar::CedarResult::read)},
    {"policy_authority", value(model::Authority::read)},
    {"policy_request", value(model::Request::read)},
    {"policy_operation", value(model::Operation::read)},
    {"policy_target", value(model::Target::read)},
    {"policy_local_target", value(model::LocalTarget::read)},
    {"policy_adapter", value(model::Adapter::read)},
    {"policy_provider_rule", value(model::ProviderRule::read)},
    {"policy_consent", value(model::Consent::read)},
    {"policy_stdin", value(model::Stdin::read)},
    {"sync_server_receipt", value(td::ServerReceipt::read)},
    {"sync_packet", value(td::Packet::read)},
    {"boundary_receipt", value(orvex_terminal_policy::boundary::Receipt::read)},
    {"grant", value(grants::Grant::read)},
    {"grant_packet", value(grants::GrantPacket::read)},
    {"grant_approval_reference", value(grants::ApprovalReference::read)},
    {"grant_batch_context", value(grants::BatchContext::read)},
    {"grant_consumption_packet", value(grants::ConsumptionPacket::read)},
    {"grant_consumed", value(grants::Consumed::read)},
    {"runbook_source", value(rg::Source::read)},
    {"runbook_grant", value(rg::Grant::read)},
    {"runbook_consumed", value(rg::Consumed::read)},
    {"audit_delivery", value(audit::Delivery::read)},
    {"audit_receipt_entry", value(audit::ReceiptEntry::read)},
    {"audit_acknowledgement", value(audit::Acknowledgement::read)},
    // The service's answer to one delivered observation, checked against the delivery state
    // and the observation as the delivery does: {"delivery", "observation", "answer"}.
    {"audit_acknowledge",
     [](const Value& v) {
       // The acknowledgement is tried only when the delivery state reads, since it needs the typed
       // value. The observation and the answer are passed as raw JSON, so their shape is left to
       // the callee. The last two arguments are fixed fillers of 43 and 86 characters, which the
       // body can't influence.
       if (auto delivery = audit::Delivery::read(core::json::member(v, "delivery")))
         (void)audit::acknowledge(*delivery, core::json::member(v, "observation"),
                                  core::json::member(v, "answer"), std::string(43, 'K'),
                                  std::string(86, 'S'));
     }},
    {"review_config", value(review::Config::read)},
    {"review_target", value(review::ReviewTarget::read)},
    {"review_policy", value(review::ReviewPolicy::read)},
    {"review_profile", value(review::Profile::read)},
    {"review_proposal", value(review::Proposal::read)},
    {"review_record", value(review::Record::read)},
    {"review_entry", value(review::Entry::read)},
    {"review_response", value(review::Response::read)},
    {"provider_capabilities", value(provider::Capabilities::read)},
    {"provider_model", value(provider::Model::read)},
    {"provider_profile", value(provider::Profile::read)},
    {"provider_registry", value(provider::Registry::read)},
    {"redaction", value(terminal::Redaction::read)},
    // Runbook evidence, each with its fixed caller values; members of the body name the parts.
    {"runbook_receipt", value(rb_auth::receipt)},
    {"runbook_approvals",
     [](const Value& v) {
       (void)rb_auth::approvals(core::json::member(v, "view"), core::json::member(v, "record"),
                                runbook_selection(v), "u-ada", kRunbookNow);
     }},
    {"runbook_original_issuance",
     [](const Value& v) {
       // A default request stands for the rebuilt one, and only its issue time is set, so the
       // original issuance in the body is compared with mostly default fields. It is moved into
       // the check and must not be used afterwards.
       rb_auth::GrantRequest rebuilt;
       // Equal to the last argument of the call and 100 above the one before it: 1'700'000'600
       // against 1'700'000'500. Changing one of the three without the others changes that
       // relation.
       rebuilt.issued_at = kRunbookNow;
       (void)rb_auth::checked_original_issuance(v, std::move(rebuilt),
                                                "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA",
                                                kRunbookNow - 100, kRunbookNow);
     }},
    {"runbook_source_literal",
     [](const Value& v) {
       // The callee takes text and digest as strings, so their JSON type has to be settled before
       // the call.
       const Value& text = core::json::member(v, "text");
       const Value& digest = core::json::member(v, "digest");
       // Both must be strings or nothing is checked: {"text": "ls", "digest": 5} ends here. The
       // source_ids member is not tested, as it is passed on as JSON and judged by the callee.
       if (text.is_string() && digest.is_string())
         (void)terminal_runbook::source_literal(text.get<std::string>(), digest.get<std::string>(),
                                                core::json::member(v, "source_ids"));
     }},
    {"runbook_original_command",
     [](const Value& v) {
       (void)rb_deps::original_command(core::json::member(v, "command"), kRunbookScope, "u-ada",
                                       core::json::member(v, "source"),
                                       core::json::member(v, "step"), kRunbookNow);
     }},
    {"runbook_reviewed_result",
     [](const Value& v) {
       (void)rb_deps::reviewed_result(core::json::member(v, "result"), kRunbookScope, "u-ada",
                                      core::json::member(v, "source"),
                                      core::json::member(v, "step"),
                                      core::json::member(v, "devices"), kRunbookNow);
     }},
    {"runbook_process_receipt",
     [](const Value& v) {
       // A key that is not a string becomes an empty string, so the receipt, view and packet are
       // still checked. The conditional makes a temporary string that lives until the whole call
       // has finished, which is long enough even for a parameter that is only a view.
       const Value& key = core::json::member(v, "key");
       (void)rb_history::checked_remote_process_receipt(
           core::json::member(v, "receipt"), core::json::member(v, "view"),
           core::json::member(v, "packet"), kRunbookScope, "u-ada",
           core::json::member(v, "source"), key.is_string() ? key.get<std::string>() : "");
     }},
    {"runbook_grant_record",
     [](const Value& v) {
       // An unreadable selection arrives here as a default one and does not stop the row; see
       // runbook_selection.
       const auto selection = runbook_selection(v);
       // First of two linked checks. What it returns is the saved grant that the request view is
       // judged against below, so the order can't be swapped. The two identifiers are fixed, and a
       // seed that should get past this step has to be written for them.
       auto saved = terminal_runbook_broker::checked_saved_metadata(
           core::json::member(v, "record"), kRunbookScope, "u-ada",
           "6f1c2d3e-4b5a-4c6d-8e7f-0a1b2c3d4e5f", "0b5e2a1c-3d4f-4a6b-8c7d-9e0f1a2b3c4d",
           selection, core::json::member(v, "issued_only").is_boolean());
       // The view is looked at only when the record was accepted, because the second check needs
       // the saved value. A change in "view" therefore has no effect while "record" is refused.
       if (saved) {
         (void)terminal_runbook_broker::checked_request_view(core::json::member(v, "view"),
                                                             kRunbookScope, "u-ada", *saved);
       }
     }},
    {"runbook_process_acknowledgement",
     [](const Value& v) {
       // The body may be given in two ways. A string is passed on as it stands, so {"body": "{"}
       // delivers a single brace, text that is not valid JSON. Any other value is written out as
       // JSON first, which can yield only well-formed text. Both forms are needed to reach the
       // callee's parse failures and its later checks.
       const Value& body = core::json::member(v, "body");
       // Used only when it is an unsigned number; a missing, negative or text status becomes 201,
       // so a seed can omit it.
       const Value& status = core::json::member(v, "status");
       // The device key and grant digest are fixed and the proof comes from the body. The two
       // calls below share this constant object but are independent: the result of http_proof is
       // dropped, so acknowledge runs even when the proof is refused.
       const terminal_runbook_broker::process_history::delivery::VerifiedProcessOutcome outcome{
           .device_public_key = "5AMJmM_VrRcjwWn5VqoLnrhhm1mSvWEsKvQo68efjfA",
           .grant_digest = std::string(64, 'a'),
           .proof = core::json::member(v, "proof")};
       (void)outcome.http_proof(kRunbookScope);
       (void)outcome.acknowledge(status.is_number_unsigned() ? status.get<std::uint16_t>() : 201,
                                 body.is_string() ? body.get<std::string>() : core::json::write(body));
     }},
    {"runbook_original_proof",
     [](const Value& v) {
       // Has to be an array before its elements are copied into the vector the check takes. An
       // empty array is allowed and gives an empty vector.
       const Value& events = core::json::member(v, "events");
       // Read before the test below, which guards the dereference of the grant in the call. The
       // proof itself stays raw JSON.
       auto grant = rg::Grant::read(core::json::member(v, "grant"));
       if (events.is_array() && grant)
         (void)rb_audit::checked_original_proof(
             core::json::member(v, "proof"), *grant,
             std::vector<Value>(events.begin(), events.end()));
     }},
    {"runbook_audit_delivery", value(rb_audit::Delivery::read)},
    {"runbook_audit_ack", value(rb_audit::Ack::read)},
    // One acknowledgement against a record: {record, key, body, response}.
    {"runbook_audit_acknowledge",
     [](const Value& v) {
       // The record and the key are both needed in typed form; the observation body and the
       // response stay JSON and are judged by acknowledge.
       auto record = rb_audit::Delivery::read(core::json::member(v, "record"));
       const Value& key = core::json::member(v, "key");
       // Returns before the record is dereferenced or the key converted, so an input with either
       // one unusable stops here.
       if (!record || !key.is_string()) return;
       // Pairs the key and the body from the input as one signed observation. They come from
       // separate members, so the fuzzer can change one and keep the other.
       const rb_audit::SignedObservation signed_obs{.device_public_key = key.get<std::string>(),
                                                    .body = core::json::member(v, "body")};
       (void)rb_audit::acknowledge(*record, signed_obs, core::json::member(v, "response"));
     }},
    // The service's review of an observation stream replayed against a saved grant:
    // {grant, packet, record, proof, events, review}.
    {"runbook_audit_review",
     [](const Value& v) {
       // The three values read here are independent of each other; each can fail by itself, and no
       // order between them is needed.
       const Value& events = core::json::member(v, "events");
       auto grant = rg::Grant::read(core::json::member(v, "grant"));
       auto packet = grants::GrantPacket::read(core::json::member(v, "packet"));
       // Everything below relies on this line: the events are iterated as an array, and the grant
       // and packet are dereferenced. With one of them missing, verified_states is not called.
       if (!events.is_array() || !grant || !packet) return;
       // Kept as a named local so that it lives until verified_states has returned. A temporary
       // made inside the braces would be fine only while the field holds a copy.
       const std::vector<Value> list(events.begin(), events.end());
       (void)rb_audit::recovery::verified_states(
           {.saved = {.packet = *packet, .grant = *grant},
            .grant_record = core::json::member(v, "record"),
            .original_proof = core::json::member(v, "proof"),
            .observations = list,
            .review = core::json::member(v, "review")});
     }},
    {"runbook_dependency_review",
     [](const Value& v) {
       (void)rb_deps::checked_dependency_review(
           core::json::member(v, "packet"), core::json::member(v, "entry"), kRunbookScope,
           "u-ada", core::json::member(v, "source"), core::json::member(v, "devices"),
           kRunbookNow, runbook_checks());
     }},
    {"runbook_entry",
     [](const Value& v) { (void)terminal_runbook::checked_entry(v, kRunbookScope, "u-ada"); }},
    {"runbook_conditions",
     [](const Value& v) {
       (void)terminal_runbook::checked_conditions(core::json::member(v, "conditions"),
                                                  core::json::member(v, "entry"), "u-ada",
                                                  kRunbookNow);
     }},
    {"runbook_metadata",
     [](const Value& v) {
       // When "name" is not a string the text "evidence" is used, so the record and manifest are
       // still examined. An empty string is a string and is passed on as empty.
       const Value& name = core::json::member(v, "name");
       (void)terminal_runbook::metadata(core::json::member(v, "record"),
                                        core::json::member(v, "manifest"),
                                        core::json::member(v, "step_id"),
                                        name.is_string() ? name.get<std::string>() : "evidence");
     }},
    {"runbook_request",
     [](const Value& v) {
       // The selection is the one part of the request that has to be typed; the five members below
       // are handed over as JSON.
       auto selection = terminal_runbook::Selection::read(core::json::member(v, "selection"));
       // Without a selection no request can be built, so the row ends before the other members are
       // looked up. A seed for this row needs a readable selection first.
       if (!selection) return;
       // These five are references into the parsed body because the request takes pointers. The
       // body outlives the call, so the pointers stay valid for it. They are never null, even for
       // a member that is absent: the lookup still yields a reference whose address can be taken.
       // This row therefore doesn't exercise a null in these fields.
       const Value& entry = core::json::member(v, "entry");
       const Value& preparation = core::json::member(v, "preparation");
       const Value& conditions = core::json::member(v, "conditions");
       const Value& target = core::json::member(v, "target");
       const Value& policies = core::json::member(v, "policies");
       (void)terminal_runbook::checked_request_with_dependencies(
           {.scope = kRunbookScope,
            .actor_id = "u-ada",
            .device_id = "6f1c2d3e-4b5a-4c6d-8e7f-0a1b2c3d4e5f",
            .session_id = "33333333-4444-4555-8666-777777777777",
            .selection = *selection,
            .entry = &entry,
            .preparation = &preparation,
            .conditions = &conditions,
            .target = &target,
            .policies = &policies,
            .executable_digest = std::string(64, 'e'),
            .now = kRunbookNow},
           nullptr);
     }},
    {"runbook_compensation_review",
     [](const Value& v) {
       (void)terminal_runbook::compensations::checked_compensation_review(
           core::json::member(v, "review"), kRunbookScope, "u-ada", core::json::member(v, "source"),
           std::string(64, '6'), std::string(64, '7'), core::json::member(v, "devices"),
           kRunbookNow);
     }},
    {"runbook_command_payload",
     [](const Value& v) { (void)terminal_runbook::signing_payload(v); }},
    {"context_request", value(terminal::read<terminal::ContextRequest>)},
    {"context_source", value(terminal::read<terminal::ContextSource>)},
    {"context_citation", value(terminal::read<terminal::ContextCitation>)},
    {"context_item", value(terminal::read<terminal::ContextItem>)},
    {"graph_response",
     [](const Value& v) {
       // Sets origin, tenant and workspace only; the other binding fields keep their defaults. It
       // is also a different binding from kRequestBinding, with another origin, so a seed written
       // for one should not be expected to match the other.
       const terminal::Binding b{.origin = "https://app.example.com", .tenant_id = "tenant-1",
                                 .workspace_id = "workspace-1"};
       (void)terminal::context_graph::from_response(
           b, {"3c2b1a09-8f7e-4d6c-9b5a-4e3d2c1b0a99", "db.primary"}, v);
     }},
    // Stored files.
    {"policy_state", value(dist::State::read)},
    {"grant_state", value(grants::State::read)},
    {"journal_binding", value(journal::Binding::read)},
    {"journal_runbook_context", value(journal::RunbookContext::read)},
    {"journal_consumption", value(journal::Consumption::read)},
    {"journal_event_data", value(journal::EventData::read)},
    {"journal_event", value(journal::Event::read)},
    {"provider_selected_profile", value(provider::SelectedProfile::read)},
    {"local_setup_registry", value(provider::local_setup::preparation)},
    {"local_ai_record", value(terminal::local_ai_journal::Record::read)},
    // The AI request's consent record, target records and policy preflight.
    {"consent_outcome", consent_outcome},
    {"local_consumption_answer", local_consumption_answer},
    {"local_retained_state", local_retained_state},
    {"remote_target_snapshot",
     [](const Value& v) {
       (void)terminal::context_provider_policy::target_snapshot(kRequestBinding, v);
     }},
    {"local_target_snapshot", local_target},
    {"provider_preflight", value(terminal::context_provider_policy::Preflight::read)},
    {"snapshot", value(terminal::Snapshot::from_json)},
    {"context_preview", value(terminal::read<terminal::ContextPreview>)},
    {"pinned_document", value(terminal::read<terminal::PinnedDocument>)},
    // Native audit verification: trail records, pins, the witness and its protected mark.
    {"audit_stream", value(terminal_audit_verify::read_stream)},
    {"audit_entry", value(terminal_audit_verify::Entry::read)},
    {"audit_checkpoint", value(terminal_audit_verify::Checkpoint::read)},
    {"audit_manifest", value(terminal_audit_verify::Manifest::read)},
    {"audit_pins", value(terminal_audit_verify::Pins::read)},
    {"audit_witness", value(terminal_audit_verify::Witness::read)},
    {"audit_mark", value(terminal_audit_store::Mark::read)},
    {"stored_snapshot", value(terminal::ipc::StoredSnapshot::from_json)},
    {"batch_plan", value(orvex_terminal_policy::batch::Plan::read)},
    {"batch_grant_binding", value(orvex_terminal_policy::batch::GrantBinding::read)},
    {"batch_consumption_binding", value(orvex_terminal_policy::batch::ConsumptionBinding::read)},
    {"batch_target_report", value(orvex_terminal_policy::batch::TargetReport::read)},
    {"batch_request", value(terminal_batch_controller::BatchRequest::read)},
    {"batch_frozen_record", value(terminal_batch_controller::FrozenRecord::read)},
    {"batch_frozen_reply", value(terminal_batch_controller::FrozenEntry::read_reply)},
    {"batch_journal_action", value(terminal_batch_controller::Action::read)},
    {"batch_journal_event", value(terminal_batch_controller::Event::read)},
};

namespace wire = terminal_provider::protocol;
// Selects the protocol for the contract, completion and answer rows, which have to agree on it for
// a seed to be moved between them.
constexpr auto kDiagnosis = terminal_provider::DiagnosisProtocol::Diagnosis;
// Used by provider_live_answer alone, with the same model name and evidence as provider_answer.
// The same answer text can thus be judged under both protocols by changing only the first line of
// the input.
constexpr auto kLiveDiagnosis = terminal_provider::DiagnosisProtocol::LiveDiagnosis;
// The evidence the answers quote.
constexpr std::string_view kWirePayload =
    R"({"question":"why?","evidence":[{"source_id":"source:1","text":"disk full on /var, aaa"}]})";

// Maps names to readers that get the body unparsed, either because they do their own parsing or
// because the input isn't JSON. The view points into the fuzzer's buffer and is valid only during
// the call, so a reader must not keep it. This table is searched before kValueReaders, and a name
// found here hides the same name there.
const std::pair<std::string_view, TextReader> kTextReaders[] = {
    {"personal_stored",
     [](std::string_view t) { (void)personal_ai::connections::decode(fuzz::bytes(t), kPersonalExpected); }},
    {"codex_features", [](std::string_view t) { (void)personal_ai::cli::flags(fuzz::bytes(t)); }},
    {"codex_catalog",
     [](std::string_view t) { (void)personal_ai::cli::sanitized_catalog(fuzz::bytes(t)); }},
    {"codex_events", [](std::string_view t) { (void)personal_ai::cli::response(client_output(t)); }},
    {"grok_listing", [](std::string_view t) { (void)personal_ai::grok::models(client_output(t)); }},
    {"grok_events",
     [](std::string_view t) {
       (void)personal_ai::grok::response(client_output(t));
       // Local to the call, so each input starts from zero and nothing carries over from the one
       // before. The tool check runs on the same raw text whether or not the response above was
       // accepted.
       std::size_t judged = 0;
       (void)personal_ai::grok::lists_a_tool(fuzz::bytes(t), judged);
     }},
    {"ipc_arguments", [](std::string_view t) { (void)shell::parse_arguments(t); }},
    {"runbook_audit_response",
     [](std::string_view t) { (void)desktop_api::checked_runbook_audit_response(200, t); }},
    {"saved_session", [](std::string_view t) { (void)desktop_session::Saved::read(t); }},
    {"service_saved", [](std::string_view t) { (void)service_connections::Saved::read(t); }},
    // An outside service's event stream, whole and as it arrives in pieces of three bytes.
    {"service_event_stream",
     [](std::string_view t) {
       (void)service_connections::sse_response(t);
       // One scanner serves all the prefixes of a single input, so state it keeps between calls is
       // exercised, and a new one is made for the next input.
       service_connections::EventScanner scanner;
       // The loop header has no step; n moves in the body. For seven bytes the prefixes end at 3,
       // 6 and 7. Empty text never enters the loop, so the scanner isn't called at all.
       for (std::size_t n = 0; n < t.size();) {
         // The clamp keeps the last step within the text and lets n reach its size exactly, which
         // is what ends the loop.
         n = std::min(t.size(), n + 3);
         // Each call gets everything received so far, from the first byte, and not just the three
         // new bytes. The first result that tests true stops the feed, so the bytes after it are
         // not offered to this scanner.
         if (scanner.scan(t.substr(0, n))) break;
       }
     }},
    {"oauth_callback",
     [](std::string_view t) { (void)service_oauth::callback(t, 5555, "state-1"); }},
    {"oauth_client", [](std::string_view t) { (void)service_oauth::read_client(t); }},
    {"oauth_token_reply",
     [](std::string_view t) {
       // Parsed here and not through kValueReaders, because login_from is given a value it can
       // take over, while a value reader holds only a const reference. Text that isn't JSON ends
       // at this test. The scope and client details are fixed.
       if (auto reply = core::json::parse(t))
         (void)service_oauth::login_from(std::move(*reply), service_oauth::kFullScope,
                                         {"c.apps.googleusercontent.com", core::SecretString("s")});
     }},
    {"source_metadata", [](std::string_view t) { (void)source_download::read_metadata(t); }},
    {"plan_export_json", [](std::string_view t) { (void)plan_export::is_json_document(fuzz::bytes(t)); }},
    {"wrap_binding", bytes(cc::WrapBinding::parse)},
    {"record_header", bytes(cc::RecordHeader::parse)},
    {"wrapped_dek", bytes(cc::WrappedDek::parse)},
    {"encrypted_record", bytes(cc::EncryptedRecord::parse)},
    // Whole stored files, read from their text or bytes.
    {"journal_state_text", [](std::string_view t) { (void)journal::State::read_text(t); }},
    {"runbook_audit_delivery_text", [](std::string_view t) { (void)rb_audit::Delivery::parse(t); }},
    {"batch_plan_text", [](std::string_view t) { (void)orvex_terminal_policy::batch::Plan::parse(t); }},
    {"batch_frozen_record_text",
     [](std::string_view t) { (void)terminal_batch_controller::FrozenRecord::parse(t); }},
    // A stored batch journal is also replayed, as every open does.
    {"batch_journal_state_text",
     [](std::string_view t) {
       // Replay works on the parsed state, so it is reached only by text that parses; events that
       // read well but don't fit together are found in this second step.
       if (auto state = terminal_batch_controller::State::parse(t)) (void)state->replay();
     }},
    {"grant_state_bytes",
     [](std::string_view t) { (void)grants::State::parse(fuzz::bytes(t)); }},
    {"provider_show", [](std::string_view t) { (void)provider::inspection::parse_show(t); }},
    {"runtime_manifest",
     [](std::string_view t) { (void)provider::local_runtime::platform::read_manifest(t); }},
    {"runtime_model_config",
     [](std::string_view t) { (void)provider::local_runtime::platform::local_config(t); }},
    // The kernel's TCP socket tables the owned runtime's connection proof reads, then the
    // decision over what was read.
    {"runtime_tcp_table",
     [](std::string_view t) {
       namespace rt = provider::local_runtime::platform;
       // The input doesn't say which address family it holds, so the same text is read as both.
       // The decision runs separately for each reading that succeeds, against the fixed values 10
       // and 11 and the fixed endpoints; a table that fails as one family can still be judged as
       // the other.
       for (const bool v6 : {false, true})
         if (const auto sockets = rt::read_tcp_table(t, v6))
           (void)rt::sockets_prove(*sockets, {10, 11}, "127.0.0.1:11435", "127.0.0.1:51234",
                                   "127.0.0.1:11435");
     }},
    {"audit_export_text", [](std::string_view t) { (void)terminal_audit_verify::parse_export(t); }},
    {"audit_snapshot_text",
     [](std::string_view t) { (void)terminal_audit_archive::parse_snapshot(t); }},
    {"audit_page_text", [](std::string_view t) { (void)terminal_audit_archive::parse_page(t); }},
    {"provider_selected_text",
     [](std::string_view t) { (void)provider::SelectedProfile::read_text(t); }},
    // The wire protocol: payloads, contracts, whole replies and answer texts (the evidence the
    // answers quote is fixed here; the stream decoder has a target of its own).
    {"provider_payload", [](std::string_view t) { (void)wire::payload(t); }},
    {"review_payload", [](std::string_view t) { (void)wire::read_payload(t); }},
    {"provider_live_payload", [](std::string_view t) { (void)wire::live::validate_payload(t); }},
    {"provider_contract",
     [](std::string_view t) { (void)wire::ProtocolContract::read(kDiagnosis, t); }},
    {"provider_completion",
     [](std::string_view t) {
       (void)wire::decode_completion_for(kDiagnosis, "m", t, kWirePayload);
     }},
    {"provider_answer",
     [](std::string_view t) {
       (void)wire::resolve_for(kDiagnosis, "m", std::nullopt, t, kWirePayload);
     }},
    {"provider_live_answer",
     [](std::string_view t) {
       (void)wire::resolve_for(kLiveDiagnosis, "m", std::nullopt, t, kWirePayload);
     }},
};

}  // namespace

// Splits the input into name and body and runs at most one reader. For "dimensions" followed by a
// newline and a JSON object, the text table has no match, the value table does, and the object is
// parsed and read. Each path returns 0, so a refused body and an unknown name look the same from
// outside; a misspelt seed gives no sign that it tested nothing.
QS_FUZZ_ENTRY {
  const auto [name, body] = fuzz::split(fuzz::text(data, size), '\n');
  for (const auto& [reader_name, read] : kTextReaders) {
    // The names are compared exactly. A trailing space or carriage return in the first line is
    // enough to miss the row.
    if (reader_name == name) {
      // The body goes in as it is, which may be empty or hold bytes that are not text; the reader
      // has to cope with both.
      read(body);
      // Leaves at once, so a body meant for a text reader is not also tried as JSON below.
      return 0;
    }
  }
  for (const auto& [reader_name, read] : kValueReaders) {
    // Reached only when no text reader has the name.
    if (reader_name == name) {
      // The one place where bodies for this table are parsed, so value readers never see malformed
      // JSON; that ends here without a call. The parsed value lives until the reader returns,
      // which the rows that take references or addresses into it depend on.
      if (auto parsed = core::json::parse(body)) read(*parsed);
      // Returns whether or not the body parsed, since the name has been matched and no later row
      // should be tried.
      return 0;
    }
  }
  return 0;
}
