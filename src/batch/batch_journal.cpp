// The batch journal on disk: open (lock, create or load), commit, tick, available, observation.
#include <fcntl.h>

#include <cerrno>

#include "batch/terminal_batch_controller.h"
#include "commands/terminal_command_journal.h"
#include "commands/terminal_grant_store.h"
#include "core/durable.h"
#include "core/fd.h"
#include "core/sha256.h"
#include "policy/canonical.h"

namespace terminal_batch_controller {

namespace {

namespace canonical = orvex_terminal_policy::canonical;
using Kind = Action::Kind;

core::Status refuse(std::string_view sentence) { return core::fail(std::string(sentence)); }

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The canonical state text from the canonical texts of its parts: the members sort as
// "binding", "events", "schema_version". Kept in two parts, the opening up to the last event
// and the closing, so a commit appends its event instead of writing the whole text again.
std::string state_opening(std::string_view binding, const std::vector<std::string>& events) {
  std::size_t size = binding.size() + 24;
  for (const auto& e : events) size += e.size() + 1;
  std::string out;
  out.reserve(size);
  out += "{\"binding\":";
  out += binding;
  out += ",\"events\":[";
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (i) out.push_back(',');
    out += events[i];
  }
  return out;
}

// An event's canonical text from its data's canonical text and its hash: the keys sort as
// "data", "hash" and a hash is plain hexadecimal, so no escaping is needed.
std::string event_text(std::string_view data, std::string_view hash) {
  std::string text;
  text.reserve(data.size() + hash.size() + 20);
  text += "{\"data\":";
  text += data;
  text += ",\"hash\":\"";
  text += hash;
  text += "\"}";
  return text;
}

std::string state_closing(std::uint32_t schema_version) {
  return "],\"schema_version\":" + std::to_string(schema_version) + "}";
}

// Writes the canonical text through "pending.json", mapping each durable step to its sentence.
core::Status write_text(const std::string& directory, std::string_view text,
                        core::FileLayer& files) {
  if (text.size() > kMaxJournalBytes) return refuse("Batch journal capacity exceeded.");
  auto done = core::durable::commit(files, {.path = directory}, bytes_of(text));
  if (done) return {};
  using core::durable::Step;
  switch (done.error().step) {
    case Step::create_pending:
      return refuse(done.error().error == EPERM ? "Command journal permissions invalid."
                                                : "Command journal file unavailable.");
    case Step::write_pending:
    case Step::sync_pending:
      return refuse("Batch intent could not be durably written.");
    case Step::rename:
      return refuse("Batch journal commit failed.");
    case Step::open_folder:
    case Step::sync_folder:
      return refuse("Batch directory durability unavailable.");
  }
  return refuse("Batch journal commit failed.");
}

}  // namespace

core::Status durable_write(const std::string& directory, const State& state,
                           core::FileLayer& files) {
  QS_TRY(state.replay());
  const auto text = state.canonical();
  if (!text) return refuse("Batch journal encoding invalid.");
  return write_text(directory, *text, files);
}

core::Result<Journal> Journal::open(const std::string& directory, const Binding& binding,
                                    std::uint64_t now, core::FileLayer& files) {
  QS_TRY(terminal_grant_store::owned_directory(directory));
  const std::string lock_path = directory + "/journal.lock";
  auto lock_file = terminal_command_journal::open_file(lock_path, true, true);
  if (!lock_file) lock_file = QS_TRY(terminal_command_journal::open_file(lock_path, false, true));
  auto lock = platform::try_lock(std::move(*lock_file));
  if (!lock) return core::fail("This batch already has a native controller.");

  // Only "nothing there" counts as absent: any other failure to look must not let a new
  // journal be written over one that could not be examined.
  const auto pending = core::durable::pending_present(files, {.path = directory});
  if (!pending) return core::fail("Batch journal read failed.");
  if (*pending) return core::fail("Interrupted batch journal commit; reconcile before continuing.");
  const std::string current_path = directory + "/current.json";
  const auto current = files.status_at(AT_FDCWD, current_path);
  if (!current && current.error() != ENOENT) return core::fail("Batch journal read failed.");

  State state;
  bool live = false;
  // Canonical texts of the binding and of each event: the file is checked against them, and
  // later commits write the journal from them.
  std::string binding_text;
  std::vector<std::string> event_texts;
  // The hash of each event's data, taken from the same canonical text its event text embeds.
  std::vector<std::string> data_hashes;
  const auto texts_of = [&](const State& s) -> core::Status {
    const auto b = canonical::canonical(s.binding.to_json());
    if (!b) return refuse("Batch journal invalid.");
    binding_text = *b;
    event_texts.clear();
    data_hashes.clear();
    event_texts.reserve(s.events.size());
    data_hashes.reserve(s.events.size());
    for (const auto& event : s.events) {
      auto data = canonical::canonical(event.data.to_json());
      if (!data) return refuse("Batch journal invalid.");
      data_hashes.push_back(core::sha256_hex(*data));
      if (!canonical::is_digest(event.hash)) {
        // Not a hash at all: written the long way, and refused by the chain check later.
        auto whole = canonical::canonical(event.to_json());
        if (!whole) return refuse("Batch journal invalid.");
        event_texts.push_back(std::move(*whole));
        continue;
      }
      event_texts.push_back(event_text(*data, event.hash));
    }
    return {};
  };
  if (!current) {
    if (now >= batch::kTimeLimit || now < binding.record.created_at)
      return core::fail("Batch clock unavailable.");
    auto engine =
        batch::Engine::create(binding.record.request.plan.clone(), binding.review_digest, now);
    if (!engine) return core::fail("Batch binding invalid.");
    const auto snapshot = engine->snapshot_digest();
    if (!snapshot) return core::fail("Batch snapshot invalid.");
    Event first{.data = EventData{.sequence = 1,
                                  .previous_hash = std::nullopt,
                                  .at = now,
                                  .action = Action::of(Kind::created),
                                  .snapshot_digest = *snapshot}};
    const auto hash = canonical::digest(first.data.to_json());
    if (!hash) return core::fail("Batch event invalid.");
    first.hash = *hash;
    state = State{.schema_version = 1, .binding = binding, .events = {std::move(first)}};
    QS_TRY(durable_write(directory, state, files));
    QS_TRY(texts_of(state));
    live = true;
  } else {
    auto file = QS_TRY(terminal_command_journal::open_file(current_path, false, false));
    auto bytes = core::read_up_to(file.get(), kMaxJournalBytes + 1);
    if (!bytes) return core::fail("Batch journal read failed.");
    if (bytes->size() > kMaxJournalBytes) return core::fail("Batch journal capacity exceeded.");
    const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    auto parsed = State::parse(text);
    if (!parsed) return core::fail("Batch journal invalid.");
    QS_TRY(texts_of(*parsed));
    std::string opening = state_opening(binding_text, event_texts);
    if (!text.starts_with(opening) ||
        text.substr(opening.size()) != state_closing(parsed->schema_version))
      return core::fail("Batch journal serialization, scope or original identity changed.");
    const auto stored = parsed->binding.digest();
    const auto given = binding.digest();
    if (!stored || !given) return core::fail("Batch binding invalid.");
    if (*stored != *given)
      return core::fail("Batch journal serialization, scope or original identity changed.");
    state = std::move(*parsed);
  }

  auto replay = QS_TRY(state.replay(data_hashes));
  if (state.events.back().data.at > now) return core::fail("Batch journal clock rollback denied.");

  Journal journal(std::move(replay), directory, binding, std::move(state), std::move(*lock), live,
                  files);
  journal.text_ = state_opening(binding_text, event_texts);
  return journal;
}

core::Status Journal::commit(const Action& action, std::uint64_t at) {
  if (!live_) return refuse(sentence::kReadOnly);
  if (action.kind != Kind::observe) QS_TRY(commit_one(Action::of(Kind::observe), at));
  return commit_one(action, at);
}

core::Status Journal::commit_one(const Action& action, std::uint64_t at) {
  if (!live_) return refuse(sentence::kReadOnly);
  if (state_.events.empty()) return refuse("Batch journal empty.");
  const auto& last = state_.events.back();
  if (state_.events.size() >= kMaxEvents) {
    // A full journal can record nothing more, not even the stop of its run: it is read-only
    // from here on, so nothing reports it as able to continue.
    live_ = false;
    return refuse(sentence::kCapacity);
  }
  if (at < last.data.at) return refuse(sentence::kCapacity);

  Replay next = replay_;
  QS_TRY(next.apply(action, at));
  const auto snapshot = next.engine.snapshot_digest();
  if (!snapshot) return refuse("Batch snapshot invalid.");
  Event event{.data = EventData{.sequence = last.data.sequence + 1,
                                .previous_hash = last.hash,
                                .at = at,
                                .action = action,
                                .snapshot_digest = *snapshot}};
  // The data's canonical text is serialised once: hashed, then embedded in the event's text.
  const auto data = canonical::canonical(event.data.to_json());
  if (!data) return refuse("Batch event invalid.");
  event.hash = core::sha256_hex(*data);

  // The stored prefix was verified when the journal was opened and by every commit since, and
  // `next` is that prefix replayed plus this action, so the candidate needs no second replay.
  // The text is the stored one with this event appended; the closing is there only while it
  // is written.
  const std::size_t stored = text_.size();
  text_.push_back(',');
  text_ += event_text(*data, event.hash);
  const std::size_t appended = text_.size();
  text_ += state_closing(state_.schema_version);
  auto written = write_text(directory_, text_, *files_);
  if (!written) {
    text_.resize(stored);
    live_ = false;
    return written;
  }
  text_.resize(appended);
  state_.events.push_back(std::move(event));
  replay_ = std::move(next);
  return {};
}

core::Status Journal::claim(std::size_t index,
                            const orvex_terminal_policy::grants::VerifiedGrant& grant,
                            std::uint64_t at) {
  return commit(Action{.kind = Kind::claim,
                       .index = index,
                       .request_id = grant.grant.request_id,
                       .request_digest = grant.grant.request_digest,
                       .grant = batch::GrantBinding::from(grant)},
                at);
}

core::Status Journal::dispatch_boundary(std::size_t index, std::string grant_id,
                                        std::uint64_t at) {
  return commit(Action{.kind = Kind::boundary, .index = index, .grant_id = std::move(grant_id)},
                at);
}

core::Status Journal::started(std::size_t index, std::string grant_id, std::uint32_t process_id,
                              std::uint64_t at) {
  return commit(Action{.kind = Kind::started,
                       .index = index,
                       .grant_id = std::move(grant_id),
                       .process_id = process_id},
                at);
}

core::Status Journal::tick(std::uint64_t now) {
  if (state_.events.empty()) return refuse("Batch journal empty.");
  if (now >= batch::kTimeLimit || now < state_.events.back().data.at)
    return refuse("Batch clock invalid.");
  if (!live_) return {};
  const auto snapshot = replay_.engine.snapshot();
  if (snapshot.phase == batch::Phase::stopped || snapshot.phase == batch::Phase::complete)
    return {};
  const auto& plan = replay_.engine.plan();
  for (std::size_t i = 0; i < snapshot.targets.size(); ++i) {
    const auto& t = snapshot.targets[i];
    const bool target_due = !t.report && t.deadline && now >= *t.deadline;
    const bool stage_due =
        plan.targets[i].stage == snapshot.stage && t.stage_deadline && now >= *t.stage_deadline;
    if (target_due || stage_due) return commit(Action::of(Kind::observe), now);
  }
  return {};
}

core::Result<std::vector<std::size_t>> Journal::available(std::uint64_t now) {
  QS_TRY(commit(Action::of(Kind::observe), now));
  auto open = replay_.engine.available(now);
  if (!open) return core::fail("Batch clock invalid.");
  if (!open->empty() && replay_.pending[open->front()]) return std::vector<std::size_t>{};
  return std::move(*open);
}

Observation Journal::observation() const {
  auto snapshot = replay_.engine.snapshot();
  const auto& last = state_.events.back().data;
  if (!live_ && snapshot.phase != batch::Phase::complete) {
    // A journal that cannot go on is shown as stopped; nothing in flight can be vouched for.
    snapshot.phase = batch::Phase::stopped;
    if (!snapshot.stop) {
      snapshot.stop = batch::Stop{.stage = snapshot.stage,
                                  .target = std::nullopt,
                                  .reason = batch::StopReason::uncertain,
                                  .at = last.at};
    }
    for (std::size_t i = 0; i < snapshot.targets.size(); ++i) {
      auto& t = snapshot.targets[i];
      t.launch_forbidden = true;
      if (!t.report && (t.grant_id || replay_.pending[i])) t.outcome = batch::Outcome::unknown;
    }
  }
  Observation out{.state_sequence = last.sequence,
                  .snapshot = std::move(snapshot),
                  .recovered = !live_,
                  .continuation_available = false};
  if (live_) {
    const auto phase = out.snapshot.phase;
    out.continuation_available = phase == batch::Phase::ready || phase == batch::Phase::running ||
                                 phase == batch::Phase::paused;
  }
  for (std::size_t i = 0; i < out.snapshot.targets.size(); ++i)
    out.grant_request_pending.push_back(replay_.pending[i].has_value() &&
                                        !out.snapshot.targets[i].grant_id);
  return out;
}

}  // namespace terminal_batch_controller
