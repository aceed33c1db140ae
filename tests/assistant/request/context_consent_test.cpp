// Provider consent: the dialog text and intent of a draft, the device signature, the re-check
// of a proof against the retained request, the service record's check, and a round trip through
// the local service, which verifies the signature and computes both digests with its own code.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <algorithm>
#include <functional>
#include <iterator>
#include <optional>

#include "terminal/capture/capture_support.h"
#include "assistant/context/context_fixture.h"
#include "assistant/request/request_world.h"
#include "support/keyring.h"
#include "support/temp_dir.h"
#include "terminal/capture/capture_keys.h"
#include "assistant/context/context_documents.h"
#include "core/json.h"
#include "desktop/local_service.h"
#include "identity/terminal_identity.h"
#include "platform/credential_store.h"
#include "support/bridge_sign_in.h"
#include "assistant/context/context_compile.h"
#include "assistant/request/context_provider_consent.h"

namespace terminal {
namespace {

namespace cc = context_provider_consent;
using context_diagnosis_runtime::CancelHandle;
using context_diagnosis_runtime::DiagnosisRuntime;
using context_request_ownership::NativeReviewedRequest;
using context_request_ownership::ReviewTicket;
using core::json::Value;

std::string error_of(const auto& r) { return r ? std::string("ok") : std::string(r.error()); }

constexpr std::uint64_t kNow = 1'704'067'200;

terminal_provider::SelectedProfile router_profile() {
  terminal_provider::Model m{.model_id = "vendor/model",
                             .upstream = "https://upstream.example.com/v1",
                             .capabilities = {.stream = true, .json = true, .tools = false},
                             .router_endpoint_slug = "vendor/region-1"};
  terminal_provider::Profile p{.schema_version = 1,
                               .provider_id = "router",
                               .kind = "openrouter",
                               .label = "Router",
                               .endpoint = std::string(terminal_provider::kRouterBase),
                               .models = {std::move(m)}};
  return {.profile = std::move(p), .registry_generation = 9, .capability = "stream"};
}

using request_world::World;

core::ed25519::KeyPair device_key() { return core::ed25519::KeyPair::generate().value(); }

TEST(ConsentDraft, DialogTextAndIntent) {
  World w;
  auto d = cc::draft(*w.request, kNow);
  ASSERT_TRUE(d) << d.error();
  const auto& wire = w.request->review.wire_request;
  const std::string expected =
      "Acknowledge this exact request?\n\nProvider: local\nModel: qwen2.5:14b-instruct\n"
      "Declared endpoint: http://127.0.0.1:11435/v1\nDeclared upstream: http://127.0.0.1:11435/v1\n"
      "Data class: Restricted\nEvidence sources: 1\nFull request: " +
      std::to_string(wire.body_bytes) + " UTF-8 bytes\nSHA-256: " + wire.body_digest +
      "\n\nRedacted question:\nwhy\nnow?\n\nOnly consent metadata will be recorded. Nothing is "
      "sent to the model. Routing and policy remain unverified. No fallback or redirects are "
      "covered. Consent expires with this local review.";
  EXPECT_EQ(std::string(d->text), expected);
  const Value& intent = d->intent;
  std::vector<std::string> keys;
  for (const auto& [k, v] : intent.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "schema_version", "kind", "tenant_id", "workspace_id", "consent_id",
                      "actor_id", "device_id", "session_id", "review_id", "review_generation",
                      "context_id", "payload_digest", "wire_digest", "wire_bytes",
                      "registry_generation", "capability", "issued_at", "expires_at",
                      "operation"}));
  EXPECT_EQ(intent["expires_at"], kNow + 120);
  EXPECT_EQ(intent["wire_digest"], wire.body_digest);
  EXPECT_EQ(intent["review_generation"], w.request->runtime.generation());
  EXPECT_TRUE(core::is_uuid_v4(intent["consent_id"].get<std::string>()));
  EXPECT_EQ(core::json::write(intent["operation"]),
            R"({"kind":"provider","provider_id":"local","model_id":"qwen2.5:14b-instruct",)"
            R"("endpoint":"http://127.0.0.1:11435/v1","upstream":"http://127.0.0.1:11435/v1",)"
            R"("classification":"restricted","redacted_content_digest":")" +
                w.request->review.payload_digest + R"(","redirects":[],"fallback":false})");

  // A second draft differs only in its consent id.
  auto again = cc::draft(*w.request, kNow).value();
  EXPECT_NE(again.intent["consent_id"], intent["consent_id"]);
  again.intent["consent_id"] = intent["consent_id"];
  EXPECT_TRUE(core::json::equal(again.intent, intent));

  // 0.9 s left is no whole second: expired.
  w.clock->advance(std::chrono::milliseconds(119'100));
  EXPECT_EQ(error_of(cc::draft(*w.request, kNow)), cc::kExpired);
}

TEST(ConsentDraft, RouterPinLine) {
  World w(router_profile());
  auto d = cc::draft(*w.request, kNow);
  ASSERT_TRUE(d) << d.error();
  EXPECT_NE(std::string(d->text).find("Declared upstream: https://upstream.example.com/v1\n"
                                      "Declared router endpoint pin: vendor/region-1\n"
                                      "Data class: Restricted\n"),
            std::string::npos);
}

TEST(ConsentDraft, RefusesAStaleAttempt) {
  World w;
  auto moved = *w.account + 1;
  w.account->store(moved);
  EXPECT_EQ(error_of(cc::draft(*w.request, kNow)), context_diagnosis_runtime::kNotCurrent);
}

TEST(ConsentProof, SignAndMatch) {
  World w;
  const auto key = device_key();
  auto proof = cc::ConsentDraft::sign(cc::draft(*w.request, kNow).value(), key);
  ASSERT_TRUE(proof) << proof.error();
  ASSERT_EQ(proof->signature.size(), 86u);
  const std::string message =
      "orvex-provider-consent-intent-v1\n" +
      terminal_identity::canonical_limited(proof->intent, 65'536).value();
  auto signature = core::base64_decode(proof->signature, core::Base64Variant::kUrlSafeUnpadded);
  ASSERT_TRUE(signature);
  EXPECT_TRUE(core::ed25519::verify(key.public_key(), core::as_bytes(core::secret_string(message)),
                                    *signature));
  EXPECT_EQ(error_of(cc::matches_request(*proof, *w.request)), "ok");

  struct Case {
    const char* name;
    std::function<void(cc::ConsentProof&)> change;
    std::string_view sentence;
  };
  const Case cases[] = {
      {"87-character signature", [](auto& p) { p.signature += "A"; }, cc::kDiffers},
      {"no window", [](auto& p) { p.intent["expires_at"] = kNow; }, cc::kOriginalInvalid},
      {"121 s", [](auto& p) { p.intent["expires_at"] = kNow + 121; }, cc::kOriginalInvalid},
      {"shorter window", [](auto& p) { p.intent["expires_at"] = kNow + 60; }, "ok"},
      {"issued_at text", [](auto& p) { p.intent["issued_at"] = "now"; }, cc::kTimestampInvalid},
      {"negative expiry", [](auto& p) { p.intent["expires_at"] = -1; }, cc::kExpiryInvalid},
      {"consent id not a UUID", [](auto& p) { p.intent["consent_id"] = "x"; },
       cc::kOriginalInvalid},
      {"wire bytes", [](auto& p) { p.intent["wire_bytes"] = 1; }, cc::kDiffers},
      {"operation redirect",
       [](auto& p) { p.intent["operation"]["redirects"].push_back("https://x.example/"); },
       cc::kDiffers},
      {"review generation as float", [](auto& p) {
         p.intent["review_generation"] = static_cast<double>(p.intent["review_generation"].template get<std::uint64_t>());
       }, cc::kDiffers},
  };
  for (const auto& c : cases) {
    auto p = *proof;
    c.change(p);
    EXPECT_EQ(error_of(cc::matches_request(p, *w.request)), c.sentence) << c.name;
  }
}

Value record_for(const cc::ConsentProof& proof, std::string state = "recorded",
                 Value closed = nullptr) {
  return request_world::consent_record(proof, kNow + 1, std::move(state), std::move(closed));
}

TEST(ConsentOutcome, CheckedRecordTable) {
  World w;
  const auto proof =
      cc::ConsentDraft::sign(cc::draft(*w.request, kNow).value(), device_key()).value();
  const ReviewTicket ticket = w.ticket();
  struct Case {
    const char* name;
    Value reply;
    std::string_view sentence;
  };
  auto with = [&](std::function<void(Value&)> change, std::string state = "recorded",
                  Value closed = nullptr) {
    Value r = record_for(proof, std::move(state), std::move(closed));
    change(r["consent"]);
    return r;
  };
  auto same = [](Value&) {};
  const Case cases[] = {
      {"recorded", record_for(proof), "ok"},
      {"expired", record_for(proof, "expired"), "ok"},
      {"stale", record_for(proof, "stale"), "ok"},
      {"consumed", record_for(proof, "consumed", kNow + 1), "ok"},
      {"revoked later", record_for(proof, "revoked", kNow + 30), "ok"},
      {"consumed without close", record_for(proof, "consumed"), cc::kLifecycle},
      {"revoked before record", record_for(proof, "revoked", kNow), cc::kLifecycle},
      {"recorded with close", record_for(proof, "recorded", kNow + 2), cc::kLifecycle},
      {"unknown state", record_for(proof, "paused"), cc::kLifecycle},
      {"state number", with([](Value& c) { c["state"] = 5; }), cc::kStateInvalid},
      {"recorded at expiry", with([](Value& c) { c["recorded_at"] = kNow + 120; }),
       cc::kLifecycle},
      {"recorded before issue", with([](Value& c) { c["recorded_at"] = kNow - 1; }),
       cc::kLifecycle},
      {"recorded at 2^53",
       with([](Value& c) { c["recorded_at"] = 9'007'199'254'740'992ull; }),
       cc::kTimestampInvalid},
      {"ninth key", with([](Value& c) { c["note"] = 1; }), cc::kOutcomeDiffers},
      {"egress", with([](Value& c) { c["egress_authorized"] = true; }), cc::kOutcomeDiffers},
      {"intent digest", with([](Value& c) { c["intent_digest"] = std::string(64, '0'); }),
       cc::kOutcomeDiffers},
      {"other intent", with([](Value& c) { c["intent"]["wire_bytes"] = 2; }),
       cc::kOutcomeDiffers},
      {"intent reordered", with([&](Value& c) {
         Value reversed = Value::object();
         for (auto it = proof.intent.rbegin(); it != proof.intent.rend(); ++it)
           reversed[it.key()] = it.value();
         c["intent"] = reversed;
       }),
       "ok"},
      {"two keys", Value{{"consent", record_for(proof)["consent"]}, {"x", 1}},
       cc::kOutcomeInvalid},
      {"not an object", Value::array(), cc::kOutcomeInvalid},
      {"unchanged", with(same), "ok"},
  };
  for (const auto& c : cases) {
    auto outcome = cc::checked_outcome(ticket, proof, c.reply);
    EXPECT_EQ(error_of(outcome), c.sentence) << c.name;
  }
  ReviewTicket other = ticket;
  other.generation += 1;
  EXPECT_EQ(error_of(cc::checked_outcome(other, proof, record_for(proof))), cc::kOutcomeDiffers);

  auto outcome = cc::checked_outcome(ticket, proof, record_for(proof)).value().to_json();
  EXPECT_EQ(core::json::write(outcome),
            R"({"review_id":")" + ticket.review_id + R"(","generation":)" +
                std::to_string(ticket.generation) + R"(,"state":"recorded","consent_id":")" +
                proof.intent["consent_id"].get<std::string>() + R"(","expires_at":)" +
                std::to_string(kNow + 120) +
                R"(,"egress_authorized":false,"upstream_verified":false})");
  auto declined = cc::ConsentOutcome::local(ticket, "cancelled", nullptr).to_json();
  EXPECT_EQ(declined["consent_id"], nullptr);
  EXPECT_EQ(declined["expires_at"], nullptr);
}

TEST(ConsentService, RoundTripThroughTheLocalService) {
  test_support::LocalService service;
  platform::MemoryCredentialStore sessions;
  auto client = service.client(sessions);
  ASSERT_TRUE(test_support::sign_in(*client));
  const std::string origin = "http://localhost:8787";

  World w;
  const auto key = device_key();
  const Binding b = context_fixture::binding();
  service.call("POST", "/__control/consents",
               Value{{"keys", {{b.device_id, terminal_identity::public_key_text(key)}}},
                     {"now", kNow + 1}});
  const std::string route =
      terminal_identity::Scope{b.tenant_id, b.workspace_id}.path().value() + "/providers/consents";

  const auto proof = cc::ConsentDraft::sign(cc::draft(*w.request, kNow).value(), key).value();
  auto reply = client->terminal_provider_consent(origin, route, proof.to_json());
  ASSERT_TRUE(reply) << reply.error();
  auto outcome = cc::checked_outcome(w.ticket(), proof, *reply);
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(outcome->state, "recorded");
  EXPECT_EQ(outcome->expires_at, kNow + 120);
  auto checks = service.call("GET", "/__control/consents", std::nullopt)["checks"];
  ASSERT_EQ(checks.size(), 1u);
  EXPECT_EQ(checks[0]["ok"], true);

  // Another device key: the service refuses the signature.
  const auto stranger =
      cc::ConsentDraft::sign(cc::draft(*w.request, kNow).value(), device_key()).value();
  EXPECT_FALSE(client->terminal_provider_consent(origin, route, stranger.to_json()));

  // A record that claims consumption without a close time fails the lifecycle check.
  service.call("POST", "/__control/consents", Value{{"next", {{"state", "consumed"}}}});
  auto consumed = client->terminal_provider_consent(origin, route, proof.to_json());
  ASSERT_TRUE(consumed) << consumed.error();
  EXPECT_EQ(error_of(cc::checked_outcome(w.ticket(), proof, *consumed)), cc::kLifecycle);

  // Revocation closes the record.
  const std::string id = proof.intent["consent_id"];
  auto revoked =
      client->terminal_provider_consent(origin, route + "/" + id + "/revoke", proof.to_json());
  ASSERT_TRUE(revoked) << revoked.error();
  auto closed = cc::checked_outcome(w.ticket(), proof, *revoked);
  ASSERT_TRUE(closed) << closed.error();
  EXPECT_EQ(closed->state, "revoked");
}

// ---- The re-check against the real stores ----------------------------------------------

// A retained request over a recording range and a pinned document, both sealed in their real
// stores under a workspace key kept in the session's Secret Service, as the application keeps
// them.
struct StoredRequest {
  test_support::TempDir dir;
  std::string app;
  // The caller in the recording's scope.
  Binding binding = [] {
    const auto scope = capture_test::binding();
    return Binding{.origin = scope.origin,
                   .tenant_id = scope.tenant_id,
                   .workspace_id = scope.workspace_id,
                   .owner_id = scope.owner_id,
                   .device_id = "device-1",
                   .session_id = scope.session_id,
                   .generation = 1};
  }();
  platform::SecretServiceStore keyring;
  core::SecretBytes key;
  std::string document_id;
  std::shared_ptr<core::FakeClock> clock = std::make_shared<core::FakeClock>();
  std::optional<context_diagnosis_runtime::CancelHandle> cancel;
  std::optional<NativeReviewedRequest> request;

  explicit StoredRequest(std::string app_id) : app(std::move(app_id)) {
    auto loaded = capture_keys::load_workspace_key(app, capture_keys::scope_names(binding), keys(),
                                                   capture_keys::Create::yes, keyring);
    EXPECT_TRUE(loaded) << (loaded ? "" : loaded.error());
    if (!loaded) return;
    key = std::move(*loaded);
    std::filesystem::create_directories(recordings());
    ::chmod(recordings().c_str(), 0700);
    capture_test::write_recording(recordings(), capture_test::binding(), key,
                                  {{capture_test::RecordKind::output, "disk full on /var\n"},
                                   {capture_test::RecordKind::output, "df -h shows 100%\n"}});
    const std::string file = dir / "notes.txt";
    std::ofstream(file) << "check the log rotation\nthen the journal size\n";
    auto document = context_documents::read_selected_file(file, binding, DocumentKind::file);
    EXPECT_TRUE(document) << (document ? "" : document.error());
    if (!document) return;
    document_id = document->document_id;
    EXPECT_TRUE(context_documents::save_checked(documents(), binding, key, *document,
                                                [] { return true; }));

    const ContextRequest sources{
        {{SourceSelection{std::string(capture_test::kRecording), 1, 2, false}},
         {DocumentSelection{document_id, 1, 2}}},
        1'048'576,
        1'000'000};
    auto compiled = context::compile_with_store(store(), sources);
    EXPECT_TRUE(compiled) << (compiled ? "" : compiled.error());
    if (!compiled) return;
    EXPECT_EQ(compiled->items.size(), 2u);
    auto preview = context::prepare_with_store(store(), *compiled, context_fixture::profile());
    EXPECT_TRUE(preview) << (preview ? "" : preview.error());
    if (!preview) return;
    auto review =
        context_inference::review(binding, *preview, context_fixture::profile(), "why is it full?");
    EXPECT_TRUE(review) << (review ? "" : review.error());
    if (!review) return;
    auto started = context_diagnosis_runtime::DiagnosisRuntime::start(
        binding, std::make_shared<std::atomic<std::uint64_t>>(binding.generation),
        review->review_id, std::chrono::seconds(120), clock);
    EXPECT_TRUE(started) << (started ? "" : started.error());
    if (!started) return;
    cancel.emplace(std::move(started->second));
    request.emplace(NativeReviewedRequest{std::move(*preview), std::move(*review),
                                          std::move(started->first)});
  }
  ~StoredRequest() { (void)keyring.remove(key_item()); }

  std::string keys() const { return dir / "terminal-keys"; }
  std::string recordings() const { return dir / "terminal-recordings"; }
  std::string documents() const { return dir / "terminal-context-documents"; }
  std::string recording_file() const {
    return recordings() + "/" + std::string(capture_test::kRecording) + ".orec";
  }
  std::string document_file() const {
    for (const auto& e : std::filesystem::directory_iterator(documents()))
      if (e.path().filename().string().starts_with(document_id)) return e.path();
    return {};
  }
  platform::CredentialKey key_item() const {
    return {app + std::string(capture_keys::kServiceSuffix),
            capture_keys::account(capture_keys::scope_names(binding)).value()};
  }
  // The workspace key as the application reads it before every use.
  core::SecretBytes current_key() {
    auto loaded = capture_keys::load_workspace_key(app, capture_keys::scope_names(binding), keys(),
                                                   capture_keys::Create::no, keyring);
    return loaded ? std::move(*loaded) : core::SecretBytes{};
  }
  context::StoreContext store() const {
    return {recordings(), documents(), dir / "terminal-contexts", binding, key, nullptr};
  }
  std::string recheck() {
    key = current_key();
    return error_of(cc::recheck_with_store(store(), *request));
  }
};

std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}
void write_all(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// The verdict follows the stores: each change below turns an accepted re-check into a refusal
// (a source that reads back differently or not at all, or a store that fails its own check, with
// that store's sentence), and undoing it, where it can be undone, brings the acceptance back.
TEST(ConsentRecheck, VerdictFollowsTheRealStores) {
  REQUIRE_KEYRING();
  struct Case {
    std::string name;
    std::function<std::function<void()>(StoredRequest&)> change;  // returns the undo, if any
    std::vector<std::string_view> sentences;  // any one of them
  };
  const Case cases[] = {
      {"document unpinned",
       [](StoredRequest& w) -> std::function<void()> {
         std::filesystem::remove(w.document_file());
         return nullptr;
       },
       {cc::kSourceUnavailable}},
      {"document bit flipped",
       [](StoredRequest& w) -> std::function<void()> {
         const std::string path = w.document_file();
         const std::string before = read_all(path);
         std::string after = before;
         after[after.size() / 2] = static_cast<char>(after[after.size() / 2] ^ 0x01);
         write_all(path, after);
         return [path, before] { write_all(path, before); };
       },
       {"Pinned document locked or integrity check failed."}},
      {"recording replaced with other output",
       [](StoredRequest& w) -> std::function<void()> {
         // Written elsewhere (the folder's storage records refuse a second recording of the
         // same id) and renamed over it.
         const std::string saved = read_all(w.recording_file());
         const std::string elsewhere = w.dir / "elsewhere";
         std::filesystem::create_directories(elsewhere);
         ::chmod(elsewhere.c_str(), 0700);
         const std::string written = capture_test::write_recording(
             elsewhere, capture_test::binding(), w.key,
             {{capture_test::RecordKind::output, "disk fine on /var\n"},
              {capture_test::RecordKind::output, "df -h shows 100%\n"}});
         std::filesystem::rename(written, w.recording_file());
         return [&w, saved] { write_all(w.recording_file(), saved); };
       },
       {cc::kSourceUnavailable}},
      {"recording bit flipped",
       [](StoredRequest& w) -> std::function<void()> {
         const std::string before = read_all(w.recording_file());
         std::string after = before;
         after[after.size() - 8] = static_cast<char>(after[after.size() - 8] ^ 0x01);
         write_all(w.recording_file(), after);
         return [&w, before] { write_all(w.recording_file(), before); };
       },
       // Where the flipped bit lands depends on the recording's random parts: a record that
       // fails authentication, or a frame that no longer reads as one.
       {"Recording authentication failed.", "Recording event invalid."}},
      {"workspace key replaced in the keyring",
       [](StoredRequest& w) -> std::function<void()> {
         const core::SecretBytes old = w.current_key();
         const auto fresh = core::random_secret(capture_keys::kKeyBytes).value();
         EXPECT_TRUE(w.keyring.set(w.key_item(), fresh));
         return [&w, old] { EXPECT_TRUE(w.keyring.set(w.key_item(), old)); };
       },
       {"Recording key authentication failed."}},
  };
  int n = 0;
  for (const auto& c : cases) {
    StoredRequest w("quillspan.test." + std::to_string(::getpid()) + ".recheck." +
                    std::to_string(n++));
    ASSERT_TRUE(w.request.has_value()) << c.name;
    ASSERT_EQ(w.recheck(), "ok") << c.name;
    const auto undo = c.change(w);
    const std::string verdict = w.recheck();
    EXPECT_NE(std::ranges::find(c.sentences, verdict), c.sentences.end())
        << c.name << ": " << verdict;
    if (undo) {
      undo();
      EXPECT_EQ(w.recheck(), "ok") << c.name << " undone";
    }
  }
}

}  // namespace
}  // namespace terminal
