#include "norvane/veltane_workspace/pattern_translation.hpp"

#define PCRE2_CODE_UNIT_WIDTH 16
#include <pcre2.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "norvane/veltane_workspace/pattern_scanner.hpp"

namespace veltane::workspace {

namespace {

using pattern::GroupInfo;
using pattern::is_ascii_letter;
using pattern::is_digit;
using pattern::is_octal;

// ECMAScript's White_Space and LineTerminator characters ("\s"). PCRE2's own "\s" without UCP
// covers only the six ASCII ones, so the others are listed after it.
constexpr std::u16string_view kSpaceMembers =
    u"\\s\\u00a0\\u1680\\u2000-\\u200a\\u2028\\u2029\\u202f\\u205f\\u3000\\ufeff";
// The complement of kSpaceMembers over all 16-bit code units ("\S" inside a class, where a
// negated set cannot be nested).
constexpr std::u16string_view kNonSpaceMembers =
    u"\\u0000-\\u0008\\u000e-\\u001f\\u0021-\\u009f\\u00a1-\\u167f\\u1681-\\u1fff\\u200b-\\u2027"
    u"\\u202a-\\u202e\\u2030-\\u205e\\u2060-\\u2fff\\u3001-\\ufefe\\uff00-\\uffff";
// PCRE2's bound on a "{}" count and on the length of a lookbehind; ECMAScript has neither.
constexpr std::uint64_t kPcre2CountMax = 65535;
// ECMAScript's "." excludes exactly the four line terminators.
constexpr std::u16string_view kDot = u"[^\\n\\r\\u2028\\u2029]";

// "\\uHHHH": with PCRE2_ALT_BSUX, "\\x{...}" is no longer a hexadecimal escape.
std::u16string hex_escape(std::uint32_t value) {
  static constexpr char16_t kDigits[] = u"0123456789abcdef";
  std::u16string out = u"\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kDigits[(value >> shift) & 0xF]);
  return out;
}

// Annex B legacy octal escape starting at p[i] (an octal digit): at most three digits and at
// most 0377. Returns the value and advances i.
std::uint32_t read_legacy_octal(std::u16string_view p, std::size_t& i) {
  std::uint32_t value = p[i] - u'0';
  const std::size_t max_digits = value <= 3 ? 3 : 2;
  ++i;
  for (std::size_t n = 1; n < max_digits && i < p.size() && is_octal(p[i]); ++n, ++i) value = value * 8 + (p[i] - u'0');
  return value;
}

// A decimal escape, p[i] == '\\' and p[i + 1] a digit: a back reference outside a class when
// that many groups capture, else "\8" and "\9" as the digits and the rest as legacy octal.
// i advances past it.
std::u16string translate_decimal_escape(std::u16string_view p, std::size_t& i, bool in_class, const GroupInfo& groups) {
  const char16_t c = p[i + 1];
  if (!in_class && c != u'0') {
    std::size_t j = i + 1;
    std::uint64_t n = 0;
    while (j < p.size() && is_digit(p[j])) {
      if (n < 1'000'000) n = n * 10 + (p[j] - u'0');
      ++j;
    }
    if (n <= groups.capturing) {
      std::u16string out = u"\\g{";
      out.append(p.substr(i + 1, j - i - 1));
      out.append(u"}");
      i = j;
      return out;
    }
  }
  if (c == u'8' || c == u'9') {
    i += 2;
    return std::u16string(1, c);
  }
  std::size_t j = i + 1;
  const std::uint32_t value = read_legacy_octal(p, j);
  i = j;
  return hex_escape(value);
}

// An escape outside a class, p[i] == '\\'; i advances past it.
std::u16string translate_escape(std::u16string_view p, std::size_t& i, const GroupInfo& groups) {
  if (i + 1 >= p.size()) {  // a trailing backslash: PCRE2 reports it
    ++i;
    return u"\\";
  }
  const char16_t c = p[i + 1];
  switch (c) {
    case u'd': case u'D': case u'w': case u'W': case u'b': case u'B':
    case u'f': case u'n': case u'r': case u't': case u'x': case u'u': {
      // Same meaning in PCRE2 (\x and \u through PCRE2_ALT_BSUX).
      std::u16string out(p.substr(i, 2));
      i += 2;
      return out;
    }
    case u's':
    case u'S': {
      std::u16string out = c == u's' ? u"[" : u"[^";
      out.append(kSpaceMembers);
      out.append(u"]");
      i += 2;
      return out;
    }
    case u'v':  // PCRE2's \v is a class of vertical space
      i += 2;
      return u"\\u000b";
    case u'c':
      if (i + 2 < p.size() && is_ascii_letter(p[i + 2])) {
        std::u16string out(p.substr(i, 3));
        i += 3;
        return out;
      }
      i += 1;  // "\c" without a letter is a backslash and then a plain "c"
      return u"\\\\";
    case u'k':
      i += 2;
      return groups.named ? u"\\k" : u"k";
    default:
      break;
  }
  if (is_digit(c)) return translate_decimal_escape(p, i, /*in_class=*/false, groups);
  // Any other letter is an identity escape in ECMAScript, while PCRE2 gives many of them
  // (\A, \h, \K, \N, \Q, \R, \X, \z, ...) meanings of their own; an escaped non-alphanumeric
  // is literal in both.
  std::u16string out(is_ascii_letter(c) ? p.substr(i + 1, 1) : p.substr(i, 2));
  i += 2;
  return out;
}

struct ClassAtom {
  std::u16string text;
  bool set = false;  // a class escape such as \d: it cannot be a range endpoint
  std::size_t source = 0;
};

// The escape of a class atom, p[i] == '\\' and i + 1 < p.size(); i advances past it.
ClassAtom read_class_escape(std::u16string_view p, std::size_t& i, const GroupInfo& groups) {
  ClassAtom atom;
  atom.source = i;
  const char16_t e = p[i + 1];
  std::size_t length = 2;
  switch (e) {
    case u'd': case u'D': case u'w': case u'W':
      atom.text = p.substr(i, 2);
      atom.set = true;
      break;
    case u's':
    case u'S':
      atom.text = e == u's' ? kSpaceMembers : kNonSpaceMembers;
      atom.set = true;
      break;
    case u'b':
      atom.text = u"\\u0008";
      break;
    case u'f': case u'n': case u'r': case u't': case u'x': case u'u':
      atom.text = p.substr(i, 2);
      break;
    case u'v':
      atom.text = u"\\u000b";
      break;
    case u'c':
      if (i + 2 < p.size() && is_ascii_letter(p[i + 2])) {
        atom.text = p.substr(i, 3);
        length = 3;
      } else if (i + 2 < p.size() && (is_digit(p[i + 2]) || p[i + 2] == u'_')) {
        atom.text = hex_escape(p[i + 2] % 32);
        length = 3;
      } else {
        atom.text = u"\\\\";
        length = 1;
      }
      break;
    default:
      if (is_digit(e)) {
        atom.text = translate_decimal_escape(p, i, /*in_class=*/true, groups);
        return atom;
      }
      atom.text = is_ascii_letter(e) ? p.substr(i + 1, 1) : p.substr(i, 2);
      break;
  }
  i += length;
  return atom;
}

// One atom of a class at p[i]; i advances past it.
ClassAtom read_class_atom(std::u16string_view p, std::size_t& i, const GroupInfo& groups) {
  const char16_t c = p[i];
  if (c == u'\\' && i + 1 < p.size()) return read_class_escape(p, i, groups);
  ClassAtom atom;
  atom.source = i;
  ++i;
  if (c == u'\\') {
    atom.text = u"\\\\";
    return atom;
  }
  if (c == u'[' || c == u'-' || c == u'^') atom.text.push_back(u'\\');  // "[" would start a POSIX class
  atom.text.push_back(c);
  return atom;
}

// Appends `text` to the translation, every unit of it coming from `source` in the pattern.
void write(TranslatedPattern& out, std::u16string_view text, std::size_t source) {
  out.text.append(text);
  out.source_offsets.insert(out.source_offsets.end(), text.size(), source);
}

// A class starting at p[i] == '['. ECMAScript ends it at the first unescaped "]" (so "[]"
// is empty and "[^]" matches anything, as PCRE2_ALLOW_EMPTY_CLASS gives), and reads "a-b"
// as a range only between two single characters; with a class escape on either side the
// hyphen is literal, which PCRE2 accepts only when escaped.
void translate_class(std::u16string_view p, std::size_t& i, const GroupInfo& groups, TranslatedPattern& out) {
  write(out, u"[", i);
  ++i;
  if (i < p.size() && p[i] == u'^') {
    write(out, u"^", i);
    ++i;
  }
  while (i < p.size() && p[i] != u']') {
    ClassAtom first = read_class_atom(p, i, groups);
    if (i + 1 < p.size() && p[i] == u'-' && p[i + 1] != u']') {
      const std::size_t dash = i;
      ++i;
      ClassAtom second = read_class_atom(p, i, groups);
      write(out, first.text, first.source);
      write(out, first.set || second.set ? u"\\-" : u"-", dash);
      write(out, second.text, second.source);
    } else {
      write(out, first.text, first.source);
    }
  }
  if (i < p.size()) {
    write(out, u"]", i);
    ++i;
  }
}


bool is_high_surrogate(char16_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool is_low_surrogate(char16_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

// Whether a code point above ASCII has the Unicode property ID_Start (or ID_Continue), asked of
// PCRE2's own Unicode tables through a pattern compiled once in UTF mode.
bool has_identifier_property(char32_t c, bool start) {
  struct Compiled {
    pcre2_code* code = nullptr;
    explicit Compiled(std::u16string_view pattern) {
      int error = 0;
      PCRE2_SIZE offset = 0;
      code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), PCRE2_UTF, &error, &offset,
                           nullptr);
    }
    ~Compiled() { pcre2_code_free(code); }
  };
  static const Compiled id_start(u"\\A\\p{ID_Start}\\z");
  static const Compiled id_continue(u"\\A\\p{ID_Continue}\\z");
  const Compiled& compiled = start ? id_start : id_continue;
  if (!compiled.code || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
  std::u16string subject;
  if (c >= 0x10000) {
    subject.push_back(static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)));
    subject.push_back(static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
  } else {
    subject.push_back(static_cast<char16_t>(c));
  }
  pcre2_match_data* data = pcre2_match_data_create(1, nullptr);
  if (!data) return false;
  const int rc =
      pcre2_match(compiled.code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0, 0, data, nullptr);
  pcre2_match_data_free(data);
  return rc >= 0;
}

char32_t hex_value(char16_t c) {
  if (is_digit(c)) return static_cast<char32_t>(c - u'0');
  if (c >= u'a' && c <= u'f') return static_cast<char32_t>(c - u'a' + 10);
  return static_cast<char32_t>(c - u'A' + 10);
}

bool is_name_char(char32_t c, bool start) {
  if (c == U'$' || c == U'_') return true;
  if (c < 0x80) return is_ascii_letter(static_cast<char16_t>(c)) || (!start && is_digit(static_cast<char16_t>(c)));
  if (!start && (c == 0x200C || c == 0x200D)) return true;
  return has_identifier_property(c, start);
}

// One code point of a group name at p[i]: a code unit, a surrogate pair, or a "\uHHHH" (pair),
// "\u{H...}" escape. Advances i; nothing when the text there is no name character.
std::optional<char32_t> read_name_code_point(std::u16string_view p, std::size_t& i) {
  auto read_u_escape = [&](std::size_t& j) -> std::optional<char32_t> {
    if (j + 1 >= p.size() || p[j] != u'\\' || p[j + 1] != u'u') return std::nullopt;
    std::size_t k = j + 2;
    char32_t value = 0;
    if (k < p.size() && p[k] == u'{') {
      ++k;
      const std::size_t first = k;
      while (k < p.size() && pattern::is_hex(p[k])) {
        value = value * 16 + hex_value(p[k]);
        if (value > 0x10FFFF) return std::nullopt;
        ++k;
      }
      if (k == first || k >= p.size() || p[k] != u'}') return std::nullopt;
      j = k + 1;
      return value;
    }
    for (int n = 0; n < 4; ++n, ++k) {
      if (k >= p.size() || !pattern::is_hex(p[k])) return std::nullopt;
      value = value * 16 + hex_value(p[k]);
    }
    j = k;
    return value;
  };
  if (i >= p.size()) return std::nullopt;
  char32_t c = 0;
  if (p[i] == u'\\') {
    auto v = read_u_escape(i);
    if (!v) return std::nullopt;
    c = *v;
    if (c <= 0xFFFF && is_high_surrogate(static_cast<char16_t>(c))) {
      std::size_t j = i;
      auto low = read_u_escape(j);
      if (low && *low <= 0xFFFF && is_low_surrogate(static_cast<char16_t>(*low))) {
        c = 0x10000 + ((c - 0xD800) << 10) + (*low - 0xDC00);
        i = j;
      }
    }
    return c;
  }
  c = p[i++];
  if (is_high_surrogate(static_cast<char16_t>(c)) && i < p.size() && is_low_surrogate(p[i])) {
    c = 0x10000 + ((c - 0xD800) << 10) + (static_cast<char32_t>(p[i++]) - 0xDC00);
  }
  return c;
}

// A group name at p[i] up to and including its ">"; i advances past it. Nothing when the name
// is no ECMAScript identifier.
std::optional<std::u32string> read_group_name(std::u16string_view p, std::size_t& i) {
  std::u32string name;
  while (i < p.size() && p[i] != u'>') {
    auto c = read_name_code_point(p, i);
    if (!c || !is_name_char(*c, name.empty())) return std::nullopt;
    name.push_back(*c);
  }
  if (i >= p.size() || name.empty()) return std::nullopt;
  ++i;
  return name;
}

bool is_quantifier_at(std::u16string_view p, std::size_t i) {
  if (i >= p.size()) return false;
  const char16_t c = p[i];
  return c == u'*' || c == u'+' || c == u'?' || (c == u'{' && pattern::brace_quantifier_length(p, i) > 0);
}

// What the translation must know about the pattern's groups before it writes any of them:
// the names (renamed, since PCRE2 takes only ASCII names of a bounded length) and which
// capture groups ECMAScript and PCRE2 would fill differently.
struct GroupAnalysis {
  std::map<std::u32string, std::size_t> names;  // name -> group number
  // By group number (index 0 unused): inside a quantified atom, whose captures ECMAScript
  // resets on every repetition and PCRE2 keeps; inside a lookbehind, which ECMAScript matches
  // from right to left.
  std::vector<bool> repeated{false};
  std::vector<bool> behind{false};
};

GroupAnalysis analyse_groups(std::u16string_view p) {
  GroupAnalysis a;
  struct Open {
    std::size_t first_group;  // the first group number opened inside (or at) it
    bool lookbehind;
  };
  std::vector<Open> stack;
  std::size_t count = 0;
  std::size_t behind_depth = 0;
  for (std::size_t i = 0; i < p.size();) {
    const pattern::Step s = pattern::step(p, i);
    if (s.token == pattern::Token::GroupOpen) {
      bool lookbehind = false;
      bool capturing = false;
      if (i + 1 < p.size() && p[i + 1] == u'?') {
        if (i + 3 < p.size() && p[i + 2] == u'<') {
          if (p[i + 3] == u'=' || p[i + 3] == u'!') {
            lookbehind = true;
          } else {
            capturing = true;
            std::size_t j = i + 3;
            if (auto name = read_group_name(p, j)) a.names.emplace(*name, count + 1);
          }
        }
      } else if (!(i + 1 < p.size() && p[i + 1] == u'*')) {
        capturing = true;
      }
      stack.push_back({count + 1, lookbehind});
      if (capturing) {
        ++count;
        a.repeated.push_back(false);
        a.behind.push_back(behind_depth > 0);
      }
      if (lookbehind) ++behind_depth;
    } else if (s.token == pattern::Token::GroupClose && !stack.empty()) {
      const Open open = stack.back();
      stack.pop_back();
      if (open.lookbehind) --behind_depth;
      if (is_quantifier_at(p, s.end)) {
        for (std::size_t g = open.first_group; g <= count; ++g) a.repeated[g] = true;
      }
    }
    i = s.end;
  }
  return a;
}

// Named so that no name of the caller's can be among them: every name is replaced.
std::u16string generated_name(std::size_t group) {
  std::u16string out = u"g";
  for (const char c : std::to_string(group)) out.push_back(static_cast<char16_t>(c));
  return out;
}


// The "{}" counts of a brace quantifier p[i..i + n), saturating far above any count PCRE2 takes.
std::pair<std::uint64_t, std::uint64_t> brace_counts(std::u16string_view p, std::size_t i, std::size_t n) {
  constexpr std::uint64_t kSaturated = 1'000'000'000;
  std::uint64_t min = 0;
  std::size_t j = i + 1;
  for (; is_digit(p[j]); ++j) min = std::min(kSaturated, min * 10 + (p[j] - u'0'));
  if (p[j] == u'}') return {min, min};
  ++j;  // ","
  if (j == i + n - 1) return {min, UINT64_MAX};
  std::uint64_t max = 0;
  for (; is_digit(p[j]); ++j) max = std::min(kSaturated, max * 10 + (p[j] - u'0'));
  return {min, max};
}

// How many code units what an open group matches may span, kept for every open group so that a
// lookbehind is known to be of the fixed length PCRE2 requires: each of its alternatives of one
// length (they may differ from each other), every group inside it with all alternatives of the
// same length. Nothing (nullopt) stands for a length that varies.
struct LengthFrame {
  bool lookbehind = false;
  bool assertion = false;  // a lookahead or lookbehind, which spans no text of its own
  std::optional<std::uint64_t> branch = 0;  // the current alternative so far
  std::optional<std::uint64_t> last_atom;   // what the last atom spans, for a quantifier after it
  bool first_branch = true;
  std::uint64_t common = 0;  // the length of the finished alternatives, when they agree
  bool uneven = false;       // finished alternatives differ in length, or one of them varies
  bool varies = false;       // one of the finished alternatives varies
  std::uint64_t longest = 0;
};

std::optional<std::uint64_t> add_length(std::optional<std::uint64_t> a, std::optional<std::uint64_t> b) {
  if (!a || !b) return std::nullopt;
  return std::min<std::uint64_t>(*a + *b, UINT64_MAX / 2);
}

// Writes the translation and keeps, for every unit written, where in the pattern it came from.
class Translator {
 public:
  Translator(std::u16string_view p, bool native_dot, bool lookbehinds_hold)
      : p_(p),
        groups_(pattern::count_groups(p)),
        analysis_(analyse_groups(p)),
        native_dot_(native_dot),
        lookbehinds_hold_(lookbehinds_hold) {
    lengths_.emplace_back();
  }

  TranslatedPattern run() {
    std::size_t i = 0;
    while (i < p_.size() && out_.refused_code == 0) {
      if (translate_quantifier(i)) continue;
      const char16_t c = p_[i];
      if (c == u'\\') {
        const std::size_t start = i;
        if (translate_back_reference(i)) continue;
        const bool assertion = i + 1 < p_.size() && (p_[i + 1] == u'b' || p_[i + 1] == u'B');
        emit(translate_escape(p_, i, groups_), start);
        atom(assertion ? 0 : 1);
      } else if (c == u'.') {
        emit(native_dot_ ? u"." : kDot, i);
        atom(1);
        ++i;
      } else if (c == u'[' && i + 1 < p_.size() && p_[i + 1] == u']') {
        // The empty class matches nothing. PCRE2's own "[]" (PCRE2_ALLOW_EMPTY_CLASS) never
        // matches under a quantifier either ("[]*a" fails on "a"), so a failing assertion
        // stands for it: "(?!)*" matches the empty text, "(?!)+" nothing.
        emit(u"(?!)", i);
        atom(0);
        i += 2;
      } else if (c == u'[') {
        translate_class(p_, i, groups_, out_);
        atom(1);
      } else if (c == u'(') {
        if (!check_group_opening(i)) break;
        open_group(i);
      } else {
        if (c == u')') {
          close_group(i);
        } else if (c == u'|') {
          alternative();
        } else {
          atom(c == u'^' || c == u'$' ? 0 : 1);
        }
        emit(std::u16string_view(&p_[i], 1), i);
        ++i;
      }
    }
    out_.source_offsets.push_back(p_.size());
    return std::move(out_);
  }

 private:
  // A quantifier at p_[i] is copied; one after a quantifier ("a++", "a*+b", "a{2}{3}") has
  // nothing to repeat, except the "?" that makes the first one lazy. False when p_[i] is no
  // quantifier.
  bool translate_quantifier(std::size_t& i) {
    const char16_t c = p_[i];
    const std::size_t brace = c == u'{' ? pattern::brace_quantifier_length(p_, i) : 0;
    if (c != u'*' && c != u'+' && c != u'?' && brace == 0) {
      quantified_ = false;
      return false;
    }
    if (quantified_ && !(c == u'?' && lazy_allowed_)) {
      refuse(PCRE2_ERROR_QUANTIFIER_INVALID, i);
      return true;
    }
    const bool lazy = quantified_;
    lazy_allowed_ = !quantified_;
    quantified_ = true;
    const std::size_t n = brace > 0 ? brace : 1;
    if (!lazy) {
      std::pair<std::uint64_t, std::uint64_t> counts{c == u'+' ? 1 : 0, c == u'?' ? 1 : UINT64_MAX};
      if (brace > 0) {
        counts = brace_counts(p_, i, brace);
        if (counts.first > kPcre2CountMax || (counts.second != UINT64_MAX && counts.second > kPcre2CountMax)) {
          out_.needs_ecmascript_engine = true;
          out_.has_large_count = true;
        }
      }
      quantify(counts.first, counts.second);
    }
    emit(p_.substr(i, n), i);
    i += n;
    return true;
  }

  void refuse(int code, std::size_t at) {
    out_.refused_code = code;
    out_.refused_at = at;
  }

  // ECMAScript's groups are "(", "(?:", "(?=", "(?!", "(?<=", "(?<!" and "(?<name>"; PCRE2's
  // other "(?" forms (inline options, atomic and branch-reset groups, comments) and "(*"
  // verbs are refused as the syntax errors they are in ECMAScript.
  bool check_group_opening(std::size_t i) {
    if (i + 1 >= p_.size()) return true;
    if (p_[i + 1] == u'*') {
      refuse(PCRE2_ERROR_QUANTIFIER_INVALID, i + 1);
      return false;
    }
    if (p_[i + 1] != u'?') return true;
    const char16_t kind = i + 2 < p_.size() ? p_[i + 2] : u'\0';
    if (kind == u':' || kind == u'=' || kind == u'!') return true;
    if (kind == u'<' && i + 3 < p_.size()) {
      const char16_t next = p_[i + 3];
      if (next == u'=' || next == u'!' || is_ascii_letter(next) || next == u'_' || next == u'$' || next == u'\\' || next >= 0x80) {
        return true;
      }
    }
    refuse(PCRE2_ERROR_INVALID_AFTER_PARENS_QUERY, i + 2);
    return false;
  }

  // Writes the group opening at p_[i] == '('; a group name becomes one of the translation's own.
  void open_group(std::size_t& i) {
    const bool query = i + 1 < p_.size() && p_[i + 1] == u'?';
    const bool angle = query && i + 2 < p_.size() && p_[i + 2] == u'<';
    const bool lookbehind = angle && i + 3 < p_.size() && (p_[i + 3] == u'=' || p_[i + 3] == u'!');
    open_lookbehinds_.push_back(lookbehind);
    if (lookbehind) ++behind_depth_;
    LengthFrame frame;
    frame.lookbehind = lookbehind;
    frame.assertion = lookbehind || (query && i + 2 < p_.size() && (p_[i + 2] == u'=' || p_[i + 2] == u'!'));
    lengths_.push_back(frame);
    if (!query) ++capture_count_;
    if (!angle || lookbehind) {
      // The whole opening ("(", "(?:", "(?=", "(?!", "(?<=", "(?<!") at once, so that its "?"
      // is not read as a quantifier. (check_group_opening let only these through.)
      const std::size_t n = !query ? 1 : lookbehind ? 4 : std::min<std::size_t>(3, p_.size() - i);
      emit(lookbehind && lookbehinds_hold_ ? std::u16string_view(u"(?=|") : p_.substr(i, n), i);
      i += n;
      return;
    }
    ++capture_count_;
    std::size_t j = i + 3;
    const auto name = read_group_name(p_, j);
    if (!name) {
      refuse(PCRE2_ERROR_SUBPATTERN_NAME_EXPECTED, i + 3);
      return;
    }
    if (analysis_.names.at(*name) != capture_count_) {
      refuse(PCRE2_ERROR_DUPLICATE_SUBPATTERN_NAME, i + 3);
      return;
    }
    emit(u"(?<" + generated_name(capture_count_) + u">", i);
    i = j;
  }

  // A lookbehind may not be quantified in ECMAScript, although PCRE2 accepts it.
  void close_group(std::size_t i) {
    if (lengths_.size() > 1) {
      LengthFrame frame = lengths_.back();
      lengths_.pop_back();
      finish_branch(frame);
      if (frame.lookbehind && (frame.varies || frame.longest > kPcre2CountMax)) out_.needs_ecmascript_engine = true;
      if (frame.assertion) {
        atom(0);
      } else if (frame.uneven) {
        atom(std::nullopt);
      } else {
        atom(frame.common);
      }
    }
    if (open_lookbehinds_.empty()) return;
    const bool lookbehind = open_lookbehinds_.back();
    open_lookbehinds_.pop_back();
    if (!lookbehind) return;
    --behind_depth_;
    if (is_quantifier_at(p_, i + 1)) refuse(PCRE2_ERROR_QUANTIFIER_INVALID, i + 1);
  }

  // A back reference at p_[i] == '\\' ("\\1" with that many groups, "\\k<name>" when the
  // pattern names groups); false when the escape is another one.
  bool translate_back_reference(std::size_t& i) {
    if (i + 1 >= p_.size()) return false;
    const char16_t c = p_[i + 1];
    if (is_digit(c) && c != u'0') {
      std::size_t j = i + 1;
      std::uint64_t n = 0;
      while (j < p_.size() && is_digit(p_[j])) {
        if (n < 1'000'000) n = n * 10 + (p_[j] - u'0');
        ++j;
      }
      if (n > groups_.capturing) return false;
      route_back_reference(static_cast<std::size_t>(n));
      atom(std::nullopt);
      std::u16string out = u"\\g{";
      out.append(p_.substr(i + 1, j - i - 1));
      out.append(u"}");
      emit_reference(out, i, j);
      i = j;
      return true;
    }
    if (c != u'k' || !groups_.named) return false;
    std::size_t j = i + 2;
    if (j >= p_.size() || p_[j] != u'<') {
      refuse(PCRE2_ERROR_SUBPATTERN_NAME_EXPECTED, j);
      return true;
    }
    ++j;
    const auto name = read_group_name(p_, j);
    const auto found = name ? analysis_.names.find(*name) : analysis_.names.end();
    if (found == analysis_.names.end()) {
      refuse(PCRE2_ERROR_BAD_SUBPATTERN_REFERENCE, i);
      return true;
    }
    route_back_reference(found->second);
    atom(std::nullopt);
    emit_reference(u"\\k<" + generated_name(found->second) + u">", i, j);
    i = j;
    return true;
  }

  // PCRE2 fails a back reference to an unset group that is itself repeated at least once
  // ("(?:(a)|b)\\1+" on "b"), where ECMAScript matches the empty text each time; in a group
  // of its own it matches as ECMAScript's does.
  void emit_reference(std::u16string_view reference, std::size_t at, std::size_t end) {
    if (!is_quantifier_at(p_, end)) {
      emit(reference, at);
      return;
    }
    emit(u"(?:", at);
    emit(reference, at);
    emit(u")", at);
  }

  // Back references whose text ECMAScript and PCRE2 would take from different places.
  void route_back_reference(std::size_t group) {
    out_.has_back_reference = true;
    if ((group < analysis_.repeated.size() && analysis_.repeated[group]) || behind_depth_ > 0 ||
        (group < analysis_.behind.size() && analysis_.behind[group])) {
      out_.needs_ecmascript_engine = true;
    }
  }

  // An atom spanning `length` code units ends the current alternative of the innermost group.
  void atom(std::optional<std::uint64_t> length) {
    LengthFrame& frame = lengths_.back();
    frame.branch = add_length(frame.branch, length);
    frame.last_atom = length;
  }

  // A quantifier on the last atom: a fixed count keeps the length fixed, any other makes it vary.
  void quantify(std::uint64_t min, std::uint64_t max) {
    LengthFrame& frame = lengths_.back();
    if (!frame.branch || !frame.last_atom) {
      frame.branch = std::nullopt;
    } else if (min == max) {
      const std::uint64_t unit = *frame.last_atom;
      const std::uint64_t repeated = unit == 0 ? 0 : std::min(min, UINT64_MAX / 4 / unit) * unit;
      frame.branch = add_length(*frame.branch - *frame.last_atom, repeated);
    } else {
      frame.branch = std::nullopt;
    }
    frame.last_atom = std::nullopt;
  }

  void alternative() {
    LengthFrame& frame = lengths_.back();
    finish_branch(frame);
    frame.branch = 0;
    frame.last_atom = std::nullopt;
  }

  static void finish_branch(LengthFrame& frame) {
    if (!frame.branch) {
      frame.varies = true;
      frame.uneven = true;
    } else {
      frame.longest = std::max(frame.longest, *frame.branch);
      if (frame.first_branch) {
        frame.common = *frame.branch;
      } else if (frame.common != *frame.branch) {
        frame.uneven = true;
      }
    }
    frame.first_branch = false;
  }

  void emit(std::u16string_view text, std::size_t source) { write(out_, text, source); }

  std::u16string_view p_;
  GroupInfo groups_;
  GroupAnalysis analysis_;
  std::vector<bool> open_lookbehinds_;
  std::vector<LengthFrame> lengths_;  // the whole pattern, then every open group
  std::size_t behind_depth_ = 0;
  std::size_t capture_count_ = 0;
  bool native_dot_;
  bool lookbehinds_hold_;
  // Whether the last token was a quantifier, and whether a "?" may still make it lazy.
  bool quantified_ = false;
  bool lazy_allowed_ = false;
  TranslatedPattern out_;
};

}  // namespace

TranslatedPattern translate_ecmascript_pattern(std::u16string_view pattern, bool native_dot, bool lookbehinds_hold) {
  return Translator(pattern, native_dot, lookbehinds_hold).run();
}

}  // namespace veltane::workspace
