#pragma once
// The search's second regular-expression engine: QuickJS's, which implements ECMAScript's own
// semantics over UTF-16 code units (captures reset on every repetition, lookbehinds matched
// from right to left, lookbehinds of any length). It serves the patterns whose meaning PCRE2
// cannot express; pattern_translation decides which. Its compile errors are its own messages;
// a match that runs past its time budget fails with "match limit exceeded" and one that needs
// more backtracking memory than allowed with "heap limit exceeded", as PCRE2's limits do.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace veltane::workspace {

class EcmaScriptMatcher {
 public:
  // A line whose matching is still running after its first stretch of backtracking is timed:
  // it may take `line`, and all of a search's timed lines together `search`.
  struct Budget {
    std::chrono::milliseconds line;
    std::chrono::milliseconds search;
  };

  // Compiles a pattern given as UTF-16 code units (no flags).
  static std::expected<EcmaScriptMatcher, std::string> compile(std::u16string_view pattern, Budget budget);

  EcmaScriptMatcher(EcmaScriptMatcher&&) noexcept;
  EcmaScriptMatcher& operator=(EcmaScriptMatcher&&) noexcept;
  ~EcmaScriptMatcher();

  // Whether the pattern matches anywhere in the line.
  std::expected<bool, std::string> matches(std::u16string_view line);

  // Opaque; public only so that the engine's hooks can reach it.
  struct Impl;

 private:
  explicit EcmaScriptMatcher(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace veltane::workspace
