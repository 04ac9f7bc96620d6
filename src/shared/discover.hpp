#pragma once
// File discovery for the workspace: the files of a git working tree (tracked, and untracked
// but not ignored) as git lists them, or, where git is missing or the tree is not git's, a
// recursive walk that passes over links and the usual build and tool directories.

#include <string>
#include <vector>

namespace veltane::shared {

// Every file under `target` that also lies under `root` (both canonical). A missing target
// gives an empty list and a file target itself alone. Never fails: where git cannot serve,
// the walk does, and the walk passes over what it cannot read.
std::vector<std::string> discover_workspace_files(const std::string& root, const std::string& target);

// Appends every file below `dir`, depth first in enumeration order. Links are skipped, and so
// are directories named exactly ".hg", ".git", ".svn", "dist", "build", ".next", ".turbo",
// ".cache", "node_modules" or ".veltane".
void collect_files_recursively(const std::string& dir, std::vector<std::string>& out);

}  // namespace veltane::shared
