#include "norvane/veltane_workspace.hpp"

#include <utility>

#include "shared/discover.hpp"
#include "shared/engines.hpp"
#include "shared/sandbox.hpp"
#include "support/digest/base64.hpp"
#include "support/json/fields.hpp"
#include "support/text/text.hpp"

namespace veltane::workspace {

namespace {

using json::fields::optional_non_negative_integer_param;
using json::fields::optional_string_param;
using json::fields::require_allowed_roots;
using json::fields::require_non_empty_string_param;
using json::fields::require_object_params;
using json::fields::require_string_param;

// Builds an object from key and value pairs, moving each value in: an initializer list would
// copy them, and results can hold a whole file or tens of thousands of paths.
void set_members(json::Object&) {}

template <class V, class... Rest>
void set_members(json::Object& object, const char* key, V&& value, Rest&&... rest) {
  object.set(key, json::Value(std::forward<V>(value)));
  set_members(object, std::forward<Rest>(rest)...);
}

template <class... Args>
json::Value object_value(Args&&... args) {
  json::Object object;
  set_members(object, std::forward<Args>(args)...);
  return json::Value(std::move(object));
}

// The members every workspace tool starts with, in their validation order.
struct Common {
  const json::Object* params = nullptr;
  std::string cwd;
  std::vector<std::string> roots;
};

std::expected<Common, std::string> read_common(const std::optional<json::Value>& params, std::string_view method) {
  Common common;
  auto object = require_object_params(params, method);
  if (!object) return std::unexpected(std::move(object.error()));
  common.params = *object;
  auto cwd = require_non_empty_string_param(*common.params, "cwd");
  if (!cwd) return std::unexpected(std::move(cwd.error()));
  common.cwd = std::move(*cwd);
  auto roots = require_allowed_roots(*common.params, "allowedRoots");
  if (!roots) return std::unexpected(std::move(roots.error()));
  common.roots = std::move(*roots);
  return common;
}

std::expected<json::Value, std::string> read_base64(const Common& common, const std::string& path) {
  auto canonical = shared::resolve_existing_path_safely(path, common.cwd, common.roots);
  if (!canonical) return std::unexpected(std::move(canonical.error()));
  auto bytes =
      shared::read_file_within_roots(*canonical, common.roots, shared::resolve_lexical_path(path, common.cwd));
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return object_value("base64", digest::base64_encode(*bytes), "path", text::decode_lossy(*canonical));
}

json::Value list_entries_to_json(const std::vector<shared::DirectoryEntry>& entries) {
  json::Array out;
  out.reserve(entries.size());
  for (const auto& entry : entries) {
    out.push_back(object_value("directory", entry.directory, "name", entry.name));
  }
  return object_value("entries", std::move(out));
}

std::expected<shared::EditRequest, std::string> parse_edit_item(const json::Value& item) {
  if (!item.is_object()) return std::unexpected(std::string("Each edit must be an object."));
  const json::Object& object = item.as_object();
  auto old_text = require_non_empty_string_param(object, "oldText");
  if (!old_text) return std::unexpected(std::move(old_text.error()));
  const json::Value* new_text = object.find("newText");
  if (!new_text || !new_text->is_string()) return std::unexpected(std::string("newText must be a string."));
  return shared::EditRequest{std::move(*old_text), new_text->as_string()};
}

std::expected<std::string, std::string> collect_search_file_item(const json::Value& item) {
  if (!item.is_string() || item.as_string().empty()) {
    return std::unexpected(std::string("files must contain only non-empty strings."));
  }
  return item.as_string();
}

json::Value search_outcome_to_json(SearchOutcome outcome) {
  json::Array matches;
  matches.reserve(outcome.records.size());
  for (auto& record : outcome.records) {
    matches.push_back(
        object_value("line", record.line, "path", std::move(record.path), "text", std::move(record.text)));
  }
  return object_value("limitReached", outcome.limit_reached, "matches", std::move(matches));
}

}  // namespace

std::expected<json::Value, std::string> handle_workspace_read(const std::optional<json::Value>& params) {
  auto common = read_common(params, "veltane.workspace.read");
  if (!common) return std::unexpected(std::move(common.error()));
  auto path = require_non_empty_string_param(*common->params, "path");
  if (!path) return std::unexpected(std::move(path.error()));
  auto mode = optional_string_param(*common->params, "mode");
  if (!mode) return std::unexpected(std::move(mode.error()));
  const std::string chosen = mode->value_or("text");
  if (chosen == "base64") return read_base64(*common, *path);
  if (chosen != "text") return std::unexpected("Unsupported workspace read mode: " + chosen);
  auto offset = optional_non_negative_integer_param(*common->params, "offset");
  if (!offset) return std::unexpected(std::move(offset.error()));
  auto limit = optional_non_negative_integer_param(*common->params, "limit");
  if (!limit) return std::unexpected(std::move(limit.error()));
  auto window = shared::read_workspace_file(*path, common->cwd, common->roots, *offset, *limit);
  if (!window) return std::unexpected(std::move(window.error()));
  return object_value("text", std::move(*window));
}

std::expected<json::Value, std::string> handle_workspace_write(const std::optional<json::Value>& params) {
  auto common = read_common(params, "veltane.workspace.write");
  if (!common) return std::unexpected(std::move(common.error()));
  auto path = require_non_empty_string_param(*common->params, "path");
  if (!path) return std::unexpected(std::move(path.error()));
  auto content = require_string_param(*common->params, "content");
  if (!content) return std::unexpected(std::move(content.error()));
  auto written = shared::write_workspace_file(*path, *content, common->cwd, common->roots);
  if (!written) return std::unexpected(std::move(written.error()));
  return object_value("bytes", static_cast<std::uint64_t>(content->size()), "path", text::decode_lossy(*written));
}

std::expected<json::Value, std::string> handle_workspace_edit(const std::optional<json::Value>& params) {
  auto common = read_common(params, "veltane.workspace.edit");
  if (!common) return std::unexpected(std::move(common.error()));
  auto path = require_non_empty_string_param(*common->params, "path");
  if (!path) return std::unexpected(std::move(path.error()));
  const json::Value* items = common->params->find("edits");
  if (!items || !items->is_array() || items->as_array().empty()) {
    return std::unexpected(std::string("edits must be a non-empty array."));
  }
  std::vector<shared::EditRequest> edits;
  edits.reserve(items->as_array().size());
  for (const json::Value& item : items->as_array()) {
    auto edit = parse_edit_item(item);
    if (!edit) return std::unexpected(std::move(edit.error()));
    edits.push_back(std::move(*edit));
  }
  auto outcome = shared::edit_workspace_file(*path, edits, common->cwd, common->roots);
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  return object_value("firstChangedLine", outcome->first_changed_line, "path", text::decode_lossy(outcome->path));
}

std::expected<json::Value, std::string> handle_workspace_list(const std::optional<json::Value>& params) {
  auto common = read_common(params, "veltane.workspace.list");
  if (!common) return std::unexpected(std::move(common.error()));
  auto path = require_non_empty_string_param(*common->params, "path");
  if (!path) return std::unexpected(std::move(path.error()));
  auto entries = shared::list_workspace_directory(*path, common->cwd, common->roots);
  if (!entries) return std::unexpected(std::move(entries.error()));
  return list_entries_to_json(*entries);
}

std::expected<json::Value, std::string> handle_workspace_search(const std::optional<json::Value>& params) {
  auto common = read_common(params, "veltane.workspace.search");
  if (!common) return std::unexpected(std::move(common.error()));
  auto pattern = require_string_param(*common->params, "pattern");
  if (!pattern) return std::unexpected(std::move(pattern.error()));
  const json::Value* items = common->params->find("files");
  if (!items || !items->is_array()) return std::unexpected(std::string("files must be an array of strings."));
  std::vector<std::string> files;
  files.reserve(items->as_array().size());
  for (const json::Value& item : items->as_array()) {
    auto file = collect_search_file_item(item);
    if (!file) return std::unexpected(std::move(file.error()));
    files.push_back(std::move(*file));
  }
  auto outcome = search_workspace(*pattern, files, common->cwd, common->roots);
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  return search_outcome_to_json(std::move(*outcome));
}

std::expected<json::Value, std::string> handle_workspace_discover(const std::optional<json::Value>& params) {
  auto common = read_common(params, "veltane.workspace.discover");
  if (!common) return std::unexpected(std::move(common.error()));
  auto path = optional_string_param(*common->params, "path");
  if (!path) return std::unexpected(std::move(path.error()));
  auto root = shared::resolve_existing_path_safely(".", common->cwd, common->roots);
  if (!root) return std::unexpected(std::move(root.error()));
  auto target = shared::resolve_path_for_write_safely(path->value_or("."), *root, common->roots);
  if (!target) return std::unexpected(std::move(target.error()));
  const std::vector<std::string> files = shared::discover_workspace_files(*root, *target);
  return object_value("files", relative_display_paths(files, *root));
}

}  // namespace veltane::workspace
