// `terminal_runbook_execute` and `terminal_runbook_cancel`.
//
// The execution is a chain of re-checks ending in one consume request. Before that request is
// journalled every failure is a plain sentence: at most a grant that nothing used. From the
// "consume_pending" commit on, the service may have consumed the grant, so every failure
// finishes the journal "unknown" and becomes an uncertain report, never a retry.
//
// Locks, in order, none waited for: the broker job (the whole command), the grant store (from
// its open until the consumption is saved or failed), the step journal (from its open until the
// process has finished or a report is returned).
#include <filesystem>
#include <utility>

#include "commands/runbook_outcome.h"
#include "commands/terminal_grant_store.h"
#include "core/hex.h"
#include "policy/canonical.h"
#include "runbook/terminal_runbook_broker.h"
#include "runbook/terminal_runbook_dispatch.h"

namespace terminal_runbook_broker {
namespace {

namespace broker = terminal_command_broker;
namespace canonical = orvex_terminal_policy::canonical;
namespace grants = orvex_terminal_policy::grants;
namespace rg = orvex_terminal_policy::runbook_grants;
namespace auth = terminal_runbook_authorization;
namespace dispatch = terminal_runbook_dispatch;
namespace journal = terminal_command_journal;
using KeyMap = std::map<std::string, std::string>;

// Cuts every trailing slash, so "a//" and "a" both give "a", and an origin of slashes alone gives
// an empty string. The grant store key is built from this form, so a trailing slash cannot lead to
// a second store.
std::string trimmed(std::string_view origin) {
  while (!origin.empty() && origin.back() == '/') origin.remove_suffix(1);
  return std::string(origin);
}

// What `prepare` hands back: a journal ready for the runner, or a settled report.
struct Ready {
  // Made by the journal's `into_execution` after the consumption was recorded, so holding a
  // `Ready` means the grant was consumed and saved.
  dispatch::RunbookExecution execution;
};
using Preparation = std::variant<Ready, Value>;

// State shared by the steps before the run. Most members are references to locals and arguments of
// `terminal_runbook_execute`, so a `Work` must not outlive that call.
struct Work {
  const ExecuteEnv& env;
  std::string origin;
  std::string actor_id;
  // The account generation read before the device identity was looked up. A different value later
  // means the signed-in account changed in between.
  std::uint64_t generation;
  const Scope& scope;
  const Selection& selection;
  // Borrowed from the caller's device identity, which is moved into the process worker after
  // `prepare` returns. Nothing may use this object after that move.
  const core::ed25519::KeyPair& key;
  const broker::Lease& lease;
  const KeyMap& command_roots;
  const KeyMap& policy_roots;

  // These three strings are empty until `prepare` fills them. `original_source` and `sync` read
  // `public_text`, so neither may be called earlier.
  std::string path;
  std::string public_text;
  std::string public_hex;

  // Repeated between the slow steps, so that an answer fetched or saved for one account is not
  // carried into the next step after the lease or generation stops being current.
  core::Status current() const {
    return broker::current(lease, env.command.client, generation);
  }

  terminal_distribution::SyncEnv sync_env() const {
    return {.client = env.command.client,
            .app_id = env.command.app_id,
            .local_data = env.command.local_data,
            .runtime = env.command.runtime,
            .commit = env.command.policy_commit,
            .cancel = env.command.cancel};
  }
  // Runs on the calling thread. It is called once before the grant store is opened and again after
  // the consume answer, so a policy that changed while the request was under way is noticed.
  core::Result<terminal_distribution::CurrentPolicy> sync() const {
    return terminal_distribution::sync_current_blocking(sync_env(), scope, origin, actor_id,
                                                        selection.device_id, public_text);
  }

  // The grant request current evidence yields, checked against the saved signed original.
  core::Result<auth::OriginalIssuance> original_source(const SavedGrantMetadata& saved,
                                                       const Value& proof) const {
    // The saved request id is passed in, so the rebuilt request can be compared with the signed
    // original under the same id; the remaining inputs come from the present selection and
    // evidence.
    auto [rebuilt, issued_at, now] = QS_TRY(auth::current_source_request(
        env.source, origin, scope, actor_id, selection.device_id, selection.command, public_text,
        saved.grant.request_id));
    return auth::checked_original_issuance(proof, std::move(rebuilt), public_text, issued_at, now);
  }
};

// The grant store's save on the blocking pool; on failure the store is closed.
core::Result<terminal_grant_store::GrantStore> persist(const Work& w,
                                                       terminal_grant_store::GrantStore store,
                                                       grants::State next) {
  // The store moves into the worker and must come back with the status, because the caller goes on
  // using the same open store after a successful save.
  struct Saved {
    terminal_grant_store::GrantStore store;
    core::Status status;
  };
  auto job = w.env.command.runtime.spawn_blocking(
      [store = std::move(store), next = std::move(next)]() mutable {
        core::Status status = store.save(std::move(next));
        return Saved{std::move(store), std::move(status)};
      },
      std::string(kStoreWorkerStopped));
  // Two failures are told apart: no result from the worker gives the fixed worker sentence, a
  // failed save gives its own error. In both the caller's store has already been moved from and
  // must not be used again.
  auto saved = job.join();
  if (!saved) return core::fail(std::string(kStoreWorkerStopped));
  if (!saved->status) return core::fail(saved->status.error());
  return std::move(saved->store);
}

// Steps after the consume request was journalled, up to the recorded consumption. Any failure
// here is settled by the caller as uncertain.
core::Status finalise(const Work& w, core::Result<Value> reply, const SavedGrantMetadata& saved,
                      const Value& proof, const auth::OriginalIssuance& first,
                      const rg::VerifiedGrant& verified, dispatch::RunbookJournal& record,
                      const dispatch::PendingConsumption& pending,
                      std::optional<terminal_grant_store::GrantStore>& store) {
  // Comes before the reply is looked at, so even a good answer is refused once the account or
  // lease has changed.
  QS_TRY(w.current());
  const Value answer = QS_TRY(std::move(reply));
  auto packet = grants::ConsumptionPacket::read(answer);
  if (!packet) return refuse("consumption_packet");
  // The evidence is read again after the request. If the policy request now has another digest
  // than the one computed from `first`, the step is no longer the one approved and the outcome is
  // settled as uncertain.
  const auth::OriginalIssuance second = QS_TRY(w.original_source(saved, proof));
  const auto first_digest = canonical::digest(first.request.context.policy_request.to_json());
  const auto second_digest = canonical::digest(second.request.context.policy_request.to_json());
  // A digest that could not be computed counts as a mismatch, and is tested before either one is
  // dereferenced.
  if (!second.matches_grant(verified) || !first_digest || !second_digest ||
      *first_digest != *second_digest) {
    return refuse("second_issuance");
  }
  QS_TRY(w.current());
  const auto policy = QS_TRY(w.sync());
  QS_TRY(usable_policy(policy, verified.grant, w.policy_roots));
  const std::uint64_t now = QS_TRY(terminal_command_process::now());
  const grants::GrantKeys keys{.grant_roots = w.command_roots,
                               .policy_roots = w.policy_roots,
                               .policy_keys = policy.trust_keys,
                               .device_key = w.public_hex};
  const grants::PolicyContext context{.roots = policy.roots,
                                      .state = policy.verified.state,
                                      .bundle = *policy.verified.bundle};
  // The id and digest of the journalled request are passed in, which ties the packet to this very
  // request and not merely to the same grant.
  auto consumed = rg::verify_consumption(keys, verified, pending.request_id,
                                         pending.request_digest, now, context,
                                         second.request.context.policy_request, *packet);
  if (!consumed) return refuse(consumed.error());
  QS_TRY(w.current());
  if (!store) return refuse("store_released");
  // The consumed state goes to the grant store first and the journal second. If the save fails,
  // the journal records no consumption and the caller never reaches `into_execution`, so no step
  // runs on unsaved state.
  store.emplace(QS_TRY(persist(w, std::move(*store), consumed->state)));
  QS_TRY(w.current());
  // Read again because the save took time; the journal entry gets the moment of recording, not of
  // verification.
  const std::uint64_t at = QS_TRY(terminal_command_process::now());
  return record.record_consumption(*consumed, at);
}

// Returns `Ready` for a step that may run, or a finished report as a `Value`, which the caller
// wraps as an uncertain response. The two must stay distinct, since only `Ready` leads to a
// process.
core::Result<Preparation> prepare(Work& w) {
  const ExecuteEnv& env = w.env;
  const Selection& selection = w.selection;
  QS_TRY(w.current());
  const auto& pk = w.key.public_key();
  w.public_text = terminal_identity::public_key_text(w.key);
  w.public_hex = core::hex_encode(std::span<const std::uint8_t>(pk.data(), pk.size()));
  w.path = QS_TRY(w.scope.path());
  const std::string route = w.path + "/runbook-command-grants/" + selection.grant_id;

  const Value grant_record = QS_TRY(
      env.command.client.terminal_json_limited(w.origin, route, kRecordLimit, env.command.cancel));
  // The final `true` accepts state "issued" alone, so a grant the service shows in another state
  // stops here, before any local folder or store is touched.
  const SavedGrantMetadata saved =
      QS_TRY(checked_saved_metadata(grant_record, w.scope, w.actor_id, selection.device_id,
                                    selection.grant_id, selection.command, true));
  const Value view = QS_TRY(env.command.client.terminal_json_limited(
      w.origin, route + "/request", kRecordLimit, env.command.cancel));
  const Value proof = QS_TRY(checked_request_view(view, w.scope, w.actor_id, saved));
  // Kept for the whole preparation: it supplies both expected reviews, opens the journal and is
  // the baseline that `finalise` compares the second reading with.
  const auth::OriginalIssuance first = QS_TRY(w.original_source(saved, proof));
  const rg::ExpectedRunbookGrant expected = QS_TRY(first.expected_review(w.scope));

  const std::uint64_t checked_at = QS_TRY(terminal_command_process::now());
  // No policy has been synchronised yet, so this first pass has no policy keys to offer.
  const KeyMap no_keys;
  const grants::GrantKeys bare{.grant_roots = w.command_roots,
                               .policy_roots = w.policy_roots,
                               .policy_keys = no_keys,
                               .device_key = w.public_hex};
  const auto policy_scope = broker::policy_scope(w.scope);
  {
    // A trial check against an initial state, whose result is dropped with the block. It rejects a
    // bad packet before the policy sync and store opening; the check that counts follows below
    // with the stored state.
    auto verified = rg::verify_grant(bare, grants::State::initial(policy_scope), expected,
                                     checked_at, saved.packet);
    if (!verified) return refuse(verified.error());
    QS_TRY(require(first.matches_grant(*verified)));
  }
  QS_TRY(w.current());
  const auto policy = QS_TRY(w.sync());
  QS_TRY(usable_policy(policy, saved.grant, w.policy_roots));
  QS_TRY(w.current());

  // The grant store of this origin, actor, scope, device and device key.
  Value scope_value = Value::object();
  scope_value["tenant_id"] = w.scope.tenant_id;
  scope_value["workspace_id"] = w.scope.workspace_id;
  // The digest names both the credential account and the folder. A change in any element, such as
  // a new device key, therefore selects a different store instead of reusing the old state.
  const auto store_key = canonical::digest(Value::array(
      {trimmed(w.origin), w.actor_id, scope_value, selection.device_id, w.public_text}));
  if (!store_key) return refuse("store_key");
  const std::string service = env.command.app_id + ".terminal-grants.v1";
  // An unresolved data folder is the empty string. Without this check the path would become
  // "/command-grants-v1", at the root of the file system.
  if (env.command.local_data.empty()) return core::fail(std::string(kStorageUnavailable));
  const std::string grants_folder = env.command.local_data + "/command-grants-v1";
  QS_TRY(terminal_grant_store::owned_directory(grants_folder));
  // Everything is captured by value because the work runs on another thread. Unset seams fall back
  // to the platform credential store and the real file calls.
  auto opening = env.command.runtime.spawn_blocking(
      [service, account = *store_key, folder = grants_folder + "/" + *store_key, policy_scope,
       credentials = env.command.grant_credentials, files = env.grant_files] {
        return terminal_grant_store::GrantStore::open(
            service, account, folder, policy_scope,
            credentials ? *credentials : platform::default_credential_store(),
            files ? *files : core::posix_file_layer());
      },
      std::string(kStoreUnavailable));
  // Optional so that the store can be released before the process runs, while this function is
  // still active.
  std::optional<terminal_grant_store::GrantStore> store(QS_TRY(opening.join()));

  const rg::ExpectedRunbookGrant again = QS_TRY(first.expected_review(w.scope));
  const std::uint64_t verified_at = QS_TRY(terminal_command_process::now());
  const grants::GrantKeys keys{.grant_roots = w.command_roots,
                               .policy_roots = w.policy_roots,
                               .policy_keys = policy.trust_keys,
                               .device_key = w.public_hex};
  // Unlike the trial above, this uses the state read from the store and the synchronised trust
  // keys. The resulting state is saved next, before a journal exists; a refused packet leaves the
  // saved state as it was.
  auto verified = rg::verify_grant(keys, store->state(), again, verified_at, saved.packet);
  if (!verified) return refuse(verified.error());
  QS_TRY(require(first.matches_grant(*verified)));
  store.emplace(QS_TRY(persist(w, std::move(*store), verified->state)));
  QS_TRY(w.current());

  // The step journal: runbook-command-grants-v1/journals/<namespace>/<grant id>.
  const std::string root = env.command.local_data + "/" + std::string(kRootName);
  const std::string journals = root + "/" + std::string(kJournalsName);
  // The levels are handled from the outside in, since each is the parent of the next. The last
  // one, named by the grant id, is left to the journal's own `open`.
  QS_TRY(terminal_grant_store::owned_directory(root));
  QS_TRY(terminal_grant_store::owned_directory(journals));
  const std::string ns = QS_TRY(journal_namespace(w.origin, w.scope, w.actor_id));
  QS_TRY(terminal_grant_store::owned_directory(journals + "/" + ns));
  core::FileLayer& files =
      env.command.journal_files ? *env.command.journal_files : core::posix_file_layer();
  const std::uint64_t opened_at = QS_TRY(terminal_command_process::now());
  dispatch::RunbookJournal record = QS_TRY(dispatch::RunbookJournal::open(
      journals + "/" + ns + "/" + selection.grant_id, *verified, first, opened_at, files));
  // The folder is named by grant and not by operation, so a new `operation_id` does not get a
  // fresh journal for the same grant. Anything but fresh ends here with a report, before a consume
  // request is made.
  if (record.resume_decision().kind != dispatch::ResumeDecision::fresh) {
    return Preparation(report(w.scope, selection, std::nullopt, kNoReplay));
  }
  QS_TRY(w.current());
  const std::uint64_t pending_at = QS_TRY(terminal_command_process::now());
  // Must come before the send: if the application stops in between, the journal on disk already
  // shows that a consumption may have taken place.
  dispatch::PendingConsumption pending = QS_TRY(record.begin_consumption(w.key, pending_at));

  // From here on the service may consume the grant: nothing is retried.
  const auto settled = [&]() -> Preparation {
    // Closing the journal is best effort. If the clock cannot be read or the write fails, the
    // uncertain report is still returned.
    if (auto at = terminal_command_process::now()) {
      (void)record.finish(journal::Outcome::unknown, std::nullopt, std::nullopt, *at);
    }
    return Preparation(report(w.scope, selection, std::nullopt, kUncertain));
  };
  if (env.before_consume) env.before_consume();
  // Nothing has been sent yet, but the pending entry is already in the journal, so this too is
  // settled as unknown and not returned as a plain error.
  if (!w.current()) return settled();
  // Copied now because building the HTTP proof consumes `pending`, while `finalise` still needs
  // both values to verify the answer.
  const std::string request_id = pending.request_id;
  const std::string request_digest = pending.request_digest;
  dispatch::PendingConsumption held{.request_id = request_id, .request_digest = request_digest};
  // The lambda keeps an early return local: a body that cannot be built lands in `reply` like a
  // failed send. A bare QS_TRY here would leave `prepare` with a sentence and skip `settled`.
  core::Result<Value> reply = [&]() -> core::Result<Value> {
    const Value body = QS_TRY(std::move(pending).into_http_proof(w.scope, selection.grant_id));
    return env.command.client.terminal_runbook_consume(w.origin, w.path, selection.grant_id,
                                                       body, env.command.cancel);
  }();
  if (env.after_consume) env.after_consume(reply);
  const core::Status final =
      finalise(w, std::move(reply), saved, proof, first, *verified, record, held, store);
  // Released on success and failure alike, so the grant store is not held while the step runs.
  store.reset();
  if (!final) return settled();

  const std::uint64_t handed_at = QS_TRY(terminal_command_process::now());
  // The time is taken anew because the authority to dispatch may have run out since the
  // consumption was recorded. In that case the grant is spent, no process starts, and the report
  // says the authority expired.
  auto execution = std::move(record).into_execution(handed_at);
  if (!execution) return Preparation(report(w.scope, selection, std::nullopt, kDispatchExpired));
  return Preparation(Ready{std::move(*execution)});
}

}  // namespace

core::Result<Value> terminal_runbook_execute(const ExecuteEnv& env, broker::Broker& broker,
                                             std::string_view window_label,
                                             std::string_view origin, const Scope& scope,
                                             const Selection& selection) {
  if (window_label != "main") return refuse("window");
  QS_TRY(selection.check());
  (void)QS_TRY(scope.path());
  const KeyMap command_roots =
      QS_TRY(env.command.command_roots ? broker::roots(*env.command.command_roots)
                                       : broker::roots());
  const KeyMap policy_roots = QS_TRY(terminal_distribution::roots());
  // Read before the identity and compared after it, so that one account's device identity is never
  // paired with another account's generation.
  const std::uint64_t generation = env.command.client.account_generation();
  terminal_identity::DeviceIdentity device =
      QS_TRY(terminal_identity::existing_identity(env.source.identity, origin, scope));
  if (env.command.client.account_generation() != generation) return refuse("generation");
  std::string key = QS_TRY(source_job_key(origin, scope, device.owner_id, selection.operation_id));
  // Held until this function returns, which covers the preparation and the process. Cancelling
  // finds the job by the same key.
  broker::Lease lease = QS_TRY(broker.start(std::move(key)));

  Work w{.env = env,
         .origin = std::string(origin),
         .actor_id = device.owner_id,
         .generation = generation,
         .scope = scope,
         .selection = selection,
         .key = device.key,
         .lease = lease,
         .command_roots = command_roots,
         .policy_roots = policy_roots};
  Preparation preparation = QS_TRY(prepare(w));
  if (auto* settled = std::get_if<Value>(&preparation)) {
    return uncertain_response(std::move(*settled));
  }
  dispatch::RunbookExecution execution = std::move(std::get<Ready>(preparation).execution);
  // Copied before the execution moves into the worker, because the report for a failed run has to
  // name the consumption.
  const std::string consumption_id = execution.consumption_id;

  struct Ran {
    core::Result<runbook_outcome::RunbookProcessResult> result;
  };
  // The worker gets the lease's cancel flag and the live generation counter with its expected
  // value, so a cancel request or an account change can reach a step that has already started.
  auto run = env.command.runtime.spawn_blocking(
      [execution = std::move(execution), key = std::move(device.key), operation = selection.operation_id,
       cancel = lease.cancel(), counter = env.command.client.generation_handle(), generation,
       options = env.command.execute]() mutable {
        return Ran{terminal_command_process::execute_runbook(std::move(execution), key, operation,
                                                             cancel, counter, generation,
                                                             options)};
      },
      "Runbook process worker stopped.");
  auto ran = run.join();
  // Tested before the result is looked at, so the output of one account's step is not returned
  // after another has signed in.
  if (env.command.client.account_generation() != generation) return refuse("generation_after_run");
  // A stopped worker and a failed run are treated alike: the step may have run in part, so the
  // caller gets an uncertain report, not an error that would invite a retry.
  if (!ran || !ran->result) {
    return uncertain_response(report(scope, selection, consumption_id, kDispatchUncertain));
  }
  return std::move(*ran->result).into_response();
}

// Works without the device identity: the user id comes from the service. The key matches the
// running job only if that id equals the `owner_id` with which the execution built its own.
core::Result<Value> terminal_runbook_cancel(desktop_api::DesktopApiClient& client,
                                            const core::CancelFlag* cancel,
                                            broker::Broker& broker, std::string_view window_label,
                                            std::string_view origin, const Scope& scope,
                                            std::string_view operation_id) {
  if (window_label != "main") return refuse("window");
  if (!auth::uuid(operation_id)) return refuse("operation_id");
  (void)QS_TRY(scope.path());
  const std::uint64_t generation = client.account_generation();
  // Bounded like every other runbook read of the signed-in user.
  const Value me = QS_TRY(client.terminal_json_limited(origin, "/api/auth/me", kRecordLimit, cancel));
  const Value& user_id = core::json::member(core::json::member(me, "user"), "id");
  if (!user_id.is_string()) return refuse("user");
  // The user id was fetched over the network; if the account changed meanwhile, it may belong to a
  // different user than the one now signed in.
  if (client.account_generation() != generation) return refuse("generation");
  const std::string key =
      QS_TRY(source_job_key(origin, scope, user_id.get<std::string>(), operation_id));
  // With no error the request was accepted, and the report below is built only then.
  QS_TRY(broker.cancel(key));
  Value out = Value::object();
  out["schema_version"] = 1;
  out["kind"] = "terminal_runbook_cancel_report";
  out["operation_id"] = std::string(operation_id);
  // Says that the flag was raised, not that the process has stopped. The next member states that
  // no effect of the step is claimed to be undone.
  out["cancel_requested"] = true;
  out["rollback_claimed"] = false;
  return out;
}

}  // namespace terminal_runbook_broker
