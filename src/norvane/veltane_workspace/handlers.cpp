/*
 * Turns the JSON parameters of the workspace tools into calls on the shared file functions and the
 * search, and their results back into JSON. Each handler first reads the common members, then its
 * own, and passes the working directory and roots on with the caller's path. The first step that
 * fails ends the handler with its error text, so the order of the reads decides which error a
 * caller sees. No state is kept between calls.
 */
#include "norvane/veltane_workspace.hpp"

#include <utility>

#include "shared/discover.hpp"
#include "shared/engines.hpp"
#include "shared/sandbox.hpp"
#include "support/digest/base64.hpp"
#include "support/json/fields.hpp"
#include "support/text/text.hpp"
#include "support/try.hpp"

namespace veltane::workspace {

namespace {

namespace fields = json::fields;
using json::object_value;

// The members every workspace tool starts with, in their validation order.
struct Common {
  // Borrowed from the request's parameters, not copied: a Common must not outlive the value it was
  // read from.
  const json::Object* params = nullptr;
  std::string cwd;
  std::vector<std::string> roots;
};

// The method name goes to the parameter check alone. The order is fixed: parameters, then "cwd",
// then "allowedRoots", so a request lacking both members is refused for "cwd".
std::expected<Common, std::string> read_common(const std::optional<json::Value>& params, std::string_view method) {
  VELTANE_TRY(object, fields::require_object_params(params, method));
  VELTANE_TRY(cwd, fields::required_non_empty_string(**object, "cwd"));
  VELTANE_TRY(roots, fields::required_non_empty_strings(**object, "allowedRoots"));
  return Common{*object, std::move(*cwd), std::move(*roots)};
}

// Resolves the path first and reads through the canonical result, handing the reader the lexically
// resolved form of the request as well. The returned "path" is the canonical one, decoded
// leniently because a file name need not be valid UTF-8.
std::expected<json::Value, std::string> read_base64(const Common& common, const std::string& path) {
  VELTANE_TRY(canonical, shared::resolve_existing_path_safely(path, common.cwd, common.roots));
  VELTANE_TRY(bytes, shared::read_file_within_roots(*canonical, common.roots,
                                                    shared::resolve_lexical_path(path, common.cwd)));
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

// "oldText" must hold something to look for, while "newText" may be empty, which makes the edit a
// deletion.
std::expected<shared::EditRequest, std::string> parse_edit_item(const json::Value& item) {
  if (!item.is_object()) return std::unexpected(std::string("Each edit must be an object."));
  VELTANE_TRY(old_text, fields::required_non_empty_string(item.as_object(), "oldText"));
  VELTANE_TRY(new_text, fields::required_string(item.as_object(), "newText"));
  return shared::EditRequest{std::move(*old_text), std::move(*new_text)};
}

// Takes the outcome by value so that paths and line texts, up to 500 records of them, are moved
// into the JSON instead of copied.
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
  VELTANE_TRY(common, read_common(params, "veltane.workspace.read"));
  VELTANE_TRY(path, fields::required_non_empty_string(*common->params, "path"));
  VELTANE_TRY(mode, fields::optional_string(*common->params, "mode"));
  // A missing mode means "text"; an explicitly empty one is kept and refused below as unsupported.
  const std::string chosen = mode->value_or("text");
  // Returns before "offset" and "limit" are read, so base64 mode neither applies nor validates
  // them.
  if (chosen == "base64") return read_base64(*common, *path);
  if (chosen != "text") return std::unexpected("Unsupported workspace read mode: " + chosen);
  VELTANE_TRY(offset, fields::optional_uint(*common->params, "offset"));
  VELTANE_TRY(limit, fields::optional_uint(*common->params, "limit"));
  VELTANE_TRY(window, shared::read_workspace_file(*path, common->cwd, common->roots, *offset, *limit));
  return object_value("text", std::move(*window));
}

std::expected<json::Value, std::string> handle_workspace_write(const std::optional<json::Value>& params) {
  VELTANE_TRY(common, read_common(params, "veltane.workspace.write"));
  VELTANE_TRY(path, fields::required_non_empty_string(*common->params, "path"));
  VELTANE_TRY(content, fields::required_string(*common->params, "content"));
  VELTANE_TRY(written, shared::write_workspace_file(*path, *content, common->cwd, common->roots));
  // Counts the bytes of the UTF-8 content, not its characters: "é" gives 2, and empty content,
  // which is accepted, gives 0.
  return object_value("bytes", static_cast<std::uint64_t>(content->size()), "path", text::decode_lossy(*written));
}

std::expected<json::Value, std::string> handle_workspace_edit(const std::optional<json::Value>& params) {
  VELTANE_TRY(common, read_common(params, "veltane.workspace.edit"));
  VELTANE_TRY(path, fields::required_non_empty_string(*common->params, "path"));
  VELTANE_TRY(items, fields::required_non_empty_array(*common->params, "edits"));
  std::vector<shared::EditRequest> edits;
  edits.reserve((*items)->size());
  // Every item is parsed before the file is touched, so a malformed third edit refuses the request
  // without the first two being applied.
  for (const json::Value& item : **items) {
    VELTANE_TRY(edit, parse_edit_item(item));
    edits.push_back(std::move(*edit));
  }
  VELTANE_TRY(outcome, shared::edit_workspace_file(*path, edits, common->cwd, common->roots));
  return object_value("firstChangedLine", outcome->first_changed_line, "path", text::decode_lossy(outcome->path));
}

std::expected<json::Value, std::string> handle_workspace_list(const std::optional<json::Value>& params) {
  VELTANE_TRY(common, read_common(params, "veltane.workspace.list"));
  VELTANE_TRY(path, fields::required_non_empty_string(*common->params, "path"));
  VELTANE_TRY(entries, shared::list_workspace_directory(*path, common->cwd, common->roots));
  return list_entries_to_json(*entries);
}

std::expected<json::Value, std::string> handle_workspace_search(const std::optional<json::Value>& params) {
  VELTANE_TRY(common, read_common(params, "veltane.workspace.search"));
  // The pattern may be empty, and the line matcher then matches every line. "files" may be an
  // empty list too, unlike "edits" above.
  VELTANE_TRY(pattern, fields::required_string(*common->params, "pattern"));
  VELTANE_TRY(files, fields::required_strings(*common->params, "files"));
  VELTANE_TRY(outcome, search_workspace(*pattern, *files, common->cwd, common->roots));
  return search_outcome_to_json(std::move(*outcome));
}

std::expected<json::Value, std::string> handle_workspace_discover(const std::optional<json::Value>& params) {
  VELTANE_TRY(common, read_common(params, "veltane.workspace.discover"));
  VELTANE_TRY(path, fields::optional_string(*common->params, "path"));
  // The root has to be resolved first: it is the base for a relative "path", the starting
  // directory given to discovery and the base of the displayed paths. Without "path" the target is
  // "." under that root, so the root itself.
  VELTANE_TRY(root, shared::resolve_existing_path_safely(".", common->cwd, common->roots));
  VELTANE_TRY(target, shared::resolve_path_for_write_safely(path->value_or("."), *root, common->roots));
  const std::vector<std::string> files = shared::discover_workspace_files(*root, *target);
  return object_value("files", relative_display_paths(files, *root));
}

}  // namespace veltane::workspace
