#include "support/digest/base64.hpp"

#include <gtest/gtest.h>

#include <string>

namespace veltane::digest {
namespace {

TEST(Base64, Rfc4648TestVectors) {
  struct Case {
    std::string input;
    std::string expected;
  };
  const Case cases[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  for (const auto& c : cases) EXPECT_EQ(base64_encode(c.input), c.expected) << "input: " << c.input;
}

TEST(Base64, UsesStandardAlphabetForEveryByteAndKeepsNul) {
  // 0xfb 0xff hits '+' and '/', the two characters where the URL-safe alphabet differs; the NUL
  // byte proves the input is not treated as a C string.
  EXPECT_EQ(base64_encode(std::string("\xfb\xff\xbf", 3)), "+/+/");
  EXPECT_EQ(base64_encode(std::string("\0\0\0\0", 4)), "AAAAAA==");
}

TEST(Base64, LongInputHasNoLineBreaks) {
  const std::string input(3000, 'x');
  const std::string out = base64_encode(input);
  EXPECT_EQ(out.size(), 4000u);
  EXPECT_EQ(out.find('\n'), std::string::npos);
  EXPECT_EQ(out.substr(0, 4), "eHh4");
}

}  // namespace
}  // namespace veltane::digest
