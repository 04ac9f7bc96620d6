#pragma once
// The six workspace tools of norvane: read, write, edit, list, search and discover inside the
// request's allowed roots. Each handler validates its params, calls the path sandbox and the
// file engines, and returns a result object or one message text, which the dispatcher sends as
// a `veltane_workspace_failed` error.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/json/value.hpp"

namespace veltane::workspace {

std::expected<json::Value, std::string> handle_workspace_read(const std::optional<json::Value>& params);
std::expected<json::Value, std::string> handle_workspace_write(const std::optional<json::Value>& params);
std::expected<json::Value, std::string> handle_workspace_edit(const std::optional<json::Value>& params);
std::expected<json::Value, std::string> handle_workspace_list(const std::optional<json::Value>& params);
std::expected<json::Value, std::string> handle_workspace_search(const std::optional<json::Value>& params);
std::expected<json::Value, std::string> handle_workspace_discover(const std::optional<json::Value>& params);

// How search and discovery show a path: relative to `root` when it lies under it (the root
// itself gives ""), else whole; decoded leniently, with every "\" replaced by "/".
std::string display_path_under_root(std::string_view path, std::string_view root);
json::Array relative_display_paths(const std::vector<std::string>& files, std::string_view root);

// The search stops at this many records.
inline constexpr std::size_t kSearchRecordLimit = 500;

struct SearchRecord {
  std::uint64_t line;
  std::string path;  // display path
  std::string text;  // the whole line, decoded leniently, without its line feed
};

struct SearchOutcome {
  std::vector<SearchRecord> records;
  bool limit_reached = false;
};

// The search behind `veltane.workspace.search`, on parameters already read: compiles the
// pattern, resolves the working directory within the roots and searches each file, which must
// lie inside that directory. Missing and unreadable files, and files holding a NUL, are passed
// over; a file that leads outside the working directory fails the search.
std::expected<SearchOutcome, std::string> search_workspace(std::string_view pattern,
                                                           const std::vector<std::string>& files,
                                                           std::string_view cwd,
                                                           const std::vector<std::string>& roots);

}  // namespace veltane::workspace
