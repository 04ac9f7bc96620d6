#pragma once
// The line matcher of the workspace search: an ECMAScript pattern (no flags) compiled for PCRE2
// in 16-bit mode with JIT and matched over the UTF-16 code units of one line, within bounds on
// backtracking. Compile errors are PCRE2's messages with the offset in the caller's pattern
// ("missing closing parenthesis at offset 1"). The patterns whose meaning PCRE2 cannot express
// (pattern_translation.hpp) are checked the same way and then run on QuickJS's ECMAScript engine
// (ecmascript_matcher.hpp), within the same time budget. Where that engine cannot take one either,
// the message is PCRE2's for a pattern PCRE2 stopped at one of its bounds ("parentheses are too
// deeply nested at offset 251"), else the engine's own ("too many captures"). Matching that stops at a bound
// fails with "match limit exceeded", "JIT stack limit reached" or "heap limit exceeded".

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace veltane::workspace {

// A compiled pattern with its reusable match state. Not thread-safe: one search owns one.
class LineMatcher {
 public:
  // Compiles an ECMAScript pattern given as UTF-8; the error is PCRE2's own message followed
  // by " at offset {n}", n counting UTF-16 code units of the pattern.
  static std::expected<LineMatcher, std::string> compile(std::string_view pattern);

  LineMatcher(LineMatcher&&) noexcept;
  LineMatcher& operator=(LineMatcher&&) noexcept;
  ~LineMatcher();

  // Whether the pattern matches anywhere in the line; PCRE2's message when matching stopped
  // at one of its limits (match limit, depth limit, JIT stack).
  std::expected<bool, std::string> matches(std::u16string_view line);
  // The same for a line of UTF-8 bytes, decoded leniently (U+FFFD for ill-formed sequences).
  std::expected<bool, std::string> matches_utf8(std::string_view line);

  // False only when the line of UTF-8 bytes cannot match: a line of ASCII shorter than any
  // match, or holding no code unit that a match can start with, as PCRE2's study of the
  // pattern tells. Cheaper than matching.
  bool may_match_utf8(std::string_view line) const;

  // The pattern's required literal (see required_literal.hpp).
  const std::string& literal() const;
  bool uses_jit() const;

 // Opaque; public only so that PCRE2's callout can reach it.
  struct Impl;

 private:
  explicit LineMatcher(std::unique_ptr<Impl> impl);
  std::expected<bool, std::string> run(std::u16string_view line, bool exact);
  std::expected<bool, std::string> run_pcre2(std::u16string_view line, bool exact);
  std::unique_ptr<Impl> impl_;
};

}  // namespace veltane::workspace
