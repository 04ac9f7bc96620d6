#pragma once
// Reads JSON text into a Value, with error texts and positions that reach callers verbatim:
// "{description} at line {line} column {column}".

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "support/json/value.hpp"

namespace veltane::json {

// At most this many nested arrays and objects; one more fails with "recursion limit exceeded".
inline constexpr std::size_t kMaxDepth = 127;

struct ParseError {
  std::string description;  // e.g. "EOF while parsing a value"
  std::size_t line = 0;     // 1-based
  std::size_t column = 0;   // 1-based byte column; 0 when the error is at the start of a line
  // "{description} at line {line} column {column}"
  std::string text() const;
};

// Parses exactly one JSON value surrounded by optional JSON white space. `text` is bytes: a
// string holding ill-formed UTF-8 fails with "invalid unicode code point"-style errors as the
// reader reports them.
std::expected<Value, ParseError> parse(std::string_view text);

}  // namespace veltane::json
