// The selection records the page names a runbook command with, and the value checks shared by
// the runbook step preparation, the grant request and the dependency review.
//
// The readers (`read`) test shape and JSON types only: object form by key or the positional
// array form, with the record reader's refusals ("missing field `authority_digest`",
// "invalid length 3, expected struct GrantSelection with 4 elements"). The value checks
// (`check`) run in the command bodies after reading.
//
//   auto selection = QS_TRY(terminal_runbook_authorization::GrantSelection::read(argument));
//   QS_TRY(selection.check());
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/result.h"
#include "policy/runbook_grants.h"

namespace terminal_runbook {

using Value = core::json::Value;

// The step preparation's one refusal.
inline constexpr std::string_view kRefusal =
    "Exact reviewed runbook source and current procedure conditions are required.";

// Identifier text: 1 to 128 bytes, each an ASCII letter, digit, ".", "_", ":" or "-".
[[nodiscard]] bool id(std::string_view text);
[[nodiscard]] bool is_id(const Value& value);
// A string of exactly 64 characters 0-9 or a-f.
[[nodiscard]] bool is_digest(const Value& value);
// Lowercase hexadecimal SHA-256 of the bytes.
[[nodiscard]] std::string hash(std::string_view bytes);
// Lowercase hexadecimal SHA-256 of the value's canonical text within `bound` bytes; the
// bounded canonical writer's sentence otherwise.
[[nodiscard]] core::Result<std::string> hash_value(const Value& value, std::size_t bound);

// The runbook source of one step command; the same nine members as a grant's source. Reads the
// object or the positional array form ("struct Source").
using Source = orvex_terminal_policy::runbook_grants::Source;
[[nodiscard]] core::Result<Source> read_source(const Value& value);

struct Selection {
  Source source;
  std::string proposal_id;
  std::uint64_t timeout_seconds = 0;
  std::uint64_t output_limit_bytes = 0;

  [[nodiscard]] static core::Result<Selection> read(const Value& value);
  [[nodiscard]] Value to_json() const;
  // The source's value rules, a UUID proposal id, 1-30 seconds and 1 byte to 1 MiB of output;
  // the refusal otherwise.
  [[nodiscard]] core::Status check() const;
};

// The placeholder proposal id under which a bare source is run through `Selection::check`.
inline constexpr std::string_view kPlaceholderProposal = "10000000-0000-4000-8000-000000000001";

namespace compensations {

struct CompensationSelection {
  std::string grant_id;
  std::string receipt_digest;

  [[nodiscard]] static core::Result<CompensationSelection> read(const Value& value);
  [[nodiscard]] Value to_json() const;
  // UUID grant id and digest text; the refusal otherwise.
  [[nodiscard]] core::Status check() const;
};

}  // namespace compensations

// The text the device signs for a runbook command request: "orvex-runbook-command-request-v1"
// (or "-v2" for a compensation), a line feed and the canonical JSON of the request within 65,536
// bytes. A version-1 request carries exactly its nine members; a version-2 request also a valid
// compensation reference that names another source and another proposal. A caller that holds
// the request's canonical text already (a slice of a record's) passes it as `canonical_text`.
[[nodiscard]] core::Result<std::string> signing_payload(
    const Value& request, std::optional<std::string_view> canonical_text = std::nullopt);

// UTF-16 code units of a UTF-8 text; nothing when the text is not well-formed UTF-8.
[[nodiscard]] std::optional<std::size_t> utf16_units(std::string_view text);

// The literal a reviewed step command prints. The source text (at most 8,192 bytes, its SHA-256
// equal to `digest`) is exactly {command, source_id, note}; source_id is one of `source_ids`
// and command is "/usr/bin/printf '%s' '<literal>'" for one of the three known literals.
[[nodiscard]] core::Result<std::string> source_literal(std::string_view source_command_json,
                                                       std::string_view digest,
                                                       const Value& source_ids);

// The device list holds exactly one entry with `device_id`, and it is this user's active
// Ed25519 device of the scope with `public_key`.
[[nodiscard]] core::Status checked_device(const Value& devices, std::string_view tenant_id,
                                          std::string_view workspace_id, std::string_view user_id,
                                          std::string_view device_id,
                                          std::string_view public_key);

}  // namespace terminal_runbook
