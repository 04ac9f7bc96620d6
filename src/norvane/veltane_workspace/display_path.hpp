#pragma once
// How the workspace search and discovery show a path: relative to the root it lies under, with
// "/" between components.

#include <string>
#include <string_view>
#include <vector>

#include "support/json/value.hpp"

namespace veltane::workspace {

// Relative to `root` when `path` lies under it (the root itself gives ""), else whole; decoded
// leniently, with every "\" replaced by "/".
std::string display_path_under_root(std::string_view path, std::string_view root);
json::Array relative_display_paths(const std::vector<std::string>& files, std::string_view root);

}  // namespace veltane::workspace
