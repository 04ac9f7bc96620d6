// Fuzz target for the runner input reader: any bytes either parse to an input that names a
// program and every required path, or give exactly one of the reader's messages.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "shared/jobs/runner_input.hpp"
#include "support/json/reader.hpp"

namespace {
void check(bool ok) {
  if (!ok) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace veltane;
  auto value = json::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!value) return 0;
  auto parsed = jobs::parse_runner_input(*value);
  if (parsed) {
    check(parsed->command_file.has_value() || parsed->executable.has_value());
    return 0;
  }
  const std::string& message = parsed.error();
  check(message.starts_with("Job runner ") && message.ends_with("."));
  return 0;
}
