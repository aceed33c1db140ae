/*
 * Supplies the current time and refuses all policy work. The policy functions and the
 * DispatchCheck methods end in the same failure without reading their arguments, so a caller gets
 * no policy, snapshot or check object from here.
 */
#include "terminal_ipc/live_policy.h"

namespace terminal::ipc::live_policy {
namespace {
// Functions with a value result rewrap this error, which relies on the status being a failure.
core::Status unavailable() { return core::fail(std::string(kPolicy)); }
}  // namespace

core::Result<std::uint64_t> now() { return now(core::system_clock()); }

// A negative time is refused because the cast would wrap it: -1 would become 18446744073709551615.
// Zero is accepted.
core::Result<std::uint64_t> now(const core::Clock& clock) {
  const std::int64_t seconds = clock.unix_seconds();
  if (seconds < 0) return core::fail(std::string(kClock));
  return static_cast<std::uint64_t>(seconds);
}

// False even for a policy compared with itself, so a caller that needs equality treats it as
// changed.
bool same(const CurrentPolicy&, const CurrentPolicy&) { return false; }

core::Result<std::string> identity(const live_ipc::Env&, const SessionReference&, const Binding&) {
  return std::unexpected(unavailable().error());
}
core::Result<CurrentPolicy> sync(const live_ipc::Env&, const SessionReference&, const Binding&,
                                 std::string_view) {
  return std::unexpected(unavailable().error());
}
core::Result<TargetSnapshot> target(const live_ipc::Env&, const SessionReference&,
                                    const Binding&, std::string_view) {
  return std::unexpected(unavailable().error());
}
core::Result<Fetched> fetch(const live_ipc::Env&, const SessionReference&, const Binding&,
                            std::string_view, const ReviewTicket&, const ConsumedLocal*) {
  return std::unexpected(unavailable().error());
}
// Gives an error rather than a null pointer, so there is no check object to call.
core::Result<std::shared_ptr<const DispatchCheck>> dispatch(const live_ipc::Env&,
                                                            const SessionReference&,
                                                            const Binding&, std::string_view,
                                                            const ReviewTicket&) {
  return std::unexpected(unavailable().error());
}
// Refuses by itself too, however the object was obtained.
core::Status DispatchCheck::gate(const live_ipc::Env&, const Binding&, const ReviewTicket&) const {
  return unavailable();
}
core::Status DispatchCheck::sources(const live_ipc::Env&, const Binding&,
                                    const ReviewTicket&) const {
  return unavailable();
}
core::Status DispatchCheck::after_consume(const ConsumedLocal&, const live_ipc::Env&,
                                          const SessionReference&, const Binding&,
                                          std::string_view, const ReviewTicket&) const {
  return unavailable();
}
core::Status delivery(const live_ipc::Env&, const Binding&, const ReviewTicket&, const Fetched&,
                      const ConsumedLocal&) {
  return unavailable();
}

}  // namespace terminal::ipc::live_policy
