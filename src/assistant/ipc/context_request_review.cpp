/*
 * Builds a review of a saved context and hands it to the process's request owner together with a
 * diagnosis runtime; cancel asks that owner to release it. The work alternates between blocking
 * workers, which load the context and build the review, and service calls, which check the
 * destination and fetch facts. The binding taken at the start is the yardstick for the later
 * checks, and the review is retained only if account and destination still match at the end.
 */
#include "assistant/ipc/context_request_review.h"

#include <atomic>
#include <chrono>
#include <utility>

#include "assistant/context/context_compile.h"
#include "assistant/context/context_store.h"
#include "assistant/ipc/context_command.h"
#include "assistant/ipc/graph_sources.h"
#include "assistant/request/context_diagnosis_runtime.h"
#include "assistant/request/context_request_ownership.h"
#include "provider/registry_fetch.h"
#include "terminal/capture/capture_keys.h"

namespace terminal::ipc::request_review {
namespace {

using Json = core::json::Value;
namespace ownership = context_request_ownership;

// Covers reviews only: cancel does not take it and can therefore run while a review is in
// progress.
std::atomic<bool> g_review_running{false};

struct Folders {
  std::string recordings;
  std::string documents;
  std::string contexts;
  std::string keys;
};

// The first three folders are separate for each account, while the key folder is shared. With data
// folder D and account text A, contexts is D/terminal-contexts/A but keys is D/terminal-keys.
core::Result<Folders> folders(const std::filesystem::path& data, const Binding& binding) {
  const std::string account = QS_TRY(capture_keys::account(binding));
  return Folders{.recordings = (data / "terminal-recordings" / account).string(),
                 .documents = (data / "terminal-context-documents" / account).string(),
                 .contexts = (data / "terminal-contexts" / account).string(),
                 .keys = (data / "terminal-keys").string()};
}

// Carries the preview back out of the worker beside the review built from it, because the owner
// retains both.
struct Reviewed {
  context_inference::RequestReview review;
  ContextPreview preview;
};

}  // namespace

// Clears the flag without checking who set it, so a Flag may be created only after the exchange in
// acquire has succeeded. Otherwise its destructor would release another review's guard.
struct RequestReviewLease::Flag {
  ~Flag() { g_review_running.store(false); }
};

core::Result<RequestReviewLease> RequestReviewLease::acquire() {
  bool expected = false;
  if (!g_review_running.compare_exchange_strong(expected, true))
    return core::fail(std::string(kReviewRunning));
  return RequestReviewLease(std::make_shared<Flag>());
}

core::Result<Json> review(const ContextEnv& env, const SessionReference& reference,
                          context_inference::ReviewRequest request) {
  // Taken first, so a second review is refused before it can reach the clear call below and
  // disturb the one in progress.
  const RequestReviewLease lease = QS_TRY(RequestReviewLease::acquire());
  auto& client = env.client();
  ownership::NativeRequestReviews* owner = env.reviews;
  if (owner == nullptr) return core::fail(std::string(ownership::kOwnerUnavailable));

  const Authority first = QS_TRY(authority_existing(env.authority, reference));
  const Binding binding = first.binding;
  // Comes after the authority check, so a caller who fails that check leaves the owner untouched.
  // A failure further down returns without retaining a new review.
  owner->clear();

  auto data = env.app.application_data_folder();
  if (!data) return core::fail(std::string(kContextAppData));
  const std::string identifier = env.app.application_identifier();
  platform::CredentialStore* store = &env.credentials();

  auto loader = env.app.runtime().spawn_blocking(
      [lease, identifier, binding, data = *data, store,
       context_id = request.context_id]() -> core::Result<ContextPreview> {
        const Folders f = QS_TRY(folders(data, binding));
        const core::SecretBytes key = QS_TRY(capture_keys::load_workspace_key(
            identifier, binding, f.keys, capture_keys::Create::no, *store));
        return context::load(f.contexts, binding, key, context_id);
      },
      std::string(kContextWorkerFailed));
  ContextPreview preview = QS_TRY(loader.join());

  // The presence test must come first, since the value is dereferenced right after it. A context
  // saved without a valid inference has no destination to review against.
  if (!preview.inference || !context_inference::PreparedInference::valid(*preview.inference))
    return core::fail(std::string(kSaveDestination));
  // Copied because preview is moved into the builder, while the final recheck still needs the
  // saved destination.
  const terminal_provider::SelectedProfile saved = preview.inference->destination;
  terminal_provider::SelectedProfile destination = QS_TRY(terminal_provider::recheck_selected(
      client, reference.origin, reference.scope, saved, env.cancel));
  context::FactMap facts =
      QS_TRY(graph_sources(client, reference, binding, preview.request.sources, env.cancel));

  // Lets the worker read the current account generation without using the client. If the binding
  // holds generation 4 and the counter has reached 5, the worker stops before it loads the key.
  auto counter = client.generation_handle();
  auto builder = env.app.runtime().spawn_blocking(
      [lease, identifier, binding, counter, preview = std::move(preview),
       destination = std::move(destination), question = std::move(request.question),
       facts = std::move(facts), data = *data, store]() -> core::Result<Reviewed> {
        if (counter->load() != binding.generation)
          return core::fail(std::string(kContextAccountChanged));
        const Folders f = QS_TRY(folders(data, binding));
        // Loaded afresh because the loader's copy was local to that worker and ended with it.
        const core::SecretBytes key = QS_TRY(capture_keys::load_workspace_key(
            identifier, binding, f.keys, capture_keys::Create::no, *store));
        const context::StoreContext stores{.recordings = f.recordings,
                                           .documents = f.documents,
                                           .contexts = f.contexts,
                                           .binding = binding,
                                           .workspace_key = key,
                                           .facts = &facts};
        auto built = QS_TRY(context::review_with_store(
            stores, preview, destination, std::string_view(question.data(), question.size()),
            [](const Binding& b, const ContextPreview& p,
               const terminal_provider::SelectedProfile& d, std::string_view q) {
              return context_inference::review(b, p, d, q);
            }));
        // Tested a second time because the account may have changed while the review was being
        // built.
        if (counter->load() != binding.generation)
          return core::fail(std::string(kContextAccountChanged));
        // The captured preview is const in this lambda, so it is copied into the result, not
        // moved.
        return Reviewed{.review = std::move(built), .preview = preview};
      },
      std::string(kContextWorkerFailed));
  Reviewed reviewed = QS_TRY(builder.join());

  const Authority again = QS_TRY(authority_existing(env.authority, reference));
  if (!(again.binding == binding)) return core::fail(std::string(kAccountChangedDuringReview));
  const terminal_provider::SelectedProfile current = QS_TRY(terminal_provider::recheck_selected(
      client, reference.origin, reference.scope, saved, env.cancel));
  // The recheck can succeed and still return a profile that differs from the saved one, so the two
  // are compared. The generation is read after that call to catch an account change during it.
  if (!(current == saved) || client.account_generation() != binding.generation)
    return core::fail(std::string(kDestinationChangedDuringReview));

  // Started only after the last check, so no failed check leaves a runtime behind. It is tied to
  // the same binding, generation counter and review id as the review it serves.
  auto [runtime, cancel_handle] = QS_TRY(context_diagnosis_runtime::DiagnosisRuntime::start(
      binding, counter, reviewed.review.review_id,
      std::chrono::seconds(ownership::kLifetimeSeconds), env.clock));
  return owner->retain(std::move(reviewed.preview), std::move(reviewed.review), std::move(runtime),
                       std::move(cancel_handle));
}

// Works from the remembered binding and makes no online authority check, unlike review. A false
// from the owner is returned as a normal answer in released, not as an error.
core::Result<Json> cancel(const ContextEnv& env, const SessionReference& reference,
                          const ReviewTicket& ticket) {
  QS_TRY(reference.validate());
  const Binding binding = QS_TRY(env.authority.authorities.local_recording_authority(
      reference.origin, reference.scope.tenant_id, reference.scope.workspace_id,
      reference.device_id, reference.session_id));
  if (env.reviews == nullptr) return core::fail(std::string(ownership::kOwnerUnavailable));
  const bool released = QS_TRY(env.reviews->cancel(binding, ticket));
  return Json{{"released", released}};
}

}  // namespace terminal::ipc::request_review
