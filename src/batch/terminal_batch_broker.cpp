/*
 * Keeps running batches in a bounded table of jobs and records the steps of their targets in each
 * batch's journal, under that journal's mutex. A run is reserved under a key digested from origin,
 * scope, actor and selection, and that key is refused once it has been cancelled. Each launched
 * target registers a cancel flag, then writes its grant, claim, consumption, dispatch boundary and
 * process start to the journal shared with the job, and its end comes in through the job. A stop
 * travels by two routes: a flag on the job that refuses new launches, and the cancel flags of the
 * children already registered.
 */
#include "batch/terminal_batch_broker.h"

#include <array>
#include <filesystem>
#include <stdexcept>

#include "commands/terminal_command_process.h"
#include "commands/terminal_grant_store.h"
#include "core/record.h"
#include "policy/canonical.h"

namespace terminal_batch_broker {

namespace {

namespace canonical = orvex_terminal_policy::canonical;
using Kind = controller::Action::Kind;

constexpr std::array<std::string_view, 3> kSelectionMembers = {"device_id", "batch_id",
                                                               "review_digest"};
// The position of each name is its value in Control, because read_control casts the index:
// "cancel" at index 2 becomes Control::cancel. Reorder both together.
constexpr std::array<std::string_view, 3> kControlNames = {"pause", "resume", "cancel"};

// Origins that differ just in trailing slashes must digest to the same key, or one batch could get
// two jobs or two journal folders. An origin made of slashes alone becomes empty.
std::string trimmed_origin(std::string_view origin) {
  while (!origin.empty() && origin.back() == '/') origin.remove_suffix(1);
  return std::string(origin);
}

core::Status refuse(std::string_view sentence) { return core::fail(std::string(sentence)); }

// A time read just before the journal's mutex was taken may be behind what another holder
// committed meanwhile (a worker's finish, a hook's step, a poll); such a read counts as that
// moment. A clock further behind is still refused by the journal as a rollback.
constexpr std::uint64_t kStaleRead = 5;
std::uint64_t settled(const controller::Journal& journal, std::uint64_t now) {
  const auto& events = journal.state().events;
  // With no event yet there is no earlier moment to compare with.
  if (events.empty()) return now;
  const std::uint64_t last = events.back().data.at;
  // With the last event at 100, a read of 97 or 95 counts as 100, while 94 is 6 behind and goes to
  // the journal unchanged, as does 103. Testing now < last first keeps the unsigned subtraction
  // from wrapping.
  return now < last && last - now <= kStaleRead ? last : now;
}

// The phases in which observe may still add a cancel and the run guard an uncertain mark. In the
// others neither adds that event.
bool can_go_on(batch::Phase phase) {
  return phase == batch::Phase::ready || phase == batch::Phase::running ||
         phase == batch::Phase::paused;
}

}  // namespace

// ---- Arguments and result ------------------------------------------------------------------

core::Result<Selection> Selection::read(const Value& value) {
  core::record::Reader r(value, "struct Selection",
                         std::span<const std::string_view>(kSelectionMembers));
  // Members are read in the order of kSelectionMembers, which is also the order of the positional
  // form. No single read is tested here; finish decides whether a selection comes back.
  Selection s{.device_id = r.string("device_id"),
              .batch_id = r.string("batch_id"),
              .review_digest = r.string("review_digest")};
  return r.finish(std::move(s));
}

core::Result<Control> read_control(const Value& value) {
  const std::string* name = nullptr;
  if (value.is_string()) {
    name = &value.get_ref<const std::string&>();
  } else if (value.is_object() && value.size() == 1 && value.begin().value().is_null()) {
    name = &value.begin().key();
  } else {
    // An object with two keys, or with one key whose value is not null, ends here too, as a wrong
    // type and not as an unknown name.
    return core::fail(core::record::invalid_type(value, "enum Control"));
  }
  for (std::size_t i = 0; i < kControlNames.size(); ++i)
    if (*name == kControlNames[i]) return static_cast<Control>(i);
  return core::fail(core::record::unknown_variant(*name, kControlNames));
}

core::Result<std::string> main(std::string_view window_label,
                               const terminal_identity::Scope& scope,
                               const Selection& selection) {
  if (window_label != "main") return core::fail("Batch execution requires the main window.");
  // These checks come before the scope is turned into a path, and journal_path later uses the
  // batch id as a folder name just as it is given.
  if (!controller::uuid(selection.device_id) || !controller::uuid(selection.batch_id) ||
      !canonical::is_digest(selection.review_digest)) {
    return core::fail("Invalid frozen batch selection.");
  }
  return scope.path();
}

core::Result<std::string> job_key(std::string_view origin, const terminal_identity::Scope& scope,
                                  std::string_view actor, const Selection& selection) {
  // An array keeps the boundaries between the parts, which plain joining would lose. Batch id and
  // review digest are both included, so the same batch under another review digest has another job
  // key.
  const Value key = Value::array({trimmed_origin(origin), scope.to_json(), std::string(actor),
                                  selection.device_id, selection.batch_id,
                                  selection.review_digest});
  auto digest = canonical::digest(key);
  if (!digest) return core::fail("Invalid batch scope.");
  return std::move(*digest);
}

core::Result<std::string> journal_path(std::string_view app_data, std::string_view origin,
                                       const terminal_identity::Scope& scope,
                                       std::string_view actor, const Selection& selection) {
  // Batch id and review digest are left out of this digest: batches of one origin, scope, actor
  // and device share a parent folder, and the batch id names the folder inside it. A different
  // review digest therefore leads to the same path, though to a different job key.
  const Value key = Value::array(
      {trimmed_origin(origin), scope.to_json(), std::string(actor), selection.device_id});
  const auto digest = canonical::digest(key);
  if (!digest) return core::fail("Invalid batch scope.");
  if (app_data.empty()) return core::fail("Native batch storage unavailable.");
  return std::string(app_data) + "/batch-journals-v1/" + *digest + "/" + selection.batch_id;
}

core::Result<controller::Journal> open_journal(const std::string& path,
                                               const controller::Binding& binding,
                                               std::uint64_t now) {
  const std::filesystem::path batch_folder(path);
  const auto parent = batch_folder.parent_path();
  const auto grandparent = parent.parent_path();
  // Both folders above the batch folder must exist as distinct path parts. A bare "x" has no
  // parent, and "/x" has the root as parent, which is its own parent, so both are refused before
  // any folder is touched.
  if (parent.empty() || grandparent.empty() || parent == batch_folder || grandparent == parent)
    return core::fail("Batch storage invalid.");
  // Outer folder first, since the second lies inside it. The batch folder itself is left to
  // Journal::open.
  QS_TRY(terminal_grant_store::owned_directory(grandparent.string()));
  QS_TRY(terminal_grant_store::owned_directory(parent.string()));
  return controller::Journal::open(path, binding, now);
}

// Takes no lock: for a journal that lives in a job, the caller must hold its guard for the whole
// call. The text is built by hand, so strings must go through append_quoted to stay valid JSON,
// and the members keep this order.
std::string view(const controller::Journal& journal) {
  const auto& binding = journal.state().binding;
  const auto& plan = journal.replay().engine.plan();
  std::string out = "{\"schema_version\":1,\"tenant_id\":";
  core::json::append_quoted(out, plan.tenant_id);
  out += ",\"workspace_id\":";
  core::json::append_quoted(out, plan.workspace_id);
  out += ",\"actor_id\":";
  core::json::append_quoted(out, plan.requester_id);
  out += ",\"device_id\":";
  core::json::append_quoted(out, plan.device_id);
  out += ",\"batch_id\":";
  core::json::append_quoted(out, plan.batch_id);
  out += ",\"review_digest\":";
  core::json::append_quoted(out, binding.review_digest);
  out += ",\"plan\":";
  plan.write(out);
  out += ",\"observation\":";
  journal.observation().write(out);
  out.push_back('}');
  return out;
}

core::Result<JournalCell::Guard> locked(JournalCell& journal) {
  auto guard = journal.lock(sentence::kObservationUnavailable);
  if (!guard) return std::unexpected(std::move(guard).error());
  // An intact mutex around an empty cell gives the same sentence as a broken one, so callers that
  // get a guard can dereference the journal without testing again.
  if (!**guard) return core::fail(std::string(sentence::kObservationUnavailable));
  return std::move(*guard);
}

// ---- Job -----------------------------------------------------------------------------------

void Job::stop_children() {
  auto children = children_.lock_unless_broken();
  if (!children) return;
  // Raises the flags but leaves them registered; unregister takes them out. Callers may hold the
  // journal mutex here, which fits the lock order.
  for (auto& [index, flag] : **children) flag->store(true);
}

core::Status Job::observe(std::uint64_t now, bool allowed) {
  auto guard = QS_TRY(locked(*journal_));
  auto& journal = **guard;
  now = settled(journal, now);
  QS_TRY(journal.tick(now));
  // One disallowed poll is final: stop_ stays set, so later polls take this branch even when
  // allowed is true again.
  if (!allowed || stop_.load()) {
    // Only a batch that could still go on is cancelled: a stopped or complete one would gain
    // events on every poll until the journal's capacity lost later reports.
    if (can_go_on(journal.observation().snapshot.phase))
      (void)journal.commit(controller::Action::of(Kind::cancel), now);
    // Done even when the cancel was refused by the journal, whose result is dropped above: the
    // children must be told either way.
    stop_.store(true);
    stop_children();
  }
  // The phase is read afresh because the batch can be stopped without this poll having cancelled
  // it, and children still running must then be told as well.
  if (journal.observation().snapshot.phase == batch::Phase::stopped) stop_children();
  return {};
}

core::Result<std::unique_ptr<Launch>> Job::register_launch(std::size_t index, CancelFlag cancel,
                                                           std::uint64_t now) {
  auto launch = std::make_unique<Launch>(journal_, index);
  // Takes and releases the journal mutex before the children mutex is taken. A target that may not
  // start now is refused before its flag is registered.
  QS_TRY(launch->authorizing(now));
  auto children = children_.lock(sentence::kChildrenUnavailable);
  if (!children) return std::unexpected(std::move(children).error());
  // stop_ has to be tested with the children mutex held. Code that stops the job sets stop_ first
  // and then walks the children under this mutex, so a launch either sees the stop here or has its
  // flag in the map when the walk comes. A repeated index gets its own flag raised, and the first
  // launch's entry stays.
  if (stop_.load() || (*children)->contains(index)) {
    cancel->store(true);
    return core::fail(std::string(sentence::kLaunchRefused));
  }
  (*children)->emplace(index, std::move(cancel));
  return launch;
}

// finish leaves the flag in the map, so this is a separate step; until it is done, register_launch
// refuses the index as repeated.
void Job::unregister(std::size_t index) {
  if (auto children = children_.lock_unless_broken()) (*children)->erase(index);
}

void Job::failed_authorization(std::size_t index, std::uint64_t now) {
  if (auto guard = journal_->lock_unless_broken(); guard && **guard) {
    auto& journal = ***guard;
    now = settled(journal, now);
    const auto seen = journal.observation();
    const auto& targets = seen.snapshot.targets;
    // The index is compared with each list's size before use, so one outside the observation
    // counts as neither requested nor granted.
    const bool requested =
        index < seen.grant_request_pending.size() && seen.grant_request_pending[index];
    const bool granted = index < targets.size() && targets[index].grant_id.has_value();
    // The one way out that leaves the job running: the batch is paused, no stop was asked for, and
    // the target has neither a pending request nor a grant.
    if (seen.snapshot.phase == batch::Phase::paused && !stop_.load() &&
        index < seen.grant_request_pending.size() && !requested && index < targets.size() &&
        !granted) {
      // A paused batch keeps the target for a later attempt; nothing was asked for it.
      unregister(index);
      return;
    }
    (void)journal.commit(controller::Action::for_target(
                             requested || granted ? Kind::uncertain : Kind::authority_denied, index),
                         now);
  }
  // Also reached when the journal could not be locked, so a failure that cannot be recorded still
  // stops the run.
  stop_.store(true);
  stop_children();
}

void Job::finish(std::size_t index, const std::string& grant_id,
                 const std::optional<TargetRun>& run, std::uint64_t now) {
  auto guard = journal_->lock_unless_broken();
  // Without a journal the result cannot be recorded, so nothing further may be launched.
  if (!guard || !**guard) {
    stop_.store(true);
    stop_children();
    return;
  }
  auto& journal = ***guard;
  now = settled(journal, now);
  const auto& plan = journal.replay().engine.plan();
  // A missing run is reported as outcome unknown with no exit code or digest, not as a failure.
  // The target id comes from the plan, and at() throws for an index beyond it.
  batch::TargetReport report{.target_id = plan.targets.at(index).target_id,
                             .grant_id = grant_id,
                             .outcome = run ? run->outcome : batch::Outcome::unknown,
                             .exit_code = run ? run->exit_code : std::nullopt,
                             .output_digest = run ? run->output_digest : std::nullopt};
  // If the journal refuses the report, the target is marked uncertain instead and the job stops,
  // so that no later target builds on a result that was not recorded.
  if (!journal.commit(controller::Action{.kind = Kind::finish, .report = std::move(report)}, now)) {
    (void)journal.commit(controller::Action::for_target(Kind::uncertain, index), now);
    stop_.store(true);
    stop_children();
  }
  if (journal.observation().snapshot.phase == batch::Phase::stopped) stop_children();
}

void Job::poison_journal_for_testing() {
  try {
    // The guard must live inside the try block, so that it is destroyed while the exception
    // unwinds; that is what marks the mutex as broken.
    auto held = journal_->lock_even_if_broken();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
}

void Job::poison_children_for_testing() {
  try {
    auto held = children_.lock_even_if_broken();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
}

// ---- Launch --------------------------------------------------------------------------------

core::Status Launch::authorizing(std::uint64_t now) {
  auto guard = QS_TRY(locked(*journal_));
  auto& journal = **guard;
  now = settled(journal, now);
  // The tick comes before the observation, so that phase and stage are judged as of now and not as
  // of the last event.
  QS_TRY(journal.tick(now));
  const auto seen = journal.observation();
  if (index_ >= seen.snapshot.targets.size()) return refuse(sentence::kTargetUnavailable);
  const auto& target = seen.snapshot.targets[index_];
  const auto phase = seen.snapshot.phase;
  // Refuses a recovered journal in any phase, a target that already has a report or may not be
  // launched, and a target of another stage than the current one: a remainder target cannot start
  // while the canary stage is current.
  if (seen.recovered || (phase != batch::Phase::ready && phase != batch::Phase::running) ||
      target.report || target.launch_forbidden ||
      journal.replay().engine.plan().targets[index_].stage != seen.snapshot.stage) {
    return refuse(sentence::kNotCurrent);
  }
  return {};
}

core::Result<orvex_terminal_policy::grants::BatchReference> Launch::reference() {
  auto guard = QS_TRY(locked(*journal_));
  const auto& journal = **guard;
  const auto& engine = journal.replay().engine;
  if (index_ >= engine.plan().targets.size())
    return core::fail(std::string(sentence::kTargetUnavailable));
  // Binds a grant to this exact plan and target. The review digest comes from the journal's
  // binding, the other parts from the engine.
  return orvex_terminal_policy::grants::BatchReference{
      .batch_id = engine.plan().batch_id,
      .review_digest = journal.state().binding.review_digest,
      .plan_digest = engine.plan_digest(),
      .target_id = engine.plan().targets[index_].target_id};
}

core::Status Launch::begin_grant(std::string_view request_id, std::string_view request_digest,
                                 std::uint64_t now) {
  auto guard = QS_TRY(locked(*journal_));
  // The time is settled while the guard is held, because settled reads the journal's last event;
  // taken earlier, it could again fall behind another holder's commit.
  return (**guard).commit(controller::Action::begin_grant(index_, std::string(request_id),
                                                          std::string(request_digest)),
                          settled(**guard, now));
}

core::Status Launch::claim(const orvex_terminal_policy::grants::VerifiedGrant& grant,
                           std::uint64_t now) {
  auto guard = QS_TRY(locked(*journal_));
  return (**guard).claim(index_, grant, settled(**guard, now));
}

core::Status Launch::consumed(const orvex_terminal_policy::grants::VerifiedConsumption& consumption,
                              std::uint64_t now) {
  auto guard = QS_TRY(locked(*journal_));
  return (**guard).commit(
      controller::Action{.kind = Kind::consumed,
                         .index = index_,
                         .consumption = batch::ConsumptionBinding::from(consumption)},
      settled(**guard, now));
}

namespace {

// The journal held from the dispatch boundary through the spawn to the started action.
class Hold final : public terminal_command_broker::BatchBoundaryHold {
 public:
  Hold(JournalCell::Guard guard, std::size_t index, std::string grant_id,
       std::optional<std::uint64_t> deadline)
      : guard_(std::move(guard)),
        index_(index),
        grant_id_(std::move(grant_id)),
        deadline_(deadline) {}
  // Writes through the guard taken in boundary, so no other event can come between the dispatch
  // boundary and the started action.
  core::Status started(std::uint32_t process_id, std::uint64_t now) override {
    return (**guard_).started(index_, grant_id_, process_id, settled(**guard_, now));
  }
  std::optional<std::uint64_t> deadline() const override { return deadline_; }

 private:
  // Destroying the hold releases the journal, also when started was not called.
  JournalCell::Guard guard_;
  std::size_t index_;
  std::string grant_id_;
  std::optional<std::uint64_t> deadline_;
};

}  // namespace

core::Result<std::unique_ptr<terminal_command_broker::BatchBoundaryHold>> Launch::boundary(
    const terminal_command_journal::Binding& binding,
    std::optional<std::string_view> consumption_id, std::uint64_t now) {
  auto guard = QS_TRY(locked(*journal_));
  auto& journal = **guard;
  const auto& plan = journal.replay().engine.plan();
  if (index_ >= plan.targets.size()) return core::fail(std::string(sentence::kTargetUnavailable));
  const auto seen = journal.observation();
  const auto& target = seen.snapshot.targets[index_];
  const auto& planned = plan.targets[index_];
  // The command's own journal and the batch journal must agree on people, device, digests, grant
  // and consumption. An absent value does not match: a target without a recorded grant, or a
  // consumption id missing on either side, counts as different.
  const bool same =
      binding.tenant_id == plan.tenant_id && binding.workspace_id == plan.workspace_id &&
      binding.requester_id == plan.requester_id && binding.device_id == plan.device_id &&
      binding.review_digest == planned.review_digest &&
      binding.command_digest == planned.command_digest && target.grant_id == binding.grant_id &&
      target.grant_digest == binding.grant_digest && target.consumption_id && consumption_id &&
      *target.consumption_id == *consumption_id;
  if (!same) return core::fail(std::string(sentence::kJournalsDiffer));
  // Recorded after the comparison, so a mismatch leaves no boundary in the journal, and before the
  // hold is handed out, so a refusal here means the caller gets none.
  QS_TRY(journal.dispatch_boundary(index_, binding.grant_id, settled(journal, now)));
  std::optional<std::uint64_t> deadline = target.deadline;
  // The earlier of the two limits wins: 500 for the target and 450 for the stage gives 450. With
  // one present that one is used, and with neither there is no deadline.
  if (target.stage_deadline && (!deadline || *target.stage_deadline < *deadline))
    deadline = target.stage_deadline;
  // Moving the guard keeps the journal locked after this method returns, until the hold is
  // destroyed.
  return std::unique_ptr<terminal_command_broker::BatchBoundaryHold>(
      std::make_unique<Hold>(std::move(guard), index_, binding.grant_id, deadline));
}

// ---- Run guard -----------------------------------------------------------------------------

RunGuard::~RunGuard() noexcept {
  // An exception leaving a noexcept destructor would end the program, so it is caught here and the
  // job is still marked finished below.
  try {
    // The stop flag goes up before the children are told, which is the order register_launch
    // relies on.
    job_->set_stop();
    job_->stop_children();
    if (auto guard = job_->journal()->lock_unless_broken(); guard && **guard) {
      auto& journal = ***guard;
      const auto seen = journal.observation();
      if (can_go_on(seen.snapshot.phase)) {
        const auto& plan = journal.replay().engine.plan();
        for (std::size_t i = 0; i < plan.targets.size(); ++i) {
          // Skips to the first target of the current stage without a report, and the loop ends
          // there. If targets 1, 2 and 3 form the stage and 1 has reported, 2 is the one marked
          // uncertain.
          if (plan.targets[i].stage != seen.snapshot.stage || seen.snapshot.targets[i].report)
            continue;
          if (auto now = terminal_command_process::now())
            (void)journal.commit(controller::Action::for_target(Kind::uncertain, i), *now);
          break;
        }
      }
    }
  } catch (...) {
    // The run ends regardless; the journal keeps whatever it last wrote.
  }
  // Comes last, because reserve may drop a finished job from the table to make room.
  job_->set_finished();
}

// ---- Broker --------------------------------------------------------------------------------

core::Result<std::shared_ptr<Job>> Broker::get(const std::string& key) {
  auto jobs = jobs_.lock(sentence::kBrokerUnavailable);
  if (!jobs) return std::unexpected(std::move(jobs).error());
  const auto found = (*jobs)->find(key);
  // An unknown key is a success holding a null pointer, so callers must test the job as well as
  // the result.
  if (found == (*jobs)->end()) return std::shared_ptr<Job>();
  return found->second;
}

core::Result<std::shared_ptr<Job>> Broker::block(const std::string& key) {
  auto cancellations = cancellations_.lock(sentence::kRegistryUnavailable);
  if (!cancellations) return std::unexpected(std::move(cancellations).error());
  // A key already recorded does not grow the set, so cancelling it again works even with 256
  // entries. A new key is then refused and not recorded.
  if ((*cancellations)->size() >= kMaxCancellations && !(*cancellations)->contains(key))
    return core::fail(std::string(sentence::kRegistryFull));
  (*cancellations)->insert(key);
  // The cancellations mutex is still held here. reserve needs the same mutex, so it cannot add a
  // job for this key between the insertion and this lookup.
  return get(key);
}

core::Result<std::shared_ptr<Job>> Broker::reserve(const std::string& key,
                                                   controller::Journal journal) {
  auto cancellations = cancellations_.lock(sentence::kRegistryUnavailable);
  if (!cancellations) return std::unexpected(std::move(cancellations).error());
  auto jobs = jobs_.lock(sentence::kBrokerUnavailable);
  if (!jobs) return std::unexpected(std::move(jobs).error());
  auto& map = **jobs;
  // closing_ is read under the jobs mutex, which close_all takes after setting it: either the
  // reservation is refused here or close_all finds the new job. A finished job still in the table
  // also keeps its key taken.
  if (closing_.load() || map.contains(key) || (*cancellations)->contains(key))
    return core::fail(std::string(sentence::kTaken));
  // Finished jobs stay available to get until the table is full. Then one of them, the first in
  // key order, makes room; code still holding that job keeps it alive.
  if (map.size() >= kMaxJobs) {
    const auto done = std::ranges::find_if(map, [](const auto& entry) {
      return entry.second->finished();
    });
    if (done != map.end()) map.erase(done);
  }
  // Still full means that none of the 16 jobs has finished, and a running one is not evicted.
  if (map.size() >= kMaxJobs) return core::fail(std::string(sentence::kBrokerFull));
  auto job = std::make_shared<Job>(std::move(journal));
  map.emplace(key, job);
  return job;
}

void Broker::close_all() {
  // Set before the jobs are locked, and left set even when the table's mutex is broken, so no
  // further job can be reserved.
  closing_.store(true);
  auto jobs = jobs_.lock_unless_broken();
  if (!jobs) return;
  for (auto& [key, job] : **jobs) {
    // Touches each job's flags and children mutex but not its journal, which keeps to the rule
    // against taking a journal mutex before a broker one is released.
    job->set_stop();
    job->stop_children();
  }
}

void Broker::poison_jobs_for_testing() {
  try {
    auto held = jobs_.lock_even_if_broken();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
}

core::Result<std::shared_ptr<Job>> job_to_cancel(Broker& broker, const std::string& key) {
  auto blocked = broker.block(key);
  // A success, even one with a null job, and errors other than a full registry are returned as
  // they are.
  if (blocked || blocked.error() != sentence::kRegistryFull) return blocked;
  // The registry is full, so this key may still be reserved later; but a running batch is
  // always stopped when asked.
  auto job = QS_TRY(broker.get(key));
  // With no job to stop and the key not recorded, the cancellation had no effect, so the
  // registry-full error is what the caller gets.
  if (!job) return std::unexpected(std::move(blocked).error());
  return job;
}

}  // namespace terminal_batch_broker
