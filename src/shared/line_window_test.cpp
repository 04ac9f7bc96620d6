/*
 * Compares the streaming line window with a simple reference that decodes and splits the whole
 * text at once. Each input is cut into pieces in many ways, and each cutting is run with every
 * pair of offset and limit from two lists that reach past the end of the text and up to the
 * largest integer. A second test compares the line feed counter with std::count over lengths and
 * start positions chosen around its block sizes.
 */
#include "shared/line_window.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <random>
#include <vector>

#include "support/text/text.hpp"

namespace veltane::shared {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// The window as cutting the whole decoded text gives it: decode everything, split at line
// feeds, join the window's lines, add the hint. What the streaming window must equal.
std::string whole_text_window(std::string_view bytes, std::optional<std::uint64_t> offset,
                              std::optional<std::uint64_t> limit) {
  const std::string text = text::decode_lossy(bytes);
  // Starting with one line means n line feeds give n + 1 lines: empty text is one empty line, and
  // "a\nb\n" is "a", "b" and an empty third.
  std::vector<std::string> lines(1);
  for (char c : text) {
    if (c == '\n') lines.emplace_back();
    else lines.back() += c;
  }
  const std::uint64_t m = lines.size();
  // Turns the 1-based offset into an index; 0 and 1 both give 0. An offset past the end stops at
  // `m`, which leaves no lines and no hint.
  const std::uint64_t s = offset ? std::min(std::max<std::uint64_t>(*offset, 1) - 1, m) : 0;
  std::uint64_t e = m;
  // The limit is compared before the addition because the sum could wrap: with `s` = 1 and a limit
  // of `kMax` it would be 0.
  if (limit) e = std::min(*limit > kMax - s ? kMax : s + *limit, m);
  std::string out;
  for (std::uint64_t i = s; i < e; ++i) {
    if (i > s) out += '\n';
    out += lines[i];
  }
  // For the three lines "1\n2\n3" with offset 1 and limit 1, `e` is 1, so the hint counts 2 more
  // lines and names offset 2. A limit of 0 still gives a hint, which then names the same offset
  // again.
  if (e < m) {
    out += "\n\n[" + std::to_string(m - e) + " more lines in file. Use offset=" + std::to_string(e + 1) +
           " to continue.]";
  }
  return out;
}

// `cuts` must ascend and stay within the text. The bytes after the last cut form the final piece,
// so an empty list feeds everything at once.
std::string streamed_window(std::string_view bytes, const std::vector<std::size_t>& cuts,
                            std::optional<std::uint64_t> offset, std::optional<std::uint64_t> limit) {
  LineWindow window(offset, limit);
  std::size_t at = 0;
  for (std::size_t cut : cuts) {
    window.feed(bytes.substr(at, cut - at));
    at = cut;
  }
  window.feed(bytes.substr(at));
  return window.finish();
}

// Every way of cutting the text into pieces of one fixed size, plus a few random cuttings.
std::vector<std::vector<std::size_t>> cuttings(std::size_t size, std::mt19937& random) {
  // Begins with one empty cutting, the whole text as a single piece.
  std::vector<std::vector<std::size_t>> out{{}};
  // Step 3 on 8 bytes cuts at 3 and 6, giving pieces of 3, 3 and 2 bytes. Steps below 4 are short
  // enough to split a four-byte UTF-8 sequence wherever it starts.
  for (std::size_t step = 1; step <= 7 && step < size; ++step) {
    std::vector<std::size_t> cuts;
    for (std::size_t at = step; at < size; at += step) cuts.push_back(at);
    out.push_back(cuts);
  }
  for (int i = 0; i < 4 && size > 1; ++i) {
    std::vector<std::size_t> cuts;
    // Starting at 0 allows an empty first piece, which `feed` must accept.
    for (std::size_t at = 0; at < size; ++at) {
      if (random() % 3 == 0) cuts.push_back(at);
    }
    out.push_back(cuts);
  }
  return out;
}

TEST(LineWindow, StreamingGivesTheWholeTextWindowWhereverThePiecesAreCut) {
  const struct {
    const char* name;
    std::string bytes;
  } inputs[] = {
      {"empty", ""},
      {"one line without line feed", "abc"},
      {"final line feed adds an empty line", "a\nb\n"},
      {"only line feeds", "\n\n\n"},
      {"CRLF stays in its line", "a\r\nb\r\n\r\nc"},
      {"lone carriage returns", "\r\r\n\r"},
      {"byte order mark kept", "\xEF\xBB\xBF" "first\nsecond"},
      {"sequence cut by a line feed", "x\xE2\x82\ny\xFF\n\xE2\x82\xAC"},
      {"truncated sequence at the end", "ok\n\xF0\x9F\x98"},
      {"lead byte before line feed", "\xC3\n\xA9\n"},
      {"surrogate and above U+10FFFF", "\xED\xA0\x80\n\xF4\x90\x80\x80\nz"},
      {"overlong forms", "\xC0\xAF\n\xE0\x80\xAF"},
      {"valid multibyte across lines", "\xE2\x82\xAC\n\xF0\x9F\x98\x80\n\xC3\xA9"},
      {"twenty numbered lines", "1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n11\n12\n13\n14\n15\n16\n17\n18\n19\n20\n"},
  };
  const std::optional<std::uint64_t> limits[] = {std::nullopt, 0, 1, 2, 3, 5, kMax - 1, kMax};
  // A fixed seed repeats the same cuttings on each run, so a failure can be reproduced.
  std::mt19937 random(7);
  for (const auto& input : inputs) {
    const std::uint64_t lines = 1 + static_cast<std::uint64_t>(std::count(input.bytes.begin(), input.bytes.end(), '\n'));
    // `lines` is at least 1, so `lines - 1` cannot wrap. The values around it cover the last line,
    // the first offset past the end and one well beyond.
    const std::optional<std::uint64_t> offsets[] = {std::nullopt, 0,         1,         2,         3, lines - 1,
                                                    lines,        lines + 1, lines + 5, kMax - 1,  kMax};
    const auto cuts = cuttings(input.bytes.size(), random);
    for (const auto& offset : offsets) {
      for (const auto& limit : limits) {
        const std::string expected = whole_text_window(input.bytes, offset, limit);
        for (const auto& cut : cuts) {
          SCOPED_TRACE(std::string(input.name) + " offset " + (offset ? std::to_string(*offset) : "none") +
                       " limit " + (limit ? std::to_string(*limit) : "none") + " pieces " +
                       std::to_string(cut.size() + 1));
          ASSERT_EQ(streamed_window(input.bytes, cut, offset, limit), expected);
        }
      }
    }
  }
}

TEST(LineWindow, CountsLineFeedsAtEveryLengthAndAlignment) {
  // Long enough for the byte-wide counters to be emptied several times, dense enough for some
  // blocks to be all line feeds.
  std::mt19937 random(11);
  std::string bytes(20000, 'x');
  // The run of line feeds is longer than 255 blocks of 16 bytes, which is 4080. At full length the
  // third such batch covers bytes 8160 to 12239 from `start`, wholly inside the run, so in the
  // SSE2 path each byte-wide counter reaches 255, its largest value.
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i >= 8000 && i < 12500) bytes[i] = '\n';
    else if (random() % 5 == 0) bytes[i] = '\n';
    else if (random() % 7 == 0) bytes[i] = static_cast<char>(0x8A);  // '\n' with the top bit set
  }
  // Seventeen starts cover every position within a 16-byte block.
  for (std::size_t start = 0; start < 17; ++start) {
    // 4080 bytes fill one batch exactly; 4079 leave 254 blocks and 15 single bytes, and 4096 need
    // a second batch of one block.
    for (std::size_t length : {std::size_t{0}, std::size_t{1}, std::size_t{15}, std::size_t{16}, std::size_t{17},
                               std::size_t{4079}, std::size_t{4080}, std::size_t{4096}, bytes.size() - start}) {
      const std::string_view piece = std::string_view(bytes).substr(start, length);
      EXPECT_EQ(count_line_feeds(piece), static_cast<std::uint64_t>(std::count(piece.begin(), piece.end(), '\n')))
          << start << " " << length;
    }
  }
}

}  // namespace
}  // namespace veltane::shared
