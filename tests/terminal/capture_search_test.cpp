#include "terminal/capture_search.h"

#include <gtest/gtest.h>

TEST(RawSearch, Placeholder) {}
