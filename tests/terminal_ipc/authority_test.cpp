// The terminal authority checks against the local hosted service: a signed-in account with an
// enrolled device and a registered session; service answers changed one at a time; and the
// read authority's fallback to the remembered binding, which only a service that cannot be
// reached at all may trigger.
#include "terminal_ipc/authority.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "core/base64.h"
#include "terminal_ipc/ipc_service.h"

namespace {

using terminal::ipc::KeyMode;
using terminal::ipc::SessionReference;
using test_support::IpcService;
using Json = core::json::Value;

// Keeps only the refusal text of a result. Tests that depend on the binding, on `writable` or on
// `local_offline` look at the result itself.
template <class T>
std::string verdict(const core::Result<T>& r) {
  return r ? std::string("ok") : r.error();
}

// Supplies a state in which the authority check succeeds, so that a test has to spoil only what it
// is about. GoogleTest builds a new fixture for each test, so a sign-out, a stopped service or a
// remembered binding does not carry over.
class AuthorityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The sign-in comes first because the metadata reads further down need it: a signed-out
    // account gets a 401. A failed assertion in SetUp also keeps the test body from running.
    ASSERT_TRUE(s.sign_in());
    reference = s.registered_reference();
    ASSERT_FALSE(reference.session_id.empty());
    // The three metadata reads hang off this path: the path itself gives the workspace, and the
    // suffixes `/devices` and `/sessions` give the lists.
    path = s.scope.path().value();
    // The service's real answers, which the cases below change one member at a time.
    workspace = s.client->terminal_json(s.origin(), path, std::nullopt).value();
    devices = s.client->terminal_json(s.origin(), path + "/devices", std::nullopt).value();
    sessions = s.client->terminal_json(s.origin(), path + "/sessions", std::nullopt).value();
  }

  // The next answer to GET `route` under the scope path is `body`.
  void answer_once(const std::string& route, const std::string& body) {
    s.script({{"method", "GET"}, {"path", path + route}}, {{"body", body}}, true);
  }

  IpcService s;
  SessionReference reference;
  std::string path;
  Json workspace;
  Json devices;
  Json sessions;
};

// A service that goes silent during the reads holds the call only until its cancel flag rises.
TEST_F(AuthorityTest, ACancelEndsASilentReadAtOnce) {
  // Silences one of the three reads per round, so the cancel is shown to work at each stage of the
  // check and not just at the first request.
  for (const std::string route : {"", "/devices", "/sessions"}) {
    SCOPED_TRACE(route);
    // The delay of 60 seconds is far above the 15 seconds allowed below, so a call that simply
    // waited for the answer would fail the time check.
    s.script({{"method", "GET"}, {"path", path + route}}, {{"head_delay_ms", 60'000}}, true);
    // Taken before the call because SetUp has already read the same routes; only a rise above this
    // number means that the request under test has arrived.
    const std::size_t before = s.count(path + route);
    core::CancelFlag cancel;
    auto context = s.context();
    // The context holds a pointer to the local flag, so the flag has to outlive the call as well
    // as the thread that raises it.
    context.identity.cancel = &cancel;
    const auto started = std::chrono::steady_clock::now();
    // Waits until the service has seen the request, so the cancel lands during the silent read and
    // not before it. The wait is limited to 1000 rounds of 10 ms, about 10 seconds, after which
    // the flag is raised anyway and the call cannot hang.
    std::thread canceller([&] {
      for (int i = 0; i < 1000 && s.count(path + route) == before; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      cancel.raise();
    });
    const auto got = terminal::ipc::authority_mode(context, reference, KeyMode::local);
    // Must come before the end of the round: the thread refers to `before` and `cancel`, and
    // destroying a thread that is still joinable ends the program.
    canceller.join();
    EXPECT_EQ(verdict(got), "Unable to reach the API: the request was cancelled");
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(15));
  }
}

TEST_F(AuthorityTest, RegisteredSessionGivesTheBindingAndRemembersIt) {
  // Read before the check, so the binding is compared with the generation the account had when the
  // check began.
  const std::uint64_t generation = s.client->account_generation();
  auto got = terminal::ipc::authority_mode(s.context(), reference, KeyMode::local);
  ASSERT_TRUE(got) << got.error();
  EXPECT_TRUE(got->writable);
  const terminal::Binding& b = got->binding;
  EXPECT_EQ(b.origin, reference.origin);
  EXPECT_EQ(b.tenant_id, "t1");
  EXPECT_EQ(b.workspace_id, "w1");
  EXPECT_EQ(b.owner_id, "u-ada");
  EXPECT_EQ(b.device_id, reference.device_id);
  EXPECT_EQ(b.session_id, reference.session_id);
  EXPECT_EQ(b.generation, generation);
  // The three reads, each once, after "/api/auth/me".
  EXPECT_EQ(s.count(path), 2u);  // the fixture's own read, then the check's
  // Looks the binding up by its identities alone, with no context passed in, which shows that the
  // successful check stored it. The comparison covers the whole binding, generation included.
  auto remembered = s.authorities->local_recording_authority(b.origin, b.tenant_id, b.workspace_id,
                                                             b.device_id, b.session_id);
  ASSERT_TRUE(remembered) << remembered.error();
  EXPECT_EQ(*remembered, b);

  // The check for an existing key gives the same binding as the local mode once the key is there.
  auto existing = terminal::ipc::authority_existing(s.context(), reference);
  ASSERT_TRUE(existing) << existing.error();
  EXPECT_EQ(existing->binding, b);
}

TEST_F(AuthorityTest, ServiceAnswersDecide) {
  // Each case changes one reply; the others stay the service's own.
  using Change = std::function<void(Json & workspace, Json & devices, Json & sessions)>;
  // A change receives copies of all three answers, so a row can spoil any of them and leave the
  // rest alone.
  struct Case {
    std::string name;
    Change change;
    std::string expected;  // "writable", "read-only" or a sentence
  };
  const std::string mismatch(terminal::ipc::kBindingMismatch);
  // The same key bytes in another spelling: the unpadded URL-safe text is decoded and encoded
  // again as padded standard Base64. The row that uses it expects a mismatch, so the key is
  // compared as text and not as decoded bytes.
  const std::string padded_key = [&] {
    const std::string key = devices["devices"][0]["public_key"];
    auto raw = core::base64_decode(key, core::Base64Variant::kUrlSafeUnpadded).value();
    return core::base64_encode(raw, core::Base64Variant::kStandard);
  }();
  // Three outcomes are kept apart. An entry that cannot be found gives the device or session
  // "unavailable" sentence; an entry that is found but has a wrong property gives the mismatch.
  // The role only decides about writing: a role that is unknown, absent, not text or differently
  // capitalised still grants read-only access.
  const Case cases[] = {
      {"unchanged", [](Json&, Json&, Json&) {}, "writable"},
      {"requester", [](Json& w, Json&, Json&) { w["workspace"]["role"] = "requester"; },
       "writable"},
      {"viewer", [](Json& w, Json&, Json&) { w["workspace"]["role"] = "viewer"; }, "read-only"},
      {"capital Owner", [](Json& w, Json&, Json&) { w["workspace"]["role"] = "Owner"; },
       "read-only"},
      {"no role", [](Json& w, Json&, Json&) { w["workspace"].erase("role"); }, "read-only"},
      {"role not text", [](Json& w, Json&, Json&) { w["workspace"]["role"] = 1; }, "read-only"},
      {"no workspace", [](Json& w, Json&, Json&) { w.erase("workspace"); }, mismatch},
      {"workspace of another tenant",
       [](Json& w, Json&, Json&) { w["workspace"]["tenant_id"] = "t2"; }, mismatch},
      {"workspace version as text",
       [](Json& w, Json&, Json&) { w["workspace"]["schema_version"] = "1"; }, mismatch},
      {"workspace version 2", [](Json& w, Json&, Json&) { w["workspace"]["schema_version"] = 2; },
       mismatch},
      {"no device list", [](Json&, Json& d, Json&) { d.erase("devices"); },
       std::string(terminal::ipc::kDeviceUnavailable)},
      {"empty device list", [](Json&, Json& d, Json&) { d["devices"] = Json::array(); },
       std::string(terminal::ipc::kDeviceUnavailable)},
      {"other device only",
       [](Json&, Json& d, Json&) { d["devices"][0]["device_id"] = "someone-else"; },
       std::string(terminal::ipc::kDeviceUnavailable)},
      {"device revoked", [](Json&, Json& d, Json&) { d["devices"][0]["status"] = "revoked"; },
       mismatch},
      {"device of another owner",
       [](Json&, Json& d, Json&) { d["devices"][0]["owner_id"] = "u-bob"; }, mismatch},
      {"device key padded standard Base64",
       [&](Json&, Json& d, Json&) { d["devices"][0]["public_key"] = padded_key; }, mismatch},
      {"first of two entries decides",
       [](Json&, Json& d, Json&) {
         // The revoked copy goes in front and the good entry moves to index 1. A search that went
         // on past the first match would find the good one and wrongly succeed.
         Json revoked = d["devices"][0];
         revoked["status"] = "revoked";
         d["devices"].insert(d["devices"].begin(), revoked);
       },
       mismatch},
      {"no session list", [](Json&, Json&, Json& x) { x = Json::object(); },
       std::string(terminal::ipc::kSessionUnavailable)},
      {"session pending", [](Json&, Json&, Json& x) { x["sessions"][0]["state"] = "pending"; },
       mismatch},
      {"session on another device",
       [](Json&, Json&, Json& x) {
         x["sessions"][0]["device_id"] = "7a7a7a7a-1f1d-4a53-9a55-0c4a2d0f8e11";
       },
       mismatch},
      {"session of another owner",
       [](Json&, Json&, Json& x) { x["sessions"][0]["owner_id"] = "u-bob"; }, mismatch},
      {"session outside the scope",
       [](Json&, Json&, Json& x) { x["sessions"][0]["workspace_id"] = "w2"; }, mismatch},
  };
  for (const auto& c : cases) {
    // Copied anew for each row, so that a change made by one row does not leak into the next.
    Json w = workspace, d = devices, x = sessions;
    // Only this test's session in the list, so index 0 is it.
    ASSERT_EQ(x["sessions"].size(), 1u);
    c.change(w, d, x);
    answer_once("", core::json::write(w));
    answer_once("/devices", core::json::write(d));
    answer_once("/sessions", core::json::write(x));
    auto got = terminal::ipc::authority_mode(s.context(), reference, KeyMode::local);
    // Joins success, the writable flag and the error text into one word or sentence, to match the
    // single expected column.
    const std::string outcome = got ? (got->writable ? "writable" : "read-only") : got.error();
    EXPECT_EQ(outcome, c.expected) << c.name;
  }
}

// Both spellings equal 1 as numbers but parse as floating point, and the check accepts only the
// integer 1.
TEST_F(AuthorityTest, NumberKindsOfTheSchemaVersionAreExact) {
  // 1.0 cannot be written from a parsed value; the reply text carries it.
  for (const char* version : {"1.0", "1e0"}) {
    // The tenant, workspace and role are all good, which leaves the version as the only cause of a
    // mismatch. The body is joined as text so that the spelling of the number survives.
    answer_once("", R"({"workspace":{"schema_version":)" + std::string(version) +
                        R"(,"tenant_id":"t1","workspace_id":"w1","role":"owner"}})");
    EXPECT_EQ(verdict(terminal::ipc::authority_mode(s.context(), reference, KeyMode::local)),
              terminal::ipc::kBindingMismatch)
        << version;
  }
}

TEST_F(AuthorityTest, IdentitiesAreComparedByteForByte) {
  SessionReference upper = reference;
  // An upper-case UUID is still well formed, so it passes the local validation. It is the search
  // in the session list that fails, because the text differs from the registered id.
  for (char& c : upper.session_id) c = static_cast<char>(std::toupper(c));
  EXPECT_EQ(verdict(terminal::ipc::authority_mode(s.context(), upper, KeyMode::local)),
            terminal::ipc::kSessionUnavailable);
  SessionReference bad = reference;
  // An empty id does not get as far as a lookup; the answer is the local validation's sentence and
  // not the one for an unavailable device.
  bad.device_id = "";
  EXPECT_EQ(verdict(terminal::ipc::authority_mode(s.context(), bad, KeyMode::local)),
            "Invalid device identity.");
}

TEST_F(AuthorityTest, ServiceRefusalsPassThroughUnchanged) {
  // Only the device list is refused, so the workspace read before it succeeds. The status appears
  // in the sentence, which lets a caller tell 403 from 401.
  s.script({{"method", "GET"}, {"path", path + "/devices"}}, {{"status", 403}, {"body", "{}"}},
           true);
  EXPECT_EQ(verdict(terminal::ipc::authority_mode(s.context(), reference, KeyMode::local)),
            "Terminal metadata request denied (403).");
  // The scripted 403 has been used up by now, so this 401 is the service's own answer to an
  // account that is signed out.
  ASSERT_TRUE(s.sign_out());
  EXPECT_EQ(verdict(terminal::ipc::authority_mode(s.context(), reference, KeyMode::local)),
            "Terminal metadata request denied (401).");
}

TEST_F(AuthorityTest, ExistingModeNeverCreatesAKey) {
  // The fixture has not used this scope, so no device key exists for it yet.
  const terminal_identity::Scope fresh{.tenant_id = "t9", .workspace_id = "w9"};
  SessionReference other = reference;
  other.scope = fresh;
  const std::size_t keys_before = s.keys.size();
  // Has to run before the local mode, which adds a key for this scope; after that the key would no
  // longer be missing.
  EXPECT_EQ(verdict(terminal::ipc::authority_existing(s.context(), other)),
            terminal_identity::kDeviceKeyUnavailable);
  EXPECT_EQ(s.keys.size(), keys_before);
  // The local mode creates it, then finds no device enrolled with it.
  EXPECT_EQ(verdict(terminal::ipc::authority_mode(s.context(), other, KeyMode::local)),
            terminal::ipc::kDeviceUnavailable);
  EXPECT_EQ(s.keys.size(), keys_before + 1);
}

TEST_F(AuthorityTest, AccountChangeIsNeverRemembered) {
  // The account moves while the session list is read: the check fails, nothing is kept.
  ASSERT_TRUE(terminal::ipc::authority_mode(s.context(), reference, KeyMode::local));
  // The check above has already stored a binding for this session. The 401 on the last read
  // therefore tests more than a failed check: what was remembered earlier must stop being usable
  // too.
  s.script({{"method", "GET"}, {"path", path + "/sessions"}}, {{"status", 401}, {"body", "{}"}},
           true);
  EXPECT_EQ(verdict(terminal::ipc::authority_mode(s.context(), reference, KeyMode::local)),
            "Terminal metadata request denied (401).");
  // Asks for the very binding that the first check stored. The refusal blames the sign-in and not
  // a missing record.
  EXPECT_EQ(verdict(s.authorities->local_recording_authority(
                reference.origin, "t1", "w1", reference.device_id, reference.session_id)),
            "Offline recording access requires the signed-in local session.");
}

TEST_F(AuthorityTest, ReadAuthorityOnline) {
  auto got = terminal::ipc::local_read_authority(s.context(), reference);
  ASSERT_TRUE(got) << got.error();
  // The flag tells the caller whether the service confirmed the access just now or whether it
  // rests on a remembered binding.
  EXPECT_FALSE(got->local_offline);
  EXPECT_EQ(got->binding.session_id, reference.session_id);
}

TEST_F(AuthorityTest, ReadAuthorityNeverFallsBackOnAnAnswer) {
  // Stores a binding first, so a fallback would have something to return. Without it the refusals
  // below would prove nothing about the fallback.
  ASSERT_TRUE(terminal::ipc::authority_mode(s.context(), reference, KeyMode::local));
  // A refusal, an answer that is no JSON, and an answer whose body breaks off: the service
  // answered each time, so its verdict stands.
  s.script({{"path", path}}, {{"status", 503}, {"body", "{}"}}, true);
  EXPECT_EQ(verdict(terminal::ipc::local_read_authority(s.context(), reference)),
            "Terminal metadata request denied (503).");
  s.script({{"path", path}}, {{"body", "<html>"}}, true);
  EXPECT_EQ(verdict(terminal::ipc::local_read_authority(s.context(), reference)),
            "Invalid terminal metadata response.");
  // The header promises 100 bytes, but the body is only 13 bytes long and is cut off on top of
  // that, so the failure comes after the answer has begun.
  s.script({{"path", path}},
           {{"headers", test_support::LocalService::headers({{"Content-Length", "100"}})},
            {"body", R"({"workspace":)"},
            {"break_after", 5}},
           true);
  const auto broken = terminal::ipc::local_read_authority(s.context(), reference);
  ASSERT_FALSE(broken);
  // Only the start is compared. It says "read" where a cancelled request says "reach", and that
  // difference separates a broken answer from a service that gave none.
  EXPECT_TRUE(broken.error().starts_with("Unable to read the API response: ")) << broken.error();
}

TEST_F(AuthorityTest, ReadAuthorityFallsBackWhenTheServiceIsUnreachable) {
  // Must run while the service is still up, as this is the check that stores the binding used
  // offline below.
  const auto online = terminal::ipc::authority_mode(s.context(), reference, KeyMode::local);
  ASSERT_TRUE(online) << online.error();
  // Registered with the service but never passed through a check, so it shows that registration
  // alone gives no offline access.
  const SessionReference never_checked = s.registered_reference();
  s.stop_service();

  auto offline = terminal::ipc::local_read_authority(s.context(), reference);
  ASSERT_TRUE(offline) << offline.error();
  EXPECT_TRUE(offline->local_offline);
  // The remembered binding is identical to the one granted online, so offline readers work with
  // the same identities and generation.
  EXPECT_EQ(offline->binding, online->binding);
  // The online checks themselves report the network failure.
  const auto direct = terminal::ipc::authority_mode(s.context(), reference, KeyMode::local);
  ASSERT_FALSE(direct);
  // Whether a failure counts as unreachable is decided from the error text, so a change of wording
  // there can affect the fallback.
  EXPECT_TRUE(terminal::ipc::unreachable(direct.error())) << direct.error();

  EXPECT_EQ(verdict(terminal::ipc::local_read_authority(s.context(), never_checked)),
            "No prior verified local recording authority for this session.");
  SessionReference other_device = reference;
  // The session is remembered, but under another device. This gives the scope mismatch sentence
  // and not the one for a session without any record.
  other_device.device_id = "7a7a7a7a-1f1d-4a53-9a55-0c4a2d0f8e11";
  EXPECT_EQ(verdict(terminal::ipc::local_read_authority(s.context(), other_device)),
            "Offline recording scope mismatch or signed-in session changed.");
  SessionReference malformed = reference;
  // The trailing slash makes the origin non-canonical. Even with the service down the answer is
  // the validation's sentence, so a malformed reference does not reach the fallback.
  malformed.origin = "http://localhost:8787/";
  EXPECT_EQ(verdict(terminal::ipc::local_read_authority(s.context(), malformed)),
            "Invalid API origin.");
}

}  // namespace
