#include "norvane/veltane_workspace/literal_finder.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "support/os/memory.hpp"

namespace veltane::workspace {

namespace {

// A rough rank of how often a byte occurs in source code and prose: the position in the
// list, most common first; bytes not listed (control characters, non-ASCII) count as rare.
std::size_t commonness(char c) {
  static constexpr std::string_view kByFrequency =
      " etaoinsrlcdhupmfgy_();,.*=/bwv-\"xk012ESTAIRNOLCDPMFUBGH{}<>[]#:'&|!+3456789%@\\$?^~`"
      "KVWYJXQZjqz\t\n";
  const std::size_t at = kByFrequency.find(c);
  return at == std::string_view::npos ? kByFrequency.size() : at;
}

// From this length on, the library's skipping search (it hashes pairs of bytes and jumps by up
// to the literal's length) beats a scan for one rare byte, measured on C headers.
constexpr std::size_t kSkippingLength = 6;

}  // namespace

LiteralFinder::LiteralFinder(std::string literal) : literal_(std::move(literal)) {
  std::size_t best = 0;
  for (std::size_t i = 1; i < literal_.size(); ++i) {
    if (commonness(literal_[i]) > commonness(literal_[best])) best = i;
  }
  rare_index_ = best;
  // A second rare byte, checked before the whole comparison, turns most false hits away cheaply.
  std::size_t second = best == 0 ? std::min<std::size_t>(1, literal_.size() - 1) : 0;
  for (std::size_t i = 0; i < literal_.size(); ++i) {
    if (i != best && commonness(literal_[i]) > commonness(literal_[second])) second = i;
  }
  second_index_ = literal_.empty() ? 0 : second;
}

std::size_t LiteralFinder::find(std::string_view text, std::size_t from) const {
  const std::size_t n = literal_.size();
  if (text.size() < n || from > text.size() - n) return std::string_view::npos;
  const char* base = text.data();
#if defined(__SSE2__)
  // Measured on C headers, the pair scan beats the skipping search at every length too.
  if (n >= 2) return find_pair(text, from);
#endif
  if (n >= kSkippingLength) {
    const std::size_t hit = os::find_bytes(text.substr(from), literal_);
    return hit == std::string_view::npos ? hit : from + hit;
  }
  const char rare = literal_[rare_index_];
  const char* scan = base + from + rare_index_;
  const char* const scan_end = base + (text.size() - n) + rare_index_ + 1;  // last possible rare byte + 1
  while (scan < scan_end) {
    const void* hit = std::memchr(scan, rare, static_cast<std::size_t>(scan_end - scan));
    if (!hit) return std::string_view::npos;
    const char* start = static_cast<const char*>(hit) - rare_index_;
    if (start[second_index_] == literal_[second_index_] && std::memcmp(start, literal_.data(), n) == 0) {
      return static_cast<std::size_t>(start - base);
    }
    scan = static_cast<const char*>(hit) + 1;
  }
  return std::string_view::npos;
}

}  // namespace veltane::workspace

#if defined(__SSE2__)
namespace veltane::workspace {

// Sixteen candidate starts at a time: a start is compared whole only where both rare bytes sit
// at their places, which few starts pass even when each byte alone is common ("int": "n" and
// "i" everywhere, "i?t" seldom). Stopping at every hit of one byte cost more than the
// comparisons for literals of common letters.
std::size_t LiteralFinder::find_pair(std::string_view text, std::size_t from) const {
  const std::size_t n = literal_.size();
  const char* const base = text.data();
  const std::size_t end = text.size() - n + 1;  // one past the last possible start
  const std::size_t a = rare_index_;
  const std::size_t b = second_index_;
  const __m128i want_a = _mm_set1_epi8(literal_[a]);
  const __m128i want_b = _mm_set1_epi8(literal_[b]);
  std::size_t start = from;
  // Both loads stay inside the text: start + 15 + max(a, b) < end + n - 1 = text.size().
  for (; start + 16 <= end; start += 16) {
    const __m128i at_a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(base + start + a));
    const __m128i at_b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(base + start + b));
    auto mask = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(at_a, want_a), _mm_cmpeq_epi8(at_b, want_b))));
    while (mask != 0) {
      const std::size_t hit = start + static_cast<std::size_t>(std::countr_zero(mask));
      if (std::memcmp(base + hit, literal_.data(), n) == 0) return hit;
      mask &= mask - 1;
    }
  }
  for (; start < end; ++start) {
    if (base[start + a] == literal_[a] && base[start + b] == literal_[b] &&
        std::memcmp(base + start, literal_.data(), n) == 0) {
      return start;
    }
  }
  return std::string_view::npos;
}

}  // namespace veltane::workspace
#endif
