#pragma once
// Text as the system handles it: UTF-8 checked strictly where text is required, decoded
// leniently where bytes from files and processes are shown, converted to UTF-16 for the
// regular-expression engine, and trimmed of Unicode White_Space.

#include <cstddef>
#include <string>
#include <string_view>

namespace veltane::text {

// Byte offset of the first byte of the first ill-formed sequence, or npos when `bytes` is
// valid UTF-8 (no overlongs, no surrogates, nothing above U+10FFFF).
std::size_t utf8_error_offset(std::string_view bytes);
inline bool is_valid_utf8(std::string_view bytes) { return utf8_error_offset(bytes) == std::string_view::npos; }

// Decodes bytes as UTF-8, replacing each maximal ill-formed subsequence with one U+FFFD.
std::string decode_lossy(std::string_view bytes);
// Appends the lossy decoding of `bytes` to `out`.
void append_lossy(std::string& out, std::string_view bytes);

// Appends the UTF-8 encoding of a scalar value (at most U+10FFFF, not a surrogate); the one
// encoder of the text module and the JSON reader.
inline void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    const char b[2] = {static_cast<char>(0xC0 | (c >> 6)), static_cast<char>(0x80 | (c & 0x3F))};
    out.append(b, 2);
  } else if (c < 0x10000) {
    const char b[3] = {static_cast<char>(0xE0 | (c >> 12)), static_cast<char>(0x80 | ((c >> 6) & 0x3F)),
                       static_cast<char>(0x80 | (c & 0x3F))};
    out.append(b, 3);
  } else {
    const char b[4] = {static_cast<char>(0xF0 | (c >> 18)), static_cast<char>(0x80 | ((c >> 12) & 0x3F)),
                       static_cast<char>(0x80 | ((c >> 6) & 0x3F)), static_cast<char>(0x80 | (c & 0x3F))};
    out.append(b, 4);
  }
}

// UTF-8 to UTF-16 code units. Ill-formed input is decoded leniently first (U+FFFD).
std::u16string utf8_to_utf16(std::string_view utf8);
// UTF-16 to UTF-8; every unpaired surrogate becomes U+FFFD.
std::string utf16_to_utf8_lossy(std::u16string_view utf16);

// The Unicode White_Space property.
bool is_white_space(char32_t c);
// Removes White_Space characters from both ends of valid UTF-8 text (ill-formed bytes are
// never removed).
std::string_view trim_white_space(std::string_view text);

}  // namespace veltane::text
