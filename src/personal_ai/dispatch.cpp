/*
 * Sends one prompt, or a request for the model list, to the backend that the snapshot's provider
 * selects: a child process for codex and grok, the HTTP transport for the rest. On the client
 * paths one RunLimits value carries the deadline, the cancellation and the combined freshness
 * check through each child run, so preparation spends part of the time the answer has. A failing
 * step returns its error at once through QS_TRY. infer asks about cancellation and freshness again
 * once the answer is in, so an answer that arrives after a change is dropped.
 */
#include "personal_ai/dispatch.h"

#include <sys/stat.h>

#include <limits>

#include "core/ascii.h"
#include "core/utf8.h"
#include "core/white_space.h"

namespace personal_ai {
namespace {

using config::Provider;

std::string_view view(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// The front is cut in one go, the back one code point at a time. Empty or all-white text gives an
// empty view, and the result points into the caller's bytes.
std::string_view trim_white(std::string_view text) {
  // Unicode white space at both ends (a well-formed UTF-8 text is assumed by the caller).
  auto leading = [&] {
    std::size_t i = 0;
    while (i < text.size()) {
      // The decoder advances next, and i follows only once the code point has proved to be white
      // space, so i stops in front of the first character to keep.
      std::size_t next = i;
      auto cp = core::utf8::next_code_point(text, next);
      if (!cp || !core::is_unicode_white_space(*cp)) break;
      i = next;
    }
    return i;
  };
  text.remove_prefix(leading());
  while (!text.empty()) {
    std::size_t start = text.size() - 1;
    // Steps back from the last byte to the lead byte, as the decoder reads forwards only. For
    // U+3000 (E3 80 80) start moves back two bytes and the suffix removed is three long.
    while (start > 0 && core::utf8::is_continuation(static_cast<std::uint8_t>(text[start])))
      --start;
    std::size_t i = start;
    auto cp = core::utf8::next_code_point(text, i);
    if (!cp || !core::is_unicode_white_space(*cp)) break;
    text.remove_suffix(text.size() - start);
  }
  return text;
}

std::uint64_t latency_ms(core::Clock& clock, core::Instant start) {
  const auto elapsed = clock.now() - start;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  // Fractions are cut, so 1.9 ms gives 1. A clock that went backwards gives 0, where a plain cast
  // would wrap to a huge unsigned number.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// The snapshot's flag first, then the caller's check (not asked once the flag is down).
connections::Fresh still_fresh(const connections::Snapshot& snapshot,
                               const connections::Fresh& fresh) {
  // The lambda holds references only, so the snapshot and the caller's check must outlive the
  // returned value. In infer and discover both are parameters, which outlast the local that holds
  // it.
  return [&snapshot, &fresh] { return snapshot.live() && fresh(); };
}

// Cancellation is asked first, so a request that is both cancelled and stale reports cancelled.
Status after(const http::Cancellation& cancellation, const connections::Fresh& fresh) {
  if (cancellation.raised()) return fail(Kind::cancelled);
  if (!fresh()) return fail(Kind::changed);
  return {};
}

}  // namespace

namespace cli {

// Each check is a child run of its own, and the first to fail ends the preparation. The directory
// moves into the Prepared only at the end, so a caller holds one only when all four runs have
// passed.
Result<Prepared> prepare_at(const std::filesystem::path& executable,
                            const std::optional<std::filesystem::path>& home,
                            const RunLimits& limits) {
  auto directory = QS_TRY(PrivateDirectory::make());
  auto base = QS_TRY(command(executable, directory.path(), home));
  // Works on a copy of base, so each run starts from the same command and arguments of one run
  // can't leak into the next.
  auto run_with = [&](std::vector<std::string> args) {
    Command c = base;
    c.args = std::move(args);
    return run(c, {}, limits);
  };
  const Output version = QS_TRY(run_with({"--version"}));
  // The UTF-8 check has to come before trim_white, which relies on it. The match is exact apart
  // from outer white space, so a newer client is refused just like an older one.
  if (!version.succeeded() || !core::utf8::is_valid(view(version.stdout_bytes)) ||
      trim_white(view(version.stdout_bytes)) != kVersion)
    return fail(Kind::client);
  const Output login = QS_TRY(run_with({"login", "status"}));
  {
    // Both streams are searched, so it doesn't matter which one carries the status. The block ends
    // the life of this secret text before the next client run starts.
    core::SecretString text(core::utf8::replace_invalid(view(login.stdout_bytes)));
    text += " ";
    text += core::utf8::replace_invalid(view(login.stderr_bytes));
    for (char& c : text) c = core::ascii::to_lower(c);
    // "not logged in" contains "logged in", so the first search alone would accept a signed-out
    // client; the second one rules that out.
    if (!login.succeeded() || text.find("logged in") == std::string::npos ||
        text.find("not logged in") != std::string::npos)
      return fail(Kind::credentials, kSignIn);
  }
  const Output features = QS_TRY(run_with({"features", "list"}));
  if (!features.succeeded()) return fail(Kind::client);
  auto switches = QS_TRY(flags(features.stdout_bytes));
  const Output catalog = QS_TRY(run_with({"debug", "models", "--bundled"}));
  if (!catalog.succeeded()) return fail(Kind::client);
  auto sanitized = QS_TRY(sanitized_catalog(catalog.stdout_bytes));
  return Prepared{executable, std::move(directory), std::move(switches), std::move(sanitized)};
}

}  // namespace cli

namespace grok {

// There is no sign-in run here: a signed-out client is noticed later, when models() reads the
// listing. Output on stderr counts as a failure even if the exit status is good.
Result<Prepared> prepare(const std::filesystem::path& executable,
                         const std::optional<std::filesystem::path>& home,
                         const cli::RunLimits& limits) {
  Prepared prepared = QS_TRY(Prepared::make(executable, home));
  cli::Command version = QS_TRY(prepared.command());
  version.args = {"--version"};
  const cli::Output out = QS_TRY(run(version, {}, 0, limits));
  if (!out.succeeded() || !out.stderr_bytes.empty() ||
      !core::utf8::is_valid(view(out.stdout_bytes)) ||
      trim_white(view(out.stdout_bytes)) != kVersion)
    return fail(Kind::client, kUnsupported);
  return prepared;
}

namespace {
// The subcommand goes after the isolation options. The exit status isn't looked at here because
// models() does that and turns a failed run into the fitting error.
Result<std::vector<http::Model>> listed(const Prepared& prepared, const cli::RunLimits& limits) {
  cli::Command listing = QS_TRY(prepared.isolated_command());
  listing.args.push_back("models");
  const cli::Output out = QS_TRY(run(listing, {}, 0, limits));
  return models(out);
}
}  // namespace

}  // namespace grok

Result<http::AssistantResponse> infer(const Backends& backends,
                                      const connections::Snapshot& snapshot,
                                      http::ApprovedPrompt prompt,
                                      const http::Cancellation& cancellation,
                                      const connections::Fresh& fresh) {
  const auto& configuration = snapshot.configuration().configuration;
  // Comes before the executable lookup and the transport, so a missing model costs no child run
  // and no request.
  if (configuration.model.empty()) return fail(Kind::no_model);
  core::Clock& clock = backends.clock ? *backends.clock : core::system_clock();
  const connections::Fresh checked = still_fresh(snapshot, fresh);
  http::AssistantResponse response{configuration.provider, configuration.model, {}, 0};

  if (configuration.provider == Provider::codex) {
    const auto executable = cli::executable(backends.search);
    if (!executable) return fail(Kind::client);
    // Taken before the preparation, so the reported latency includes the checks. If they take 20 s
    // of the 120 s limit, 100 s remain for the answer.
    const core::Instant start = clock.now();
    const cli::RunLimits limits{
        cancellation, clock.deadline_after(kClientInferenceLimit), checked, &clock, {}};
    // Owns the private directory the command was built for, so it must stay alive until the run
    // below has returned.
    const cli::Prepared prepared =
        QS_TRY(cli::prepare_at(*executable, backends.search.home, limits));
    const cli::Command command =
        QS_TRY(cli::inference_command(prepared, configuration, backends.search.home));
    const std::string_view text = prompt.text();
    // The prompt travels as input bytes and not as an argument, which keeps it out of the child's
    // argument list.
    const cli::Output out =
        QS_TRY(cli::run(command, core::SecretBytes(text.begin(), text.end()), limits));
    response.text = QS_TRY(cli::response(out));
    response.may_be_incomplete = out.cut_short;
    QS_TRY(after(cancellation, checked));
    response.latency_ms = latency_ms(clock, start);
    return response;
  }
  if (configuration.provider == Provider::grok) {
    const auto executable = grok::executable(backends.search);
    if (!executable) return fail(Kind::client, grok::kUnsupported);
    const core::Instant start = clock.now();
    // Not const, unlike the codex limits: watch is added further down and so applies to the
    // inference run alone, not to the version and listing runs.
    cli::RunLimits limits{
        cancellation, clock.deadline_after(kClientInferenceLimit), checked, &clock, {}};
    const grok::Prepared prepared =
        QS_TRY(grok::prepare(*executable, backends.search.home, limits));
    const auto listing = QS_TRY(grok::listed(prepared, limits));
    // Ids must match exactly. Refusing here means that the prompt is neither written to disk nor
    // sent for a model the client doesn't list.
    if (std::ranges::none_of(listing,
                             [&](const http::Model& m) { return m.id == configuration.model; }))
      return fail(Kind::model_unavailable);
    const std::string_view text = prompt.text();
    const auto prompt_file = QS_TRY(
        grok::private_file(prepared.directory.path(), grok::kPromptFile,
                           {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}));
    const cli::Command command =
        QS_TRY(grok::inference_command(prepared, configuration.model, prompt_file));
    struct stat agent {};
    // The agent file's size is added to the prompt's for the run: 2,000 bytes of prompt and a
    // 600-byte agent file make 2,600. The version and listing runs pass 0.
    if (::stat(prepared.agent.c_str(), &agent) != 0) return fail(Kind::client, grok::kUnsupported);
    // Keeps the place reached between calls of watch, which captures it by reference, so it has to
    // live outside the lambda and outlast the run.
    std::size_t judged = 0;
    limits.watch = [&judged](std::span<const std::uint8_t> out) {
      return grok::lists_a_tool(out, judged);
    };
    const cli::Output out = QS_TRY(
        grok::run(command, {}, text.size() + static_cast<std::size_t>(agent.st_size), limits));
    response.text = QS_TRY(grok::response(out));
    response.may_be_incomplete = out.cut_short;
    QS_TRY(after(cancellation, checked));
    response.latency_ms = latency_ms(clock, start);
    return response;
  }
  const core::Instant start = clock.now();
  // A copy, because backends is const and the clock may need filling in. With both on one clock,
  // latency and transport times agree.
  http::Transport transport = backends.transport;
  if (!transport.clock) transport.clock = &clock;
  response.text = QS_TRY(http::infer_at(transport, snapshot, prompt, cancellation, fresh));
  QS_TRY(after(cancellation, checked));
  response.latency_ms = latency_ms(clock, start);
  return response;
}

// Needs no chosen model, unlike infer. For codex the names come from the catalog that the
// preparation has already fetched; for grok a separate listing run follows the preparation.
Result<std::vector<http::Model>> discover(const Backends& backends,
                                          const connections::Snapshot& snapshot,
                                          const http::Cancellation& cancellation,
                                          const connections::Fresh& fresh) {
  const Provider provider = snapshot.configuration().configuration.provider;
  core::Clock& clock = backends.clock ? *backends.clock : core::system_clock();
  const connections::Fresh checked = still_fresh(snapshot, fresh);
  if (provider == Provider::codex || provider == Provider::grok) {
    const cli::RunLimits limits{
        cancellation, clock.deadline_after(kClientDiscoveryLimit), checked, &clock, {}};
    std::vector<http::Model> out;
    if (provider == Provider::codex) {
      const auto executable = cli::executable(backends.search);
      if (!executable) return fail(Kind::client);
      const cli::Prepared prepared =
          QS_TRY(cli::prepare_at(*executable, backends.search.home, limits));
      for (auto& slug : cli::catalog_models(prepared.catalog)) out.push_back({std::move(slug)});
    } else {
      const auto executable = grok::executable(backends.search);
      if (!executable) return fail(Kind::client, grok::kUnsupported);
      const grok::Prepared prepared =
          QS_TRY(grok::prepare(*executable, backends.search.home, limits));
      out = QS_TRY(grok::listed(prepared, limits));
    }
    // A list that arrives after a cancellation or a change is thrown away, just as infer does with
    // an answer.
    QS_TRY(after(cancellation, checked));
    return out;
  }
  http::Transport transport = backends.transport;
  if (!transport.clock) transport.clock = &clock;
  return http::discover_at(transport, snapshot, cancellation, fresh);
}

}  // namespace personal_ai
