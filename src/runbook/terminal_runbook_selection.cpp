/*
 * Reads and checks the records that name a runbook command, builds the text a device signs for a
 * command request, and resolves a reviewed source command to the literal it prints. The two
 * selection types work in two steps: read tests the shape and JSON types, then the caller must run
 * check for the value rules. The remaining functions take parsed JSON or raw text and keep no
 * state, so the order of calls between them is up to the caller. Most share the small predicates
 * here, such as has_exactly, is_id and is_digest, and stop at the first rule that fails.
 */
#include "runbook/terminal_runbook_selection.h"

#include <algorithm>
#include <span>

#include "core/record.h"
#include "core/utf8.h"
#include "identity/terminal_identity.h"
#include "policy/grants.h"
#include "runbook/terminal_runbook.h"
#include "runbook/terminal_runbook_compensations.h"

namespace terminal_runbook {
namespace {

using core::record::Reader;

// Listed in the order of Selection's fields, since the reader also accepts a positional array;
// reordering the names would change what each array position means.
constexpr std::string_view kSelectionMembers[] = {"source", "proposal_id", "timeout_seconds",
                                                  "output_limit_bytes"};
constexpr std::string_view kCompensationMembers[] = {"grant_id", "receipt_digest"};

constexpr std::uint64_t kMaxTimeoutSeconds = 30;
constexpr std::uint64_t kMaxOutputLimitBytes = 1'048'576;
// Bounds the canonical JSON alone. The version line that signing_payload puts in front is 33
// bytes, so a payload can reach 65,569 bytes.
constexpr std::size_t kCommandRequestBound = 65'536;

constexpr std::string_view kRequestMembersV1[] = {
    "schema_version",    "kind",          "tenant_id",        "workspace_id", "source",
    "source_state_digest", "conditions_digest", "conditions_observed_at", "diagnostic"};

constexpr std::size_t kSourceCommandBound = 8'192;
constexpr std::size_t kMaxCommandUnits = 128;
constexpr std::size_t kMaxNoteUnits = 4'096;
constexpr std::size_t kMaxDevices = 128;
constexpr std::string_view kSourceCommandMembers[] = {"command", "source_id", "note"};
// An entry must not contain a single quote, because source_literal places it between single quotes
// when it builds the command to compare with.
constexpr std::string_view kLiterals[] = {"ORVEX_REVIEW_OK", "ORVEX_REVIEW_READY", "Orvex Ruvidir"};

// True when the object has the given names and no others. The size is compared first, so once each
// name is found there is no room for an unknown member; this relies on the names being distinct. A
// non-empty extra adds one more required name: nine names plus "compensation" demand exactly ten
// members.
bool has_exactly(const Value& value, std::span<const std::string_view> names,
                 std::string_view extra = {}) {
  if (!value.is_object()) return false;
  const std::size_t count = names.size() + (extra.empty() ? 0 : 1);
  if (value.size() != count) return false;
  for (auto name : names)
    if (!value.contains(name)) return false;
  return extra.empty() || value.contains(extra);
}

}  // namespace

bool id(std::string_view text) { return terminal_identity::is_identifier(text); }

bool is_id(const Value& value) {
  return value.is_string() && id(value.get_ref<const std::string&>());
}

// Uppercase hexadecimal is refused, so that digests can be compared as plain text with the
// lowercase output of hash.
bool is_digest(const Value& value) {
  if (!value.is_string()) return false;
  const auto& text = value.get_ref<const std::string&>();
  return text.size() == 64 && std::ranges::all_of(text, [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

std::string hash(std::string_view bytes) { return terminal_identity::hash(bytes); }

// When the canonical text exceeds the bound, its error is returned and nothing is hashed.
core::Result<std::string> hash_value(const Value& value, std::size_t bound) {
  return hash(QS_TRY(terminal_identity::canonical_limited(value, bound)));
}

core::Result<Source> read_source(const Value& value) { return Source::read_argument(value); }

// ---- Selection ----------------------------------------------------------------------------

core::Result<Selection> Selection::read(const Value& value) {
  Reader r(value, "struct Selection", std::span<const std::string_view>(kSelectionMembers));
  Selection selection{.source = r.required("source", read_source),
                      .proposal_id = r.string("proposal_id"),
                      .timeout_seconds = r.u64("timeout_seconds"),
                      .output_limit_bytes = r.u64("output_limit_bytes")};
  return r.finish(std::move(selection));
}

Value Selection::to_json() const {
  Value out = Value::object();
  out["source"] = source.to_json();
  out["proposal_id"] = proposal_id;
  out["timeout_seconds"] = timeout_seconds;
  out["output_limit_bytes"] = output_limit_bytes;
  return out;
}

// Zero is refused for both limits, and both upper limits are inclusive: 30 seconds passes, 31 does
// not. The single refusal does not tell which field failed.
core::Status Selection::check() const {
  const bool valid = source.valid() && orvex_terminal_policy::grants::uuid(proposal_id) &&
                     timeout_seconds >= 1 && timeout_seconds <= kMaxTimeoutSeconds &&
                     output_limit_bytes >= 1 && output_limit_bytes <= kMaxOutputLimitBytes;
  if (!valid) return core::fail(std::string(kRefusal));
  return {};
}

// ---- CompensationSelection ----------------------------------------------------------------

namespace compensations {

core::Result<CompensationSelection> CompensationSelection::read(const Value& value) {
  Reader r(value, "struct CompensationSelection",
           std::span<const std::string_view>(kCompensationMembers));
  CompensationSelection selection{.grant_id = r.string("grant_id"),
                                  .receipt_digest = r.string("receipt_digest")};
  return r.finish(std::move(selection));
}

Value CompensationSelection::to_json() const {
  Value out = Value::object();
  out["grant_id"] = grant_id;
  out["receipt_digest"] = receipt_digest;
  return out;
}

core::Status CompensationSelection::check() const {
  // The text is wrapped in a Value only because is_digest takes JSON.
  if (!orvex_terminal_policy::grants::uuid(grant_id) || !is_digest(Value(receipt_digest)))
    return core::fail(std::string(kRefusal));
  return {};
}

}  // namespace compensations

// ---- Signed command request ---------------------------------------------------------------

core::Result<std::string> signing_payload(const Value& request,
                                          std::optional<std::string_view> canonical_text) {

  const Value& version = core::json::member(request, "schema_version");
  const bool v1 = core::json::is_integer(version) && version == 1;
  const bool v2 = core::json::is_integer(version) && version == 2;
  if (!v1 && !v2) return refuse("payload_version");
  // The compensation is examined before the overall form, so a bad reference is reported with its
  // own refusal rather than as payload_form. Sharing either the source or the proposal id with the
  // request is enough to be refused; both must differ.
  if (v2) {
    const Value& compensation = core::json::member(request, "compensation");
    QS_TRY(compensations::reference_validity(compensation));
    if (core::json::equal(core::json::member(request, "source"),
                          core::json::member(compensation, "source")) ||
        core::json::equal(core::json::member(core::json::member(core::json::member(
                                                 request, "diagnostic"), "selection"),
                                             "proposal_id"),
                          core::json::member(compensation, "proposal_id")))
      return refuse("payload_compensation_self");
  }
  // With version 1 the extra name is empty, so a version-1 request that carries a compensation has
  // ten members and is refused.
  if (!has_exactly(request, kRequestMembersV1, v2 ? "compensation" : "") ||
      core::json::member(request, "kind") != "terminal_runbook_command_request")
    return refuse("payload_form");
  // The version is part of the signed bytes, so a signature made for one version does not verify
  // for the other.
  std::string out = v1 ? "orvex-runbook-command-request-v1\n" : "orvex-runbook-command-request-v2\n";
  // Text from the caller is appended as given, with only its size tested. It must be the canonical
  // text of this same request, since the checks above looked at the request and not at the text.
  if (canonical_text) {
    if (canonical_text->size() > kCommandRequestBound)
      return core::fail(std::string(terminal_identity::kCanonicalTooLong));
    out += *canonical_text;
  } else {
    out += QS_TRY(terminal_identity::canonical_limited(request, kCommandRequestBound));
  }
  return out;
}

// Counts a code point from 0x10000 up as two units, a surrogate pair, and others as one: "a"
// followed by U+1F600 is five bytes but three units. next_code_point moves i forward, which is why
// the loop has no step of its own.
std::optional<std::size_t> utf16_units(std::string_view text) {
  std::size_t units = 0;
  for (std::size_t i = 0; i < text.size();) {
    const auto cp = core::utf8::next_code_point(text, i);
    if (!cp) return std::nullopt;
    units += *cp >= 0x10000 ? 2 : 1;
  }
  return units;
}

core::Result<std::string> source_literal(std::string_view source_command_json,
                                         std::string_view digest, const Value& source_ids) {
  if (source_command_json.size() > kSourceCommandBound) return refuse("source_text_length");
  // The digest covers the raw bytes as received, so even a change of whitespace is refused, and
  // parsing starts only after the digest matches.
  if (hash(source_command_json) != digest) return refuse("source_text_digest");
  auto parsed = core::json::parse(source_command_json);
  if (!parsed || !has_exactly(*parsed, kSourceCommandMembers)) return refuse("source_text_form");
  const Value& command = (*parsed)["command"];
  const Value& source_id = (*parsed)["source_id"];
  const Value& note = (*parsed)["note"];
  if (!command.is_string()) return refuse("source_command");
  const auto command_units = utf16_units(command.get_ref<const std::string&>());
  if (!command_units || *command_units > kMaxCommandUnits) return refuse("source_command");
  // An empty source_ids array refuses every source id, because none_of is true for an empty range.
  if (!is_id(source_id) || !source_ids.is_array() ||
      std::ranges::none_of(source_ids, [&](const Value& id) { return core::json::equal(id, source_id); }))
    return refuse("source_text_source_id");
  // The note may be null but not absent; a missing note has already failed the exact member check.
  if (!note.is_null()) {
    if (!note.is_string()) return refuse("source_text_note");
    const auto note_units = utf16_units(note.get_ref<const std::string&>());
    if (!note_units || *note_units > kMaxNoteUnits) return refuse("source_text_note");
  }
  // The command is compared as a whole, never parsed as shell: "/usr/bin/printf '%s'
  // 'ORVEX_REVIEW_OK'" gives ORVEX_REVIEW_OK, while an extra space or other quoting falls through
  // to the refusal.
  for (std::string_view literal : kLiterals) {
    if (command.get_ref<const std::string&>() ==
        "/usr/bin/printf '%s' '" + std::string(literal) + "'")
      return std::string(literal);
  }
  return refuse("source_command_line");
}

core::Status checked_device(const Value& devices, std::string_view tenant_id,
                            std::string_view workspace_id, std::string_view user_id,
                            std::string_view device_id, std::string_view public_key) {

  if (!devices.is_object() || devices.size() != 1 || !devices.contains("devices")) return refuse("device_list");
  const Value& list = devices["devices"];
  if (!list.is_array() || list.empty() || list.size() > kMaxDevices) return refuse("device_list");
  const Value* found = nullptr;
  // The scan goes on after a match so that a second entry with the same device_id is caught, even
  // an identical one. Entries whose id is not a string are skipped, not refused.
  for (const Value& device : list) {
    const Value& id = core::json::member(device, "device_id");
    if (!id.is_string() || id.get_ref<const std::string&>() != device_id) continue;
    if (found) return refuse("device_repeated");
    found = &device;
  }
  if (!found) return refuse("device_missing");
  // The type test must come before get_ref, so a field of another type counts as a mismatch.
  const auto is = [&](std::string_view key, std::string_view text) {
    const Value& v = core::json::member(*found, key);
    return v.is_string() && v.get_ref<const std::string&>() == text;
  };
  if (!is("tenant_id", tenant_id) || !is("workspace_id", workspace_id) ||
      !is("owner_id", user_id) || !is("algorithm", "Ed25519") || !is("public_key", public_key) ||
      !is("status", "active"))
    return refuse("device_binding");
  return {};
}

}  // namespace terminal_runbook
