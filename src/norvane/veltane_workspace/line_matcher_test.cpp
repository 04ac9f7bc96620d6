#include "norvane/veltane_workspace/line_matcher.hpp"

#include <gtest/gtest.h>

#include <span>
#include <string>

#include "norvane/veltane_workspace/pattern_translation.hpp"
#include "support/text/text.hpp"

namespace veltane::workspace {
namespace {

struct MatchCase {
  const char* pattern;
  std::u16string line;
  bool expected;
};

// Each pattern compiles and answers its line as expected, as UTF-16 and, where the line has no
// lone surrogate, as UTF-8 too.
void expect_matches(std::span<const MatchCase> cases) {
  for (const auto& c : cases) {
    auto matcher = LineMatcher::compile(c.pattern);
    ASSERT_TRUE(matcher) << c.pattern << ": " << matcher.error();
    auto matched = matcher->matches(c.line);
    ASSERT_TRUE(matched) << c.pattern << ": " << matched.error();
    EXPECT_EQ(*matched, c.expected) << "pattern " << c.pattern << " line " << text::utf16_to_utf8_lossy(c.line);
    const std::string utf8 = text::utf16_to_utf8_lossy(c.line);
    if (text::utf8_to_utf16(utf8) == c.line) {
      EXPECT_EQ(matcher->matches_utf8(utf8), c.expected) << c.pattern;
    }
  }
}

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
      // The empty class matches nothing, also under a quantifier; "[^]" matches any code unit.
      {"[]*a", u"a", true},
      {"^[]*a$", u"a", true},
      {"[]+a", u"a", false},
      {"[]?a", u"a", true},
      {"^[]{0,3}a", u"a", true},
      {"a[]{1}", u"a", false},
      {"(?<=[]*)a", u"a", true},
      {"^[^]*$", u"a\u2028\r\n", true},
      {"^[^]+$", u"", false},
      {"^[^]?x$", u"\u2029x", true},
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
      // Group names that PCRE2 does not take ("$", letters beyond ASCII, escapes) are renamed,
      // and a generated name never meets one of the pattern's own.
      {"^(?<$x>a)\\k<$x>$", u"aa", true},
      {"^(?<$x>a)\\k<$x>$", u"ab", false},
      {"^(?<\u00e9>a)\\k<\u00e9>$", u"aa", true},
      {"^(?<\u00e9>a)(?<e>b)\\k<\u00e9>\\k<e>$", u"abab", true},
      {"^(?<\\u0061b>x)\\k<ab>$", u"xx", true},
      {"^(?<g1>a)(?<\u00e9>b)\\k<g1>$", u"aba", true},
      {"^(?<\\u{1d49c}>a)\\k<\\ud835\\udc9c>$", u"aa", true},
      {"^(?<_0$>a)\\1$", u"aa", true},
      {"^(?<\U0001D49C>a)\\k<\U0001D49C>$", u"aa", true},  // a surrogate pair is one letter
      {"\\k<x>(?<x>a)", u"a", true},
      {"^(?<nnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnn>x)\\k<nnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnn>$", u"xx", true},
      {"^(a\\1)$", u"a", true},  // inside its own group the reference is to an unset group
      {"^a{,3}$", u"a{,3}", true},
      {"^a{2}$", u"aa", true},
      // Code units, not code points.
      {"^.$", u"\U0001F600", false},
      {"^..$", u"\U0001F600", true},
      {"^\\ud83d\\ude00$", u"\U0001F600", true},
      {"\\ud83d", u"\U0001F600", true},
  };
  expect_matches(cases);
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
      // ECMAScript syntax errors around group names and back references by name.
      {"(?<1a>x)", "unrecognized character after (? or (?- at offset 2"},
      {"(?<a b>x)", "subpattern name expected at offset 3"},
      {"(?<\u00a0>x)", "subpattern name expected at offset 3"},
      {"(?<a>x)(?<a>y)", "two named subpatterns have the same name (PCRE2_DUPNAMES not set) at offset 10"},
      {"(?<a>x)\\k<b>", "reference to non-existent subpattern at offset 7"},
      {"(?<a>x)\\k", "subpattern name expected at offset 9"},
      // ECMAScript never repeats a lookbehind, of any length, though it repeats a lookahead.
      {"(?<=a)*b", "quantifier does not follow a repeatable item at offset 6"},
      {"(?<!a)+b", "quantifier does not follow a repeatable item at offset 6"},
      {"(?<=a+){2}b", "quantifier does not follow a repeatable item at offset 7"},
      {"(a)(?<=\\1)?b", "quantifier does not follow a repeatable item at offset 10"},
      {"(?:(a)|b)*(?<=\\1)*", "quantifier does not follow a repeatable item at offset 17"},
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

// ECMAScript empties the groups of a repeated atom on every repetition and matches lookbehinds
// from right to left, of any length; PCRE2 does neither, so these patterns run on the
// ECMAScript engine. Every answer here is what an ECMAScript engine gives.
TEST(LineMatcher, PatternsPcre2CannotExpressMatchAsEcmaScriptDoes) {
  const MatchCase cases[] = {
      // Lookbehinds of variable length.
      {"(?<=^\\w+)def", u"abcdef", true},
      {"(?<=^\\w+)def", u" abcdef", false},
      {"(?<=(b+))c", u"abbc", true},
      {"(?<=(b+))c", u"ac", false},
      {"(?<=a+)b", u"aab", true},
      {"(?<=a+)b", u"b", false},
      {"(?<!a+)b", u"ab", false},
      {"(?<!a+)b", u"cb", true},
      {"(?<=\\$\\d+\\.)\\d+", u"cost: $10.53", true},
      {"(?<=\\$\\d+\\.)\\d+", u"10.53", false},
      {"(?<=\\d{2,3})$", u"12", true},
      {"(?<=\\d{2,3})$", u"1", false},
      {"(?<=x(?:a|bc))d", u"xbcd", true},  // a group inside with alternatives of two lengths
      {"(?<=x(?:a|bc))d", u"bcd", false},
      {"(?<=(?:a|bc){2})d", u"abcd", true},
      {"(?<=(?:a|bc){2})d", u"bcd", false},
      {"(?<=\\bfoo\\s+)bar", u"foo \u00a0 bar", true},
      {"(?<=\\bfoo\\s+)bar", u"xfoo bar", false},
      {"(?<=^.*)x", u"a\u2028x", false},  // "." still stops at line terminators
      {"(?<=^[^]*)x", u"a\u2028x", true},
      {"(?<=\\ud83d\\ude00+)x", u"\U0001F600\xde00x", true},  // code units: "+" repeats the low surrogate
      {"(?<=^\\ud83d\\ude00+)x", u"\U0001F600\U0001F600x", false},
      {"(?<=^\U0001F600+)x", u"\U0001F600\xde00x", true},
      // Back references in or into a lookbehind, which is matched from right to left: its
      // reference is met before the group it names, and its greedy groups fill from the right.
      {"(.)(?<=(\\1\\1))", u"aab", true},
      {"(.)(?<=(\\1\\1))", u"abc", false},
      {"(?<=(a))b\\1", u"aba", true},
      {"(?<=(a))b\\1", u"abb", false},
      {"(a)(?<=\\1)b", u"ab", true},
      {"(?<=\\1(a))b", u"aab", true},
      {"(?<=\\1(a))b", u"ab", false},
      {"(?<=\\b(\\w)\\w*\\1)!", u"abca!", true},
      {"(?<=\\b(\\w)\\w*\\1)!", u"abc!", true},
      {"(?<=(\\d+)(\\d+))x\\1$", u"1053x1", true},
      {"(?<=(\\d+)(\\d+))x\\1$", u"1053x105", false},
      {"(?<=(\\d+)(\\d+))x\\2$", u"1053x053", true},
      {"(?<=(?<x>a)\\k<x>)b", u"aab", true},
      // Back references to a group inside a repeated atom, emptied on every repetition.
      {"(123){1,}x\\1", u"123123x123", true},
      {"(123){1,}x\\1", u"123123x12", false},
      {"^(?:(a)|b)*\\1$", u"ab", true},
      {"^(?:(a)|b)*\\1$", u"aba", false},
      {"^(?:(a)|b)*\\1$", u"bab", true},
      {"^(?:(a)|b)+\\1$", u"ab", true},
      {"^(?:(a)|b){2}\\1$", u"ab", true},
      {"^(?:(a)|b){2}\\1$", u"aba", false},
      {"(?:(a)|(b))+\\1\\2", u"abb", true},
      {"(?:(a)|(b))+\\1\\2", u"aba", false},
      {"((a)|b)+\\2", u"aba", true},
      {"^(?:(a)\\1)*$", u"aaaa", true},
      {"^(?:(a)\\1)*$", u"aaa", false},
      {"^(a)?\\1$", u"", true},
      {"^(a)?\\1$", u"a", false},
      {"(?:(?=(a)))?a\\1", u"a", true},
      {"(?:x(?<n>a)){2}\\k<n>", u"xaxaa", true},
      {"(?:x(?<n>a)){2}\\k<n>", u"xaxa", false},
      {"(?:(?<y>a)|b)+\\k<y>", u"ab", true},
      // Counts above PCRE2's 65535.
      {"a{70000}", u"aaa", false},
      {"^a{0,70000}b$", u"aab", true},
      {"^(?:a{65536})?$", u"", true},
      {"(?<=a{70000})b", u"ab", false},
  };
  expect_matches(cases);
}

// Which engine serves a pattern is decided from the pattern itself: PCRE2 keeps every pattern
// whose meaning it shares, lookbehinds of fixed length among them.
TEST(LineMatcher, OnlyPatternsPcre2CannotExpressLeaveIt) {
  const std::pair<const char*, bool> cases[] = {
      {"(?<=^\\w+)def", true},    {"(?<=(b+))c", true},         {"(.)(?<=(\\1\\1))", true},
      {"(123){1,}x\\1", true},     {"^(?:(a)|b)*\\1$", true},    {"(?<=x(?:a|bc))d", true},
      {"(?<=a{2,3})b", true},       {"a{65536}", true},           {"a{2,65536}", true},
      {"(?<=a{40000}b{40000})c", true}, {"(?<=(a))b\\1", true},  {"(?<=a*?)b", true},
      {"(?<=a|bc)d", false},        {"(?<=\\d{3})x", false},     {"(?<=ab\\b)c", false},
      {"(?<=(a))b", false},         {"(?<=[ab].(?=c)\\s)c", false}, {"(?<=a(?:bc|de))f", false},
      {"(?<=(?:ab){3})c", false},   {"(?<!x\\u0041\\x41\\101)y", false}, {"(a)\\1+", false},
      {"(?:(a)|b)\\1+", false},    {"a{65535}", false},          {"a{1,}", false},
      {"(?<=(?<=a+)b)c", true},     {"(?<=a)(?<=b+)", true},      {"(?:(a)){1}\\1", true},
  };
  for (const auto& [pattern, ecmascript] : cases) {
    EXPECT_EQ(translate_ecmascript_pattern(text::utf8_to_utf16(pattern)).needs_ecmascript_engine, ecmascript)
        << pattern;
    auto matcher = LineMatcher::compile(pattern);
    ASSERT_TRUE(matcher) << pattern << ": " << matcher.error();
  }
}

// PCRE2 fails a back reference to an unset group that is itself repeated at least once, where
// ECMAScript matches the empty text each time.
TEST(LineMatcher, RepeatedBackReferenceToAnUnsetGroupMatchesTheEmptyText) {
  const MatchCase cases[] = {
      {"(?:(a)|b)\\1+", u"b", true},
      {"(a)|\\1{1,2}", u"b", true},
      {"(?<g>a)|\\k<g>+", u"b", true},
      {"(?:(a)|b)\\1{2}c", u"bc", true},
      {"^(a)\\1+$", u"aaa", true},
      {"^(a)\\1{2}$", u"aa", false},
  };
  expect_matches(cases);
}

// The ECMAScript engine has the same time budget as PCRE2's start attempts: a line that
// backtracks without end fails the search with the match-limit message.
TEST(LineMatcher, BacktrackingOnTheEcmaScriptEngineStopsAtTheBudget) {
  auto matcher = LineMatcher::compile("^(?:(a)|a)*\\1$");
  ASSERT_TRUE(matcher);
  ASSERT_TRUE(translate_ecmascript_pattern(u"^(?:(a)|a)*\\1$").needs_ecmascript_engine);
  auto matched = matcher->matches_utf8(std::string(60, 'a') + "!");
  ASSERT_FALSE(matched);
  EXPECT_EQ(matched.error(), "match limit exceeded");
  // The matcher stays usable after a failed line.
  EXPECT_EQ(matcher->matches_utf8("aaa"), true);
  EXPECT_EQ(matcher->matches_utf8("aa!"), false);
  // Also where PCRE2 first turns away the lines that cannot match: this one can, as far as
  // PCRE2 can tell, and only the ECMAScript engine finds out at length that it does not.
  auto behind = LineMatcher::compile("(?<=^(?:a|aa)*)b");
  ASSERT_TRUE(behind);
  auto slow = behind->matches_utf8("c" + std::string(60, 'a') + "b");
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error(), "match limit exceeded");
  EXPECT_EQ(behind->matches_utf8("aaab"), true);
  EXPECT_EQ(behind->matches_utf8("caaa"), false);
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

// The cheap line test may only turn away lines that cannot match: it must never say no where
// matching says yes, and it says no to short lines and lines without a possible first unit.
TEST(LineMatcher, QuickRejectionNeverTurnsAwayAMatchingLine) {
  const char* patterns[] = {"",        "^$",         "a|",        "\\d{3}",   "x\\b",     "(?<=a)b", "[^a]",
                            "\\bfoo\\b", "(?:ab|cd)e", "(a)\\1",   "\\s",      "[]*a",    "$",       ".{4}",
                            "\\u00e9",  "(?=b)",      "b(?<!a)",   "[a-c]{2}z", "\\x41+",
                            "(?<=a+)b", "(?<!b+)a",  "(?<=^\\w+)c", "(?<=a|b{2,})\\d", "x(?<=(?:a|bc)x)"};
  const char* lines[] = {"", "a", "ab", "abc", "123", "x12345", "ab cde", "aa", " ", "foo bar", "xfoo", "caf\xc3\xa9",
                         "\xff", "AAA", "zzzz", "cbz", "ba"};
  for (const char* pattern : patterns) {
    auto matcher = LineMatcher::compile(pattern);
    ASSERT_TRUE(matcher) << pattern;
    for (const char* line : lines) {
      auto matched = matcher->matches_utf8(line);
      ASSERT_TRUE(matched);
      EXPECT_TRUE(!*matched || matcher->may_match_utf8(line)) << pattern << " on " << line;
    }
  }
  auto digits = LineMatcher::compile("\\d{3}");
  ASSERT_TRUE(digits);
  EXPECT_FALSE(digits->may_match_utf8("12"));
  EXPECT_FALSE(digits->may_match_utf8("no digits here"));
  EXPECT_TRUE(digits->may_match_utf8("a1 b"));
}

}  // namespace
}  // namespace veltane::workspace
