// Fuzz target for the strict slot-state loader: any text either loads as a record that keeps
// the invariants and survives a write-and-read round trip unchanged, or is refused with a message.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "norvane/veltane_runtime_slots/state.hpp"
#include "support/json/writer.hpp"

namespace {
void check(bool ok) {
  if (!ok) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace veltane::runtime_slots;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto state = parse_runtime_slot_state(text, "fuzz");
  if (!state) {
    check(!state.error().empty());
    return 0;
  }
  check(check_runtime_slot_invariants(*state).has_value());
  const std::string written = runtime_slot_state_file_text(*state);
  auto again = parse_runtime_slot_state(written, "fuzz");
  check(again.has_value());
  check(runtime_slot_state_view(*again) == runtime_slot_state_view(*state));
  check(runtime_slot_state_file_text(*again) == written);
  return 0;
}
