// The batch controller: the service's frozen batch record and the check that makes it binding
// on this device, and the durable, event-sourced journal of one batch.
//
// A frozen entry is taken only once `FrozenEntry::verify` has proved that it is exactly the batch
// an enrolled device of the signed-in user signed, for this scope, device, batch and review
// digest. Its result is the journal's `Binding`.
//
// The journal stores actions, not states. Every action is applied to a copy of the batch engine,
// appended as a hash-chained event and written durably ("pending.json" → "current.json", then
// the folder flushed) before it takes effect; a stored journal is accepted only when it is byte
// for byte the canonical text of what it holds, and is replayed from its first event on every
// open. A journal created by `open` is live; one read from disk, or one whose write failed, is
// read-only for the rest of its life.
//
//   auto verified = QS_TRY(entry.verify(scope, actor, device_id, batch_id, review, key, now));
//   auto journal = QS_TRY(Journal::open(dir, Binding::from(verified), now));
//   auto ready = QS_TRY(journal.available(now));
//   QS_TRY(journal.commit(Action::begin_grant(ready.front(), request_id, request_digest), now));
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/file_layer.h"
#include "core/json.h"
#include "core/result.h"
#include "identity/terminal_identity.h"
#include "platform/locks.h"
#include "policy/batch.h"
#include "policy/grants.h"

namespace terminal_batch_controller {

namespace batch = orvex_terminal_policy::batch;
using Value = core::json::Value;

inline constexpr std::string_view kSigningDomain = "ueogn-pmkxraue-qmnns-jtmymmz-h2";
inline constexpr std::string_view kRequestKind = "terminal_batch_request";
inline constexpr std::string_view kReviewKind = "terminal_batch_review";
inline constexpr std::size_t kMaxRequestBytes = 64'512;
inline constexpr std::size_t kMaxRecordBytes = 65'536;
inline constexpr std::uint64_t kFreezeWindowSeconds = 120;

inline constexpr std::size_t kMaxEvents = 1024;
inline constexpr std::size_t kMaxJournalBytes = 1'048'576;

namespace sentence {
inline constexpr std::string_view kChanged =
    "The original frozen batch, device, scope or references changed. Review a new batch.";
inline constexpr std::string_view kReadOnly =
    "Recovered or interrupted batches are read-only. Review new authorization before another run.";
inline constexpr std::string_view kTransitionDenied = "Batch journal transition denied.";
inline constexpr std::string_view kCapacity = "Batch clock or durable event capacity exceeded.";
}  // namespace sentence

// Lowercase hyphenated UUID text, the form every identifier here is checked against.
[[nodiscard]] bool uuid(std::string_view text);

// ---- Frozen batch --------------------------------------------------------------------------

struct BatchRequest {
  std::uint32_t schema_version = 0;
  std::string kind;
  std::string request_id;
  std::uint64_t issued_at = 0;
  batch::Plan plan;

  // Object or positional (5 values); from text a repeated member is refused as well.
  [[nodiscard]] static core::Result<BatchRequest> read(const Value& value);
  [[nodiscard]] static core::Result<BatchRequest> parse(std::string_view text);
  [[nodiscard]] Value to_json() const;
  friend bool operator==(const BatchRequest&, const BatchRequest&) = default;
};

// The bytes the device signs: the domain line, a line feed, the canonical request.
// "Invalid frozen batch encoding." when the request has no canonical text.
[[nodiscard]] core::Result<std::string> signing_payload(const BatchRequest& request);

struct FrozenRecord {
  std::uint32_t schema_version = 0;
  std::string kind;
  std::string tenant_id;
  std::string workspace_id;
  BatchRequest request;
  std::string request_digest;
  std::string signature;
  std::string plan_digest;
  std::uint64_t created_at = 0;

  // Object or positional (9 values); from text a repeated member is refused as well.
  [[nodiscard]] static core::Result<FrozenRecord> read(const Value& value);
  [[nodiscard]] static core::Result<FrozenRecord> parse(std::string_view text);
  [[nodiscard]] Value to_json() const;
  friend bool operator==(const FrozenRecord&, const FrozenRecord&) = default;
};

struct VerifiedFrozenBatch {
  FrozenRecord record;
  std::string review_digest;
  std::string original_public_digest;
};

struct FrozenEntry {
  FrozenRecord record;
  std::string digest;
  std::string status;
  bool approval_available = false;
  bool dispatch_authorized = false;

  // Object or positional (5 values); never written.
  [[nodiscard]] static core::Result<FrozenEntry> read(const Value& value);
  // The frozen batch route's reply: {"entry": ...} or [entry]; nothing else.
  [[nodiscard]] static core::Result<FrozenEntry> read_reply(const Value& value);

  // Pure: the first failing check decides the sentence.
  [[nodiscard]] core::Result<VerifiedFrozenBatch> verify(
      const terminal_identity::Scope& scope, std::string_view actor, std::string_view device_id,
      std::string_view batch_id, std::string_view review_digest, std::string_view public_key,
      std::uint64_t now) const;
};

// ---- Journal records -----------------------------------------------------------------------

struct Binding {
  FrozenRecord record;
  std::string review_digest;
  std::string original_public_digest;

  [[nodiscard]] static Binding from(VerifiedFrozenBatch verified);
  [[nodiscard]] static core::Result<Binding> read(const Value& value);
  [[nodiscard]] Value to_json() const;
  // The journal's identity; nullopt when the binding has no canonical text.
  [[nodiscard]] std::optional<std::string> digest() const;
  friend bool operator==(const Binding&, const Binding&) = default;
};

struct Action {
  enum class Kind {
    created,
    observe,
    begin_grant,
    claim,
    consumed,
    boundary,
    started,
    finish,
    authority_denied,
    uncertain,
    pause,
    resume,
    cancel,
  };

  Kind kind = Kind::observe;
  std::uint64_t index = 0;                           // every variant with a target
  std::string request_id;                            // begin_grant, claim
  std::string request_digest;                        // begin_grant, claim
  std::optional<batch::GrantBinding> grant;          // claim
  std::optional<batch::ConsumptionBinding> consumption;  // consumed
  std::string grant_id;                              // boundary, started
  std::uint32_t process_id = 0;                      // started
  std::optional<batch::TargetReport> report;         // finish

  static Action of(Kind kind) { return Action{.kind = kind}; }
  static Action begin_grant(std::size_t index, std::string request_id,
                            std::string request_digest);
  static Action for_target(Kind kind, std::size_t index) {
    return Action{.kind = kind, .index = index};
  }

  // Tagged by "kind": an object whose other members are the variant's fields, or an array of
  // the kind followed by the fields in order.
  [[nodiscard]] static core::Result<Action> read(const Value& value);
  [[nodiscard]] Value to_json() const;
  friend bool operator==(const Action&, const Action&) = default;
};

[[nodiscard]] std::string_view name(Action::Kind kind);

struct EventData {
  std::uint64_t sequence = 0;
  std::optional<std::string> previous_hash;
  std::uint64_t at = 0;
  Action action;
  std::string snapshot_digest;

  [[nodiscard]] static core::Result<EventData> read(const Value& value);
  [[nodiscard]] Value to_json() const;
  friend bool operator==(const EventData&, const EventData&) = default;
};

struct Event {
  EventData data;
  std::string hash;

  [[nodiscard]] static core::Result<Event> read(const Value& value);
  [[nodiscard]] Value to_json() const;
  friend bool operator==(const Event&, const Event&) = default;
};

struct PendingRequest {
  std::string request_id;
  std::string request_digest;
  friend bool operator==(const PendingRequest&, const PendingRequest&) = default;
};

// The engine as of some event, with the begun grant request of every target.
struct Replay {
  batch::Engine engine;
  std::vector<std::optional<PendingRequest>> pending;

  // Applies one action at `at`; a refusal leaves the replay as observing the time left it.
  [[nodiscard]] core::Status apply(const Action& action, std::uint64_t at);
};

struct State {
  std::uint32_t schema_version = 1;
  Binding binding;
  std::vector<Event> events;

  [[nodiscard]] static core::Result<State> read(const Value& value);
  // From JSON text; repeated members refused.
  [[nodiscard]] static core::Result<State> parse(std::string_view text);
  [[nodiscard]] Value to_json() const;
  // The canonical text; nullopt when there is none.
  [[nodiscard]] std::optional<std::string> canonical() const;

  // Verifies the whole chain and rebuilds the engine from it.
  [[nodiscard]] core::Result<Replay> replay() const;
  // The same, with each event's hash already computed from its data's canonical text (one per
  // event, in order), so a caller that made those texts does not hash twice.
  [[nodiscard]] core::Result<Replay> replay(const std::vector<std::string>& data_hashes) const;
  friend bool operator==(const State&, const State&) = default;
};

struct Observation {
  std::uint64_t state_sequence = 0;
  batch::Snapshot snapshot;
  bool recovered = false;
  bool continuation_available = false;
  std::vector<bool> grant_request_pending;

  void write(std::string& out) const;  // compact JSON text
};

// Verifies a candidate state by a whole replay, then writes it durably as "current.json".
[[nodiscard]] core::Status durable_write(const std::string& directory, const State& state,
                                         core::FileLayer& files = core::posix_file_layer());

// ---- Journal -------------------------------------------------------------------------------

class Journal {
 public:
  // Takes the batch folder's lock (refused at once when held, in this process or another),
  // then creates a live journal or loads the stored one read-only.
  [[nodiscard]] static core::Result<Journal> open(const std::string& directory,
                                                  const Binding& binding, std::uint64_t now,
                                                  core::FileLayer& files =
                                                      core::posix_file_layer());

  Journal(Journal&&) noexcept = default;
  Journal& operator=(Journal&&) noexcept = default;

  [[nodiscard]] core::Status commit(const Action& action, std::uint64_t at);
  [[nodiscard]] core::Status claim(std::size_t index, const orvex_terminal_policy::grants::VerifiedGrant& grant,
                                   std::uint64_t at);
  [[nodiscard]] core::Status dispatch_boundary(std::size_t index, std::string grant_id,
                                               std::uint64_t at);
  [[nodiscard]] core::Status started(std::size_t index, std::string grant_id,
                                     std::uint32_t process_id, std::uint64_t at);
  // Records an observation when a target or stage deadline has passed.
  [[nodiscard]] core::Status tick(std::uint64_t now);
  [[nodiscard]] core::Result<std::vector<std::size_t>> available(std::uint64_t now);
  [[nodiscard]] Observation observation() const;

  bool live() const { return live_; }
  const State& state() const { return state_; }
  const Replay& replay() const { return replay_; }
  const std::string& directory() const { return directory_; }

 private:
  Journal(Replay replay, std::string directory, Binding binding, State state,
          platform::FileLock lock, bool live, core::FileLayer& files)
      : replay_(std::move(replay)),
        directory_(std::move(directory)),
        binding_(std::move(binding)),
        state_(std::move(state)),
        lock_(std::move(lock)),
        live_(live),
        files_(&files) {}

  [[nodiscard]] core::Status commit_one(const Action& action, std::uint64_t at);
  [[nodiscard]] core::Status write(const State& candidate, const std::string& event_text);

  Replay replay_;
  std::string directory_;
  Binding binding_;
  State state_;
  platform::FileLock lock_;
  bool live_ = false;
  core::FileLayer* files_;
  // The stored canonical text without its closing, so a commit serialises and copies only its
  // new event; the prefix was verified by the replay at open and by every commit since.
  std::string text_;
};

}  // namespace terminal_batch_controller
