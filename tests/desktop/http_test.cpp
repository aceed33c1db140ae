// The libcurl transport against the local service over loopback: exact methods and bodies,
// no default headers slipped in, multipart parts, response heads, failures and stopping.
#include "desktop/http.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "desktop/local_service.h"

namespace {

using test_support::Json;
using test_support::LocalService;

struct Collect : desktop_http::Handler {
  std::optional<desktop_http::Head> head;
  std::string body;
  desktop_http::Step on_head(const desktop_http::Head& h) override {
    head = h;
    return desktop_http::Step::proceed;
  }
  desktop_http::Step on_data(std::span<const std::uint8_t> chunk) override {
    body.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
    return desktop_http::Step::proceed;
  }
};

core::SecretBytes bytes(std::string_view text) {
  return core::SecretBytes(text.begin(), text.end());
}

class HttpTest : public ::testing::Test {
 protected:
  desktop_http::Request request(std::string method, std::string path) {
    desktop_http::Request r;
    r.method = std::move(method);
    r.url = service.base() + path;
    return r;
  }
  LocalService service;
  std::shared_ptr<desktop_http::Client> client = desktop_http::Client::create().value();
};

TEST_F(HttpTest, MethodsAndBodiesGoOutExactlyAsWritten) {
  struct Case {
    std::string method;
    std::optional<std::string> body;
  };
  const Case cases[] = {
      {"GET", std::nullopt}, {"post", std::nullopt}, {"POST", "{\"a\":1}"},    {"post", "x"},
      {"GET", "payload"},    {"PATCH", ""},          {"DELETE", std::nullopt}, {"OPTIONS", "o"}};
  for (const auto& c : cases) {
    service.reset();
    auto r = request(c.method, "/api/terminal/echo");
    if (c.body) r.body = bytes(*c.body);
    Collect collect;
    const auto result = client->perform(r, collect);
    ASSERT_EQ(result.outcome, desktop_http::Outcome::complete) << result.error;
    const auto log = service.log();
    ASSERT_EQ(log.size(), 1u) << c.method << " " << c.body.value_or("<none>");
    EXPECT_EQ(log[0]["method"], c.method);
    EXPECT_EQ(LocalService::body(log[0]), c.body.value_or(""));
    // A raw body carries no content type of libcurl's choosing, and nothing waits for 100.
    EXPECT_EQ(LocalService::header(log[0], "content-type"), std::nullopt) << c.method;
    EXPECT_EQ(LocalService::header(log[0], "expect"), std::nullopt);
    EXPECT_EQ(LocalService::header(log[0], "cookie"), std::nullopt);
  }
}

TEST_F(HttpTest, HeadDoesNotWaitForABody) {
  auto r = request("HEAD", "/api/terminal/echo");
  Collect collect;
  const auto result = client->perform(r, collect);
  ASSERT_EQ(result.outcome, desktop_http::Outcome::complete) << result.error;
  ASSERT_TRUE(collect.head);
  EXPECT_EQ(collect.head->status, 200);
  EXPECT_TRUE(collect.head->content_length.has_value());
  EXPECT_EQ(collect.body, "");
}

TEST_F(HttpTest, HeadersInOrderEmptyValuesAndCallerContentType) {
  auto r = request("POST", "/api/terminal/echo");
  r.headers.emplace_back("X-Empty", core::SecretString());
  r.headers.emplace_back("Content-Type", core::SecretString("text/plain"));
  r.headers.emplace_back("X-High", core::SecretString("caf\xc3\xa9"));
  r.body = bytes("hi");
  Collect collect;
  ASSERT_EQ(client->perform(r, collect).outcome, desktop_http::Outcome::complete);
  const auto entry = service.log().at(0);
  EXPECT_EQ(LocalService::header(entry, "x-empty"), "");
  EXPECT_EQ(LocalService::header(entry, "content-type"), "text/plain");
  // Node reads header bytes as Latin-1; the two bytes arrive unchanged.
  EXPECT_EQ(LocalService::header(entry, "x-high"), "caf\xc3\x83\xc2\xa9");
}

TEST_F(HttpTest, MultipartPartsCarryOnlyWhatWasGiven) {
  auto r = request("POST", "/api/terminal/upload");
  std::vector<desktop_http::FormPart> parts;
  parts.push_back({.name = "note", .data = bytes("hello")});
  parts.push_back({.name = "file", .data = bytes("a,b\n"), .file_name = "data.txt"});
  parts.push_back({.name = "typed",
                   .data = bytes("{}"),
                   .file_name = "x\"y.json",
                   .content_type = "application/json"});
  r.form = std::move(parts);
  r.headers.emplace_back("Content-Type", core::SecretString("text/plain"));  // the form's wins
  Collect collect;
  ASSERT_EQ(client->perform(r, collect).outcome, desktop_http::Outcome::complete);
  const auto entry = service.log().at(0);
  const auto type = LocalService::header(entry, "content-type").value_or("");
  ASSERT_TRUE(type.starts_with("multipart/form-data; boundary=")) << type;
  const std::string boundary = type.substr(type.find('=') + 1);
  const std::string body = LocalService::body(entry);
  const std::string expected =
      "--" + boundary + "\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\nhello\r\n" +
      "--" + boundary +
      "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"data.txt\"\r\n\r\na,b\n\r\n" +
      "--" + boundary +
      "\r\nContent-Type: application/json\r\n"
      "Content-Disposition: form-data; name=\"typed\"; filename=\"x%22y.json\"\r\n\r\n{}\r\n" +
      "--" + boundary + "--\r\n";
  EXPECT_EQ(body, expected);
}

TEST_F(HttpTest, ResponseHeadKeepsEveryHeaderAndTheDeclaredLength) {
  service.script({{"path", "/api/terminal/head"}},
                 {{"status", 302},
                  {"headers", LocalService::headers({{"Location", "http://127.0.0.1:1/elsewhere"},
                                                     {"Set-Cookie", "a=1"},
                                                     {"set-cookie", "b=2"},
                                                     {"Vary", "x"}})},
                  {"body", "moved"}});
  Collect collect;
  ASSERT_EQ(client->perform(request("GET", "/api/terminal/head"), collect).outcome,
            desktop_http::Outcome::complete);
  ASSERT_TRUE(collect.head);
  EXPECT_EQ(collect.head->status, 302);  // not followed
  EXPECT_EQ(collect.head->content_length, 5u);
  const auto cookies = collect.head->values("SET-COOKIE");
  ASSERT_EQ(cookies.size(), 2u);
  EXPECT_EQ(cookies[0], "a=1");
  EXPECT_EQ(cookies[1], "b=2");
  EXPECT_EQ(collect.body, "moved");

  service.script({{"path", "/api/terminal/chunked"}},
                 {{"framing", "chunked"}, {"chunks", {{{"data", "ab"}}, {{"data", "cd"}}}}});
  Collect chunked;
  ASSERT_EQ(client->perform(request("GET", "/api/terminal/chunked"), chunked).outcome,
            desktop_http::Outcome::complete);
  EXPECT_EQ(chunked.head->content_length, std::nullopt);
  EXPECT_EQ(chunked.body, "abcd");
}

TEST_F(HttpTest, FailuresBeforeAndAfterTheHead) {
  // Nothing listens on the port of a closed listener.
  {
    desktop_http::Request r;
    r.method = "GET";
    r.url = "http://127.0.0.1:9/api/x";
    Collect collect;
    const auto result = client->perform(r, collect);
    EXPECT_EQ(result.outcome, desktop_http::Outcome::failed_to_send);
    EXPECT_FALSE(result.error.empty());
  }
  service.script({{"path", "/api/terminal/broken"}},
                 {{"headers", LocalService::headers({{"Content-Length", "10"}})},
                  {"body", "12345"},
                  {"break_after", 5}});
  Collect collect;
  const auto result = client->perform(request("GET", "/api/terminal/broken"), collect);
  EXPECT_EQ(result.outcome, desktop_http::Outcome::failed_to_read);
  EXPECT_EQ(collect.body, "12345");

  service.script({{"path", "/api/terminal/slow"}},
                 {{"chunks", {{{"data", "a"}}, {{"data", "b"}, {"delay_ms", 3000}}}}});
  auto r = request("GET", "/api/terminal/slow");
  r.time_limit = std::chrono::milliseconds(300);
  Collect slow;
  EXPECT_EQ(client->perform(r, slow).outcome, desktop_http::Outcome::failed_to_read);
}

TEST_F(HttpTest, HandlersAndStopTokensEndTheExchange) {
  service.script({{"path", "/api/terminal/hang"}},
                 {{"body", "partial"},
                  {"hang", true},
                  {"headers", LocalService::headers({{"Content-Length", "100"}})}});
  core::CancelFlag cancel;
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    cancel.raise();
  });
  Collect collect;
  const auto result = client->perform(request("GET", "/api/terminal/hang"), collect, &cancel);
  stopper.join();
  EXPECT_EQ(result.outcome, desktop_http::Outcome::stopped);
  EXPECT_EQ(collect.body, "partial");

  struct StopAtHead : Collect {
    desktop_http::Step on_head(const desktop_http::Head& h) override {
      head = h;
      return desktop_http::Step::stop;
    }
  } at_head;
  EXPECT_EQ(client->perform(request("GET", "/api/terminal/echo"), at_head).outcome,
            desktop_http::Outcome::stopped);
  EXPECT_EQ(at_head.body, "");
}

TEST_F(HttpTest, AHandlerExceptionReachesTheCallerNotLibcurl) {
  struct Throws : Collect {
    desktop_http::Step on_head(const desktop_http::Head&) override {
      throw std::runtime_error("handler failed");
    }
  } throws;
  EXPECT_THROW((void)client->perform(request("GET", "/api/terminal/echo"), throws),
               std::runtime_error);
  // The client stays usable.
  Collect collect;
  EXPECT_EQ(client->perform(request("GET", "/api/terminal/echo"), collect).outcome,
            desktop_http::Outcome::complete);
}

TEST_F(HttpTest, ConnectToKeepsTheUrlAndHost) {
  auto mapped = desktop_http::Client::create({.connect_to = service.connect_to()}).value();
  desktop_http::Request r;
  r.method = "GET";
  r.url = "http://localhost:8787/api/terminal/mapped";
  Collect collect;
  ASSERT_EQ(mapped->perform(r, collect).outcome, desktop_http::Outcome::complete);
  EXPECT_EQ(LocalService::header(service.log().at(0), "host"), "localhost:8787");
}

// A server that answers the first request on each connection (keeping it open) and reads the
// second one whole, then closes the connection without a byte of answer: what a service does
// when it drops an idle kept-alive connection just as a request arrives on it.
class ClosesReusedConnections {
 public:
  ClosesReusedConnections() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 8) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0)
      ADD_FAILURE() << "no listener";
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~ClosesReusedConnections() {
    stop_ = true;
    thread_.join();
    ::close(listener_);
  }
  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  // Every request line that arrived, with its place on its connection (1, 2, ...).
  std::vector<std::pair<std::string, int>> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  // One whole request (head and Content-Length body); false when the peer closed first.
  bool read_request(int fd, std::string& pending, std::string& line) {
    for (;;) {
      const auto end = pending.find("\r\n\r\n");
      if (end != std::string::npos) {
        std::size_t length = 0;
        const auto at = pending.find("Content-Length: ");
        if (at != std::string::npos && at < end) length = std::stoul(pending.substr(at + 16));
        if (pending.size() >= end + 4 + length) {
          line = pending.substr(0, pending.find("\r\n"));
          pending.erase(0, end + 4 + length);
          return true;
        }
      }
      pollfd ready{fd, POLLIN, 0};
      if (::poll(&ready, 1, 100) == 0) {
        if (stop_) return false;
        continue;
      }
      char buffer[4096];
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) return false;
      pending.append(buffer, static_cast<std::size_t>(n));
    }
  }
  void serve() {
    while (!stop_) {
      pollfd ready{listener_, POLLIN, 0};
      if (::poll(&ready, 1, 100) <= 0) continue;
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::string pending, line;
      for (int place = 1; read_request(fd, pending, line); ++place) {
        {
          std::lock_guard lock(mu_);
          seen_.emplace_back(line, place);
        }
        if (place > 1) break;
        const std::string_view answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
        (void)::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
      }
      ::close(fd);
    }
  }
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::pair<std::string, int>> seen_;
};

// libcurl would send the request again on a new connection; it leaves once and the caller gets
// "sent, no answer". The client stays usable, and a fresh connection answers the next request.
TEST(HttpNoResend, ARequestOnAReusedConnectionThatDiesLeavesOnce) {
  struct Case {
    std::string method;
    std::optional<std::string> body;
  };
  for (const Case& c : {Case{"POST", "{\"consume\":1}"}, Case{"GET", std::nullopt}}) {
    SCOPED_TRACE(c.method);
    ClosesReusedConnections server;
    auto client = desktop_http::Client::create().value();
    desktop_http::Request warm{.method = "GET", .url = server.url("/warm")};
    Collect first;
    ASSERT_EQ(client->perform(warm, first).outcome, desktop_http::Outcome::complete);

    desktop_http::Request once{.method = c.method, .url = server.url("/once")};
    if (c.body) once.body = bytes(*c.body);
    Collect collect;
    const auto result = client->perform(once, collect);
    EXPECT_EQ(result.outcome, desktop_http::Outcome::failed_to_send);
    EXPECT_FALSE(result.refused);
    EXPECT_EQ(result.error, "Server returned nothing (no headers, no data)");
    const std::string line = c.method + " /once HTTP/1.1";
    const auto seen = server.seen();
    ASSERT_EQ(std::ranges::count(seen, line, &std::pair<std::string, int>::first), 1);
    // It went out on the kept connection, which is what makes libcurl try again.
    EXPECT_EQ(seen.back(), std::make_pair(line, 2));

    Collect after;
    ASSERT_EQ(client->perform(warm, after).outcome, desktop_http::Outcome::complete);
    EXPECT_EQ(after.body, "ok");
  }
}

}  // namespace
