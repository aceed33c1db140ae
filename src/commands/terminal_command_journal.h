// The per-command journal: which grant a command runs under (Binding, and for a runbook step its
// RunbookContext), the hash-chained events of its life (received, consume_pending, consumed,
// dispatch_boundary, started, finished), the one rulebook every stored state obeys
// (State::validate), the durable store with its phase operations, and the observations that
// leave it (history, command audit, runbook audit).
//
//   auto journal = QS_TRY(Journal::open_context(folder, binding, std::nullopt, now));
//   QS_TRY(journal.begin_consumption(request_id, request_digest, now));
//   ...                                     // send the consume request
//   QS_TRY(journal.record_consumption(consumption, now));
//
// On disk a journal is the folder's "current.json": the canonical JSON of its State, at most
// 32,768 bytes. Every change commits the whole state through "pending.json"; a leftover
// "pending.json" means a commit was interrupted and the journal then refuses to be opened for
// work or read until someone reconciles it.
//
// JSON forms. Binding, RunbookContext and Source: every member always written. EventData: all
// eleven keys always written, an absent value as null (the hash covers those nulls). State:
// "runbook" written only when a context is present; read as absent when missing or null.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/fd.h"
#include "core/file_layer.h"
#include "core/json.h"
#include "core/result.h"
#include "platform/locks.h"
#include "policy/model.h"
#include "policy/runbook_grants.h"

namespace terminal_runbook_dispatch {
struct RunbookExecution;
}

namespace terminal_command_journal {

using core::json::Value;
namespace runbook_grants = orvex_terminal_policy::runbook_grants;
using GrantEnvelope = orvex_terminal_policy::model::Envelope;
using RunbookGrant = runbook_grants::Grant;

inline constexpr std::size_t kStateBound = 32'768;
inline constexpr std::size_t kCanonicalBound = 65'536;
inline constexpr std::uint64_t kSafeTimeLimit = 9'007'199'254'740'992ULL;  // 2^53

// ---- Text shapes ------------------------------------------------------------------------------

// 1 to 128 bytes of ASCII letters, digits, ".", "_", ":" or "-".
[[nodiscard]] bool identifier_text(std::string_view text);
// Canonical UUID text: parses as a UUID and equals its lowercase hyphenated rendering.
[[nodiscard]] bool uuid_id(std::string_view text);
// Exactly `length` characters, each 0-9 or a-f.
[[nodiscard]] bool lower_hex(std::string_view text, std::size_t length);
[[nodiscard]] inline bool digest_text(std::string_view text) { return lower_hex(text, 64); }

// ---- Binding and runbook context --------------------------------------------------------------

// The identity and validity window of the one verified grant a journal belongs to.
struct Binding {
  std::string tenant_id;
  std::string workspace_id;
  std::string requester_id;
  std::string device_id;
  std::string grant_id;
  std::string nonce;
  std::string grant_digest;
  std::string review_digest;
  std::string command_digest;
  std::string issuer_key_id;
  std::string grant_signature;
  std::uint64_t issued_at = 0;
  std::uint64_t expires_at = 0;

  // Object or 13-element array; only the types are checked. The refusal is not a sentence.
  [[nodiscard]] static core::Result<Binding> read(const Value& value);
  Value to_json() const;
  // "Command journal binding invalid." at the first rule that fails.
  [[nodiscard]] core::Status validate() const;

  bool operator==(const Binding&) const = default;
};

struct RunbookContext {
  std::uint32_t schema_version = 1;
  std::string kind = "terminal_runbook_dispatch_context";
  std::string proposal_id;
  std::string session_id;
  runbook_grants::Source source;
  std::string source_state_digest;
  std::string conditions_digest;
  std::string authority_digest;
  std::string original_request_id;
  std::string original_request_digest;
  std::uint64_t original_issued_at = 0;
  std::string device_public_hex;

  [[nodiscard]] static core::Result<RunbookContext> read(const Value& value);
  Value to_json() const;
  // "Runbook journal source context invalid." at the first rule that fails; `issued_at` and
  // `expires_at` are the journal binding's.
  [[nodiscard]] core::Status validate(std::uint64_t issued_at, std::uint64_t expires_at) const;

  bool operator==(const RunbookContext&) const = default;
};

// The binding of a verified runbook grant with its digest and envelope.
[[nodiscard]] Binding binding_of(const RunbookGrant& grant, std::string_view grant_digest,
                                 const GrantEnvelope& envelope);
// The runbook context of a verified runbook grant; `request_issued_at` is the issue time of the
// saved device-signed request that asked for it.
[[nodiscard]] RunbookContext context_of(const RunbookGrant& grant,
                                        std::uint64_t request_issued_at,
                                        std::string_view device_public_hex);

// ---- Events and state -------------------------------------------------------------------------

enum class Phase : std::uint8_t {
  received,
  consume_pending,
  consumed,
  dispatch_boundary,
  started,
  finished,
};
enum class Outcome : std::uint8_t { succeeded, failed, timed_out, cancelled, unknown };

[[nodiscard]] std::string_view phase_name(Phase phase);
[[nodiscard]] std::string_view outcome_name(Outcome outcome);
// The plain name, or an object whose only key is the name with a null value.
[[nodiscard]] core::Result<Phase> read_phase(const Value& value);
[[nodiscard]] core::Result<Outcome> read_outcome(const Value& value);
// `"outcome":"timed_out"` for a compact JSON text under construction (the command report).
void write_outcome_field(std::string& out, Outcome outcome);

struct Consumption {
  std::string request_id;
  std::string request_digest;
  std::string consumption_id;
  std::string receipt_digest;
  std::uint64_t dispatch_deadline = 0;

  [[nodiscard]] static core::Result<Consumption> read(const Value& value);
  Value to_json() const;
  bool operator==(const Consumption&) const = default;
};

struct EventData {
  std::uint64_t sequence = 0;
  std::optional<std::string> previous_hash;
  Phase phase = Phase::received;
  std::uint64_t at = 0;
  std::optional<std::string> request_id;
  std::optional<std::string> request_digest;
  std::optional<Consumption> consumption;
  std::optional<std::uint32_t> process_id;
  std::optional<Outcome> outcome;
  std::optional<std::int32_t> exit_code;
  std::optional<std::string> output_digest;

  [[nodiscard]] static core::Result<EventData> read(const Value& value);
  Value to_json() const;  // all eleven keys, nulls included
  bool operator==(const EventData&) const = default;
};

struct Event {
  EventData data;
  std::string hash;

  [[nodiscard]] static core::Result<Event> read(const Value& value);
  Value to_json() const;
  bool operator==(const Event&) const = default;
};

struct State {
  std::uint32_t schema_version = 1;
  Binding binding;
  std::optional<RunbookContext> runbook;
  std::vector<Event> events;

  [[nodiscard]] static core::Result<State> read(const Value& value);
  [[nodiscard]] static core::Result<State> read_text(std::string_view text);
  Value to_json() const;  // "runbook" only when present
  // The first failing rule's sentence. `data_digests`, when given, are the journal hashes of the
  // events' data as received (one per event), which a reader that wrote each data back and
  // found it equal to what it read holds already; they stand for hashing each data again.
  [[nodiscard]] core::Status validate(std::span<const std::string> data_digests = {}) const;

  bool operator==(const State&) const = default;
};

// The journal hash: SHA-256 (lowercase hex) of the canonical text (bound 64 KiB) of a value.
[[nodiscard]] core::Result<std::string> hash(const Value& value);
[[nodiscard]] core::Result<std::string> hash(const EventData& data);

// The canonical text a journal file must hold exactly, or the first refusal.
[[nodiscard]] core::Result<std::string> canonical_state(const State& state);

// ---- Files ------------------------------------------------------------------------------------

// The one opener of journal-side files: no final link followed, close-on-exec, created 0600
// (exclusively) with `create_new`; must be a regular private file of the effective user.
// "Command journal file unavailable.", "Command journal file invalid." or
// "Command journal permissions invalid.".
[[nodiscard]] core::Result<core::UniqueFd> open_file(const std::string& path, bool create_new,
                                                     bool write);
[[nodiscard]] core::Result<core::UniqueFd> open_file_at(int dir, const std::string& name,
                                                        bool create_new, bool write);

// Validates and commits a state as "current.json" through "pending.json". With `dir` >= 0 the
// names resolve in that held folder; otherwise in `folder`.
[[nodiscard]] core::Status durable_write(const std::string& folder, const State& state,
                                         core::FileLayer& files = core::posix_file_layer(),
                                         int dir = -1);
// Where a failure of `durable_write` left the disk: `committed` is true when the new state is
// in place (only the folder flush failed).
struct WriteOutcome {
  core::Status status;
  bool committed = false;
};
[[nodiscard]] WriteOutcome durable_write_detailed(const std::string& folder, const State& state,
                                                  core::FileLayer& files, int dir);

// The committed, validated state of a journal folder. Takes no lock.
[[nodiscard]] core::Result<State> read_state(const std::string& folder);

// ---- The open journal -------------------------------------------------------------------------

class Journal {
 public:
  Journal(Journal&&) noexcept = default;
  Journal& operator=(Journal&&) noexcept = default;
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;

  // Creates the journal (first event received at `now`) or reopens the existing one, under the
  // exclusive lock of "journal.lock". `files` is the seam of the crash tests.
  [[nodiscard]] static core::Result<Journal> open_context(
      const std::string& folder, Binding binding, std::optional<RunbookContext> runbook,
      std::uint64_t now, core::FileLayer& files = core::posix_file_layer());
  // The journal of a runbook step under a verified runbook grant; `request_issued_at` is the
  // issue time of the saved device-signed request that asked for the grant.
  [[nodiscard]] static core::Result<Journal> open_runbook(
      const std::string& folder, const runbook_grants::VerifiedGrant& verified,
      std::uint64_t request_issued_at, std::uint64_t now,
      core::FileLayer& files = core::posix_file_layer());

  [[nodiscard]] core::Status begin_consumption(std::string_view request_id,
                                               std::string_view request_digest,
                                               std::uint64_t at);
  [[nodiscard]] core::Status record_consumption(const Consumption& consumption,
                                                std::uint64_t at);
  [[nodiscard]] core::Status record_dispatch_boundary(std::uint64_t at);
  [[nodiscard]] core::Status record_started(std::uint32_t process_id, std::uint64_t at);
  [[nodiscard]] core::Status finish(Outcome outcome, std::optional<std::int32_t> exit_code,
                                    std::optional<std::string> output_digest, std::uint64_t at);

  // The runbook event observations of a finished runbook journal.
  [[nodiscard]] core::Result<std::vector<Value>> runbook_process_events() const;
  // Keeps the signed process proof of `result` ("process_proof") beside this journal, once:
  // the journal must be the execution's own, complete with six events, and the proof must
  // name them, the execution's preparation time and its policy request's digest.
  [[nodiscard]] core::Status retain_runbook_process_result(
      const terminal_runbook_dispatch::RunbookExecution& execution, const Value& result,
      const std::atomic<std::uint64_t>& generation, std::uint64_t expected,
      core::FileLayer& files = core::posix_file_layer());

  const State& state() const { return state_; }
  const std::string& folder() const { return folder_; }
  int directory_fd() const { return directory_.get(); }
  bool live() const { return live_; }
  // The file calls the journal commits through.
  core::FileLayer& files() const { return *files_; }

 private:
  Journal(std::string folder, State state, core::UniqueFd directory, platform::FileLock lock,
          core::FileLayer& files)
      : folder_(std::move(folder)),
        state_(std::move(state)),
        directory_(std::move(directory)),
        lock_(std::move(lock)),
        files_(&files) {}
  [[nodiscard]] core::Status append(EventData data);

  std::string folder_;
  State state_;
  core::UniqueFd directory_;
  platform::FileLock lock_;
  core::FileLayer* files_;
  bool live_ = false;
};

// ---- History observation ----------------------------------------------------------------------

struct Observation {
  Binding binding;
  Phase phase = Phase::received;
  Outcome outcome = Outcome::unknown;
  std::uint64_t last_observed_at = 0;
  bool process_started = false;
  std::optional<std::int32_t> exit_code;
  std::optional<std::string> output_digest;
  bool retry_authorized = false;

  Value to_json() const;
};

[[nodiscard]] core::Result<Observation> observe(const std::string& folder);

// ---- Command audit observations ---------------------------------------------------------------

// {schema_version 1, kind "device_command_observation", binding, data, hash} per event.
[[nodiscard]] core::Result<std::vector<Value>> audit_events(const std::string& folder);
[[nodiscard]] std::vector<Value> audit_observations_of(const State& state);
// The observations of one journal as taken back out of the audit trail.
[[nodiscard]] core::Status validate_audit_observations(std::span<const Value> observations);
// {data, hash} copied from an observation (a missing member as null).
[[nodiscard]] Value json_value_event(const Value& observation);

// ---- Runbook observations ---------------------------------------------------------------------

[[nodiscard]] core::Status check_runbook_state_binding(const State& state,
                                                       const RunbookGrant& grant,
                                                       std::string_view grant_digest,
                                                       const GrantEnvelope& envelope);
[[nodiscard]] core::Result<std::vector<Value>> runbook_audit_events(
    const std::string& folder, const RunbookGrant& grant, std::string_view grant_digest,
    const GrantEnvelope& envelope);
[[nodiscard]] core::Result<Value> observe_runbook(const std::string& folder,
                                                  const RunbookGrant& grant,
                                                  std::string_view grant_digest,
                                                  const GrantEnvelope& envelope);
// The same two over a journal state already read (from its file's bytes).
[[nodiscard]] core::Result<std::vector<Value>> runbook_audit_events(
    const State& state, const RunbookGrant& grant, std::string_view grant_digest,
    const GrantEnvelope& envelope);
[[nodiscard]] core::Result<Value> observe_runbook(const State& state, const RunbookGrant& grant,
                                                  std::string_view grant_digest,
                                                  const GrantEnvelope& envelope);
[[nodiscard]] std::vector<Value> runbook_observations_of(const State& state);
[[nodiscard]] core::Result<State> runbook_observation_state(std::span<const Value> list);
// The same for a caller that holds the canonical text of each observation's data (`data_texts`,
// one per observation, in order): the event hashes are checked against the digests of those
// texts, without writing the data again.
[[nodiscard]] core::Result<State> runbook_observation_state(
    std::span<const Value> list, std::span<const std::string_view> data_texts);
[[nodiscard]] core::Status validate_runbook_audit_observations(std::span<const Value> list);

}  // namespace terminal_command_journal
