/*
 * Reads back the stored result of a reviewed request, one read at a time per process. The path
 * runs from local checks through loading the workspace key and gathering source facts to the store
 * read, with the two disk-facing steps on blocking workers. Authority, ticket and destination are
 * checked again between steps, because each can change while a worker or service call is running.
 */
#include "terminal_ipc/context_result_ipc.h"

#include <atomic>
#include <memory>

#include "provider/registry_fetch.h"
#include "terminal/capture/capture_keys.h"
#include "terminal/context_compile.h"
#include "terminal/context_request_ownership.h"
#include "terminal_ipc/context_command.h"
#include "terminal_ipc/graph_sources.h"

namespace terminal::ipc::request_result {
namespace {

using Json = core::json::Value;
namespace ownership = context_request_ownership;

// Set by acquire and cleared by the destructor of ReadFlag.
std::atomic<bool> g_read_running{false};

// Shared by the read and its workers; the flag clears when the last holder ends.
struct ReadFlag {
  ~ReadFlag() { g_read_running.store(false); }
};
using ReadLease = std::shared_ptr<ReadFlag>;

// The compare and exchange is one atomic step, so of two simultaneous callers one gets the lease
// and the other fails at once instead of waiting.
core::Result<ReadLease> acquire() {
  bool expected = false;
  if (!g_read_running.compare_exchange_strong(expected, true))
    return core::fail(std::string(kReadRunning));
  return std::make_shared<ReadFlag>();
}

// Asks for authority anew and compares it with the binding the read began with. Lost write
// permission fails as well.
core::Status fresh_authority(const ContextEnv& env, const SessionReference& reference,
                             const Binding& original) {
  const Authority fresh = QS_TRY(authority_existing(env.authority, reference));
  if (!(fresh.binding == original) || !fresh.writable)
    return core::fail(std::string(kRequesterChanged));
  return {};
}

}  // namespace

core::Result<Json> read(const ContextEnv& env, const SessionReference& reference,
                        const ReviewTicket& ticket) {
  QS_TRY(reference.validate());
  QS_TRY(ReviewTicket::validate(ticket));
  const Binding binding = QS_TRY(env.authority.authorities.local_recording_authority(
      reference.origin, reference.scope.tenant_id, reference.scope.workspace_id,
      reference.device_id, reference.session_id));
  ownership::NativeRequestReviews* owner = env.reviews;
  if (owner == nullptr) return core::fail(std::string(ownership::kResultOwnerUnavailable));
  // Runs before the lease is taken, so a refused ticket does not occupy the single read slot.
  const ownership::ResultMetadata metadata = QS_TRY(owner->result_metadata(binding, ticket));
  // Held until this function returns, so the slot stays taken during the service calls between the
  // two workers.
  const ReadLease lease = QS_TRY(acquire());
  QS_TRY(fresh_authority(env, reference, binding));
  auto data = env.app.application_data_folder();
  if (!data) return core::fail(std::string(kContextAppData));
  const std::string identifier = env.app.application_identifier();
  platform::CredentialStore* store = &env.credentials();

  auto key_worker = env.app.runtime().spawn_blocking(
      [lease, owner, identifier, binding, ticket, data = *data,
       store]() -> core::Result<core::SecretBytes> {
        // The ticket may have lapsed while the job waited in the queue.
        QS_TRY(owner->result_metadata(binding, ticket));
        // Passing Create::no means a read asks for an existing key and does not request a new one.
        return capture_keys::load_workspace_key(identifier, binding,
                                                (data / "terminal-keys").string(),
                                                capture_keys::Create::no, *store);
      },
      std::string(kKeyWorker));
  core::SecretBytes key = QS_TRY(key_worker.join());

  QS_TRY(fresh_authority(env, reference, binding));
  QS_TRY(terminal_provider::recheck_selected(env.client(), reference.origin, reference.scope,
                                             metadata.destination, env.cancel));
  // From here on the sources and destination come from this second copy, not from the first.
  const ownership::ResultMetadata again = QS_TRY(owner->result_metadata(binding, ticket));
  context::FactMap facts = QS_TRY(
      graph_sources(env.client(), reference, binding, again.request.sources, env.cancel));
  // Gathering facts takes service calls, so authority, destination and ticket are all confirmed
  // once more before the stores are opened.
  QS_TRY(fresh_authority(env, reference, binding));
  QS_TRY(terminal_provider::recheck_selected(env.client(), reference.origin, reference.scope,
                                             again.destination, env.cancel));
  QS_TRY(owner->result_metadata(binding, ticket));

  // The key and facts move into the job, which then owns them.
  auto source_worker = env.app.runtime().spawn_blocking(
      [lease, owner, binding, ticket, key = std::move(key), facts = std::move(facts),
       data = *data]() -> core::Result<Json> {
        QS_TRY(owner->result_metadata(binding, ticket));
        // The account name becomes the last folder of all three store paths, keeping accounts
        // apart under each root.
        const std::string account = QS_TRY(capture_keys::account(binding));
        const context::StoreContext stores{
            .recordings = (data / "terminal-recordings" / account).string(),
            .documents = (data / "terminal-context-documents" / account).string(),
            .contexts = (data / "terminal-contexts" / account).string(),
            .binding = binding,
            .workspace_key = key,
            .facts = &facts};
        // The context points at the job's own facts, so it must not be kept beyond this call.
        return owner->read_result_with_store(binding, ticket, stores);
      },
      std::string(kSourceWorker));
  return source_worker.join();
}

}  // namespace terminal::ipc::request_result
