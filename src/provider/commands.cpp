/*
 * Answers three requests about a selected provider: whether a key is stored, what a local model
 * reports, and a key import or removal. Each one checks the window label, binds the selection to
 * the current account and registry, does its slow work, and then looks for changes made meanwhile
 * before it builds a JSON reply. Keychain and dialog work goes through run_blocking, whose result
 * has two layers: an empty optional means the task did not complete, and the Result inside carries
 * the task's own error.
 */
#include "provider/commands.h"

#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "core/run_and_wait.h"
#include "provider/credentials.h"
#include "provider/inspection.h"
#include "provider/registry_fetch.h"

namespace terminal_provider {
namespace {

// Runs `work` on the blocking pool and waits for it; nothing when the task did not complete.
template <class T>
std::optional<T> run_blocking(const ProviderContext& context, std::function<T()> work) {
  // Because this waits, the callers' lambdas may capture their locals by reference.
  return core::run_and_wait<T>(context.spawn_blocking, std::move(work));
}

// Address of one stored key. The account names both the credential-store item and its lock file
// inside lock_folder.
struct KeyItem {
  std::string service;
  std::string account;
  std::filesystem::path lock_folder;
};

// Builds the address from the selection and its binding. Model, capability, upstream and the
// generations stay out of it, so a key is still found after another model is picked or the
// registry generation moves.
core::Result<KeyItem> key_item(const ProviderContext& context, const SelectionArgs& args,
                               const CredentialBinding& binding) {
  KeyItem item;
  item.account = QS_TRY(credentials::account(args.origin, binding.user_id, args.scope,
                                             args.provider_id, binding.kind, binding.endpoint));
  item.service = credentials::provider_service(context.app_id);
  // An absent callback is turned into a failure, so it ends in the same kStorageUnavailable as a
  // callback that fails; the placeholder message is dropped.
  auto folder = context.data_folder ? context.data_folder()
                                    : core::Result<std::filesystem::path>(core::fail(""));
  if (!folder) return core::fail(std::string(kStorageUnavailable));
  item.lock_folder = *folder / credentials::kLockFolder;
  return item;
}

// Tells whether two bindings of the same SelectionArgs still agree. The generations count too: a
// registry that went from 4 to 5 is a change even when kind and endpoint are equal.
bool same(const CredentialBinding& a, const CredentialBinding& b) {
  return a.user_id == b.user_id && a.kind == b.kind && a.endpoint == b.endpoint &&
         a.upstream == b.upstream && a.registry_generation == b.registry_generation &&
         a.account_generation == b.account_generation;
}

// Callers bind once before slow work and, where the whole binding matters, again after it. Only
// the credential command passes true for require_role.
core::Result<CredentialBinding> bind(const ProviderContext& context, const SelectionArgs& args,
                                     bool require_role) {
  return credential_binding(*context.client, args.origin, args.scope, args.provider_id,
                            args.model_id, args.capability, require_role, context.cancel);
}

// Fills each "{}" from left to right. Inserted text is not scanned again, so a provider id that
// itself contains "{}" is shown as it is and takes no later part. Markers left over stay in the
// text.
std::string replace_marker(std::string_view text, std::initializer_list<std::string_view> parts) {
  std::string out;
  auto next = parts.begin();
  for (std::size_t i = 0; i < text.size(); ++i) {
    // At the last character substr yields a single character, which cannot match, so no separate
    // bounds check is needed.
    if (text.substr(i, 2) == "{}" && next != parts.end()) {
      out += *next++;
      // Skips the closing brace; the loop's own increment skips the opening one.
      ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

// What the credential dialog gave: a key to import, a confirmed removal, or nothing.
struct DialogAnswer {
  // Stays empty for a removal and for a file dialog closed without a choice.
  std::optional<core::SecretBytes> key;
  bool confirmed = false;
};

}  // namespace

// The exchange tests and sets the flag in one step, so of two commands arriving together only one
// gets the guard. The other fails at once instead of waiting.
core::Result<DialogGuard> DialogGuard::acquire() {
  bool expected = false;
  if (!CREDENTIAL_DIALOG.compare_exchange_strong(expected, true))
    return core::fail(std::string(kDialogOpen));
  return DialogGuard();
}

DialogGuard::~DialogGuard() {
  // A moved-from guard has held_ false, so handing the guard out of its Result does not clear the
  // flag early.
  if (held_) CREDENTIAL_DIALOG.store(false);
}

core::Result<core::json::Value> terminal_provider_status(const ProviderContext& context,
                                                         const SelectionArgs& args) {
  if (args.window_label != "main") return core::fail(std::string(kStatusRequiresMain));
  const CredentialBinding binding = QS_TRY(bind(context, args, false));
  std::string state = "not_required";
  // An "ollama" profile has no key, so neither the locks nor the credential store are touched and
  // the state stays "not_required".
  if (binding.kind != "ollama") {
    const KeyItem item = QS_TRY(key_item(context, args, binding));
    platform::CredentialStore* store = context.store;
    auto result = run_blocking<core::Result<std::string>>(
        context, [&item, store]() -> core::Result<std::string> {
          // The mutex orders tasks within this process and the lock file orders other processes.
          // Both must be held before the item is opened and until it has been read.
          auto guard = QS_TRY(VAULT_LOCK.lock(kVaultLockBroken));
          auto file = QS_TRY(credentials::lock_vault(item.lock_folder, item.account));
          auto vault = QS_TRY(credentials::OsVault::open(*store, item.service, item.account));
          return credentials::vault_state(vault);
        });
    if (!result) return core::fail(std::string(kWorkerFailed));
    // The task completed, so a failure here keeps its own message, such as a busy lock or an
    // invalid stored key.
    state = QS_TRY(std::move(*result));
  }
  // Waiting for the lock file can take seconds. If the account changed in that time, the state
  // found belongs to the earlier session and must not be reported.
  if (context.client->account_generation() != binding.account_generation)
    return core::fail(std::string(credentials::kSessionChanged));
  core::json::Value reply = core::json::Value::object();
  reply["credential_state"] = state;
  reply["registry_generation"] = binding.registry_generation;
  reply["request_authorized"] = false;
  return reply;
}

core::Result<core::json::Value> terminal_provider_inspect(const ProviderContext& context,
                                                          const SelectionArgs& args,
                                                          std::uint64_t registry_generation) {
  if (args.window_label != "main") return core::fail(std::string(kInspectRequiresMain));
  // Held until the body ends in any way; a body that never runs never takes it.
  const auto inspecting = QS_TRY(inspection::InspectingGuard::acquire());
  const CredentialBinding first = QS_TRY(bind(context, args, false));
  // The caller hands back the generation it last saw. A mismatch means its provider list is out of
  // date, so the inspection does not start.
  if (first.kind != "ollama" || first.registry_generation != registry_generation)
    return core::fail(std::string(kSelectOllama));
  const inspection::ModelInspection seen =
      QS_TRY(inspection::inspect(first.endpoint, args.model_id, context.cancel));
  // Binds again because the selection may have moved while the service was answering; a report for
  // the old endpoint is then discarded.
  const CredentialBinding second = QS_TRY(bind(context, args, false));
  if (!same(first, second)) return core::fail(std::string(kInspectionMoved));
  core::json::Value reply = core::json::Value::object();
  reply["registry_generation"] = first.registry_generation;
  reply["reported_capabilities"] = seen.capabilities;
  reply["remote_model_reported"] = seen.remote;
  // The reply only passes on what the model service reported; nothing here checks the upstream.
  reply["upstream_verified"] = false;
  reply["request_authorized"] = false;
  return reply;
}

// Runs in two blocking steps, first the dialog and then the vault change, with a fresh binding
// between them. Nothing is written until the second binding matches the first.
core::Result<core::json::Value> terminal_provider_credential(const ProviderContext& context,
                                                             const SelectionArgs& args,
                                                             std::uint64_t registry_generation,
                                                             std::string_view operation) {
  if (args.window_label != "main") return core::fail(std::string(kCredentialRequiresMain));
  if (operation != "import" && operation != "remove")
    return core::fail(std::string(kInvalidOperation));
  const bool importing = operation == "import";
  // Taken before the first fetch, so a second command is turned away before it does any work.
  const auto dialog_guard = QS_TRY(DialogGuard::acquire());
  const CredentialBinding first = QS_TRY(bind(context, args, true));
  if (first.registry_generation != registry_generation)
    return core::fail(std::string(kRegistryChanged));
  if (first.kind == "ollama") return core::fail(std::string(kOllamaNoKey));

  platform::Dialogs* dialogs = context.dialogs;
  const std::optional<platform::CallingWindow> parent = context.parent;
  const std::string title =
      replace_marker("Import key for {} — private file, key only", {args.provider_id});
  const std::string question = replace_marker(
      "Remove the key for {} ({}) from this device? The workspace configuration is kept.",
      {args.provider_id, first.endpoint});
  // Captures by value, so the dialog task works on its own copies of the texts, the parent window
  // and the dialogs pointer.
  auto answered = run_blocking<core::Result<DialogAnswer>>(
      context, [=]() -> core::Result<DialogAnswer> {
        if (dialogs == nullptr) return core::fail(std::string(kDialogFailed));
        DialogAnswer answer;
        if (importing) {
          const auto item = dialogs->open_file({.title = title, .parent = parent});
          // Closing the file dialog is not an error: the empty answer becomes the "cancelled"
          // reply below.
          if (!item) return answer;
          if (!item->is_local()) return core::fail(std::string(kChooseLocalFile));
          answer.key = QS_TRY(credentials::read_private_key_file(*item->path));
        } else {
          answer.confirmed = dialogs->message({.title = "Remove provider key",
                                               .text = question,
                                               .kind = platform::MessageKind::warning,
                                               .parent = parent});
        }
        return answer;
      });
  if (!answered) return core::fail(std::string(kDialogFailed));
  DialogAnswer answer = QS_TRY(std::move(*answered));  // the key is wiped on every early return

  // A dialog can stay open for long, so the selection is bound again before the answer is used.
  // This comes before the cancel check, so a cancelled dialog also fails with kSelectionMoved if
  // something changed.
  const CredentialBinding second = QS_TRY(bind(context, args, true));
  if (!same(first, second)) return core::fail(std::string(kSelectionMoved));
  // An import needs a key and a removal needs the confirmation. An import without a key must end
  // here, because change_vault below takes a missing key as an order to remove.
  if (importing ? !answer.key.has_value() : !answer.confirmed) {
    core::json::Value reply = core::json::Value::object();
    reply["action"] = "cancelled";
    // The vault was not opened, so the reply can say only that nothing changed, not whether a key
    // exists.
    reply["credential_state"] = "unchanged";
    reply["registry_generation"] = first.registry_generation;
    reply["request_authorized"] = false;
    return reply;
  }

  const KeyItem item = QS_TRY(key_item(context, args, first));
  platform::CredentialStore* store = context.store;
  desktop_api::DesktopApiClient* client = context.client;
  const std::uint64_t account_generation = first.account_generation;
  // References to item and answer are enough because the call waits; the key bytes are not copied
  // into the lambda.
  auto changed = run_blocking<core::Result<std::string>>(
      context, [&item, &answer, store, client, account_generation]() -> core::Result<std::string> {
        auto guard = QS_TRY(VAULT_LOCK.lock(kVaultLockBroken));
        auto file = QS_TRY(credentials::lock_vault(item.lock_folder, item.account));
        auto vault = QS_TRY(credentials::OsVault::open(*store, item.service, item.account));
        std::optional<std::span<const std::uint8_t>> key;
        // Left empty for a removal. The span only points into answer.key, which outlives the task.
        if (answer.key) key = std::span<const std::uint8_t>(answer.key->data(), answer.key->size());
        // Compares the live generation with the one bound before the dialog. change_vault calls
        // this several times, so a switch of account during the change is noticed.
        return credentials::change_vault(vault, key, [client, account_generation] {
          return client->account_generation() == account_generation;
        });
      });
  if (!changed) return core::fail(std::string(kWorkerFailed));
  const std::string state = QS_TRY(std::move(*changed));
  // Catches a session that moved after change_vault's last check. The change is already confirmed
  // and is not undone here; only the success reply is withheld.
  if (context.client->account_generation() != first.account_generation)
    return core::fail(std::string(kSessionMovedAfterChange));
  core::json::Value reply = core::json::Value::object();
  reply["action"] = importing ? "imported" : "removed";
  reply["credential_state"] = state;
  // Equal to first.registry_generation, as checked before the dialog.
  reply["registry_generation"] = registry_generation;
  reply["request_authorized"] = false;
  return reply;
}

}  // namespace terminal_provider
