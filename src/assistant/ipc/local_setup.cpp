/*
 * Gates and runs the local AI setup of one terminal session, in one of two builds picked by
 * QUILLSPAN_LOCAL_AI_VALIDATION. Without the macro, each call to `owner` or `run` ends in an
 * error. With it, `run` takes the binding that `owner` proves as its baseline, makes the missing
 * registry and binding writes when preparing, then reads the session twice around a repeated owner
 * check. No lock is held across these requests, so a change in between is caught by comparing the
 * results, not prevented.
 */
#include "assistant/ipc/local_setup.h"

#include <string>

#ifdef QUILLSPAN_LOCAL_AI_VALIDATION
#include "assistant/request/context_provider_policy.h"
#include "provider/local_setup.h"
#include "provider/registry_fetch.h"
#include "terminal/session.h"
#endif

namespace terminal::ipc::local_setup {

#ifndef QUILLSPAN_LOCAL_AI_VALIDATION

bool validation_enabled() { return false; }

core::Result<Binding> owner(const Env& env, const SessionReference& reference,
                            std::string_view /*attachment_id*/) {
  // An authority failure is returned first, so kNotConfigured reaches only callers whose reference
  // passed the check.
  QS_TRY(authority_existing(env.authority, reference));
  return core::fail(std::string(kNotConfigured));
}

core::Result<core::json::Value> run(const Env& env, const SessionReference& reference,
                                    std::string_view attachment_id, bool /*prepare*/) {
  // `owner` fails on every path in this build, so its error is the answer whatever `prepare` says.
  QS_TRY(owner(env, reference, attachment_id));
  return core::fail(std::string(kNotConfigured));
}

#else

namespace {

using Json = core::json::Value;
namespace provider = terminal_provider;

desktop_api::DesktopApiClient& client_of(const Env& env) {
  return env.authority.identity.client;
}

core::Result<provider::SelectedProfile> local_profile(const Env& env,
                                                      const SessionReference& reference) {
  return provider::selected_profile(client_of(env), reference.origin, reference.scope,
                                    provider::local_setup::kProviderId, kModelId, kCapability,
                                    env.cancel);
}

core::Result<Json> session_record(const Env& env, const SessionReference& reference,
                                  const std::string& path, const Binding& binding) {
  return client_of(env).terminal_json_limited(reference.origin,
                                              path + "/sessions/" + binding.session_id,
                                              kReadLimit, env.cancel);
}

// Repeats the whole `owner` check, so a lost role or attachment fails with its own sentence;
// kOwnerChanged means the check passed but gave a different binding.
core::Status same_owner(const Env& env, const SessionReference& reference,
                        std::string_view attachment_id, const Binding& first) {
  const Binding again = QS_TRY(owner(env, reference, attachment_id));
  if (!(again == first)) return core::fail(std::string(kOwnerChanged));
  return {};
}

}  // namespace

bool validation_enabled() { return true; }

core::Result<Binding> owner(const Env& env, const SessionReference& reference,
                            std::string_view attachment_id) {
  // `writable` is judged only after the workspace read, together with the role, so both refusals
  // share one sentence.
  const auto [binding, writable] = QS_TRY(authority_existing(env.authority, reference));
  auto& client = client_of(env);
  // The workspace document of the scope names the caller's role in it.
  const std::string path = QS_TRY(reference.scope.path());
  const Json workspace =
      QS_TRY(client.terminal_json_limited(reference.origin, path, kReadLimit, env.cancel));
  // The shape is tested level by level before indexing; a document without a `workspace` object or
  // a `role` counts as not owned.
  const bool is_owner = workspace.is_object() && workspace.contains("workspace") &&
                        workspace["workspace"].is_object() &&
                        workspace["workspace"].contains("role") &&
                        workspace["workspace"]["role"] == "owner";
  if (!writable || !is_owner) return core::fail(std::string(kNotOwner));
  if (env.host == nullptr) return core::fail(std::string(kLocalShell));
  const auto session = QS_TRY(env.host->get(binding));
  if (session->remote()) return core::fail(std::string(kLocalShell));
  QS_TRY(session->verify_local_attachment(attachment_id));
  // Compared last, so an account switch during the requests and session checks above is noticed
  // before the binding is handed out.
  if (client.account_generation() != binding.generation)
    return core::fail(std::string(kAccountChanged));
  return binding;
}

core::Result<Json> run(const Env& env, const SessionReference& reference,
                       std::string_view attachment_id, bool prepare) {
  const Binding first = QS_TRY(owner(env, reference, attachment_id));
  auto& client = client_of(env);
  const std::string path = QS_TRY(reference.scope.path());

  if (prepare) {
    const Json registry = QS_TRY(
        client.terminal_json_limited(reference.origin, path + "/providers", kReadLimit, env.cancel));
    const auto change = QS_TRY(provider::local_setup::preparation(registry));
    // Written only when `preparation` returns a change; an empty one leaves the registry as it is.
    if (change)
      QS_TRY(client.terminal_json(reference.origin, path + "/providers", *change, env.cancel));
    // Read back after the write, so a selected profile other than the expected one ends the setup
    // before any session is bound.
    const auto selected = QS_TRY(local_profile(env, reference));
    if (!(selected.profile == provider::local_setup::profile()))
      return core::fail(std::string(kProfileChanged));
  }

  Json record = QS_TRY(session_record(env, reference, path, first));
  // A missing or non-string status counts as not unbound: no binding is written, and the record
  // goes to the snapshot step as it came.
  const bool unbound = record.is_object() && record.contains("status") &&
                       record["status"].is_string() && record["status"] == "unbound";
  if (prepare && unbound) {
    // The last check before the binding write, since the registry steps and the session read took
    // time.
    QS_TRY(same_owner(env, reference, attachment_id, first));
    Json request = Json::object();
    request["schema_version"] = 2;
    request["device_id"] = first.device_id;
    request["previous_binding_id"] = nullptr;
    // The answer replaces the record read earlier, so the first snapshot describes the session
    // after binding.
    record = QS_TRY(client.terminal_json(
        reference.origin, path + "/sessions/" + first.session_id + "/local-target",
        std::move(request), env.cancel));
  }
  const auto first_snapshot = QS_TRY(
      context_provider_policy::local_target_snapshot(*env.host, first, attachment_id, record));
  const auto profile = QS_TRY(local_profile(env, reference));
  // Placed between the two session reads, so equal snapshots also span a moment at which the owner
  // was proven again.
  QS_TRY(same_owner(env, reference, attachment_id, first));
  const Json again = QS_TRY(session_record(env, reference, path, first));
  const auto second_snapshot = QS_TRY(
      context_provider_policy::local_target_snapshot(*env.host, first, attachment_id, again));
  if (!(first_snapshot == second_snapshot)) return core::fail(std::string(kBindingChanged));
  QS_TRY(second_snapshot.recheck(first));

  Json answer = Json::object();
  answer["local_binding"] = second_snapshot.to_json();
  answer["profile"] = profile.to_json();
  // These three values are constants: setup neither starts a runtime nor checks a policy nor
  // authorizes a request, even when it succeeds.
  answer["runtime_ready"] = false;
  answer["policy_state"] = "not_checked";
  answer["request_authorized"] = false;
  return answer;
}

#endif

}  // namespace terminal::ipc::local_setup
