// The Audit panel in the real window against the local service: the session registered from
// the page recorded by the service as a server intent and verified, a fetched export and a
// 65,536-entry archive (8,192 under ThreadSanitizer) verified, a run cancelled, an interrupted
// witness save (left by this test with the witness store and a file layer that stops after
// "pending.json") reviewed and completed, and a tampered trail's sentence shown.

#include <filesystem>

#include "audit/terminal_audit.h"
#include "audit/terminal_audit_store.h"
#include "audit/trail_world.h"
#include "core/file_layer.h"
#include "desktop/desktop_api.h"
#include "desktop/local_service.h"
#include "identity/terminal_identity.h"
#include "platform/app_data.h"
#include "platform/credential_store.h"
#include "shell/build_config.h"
#include "support/keyring.h"
#include "support/signer.h"
#include "page_test.h"
#include "terminal_page.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;
namespace v = terminal_audit_verify;
namespace s = terminal_audit_store;

class AuditPage : public PageTest {
 protected:
  AuditPage() : PageTest("audit-page-") {}

  void TearDown() override {
    PageTest::TearDown();
    if (owner_.empty()) return;
    platform::SecretServiceStore keyring;
    if (auto ns = s::witness_namespace(kOrigin, owner_,
                                       v::Scope{.tenant_id = tenant_, .workspace_id = "w"},
                                       v::Stream::server_intents))
      (void)keyring.remove(platform::CredentialKey{std::string(s::kService), *ns});
  }

  Json control(const std::string& route, Json body) {
    body["tenant_id"] = tenant_;
    body["workspace_id"] = "w";
    return service_.call("POST", "/__control/audit/" + route, body);
  }

  // Verifies from the panel in the given form and returns the outcome.
  Json verify(std::string_view mode, std::chrono::milliseconds wait = 60s) {
    return page_->run("document.getElementById('audit-mode-' + " + Json(mode).dump() +
                          ").checked = true;\n"
                          "return await act('auditVerify', 'audit-verify', " +
                          std::to_string(wait.count()) + ");",
                      wait + 10s);
  }

  // Leaves an interrupted save of `witness` with the application's own store: the keychain mark
  // and "pending.json" are written, the rename over "current.json" fails.
  void interrupt_save(const Json& witness_json) {
    const auto data = platform::application_data_folder(app_id());
    ASSERT_TRUE(data) << data.error();
    const v::Scope scope{.tenant_id = tenant_, .workspace_id = "w"};
    const auto ns = s::witness_namespace(kOrigin, owner_, scope, v::Stream::server_intents);
    ASSERT_TRUE(ns);
    const s::Location where{.service = std::string(s::kService),
                            .account = *ns,
                            .folder = (*data / "audit-witness-v1" / *ns).string(),
                            .scope = scope,
                            .actor_id = owner_,
                            .stream = v::Stream::server_intents};
    auto pins = terminal_audit::pins(audit_world::service_pins_text());
    ASSERT_TRUE(pins) << pins.error();
    core::FaultyFileLayer files;
    files.fail(core::FileCall::rename, 0, EIO);
    auto store = s::WitnessStore::open(
        {.credentials = platform::default_credential_store(), .files = files}, where, *pins);
    ASSERT_TRUE(store) << store.error();
    auto witness = v::Witness::read(witness_json);
    ASSERT_TRUE(witness) << witness.error();
    EXPECT_EQ(store->retain(*witness, *pins).error(), s::kCacheCommit);
    EXPECT_TRUE(std::filesystem::exists(where.folder + "/pending.json"));
  }

  // Kept past the window: the commands read the pins while it is open.
  terminal_audit::ScopedPinsText pins_{audit_world::service_pins_text()};
};

// ThreadSanitizer verifies the archive many times slower; a smaller one still spans many pages.
#if defined(__SANITIZE_THREAD__)
constexpr int kArchiveEntries = 8'192;
#else
constexpr int kArchiveEntries = 65'536;
#endif

TEST_F(AuditPage, VerifyCancelRecoverAndTamperFromThePanel) {
  const Json in = page_->sign_in();
  ASSERT_EQ(in["ok"], true) << in;
  owner_ = in["value"]["id"].get<std::string>();
  ASSERT_EQ(page_->enroll()["ok"], true);
  const Json registered = page_->register_session();
  ASSERT_EQ(registered["ok"], true) << registered;

  // The service recorded the session it registered: the trail holds that one entry, verified
  // and witnessed as the device reads it.
  Json r = verify("export");
  ASSERT_EQ(r["ok"], true) << r;
  EXPECT_EQ(r["value"]["verification"]["checkpoint"]["sequence"], 1);
  const Json source = r["value"]["bundle"]["entries"][0]["receipt"]["source"];
  EXPECT_EQ(source["action"], "session_registered") << source;
  EXPECT_EQ(source["subject_id"], page_->run("return P.state.session.session_id;")) << source;
  EXPECT_EQ(source["actor_id"], owner_);
  const std::string result = page_->run("return text('audit-result');").get<std::string>();
  EXPECT_TRUE(result.starts_with("Verified: 1 entry of server intents matches the checkpoint signed "))
      << result;
  EXPECT_EQ(result.find("recorded none"), std::string::npos) << result;
  page_->run(
      "if (document.documentElement.dataset.area !== 'audit') document.getElementById('nav-audit').click();\n"
      "await until(() => document.documentElement.dataset.area === 'audit');\n"
      "document.getElementById('audit-result').scrollIntoView(); return true;");
  page_->save_screenshot("audit-panel-registered-session.png");

  // A fetched export: verified and witnessed after the entry already seen.
  control("seed", Json{{"count", 5}});
  r = verify("export");
  ASSERT_EQ(r["ok"], true) << r;
  EXPECT_EQ(r["value"]["verification"]["independently_witnessed_through"], 1);
  EXPECT_EQ(r["value"]["verification"]["unwitnessed_entries"], 5);
  EXPECT_TRUE(r["value"]["witness"].is_object());
  EXPECT_EQ(page_->run("return text('audit-status');"), "Verified.");

  // The whole archive, fetched page by page.
  control("seed", Json{{"count", kArchiveEntries - 6}});
  r = verify("archive", 600s);
  ASSERT_EQ(r["ok"], true) << r;
  EXPECT_EQ(r["value"]["verification"]["checkpoint"]["sequence"], kArchiveEntries);
  EXPECT_EQ(r["value"]["verification"]["independently_witnessed_through"], 6);
  const Json witness = r["value"]["witness"];
  ASSERT_TRUE(witness.is_object());

  // A run cancelled while the service holds one of its pages, which it answers only after.
  control("hold", Json{{"pages", true}});
  page_->run(
      "document.getElementById('audit-mode-archive').checked = true;\n"
      "window.verifies = (P.outcomes.auditVerify || { count: 0 }).count;\n"
      "document.getElementById('audit-verify').click();\n"
      "await until(() => P.audit.requestId);\n"
      "return true;");
  EXPECT_TRUE(platform::run_main_loop_until(
      [&] { return control("hold", Json::object())["held"] != 0; }, 30s * kSlower))
      << "no archive page was asked for";
  const Json cancelled = page_->run("return await act('auditCancel', 'audit-cancel');");
  EXPECT_EQ(cancelled["ok"], true) << cancelled;
  control("hold", Json{{"pages", false}});
  r = page_->run(
      "await until(() => P.outcomes.auditVerify.count > window.verifies);\n"
      "return P.outcomes.auditVerify;");
  EXPECT_EQ(r["error"], terminal_audit::kCancelled) << r;

  // An interrupted save of the archive's witness, reviewed and completed from the panel.
  interrupt_save(witness);
  r = verify("export");
  EXPECT_EQ(r["error"], s::kInterrupted) << r;
  r = page_->run("return await act('auditRecoverReview', 'audit-review');");
  ASSERT_EQ(r["ok"], true) << r;
  EXPECT_EQ(r["value"]["recovery"]["sequence"], kArchiveEntries);
  EXPECT_EQ(r["value"]["recovery"]["completed"], false);
  EXPECT_EQ(r["value"]["protected_state_changed"], false);
  r = page_->run("return await act('auditRecoverComplete', 'audit-complete');");
  ASSERT_EQ(r["ok"], true) << r;
  EXPECT_EQ(r["value"]["recovery"]["completed"], true);
  EXPECT_EQ(page_->run("return text('audit-recovery-status');"), "Recovery completed.");

  // A tampered trail: the exact sentence on the panel (the store opens again to get there).
  control("tamper", Json{{"sequence", 3}, {"field", "received_at"}, {"value", 1}});
  r = verify("archive", 600s);
  ASSERT_EQ(r["ok"], false) << r;
  EXPECT_EQ(r["error"], "Audit verification failed: entry_hash at receipt 3.");
  EXPECT_EQ(page_->run("return text('audit-status');"),
            "Audit verification failed: entry_hash at receipt 3.");
  page_->run("document.getElementById('audit-panel').scrollIntoView(); return true;");
  page_->save_screenshot("audit-panel.png");
}

}  // namespace
}  // namespace e2e
