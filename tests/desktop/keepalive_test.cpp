// A service connection whose peer disappears without a reset (a dead path after suspend or a
// VPN drop) fails through TCP keep-alive with the unreachable sentence instead of waiting for
// ever. Client and server run in a private network namespace this test creates, where nft drops
// every packet the server sends once it has read the request; keep-alive is test-sized.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "desktop/desktop_api.h"
#include "desktop/sentences.h"
#include "platform/credential_store.h"

extern char** environ;

namespace {

namespace s = desktop_api::sentences;

bool loopback_up() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
  request.ifr_flags |= IFF_UP;
  ok = ok && ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
  ::close(fd);
  return ok;
}

// Runs nft with one command line; its exit status (-1 when it cannot be started).
int nft(const std::string& commands) {
  std::string program = "nft";
  std::string line = commands;
  char* argv[] = {program.data(), line.data(), nullptr};
  pid_t pid = 0;
  if (posix_spawnp(&pid, "nft", nullptr, nullptr, argv, environ) != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The whole exchange, on one thread that has moved into its own network namespace (threads it
// starts, and nft started from them, share it). Returns a skip reason or the call's verdict.
struct Outcome {
  std::string skipped;
  std::string verdict;
  bool dropped = false;
};

Outcome vanishing_peer() {
  Outcome run;
  if (::unshare(CLONE_NEWNET) != 0) {
    run.skipped = std::string("network namespaces are unavailable here: ") + std::strerror(errno);
    return run;
  }
  if (!loopback_up()) {
    run.skipped = "the namespace's loopback interface could not be brought up";
    return run;
  }
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      ::listen(listener, 4) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    run.skipped = "no listening socket in the namespace";
    return run;
  }
  const int port = ntohs(address.sin_port);

  // The server reads the request, then every packet it sends is dropped: its acknowledgements
  // of the client's keep-alive probes never arrive, as when the peer has vanished.
  std::atomic<int> accepted{-1};
  std::atomic<bool> nft_failed{false};
  std::thread server([&] {
    const int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    accepted = connection;
    if (connection < 0) return;
    char buffer[4096];
    std::string request;
    while (request.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::read(connection, buffer, sizeof buffer);
      if (n <= 0) return;
      request.append(buffer, static_cast<std::size_t>(n));
    }
    if (nft("add table inet quillspan_test ; add chain inet quillspan_test out { type filter "
            "hook output priority 0 ; } ; add rule inet quillspan_test out tcp sport " +
            std::to_string(port) + " drop") != 0)
      nft_failed = true;
  });

  desktop_api::DesktopApiClient::Options options;
  platform::MemoryCredentialStore store;
  options.credentials = &store;
  options.http.connect_to = {"localhost:8787:127.0.0.1:" + std::to_string(port)};
  options.http.keepalive_idle = std::chrono::seconds(1);
  options.http.keepalive_interval = std::chrono::seconds(1);
  options.http.keepalive_probes = 2;
  auto client = desktop_api::DesktopApiClient::create(options).value();

  // A watchdog only so that a broken build fails instead of hanging the suite.
  core::CancelFlag cancel;
  std::atomic<bool> done{false};
  std::thread watchdog([&] {
    for (int i = 0; i < 1200 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (!done) cancel.raise();
  });
  desktop_api::DesktopApiRequest request{
      .url = "http://localhost:8787/api/auth/me", .method = "GET", .headers = {}, .body = {}};
  auto reply = desktop_api::desktop_api_request(*client, std::move(request), &cancel);
  done = true;
  watchdog.join();
  run.verdict = reply ? "answered" : reply.error();
  server.join();
  run.dropped = !nft_failed;
  if (nft_failed) run.skipped = "nft could not install the drop rule (is nftables installed?)";
  if (accepted >= 0) ::close(accepted);
  ::close(listener);
  return run;
}

TEST(KeepAlive, AConnectionWhosePeerVanishedFailsAsUnreachable) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private network namespace (as in CI)";
  Outcome run;
  std::thread isolated([&] { run = vanishing_peer(); });
  isolated.join();
  if (!run.skipped.empty()) GTEST_SKIP() << run.skipped;
  EXPECT_TRUE(run.verdict.starts_with(s::kUnableToReach)) << run.verdict;
  EXPECT_EQ(run.verdict.find("cancelled"), std::string::npos) << run.verdict;
}

}  // namespace
