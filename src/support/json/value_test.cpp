/*
 * Checks object_value through the compact writer: sorted members, the later value for a repeated
 * key, a long string moved in, and no arguments at all.
 */
#include "support/json/value.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/json/writer.hpp"

namespace veltane::json {
namespace {

TEST(ObjectValue, BuildsSortedMembersAndTheLaterOfEqualKeysCounts) {
  std::string big(1000, 'x');
  const Value built = object_value("b", std::move(big), "a", 1, "c", nullptr, "a", true);
  EXPECT_EQ(to_compact(built), R"({"a":true,"b":")" + std::string(1000, 'x') + R"(","c":null})");
  EXPECT_EQ(to_compact(object_value()), "{}");
}

}  // namespace
}  // namespace veltane::json
