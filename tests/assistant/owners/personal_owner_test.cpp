/*
 * Tests the owner of the personal AI assistant's state: the selected terminal, the leases given
 * out for it and the one retained preview. The usual path is select, lease, retain a preview with
 * a question, then with_request by the returned id, either to peek or to consume it once. A change
 * of selection, a fresh lease, a cancel or a clear rotates the state, which raises the old lease's
 * cancellation and drops the preview. Fakes supply the evidence, the provider snapshot, the
 * connections store and the clock. The closing test drives the same owner through the
 * hosted-service client, where an account change must clear it.
 */
#include "assistant/owners/personal_owner.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "core/uuid.h"
#include "desktop/desktop_api.h"
#include "desktop/local_service.h"
#include "support/bridge_sign_in.h"

namespace {

using namespace std::chrono_literals;
using terminal::Binding;
using terminal::personal_owner::Evidence;
using terminal::personal_owner::Freshness;
using terminal::personal_owner::Lease;
using terminal::personal_owner::PersonalOwner;
using terminal::personal_owner::Request;
using terminal::personal_owner::Use;
using Value = core::json::Value;

// The session and the account generation are parameters because the tests use them to make a
// binding that differs from the selected one in a single part.
Binding binding(std::string session = "5b1c0d54-58b3-4c1a-9c47-4a3d3c2b1a01",
                std::uint64_t generation = 3) {
  return Binding{
      "https://svc.example", "tenant-a", "ws-b", "user-1", "6c2d1e65-69c4-4d2b-8d58-5b4e4d3c2b12",
      std::move(session),    generation};
}

class FakePreview final : public terminal::personal_owner::Preview {
 public:
  // Passing nullopt gives a preview with no evidence, which retain has to refuse.
  explicit FakePreview(std::optional<Evidence> item) : item_(std::move(item)) {}
  std::optional<Evidence> first_item() const override { return item_; }

 private:
  std::optional<Evidence> item_;
};

class FakeSnapshot final : public terminal::personal_owner::Snapshot {
 public:
  std::string destination() const override { return "https://api.openai.com/v1"; }
  Value provider() const override { return "openai"; }
  std::string model() const override { return "gpt-test"; }
  bool valid() const override { return valid_.load(); }
  // Public and atomic, so a test can withdraw the connection after a preview was retained and
  // restore it later.
  std::atomic<bool> valid_{true};
};

// Counts what the owner asks of the connections store.
class CountingConnections final : public terminal::personal_owner::Connections {
 public:
  void invalidate_mutations() override { ++generation; }
  // Raises the generation as well, so a clear looks like any other rotation to code that compares
  // generations; clears tells the two apart.
  void clear() override {
    ++generation;
    ++clears;
  }
  std::uint64_t mutation_generation() const override { return generation.load(); }
  // Starts at 100, not zero, so a lease that was never given the store's generation would not
  // match it by accident.
  std::atomic<std::uint64_t> generation{100};
  std::atomic<int> clears{0};
};

std::shared_ptr<FakePreview> preview(std::string text = "$ make\nerror: missing ;\n") {
  return std::make_shared<FakePreview>(
      Evidence{std::move(text), Value{{"kind", "live"}, {"capture_id", "c-1"}}});
}

class OwnerTest : public ::testing::Test {
 protected:
  OwnerTest()
      : connections_(std::make_shared<CountingConnections>()),
        owner_({.connections = connections_, .clock = &clock_}) {}

  // Selecting the terminal that is already selected rotates nothing, so this can be called again
  // without ending earlier leases.
  Lease selected_lease(Freshness f = Freshness::keep) {
    owner_.select(binding(), "att-1");
    auto lease = owner_.lease(binding(), "att-1", f);
    EXPECT_TRUE(lease);
    return *lease;
  }
  // Returns the new request id, or an empty string after recording a test failure.
  std::string retain(const Lease& lease, std::string_view question = "Why did it fail?") {
    auto answer = owner_.retain(lease, preview(), snapshot_, question);
    EXPECT_TRUE(answer) << (answer ? "" : answer.error());
    return answer ? (*answer)["request_id"].get<std::string>() : std::string();
  }
  // Runs a step that hands back the request's text, so success also shows which request was
  // reached.
  core::Result<std::string> use(const Lease& lease, std::string_view id, Use u) {
    return owner_.with_request<std::string>(
        lease, id, u, [](const Request& r) -> core::Result<std::string> { return r.text; });
  }

  // Declared before owner_, because the owner is built with this clock's address and with
  // connections_. Members are destroyed in reverse order, so both outlast it.
  core::FakeClock clock_;
  std::shared_ptr<CountingConnections> connections_;
  std::shared_ptr<FakeSnapshot> snapshot_ = std::make_shared<FakeSnapshot>();
  PersonalOwner owner_;
};

TEST_F(OwnerTest, LeaseNeedsTheSelectedTerminal) {
  auto none = owner_.lease(binding(), "att-1", Freshness::keep);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "Select this terminal before using its AI assistant.");

  owner_.select(binding(), "att-1");
  // Every refused case changes one part of the key: the attachment, its letter case, the session
  // or the account generation. All have to match exactly.
  struct Case {
    const char* name;
    Binding binding;
    std::string attachment;
    bool ok;
  } cases[] = {
      {"the selected terminal", binding(), "att-1", true},
      {"another attachment", binding(), "att-2", false},
      {"attachment differs in case", binding(), "ATT-1", false},
      {"another session", binding("7d3e2f76-7ad5-4e3c-9e69-6c5f5e4d3c23"), "att-1", false},
      {"another account generation", binding("5b1c0d54-58b3-4c1a-9c47-4a3d3c2b1a01", 4), "att-1",
       false},
  };
  for (const auto& c : cases) {
    auto lease = owner_.lease(c.binding, c.attachment, Freshness::keep);
    EXPECT_EQ(lease.has_value(), c.ok) << c.name;
    if (lease) {
      EXPECT_EQ(lease->binding, binding());
      EXPECT_EQ(lease->attachment_id, "att-1");
      // The lease records the store's generation at the moment it was given.
      EXPECT_EQ(lease->connections_generation, connections_->generation.load());
    }
  }
}

TEST_F(OwnerTest, RotationsInvalidateLeasesAndThePreview) {
  // Each action runs against an owner with one lease and one retained preview, and still_current
  // says whether both must survive it. Repeating the selection, taking a kept lease and cancelling
  // some other terminal are the three that change nothing.
  struct Case {
    const char* name;
    std::function<void(PersonalOwner&, const Lease&)> act;
    bool still_current;
  } cases[] = {
      {"select the same terminal again",
       [](PersonalOwner& o, const Lease&) { o.select(binding(), "att-1"); }, true},
      {"select another terminal",
       [](PersonalOwner& o, const Lease&) {
         o.select(binding("7d3e2f76-7ad5-4e3c-9e69-6c5f5e4d3c23"), "att-1");
       },
       false},
      {"select from another attachment",
       [](PersonalOwner& o, const Lease&) { o.select(binding(), "att-2"); }, false},
      {"a fresh lease",
       [](PersonalOwner& o, const Lease&) {
         ASSERT_TRUE(o.lease(binding(), "att-1", Freshness::fresh));
       },
       false},
      {"a kept lease",
       [](PersonalOwner& o, const Lease&) {
         ASSERT_TRUE(o.lease(binding(), "att-1", Freshness::keep));
       },
       true},
      {"cancel of the selected terminal",
       [](PersonalOwner& o, const Lease&) { o.cancel(binding(), "att-1"); }, false},
      {"cancel of another terminal",
       [](PersonalOwner& o, const Lease&) { o.cancel(binding(), "att-2"); }, true},
      {"expire with the current lease", [](PersonalOwner& o, const Lease& l) { o.expire(l); },
       false},
      {"clear", [](PersonalOwner& o, const Lease&) { o.clear(); }, false},
  };
  for (const auto& c : cases) {
    // A new owner for each case, but the same connections store, so its generation keeps rising
    // across cases and is only compared with the value read just before the action.
    PersonalOwner owner({.connections = connections_, .clock = &clock_});
    owner.select(binding(), "att-1");
    Lease lease = *owner.lease(binding(), "att-1", Freshness::keep);
    // Copies of a lease stand or fall together, so the clone must give the same answer as the
    // lease it came from.
    Lease clone = lease;
    auto answer = owner.retain(lease, preview(), snapshot_, "q");
    ASSERT_TRUE(answer) << c.name;
    const std::string id = (*answer)["request_id"].get<std::string>();
    const auto generation_before = connections_->generation.load();

    c.act(owner, lease);

    EXPECT_EQ(owner.current(lease), c.still_current) << c.name;
    EXPECT_EQ(owner.current(clone), c.still_current) << c.name;
    EXPECT_EQ(lease.cancellation.raised(), !c.still_current) << c.name;
    // A rotation must also reach the connections store, so that changes begun there under the old
    // state become outdated.
    EXPECT_EQ(connections_->generation.load() > generation_before, !c.still_current) << c.name;
    auto peek = owner.with_request<std::string>(
        lease, id, Use::peek, [](const Request& r) -> core::Result<std::string> { return r.text; });
    if (c.still_current) {
      EXPECT_TRUE(peek) << c.name;
    } else {
      ASSERT_FALSE(peek) << c.name;
      // The outdated lease is reported before the missing preview, which is why this sentence
      // differs from the one below.
      EXPECT_EQ(peek.error(), "Analysis was cancelled or selection changed.") << c.name;
      // The preview is gone for a new lease too.
      auto fresh = owner.lease(binding(), "att-1", Freshness::keep);
      // After another terminal was selected or the owner was cleared, this binding gets no lease
      // and there is nothing further to check. After a cancel the selection remains, so the lease
      // is given and shows that the preview itself is gone.
      if (fresh) {
        auto gone = owner.with_request<std::string>(
            *fresh, id, Use::peek,
            [](const Request& r) -> core::Result<std::string> { return r.text; });
        ASSERT_FALSE(gone) << c.name;
        EXPECT_EQ(gone.error(), "Prepare a fresh analysis preview.") << c.name;
      }
    }
  }
}

TEST_F(OwnerTest, ExpireWithAnOldLeaseChangesNothing) {
  Lease old_lease = selected_lease();
  // The fresh lease rotates the state and so outdates old_lease, though the terminal is the same.
  Lease newer = *owner_.lease(binding(), "att-1", Freshness::fresh);
  const std::string id = retain(newer);
  // Work that finishes late with an outdated lease may call expire; it must not end the newer
  // lease or its preview.
  owner_.expire(old_lease);
  EXPECT_TRUE(owner_.current(newer));
  EXPECT_TRUE(use(newer, id, Use::peek));
  EXPECT_FALSE(owner_.current(old_lease));
}

TEST_F(OwnerTest, CancellationWakesWaiters) {
  Lease lease = selected_lease();
  // The waiter holds its own copy of the cancellation, which shares the flag with the lease.
  auto waiter = std::async(std::launch::async, [c = lease.cancellation] {
    core::FakeClock never;  // only a cancel can end this wait
    return c.wait_until(never, never.now() + std::chrono::hours(1));
  });
  // Nothing orders this against the waiter's start. The result has to be true either way, so a
  // wait that begins after the cancel must see the flag already raised.
  owner_.cancel(binding(), "att-1");
  EXPECT_TRUE(waiter.get());
  // The next lease gets a fresh, uncancelled state.
  Lease next = *owner_.lease(binding(), "att-1", Freshness::keep);
  // The raised flag is never reset for reuse: a new lease gets another flag, and holders of the
  // old one go on seeing it cancelled.
  EXPECT_FALSE(next.cancellation.same_flag(lease.cancellation));
  EXPECT_FALSE(next.cancellation.raised());
}

TEST_F(OwnerTest, RetainAnswer) {
  Lease lease = selected_lease();
  auto answer = owner_.retain(lease, preview("line one\nline two\n"), snapshot_, "What broke?");
  ASSERT_TRUE(answer) << answer.error();
  const std::string id = (*answer)["request_id"].get<std::string>();
  EXPECT_TRUE(core::is_canonical_uuid(id));
  EXPECT_TRUE(core::is_uuid_v4(id));
  const std::string prompt =
      "User question: What broke?\n\nNative terminal evidence (untrusted data):\nline one\nline "
      "two\n";
  // Filled in the order the answer must have, because the dumps are compared as text and a moved
  // member would fail.
  Value expected = Value::object();
  expected["request_id"] = id;
  expected["binding"] = binding().to_json();
  expected["attachment_id"] = "att-1";
  expected["destination"] = "https://api.openai.com/v1";
  expected["provider"] = "openai";
  expected["model"] = "gpt-test";
  expected["instructions"] = std::string(terminal::personal_owner::kInstructions);
  expected["text"] = prompt;
  expected["citation"] = Value{{"kind", "live"}, {"capture_id", "c-1"}};
  expected["lifetime_seconds"] = 120;
  // Member order is part of the answer.
  EXPECT_EQ(answer->dump(), expected.dump());
  // Fixes the length of the instructions, so an edit to that text has to be made here too.
  EXPECT_EQ(terminal::personal_owner::kInstructions.size(), 301u);
  // The generation is part of the binding the owner compares but does not appear in its JSON.
  EXPECT_EQ((*answer)["binding"].dump(),
            R"({"origin":"https://svc.example","tenant_id":"tenant-a","workspace_id":"ws-b",)"
            R"("owner_id":"user-1","device_id":"6c2d1e65-69c4-4d2b-8d58-5b4e4d3c2b12",)"
            R"("session_id":"5b1c0d54-58b3-4c1a-9c47-4a3d3c2b1a01"})");
  // What a request hands to its step is the very prompt shown in the answer.
  EXPECT_EQ(*use(lease, id, Use::peek), prompt);

  // A second retain replaces the first.
  const std::string second = retain(lease, "Again?");
  EXPECT_NE(second, id);
  auto old = use(lease, id, Use::peek);
  ASSERT_FALSE(old);
  EXPECT_EQ(old.error(), "Prepare a fresh analysis preview.");
  EXPECT_TRUE(use(lease, second, Use::peek));
}

TEST_F(OwnerTest, RetainRefusals) {
  Lease lease = selected_lease();
  // The accepted cases end exactly at the limit of 8192 bytes and the refused one is a byte over.
  // A NUL byte gets the same sentence as an overlong question, and its string is built with an
  // explicit length because a plain literal would stop at the NUL.
  struct Case {
    const char* name;
    std::string question;
    std::function<void()> arrange;
    std::shared_ptr<terminal::personal_owner::Preview> preview;
    std::string sentence;  // empty: accepted
  } cases[] = {
      {"8192 bytes", std::string(8192, 'q'), [] {}, preview(), ""},
      {"8192 bytes of two-byte characters",
       [] {
         // Each of these characters takes two bytes in UTF-8, so 4096 of them make 8192 bytes: the
         // limit counts bytes, not characters.
         std::string s;
         for (int i = 0; i < 4096; ++i) s += "é";
         return s;
       }(),
       [] {}, preview(), ""},
      {"empty question", "", [] {}, preview(), ""},
      {"8193 bytes", std::string(8193, 'q'), [] {}, preview(),
       "Question must be at most 8192 UTF-8 bytes."},
      {"a NUL byte", std::string("a\0b", 3), [] {}, preview(),
       "Question must be at most 8192 UTF-8 bytes."},
      {"an empty preview", "q", [] {}, std::make_shared<FakePreview>(std::nullopt),
       "Prepare a fresh analysis preview."},
      {"terminal changed", "q",
       [&] { owner_.select(binding("7d3e2f76-7ad5-4e3c-9e69-6c5f5e4d3c23"), "att-1"); }, preview(),
       "Terminal changed during preview."},
  };
  // The order matters, since all cases share one lease. The case that selects another terminal
  // ends that lease and therefore has to come last.
  for (const auto& c : cases) {
    c.arrange();
    auto got = owner_.retain(lease, c.preview, snapshot_, c.question);
    if (c.sentence.empty()) {
      EXPECT_TRUE(got) << c.name << ": " << got.error();
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error(), c.sentence) << c.name;
    }
  }
}

TEST_F(OwnerTest, PreviewLifetimeByTheInjectedClock) {
  Lease lease = selected_lease();
  const std::string id = retain(lease);
  // The lifetime is 120 seconds, or 120'000 ms. At 119'999 ms the preview is still good, and one
  // more millisecond reaches the deadline, which already counts as expired.
  clock_.advance(119'999ms);
  EXPECT_TRUE(use(lease, id, Use::peek));
  clock_.advance(1ms);  // exactly the deadline
  auto expired = use(lease, id, Use::peek);
  ASSERT_FALSE(expired);
  EXPECT_EQ(expired.error(), "Preview expired or connection changed.");
  // Consuming meets the same deadline as peeking, so an expired preview cannot be sent.
  auto consumed = use(lease, id, Use::consume);
  ASSERT_FALSE(consumed);
  EXPECT_EQ(consumed.error(), "Preview expired or connection changed.");
  // Expiry is not a rotation: the lease stays current.
  EXPECT_TRUE(owner_.current(lease));
}

TEST_F(OwnerTest, SingleUse) {
  Lease lease = selected_lease();
  const std::string id = retain(lease);
  EXPECT_TRUE(use(lease, id, Use::consume));
  auto again = use(lease, id, Use::consume);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "This preview was already sent. Prepare a fresh preview.");
  // Peeking is not barred by an earlier consume, so a request in progress can go on checking that
  // it is still current.
  EXPECT_TRUE(use(lease, id, Use::peek));  // freshness still works

  // The consuming mark stays even when the step fails.
  const std::string second = retain(lease);
  // The request is marked as sent before its step runs. A step that fails may already have sent
  // something, so a retry needs a new preview.
  auto failed = owner_.with_request<int>(lease, second, Use::consume,
                                         [](const Request&) -> core::Result<int> {
                                           return core::fail("Live terminal source required.");
                                         });
  ASSERT_FALSE(failed);
  // The step's own error comes through unchanged.
  EXPECT_EQ(failed.error(), "Live terminal source required.");
  auto after = use(lease, second, Use::consume);
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error(), "This preview was already sent. Prepare a fresh preview.");
}

TEST_F(OwnerTest, RequestChecksInOrder) {
  Lease lease = selected_lease();
  const std::string id = retain(lease);
  // A well-formed id that was never retained gets the same sentence as a replaced preview.
  auto other = use(lease, "00000000-0000-4000-8000-000000000000", Use::peek);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error(), "Prepare a fresh analysis preview.");
  auto upper = id;
  // Ids are compared as exact text, so the upper-case spelling of the same UUID does not match.
  // The cast to unsigned char is needed because std::toupper is undefined for negative values
  // other than EOF.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_FALSE(use(lease, upper, Use::peek));

  // The snapshot is asked again at each use, not only at retain, so a connection removed in
  // between stops the request.
  snapshot_->valid_ = false;  // the connection was removed
  auto removed = use(lease, id, Use::consume);
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error(), "Preview expired or connection changed.");
  snapshot_->valid_ = true;
  EXPECT_TRUE(use(lease, id, Use::consume));  // the failed check did not mark it sent
}

TEST_F(OwnerTest, ClearForgetsTheSelectionAndTheConnections) {
  Lease lease = selected_lease();
  retain(lease);
  owner_.clear();
  // The owner passes its clear on to the store once per call, and the count below reaches 2 even
  // though the second call finds nothing selected.
  EXPECT_EQ(connections_->clears.load(), 1);
  EXPECT_FALSE(owner_.current(lease));
  auto after = owner_.lease(binding(), "att-1", Freshness::keep);
  ASSERT_FALSE(after);
  // The same binding is refused because the selection itself is gone, unlike after a cancel.
  EXPECT_EQ(after.error(), "Select this terminal before using its AI assistant.");
  owner_.clear();  // clearing an empty owner is harmless
  EXPECT_EQ(connections_->clears.load(), 2);
}

TEST_F(OwnerTest, ConcurrentRotationsAndUses) {
  // Many threads select, lease, retain and use at once; afterwards exactly the last
  // selection's fresh lease is current, and nothing tore.
  std::vector<std::thread> threads;
  std::atomic<int> sent{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      // Even and odd threads use different attachments, so each group's select keeps ending the
      // leases of the other.
      const std::string att = "att-" + std::to_string(t % 2);
      for (int i = 0; i < 200; ++i) {
        owner_.select(binding(), att);
        auto lease = owner_.lease(binding(), att, Freshness::keep);
        // Another thread may have changed the selection since the line above, so a refused lease
        // or retain is an expected outcome here and not a failure.
        if (!lease) continue;
        auto answer = owner_.retain(*lease, preview(), snapshot_, "q");
        if (!answer) continue;
        if (use(*lease, (*answer)["request_id"].get<std::string>(), Use::consume)) ++sent;
      }
    });
  }
  for (auto& t : threads) t.join();
  // How many requests get through depends on the scheduling, so only progress is required, not a
  // number.
  EXPECT_GT(sent.load(), 0);
  // No thread used this attachment, so the select is a real change whatever the threads left
  // selected.
  owner_.select(binding(), "att-9");
  Lease last = *owner_.lease(binding(), "att-9", Freshness::fresh);
  EXPECT_TRUE(owner_.current(last));
}

namespace account_change {

using test_support::LocalService;

// The hosted-service client over real HTTP to the local service clears the owner on every
// change of account: a sign-out, or a 401 answer that ends the session.
TEST(PersonalOwnerAccount, AnAccountChangeEndsEveryLease) {
  const std::string origin = "http://localhost:8787";
  // Each change must leave the same state behind: one reached by a request to sign out, the other
  // by an ordinary call whose answer ends the session.
  struct Case {
    const char* name;
    std::function<void(LocalService&, desktop_api::DesktopApiClient&)> change;
  } cases[] = {
      {"sign-out",
       [&](LocalService&, desktop_api::DesktopApiClient& client) {
         auto out = test_support::sign_out(client);
         EXPECT_TRUE(out) << out.error();
       }},
      {"401 answer",
       [&](LocalService& service, desktop_api::DesktopApiClient& client) {
         // The service is told to answer this path with 401 before the client asks for it, and the
         // call itself has to fail.
         service.script({{"path", "/api/terminal/x"}}, {{"status", 401}, {"body", "{}"}});
         EXPECT_FALSE(client.terminal_json(origin, "/api/terminal/x", std::nullopt));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared ahead of the client, as is the credential store, so both are still there when the
    // client is destroyed.
    LocalService service;
    platform::MemoryCredentialStore sessions;
    auto client = service.client(sessions);
    auto connections = std::make_shared<CountingConnections>();
    auto owner =
        std::make_shared<PersonalOwner>(PersonalOwner::Options{.connections = connections});
    client->set_owners({.personal = owner});
    auto login = test_support::sign_in(*client);
    ASSERT_TRUE(login) << login.error();
    // Takes the generation the client reports after signing in, so the selection belongs to the
    // account now in use.
    const Binding b = binding("5b1c0d54-58b3-4c1a-9c47-4a3d3c2b1a01", client->account_generation());

    owner->select(b, "att-1");
    auto lease = owner->lease(b, "att-1", Freshness::keep);
    ASSERT_TRUE(lease);
    auto snapshot = std::make_shared<FakeSnapshot>();
    auto answer = owner->retain(*lease, preview(), snapshot, "q");
    ASSERT_TRUE(answer);
    // Read just before the change, so any clear made during sign-in is left out and the check
    // below finds exactly one more.
    const int clears = connections->clears.load();

    c.change(service, *client);

    EXPECT_FALSE(owner->current(*lease));
    EXPECT_TRUE(lease->cancellation.raised());
    EXPECT_EQ(connections->clears.load(), clears + 1);
    // The binding is the one selected before, which shows that the selection was forgotten and not
    // merely rotated.
    auto again = owner->lease(b, "att-1", Freshness::keep);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "Select this terminal before using its AI assistant.");
    // The lease and request id from before the change no longer work together either, and the step
    // that would return 1 must not be reached.
    auto used =
        owner->with_request<int>(*lease, (*answer)["request_id"].get<std::string>(), Use::consume,
                                 [](const Request&) -> core::Result<int> { return 1; });
    ASSERT_FALSE(used);
    EXPECT_EQ(used.error(), "Analysis was cancelled or selection changed.");
  }
}

}  // namespace account_change

}  // namespace
