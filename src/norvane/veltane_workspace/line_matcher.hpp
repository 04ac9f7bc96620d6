#pragma once
// The line matcher of the workspace search: an ECMAScript pattern (no flags) compiled for PCRE2
// in 16-bit mode with JIT and matched over the UTF-16 code units of one line, within bounds on
// backtracking. Compile errors are PCRE2's messages with the offset in the caller's pattern.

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

  // The pattern's required literal (see required_literal.hpp).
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
