#include "shell/context.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <stdexcept>

#include "shell/commands.h"

namespace shell {
namespace {

TEST(GeneratedContext, IsBuiltFromTheConfigurationTablesAndAssets) {
  const AssetTable assets = embedded_web_app();
  auto context = make_generated_context(assets);
  ASSERT_TRUE(context.has_value());
  EXPECT_EQ(context->config.identifier, "diz.erodivedizoz.adadade");
  EXPECT_EQ(context->authority.allowed.size(), 147u);
  EXPECT_EQ(context->default_window_icon.size(), 4096u);
  EXPECT_EQ(context->assets.entries().data(), assets.entries().data());
  EXPECT_EQ(command_names().size(), 55u);
}

TEST(GeneratedContext, IsBuiltOnAThreadWithAnEightMebibyteStack) {
  std::size_t stack = 0;
  bool other_thread = false;
  const pthread_t caller = pthread_self();
  GeneratedContext context = build_context_on_startup_thread(
      embedded_web_app(), [&](AssetTable assets) -> core::Result<GeneratedContext> {
        pthread_attr_t attr;
        pthread_getattr_np(pthread_self(), &attr);
        pthread_attr_getstacksize(&attr, &stack);
        pthread_attr_destroy(&attr);
        other_thread = !pthread_equal(pthread_self(), caller);
        return make_generated_context(assets);
      });
  EXPECT_TRUE(other_thread);
  EXPECT_GE(stack, kStartupStackSize);
  EXPECT_LT(stack, kStartupStackSize + (1u << 20));
  EXPECT_EQ(context.config.product_name, "Quillspan");
}

using GeneratedContextDeathTest = ::testing::Test;

TEST_F(GeneratedContextDeathTest, AFailedConstructionPrintsOneLineAndExits101) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const ContextBuilder failing = [](AssetTable) -> core::Result<GeneratedContext> {
    return core::fail("a constant did not parse");
  };
  const ContextBuilder throwing = [](AssetTable) -> core::Result<GeneratedContext> {
    throw std::runtime_error("boom");
  };
  for (const ContextBuilder* build : {&failing, &throwing}) {
    EXPECT_EXIT(build_context_on_startup_thread(embedded_web_app(), *build),
                ::testing::ExitedWithCode(101),
                "^generated application context failed during creation\n$");
  }
}

TEST_F(GeneratedContextDeathTest, FatalStopsWithTheMessageAndItsDetail) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(fatal("unable to create thread with 8MiB stack", "Resource temporarily unavailable"),
              ::testing::ExitedWithCode(101),
              "^unable to create thread with 8MiB stack: Resource temporarily unavailable\n$");
}

}  // namespace
}  // namespace shell
