#include "policy/cedar.h"

#include <gtest/gtest.h>

namespace cedar = orvex_terminal_policy::cedar;

TEST(Cedar, Smoke) {
  auto r =
      cedar::evaluate("permit(principal, action, resource);", nlohmann::ordered_json::object());
  EXPECT_EQ(r.decision, "Allow");
}
