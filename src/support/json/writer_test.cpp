/*
 * Tests the JSON writer's escaping, float layout and the two document forms by comparing whole
 * output strings. The string tests call write_string directly and set it against escapes built
 * separately, and the float tests do the same for write_float with a table of values. The document
 * tests share one sample value, so the compact and pretty expectations describe the same tree.
 */
#include "support/json/writer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace veltane::json {
namespace {

// The escape of one byte, spelled out independently of the writer's table.
std::string expected_escape(unsigned char c) {
  switch (c) {
    case '"': return "\\\"";
    case '\\': return "\\\\";
    case '\b': return "\\b";
    case '\t': return "\\t";
    case '\n': return "\\n";
    case '\f': return "\\f";
    case '\r': return "\\r";
    default: break;
  }
  if (c < 0x20) {
    const char* hex = "0123456789abcdef";
    return std::string("\\u00") + hex[c >> 4] + hex[c & 0xF];
  }
  return std::string(1, static_cast<char>(c));
}

// The writer scans eight bytes at a time: every byte is tried at every offset of a word.
TEST(JsonWriterStrings, EveryByteIsEscapedOrKeptAtEveryOffset) {
  // The counter is an int because an unsigned char would wrap from 255 to 0 and the loop would
  // never end.
  for (int c = 0; c < 256; ++c) {
    for (std::size_t at = 0; at < 17; ++at) {
      const std::string before(at, 'x');
      // Nine bytes after the tested one keep it inside a full eight-byte word at every offset, and
      // leave one whole word and a single byte to scan after an escape.
      const std::string after(9, 'y');
      std::string got;
      write_string(got, before + static_cast<char>(c) + after);
      EXPECT_EQ(got, "\"" + before + expected_escape(static_cast<unsigned char>(c)) + after + "\"")
          << "byte " << c << " at " << at;
    }
  }
}

TEST(JsonWriterStrings, SolidusDelAndNonAsciiStayRaw) {
  std::string got;
  // DEL, then UTF-8 sequences of two, four and three bytes; the last is U+2028, a line separator
  // that JSON allows unescaped.
  write_string(got, "a/b\x7F\xC3\xA9\xF0\x9F\x98\x80\xE2\x80\xA8");
  EXPECT_EQ(got, "\"a/b\x7F\xC3\xA9\xF0\x9F\x98\x80\xE2\x80\xA8\"");
}

TEST(JsonWriterFloats, Layout) {
  // The pairs sit on both sides of each layout limit: 16 integer digits stay plain and 17 take an
  // exponent, 0.00001 stays plain and 0.000001 does not.
  const std::vector<std::pair<double, std::string>> cases = {
      {300.0, "300.0"},
      {-300.0, "-300.0"},
      {100.5, "100.5"},
      {1234567890123456.0, "1234567890123456.0"},
      {12345678901234568.0, "1.2345678901234568e16"},
      {123.456, "123.456"},
      {0.0001, "0.0001"},
      {-0.00001, "-0.00001"},
      {0.000001, "1e-6"},
      {-1e21, "-1e21"},
      {1.5e-7, "1.5e-7"},
      {-5e-324, "-5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e308"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
      {std::nan(""), "null"},
  };
  for (const auto& [value, want] : cases) {
    std::string got;
    write_float(got, value);
    EXPECT_EQ(got, want) << want;
  }
}

Value sample() {
  Object inner;
  // Keys are set out of order here and below, so the expected texts also prove the sorting.
  inner.set("z", Value(Array{}));
  inner.set("y", Value(Object{}));
  Object o;
  o.set("list", Value(Array{Value(1), Value(-2), Value(2.5), Value(nullptr), Value(inner)}));
  o.set("b", Value(true));
  o.set("a", Value("t\"x"));
  return Value(o);
}

TEST(JsonWriter, CompactIsOneLineWithKeysInByteOrder) {
  EXPECT_EQ(to_compact(sample()), R"({"a":"t\"x","b":true,"list":[1,-2,2.5,null,{"y":{},"z":[]}]})");
}

TEST(JsonWriter, PrettyIndentsByTwoSpacesWithoutFinalNewline) {
  EXPECT_EQ(to_pretty(sample()),
            "{\n"
            "  \"a\": \"t\\\"x\",\n"
            "  \"b\": true,\n"
            "  \"list\": [\n"
            "    1,\n"
            "    -2,\n"
            "    2.5,\n"
            "    null,\n"
            "    {\n"
            "      \"y\": {},\n"
            "      \"z\": []\n"
            "    }\n"
            "  ]\n"
            "}");
}

TEST(JsonWriter, AppendsToWhatTheBufferHolds) {
  std::string out = "prefix ";
  // The two integers are the extremes of the unsigned and signed kinds, each 20 characters long.
  // The second call must follow the first with no separator and without clearing the buffer.
  write_compact(out, Value(Array{Value(std::numeric_limits<std::uint64_t>::max()),
                                 Value(std::numeric_limits<std::int64_t>::min())}));
  write_pretty(out, Value(Array{}));
  EXPECT_EQ(out, "prefix [18446744073709551615,-9223372036854775808][]");
}

}  // namespace
}  // namespace veltane::json
