// A launch of the real application for the sign-in tests: the program's own start-up,
// dispatcher, permission check, window and GApplication hand-off under a test application id,
// with its hosted-service client pointed at a local service and its saved sign-in kept in
// keyring items of its own. Optionally a fake browser replaces the system browser launcher, and
// a script runs in the main window's page once it is ready, its result written as one JSON line.
//
//   signin_test_host --app-id ID [--service-port PORT --keyring-suffix S]
//                    [--opener ARG]... [--script FILE --results FILE] [-- url...]
//
// A second launch with the same id (and only URLs) hands them to the running instance.
#include <fcntl.h>
#include <glib.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/credential_store.h"
#include "platform/main_loop.h"
#include "shell/application.h"

namespace {

// The Secret Service, with every item's service name suffixed so parallel tests never meet.
class SuffixedItems final : public platform::CredentialStore {
 public:
  explicit SuffixedItems(std::string suffix) : suffix_(std::move(suffix)) {}
  std::expected<void, platform::CredentialError> check(const platform::CredentialKey& k) override {
    return real_.check(map(k));
  }
  std::expected<core::SecretBytes, platform::CredentialError> get(
      const platform::CredentialKey& k) override {
    return real_.get(map(k));
  }
  std::expected<void, platform::CredentialError> set(const platform::CredentialKey& k,
                                                     std::span<const std::uint8_t> s) override {
    return real_.set(map(k), s);
  }
  std::expected<platform::Removal, platform::CredentialError> remove(
      const platform::CredentialKey& k) override {
    return real_.remove(map(k));
  }

 private:
  platform::CredentialKey map(const platform::CredentialKey& k) const {
    return {k.service + suffix_, k.account};
  }
  platform::SecretServiceStore real_;
  std::string suffix_;
};

const char* const kPrelude =
    "const until = async (f, ms = 60000) => { const end = Date.now() + ms;"
    " while (!f()) { if (Date.now() > end) throw 'timed out waiting';"
    " await new Promise(r => setTimeout(r, 20)); } };\n"
    "const invoke = (c, a) => window.__QUILLSPAN_INTERNALS__.invoke(c, a);\n"
    "const attempt = async (p) => { try { return { ok: await p }; }"
    " catch (e) { return { err: e }; } };\n"
    "await until(() => document.documentElement.dataset.ready === 'app');\n";

struct Script {
  shell::Application* app = nullptr;
  std::string body;
  std::string results;
  bool started = false;
};

void append_line(const std::string& file, const std::string& line) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const std::string text = line + "\n";
  (void)!::write(fd, text.data(), text.size());
  ::close(fd);
}

gboolean run_script_when_ready(gpointer data) {
  auto* script = static_cast<Script*>(data);
  platform::WebWindow* window = script->app->web().window("main");
  if (window == nullptr || !window->loaded()) return G_SOURCE_CONTINUE;
  const std::string results = script->results;
  window->call_async(kPrelude + script->body, [results](core::Result<std::string> r) {
    append_line(results, r ? *r : "{\"script_error\":" + std::string("\"") + r.error() + "\"}");
  });
  return G_SOURCE_REMOVE;
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  std::string id, suffix, script_file, results;
  int service_port = 0;
  std::vector<std::string> opener;
  std::vector<std::string> forwarded = {argv[0]};
  int i = 1;
  for (; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--app-id" && has_value) {
      id = argv[++i];
    } else if (arg == "--service-port" && has_value) {
      service_port = std::atoi(argv[++i]);
    } else if (arg == "--keyring-suffix" && has_value) {
      suffix = argv[++i];
    } else if (arg == "--opener" && has_value) {
      opener.emplace_back(argv[++i]);
    } else if (arg == "--script" && has_value) {
      script_file = argv[++i];
    } else if (arg == "--results" && has_value) {
      results = argv[++i];
    } else if (arg == "--") {
      ++i;
      break;
    }
  }
  for (; i < argc; ++i) forwarded.emplace_back(argv[i]);
  if (id.empty()) {
    std::fprintf(stderr, "usage: signin_test_host --app-id ID [options] [-- url...]\n");
    return 2;
  }

  shell::ApplicationOptions options;
  options.application_id = id;
  options.persistent_web_data = false;
  options.dialogs = std::make_shared<platform::ScriptedDialogs>();
  if (!opener.empty()) {
    platform::Opener::Options o;
    o.program = opener;
    options.opener = std::make_shared<platform::Opener>(std::move(o));
  }
  static SuffixedItems* keyring = new SuffixedItems(suffix);
  if (service_port > 0) {
    desktop_api::DesktopApiClient::Options client;
    const std::string target = "127.0.0.1:" + std::to_string(service_port);
    client.http.connect_to = {"localhost:8787:" + target, "127.0.0.1:8787:" + target};
    client.credentials = keyring;
    options.desktop_client = [client] { return desktop_api::DesktopApiClient::create(client); };
  }
  auto* app = new shell::Application(shell::embedded_web_app(), std::move(options));

  if (!script_file.empty()) {
    std::ifstream in(script_file);
    std::stringstream text;
    text << in.rdbuf();
    auto* script = new Script{app, text.str(), results};
    g_timeout_add(50, run_script_when_ready, script);
  }

  std::vector<char*> args;
  for (std::string& a : forwarded) args.push_back(a.data());
  args.push_back(nullptr);
  const int status = app->run(int(forwarded.size()), args.data());
  std::fflush(nullptr);
  ::_exit(status);
}
