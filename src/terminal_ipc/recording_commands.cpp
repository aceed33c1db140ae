/*
 * Adapts the recording commands from the session reference and action records of an IPC call to
 * the overloads that take an AuthorityCheck. Each command wraps context and reference in a check
 * closure, converts its action record if it has one, and forwards the rest to the overload of the
 * same name. No authority is looked up at this point: the lookup runs when the command body calls
 * the closure. Capture gets the change check, the commands that only read get the read check, and
 * storage gets both because its choice depends on the request.
 */
#include "terminal_ipc/recording_commands.h"

#include <utility>
#include <variant>

namespace terminal::ipc {

// The closure holds its own copies of both arguments and keeps no result, so each call asks for
// the authority again. A failed lookup comes back as the closure's own error through QS_TRY.
AuthorityCheck read_authority(const AuthorityContext& context, SessionReference reference) {
  return [context, reference = std::move(reference)]() -> core::Result<Authorised> {
    auto read = QS_TRY(local_read_authority(context, reference));
    return Authorised{std::move(read.binding), read.local_offline};
  };
}

// A role that may not write is no error here: the check succeeds with a false flag, and the
// command body must test it. The same field carries the offline state in read_authority, so a body
// has to know which check it was given.
AuthorityCheck change_authority(const AuthorityContext& context, SessionReference reference) {
  return [context, reference = std::move(reference)]() -> core::Result<Authorised> {
    auto checked = QS_TRY(authority_mode(context, reference, KeyMode::local));
    return Authorised{std::move(checked.binding), checked.writable};
  };
}

// Writes `*consent` on every path, so it must not be null. Only a start can make it true; pause,
// resume and stop leave it false.
CaptureStep capture_step(const CaptureAction& action, bool* consent) {
  *consent = false;
  if (const auto* start = std::get_if<CaptureAction::Start>(&action.action)) {
    *consent = start->consent;
    return CaptureStep::start;
  }
  if (std::holds_alternative<CaptureAction::Pause>(action.action)) return CaptureStep::pause;
  if (std::holds_alternative<CaptureAction::Resume>(action.action)) return CaptureStep::resume;
  // Reached by elimination: an alternative added to the variant would act as a stop until it gets
  // its own branch above.
  return CaptureStep::stop;
}

// Fields that do not belong to the chosen kind keep their defaults: a hold carries an id and the
// held flag, but a default policy.
StorageRequest storage_request(const StorageAction& action) {
  using Kind = StorageRequest::Kind;
  if (const auto* p = std::get_if<StorageAction::Policy>(&action.action))
    return {.kind = Kind::policy, .policy = p->policy};
  if (const auto* h = std::get_if<StorageAction::Hold>(&action.action))
    return {.kind = Kind::hold, .recording_id = h->recording_id, .held = h->held};
  if (std::holds_alternative<StorageAction::Cleanup>(action.action)) return {.kind = Kind::cleanup};
  // Whatever matched no branch becomes a read, the one kind that changes nothing.
  return {.kind = Kind::read};
}

core::Result<Json> terminal_capture(const RecordingEnv& env, std::string_view window_label,
                                    terminal::session::Host& host, const AuthorityContext& context,
                                    const SessionReference& reference, std::string attachment_id,
                                    const CaptureAction& action) {
  bool consent = false;
  // Kept as a separate statement because it fills `consent`. Inside the argument list below,
  // `consent` could be copied before it was set, as C++ leaves the order of arguments open.
  const CaptureStep step = capture_step(action, &consent);
  return terminal_capture(env, window_label, host, change_authority(context, reference),
                          std::move(attachment_id), step, consent);
}

core::Result<Json> terminal_recordings(const RecordingEnv& env, std::string_view window_label,
                                       const AuthorityContext& context,
                                       const SessionReference& reference) {
  // The AuthorityCheck argument selects the overload that does the work, so this is no recursion.
  return terminal_recordings(env, window_label, read_authority(context, reference));
}

core::Result<Json> terminal_recording_search(const RecordingEnv& env, std::string_view window_label,
                                             const AuthorityContext& context,
                                             const SessionReference& reference,
                                             std::string recording_id, std::string query) {
  return terminal_recording_search(env, window_label, read_authority(context, reference),
                                   std::move(recording_id), std::move(query));
}

core::Result<Json> terminal_recording_events(const RecordingEnv& env, std::string_view window_label,
                                             const AuthorityContext& context,
                                             const SessionReference& reference,
                                             std::string recording_id,
                                             std::uint64_t after_event_index, std::uint64_t limit) {
  return terminal_recording_events(env, window_label, read_authority(context, reference),
                                   std::move(recording_id), after_event_index, limit);
}

core::Result<Json> terminal_recording_snapshot(
    const RecordingEnv& env, std::string_view window_label, const AuthorityContext& context,
    const SessionReference& reference, std::string recording_id, std::uint64_t event_index) {
  return terminal_recording_snapshot(env, window_label, read_authority(context, reference),
                                     std::move(recording_id), event_index);
}

core::Result<Json> terminal_recording_export(
    const RecordingEnv& env, const platform::CallingWindow& window, const AuthorityContext& context,
    const SessionReference& reference, std::string recording_id, core::SecretString passphrase) {
  // Passes the window itself instead of a label, because the save dialog needs it as its parent.
  return terminal_recording_export(env, window, read_authority(context, reference),
                                   std::move(recording_id), std::move(passphrase));
}

core::Result<Json> terminal_recording_storage(const RecordingEnv& env,
                                              std::string_view window_label,
                                              const AuthorityContext& context,
                                              const SessionReference& reference,
                                              const StorageAction& action) {
  // The body runs one of the two checks: the first for a read, the second for a policy, hold or
  // cleanup.
  return terminal_recording_storage(env, window_label, read_authority(context, reference),
                                    change_authority(context, reference), storage_request(action));
}

}  // namespace terminal::ipc
