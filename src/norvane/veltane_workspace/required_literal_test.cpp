#include "norvane/veltane_workspace/required_literal.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "support/text/text.hpp"

namespace veltane::workspace {
namespace {

TEST(RequiredLiteral, TopLevelLiteralsOnly) {
  const std::pair<const char*, std::string> cases[] = {
      {"", ""},
      {"static\\s+inline", "static"},
      {"ab\\s+longer", "longer"},
      {"abc|def", ""},           // alternatives share nothing
      {"(abc|def)xy", "xy"},     // groups are passed over
      {"ab?cd", "cd"},           // an optional character is not required
      {"abc+", "ab"},            // nor is one that a quantifier applies to
      {"foo{2}bar", "bar"},
      {"a{b", "a"},              // a literal "{" ends the run conservatively
      {"x\\.y\\(z", "x.y(z"},
      {"\\x41bcd", "bcd"},
      {"\\u0041bcd", "bcd"},
      {"\\bword\\b", "word"},
      {"[abc]defg", "defg"},
      {"^foo$", "foo"},
      {"a.bc", "bc"},
      {"\\1abc(x)", "abc"},
      {"caf\u00e9", "caf\u00e9"},
      {"\U0001F600+x", "x"},     // the quantifier takes the low surrogate: the emoji is optional
      {"a\uFFFDbcd", "bcd"},     // U+FFFD may stand for bytes that were not UTF-8
      {"(?i)abc", ""},           // options could change what the literal matches
      {"a(?:(*ACCEPT))bcd", ""},
      {"(?=x)abc", "abc"},
  };
  for (const auto& [pattern, literal] : cases) {
    EXPECT_EQ(required_literal(text::utf8_to_utf16(pattern)), literal) << pattern;
  }
}

}  // namespace
}  // namespace veltane::workspace
