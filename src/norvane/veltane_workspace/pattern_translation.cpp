#include "norvane/veltane_workspace/pattern_translation.hpp"

#define PCRE2_CODE_UNIT_WIDTH 16
#include <pcre2.h>

#include <cstdint>
#include <utility>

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


// Writes the translation and keeps, for every unit written, where in the pattern it came from.
class Translator {
 public:
  Translator(std::u16string_view p, bool native_dot)
      : p_(p), groups_(pattern::count_groups(p)), native_dot_(native_dot) {}

  TranslatedPattern run() {
    std::size_t i = 0;
    while (i < p_.size() && out_.refused_code == 0) {
      if (translate_quantifier(i)) continue;
      const char16_t c = p_[i];
      if (c == u'\\') {
        const std::size_t start = i;
        emit(translate_escape(p_, i, groups_), start);
      } else if (c == u'.') {
        emit(native_dot_ ? u"." : kDot, i);
        ++i;
      } else if (c == u'[') {
        translate_class(p_, i, groups_, out_);
      } else {
        if (c == u'(' && !check_group_opening(i)) break;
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
    lazy_allowed_ = !quantified_;
    quantified_ = true;
    const std::size_t n = brace > 0 ? brace : 1;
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
      if (next == u'=' || next == u'!' || is_ascii_letter(next) || next == u'_' || next == u'$' || next >= 0x80) {
        return true;
      }
    }
    refuse(PCRE2_ERROR_INVALID_AFTER_PARENS_QUERY, i + 2);
    return false;
  }

  void emit(std::u16string_view text, std::size_t source) { write(out_, text, source); }

  std::u16string_view p_;
  GroupInfo groups_;
  bool native_dot_;
  // Whether the last token was a quantifier, and whether a "?" may still make it lazy.
  bool quantified_ = false;
  bool lazy_allowed_ = false;
  TranslatedPattern out_;
};

}  // namespace

TranslatedPattern translate_ecmascript_pattern(std::u16string_view pattern, bool native_dot) {
  return Translator(pattern, native_dot).run();
}

}  // namespace veltane::workspace
