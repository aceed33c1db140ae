// The completed-result read against the store re-check it is built around, on one context of 32
// pinned documents sealed in their real store: `read_result_with_store` (owner lock, the fence
// tests, the re-read of every source, the candidate written as JSON) vs
// `context::recheck_with_store` alone (goal: within 1.2x). Compare the two medians of one run:
//   context_result_bench --benchmark_repetitions=7 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "assistant/context/context_compile.h"
#include "assistant/context/context_documents.h"
#include "assistant/context/context_fixture.h"
#include "assistant/request/context_inference_review.h"
#include "assistant/request/context_provider_consent.h"
#include "assistant/request/context_request_ownership.h"
#include "assistant/request/context_response.h"
#include "core/crypto.h"

namespace {

using namespace terminal;
using core::json::Value;
namespace fs = std::filesystem;
namespace ownership = context_request_ownership;
namespace cc = context_provider_consent;
namespace cr = context_response;

constexpr std::size_t kSources = 32;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "context_result_bench: %s\n", what.c_str());
  std::exit(1);
}
template <class T>
T must(core::Result<T> r, const char* what) {
  if (!r) die(std::string(what) + ": " + r.error());
  return std::move(*r);
}
void must(const core::Status& s, const char* what) {
  if (!s) die(std::string(what) + ": " + s.error());
}

// One acknowledged request over 32 pinned documents with its completed diagnosis kept.
struct World {
  World() {
    char pattern[] = "/tmp/quillspan-result-bench-XXXXXX";
    root = fs::canonical(::mkdtemp(pattern));
    ::chmod(root.c_str(), 0700);
    key = *core::random_secret(32);
    ContextRequest request{{}, 1'048'576, 1'000'000};
    for (std::size_t i = 0; i < kSources; ++i) {
      const fs::path file = root / ("notes-" + std::to_string(i) + ".log");
      std::ofstream out(file);
      out << "document " << i << ": first line\n";
      for (int line = 0; line < 40; ++line)
        out << "entry " << line << " of service " << i << " wrote 4096 bytes to /var/log\n";
      out.close();
      auto document = must(context_documents::read_selected_file(file, binding, DocumentKind::file),
                           "document");
      must(context_documents::save_checked(documents(), binding, key, document, [] { return true; }),
           "pin");
      request.sources.push_back({DocumentSelection{document.document_id, 1, 41}});
    }
    auto compiled = must(context::compile_with_store(store(), request), "compile");
    if (compiled.items.size() != kSources) die("not every source was compiled");
    preview = must(context::prepare_with_store(store(), compiled, context_fixture::profile()),
                   "destination");
    auto review = must(context_inference::review(binding, *preview, context_fixture::profile(),
                                                 "Which service filled /var?"),
                       "review");
    auto started = must(context_diagnosis_runtime::DiagnosisRuntime::start(
                            binding, std::make_shared<std::atomic<std::uint64_t>>(binding.generation),
                            review.review_id, std::chrono::seconds(120), clock),
                        "attempt");
    ticket = {review.review_id, started.first.generation()};
    auto runtime = started.first;
    const ownership::NativeReviewedRequest copy{*preview, review, runtime};
    must(owner.retain(*preview, review, std::move(started.first), std::move(started.second)),
         "retain");
    auto original = must(owner.begin_acknowledgement(binding, ticket), "acknowledge");
    auto proof = must(cc::ConsentDraft::sign(must(cc::draft(original, 1'704'067'200), "draft"),
                                             core::ed25519::KeyPair::generate().value()),
                      "sign");
    must(owner.retain_acknowledgement(binding, ticket, std::move(original), std::move(proof)),
         "retain acknowledgement");

    const Value quote =
        Value::array({Value{{"source_id", "source:1"}, {"quote", "document 0: first line"}}});
    const Value answer{{"schema_version", 1},
                       {"findings", Value::array({Value{{"summary", "logs"}, {"citations", quote}}})},
                       {"proposal_draft", nullptr}};
    const Value body{{"id", "chatcmpl-1"},
                     {"object", "chat.completion"},
                     {"model", "qwen2.5:14b-instruct"},
                     {"choices", Value::array({Value{{"index", 0},
                                                     {"message", {{"role", "assistant"},
                                                                  {"content", core::json::write(answer)}}},
                                                     {"finish_reason", "stop"}}})}};
    auto input = cr::ResponseInput::completion(core::secret_string(core::json::write(body)));
    auto candidate = must(cr::decode(binding, copy.preview, copy.review, runtime.generation(), input),
                          "decode");
    auto attempt = must(runtime.begin(binding, runtime.review_id()), "begin");
    must(std::move(attempt).complete(binding), "complete");
    candidate.runtime_generation = runtime.generation();
    candidate.source_check_state = cr::kRechecked;
    must(owner.store_result_for_test({.candidate = std::move(candidate),
                                      .preview = copy.preview,
                                      .fence = runtime.delivery_fence()}),
         "store result");
  }
  ~World() {
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }

  std::string documents() const { return root / "terminal-context-documents"; }
  context::StoreContext store() const {
    return {root / "terminal-recordings", documents(), root / "terminal-contexts", binding, key,
            nullptr};
  }

  fs::path root;
  Binding binding = context_fixture::binding();
  core::SecretBytes key;
  std::shared_ptr<core::FakeClock> clock = std::make_shared<core::FakeClock>();
  ownership::NativeRequestReviews owner{clock};
  ownership::ReviewTicket ticket;
  std::optional<ContextPreview> preview;
};

World& world() {
  static World w;
  return w;
}

void BM_ReadResultWithStore(benchmark::State& state) {
  World& w = world();
  const context::StoreContext store = w.store();
  for (auto _ : state) {
    auto json = w.owner.read_result_with_store(w.binding, w.ticket, store);
    if (!json) die("read: " + json.error());
    benchmark::DoNotOptimize(json);
  }
}
BENCHMARK(BM_ReadResultWithStore)->Unit(benchmark::kMillisecond);

void BM_RecheckWithStore(benchmark::State& state) {
  World& w = world();
  const context::StoreContext store = w.store();
  for (auto _ : state) {
    auto matches = context::recheck_with_store(store, *w.preview);
    if (!matches) die("recheck: " + matches.error());
    benchmark::DoNotOptimize(matches);
  }
}
BENCHMARK(BM_RecheckWithStore)->Unit(benchmark::kMillisecond);

}  // namespace
