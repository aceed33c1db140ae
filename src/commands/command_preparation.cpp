// Preparation of one reviewed command up to the consumption of its grant.
//
// The consume request is the point of no return. Before it is sent every failure is a plain
// sentence: the service has at most issued a grant that nothing used. From the moment it is
// sent the service may have consumed the grant, so a failure of the final authority finishes
// the journal as "unknown" and becomes a settled report whose sentence the user never sees.
#include <filesystem>
#include <utility>

#include "commands/terminal_command_broker.h"
#include "commands/terminal_command_review.h"
#include "commands/terminal_grant_store.h"
#include "core/hex.h"
#include "core/uuid.h"
#include "policy/canonical.h"
#include "policy/grants.h"

namespace terminal_command_broker {
namespace {

using Value = core::json::Value;
namespace canonical = orvex_terminal_policy::canonical;
namespace grants = orvex_terminal_policy::grants;
namespace journal = terminal_command_journal;
namespace model = orvex_terminal_policy::model;
namespace review = terminal_command_review;

constexpr std::uint64_t kDeviceListLimit = 2'097'152;
constexpr std::uint64_t kReviewLimit = 32'768;
constexpr std::uint64_t kTargetLimit = 32'768;

// Used only for the grant store's identity, so "a" and "a/" share one store; requests go out with
// the origin as it was given.
std::string trimmed_origin(std::string_view origin) {
  while (!origin.empty() && origin.back() == '/') origin.remove_suffix(1);
  return std::string(origin);
}

Value scope_object(const terminal_identity::Scope& scope) {
  Value v = Value::object();
  v["tenant_id"] = scope.tenant_id;
  v["workspace_id"] = scope.workspace_id;
  return v;
}

// A non-object, a missing key and a value that is not a string all compare as false, so a
// malformed reply fails the check that uses it.
bool string_is(const Value& object, std::string_view key, std::string_view expected) {
  if (!object.is_object()) return false;
  const auto it = object.find(std::string(key));
  return it != object.end() && it->is_string() && it->get_ref<const std::string&>() == expected;
}

// The device proof of a request: {"request": request, "signature": proof}.
core::Result<Value> proof_body(const core::ed25519::KeyPair& key, const Value& request) {
  // Signing the canonical form makes the proof independent of the order in which the request's
  // keys are written.
  const auto text = canonical::canonical(request);
  if (!text) return core::fail("Invalid command proof.");
  std::string signed_text(kRequestDomain);
  signed_text += '\n';
  signed_text += *text;
  Value body = Value::object();
  body["request"] = request;
  body["signature"] = terminal_identity::sign_text(key, signed_text);
  return body;
}

// "request_id" of a request as built; the check guards a request someone changed.
core::Result<std::string> request_identity(const Value& request) {
  const auto it = request.find("request_id");
  if (it == request.end() || !it->is_string()) return core::fail("Invalid request identity.");
  return it->get<std::string>();
}

// Returns the entry as parsed, without judging it. Both callers must run `check` on it before
// relying on its contents.
core::Result<review::Entry> fetch_review(const PrepareEnv& env, std::string_view origin,
                                         const std::string& path, const Selection& selection) {
  const std::string route = path + "/proposals/" + selection.proposal_id + "/revisions/" +
                            std::to_string(selection.revision);
  const Value reply =
      QS_TRY(env.client.terminal_json_limited(origin, route, kReviewLimit, env.cancel));
  // Parsing comes first, so a reply of the wrong shape ends here with one fixed sentence.
  auto response = review::Response::read(reply);
  if (!response) return core::fail("Command review invalid.");
  return std::move(response->entry);
}

// The state a prepare holds between its phases.
struct Work {
  // The reference members borrow from the caller of `prepare`, so a `Work` must not outlive that
  // call. Origin and user id are copies.
  const PrepareEnv& env;
  std::string origin;
  std::string user_id;
  const terminal_identity::Scope& scope;
  const Selection& selection;
  const terminal_identity::DeviceIdentity& device;
  const Lease& lease;
  std::uint64_t generation;
  // Null for a command that runs outside a batch.
  BatchHooks* batch;

  std::string path;
  std::map<std::string, std::string> roots;
  // The same public key in two spellings: this one is compared with the device list and given to
  // the policy sync, the hex one goes to the grant verification.
  std::string public_text;
  std::string public_hex;
  model::Scope policy;

  // Run again around slow steps. It fails when the lease or the account generation no longer
  // holds, and in a batch the hooks may also refuse, judged by a clock reading taken for each
  // call.
  core::Status current() const {
    QS_TRY(terminal_command_broker::current(lease, env.client, generation));
    if (!batch) return {};
    const std::uint64_t now = QS_TRY(terminal_command_process::now());
    return batch->authorizing(now);
  }

  terminal_distribution::SyncEnv sync_env() const {
    return {.client = env.client,
            .app_id = env.app_id,
            .local_data = env.local_data,
            .runtime = env.runtime,
            .commit = env.policy_commit,
            .cancel = env.cancel};
  }
  // Called once before the grant and once after the consume request, so the final decision rests
  // on a policy fetched after the first one.
  core::Result<terminal_distribution::CurrentPolicy> sync() const {
    return terminal_distribution::sync_current_blocking(sync_env(), scope, origin, user_id,
                                                        selection.device_id, public_text);
  }
};

// Steps 34 to 44 of one prepared command: the final authority after the consume request was
// sent. Any failure here is settled by the caller.
struct Final {
  // `request` is built from the target read after the consume request, and it is what the runner
  // receives.
  grants::VerifiedConsumption consumption;
  model::Request request;
};

// Takes the consume reply still wrapped, so a failed request is handled like any other failure
// here: the caller finishes the journal as unknown. Each check must pass before the new grant
// state is saved.
core::Result<Final> final_authority(const Work& w, core::Result<Value> consume_reply,
                                    const review::Entry& entry,
                                    const grants::VerifiedGrant& verified,
                                    const std::string& request_id,
                                    const std::string& request_digest,
                                    std::string_view executable_digest,
                                    terminal_grant_store::GrantStore& store) {
  QS_TRY(w.current());
  // A transport or service error surfaces here and not where the request was sent.
  const Value reply = QS_TRY(std::move(consume_reply));
  auto packet = grants::ConsumptionPacket::read(reply);
  if (!packet) return core::fail("Signed command consumption invalid.");

  // The policy may have changed since the grant was issued, so the one from the start of `prepare`
  // is not reused.
  const auto final_policy = QS_TRY(w.sync());
  if (!final_policy.verified.usable_policy) {
    return core::fail("Final policy authority is unavailable.");
  }

  const auto& p = entry.record.proposal;
  // Asks which target the session is bound to now; the review only records the one that was
  // accepted.
  const Value target_reply = QS_TRY(w.env.client.terminal_json_limited(
      w.origin, w.path + "/sessions/" + p.session_id + "/target", kTargetLimit, w.env.cancel));
  const Value& binding = core::json::member(target_reply, "binding");
  const Value& generation = core::json::member(binding, "generation");
  // The order of the last tests matters: the value must be known to be an integer and not negative
  // before it is read as unsigned, otherwise -1 would turn into 18446744073709551615. The
  // generation must equal the one in the grant, so a target bound anew since then is refused.
  const bool still_current =
      string_is(target_reply, "status", "current") && string_is(binding, "owner_id", w.user_id) &&
      string_is(binding, "device_id", p.device_id) &&
      string_is(binding, "session_id", p.session_id) &&
      string_is(binding, "tenant_id", w.scope.tenant_id) &&
      string_is(binding, "workspace_id", w.scope.workspace_id) &&
      string_is(binding, "binding_id", entry.record.target.binding_id) &&
      string_is(binding, "accepted_revision_id", entry.record.target.accepted_revision_id) &&
      core::json::is_integer(generation) &&
      (generation.is_number_unsigned() ||
       (generation.is_number_integer() && generation.get<std::int64_t>() >= 0)) &&
      generation.get<std::uint64_t>() == verified.grant.target_generation;
  if (!still_current) return core::fail("Current target authority changed.");
  auto target = model::Target::read(core::json::member(target_reply, "target"));
  if (!target) return core::fail("Target authority invalid.");
  // Combines the reviewed operation with the target just read, so the verification below sees the
  // request that will actually run.
  model::Request request = QS_TRY(entry.operation(std::move(*target)));

  // The second copy is only checked, not used to build the request. It must still match the chosen
  // revision and digest, and the executable digest measured before the grant was asked for.
  const review::Entry again = QS_TRY(fetch_review(w.env, w.origin, w.path, w.selection));
  QS_TRY(again.check(w.policy, w.user_id, w.selection.device_id, w.selection.proposal_id,
                     w.selection.revision, w.selection.review_digest, executable_digest));

  // The bundle is optional even when the policy is usable, and it is dereferenced below.
  if (!final_policy.verified.bundle) {
    return core::fail("Current signed policy bundle unavailable.");
  }
  // Read after the network calls, so the time they took counts against any time limit in the
  // verification.
  const std::uint64_t now = QS_TRY(terminal_command_process::now());
  // The grant roots are those loaded at the start; the policy roots and keys come from the policy
  // just synced.
  const grants::GrantKeys keys{.grant_roots = w.roots,
                               .policy_roots = final_policy.roots,
                               .policy_keys = final_policy.trust_keys,
                               .device_key = w.public_hex};
  const grants::PolicyContext context{.roots = final_policy.roots,
                                      .state = final_policy.verified.state,
                                      .bundle = *final_policy.verified.bundle};
  // Ties the packet to the verified grant, to the id and digest of the consume request that was
  // sent, and to the policy and request gathered above.
  auto consumed = grants::verify_consumption(keys, verified, request_id, request_digest, now,
                                             context, request, *packet);
  if (!consumed) return core::fail("Native command denied: " + std::string(consumed.error()) + ".");
  QS_TRY(w.current());
  // Saved before the result is handed back: if this fails, the caller settles the outcome as
  // unknown and the command does not run.
  QS_TRY(store.save(consumed->state));
  return Final{.consumption = std::move(*consumed), .request = std::move(request)};
}

}  // namespace

// Yields either a `Prepared` that is ready to run or a settled `Report`. The phases must keep
// their order, since each one uses what the one before it has checked.
core::Result<Preparation> prepare(const PrepareEnv& env, std::string_view origin,
                                  std::string_view user_id, const terminal_identity::Scope& scope,
                                  const Selection& selection,
                                  const terminal_identity::DeviceIdentity& device,
                                  const Lease& lease, std::uint64_t generation,
                                  BatchHooks* batch) {
  Work w{.env = env,
         .origin = std::string(origin),
         .user_id = std::string(user_id),
         .scope = scope,
         .selection = selection,
         .device = device,
         .lease = lease,
         .generation = generation,
         .batch = batch};

  // Phase A: nothing is asked of the service yet.
  QS_TRY(selection.check());
  (void)QS_TRY(scope.path());
  // Roots supplied by the environment replace the default set; they are used for both the grant
  // and the consumption.
  w.roots = QS_TRY(env.command_roots ? roots(*env.command_roots) : roots());
  (void)QS_TRY(terminal_distribution::roots());
  // First check of the lease and account, before any request is sent.
  QS_TRY(w.current());
  const auto& public_key = device.key.public_key();
  w.public_text = terminal_identity::public_key_text(device.key);
  w.public_hex =
      core::hex_encode(std::span<const std::uint8_t>(public_key.data(), public_key.size()));
  w.policy = policy_scope(scope);

  // Phase B: the device and the policy.
  w.path = QS_TRY(scope.path());
  const Value devices_reply =
      QS_TRY(env.client.terminal_json_limited(origin, w.path + "/devices", kDeviceListLimit,
                                              env.cancel));
  const Value& devices = core::json::member(devices_reply, "devices");
  if (!devices.is_array()) return core::fail("Device authority unavailable.");
  // Counted instead of stopping at the first hit, because two entries that both match are refused
  // as well.
  std::size_t matches = 0;
  for (const Value& d : devices) {
    if (string_is(d, "public_key", w.public_text) && string_is(d, "owner_id", user_id) &&
        string_is(d, "device_id", selection.device_id) &&
        string_is(d, "tenant_id", scope.tenant_id) &&
        string_is(d, "workspace_id", scope.workspace_id) && string_is(d, "status", "active")) {
      ++matches;
    }
  }
  if (matches != 1) {
    return core::fail("The active enrolled device key does not match this application.");
  }
  const auto first_policy = QS_TRY(w.sync());
  // Both are required this early, so no grant is requested under a policy that could not approve
  // it.
  if (!first_policy.verified.bundle || !first_policy.verified.usable_policy) {
    return core::fail("Fresh signed policy is required for command execution.");
  }

  // Phase C: the exact review.
  const review::Entry entry = QS_TRY(fetch_review(env, origin, w.path, selection));
  // The inspection runs on a blocking worker with its own copy of the target.
  auto inspection = env.runtime.spawn_blocking(
      [target = env.inspection] { return terminal_proposal::inspect_executable(target); },
      "Executable inspection unavailable.");
  const std::string executable_digest = QS_TRY(inspection.join());
  // Binds the fetched review to the caller's selection and to the executable found on this
  // machine. The same digest is checked again after the consume request.
  QS_TRY(entry.check(w.policy, user_id, selection.device_id, selection.proposal_id,
                     selection.revision, selection.review_digest, executable_digest));
  QS_TRY(w.current());

  // Phase D: the grant store.
  const Value store_identity = Value::array({trimmed_origin(origin), std::string(user_id),
                                             scope_object(scope), selection.device_id,
                                             w.public_text});
  // Names both the credential account and the folder of the store. The public key is part of it,
  // so a device enrolled with a new key gets a separate store.
  const auto store_digest = canonical::digest(store_identity);
  if (!store_digest) return core::fail("Invalid grant scope.");
  const std::string service = env.app_id + ".terminal-grants.v1";
  // An empty base would turn the path below into "/command-grants-v1" at the root of the file
  // system.
  if (env.local_data.empty()) return core::fail("Command storage unavailable.");
  const std::string grants_folder = env.local_data + "/command-grants-v1";
  // The parent is checked before the store's own folder is opened beneath it.
  QS_TRY(terminal_grant_store::owned_directory(grants_folder));
  auto opening = env.runtime.spawn_blocking(
      [service, account = *store_digest, folder = grants_folder + "/" + *store_digest,
       policy = w.policy, credentials = env.grant_credentials] {
        return credentials ? terminal_grant_store::GrantStore::open(service, account, folder,
                                                                    policy, *credentials)
                           : terminal_grant_store::GrantStore::open(service, account, folder,
                                                                    policy);
      },
      "Grant state unavailable.");
  // Stays open through the grant and the consumption, since both verifications produce a state
  // that has to be saved in it.
  terminal_grant_store::GrantStore store = QS_TRY(opening.join());

  // Phase E: the grant.
  Value grant_request = Value::object();
  grant_request["schema_version"] = 1;
  grant_request["kind"] = "command_grant_request";
  grant_request["tenant_id"] = scope.tenant_id;
  grant_request["workspace_id"] = scope.workspace_id;
  // A new id for each attempt, which the returned grant must match.
  grant_request["request_id"] = core::new_uuid_v4();
  grant_request["device_id"] = selection.device_id;
  grant_request["issued_at"] = QS_TRY(terminal_command_process::now());
  grant_request["proposal_id"] = selection.proposal_id;
  grant_request["revision"] = selection.revision;
  grant_request["review_digest"] = selection.review_digest;
  std::optional<grants::BatchReference> batch_reference;
  // The reference must be in the request before the digest is taken. It also goes into the
  // expected grant, so a grant for another batch does not fit.
  if (batch) {
    batch_reference = QS_TRY(batch->reference());
    grant_request["batch"] = batch_reference->to_json();
  }
  // Taken once the last field is set; a field added later would make the digest differ from the
  // request that is signed and sent.
  const auto grant_request_digest = canonical::digest(grant_request);
  if (!grant_request_digest) return core::fail("Invalid command request.");
  const Value grant_body = QS_TRY(proof_body(device.key, grant_request));
  QS_TRY(w.current());
  // The batch learns the id and digest before the request leaves. If it refuses, no grant is asked
  // for.
  if (batch) {
    const std::string request_id = QS_TRY(request_identity(grant_request));
    const std::uint64_t begun_at = QS_TRY(terminal_command_process::now());
    QS_TRY(batch->begin_grant(request_id, *grant_request_digest, begun_at));
  }
  const Value grant_reply = QS_TRY(
      env.client.terminal_command_request(origin, w.path + "/command-grants", grant_body,
                                          env.cancel));
  auto grant_packet = grants::GrantPacket::read(grant_reply);
  // Only the packet's shape is settled here; its signature and contents are judged by
  // `verify_grant`.
  if (!grant_packet) return core::fail("Signed command grant invalid.");
  const std::string grant_request_id = QS_TRY(request_identity(grant_request));
  const grants::GrantKeys grant_keys{.grant_roots = w.roots,
                                     .policy_roots = first_policy.roots,
                                     .policy_keys = first_policy.trust_keys,
                                     .device_key = w.public_hex};
  // Filled from the selection, the checked review and our own request, not from the packet, so the
  // verification compares the reply with what was asked.
  const grants::ExpectedGrant expected{.scope = w.policy,
                                       .requester_id = std::string(user_id),
                                       .device_id = selection.device_id,
                                       .request_id = grant_request_id,
                                       .request_digest = *grant_request_digest,
                                       .proposal_id = selection.proposal_id,
                                       .review_digest = entry.digest,
                                       .command_digest = entry.record.command_digest,
                                       .revision = selection.revision,
                                       .batch = batch_reference};
  const std::uint64_t verified_at = QS_TRY(terminal_command_process::now());
  // Judged against the stored state; the state that follows from accepting the grant comes back in
  // `verified->state`.
  auto verified =
      grants::verify_grant(grant_keys, store.state(), expected, verified_at, *grant_packet);
  if (!verified) {
    return core::fail("Command grant denied: " + std::string(verified.error()) + ".");
  }
  // The grant has to fit the review before its state is saved.
  QS_TRY(entry.check_grant(verified->grant));
  // Saved before the journal is opened and the grant is consumed, so a failure here ends the
  // attempt while the grant is still unused.
  QS_TRY(store.save(verified->state));
  if (batch) {
    const std::uint64_t claimed_at = QS_TRY(terminal_command_process::now());
    QS_TRY(batch->claim(*verified, claimed_at));
  }

  // Phase F: the journal, then the consume request.
  const std::string journals = grants_folder + "/journals";
  // Folders are checked from the outside in. This path has to stay the parent of what
  // `journal_scope_folder` returns, which builds the same two levels on its own.
  QS_TRY(terminal_grant_store::owned_directory(journals));
  const std::string scope_folder =
      QS_TRY(journal_scope_folder(env.local_data, origin, user_id, scope));
  QS_TRY(terminal_grant_store::owned_directory(scope_folder));
  const grants::Grant& grant = verified->grant;
  // Copied from the verified grant, apart from the key id and signature, which come from the
  // packet's envelope. The audit walk later reads device, requester and scope from the binding to
  // decide whether a journal is its own.
  journal::Binding binding{.tenant_id = grant.tenant_id,
                           .workspace_id = grant.workspace_id,
                           .requester_id = grant.requester_id,
                           .device_id = grant.device_id,
                           .grant_id = grant.grant_id,
                           .nonce = grant.nonce,
                           .grant_digest = verified->digest,
                           .review_digest = grant.review_digest,
                           .command_digest = grant.command_digest,
                           .issuer_key_id = grant_packet->envelope.key_id,
                           .grant_signature = grant_packet->envelope.signature,
                           .issued_at = grant.issued_at,
                           .expires_at = grant.expires_at};
  // The caller may supply its own file layer; otherwise the POSIX one is used.
  core::FileLayer& files = env.journal_files ? *env.journal_files : core::posix_file_layer();
  const std::uint64_t opened_at = QS_TRY(terminal_command_process::now());
  // The journal is named after the grant id, which is how the audit walk recognises and orders
  // journals. It is opened before consumption, so a storage failure leaves the grant unconsumed.
  journal::Journal record = QS_TRY(journal::Journal::open_context(
      scope_folder + "/" + grant.grant_id, std::move(binding), std::nullopt, opened_at, files));
  // Last check of lease, account and batch before the consume request is built and sent.
  QS_TRY(w.current());

  Value consume_request = Value::object();
  consume_request["schema_version"] = 1;
  consume_request["kind"] = "command_consume_request";
  consume_request["tenant_id"] = scope.tenant_id;
  consume_request["workspace_id"] = scope.workspace_id;
  consume_request["request_id"] = core::new_uuid_v4();
  consume_request["device_id"] = selection.device_id;
  consume_request["issued_at"] = QS_TRY(terminal_command_process::now());
  consume_request["grant_id"] = grant.grant_id;
  // Names the grant by digest as well as by id, so the request covers the exact grant that was
  // verified.
  consume_request["grant_digest"] = verified->digest;
  const std::string consume_id = QS_TRY(request_identity(consume_request));
  const auto consume_digest = canonical::digest(consume_request);
  if (!consume_digest) return core::fail("Invalid consumption proof.");
  const std::uint64_t pending_at = QS_TRY(terminal_command_process::now());
  // The journal is given the id and digest before the request is sent; if this fails, nothing is
  // sent.
  QS_TRY(record.begin_consumption(consume_id, *consume_digest, pending_at));
  // The last step that can still fail before the consume request goes out.
  const Value consume_body = QS_TRY(proof_body(device.key, consume_request));

  // The point of no return.
  core::Result<Value> consume_reply = env.client.terminal_command_request(
      origin, w.path + "/command-grants/" + grant.grant_id + "/consume", consume_body, env.cancel);

  // The reply is passed on unopened: unwrapping it here would return a plain error after the
  // request was sent and leave the journal unfinished.
  auto final = final_authority(w, std::move(consume_reply), entry, *verified, consume_id,
                               *consume_digest, executable_digest, store);
  if (!final) {
    const std::uint64_t at = QS_TRY(terminal_command_process::now());
    (void)record.finish(journal::Outcome::unknown, std::nullopt, std::nullopt, at);
    // Names the grant but no consumption id, even if the reply carried one, because that reply was
    // not accepted.
    return Preparation(report(scope, selection, grant.grant_id, std::nullopt, nullptr,
                              kUncertainCode));
  }

  {
    // The grant store's lock is released before the consumption is recorded.
    auto released = std::move(store);
  }
  const std::uint64_t at = QS_TRY(terminal_command_process::now());
  // Refers into `final->consumption`, so it stays valid when `final->request` is moved out below.
  const grants::Consumed& consumed = final->consumption.consumed;
  // Pairs our own request id and digest with the consumption id, receipt digest and deadline from
  // the verified reply.
  const journal::Consumption consumption{.request_id = consume_id,
                                         .request_digest = *consume_digest,
                                         .consumption_id = consumed.consumption_id,
                                         .receipt_digest = final->consumption.digest,
                                         .dispatch_deadline = consumed.dispatch_deadline};
  QS_TRY(record.record_consumption(consumption, at));
  // The batch hears of the consumption only after the journal has recorded it.
  if (batch) {
    const std::uint64_t consumed_at = QS_TRY(terminal_command_process::now());
    QS_TRY(batch->consumed(final->consumption, consumed_at));
  }
  // Hands over the open journal together with the request; from here the caller is responsible for
  // finishing it. The deadline is the one in the verified consumption, not a local choice.
  return Preparation(Prepared{.journal = std::move(record),
                              .grant_id = grant.grant_id,
                              .consumption_id = consumed.consumption_id,
                              .request = std::move(final->request),
                              .dispatch_deadline = consumed.dispatch_deadline});
}

}  // namespace terminal_command_broker
