// The flows of the page driven by real input: every test process runs on a display of its own,
// started before GTK opens one, so parallel tests never share a pointer or a keyboard. The
// display is 1280x800 unless `--screen=WIDTHxHEIGHTxDEPTH` names another size.
#include <gtest/gtest.h>

#include <string_view>

#include "support/private_display.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (::testing::GTEST_FLAG(list_tests)) return RUN_ALL_TESTS();
  const char* screen = "1280x800x24";
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.starts_with("--screen=")) screen = argv[i] + arg.find('=') + 1;
  }
  e2e::PrivateDisplay display(screen);
  return RUN_ALL_TESTS();
}
