#pragma once
// The six workspace tools of norvane: read, write, edit, list, search and discover inside the
// request's allowed roots. Each handler (veltane_workspace/handlers.cpp) validates its params,
// calls the path sandbox and the file engines, and returns a result object or one message text,
// which the dispatcher sends as a `veltane_workspace_failed` error. The search, its pattern
// translation, required literal and line matcher, and the display paths sit beside it.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "norvane/veltane_workspace/display_path.hpp"
#include "norvane/veltane_workspace/file_search.hpp"
#include "support/json/value.hpp"

namespace veltane::workspace {

std::expected<json::Value, std::string> handle_workspace_read(const std::optional<json::Value>& params);
std::expected<json::Value, std::string> handle_workspace_write(const std::optional<json::Value>& params);
std::expected<json::Value, std::string> handle_workspace_edit(const std::optional<json::Value>& params);
std::expected<json::Value, std::string> handle_workspace_list(const std::optional<json::Value>& params);
std::expected<json::Value, std::string> handle_workspace_search(const std::optional<json::Value>& params);
std::expected<json::Value, std::string> handle_workspace_discover(const std::optional<json::Value>& params);

}  // namespace veltane::workspace
