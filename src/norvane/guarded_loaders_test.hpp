#pragma once
// Every loader of a file norvane reads whole, as a table for the hostile-file tests: where the
// file lies below a fresh state directory, the bound its format allows, whether a final link is
// followed, and the loader's own message around what the guarded read reports.

#include <gtest/gtest.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <vector>

#include "norvane/jobs/files.hpp"
#include "norvane/jobs/status_view.hpp"
#include "norvane/veltane_candidate_probe/receipt.hpp"
#include "norvane/veltane_capability_providers/manifest.hpp"
#include "norvane/veltane_capability_providers/registry_file.hpp"
#include "norvane/veltane_lifecycle.hpp"
#include "norvane/veltane_runtime_artifact/runtime_artifact.hpp"
#include "norvane/veltane_runtime_slots/state.hpp"
#include "shared/jobs/runner_state.hpp"
#include "support/os/guarded_read.hpp"
#include "support/os/path.hpp"
#include "temp_tree.hpp"

namespace veltane::testing {

inline const std::string kHostileJobId = "job_00000000-0000-0000-0000-000000000001";

struct GuardedLoader {
  std::string name;
  // The file the loader reads, relative to the tree's root (the state directory is "state").
  std::string file;
  std::uint64_t limit;
  os::FinalLink link;
  // Lays out what the loader needs besides its file.
  std::function<void(const TempTree&)> prepare;
  // Runs the loader; its error message, or empty when it succeeded.
  std::function<std::string(const TempTree&)> load;
  // The loader's message before the guarded read's text, for the file at `path`.
  std::function<std::string(const std::string& path)> prefix;
};

// The path of `file` below the tree as the loaders spell it, with this platform's separators.
inline std::string loaded_path(const TempTree& tree, const std::string& file) {
  return os::path::normalize_path_lexically(tree.path(file));
}

template <typename T>
std::string message_of(const std::expected<T, std::string>& result) {
  return result ? std::string() : result.error();
}

inline std::vector<GuardedLoader> guarded_loaders() {
  const auto state = [](const TempTree& t) { return t.path("state"); };
  const auto nothing = [](const TempTree&) {};
  const std::string job_dir = "state/jobs/" + kHostileJobId + "/";
  const auto job_status = [](const TempTree& t) {
    return message_of(jobs::load_job_status(t.path("state"), kHostileJobId));
  };
  runtime_slots::RuntimeIdentity identity{"2.0.0", "feed", 12, std::string(64, 'a')};
  return {
      {"job metadata", job_dir + "job.json", jobs::kJobMetadataMaxBytes, os::FinalLink::Follow,
       [](const TempTree& t) { t.mkdir("state/jobs/" + kHostileJobId); }, job_status,
       [](const std::string&) { return std::string("Unable to read job metadata: "); }},
      {"runner state", job_dir + "state.json", jobs::kRunnerStateMaxBytes, os::FinalLink::Follow,
       [](const TempTree& t) { t.write("state/jobs/" + kHostileJobId + "/job.json", "{}"); }, job_status,
       [](const std::string&) { return std::string("Unable to read runner state: "); }},
      {"slot state", "state/runtime-slot-state.json", runtime_slots::kSlotStateMaxBytes, os::FinalLink::Follow, nothing,
       [=](const TempTree& t) { return message_of(runtime_slots::load_runtime_slot_state(state(t))); },
       [](const std::string& path) { return "Failed to read " + path + ": "; }},
      {"lifecycle evidence", "state/veltane-lifecycle-evidence.json", lifecycle::kEvidenceMaxBytes,
       os::FinalLink::Follow, nothing,
       [=](const TempTree& t) { return message_of(lifecycle::load_lifecycle_evidence(state(t))); },
       [](const std::string& path) { return "Failed to read " + path + ": "; }},
      {"provider registry", "state/capability-provider-registry.json", providers::kRegistryMaxBytes,
       os::FinalLink::Follow, nothing,
       [=](const TempTree& t) { return message_of(providers::load_provider_registry(state(t))); },
       [](const std::string& path) { return "Unable to read " + path + ": "; }},
      {"provider manifest", "pkg/VeltaneCapabilityProvider.json", providers::kManifestMaxBytes, os::FinalLink::Refuse,
       [](const TempTree& t) { t.mkdir("pkg"); },
       [](const TempTree& t) { return message_of(providers::read_provider_manifest(loaded_path(t, "pkg/VeltaneCapabilityProvider.json"))); },
       [](const std::string& path) { return "Unable to read Provider manifest " + path + ": "; }},
      {"artifact manifest", "build/RuntimeArtifactManifest.json", runtime_artifact::kManifestMaxBytes,
       os::FinalLink::Follow, [](const TempTree& t) { t.mkdir("build"); },
       [=](const TempTree& t) {
         return message_of(runtime_artifact::verify_runtime_artifact_manifest(t.path("build"), identity));
       },
       [](const std::string& path) { return "Unable to read Runtime artifact manifest " + path + ": "; }},
      {"candidate receipt", "lease/receipt.json", candidate_probe::kReceiptMaxBytes, os::FinalLink::Follow,
       [](const TempTree& t) { t.mkdir("lease"); },
       [](const TempTree& t) { return message_of(candidate_probe::read_candidate_receipt(loaded_path(t, "lease/receipt.json"))); },
       [](const std::string& path) { return "Unable to read candidate probe receipt " + path + ": "; }},
  };
}

}  // namespace veltane::testing
