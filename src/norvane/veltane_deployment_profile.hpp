#pragma once
// The deployment profile: one constant description of the installed product's layout (labels,
// relative paths, ports and the two Runtime slots) for the controlling program. It reads nothing
// and cannot fail, so it is answered with or without a state directory.

#include <cstdint>
#include <optional>

#include "support/json/value.hpp"

namespace veltane::deployment {

// The params are ignored.
json::Value build_deployment_profile(const std::optional<json::Value>& params);

}  // namespace veltane::deployment
