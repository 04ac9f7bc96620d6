// Fuzz target for the JSON reader: any input either fails with a well-formed error or reads
// into a value that the compact and pretty writers reproduce exactly when read again; reading
// only some members of it fails with the same error or gives the same members.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "support/json/reader.hpp"
#include "support/json/writer.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace veltane::json;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto value = parse(text);
  // Reading a few members fails where the whole read fails, and gives those members.
  constexpr std::string_view kWanted[] = {"a", "status", ""};
  const auto members = parse_object(text, kWanted);
  check(members.has_value() == value.has_value());
  if (!value) {
    check(members.error().text() == value.error().text());
  } else {
    check(members->has_value() == value->is_object());
    if (value->is_object()) {
      std::size_t found = 0;
      for (std::string_view key : kWanted) {
        const Value* whole = value->as_object().find(key);
        const Value* some = (*members)->find(key);
        check((whole == nullptr) == (some == nullptr));
        if (whole) check(*whole == *some), ++found;
      }
      check(found == (*members)->size());
    }
  }
  if (!value) {
    const ParseError& e = value.error();
    const auto lines = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
    check(e.line >= 1 && e.line <= lines + 1 && e.column <= size);
    check(!e.text().empty());
    return 0;
  }
  const std::string compact = to_compact(*value);
  const auto again = parse(compact);
  check(again.has_value());
  check(*again == *value);
  check(to_compact(*again) == compact);

  const auto from_pretty = parse(to_pretty(*value));
  check(from_pretty.has_value());
  check(to_compact(*from_pretty) == compact);
  return 0;
}
