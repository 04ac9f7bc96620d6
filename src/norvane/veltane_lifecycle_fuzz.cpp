// Fuzz target for the lenient lifecycle evidence loader: any text is evidence, no evidence or a
// field message, and evidence that is written out reads back as the same evidence.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "norvane/veltane_lifecycle.hpp"

namespace {
void check(bool ok) {
  if (!ok) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace veltane::lifecycle;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto evidence = parse_lifecycle_evidence(text);
  if (!evidence) {
    check(std::string_view(evidence.error()).starts_with("Invalid lifecycle evidence field: "));
    return 0;
  }
  if (!*evidence) return 0;
  const std::string written = lifecycle_evidence_file_text(**evidence);
  auto again = parse_lifecycle_evidence(written);
  check(again.has_value() && again->has_value());
  check(lifecycle_evidence_file_text(**again) == written);
  return 0;
}
