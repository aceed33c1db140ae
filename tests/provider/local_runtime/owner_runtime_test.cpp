// The local-AI owner with a real owned runtime (the stand-in program on port 11435).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>

#include "assistant/owners/local_ai_owner.h"
#include "provider/model_world.h"

namespace terminal::local_ai_owner {
namespace {

// Only the session and the generation vary, so two sessions stand for two terminals of one account
// on one device.
Binding terminal_binding(std::string session, std::uint64_t generation = 1) {
  return {.origin = "http://localhost:8787", .tenant_id = "t1", .workspace_id = "w1",
          .owner_id = "u-ada", .device_id = "d1", .session_id = std::move(session),
          .generation = generation};
}

// Turns success into text too, so one EXPECT_EQ covers both outcomes and prints the error when it
// fails.
std::string verdict(const core::Status& s) { return s ? "ok" : s.error(); }

TEST(LocalAiOwnerRuntime, LeasesFollowTheSelectionAndTheAccount) {
  test_support::ModelWorld world;
  world.with_runtime();
  ::setenv("HOME", world.home.c_str(), 1);
  const auto pins = world.pins;
  LocalAiOwner owner([pins](const std::filesystem::path& folder) {
    return LocalRuntime::start_explicit(folder, pins);
  });
  const std::filesystem::path folder = world.root / "data" / "local-ai-runtime";
  // Read through current at each check, so the test can change the account under a lease already
  // given.
  std::atomic<std::uint64_t> generation{1};
  const AccountGeneration current = [&] { return generation.load(); };
  const Binding a = terminal_binding("s-a"), b = terminal_binding("s-b");

  ASSERT_TRUE(owner.select(a, "x"));
  ASSERT_EQ(verdict(owner.start(folder, a, "x", current)), "ok");
  EXPECT_EQ(verdict(owner.start(folder, a, "x", current)), kAlreadyStarted);
  EXPECT_TRUE(owner.has_work());
  auto lease = owner.lease(a, "x", current);
  ASSERT_TRUE(lease) << lease.error();
  EXPECT_TRUE(lease->check());
  // select gives true when the selection changed and false when it was already this one.
  ASSERT_EQ(*owner.select(a, "x"), false);  // the same terminal keeps the runtime and the lease
  EXPECT_TRUE(lease->check());

  generation = 2;
  EXPECT_EQ(verdict(lease->check()), kChanged);
  // Set back to 1, so the kChanged after the next select comes from the selection and not from the
  // generation.
  generation = 1;

  // Another terminal: the runtime stops in the background; a start waits for that.
  ASSERT_EQ(*owner.select(b, "x"), true);
  EXPECT_EQ(verdict(lease->check()), kChanged);
  // The background stop races with this start, so both outcomes are right: kBusy while it still
  // runs, "ok" once it is done.
  const std::string early = verdict(owner.start(folder, b, "x", current));
  EXPECT_TRUE(early == std::string(kBusy) || early == "ok") << early;
  // If the start won the race, terminal B has a runtime, which must stop too before the folder can
  // be empty.
  if (early == "ok") owner.disable();
  owner.disable_and_wait();
  EXPECT_FALSE(owner.has_work());
  EXPECT_TRUE(std::filesystem::is_empty(folder));

  // A selected again after B: a lease taken before is for an old selection number.
  ASSERT_TRUE(owner.select(a, "x"));
  ASSERT_EQ(verdict(owner.start(folder, a, "x", current)), "ok");
  auto fresh = owner.lease(a, "x", current);
  ASSERT_TRUE(fresh) << fresh.error();
  ASSERT_TRUE(owner.select(b, "x"));
  ASSERT_TRUE(owner.select(a, "x"));
  // The binding equals the one the lease was taken for, yet the two selects in between have ended
  // it.
  EXPECT_EQ(verdict(fresh->check()), kChanged);
  owner.disable_and_wait();
  EXPECT_EQ(verdict(fresh->check()), kChanged);
}

TEST(LocalAiOwnerRuntime, DroppingTheOwnerStopsTheRuntime) {
  test_support::ModelWorld world;
  world.with_runtime();
  ::setenv("HOME", world.home.c_str(), 1);
  const auto pins = world.pins;
  const std::filesystem::path folder = world.root / "data" / "local-ai-runtime";
  // Declared outside the block so that the lease outlives its owner.
  std::optional<LiveLease> lease;
  {
    LocalAiOwner owner([pins](const std::filesystem::path& f) {
      return LocalRuntime::start_explicit(f, pins);
    });
    const AccountGeneration one = [] { return std::uint64_t{1}; };
    ASSERT_TRUE(owner.select(terminal_binding("s-a"), "x"));
    ASSERT_EQ(verdict(owner.start(folder, terminal_binding("s-a"), "x", one)), "ok");
    lease.emplace(*owner.lease(terminal_binding("s-a"), "x", one));
  }
  // The lease can still be asked after its owner is gone, and names that as the reason.
  EXPECT_EQ(verdict(lease->check()), kOwnerClosed);
  // The owner's end need not wait for the runtime's, so the folder is polled for up to 500 * 10
  // ms, about 5 s.
  for (int i = 0; i < 500 && !std::filesystem::is_empty(folder); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(std::filesystem::is_empty(folder));
}

}  // namespace
}  // namespace terminal::local_ai_owner
