#pragma once
// The candidate probe's request parameters, read in their validation order. Messages: the
// "parameters" group listed in candidate_probe.hpp.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "norvane/veltane_runtime_artifact/runtime_artifact.hpp"
#include "support/json/value.hpp"

namespace veltane::candidate_probe {

inline constexpr std::uint64_t kDefaultTimeoutSeconds = 90;
inline constexpr std::uint64_t kMaxTimeoutSeconds = 180;

struct ProbeParams {
  std::string runtime_root;
  // Both of buildNumber and artifactDigest are always present.
  runtime_slots::RuntimeIdentity identity;
  std::uint64_t timeout_seconds = kDefaultTimeoutSeconds;
};

std::expected<ProbeParams, std::string> parse_probe_params(const std::optional<json::Value>& params);
std::expected<std::uint64_t, std::string> probe_timeout_seconds(const json::Object& params);

}  // namespace veltane::candidate_probe
