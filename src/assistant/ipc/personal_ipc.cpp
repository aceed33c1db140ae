/*
 * Reads personal AI actions from JSON and carries them out for one terminal attachment: keeping
 * provider connections, listing models, and sending a question along with captured terminal
 * context. `PersonalAction::read` parses the action, `Env::from` gathers the services, and `run`
 * proves ownership before it dispatches. Select, Status and Cancel are answered directly; the rest
 * work under a lease, with slow work on the blocking pool. Because account, lease or terminal may
 * change meanwhile, `current` is asked again around that work and stale results are withheld. Send
 * and Freshness need the request id of an earlier Preview.
 */
#include "assistant/ipc/personal_ipc.h"

#include <chrono>
#include <tuple>
#include <utility>

#include "assistant/context/context_live.h"
#include "core/record.h"
#include "core/runtime.h"
#include "terminal/session.h"
#include "terminal_ipc/tagged_record.h"

namespace terminal::ipc::personal_ipc {
namespace {

namespace record = core::record;
namespace connections = personal_ai::connections;
using Json = core::json::Value;
using A = PersonalAction;
using personal_owner::PersonalOwner;
using personal_owner::Use;
using tagged::variant_fields;

auto fail_with(std::string_view sentence) { return core::fail(std::string(sentence)); }
// For errors that carry their text in `sentence`; only that text is passed on to the caller.
template <class E>
auto fail_with(const E& error) {
  return core::fail(error.sentence);
}

// Reads the text by reference, so no further plain string copy is made on the way into
// SecretBytes. An empty string is accepted here; judging the content is left to
// `SecretInput::make`.
core::Result<core::SecretBytes> read_secret(const Json& v) {
  if (!v.is_string()) return core::fail(record::invalid_type(v, "a string"));
  const auto& text = v.get_ref<const std::string&>();
  return core::SecretBytes(text.begin(), text.end());
}

// Serves the variants whose one field is `provider`. T must allow designated initialization of
// that field and convert to a PersonalAction.
template <class T>
core::Result<A> provider_variant(const Json& value, std::string_view expecting) {
  auto v = QS_TRY(variant_fields<T>(value, expecting, {"provider"}, [](record::Reader& r) {
    return T{.provider = r.required("provider", personal_ai::config::read_provider)};
  }));
  return A{std::move(v)};
}

// The same for variants that carry only `request_id`. Any string passes here; whether it names a
// retained request is decided when the owner looks it up.
template <class T>
core::Result<A> request_variant(const Json& value, std::string_view expecting) {
  auto v = QS_TRY(variant_fields<T>(value, expecting, {"request_id"}, [](record::Reader& r) {
    return T{.request_id = r.string("request_id")};
  }));
  return A{std::move(v)};
}

// The compiled live preview a personal request is made from, kept whole so that the later
// steps can re-prove it against the terminal's current output.
class LivePreview final : public personal_owner::Preview {
 public:
  explicit LivePreview(ContextPreview preview) : preview_(std::move(preview)) {}
  // Offers only the front item as evidence, copied out of the preview, and nothing when the
  // capture holds no items.
  std::optional<personal_owner::Evidence> first_item() const override {
    if (preview_.items.empty()) return std::nullopt;
    const ContextItem& item = preview_.items.front();
    return personal_owner::Evidence{std::string(item.text), terminal::to_json(item.citation)};
  }
  const ContextPreview& preview() const { return preview_; }

 private:
  ContextPreview preview_;
};

core::Result<context_live::Freshness> recheck(const Env& env, const Binding& binding,
                                              const personal_owner::Request& r) {
  // The request stores its preview by base type. The cast gives null both for an absent preview
  // and for one of another type, and either ends as kNoPreview.
  const auto* live = dynamic_cast<const LivePreview*>(r.preview.get());
  if (live == nullptr) return fail_with(personal_owner::kNoPreview);
  return context_live::recheck(*env.host, binding, live->preview());
}

// Runs `work` on the blocking pool and waits for it; a worker that cannot be joined is
// "Connection worker failed.".
template <class F>
auto on_blocking_pool(const Env& env, F work) {
  // Since this waits for the worker, `work` may capture the caller's locals by reference; without
  // the join those references could dangle.
  return env.app.runtime().spawn_blocking(std::move(work), std::string(kWorkerFailed)).join();
}

std::uint64_t account_generation(const Env& env) {
  // Loaded anew on each call, so an account switch made on another thread shows up at the next
  // check.
  return env.client->generation_handle()->load(std::memory_order_acquire);
}

// ---- Store worker (save, restore, remove) ------------------------------------------------

core::Result<Json> store_worker(const Env& env, const Lease& lease, const A& action) {
  return on_blocking_pool(env, [&env, lease, &action]() -> core::Result<Json> {
    auto folder = env.app.application_data_folder();
    if (!folder) return fail_with(kStorageUnavailable);
    const std::filesystem::path locks = *folder / std::string(connections::kLockFolder);
    const connections::Scope s = QS_TRY(scope(env, lease.binding));
    // Handed to the store so it can ask, while it works, whether the lease still holds. The lease
    // is captured by value.
    const connections::Fresh fresh = [&env, lease] { return current(env, lease); };
    auto& store = *env.connections;
    // `run` sends only Save, Restore and Remove here, so one of the branches below fills the
    // answer.
    Json answer;
    if (auto* save = action.as<A::Save>()) {
      // A save with neither `secret` nor `forget` keeps the stored secret. `forget` is tested
      // first, so with both given the secret is forgotten, not replaced.
      connections::SecretChange change = connections::SecretChange::keep();
      if (save->forget) {
        change = connections::SecretChange::forget();
      } else if (save->secret) {
        // Checked before the worker started; checked again here to own the bytes.
        auto input = connections::SecretInput::make(core::SecretBytes(*save->secret));
        if (!input) return fail_with(input.error());
        change = connections::SecretChange::replace(std::move(*input));
      }
      // The generation comes from the lease, not from a new read, so the store is told which state
      // the caller started from.
      auto status = store.save(lease.connections_generation, s, save->configuration,
                               std::move(change), locks, fresh);
      if (!status) return fail_with(status.error());
      answer = status->to_json();
    } else if (auto* restore = action.as<A::Restore>()) {
      auto status =
          store.restore(lease.connections_generation, s, restore->configuration, locks, fresh);
      if (!status) return fail_with(status.error());
      answer = status->to_json();
    } else if (auto* remove = action.as<A::Remove>()) {
      auto removed = store.remove(lease.connections_generation, s, remove->provider, locks, fresh);
      if (!removed) return fail_with(removed.error());
      answer = Json{{"removed", true}};
    }
    // A change already made stays made; only its answer is withheld.
    if (!current(env, lease)) return fail_with(kAccountChanged);
    return answer;
  });
}

// ---- Snapshot worker (discover, preview) --------------------------------------------------

core::Result<std::shared_ptr<const connections::Snapshot>> snapshot_worker(const Env& env,
                                                                          const Lease& lease,
                                                                          Provider provider) {
  return on_blocking_pool(
      env, [&env, lease, provider]() -> core::Result<std::shared_ptr<const connections::Snapshot>> {
        // The scope is made from the lease's binding, so the snapshot belongs to the owner proven
        // when the lease was taken.
        const connections::Scope s = QS_TRY(scope(env, lease.binding));
        auto taken =
            env.connections->snapshot(s, provider, [&env, lease] { return current(env, lease); });
        if (!taken) return fail_with(taken.error());
        return std::move(*taken);
      });
}

core::Result<Json> discover(const Env& env, const Lease& lease, Provider provider) {
  // Taken as its own job first; the provider call then works from this fixed snapshot, not from
  // the live store.
  const auto snapshot = QS_TRY(snapshot_worker(env, lease, provider));
  auto models = on_blocking_pool(env, [&env, lease, snapshot]() -> core::Result<Json> {
    auto found = personal_ai::discover(env.backends, *snapshot, lease.cancellation,
                                       [&env, lease] { return current(env, lease); });
    if (!found) return fail_with(found.error());
    Json list = Json::array();
    for (const auto& model : *found) list.push_back(model.to_json());
    return list;
  });
  if (!models) return models;
  // The provider may answer after the lease has ended; its list is then dropped.
  if (!current(env, lease)) return fail_with(kTestNotCurrent);
  // Reached only when the provider call succeeded, so an empty model list is still reported as
  // verified.
  return Json{{"models", std::move(*models)}, {"verified", true}};
}

// Owner and lease are taken by value, which keeps them in the coroutine frame after `preview` has
// returned. The clock is a reference and must outlive the sleep.
core::Task<void> expire_later(std::shared_ptr<PersonalOwner> owner, Lease lease,
                              core::Clock& clock, core::Instant at) {
  co_await core::async_sleep_until(clock, at);
  owner->expire(lease);
}

core::Result<Json> preview(const Env& env, const Lease& lease, Provider provider,
                           std::string_view question) {
  auto snapshot = QS_TRY(snapshot_worker(env, lease, provider));
  // Tested before the terminal is captured, so a connection without a chosen model costs no
  // compile.
  if (snapshot->configuration().configuration.model.empty()) return fail_with(kModelFirst);
  auto compiled = on_blocking_pool(env, [&env, lease] {
    return context_live::compile(*env.host, lease.binding, lease.attachment_id);
  });
  if (!compiled) return std::unexpected(std::move(compiled).error());
  // Checked before anything is retained, so a capture that lost its lease is never stored as a
  // request.
  if (!current(env, lease)) return fail_with(kChangedDuringCapture);
  // Counted from the end of the capture, so a slow compile does not shorten the time left to send.
  const core::Instant expiry = env.clock().now() + personal_owner::kPreviewLifetime;
  // Preview and provider snapshot are kept together under the lease. `send` gets this same pair
  // back, so later edits to the connection do not alter what was previewed.
  Json record = QS_TRY(env.owner->retain(
      lease, std::make_shared<const LivePreview>(std::move(*compiled)), std::move(snapshot),
      question));
  // Never cancelled: a newer lease generation makes the expiry do nothing.
  env.app.runtime()
      .spawn(expire_later(env.owner, lease, env.clock(), expiry), "Preview expiry failed.")
      .detach();
  return record;
}

// What the first step of a send hands on.
struct Approved {
  std::shared_ptr<const connections::Snapshot> snapshot;
  // Held through a pointer so that `send` can move the prompt out although its `approved` is
  // const; it serves one provider call.
  std::shared_ptr<personal_ai::http::ApprovedPrompt> prompt;
  // Copied out of the request so the freshness check can test the time before it asks the owner.
  core::Instant deadline;
};

// Works in three steps: consume the request and build the prompt, call the provider, then prove
// lease and terminal again before releasing the response. The later steps peek at the same id, so
// consuming must leave the request readable.
core::Result<Json> send(const Env& env, const Lease& lease, const std::string& request_id) {
  if (!current(env, lease)) return fail_with(kTerminalChanged);
  const Approved approved = QS_TRY(env.owner->with_request<Approved>(
      lease, request_id, Use::consume,
      [&env, &lease](const personal_owner::Request& r) -> core::Result<Approved> {
        // Comes before the prompt is built, so text whose terminal evidence no longer holds is not
        // passed to the provider.
        QS_TRY(recheck(env, lease.binding, r));
        auto prompt = personal_ai::http::ApprovedPrompt::make(core::secret_string(r.text));
        if (!prompt) return fail_with(prompt.error());
        // The request holds the snapshot by base type; an absent one or one of another type is
        // reported as expired.
        auto snapshot = std::dynamic_pointer_cast<const connections::Snapshot>(r.snapshot);
        if (!snapshot) return fail_with(personal_owner::kExpired);
        return Approved{std::move(snapshot),
                        std::make_shared<personal_ai::http::ApprovedPrompt>(std::move(*prompt)),
                        r.deadline};
      }));
  // The freshness check the provider work consults while it runs.
  const connections::Fresh fresh = [&env, lease, request_id, deadline = approved.deadline] {
    // The cheaper tests come first. The terminal recheck below runs only while the lease and the
    // deadline still hold.
    if (!current(env, lease)) return false;
    // The comparison is strict: with a deadline of 100, a clock at 99 passes and a clock at 100 is
    // already stale.
    if (!(env.clock().now() < deadline)) return false;
    // Any failure, whether the request is gone or the terminal output has changed, collapses to
    // false, since the provider work takes only a yes or no.
    return env.owner
        ->with_request<bool>(lease, request_id, Use::peek,
                             [&env, &lease](const personal_owner::Request& r) -> core::Result<bool> {
                               QS_TRY(recheck(env, lease.binding, r));
                               return true;
                             })
        .has_value();
  };
  auto response = on_blocking_pool(env, [&env, lease, &approved, &fresh]() -> core::Result<Json> {
    // The prompt is moved out here, so `approved.prompt` must not be read afterwards. The snapshot
    // is only borrowed, and `approved` keeps it alive during the call.
    auto answer = personal_ai::infer(env.backends, *approved.snapshot,
                                     std::move(*approved.prompt), lease.cancellation, fresh);
    if (!answer) return fail_with(answer.error());
    return answer->to_json();
  });
  if (!response) return response;
  if (!current(env, lease)) return fail_with(kResultNotCurrent);
  // The recheck runs once more after the response has arrived, so an answer to outdated terminal
  // text is not shown as current.
  return env.owner->with_request<Json>(
      lease, request_id, Use::peek,
      [&](const personal_owner::Request& r) -> core::Result<Json> {
        QS_TRY(recheck(env, lease.binding, r));
        return Json{{"request_id", request_id},
                    {"attachment_id", lease.attachment_id},
                    {"response", std::move(*response)}};
      });
}

core::Result<Json> freshness(const Env& env, const Lease& lease, const std::string& request_id) {
  // Peeks, so asking about freshness does not use up the request and a later Send can still
  // consume it.
  return env.owner->with_request<Json>(
      lease, request_id, Use::peek,
      [&env, &lease](const personal_owner::Request& r) -> core::Result<Json> {
        const auto fresh = QS_TRY(recheck(env, lease.binding, r));
        return fresh.to_json();
      });
}

}  // namespace

// ---- The action reader ----------------------------------------------------------------------

core::Result<PersonalAction> PersonalAction::read(const Json& value) {
  // The case numbers below are positions in kKinds, so reordering that list without the switch
  // would parse one action as another.
  const std::size_t index =
      QS_TRY(tagged::variant_index(value, "internally tagged enum PersonalAction", kKinds));
  switch (index) {
    case 0:
      return A{QS_TRY(tagged::bare_variant<Select>(value, "struct variant PersonalAction::Select"))};
    case 1:
      return provider_variant<Status>(value, "struct variant PersonalAction::Status");
    case 2:
      return A{QS_TRY(tagged::bare_variant<Cancel>(value, "struct variant PersonalAction::Cancel"))};
    case 3: {
      auto v = QS_TRY(variant_fields<Save>(
          value, "struct variant PersonalAction::Save", {"configuration", "secret", "forget"},
          [](record::Reader& r) {
            Save save;
            save.configuration = r.required("configuration", Configuration::read);
            // An absent secret leaves the field empty, which the store worker treats as keeping
            // the stored one unless `forget` is set.
            if (auto secret = r.optional("secret", read_secret)) save.secret = std::move(*secret);
            save.forget = r.boolean("forget");
            return save;
          }));
      return A{std::move(v)};
    }
    case 4: {
      auto v = QS_TRY(variant_fields<Restore>(
          value, "struct variant PersonalAction::Restore", {"configuration"},
          [](record::Reader& r) {
            return Restore{.configuration = r.required("configuration", Configuration::read)};
          }));
      return A{std::move(v)};
    }
    case 5:
      return provider_variant<Remove>(value, "struct variant PersonalAction::Remove");
    case 6:
      return provider_variant<Discover>(value, "struct variant PersonalAction::Discover");
    case 7: {
      auto v = QS_TRY(variant_fields<Preview>(
          value, "struct variant PersonalAction::Preview", {"provider", "question"},
          [](record::Reader& r) {
            Preview p;
            p.provider = r.required("provider", personal_ai::config::read_provider);
            p.question = r.string("question");
            return p;
          }));
      return A{std::move(v)};
    }
    case 8:
      return request_variant<Send>(value, "struct variant PersonalAction::Send");
    // Index 9, Freshness, is handled by the default so that every path returns. A kind appended to
    // kKinds needs its own case, or it would be read as Freshness.
    default:
      return request_variant<Freshness>(value, "struct variant PersonalAction::Freshness");
  }
}

// ---- Shared checks --------------------------------------------------------------------------

core::Result<Env> Env::from(const platform::ApplicationHandle& app,
                            const AuthorityContext& authority) {
  auto& state = app.shared_state();
  // Client, authorities and host are kept as plain pointers, so what they point to must outlive
  // the Env. The owner is shared, because the detached expiry task holds on to it.
  Env env{.app = app,
          .client = &authority.identity.client,
          .authorities = &authority.authorities,
          .host = state.try_get<session::Host>(),
          .owner = nullptr,
          .connections = nullptr,
          .backends = {}};
  if (state.try_get<PersonalOwner>() != nullptr) {
    env.owner = state.shared<PersonalOwner>();
    // Another implementation behind the owner's interface gives null here and is refused below as
    // kOwnerUnavailable.
    env.connections = dynamic_cast<connections::Connections*>(&env.owner->connections());
  }
  // Backends are optional: when none are registered, the default ones stay in place and no error
  // is raised.
  if (const auto* backends = state.try_get<personal_ai::Backends>()) env.backends = *backends;
  if (env.host == nullptr || env.owner == nullptr || env.connections == nullptr)
    return fail_with(kOwnerUnavailable);
  return env;
}

// Moves from the form of the reference to its authority, then to the live session and its
// attachment. The first failure is returned, so the host is asked only about an authorized
// binding.
core::Result<Binding> owner(const Env& env, const SessionReference& reference,
                            std::string_view attachment_id) {
  QS_TRY(reference.validate());
  Binding binding = QS_TRY(env.authorities->local_recording_authority(
      reference.origin, reference.scope.tenant_id, reference.scope.workspace_id,
      reference.device_id, reference.session_id));
  auto session = QS_TRY(env.host->get(binding));
  QS_TRY(session->verify_local_attachment(attachment_id));
  return binding;
}

core::Result<connections::Scope> scope(const Env& env, const Binding& binding) {
  // Built from application, origin and owner only. Session and attachment play no part, so an
  // owner's terminals at one origin get the same scope.
  auto made = connections::Scope::make(env.app.application_identifier(), binding.origin,
                                       binding.owner_id);
  if (!made) return fail_with(made.error());
  return std::move(*made);
}

// True only while the account generation, the lease and the attachment all still match. Lookup
// errors count as false, so callers choose their own sentence for the failure.
bool current(const Env& env, const Lease& lease) {
  if (account_generation(env) != lease.binding.generation) return false;
  if (!env.owner->current(lease)) return false;
  auto session = env.host->get(lease.binding);
  return session && (*session)->verify_local_attachment(lease.attachment_id).has_value();
}

// ---- The actions ----------------------------------------------------------------------------

core::Result<Json> run(const Env& env, const SessionReference& reference,
                       std::string_view attachment_id, const PersonalAction& action) {
  // Runs ahead of every action, so even Select and Cancel need a proven binding and attachment.
  const Binding binding = QS_TRY(owner(env, reference, attachment_id));
  if (action.as<A::Select>()) {
    env.owner->select(binding, attachment_id);
    return Json{{"selected", true}, {"actor", binding.owner_id}};
  }
  if (auto* status = action.as<A::Status>()) {
    const connections::Scope s = QS_TRY(scope(env, binding));
    auto read = env.connections->status(s, status->provider);
    // A failed status read is answered with a null `connection` beside the actor, not with an
    // error.
    return Json{{"actor", binding.owner_id}, {"connection", read ? read->to_json() : Json()}};
  }
  if (action.as<A::Cancel>()) {
    env.owner->cancel(binding, attachment_id);
    return Json{{"cancelled", true}};
  }
  // Send and Freshness refer to a request retained under an earlier lease, so they ask to keep it.
  // The other leased actions ask for a fresh one.
  const bool keep = action.as<A::Send>() || action.as<A::Freshness>();
  const Lease lease = QS_TRY(env.owner->lease(
      binding, attachment_id,
      keep ? personal_owner::Freshness::keep : personal_owner::Freshness::fresh));
  if (auto* save = action.as<A::Save>()) {
    // A refused key ends the save before any store work, even when it would be forgotten.
    if (save->secret) {
      // The result is used only for its verdict and then dropped; the store worker makes its own
      // SecretInput from the action.
      auto checked = connections::SecretInput::make(core::SecretBytes(*save->secret));
      if (!checked) return fail_with(checked.error());
    }
    return store_worker(env, lease, action);
  }
  if (action.as<A::Restore>() || action.as<A::Remove>()) return store_worker(env, lease, action);
  if (auto* d = action.as<A::Discover>()) return discover(env, lease, d->provider);
  if (auto* p = action.as<A::Preview>()) return preview(env, lease, p->provider, p->question);
  if (auto* s = action.as<A::Send>()) return send(env, lease, s->request_id);
  // Only Freshness is left at this point, so the pointer is used without a test. A new action kind
  // must be handled above this line.
  return freshness(env, lease, action.as<A::Freshness>()->request_id);
}

}  // namespace terminal::ipc::personal_ipc
