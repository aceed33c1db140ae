#include "provider/local_runtime/connector.h"

#include <sys/socket.h>

#include "core/run_and_wait.h"

namespace terminal_provider::local_runtime::connector {
namespace {

std::unexpected<std::string> identity() { return core::fail(std::string(kIdentity)); }

}  // namespace

std::string SocketAddress::text() const {
  const std::string host = family == AF_INET6 ? "[" + address + "]" : address;
  return host + ":" + std::to_string(port);
}

OwnedConnectionLayer OwnedConnectionLayer::with_gate(OwnershipGuard guard, Gate gate) {
  auto shared = std::make_shared<Shared>();
  shared->gate = std::move(gate);
  return OwnedConnectionLayer(std::move(guard), std::move(shared));
}

core::Status OwnedConnectionLayer::attempt() const {
  if (shared_->connected.exchange(true)) return identity();  // one connection per send
  return {};
}

core::Status OwnedConnectionLayer::release_after_observation(
    const std::optional<ConnectionInfo>& info, const Spawn& spawn_blocking) const {
  if (!info) return identity();
  const std::string local = info->local.text();
  const std::string remote = info->remote.text();
  const OwnershipGuard guard = guard_;
  auto proven = core::run_and_wait<core::Status>(
      spawn_blocking, [guard, local, remote] { return guard.connected(local, remote); });
  if (!proven) return identity();
  QS_TRY(std::move(*proven));
  {
    auto observed = QS_TRY(shared_->observed.lock(kIdentity));
    *observed = *info;
  }
  if (shared_->gate) QS_TRY(shared_->gate());
  return {};
}

core::Status OwnedConnectionLayer::recheck_delivery(const std::optional<ConnectionInfo>& info) const {
  if (!info) return identity();
  {
    auto observed = QS_TRY(shared_->observed.lock(kIdentity));
    if (!observed->has_value() || **observed != *info) return identity();
  }
  if (info->remote.family != AF_INET || info->remote.text() != platform::kAddress)
    return identity();
  return guard_.recheck();
}

}  // namespace terminal_provider::local_runtime::connector
