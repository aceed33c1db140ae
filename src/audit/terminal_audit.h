// The three audit commands of the page:
//   terminal_audit_verify  verifies one stream of a workspace, as an export or a paged archive,
//                          fetched from the service or imported by the user, against the pins
//                          compiled into the build and this application's own witness; a trail
//                          fetched from the service advances the witness;
//   terminal_audit_cancel  cancels an archive run by its request identity;
//   terminal_audit_recover reviews, and on the user's confirmation completes, an interrupted
//                          witness save.
// Every answer carries "execution_retry_authorized": false. The bodies wait on the service, so
// they run on the network pool and pass the call's cancel flag to every request.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "audit/terminal_audit_host.h"
#include "audit/terminal_audit_store.h"
#include "audit/terminal_audit_verify.h"
#include "core/file_layer.h"
#include "core/runtime.h"
#include "desktop/desktop_api.h"
#include "identity/terminal_identity.h"
#include "platform/credential_store.h"

namespace terminal_audit {

inline constexpr std::string_view kNotProvisioned =
    "Native audit trust is not provisioned. Configure independent checkpoint pins through the "
    "trusted build channel.";
inline constexpr std::string_view kInvalidVerify = "Invalid native audit verification request.";
inline constexpr std::string_view kEnrollmentUnavailable = "Native device enrollment unavailable.";
inline constexpr std::string_view kMembership =
    "Current account membership and this app's active enrolled identity are required for native "
    "audit verification.";
inline constexpr std::string_view kStorageUnavailable = "Native witness storage unavailable.";
inline constexpr std::string_view kInvalidCancelWindow = "Invalid archive cancellation window.";
inline constexpr std::string_view kInvalidRecover = "Invalid witness recovery request.";

inline constexpr std::size_t kImportedExportBytes = 8'388'608;
inline constexpr std::size_t kArchiveTextBytes = 67'108'864;

// What the commands use besides their arguments.
struct AuditEnv {
  terminal_identity::Environment identity;  // client, device keys, runtime
  AuditHost& host;
  // The application-data folder; nullopt when it cannot be determined.
  std::function<std::optional<std::filesystem::path>()> data_folder;
  platform::CredentialStore& credentials = platform::default_credential_store();
  core::FileLayer& files = core::posix_file_layer();
  const core::Clock& clock = core::system_clock();
  // The compiled-in pins text; tests build their own environment with test pins.
  std::string_view pins_text;
  const core::CancelFlag* cancel = nullptr;
};

// The compiled-in pins of this build.
[[nodiscard]] std::string_view compiled_pins();

#ifdef QUILLSPAN_TEST_SEAMS
// Test builds only: `compiled_pins` gives `text` while the object lives. Set it before the
// commands run and keep it past them.
class ScopedPinsText {
 public:
  explicit ScopedPinsText(std::string text);
  ~ScopedPinsText();
  ScopedPinsText(const ScopedPinsText&) = delete;
  ScopedPinsText& operator=(const ScopedPinsText&) = delete;

 private:
  std::optional<std::string> previous_;
};
#endif

// The pins of `text`, forbidden keys sorted without duplicates, or the unprovisioned sentence.
[[nodiscard]] core::Result<terminal_audit_verify::Pins> pins(std::string_view text);

struct VerifyArgs {
  std::string window_label;
  std::string origin;
  terminal_identity::Scope scope;
  terminal_audit_verify::Stream stream = terminal_audit_verify::Stream::server_intents;
  std::optional<std::string> imported;
  std::optional<bool> archive_mode;
  std::optional<std::string> request_id;
};

struct RecoverArgs {
  std::string window_label;
  std::string origin;
  terminal_identity::Scope scope;
  terminal_audit_verify::Stream stream = terminal_audit_verify::Stream::server_intents;
  std::optional<std::string> review_token;
};

[[nodiscard]] core::Result<core::json::Value> terminal_audit_verify(const AuditEnv& env,
                                                                    const VerifyArgs& args);
[[nodiscard]] core::Result<core::json::Value> terminal_audit_cancel(AuditHost& host,
                                                                    std::string_view window_label,
                                                                    std::string_view request_id);
[[nodiscard]] core::Result<core::json::Value> terminal_audit_recover(const AuditEnv& env,
                                                                     const RecoverArgs& args);

}  // namespace terminal_audit
