// The live local-AI actions through terminal_context, with the owned runtime started as the
// stand-in runtime: the assistant fixture (signed-in local service, registered session, real
// shell, scripted dialogs) plus what a live review and send need around it.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "assistant/ipc/assistant_fixture.h"
#include "assistant/ipc/local_setup.h"
#include "identity/terminal_identity.h"
#include "policy_sync/terminal_distribution.h"
#include "provider/local_runtime/diagnosis_answer.h"
#include "provider/model_world.h"
#include "support/keyring.h"
#include "support/signer.h"

namespace live_test {

using namespace assistant_test;

class LiveRuntime : public Assistant {
 protected:
  explicit LiveRuntime(std::shared_ptr<core::Clock> attempts = nullptr)
      : Assistant(std::move(attempts)) {}

  void SetUp() override {
    REQUIRE_KEYRING();  // the policy sync keeps its high-water mark in the credential store
    models.with_runtime();
    ::setenv("HOME", models.home.c_str(), 1);  // where the runtime finds its models
    Assistant::SetUp();
    s.service->call("POST", "/__control/providers",
                    Value{{"registry", {{"providers", Value::array()}, {"generation", 0}}}});
  }
  void TearDown() override {
    release();  // a reply still held back would keep the runtime's one connection busy
    if (local_ai) local_ai->disable_and_wait();
    // The high-water item a send's policy synchronisation left (none if never set up).
    if (!reference.origin.empty()) {
      if (const auto key =
              terminal_identity::existing_public_key(s.env(), reference.origin, reference.scope))
        forget_policy_high_water(key->public_key);
    }
    Assistant::TearDown();
  }
  terminal::local_ai_owner::Starter starter() override {
    return [pins = models.pins](const fs::path& folder) {
      return terminal_provider::local_runtime::LocalRuntime::start_explicit(folder, pins);
    };
  }
  Value action(std::string_view kind) const {
    return Value{{"kind", kind}, {"attachment_id", attachment}};
  }
  Value send_action(const Value& ticket) const {
    return Value{{"kind", "send"}, {"attachment_id", attachment}, {"ticket", ticket}};
  }

  // The terminal set up for local AI, selected and its runtime started.
  void started() {
    ASSERT_TRUE(run(Value{{"kind", "prepare_local_ai_setup"}, {"attachment_id", attachment}}));
    ok(live(action("select")));
    ok(live(action("start")));
  }
  // A retained live review; its ticket.
  Value reviewed() { return ok(live(action("review")))["ticket"]; }

  // A published workspace policy that permits the request, the service's clock in step with
  // ours, the session's local target named as the authority target of its consents, and the
  // development root trusted.
  void permitted() {
    publish();
    const Value bound = s.service->call("GET", "/__control/local-targets", std::nullopt);
    ASSERT_TRUE(bound["bound"].contains(reference.session_id)) << bound;
    s.service->call(
        "POST", "/__control/consents",
        Value{
            {"targets", {{reference.session_id, bound["bound"][reference.session_id]["target"]}}}});
  }
  void publish(std::string source = "permit(principal, action, resource);") {
    s.service->call("POST", "/__control/policy",
                    Value{{"now", static_cast<std::uint64_t>(std::time(nullptr))},
                          {"tenant_id", reference.scope.tenant_id},
                          {"workspace_id", reference.scope.workspace_id},
                          {"publish", {{"policy_source", std::move(source)}}}});
  }

  // Every journal record's outcome in the application's audit folder (a write's scratch file
  // beside a record is no record).
  std::vector<std::string> journal_outcomes() const {
    std::vector<std::string> out;
    const fs::path folder = fs::path(data.path()) / "local-ai-audit";
    if (!fs::exists(folder)) return out;
    for (const auto& entry : fs::directory_iterator(folder)) {
      if (entry.path().extension() != ".json") continue;
      std::ifstream in(entry.path());
      const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
      auto value = core::json::parse(text);
      if (value && value->is_object() && value->contains("outcome"))
        out.push_back((*value)["outcome"]);
    }
    std::ranges::sort(out);
    return out;
  }
  // Scratch files of journal writes left in the audit folder.
  std::size_t journal_scratch_files() const {
    std::size_t n = 0;
    const fs::path folder = fs::path(data.path()) / "local-ai-audit";
    if (!fs::exists(folder)) return 0;
    for (const auto& entry : fs::directory_iterator(folder))
      if (entry.path().extension() == ".tmp") ++n;
    return n;
  }

  // The runtime's next answer: a diagnosis citing `quote` from the captured output.
  void answer_quoting(std::string_view quote) { test_support::answer_quoting(models, quote); }
  // The runtime holds its answer until release().
  void hold_answer() { std::ofstream(models.pins.executable + ".hold") << "release 60000"; }
  void release() {
    if (!models.pins.executable.empty()) std::ofstream(models.pins.executable + ".release") << "go";
  }
  // Chat completions the runtime was asked for.
  std::size_t completions_asked() const {
    std::ifstream in(models.pins.executable + ".requests", std::ios::binary);
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    std::size_t n = 0;
    for (auto at = text.find("POST /v1/chat/completions"); at != std::string::npos;
         at = text.find("POST /v1/chat/completions", at + 1))
      ++n;
    return n;
  }

  // The requests the service saw from index `from` on whose path ends with `tail`.
  std::size_t service_requests(std::size_t from, std::string_view tail) const {
    const Value log = s.service->call("GET", "/__control/log", std::nullopt);
    std::size_t n = 0;
    for (std::size_t i = from; i < log.size(); ++i) {
      const std::string url = log[i]["url"];
      if (std::string_view(url).substr(0, url.find('?')).ends_with(tail)) ++n;
    }
    return n;
  }
  std::size_t service_log_size() const {
    return s.service->call("GET", "/__control/log", std::nullopt).size();
  }
  std::size_t consents_recorded() const {
    return s.service->call("GET", "/__control/consents", std::nullopt)["records"].size();
  }
  // The state the service holds for the consent recorded last ("none" without one).
  std::string consent_state() const {
    const Value records = s.service->call("GET", "/__control/consents", std::nullopt)["records"];
    if (records.empty()) return "none";
    return records[records.size() - 1]["state"];
  }
  // The titles of the native dialogs shown so far, in order.
  std::vector<std::string> dialog_titles() const {
    std::vector<std::string> out;
    for (const auto& request : dialogs->requests())
      if (const auto* m = std::get_if<platform::MessageDialogRequest>(&request))
        out.push_back(m->title);
    return out;
  }

  test_support::ModelWorld models;
  terminal_distribution::ScopedRootText roots{R"({"root-1":")" +
                                              test_support::TestKey("root-1").public_hex() + "\"}"};
};

}  // namespace live_test
