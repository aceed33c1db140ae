// The finite public diagnostic proposal: the one command the system can propose and later run
// natively, "/usr/bin/printf" printing one of three fixed texts.
//
//   - Selection: the reviewed proposal revision and the run's parameters chosen by a person,
//     with its validation;
//   - inspect_executable: proves that "/usr/bin/printf" is a protected system executable
//     (root-owned, not writable by group or others, no set-ID bit, root-owned parent folders)
//     and returns the SHA-256 of exactly the bytes of that file;
//   - request: the unsigned proposal request record, built from the service's session target
//     and published policy. The caller canonicalises and signs it.
//
//   auto digest = QS_TRY(terminal_proposal::inspect_executable());   // blocking pool only
//   auto record = QS_TRY(terminal_proposal::request(scope, device_id, session_id,
//                                                   std::move(selection), target, policies,
//                                                   digest, now));
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "identity/terminal_identity.h"

namespace terminal_proposal {

using core::json::Value;
using terminal_identity::Scope;

inline constexpr std::string_view kUnsupportedSelection =
    "Only the finite public diagnostic proposal is supported.";
inline constexpr std::string_view kExecutableUnavailable = "Diagnostic executable unavailable.";
inline constexpr std::string_view kExecutableIdentity =
    "Diagnostic executable identity unavailable.";
inline constexpr std::string_view kParentUnavailable = "Diagnostic executable parent unavailable.";
inline constexpr std::string_view kParentUnprotected =
    "Diagnostic executable parent is not protected.";
inline constexpr std::string_view kExecutableChanged =
    "Diagnostic executable changed during inspection.";
inline constexpr std::string_view kExecutableReadFailed = "Diagnostic executable read failed.";
inline constexpr std::string_view kExecutableTooLarge = "Diagnostic executable exceeds limit.";
inline constexpr std::string_view kTargetRequired =
    "A current accepted session target is required.";
inline constexpr std::string_view kReferencesUnavailable = "Proposal references unavailable.";
inline constexpr std::string_view kPolicyRequired = "A published policy reference is required.";
inline constexpr std::string_view kRequiresMainWindow =
    "Proposal preparation requires the main window.";
inline constexpr std::string_view kInvalidSessionIdentity = "Invalid session identity.";
inline constexpr std::string_view kDeviceKeyMismatch =
    "The enrolled device key does not match this application.";
inline constexpr std::string_view kSessionIdentityMismatch = "Proposal session identity mismatch.";
inline constexpr std::string_view kInspectionUnavailable = "Diagnostic inspection unavailable.";
inline constexpr std::string_view kInvalidClock = "Invalid clock.";
inline constexpr std::string_view kApplicationSessionChanged = "Application session changed.";

// The domain line of a signed proposal request.
inline constexpr std::string_view kReviewDomain = "orvex-command-review-request-v1";

// The three texts the proposal may print.
inline constexpr std::string_view kLiterals[] = {"Orvex Ruvidir", "ORVEX_REVIEW_READY",
                                                 "ORVEX_REVIEW_OK"};
inline constexpr std::uint64_t kMaxRevision = 128;
inline constexpr std::uint64_t kMaxTimeoutSeconds = 300;
inline constexpr std::uint64_t kMaxOutputLimitBytes = 1'048'576;

// A person's choice of a reviewed proposal revision and of the run's parameters.
struct Selection {
  std::string proposal_id;
  std::uint64_t revision = 0;
  std::optional<std::string> previous_digest;  // absent exactly for revision 1
  std::string literal;
  std::uint64_t timeout_seconds = 0;
  std::uint64_t output_limit_bytes = 0;

  // Object with the six keys (`previous_digest` may be missing or null; nothing else) or the
  // positional array of exactly six elements; the refusal is the record reader's message.
  [[nodiscard]] static core::Result<Selection> read(const Value& value);
  // Six keys in declared order; an absent `previous_digest` is written as null.
  Value to_json() const;
  // "Only the finite public diagnostic proposal is supported." unless every rule holds.
  [[nodiscard]] core::Status validate() const;
};

// Where the inspection looks. Tests point it at files they make; the system uses the
// defaults.
struct InspectionTarget {
  std::string executable = "/usr/bin/printf";
  // Each must be a root-owned folder closed to group and other writes.
  std::vector<std::string> parents = {"/usr", "/usr/bin"};
  // Called after each chunk has been hashed, with the running total; lets tests change the
  // file while it is read.
  std::function<void(std::uint64_t)> after_chunk;
};

inline constexpr std::uint64_t kExecutableLimit = 16'777'216;  // 16 MiB, inclusive
inline constexpr std::size_t kReadBuffer = 8'192;

// Blocking. The lowercase hexadecimal SHA-256 of the executable, or one of the inspection
// sentences. The file's device, inode, size and times must agree from the first status read
// to the last, so the digest covers exactly the file that was checked.
[[nodiscard]] core::Result<std::string> inspect_executable(const InspectionTarget& target = {});

// The proposal request record (kind "printf_proposal_request") with a new `request_id`, or the
// first failing check's sentence. Only reads its inputs; replies are read loosely (a missing
// member reads as null).
[[nodiscard]] core::Result<Value> request(const Scope& scope, std::string_view device_id,
                                          std::string_view session_id, Selection selection,
                                          const Value& target, const Value& policies,
                                          std::string_view executable_digest,
                                          std::uint64_t issued_at);

// Whether the service's device list (GET {scope path}/devices) holds this device, for this
// workspace and owner, with this key, active.
[[nodiscard]] bool lists_device(const Value& devices_reply, const Scope& scope,
                                std::string_view device_id, std::string_view owner_id,
                                std::string_view public_key);

// The bytes a proposal request signature covers: the domain line, a line feed, the canonical
// text.
[[nodiscard]] std::string review_text(std::string_view canonical_text);

// Body of `terminal_proposal_prepare`: proves that this application's key is the active enrolled
// key of `device_id` and that the session's target belongs to the signed-in user, inspects the
// executable, and returns {"request": record, "signature": text}. Nothing is sent for the
// proposal itself and nothing is stored.
[[nodiscard]] core::Result<Value> terminal_proposal_prepare(
    const terminal_identity::Environment& env, std::string_view window_label,
    std::string_view origin, const Scope& scope, std::string_view device_id,
    std::string_view session_id, Selection selection, const InspectionTarget& inspection = {});

// `terminal_proposal_prepare` with its arguments "origin", "scope", "deviceId", "sessionId" and
// "selection", read as the IPC dispatcher reads them.
[[nodiscard]] core::Result<Value> terminal_proposal_prepare_command(
    const terminal_identity::Environment& env, std::string_view window_label, const Value& args);

}  // namespace terminal_proposal
