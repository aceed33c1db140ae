// The audit commands against the local hosted service: a signed-in test user with this
// machine's device enrolled, trails kept by tests/service/routes/audit_trail.js.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>

#include "audit/terminal_audit.h"
#include "audit/terminal_audit_store.h"
#include "audit/trail_world.h"
#include "desktop/http.h"
#include "identity/identity_service.h"
#include "support/node.h"
#include "support/signer.h"
#include "support/temp_dir.h"

namespace {

namespace ta = terminal_audit;
namespace v = terminal_audit_verify;
using core::json::Value;

// Gives each test its own service, data folder and in-memory credential store, so witnesses and
// used request identities do not carry over between tests. Within a test they do: the calls share
// host, data and keys, and a later run sees what an earlier one recorded.
class AuditCommands : public ::testing::Test {
 protected:
  // Sign-in comes first because enrolment works in the signed-in session. A fatal failure here
  // keeps the test body from running.
  void SetUp() override {
    ASSERT_TRUE(svc.sign_in());
    auto device = terminal_identity::terminal_enroll_device(svc.env(), "main", svc.origin(), svc.scope);
    ASSERT_TRUE(device) << device.error();
  }

  ta::AuditEnv env(std::string_view pins) {
    return {.identity = svc.env(),
            .host = host,
            .data_folder = [p = data.path()]() -> std::optional<std::filesystem::path> { return p; },
            .credentials = keys,
            .pins_text = pins};
  }
  // Keeps the service's pins text in a member, so the text outlives this call even where the
  // returned env holds only a view of it. Another call to env() replaces that member, so an env is
  // made for each command and not kept.
  ta::AuditEnv env() {
    pins_ = audit_world::service_pins_text();
    return env(pins_);
  }

  ta::VerifyArgs args(v::Stream stream = v::Stream::server_intents) {
    return {.window_label = "main", .origin = svc.origin(), .scope = svc.scope, .stream = stream};
  }
  ta::VerifyArgs archive(std::string id, v::Stream stream = v::Stream::server_intents) {
    auto a = args(stream);
    a.archive_mode = true;
    a.request_id = std::move(id);
    return a;
  }

  // Adds this test's tenant and workspace to the body, which must therefore be a JSON object, and
  // sends it to the service's control path. The status is the one thing checked; the answer's
  // bytes are dropped. ASSERT_EQ leaves this helper only, so after a failed call the test is
  // marked failed but its caller goes on.
  void control(std::string_view path, Value body) {
    desktop_http::Request request;
    request.method = "POST";
    request.url = svc.service.base() + "/__control" + std::string(path);
    body["tenant_id"] = svc.scope.tenant_id;
    body["workspace_id"] = svc.scope.workspace_id;
    const std::string text = core::json::write(body);
    request.body = core::SecretBytes(text.begin(), text.end());
    struct Collect : desktop_http::Handler {
      std::uint16_t status = 0;
      desktop_http::Step on_head(const desktop_http::Head& head) override {
        status = head.status;
        return desktop_http::Step::proceed;
      }
      desktop_http::Step on_data(std::span<const std::uint8_t>) override {
        return desktop_http::Step::proceed;
      }
    } collect;
    auto result = http_->perform(request, collect);
    ASSERT_EQ(collect.status, 200) << path;
  }
  void seed(int count) { control("/audit/seed", Value{{"count", count}}); }

  // With `pages` true the service keeps each archive page's answer from now on; with false it
  // sends the kept ones and keeps no more. Returns how many it keeps now.
  std::size_t hold_pages(std::optional<bool> pages = std::nullopt) {
    Value body = Value::object();
    // Left out, the member changes nothing and the call only reports the number held, which is how
    // the polling below watches without releasing a page.
    if (pages) body["pages"] = *pages;
    const Value held = svc.service.call("POST", "/__control/audit/hold", body);
    return held.contains("held") ? held["held"].get<std::size_t>() : 0;
  }
  // Waits until a run has asked for a page the service keeps.
  void wait_for_a_held_page() {
    // Gives up after 6,000 rounds of 10 ms, about 60 seconds, without failing, so that a run that
    // does not ask for a page cannot block the other thread for good.
    for (int i = 0; i < 6000 && hold_pages() == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  test_support::IdentityService svc;
  ta::AuditHost host;
  test_support::TempDir data;
  platform::MemoryCredentialStore keys;
  std::string pins_;
  std::shared_ptr<desktop_http::Client> http_ = desktop_http::Client::create().value();
};

// Pads n to twelve digits: id(20) ends in 000000000020. Equal numbers give the same request
// identity, and an archive run uses an identity up, so new runs need new numbers.
std::string id(int n) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "00000000-0000-4000-8000-%012d", n);
  return buf;
}

// The second call fails for lack of pins but has already used up id(1), so the third is refused
// even though its pins are good. A caller must take a new identity after an archive attempt that
// got this far.
TEST_F(AuditCommands, UnprovisionedPinsStillRetireTheRequestIdentity) {
  EXPECT_EQ(ta::terminal_audit_verify(env("{}"), args()).error(), ta::kNotProvisioned);
  EXPECT_EQ(ta::terminal_audit_verify(env("{}"), archive(id(1))).error(), ta::kNotProvisioned);
  EXPECT_EQ(ta::terminal_audit_verify(env(), archive(id(1))).error(), ta::kRefused);
  ta::RecoverArgs r{.window_label = "main", .origin = svc.origin(), .scope = svc.scope};
  EXPECT_EQ(ta::terminal_audit_recover(env("{}"), r).error(), ta::kNotProvisioned);
}

// An export with a request identity, an archive without one, and a window other than main are
// refused from the arguments, before a run is admitted to host.
TEST_F(AuditCommands, ArgumentChecks) {
  auto a = args();
  a.request_id = id(2);
  EXPECT_EQ(ta::terminal_audit_verify(env(), a).error(), ta::kInvalidVerify);
  auto b = archive(id(2));
  b.request_id.reset();
  EXPECT_EQ(ta::terminal_audit_verify(env(), b).error(), ta::kInvalidVerify);
  auto c = args();
  c.window_label = "other";
  EXPECT_EQ(ta::terminal_audit_verify(env(), c).error(), ta::kInvalidVerify);
  auto d = args();
  d.imported = std::string(8'388'609, ' ');
  EXPECT_EQ(ta::terminal_audit_verify(env(), d).error(), ta::kInvalidVerify);
  EXPECT_EQ(host.size(), 0u);  // nothing admitted
  EXPECT_EQ(ta::terminal_audit_cancel(host, "other", id(4)).error(), ta::kInvalidCancelWindow);
  EXPECT_TRUE(ta::terminal_audit_cancel(host, "main", id(4)));
  ta::RecoverArgs r{.window_label = "main", .origin = svc.origin(), .scope = svc.scope};
  // One character short, 64 in upper case, and one too long, all refused as arguments. Without a
  // token the call gets past that check and reports that there is nothing to recover.
  for (std::string token : {std::string(63, 'a'), std::string(64, 'A'), std::string(65, 'a')}) {
    r.review_token = token;
    EXPECT_EQ(ta::terminal_audit_recover(env(), r).error(), ta::kInvalidRecover);
  }
  r.review_token.reset();
  EXPECT_EQ(ta::terminal_audit_recover(env(), r).error(), terminal_audit_store::kNoRecovery);
  EXPECT_FALSE(std::filesystem::exists(data.path() + "/audit-witness-v1"));
  // The same text is accepted as an archive text (and then has to verify as one).
  auto e = archive(id(3));
  e.imported = std::string(8'388'609, ' ');
  EXPECT_EQ(ta::terminal_audit_verify(env(), e).error(),
            "Audit verification failed: archive_total_or_framing.");

}

// A fetched run records its head as the witness for the next: 5 entries are new at first, then 2
// more make 7, of which 5 are witnessed. The imported run is checked against the witness at 7 but
// records none of its own.
TEST_F(AuditCommands, FetchedExportRecordsAWitnessImportedDoesNot) {
  seed(5);
  auto first = ta::terminal_audit_verify(env(), args());
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ((*first)["verification"]["unwitnessed_entries"], 5);
  ASSERT_TRUE((*first)["witness"].is_object());
  EXPECT_EQ((*first)["execution_retry_authorized"], false);
  seed(2);
  auto second = ta::terminal_audit_verify(env(), args());
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ((*second)["verification"]["independently_witnessed_through"], 5);
  EXPECT_EQ((*second)["verification"]["unwitnessed_entries"], 2);

  auto imported = args();
  imported.imported = *terminal_identity::canonical_limited((*second)["bundle"], 8'388'608);
  auto third = ta::terminal_audit_verify(env(), imported);
  ASSERT_TRUE(third) << third.error();
  EXPECT_TRUE((*third)["witness"].is_null());
  EXPECT_EQ((*third)["verification"]["independently_witnessed_through"], 7);

  // A tampered field: the exact sentence, and the witness stays.
  control("/audit/tamper", Value{{"sequence", 3}, {"field", "received_at"}, {"value", 1}});
  EXPECT_EQ(ta::terminal_audit_verify(env(), args()).error(),
            "Audit verification failed: entry_hash at receipt 3.");
}

// The rotation lengthens the key history behind the 300 entries, so the archive is fetched and
// verified across a change of key. The runbook stream is refused for exports and archives, each
// with its own sentence.
TEST_F(AuditCommands, ArchiveFetchedWithRotationAndRunbookRefused) {
  seed(300);
  control("/audit/rotate", Value::object());
  auto r = ta::terminal_audit_verify(env(), archive(id(10)));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["verification"]["checkpoint"]["sequence"], 300);
  EXPECT_EQ((*r)["request_id"], id(10));
  const auto text = (*r)["archive_text"].get<std::string>();
  EXPECT_EQ((*r)["archive_sha256"], v::text_hash(text));
  // The same archive imported: verified, not recorded.
  auto imported = archive(id(11));
  imported.imported = text;
  auto again = ta::terminal_audit_verify(env(), imported);
  ASSERT_TRUE(again) << again.error();
  EXPECT_TRUE((*again)["witness"].is_null());
  EXPECT_EQ((*again)["verification"]["independently_witnessed_through"], 300);

  EXPECT_EQ(ta::terminal_audit_verify(env(), args(v::Stream::runbook_device_observations)).error(),
            "Invalid audit export request.");
  EXPECT_EQ(ta::terminal_audit_verify(env(), archive(id(12), v::Stream::runbook_device_observations))
                .error(),
            "Invalid audit archive request.");
}

// A cancel while a page of the archive is on its way, answered only after the cancel.
TEST_F(AuditCommands, CancelWhileAPageIsOnItsWay) {
  // 600 entries take five pages of at most 128, so the run is still fetching when the first answer
  // is held.
  seed(600);
  hold_pages(true);
  // The command blocks this thread, so the cancel comes from another one. The order matters: wait
  // until a page is held, cancel, then release it. Releasing first could let the run finish before
  // the cancel.
  std::thread canceller([&] {
    wait_for_a_held_page();
    EXPECT_TRUE(ta::terminal_audit_cancel(host, "main", id(20)));
    hold_pages(false);
  });
  auto r = ta::terminal_audit_verify(env(), archive(id(20)));
  canceller.join();
  EXPECT_EQ(r.error(), ta::kCancelled);
  EXPECT_EQ(host.active(), 0u);
  // Nothing recorded: a later fetched export starts from no witness.
  auto after = ta::terminal_audit_verify(env(), archive(id(21)));
  ASSERT_TRUE(after) << after.error();
  EXPECT_EQ((*after)["verification"]["independently_witnessed_through"], 0);
}

// A sign-out while a page of the archive is on its way, answered only after the sign-out.
TEST_F(AuditCommands, SignOutWhileAPageIsOnItsWay) {
  seed(600);
  hold_pages(true);
  // As with the cancel, the page is released only after the sign-out has returned, so the run
  // meets its late answer with the session already gone.
  std::thread out([&] {
    wait_for_a_held_page();
    EXPECT_TRUE(svc.sign_out());
    hold_pages(false);
  });
  auto r = ta::terminal_audit_verify(env(), archive(id(30)));
  out.join();
  ASSERT_FALSE(r);
  // A page request in flight ends with the client's own sentence; otherwise the next check.
  EXPECT_TRUE(r.error() == ta::kChanged || r.error() == "Account session changed during this request.")
      << r.error();
}

// The device list must contain exactly one active entry that matches this device, its owner and
// its workspace. An answer without a list in devices gives the enrolment sentence; a list without
// one such match gives the membership sentence.
TEST_F(AuditCommands, DeviceListCases) {
  struct Row {
    const char* name;
    std::function<void(Value& answer)> change;
    std::string expected;
  };
  // The service's own list names this device once, active, for the signed-in user.
  auto real = svc.client->terminal_json(svc.origin(), svc.scope_path() + "/devices", std::nullopt);
  ASSERT_TRUE(real) << real.error();
  ASSERT_EQ((*real)["devices"].size(), 1u) << core::json::write(*real);
  // Captures key and value by copy, because the change runs after this helper has returned.
  auto member = [](const char* key, Value value) {
    return [key, value](Value& answer) { answer["devices"][0][key] = value; };
  };
  const std::vector<Row> rows = {
      {"as served", [](Value&) {}, "ok"},
      {"no devices member", [](Value& d) { d = Value::object(); },
       std::string(ta::kEnrollmentUnavailable)},
      {"devices an object", [](Value& d) { d["devices"] = Value::object(); },
       std::string(ta::kEnrollmentUnavailable)},
      {"empty list", [](Value& d) { d["devices"] = Value::array(); }, std::string(ta::kMembership)},
      {"this device twice", [](Value& d) { d["devices"].push_back(d["devices"][0]); },
       std::string(ta::kMembership)},
      {"twice, once revoked",
       [](Value& d) {
         // The added copy would make two matches; once revoked it no longer counts, and one
         // remains.
         d["devices"].push_back(d["devices"][0]);
         d["devices"][1]["status"] = "revoked";
       },
       "ok"},
      {"revoked", member("status", "revoked"), std::string(ta::kMembership)},
      {"another owner", member("owner_id", "u-someone-else"), std::string(ta::kMembership)},
      {"another workspace", member("workspace_id", "elsewhere"), std::string(ta::kMembership)},
      {"another key", member("public_key", std::string(43, 'A')), std::string(ta::kMembership)},
      {"status not a string", member("status", Value::array()), std::string(ta::kMembership)},
  };
  for (const auto& row : rows) {
    Value answer = *real;
    row.change(answer);
    svc.service.script(
        Value{{"method", "GET"}, {"path", svc.scope_path() + "/devices"}},
        Value{{"status", 200},
              {"headers", test_support::LocalService::headers({{"Content-Type", "application/json"}})},
              {"body", core::json::write(answer)}},
        true);
    auto r = ta::terminal_audit_verify(env(), args());
    EXPECT_EQ(r ? std::string("ok") : r.error(), row.expected) << row.name;
  }
}

// A fetched trail as the commands verify it and as audit_verify.js verifies the same trail read
// from the service: the same record, or the same sentence.
TEST_F(AuditCommands, FetchedTrailsAgreeWithTheServiceVerifier) {
  auto trail = [&] {
    return svc.send_control("POST", "/__control/audit/trail",
                            Value{{"tenant_id", svc.scope.tenant_id},
                                  {"workspace_id", svc.scope.workspace_id},
                                  {"stream", "server_intents"}});
  };
  // Sends one request line to the Node verifier and parses its one answer. The pins are parsed
  // first because the request carries them as an object, not as text, and a null witness stands
  // for none. EXPECT_TRUE is used since a fatal assertion cannot leave a function that returns a
  // value.
  auto theirs = [&](const char* op, const std::string& text, const Value& witness) {
    Value request{{"op", op}, {"text", text}, {"pins", *core::json::parse(audit_world::service_pins_text())},
                  {"scope", Value{{"tenant_id", svc.scope.tenant_id},
                                  {"workspace_id", svc.scope.workspace_id}}},
                  {"stream", "server_intents"}, {"witness", witness}};
    auto out = test_support::run_node(test_support::service_script("audit_verify.js"),
                                      core::json::write(request) + "\n");
    EXPECT_TRUE(out) << out.error();
    return out ? *core::json::parse(*out) : Value();
  };
  // Three rotations fall between entries 200 and 201, so the trail has entries on both sides of
  // them.
  seed(200);
  for (int i = 0; i < 3; ++i) control("/audit/rotate", Value::object());
  seed(100);

  auto exported = ta::terminal_audit_verify(env(), args());
  ASSERT_TRUE(exported) << exported.error();
  auto node = theirs("export", trail()["export"].get<std::string>(), nullptr);
  ASSERT_EQ(node["ok"], true) << core::json::write(node);
  EXPECT_TRUE(core::json::equal(node["verified"], (*exported)["verification"]));

  seed(28);
  auto archived = ta::terminal_audit_verify(env(), archive(id(40)));
  ASSERT_TRUE(archived) << archived.error();
  const auto text = trail()["archive"].get<std::string>();
  EXPECT_EQ((*archived)["archive_text"], text);
  // The witness recorded at 300 is passed on, since the archive run was checked against that one.
  // The witness from the archive run itself stands at 328 and would give another count here.
  node = theirs("archive", text, (*exported)["witness"]);
  ASSERT_EQ(node["ok"], true) << core::json::write(node);
  EXPECT_TRUE(core::json::equal(node["verified"], (*archived)["verification"]));
  EXPECT_EQ(node["verified"]["independently_witnessed_through"], 300);

  // A field changed and re-signed, then one changed and left: both refuse with one sentence.
  const Value witness = (*archived)["witness"];
  // The first change is signed again, so the hashes fit and the intent rule has to catch it. The
  // second leaves the old hash in place; its value is 2 because writing 1 again would change
  // nothing.
  for (bool resign : {true, false}) {
    control("/audit/tamper", Value{{"sequence", 7}, {"field", "received_at"},
                                   {"value", resign ? 1 : 2}, {"resign", resign}});
    auto mine = ta::terminal_audit_verify(env(), args());
    ASSERT_FALSE(mine);
    EXPECT_EQ(mine.error(), resign ? "Audit verification failed: intent_binding at receipt 7."
                                   : "Audit verification failed: entry_hash at receipt 7.");
    node = theirs("export", trail()["export"].get<std::string>(), witness);
    EXPECT_EQ(node["error"], mine.error());
    auto mine_archive = ta::terminal_audit_verify(env(), archive(id(resign ? 41 : 42)));
    ASSERT_FALSE(mine_archive);
    node = theirs("archive", trail()["archive"].get<std::string>(), witness);
    EXPECT_EQ(node["error"], mine_archive.error());
  }
}

}  // namespace
