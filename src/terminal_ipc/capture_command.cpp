/*
 * Starts, pauses, resumes and stops the recording of one attachment to a running session.
 * terminal_capture passes a fixed series of gates, then hands the work to a blocking worker and
 * waits for it. For a start the worker prepares key, folder and file path before arming the
 * session; for the other steps it forwards the call and reports the session's recording state.
 */
#include "terminal_ipc/capture_command.h"

#include <memory>
#include <utility>

#include "core/uuid.h"
#include "terminal/capture/capture_keys.h"

namespace terminal::ipc {

using namespace recording_sentences;
namespace {

// Owns everything the worker needs except `store`, a borrowed pointer that stays valid because
// terminal_capture joins the worker before returning.
struct StartJob {
  terminal::Binding binding;
  std::filesystem::path data_folder;
  std::string app_id;
  std::string attachment_id;
  std::shared_ptr<terminal::session::Session> session;
  platform::CredentialStore* store = nullptr;
};

core::Result<Json> start_worker(const StartJob& job) {
  const std::string keys = key_folder(job.data_folder);
  const std::string account = QS_TRY(capture_keys::account(job.binding));
  core::SecretBytes key = QS_TRY(capture_keys::load_workspace_key(
      job.app_id, job.binding, keys, capture_keys::Create::yes, *job.store));
  const std::string folder = recordings_folder(job.data_folder, account);
  // A failure returns early and `key`, a zeroing buffer, is wiped on the way out.
  QS_TRY(capture_keys::ensure_private_directory(folder));
  // One id names the file, goes to the session and is returned to the caller, so it is copied
  // while path and key are moved.
  std::string recording_id = core::Uuid::random_v4().to_string();
  std::string path = recording_path(folder, recording_id);
  (void)QS_TRY(job.session->record_start(job.attachment_id, std::move(path), std::move(key),
                                         kCaptureQuota, recording_id));
  return Json{{"recording", "armed"}, {"recording_id", recording_id}};
}

core::Result<Json> control_worker(terminal::session::Session& session,
                                  const std::string& attachment_id, CaptureStep step) {
  switch (step) {
    case CaptureStep::pause:
      QS_TRY(session.record_pause(attachment_id));
      break;
    case CaptureStep::resume:
      QS_TRY(session.record_resume(attachment_id));
      break;
    case CaptureStep::stop:
      QS_TRY(session.record_stop(attachment_id));
      break;
    // terminal_capture sends start down its own path, so this case only completes the switch.
    case CaptureStep::start:
      return core::fail("Recording worker failed.");
  }
  return Json{{"recording", session.diagnostics().recording}};
}

}  // namespace

core::Result<Json> terminal_capture(const RecordingEnv& env, std::string_view window_label,
                                    terminal::session::Host& host,
                                    const AuthorityCheck& change_authority,
                                    std::string attachment_id, CaptureStep step, bool consent) {
  // Comes before the authority check, so another window causes no service request.
  if (window_label != "main") return core::fail(std::string(kMainWindowOnly));
  const Authorised authority = QS_TRY(change_authority());
  if (!authority.flag) return core::fail("Workspace is read-only for local recording.");
  auto session = QS_TRY(host.get(authority.binding));
  // Asked before the worker runs, so an attachment that cannot record leaves no new key or folder
  // behind.
  QS_TRY(session->can_record(attachment_id));
  if (step != CaptureStep::start) {
    // The copied shared pointer keeps the session alive for as long as the worker uses it.
    auto worker = env.app.runtime().spawn_blocking(
        [session, attachment_id = std::move(attachment_id), step] {
          return control_worker(*session, attachment_id, step);
        },
        "Recording worker failed.");
    return worker.join();
  }
  // Only a start gets this far; the other steps ignore `consent`.
  if (!consent) return core::fail("Explicit recording consent is required.");
  StartJob job{.binding = authority.binding,
               .app_id = env.app.application_identifier(),
               .attachment_id = std::move(attachment_id),
               .session = std::move(session),
               .store = &env.credentials()};
  // Filled in separately because finding the folder can fail, and that must end the command before
  // a worker is started.
  job.data_folder = QS_TRY(recording_data_folder(env.app));
  auto worker = env.app.runtime().spawn_blocking(
      [job = std::move(job)] { return start_worker(job); }, "Recording worker failed.");
  return worker.join();
}

}  // namespace terminal::ipc
