#pragma once
// The allowed-roots path sandbox: turns a caller's path text into a path the workspace tools
// may touch, refusing every path that does not lie inside one of the request's allowed roots.
// Nothing here creates, changes or removes anything; every root is resolved afresh per check.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace veltane::shared {

// `path` joined to `cwd` (a relative `cwd` read against the process's current directory) and
// normalised, without touching the file system. Never fails.
std::string resolve_lexical_path(std::string_view path, std::string_view cwd);

// The lexically resolved path when it lies under a root resolved lexically against the same
// `cwd`; otherwise "Path is outside allowed roots: {resolved path}".
std::expected<std::string, std::string> resolve_within_allowed_roots(std::string_view path, std::string_view cwd,
                                                                     const std::vector<std::string>& roots);

// A copy of `candidate` (a canonical path) when it lies under the canonical form of a root.
// Roots are read against the process's current directory, not a request's; a root that
// cannot be canonicalised is skipped. Otherwise
// "Path escapes allowed roots through a symbolic link: {display}".
std::expected<std::string, std::string> ensure_canonical_within_roots(std::string_view display,
                                                                      std::string_view candidate,
                                                                      const std::vector<std::string>& roots);

// The canonical path of an existing file or directory inside the roots.
// "Path does not exist or cannot be resolved safely: {path as passed}" when it cannot be
// canonicalised; the escape message (naming the lexically resolved path) when outside.
std::expected<std::string, std::string> resolve_existing_path_safely(std::string_view path, std::string_view cwd,
                                                                     const std::vector<std::string>& roots);

// Where a file may be created or replaced: the canonical path of the nearest existing
// ancestor followed by the names that do not exist yet. Fails with
// "Path cannot be resolved safely: {resolved}", "Unresolvable symbolic link in path: {link}"
// or the escape message naming the resolved path.
std::expected<std::string, std::string> resolve_path_for_write_safely(std::string_view path, std::string_view cwd,
                                                                      const std::vector<std::string>& roots);

// resolve_path_for_write_safely with its parts, for writers that must create the missing
// names themselves relative to the existing ancestor.
struct WriteTarget {
  std::string path;                        // what resolve_path_for_write_safely returns
  std::string resolved;                    // the lexically resolved path, shown in messages
  std::string existing_ancestor;           // canonical; equals `path` when nothing is missing
  std::vector<std::string> missing_names;  // below existing_ancestor, outermost first
};
std::expected<WriteTarget, std::string> resolve_write_target(std::string_view path, std::string_view cwd,
                                                             const std::vector<std::string>& roots);

}  // namespace veltane::shared
