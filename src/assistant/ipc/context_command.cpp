/*
 * Carries out one `terminal_context` action. terminal_context checks the window and the action,
 * then sends store actions to store_preparation and the others to assistant_action or
 * request_action. store_preparation gathers what the stores cannot supply (authority, AI
 * destination, chosen document, graph facts) and moves it in a StoreHandOver to
 * context_store_worker on a blocking thread, which loads the key and works on the account's
 * folders. The binding read at the start ties these steps together: its generation is compared
 * with the client's shared counter again and again, so that work begun under one account is not
 * answered under another.
 */
#include "assistant/ipc/context_command.h"

#include <utility>

#include "assistant/context/context_commands.h"
#include "assistant/context/context_store.h"
#include "assistant/ipc/context_requests.h"
#include "assistant/ipc/graph_sources.h"
#include "assistant/ipc/live_ipc.h"
#include "provider/registry_fetch.h"
#include "terminal/capture/capture_keys.h"

namespace terminal::ipc {
namespace {

using Json = core::json::Value;
using A = ContextAction;

// One flag for the whole process, so one import at a time, whichever session asks. Set in
// ContextDialog::acquire and cleared by the destructor of the dialog that holds it.
std::atomic<bool> g_context_dialog_open{false};

auto fail_with(std::string_view sentence) { return core::fail(std::string(sentence)); }

// The eight actions context_store_worker carries out. One added here needs a branch in the worker
// as well, or it ends at the refusals there. ReviewInference names a saved context too but is not
// a store action.
bool is_store_action(const ContextAction& action) {
  return action.as<A::Compile>() || action.as<A::Load>() || action.as<A::Recheck>() ||
         action.as<A::PrepareInference>() || action.as<A::ResolveCitation>() ||
         action.as<A::Documents>() || action.as<A::Commands>() || action.as<A::ImportDocument>();
}

// The saved context the action names, if it names one.
std::optional<std::string> saved_context_id(const ContextAction& action) {
  if (auto* a = action.as<A::Load>()) return a->context_id;
  if (auto* a = action.as<A::Recheck>()) return a->context_id;
  if (auto* a = action.as<A::PrepareInference>()) return a->request.context_id;
  if (auto* a = action.as<A::ResolveCitation>()) return a->context_id;
  // Compile brings its sources in its request, and the document and command actions need none, so
  // for these no saved context is opened ahead of the worker.
  return std::nullopt;
}

// A binding holds only while the counter still shows the generation it was made under. The counter
// is atomic and shared, so the worker thread can ask at any point without a lock or a request to
// the service.
bool current(const std::shared_ptr<const std::atomic<std::uint64_t>>& counter,
             const Binding& binding) {
  return counter->load(std::memory_order_acquire) == binding.generation;
}

// With app data at /data, store "terminal-contexts" and account "ab12" this gives
// /data/terminal-contexts/ab12. Both names must be relative: an absolute right-hand side of the
// path operator replaces all that stands before it.
std::string account_folder(const std::filesystem::path& app_data, std::string_view store,
                           std::string_view account) {
  return (app_data / std::string(store) / std::string(account)).string();
}

// Runs in numbered steps whose order matters: the binding is needed by all the later ones, the
// document is chosen before any store is opened, and the sources must be known before their graph
// facts are fetched. A failure in any step returns before the store work starts.
core::Result<Json> store_preparation(const ContextEnv& env,
                                     const platform::CallingWindow& window,
                                     const SessionReference& reference,
                                     const ContextAction& action) {
  auto& client = env.client();
  // 1. Authority, with the remembered binding when the service cannot be reached.
  ReadAuthority first = QS_TRY(local_read_authority(env.authority, reference, KeyMode::existing));
  // Later steps are compared with this first binding and do not adopt a newer one; a change of
  // account ends the command.
  Binding binding = first.binding;
  bool remembered = first.local_offline;

  // 2. The AI destination, selected afresh from the registry.
  std::optional<terminal_provider::SelectedProfile> destination;
  if (auto* prepare = action.as<A::PrepareInference>()) {
    // The destination has to come fresh from the registry, so a binding remembered while offline
    // is refused before anything is asked of it.
    if (remembered) return core::fail(std::string(kRefreshAuthority));
    const auto& request = prepare->request;
    auto selected = QS_TRY(terminal_provider::selected_profile(
        client, reference.origin, reference.scope, request.provider_id, request.model_id,
        request.capability, env.cancel));
    // Three things must hold after the fetch: the registry is at the generation the request was
    // made against (a request made at 7 fails once it is at 8), the profile is valid, and the
    // client's own generation has not moved meanwhile. All three give the same sentence.
    if (selected.registry_generation != request.registry_generation ||
        !terminal_provider::SelectedProfile::valid(selected) ||
        client.generation_handle()->load(std::memory_order_acquire) != binding.generation)
      return core::fail(std::string(kRegistryChanged));
    destination = std::move(selected);
  }

  // 3. The document to pin, chosen while the dialog flag is held until the command ends.
  std::optional<ContextDialog> dialog;
  std::optional<PinnedDocument> document;
  if (auto* import = action.as<A::ImportDocument>()) {
    // Taken before the chooser is started, so a second import fails at once instead of opening
    // another chooser. The optional is declared outside this block, as otherwise the flag would
    // drop here, before the document is saved.
    dialog.emplace(QS_TRY(ContextDialog::acquire()));
    // The closure takes copies of the application handle, binding, kind and window, so the
    // blocking thread refers to nothing in this frame.
    auto chooser = env.app.runtime().spawn_blocking(
        [app = env.app, binding, kind = import->document_kind, parent = window] {
          return choose_document(app, binding, kind, parent);
        },
        std::string(kChooserFailed));
    document = QS_TRY(chooser.join());
    // The chooser can stay open for as long as the user likes, so authority is read a second time
    // once it closes.
    ReadAuthority again =
        QS_TRY(local_read_authority(env.authority, reference, KeyMode::existing));
    // Offline sticks: if either reading came from the remembered binding, the answer is marked
    // `local_offline`.
    remembered = remembered || again.local_offline;
    if (!(again.binding == binding)) return core::fail(std::string(kImportAccountChanged));
    // Tested after the account check, so a changed account is reported even when nothing was
    // chosen. A cancelled import never reaches the worker, and so creates no key.
    if (!document) return Json{{"status", "cancelled"}};
  }

  // 4. Where the stores live.
  std::string identifier = env.app.application_identifier();
  // The handle lets the worker watch the generation without the client itself.
  auto counter = client.generation_handle();
  auto folder = env.app.application_data_folder();
  if (!folder) return core::fail(std::string(kContextAppData));

  // 6. The sources whose graph facts the stores need.
  std::vector<ContextSource> sources;
  if (auto* compile = action.as<A::Compile>()) {
    sources = compile->request.sources;
  } else if (auto id = saved_context_id(action)) {
    // Set only for a citation, so that saved_sources returns the source of that one item and graph
    // facts are not fetched for the rest of the context.
    std::optional<std::uint64_t> item;
    if (auto* cite = action.as<A::ResolveCitation>()) item = cite->item_index;
    // Done on a blocking thread, since it loads the key and reads files. The folder, binding and
    // identifier are copied because the record below takes them by move; the credential store is
    // borrowed by pointer, and the join just after keeps this call waiting while it is in use.
    auto reader = env.app.runtime().spawn_blocking(
        [id = std::move(*id), binding, data = *folder, identifier, item,
         store = &env.credentials()] {
          return saved_sources(id, binding, data, identifier, item, *store);
        },
        std::string(kContextWorkerFailed));
    sources = QS_TRY(reader.join());
  }

  // 7. The facts of the graph selections among them.
  context::FactMap facts =
      QS_TRY(graph_sources(client, reference, binding, sources, env.cancel));

  // 8. The store work.
  StoreHandOver record{.binding = std::move(binding),
                       .remembered = remembered,
                       .app_data = std::move(*folder),
                       .identifier = std::move(identifier),
                       .account_counter = std::move(counter),
                       .action = action,
                       .may_create_key = action.as<A::Compile>() || action.as<A::ImportDocument>(),
                       .document = std::move(document),
                       .destination = std::move(destination),
                       .graph_facts = std::move(facts),
                       .store = env.store};
  // The record is moved into the closure and out again into the worker. `mutable` is needed for
  // the second move: a capture is const otherwise. Binding, folder, document and destination are
  // moved from by now and must not be read below.
  auto worker = env.app.runtime().spawn_blocking(
      [record = std::move(record)]() mutable { return context_store_worker(std::move(record)); },
      std::string(kContextWorkerFailed));
  return worker.join();
}

}  // namespace

// ---- ContextDialog ------------------------------------------------------------------------

core::Result<ContextDialog> ContextDialog::acquire() {
  bool expected = false;
  // Test and set are one atomic step, so of two imports starting together only one finds the flag
  // clear. The other fails at once and does not wait.
  if (!g_context_dialog_open.compare_exchange_strong(expected, true, std::memory_order_acq_rel))
    return core::fail(std::string(kChooserOpen));
  return ContextDialog();
}

// The dialog is handed on from acquire into the caller's optional, so an object that has given up
// its hold must have `held_` false; otherwise its end would clear the flag while the chooser is
// still open.
ContextDialog::~ContextDialog() {
  if (held_) g_context_dialog_open.store(false, std::memory_order_release);
}

// ---- The command --------------------------------------------------------------------------

core::Result<Json> terminal_context(const ContextEnv& env, const platform::CallingWindow& window,
                                    const SessionReference& reference,
                                    const ContextAction& action) {
  // Comes before everything else, so a call from another window learns nothing about whether its
  // action is valid.
  if (window.label() != "main") return core::fail(std::string(kRequiresMainWindow));
  // The steps below rely on this: the identities have the right form before a key is loaded or a
  // request sent.
  QS_TRY(action.validate());
  if (is_store_action(action)) return store_preparation(env, window, reference, action);
  if (action.as<A::PersonalAi>() || action.as<A::LocalAi>() ||
      action.as<A::PrepareLocalAiSetup>() || action.as<A::ReadLocalAiSetup>())
    return assistant_action(env, window, reference, action);
  // Eight actions are left for this: ReviewInference, the six that carry only a ticket, and
  // PrepareInferenceProposal.
  return request_action(env, window, reference, action);
}

// ---- Saved-source reader --------------------------------------------------------------------

core::Result<std::vector<ContextSource>> saved_sources(std::string_view context_id,
                                                       const Binding& binding,
                                                       const std::filesystem::path& app_data,
                                                       std::string_view identifier,
                                                       std::optional<std::uint64_t> item_index,
                                                       platform::CredentialStore& store) {
  // The key first, then the account folder.
  const core::SecretBytes key = QS_TRY(capture_keys::load_workspace_key(
      identifier, binding, (app_data / "terminal-keys").string(), capture_keys::Create::no,
      store));
  // Reached only with a key already there: the load above asks for Create::no, so looking up saved
  // sources does not make one.
  const std::string account = QS_TRY(capture_keys::account(binding));
  const ContextPreview preview = QS_TRY(
      context::load(account_folder(app_data, "terminal-contexts", account), binding, key,
                    context_id));
  if (item_index) {
    // The real bound, known only once the context is loaded: with five items saved, 4 is the last
    // index accepted, though validate lets 5 through.
    if (*item_index >= preview.items.size()) return core::fail(std::string(kCitationIndexInvalid));
    return std::vector<ContextSource>{preview.items[*item_index].citation.source()};
  }
  // Without an index, all the sources of the request that was saved with the context.
  return preview.request.sources;
}

// ---- Document chooser -----------------------------------------------------------------------

core::Result<std::optional<PinnedDocument>> choose_document(
    const platform::ApplicationHandle& app, const Binding& binding, DocumentKind kind,
    std::optional<platform::CallingWindow> parent) {
  auto chosen = app.dialogs().open_file(
      platform::OpenFileRequest{.title = std::string(kChooserTitle), .parent = std::move(parent)});
  // Closing the chooser is a success with no document, not an error, so that store_preparation can
  // answer "cancelled".
  if (!chosen) return std::optional<PinnedDocument>();
  // Only a local choice goes on to the next line, which reads the file by its path.
  if (!chosen->is_local()) return core::fail(std::string(kChooseLocalFile));
  auto document = QS_TRY(context_documents::read_selected_file(chosen->path->string(), binding, kind));
  return std::optional<PinnedDocument>(std::move(document));
}

// ---- Context store worker -------------------------------------------------------------------

core::Result<Json> context_store_worker(StoreHandOver record) {
  // Refers into the record, which this function holds by value, so it stays good until the return,
  // in the lambdas below too.
  const Binding& binding = record.binding;
  // A null pointer in the record means the platform's own credential store.
  platform::CredentialStore& store =
      record.store ? *record.store : platform::default_credential_store();
  // 1-2. The account's folders; nothing is created here.
  const std::string account = QS_TRY(capture_keys::account(binding));
  const std::string contexts = account_folder(record.app_data, "terminal-contexts", account);
  const std::string recordings = account_folder(record.app_data, "terminal-recordings", account);
  const std::string documents =
      account_folder(record.app_data, "terminal-context-documents", account);
  const std::string keys = (record.app_data / "terminal-keys").string();
  // 3. The key, created only where the action may create it (wiped when it goes).
  const core::SecretBytes key = QS_TRY(capture_keys::load_workspace_key(
      record.identifier, binding, keys,
      record.may_create_key ? capture_keys::Create::yes : capture_keys::Create::no, store));
  // 4.
  const auto& counter = record.account_counter;
  // Loading the key takes time, and the account may have changed since the hand-over; this stops
  // before any of the three stores is opened.
  if (!current(counter, binding)) return fail_with(kContextAccountChanged);

  // `facts` points into the record, so this must not be kept beyond the call.
  const context::StoreContext stores{.recordings = recordings,
                                     .documents = documents,
                                     .contexts = contexts,
                                     .binding = binding,
                                     .workspace_key = key,
                                     .facts = &record.graph_facts};
  // Asks the counter afresh at each call. It is also handed to both kinds of save_checked, so that
  // saving can ask again for itself.
  const auto still_current = [&] { return current(counter, binding); };
  const bool offline = record.remembered;
  const ContextAction& action = record.action;

  // 5.
  auto answer = [&]() -> core::Result<Json> {
    if (auto* compile = action.as<A::Compile>()) {
      ContextPreview preview = QS_TRY(context::compile_with_store(stores, compile->request));
      // Compiling can outlast the account it was started for; a stale preview is dropped here
      // before saving begins.
      if (!still_current()) return fail_with(kContextAccountChanged);
      QS_TRY(context::save_checked(contexts, binding, key, preview, still_current));
      // Availability is worked out after the save and sent beside the preview, so it is not part
      // of what was saved.
      std::vector<bool> available = QS_TRY(context::recheck_with_store(stores, preview));
      return Json{{"preview", terminal::to_json(preview)},
                  {"available", available},
                  {"local_offline", offline}};
    }
    if (auto* load = action.as<A::Load>()) {
      ContextPreview preview = QS_TRY(context::load(contexts, binding, key, load->context_id));
      std::vector<bool> available = QS_TRY(context::recheck_with_store(stores, preview));
      return Json{{"preview", terminal::to_json(preview)},
                  {"available", available},
                  {"local_offline", offline}};
    }
    // Loads and rechecks as Load does, but answers with the id and the availability alone, for a
    // caller that already has the preview.
    if (auto* recheck = action.as<A::Recheck>()) {
      ContextPreview preview = QS_TRY(context::load(contexts, binding, key, recheck->context_id));
      std::vector<bool> available = QS_TRY(context::recheck_with_store(stores, preview));
      return Json{{"context_id", recheck->context_id},
                  {"available", available},
                  {"local_offline", offline}};
    }
    if (auto* prepare = action.as<A::PrepareInference>()) {
      ContextPreview saved =
          QS_TRY(context::load(contexts, binding, key, prepare->request.context_id));
      // store_preparation sets the destination for this action, so this refuses a record put
      // together without one.
      if (!record.destination) return fail_with(kDestinationUnavailable);
      ContextPreview prepared =
          QS_TRY(context::prepare_with_store(stores, saved, *record.destination));
      // As for Compile, the account is checked between the preparation and its saving. The answer
      // shows the prepared preview, not the one loaded.
      if (!still_current()) return fail_with(kContextAccountChanged);
      QS_TRY(context::save_checked(contexts, binding, key, prepared, still_current));
      std::vector<bool> available = QS_TRY(context::recheck_with_store(stores, prepared));
      // Offline is the constant false here, as store_preparation refuses this action under a
      // remembered binding.
      return Json{{"preview", terminal::to_json(prepared)},
                  {"available", available},
                  {"local_offline", false}};
    }
    if (auto* cite = action.as<A::ResolveCitation>()) {
      ContextPreview preview = QS_TRY(context::load(contexts, binding, key, cite->context_id));
      auto resolved = QS_TRY(context::resolve_citation(stores, preview, cite->item_index));
      // A citation that resolves to nothing is passed on as a null pointer and is not an error at
      // this point; citation_resolution gives that case its JSON too.
      Json out = citation_resolution(resolved ? &*resolved : nullptr);
      // The fields below are added by key, which needs an object. They are set last, so they
      // replace any of the same name.
      if (!out.is_object()) return fail_with(kCitationResponseInvalid);
      out["context_id"] = cite->context_id;
      out["item_index"] = cite->item_index;
      out["binding"] = binding.to_json();
      out["local_offline"] = offline;
      out["citation"] = terminal::to_json(preview.items[cite->item_index].citation);
      return out;
    }
    if (action.as<A::Documents>()) {
      auto entries = QS_TRY(context_documents::catalog(documents, binding, key));
      // Started as an array, so that an empty catalog is sent as [] and not as null.
      Json list = Json::array();
      for (const auto& entry : entries) list.push_back(terminal::to_json(entry));
      return Json{{"binding", binding.to_json()},
                  {"documents", std::move(list)},
                  {"local_offline", offline}};
    }
    if (auto* commands = action.as<A::Commands>()) {
      Json catalog =
          QS_TRY(context_commands::catalog(recordings, binding, key, commands->recording_id));
      return Json{{"binding", binding.to_json()},
                  {"catalog", std::move(catalog)},
                  {"local_offline", offline}};
    }
    if (action.as<A::ImportDocument>()) {
      // A cancelled choice was already answered in store_preparation, so a missing document here
      // means the record was filled in some other way.
      if (!record.document) return fail_with(kNoDocumentSelected);
      QS_TRY(context_documents::save_checked(documents, binding, key, *record.document,
                                             still_current));
      // The counterpart of the "cancelled" status: a caller tells the two outcomes of an import
      // apart by this field.
      return Json{{"status", "saved"},
                  {"binding", binding.to_json()},
                  {"document", terminal::to_json(record.document->entry())},
                  {"local_offline", offline}};
    }
    // terminal_context sends none of the actions from here on to the worker, as is_store_action is
    // false for them; these sentences answer a record handed over directly.
    if (action.as<A::PersonalAi>() || action.as<A::LocalAi>() ||
        action.as<A::PrepareLocalAiSetup>() || action.as<A::ReadLocalAiSetup>())
      return fail_with("Local setup requires current native ownership.");
    if (action.as<A::ReviewInference>())
      return fail_with("Request review requires fresh online authority.");
    if (action.as<A::CancelInferenceReview>())
      return fail_with("Request cancellation requires its local owner.");
    return fail_with("Request action requires its native owner.");
  }();
  // Returns in the branches above leave only the lambda, so each success still meets the check
  // below: a load begun at generation 4 and finished when the counter shows 5 is refused. A
  // failure goes out at once with its own sentence.
  if (!answer) return answer;
  // 6. An answer built under another account is never handed out.
  if (!still_current()) return fail_with(kContextAccountChanged);
  return answer;
}

}  // namespace terminal::ipc
