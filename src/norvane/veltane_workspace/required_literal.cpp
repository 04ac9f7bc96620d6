#include "norvane/veltane_workspace/required_literal.hpp"

#include <algorithm>
#include <vector>

#include "norvane/veltane_workspace/pattern_scanner.hpp"
#include "support/text/text.hpp"

namespace veltane::workspace {

namespace {

using pattern::is_ascii_letter;
using pattern::is_digit;
using pattern::is_hex;

bool is_high_surrogate(char16_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool is_low_surrogate(char16_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

// Patterns whose constructs could change what the top-level literals mean: option settings
// such as (?i), verbs such as (*ACCEPT), callouts, comments and other PCRE2 extensions.
bool has_unsafe_constructs(std::u16string_view p) {
  for (std::size_t i = 0; i < p.size(); i = pattern::step(p, i).end) {
    if (p[i] != u'(' || i + 1 >= p.size()) continue;
    if (p[i + 1] == u'*') return true;
    if (p[i + 1] == u'?') {
      if (i + 2 >= p.size()) return true;
      const char16_t k = p[i + 2];
      if (k != u':' && k != u'=' && k != u'!' && k != u'<') return true;
    }
  }
  return false;
}

// Where an escape with a meaning of its own, p[i] == '\\' followed by a letter or digit, ends:
// its arguments ("\x41", "\u0041", "\cJ", "\12", "\k<name>") belong to it.
std::size_t escape_end(std::u16string_view p, std::size_t i, const pattern::GroupInfo& groups) {
  const char16_t e = p[i + 1];
  std::size_t j = i + 2;
  if (e == u'x') {
    if (j + 1 < p.size() && is_hex(p[j]) && is_hex(p[j + 1])) j += 2;
  } else if (e == u'u') {
    if (j + 3 < p.size() && is_hex(p[j]) && is_hex(p[j + 1]) && is_hex(p[j + 2]) && is_hex(p[j + 3])) j += 4;
  } else if (e == u'c') {
    if (j < p.size() && is_ascii_letter(p[j])) ++j;
  } else if (is_digit(e)) {
    while (j < p.size() && is_digit(p[j])) ++j;
  } else if (e == u'k' && groups.named) {
    while (j < p.size() && p[j] != u'>') ++j;
    j = std::min(j + 1, p.size());
  }
  return j;
}

// The runs of literal code units at the pattern's top level.
struct Runs {
  std::vector<std::u16string> runs{1};
  void end_run() {
    if (!runs.back().empty()) runs.emplace_back();
  }
  // A quantifier applies to the last code unit alone, which is then no longer required.
  void drop_last() {
    auto& run = runs.back();
    if (!run.empty()) run.pop_back();
    if (!run.empty() && is_high_surrogate(run.back())) run.pop_back();
    end_run();
  }
};

// False when the top level has alternatives or cannot be read: then no literal is required.
bool collect_runs(std::u16string_view p, Runs& out) {
  const pattern::GroupInfo groups = pattern::count_groups(p);
  std::size_t i = 0;
  while (i < p.size()) {
    const char16_t c = p[i];
    switch (c) {
      case u'|':
      case u')':
        return false;  // alternatives at the top: no text is common to all of them
      case u'(':
        if (!pattern::skip_group(p, i)) return false;
        out.end_run();
        continue;
      case u'[':
        i = pattern::step(p, i).end;
        out.end_run();
        continue;
      case u'*':
      case u'+':
      case u'?':
        out.drop_last();
        ++i;
        continue;
      case u'{': {
        const std::size_t n = pattern::brace_quantifier_length(p, i);
        if (n > 0) {
          out.drop_last();
          i += n;
        } else {
          out.end_run();
          ++i;
        }
        continue;
      }
      case u'^':
      case u'$':
      case u'.':
        out.end_run();
        ++i;
        continue;
      case u'\\': {
        if (i + 1 >= p.size()) return false;
        const char16_t e = p[i + 1];
        if (!is_ascii_letter(e) && !is_digit(e)) {
          out.runs.back().push_back(e);
          i += 2;
          continue;
        }
        out.end_run();
        i = escape_end(p, i, groups);
        continue;
      }
      default:
        out.runs.back().push_back(c);
        ++i;
        continue;
    }
  }
  return true;
}

// The longest piece of a run whose text survives as UTF-8: a lone surrogate cannot be searched
// for in UTF-8 bytes, and U+FFFD may stand for bytes that were not valid UTF-8 in the file.
void keep_longest_piece(std::u16string_view v, std::string& best) {
  std::size_t start = 0;
  for (std::size_t k = 0; k <= v.size(); ++k) {
    bool cut = k == v.size() || v[k] == u'\uFFFD';
    if (!cut && is_high_surrogate(v[k])) {
      if (k + 1 < v.size() && is_low_surrogate(v[k + 1])) {
        ++k;
        continue;
      }
      cut = true;
    }
    if (!cut && is_low_surrogate(v[k])) cut = true;
    if (cut) {
      std::string piece = text::utf16_to_utf8_lossy(v.substr(start, k - start));
      if (piece.size() > best.size()) best = std::move(piece);
      start = k + 1;
    }
  }
}

}  // namespace

std::string required_literal(std::u16string_view p) {
  if (has_unsafe_constructs(p)) return {};
  Runs runs;
  if (!collect_runs(p, runs)) return {};
  std::string best;
  for (const auto& run : runs.runs) keep_longest_piece(run, best);
  return best;
}

}  // namespace veltane::workspace
