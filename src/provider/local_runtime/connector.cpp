/*
 * Ties one HTTP exchange to one TCP connection that the owned runtime is proven to have accepted.
 * When the connection opens, the hook claims the single attempt, has the addresses proven, stores
 * them in state shared by all copies of the layer, and runs the gate. Once the response head is
 * in, recheck_delivery compares its addresses with the stored ones and checks the runtime again.
 */
#include "provider/local_runtime/connector.h"

#include <arpa/inet.h>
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

std::optional<ConnectionInfo> connection_info(const desktop_http::Address& local,
                                              const desktop_http::Address& peer) {
  const auto socket_address = [](const desktop_http::Address& a) -> std::optional<SocketAddress> {
    if (a.port == 0) return std::nullopt;
    unsigned char bytes[16];
    // Only the verdict of inet_pton matters; bytes is scratch space large enough for IPv6. A name
    // such as "localhost" fits neither family and gives nothing.
    for (const int family : {AF_INET, AF_INET6}) {
      if (::inet_pton(family, a.ip.c_str(), bytes) == 1)
        return SocketAddress{.family = family, .address = a.ip, .port = a.port};
    }
    return std::nullopt;
  };
  auto l = socket_address(local);
  auto p = socket_address(peer);
  if (!l || !p) return std::nullopt;
  return ConnectionInfo{.local = std::move(*l), .remote = std::move(*p)};
}

OwnedConnectionLayer OwnedConnectionLayer::with_gate(OwnershipGuard guard, Gate gate) {
  auto shared = std::make_shared<Shared>();
  shared->gate = std::move(gate);
  return OwnedConnectionLayer(std::move(guard), std::move(shared));
}

core::Status OwnedConnectionLayer::attempt() const {
  // The flag is never reset, so a first connection that later fails its proof still uses up the
  // attempt.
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
  // The outer result says whether the pool delivered an answer at all; the inner one is the
  // proof's own verdict, passed on unchanged.
  if (!proven) return identity();
  QS_TRY(std::move(*proven));
  {
    // Stored only after the proof, so recheck_delivery finds nothing to match for an unproven
    // connection. The block releases the lock before the gate runs.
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
    // Both ends must match, so another connection to the same runtime from a different local port
    // is refused.
    if (!observed->has_value() || **observed != *info) return identity();
  }
  // An IPv6 peer can get through connection_info but is refused here.
  if (info->remote.family != AF_INET || info->remote.text() != platform::kAddress)
    return identity();
  return guard_.recheck();
}

core::Status OwnedConnectionLayer::recheck_delivery(const desktop_http::Head& head) const {
  if (!head.local || !head.peer) return identity();
  return recheck_delivery(connection_info(*head.local, *head.peer));
}

OwnedConnectionLayer::Hook OwnedConnectionLayer::hook(Spawn spawn_blocking) const {
  // The hook holds a copy of the layer, which keeps the shared state alive and lets the sender's
  // copy see the recorded addresses.
  return [layer = *this, spawn = std::move(spawn_blocking)](
             const desktop_http::Connection& c) -> core::Status {
    QS_TRY(layer.attempt());
    return layer.release_after_observation(connection_info(c.local, c.peer), spawn);
  };
}

}  // namespace terminal_provider::local_runtime::connector
