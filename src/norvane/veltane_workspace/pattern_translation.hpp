#pragma once
// Pattern translation for the workspace search: an ECMAScript pattern (no flags, Annex B)
// rewritten into PCRE2 syntax with the ECMAScript meaning. PCRE2 differs from ECMAScript in a
// few escapes and in what "." and "\s" cover. The translation also tells which patterns PCRE2
// cannot match as ECMAScript does; those run on the ECMAScript engine (ecmascript_matcher.hpp),
// still checked for syntax through their translation.

#include <cstddef>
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
  // Set when PCRE2 would match the pattern otherwise than ECMAScript, or not at all: a back
  // reference to a group inside a repeated atom (whose captures ECMAScript resets on every
  // repetition) or to or inside a lookbehind (which ECMAScript matches from right to left), a
  // lookbehind whose alternatives are not each of one fixed length, or of more than 65535 code
  // units, and a "{}" count above 65535.
  bool needs_ecmascript_engine = false;
  // Whether the pattern refers back to a group, and has a "{}" count above 65535.
  bool has_back_reference = false;
  bool has_large_count = false;
};

// With `native_dot`, "." stays PCRE2's own, which under the CR/LF newline convention excludes
// "\r" and "\n" but not U+2028 and U+2029; PCRE2 optimises a leading ".*" only in that form.
// Otherwise "." becomes the class of everything but the four ECMAScript line terminators.
// With `lookbehinds_hold`, every lookbehind is written as an assertion that always holds
// ("(?=|...)"), of any length: without back references, that pattern matches wherever the
// pattern itself does (and more), so PCRE2 can turn lines away for the ECMAScript engine.
TranslatedPattern translate_ecmascript_pattern(std::u16string_view pattern, bool native_dot = false,
                                               bool lookbehinds_hold = false);

}  // namespace veltane::workspace
