#pragma once
// The product's reverse-domain bundle identifier: the deployment profile builds its labels from
// it, and a Runtime build's artifact manifest must name it as its product.

#include <string_view>

namespace veltane {

inline constexpr std::string_view kProductBundleIdentifier = "dev.veltane.core";

}  // namespace veltane
