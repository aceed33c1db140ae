// The command journal's hot paths beside their floors:
//   verification: read_state of six-event journals and validate_audit_observations of their
//     observations, beside raw SHA-256 over the same bytes (the file and each event's text);
//   appends: a command's six commits without flushes (what the journal itself costs), and with
//     them on a real disk beside bare core::durable commits of the same six texts.
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "commands/terminal_command_journal.h"
#include "core/durable.h"
#include "core/file_layer.h"
#include "core/sha256.h"
#include "identity/terminal_identity.h"

namespace {

namespace j = terminal_command_journal;

std::string hex64(char c) { return std::string(64, c); }
const std::string kRequest = "77777777-8888-4999-8aaa-bbbbbbbbbbbb";
constexpr std::uint64_t kT = 1'000'010;

j::Binding binding(int i) {
  char id[37];
  std::snprintf(id, sizeof id, "%08x-0000-4000-8000-000000000000", i);
  return j::Binding{.tenant_id = "tenant-1", .workspace_id = "workspace.main",
                    .requester_id = "u-ada", .device_id = "6f1c2d3e-4b5a-4c6d-8e7f-0a1b2c3d4e5f",
                    .grant_id = id, .nonce = "11111111-2222-4333-8444-555555555555",
                    .grant_digest = hex64('a'), .review_digest = hex64('b'),
                    .command_digest = hex64('c'), .issuer_key_id = "grant-key:1",
                    .grant_signature = std::string(128, 'd'), .issued_at = 1'000'000,
                    .expires_at = 1'000'300};
}

core::Status six_commits(const std::string& folder, int i, core::FileLayer& files) {
  auto journal = QS_TRY(j::Journal::open_context(folder, binding(i), std::nullopt, kT, files));
  QS_TRY(journal.begin_consumption(kRequest, hex64('9'), kT + 1));
  QS_TRY(journal.record_consumption({.request_id = kRequest, .request_digest = hex64('9'),
                                     .consumption_id = "88888888-9999-4aaa-8bbb-cccccccccccc",
                                     .receipt_digest = hex64('8'), .dispatch_deadline = kT + 12},
                                    kT + 2));
  QS_TRY(journal.record_dispatch_boundary(kT + 3));
  QS_TRY(journal.record_started(4242, kT + 4));
  return journal.finish(j::Outcome::succeeded, 0, hex64('0'), kT + 5);
}

// Every call of the real layer except the flushes.
class NoSyncLayer final : public core::FileLayer {
 public:
  core::FileLayer& inner = core::posix_file_layer();
  core::SysResult<core::UniqueFd> create_exclusive(int d, const std::string& n, mode_t m) override {
    return inner.create_exclusive(d, n, m);
  }
  core::SysResult<std::size_t> write(int fd, std::span<const std::uint8_t> b) override {
    return inner.write(fd, b);
  }
  core::SysResult<void> sync(int) override { return {}; }
  core::SysResult<void> rename(int d, const std::string& f, const std::string& t) override {
    return inner.rename(d, f, t);
  }
  core::SysResult<void> link(int d, const std::string& f, const std::string& t) override {
    return inner.link(d, f, t);
  }
  core::SysResult<void> unlink(int d, const std::string& n) override { return inner.unlink(d, n); }
  core::SysResult<void> make_directory(int d, const std::string& n, mode_t m) override {
    return inner.make_directory(d, n, m);
  }
  core::SysResult<core::UniqueFd> open_directory(int d, const std::string& n) override {
    return inner.open_directory(d, n);
  }
  core::SysResult<struct stat> status(int fd) override { return inner.status(fd); }
  core::SysResult<struct stat> status_at(int d, const std::string& n) override {
    return inner.status_at(d, n);
  }
};

// A folder on a real disk (not tmpfs), removed afterwards.
struct Scratch {
  std::string path;
  Scratch() {
    std::string base = std::filesystem::exists("/var/tmp") ? "/var/tmp" : "/tmp";
    path = base + "/quillspan-journal-bench-XXXXXX";
    if (!::mkdtemp(path.data())) std::abort();
  }
  ~Scratch() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

constexpr int kJournals = 64;

struct Corpus {
  Scratch dir;
  std::vector<std::string> folders;
  std::vector<std::string> files;                 // each current.json
  std::vector<std::vector<std::string>> events;   // each event's canonical data text
  std::vector<std::vector<j::Value>> observations;
  Corpus() {
    NoSyncLayer fast;
    for (int i = 0; i < kJournals; ++i) {
      const auto folder = dir.path + "/" + std::to_string(i);
      if (!six_commits(folder, i, fast)) std::abort();
      folders.push_back(folder);
      auto state = j::read_state(folder).value();
      files.push_back(*j::canonical_state(state));
      std::vector<std::string> texts;
      for (const auto& e : state.events)
        texts.push_back(*terminal_identity::canonical_limited(e.data.to_json(), 65'536));
      events.push_back(std::move(texts));
      observations.push_back(j::audit_observations_of(state));
    }
  }
};
Corpus& corpus() {
  static Corpus c;
  return c;
}

std::int64_t corpus_bytes() {
  std::int64_t n = 0;
  for (const auto& f : corpus().files) n += static_cast<std::int64_t>(f.size());
  return n;
}

void BM_Sha256SameBytes(benchmark::State& state) {
  auto& c = corpus();
  for (auto _ : state) {
    for (int i = 0; i < kJournals; ++i) {
      benchmark::DoNotOptimize(core::sha256(c.files[i]));
      for (const auto& t : c.events[i]) benchmark::DoNotOptimize(core::sha256(t));
    }
  }
  state.SetBytesProcessed(state.iterations() * corpus_bytes());
}
BENCHMARK(BM_Sha256SameBytes);

void BM_ReadState(benchmark::State& state) {
  auto& c = corpus();
  for (auto _ : state) {
    for (const auto& folder : c.folders) {
      auto s = j::read_state(folder);
      if (!s) state.SkipWithError("read_state failed");
      benchmark::DoNotOptimize(s);
    }
  }
  state.SetBytesProcessed(state.iterations() * corpus_bytes());
}
BENCHMARK(BM_ReadState);

void BM_ValidateAuditObservations(benchmark::State& state) {
  auto& c = corpus();
  for (auto _ : state) {
    for (const auto& list : c.observations) {
      auto r = j::validate_audit_observations(list);
      if (!r) state.SkipWithError("validation failed");
      benchmark::DoNotOptimize(r);
    }
  }
  state.SetBytesProcessed(state.iterations() * corpus_bytes());
}
BENCHMARK(BM_ValidateAuditObservations);

// A command's six commits per iteration (a fresh journal each time).
void BM_SixCommitsUnflushed(benchmark::State& state) {
  Scratch dir;
  NoSyncLayer fast;
  int i = 0;
  for (auto _ : state) {
    if (!six_commits(dir.path + "/" + std::to_string(i), i, fast)) state.SkipWithError("commit");
    ++i;
  }
}
BENCHMARK(BM_SixCommitsUnflushed)->Unit(benchmark::kMicrosecond);

void BM_SixCommitsFlushed(benchmark::State& state) {
  Scratch dir;
  int i = 0;
  for (auto _ : state) {
    if (!six_commits(dir.path + "/" + std::to_string(i), i, core::posix_file_layer()))
      state.SkipWithError("commit");
    ++i;
  }
}
BENCHMARK(BM_SixCommitsFlushed)->Unit(benchmark::kMillisecond)->Iterations(40);

// Bare durable commits of the same six texts into a folder made the same way.
void BM_SixBareDurableCommits(benchmark::State& state) {
  Scratch dir;
  std::vector<std::string> states;
  // The six texts of the corpus's first journal, growing one event at a time.
  auto full = j::read_state(corpus().folders[0]).value();
  for (std::size_t n = 1; n <= full.events.size(); ++n) {
    auto s = full;
    s.events.resize(n);
    states.push_back(*j::canonical_state(s));
  }
  int i = 0;
  for (auto _ : state) {
    const auto folder = dir.path + "/" + std::to_string(i++);
    ::mkdir(folder.c_str(), 0700);
    for (const auto& text : states) {
      auto r = core::durable::commit({.path = folder},
                                     {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
      if (!r) state.SkipWithError("commit");
    }
  }
}
BENCHMARK(BM_SixBareDurableCommits)->Unit(benchmark::kMillisecond)->Iterations(40);

}  // namespace
