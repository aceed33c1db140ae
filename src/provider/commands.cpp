#include "provider/commands.h"

#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "core/run_and_wait.h"
#include "provider/credentials.h"
#include "provider/registry_fetch.h"

namespace terminal_provider {
namespace {

// Runs `work` on the blocking pool and waits for it; nothing when the task did not complete.
template <class T>
std::optional<T> run_blocking(const ProviderContext& context, std::function<T()> work) {
  return core::run_and_wait<T>(context.spawn_blocking, std::move(work));
}

struct KeyItem {
  std::string service;
  std::string account;
  std::filesystem::path lock_folder;
};

core::Result<KeyItem> key_item(const ProviderContext& context, const SelectionArgs& args,
                               const CredentialBinding& binding) {
  KeyItem item;
  item.account = QS_TRY(credentials::account(args.origin, binding.user_id, args.scope,
                                             args.provider_id, binding.kind, binding.endpoint));
  item.service = credentials::provider_service(context.app_id);
  auto folder = context.data_folder ? context.data_folder()
                                    : core::Result<std::filesystem::path>(core::fail(""));
  if (!folder) return core::fail(std::string(kStorageUnavailable));
  item.lock_folder = *folder / credentials::kLockFolder;
  return item;
}

}  // namespace

core::Result<core::json::Value> terminal_provider_status(const ProviderContext& context,
                                                         const SelectionArgs& args) {
  if (args.window_label != "main") return core::fail(std::string(kStatusRequiresMain));
  const CredentialBinding binding =
      QS_TRY(credential_binding(*context.client, args.origin, args.scope, args.provider_id,
                                args.model_id, args.capability, false, context.cancel));
  std::string state = "not_required";
  if (binding.kind != "ollama") {
    const KeyItem item = QS_TRY(key_item(context, args, binding));
    platform::CredentialStore* store = context.store;
    auto result = run_blocking<core::Result<std::string>>(
        context, [&item, store]() -> core::Result<std::string> {
          auto guard = QS_TRY(VAULT_LOCK.lock(kVaultLockBroken));
          auto file = QS_TRY(credentials::lock_vault(item.lock_folder, item.account));
          auto vault = QS_TRY(credentials::OsVault::open(*store, item.service, item.account));
          return credentials::vault_state(vault);
        });
    if (!result) return core::fail(std::string(kWorkerFailed));
    state = QS_TRY(std::move(*result));
  }
  if (context.client->account_generation() != binding.account_generation)
    return core::fail(std::string(credentials::kSessionChanged));
  core::json::Value reply = core::json::Value::object();
  reply["credential_state"] = state;
  reply["registry_generation"] = binding.registry_generation;
  reply["request_authorized"] = false;
  return reply;
}

}  // namespace terminal_provider
