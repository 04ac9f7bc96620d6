/*
 * Pins down the UTF-8 validator, the UTF-16 conversions and the trimming at their edges:
 * ill-formed bytes, unpaired surrogates, and characters that only look like white space.
 */
#include "support/text/text.hpp"

#include <gtest/gtest.h>

namespace veltane::text {
namespace {

TEST(Utf8, StrictValidation) {
  // Each input is paired with the offset of its first bad sequence. The eight-letter prefix is
  // consumed by the fast path whole, so the error is found right after it; the ten-letter one also
  // needs two single steps.
  const std::pair<std::string_view, std::size_t> cases[] = {
      {"plain ascii", std::string_view::npos},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", std::string_view::npos},  // é € 😀
      {"ab\xC0\xAF", 2},                                                 // overlong
      {"a\xED\xA0\x80", 1},                                              // surrogate
      {"\xF4\x90\x80\x80", 0},                                           // above U+10FFFF
      {"abcdefgh\xE2\x82", 8},                                           // cut at the end
      {"abcdefghij\x80", 10},                                            // lone continuation
      {std::string_view("a\0b", 3), std::string_view::npos},
  };
  for (const auto& [input, offset] : cases) EXPECT_EQ(utf8_error_offset(input), offset) << input;
}

TEST(Utf16, RoundTripAndUnpairedSurrogates) {
  EXPECT_EQ(utf8_to_utf16("a\xC3\xA9\xF0\x9F\x98\x80"), std::u16string(u"a\u00E9\U0001F600"));
  // The literal is split because a hex escape would otherwise swallow the b.
  EXPECT_EQ(utf8_to_utf16("a\xFF" "b"), std::u16string(u"a\uFFFDb"));
  EXPECT_EQ(utf16_to_utf8_lossy(u"x\U0001F600"), "x\xF0\x9F\x98\x80");
  // The high surrogate is followed by a letter and the low one follows a letter, so neither forms
  // a pair.
  const char16_t lone[] = {u'a', 0xD800, u'b', 0xDC00};
  EXPECT_EQ(utf16_to_utf8_lossy(std::u16string_view(lone, 4)), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD");
}

TEST(WhiteSpace, TrimsUnicodeWhiteSpaceOnly) {
  EXPECT_EQ(trim_white_space(" \t\r\n x y \xC2\xA0"), "x y");
  EXPECT_EQ(trim_white_space("\xE3\x80\x80\xE2\x80\xA8z\xE2\x80\x83"), "z");  // U+3000, U+2028, U+2003
  EXPECT_EQ(trim_white_space("\xE2\x80\x8Bz"), "\xE2\x80\x8Bz");             // U+200B is not White_Space
  EXPECT_EQ(trim_white_space("  "), "");
  EXPECT_EQ(trim_white_space("\x85" "a"), "\x85" "a");  // a stray byte is not the character U+0085
  // U+0085 written properly as C2 85 is trimmed, while the control character 1C is not White_Space
  // and stays.
  EXPECT_EQ(trim_white_space("\xC2\x85" "a\x1C"), "a\x1C");
}

}  // namespace
}  // namespace veltane::text
