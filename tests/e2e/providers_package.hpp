#pragma once
// Capability Provider packages for the end-to-end suites: a manifest and a copy of the test
// provider of tests/fixtures as its entrypoint, started in the mode its launch arguments name,
// and the helpers that register them and read norvane's answers.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "program.hpp"
#include "support/json/value.hpp"
#include "support/os/path.hpp"
#include "system_text.hpp"
#include "temp_tree.hpp"

namespace veltane::e2e {

using testing::result_of;

inline constexpr std::string_view kProtocol = "demo-protocol/v1";
// What a program's file name ends with on this platform.
inline const std::string kExe = testing::kWindows ? ".exe" : "";
// The entrypoint as the manifest names it, below the package root.
inline const std::string kEntrypoint = "bin/tool" + kExe;

struct PackageLayout {
  std::string provider_id = "demo";
  std::vector<std::string> launch_arguments = {"ok"};
  std::optional<std::string> health_method = "health.check";
};

inline std::string manifest_text(const PackageLayout& layout) {
  json::Array args;
  for (const auto& a : layout.launch_arguments) args.emplace_back(a);
  json::Object manifest{
      {"schema", "veltane-capability-provider/v1"},
      {"providerId", layout.provider_id},
      {"displayName", "Demo Provider"},
      {"publisherDisplayName", "Test Publisher"},
      {"version", "1.0.0"},
      {"protocol", kProtocol},
      {"entrypoint", kEntrypoint},
      {"launchArguments", json::Value(std::move(args))},
      {"capabilities", json::Value(json::Array{json::Value(json::Object{
                           {"id", "demo.read"},
                           {"displayName", "Read"},
                           {"categories", json::Value(json::Array{json::Value("files")})}})})},
      {"hostRequirements", json::Value(json::Array{})},
      {"bundledSkills", json::Value(json::Array{})}};
  if (layout.health_method) manifest.set("healthCheck", json::Value(json::Object{{"method", *layout.health_method}}));
  return testing::to_compact(json::Value(std::move(manifest)));
}

// The package's entrypoint as norvane resolves it: below `root`, with this platform's separators.
inline std::string executable_of(const std::string& root) {
  return os::path::normalize_path_lexically(os::path::join(root, kEntrypoint));
}

// A package directory `dir` below the tree: the manifest and, as the entrypoint, a copy of the
// test provider.
inline std::string make_package(const testing::TempTree& tree, std::string_view dir, const PackageLayout& layout = {}) {
  tree.write(std::string(dir) + "/VeltaneCapabilityProvider.json", manifest_text(layout));
  const std::string root = tree.path(dir);
  std::filesystem::create_directories(std::filesystem::path(executable_of(root)).parent_path());
  std::filesystem::copy_file(os::path::join(testing::fixtures_dir(), "provider" + kExe), executable_of(root));
  return root;
}

inline testing::ProcessOptions with_state(const testing::TempTree& tree) {
  testing::ProcessOptions options;
  options.args = {"--state-dir", tree.path("state")};
  return options;
}

inline json::Value registration(const std::string& root, std::optional<json::Value> enabled = std::nullopt) {
  json::Object params{{"packageRoot", root}, {"registrationOrigin", "veltane-management"}};
  if (enabled) params.set("enabled", *enabled);
  return json::Value(std::move(params));
}

inline std::string text(const json::Value& value, std::string_view key) {
  const json::Value* member = value.get(key);
  if (!member || !member->is_string()) return "<" + std::string(key) + " not a string>";
  return member->as_string();
}

}  // namespace veltane::e2e
