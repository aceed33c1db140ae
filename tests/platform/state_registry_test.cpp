#include "platform/state_registry.h"

#include <gtest/gtest.h>

namespace platform {
namespace {

struct Host {
  int limit = 16;
};
struct Broker {
  bool closing = false;
};

TEST(StateRegistry, KeepsOneObjectPerType) {
  StateRegistry registry;
  auto host = std::make_shared<Host>();
  registry.manage(host);
  registry.manage(std::make_shared<Broker>());
  EXPECT_EQ(&registry.get<Host>(), host.get());
  EXPECT_EQ(registry.shared<Host>(), host);
  EXPECT_FALSE(registry.get<Broker>().closing);
  EXPECT_EQ(registry.try_get<int>(), nullptr);
  EXPECT_EQ(registry.size(), 2u);
}

TEST(StateRegistryDeathTest, ASecondRegistrationOrAMissingLookupEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  StateRegistry registry;
  registry.manage(std::make_shared<Host>());
  EXPECT_DEATH(registry.manage(std::make_shared<Host>()), "registered twice");
  EXPECT_DEATH(registry.get<Broker>(), "before it was registered");
}

}  // namespace
}  // namespace platform
