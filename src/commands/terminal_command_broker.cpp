/*
 * Keeps a registry of running command work under derived keys, and answers the history and cancel
 * commands. Work enters through `start`, which shares one atomic flag between the registry entry
 * and the returned lease; `cancel` and `close_all` raise that flag, `current` reads it between
 * steps, and dropping the lease frees the key. The two commands first ask the service who is
 * signed in, then use that user id in a digest that names either the job or the journal folder.
 * History then scans local journals on the blocking pool and shapes the result, while cancel only
 * touches the registry.
 */
#include "commands/terminal_command_broker.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

#include "commands/commands_config.h"
#include "commands/terminal_grant_store.h"
#include "core/record.h"
#include "core/uuid.h"
#include "policy/canonical.h"

namespace terminal_command_broker {

using Value = core::json::Value;

Lease::~Lease() { reset(); }

// A moved-from lease has a null broker and returns at once, so one registration is released once
// however often the lease moves. The flag goes up before the key is freed, so anyone still holding
// it sees the end before a new `start` can take the same key.
void Lease::reset() {
  if (broker_ == nullptr) return;
  cancel_->store(true, std::memory_order_release);
  std::exchange(broker_, nullptr)->release(key_);
}

Lease& Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    // Must run before the members are overwritten: it releases the old registration using the old
    // `key_` and `cancel_`.
    reset();
    key_ = std::move(other.key_);
    broker_ = std::exchange(other.broker_, nullptr);
    cancel_ = std::move(other.cancel_);
  }
  return *this;
}

core::Result<Lease> Broker::start(std::string key) {
  auto jobs = QS_TRY(jobs_.lock(kUnavailable));
  // All three refusals are decided under the registry lock, so two calls with the same key cannot
  // both pass, and a 17th entry is refused while 16 are live.
  if (closing_.load(std::memory_order_acquire) || jobs->size() >= kCapacity ||
      jobs->contains(key)) {
    return core::fail(std::string(kBusy));
  }
  auto flag = std::make_shared<std::atomic<bool>>(false);
  // The map gets its own copy of the key and a second owner of the flag, so `cancel` and the lease
  // holder act on the same atomic.
  jobs->emplace(key, flag);
  return Lease(std::move(key), *this, std::move(flag));
}

core::Status Broker::cancel(std::string_view key) {
  auto jobs = QS_TRY(jobs_.lock(kUnavailable));
  const auto it = jobs->find(std::string(key));
  if (it == jobs->end()) return core::fail(std::string(kNoMatch));
  // The entry is left in place, so the key stays busy until the work really stops, and a repeated
  // cancel before then succeeds too.
  it->second->store(true, std::memory_order_release);
  return {};
}

void Broker::close_all() {
  // The flag goes up before the lock, so no start can slip in while the flags are raised.
  closing_.store(true, std::memory_order_release);
  auto jobs = jobs_.lock_unless_broken();
  // With a broken lock the single flags stay untouched, but `closing_` is already up, so `current`
  // still refuses to go on.
  if (!jobs) return;
  for (auto& [key, flag] : **jobs) flag->store(true, std::memory_order_release);
}

std::size_t Broker::size() const {
  auto jobs = jobs_.lock_even_if_broken();
  return jobs->size();
}

void Broker::poison_for_testing() {
  try {
    auto jobs = jobs_.lock_even_if_broken();
    // Thrown while the guard is alive, so the lock is given up during unwinding rather than by a
    // normal return.
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
}

void Broker::release(const std::string& key) {
  // A registry whose lock a failed holder left keeps the entry: its key stays refused.
  auto jobs = jobs_.lock_unless_broken();
  if (!jobs) return;
  (*jobs)->erase(key);
}
// `terminal_command_cancel` rebuilds this key from the same four parts, so work that it should
// find must be registered with the signed-in user's id as `identity`. Trailing slashes are all
// dropped, so an origin ending in "//" gives the same key as one without.
core::Result<std::string> job_key(std::string_view origin, const terminal_identity::Scope& scope,
                                  std::string_view identity, std::string_view operation) {
  while (!origin.empty() && origin.back() == '/') origin.remove_suffix(1);
  Value scope_value = Value::object();
  scope_value["tenant_id"] = scope.tenant_id;
  scope_value["workspace_id"] = scope.workspace_id;
  // An array keeps the parts apart: "ab" with "c" and "a" with "bc" give different texts, which
  // plain joining would not.
  const Value parts = Value::array(
      {std::string(origin), scope_value, std::string(identity), std::string(operation)});
  auto digest = orvex_terminal_policy::canonical::digest(parts);
  if (!digest) return core::fail("Invalid command scope.");
  return std::move(*digest);
}

// The lease must still own its registration, because `broker()` dereferences a pointer that a move
// sets to null. The result holds only for the moment of the call, so it has to be repeated after
// each wait.
core::Status current(const Lease& lease, const std::atomic<std::uint64_t>& account_generation,
                     std::uint64_t generation) {
  if (lease.broker().closing() || lease.cancel()->load(std::memory_order_acquire) ||
      account_generation.load(std::memory_order_acquire) != generation) {
    return core::fail(std::string(kNotCurrent));
  }
  return {};
}

core::Status current(const Lease& lease, const desktop_api::DesktopApiClient& client,
                     std::uint64_t generation) {
  return current(lease, *client.generation_handle(), generation);
}

orvex_terminal_policy::model::Scope policy_scope(const terminal_identity::Scope& scope) {
  return {.tenant_id = scope.tenant_id, .workspace_id = scope.workspace_id};
}

bool uuid(std::string_view text) { return core::is_canonical_uuid(text); }

// Checks the shape only: an object of strings with 1 to 32 entries. Key ids and key texts are
// passed on as they are.
core::Result<std::map<std::string, std::string>> roots(std::string_view text) {
  auto parsed = core::json::parse(text);
  if (!parsed || !parsed->is_object()) return core::fail(std::string(kRootsUnreadable));
  std::map<std::string, std::string> map;
  for (const auto& [key, value] : parsed->items()) {
    if (!value.is_string()) return core::fail(std::string(kRootsUnreadable));
    map.emplace(key, value.get<std::string>());
  }
  if (map.empty() || map.size() > 32) return core::fail(std::string(kRootsUnavailable));
  return map;
}

namespace {
std::mutex& roots_mutex() {
  static std::mutex m;
  return m;
}
std::optional<std::string>& roots_override() {
  static std::optional<std::string> text;
  return text;
}
}  // namespace

core::Result<std::map<std::string, std::string>> roots() {
  {
    std::lock_guard lock(roots_mutex());
    // The override is parsed while the lock is held, since another thread could replace the text.
    // The overload called here does not take the lock, so this cannot deadlock.
    if (roots_override()) return roots(*roots_override());
  }
  return roots(commands_config::kCommandSigningRoots);
}

#ifdef QUILLSPAN_TEST_SEAMS
ScopedCommandRoots::ScopedCommandRoots(std::string text) {
  std::lock_guard lock(roots_mutex());
  // The earlier override is kept for the destructor, so nested objects must end in reverse order
  // of creation.
  previous_ = std::exchange(roots_override(), std::move(text));
}
ScopedCommandRoots::~ScopedCommandRoots() {
  std::lock_guard lock(roots_mutex());
  roots_override() = std::move(previous_);
}
#endif

// Reads the fields without applying the limits on their values; those are in `check`, which has to
// be called separately.
core::Result<Selection> Selection::read(const Value& value) {
  core::record::Reader r(value, "struct Selection",
                         {"operation_id", "device_id", "proposal_id", "revision", "review_digest"});
  Selection s{.operation_id = r.string("operation_id"),
              .device_id = r.string("device_id"),
              .proposal_id = r.string("proposal_id"),
              .revision = r.u64("revision"),
              .review_digest = r.string("review_digest")};
  return r.finish(std::move(s));
}

Value Selection::to_json() const {
  Value v = Value::object();
  v["operation_id"] = operation_id;
  v["device_id"] = device_id;
  v["proposal_id"] = proposal_id;
  v["revision"] = revision;
  v["review_digest"] = review_digest;
  return v;
}

core::Status Selection::check() const {
  // Both halves are needed: an empty text contains no foreign character, so only the length test
  // refuses it.
  const bool digest_ok = review_digest.size() == 64 &&
                         review_digest.find_first_not_of("0123456789abcdef") == std::string::npos;
  if (!uuid(operation_id) || !uuid(device_id) || !uuid(proposal_id) || revision < 1 ||
      revision > 128 || !digest_ok) {
    return core::fail(std::string(kInvalidSelection));
  }
  return {};
}

Value Report::body() const {
  // Absent optionals are written as null rather than left out, so the answer has the same 15 keys
  // in every case.
  auto nullable = [](const auto& field) { return field ? Value(*field) : Value(nullptr); };
  Value v = Value::object();
  v["schema_version"] = schema_version;
  v["tenant_id"] = tenant_id;
  v["workspace_id"] = workspace_id;
  v["operation_id"] = operation_id;
  v["proposal_id"] = proposal_id;
  v["revision"] = revision;
  v["review_digest"] = review_digest;
  v["grant_id"] = grant_id;
  v["consumption_id"] = nullable(consumption_id);
  v["outcome"] = outcome;
  v["code"] = code;
  v["exit_code"] = nullable(exit_code);
  v["output_digest"] = nullable(output_digest);
  v["public_output"] = nullable(public_output);
  v["retry_authorized"] = retry_authorized;
  return v;
}

Report report(const terminal_identity::Scope& scope, const Selection& selection,
              std::string grant_id, std::optional<std::string> consumption_id,
              const terminal_command_process::ProcessResult* result, std::string_view code) {
  Report r{.tenant_id = scope.tenant_id,
           .workspace_id = scope.workspace_id,
           .operation_id = selection.operation_id,
           .proposal_id = selection.proposal_id,
           .revision = selection.revision,
           .review_digest = selection.review_digest,
           .grant_id = std::move(grant_id),
           .consumption_id = std::move(consumption_id)};
  // A given result wins and `code` is ignored. Without one the outcome is "unknown", since nothing
  // here shows whether the command ran, and the optional result fields stay empty.
  if (result) {
    r.code = result->code;
    r.outcome = std::string(terminal_command_journal::outcome_name(result->outcome));
    r.exit_code = result->exit_code;
    r.output_digest = result->output_digest;
    r.public_output = result->public_output;
  } else {
    r.code = std::string(code);
    r.outcome = "unknown";
  }
  return r;
}

namespace {

// "user" -> "id" of the signed-in identity reply. The answer is bounded like the session list
// beside it.
core::Result<std::string> signed_in_user(desktop_api::DesktopApiClient& client,
                                         std::string_view origin, const core::CancelFlag* cancel) {
  const Value me = QS_TRY(client.terminal_json_limited(origin, "/api/auth/me", 262'144, cancel));
  // Each level is tested before it is indexed, so a reply of another shape ends in the sentence
  // below instead of a failed access.
  if (me.is_object() && me.contains("user") && me["user"].is_object() &&
      me["user"].contains("id") && me["user"]["id"].is_string()) {
    return me["user"]["id"].get<std::string>();
  }
  return core::fail("Signed-in identity unavailable.");
}

}  // namespace

core::Result<std::string> journal_scope_folder(std::string_view local_data, std::string_view origin,
                                               std::string_view user_id,
                                               const terminal_identity::Scope& scope) {
  while (!origin.empty() && origin.back() == '/') origin.remove_suffix(1);
  Value scope_value = Value::object();
  scope_value["tenant_id"] = scope.tenant_id;
  scope_value["workspace_id"] = scope.workspace_id;
  const Value parts = Value::array({std::string(origin), std::string(user_id), scope_value});
  auto digest = orvex_terminal_policy::canonical::digest(parts);
  if (!digest) return core::fail("Invalid journal scope.");
  // Only the digest enters the path, never the origin or user text. An empty `local_data` would
  // make the path start at the root, so callers must rule that out first.
  return std::string(local_data) + "/command-grants-v1/journals/" + *digest;
}

core::Result<HistoryScan> scan_history(const std::string& folder, std::string_view user_id,
                                       std::string_view tenant_id, std::string_view workspace_id) {
  HistoryScan scan;
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) return scan;
  QS_TRY(terminal_grant_store::owned_directory(folder));
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return core::fail(std::string(kHistoryUnavailable));
  std::unique_ptr<DIR, int (*)(DIR*)> closer(dir, ::closedir);
  std::size_t seen = 0;
  for (;;) {
    // `readdir` returns null both at the end and on failure; only an `errno` cleared beforehand
    // tells them apart.
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      if (errno != 0) return core::fail(std::string(kHistoryUnavailable));
      break;
    }
    // Every name counts, including "." and ".." and those skipped below. 512 entries are examined;
    // reading a 513th sets `more` and stops.
    if (++seen > kHistoryEntryLimit) {
      scan.more = true;
      break;
    }
    const std::string_view name(entry->d_name);
    // Canonical UUID text is ASCII, so a name that is not UTF-8 fails here too.
    if (!uuid(name)) continue;
    auto observed = terminal_command_journal::observe(folder + "/" + std::string(name));
    if (!observed) {
      // One unreadable journal is counted and passed over, so it does not hide the others.
      ++scan.integrity_errors;
      continue;
    }
    const auto& b = observed->binding;
    // The binding stored in the journal is compared as well as the folder name. A journal of
    // another user or scope is left out without counting as an error.
    if (b.tenant_id == tenant_id && b.workspace_id == workspace_id && b.requester_id == user_id) {
      scan.observations.push_back(std::move(*observed));
    }
  }
  return scan;
}

Value history_answer(const terminal_identity::Scope& scope, std::string_view user_id,
                     HistoryScan scan) {
  // Sorting comes before the cut, so with 200 matches the 128 newest remain and `more` becomes
  // true. Equal times keep their scan order.
  std::stable_sort(
      scan.observations.begin(), scan.observations.end(),
      [](const auto& a, const auto& b) { return a.last_observed_at > b.last_observed_at; });
  if (scan.observations.size() > kHistoryResultLimit) {
    scan.more = true;
    scan.observations.resize(kHistoryResultLimit);
  }
  Value observations = Value::array();
  for (const auto& o : scan.observations) observations.push_back(o.to_json());
  Value v = Value::object();
  v["schema_version"] = 1;
  v["tenant_id"] = scope.tenant_id;
  v["workspace_id"] = scope.workspace_id;
  v["actor_id"] = std::string(user_id);
  v["observations"] = std::move(observations);
  v["more"] = scan.more;
  v["integrity_errors"] = scan.integrity_errors;
  v["server_outcome_attested"] = false;
  v["retry_authorized"] = false;
  return v;
}

core::Result<Value> terminal_command_history(const CommandEnv& env, std::string_view window_label,
                                             std::string_view origin,
                                             const terminal_identity::Scope& scope) {
  if (window_label != "main") return core::fail("Command history requires the main window.");
  (void)QS_TRY(scope.path());
  // Captured before the first request, so an account change during any of the later waits shows up
  // in the comparison at the end.
  const std::uint64_t generation = env.client.account_generation();
  const std::string user = QS_TRY(signed_in_user(env.client, origin, env.cancel));
  const std::string path = QS_TRY(scope.path());
  (void)QS_TRY(env.client.terminal_json_limited(origin, path + "/sessions", 262'144, env.cancel));
  if (env.local_data.empty()) return core::fail(std::string(kHistoryUnavailable));
  const std::string folder = QS_TRY(journal_scope_folder(env.local_data, origin, user, scope));
  // The job captures copies of its inputs because it runs on another thread.
  auto job = env.runtime.spawn_blocking(
      [folder, user, tenant = scope.tenant_id, workspace = scope.workspace_id] {
        return scan_history(folder, user, tenant, workspace);
      },
      std::string(kHistoryUnavailable));
  HistoryScan scan = QS_TRY(job.join());
  // Without this check, journals gathered for the earlier user could be returned after a switch of
  // account.
  if (env.client.account_generation() != generation) {
    return core::fail("Application identity changed.");
  }
  return history_answer(scope, user, std::move(scan));
}

core::Result<Value> terminal_command_cancel(const CommandEnv& env, Broker& broker,
                                            std::string_view window_label, std::string_view origin,
                                            const terminal_identity::Scope& scope,
                                            std::string_view operation_id) {
  if (window_label != "main" || !uuid(operation_id)) {
    return core::fail("Invalid command cancellation.");
  }
  // The user comes from the service reply and not from the caller, so a cancel reaches only work
  // registered under the signed-in user.
  const std::string user = QS_TRY(signed_in_user(env.client, origin, env.cancel));
  const std::string key = QS_TRY(job_key(origin, scope, user, operation_id));
  QS_TRY(broker.cancel(key));
  Value v = Value::object();
  v["schema_version"] = 1;
  v["operation_id"] = std::string(operation_id);
  // Says only that the flag was raised. The work may still be running, and whatever it has already
  // done is not undone.
  v["cancel_requested"] = true;
  v["rollback_claimed"] = false;
  return v;
}

}  // namespace terminal_command_broker
