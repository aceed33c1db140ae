// A stand-in for the local model runtime, started by the tests as the owned runtime process.
// It is a compiled program on purpose: the runtime is identified by /proc/<pid>/exe, which for
// a script would name its interpreter.
//
// Like the runtime it reads OLLAMA_HOST (address to listen on) and OLLAMA_MODELS (the model
// folder) and serves POST /api/show and POST /v1/chat/completions. Its behaviour comes from the
// file "<own executable>.mode" (the environment is not the test's to set): "serve" (default),
// "exit" (ends at once), "silent" (never listens), "late" (listens after 1.5 s), "fork" (serves
// and leaves a child of its own running), "hold" (serves, and leaves a child of its own holding
// the listening socket without accepting, as a runtime's helper process that inherited it would)
// or "stall" (listens, never accepts). Every request it
// reads is appended to "<own executable>.requests"; when "<own executable>.reply" exists, a chat
// completion is answered with that file's bytes exactly as they stand (status line included);
// "<own executable>.hold" ("exchange MS" or "read MS") then holds the reply back for MS
// milliseconds before its first byte, or after its head; "release MS" holds it before its first
// byte until the file "<own executable>.release" exists (MS milliseconds at most), so a test can
// act while the request is known to be in flight.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

namespace {

std::string self_path() {
  char self[4096] = {};
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  return n <= 0 ? std::string() : std::string(self, static_cast<std::size_t>(n));
}

std::string mode() {
  const std::string self = self_path();
  if (self.empty()) return "serve";
  std::ifstream in(self + ".mode");
  std::string text;
  std::getline(in, text);
  return text.empty() ? "serve" : text;
}

// The scripted reply to a chat completion, when there is one.
bool scripted(std::string& out) {
  std::ifstream in(self_path() + ".reply", std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

void idle() {
  for (;;) ::pause();
}

std::string reply(int status, const std::string& body) {
  return "HTTP/1.1 " + std::to_string(status) + (status == 200 ? " OK" : " Not Found") +
         "\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

void answer(int fd, const char* models) {
  std::string in;
  char buffer[4096];
  std::size_t want = std::string::npos;
  while (in.size() < want) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) return;
    in.append(buffer, static_cast<std::size_t>(n));
    const auto end = in.find("\r\n\r\n");
    if (end != std::string::npos && want == std::string::npos) {
      std::size_t length = 0;
      for (const char* name : {"Content-Length: ", "content-length: "}) {
        const auto at = in.find(name);
        if (at != std::string::npos && at < end) length = std::strtoul(in.c_str() + at + 16, nullptr, 10);
      }
      want = end + 4 + length;
    }
  }
  {
    std::ofstream log(self_path() + ".requests", std::ios::binary | std::ios::app);
    log << in.size() << "\n" << in;
  }
  struct stat st {};
  const bool have_models = models != nullptr && ::stat(models, &st) == 0 && S_ISDIR(st.st_mode);
  std::string out;
  if (in.starts_with("POST /api/show ") && have_models) {
    out = reply(200, R"({"capabilities":["completion","tools"],"details":{"family":"qwen2"}})");
  } else if (in.starts_with("POST /v1/chat/completions ") && have_models && scripted(out)) {
  } else if (in.starts_with("POST /v1/chat/completions ") && have_models) {
    out = reply(200, R"({"id":"chatcmpl-1","object":"chat.completion","created":1,)"
                     R"("model":"qwen2.5:14b-instruct","choices":[{"index":0,"message":)"
                     R"({"role":"assistant","content":"{}"},"finish_reason":"stop"}]})");
  } else {
    out = reply(404, R"({"error":"not found"})");
  }
  std::size_t hold_at = 0;
  long hold_ms = 0;
  bool until_released = false;
  {
    std::ifstream hold(self_path() + ".hold");
    std::string where;
    if (hold >> where >> hold_ms) {
      const auto head_end = out.find("\r\n\r\n");
      hold_at = where == "read" && head_end != std::string::npos ? head_end + 4 : 0;
      until_released = where == "release";
    }
  }
  if (until_released) {
    const std::string release = self_path() + ".release";
    struct stat released {};
    for (long waited = 0; waited < hold_ms && ::stat(release.c_str(), &released) != 0; waited += 10)
      ::usleep(10'000);
  } else if (hold_ms > 0 && hold_at == 0) {
    ::usleep(static_cast<useconds_t>(hold_ms * 1000));
  }
  for (std::size_t sent = 0; sent < out.size();) {
    if (hold_ms > 0 && hold_at > 0 && sent == hold_at) ::usleep(static_cast<useconds_t>(hold_ms * 1000));
    const std::size_t end = hold_ms > 0 && hold_at > sent ? hold_at : out.size();
    const ssize_t n = ::send(fd, out.data() + sent, end - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 || std::strcmp(argv[1], "serve") != 0) return 2;
  const std::string how = mode();
  if (how == "exit") return 0;
  if (how == "silent") idle();
  if (how == "late") ::usleep(1'500'000);
  if (how == "fork" && ::fork() == 0) idle();

  const char* host = std::getenv("OLLAMA_HOST");
  if (host == nullptr) return 3;
  const std::string address(host);
  const auto colon = address.rfind(':');
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(std::atoi(address.c_str() + colon + 1)));
  if (colon == std::string::npos ||
      ::inet_pton(AF_INET, address.substr(0, colon).c_str(), &a.sin_addr) != 1)
    return 3;
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener, 16) != 0)
    return 4;
  if (how == "stall") idle();
  if (how == "hold" && ::fork() == 0) idle();
  for (;;) {
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    answer(fd, std::getenv("OLLAMA_MODELS"));
    ::close(fd);
  }
}
