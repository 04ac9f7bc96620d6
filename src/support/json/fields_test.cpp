/*
 * Runs the field readers on small JSON texts and compares each result as a single string.
 * object_of parses the text, the reader picks its member, and a specialization of outcome flattens
 * the value, absence or message, so one table of rows can mix successes and failures. The Params
 * tests reach the member readers through the forwarding names, which covers both layers.
 * require_object_params is called directly, as it takes a whole value and not a member.
 */
#include "support/json/fields.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/json/reader.hpp"

namespace veltane::json::fields {
namespace {

json::Object object_of(std::string_view text) {
  auto parsed = json::parse(text);
  EXPECT_TRUE(parsed && parsed->is_object()) << text;
  // The kind is tested again because EXPECT_TRUE records a failure and carries on; ASSERT_TRUE
  // cannot be used in a function that returns a value. A bad text thus yields an empty object.
  return parsed && parsed->is_object() ? parsed->as_object() : json::Object();
}

// The outcome of a reader as one text: the value it read, "absent", or its message.
template <class T>
std::string outcome(const std::expected<T, std::string>& r);

// The primary template is only declared, so a reader with a new result type needs its own
// specialization here before the tests build.
template <>
std::string outcome(const std::expected<std::string, std::string>& r) {
  return r ? "value:" + *r : "error:" + r.error();
}
template <>
std::string outcome(const std::expected<std::optional<std::string>, std::string>& r) {
  if (!r) return "error:" + r.error();
  // The outer expected tells failure from success, the inner optional tells absent from present.
  // An empty string that is present gives "value:" and so stays distinct from "absent".
  return *r ? "value:" + **r : "absent";
}
template <>
std::string outcome(const std::expected<std::optional<std::uint64_t>, std::string>& r) {
  if (!r) return "error:" + r.error();
  return *r ? "value:" + std::to_string(**r) : "absent";
}
template <>
std::string outcome(const std::expected<std::vector<std::string>, std::string>& r) {
  if (!r) return "error:" + r.error();
  std::string out = "value:";
  // The brackets keep element borders and blanks visible: "a", " ", "b" gives [a][ ][b], and an
  // empty vector leaves the bare "value:".
  for (const auto& s : *r) out += "[" + s + "]";
  return out;
}

template <>
std::string outcome(const std::expected<std::optional<double>, std::string>& r) {
  if (!r) return "error:" + r.error();
  // std::to_string prints a double with six decimals, so expected texts must be written that way:
  // 0.5 as 0.500000.
  return *r ? "value:" + std::to_string(**r) : "absent";
}
template <>
std::string outcome(const std::expected<const json::Array*, std::string>& r) {
  if (!r) return "error:" + r.error();
  // Only the element count is rendered, since this reader accepts elements of any kind.
  return "value:" + std::to_string((*r)->size());
}

// `params` is the JSON text of a whole object, parsed afresh for each row and printed when the row
// fails.
struct Case {
  const char* params;
  std::string expected;
};

TEST(Params, RequireNonEmptyString) {
  // In the raw string the two backslashes are a JSON escape, in the expected text a C++ one; both
  // stand for a single backslash.
  const Case cases[] = {
      {R"({"cwd":"C:\\w"})", "value:C:\\w"},
      {R"({"cwd":" "})", "value: "},  // nothing is trimmed
      {R"({"cwd":""})", "error:cwd must be a non-empty string."},
      {R"({})", "error:cwd must be a non-empty string."},
      {R"({"cwd":null})", "error:cwd must be a non-empty string."},
      {R"({"cwd":5})", "error:cwd must be a non-empty string."},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(require_non_empty_string_param(object_of(c.params), "cwd")), c.expected) << c.params;
}

TEST(Params, RequireString) {
  const Case cases[] = {
      {R"({"content":""})", "value:"},
      {R"({"content":"x"})", "value:x"},
      {R"({})", "error:content must be a string."},
      {R"({"content":null})", "error:content must be a string."},
      {R"({"content":["x"]})", "error:content must be a string."},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(require_string_param(object_of(c.params), "content")), c.expected) << c.params;
}

TEST(Params, OptionalString) {
  const Case cases[] = {
      {R"({})", "absent"},
      {R"({"mode":""})", "value:"},
      {R"({"mode":"base64"})", "value:base64"},
      {R"({"mode":null})", "error:mode must be a string when provided."},  // null is present
      {R"({"mode":true})", "error:mode must be a string when provided."},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(optional_string_param(object_of(c.params), "mode")), c.expected) << c.params;
}

TEST(Params, OptionalNonNegativeInteger) {
  const std::string bad = "error:offset must be a non-negative integer when provided.";
  // 18446744073709551615 is 2^64 - 1, the largest value accepted, and the next row is one more.
  // 1.0 and 1e0 both equal one yet fail, so the way the number is written decides, not its value.
  const Case cases[] = {
      {R"({})", "absent"},
      {R"({"offset":0})", "value:0"},
      {R"({"offset":18446744073709551615})", "value:18446744073709551615"},
      {R"({"offset":18446744073709551616})", bad},
      {R"({"offset":1.0})", bad},
      {R"({"offset":1e0})", bad},
      {R"({"offset":-1})", bad},
      {R"({"offset":"1"})", bad},
      {R"({"offset":null})", bad},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(optional_non_negative_integer_param(object_of(c.params), "offset")), c.expected) << c.params;
  }
}

TEST(Params, RequireAllowedRoots) {
  const std::string not_array = "error:allowedRoots must be a non-empty array of strings.";
  const std::string bad_element = "error:allowedRoots must contain only non-empty strings.";
  // The container is judged before its elements: absent, null, a bare string and [] all give the
  // first message, and the second needs an array with something in it.
  const Case cases[] = {
      {R"({"allowedRoots":["a"," ","b"]})", "value:[a][ ][b]"},
      {R"({"allowedRoots":[]})", not_array},
      {R"({})", not_array},
      {R"({"allowedRoots":"a"})", not_array},
      {R"({"allowedRoots":null})", not_array},
      {R"({"allowedRoots":["a",""]})", bad_element},
      {R"({"allowedRoots":["a",1]})", bad_element},
      {R"({"allowedRoots":[null]})", bad_element},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(require_allowed_roots(object_of(c.params), "allowedRoots")), c.expected) << c.params;
}

TEST(Params, RequireObjectParams) {
  // Here there is no value at all; the loop below covers values that are present but of another
  // kind.
  EXPECT_EQ(require_object_params(std::nullopt, "veltane.workspace.list").error(),
            "veltane.workspace.list params must be an object.");
  for (const char* text : {"null", "[]", "\"x\"", "0"}) {
    auto parsed = json::parse(text);
    ASSERT_TRUE(parsed);
    const std::optional<json::Value> params(std::move(*parsed));
    EXPECT_EQ(require_object_params(params, "veltane.workspace.list").error(),
              "veltane.workspace.list params must be an object.")
        << text;
  }
  auto parsed = json::parse(R"({"a":1})");
  ASSERT_TRUE(parsed);
  // A named optional is needed because the reader returns a pointer into its argument; a temporary
  // would be gone before the comparison.
  const std::optional<json::Value> params(std::move(*parsed));
  auto object = require_object_params(params, "m");
  ASSERT_TRUE(object);
  // Comparing addresses shows that the caller's own object comes back and not a copy.
  EXPECT_EQ(*object, &params->as_object());
}

TEST(Fields, OptionalBoundedNumber) {
  const NumberBounds bounds{0.0, 10.0, "greater than 0 and at most 10"};
  // A wrong kind and a number out of range share the message built from `rule`, so the failing
  // rows differ only in their input.
  const Case cases[] = {
      {R"({})", "absent"},
      {R"({"n":10})", "value:10.000000"},
      {R"({"n":0.5})", "value:0.500000"},
      {R"({"n":1e1})", "value:10.000000"},       // any number kind
      {R"({"n":0})", "error:n must be greater than 0 and at most 10."},  // the lower bound is excluded
      {R"({"n":10.001})", "error:n must be greater than 0 and at most 10."},
      {R"({"n":-1})", "error:n must be greater than 0 and at most 10."},
      {R"({"n":"5"})", "error:n must be greater than 0 and at most 10."},
      {R"({"n":null})", "error:n must be greater than 0 and at most 10."},  // null is present
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(optional_bounded_number(object_of(c.params), "n", bounds)), c.expected) << c.params;
}

TEST(Fields, Arrays) {
  const Case non_empty[] = {
      {R"({"a":[1,"x"]})", "value:2"},
      {R"({"a":[]})", "error:a must be a non-empty array."},
      {R"({"a":{}})", "error:a must be a non-empty array."},
      {R"({})", "error:a must be a non-empty array."},
  };
  // The pointer that the reader returns refers into the temporary from object_of, which lives
  // until the end of the full expression, so outcome must be called within it.
  for (const auto& c : non_empty) EXPECT_EQ(outcome(required_non_empty_array(object_of(c.params), "a")), c.expected) << c.params;
  // A member that is missing or no array gets the container message, while an empty element gets
  // the one from collect_non_empty_strings.
  const Case strings[] = {
      {R"({"a":[]})", "value:"},  // empty is allowed
      {R"({"a":["x","y"]})", "value:[x][y]"},
      {R"({"a":["x",""]})", "error:a must contain only non-empty strings."},
      {R"({"a":"x"})", "error:a must be an array of strings."},
      {R"({})", "error:a must be an array of strings."},
  };
  for (const auto& c : strings) EXPECT_EQ(outcome(required_strings(object_of(c.params), "a")), c.expected) << c.params;
}

}  // namespace
}  // namespace veltane::json::fields
