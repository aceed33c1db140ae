/*
 * Reads a completed result in two blocking workers with checks between them: the first loads the
 * workspace key, the second compiles the evidence stores and asks the request owner for the
 * answer. Network work, meaning the authority and destination checks and the graph facts, stays on
 * the calling thread. Whatever was proven is proven again after each wait, because the account,
 * the ticket or the destination can change meanwhile. The single-flight lease is copied into both
 * workers, so it lasts as long as the longest holder.
 */
#include "assistant/ipc/context_result_ipc.h"

#include <atomic>

#include "assistant/context/context_compile.h"
#include "assistant/ipc/context_command.h"
#include "assistant/ipc/context_request_common.h"
#include "assistant/ipc/graph_sources.h"
#include "assistant/request/context_request_ownership.h"
#include "provider/registry_fetch.h"
#include "terminal/capture/capture_keys.h"

namespace terminal::ipc::request_result {
namespace {

using Json = core::json::Value;
namespace ownership = context_request_ownership;

// One flag for the whole process, whatever the session or ticket: a second read is refused with
// kReadRunning and does not queue.
std::atomic<bool> g_read_running{false};

// Every call passes the binding the read was opened with, so a change is measured against the
// start of the read and not against the previous check.
core::Status fresh_authority(const ContextEnv& env, const SessionReference& reference,
                             const Binding& original) {
  return request_common::fresh_authority(env, reference, original, kRequesterChanged);
}

}  // namespace

core::Result<request_common::FlightLease> acquire_lease() {
  return request_common::FlightLease::acquire(g_read_running, kReadRunning);
}

core::Result<Json> read(const ContextEnv& env, const SessionReference& reference,
                        const ReviewTicket& ticket) {
  const request_common::Opened opened = QS_TRY(
      request_common::open(env, reference, ticket, ownership::kResultOwnerUnavailable));
  const Binding& binding = opened.binding;
  ownership::NativeRequestReviews* owner = opened.owner;
  // Asked before the lease is taken, so a ticket the owner refuses never occupies the single
  // flight.
  const ownership::ResultMetadata metadata = QS_TRY(owner->result_metadata(binding, ticket));
  const request_common::FlightLease lease = QS_TRY(acquire_lease());
  QS_TRY(fresh_authority(env, reference, binding));
  auto data = env.app.application_data_folder();
  if (!data) return core::fail(std::string(kContextAppData));
  const std::string identifier = env.app.application_identifier();
  platform::CredentialStore* store = &env.credentials();

  auto key_worker = env.app.runtime().spawn_blocking(
      [lease, owner, identifier, binding, ticket, data = *data,
       store]() -> core::Result<core::SecretBytes> {
        // The worker may have waited for a pool thread, so the ticket is checked again before the
        // key is touched.
        QS_TRY(owner->result_metadata(binding, ticket));
        // Create::no because a newly made key could not open anything stored under an earlier one.
        return capture_keys::load_workspace_key(identifier, binding,
                                                (data / "terminal-keys").string(),
                                                capture_keys::Create::no, *store);
      },
      std::string(kKeyWorker));
  // GCC 12 warns that the key's buffer is freed at an offset into the worker's shared state. It
  // is not: the result is moved out of that state, and the moved-from buffer left there is empty
  // and frees nothing; the compiler loses track of the move once join() is inlined. A false
  // alarm of that compiler, silenced for this line alone.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wfree-nonheap-object"
  core::SecretBytes key = QS_TRY(key_worker.join());
#pragma GCC diagnostic pop

  QS_TRY(fresh_authority(env, reference, binding));
  QS_TRY(terminal_provider::recheck_selected(env.client(), reference.origin, reference.scope,
                                             metadata.destination, env.cancel));
  // The second copy of the metadata supplies the sources to fetch and the destination for the next
  // check; the first served only up to here.
  const ownership::ResultMetadata again = QS_TRY(owner->result_metadata(binding, ticket));
  context::FactMap facts = QS_TRY(
      graph_sources(env.client(), reference, binding, again.request.sources, env.cancel));
  QS_TRY(fresh_authority(env, reference, binding));
  QS_TRY(terminal_provider::recheck_selected(env.client(), reference.origin, reference.scope,
                                             again.destination, env.cancel));
  QS_TRY(owner->result_metadata(binding, ticket));

  // Key and facts are moved into the closure, which owns them until the stores built from them
  // have been read.
  auto source_worker = env.app.runtime().spawn_blocking(
      [lease, owner, binding, ticket, key = std::move(key), facts = std::move(facts),
       data = *data]() -> core::Result<Json> {
        QS_TRY(owner->result_metadata(binding, ticket));
        const auto folders = QS_TRY(request_common::AccountFolders::of(data, binding));
        const context::StoreContext stores = folders.store(binding, key, facts);
        return owner->read_result_with_store(binding, ticket, stores);
      },
      std::string(kSourceWorker));
  return source_worker.join();
}

}  // namespace terminal::ipc::request_result
