#include "platform/window_size.h"

#include <gtest/gtest.h>

namespace platform {
namespace {

TEST(WindowSize, FitsTheMonitorItOpensOn) {
  const WindowSizing main{
      .preferred = {1280, 800}, .minimum = {1024, 640}, .largest = {1920, 1200}, .share = 0.9};
  struct Case {
    const char* monitor;
    Size work_area;
    Size expected;
  } cases[] = {
      {"exactly its size", {1280, 800}, {1280, 800}},
      {"larger: grows toward the share", {1600, 1000}, {1440, 900}},
      {"a top panel takes some height", {1920, 1053}, {1728, 947}},
      {"very large: stops at the bound", {3840, 2160}, {1920, 1200}},
      {"a laptop's short work area", {1366, 741}, {1280, 741}},
      {"narrower than it asks", {1100, 900}, {1100, 810}},
      {"smaller than its minimum", {800, 600}, {1024, 640}},
      {"unknown", {0, 0}, {1280, 800}},
      {"half unknown", {1600, 0}, {1280, 800}},
  };
  for (const Case& c : cases) {
    const Size got = opening_size(main, c.work_area);
    EXPECT_EQ(got, c.expected) << c.monitor << ": " << got.width << "x" << got.height;
  }
}

TEST(WindowSize, WithoutAShareItOnlyShrinksToFit) {
  const WindowSizing fixed{.preferred = {800, 600}, .minimum = {400, 300}};
  EXPECT_EQ(opening_size(fixed, {2560, 1440}), (Size{800, 600}));
  EXPECT_EQ(opening_size(fixed, {700, 500}), (Size{700, 500}));
  EXPECT_EQ(opening_size(fixed, {300, 200}), (Size{400, 300}));
}

}  // namespace
}  // namespace platform
