// A loopback HTTP server on an ephemeral port that answers every request with one scripted raw
// response, for the model inspection tests (the local Ollama service's "/api/show").
//
//   ShowServer server;
//   server.answer(ShowServer::json(200, R"({"capabilities":["completion"]})"));
//   auto seen = inspection::inspect(server.endpoint(), "m");
//   server.last_request();   // the request head and body as received
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace test_support {

class ShowServer {
 public:
  ShowServer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener_, 16);
    socklen_t size = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~ShowServer() {
    stop_ = true;
    thread_.join();
    ::close(listener_);
  }

  static std::string json(int status, std::string_view body,
                          std::string_view type = "application/json") {
    std::string out = "HTTP/1.1 " + std::to_string(status) + " X\r\n";
    if (!type.empty()) out += "Content-Type: " + std::string(type) + "\r\n";
    out += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
    return out + std::string(body);
  }

  // The raw bytes sent to every later request; an empty text holds the connection unanswered.
  void answer(std::string raw) {
    std::lock_guard lock(mutex_);
    raw_ = std::move(raw);
  }
  std::string last_request() {
    std::lock_guard lock(mutex_);
    return request_;
  }
  // Runs on the server's thread after a request is read and before it is answered.
  void before_answer(std::function<void()> hook) {
    std::lock_guard lock(mutex_);
    hook_ = std::move(hook);
  }
  int requests() const { return count_; }
  int port() const { return port_; }
  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1"; }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::string got = read_request(fd);
      std::string raw;
      std::function<void()> hook;
      {
        std::lock_guard lock(mutex_);
        request_ = got;
        raw = raw_;
        hook = hook_;
      }
      if (hook) hook();
      ++count_;
      if (raw.empty()) {
        while (!stop_) {  // never answers; the client gives up on its own
          pollfd q{fd, POLLIN, 0};
          if (::poll(&q, 1, 50) > 0) {
            char b[256];
            if (::read(fd, b, sizeof b) <= 0) break;
          }
        }
      } else {
        for (std::size_t sent = 0; sent < raw.size();) {
          const auto n = ::send(fd, raw.data() + sent, raw.size() - sent, MSG_NOSIGNAL);
          if (n <= 0) break;
          sent += static_cast<std::size_t>(n);
        }
      }
      ::close(fd);
    }
  }

  std::string read_request(int fd) {
    std::string in;
    char buffer[4096];
    std::size_t want = std::string::npos;
    while (in.size() < want) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 2000) <= 0) break;
      const auto n = ::read(fd, buffer, sizeof buffer);
      if (n <= 0) break;
      in.append(buffer, static_cast<std::size_t>(n));
      const auto end = in.find("\r\n\r\n");
      if (end != std::string::npos && want == std::string::npos) {
        std::size_t length = 0;
        const auto at = in.find("Content-Length: ");
        if (at != std::string::npos && at < end) length = std::stoul(in.substr(at + 16));
        want = end + 4 + length;
      }
    }
    return in;
  }

  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> count_{0};
  std::mutex mutex_;
  std::string raw_;
  std::string request_;
  std::function<void()> hook_;
  std::thread thread_;
};

}  // namespace test_support
