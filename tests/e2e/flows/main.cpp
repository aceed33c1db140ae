// The flows of the page driven by real input: every test process runs on a display of its own,
// started before GTK opens one, so parallel tests never share a pointer or a keyboard.
#include <gtest/gtest.h>

#include "support/private_display.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (::testing::GTEST_FLAG(list_tests)) return RUN_ALL_TESTS();
  e2e::PrivateDisplay display;
  return RUN_ALL_TESTS();
}
