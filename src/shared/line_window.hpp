#pragma once
// A window of lines cut from text that arrives in pieces, as a file is read: only the window's
// bytes are kept and only they are decoded, while every line feed is counted for the hint. The
// text the window gives is the one cutting the whole decoded text would give.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace veltane::shared {

// The number of line feeds in `bytes`.
std::uint64_t count_line_feeds(std::string_view bytes);

class LineWindow {
 public:
  // Lines offset..offset+limit-1 (1-based; offset 0 counts as 1; no offset is 1, no limit is
  // every line to the end).
  LineWindow(std::optional<std::uint64_t> offset, std::optional<std::uint64_t> limit);

  // The next bytes of the text, wherever they cut it (inside a line, a "\r\n" pair or a UTF-8
  // sequence alike).
  void feed(std::string_view piece);

  // The window's lines decoded leniently and joined with "\n", followed by "\n\n[{n} more lines
  // in file. Use offset={next} to continue.]" when lines remain after it.
  std::string finish() const;

 private:
  std::uint64_t first_;     // index of the window's first line
  std::uint64_t end_;       // index past its last line, saturated
  std::uint64_t line_ = 0;  // index of the line the next byte belongs to
  std::string window_;      // the window's bytes as read
};

}  // namespace veltane::shared
