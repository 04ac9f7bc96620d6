#pragma once
// Required-literal extraction for the workspace search: a text that every match of a pattern
// must contain, so that the search can find candidate lines without running the engine on
// every line.

#include <string>
#include <string_view>

namespace veltane::workspace {

// A text (UTF-8) that lies inside every possible match of the ECMAScript pattern, found among
// the literal characters of the pattern's top level; empty when no such text can be told,
// which only costs speed.
std::string required_literal(std::u16string_view pattern);

}  // namespace veltane::workspace
