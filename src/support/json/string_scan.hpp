#pragma once
// The eight-bytes-at-a-time test shared by the reader and the writer: whether a word of string
// bytes holds a control character, a quotation mark or a backslash, the bytes that end a plain
// run of a JSON string on both sides.

#include <cstdint>

namespace veltane::json::detail {

inline bool word_has_string_stop(std::uint64_t w) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
  const std::uint64_t quote = w ^ (kOnes * '"');
  const std::uint64_t slash = w ^ (kOnes * '\\');
  const std::uint64_t zero_quote = (quote - kOnes) & ~quote;
  const std::uint64_t zero_slash = (slash - kOnes) & ~slash;
  const std::uint64_t below_space = (w - kOnes * 0x20) & ~w;
  return ((zero_quote | zero_slash | below_space) & kHighs) != 0;
}

}  // namespace veltane::json::detail
