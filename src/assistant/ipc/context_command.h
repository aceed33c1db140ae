// `terminal_context`: the web application's way to the AI context of one terminal session.
// The command checks the calling window and the action, then routes it: the eight store
// actions (compile, load, recheck, prepare_inference, resolve_citation, documents, commands,
// import_document) run here over the sealed local stores, the request actions go to the
// request modules, and the live, personal and setup actions to their own handlers.
//
//   terminal::ipc::ContextEnv env{.app = app, .authority = context, .cancel = &call.cancel()};
//   auto answer = terminal::ipc::terminal_context(env, window, reference, action);
//
// Store actions: the authority (the remembered binding when the service cannot be reached,
// answered as "local_offline"), the document chooser for import_document, the saved-source
// reader and the graph facts run first; then one worker on the blocking pool derives the
// account folders, loads the workspace key (only compile and import_document may create it),
// does the store work and answers one JSON object. The key copy is wiped on every path.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "assistant/context/context_compile.h"
#include "assistant/context/context_documents.h"
#include "assistant/ipc/context_action.h"
#include "assistant/request/context_request_ownership.h"
#include "core/clock.h"
#include "core/json.h"
#include "core/result.h"
#include "platform/application_handle.h"
#include "platform/calling_window.h"
#include "platform/credential_store.h"
#include "provider/terminal_provider.h"
#include "terminal_ipc/arguments.h"
#include "terminal_ipc/authority.h"

namespace terminal::ipc {

inline constexpr std::string_view kChooserOpen = "A context file chooser is already open.";
inline constexpr std::string_view kChooserFailed = "Context file chooser failed.";
inline constexpr std::string_view kChooserTitle =
    "Pin local UTF-8 context \u2014 encrypted copy, no upload";
inline constexpr std::string_view kChooseLocalFile = "Choose a local text file.";
inline constexpr std::string_view kImportAccountChanged =
    "Context account or session changed during import.";
inline constexpr std::string_view kContextAppData = "Context app data unavailable.";
inline constexpr std::string_view kContextWorkerFailed = "Context worker failed.";
inline constexpr std::string_view kRefreshAuthority =
    "Refresh workspace authority before reviewing an AI destination.";
inline constexpr std::string_view kRegistryChanged =
    "Provider registry or account changed. Refresh and retry.";
inline constexpr std::string_view kContextAccountChanged = "Terminal account session changed.";
inline constexpr std::string_view kDestinationUnavailable = "Context destination unavailable.";
inline constexpr std::string_view kCitationResponseInvalid = "Context citation response invalid.";
inline constexpr std::string_view kNoDocumentSelected = "No document selected.";
inline constexpr std::string_view kCitationIndexInvalid = "Context citation index invalid.";

// What the command uses besides its arguments.
struct ContextEnv {
  platform::ApplicationHandle app;  // identifier, data folder, dialogs, blocking pool
  AuthorityContext authority;       // the service client, device keys, remembered authorities
  platform::CredentialStore* store = nullptr;  // workspace keys; null: the system store
  const core::CancelFlag* cancel = nullptr;    // the call's; handed to every service request
  // The one retained AI request of the process (null: the request actions answer that the
  // owner is unavailable) and the clock its attempts' deadlines are read on (null: the system's).
  context_request_ownership::NativeRequestReviews* reviews = nullptr;
  std::shared_ptr<core::Clock> clock;

  desktop_api::DesktopApiClient& client() const { return authority.identity.client; }
  platform::CredentialStore& credentials() const {
    return store ? *store : platform::default_credential_store();
  }
};

[[nodiscard]] core::Result<core::json::Value> terminal_context(
    const ContextEnv& env, const platform::CallingWindow& window,
    const SessionReference& reference, const ContextAction& action);

// One open document chooser in the process: the guard holds a process-wide flag.
class ContextDialog {
 public:
  // "A context file chooser is already open." while another guard exists.
  [[nodiscard]] static core::Result<ContextDialog> acquire();
  ContextDialog(ContextDialog&& other) noexcept : held_(std::exchange(other.held_, false)) {}
  ContextDialog& operator=(ContextDialog&&) = delete;
  ~ContextDialog();

 private:
  ContextDialog() : held_(true) {}
  bool held_;
};

// What the store worker is handed.
struct StoreHandOver {
  Binding binding;
  bool remembered = false;
  std::filesystem::path app_data;
  std::string identifier;
  std::shared_ptr<const std::atomic<std::uint64_t>> account_counter;
  ContextAction action;
  bool may_create_key = false;
  std::optional<PinnedDocument> document;
  std::optional<terminal_provider::SelectedProfile> destination;
  context::FactMap graph_facts;
  platform::CredentialStore* store = nullptr;  // workspace keys; null: the system store
};

// The context store worker (blocking): the action's answer or one sentence.
[[nodiscard]] core::Result<core::json::Value> context_store_worker(StoreHandOver record);

// The saved-source reader (blocking): the sources of a saved context, or with an item index
// the one source that item's citation was made from.
[[nodiscard]] core::Result<std::vector<ContextSource>> saved_sources(
    std::string_view context_id, const Binding& binding, const std::filesystem::path& app_data,
    std::string_view identifier, std::optional<std::uint64_t> item_index,
    platform::CredentialStore& store);

// The document chooser (blocking): nothing when the user cancelled.
[[nodiscard]] core::Result<std::optional<PinnedDocument>> choose_document(
    const platform::ApplicationHandle& app, const Binding& binding, DocumentKind kind,
    std::optional<platform::CallingWindow> parent);

}  // namespace terminal::ipc
