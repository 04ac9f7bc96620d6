// Fuzz target for the artifact manifest reader: any bytes either pass the manifest rules or
// fail with one of the manifest's own messages; nothing crashes and nothing is read from disk.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "norvane/veltane_runtime_artifact/runtime_artifact.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace veltane::runtime_artifact;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const veltane::runtime_slots::RuntimeIdentity expected{"1.2.3", "abc123", 7, std::string(64, 'a')};
  auto outcome = check_runtime_artifact_manifest_text("/fuzz/RuntimeArtifactManifest.json", bytes, expected);
  if (!outcome && outcome.error().empty()) std::abort();
  return 0;
}
