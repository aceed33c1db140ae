/*
 * Answers status and control requests for one batch. Both entry points first run start, which
 * reads the signed-in user and the frozen batch from the service and yields a verified binding, a
 * job key and the account generation seen at the outset. They then work on the job the broker
 * holds under that key, with its journal locked, or, when there is none, open the journal folder
 * in a blocking task and wait for it. The generation is compared again later, so a request that
 * began under one account does not finish under another.
 */
#include "batch/terminal_batch_commands.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "commands/terminal_command_process.h"
#include "core/file_layer.h"

namespace terminal_batch_broker {

namespace {

using Value = core::json::Value;
using Kind = controller::Action::Kind;

constexpr std::uint64_t kDeviceListLimit = 2'097'152;
// Twice the controller's kMaxRecordBytes (2 × 65'536 = 131'072), which leaves room for the reply's
// members around the record.
constexpr std::uint64_t kFrozenLimit = 131'072;
constexpr std::uint64_t kMeLimit = 32'768;

// A member that is not a string counts as unequal rather than as an error. The type test must come
// first, since get_ref asks for a string.
bool equals(const Value& object, std::string_view key, std::string_view expected) {
  const auto& v = core::json::member(object, key);
  return v.is_string() && v.get_ref<const std::string&>() == expected;
}

// What the later steps need: the generation same_account compares with, the actor for the journal
// path, the binding the journal is opened with, and the key for the broker lookup.
struct Start {
  std::uint64_t generation;
  std::string actor;
  controller::Binding binding;
  std::string key;
};

// The common start of status and control.
core::Result<Start> start(const BatchEnv& env, std::string_view window_label,
                          std::string_view origin, const terminal_identity::Scope& scope,
                          const Selection& selection) {
  (void)QS_TRY(main(window_label, scope, selection));
  // Read before the two service calls, so a change during either one shows. If this reads 7 and
  // the client reports 8 after frozen returns, the request ends with kIdentityChanged.
  const auto generation = env.client.account_generation();
  auto who = QS_TRY(actor(env.client, origin, env.cancel));
  auto verified = QS_TRY(frozen(env.client, origin, scope, who, selection, std::nullopt, env.cancel));
  if (env.client.account_generation() != generation)
    return core::fail(std::string(sentence::kIdentityChanged));
  // Must run before the return below, which moves the actor out of who.
  auto key = QS_TRY(job_key(origin, scope, who, selection));
  return Start{generation, std::move(who), controller::Binding::from(std::move(verified)),
               std::move(key)};
}

core::Status same_account(const BatchEnv& env, std::uint64_t generation) {
  if (env.client.account_generation() != generation)
    return core::fail(std::string(sentence::kIdentityChanged));
  return {};
}

}  // namespace

core::Result<Value> view_value(const controller::Journal& journal) {
  auto parsed = core::json::parse(view(journal));
  if (!parsed) return core::fail(std::string(sentence::kObservationUnavailable));
  return std::move(*parsed);
}

core::Result<std::string> actor(desktop_api::DesktopApiClient& client, std::string_view origin,
                                const core::CancelFlag* cancel) {
  const Value me = QS_TRY(client.terminal_json_limited(origin, "/api/auth/me", kMeLimit, cancel));
  const auto& id = core::json::member(core::json::member(me, "user"), "id");
  // An id of another type, such as the number 42, is refused and not converted: the text is
  // compared with owner_id and goes into the job key.
  if (!id.is_string()) return core::fail("Signed-in batch identity unavailable.");
  return id.get<std::string>();
}

// The device list comes first because the listed public key is what the frozen entry is then
// verified with. Both replies must succeed; there is no fallback to an earlier result.
core::Result<controller::VerifiedFrozenBatch> frozen(desktop_api::DesktopApiClient& client,
                                                     std::string_view origin,
                                                     const terminal_identity::Scope& scope,
                                                     std::string_view actor,
                                                     const Selection& selection,
                                                     std::optional<std::string_view> public_key,
                                                     const core::CancelFlag* cancel) {
  const auto path = QS_TRY(scope.path());
  const Value list =
      QS_TRY(client.terminal_json_limited(origin, path + "/devices", kDeviceListLimit, cancel));
  const auto& devices = core::json::member(list, "devices");
  if (!devices.is_array()) return core::fail("Enrolled batch device unavailable.");
  const Value* device = nullptr;
  std::size_t matches = 0;
  // The loop runs to the end instead of stopping at the first hit, so a duplicate entry is
  // noticed. The pointer refers into list, which must outlive the uses of device and key_text.
  for (const auto& d : devices) {
    if (equals(d, "owner_id", actor) && equals(d, "device_id", selection.device_id) &&
        equals(d, "tenant_id", scope.tenant_id) && equals(d, "workspace_id", scope.workspace_id) &&
        equals(d, "status", "active")) {
      device = &d;
      ++matches;
    }
  }
  // With no match there is no key to verify with, and with two it would be unclear whose key
  // counts, so both cases are refused.
  if (matches != 1) return core::fail("Original enrolled batch device unavailable.");
  const auto& key = core::json::member(*device, "public_key");
  if (!key.is_string()) return core::fail("Original batch key unavailable.");
  const auto& key_text = key.get_ref<const std::string&>();
  if (public_key && *public_key != key_text)
    return core::fail("Original batch device does not match this app.");
  const auto again = QS_TRY(scope.path());
  const Value reply = QS_TRY(client.terminal_json_limited(
      origin, again + "/batches/" + selection.batch_id, kFrozenLimit, cancel));
  auto entry = controller::FrozenEntry::read_reply(reply);
  if (!entry) return core::fail("Frozen batch response invalid.");
  // Taken after both replies, so the time given to verify includes the wait for the service.
  const auto now = terminal_command_process::now();
  if (!now) return core::fail("Invalid clock.");
  return entry->verify(scope, actor, selection.device_id, selection.batch_id,
                       selection.review_digest, key_text, *now);
}

core::Result<Value> terminal_batch_status(const BatchEnv& env, Broker& broker,
                                          std::string_view window_label, std::string_view origin,
                                          const terminal_identity::Scope& scope,
                                          const Selection& selection) {
  auto s = QS_TRY(start(env, window_label, origin, scope, selection));
  auto job = QS_TRY(broker.get(s.key));
  if (job) {
    const auto now = QS_TRY(terminal_command_process::now());
    QS_TRY(job->observe(now, true));
    auto guard = QS_TRY(locked(*job->journal()));
    auto shown = QS_TRY(view_value(**guard));
    // The account may have changed while the journal was observed.
    QS_TRY(same_account(env, s.generation));
    return shown;
  }
  const auto path = QS_TRY(journal_path(env.app_data, origin, scope, s.actor, selection));
  auto read = env.runtime.spawn_blocking(
      [path, binding = s.binding]() -> core::Result<Value> {
        // Looked up before opening because Journal::open creates a journal where none is stored,
        // and a status request must not do that. Only ENOENT means the batch has no journal and
        // gives null; other errors are reported, so an unreadable folder is not mistaken for a
        // batch that never ran.
        const auto current = core::posix_file_layer().status_at(AT_FDCWD, path + "/current.json");
        if (!current) {
          if (current.error() == ENOENT) return Value(nullptr);
          return core::fail("Native batch observation unavailable. No replay is permitted.");
        }
        const auto now = terminal_command_process::now();
        if (!now) return core::fail("Invalid clock.");
        auto journal = QS_TRY(controller::Journal::open(path, binding, *now));
        return view_value(journal);
      },
      "Batch recovery observation unavailable.");
  auto shown = QS_TRY(read.join());
  QS_TRY(same_account(env, s.generation));
  return shown;
}

core::Result<Value> terminal_batch_control(const BatchEnv& env, Broker& broker,
                                           std::string_view window_label, std::string_view origin,
                                           const terminal_identity::Scope& scope,
                                           const Selection& selection, Control control) {
  auto s = QS_TRY(start(env, window_label, origin, scope, selection));
  auto job = control == Control::cancel ? QS_TRY(job_to_cancel(broker, s.key))
                                        : QS_TRY(broker.get(s.key));
  if (job) {
    auto guard = QS_TRY(locked(*job->journal()));
    auto& journal = **guard;
    // Nothing is committed for an account that changed since the start.
    QS_TRY(same_account(env, s.generation));
    switch (control) {
      case Control::cancel: {
        const auto now = QS_TRY(terminal_command_process::now());
        // Committed before the job is told to stop. If the commit fails, the function returns here
        // and neither the stop flag nor the children are touched.
        QS_TRY(journal.commit(controller::Action::of(Kind::cancel), now));
        job->set_stop();
        job->stop_children();
        break;
      }
      case Control::resume: {
        // Tested under the journal lock, which a cancel holds from its commit through set_stop, so
        // a resume cannot slip in between the two.
        if (job->stopping() || job->finished()) return core::fail("Stopped batches cannot resume.");
        const auto now = QS_TRY(terminal_command_process::now());
        QS_TRY(journal.commit(controller::Action::of(Kind::resume), now));
        break;
      }
      case Control::pause: {
        const auto now = QS_TRY(terminal_command_process::now());
        // Only records the pause; unlike cancel, it does not call stop_children.
        QS_TRY(journal.commit(controller::Action::of(Kind::pause), now));
        break;
      }
    }
    // Built while the guard is still held, so the view shows the journal as this commit left it.
    return view_value(journal);
  }
  if (control != Control::cancel)
    return core::fail("Recovered batches are read-only. Review new authorization for another run.");
  const auto path = QS_TRY(journal_path(env.app_data, origin, scope, s.actor, selection));
  auto cancel = env.runtime.spawn_blocking(
      [path, binding = s.binding]() -> core::Result<Value> {
        const auto opened_at = terminal_command_process::now();
        if (!opened_at) return core::fail("Invalid clock.");
        auto journal = QS_TRY(open_journal(path, binding, *opened_at));
        // A journal read from disk is read-only and would refuse the commit. Without a
        // continuation the cancel therefore changes nothing and returns the view as it stands.
        if (journal.observation().continuation_available) {
          const auto now = terminal_command_process::now();
          if (!now) return core::fail("Invalid clock.");
          QS_TRY(journal.commit(controller::Action::of(Kind::cancel), *now));
        }
        return view_value(journal);
      },
      "Batch cancellation observation unavailable.");
  auto shown = QS_TRY(cancel.join());
  QS_TRY(same_account(env, s.generation));
  return shown;
}

}  // namespace terminal_batch_broker
