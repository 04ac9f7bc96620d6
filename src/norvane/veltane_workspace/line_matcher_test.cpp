#include "norvane/veltane_workspace/line_matcher.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/text/text.hpp"

namespace veltane::workspace {
namespace {

struct MatchCase {
  const char* pattern;
  std::u16string line;
  bool expected;
};

// What ECMAScript (no flags, Annex B) answers for each pattern and line, including the places
// where PCRE2's own reading differs.
TEST(LineMatcher, MatchesLikeEcmaScript) {
  const MatchCase cases[] = {
      {"", u"", true},
      {"", u"abc", true},
      {"abc", u"xABCx", false},  // case-sensitive
      {"^abc", u" abc", false},
      {"abc$", u"xabc", true},
      {"abc$", u"abc\r", false},  // "$" is the end of the line only, not before a final "\r"
      {"^$", u"", true},
      // "." excludes exactly the four line terminators.
      {"a.c", u"abc", true},
      {"a.c", u"a\rc", false},
      {"a.c", u"a\u2028c", false},
      {"a.c", u"a\u2029c", false},
      {"a.c", u"a\u0085c", true},
      {"a.c", u"a\vc", true},
      {"^.*$", u"ab\u2028cd", false},
      {"^.*$", u"ab\u00e9cd", true},
      // "\s" covers ECMAScript's White_Space and line terminators, nothing else.
      {"^\\s$", u"\u00a0", true},
      {"^\\s$", u"\ufeff", true},
      {"^\\s$", u"\u3000", true},
      {"^\\s$", u"\u2028", true},
      {"^\\s$", u"\u200b", false},
      {"^\\s$", u"\u0085", false},
      {"^\\S$", u"\u00a0", false},
      {"^\\S$", u"x", true},
      {"^[\\s]$", u"\u2029", true},
      {"^[\\S]$", u"\u1680", false},
      {"^[\\S]$", u"\uffff", true},
      {"^[^\\S]$", u"\u00a0", true},
      {"^[^\\s]$", u"\u00a0", false},
      // A class escape beside "-" makes the hyphen literal (Annex B).
      {"^[\\s-z]$", u"-", true},
      {"^[\\s-z]$", u"y", false},
      {"^[a-\\d]$", u"5", true},
      {"^[a-\\d]$", u"-", true},
      {"^[a-\\d]$", u"b", false},
      {"^[\\d-a-z]$", u"z", true},
      {"^[\\d-a-z]$", u"b", false},
      // ECMAScript escapes that PCRE2 reads otherwise.
      {"^\\v$", u"\v", true},
      {"^\\v$", u"\f", false},
      {"^\\u0041$", u"A", true},
      {"^\\u{2}$", u"uu", true},  // no \u{...} without the u flag: "u" twice
      {"^\\x41$", u"A", true},
      {"^\\x4$", u"x4", true},
      {"^\\h$", u"h", true},
      {"^\\h$", u" ", false},
      {"^\\A\\z\\Z\\G\\K\\N\\R\\X$", u"AzZGKNRX", true},
      {"^\\Qa\\E$", u"QaE", true},
      {"^\\p{L}$", u"p{L}", true},
      {"^\\cJ$", u"\n", true},
      {"^\\c1$", u"\\c1", true},
      {"^[\\c1]$", u"\u0011", true},
      {"^[\\b]$", u"\b", true},
      {"^[\\B]$", u"B", true},
      {"^\\d$", u"\u0663", false},  // ASCII digits only
      {"^\\w$", u"\u00e9", false},
      {"\\bfoo\\b", u"a foo.", true},
      // Classes end at the first "]": empty, "anything", and no POSIX classes.
      {"a[]", u"a]", false},
      {"^[^]$", u"\r", true},
      {"^[[:alpha:]]$", u"a]", true},
      {"^[[:alpha:]]$", u"x", false},
      // Backreferences: to an unset group they match the empty text; beyond the group count a
      // digit escape is an octal escape or the digit itself.
      {"^\\1(a)$", u"a", true},
      {"^(a)\\1$", u"aa", true},
      {"^(a)\\1$", u"ab", false},
      {"^\\1$", u"\u0001", true},
      {"^\\8$", u"8", true},
      {"^\\101$", u"A", true},
      {"^\\0$", std::u16string(1, u'\0'), true},
      {"^(?<y>a)\\k<y>$", u"aa", true},
      {"^\\k<y>$", u"k<y>", true},
      {"^a{,3}$", u"a{,3}", true},
      {"^a{2}$", u"aa", true},
      // Code units, not code points.
      {"^.$", u"\U0001F600", false},
      {"^..$", u"\U0001F600", true},
      {"^\\ud83d\\ude00$", u"\U0001F600", true},
      {"\\ud83d", u"\U0001F600", true},
  };
  for (const auto& c : cases) {
    auto matcher = LineMatcher::compile(c.pattern);
    ASSERT_TRUE(matcher) << c.pattern << ": " << matcher.error();
    auto matched = matcher->matches(c.line);
    ASSERT_TRUE(matched) << c.pattern << ": " << matched.error();
    EXPECT_EQ(*matched, c.expected) << "pattern " << c.pattern << " line " << text::utf16_to_utf8_lossy(c.line);
  }
}

TEST(LineMatcher, Utf8LinesAreDecodedLenientlyBeforeMatching) {
  auto replacement = LineMatcher::compile("^a\\ufffdb$");
  ASSERT_TRUE(replacement);
  EXPECT_EQ(replacement->matches_utf8("a\xff" "b"), true);
  auto accented = LineMatcher::compile("^caf.$");
  ASSERT_TRUE(accented);
  EXPECT_EQ(accented->matches_utf8("caf\xc3\xa9"), true);
  auto separator = LineMatcher::compile("^a.b$");
  ASSERT_TRUE(separator);
  EXPECT_EQ(separator->matches_utf8("a\xe2\x80\xa8" "b"), false);  // U+2028 in UTF-8
  EXPECT_EQ(separator->matches_utf8("axb"), true);
}

TEST(LineMatcher, ReusedBufferHoldsOnlyTheCurrentLine) {
  auto matcher = LineMatcher::compile("^b$");
  ASSERT_TRUE(matcher);
  EXPECT_EQ(matcher->matches_utf8(std::string(100, 'a')), false);
  EXPECT_EQ(matcher->matches_utf8("b"), true);
  EXPECT_EQ(matcher->matches_utf8("Ã©Ã©"), false);
  EXPECT_EQ(matcher->matches_utf8("b"), true);
  EXPECT_EQ(matcher->matches_utf8(""), false);
}

TEST(LineMatcher, CompileErrorsArePcre2MessagesWithTheOffsetInThePattern) {
  const std::pair<const char*, std::string> cases[] = {
      {"(", "missing closing parenthesis at offset 1"},
      {"a)", "unmatched closing parenthesis at offset 1"},
      {"*", "quantifier does not follow a repeatable item at offset 0"},
      {"x\\", "\\ at end of pattern at offset 2"},
      // The offset counts the caller's pattern although "\s" was rewritten before it.
      {"\\s[z-a]", "range out of order in character class at offset 5"},
      {"(?<=a+)b", "lookbehind assertion is not fixed length at offset 0"},
  };
  for (const auto& [pattern, message] : cases) {
    auto matcher = LineMatcher::compile(pattern);
    ASSERT_FALSE(matcher) << pattern;
    EXPECT_EQ(matcher.error(), message) << pattern;
  }
}

TEST(LineMatcher, Pcre2OnlySyntaxIsRefusedAsEcmaScriptDoes) {
  const std::pair<const char*, std::string> refused[] = {
      {"(?i)abc", "unrecognized character after (? or (?- at offset 2"},
      {"(?m)x$", "unrecognized character after (? or (?- at offset 2"},
      {"a(?>b)", "unrecognized character after (? or (?- at offset 3"},
      {"(?|a)", "unrecognized character after (? or (?- at offset 2"},
      {"(?#c)", "unrecognized character after (? or (?- at offset 2"},
      {"(*ACCEPT)a", "quantifier does not follow a repeatable item at offset 1"},
      {"a++", "quantifier does not follow a repeatable item at offset 2"},
      {"a*+b", "quantifier does not follow a repeatable item at offset 2"},
      {"a{2}+", "quantifier does not follow a repeatable item at offset 4"},
      {"a???", "quantifier does not follow a repeatable item at offset 3"},
  };
  for (const auto& [pattern, message] : refused) {
    auto matcher = LineMatcher::compile(pattern);
    ASSERT_FALSE(matcher) << pattern;
    EXPECT_EQ(matcher.error(), message) << pattern;
  }
  // The ECMAScript forms around them still work.
  const std::pair<const char*, const char*> accepted[] = {
      {"(?:ab)+?c", "ababc"}, {"(?=a)a", "a"},  {"(?!b)a", "a"},     {"(?<=x)y", "xy"},
      {"(?<!x)y", "zy"},      {"(?<n>a)\\k<n>", "aa"}, {"a{2}?b", "aab"}, {"x{,2}", "x{,2}"},
      {"a??b", "b"},
  };
  for (const auto& [pattern, line] : accepted) {
    auto matcher = LineMatcher::compile(pattern);
    ASSERT_TRUE(matcher) << pattern << ": " << matcher.error();
    EXPECT_EQ(matcher->matches_utf8(line), true) << pattern;
  }
}

TEST(LineMatcher, UtfModeCannotBeSwitchedOnFromThePattern) {
  EXPECT_FALSE(LineMatcher::compile("(*UTF)a"));
  EXPECT_FALSE(LineMatcher::compile("(*UCP)a"));
}

TEST(LineMatcher, CatastrophicBacktrackingFailsWithTheEnginesMessage) {
  auto matcher = LineMatcher::compile("(a+)+$");
  ASSERT_TRUE(matcher);
  auto matched = matcher->matches_utf8(std::string(40, 'a') + "!");
  ASSERT_FALSE(matched);
  EXPECT_EQ(matched.error(), "match limit exceeded");
  // The matcher stays usable after a failed line.
  EXPECT_EQ(matcher->matches_utf8("aaa"), true);
}

TEST(LineMatcher, BacktrackingAtEveryStartFailsInsteadOfRunningForMinutes) {
  // Each start attempt stays far below the match limit, but there are as many attempts as
  // characters: without the attempt budget this line takes many seconds.
  auto matcher = LineMatcher::compile("(a|b)*[cd]");
  ASSERT_TRUE(matcher);
  auto matched = matcher->matches_utf8(std::string(150'000, 'a'));
  ASSERT_FALSE(matched);
  EXPECT_EQ(matched.error(), "match limit exceeded");
  // Long lines that need many attempts but little work each are unaffected.
  auto cheap = LineMatcher::compile("x[cd]");
  ASSERT_TRUE(cheap);
  EXPECT_EQ(cheap->matches_utf8(std::string(2'000'000, 'x')), false);
  EXPECT_EQ(cheap->matches_utf8(std::string(2'000'000, 'x') + "d"), true);
}

TEST(LineMatcher, DeepRecursionFailsWithTheEnginesMessage) {
  auto matcher = LineMatcher::compile("(a|b)*c");
  ASSERT_TRUE(matcher);
  auto matched = matcher->matches_utf8(std::string(8'000'000, 'a') + "c");
  ASSERT_FALSE(matched);
  EXPECT_EQ(matched.error(), matcher->uses_jit() ? "JIT stack limit reached" : "heap limit exceeded");
}

}  // namespace
}  // namespace veltane::workspace
