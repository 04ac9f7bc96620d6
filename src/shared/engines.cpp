#include "shared/engines.hpp"

#include <algorithm>

#include "shared/line_window.hpp"
#include "shared/sandbox.hpp"
#include "support/os/file.hpp"
#include "support/os/path.hpp"
#include "support/text/text.hpp"

namespace veltane::shared {

namespace path = os::path;

namespace {

// "{what} {path}: {reason}", the path shown as text with U+FFFD for what is not UTF-8.
std::string failure(std::string_view what, std::string_view subject, std::string_view reason) {
  return std::string(what) + " " + text::decode_lossy(subject) + ": " + std::string(reason);
}

// The place an opened object really lies (plus `name` below it, for an object about to be
// made inside an opened directory) must be inside the roots, by the same rule as the
// canonical check. `on_error` prefixes the failure when the place cannot be learned.
std::expected<void, std::string> check_opened(const os::Handle& handle, std::string_view name,
                                              const std::vector<std::string>& roots, std::string_view display,
                                              std::string_view on_error, std::string_view subject) {
  auto real = handle_path(handle);
  if (!real) return std::unexpected(failure(on_error, subject, real.error().display()));
  std::string place = path::strip_verbatim_prefix(*real);
  if (!name.empty()) place = path::join(place, name);
  auto checked = ensure_canonical_within_roots(display, place, roots);
  if (!checked) return std::unexpected(checked.error());
  return {};
}

// The workspace tools read and write regular files only: a FIFO or a device inside the roots
// would block norvane's request loop, or stream without end.
constexpr std::string_view kNotRegularFile = "not a regular file";

bool is_special_file(const os::Handle& handle) {
  auto md = os::handle_metadata(handle);
  return md && !md->is_file && !md->is_dir;
}

// Replaces the content of the opened file in place (links and permissions stay). The new size is
// reserved first, so that a full disk fails before one byte of the old content has changed.
std::expected<void, os::Error> overwrite(const os::Handle& file, std::string_view content) {
  auto reserved = os::reserve_size(file, content.size());
  if (!reserved) return reserved;
  auto written = os::write_all(file, content);
  if (!written) return written;
  return os::truncate_to(file, content.size());
}

// Creates or rewrites `name` inside the directory `dir` (already checked) with `content`.
std::expected<void, std::string> write_in_directory(const os::Handle& dir, const std::string& name,
                                                    std::string_view content, const std::vector<std::string>& roots,
                                                    std::string_view display, std::string_view target) {
  auto placed = check_opened(dir, name, roots, display, "Failed to write", target);
  if (!placed) return placed;
  auto file = os::open_for_overwrite_at(dir, name);
  if (!file) return std::unexpected(failure("Failed to write", target, file.error().display()));
  if (is_special_file(*file)) return std::unexpected(failure("Failed to write", target, kNotRegularFile));
  auto written = overwrite(*file, content);
  if (!written) return std::unexpected(failure("Failed to write", target, written.error().display()));
  return {};
}

// Rewrites the existing file at the canonical `target` through its checked parent directory.
std::expected<void, std::string> rewrite_file(const std::string& target, std::string_view content,
                                              const std::vector<std::string>& roots, std::string_view display) {
  const std::optional<std::string> dir_path = path::parent(target);
  const std::optional<std::string> name = path::file_name(target);
  if (!dir_path || !name) {
    // Only a root directory has neither, and the system refuses to open it for writing.
    auto file = os::open_for_overwrite(target);
    if (!file) return std::unexpected(failure("Failed to write", target, file.error().display()));
    if (is_special_file(*file)) return std::unexpected(failure("Failed to write", target, kNotRegularFile));
    auto placed = check_opened(*file, {}, roots, display, "Failed to write", target);
    if (!placed) return placed;
    auto written = overwrite(*file, content);
    if (!written) return std::unexpected(failure("Failed to write", target, written.error().display()));
    return {};
  }
  auto dir = os::open_directory(*dir_path);
  if (!dir) return std::unexpected(failure("Failed to write", target, dir.error().display()));
  return write_in_directory(*dir, *name, content, roots, display, target);
}

}  // namespace

namespace {

// Opens `canonical_path` for reading once the object it names is known to lie inside the roots
// and to be a regular file or a directory (whose read then fails as the system says).
std::expected<os::Handle, std::string> open_within_roots(const std::string& canonical_path,
                                                         const std::vector<std::string>& roots,
                                                         std::string_view display_path) {
  // A reference first: it does not open the object for I/O, so a link swapped in towards a
  // FIFO or device outside has no effect before it is refused.
  auto reference = os::open_reference(canonical_path);
  if (!reference) return std::unexpected(failure("Failed to read", canonical_path, reference.error().display()));
  auto placed = check_opened(*reference, {}, roots, display_path, "Failed to read", canonical_path);
  if (!placed) return std::unexpected(placed.error());
  if (is_special_file(*reference)) return std::unexpected(failure("Failed to read", canonical_path, kNotRegularFile));
  auto file = os::reopen_for_read(*reference);
  if (!file) return std::unexpected(failure("Failed to read", canonical_path, file.error().display()));
  return std::move(*file);
}

// What a window reads at a time: small enough to stay in the processor's cache while its line
// feeds are counted, large enough that the system calls cost little.
constexpr std::size_t kWindowReadBytes = 256 * 1024;

}  // namespace

std::expected<std::string, std::string> read_file_within_roots(const std::string& canonical_path,
                                                               const std::vector<std::string>& roots,
                                                               std::string_view display_path) {
  auto file = open_within_roots(canonical_path, roots, display_path);
  if (!file) return std::unexpected(std::move(file.error()));
  auto bytes = os::read_all(*file);
  if (!bytes) return std::unexpected(failure("Failed to read", canonical_path, bytes.error().display()));
  return std::move(*bytes);
}

std::expected<std::string, std::string> read_workspace_file(std::string_view path, std::string_view cwd,
                                                            const std::vector<std::string>& roots,
                                                            std::optional<std::uint64_t> offset,
                                                            std::optional<std::uint64_t> limit) {
  auto canonical = resolve_existing_path_safely(path, cwd, roots);
  if (!canonical) return std::unexpected(canonical.error());
  auto file = open_within_roots(*canonical, roots, resolve_lexical_path(path, cwd));
  if (!file) return std::unexpected(std::move(file.error()));
  // One pass over the file, keeping only the window's bytes: a window of a large file costs its
  // window in memory, and the file's size only in the time to count its lines.
  LineWindow window(offset, limit);
  std::vector<char> buffer(kWindowReadBytes);
  for (;;) {
    auto n = os::read_some(*file, buffer.data(), buffer.size());
    if (!n) return std::unexpected(failure("Failed to read", *canonical, n.error().display()));
    if (*n == 0) break;
    window.feed(std::string_view(buffer.data(), *n));
  }
  return window.finish();
}

std::expected<std::string, std::string> write_workspace_file(std::string_view path, std::string_view content,
                                                             std::string_view cwd,
                                                             const std::vector<std::string>& roots) {
  auto target = resolve_write_target(path, cwd, roots);
  if (!target) return std::unexpected(target.error());
  if (target->missing_names.empty()) {
    auto rewritten = rewrite_file(target->path, content, roots, target->resolved);
    if (!rewritten) return std::unexpected(rewritten.error());
    return std::move(target->path);
  }

  // The missing directories are made one by one relative to an opened, checked directory and
  // entered without following links, so none can be made outside the roots.
  const std::string parent_text = path::parent(target->path).value_or(target->existing_ancestor);
  auto dir = os::open_directory(target->existing_ancestor);
  if (!dir) return std::unexpected(failure("Failed to create", parent_text, dir.error().display()));
  const std::vector<std::string>& names = target->missing_names;
  for (std::size_t i = 0; i + 1 < names.size(); ++i) {
    auto placed = check_opened(*dir, names[i], roots, target->resolved, "Failed to create", parent_text);
    if (!placed) return std::unexpected(placed.error());
    auto made = os::create_directory_at(*dir, names[i]);
    if (!made && made.error().kind != os::ErrorKind::AlreadyExists) {
      return std::unexpected(failure("Failed to create", parent_text, made.error().display()));
    }
    auto next = os::open_directory_at(*dir, names[i]);
    if (!next) return std::unexpected(failure("Failed to create", parent_text, next.error().display()));
    dir = std::move(next);
  }
  auto written = write_in_directory(*dir, names.back(), content, roots, target->resolved, target->path);
  if (!written) return std::unexpected(written.error());
  return std::move(target->path);
}

std::expected<TextEditResult, std::string> apply_text_edits(std::string_view text,
                                                            const std::vector<EditRequest>& edits) {
  struct Range {
    std::size_t start;
    std::size_t end;
    std::size_t index;
  };
  std::vector<Range> ranges;
  ranges.reserve(edits.size());
  for (std::size_t i = 0; i < edits.size(); ++i) {
    const std::string& old_text = edits[i].old_text;
    const std::size_t start = text.find(old_text);
    if (start == std::string_view::npos) {
      return std::unexpected("Edit " + std::to_string(i + 1) + " oldText was not found in the file.");
    }
    const std::size_t end = start + old_text.size();
    if (text.find(old_text, end) != std::string_view::npos) {
      return std::unexpected("Edit " + std::to_string(i + 1) + " oldText is not unique in the file.");
    }
    ranges.push_back(Range{start, end, i});
  }
  std::stable_sort(ranges.begin(), ranges.end(), [](const Range& a, const Range& b) { return a.start < b.start; });
  for (std::size_t i = 1; i < ranges.size(); ++i) {
    if (ranges[i].start < ranges[i - 1].end) {
      return std::unexpected(std::string("Edit blocks overlap in the original file; merge them into one edit."));
    }
  }
  std::string out(text);
  for (auto it = ranges.rbegin(); it != ranges.rend(); ++it) {
    out.replace(it->start, it->end - it->start, edits[it->index].new_text);
  }
  if (out == text) return std::unexpected(std::string("Edits did not change the file."));
  const std::size_t first = ranges.front().start;
  const auto line_feeds = std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(first), '\n');
  return TextEditResult{std::move(out), 1 + static_cast<std::uint64_t>(line_feeds)};
}

std::expected<EditOutcome, std::string> edit_workspace_file(std::string_view path,
                                                            const std::vector<EditRequest>& edits,
                                                            std::string_view cwd,
                                                            const std::vector<std::string>& roots) {
  auto canonical = resolve_existing_path_safely(path, cwd, roots);
  if (!canonical) return std::unexpected(canonical.error());
  const std::string display = resolve_lexical_path(path, cwd);
  auto bytes = read_file_within_roots(*canonical, roots, display);
  if (!bytes) return std::unexpected(bytes.error());
  if (!text::is_valid_utf8(*bytes)) {
    return std::unexpected(failure("Failed to read", *canonical, "stream did not contain valid UTF-8"));
  }
  auto edited = apply_text_edits(*bytes, edits);
  if (!edited) return std::unexpected(edited.error());
  auto rewritten = rewrite_file(*canonical, edited->text, roots, display);
  if (!rewritten) return std::unexpected(rewritten.error());
  return EditOutcome{std::move(*canonical), edited->first_changed_line};
}

std::expected<std::vector<DirectoryEntry>, std::string> list_workspace_directory(
    std::string_view path, std::string_view cwd, const std::vector<std::string>& roots) {
  auto canonical = resolve_existing_path_safely(path, cwd, roots);
  if (!canonical) return std::unexpected(canonical.error());
  auto dir = os::open_directory(*canonical);
  if (!dir) return std::unexpected(failure("Failed to list", *canonical, dir.error().display()));
  auto placed = check_opened(*dir, {}, roots, resolve_lexical_path(path, cwd), "Failed to list", *canonical);
  if (!placed) return std::unexpected(placed.error());
  auto entries = os::read_dir(*dir);
  if (!entries) return std::unexpected(failure("Failed to list", *canonical, entries.error().display()));
  std::vector<DirectoryEntry> out;
  out.reserve(entries->size());
  for (const os::DirEntry& entry : *entries) {
    out.push_back(DirectoryEntry{text::decode_lossy(entry.name), entry.is_dir && !entry.is_symlink});
  }
  return out;
}

}  // namespace veltane::shared
