#include "norvane/veltane_workspace_regex.hpp"

#define PCRE2_CODE_UNIT_WIDTH 16
#include <pcre2.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>
#include <utility>

#include "support/text/text.hpp"

namespace veltane::workspace {

namespace {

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

// Backtracking bounds: a pattern that needs more than this on one line fails the search with
// PCRE2's message instead of running for hours.
constexpr std::uint32_t kMatchLimit = 10'000'000;
constexpr std::uint32_t kDepthLimit = 10'000'000;
// Per start attempt the match limit bounds the work, but a pattern that backtracks over the rest
// of the line at every start position costs the square of the line's length and never reaches
// it. Lines that need many start attempts are therefore also timed (from their 1024th attempt
// on): one such line may take this long, and all of a search's such lines together this long,
// before the search fails with the match-limit message.
constexpr std::chrono::milliseconds kHeavyLineBudget{1000};
constexpr std::chrono::milliseconds kHeavySearchBudget{10000};
constexpr std::uint64_t kAttemptsBetweenClockReads = 1024;
constexpr std::size_t kJitStackStart = 32 * 1024;
constexpr std::size_t kJitStackMax = 64 * 1024 * 1024;

bool is_ascii_letter(char16_t c) { return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z'); }
bool is_digit(char16_t c) { return c >= u'0' && c <= u'9'; }
bool is_octal(char16_t c) { return c >= u'0' && c <= u'7'; }
bool is_hex(char16_t c) { return is_digit(c) || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F'); }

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

struct GroupInfo {
  std::size_t capturing = 0;
  bool named = false;
};

// Skips a character class starting at p[i] == '['; i ends after its closing ']' (or at the end).
void skip_class(std::u16string_view p, std::size_t& i) {
  ++i;
  while (i < p.size() && p[i] != u']') i += p[i] == u'\\' ? 2u : 1u;
  i = std::min(i + 1, p.size());
}

GroupInfo count_groups(std::u16string_view p) {
  GroupInfo info;
  std::size_t i = 0;
  while (i < p.size()) {
    if (p[i] == u'\\') {
      i += 2;
    } else if (p[i] == u'[') {
      skip_class(p, i);
    } else if (p[i] == u'(') {
      if (i + 1 < p.size() && p[i + 1] == u'?') {
        if (i + 3 < p.size() && p[i + 2] == u'<' && p[i + 3] != u'=' && p[i + 3] != u'!') {
          ++info.capturing;
          info.named = true;
        }
      } else if (!(i + 1 < p.size() && p[i + 1] == u'*')) {
        ++info.capturing;
      }
      ++i;
    } else {
      ++i;
    }
  }
  return info;
}

// Length of a quantifier "{n}", "{n,}" or "{n,m}" at p[i] == '{', or 0 when the brace is a
// literal (Annex B).
std::size_t brace_quantifier_length(std::u16string_view p, std::size_t i) {
  std::size_t j = i + 1;
  const std::size_t digits_start = j;
  while (j < p.size() && is_digit(p[j])) ++j;
  if (j == digits_start) return 0;
  if (j < p.size() && p[j] == u',') {
    ++j;
    while (j < p.size() && is_digit(p[j])) ++j;
  }
  if (j < p.size() && p[j] == u'}') return j + 1 - i;
  return 0;
}

class Translator {
 public:
  Translator(std::u16string_view p, bool native_dot) : p_(p), groups_(count_groups(p)), native_dot_(native_dot) {}

  TranslatedPattern run() {
    std::size_t i = 0;
    // Whether the last token was a quantifier, and whether a "?" may still make it lazy.
    bool quantified = false;
    bool lazy_allowed = false;
    while (i < p_.size() && out_.refused_code == 0) {
      const char16_t c = p_[i];
      const std::size_t brace = c == u'{' ? brace_quantifier_length(p_, i) : 0;
      if (c == u'*' || c == u'+' || c == u'?' || brace > 0) {
        if (quantified && !(c == u'?' && lazy_allowed)) {
          // A quantifier after a quantifier ("a++", "a*+b", "a{2}{3}"): nothing to repeat.
          refuse(PCRE2_ERROR_QUANTIFIER_INVALID, i);
          break;
        }
        lazy_allowed = !quantified;
        quantified = true;
        const std::size_t n = brace > 0 ? brace : 1;
        emit(p_.substr(i, n), i);
        i += n;
        continue;
      }
      quantified = false;
      if (c == u'\\') {
        translate_escape(i);
      } else if (c == u'.') {
        emit(native_dot_ ? u"." : kDot, i);
        ++i;
      } else if (c == u'[') {
        translate_class(i);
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

  void emit(std::u16string_view text, std::size_t source) {
    out_.text.append(text);
    out_.source_offsets.insert(out_.source_offsets.end(), text.size(), source);
  }

  // An escape outside a class, p_[i] == '\\'.
  void translate_escape(std::size_t& i) {
    const std::size_t start = i;
    if (i + 1 >= p_.size()) {  // a trailing backslash: PCRE2 reports it
      emit(u"\\", start);
      ++i;
      return;
    }
    const char16_t c = p_[i + 1];
    switch (c) {
      case u'd': case u'D': case u'w': case u'W': case u'b': case u'B':
      case u'f': case u'n': case u'r': case u't': case u'x': case u'u':
        // Same meaning in PCRE2 (\x and \u through PCRE2_ALT_BSUX).
        emit(p_.substr(i, 2), start);
        i += 2;
        return;
      case u's':
      case u'S':
        emit(c == u's' ? u"[" : u"[^", start);
        emit(kSpaceMembers, start);
        emit(u"]", start);
        i += 2;
        return;
      case u'v':  // PCRE2's \v is a class of vertical space
        emit(u"\\u000b", start);
        i += 2;
        return;
      case u'c':
        if (i + 2 < p_.size() && is_ascii_letter(p_[i + 2])) {
          emit(p_.substr(i, 3), start);
          i += 3;
        } else {  // "\c" without a letter is a backslash and then a plain "c"
          emit(u"\\\\", start);
          i += 1;
        }
        return;
      case u'k':
        if (groups_.named) {
          emit(u"\\k", start);
        } else {
          emit(u"k", start);
        }
        i += 2;
        return;
      default:
        break;
    }
    if (is_digit(c)) {
      translate_decimal_escape(i, /*in_class=*/false);
      return;
    }
    if (is_ascii_letter(c)) {
      // Any other letter is an identity escape in ECMAScript, while PCRE2 gives many of them
      // (\A, \h, \K, \N, \Q, \R, \X, \z, ...) meanings of their own.
      emit(p_.substr(i + 1, 1), start);
      i += 2;
      return;
    }
    emit(p_.substr(i, 2), start);  // an escaped non-alphanumeric is literal in both
    i += 2;
  }

  // p_[i] == '\\', p_[i + 1] a digit.
  void translate_decimal_escape(std::size_t& i, bool in_class) {
    const std::size_t start = i;
    const char16_t c = p_[i + 1];
    if (!in_class && c != u'0') {
      std::size_t j = i + 1;
      std::uint64_t n = 0;
      while (j < p_.size() && is_digit(p_[j])) {
        if (n < 1'000'000) n = n * 10 + (p_[j] - u'0');
        ++j;
      }
      if (n <= groups_.capturing) {
        emit(u"\\g{", start);
        emit(p_.substr(i + 1, j - i - 1), start);
        emit(u"}", start);
        i = j;
        return;
      }
    }
    if (c == u'8' || c == u'9') {
      emit(p_.substr(i + 1, 1), start);
      i += 2;
      return;
    }
    std::size_t j = i + 1;
    const std::uint32_t value = read_legacy_octal(p_, j);
    emit(hex_escape(value), start);
    i = j;
  }

  struct ClassAtom {
    std::u16string text;
    bool set = false;  // a class escape such as \d: it cannot be a range endpoint
    std::size_t source = 0;
  };

  // One atom of a class at p_[i]; i advances past it.
  ClassAtom read_class_atom(std::size_t& i) {
    ClassAtom atom;
    atom.source = i;
    const char16_t c = p_[i];
    if (c != u'\\') {
      if (c == u'[' || c == u'-' || c == u'^') atom.text.push_back(u'\\');  // "[" would start a POSIX class
      atom.text.push_back(c);
      ++i;
      return atom;
    }
    if (i + 1 >= p_.size()) {
      atom.text = u"\\\\";
      ++i;
      return atom;
    }
    const char16_t e = p_[i + 1];
    switch (e) {
      case u'd': case u'D': case u'w': case u'W':
        atom.text = p_.substr(i, 2);
        atom.set = true;
        i += 2;
        return atom;
      case u's':
        atom.text = kSpaceMembers;
        atom.set = true;
        i += 2;
        return atom;
      case u'S':
        atom.text = kNonSpaceMembers;
        atom.set = true;
        i += 2;
        return atom;
      case u'b':
        atom.text = u"\\u0008";
        i += 2;
        return atom;
      case u'f': case u'n': case u'r': case u't': case u'x': case u'u':
        atom.text = p_.substr(i, 2);
        i += 2;
        return atom;
      case u'v':
        atom.text = u"\\u000b";
        i += 2;
        return atom;
      case u'c':
        if (i + 2 < p_.size() && is_ascii_letter(p_[i + 2])) {
          atom.text = p_.substr(i, 3);
          i += 3;
        } else if (i + 2 < p_.size() && (is_digit(p_[i + 2]) || p_[i + 2] == u'_')) {
          atom.text = hex_escape(p_[i + 2] % 32);
          i += 3;
        } else {
          atom.text = u"\\\\";
          i += 1;
        }
        return atom;
      default:
        break;
    }
    if (is_digit(e)) {
      TranslatedPattern saved = std::move(out_);
      out_ = {};
      translate_decimal_escape(i, /*in_class=*/true);
      atom.text = std::move(out_.text);
      out_ = std::move(saved);
      return atom;
    }
    if (is_ascii_letter(e)) {
      atom.text = p_.substr(i + 1, 1);
    } else {
      atom.text = p_.substr(i, 2);
    }
    i += 2;
    return atom;
  }

  // A class starting at p_[i] == '['. ECMAScript ends it at the first unescaped "]" (so "[]"
  // is empty and "[^]" matches anything, as PCRE2_ALLOW_EMPTY_CLASS gives), and reads "a-b"
  // as a range only between two single characters; with a class escape on either side the
  // hyphen is literal, which PCRE2 accepts only when escaped.
  void translate_class(std::size_t& i) {
    emit(u"[", i);
    ++i;
    if (i < p_.size() && p_[i] == u'^') {
      emit(u"^", i);
      ++i;
    }
    while (i < p_.size() && p_[i] != u']') {
      ClassAtom first = read_class_atom(i);
      if (i + 1 < p_.size() && p_[i] == u'-' && p_[i + 1] != u']') {
        const std::size_t dash = i;
        ++i;
        ClassAtom second = read_class_atom(i);
        emit(first.text, first.source);
        emit(first.set || second.set ? u"\\-" : u"-", dash);
        emit(second.text, second.source);
      } else {
        emit(first.text, first.source);
      }
    }
    if (i < p_.size()) {
      emit(u"]", i);
      ++i;
    }
  }

  std::u16string_view p_;
  GroupInfo groups_;
  bool native_dot_;
  TranslatedPattern out_;
};

bool is_high_surrogate(char16_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool is_low_surrogate(char16_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

// Skips a group starting at p[i] == '('; false when the group never closes.
bool skip_group(std::u16string_view p, std::size_t& i) {
  std::size_t depth = 0;
  while (i < p.size()) {
    const char16_t c = p[i];
    if (c == u'\\') {
      i += 2;
    } else if (c == u'[') {
      skip_class(p, i);
    } else if (c == u'(') {
      ++depth;
      ++i;
    } else if (c == u')') {
      ++i;
      if (--depth == 0) return true;
    } else {
      ++i;
    }
  }
  return false;
}


// Patterns whose constructs could change what the top-level literals mean: option settings
// such as (?i), verbs such as (*ACCEPT), callouts, comments and other PCRE2 extensions.
bool has_unsafe_constructs(std::u16string_view p) {
  std::size_t i = 0;
  while (i < p.size()) {
    if (p[i] == u'\\') {
      i += 2;
    } else if (p[i] == u'[') {
      skip_class(p, i);
    } else if (p[i] == u'(') {
      if (i + 1 < p.size() && p[i + 1] == u'*') return true;
      if (i + 1 < p.size() && p[i + 1] == u'?') {
        if (i + 2 >= p.size()) return true;
        const char16_t k = p[i + 2];
        if (k != u':' && k != u'=' && k != u'!' && k != u'<') return true;
      }
      ++i;
    } else {
      ++i;
    }
  }
  return false;
}

}  // namespace

TranslatedPattern translate_ecmascript_pattern(std::u16string_view pattern, bool native_dot) {
  return Translator(pattern, native_dot).run();
}

std::string required_literal(std::u16string_view p) {
  if (has_unsafe_constructs(p)) return {};
  std::vector<std::u16string> runs(1);
  const auto end_run = [&] {
    if (!runs.back().empty()) runs.emplace_back();
  };
  // A quantifier applies to the last code unit alone, which is then no longer required.
  const auto drop_last = [&] {
    auto& run = runs.back();
    if (!run.empty()) run.pop_back();
    if (!run.empty() && is_high_surrogate(run.back())) run.pop_back();
    end_run();
  };
  const GroupInfo groups = count_groups(p);
  std::size_t i = 0;
  while (i < p.size()) {
    const char16_t c = p[i];
    switch (c) {
      case u'|':
      case u')':
        return {};  // alternatives at the top: no text is common to all of them
      case u'(':
        if (!skip_group(p, i)) return {};
        end_run();
        continue;
      case u'[':
        skip_class(p, i);
        end_run();
        continue;
      case u'*':
      case u'+':
      case u'?':
        drop_last();
        ++i;
        continue;
      case u'{': {
        const std::size_t n = brace_quantifier_length(p, i);
        if (n > 0) {
          drop_last();
          i += n;
        } else {
          end_run();
          ++i;
        }
        continue;
      }
      case u'^':
      case u'$':
      case u'.':
        end_run();
        ++i;
        continue;
      case u'\\': {
        if (i + 1 >= p.size()) return {};
        const char16_t e = p[i + 1];
        if (!is_ascii_letter(e) && !is_digit(e)) {
          runs.back().push_back(e);
          i += 2;
          continue;
        }
        // Escapes with a meaning of their own end the run; skip their arguments too.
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
        end_run();
        i = j;
        continue;
      }
      default:
        runs.back().push_back(c);
        ++i;
        continue;
    }
  }
  // The longest run whose text survives as UTF-8: a lone surrogate cannot be searched for in
  // UTF-8 bytes, and U+FFFD may stand for bytes that were not valid UTF-8 in the file.
  std::string best;
  for (const auto& run : runs) {
    std::u16string_view v = run;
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
  return best;
}

namespace {

std::string pcre2_message(int code) {
  PCRE2_UCHAR buffer[256];
  const int n = pcre2_get_error_message(code, buffer, sizeof buffer / sizeof buffer[0]);
  if (n < 0) return "PCRE2 error " + std::to_string(code);
  return text::utf16_to_utf8_lossy(std::u16string_view(reinterpret_cast<const char16_t*>(buffer), static_cast<std::size_t>(n)));
}

struct CodeDeleter {
  void operator()(pcre2_code* code) const { pcre2_code_free(code); }
};
using CodePtr = std::unique_ptr<pcre2_code, CodeDeleter>;

struct CompileContextDeleter {
  void operator()(pcre2_compile_context* context) const { pcre2_compile_context_free(context); }
};

// Compiles a rewritten pattern and prepares it for the JIT, which serves when it is available.
// The code that matches has a callout in front of the whole pattern, so that every start
// attempt is counted (see kHeavyLineBudget); the pattern is compiled once as it is first, so
// that a pattern is refused, with its own error offsets, exactly when it is malformed itself.
std::expected<CodePtr, std::string> compile_translated(const TranslatedPattern& translated, std::size_t source_size,
                                                       bool& jit) {
  std::unique_ptr<pcre2_compile_context, CompileContextDeleter> context(pcre2_compile_context_create(nullptr));
  if (!context) return std::unexpected(pcre2_message(PCRE2_ERROR_NOMEMORY));
  // "$" is end-of-subject only (DOLLAR_ENDONLY), so the newline convention decides only what a
  // native "." excludes: with CR/LF, exactly ECMAScript's "\r" and "\n".
  pcre2_set_newline(context.get(), PCRE2_NEWLINE_ANYCRLF);
  const std::uint32_t options = PCRE2_ALT_BSUX | PCRE2_ALLOW_EMPTY_CLASS | PCRE2_MATCH_UNSET_BACKREF |
                                PCRE2_DOLLAR_ENDONLY | PCRE2_NEVER_UTF | PCRE2_NEVER_UCP | PCRE2_NEVER_BACKSLASH_C;
  auto compile = [&](std::u16string_view text, int& error_code, PCRE2_SIZE& error_offset) {
    return CodePtr(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), options, &error_code,
                                 &error_offset, context.get()));
  };
  int error_code = 0;
  PCRE2_SIZE error_offset = 0;
  if (!compile(translated.text, error_code, error_offset)) {
    const std::size_t at =
        error_offset < translated.source_offsets.size() ? translated.source_offsets[error_offset] : source_size;
    return std::unexpected(pcre2_message(error_code) + " at offset " + std::to_string(at));
  }
  const std::u16string counted = u"(?C1)(?:" + translated.text + u")";
  CodePtr code = compile(counted, error_code, error_offset);
  if (!code) return std::unexpected(pcre2_message(error_code) + " at offset 0");
  jit = pcre2_jit_compile(code.get(), PCRE2_JIT_COMPLETE) == 0;
  return code;
}

// Called by PCRE2 at every start attempt (the callout in front of the pattern).
int count_attempt(pcre2_callout_block*, void* data);

bool has_separator_terminator(std::u16string_view line) {
  return std::any_of(line.begin(), line.end(), [](char16_t c) { return c == 0x2028 || c == 0x2029; });
}

}  // namespace

struct LineMatcher::Impl {
  // `fast` keeps PCRE2's native "."; `exact` (only when the pattern has a "." at all) serves
  // lines that hold U+2028 or U+2029, which the native "." would match.
  CodePtr fast;
  CodePtr exact;
  bool fast_jit = false;
  bool exact_jit = false;
  pcre2_match_data* match_data = nullptr;
  pcre2_match_context* match_context = nullptr;
  pcre2_jit_stack* jit_stack = nullptr;
  std::string literal;
  std::u16string buffer;
  // Start attempts on the current line, when the line began to be timed, and the time all
  // timed lines of this search took.
  std::uint64_t attempts = 0;
  std::chrono::steady_clock::time_point timed_since{};
  std::chrono::steady_clock::duration timed_total{};

  Impl() = default;
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  ~Impl() {
    pcre2_match_data_free(match_data);
    pcre2_match_context_free(match_context);
    pcre2_jit_stack_free(jit_stack);
  }
};

namespace {

int count_attempt(pcre2_callout_block*, void* data) {
  auto* impl = static_cast<LineMatcher::Impl*>(data);
  if (++impl->attempts % kAttemptsBetweenClockReads != 0) return 0;
  const auto now = std::chrono::steady_clock::now();
  if (impl->attempts == kAttemptsBetweenClockReads) {
    impl->timed_since = now;
    return 0;
  }
  const auto line = now - impl->timed_since;
  if (line > kHeavyLineBudget || impl->timed_total + line > kHeavySearchBudget) return PCRE2_ERROR_MATCHLIMIT;
  return 0;
}

}  // namespace

LineMatcher::LineMatcher(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
LineMatcher::LineMatcher(LineMatcher&&) noexcept = default;
LineMatcher& LineMatcher::operator=(LineMatcher&&) noexcept = default;
LineMatcher::~LineMatcher() = default;

std::expected<LineMatcher, std::string> LineMatcher::compile(std::string_view pattern) {
  const std::u16string source = text::utf8_to_utf16(pattern);
  auto impl = std::make_unique<Impl>();
  const TranslatedPattern exact = translate_ecmascript_pattern(source, /*native_dot=*/false);
  const TranslatedPattern fast = translate_ecmascript_pattern(source, /*native_dot=*/true);
  // The exact form is compiled first so that its error offsets are the ones reported; the two
  // forms differ only in how "." is spelt, so they fail alike.
  if (exact.refused_code != 0) {
    return std::unexpected(pcre2_message(exact.refused_code) + " at offset " + std::to_string(exact.refused_at));
  }
  auto exact_code = compile_translated(exact, source.size(), impl->exact_jit);
  if (!exact_code) return std::unexpected(std::move(exact_code.error()));
  if (fast.text == exact.text) {
    impl->fast = std::move(*exact_code);
    impl->fast_jit = impl->exact_jit;
  } else {
    auto fast_code = compile_translated(fast, source.size(), impl->fast_jit);
    if (!fast_code) return std::unexpected(std::move(fast_code.error()));
    impl->fast = std::move(*fast_code);
    impl->exact = std::move(*exact_code);
  }
  impl->match_context = pcre2_match_context_create(nullptr);
  impl->match_data = pcre2_match_data_create(1, nullptr);
  if (!impl->match_context || !impl->match_data) return std::unexpected(pcre2_message(PCRE2_ERROR_NOMEMORY));
  pcre2_set_match_limit(impl->match_context, kMatchLimit);
  pcre2_set_depth_limit(impl->match_context, kDepthLimit);
  pcre2_set_callout(impl->match_context, &count_attempt, impl.get());
  if (impl->fast_jit || impl->exact_jit) {
    impl->jit_stack = pcre2_jit_stack_create(kJitStackStart, kJitStackMax, nullptr);
    if (impl->jit_stack) pcre2_jit_stack_assign(impl->match_context, nullptr, impl->jit_stack);
  }
  impl->literal = required_literal(source);
  return LineMatcher(std::move(impl));
}

std::expected<bool, std::string> LineMatcher::matches(std::u16string_view line) {
  const bool exact = impl_->exact && has_separator_terminator(line);
  return run(line, exact);
}

std::expected<bool, std::string> LineMatcher::run(std::u16string_view line, bool exact) {
  static constexpr char16_t kEmpty[1] = {0};
  const auto* subject = reinterpret_cast<PCRE2_SPTR>(line.empty() ? kEmpty : line.data());
  pcre2_code* code = exact ? impl_->exact.get() : impl_->fast.get();
  const bool jit = exact ? impl_->exact_jit : impl_->fast_jit;
  impl_->attempts = 0;
  const int rc = jit ? pcre2_jit_match(code, subject, line.size(), 0, 0, impl_->match_data, impl_->match_context)
                     : pcre2_match(code, subject, line.size(), 0, 0, impl_->match_data, impl_->match_context);
  if (impl_->attempts >= kAttemptsBetweenClockReads) {
    impl_->timed_total += std::chrono::steady_clock::now() - impl_->timed_since;
  }
  if (rc >= 0) return true;
  if (rc == PCRE2_ERROR_NOMATCH) return false;
  return std::unexpected(pcre2_message(rc));
}

std::expected<bool, std::string> LineMatcher::matches_utf8(std::string_view line) {
  // ASCII widens unit for unit into the reused buffer; anything else takes the lenient decoder.
  std::u16string& buffer = impl_->buffer;
  buffer.resize(line.size());
  const auto* in = reinterpret_cast<const unsigned char*>(line.data());
  unsigned char high = 0;
  for (std::size_t k = 0; k < line.size(); ++k) {
    high |= in[k];
    buffer[k] = in[k];
  }
  if (high < 0x80) return run(buffer, /*exact=*/false);
  buffer = text::utf8_to_utf16(line);
  return matches(buffer);
}

const std::string& LineMatcher::literal() const { return impl_->literal; }
bool LineMatcher::uses_jit() const { return impl_->fast_jit; }

}  // namespace veltane::workspace
