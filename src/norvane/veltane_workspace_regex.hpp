#pragma once
// The workspace search's regular expressions: ECMAScript patterns (no flags) matched over the
// UTF-16 code units of one line by PCRE2 in 16-bit mode with JIT. PCRE2 differs from
// ECMAScript in a few escapes and in what "." and "\s" cover, so a pattern is first rewritten
// into PCRE2 syntax with the ECMAScript meaning.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace veltane::workspace {

// A pattern rewritten for PCRE2, with the offset in the original pattern of every code unit
// of the rewrite (and one more entry for its end), so compile errors point into the caller's
// pattern.
struct TranslatedPattern {
  std::u16string text;
  std::vector<std::size_t> source_offsets;
  // Set when the pattern uses PCRE2 syntax that ECMAScript does not have ("(?i)", "(*VERB)",
  // possessive quantifiers): the PCRE2 compile error code that describes it, and where.
  int refused_code = 0;
  std::size_t refused_at = 0;
};

// With `native_dot`, "." stays PCRE2's own, which under the CR/LF newline convention excludes
// "\r" and "\n" but not U+2028 and U+2029; PCRE2 optimises a leading ".*" only in that form.
// Otherwise "." becomes the class of everything but the four ECMAScript line terminators.
TranslatedPattern translate_ecmascript_pattern(std::u16string_view pattern, bool native_dot = false);

// A text (UTF-8) that lies inside every possible match of the pattern, found among the
// literal characters of the pattern's top level; empty when no such text can be told, which
// only costs speed. The search uses it to find candidate lines without running the engine on
// every line.
std::string required_literal(std::u16string_view pattern);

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

  // See required_literal.
  const std::string& literal() const;
  bool uses_jit() const;

 // Opaque; public only so that PCRE2's callout can reach it.
  struct Impl;

 private:
  explicit LineMatcher(std::unique_ptr<Impl> impl);
  std::expected<bool, std::string> run(std::u16string_view line, bool exact);
  std::unique_ptr<Impl> impl_;
};

}  // namespace veltane::workspace
