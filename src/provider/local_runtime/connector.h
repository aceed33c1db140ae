// One send to the owned local runtime goes over one TCP connection, proven to be accepted by
// the runtime's own process before any request byte is written, and its answer is trusted only
// when it came over that same connection while the runtime is still intact.
//
// The layer plugs into the HTTP client's connection hook (`install`): for each connection the
// exchange opens, the hook makes the attempt (only the first may pass) and then
// `release_after_observation` with the connection's addresses, before any request byte is
// written (a failure closes the connection, and the exchange ends refused with the sentence).
// The sender calls `recheck_delivery` with the response head once it is in.
//
//   auto layer = OwnedConnectionLayer::with_gate(guard, [&] { return still_reviewed(); });
//   layer.install(request, spawn_blocking);                // request: a desktop_http::Request
//   auto result = client->perform(request, reader, &cancel);
//   QS_TRY(layer.recheck_delivery(reader.head()));         // before any body byte is trusted
//
// Copies of a layer are the same layer: they share the gate, the attempt flag and the observed
// addresses.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/result.h"
#include "core/sync.h"
#include "desktop/http.h"
#include "provider/local_runtime/local_runtime.h"

namespace terminal_provider::local_runtime::connector {

struct SocketAddress {
  int family = 0;        // AF_INET or AF_INET6
  std::string address;   // numeric text, IPv6 without brackets
  std::uint16_t port = 0;
  std::uint32_t flow_info = 0;  // IPv6 only
  std::uint32_t scope_id = 0;   // IPv6 only
  // "a.b.c.d:port" or "[v6]:port".
  std::string text() const;
  bool operator==(const SocketAddress&) const = default;
};

// The addresses of one connection, as the HTTP client records them.
struct ConnectionInfo {
  SocketAddress local;
  SocketAddress remote;
  bool operator==(const ConnectionInfo&) const = default;
};

// The HTTP client's two ends of a connection as connection information; none unless both are
// numeric IPv4 or IPv6 addresses with a port.
[[nodiscard]] std::optional<ConnectionInfo> connection_info(const desktop_http::Address& local,
                                                            const desktop_http::Address& peer);

class OwnedConnectionLayer {
 public:
  using Gate = std::function<core::Status()>;
  using Spawn = std::function<void(std::function<void()>)>;

  [[nodiscard]] static OwnedConnectionLayer with_gate(OwnershipGuard guard, Gate gate);

  // Before a connection is opened: only the first attempt of a send may open one.
  [[nodiscard]] core::Status attempt() const;
  // The opened connection (nothing when the client has no addresses for it) is proven on the
  // blocking pool, recorded, and the gate runs; only then may the request be written.
  [[nodiscard]] core::Status release_after_observation(const std::optional<ConnectionInfo>& info,
                                                       const Spawn& spawn_blocking) const;
  // The response arrived over the observed connection from the runtime, and it is intact.
  [[nodiscard]] core::Status recheck_delivery(const std::optional<ConnectionInfo>& info) const;
  // The same for a response head, by the addresses the client attached to it.
  [[nodiscard]] core::Status recheck_delivery(const desktop_http::Head& head) const;

  // The layer as the request's connection hook: every connection the exchange opens is an
  // attempt, then proven (on `spawn_blocking`) and gated. A request with a hook never reuses a
  // pooled connection, so each send opens exactly the one connection the layer admits.
  using Hook = std::function<core::Status(const desktop_http::Connection&)>;
  [[nodiscard]] Hook hook(Spawn spawn_blocking) const;
  void install(desktop_http::Request& request, Spawn spawn_blocking) const {
    request.on_connection = hook(std::move(spawn_blocking));
  }

 private:
  struct Shared {
    Gate gate;
    std::atomic<bool> connected{false};
    core::Mutex<std::optional<ConnectionInfo>> observed;
  };
  OwnedConnectionLayer(OwnershipGuard guard, std::shared_ptr<Shared> shared)
      : guard_(std::move(guard)), shared_(std::move(shared)) {}
  OwnershipGuard guard_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace terminal_provider::local_runtime::connector
