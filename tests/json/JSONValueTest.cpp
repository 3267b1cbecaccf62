// JSONValue: reading, writing, equality and accessors.
#include "kelo/json/JSONValue.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace kelo {
namespace {

TEST(JSONValueTest, Placeholder) { EXPECT_EQ(JSONValue::parse("3").encoded(), "3"); }

}  // namespace
}  // namespace kelo
