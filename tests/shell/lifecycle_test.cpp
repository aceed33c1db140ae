#include "shell/lifecycle.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <thread>

#include "assistant/owners/local_ai_owner.h"
#include "assistant/owners/personal_owner.h"
#include "desktop/desktop_api.h"
#include "platform/credential_store.h"
#include "shell/application.h"

namespace shell {
namespace {

using namespace std::chrono_literals;

class RecordingOwners final : public ShutdownOwners {
 public:
  void personal_ai_clear() override { record("personal_ai_clear"); }
  void organization_sign_in_cancel() override { record("organization_sign_in_cancel"); }
  void google_sign_in_cancel() override { record("google_sign_in_cancel"); }
  void raise_oauth_cancel() override { record("raise_oauth_cancel"); }
  void sessions_close_all() override { record("sessions_close_all"); }
  void command_broker_close_all() override { record("command_broker_close_all"); }
  void batch_broker_close_all() override { record("batch_broker_close_all"); }
  void audit_host_close_all() override { record("audit_host_close_all"); }
  void live_request_clear() override { record("live_request_clear"); }
  void local_ai_disable() override { record("local_ai_disable"); }
  bool local_ai_has_work() override {
    std::lock_guard lock(mutex_);
    return work_;
  }
  void local_ai_disable_and_wait() override {
    record("local_ai_disable_and_wait");
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, 10s, [&] { return !work_; });
  }

  void set_work(bool work) {
    std::lock_guard lock(mutex_);
    work_ = work;
    cv_.notify_all();
  }
  std::vector<std::string> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(calls_, {});
  }

 private:
  void record(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }
  std::mutex mutex_;
  std::condition_variable cv_;
  bool work_ = false;
  std::vector<std::string> calls_;
};

const std::vector<std::string> kSequenceA = {
    "personal_ai_clear",      "organization_sign_in_cancel", "google_sign_in_cancel",
    "raise_oauth_cancel",     "sessions_close_all",          "command_broker_close_all",
    "batch_broker_close_all", "audit_host_close_all"};

const std::vector<std::string> kSequenceB = {
    "organization_sign_in_cancel", "google_sign_in_cancel",
    "live_request_clear",          "local_ai_disable",
    "personal_ai_clear",           "raise_oauth_cancel",
    "sessions_close_all",          "command_broker_close_all",
    "batch_broker_close_all",      "audit_host_close_all"};

class LifecycleTest : public ::testing::Test {
 protected:
  LifecycleTest() {
    auto services = std::make_shared<platform::ApplicationServices>();
    services->spawn_blocking = [this](std::function<void()> job) {
      std::lock_guard lock(mutex_);
      ++blocking_jobs_;
      threads_.emplace_back(std::move(job));
    };
    services->request_exit = [this](int code) {
      std::lock_guard lock(mutex_);
      exits_.push_back(code);
      cv_.notify_all();
    };
    app_ = platform::ApplicationHandle(services);
    lifecycle_ = std::make_unique<Lifecycle>(
        app_, owners_, [this](const auto&, const std::string& url) { urls_.push_back(url); });
  }
  ~LifecycleTest() override {
    owners_->set_work(false);
    for (auto& t : threads_) t.join();
  }

  std::vector<int> wait_for_exits(std::size_t n) {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, 10s, [&] { return exits_.size() >= n; });
    return exits_;
  }

  std::shared_ptr<RecordingOwners> owners_ = std::make_shared<RecordingOwners>();
  platform::ApplicationHandle app_;
  std::unique_ptr<Lifecycle> lifecycle_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::thread> threads_;
  int blocking_jobs_ = 0;
  std::vector<int> exits_;
  std::vector<std::string> urls_;
};

TEST_F(LifecycleTest, ShutDownSequencesCallTheirOwnersInOrder) {
  lifecycle_->sequence_a();
  EXPECT_EQ(owners_->take(), kSequenceA);
  lifecycle_->sequence_b();
  EXPECT_EQ(owners_->take(), kSequenceB);
  // Repetition is the owners' to tolerate; the sequence itself runs in full each time.
  lifecycle_->sequence_a();
  lifecycle_->sequence_a();
  std::vector<std::string> twice = kSequenceA;
  twice.insert(twice.end(), kSequenceA.begin(), kSequenceA.end());
  EXPECT_EQ(owners_->take(), twice);
}

TEST_F(LifecycleTest, AnIdleExitRequestRunsSequenceAAndGoesAhead) {
  platform::ExitRequest request(std::nullopt);
  run::on_exit_requested(*lifecycle_, request);
  EXPECT_FALSE(request.prevented());
  run::on_exit(*lifecycle_);
  std::vector<std::string> twice = kSequenceA;
  twice.insert(twice.end(), kSequenceA.begin(), kSequenceA.end());
  EXPECT_EQ(owners_->take(), twice);
  EXPECT_EQ(blocking_jobs_, 0);
}

TEST_F(LifecycleTest, LocalAiWorkPreventsTheExitAndOneWaitExitsWithZero) {
  owners_->set_work(true);
  platform::ExitRequest first(std::nullopt);
  run::on_exit_requested(*lifecycle_, first);
  EXPECT_TRUE(first.prevented());

  // A second request during the wait is refused and starts nothing.
  platform::ExitRequest second(std::nullopt);
  run::on_exit_requested(*lifecycle_, second);
  EXPECT_TRUE(second.prevented());
  EXPECT_EQ(blocking_jobs_, 1);

  owners_->set_work(false);
  EXPECT_EQ(wait_for_exits(1), std::vector<int>{0});
  const auto calls = owners_->take();
  EXPECT_EQ(calls, (std::vector<std::string>{"live_request_clear", "local_ai_disable_and_wait"}));

  // The wait task's own request finds the owner idle: sequence A, and the exit goes ahead.
  platform::ExitRequest final_request(0);
  run::on_exit_requested(*lifecycle_, final_request);
  EXPECT_FALSE(final_request.prevented());
  EXPECT_EQ(owners_->take(), kSequenceA);
}

TEST_F(LifecycleTest, AfterAWaitHasEndedALaterQuitCanWaitAgain) {
  owners_->set_work(true);
  platform::ExitRequest first(std::nullopt);
  run::on_exit_requested(*lifecycle_, first);
  owners_->set_work(false);
  ASSERT_EQ(wait_for_exits(1).size(), 1u);
  for (auto& t : threads_) t.join();
  threads_.clear();
  EXPECT_FALSE(lifecycle_->waiting_for_local_ai().load());

  // New local-AI work by the time of the next quit: refused again, with a new wait.
  owners_->set_work(true);
  platform::ExitRequest later(std::nullopt);
  run::on_exit_requested(*lifecycle_, later);
  EXPECT_TRUE(later.prevented());
  EXPECT_EQ(blocking_jobs_, 2);
  owners_->set_work(false);
  EXPECT_EQ(wait_for_exits(2), (std::vector<int>{0, 0}));
}

TEST_F(LifecycleTest, OnlyTheMainWindowRunsSequenceB) {
  for (std::string label : {"Main", "main ", "main2", "MAIN", "", "other"}) {
    run::on_window_destroyed(*lifecycle_, label);
  }
  EXPECT_TRUE(owners_->take().empty());
  run::on_window_destroyed(*lifecycle_, "main");
  EXPECT_EQ(owners_->take(), kSequenceB);
}

TEST_F(LifecycleTest, OpenedUrlsReachTheReceiverInOrder) {
  const std::vector<std::string> urls = {"ruzaravarero://auth/callback?state=a&code=b",
                                         "https://example.org/", "not a url", ""};
  run::on_urls_opened(*lifecycle_, urls);
  EXPECT_EQ(urls_, urls);
  EXPECT_TRUE(owners_->take().empty());
}

// The owners as the state objects hold them: both sequences clear the personal-AI owner, so no
// lease outlives the window or the exit, and a second clear is harmless.
TEST(StateOwnersTest, SequencesClearThePersonalAiOwner) {
  for (bool window_closed : {false, true}) {
    auto services = std::make_shared<platform::ApplicationServices>();
    auto owner = std::make_shared<terminal::personal_owner::PersonalOwner>();
    services->state.manage(owner);
    platform::ApplicationHandle app(services);
    Lifecycle lifecycle(app, std::make_shared<StateOwners>(app), {});
    const terminal::Binding binding{"https://svc.example", "t", "w", "u", "d", "s", 1};
    owner->select(binding, "att-1");
    auto lease = owner->lease(binding, "att-1", terminal::personal_owner::Freshness::keep);
    ASSERT_TRUE(lease);
    window_closed ? lifecycle.sequence_b() : lifecycle.sequence_a();
    EXPECT_FALSE(owner->current(*lease));
    EXPECT_FALSE(owner->lease(binding, "att-1", terminal::personal_owner::Freshness::keep));
    lifecycle.sequence_a();
  }
  // Without the owner registered the step does nothing.
  auto services = std::make_shared<platform::ApplicationServices>();
  platform::ApplicationHandle app(services);
  StateOwners(app).personal_ai_clear();
}

// The local-AI owner as a state object: a start under way is work, sequence B cancels it, and
// the exit wait returns once the start has given up.
TEST(StateOwnersTest, TheLocalAiOwnerIsDisabledAndWaitedFor) {
  using terminal::local_ai_owner::LocalAiOwner;
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  auto owner = std::make_shared<LocalAiOwner>(
      [&](const std::filesystem::path&) -> core::Result<terminal::local_ai_owner::LocalRuntime> {
        entered.set_value();
        released.wait();
        return core::fail("no runtime here");
      });
  auto services = std::make_shared<platform::ApplicationServices>();
  services->state.manage(owner);
  platform::ApplicationHandle app(services);
  auto owners = std::make_shared<StateOwners>(app);
  Lifecycle lifecycle(app, owners, {});
  const terminal::Binding binding{"https://svc.example", "t", "w", "u", "d", "s", 1};
  EXPECT_FALSE(owners->local_ai_has_work());

  ASSERT_TRUE(owner->select(binding, "att-1"));
  auto start = std::async(std::launch::async, [&] {
    const core::Status s = owner->start("/nowhere", binding, "att-1", [] { return std::uint64_t{1}; });
    return s ? std::string("ok") : s.error();
  });
  entered.get_future().wait();
  EXPECT_TRUE(owners->local_ai_has_work());
  lifecycle.sequence_b();
  EXPECT_FALSE(owner->check_selection(binding, "att-1"));  // the selection is gone
  EXPECT_TRUE(owners->local_ai_has_work());                 // the start has not returned yet

  auto waited = std::async(std::launch::async, [&] { owners->local_ai_disable_and_wait(); });
  EXPECT_EQ(waited.wait_for(50ms), std::future_status::timeout);
  release.set_value();
  EXPECT_EQ(start.get(), terminal::local_ai_owner::kCancelled);
  waited.get();
  EXPECT_FALSE(owners->local_ai_has_work());

  // Without the owner registered the steps do nothing and there is no work.
  platform::ApplicationHandle bare(std::make_shared<platform::ApplicationServices>());
  StateOwners none(bare);
  none.local_ai_disable();
  none.local_ai_disable_and_wait();
  EXPECT_FALSE(none.local_ai_has_work());
}

// Start-up registers one local-AI owner: the shut-down steps find it as a state object and an
// account change in the hosted-service client disables that same owner.
TEST(StateOwnersTest, StartUpSharesOneLocalAiOwnerWithTheClient) {
  platform::MemoryCredentialStore store;
  ApplicationOptions options;
  options.desktop_client = [&store] {
    desktop_api::DesktopApiClient::Options o;
    o.credentials = &store;
    return desktop_api::DesktopApiClient::create(std::move(o));
  };
  platform::StateRegistry registry;
  register_shared_state(registry, options);
  auto& owner = registry.get<terminal::local_ai_owner::LocalAiOwner>();
  auto& client = registry.get<desktop_api::DesktopApiClient>();

  const terminal::Binding binding{"https://svc.example", "t", "w", "u", "d", "s", 1};
  ASSERT_TRUE(owner.select(binding, "att-1"));
  ASSERT_TRUE(client.set_session_cookie_guarded(core::SecretString("session=one"), std::nullopt));
  EXPECT_EQ(owner.check_selection(binding, "att-1").error(),
            terminal::local_ai_owner::kSelectAgain);
}

}  // namespace
}  // namespace shell
