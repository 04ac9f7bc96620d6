// Fuzz target for the manifest and registry readers: any input either fails with a well-formed
// positioned error or reads into a record whose compact and pretty forms read back to it.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "norvane/veltane_capability_providers/manifest.hpp"
#include "norvane/veltane_capability_providers/registry_file.hpp"
#include "support/json/record.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

template <class R>
void round_trip(std::string_view text) {
  using namespace veltane::json;
  const auto record = read_record<R>(text);
  if (!record) {
    const ParseError& e = record.error();
    const auto lines = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
    check(e.line >= 1 && e.line <= lines + 1 && e.column <= text.size());
    check(!e.description.empty());
    return;
  }
  const std::string compact = to_compact_record(*record);
  const auto again = read_record<R>(compact);
  check(again.has_value());
  check(to_compact_record(*again) == compact);
  const auto from_pretty = read_record<R>(to_pretty_record(*record));
  check(from_pretty.has_value());
  check(to_compact_record(*from_pretty) == compact);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  round_trip<veltane::providers::ProviderManifest>(text);
  round_trip<veltane::providers::RegistryFile>(text);
  if (const auto manifest = veltane::providers::parse_provider_manifest(text)) {
    (void)veltane::providers::validate_provider_manifest(*manifest);
    (void)veltane::providers::provider_manifest_to_json(*manifest);
  }
  return 0;
}
