// The project source download on a 1 GiB upload of the local service: the whole save (metadata,
// fetch into the private staged file, flush, its move beside the chosen destination and the
// rename; staging and destination share one file system here, so nothing is copied) against the bare HTTP layer fetching the same content into a file of its own and
// flushing it, in the same run. Memory must stay flat: each benchmark reports how far the
// process's peak resident size grew while it ran (the peak before the first iteration is the
// floor).
//
// The goal is the whole save within 2.5 times the bare fetch.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "desktop/desktop_api.h"
#include "desktop/http.h"
#include "desktop/local_service.h"
#include "exports/source_download.h"
#include "platform/credential_store.h"
#include "platform/dialogs.h"
#include "support/bridge_sign_in.h"

namespace {

namespace fs = std::filesystem;
using Json = core::json::Value;

constexpr std::uint64_t kSize = std::uint64_t{1} << 30;
constexpr const char* kProject = "0b5f3c2e-2d3a-4f6b-9c1d-7e8f9a0b1c2d";
constexpr const char* kUpload = "5d6e7f80-91a2-4b3c-8d4e-5f6a7b8c9d0e";

double peak_mib() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;  // KiB on Linux
}

struct World {
  test_support::LocalService service;
  platform::MemoryCredentialStore store;
  std::shared_ptr<desktop_api::DesktopApiClient> client = service.client(store);
  fs::path root;

  World() {
    std::string pattern = (fs::temp_directory_path() / "source-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    root = pattern;
    if (!test_support::sign_in(*client)) std::abort();
    service.call("POST", "/__control/uploads",
                 Json{{"project_id", kProject},
                      {"id", kUpload},
                      {"filename", "source.tar.gz"},
                      {"mime", "application/gzip"},
                      {"content", {{"fill", kSize}}}});
  }
  ~World() { fs::remove_all(root); }

  std::string content_url() const {
    return std::string("http://localhost:8787/api/projects/") + kProject + "/uploads/" + kUpload +
           "/content";
  }
};

World& world() {
  static World w;
  return w;
}

// Writes what arrives straight into a file.
class FileSink final : public desktop_http::Handler {
 public:
  explicit FileSink(int fd) : fd_(fd) {}
  desktop_http::Step on_head(const desktop_http::Head& head) override {
    return head.status == 200 ? desktop_http::Step::proceed : desktop_http::Step::stop;
  }
  desktop_http::Step on_data(std::span<const std::uint8_t> chunk) override {
    while (!chunk.empty()) {
      const ssize_t n = ::write(fd_, chunk.data(), chunk.size());
      if (n <= 0) return desktop_http::Step::stop;
      chunk = chunk.subspan(static_cast<std::size_t>(n));
      written += static_cast<std::uint64_t>(n);
    }
    return desktop_http::Step::proceed;
  }
  std::uint64_t written = 0;

 private:
  int fd_;
};

void BM_BareHttpFetchToFile(benchmark::State& state) {
  World& w = world();
  auto http = desktop_http::Client::create(w.service.options(w.store).http).value();
  auto session = w.client->source_download_session().value();
  const fs::path file = w.root / "bare.bin";
  const double before = peak_mib();
  for (auto _ : state) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    FileSink sink(fd);
    desktop_http::Request request;
    request.method = "GET";
    request.url = w.content_url();
    request.headers.emplace_back("cookie", core::SecretString(session.second));
    request.headers.emplace_back("accept-encoding", core::SecretString("identity"));
    request.use_proxy = false;
    const auto result = http->perform(request, sink);
    ::fsync(fd);
    ::close(fd);
    if (result.outcome != desktop_http::Outcome::complete || sink.written != kSize)
      state.SkipWithError("fetch failed");
  }
  fs::remove(file);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kSize));
  state.counters["peak_growth_MiB"] = peak_mib() - before;
}
BENCHMARK(BM_BareHttpFetchToFile)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_SourceDownloadSave(benchmark::State& state) {
  World& w = world();
  auto dialogs = std::make_shared<platform::ScriptedDialogs>();
  fs::create_directories(w.root / "staging");
  const fs::path chosen = w.root / "source.tar.gz";
  source_download::CommandEnv env{
      .client = w.client.get(),
      .dialogs = dialogs.get(),
      .main_window_open = [] { return true; },
      .http = w.service.options(w.store).http,
      .temporary_folder = w.root / "staging"};
  const double before = peak_mib();
  for (auto _ : state) {
    dialogs->push_save(platform::DialogItem::local(chosen));
    const auto saved = source_download::save_project_source(env, platform::CallingWindow("main"),
                                                            kProject, kUpload);
    if (!saved || (*saved)["file_bytes"] != kSize) state.SkipWithError("save failed");
  }
  fs::remove(chosen);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kSize));
  state.counters["peak_growth_MiB"] = peak_mib() - before;
}
BENCHMARK(BM_SourceDownloadSave)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
