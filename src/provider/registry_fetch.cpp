/*
 * Turns a provider, model and capability into a selection: fetch the registry, read it, let
 * Registry::select validate and pick. The recheck runs that same fetch with the ids of a saved
 * selection and compares the two results whole. The credential binding also starts from a
 * selection, then reads the signed-in user and the workspace document, with the account generation
 * read before and after. A failing step ends the call with its error, so no half-filled result
 * comes back.
 */
#include "provider/registry_fetch.h"

#include <utility>

#include "core/json.h"

namespace terminal_provider {

core::Result<SelectedProfile> selected_profile(desktop_api::DesktopApiClient& client,
                                               std::string_view origin, const Scope& scope,
                                               std::string_view provider_id,
                                               std::string_view model_id,
                                               std::string_view capability,
                                               const core::CancelFlag* cancel) {
  const std::string path = QS_TRY(scope.path());
  const auto reply =
      QS_TRY(client.terminal_json_limited(origin, path + "/providers", kRegistryReplyLimit, cancel));
  // The reader's own error text is dropped; a malformed reply gives the same sentence as a
  // registry whose generation is out of range.
  auto registry = Registry::read(reply);
  if (!registry) return core::fail(std::string(kInvalidRegistry));
  const Selection chosen = QS_TRY(Registry::select(*registry, provider_id, model_id, capability));
  // The selection only points into the local registry, so the profile is copied out before the
  // registry is destroyed on return.
  SelectedProfile out{.profile = *chosen.profile,
                      .registry_generation = registry->generation,
                      .capability = std::string(capability)};
  // Cuts the copied list down to the chosen model, which SelectedProfile::valid and the front()
  // calls below count on. The pointer leads into the registry, not into out, so the assignment
  // does not read what it overwrites.
  out.profile.models = {*chosen.model};
  return out;
}

core::Result<SelectedProfile> recheck_selected(desktop_api::DesktopApiClient& client,
                                               std::string_view origin, const Scope& scope,
                                               const SelectedProfile& saved,
                                               const core::CancelFlag* cancel) {
  // Must run before the fetch: it proves there is exactly one model, without which front() would
  // be undefined.
  if (!SelectedProfile::valid(saved)) return core::fail(std::string(kSavedSelectionInvalid));
  auto fresh = QS_TRY(selected_profile(client, origin, scope, saved.profile.provider_id,
                                       saved.profile.models.front().model_id, saved.capability,
                                       cancel));
  // Compares every field, so a selection saved at generation 7 is refused at generation 8 even if
  // the endpoint and model are the same.
  if (!(fresh == saved)) return core::fail(std::string(kDestinationChanged));
  return fresh;
}

core::Result<CredentialBinding> credential_binding(desktop_api::DesktopApiClient& client,
                                                   std::string_view origin, const Scope& scope,
                                                   std::string_view provider_id,
                                                   std::string_view model_id,
                                                   std::string_view capability, bool require_role,
                                                   const core::CancelFlag* cancel) {
  // Read before the first request, so that a change during any of the three fetches shows in the
  // comparison below.
  const std::uint64_t generation = client.account_generation();
  SelectedProfile chosen =
      QS_TRY(selected_profile(client, origin, scope, provider_id, model_id, capability, cancel));
  const auto me = QS_TRY(client.terminal_json(origin, "/api/auth/me", std::nullopt, cancel));
  std::string user_id = QS_TRY(terminal_identity::owner_id_from_me(me));
  const std::string path = QS_TRY(scope.path());
  const auto document = QS_TRY(client.terminal_json(origin, path, std::nullopt, cancel));

  const auto& workspace = core::json::member(document, "workspace");
  const auto& schema = core::json::member(workspace, "schema_version");
  const auto& tenant = core::json::member(workspace, "tenant_id");
  const auto& workspace_id = core::json::member(workspace, "workspace_id");
  const auto& role = core::json::member(workspace, "role");
  const bool schema_ok = core::json::is_integer(schema) && core::json::equal(schema, 1);
  // The is_string tests short-circuit, so get_ref is reached only for text; a null or numeric id
  // fails the check.
  const bool scope_ok = tenant.is_string() && tenant.get_ref<const std::string&>() == scope.tenant_id &&
                        workspace_id.is_string() &&
                        workspace_id.get_ref<const std::string&>() == scope.workspace_id;
  // Without require_role the role is not looked at, whatever its type.
  const bool role_ok =
      !require_role || (role.is_string() && (role.get_ref<const std::string&>() == "owner" ||
                                             role.get_ref<const std::string&>() == "requester"));
  // The second generation read comes after the last reply; an earlier one would miss a change
  // during the workspace fetch.
  if (!schema_ok || !scope_ok || !role_ok || client.account_generation() != generation)
    return core::fail(std::string(kPermissionChanged));

  Model& model = chosen.profile.models.front();
  return CredentialBinding{.user_id = std::move(user_id),
                           .kind = std::move(chosen.profile.kind),
                           .endpoint = std::move(chosen.profile.endpoint),
                           .upstream = std::move(model.upstream),
                           .registry_generation = chosen.registry_generation,
                           .account_generation = generation};
}

}  // namespace terminal_provider
