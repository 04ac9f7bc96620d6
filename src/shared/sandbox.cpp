/*
 * Decides whether a path lies inside the allowed roots, either by its text alone or after
 * following links on disk. The lexical route normalises path and roots and compares them. The two
 * safe routes normalise first, then bring the existing part of the path into canonical form and
 * hand it to one shared check, which canonicalises the roots in turn. For a path still to be
 * written, the names not there yet are put back behind the canonical ancestor before that check.
 */
#include "shared/sandbox.hpp"

#include <optional>

#include "support/os/file.hpp"
#include "support/os/path.hpp"
#include "support/text/text.hpp"

namespace veltane::shared {

namespace path = os::path;

namespace {

std::optional<std::string> process_current_dir() {
  auto dir = os::current_dir();
  if (!dir) return std::nullopt;
  return std::move(*dir);
}

// The process's current directory is read only when a name is relative to it: a relative
// path with a relative base.
bool needs_current_dir(std::string_view path, std::string_view cwd) {
  return !path::is_absolute(path) && !path::is_absolute(cwd);
}

// Paths are bytes here; a message shows them as text, with U+FFFD for what is not UTF-8.
std::string with_path(std::string_view message, std::string_view path) {
  return std::string(message) + text::decode_lossy(path);
}

std::string escape_message(std::string_view display) {
  return with_path("Path escapes allowed roots through a symbolic link: ", display);
}

}  // namespace

std::string resolve_lexical_path(std::string_view path, std::string_view cwd) {
  return path::resolve_lexical_path(path, cwd, needs_current_dir(path, cwd) ? process_current_dir() : std::nullopt);
}

std::expected<std::string, std::string> resolve_within_allowed_roots(std::string_view path, std::string_view cwd,
                                                                     const std::vector<std::string>& roots) {
  bool relative = needs_current_dir(path, cwd);
  for (const std::string& root : roots) relative = relative || needs_current_dir(root, cwd);
  // One reading serves the path and the roots, so they are compared against the same base even if
  // the process changes directory meanwhile.
  const std::optional<std::string> current = relative ? process_current_dir() : std::nullopt;
  std::string resolved = path::resolve_lexical_path(path, cwd, current);
  for (const std::string& root : roots) {
    if (path::is_under(resolved, path::resolve_lexical_path(root, cwd, current))) return resolved;
  }
  return std::unexpected(with_path("Path is outside allowed roots: ", resolved));
}

std::expected<std::string, std::string> ensure_canonical_within_roots(std::string_view display,
                                                                      std::string_view candidate,
                                                                      const std::vector<std::string>& roots) {
  bool relative = false;
  for (const std::string& root : roots) relative = relative || !path::is_absolute(root);
  const std::optional<std::string> current = relative ? process_current_dir() : std::nullopt;
  const std::string base = current ? *current : std::string(path::separator());
  for (const std::string& root : roots) {
    auto canonical = os::canonicalize(path::resolve_lexical_path(root, base, current));
    if (!canonical) continue;
    // Both sides must be in the same form: the callers here strip the verbatim prefix from the
    // candidate, so the root loses it too before the comparison.
    if (path::is_under(candidate, path::strip_verbatim_prefix(*canonical))) return std::string(candidate);
  }
  return std::unexpected(escape_message(display));
}

std::expected<std::string, std::string> resolve_existing_path_safely(std::string_view path, std::string_view cwd,
                                                                     const std::vector<std::string>& roots) {
  // Normalising first applies `..` to the text before a link is followed: `link/../a.txt` becomes
  // `a.txt` under `cwd`, wherever the link points.
  const std::string resolved = resolve_lexical_path(path, cwd);
  auto canonical = os::canonicalize(resolved);
  if (!canonical) {
    return std::unexpected(with_path("Path does not exist or cannot be resolved safely: ", path));
  }
  return ensure_canonical_within_roots(resolved, path::strip_verbatim_prefix(*canonical), roots);
}

std::expected<WriteTarget, std::string> resolve_write_target(std::string_view path, std::string_view cwd,
                                                             const std::vector<std::string>& roots) {
  WriteTarget target;
  target.resolved = resolve_lexical_path(path, cwd);
  const std::string unsafe = with_path("Path cannot be resolved safely: ", target.resolved);
  std::string current = target.resolved;
  for (;;) {
    // Looks at the entry itself without following it, so a dangling link counts as present and is
    // refused below. Taken for a missing name, it would be appended to its parent's path and a
    // later write could go through the link.
    auto meta = os::symlink_metadata(current);
    if (meta) {
      auto canonical = os::canonicalize(current);
      if (!canonical) {
        if (meta->is_symlink) return std::unexpected(with_path("Unresolvable symbolic link in path: ", current));
        return std::unexpected(unsafe);
      }
      target.existing_ancestor = path::strip_verbatim_prefix(*canonical);
      break;
    }
    // Climbing to the parent is right for a missing name; after another error it is unknown what
    // lies here.
    if (!os::is_not_found(meta.error())) return std::unexpected(unsafe);
    std::optional<std::string> name = path::file_name(current);
    std::optional<std::string> parent = path::parent(current);
    if (!name || !parent || *parent == current) return std::unexpected(unsafe);
    // Names come off last first, so each goes in front: with `w` existing, `w/x/y/new.txt` gives
    // `new.txt`, then `y, new.txt`, then `x, y, new.txt`.
    target.missing_names.insert(target.missing_names.begin(), std::move(*name));
    current = std::move(*parent);
  }
  target.path = target.existing_ancestor;
  for (const std::string& name : target.missing_names) target.path = path::join(target.path, name);
  // The check takes the composed path, so an ancestor that a link led outside the roots is refused
  // even when the final names do not exist.
  auto checked = ensure_canonical_within_roots(target.resolved, target.path, roots);
  if (!checked) return std::unexpected(checked.error());
  return target;
}

std::expected<std::string, std::string> resolve_path_for_write_safely(std::string_view path, std::string_view cwd,
                                                                      const std::vector<std::string>& roots) {
  auto target = resolve_write_target(path, cwd, roots);
  if (!target) return std::unexpected(target.error());
  return std::move(target->path);
}

}  // namespace veltane::shared
