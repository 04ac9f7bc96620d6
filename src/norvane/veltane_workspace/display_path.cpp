#include "norvane/veltane_workspace/display_path.hpp"

#include <algorithm>
#include <optional>

#include "support/os/path.hpp"
#include "support/text/text.hpp"

namespace veltane::workspace {

namespace {

// The part of `path` below `root` when `path` spells out the root's text and a separator,
// which is how the engines build every path they return; nullopt otherwise, and where the
// component walk could drop a "." that follows.
std::optional<std::string_view> text_below_root(std::string_view path, std::string_view root) {
  if (root.empty() || path.substr(0, root.size()) != root) return std::nullopt;
  std::string_view rest = path.substr(root.size());
  if (!os::path::is_separator(root.back())) {
    if (rest.empty()) return rest;
    if (!os::path::is_separator(rest.front())) return std::nullopt;
  }
  while (!rest.empty() && os::path::is_separator(rest.front())) rest.remove_prefix(1);
  if (rest == "." || (rest.size() > 1 && rest[0] == '.' && os::path::is_separator(rest[1]))) return std::nullopt;
  return rest;
}

}  // namespace

std::string display_path_under_root(std::string_view path, std::string_view root) {
  std::string_view rest = path;
  if (const auto below = text_below_root(path, root)) {
    rest = *below;
  } else if (os::path::is_under(path, root)) {
    const std::size_t skip = os::path::components(root).size();
    const auto parts = os::path::components(path);
    if (parts.size() <= skip) {
      rest = {};
    } else {
      rest = path.substr(static_cast<std::size_t>(parts[skip].text.data() - path.data()));
    }
  }
  std::string out = text::decode_lossy(rest);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

json::Array relative_display_paths(const std::vector<std::string>& files, std::string_view root) {
  json::Array out;
  out.reserve(files.size());
  for (const auto& file : files) out.emplace_back(display_path_under_root(file, root));
  return out;
}

}  // namespace veltane::workspace
