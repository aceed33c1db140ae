/*
 * Turns the JSON arguments of the terminal commands into typed values, and writes a session
 * reference back to JSON. Plain structs go through a record reader, whose getters hand back values
 * directly and whose finish returns either the built struct or a failure. Tagged actions take two
 * steps: the tag is looked up in a name table, and the resulting index selects the variant to
 * build. Reading settles only shape and type, so a value that reads well can still be refused by
 * validate or by the command that uses it.
 */
#include "terminal_ipc/arguments.h"

#include <array>
#include <span>

#include "core/record.h"
#include "core/url.h"
#include "core/uuid.h"
#include "terminal_ipc/tagged_record.h"

namespace terminal::ipc {
namespace {

namespace record = core::record;

// The order is part of the format: in the array form the third element is the device_id. Keep it
// in step with the reads in SessionReference::read.
constexpr std::array<std::string_view, 4> kReferenceFields = {"origin", "scope", "device_id",
                                                              "session_id"};

using tagged::bare_variant;
using tagged::variant_fields;
using tagged::variant_index;

}  // namespace

// ---- SessionReference -------------------------------------------------------------------

core::Result<SessionReference> SessionReference::read(const Json& value) {
  record::Reader r(value, "struct SessionReference", kReferenceFields);
  // Braced initialisers run left to right, so the fields are read in the order of
  // kReferenceFields.
  SessionReference reference{.origin = r.string("origin"),
                             .scope = r.required("scope", terminal_identity::Scope::read),
                             .device_id = r.string("device_id"),
                             .session_id = r.string("session_id")};
  // The getters above return plain values, so this is where a missing or mistyped field turns into
  // a failure.
  return r.finish(std::move(reference));
}

// Writes the object form under the same four keys that read asks for, so a key renamed here must
// be renamed there and in kReferenceFields.
Json SessionReference::to_json() const {
  Json out = Json::object();
  out["origin"] = origin;
  out["scope"] = scope.to_json();
  out["device_id"] = device_id;
  out["session_id"] = session_id;
  return out;
}

// The first failing check picks the sentence: with both a bad device_id and a bad origin, the
// caller sees only the device one.
core::Status SessionReference::validate() const {
  // Only the failure matters here; the path itself is dropped and built again by authority_mode.
  QS_TRY(scope.path());
  if (!core::is_uuid(device_id)) return core::fail(std::string(kInvalidDeviceIdentity));
  if (!core::is_uuid(session_id)) return core::fail(std::string(kInvalidSessionIdentity));
  // Only the canonical serialisation of a tuple origin equals itself after a round trip:
  // lower-case scheme and host, no default port, nothing after the authority. An opaque
  // origin serialises as "null", which no accepted input is.
  const auto url = core::url::Url::parse(origin);
  if (!url) return core::fail(std::string(kInvalidApiOrigin));
  const core::url::Origin own = url->origin();
  if (own.is_opaque() || own.serialize() != origin)
    return core::fail(std::string(kInvalidApiOrigin));
  return {};
}

// Copies the texts without normalising them. The upper-case and lower-case spellings of one UUID
// both pass validate but give different keys here.
terminal::session::SessionReference SessionReference::host_reference() const {
  return {.origin = origin,
          .scope = {.tenant_id = scope.tenant_id, .workspace_id = scope.workspace_id},
          .device_id = device_id,
          .session_id = session_id};
}

// ---- Control ----------------------------------------------------------------------------

core::Result<Control> Control::read(const Json& value) {
  // The position in this table is the case number below: "ack" is 2. Inspect is the default, so a
  // seventh name without its own case would be read as Inspect.
  static constexpr std::array<std::string_view, 6> kNames = {"write",  "resize", "ack",
                                                             "detach", "close",  "inspect"};
  const std::size_t index = QS_TRY(variant_index(value, "internally tagged enum Control", kNames));
  switch (index) {
    case 0: {
      // Elements are read one by one as 8-bit values, so [104, 105] becomes the two bytes of "hi".
      auto write = QS_TRY(variant_fields<Write>(
          value, "struct variant Control::Write", {"bytes"}, [](record::Reader& r) {
            return Write{.bytes = r.required("bytes", record::list_of(record::as_u8))};
          }));
      return Control{std::move(write)};
    }
    case 1: {
      auto resize = QS_TRY(variant_fields<Resize>(
          value, "struct variant Control::Resize", {"size"}, [](record::Reader& r) {
            return Resize{.size = r.required("size", Dimensions::from_json)};
          }));
      return Control{resize};
    }
    case 2: {
      auto ack = QS_TRY(variant_fields<Ack>(
          value, "struct variant Control::Ack", {"sequence", "end_offset"}, [](record::Reader& r) {
            // Both numbers are kept as read; nothing here compares them with each other or with
            // the state of a session.
            const auto sequence = r.u64("sequence");
            const auto end_offset = r.u64("end_offset");
            return Ack{.sequence = sequence, .end_offset = end_offset};
          }));
      return Control{ack};
    }
    // A variant without fields still passes the whole value to bare_variant, which can fail, hence
    // the QS_TRY.
    case 3:
      return Control{QS_TRY(bare_variant<Detach>(value, "struct variant Control::Detach"))};
    case 4:
      return Control{QS_TRY(bare_variant<Close>(value, "struct variant Control::Close"))};
    default:
      return Control{QS_TRY(bare_variant<Inspect>(value, "struct variant Control::Inspect"))};
  }
}

// ---- CaptureAction ----------------------------------------------------------------------

core::Result<CaptureAction> CaptureAction::read(const Json& value) {
  // Same pairing of position and case as in Control::read; here the default stands for "stop" at
  // index 3.
  static constexpr std::array<std::string_view, 4> kNames = {"start", "pause", "resume", "stop"};
  const std::size_t index =
      QS_TRY(variant_index(value, "internally tagged enum CaptureAction", kNames));
  switch (index) {
    case 0: {
      // A consent of false reads successfully. The refusal comes later, in terminal_capture.
      auto start = QS_TRY(variant_fields<Start>(
          value, "struct variant CaptureAction::Start", {"consent"},
          [](record::Reader& r) { return Start{.consent = r.boolean("consent")}; }));
      return CaptureAction{start};
    }
    case 1:
      return CaptureAction{
          QS_TRY(bare_variant<Pause>(value, "struct variant CaptureAction::Pause"))};
    case 2:
      return CaptureAction{
          QS_TRY(bare_variant<Resume>(value, "struct variant CaptureAction::Resume"))};
    default:
      return CaptureAction{QS_TRY(bare_variant<Stop>(value, "struct variant CaptureAction::Stop"))};
  }
}

// ---- StorageAction ----------------------------------------------------------------------

core::Result<capture_storage::StoragePolicy> read_storage_policy(const Json& value) {
  record::Reader r(value, "struct StoragePolicy",
                   {"raw_retention_days", "metadata_retention_days", "workspace_quota_bytes",
                    "recording_quota_bytes"});
  capture_storage::StoragePolicy policy;
  // The day counts are 32 bits wide and the quotas 64, so 4294967296 is too large for a retention
  // field but fits a quota.
  policy.raw_retention_days = r.u32("raw_retention_days");
  policy.metadata_retention_days = r.u32("metadata_retention_days");
  policy.workspace_quota_bytes = r.u64("workspace_quota_bytes");
  policy.recording_quota_bytes = r.u64("recording_quota_bytes");
  return r.finish(std::move(policy));
}

core::Result<StorageAction> StorageAction::read(const Json& value) {
  // Order again decides the case, and a fifth name without its own case would be read as Cleanup.
  static constexpr std::array<std::string_view, 4> kNames = {"read", "policy", "hold", "cleanup"};
  const std::size_t index =
      QS_TRY(variant_index(value, "internally tagged enum StorageAction", kNames));
  switch (index) {
    case 0:
      return StorageAction{QS_TRY(bare_variant<Read>(value, "struct variant StorageAction::Read"))};
    case 1: {
      // The policy sits in its own member beside the tag, so read_storage_policy serves as the
      // reader of one field and its failure ends the outer read too.
      auto policy = QS_TRY(variant_fields<Policy>(
          value, "struct variant StorageAction::Policy", {"policy"}, [](record::Reader& r) {
            return Policy{.policy = r.required("policy", read_storage_policy)};
          }));
      return StorageAction{policy};
    }
    case 2: {
      auto hold =
          QS_TRY(variant_fields<Hold>(value, "struct variant StorageAction::Hold",
                                      {"recording_id", "held"}, [](record::Reader& r) {
                                        // The id is taken as plain text; this reader does not
                                        // check that it is a UUID.
                                        auto id = r.string("recording_id");
                                        const bool held = r.boolean("held");
                                        return Hold{.recording_id = std::move(id), .held = held};
                                      }));
      return StorageAction{std::move(hold)};
    }
    default:
      return StorageAction{
          QS_TRY(bare_variant<Cleanup>(value, "struct variant StorageAction::Cleanup"))};
  }
}

}  // namespace terminal::ipc
