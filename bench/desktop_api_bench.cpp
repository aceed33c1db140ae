// The per-call work of the API bridge that does not touch the network: reading the request
// record (a byte body arrives as a JSON array of numbers), the URL guards, and filtering the
// answer's headers.
#include <benchmark/benchmark.h>

#include <string>

#include "desktop/desktop_api_checks.h"
#include "desktop/desktop_api_records.h"

namespace {

void BM_ReadRequestWithByteBody(benchmark::State& state) {
  std::string text = R"({"url":"http://localhost:8787/api/projects/p/uploads","method":"POST",)"
                     R"("headers":{"content-type":"application/octet-stream"},)"
                     R"("body":{"kind":"bytes","bytes":[)";
  for (int i = 0; i < state.range(0); ++i) text += (i ? ",255" : "255");
  text += "]}}";
  for (auto _ : state) {
    auto value = core::json::parse(text).value();
    auto request = desktop_api::DesktopApiRequest::read(value);
    benchmark::DoNotOptimize(request);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_ReadRequestWithByteBody)->Arg(1'024)->Arg(65'536);

void BM_UrlGuards(benchmark::State& state) {
  const desktop_api::ServiceConfig config{"", ""};
  for (auto _ : state) {
    auto url = desktop_api::allowed_api_url(
        "http://localhost:8787/api/terminal/tenants/t1/workspaces/w1/providers/consents/"
        "0f8fad5b-d9cb-469f-a165-70867728950e/revoke?x=1",
        config);
    benchmark::DoNotOptimize(desktop_api::validate_renderer_provider_path(*url));
  }
}
BENCHMARK(BM_UrlGuards);

void BM_ResponseHeaders(benchmark::State& state) {
  desktop_api::HeaderList headers;
  for (int i = 0; i < 20; ++i) headers.emplace_back("X-Header-" + std::to_string(i % 10), "value");
  headers.emplace_back("Set-Cookie", "brindlevault_session=abc; Path=/");
  for (auto _ : state) benchmark::DoNotOptimize(desktop_api::response_headers(headers));
}
BENCHMARK(BM_ResponseHeaders);

}  // namespace
