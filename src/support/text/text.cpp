/*
 * Checks, converts and trims UTF-8 and UTF-16 text. The UTF-8 readers share sequence_length, which
 * judges one sequence at a time, so validation, lossy decoding, conversion and trimming agree on
 * what is ill-formed. Lossy decoding alternates between copying a valid stretch found by
 * utf8_error_offset and writing one U+FFFD for the bad bytes after it.
 */
#include "support/text/text.hpp"

#include <cstdint>

namespace veltane::text {

namespace {

constexpr char kReplacement[] = "\xEF\xBF\xBD";

// Length of the well-formed sequence starting at `i`, or 0 when the sequence is ill-formed;
// in that case `*maximal` receives the length of the maximal ill-formed subsequence (at least 1).
std::size_t sequence_length(std::string_view s, std::size_t i, std::size_t* maximal, char32_t* cp) {
  // Success writes only `*cp` and failure only `*maximal`, so callers must test the result before
  // using either. `i` must be inside `s`.
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    *cp = b0;
    return 1;
  }
  std::size_t need;
  // Bounds for the second byte only. Raising lo after E0 or F0 shuts out overlongs; lowering hi
  // shuts out surrogates after ED and values above U+10FFFF after F4.
  unsigned char lo = 0x80, hi = 0xBF;
  char32_t value;
  // C0 and C1 are left out because they could only begin overlong forms of ASCII.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    value = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    value = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    value = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    *maximal = 1;
    return 0;
  }
  std::size_t j = 1;
  for (; j <= need; ++j) {
    // Input cut short counts as ill-formed: for E2 82 at the end, j stops at 2 and both bytes
    // become one U+FFFD.
    if (i + j >= s.size()) break;
    const auto b = static_cast<unsigned char>(s[i + j]);
    const unsigned char l = j == 1 ? lo : 0x80;
    const unsigned char h = j == 1 ? hi : 0xBF;
    if (b < l || b > h) break;
    value = (value << 6) | (b & 0x3F);
  }
  if (j > need) {
    *cp = value;
    return need + 1;
  }
  *maximal = j;
  return 0;
}

}  // namespace

std::size_t utf8_error_offset(std::string_view bytes) {
  std::size_t i = 0;
  const std::size_t n = bytes.size();
  while (i < n) {
    // Fast path over ASCII, eight bytes at a time.
    while (i + 8 <= n) {
      std::uint64_t w;
      __builtin_memcpy(&w, bytes.data() + i, 8);
      // Some byte of the eight has its high bit set; the code below steps to it one byte at a
      // time.
      if (w & 0x8080808080808080ULL) break;
      i += 8;
    }
    if (i >= n) break;
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    std::size_t maximal;
    char32_t cp;
    const std::size_t len = sequence_length(bytes, i, &maximal, &cp);
    if (len == 0) return i;
    i += len;
  }
  return std::string_view::npos;
}

void append_lossy(std::string& out, std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    // The offset is relative to the substring, hence the addition to i below.
    const std::size_t bad = utf8_error_offset(bytes.substr(i));
    if (bad == std::string_view::npos) {
      out.append(bytes.substr(i));
      return;
    }
    out.append(bytes.substr(i, bad));
    i += bad;
    std::size_t maximal;
    char32_t cp;
    // Called again only for the length of the bad bytes, which is at least 1, so the loop always
    // advances.
    sequence_length(bytes, i, &maximal, &cp);
    out.append(kReplacement);
    i += maximal;
  }
}

std::string decode_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  append_lossy(out, bytes);
  return out;
}

std::u16string utf8_to_utf16(std::string_view s) {
  std::u16string out;
  // Enough for any input, as no sequence yields more UTF-16 units than it has bytes.
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
      out.push_back(b0);
      ++i;
      continue;
    }
    std::size_t maximal;
    char32_t cp;
    const std::size_t len = sequence_length(s, i, &maximal, &cp);
    if (len == 0) {
      out.push_back(u'\uFFFD');
      i += maximal;
      continue;
    }
    if (cp >= 0x10000) {
      // U+1F600 leaves 0xF600: the top ten bits 0x3D give D83D, the low ten 0x200 give DE00.
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
    i += len;
  }
  return out;
}

std::string utf16_to_utf8_lossy(std::u16string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char32_t c = s[i];
    // The pair test must come first; a high surrogate at the end or before anything but a low one
    // falls through to U+FFFD.
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    append_utf8(out, c);
  }
  return out;
}

bool is_white_space(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view trim_white_space(std::string_view s) {
  // From the front: decode forward.
  std::size_t start = 0;
  while (start < s.size()) {
    std::size_t maximal;
    char32_t cp;
    const std::size_t len = sequence_length(s, start, &maximal, &cp);
    if (len == 0 || !is_white_space(cp)) break;
    start += len;
  }
  // From the back: find the start of the last sequence by skipping continuation bytes.
  std::size_t end = s.size();
  while (end > start) {
    std::size_t begin = end - 1;
    while (begin > start && end - begin < 4 && (static_cast<unsigned char>(s[begin]) & 0xC0) == 0x80) --begin;
    std::size_t maximal;
    char32_t cp;
    const std::size_t len = sequence_length(s, begin, &maximal, &cp);
    // The sequence must end exactly at `end`; otherwise stray continuation bytes after a valid
    // character would be trimmed along with it.
    if (len == 0 || begin + len != end || !is_white_space(cp)) break;
    end = begin;
  }
  return s.substr(start, end - start);
}

}  // namespace veltane::text
