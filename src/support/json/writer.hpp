#pragma once
// Writes Values as compact JSON (responses) and pretty JSON (state files): keys in byte order,
// control characters escaped, floats in the shortest form that reads back exactly.

#include <string>
#include <string_view>

#include "support/json/value.hpp"

namespace veltane::json {

// Appends compact JSON (no white space between tokens) to `out`.
void write_compact(std::string& out, const Value& value);
std::string to_compact(const Value& value);

// Two-space indentation, ": " between key and value, empty arrays and objects as [] and {}.
// No final newline.
void write_pretty(std::string& out, const Value& value);
std::string to_pretty(const Value& value);

// Appends a JSON string literal (quotes and escapes) for UTF-8 `text`.
void write_string(std::string& out, std::string_view text);
// Appends a float in the shortest form that reads back exactly ("300.0", "1e21", "1e-7");
// non-finite values as null.
void write_float(std::string& out, double value);

}  // namespace veltane::json
