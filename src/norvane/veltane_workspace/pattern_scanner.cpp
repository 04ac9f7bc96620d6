/*
 * Walks a pattern token by token with step(), so that skipping and counting groups ignore
 * parentheses that are escaped or inside a class. No state is kept between calls.
 */
#include "norvane/veltane_workspace/pattern_scanner.hpp"

#include <algorithm>

namespace veltane::workspace::pattern {

Step step(std::u16string_view p, std::size_t i) {
  switch (p[i]) {
    case u'\\':
      return {Token::Escape, std::min(i + 2, p.size())};
    case u'[': {
      std::size_t j = i + 1;
      while (j < p.size() && p[j] != u']') j += p[j] == u'\\' ? 2u : 1u;
      // An escape can carry j past the end: in an unclosed "[a\" j goes 1, 2, 4, and min brings
      // the end back to 3.
      return {Token::Class, std::min(j + 1, p.size())};
    }
    case u'(':
      return {Token::GroupOpen, i + 1};
    case u')':
      return {Token::GroupClose, i + 1};
    default:
      return {Token::Other, i + 1};
  }
}

bool skip_group(std::u16string_view p, std::size_t& i) {
  std::size_t depth = 0;
  while (i < p.size()) {
    const Step s = step(p, i);
    i = s.end;
    if (s.token == Token::GroupOpen) ++depth;
    // Relies on p[i] being "(" on entry, as a ")" first would wrap the unsigned depth.
    if (s.token == Token::GroupClose && --depth == 0) return true;
  }
  return false;
}

GroupInfo count_groups(std::u16string_view p) {
  GroupInfo info;
  for (std::size_t i = 0; i < p.size(); i = step(p, i).end) {
    if (p[i] != u'(') continue;
    if (i + 1 < p.size() && p[i + 1] == u'?') {
      // The lookbehinds "(?<=" and "(?<!" capture nothing.
      if (i + 3 < p.size() && p[i + 2] == u'<' && p[i + 3] != u'=' && p[i + 3] != u'!') {
        ++info.capturing;
        info.named = true;
      }
    } else if (!(i + 1 < p.size() && p[i + 1] == u'*')) {
      ++info.capturing;
    }
  }
  return info;
}

std::size_t brace_quantifier_length(std::u16string_view p, std::size_t i) {
  std::size_t j = i + 1;
  const std::size_t digits_start = j;
  while (j < p.size() && is_digit(p[j])) ++j;
  if (j == digits_start) return 0;
  if (j < p.size() && p[j] == u',') {
    ++j;
    while (j < p.size() && is_digit(p[j])) ++j;
  }
  // For "{2,5}" at i = 0, j stops at 4, giving 5; "{,5}" has already returned 0.
  if (j < p.size() && p[j] == u'}') return j + 1 - i;
  return 0;
}

}  // namespace veltane::workspace::pattern
