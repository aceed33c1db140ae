// The journal on disk: the private-file opener, the durable commit of a whole state, the
// unlocked reader, the locked open journal with its phase operations, and the history view.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "commands/runbook_process_retention.h"
#include "commands/terminal_command_journal.h"
#include "core/durable.h"
#include "platform/private_files.h"

namespace terminal_command_journal {

namespace {

constexpr std::string_view kFileUnavailable = "Command journal file unavailable.";
constexpr std::string_view kFileInvalid = "Command journal file invalid.";
constexpr std::string_view kPermissions = "Command journal permissions invalid.";
constexpr std::string_view kInvalid = "Command journal invalid.";
constexpr std::string_view kCapacity = "Command journal capacity exceeded.";
// kNotDurable reports a failure before the rename, while kDirectoryDurability reports one after
// it, when the new state is already in place. A caller that shows the sentence therefore shows
// which of the two states the file holds.
constexpr std::string_view kNotDurable = "Command journal could not be durably written.";
constexpr std::string_view kCommitFailed = "Command journal commit failed.";
constexpr std::string_view kDirectoryDurability =
    "Command journal directory durability unavailable.";
constexpr std::string_view kUnavailable = "Command journal unavailable.";
// Used by the unlocked reader; kInterruptedOpen is the counterpart for the locked open, which asks
// for reconciliation because its caller meant to continue the command.
constexpr std::string_view kInterruptedRead =
    "Interrupted command journal commit; outcome is uncertain.";
constexpr std::string_view kReadFailed = "Command journal read failed.";
constexpr std::string_view kSerialization = "Command journal serialization mismatch.";
constexpr std::string_view kDirectoryUnavailable = "Command journal directory unavailable.";
constexpr std::string_view kDirectoryIdentity =
    "Command journal directory identity or permissions invalid.";
constexpr std::string_view kCommandDirectory = "Command directory unavailable.";
constexpr std::string_view kDirectoryChanged = "Command journal directory changed.";
constexpr std::string_view kInUse = "This command is already being reviewed or dispatched.";
constexpr std::string_view kInterruptedOpen =
    "Interrupted command journal commit. Reconcile before continuing.";
constexpr std::string_view kExpired = "Command grant expired or clock unavailable.";
constexpr std::string_view kIdentityMismatch = "Command journal identity or serialization mismatch.";
constexpr std::string_view kNoRetry = "An uncertain or consumed command cannot be retried.";
constexpr std::string_view kNoReplay = "Command consumption cannot be replayed.";
constexpr std::string_view kFreshConsumption =
    "A fresh observed consumption is required for dispatch.";
constexpr std::string_view kOutsideBoundary =
    "A process cannot be recorded outside this dispatch boundary.";
constexpr std::string_view kOnlyUnknown =
    "A recovered uncertain command can only be marked unknown.";
constexpr std::string_view kRunbookObservation =
    "Runbook observations require source-bound recovery.";

core::Status fail(std::string_view sentence) { return core::fail(std::string(sentence)); }

// Folds the opener's faults into three sentences: a wrong owner and loose mode bits both read as a
// permission problem.
std::string file_sentence(const platform::PrivateError& error) {
  switch (error.fault) {
    case platform::PrivateFault::unavailable: return std::string(kFileUnavailable);
    case platform::PrivateFault::wrong_type: return std::string(kFileInvalid);
    case platform::PrivateFault::wrong_owner:
    case platform::PrivateFault::not_private: return std::string(kPermissions);
  }
  // Reached only if `fault` holds a value outside the enumerators; the switch has no default, so
  // the function still needs a return here.
  return std::string(kFileUnavailable);
}

// The mask 077 covers the group and other bits: mode 0700 passes, while 0750 leaves 050 and is
// refused. Callers pass a status taken without following links, so a symbolic link fails the
// S_ISDIR test even when it points at a private folder.
bool private_directory(const struct stat& st) {
  return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

// A view without a copy: `text` has to outlive every use of the span.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Reads at most 32,769 bytes of an open journal file and checks it against the rulebook and its
// own canonical text. `mismatch` is the sentence for bytes that are not the canonical text.
core::Result<State> load(int fd, std::string_view mismatch) {
  // The one byte past the bound tells a full file from an oversized one: 32,768 bytes pass the
  // next check, while a longer file yields 32,769 and is refused for capacity instead of being
  // parsed as a truncated text.
  auto bytes = core::read_up_to(fd, kStateBound + 1);
  if (!bytes) return core::fail(std::string(kReadFailed));
  if (bytes->size() > kStateBound) return core::fail(std::string(kCapacity));
  const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  auto state = State::read_text(text);
  if (!state) return core::fail(std::string(kInvalid));
  QS_TRY(state->validate());
  // The canonical writer's own refusal (a time of 2^53 or more, say) is passed on as it is.
  auto canonical = QS_TRY(canonical_state(*state));
  // Parsing and validating are not enough: the state is written out again and compared byte for
  // byte, so a text with the same meaning but another spelling, such as different spacing, is
  // refused.
  if (canonical != text) return core::fail(std::string(mismatch));
  return std::move(*state);
}

}  // namespace

// ---- Files ------------------------------------------------------------------------------------

core::Result<core::UniqueFd> open_file(const std::string& path, bool create_new, bool write) {
  // Without `create_new` the file has to exist already. Any opener fault comes back as one of the
  // fixed sentences, with no path or errno in it.
  auto fd = platform::open_owned_file(
      path, write ? platform::Access::read_write : platform::Access::read_only,
      create_new ? platform::Creation::create_new : platform::Creation::existing);
  if (!fd) return core::fail(file_sentence(fd.error()));
  return std::move(*fd);
}

// Resolves `name` against the held descriptor `dir`, so renaming or replacing the folder's path
// after it was opened cannot redirect the open to another folder.
core::Result<core::UniqueFd> open_file_at(int dir, const std::string& name, bool create_new,
                                          bool write) {
  auto fd = platform::open_owned_file_at(
      dir, name, write ? platform::Access::read_write : platform::Access::read_only,
      create_new ? platform::Creation::create_new : platform::Creation::existing);
  if (!fd) return core::fail(file_sentence(fd.error()));
  return std::move(*fd);
}

// Returns two facts that can disagree: `status` says whether every step succeeded, `committed`
// whether the rename took place. A failure with `committed` true means current.json already holds
// the new state, so a caller has to look at both before deciding what is on disk.
WriteOutcome durable_write_detailed(const std::string& folder, const State& state,
                                    core::FileLayer& files, int dir) {
  // The rulebook, the canonical text and the size are all settled before the file layer is
  // touched, so a refused state leaves the folder as it was.
  if (auto valid = state.validate(); !valid) return {valid, false};
  auto text = canonical_state(state);
  if (!text) return {std::unexpected(text.error()), false};
  if (text->size() > kStateBound) return {fail(kCapacity), false};
  auto r = core::durable::commit(files, {.fd = dir, .path = folder}, bytes_of(*text));
  if (r) return {{}, true};
  // The failing step decides `committed`. Up to and including the rename the old state still
  // stands; opening or flushing the folder comes afterwards, so those two cases report true along
  // with their failure.
  switch (r.error().step) {
    case core::durable::Step::create_pending:
      // EPERM is singled out because it points at ownership or mode; any other errno from creating
      // the pending file is reported as unavailable.
      return {fail(r.error().error == EPERM ? kPermissions : kFileUnavailable), false};
    case core::durable::Step::write_pending:
    case core::durable::Step::sync_pending: return {fail(kNotDurable), false};
    case core::durable::Step::rename: return {fail(kCommitFailed), false};
    case core::durable::Step::open_folder:
    case core::durable::Step::sync_folder: return {fail(kDirectoryDurability), true};
  }
  return {fail(kCommitFailed), false};
}

// Drops the `committed` flag, so it suits only callers that hold no in-memory state to keep in
// step with the file, such as the first write in open_context.
core::Status durable_write(const std::string& folder, const State& state, core::FileLayer& files,
                           int dir) {
  return durable_write_detailed(folder, state, files, dir).status;
}

// Takes no lock, so it can run while another process has the journal open. The price is that a
// pending.json from a commit still in progress is reported just like one left by a crash.
core::Result<State> read_state(const std::string& folder) {
  auto st = platform::status(folder, platform::Follow::no);
  if (!st) return core::fail(std::string(kUnavailable));
  if (!private_directory(*st)) return core::fail(std::string(kPermissions));
  auto pending = platform::exists(folder + "/pending.json");
  // Only "no such file" is absence: an unreadable name must not pass for a settled journal.
  if (!pending) return core::fail(std::string(kReadFailed));
  if (*pending) return core::fail(std::string(kInterruptedRead));
  auto fd = QS_TRY(open_file(folder + "/current.json", false, false));
  return load(fd.get(), kSerialization);
}

// ---- The open journal -------------------------------------------------------------------------

core::Result<Journal> Journal::open_context(const std::string& folder, Binding binding,
                                            std::optional<RunbookContext> runbook,
                                            std::uint64_t now, core::FileLayer& files) {
  // Both arguments are checked before the folder is created, so a bad binding or runbook context
  // leaves nothing on disk.
  QS_TRY(binding.validate());
  if (runbook) QS_TRY(runbook->validate(binding.issued_at, binding.expires_at));

  // A recursive create: an existing folder, or a link to one, is accepted here (the link is
  // refused just below), while anything else at the path fails the create.
  auto made =
      platform::ensure_owned_directory(folder, platform::MissingFolder::create_with_parents);
  // Only `unavailable` ends the open here. The other faults fall through to the status check
  // below, which refuses a wrong type, owner or mode with the directory identity sentence.
  if (!made && made.error().fault == platform::PrivateFault::unavailable)
    return core::fail(std::string(kDirectoryUnavailable));
  auto path_status = platform::status(folder, platform::Follow::no);
  if (!path_status) return core::fail(std::string(kDirectoryUnavailable));
  if (!private_directory(*path_status)) return core::fail(std::string(kDirectoryIdentity));

  auto directory = QS_TRY(runbook_process_retention::open_directory(folder));
  struct stat held {};
  if (::fstat(directory.get(), &held) != 0) return core::fail(std::string(kCommandDirectory));
  // The path was examined first and opened second. Equal device and inode numbers show that the
  // descriptor refers to the folder that passed the check and not to one swapped in between.
  if (held.st_dev != path_status->st_dev || held.st_ino != path_status->st_ino)
    return core::fail(std::string(kDirectoryChanged));

  // Tries to create the lock file and, if that fails for whatever reason, opens the existing one.
  // Two processes starting together therefore end up with the same file, and try_lock decides
  // between them.
  auto lock_file = open_file_at(directory.get(), "journal.lock", true, true);
  if (!lock_file) lock_file = QS_TRY(open_file_at(directory.get(), "journal.lock", false, true));
  auto lock = platform::try_lock(std::move(*lock_file));
  if (!lock) return core::fail(std::string(kInUse));

  // Looked at only once the lock is held, when no other lock holder can be in the middle of a
  // commit, so a pending file found now is a leftover. Failing to find out counts as interrupted
  // too.
  auto pending = platform::exists_at(directory.get(), "pending.json");
  if (!pending || *pending) return core::fail(std::string(kInterruptedOpen));

  auto current = platform::status_at(directory.get(), "current.json", platform::Follow::no);
  // Only ENOENT may lead to a new journal. Taking another error for absence would write a first
  // event over an existing record.
  if (!current && current.error() != ENOENT) return core::fail(std::string(kUnavailable));
  if (!current) {
    // The window is half open: with issued_at 100 and expires_at 200, a `now` of 100 or 199 passes
    // and 200 is refused. It applies only to creating a journal; an existing one opens after
    // expiry as well, so its outcome can still be recorded.
    if (now < binding.issued_at || now >= binding.expires_at)
      return core::fail(std::string(kExpired));
    EventData first{.sequence = 1, .phase = Phase::received, .at = now};
    // Hashed before `first` is moved into the state below; the other order would hash a moved-from
    // event.
    auto first_hash = QS_TRY(hash(first));
    State state{.schema_version = 1,
                .binding = std::move(binding),
                .runbook = std::move(runbook),
                .events = {Event{.data = std::move(first), .hash = std::move(first_hash)}}};
    // Any failure ends the open, even a folder flush that failed after the rename. In that case
    // current.json exists, and a later open takes the existing-file path below.
    QS_TRY(durable_write(folder, state, files, directory.get()));
    // The folder descriptor and the lock move into the Journal together, so its later commits run
    // against the folder that was checked here and under the same lock.
    return Journal(folder, std::move(state), std::move(directory), std::move(*lock), files);
  }

  auto fd = QS_TRY(open_file_at(directory.get(), "current.json", false, false));
  struct stat file {};
  if (::fstat(fd.get(), &file) != 0) return core::fail(std::string(kUnavailable));
  // An early refusal by size. The bounded read below repeats the test because the file could grow
  // after fstat.
  if (static_cast<std::uint64_t>(file.st_size) > kStateBound)
    return core::fail(std::string(kCapacity));
  auto bytes = core::read_up_to(fd.get(), kStateBound + 1);
  if (!bytes) return core::fail(std::string(kReadFailed));
  if (bytes->size() > kStateBound) return core::fail(std::string(kCapacity));
  const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  auto state = State::read_text(text);
  if (!state) return core::fail(std::string(kInvalid));
  QS_TRY(state->validate());
  // The file has to belong to the very command being opened: the whole binding and the runbook
  // context, including its absence, must be equal. A plain journal therefore cannot be opened as a
  // runbook one, or the reverse.
  if (state->binding != binding || state->runbook != runbook)
    return core::fail(std::string(kIdentityMismatch));
  auto canonical = QS_TRY(canonical_state(*state));
  if (canonical != text) return core::fail(std::string(kIdentityMismatch));
  return Journal(folder, std::move(*state), std::move(directory), std::move(*lock), files);
}

core::Result<Journal> Journal::open_runbook(const std::string& folder,
                                            const runbook_grants::VerifiedGrant& verified,
                                            std::uint64_t request_issued_at, std::uint64_t now,
                                            core::FileLayer& files) {
  // Binding and context come from the same verified grant, so the two halves that open_context
  // compares with the file cannot stem from different grants.
  return open_context(folder, binding_of(verified.grant, verified.digest, verified.envelope),
                      context_of(verified.grant, request_issued_at, verified.device_key), now,
                      files);
}

// The single path by which the phase methods below change the journal. It fills in `sequence` and
// `previous_hash` itself, overwriting whatever the caller set: after an event with sequence 3 the
// new one gets 4 and the hash of event 3. The event list must not be empty, since back() is read
// first.
core::Status Journal::append(EventData data) {
  const Event& last = state_.events.back();
  data.sequence = last.data.sequence + 1;
  data.previous_hash = last.hash;
  // The event is added to a copy, so a refusal by validation or a failed write before the rename
  // leaves `state_` matching the file.
  State next = state_;
  // Taken after the sequence and previous hash are set, so the new hash covers the link to the
  // event before it.
  auto event_hash = QS_TRY(hash(data));
  next.events.push_back(Event{.data = std::move(data), .hash = std::move(event_hash)});
  auto written = durable_write_detailed(folder_, next, *files_, directory_.get());
  // A failed folder flush comes after the rename: the new state is what the file holds, so the
  // handle follows it (the next commit must not write over it from the older state).
  if (written.committed) state_ = std::move(next);
  return written.status;
}

core::Status Journal::begin_consumption(std::string_view request_id,
                                        std::string_view request_digest, std::uint64_t at) {
  // Consumption can start only from `received`. A journal reopened at any later phase is refused,
  // which keeps one grant from being consumed twice.
  if (state_.events.back().data.phase != Phase::received) return fail(kNoRetry);
  QS_TRY(append(EventData{.phase = Phase::consume_pending,
                          .at = at,
                          .request_id = std::string(request_id),
                          .request_digest = std::string(request_digest)}));
  // Set only after the append succeeded. If the folder flush failed, the journal stands at
  // consume_pending but the handle is not live, so no later step passes except finishing as
  // unknown.
  live_ = true;
  return {};
}

core::Status Journal::record_consumption(const Consumption& consumption, std::uint64_t at) {
  // The phase alone is not enough: a journal reopened at consume_pending cannot show whether the
  // request went out, so only the handle that wrote that event may record the answer.
  if (!live_ || state_.events.back().data.phase != Phase::consume_pending) return fail(kNoReplay);
  return append(EventData{.phase = Phase::consumed, .at = at, .consumption = consumption});
}

// Written before the process is recorded as started, so a crash in between leaves
// dispatch_boundary as the last phase, a sign that a process may exist.
core::Status Journal::record_dispatch_boundary(std::uint64_t at) {
  if (!live_ || state_.events.back().data.phase != Phase::consumed)
    return fail(kFreshConsumption);
  return append(EventData{.phase = Phase::dispatch_boundary, .at = at});
}

// Requires the boundary event to be the last one, so a second start after the first is refused as
// well.
core::Status Journal::record_started(std::uint32_t process_id, std::uint64_t at) {
  if (!live_ || state_.events.back().data.phase != Phase::dispatch_boundary)
    return fail(kOutsideBoundary);
  return append(EventData{.phase = Phase::started, .at = at, .process_id = process_id});
}

core::Status Journal::finish(Outcome outcome, std::optional<std::int32_t> exit_code,
                             std::optional<std::string> output_digest, std::uint64_t at) {
  // A handle that did not live through the consumption has no evidence of the result, so success
  // or failure is refused and only `unknown` remains. No phase is tested here; the resulting state
  // still passes validate() before it is written.
  if (!live_ && outcome != Outcome::unknown) return fail(kOnlyUnknown);
  QS_TRY(append(EventData{.phase = Phase::finished,
                          .at = at,
                          .outcome = outcome,
                          .exit_code = exit_code,
                          .output_digest = std::move(output_digest)}));
  // Ends the live run; from here on the handle is held to the same limits as a reopened one.
  live_ = false;
  return {};
}

// ---- History observation ----------------------------------------------------------------------

Value Observation::to_json() const {
  // All keys are present in each object: a missing exit code or digest becomes an explicit null.
  // The test is for presence, not value, so exit code 0 is written as 0.
  Value v = Value::object();
  v["binding"] = binding.to_json();
  v["phase"] = phase_name(phase);
  v["outcome"] = outcome_name(outcome);
  v["last_observed_at"] = last_observed_at;
  v["process_started"] = process_started;
  v["exit_code"] = exit_code ? Value(*exit_code) : Value(nullptr);
  v["output_digest"] = output_digest ? Value(*output_digest) : Value(nullptr);
  v["retry_authorized"] = retry_authorized;
  return v;
}

core::Result<Observation> observe(const std::string& folder) {
  auto state = QS_TRY(read_state(folder));
  // A runbook journal is refused rather than summarised, because this view carries only the
  // binding and would drop the runbook context without notice.
  if (state.runbook) return core::fail(std::string(kRunbookObservation));
  const EventData& last = state.events.back().data;
  // Phase, time and result come from the last event alone. An event without an outcome, as in an
  // unfinished command, is reported as unknown.
  Observation o{.binding = state.binding,
                .phase = last.phase,
                .outcome = last.outcome.value_or(Outcome::unknown),
                .last_observed_at = last.at,
                .exit_code = last.exit_code,
                .output_digest = last.output_digest};
  // Needs the whole list, since a later event hides the start: after started and then finished,
  // the last phase is finished, yet a process did run.
  for (const auto& event : state.events)
    if (event.data.phase == Phase::started) o.process_started = true;
  return o;
}

}  // namespace terminal_command_journal
