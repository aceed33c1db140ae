// URL parsing on the paths every hosted-service request and deep link takes.
#include <benchmark/benchmark.h>

#include "core/url.h"

namespace {

void BM_ParseApiUrl(benchmark::State& state) {
  const std::string input =
      "https://api.example.com/api/terminal/tenants/t-1/workspaces/w-2/devices?limit=16";
  for (auto _ : state) {
    auto url = core::url::Url::parse(input);
    benchmark::DoNotOptimize(url->origin().serialize());
  }
}
BENCHMARK(BM_ParseApiUrl);

void BM_ParseDeepLinkAndQuery(benchmark::State& state) {
  const std::string input =
      "ruzaravarero://auth/callback?state=Qm9ndXNTdGF0ZVZhbHVlRm9yQmVuY2htYXJraW5nMDEy"
      "&code=c0de%2Bwith%20escapes&iss=https%3A%2F%2Fissuer.example.com";
  for (auto _ : state) {
    auto url = core::url::Url::parse(input);
    benchmark::DoNotOptimize(url->query_pairs());
  }
}
BENCHMARK(BM_ParseDeepLinkAndQuery);

void BM_ParseUnicodeHost(benchmark::State& state) {
  const std::string input = "https://b\xC3\xBC\x63her.example/\xC3\xA9t\xC3\xA9";
  for (auto _ : state) {
    auto url = core::url::Url::parse(input);
    benchmark::DoNotOptimize(url->href());
  }
}
BENCHMARK(BM_ParseUnicodeHost);

}  // namespace
