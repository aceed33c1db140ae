// `terminal_command_sync_audit`: the device check, then a bounded walk over the account's
// journals in grant-id order, sending each journal's undelivered observations one at a time.
#include <dirent.h>
#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <vector>

#include "commands/terminal_command_audit.h"
#include "commands/terminal_grant_store.h"
#include "platform/locks.h"
#include "platform/private_files.h"

namespace terminal_command_audit {

namespace {

namespace j = terminal_command_journal;

constexpr std::string_view kInvalidCall = "Invalid device audit delivery.";
constexpr std::string_view kDeviceAuthority = "Device authority unavailable.";
constexpr std::string_view kDeviceMismatch =
    "The active enrolled device does not match this application.";
constexpr std::string_view kIdentityChanged =
    "Application identity changed; reconcile metadata delivery.";
constexpr std::string_view kHistoryUnavailable = "Audit history unavailable.";
constexpr std::string_view kActive = "Audit metadata delivery is already active.";
constexpr std::string_view kScanIncomplete = "Audit history scan could not be completed.";
constexpr std::string_view kCapacity =
    "Audit directory capacity exceeded. Reconciliation is required.";
// Put in front of the canonical text before signing, so a signature made here covers this domain
// as well and cannot stand for the same JSON signed under another prefix.
constexpr std::string_view kSignedDomain = "orvex-device-command-audit-v1";

// Drops each trailing slash, so "a", "a/" and "a//" hash to the same journal folder; an origin
// made only of slashes becomes empty.
std::string_view trim_origin(std::string_view origin) {
  while (!origin.empty() && origin.back() == '/') origin.remove_suffix(1);
  return origin;
}

// Tallies for one call. A journal skipped because it belongs to another device or account appears
// in none of the counters.
struct Run {
  std::uint32_t delivered = 0;
  std::uint32_t duplicates = 0;
  std::uint32_t quarantined = 0;
  std::uint32_t integrity_errors = 0;
  bool more = false;
  // The last grant id the walk is done with. It starts as the caller's own cursor and stays behind
  // a journal that was only partly sent, so the next call opens that journal again.
  std::optional<std::string> cursor;

  // Only delivered and duplicate answers use up the budget; quarantines and integrity errors do
  // not.
  bool full() const { return delivered + duplicates >= kMaxAcknowledgements; }
};

Value result_of(const Run& run, const terminal_identity::Scope& scope, std::string_view actor,
                std::string_view device_id) {
  Value v = Value::object();
  v["schema_version"] = 1;
  v["tenant_id"] = scope.tenant_id;
  v["workspace_id"] = scope.workspace_id;
  v["actor_id"] = actor;
  v["device_id"] = device_id;
  v["delivered"] = run.delivered;
  v["duplicates"] = run.duplicates;
  v["quarantined_streams"] = run.quarantined;
  v["integrity_errors"] = run.integrity_errors;
  v["more"] = run.more;
  // With `more` set this can still be null: when the call began without a cursor and the budget
  // ran out inside the first journal, the next call has to start from the beginning again.
  v["next_grant_id"] = run.more && run.cursor ? Value(*run.cursor) : Value(nullptr);
  // Both flags are fixed: delivering metadata gives no leave to run a command again and says
  // nothing about how its process ended.
  v["execution_retry_authorized"] = false;
  v["process_outcome_attested"] = false;
  return v;
}

// A member that is not a string counts as a mismatch, so `get_ref` is reached only for strings and
// cannot throw on a reply of the wrong shape.
bool text_is(const Value& object, std::string_view key, std::string_view expected) {
  const Value& v = core::json::member(object, key);
  return v.is_string() && v.get_ref<const std::string&>() == expected;
}

// Every name in the folder (at most kMaxEntries + 1 of them), or a sentence.
core::Result<std::vector<std::string>> list_folder(const std::string& folder) {
  // O_NOFOLLOW refuses a symbolic link as the last path component, and the listing below reads
  // through this same descriptor instead of resolving the path again.
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return core::fail(std::string(kHistoryUnavailable));
  // On success the stream owns the descriptor and `closedir` closes both; on failure `fdopendir`
  // leaves it open, hence the explicit close below.
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(fd), ::closedir);
  if (!dir) {
    ::close(fd);
    return core::fail(std::string(kHistoryUnavailable));
  }
  std::vector<std::string> names;
  // Stopping one name past the limit lets the caller tell a full folder from an overfull one
  // without reading the rest.
  while (names.size() <= kMaxEntries) {
    // `readdir` returns null both at the end and on an error, and only an error sets errno, so it
    // must be cleared before each call.
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) {
      if (errno != 0) return core::fail(std::string(kScanIncomplete));
      break;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    // The name is copied because the next `readdir` may overwrite the entry it points into.
    names.emplace_back(name);
  }
  return names;
}

}  // namespace

// The exact text that is signed: domain, newline, canonical JSON. An observation that cannot be
// put in canonical form within the bound is an error, so nothing is signed for it.
core::Result<std::string> signed_text(const Value& observation) {
  auto text = QS_TRY(terminal_identity::canonical_limited(observation, j::kCanonicalBound));
  return std::string(kSignedDomain) + "\n" + text;
}

// Preparation uses this same function to place its journals, so a change to the key's parts or
// their order would make the audit walk look in a different folder. Hashing an array keeps the
// parts apart: "ab","c" and "a","bc" give different keys.
core::Result<std::filesystem::path> journal_scope_folder(const std::filesystem::path& data_folder,
                                                         std::string_view origin,
                                                         std::string_view user_id,
                                                         const terminal_identity::Scope& scope) {
  Value key = Value::array();
  key.push_back(std::string(trim_origin(origin)));
  key.push_back(std::string(user_id));
  key.push_back(scope.to_json());
  const auto digest = QS_TRY(hash(key));
  return data_folder / "command-grants-v1" / "journals" / digest;
}

core::Result<Value> terminal_command_sync_audit(const AuditEnv& env, std::string_view window_label,
                                                std::string_view origin,
                                                const terminal_identity::Scope& scope,
                                                std::string_view device_id,
                                                const std::optional<std::string>& after_grant_id) {
  if (window_label != "main" || !uuid(device_id) || (after_grant_id && !uuid(*after_grant_id)))
    return core::fail(std::string(kInvalidCall));
  const std::string scope_path = QS_TRY(scope.path());
  auto& client = env.identity.client;
  // Taken before the first request, so `current` notices an account change at any later point of
  // the call.
  const std::uint64_t generation = client.account_generation();
  const auto current = [&]() -> core::Status {
    if (client.account_generation() != generation) return core::fail(std::string(kIdentityChanged));
    return {};
  };

  const auto identity = QS_TRY(terminal_identity::existing_identity(env.identity, origin, scope));
  const std::string public_key = terminal_identity::public_key_text(identity.key);
  const Value answer = QS_TRY(
      client.terminal_json_limited(origin, scope_path + "/devices", kDeviceListBound, env.cancel));
  const Value& devices = core::json::member(answer, "devices");
  if (!devices.is_array()) return core::fail(std::string(kDeviceAuthority));
  // All six members must agree, and the count must be exactly one: two matching entries are
  // refused just like none.
  const auto matching = std::ranges::count_if(devices, [&](const Value& d) {
    return text_is(d, "public_key", public_key) && text_is(d, "owner_id", identity.owner_id) &&
           text_is(d, "device_id", device_id) && text_is(d, "tenant_id", scope.tenant_id) &&
           text_is(d, "workspace_id", scope.workspace_id) && text_is(d, "status", "active");
  });
  if (matching != 1) return core::fail(std::string(kDeviceMismatch));
  QS_TRY(current());

  if (!env.data_folder) return core::fail(std::string(kHistoryUnavailable));
  auto data_folder = env.data_folder();
  if (!data_folder) return core::fail(std::string(kHistoryUnavailable));
  const std::string folder =
      QS_TRY(journal_scope_folder(*data_folder, origin, identity.owner_id, scope)).string();

  Run run;
  run.cursor = after_grant_id;
  // No folder means no journal to send for this scope, which is a success with zero counts. Any
  // other error goes on to `owned_directory`.
  auto present = platform::status(folder, platform::Follow::no);
  if (!present && present.error() == ENOENT)
    return result_of(run, scope, identity.owner_id, device_id);
  QS_TRY(terminal_grant_store::owned_directory(folder));

  const std::string lock_path = folder + "/audit-sync.lock";
  auto lock_file = j::open_file(lock_path, true, true);
  // Reached only when the first open fails; the error of this second attempt is the one returned.
  if (!lock_file) lock_file = QS_TRY(j::open_file(lock_path, false, true));
  // Held until the function returns, so the listing, the sends and the saved delivery states
  // belong to one pass. A second call does not wait but gets the "already active" sentence.
  auto lock = platform::try_lock(std::move(*lock_file));
  if (!lock) return core::fail(std::string(kActive));

  auto names = QS_TRY(list_folder(folder));
  // The limit counts every name in the folder, including the lock file and names that are not
  // grant ids.
  if (names.size() > kMaxEntries) return core::fail(std::string(kCapacity));
  std::vector<std::string> candidates;
  // The comparison is strict, so the journal named by the cursor is not visited again. The uuid
  // test also drops the lock file.
  for (auto& name : names)
    if (uuid(name) && (!after_grant_id || name > *after_grant_id)) candidates.push_back(name);
  // `readdir` promises no order, and the cursor only works if each id left for later sorts after
  // those already visited.
  std::ranges::sort(candidates);
  if (candidates.size() > kMaxJournals) {
    run.more = true;
    candidates.resize(kMaxJournals);
  }

  for (const auto& grant : candidates) {
    // Checked before the journal is opened, so the cursor still names the journal before this one.
    if (run.full()) {
      run.more = true;
      break;
    }
    const std::string journal = folder + "/" + grant;
    auto observations = j::audit_events(journal);
    if (!observations) {
      // The cursor moves past an unreadable journal, so it cannot hold up those behind it.
      ++run.integrity_errors;
      run.cursor = grant;
      continue;
    }
    const Value& binding = core::json::member(observations->front(), "binding");
    // The first observation's binding decides for the whole journal. One that belongs to another
    // device, user or scope is passed over uncounted.
    if (!text_is(binding, "device_id", device_id) ||
        !text_is(binding, "requester_id", identity.owner_id) ||
        !text_is(binding, "tenant_id", scope.tenant_id) ||
        !text_is(binding, "workspace_id", scope.workspace_id)) {
      run.cursor = grant;
      continue;
    }
    auto state = delivery(journal, *observations);
    if (!state) {
      ++run.integrity_errors;
      run.cursor = grant;
      continue;
    }
    // A journal quarantined by an earlier call is counted again in each pass that meets it, but
    // nothing more is sent from it.
    if (state->quarantined) {
      ++run.quarantined;
      run.cursor = grant;
      continue;
    }
    bool quarantined_now = false;
    // The number already acknowledged is also the index of the next one: with 3 of 5 delivered,
    // indexes 3 and 4 are sent.
    for (std::size_t i = state->delivered_sequence; i < observations->size(); ++i) {
      if (run.full()) {
        run.more = true;
        break;
      }
      QS_TRY(current());
      const Value& observation = (*observations)[i];
      const std::string text = QS_TRY(signed_text(observation));
      const std::string signature = terminal_identity::sign_text(identity.key, text);
      Value body = Value::object();
      body["observation"] = observation;
      body["signature"] = signature;
      const Value reply =
          QS_TRY(client.terminal_json_inner(origin, scope_path + "/audit/device-observations",
                                            kAnswerBound, std::move(body), env.cancel));
      // The account may have changed while the request was under way; then the reply is not
      // applied to the journal's state.
      QS_TRY(current());
      const bool duplicate = text_is(reply, "status", "duplicate");
      auto next = QS_TRY(acknowledge(*state, observation, reply, public_key, signature));
      // The new state is saved before it replaces the one in memory. If saving fails the call ends
      // with an error, and the stored state does not claim an acknowledgement that was never
      // written.
      QS_TRY(persist(journal, next, *observations, *env.files));
      *state = std::move(next);
      if (state->quarantined) {
        ++run.quarantined;
        run.cursor = grant;
        quarantined_now = true;
        break;
      }
      if (duplicate)
        ++run.duplicates;
      else
        ++run.delivered;
    }
    // Moves on only when the journal is fully sent. If the budget ends at 4 of 5, the cursor stays
    // on the previous grant and the next call resumes here at index 4.
    if (!quarantined_now && state->delivered_sequence == observations->size()) run.cursor = grant;
  }
  return result_of(run, scope, identity.owner_id, device_id);
}

}  // namespace terminal_command_audit
