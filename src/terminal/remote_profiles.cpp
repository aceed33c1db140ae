#include "terminal/remote_profiles.h"

#include <functional>
#include <optional>
#include <utility>

#include "core/run_and_wait.h"

namespace terminal {
namespace {

using core::json::Value;

// Runs `work` on the blocking pool and waits for it; nothing when the task did not complete.
template <class T>
std::optional<T> run_blocking(const RemoteProfilesContext& context, std::function<T()> work) {
  return core::run_and_wait<T>(context.spawn_blocking, std::move(work));
}

core::Result<Value> workspace(const RemoteProfilesContext& context,
                              const RemoteProfilesArgs& args) {
  std::string route = QS_TRY(args.scope.path());
  return context.client->terminal_json(args.origin, route, std::nullopt);
}

bool is_string(const Value& v, std::string_view text) {
  return v.is_string() && v.get_ref<const std::string&>() == text;
}

}  // namespace

std::string approval_message(const remote::Profile& profile) {
  const std::string dot = " \u00b7 ";
  const std::string transport =
      profile.transport == "tailscale"
          ? "Tailscale required: " + profile.tailnet + dot + profile.peer_id
          : std::string("SSH / AWS TLS encryption");
  return "Save " + profile.label + "?\n\n" + profile.description() + dot + transport +
         "\n\nThe Connect button will start an interactive remote shell using this route. IAM "
         "and remote SSH credentials still control access. SSH requires trusted host keys; "
         "agent forwarding is disabled. No commands will be sent automatically.";
}

core::Result<Value> remote_profiles(const RemoteProfilesContext& context,
                                    const RemoteProfilesArgs& args) {
  const auto operation = remote::parse_operation(args.operation);
  if (!operation) return core::fail("Unsupported connection operation.");
  auto& client = *context.client;

  const auto first = QS_TRY(client_connections::identity(args.window_label, client, args.origin));
  const Value w1 = QS_TRY(workspace(context, args));
  const Value& scope = core::json::member(w1, "workspace");
  if (!is_string(core::json::member(scope, "tenant_id"), args.scope.tenant_id) ||
      !is_string(core::json::member(scope, "workspace_id"), args.scope.workspace_id))
    return core::fail("Workspace unavailable.");
  if (*operation != remote::Operation::list) {
    const Value& role = core::json::member(scope, "role");
    if (!is_string(role, "owner") && !is_string(role, "requester"))
      return core::fail("Workspace is read-only.");
  }
  if (args.profile) QS_TRY(args.profile->validate());

  if (*operation == remote::Operation::save) {
    if (!args.profile) return core::fail(std::string(remote::kMissingProfile));
    const remote::Profile& profile = *args.profile;
    if (profile.transport == "tailscale") {
      auto checked =
          run_blocking<core::Status>(context, [tailnet = profile.tailnet, peer = profile.peer_id,
                                               host = profile.host, tailscale = context.tailscale] {
            return secure_network::require_peer(tailnet, peer, host, tailscale);
          });
      if (!checked) return core::fail("Tailscale check unavailable.");
      QS_TRY(*checked);
    }
    auto approved = run_blocking<bool>(
        context, [confirm = context.confirm, message = approval_message(profile)] {
          return confirm(std::string(kApprovalTitle), message);
        });
    if (!approved) return core::fail("Connection review unavailable.");
    if (!*approved) return core::fail("Connection setup cancelled.");
  }

  const auto second = QS_TRY(client_connections::identity(args.window_label, client, args.origin));
  if (second != first) return core::fail("Account changed.");
  const Value w2 = QS_TRY(workspace(context, args));
  if (!core::json::equal(w1, w2) || client.account_generation().load() != first.generation)
    return core::fail("Workspace changed. Retry.");

  auto item = QS_TRY(remote::entry(*context.store, context.app_id, args.origin, first.user_id,
                                   args.scope.tenant_id, args.scope.workspace_id));
  auto stored = run_blocking<core::Result<std::vector<remote::Profile>>>(
      context, [&item, &client, operation = *operation, profile = args.profile, id = args.id,
                seen = first.generation] {
        return remote::store_operation(item, operation, profile, id, client.account_generation(),
                                       seen);
      });
  if (!stored) return core::fail("Connection store worker failed.");
  const auto list = QS_TRY(std::move(*stored));
  Value out = Value::array();
  for (const auto& profile : list) out.push_back(profile.to_json());
  return out;
}

}  // namespace terminal
