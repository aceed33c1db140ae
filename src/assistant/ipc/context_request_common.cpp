/*
 * Supplies the steps that request actions have in common and keeps no state of its own. open
 * yields the binding that a caller holds on to and later passes to fresh_authority, to prove
 * nothing changed, and to AccountFolders, to find the stores.
 */
#include "assistant/ipc/context_request_common.h"

#include "assistant/ipc/context_command.h"
#include "terminal/capture/capture_keys.h"
#include "terminal_ipc/authority.h"

namespace terminal::ipc::request_common {

core::Result<FlightLease> FlightLease::acquire(std::atomic<bool>& flag, std::string_view busy) {
  bool expected = false;
  // Of several simultaneous callers exactly one turns false into true; the others get the busy
  // sentence without waiting. The acquire side pairs with the release store in Hold's destructor.
  if (!flag.compare_exchange_strong(expected, true, std::memory_order_acq_rel))
    return core::fail(std::string(busy));
  return FlightLease(std::make_shared<Hold>(&flag));
}

core::Result<Opened> open(const ContextEnv& env, const SessionReference& reference,
                          const ReviewTicket& ticket, std::string_view owner_unavailable) {
  QS_TRY(reference.validate());
  QS_TRY(ReviewTicket::validate(ticket));
  Opened opened{.binding = QS_TRY(env.authority.authorities.local_recording_authority(
                    reference.origin, reference.scope.tenant_id, reference.scope.workspace_id,
                    reference.device_id, reference.session_id)),
                .owner = env.reviews};
  // Tested last, so a bad reference, ticket or binding is reported ahead of an absent owner.
  if (opened.owner == nullptr) return core::fail(std::string(owner_unavailable));
  return opened;
}

core::Status fresh_authority(const ContextEnv& env, const SessionReference& reference,
                             const Binding& original, std::string_view changed) {
  const Authority fresh = QS_TRY(authority_existing(env.authority, reference));
  // A different binding fails even if it is writable, and the same binding fails once it is
  // read-only.
  if (!(fresh.binding == original) || !fresh.writable) return core::fail(std::string(changed));
  return {};
}

core::Result<AccountFolders> AccountFolders::of(const std::filesystem::path& data,
                                                const Binding& binding) {
  const std::string account = QS_TRY(capture_keys::account(binding));
  return AccountFolders{.recordings = (data / "terminal-recordings" / account).string(),
                        .documents = (data / "terminal-context-documents" / account).string(),
                        .contexts = (data / "terminal-contexts" / account).string()};
}

context::StoreContext AccountFolders::store(const Binding& binding,
                                            std::span<const std::uint8_t> key,
                                            const context::FactMap& facts) const {
  // The result borrows the key as a span and the facts by address, so both must outlive it.
  return context::StoreContext{.recordings = recordings,
                               .documents = documents,
                               .contexts = contexts,
                               .binding = binding,
                               .workspace_key = key,
                               .facts = &facts};
}

}  // namespace terminal::ipc::request_common
