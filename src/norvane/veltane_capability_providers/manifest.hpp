#pragma once
// The Capability Provider package manifest `VeltaneCapabilityProvider.json`: its record, the
// reader, the validation a package must pass to be registered, and the claims view. Messages:
//   read_provider_manifest: "Unable to read Provider manifest {}: {}",
//     "Invalid Capability Provider manifest {}: {}" (path, reader message)
//   check_provider_identifier: "{} must contain 1-128 characters.",
//     "{} must start with a lowercase ASCII letter or digit.",
//     "{} may contain only lowercase ASCII letters, digits, '.', '_' or '-'."
//   check_display_text: "{} must contain 1-512 non-whitespace characters."
//   check_entrypoint_path: "Capability Provider entrypoint must be relative to packageRoot.",
//     "Capability Provider entrypoint must not escape packageRoot.",
//     "Capability Provider entrypoint must not contain a NUL character."
//   validate_provider_manifest: "Unsupported Capability Provider manifest schema: {}.",
//     "Capability Provider launchArguments must contain at most 16 values.",
//     "Capability Provider launchArguments values must be at most 512 bytes and contain no NUL.",
//     "Capability Provider healthCheck.method must be at most 256 characters and contain no control characters.",
//     "Capability Provider manifest capabilities must not be empty.",
//     "Capability {} must declare at least one category.", "Duplicate Capability id: {}.",
//     "Duplicate host requirement: {}.", "Duplicate bundled Skill id: {}."

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "support/json/record.hpp"
#include "support/json/value.hpp"

namespace veltane::providers {

inline constexpr std::string_view kManifestFileName = "VeltaneCapabilityProvider.json";
inline constexpr std::string_view kManifestSchema = "veltane-capability-provider/v1";
// The largest package manifest read; a manifest is a few kilobytes.
inline constexpr std::uint64_t kManifestMaxBytes = 4 * 1024 * 1024;

struct ProviderCapabilityClaim {
  std::string id;
  std::string displayName;
  std::vector<std::string> categories;

  static constexpr std::string_view kRecordName = "ProviderCapabilityClaim";
  static constexpr auto record_fields() {
    using R = ProviderCapabilityClaim;
    return std::tuple{json::required_field("id", &R::id), json::required_field("displayName", &R::displayName),
                      json::required_field("categories", &R::categories)};
  }
};

struct ProviderBundledSkillClaim {
  std::string id;
  std::string displayName;

  static constexpr std::string_view kRecordName = "ProviderBundledSkillClaim";
  static constexpr auto record_fields() {
    using R = ProviderBundledSkillClaim;
    return std::tuple{json::required_field("id", &R::id), json::required_field("displayName", &R::displayName)};
  }
};

struct ProviderHealthCheckClaim {
  std::string method;

  static constexpr std::string_view kRecordName = "ProviderHealthCheckClaim";
  static constexpr auto record_fields() {
    return std::tuple{json::required_field("method", &ProviderHealthCheckClaim::method)};
  }
};

struct ProviderManifest {
  std::string schema;
  std::string providerId;
  std::string displayName;
  std::string publisherDisplayName;
  std::string version;
  std::string protocol;
  std::string entrypoint;
  std::vector<std::string> launchArguments;  // absent: empty; null is a type error
  std::optional<ProviderHealthCheckClaim> healthCheck;  // absent or null: none
  std::vector<ProviderCapabilityClaim> capabilities;
  std::vector<std::string> hostRequirements;
  std::vector<ProviderBundledSkillClaim> bundledSkills;

  static constexpr std::string_view kRecordName = "ProviderManifest";
  static constexpr auto record_fields() {
    using R = ProviderManifest;
    return std::tuple{json::required_field("schema", &R::schema),
                      json::required_field("providerId", &R::providerId),
                      json::required_field("displayName", &R::displayName),
                      json::required_field("publisherDisplayName", &R::publisherDisplayName),
                      json::required_field("version", &R::version),
                      json::required_field("protocol", &R::protocol),
                      json::required_field("entrypoint", &R::entrypoint),
                      json::optional_field("launchArguments", &R::launchArguments),
                      json::optional_field("healthCheck", &R::healthCheck),
                      json::required_field("capabilities", &R::capabilities),
                      json::required_field("hostRequirements", &R::hostRequirements),
                      json::required_field("bundledSkills", &R::bundledSkills)};
  }
};

// The text as one manifest, not validated; the error is the reader's message with its position.
std::expected<ProviderManifest, std::string> parse_provider_manifest(std::string_view text);
// Reads the whole file (no size limit) and parses it; does not validate.
std::expected<ProviderManifest, std::string> read_provider_manifest(const std::string& path);

std::expected<void, std::string> check_provider_identifier(std::string_view text, std::string_view field);
std::expected<void, std::string> check_display_text(std::string_view text, std::string_view field);
std::expected<void, std::string> check_entrypoint_path(std::string_view entrypoint);
// Absolute in the entrypoint rule's sense: a drive letter, a colon and a separator, or two
// separators at the start (UNC, device and verbatim paths); either separator counts.
bool is_absolute_provider_path(std::string_view path);

// The first rule that fails, in the documented order.
std::expected<void, std::string> validate_provider_manifest(const ProviderManifest& manifest);

// The claims view: an ordinary object; `launchArguments` only when not empty, `healthCheck`
// only when present.
json::Value provider_manifest_to_json(const ProviderManifest& manifest);

}  // namespace veltane::providers
