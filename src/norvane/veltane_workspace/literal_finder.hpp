#pragma once
// The workspace search's literal finder: where a pattern's required literal occurs in a file's
// bytes, found faster than by running the engine on every line.

#include <cstddef>
#include <string>
#include <string_view>

namespace veltane::workspace {

// Finds a short literal by scanning for its two rarest bytes at once (sixteen starts at a time
// where SSE2 serves, else by memchr for the rarest byte) and comparing around each hit; a
// longer one by the C library's skipping search (memmem).
class LiteralFinder {
 public:
  explicit LiteralFinder(std::string literal);

  bool empty() const { return literal_.empty(); }

  // Offset of the first occurrence at or after `from`, or npos.
  std::size_t find(std::string_view text, std::size_t from) const;

 private:
  std::size_t find_pair(std::string_view text, std::size_t from) const;

  std::string literal_;
  std::size_t rare_index_ = 0;
  std::size_t second_index_ = 0;
};

}  // namespace veltane::workspace
