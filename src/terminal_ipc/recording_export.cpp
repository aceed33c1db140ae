/*
 * Turns one recording into an encrypted package and saves it through a native dialog. The command
 * checks its arguments, runs the read check and hands a shared job to a blocking worker, then
 * waits for it. The worker loads the workspace key, checks the recording's binding, builds the
 * package in memory and opens the dialog. The account generation is compared on both sides of the
 * dialog, since the user may leave it open for a long time.
 */
#include "terminal_ipc/recording_export.h"

#include <memory>
#include <utility>

#include "core/uuid.h"
#include "terminal/capture/capture_keys.h"
#include "terminal/capture/capture_store.h"

namespace terminal::ipc {

using namespace recording_sentences;
namespace {

// Shared through a shared_ptr, so copies of the worker closure refer to one job and one
// passphrase. `store` is borrowed from the environment and must outlive the worker, which holds
// because the command joins it before returning.
struct ExportJob {
  terminal::Binding binding;
  bool offline = false;
  std::filesystem::path data_folder;
  std::string recording_id;
  std::string app_id;
  core::SecretString passphrase;
  AccountGeneration generation;
  platform::CallingWindow window;
  platform::ApplicationHandle app;
  platform::CredentialStore* store = nullptr;
};

core::Result<Json> export_worker(ExportJob& job) {
  const std::string account = QS_TRY(capture_keys::account(job.binding));
  const std::string path =
      recording_path(recordings_folder(job.data_folder, account), job.recording_id);
  // An export only asks for an existing key, as a new one could not open a recording made earlier.
  const core::SecretBytes key = QS_TRY(capture_keys::load_workspace_key(
      job.app_id, job.binding, key_folder(job.data_folder), capture_keys::Create::no, *job.store));
  const auto recorded = QS_TRY(bound_recording(path, job.recording_id, job.binding));
  const auto package = QS_TRY(
      capture_store::portable_package_bytes(path, key, recorded, core::as_bytes(job.passphrase)));
  // Checked before the dialog, so the user is not asked for a destination that would then be
  // refused.
  if (!same_account(job.generation, job.binding)) return core::fail(std::string(kAccountChanged));

  platform::SaveFileRequest request{
      .title = std::string(kExportTitle),
      .default_name = job.recording_id + "." + std::string(kExportExtension),
      .filters = {{std::string(kExportFilterName), {std::string(kExportExtension)}}},
      .parent = job.window};
  const auto chosen = job.app.dialogs().save_file(request);
  // Dismissing the dialog is a normal answer, not an error.
  if (!chosen) return Json{{"status", "cancelled"}};
  if (!same_account(job.generation, job.binding)) return core::fail(std::string(kAccountChanged));
  // The chosen target may be something other than a local file, and the line below needs `path`.
  if (!chosen->is_local()) return core::fail("Export destination invalid.");
  QS_TRY(capture_store::write_new_portable_package(chosen->path->string(), package));
  return Json{{"status", "saved"},
              {"local_offline", job.offline},
              {"file_bytes", static_cast<std::uint64_t>(package.size())}};
}

}  // namespace

core::Result<Json> terminal_recording_export(const RecordingEnv& env,
                                             const platform::CallingWindow& window,
                                             const AuthorityCheck& read_authority,
                                             std::string recording_id,
                                             core::SecretString passphrase) {
  if (window.label() != "main") return core::fail(std::string(kMainWindowOnly));
  if (!core::is_uuid(recording_id)) return core::fail(std::string(kRecordingIdentityInvalid));
  // The limits count bytes, not characters: six two-byte letters make 12 bytes and pass, eleven
  // ASCII letters fail.
  if (passphrase.size() < kMinPassphraseBytes || passphrase.size() > kMaxPassphraseBytes)
    return core::fail("Export passphrase must be 12–1024 UTF-8 bytes.");
  // Runs after the argument checks, so a refused argument costs no authority lookup.
  const Authorised authority = QS_TRY(read_authority());
  auto job = std::make_shared<ExportJob>(ExportJob{.binding = authority.binding,
                                                   .offline = authority.flag,
                                                   .recording_id = std::move(recording_id),
                                                   .app_id = env.app.application_identifier(),
                                                   .passphrase = std::move(passphrase),
                                                   .generation = env.generation,
                                                   .window = window,
                                                   .app = env.app,
                                                   .store = &env.credentials()});
  job->data_folder = QS_TRY(recording_data_folder(env.app));
  // The worker holds its blocking thread while the dialog is open.
  auto worker = env.app.runtime().spawn_blocking([job] { return export_worker(*job); },
                                                 "Recording export worker failed.");
  return worker.join();
}

}  // namespace terminal::ipc
