#include "norvane/veltane_workspace.hpp"

#include <algorithm>
#include <cstring>
#include <functional>
#include <utility>

#include "support/json/fields.hpp"
#include "norvane/veltane_workspace_regex.hpp"
#include "shared/discover.hpp"
#include "shared/engines.hpp"
#include "shared/sandbox.hpp"
#include "support/digest/base64.hpp"
#include "support/os/file.hpp"
#include "support/os/path.hpp"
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

// Resolves a search entry the way resolve_existing_path_safely does, but through one opened
// reference: the object is opened (links followed), the system names its final path, that
// path must lie inside the search root, and the bytes are then read from that very object,
// so a link swapped in after the check cannot lead the read outside. Failing to open the
// entry or leading outside fails the search with the sandbox's own messages; an object that
// then cannot be read (a directory, a FIFO, say) gives no bytes and is passed over.
std::expected<std::optional<std::string>, std::string> read_search_file(std::string_view entry,
                                                                        const std::string& lexical,
                                                                        const std::vector<std::string>& roots) {
  auto reference = os::open_reference(lexical);
  std::optional<std::string> real;
  if (reference) {
    if (auto named = os::handle_path(*reference)) real = std::move(*named);
  }
  if (!real) return std::unexpected("Path does not exist or cannot be resolved safely: " + std::string(entry));
  auto placed = shared::ensure_canonical_within_roots(lexical, os::path::strip_verbatim_prefix(*real), roots);
  if (!placed) return std::unexpected(std::move(placed.error()));
  // Only regular files are searched: a FIFO would block the search and a device never ends.
  auto kind = os::handle_metadata(*reference);
  if (!kind || !kind->is_file) return std::nullopt;
  auto file = os::reopen_for_read(*reference);
  if (!file) return std::nullopt;
  auto content = os::read_all(*file);
  if (!content) return std::nullopt;
  return std::move(*content);
}

// Finds a literal by scanning (memchr) for its rarest byte and comparing around each hit, as
// a byte that seldom occurs in text stops the scan seldom.
class LiteralFinder {
 public:
  explicit LiteralFinder(std::string literal) : literal_(std::move(literal)) {
    std::size_t best = 0;
    for (std::size_t i = 1; i < literal_.size(); ++i) {
      if (commonness(literal_[i]) < commonness(literal_[best])) best = i;
    }
    rare_index_ = best;
  }

  bool empty() const { return literal_.empty(); }

  // Offset of the first occurrence at or after `from`, or npos.
  std::size_t find(std::string_view text, std::size_t from) const {
    const std::size_t n = literal_.size();
    if (text.size() < n || from > text.size() - n) return std::string_view::npos;
    const char rare = literal_[rare_index_];
    const char* base = text.data();
    const char* scan = base + from + rare_index_;
    const char* const scan_end = base + (text.size() - n) + rare_index_ + 1;  // last possible rare byte + 1
    while (scan < scan_end) {
      const void* hit = std::memchr(scan, rare, static_cast<std::size_t>(scan_end - scan));
      if (!hit) return std::string_view::npos;
      const char* start = static_cast<const char*>(hit) - rare_index_;
      if (std::memcmp(start, literal_.data(), n) == 0) return static_cast<std::size_t>(start - base);
      scan = static_cast<const char*>(hit) + 1;
    }
    return std::string_view::npos;
  }

 private:
  // A rough rank of how often a byte occurs in source code and prose: the position in the
  // list, most common first; bytes not listed (control characters, non-ASCII) count as rare.
  static std::size_t commonness(char c) {
    static constexpr std::string_view kByFrequency =
        " etaoinsrlcdhupmfgy_();,.*=/bwv-\"xk012ESTAIRNOLCDPMFUBGH{}<>[]#:'&|!+3456789%@\\$?^~`"
        "KVWYJXQZjqz\t\n";
    const std::size_t at = kByFrequency.find(c);
    return at == std::string_view::npos ? kByFrequency.size() : at;
  }

  std::string literal_;
  std::size_t rare_index_ = 0;
};

// Searches the lines of one file's bytes. The bytes are worked on undecoded: line feeds, NULs
// and any valid UTF-8 text (the required literal) appear in the bytes exactly where they
// appear in the lenient decoding, and each line is decoded on its own, which gives the same
// text as decoding the whole file.
class FileSearcher {
 public:
  explicit FileSearcher(LineMatcher& matcher) : matcher_(matcher), finder_(matcher.literal()) {}

  // Adds the file's matching lines to `outcome`; false once the record limit is reached.
  std::expected<bool, std::string> search(std::string_view bytes, const std::string& display, SearchOutcome& outcome) {
    if (finder_.empty()) return search_every_line(bytes, display, outcome);
    return search_literal_lines(bytes, display, outcome);
  }

 private:
  // Matches one line and records it; false once the record limit is reached.
  std::expected<bool, std::string> consider(std::string_view line, const std::function<std::uint64_t()>& number,
                                            const std::string& display, SearchOutcome& outcome) {
    auto matched = matcher_.matches_utf8(line);
    if (!matched) return std::unexpected(std::move(matched.error()));
    if (!*matched) return true;
    outcome.records.push_back(SearchRecord{number(), display, text::decode_lossy(line)});
    if (outcome.records.size() >= kSearchRecordLimit) {
      outcome.limit_reached = true;
      return false;
    }
    return true;
  }

  std::expected<bool, std::string> search_every_line(std::string_view bytes, const std::string& display,
                                                     SearchOutcome& outcome) {
    std::uint64_t number = 1;
    std::size_t start = 0;
    for (;;) {
      const std::size_t feed = bytes.find('\n', start);
      const std::size_t end = feed == std::string_view::npos ? bytes.size() : feed;
      auto more = consider(bytes.substr(start, end - start), [&] { return number; }, display, outcome);
      if (!more || !*more) return more;
      if (feed == std::string_view::npos) return true;
      start = feed + 1;
      ++number;
    }
  }

  // Only lines holding the literal can match, so the engine runs on those alone. Line numbers
  // are counted only up to lines that match.
  std::expected<bool, std::string> search_literal_lines(std::string_view bytes, const std::string& display,
                                                        SearchOutcome& outcome) {
    std::uint64_t number = 1;
    std::size_t counted = 0;  // the line feeds before this offset are counted in `number`
    std::size_t start = 0;    // always the start of a line
    while (start < bytes.size()) {
      const std::size_t at = finder_.find(bytes, start);
      if (at == std::string_view::npos) return true;
      std::size_t line_start = start;
      if (at > start) {
        const std::size_t feed = bytes.rfind('\n', at - 1);
        if (feed != std::string_view::npos && feed >= start) line_start = feed + 1;
      }
      const std::size_t feed = bytes.find('\n', at);
      const std::size_t end = feed == std::string_view::npos ? bytes.size() : feed;
      const auto line_number = [&] {
        number += count_line_feeds(bytes.substr(counted, line_start - counted));
        counted = line_start;
        return number;
      };
      auto more = consider(bytes.substr(line_start, end - line_start), line_number, display, outcome);
      if (!more || !*more) return more;
      if (feed == std::string_view::npos) return true;
      start = feed + 1;
    }
    return true;
  }

  static std::uint64_t count_line_feeds(std::string_view text) {
    std::uint64_t n = 0;
    std::size_t at = 0;
    while ((at = text.find('\n', at)) != std::string_view::npos) {
      ++n;
      ++at;
    }
    return n;
  }

  LineMatcher& matcher_;
  LiteralFinder finder_;
};

json::Value search_outcome_to_json(SearchOutcome outcome) {
  json::Array matches;
  matches.reserve(outcome.records.size());
  for (auto& record : outcome.records) {
    matches.push_back(
        object_value("line", record.line, "path", std::move(record.path), "text", std::move(record.text)));
  }
  return object_value("limitReached", outcome.limit_reached, "matches", std::move(matches));
}

bool is_separator(char c) { return c == '/' || (os::path::kNative == os::path::Flavor::Windows && c == '\\'); }

// The part of `path` below `root` when `path` spells out the root's text and a separator,
// which is how the engines build every path they return; nullopt otherwise, and where the
// component walk could drop a "." that follows.
std::optional<std::string_view> text_below_root(std::string_view path, std::string_view root) {
  if (root.empty() || path.substr(0, root.size()) != root) return std::nullopt;
  std::string_view rest = path.substr(root.size());
  if (!is_separator(root.back())) {
    if (rest.empty()) return rest;
    if (!is_separator(rest.front())) return std::nullopt;
  }
  while (!rest.empty() && is_separator(rest.front())) rest.remove_prefix(1);
  if (rest == "." || (rest.size() > 1 && rest[0] == '.' && is_separator(rest[1]))) return std::nullopt;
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

std::expected<SearchOutcome, std::string> search_workspace(std::string_view pattern,
                                                           const std::vector<std::string>& files,
                                                           std::string_view cwd,
                                                           const std::vector<std::string>& roots) {
  auto matcher = LineMatcher::compile(pattern);
  if (!matcher) return std::unexpected(std::move(matcher.error()));
  auto root = shared::resolve_existing_path_safely(".", cwd, roots);
  if (!root) return std::unexpected(std::move(root.error()));
  const std::vector<std::string> search_roots{*root};

  FileSearcher searcher(*matcher);
  SearchOutcome outcome;
  for (const std::string& file : files) {
    auto lexical = shared::resolve_within_allowed_roots(file, *root, search_roots);
    if (!lexical) return std::unexpected(std::move(lexical.error()));
    if (!os::symlink_metadata(*lexical)) continue;
    auto bytes = read_search_file(file, *lexical, search_roots);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    if (!*bytes) continue;
    if ((*bytes)->find('\0') != std::string::npos) continue;  // not text
    const std::string display = display_path_under_root(*lexical, *root);
    auto more = searcher.search(**bytes, display, outcome);
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) break;
  }
  return outcome;
}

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
