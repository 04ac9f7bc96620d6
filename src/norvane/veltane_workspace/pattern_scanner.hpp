#pragma once
// The one walk over the structure of an ECMAScript pattern (UTF-16 code units) that pattern
// translation and required-literal extraction share: where an escape, a character class and a
// group begin and end, what a brace quantifier spans, and how many groups capture.

#include <cstddef>
#include <string_view>

namespace veltane::workspace::pattern {

inline bool is_ascii_letter(char16_t c) { return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z'); }
inline bool is_digit(char16_t c) { return c >= u'0' && c <= u'9'; }
inline bool is_octal(char16_t c) { return c >= u'0' && c <= u'7'; }
inline bool is_hex(char16_t c) { return is_digit(c) || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F'); }

enum class Token { Escape, Class, GroupOpen, GroupClose, Other };

struct Step {
  Token token;
  std::size_t end;  // just after the token, at most the pattern's size
};

// The token at p[i] (i < p.size()): an escape is the backslash and the unit after it; a class
// runs to its first unescaped "]" (or to the end of the pattern); anything else is one unit.
Step step(std::u16string_view p, std::size_t i);

// Skips a group starting at p[i] == '('; false when the group never closes.
bool skip_group(std::u16string_view p, std::size_t& i);

struct GroupInfo {
  std::size_t capturing = 0;
  bool named = false;
};
GroupInfo count_groups(std::u16string_view p);

// Length of a quantifier "{n}", "{n,}" or "{n,m}" at p[i] == '{', or 0 when the brace is a
// literal (Annex B).
std::size_t brace_quantifier_length(std::u16string_view p, std::size_t i);

}  // namespace veltane::workspace::pattern
