#pragma once
// The workspace search's literal finder: where a pattern's required literal occurs in a file's
// bytes, found faster than by running the engine on every line.

#include <cstddef>
#include <string>
#include <string_view>

namespace veltane::workspace {

// Finds a literal by scanning (memchr) for its rarest byte and comparing around each hit, as
// a byte that seldom occurs in text stops the scan seldom.
class LiteralFinder {
 public:
  explicit LiteralFinder(std::string literal);

  bool empty() const { return literal_.empty(); }

  // Offset of the first occurrence at or after `from`, or npos.
  std::size_t find(std::string_view text, std::size_t from) const;

 private:
  std::string literal_;
  std::size_t rare_index_ = 0;
};

}  // namespace veltane::workspace
