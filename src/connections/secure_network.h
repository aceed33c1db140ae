// The Tailscale network (tailnet) as remote terminals see it: where the official Tailscale
// command-line client is installed, a bounded status probe that runs it and reduces its JSON
// answer to a small `Status`, and `require_peer`, the check a remote connection makes before it
// tunnels ssh through a named peer. There is never a fallback over the public internet: a
// missing client, a signed-out client or an offline peer all refuse.
//
//   auto ok = secure_network::require_peer("example.ts.net", "nPeer1CNTRL", "100.101.102.103");
//   if (!ok) return core::fail(ok.error());
//
// Every probe runs the client afresh (nothing is cached). The client's path and the probe's
// time limit are `Tailscale` settings so tests can point them at fake clients.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"

namespace secure_network {

inline constexpr std::size_t kMaxStatusBytes = 1'048'576;
inline constexpr std::size_t kMaxPeers = 512;
inline constexpr std::size_t kMaxPeerAddresses = 4;

inline constexpr std::string_view kPeerUnavailable =
    "Required Tailscale peer is unavailable or your tailnet changed. Reconnect to the approved "
    "tailnet; no public fallback is allowed.";

// Where the official client is looked for, first match wins: the Linux packages' location, a
// manual install, then the system-binaries folder some distributions use.
inline const std::array<std::filesystem::path, 3> kClientCandidates = {
    "/usr/bin/tailscale", "/usr/local/bin/tailscale", "/usr/sbin/tailscale"};

struct Tailscale {
  std::vector<std::filesystem::path> candidates{kClientCandidates.begin(), kClientCandidates.end()};
  // How long the client may take to answer "status --json"; it is killed afterwards.
  std::chrono::milliseconds deadline{5'000};
  // How often the probe asks whether the client has ended.
  std::chrono::milliseconds poll{20};
};

struct Peer {
  std::string id;
  std::string name;
  std::vector<std::string> ips;  // tailnet addresses only, as the client wrote them
  bool online = false;

  core::json::Value to_json() const;
  friend bool operator==(const Peer&, const Peer&) = default;
};

struct Status {
  bool installed = false;
  std::string state;  // "not_installed", "signed_out" or "connected"
  std::optional<std::string> tailnet;
  std::vector<Peer> peers;

  core::json::Value to_json() const;
  friend bool operator==(const Status&, const Status&) = default;
};

// The first candidate that is a regular file (links followed), or none.
[[nodiscard]] std::optional<std::filesystem::path> binary(const Tailscale& tailscale = {});

// Runs "<client> status --json" and reduces the answer. Blocking, for up to the deadline.
[[nodiscard]] core::Result<Status> status(const Tailscale& tailscale = {});

// Reduces the client's JSON answer, as `status` does once the client ended successfully.
[[nodiscard]] core::Result<Status> reduce(const core::json::Value& answer);

// True when `text` is an IP address in 100.64.0.0/10 or fd7a:115c:a1e0::/48, written as
// dotted-decimal IPv4 or textual IPv6 (no brackets, no zone).
[[nodiscard]] bool is_tailnet_address(std::string_view text);

// Succeeds only when the client is connected to `tailnet` (exact text), `address` is a tailnet
// address, and a peer with exactly `peer_id` is online and lists `address` written exactly the
// same way. Otherwise kPeerUnavailable, or the probe's own sentence when it failed. Blocking.
[[nodiscard]] core::Status require_peer(std::string_view tailnet, std::string_view peer_id,
                                        std::string_view address, const Tailscale& tailscale = {});

}  // namespace secure_network
