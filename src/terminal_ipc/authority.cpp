/*
 * Decides whether a session reference may be acted on by comparing the service's records with the
 * local device identity. authority_mode validates, loads the identity, fetches three replies,
 * matches them against each other and remembers the resulting binding. local_read_authority wraps
 * it and turns to the remembered binding only when the failure sentence says the service could not
 * be reached. The small JSON helpers treat a missing or mistyped member as a mismatch, so a
 * malformed reply ends in a refusal.
 */
#include "terminal_ipc/authority.h"

#include <optional>
#include <string>

#include "desktop/sentences.h"

namespace terminal::ipc {
namespace {

// The member `key` of `record` when both exist, else nullptr (a missing member reads as null).
const Json* member(const Json& record, std::string_view key) {
  if (!record.is_object()) return nullptr;
  const auto it = record.find(std::string(key));
  // The pointer aims into `record`, so the reply it came from has to outlive every use of it.
  return it == record.end() ? nullptr : &*it;
}

// An absent member never matches, not even an empty expected text, and the number 42 does not
// match "42".
bool string_equals(const Json& record, std::string_view key, std::string_view expected) {
  const Json* v = member(record, key);
  return v != nullptr && v->is_string() && v->get_ref<const std::string&>() == expected;
}

// The first object of the reply's list `list` whose `id_key` is the string `id`.
const Json* first_with(const Json& reply, std::string_view list, std::string_view id_key,
                       std::string_view id) {
  // A missing, mistyped or empty list gives the same nullptr as an id that is not listed, so the
  // caller reports all of them as unavailable.
  const Json* items = member(reply, list);
  if (items == nullptr || !items->is_array() || items->empty()) return nullptr;
  for (const Json& item : *items) {
    // Elements that are not objects are skipped. With duplicate ids the first one counts, even if
    // it later fails the binding check and a second would pass.
    if (string_equals(item, id_key, id)) return &item;
  }
  return nullptr;
}

}  // namespace

bool record_in_scope(const Json& record, const SessionReference& reference) {
  // A JSON integer may be held as signed or unsigned depending on how the value was built, so both
  // forms are tested.
  const Json* version = member(record, "schema_version");
  // The integer 1 only: 1.0 and "1" are other values.
  const bool one = version != nullptr &&
                   ((version->is_number_unsigned() && version->get<std::uint64_t>() == 1) ||
                    (version->is_number_integer() && !version->is_number_unsigned() &&
                     version->get<std::int64_t>() == 1));
  return one && string_equals(record, "tenant_id", reference.scope.tenant_id) &&
         string_equals(record, "workspace_id", reference.scope.workspace_id);
}

core::Result<Authority> authority_mode(const AuthorityContext& context,
                                       const SessionReference& reference, KeyMode mode) {
  // Runs first so that a malformed reference causes no key load and no request.
  QS_TRY(reference.validate());
  desktop_api::DesktopApiClient& client = context.identity.client;
  // Taken before any slow step and compared again after the last reply. If it is 7 here and an
  // account change makes it 8 meanwhile, the check ends in kBindingMismatch.
  const std::uint64_t generation = client.account_generation();

  // In local mode a missing key is created at this point, before the service has confirmed
  // anything.
  const terminal_identity::PublicIdentity identity =
      QS_TRY(mode == KeyMode::local ? terminal_identity::local_public_key(
                                          context.identity, reference.origin, reference.scope)
                                    : terminal_identity::existing_public_key(
                                          context.identity, reference.origin, reference.scope));
  const std::string path = QS_TRY(reference.scope.path());

  // One after another, never in parallel.
  const Json workspace_reply =
      QS_TRY(client.terminal_json(reference.origin, path, std::nullopt, context.identity.cancel));
  // Both lists are fetched before either is searched, so a failed sessions request is reported
  // even when the device is missing from this reply.
  const Json devices_reply = QS_TRY(client.terminal_json(reference.origin, path + "/devices",
                                                         std::nullopt, context.identity.cancel));
  const Json sessions_reply = QS_TRY(client.terminal_json(reference.origin, path + "/sessions",
                                                          std::nullopt, context.identity.cancel));

  const Json* device = first_with(devices_reply, "devices", "device_id", reference.device_id);
  if (device == nullptr) return core::fail(std::string(kDeviceUnavailable));
  const Json* session = first_with(sessions_reply, "sessions", "session_id", reference.session_id);
  if (session == nullptr) return core::fail(std::string(kSessionUnavailable));

  // Stands in for a missing workspace: every lookup on null fails, so that case ends as
  // kBindingMismatch without a branch of its own.
  static const Json kNull;
  const Json* workspace = member(workspace_reply, "workspace");
  const Json& workspace_record = workspace != nullptr ? *workspace : kNull;
  // The device record must carry the local owner and public key, and the session must name the
  // same device and owner, which ties all three records to this machine. The generation comes
  // last, once all replies are in.
  const bool bound =
      record_in_scope(workspace_record, reference) && record_in_scope(*device, reference) &&
      record_in_scope(*session, reference) && string_equals(*device, "status", "active") &&
      string_equals(*device, "owner_id", identity.owner_id) &&
      string_equals(*device, "public_key", identity.public_key) &&
      string_equals(*session, "device_id", reference.device_id) &&
      string_equals(*session, "owner_id", identity.owner_id) &&
      string_equals(*session, "state", "registered") && client.account_generation() == generation;
  if (!bound) return core::fail(std::string(kBindingMismatch));

  // Any other role still passes the check, but with writable false; refusing a change is left to
  // the caller.
  const bool writable = string_equals(workspace_record, "role", "owner") ||
                        string_equals(workspace_record, "role", "requester");
  Binding binding{.origin = reference.origin,
                  .tenant_id = reference.scope.tenant_id,
                  .workspace_id = reference.scope.workspace_id,
                  .owner_id = identity.owner_id,
                  .device_id = reference.device_id,
                  .session_id = reference.session_id,
                  .generation = generation};
  // Has to come before the binding is moved out below. If remembering fails, the whole check
  // fails, although the service agreed.
  QS_TRY(context.authorities.remember_local_recording_authority(binding));
  return Authority{.binding = std::move(binding), .writable = writable};
}

core::Result<Authority> authority_existing(const AuthorityContext& context,
                                           const SessionReference& reference) {
  return authority_mode(context, reference, KeyMode::existing);
}

bool unreachable(std::string_view sentence) {
  // Errors carry only their sentence, so its beginning is the sole sign of an unreachable service.
  // Text put in front of it would switch off the offline fallback.
  return sentence.starts_with(desktop_api::sentences::kUnableToReach);
}

core::Result<ReadAuthority> local_read_authority(const AuthorityContext& context,
                                                 const SessionReference& reference, KeyMode mode) {
  auto online = authority_mode(context, reference, mode);
  if (online) return ReadAuthority{.binding = std::move(online->binding), .local_offline = false};
  // A refusal such as kBindingMismatch is returned as it is, even if a remembered binding exists.
  if (!unreachable(online.error())) return core::fail(std::move(online).error());
  QS_TRY(reference.validate());
  // The failed check returned no identity, so the lookup uses the reference alone and the owner
  // comes from the remembered binding.
  auto remembered = QS_TRY(context.authorities.local_recording_authority(
      reference.origin, reference.scope.tenant_id, reference.scope.workspace_id,
      reference.device_id, reference.session_id));
  return ReadAuthority{.binding = std::move(remembered), .local_offline = true};
}

}  // namespace terminal::ipc
