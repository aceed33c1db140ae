// The client's account state: the cookie contract, the account reset, the one-time restore,
// the identity installs and the remembered local recording authorities. No network.
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "account_owners.h"
#include "desktop/desktop_api.h"
#include "desktop/local_authorities.h"
#include "desktop/sentences.h"

namespace {

namespace s = desktop_api::sentences;
using core::SecretString;
using test_support::kFullReset;
using test_support::kResetWithoutCancel;

constexpr std::int64_t kNow = 1'800'000'000;

// A credential store whose reads can run a test's code first (to act while a restore loads).
class HookedStore final : public platform::CredentialStore {
 public:
  platform::MemoryCredentialStore inner;
  // One-shot: get() runs it on the calling thread before the inner read and then forgets it.
  std::function<void()> before_get;

  std::expected<void, platform::CredentialError> check(const platform::CredentialKey& k) override {
    return inner.check(k);
  }
  std::expected<core::SecretBytes, platform::CredentialError> get(
      const platform::CredentialKey& k) override {
    // The exchange empties the member before the hook runs, so a read made from inside the hook
    // goes straight to the inner store instead of calling the hook again.
    if (auto hook = std::exchange(before_get, nullptr)) hook();
    return inner.get(k);
  }
  std::expected<void, platform::CredentialError> set(const platform::CredentialKey& k,
                                                     std::span<const std::uint8_t> s) override {
    return inner.set(k, s);
  }
  std::expected<platform::Removal, platform::CredentialError> remove(
      const platform::CredentialKey& k) override {
    return inner.remove(k);
  }
};

std::string text(const std::optional<SecretString>& cookie) {
  return cookie ? std::string(cookie->data(), cookie->size()) : "<none>";
}

class ClientStateTest : public ::testing::Test {
 protected:
  // The client gets bare pointers to the store and the clock, so both must outlive it. The owners
  // are set afterwards because recording_owners needs the finished client.
  ClientStateTest() {
    desktop_api::DesktopApiClient::Options options;
    options.credentials = &store;
    options.clock = &clock;
    client = desktop_api::DesktopApiClient::create(options).value();
    client->set_owners(test_support::recording_owners(journal, *client));
  }

  // The options name no origin, so this literal has to equal the one the client uses by itself;
  // otherwise saved() would look at an entry the client does not use.
  platform::CredentialKey key() const {
    return {desktop_session::item_service(), "http://localhost:8787"};
  }
  bool saved() { return store.inner.peek(key()).has_value(); }
  // Puts a sign-in in the store as an earlier run would have left it; the client's active cookie
  // does not change. A failed ASSERT leaves only this helper, and the test body runs on.
  void save(std::string_view cookie) {
    ASSERT_TRUE(desktop_session::save(client->session_environment(), cookie));
  }
  std::string cookie() { return text(client->session_cookie().value()); }

  // Members are destroyed in reverse order, so the client goes before the journal, clock and store
  // it refers to. Keep the client last.
  HookedStore store;
  core::FakeClock clock{core::WallTime(std::chrono::seconds(kNow))};
  test_support::Journal journal;
  std::shared_ptr<desktop_api::DesktopApiClient> client;
};

TEST_F(ClientStateTest, SettingTheSameCookieAgainChangesNothing) {
  EXPECT_EQ(client->set_session_cookie_guarded(SecretString("brindlevault_session=a"), 0).value(),
            1u);
  EXPECT_EQ(journal.take(), kFullReset);
  // Same cookie, matching generation: the answer is the current 1 rather than 2, and no owner is
  // reset.
  EXPECT_EQ(client->set_session_cookie_guarded(SecretString("brindlevault_session=a"), 1).value(),
            1u);
  EXPECT_TRUE(journal.take().empty());
  // nullopt as the expected generation skips the check, so this replaces the cookie whatever the
  // count is. Here it goes from 1 to 2.
  EXPECT_EQ(client->set_session_cookie_guarded(SecretString("brindlevault_session=b"), std::nullopt)
                .value(),
            2u);
  EXPECT_EQ(journal.take(), kFullReset);
  EXPECT_EQ(cookie(), "brindlevault_session=b");
}

TEST_F(ClientStateTest, ClearingAlwaysCountsAndDeletesTheSavedSignIn) {
  save("brindlevault_session=old");
  EXPECT_EQ(client->set_session_cookie_guarded(std::nullopt, std::nullopt).value(), 1u);
  EXPECT_EQ(journal.take(), kFullReset);
  EXPECT_FALSE(saved());
  // Signed out already: still a change, and a failed deletion is reported with the change made.
  save("brindlevault_session=again");
  store.inner.fail_next(platform::MemoryCredentialStore::Op::remove, 1);
  // The error speaks only of the store. The account itself has moved on: the count is 2 and the
  // owners were reset, so a caller must not read the error as "still signed in".
  EXPECT_EQ(client->set_session_cookie_guarded(std::nullopt, 1).error(), s::kUnableToClear);
  EXPECT_EQ(client->account_generation(), 2u);
  EXPECT_EQ(journal.take(), kFullReset);
  EXPECT_TRUE(saved());
  // Signing out again retries the deletion.
  EXPECT_EQ(client->set_session_cookie_guarded(std::nullopt, 2).value(), 3u);
  EXPECT_FALSE(saved());
}

TEST_F(ClientStateTest, StaleExpectedGenerationChangesNothingAtAll) {
  client->set_session_cookie_guarded(SecretString("brindlevault_session=a"), 0).value();
  journal.take();
  save("brindlevault_session=stored");
  // The count is 1, so expecting 0 is stale. That is a success holding an empty optional, not an
  // error, and the saved sign-in is not deleted either.
  EXPECT_EQ(client->set_session_cookie_guarded(std::nullopt, 0).value(), std::nullopt);
  EXPECT_EQ(cookie(), "brindlevault_session=a");
  EXPECT_EQ(client->account_generation(), 1u);
  EXPECT_TRUE(saved());
  EXPECT_TRUE(journal.take().empty());
}

TEST_F(ClientStateTest, CaptureTakesTheFirstVisibleSessionCookie) {
  struct Case {
    desktop_api::HeaderList headers;
    std::string cookie_after;
    std::optional<std::uint64_t> result;
  };
  // The rows share one client, so the counts build up. Row one has no session cookie and changes
  // nothing. Row two skips the value with non-ASCII bytes, matches the header name whatever its
  // letter case, cuts off the attributes and takes "first", giving 1. Row three meets an empty
  // value first, which clears the cookie and gives 2 without looking at the later one.
  const Case cases[] = {
      {{{"Set-Cookie", "other=1"}, {"X", "y"}}, "<none>", std::nullopt},
      {{{"set-cookie", "brindlevault_session=caf\xc3\xa9"},
        {"SET-COOKIE", "brindlevault_session=first; Path=/"},
        {"Set-Cookie", "brindlevault_session=second"}},
       "brindlevault_session=first",
       1},
      {{{"Set-Cookie", "brindlevault_session=; Max-Age=0"},
        {"Set-Cookie", "brindlevault_session=ignored"}},
       "<none>",
       2},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(
        client->capture_session_cookie_guarded(c.headers, client->account_generation()).value(),
        c.result);
    EXPECT_EQ(cookie(), c.cookie_after);
  }
  EXPECT_EQ(
      client->capture_session_cookie_guarded({{"Set-Cookie", "brindlevault_session=x"}}, 0).value(),
      std::nullopt);  // stale
}

TEST_F(ClientStateTest, InstallingAnIdentityCookie) {
  save("brindlevault_session=earlier-account");
  desktop_api::NativeOidcReply linked{.body = SecretString("{}"), .cookie = std::nullopt};
  desktop_api::NativeOidcReply signed_in{.body = SecretString("{}"),
                                         .cookie = SecretString("brindlevault_session=new")};
  EXPECT_TRUE(client->install_oidc_cookie(linked, 0, true));  // linked: nothing changes
  EXPECT_EQ(client->account_generation(), 0u);
  // The flag has to fit the reply: true goes with no cookie, false goes with one. The two
  // mismatches and the wrong count of 7 get the same sentence and change nothing.
  EXPECT_EQ(client->install_oidc_cookie(linked, 0, false).error(), s::kOidcAccountChanged);
  EXPECT_EQ(client->install_oidc_cookie(signed_in, 0, true).error(), s::kOidcAccountChanged);
  EXPECT_EQ(client->install_oidc_cookie(signed_in, 7, false).error(), s::kOidcAccountChanged);
  EXPECT_TRUE(journal.take().empty());

  // The earlier saved sign-in cannot be deleted: the new account is not installed either.
  store.inner.fail_next(platform::MemoryCredentialStore::Op::remove, 1);
  // Unlike a sign-out, which takes effect even when the deletion fails, an install stops there.
  // The count stays 0, so the retry below can pass the same expected generation.
  EXPECT_EQ(client->install_oidc_cookie(signed_in, 0, false).error(), s::kUnableToClear);
  EXPECT_EQ(client->account_generation(), 0u);
  EXPECT_EQ(cookie(), "<none>");
  EXPECT_TRUE(saved());
  EXPECT_TRUE(journal.take().empty());

  EXPECT_TRUE(client->install_oidc_cookie(signed_in, 0, false));
  EXPECT_EQ(client->account_generation(), 1u);
  EXPECT_EQ(cookie(), "brindlevault_session=new");
  EXPECT_EQ(journal.take(), kResetWithoutCancel);  // the caller is the host: nothing cancelled
  // The earlier account's saved sign-in must not come back after a restart.
  EXPECT_FALSE(saved());
  // The restore step still runs later, finds the cookie and only settles.
  EXPECT_TRUE(client->restore_session_once());
  EXPECT_EQ(cookie(), "brindlevault_session=new");

  // A Google sign-in that is not a link then saves the new session.
  EXPECT_TRUE(client->persist_identity_session());
  EXPECT_TRUE(saved());
}

TEST_F(ClientStateTest, RestoreRunsOnceAndRetriesAfterAFailedLoad) {
  save("brindlevault_session=kept");
  // Only the next read fails. A failed load does not use up the one restore, so the second call
  // reads the store again.
  store.inner.fail_next(platform::MemoryCredentialStore::Op::get, 1);
  EXPECT_EQ(client->restore_session_once().error(), s::kUnlockToRestore);
  EXPECT_EQ(cookie(), "<none>");
  EXPECT_TRUE(client->restore_session_once());
  EXPECT_EQ(cookie(), "brindlevault_session=kept");
  EXPECT_EQ(client->account_generation(), 0u);  // no account was active: no reset
  EXPECT_TRUE(journal.take().empty());
  const int reads = store.inner.calls(platform::MemoryCredentialStore::Op::get);
  EXPECT_TRUE(client->restore_session_once());
  EXPECT_EQ(store.inner.calls(platform::MemoryCredentialStore::Op::get), reads);
}

TEST_F(ClientStateTest, RestoreWithNothingSavedSettlesForGood) {
  EXPECT_TRUE(client->restore_session_once());
  // Saved after the empty restore. If that restore had not settled the matter, the next call would
  // load this cookie.
  save("brindlevault_session=later");
  EXPECT_TRUE(client->restore_session_once());
  EXPECT_EQ(cookie(), "<none>");
}

TEST_F(ClientStateTest, ASignInDuringTheRestoreWins) {
  save("brindlevault_session=stored");
  // The hook runs on the restoring thread, inside its store read, and calls back into the client.
  // It can finish only if the restore holds no lock across the read that the setter needs. When
  // the read returns, the client already has a cookie, and the loaded one is dropped.
  store.before_get = [&] {
    // Another request signs in while the saved sign-in is being read.
    client->set_session_cookie_guarded(SecretString("brindlevault_session=login"), std::nullopt)
        .value();
  };
  EXPECT_TRUE(client->restore_session_once());
  EXPECT_EQ(cookie(), "brindlevault_session=login");
}

TEST_F(ClientStateTest, AnExplicitChangeSettlesTheRestore) {
  save("brindlevault_session=stored");
  client->set_session_cookie_guarded(SecretString("brindlevault_session=x"), 0).value();
  client->set_session_cookie_guarded(SecretString("brindlevault_session=x"), 1).value();
  // Saved once more after the changes, so there is something to load if the restore still ran; the
  // x that remains shows it did not.
  save("brindlevault_session=stored");
  EXPECT_TRUE(client->restore_session_once());
  EXPECT_EQ(cookie(), "brindlevault_session=x");
}

TEST_F(ClientStateTest, SourceDownloadSession) {
  EXPECT_EQ(client->source_download_session().error(), s::kSignInBeforeDownload);
  client->set_session_cookie_guarded(SecretString("brindlevault_session=x"), 0).value();
  const auto [generation, pair] = client->source_download_session().value();
  EXPECT_EQ(generation, 1u);
  EXPECT_EQ(std::string(pair.data(), pair.size()), "brindlevault_session=x");
}

TEST_F(ClientStateTest, ConcurrentChangesKeepCookieAndGenerationTogether) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      // Each thread clears 67 times (i = 0, 3, ... 198) without a check and tries 133 guarded
      // sets. t * 1000 + i differs for each thread and step, so no set is skipped as an equal
      // cookie. A set is skipped when another thread moves the count between the read of
      // account_generation() and the call.
      for (int i = 0; i < 200; ++i) {
        if (i % 3 == 0)
          (void)client->set_session_cookie_guarded(std::nullopt, std::nullopt);
        else
          (void)client->set_session_cookie_guarded(
              SecretString("brindlevault_session=" + std::to_string(t * 1000 + i)),
              client->account_generation());
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // Every applied change ran the whole reset: four resets and two cancels per change.
  const auto entries = journal.take();
  // Skipped calls leave no entries, so the journal length divided by 6 must equal the final count;
  // a partial reset or a lost count would break that.
  EXPECT_EQ(entries.size() % 6, 0u);
  EXPECT_EQ(entries.size() / 6, client->account_generation());
}

// A store whose deletions throw: the clearing that calls it fails while holding both client
// locks, which then stay broken.
class ThrowingStore final : public platform::CredentialStore {
 public:
  std::expected<void, platform::CredentialError> check(const platform::CredentialKey&) override {
    return {};
  }
  std::expected<core::SecretBytes, platform::CredentialError> get(
      const platform::CredentialKey&) override {
    return std::unexpected(platform::CredentialError{platform::CredentialFault::missing, ""});
  }
  std::expected<void, platform::CredentialError> set(const platform::CredentialKey&,
                                                     std::span<const std::uint8_t>) override {
    return {};
  }
  std::expected<platform::Removal, platform::CredentialError> remove(
      const platform::CredentialKey&) override {
    // An exception, not a returned CredentialError: a returned error would be reported as a failed
    // deletion and would leave the locks usable.
    throw std::runtime_error("store failed");
  }
};

TEST(ClientLocks, ALockBrokenByAFailedHolderAnswersWithItsSentences) {
  ThrowingStore store;
  desktop_api::DesktopApiClient::Options options;
  options.credentials = &store;
  auto client = desktop_api::DesktopApiClient::create(options).value();
  EXPECT_THROW((void)client->set_session_cookie_guarded(std::nullopt, std::nullopt),
               std::runtime_error);
  // The sentence depends on the method: session_cookie() and install_oidc_cookie() answer
  // kSessionStoreUnavailable, the setter and the restore kSavedSignInUnavailable, and the other
  // three calls kSessionUnavailable.
  EXPECT_EQ(client->session_cookie().error(), s::kSessionStoreUnavailable);
  EXPECT_EQ(client->set_session_cookie_guarded(std::nullopt, std::nullopt).error(),
            s::kSavedSignInUnavailable);
  EXPECT_EQ(client->restore_session_once().error(), s::kSavedSignInUnavailable);
  EXPECT_EQ(client->persist_identity_session().error(), s::kSessionUnavailable);
  EXPECT_EQ(client->source_download_session().error(), s::kSessionUnavailable);
  desktop_api::NativeOidcReply reply{.body = SecretString("{}"), .cookie = std::nullopt};
  EXPECT_EQ(client->install_oidc_cookie(reply, 0, true).error(), s::kSessionStoreUnavailable);
  auto request = desktop_api::DesktopApiRequest{
      .url = "", .method = "GET", .headers = {}, .body = std::nullopt};
  const auto url = core::url::Url::parse("http://localhost:8787/api/terminal/x").value();
  EXPECT_EQ(client->execute_url_bounded(request, url, std::nullopt).error(),
            s::kSessionUnavailable);
}

// The generation is that of the account the binding was made under; remembering is refused when it
// is not the current one.
struct TestBinding {
  std::string origin, tenant_id, workspace_id, owner_id, device_id, session_id;
  std::uint64_t generation = 0;
};

TEST_F(ClientStateTest, LocalAuthoritiesFollowTheAccount) {
  // Registering the object as an owner lets the account reset empty it. set_owners is called a
  // second time, now with the recording owners plus this one.
  auto authorities = std::make_shared<desktop_api::LocalAuthorities<TestBinding>>(*client);
  auto owners = test_support::recording_owners(journal, *client);
  owners.local_authorities = authorities;
  client->set_owners(owners);
  const TestBinding binding{"https://o", "t", "w", "owner", "d", "s1", 0};

  EXPECT_EQ(authorities->remember_local_recording_authority(binding).error(),
            s::kTerminalAccountChanged);  // signed out
  EXPECT_EQ(authorities->local_recording_authority("https://o", "t", "w", "d", "s1").error(),
            s::kOfflineNeedsSession);
  client->set_session_cookie_guarded(SecretString("brindlevault_session=x"), 0).value();
  EXPECT_EQ(authorities->remember_local_recording_authority(binding).error(),
            s::kTerminalAccountChanged);  // generation 0 is gone
  TestBinding current = binding;
  current.generation = 1;
  ASSERT_TRUE(authorities->remember_local_recording_authority(current));

  struct Case {
    std::string origin, tenant, workspace, device, session;
    std::string_view expected;
  };
  // An unknown session id answers kNoLocalAuthority; a known one with another origin, tenant,
  // workspace or device answers kOfflineScopeMismatch. The "T" row shows that the match is
  // case-sensitive.
  const Case cases[] = {
      {"https://o", "t", "w", "d", "s1", ""},
      {"https://o", "t", "w", "d", "s2", s::kNoLocalAuthority},
      {"https://p", "t", "w", "d", "s1", s::kOfflineScopeMismatch},
      {"https://o", "T", "w", "d", "s1", s::kOfflineScopeMismatch},
      {"https://o", "t", "x", "d", "s1", s::kOfflineScopeMismatch},
      {"https://o", "t", "w", "e", "s1", s::kOfflineScopeMismatch},
  };
  for (const auto& c : cases) {
    const auto found = authorities->local_recording_authority(c.origin, c.tenant, c.workspace,
                                                              c.device, c.session);
    EXPECT_EQ(found ? std::string() : found.error(), c.expected) << c.session << c.origin;
    if (found) {
      EXPECT_EQ(found->owner_id, "owner");
    }
  }
  // A sign-out and a new sign-in empty the map.
  client->set_session_cookie_guarded(std::nullopt, std::nullopt).value();
  // Signed in again, so the answer below is about the emptied map and not kOfflineNeedsSession.
  client->set_session_cookie_guarded(SecretString("brindlevault_session=y"), std::nullopt).value();
  EXPECT_EQ(authorities->local_recording_authority("https://o", "t", "w", "d", "s1").error(),
            s::kNoLocalAuthority);
}

}  // namespace
