#include "support/json/value.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "support/json/writer.hpp"

namespace veltane::json {
namespace {

TEST(ObjectValue, BuildsSortedMembersAndTheLaterOfEqualKeysCounts) {
  std::string big(1000, 'x');
  const Value built = object_value("b", std::move(big), "a", 1, "c", nullptr, "a", true);
  EXPECT_EQ(to_compact(built), R"({"a":true,"b":")" + std::string(1000, 'x') + R"(","c":null})");
  EXPECT_EQ(to_compact(object_value()), "{}");
}

// What a caller holds of a string, an array or an object stays where it is while the value
// that owns it moves, or the array holding that value grows.
TEST(JsonValue, ReferencesToContentsOutliveMovesOfTheirValue) {
  Array list;
  list.push_back(Value(std::string(40, 's')));
  list.push_back(Value(Array{1, 2}));
  list.push_back(object_value("k", "v"));
  const std::string& text = list[0].as_string();
  Array& items = list[1].as_array();
  Object& members = list[2].as_object();
  for (int i = 0; i < 1000; ++i) list.push_back(i);  // reallocates the elements several times
  Value moved = std::move(list[2]);
  EXPECT_TRUE(list[2].is_null());
  EXPECT_EQ(text, std::string(40, 's'));
  items.push_back(3);
  members.set("n", 1);
  EXPECT_EQ(to_compact(list[1]), "[1,2,3]");
  EXPECT_EQ(to_compact(moved), R"({"k":"v","n":1})");
}

// A value given a part of itself: the part is taken before the whole it came from is freed.
TEST(JsonValue, AssigningAPartOfItselfKeepsThePart) {
  Value nested(Array{Value(Array{object_value("k", std::string(30, 'v'))}), 2});
  nested = std::move(nested.as_array()[0]);
  EXPECT_EQ(to_compact(nested), R"([{"k":")" + std::string(30, 'v') + R"("}])");
  nested = nested.as_array()[0];
  EXPECT_EQ(to_compact(nested), R"({"k":")" + std::string(30, 'v') + R"("})");
  nested = *nested.get("k");
  EXPECT_EQ(nested.as_string(), std::string(30, 'v'));
  nested = std::move(nested);
  EXPECT_EQ(nested.as_string(), std::string(30, 'v'));
}

TEST(JsonValue, CopiesAreDeep) {
  const Value original = object_value("list", Array{1, Value("a")}, "inner", object_value("x", 1));
  Value copy = original;
  copy.as_object().find("list")->as_array()[1].as_string() = "b";
  copy.as_object().find("inner")->as_object().set("y", 2);
  EXPECT_EQ(to_compact(original), R"({"inner":{"x":1},"list":[1,"a"]})");
  EXPECT_EQ(to_compact(copy), R"({"inner":{"x":1,"y":2},"list":[1,"b"]})");
  EXPECT_FALSE(copy == original);
  copy = original;
  EXPECT_TRUE(copy == original);
}

}  // namespace
}  // namespace veltane::json
