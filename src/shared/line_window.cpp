#include "shared/line_window.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "support/text/text.hpp"

namespace veltane::shared {

namespace {

// Where the `n`-th line feed (1-based) of `bytes` lies; `bytes` holds at least `n` of them.
std::size_t nth_line_feed(std::string_view bytes, std::uint64_t n) {
  std::size_t at = 0;
  for (;;) {
    const void* found = std::memchr(bytes.data() + at, '\n', bytes.size() - at);
    const std::size_t nl = static_cast<std::size_t>(static_cast<const char*>(found) - bytes.data());
    if (--n == 0) return nl;
    at = nl + 1;
  }
}

}  // namespace

std::uint64_t count_line_feeds(std::string_view bytes) {
  const char* p = bytes.data();
  std::size_t n = bytes.size();
  std::uint64_t count = 0;
#if defined(__SSE2__)
  // Counting is most of the cost of a window far from the end of a large file, and the
  // compiler does not vectorise the plain loop at every optimisation level.
  const __m128i line_feed = _mm_set1_epi8('\n');
  while (n >= 16) {
    // Byte-wide counters take at most 255 blocks before they could wrap.
    const std::size_t blocks = std::min<std::size_t>(n / 16, 255);
    __m128i counters = _mm_setzero_si128();
    for (std::size_t i = 0; i < blocks; ++i, p += 16) {
      const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      counters = _mm_sub_epi8(counters, _mm_cmpeq_epi8(block, line_feed));
    }
    const __m128i sums = _mm_sad_epu8(counters, _mm_setzero_si128());
    count += static_cast<std::uint64_t>(_mm_cvtsi128_si32(sums)) +
             static_cast<std::uint64_t>(_mm_extract_epi16(sums, 4));
    n -= blocks * 16;
  }
#endif
  return count + static_cast<std::uint64_t>(std::count(p, p + n, '\n'));
}

LineWindow::LineWindow(std::optional<std::uint64_t> offset, std::optional<std::uint64_t> limit)
    : first_(offset ? std::max<std::uint64_t>(*offset, 1) - 1 : 0),
      end_(!limit                                                  ? std::numeric_limits<std::uint64_t>::max()
           : *limit > std::numeric_limits<std::uint64_t>::max() - first_ ? std::numeric_limits<std::uint64_t>::max()
                                                                         : first_ + *limit) {}

void LineWindow::feed(std::string_view piece) {
  // Lines are cut on the raw bytes: a line feed is never part of an ill-formed sequence, so
  // decoding the window alone gives the text that decoding everything and cutting would.
  while (!piece.empty()) {
    if (line_ < first_ || line_ >= end_) {
      // Before the window only the line feeds matter, after it only their number.
      const std::uint64_t feeds = count_line_feeds(piece);
      if (line_ >= end_ || feeds < first_ - line_) {
        line_ += feeds;
        return;
      }
      const std::size_t nl = nth_line_feed(piece, first_ - line_);
      line_ = first_;
      piece.remove_prefix(nl + 1);
      continue;
    }
    // Inside the window: keep the bytes up to the line feed that ends its last line.
    const std::uint64_t feeds = count_line_feeds(piece);
    if (feeds < end_ - line_) {
      window_.append(piece);
      line_ += feeds;
      return;
    }
    const std::size_t nl = nth_line_feed(piece, end_ - line_);
    window_.append(piece.substr(0, nl));
    line_ = end_;
    piece.remove_prefix(nl + 1);
  }
}

std::string LineWindow::finish() const {
  const std::uint64_t lines = line_ + 1;
  const std::uint64_t start = std::min(first_, lines);
  const std::uint64_t end = std::min(end_, lines);
  std::string out;
  if (end > start) out = text::decode_lossy(window_);
  if (end < lines) {
    out += "\n\n[" + std::to_string(lines - end) + " more lines in file. Use offset=" + std::to_string(end + 1) +
           " to continue.]";
  }
  return out;
}

}  // namespace veltane::shared
