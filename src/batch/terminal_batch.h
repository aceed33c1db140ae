// Batch preparation: the web application's selection of three to sixty-four reviewed proposals,
// and the pure builder that proves everything the batch rests on is current and turns it into a
// batch plan inside a batch request, which the device then signs.
//
//   QS_TRY(selection.check());
//   auto request = QS_TRY(terminal_batch::prepared(scope, actor, device_id, selection, entries,
//                                                  session_targets, accepted, exe_digest, now));
//   auto text = QS_TRY(terminal_batch::signing_payload(request));   // what the device signs
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "commands/terminal_command_review.h"
#include "core/json.h"
#include "core/result.h"
#include "core/runtime.h"
#include "identity/terminal_identity.h"
#include "identity/terminal_proposal.h"

namespace terminal_batch {

using Value = core::json::Value;

inline constexpr std::string_view kSelectionSentence =
    "Select three to sixty-four distinct reviewed proposals with a canary, small batch and "
    "remainder.";
inline constexpr std::size_t kMaxSelectionBytes = 32'768;
inline constexpr std::size_t kMaxFacts = 1'024;

// 1 to 128 bytes of ASCII letters, digits, '.', '_', ':' and '-'.
[[nodiscard]] bool id(std::string_view text);
// Lowercase hyphenated UUID text.
[[nodiscard]] bool uuid(std::string_view text);

struct Reference {
  std::string proposal_id;
  std::uint64_t revision = 0;
  std::string review_digest;

  [[nodiscard]] static core::Result<Reference> read(const Value& value);
  [[nodiscard]] Value to_json() const;
};

struct Selection {
  std::uint32_t schema_version = 0;
  std::string batch_id;
  std::vector<Reference> proposals;
  std::uint64_t small_batch_size = 0;
  std::uint8_t concurrency = 0;
  std::uint64_t stage_timeout_seconds = 0;
  std::vector<std::string> exclusions;

  // Object or positional (7 values), mixed freely with the references' forms.
  [[nodiscard]] static core::Result<Selection> read(const Value& value);
  [[nodiscard]] Value to_json() const;
  // The selection rules; the selection sentence or "Invalid batch selection.".
  [[nodiscard]] core::Status check() const;
};

// The digest of what a successful run of the literal prints: the literal on standard output,
// nothing on standard error, complete.
[[nodiscard]] core::Result<std::string> success_gate_digest(std::string_view literal);

// The batch request of the selection, checked against every reply again.
[[nodiscard]] core::Result<Value> prepared(
    const terminal_identity::Scope& scope, std::string_view actor, std::string_view device_id,
    const Selection& selection, const std::vector<terminal_command_review::Entry>& entries,
    const std::vector<Value>& session_targets, const Value& accepted,
    std::string_view executable_digest, std::uint64_t now);

// "ueogn-pmkxraue-qmnns-jtmymmz-h2", a line feed, the canonical request.
[[nodiscard]] core::Result<std::string> signing_payload(const Value& request);

// What `terminal_batch_prepare` uses of the application besides its arguments.
struct PrepareEnv {
  const terminal_identity::Environment& identity;  // client, key vault, runtime (and its clock)
  const core::CancelFlag* cancel = nullptr;
  terminal_proposal::InspectionTarget inspection;  // test seam
};

// The body of `terminal_batch_prepare`: checks this app's enrolled device, the executable, each
// reviewed proposal with its session target and the accepted source, one read at a time inside
// a 30-second window that also ends when the account changes; returns {request, signature}.
[[nodiscard]] core::Result<Value> terminal_batch_prepare(const PrepareEnv& env,
                                                         std::string_view window_label,
                                                         std::string_view origin,
                                                         const terminal_identity::Scope& scope,
                                                         std::string_view device_id,
                                                         const Selection& selection);

}  // namespace terminal_batch
