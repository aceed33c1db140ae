// The proof that a TCP connection is accepted by a given process: the kernel socket table
// reader, the decision over its rows, and the whole proof against real processes and sockets.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "provider/local_runtime/platform.h"

namespace terminal_provider::local_runtime::platform {
namespace {

// Rows as a little-endian kernel prints them: each 32-bit word of an address as a number,
// 0100007F:2CAB is 127.0.0.1:11435 and C822 is port 51234.
constexpr const char* kLoopback = "0100007F";
constexpr const char* kMapped = "0000000000000000FFFF00000100007F";  // ::ffff:127.0.0.1

// Only the two addresses, the state and the inode vary; the other columns are fixed filler that
// the reader still has to step over. No newline is added, so a caller building a table appends it.
std::string row(std::string_view local, std::string_view remote, std::string_view state,
                std::string_view inode) {
  return "   7: " + std::string(local) + " " + std::string(remote) + " " + std::string(state) +
         " 00000000:00000000 00:00000000 00000000  1000        0 " + std::string(inode) +
         " 1 0000000000000000 100 0 0 10 0";
}
const std::string kHeading =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout "
    "inode\n";

// One row at a time: the accepted forms come first, then rows with a single defect each. Ports are
// hexadecimal, so 2CAB is 2*4096 + 12*256 + 171 = 11435. The inode may use all 64 bits:
// 18446744073709551615 is read, and one more is refused rather than wrapped.
TEST(SocketTable, Rows) {
  const struct {
    const char* name;
    std::string text;
    // The family is told to the reader, not guessed from the row. A 32-digit address read as IPv4,
    // or an 8-digit one read as IPv6, is refused.
    bool v6;
    const char* local;  // nullptr: refused
    const char* remote = "";
    std::uint8_t state = 0;
    std::uint64_t inode = 0;
  } cases[] = {
      {"listening", row("0100007F:2CAB", "00000000:0000", "0A", "4127"), false,
       "127.0.0.1:11435", "0.0.0.0:0", kListening, 4127},
      {"established", row("0100007F:2CAB", "0100007F:C822", "01", "18446744073709551615"), false,
       "127.0.0.1:11435", "127.0.0.1:51234", kEstablished, 18446744073709551615ull},
      {"lower-case digits", row("0100007f:2cab", "00000000:0000", "0a", "1"), false,
       "127.0.0.1:11435", "0.0.0.0:0", kListening, 1},
      // A closing connection prints a shorter row, with no holder and a negative timer.
      {"time-wait", "  12: 0100007F:C822 0100007F:2CAB 06 00000000:00000000 03:FFFFFFFFFFFFFE0C "
                    "00000000     0        0 0 3 0000000000000000",
       false, "127.0.0.1:51234", "127.0.0.1:11435", 0x06, 0},
      {"IPv6 loopback",
       row("00000000000000000000000001000000:2CAB", "00000000000000000000000000000000:0000",
           "0A", "9"),
       true, "[::1]:11435", "[::]:0", kListening, 9},
      {"v4-mapped", row(std::string(kMapped) + ":2CAB", std::string(kMapped) + ":C822", "01", "5"),
       true, "[::ffff:127.0.0.1]:11435", "[::ffff:127.0.0.1]:51234", kEstablished, 5},
      {"IPv6 row read as IPv4", row(std::string(kMapped) + ":2CAB", std::string(kMapped) + ":C822", "01", "5"), false, nullptr},
      {"IPv4 row read as IPv6", row("0100007F:2CAB", "00000000:0000", "0A", "1"), true, nullptr},
      {"short address", row("100007F:2CAB", "00000000:0000", "0A", "1"), false, nullptr},
      {"not hexadecimal", row("0100007G:2CAB", "00000000:0000", "0A", "1"), false, nullptr},
      {"signed word", row("+100007F:2CAB", "00000000:0000", "0A", "1"), false, nullptr},
      {"port of five digits", row("0100007F:02CAB", "00000000:0000", "0A", "1"), false, nullptr},
      {"no port", row("0100007F", "00000000:0000", "0A", "1"), false, nullptr},
      {"state of three digits", row("0100007F:2CAB", "00000000:0000", "00A", "1"), false, nullptr},
      {"inode not a number", row("0100007F:2CAB", "00000000:0000", "0A", "41x"), false, nullptr},
      {"inode beyond 64 bits", row("0100007F:2CAB", "00000000:0000", "0A", "18446744073709551616"),
       false, nullptr},
      {"negative inode", row("0100007F:2CAB", "00000000:0000", "0A", "-1"), false, nullptr},
      {"fields missing", "   0: 0100007F:2CAB 00000000:0000 0A 00000000:00000000 00:00000000",
       false, nullptr},
      {"no slot colon", "   0 0100007F:2CAB 00000000:0000 0A 00000000:00000000 00:00000000 "
                        "00000000     0        0 1 1",
       false, nullptr},
      {"queue not a pair", "   0: 0100007F:2CAB 00000000:0000 0A 00000000-00000000 00:00000000 "
                           "00000000     0        0 1 1",
       false, nullptr},
      {"empty", "", false, nullptr},
  };
  for (const auto& c : cases) {
    const auto got = read_tcp_row(c.text, c.v6);
    // A refused row has no fields to compare, so the defaults in the table are not looked at.
    if (c.local == nullptr) {
      EXPECT_FALSE(got) << c.name;
      continue;
    }
    // Fatal because the result is dereferenced next; a row wrongly refused ends the whole test.
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(got->local_text(), c.local) << c.name;
    EXPECT_EQ(got->remote_text(), c.remote) << c.name;
    EXPECT_EQ(got->state, c.state) << c.name;
    EXPECT_EQ(got->inode, c.inode) << c.name;
    EXPECT_EQ(got->v6, c.v6) << c.name;
  }
}

// A table is taken whole or not at all. Skipping an unreadable row could hide a second listener,
// which the decision below has to know about.
TEST(SocketTable, WholeTables) {
  const std::string a = row("0100007F:2CAB", "00000000:0000", "0A", "10") + "\n";
  const std::string b = row("0100007F:2CAB", "0100007F:C822", "01", "11") + "\n";
  // A heading with no rows is a valid, empty table, unlike the empty text further down, which is
  // refused.
  EXPECT_EQ(read_tcp_table(kHeading, false)->size(), 0u);
  EXPECT_EQ(read_tcp_table(kHeading + a + b, false)->size(), 2u);
  EXPECT_EQ(read_tcp_table(kHeading + a + b, false)->at(1).inode, 11u);
  EXPECT_FALSE(read_tcp_table(a + b, false)) << "no heading";
  EXPECT_FALSE(read_tcp_table("", false)) << "nothing";
  // The last row lacks only its newline. That is enough to refuse the table, since a cut in the
  // middle of a number could look just as complete.
  EXPECT_FALSE(read_tcp_table(kHeading + a + b.substr(0, b.size() - 1), false)) << "cut last row";
  EXPECT_FALSE(read_tcp_table(kHeading + a + "garbage\n" + b, false)) << "one bad row";
  EXPECT_FALSE(read_tcp_table(kHeading + a + "\n" + b, false)) << "an empty row";
}

TEST(SocketTable, WhatProvesAConnection) {
  // The client's far end is the address the process listens on, so `peer` starts out equal to
  // `listening`. They are separate arguments, and the checks at the end vary them one by one.
  const std::string listening = "127.0.0.1:11435", local = "127.0.0.1:51234", peer = listening;
  // The rows given here are well formed, so the result is dereferenced directly.
  const auto v4 = [](std::string_view l, std::string_view r, std::string_view st,
                     std::string_view inode) { return *read_tcp_row(row(l, r, st, inode), false); };
  const auto v6 = [](std::string_view l, std::string_view r, std::string_view st,
                     std::string_view inode) { return *read_tcp_row(row(l, r, st, inode), true); };
  // The process holds inodes 10 (its listener) and 11 (the accepted end); 12 is the client's.
  const TcpSocket listener = v4("0100007F:2CAB", "00000000:0000", "0A", "10");
  // Local and remote are swapped compared with the client's row: one connection appears twice in
  // the table when both ends are on this machine.
  const TcpSocket accepted = v4("0100007F:2CAB", "0100007F:C822", "01", "11");
  const TcpSocket client = v4("0100007F:C822", "0100007F:2CAB", "01", "12");
  const std::set<std::uint64_t> held = {10, 11};
  // Thirty-two zeros are the IPv6 wildcard address.
  const auto zero = std::string(32, '0');
  const struct {
    const char* name;
    std::vector<TcpSocket> sockets;
    bool proven;
    // The inodes the process is said to hold. Rows that leave this out get both the listener and
    // the accepted end.
    std::set<std::uint64_t> holds = {10, 11};
  } cases[] = {
      {"accepted", {listener, accepted, client}, true},
      {"only the connection", {accepted, client}, false},
      {"only the listener", {listener, client}, false},
      {"not yet accepted", {listener, v4("0100007F:2CAB", "0100007F:C822", "01", "0"), client},
       false},
      {"accepted by another process", {listener, accepted, client}, false, {10}},
      {"listener of another process", {listener, accepted, client}, false, {11}},
      {"another connection", {listener, v4("0100007F:2CAB", "0100007F:C823", "01", "11")}, false},
      {"the client's end held instead", {listener, client}, false, {10, 12}},
      {"accepted, then closing", {listener, v4("0100007F:2CAB", "0100007F:C822", "08", "11")},
       false},
      {"listening on every address only",
       {v4("00000000:2CAB", "00000000:0000", "0A", "10"), accepted}, false},
      {"listening on another port only",
       {v4("0100007F:2CAC", "00000000:0000", "0A", "10"), accepted}, false},
      {"a second listener on every address",
       {listener, accepted, v4("00000000:2CAB", "00000000:0000", "0A", "20")}, false},
      {"a second listener, v4-mapped",
       {listener, accepted, v6(std::string(kMapped) + ":2CAB", zero + ":0000", "0A", "20")},
       false},
      {"a second listener, v4-mapped wildcard",
       {listener, accepted,
        v6("0000000000000000FFFF000000000000:2CAB", zero + ":0000", "0A", "20")},
       false},
      {"another process on 127.0.0.2", {listener, accepted,
                                        v4("0200007F:2CAB", "00000000:0000", "0A", "20")},
       true},
      {"another process on another port",
       {listener, accepted, v4("0100007F:2CAC", "00000000:0000", "0A", "20")}, true},
      {"another process on IPv6 only", {listener, accepted, v6(zero + ":2CAB", zero + ":0000", "0A", "20")},
       true},
      {"another process connected elsewhere",
       {listener, accepted, v4(std::string(kLoopback) + ":C830", "0100007F:2CAB", "01", "21")},
       true},
      {"the connection over v4-mapped IPv6",
       {listener, v6(std::string(kMapped) + ":2CAB", std::string(kMapped) + ":C822", "01", "11")},
       false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(sockets_prove(c.sockets, c.holds, listening, local, peer), c.proven) << c.name;
  const std::vector<TcpSocket> proven = {listener, accepted};
  EXPECT_FALSE(sockets_prove(proven, {}, listening, local, peer)) << "holds nothing";
  // The port differs by one from the accepted connection, 51235 instead of 51234, so no row
  // matches.
  EXPECT_FALSE(sockets_prove(proven, held, listening, "127.0.0.1:51235", peer)) << "other local";
  EXPECT_FALSE(sockets_prove(proven, held, listening, local, "127.0.0.1:11436")) << "other peer";
  // The address must be an IPv4 literal with a plain decimal port. 0 and 65536 lie outside the
  // usable range, and "+11435" carries a sign that a lenient number parser would let through.
  for (const char* bad : {"127.0.0.1", "127.0.0.1:", "127.0.0.1:0", "127.0.0.1:65536",
                          "localhost:11435", "[::1]:11435", "127.0.0.1:+11435"})
    EXPECT_FALSE(sockets_prove(proven, held, bad, local, peer)) << bad;
}

// ---- Real processes --------------------------------------------------------------------------

sockaddr_in loopback(std::uint16_t port) {
  // Zeroed first so that the padding is defined. A port of 0 makes `bind` pick a free one, which
  // the caller then has to read back with `getsockname`.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// Gives the same "address:port" form that the socket rows print, so that the two can be compared
// as text.
std::string text_of(const sockaddr_in& a) {
  char host[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &a.sin_addr, host, sizeof host);
  return std::string(host) + ":" + std::to_string(ntohs(a.sin_port));
}

// A child listening on an ephemeral loopback port, which accepts one connection when told to
// and then holds it until it is killed. Only system calls run in the child.
class ListeningChild {
 public:
  ListeningChild() {
    // `ready` carries bytes from the child to the parent and `go` from the parent to the child.
    int ready[2], go[2];
    // On failure the process id stays -1 and the port 0, which the test checks before using the
    // child.
    if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(go, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      const int s = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a = loopback(0);
      socklen_t size = sizeof a;
      // The name is read after `bind`, when the kernel has replaced port 0 by a real one. The
      // child leaves through `_exit`, so none of the parent's exit handlers run in it.
      if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(s, 4) != 0 ||
          ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &size) != 0)
        ::_exit(1);
      (void)!::write(ready[1], &a.sin_port, sizeof a.sin_port);
      char byte = 0;
      // Until this byte arrives, a connecting client sits in the listen queue: connected from its
      // own side, but not yet held by any process.
      if (::read(go[0], &byte, 1) != 1) ::_exit(1);
      if (::accept(s, nullptr, nullptr) < 0) ::_exit(1);
      (void)!::write(ready[1], "a", 1);
      // The child must keep its sockets open and must not return into the test code, so it sleeps
      // until it is killed.
      for (;;) ::pause();
    }
    ::close(ready[1]);
    ::close(go[0]);
    ready_ = ready[0];
    go_ = go[1];
    std::uint16_t port = 0;
    // Blocks until the child is listening, so a client may connect as soon as the constructor
    // returns. If the child exited instead, the read ends with 0 bytes, because the parent has
    // closed its own copy of the write end, and the port stays 0. The port travels in network byte
    // order.
    if (::read(ready_, &port, sizeof port) == sizeof port) port_ = ntohs(port);
  }
  ~ListeningChild() {
    stop();
    ::close(ready_);
    ::close(go_);
  }
  // A copy would kill the same process and close the same descriptors a second time.
  ListeningChild(const ListeningChild&) = delete;
  ListeningChild& operator=(const ListeningChild&) = delete;

  pid_t pid() const { return pid_; }
  std::uint16_t port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  // Lets the child accept the waiting connection; true once it has.
  bool accept() {
    // The byte is reused for the reply, so the final comparison looks at what the child sent. A
    // client must already be connected, or the child blocks in `accept` and this read waits with
    // it.
    char byte = 'g';
    return ::write(go_, &byte, 1) == 1 && ::read(ready_, &byte, 1) == 1 && byte == 'a';
  }
  void stop() {
    // Allows a second call, since a test may stop the child before the destructor does. It also
    // keeps -1 away from `kill`, where it would address every process that may be signalled.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    // The wait collects the child, which would otherwise linger as a zombie with its pid still
    // taken.
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
  int ready_ = -1, go_ = -1;
};

// A client connection to `port` and its own address.
struct Client {
  explicit Client(std::uint16_t port) {
    const sockaddr_in a = loopback(port);
    // Succeeds as soon as the kernel finishes the handshake, without the other side having called
    // `accept`.
    connected = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
    // The socket was never bound, so it gets its local port during `connect`; asking earlier would
    // give port 0.
    sockaddr_in mine{};
    socklen_t size = sizeof mine;
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&mine), &size);
    local = text_of(mine);
  }
  // Initialised before the constructor body runs, which already connects with it.
  core::UniqueFd fd{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  bool connected = false;
  std::string local;
};

TEST(ConnectionProof, AProcessThatAcceptedTheConnection) {
  ListeningChild child;
  ASSERT_GT(child.pid(), 0);
  ASSERT_NE(child.port(), 0);
  auto process = open_process(static_cast<std::uint32_t>(child.pid()));
  ASSERT_TRUE(process) << process.error();
  auto self = open_process(static_cast<std::uint32_t>(::getpid()));
  ASSERT_TRUE(self);
  Client client(child.port());
  ASSERT_TRUE(client.connected);
  // Used both as the listening address and as the client's peer, since the client connects
  // straight to it.
  const std::string runtime = child.address();

  // Connected, but still waiting in the listener's queue: no process holds its far end yet.
  EXPECT_FALSE(connection_proven(*process, runtime, client.local, runtime));
  ASSERT_TRUE(child.accept());
  // The same question as before; the child's `accept` is all that has changed.
  EXPECT_TRUE(connection_proven(*process, runtime, client.local, runtime));
  const auto sockets = socket_inodes(*process);
  ASSERT_TRUE(sockets);
  EXPECT_GE(sockets->size(), 2u);  // its listener and the accepted connection (and inherited ones)

  // This process holds the client's end, not the listener nor the accepted end.
  EXPECT_FALSE(connection_proven(*self, runtime, client.local, runtime));
  // A second connection the child never accepts; the client's end named as if it were the
  // runtime's; another listening address.
  Client second(child.port());
  // It stays in the queue, because the child accepts one connection only. The proof of the first
  // connection must not carry over to it.
  ASSERT_TRUE(second.connected);
  EXPECT_FALSE(connection_proven(*process, runtime, second.local, runtime));
  EXPECT_FALSE(connection_proven(*process, runtime, runtime, client.local));
  EXPECT_FALSE(connection_proven(*process, "127.0.0.1:1", client.local, runtime));

  // Once the child is gone, its opened folder proves nothing, whatever reuses the pid.
  child.stop();
  EXPECT_FALSE(connection_proven(*process, runtime, client.local, runtime));
  // A process that has gone is a failure, not an empty set of sockets.
  EXPECT_FALSE(socket_inodes(*process));
}

TEST(ConnectionProof, ASocketOfAnotherProcess) {
  // This process listens and accepts; a child that shares none of it is asked about.
  core::UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a = loopback(0);
  socklen_t size = sizeof a;
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(listener.get(), 4), 0);
  ASSERT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&a), &size), 0);
  const std::string runtime = text_of(a);

  // Close-on-exec flags act on `exec`, not on `fork`, so the child does inherit the listener.
  const pid_t bystander = ::fork();  // made before the connection: it holds only the listener
  if (bystander == 0) {
    for (;;) ::pause();
  }
  ASSERT_GT(bystander, 0);
  Client client(ntohs(a.sin_port));
  ASSERT_TRUE(client.connected);
  // Accepted after the fork, so this descriptor exists in the parent alone.
  core::UniqueFd accepted(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_TRUE(accepted);

  auto self = open_process(static_cast<std::uint32_t>(::getpid()));
  auto other = open_process(static_cast<std::uint32_t>(bystander));
  ASSERT_TRUE(self);
  ASSERT_TRUE(other);
  // This process also holds the client's end of the same connection, which does not stand in the
  // way of the proof.
  EXPECT_TRUE(connection_proven(*self, runtime, client.local, runtime));
  // The bystander shares the listener (inherited) but never held this connection.
  EXPECT_FALSE(connection_proven(*other, runtime, client.local, runtime));
  ::kill(bystander, SIGKILL);
  // Collects the killed child so that it does not outlast the test as a zombie.
  int status = 0;
  ::waitpid(bystander, &status, 0);

  EXPECT_FALSE(open_process(0));
  // This is 2147483647, while Linux caps process ids at 4194304.
  EXPECT_FALSE(open_process(0x7fffffff));  // beyond any pid the kernel hands out
}

}  // namespace
}  // namespace terminal_provider::local_runtime::platform
