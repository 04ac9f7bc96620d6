/*
 * Lists a directory tree depth first into a flat vector of entries, each with a slash-separated
 * path relative to the tree's root. The public function works out the prefix of the start
 * directory below the root, and the recursive walk extends that prefix by one name per level. The
 * vector is appended to and not cleared, and the first failure ends the whole walk, leaving the
 * entries gathered so far in place. No sorting is done here, so entries keep the order of the
 * directory listings.
 */
#include <string>

#include "norvane/veltane_runtime_artifact/runtime_artifact.hpp"
#include "support/os/file.hpp"
#include "support/os/path.hpp"
#include "support/text/text.hpp"

namespace veltane::runtime_artifact {

namespace {

std::string shown(std::string_view path) { return text::decode_lossy(path); }

// The directory's components below the root, joined with "/"; empty for the root itself.
std::string relative_below(const std::string& root, const std::string& directory) {
  const auto root_parts = os::path::components(root);
  const auto dir_parts = os::path::components(directory);
  std::string relative;
  // The root's components are skipped by count, not compared, so directory must be the root or lie
  // below it. With root /a/b and directory /a/b/c/d, the loop yields "c/d".
  for (std::size_t i = root_parts.size(); i < dir_parts.size(); ++i) {
    if (!relative.empty()) relative += '/';
    relative += dir_parts[i].text;
  }
  return relative;
}

std::expected<void, std::string> walk(const std::string& directory, const std::string& relative_dir,
                                      std::vector<ArtifactEntry>& entries) {
  auto handle = os::open_directory(directory);
  if (!handle) {
    return std::unexpected("Unable to list Runtime artifact directory " + shown(directory) + ": " +
                           handle.error().display());
  }
  auto listing = os::read_dir(*handle);
  if (!listing) {
    return std::unexpected("Unable to inspect Runtime artifact directory " + shown(directory) + ": " +
                           listing.error().display());
  }
  for (const os::DirEntry& item : *listing) {
    const std::string full = os::path::join(directory, item.name);
    std::string relative = relative_dir.empty() ? item.name : relative_dir + "/" + item.name;
    if (!text::is_valid_utf8(relative)) {
      return std::unexpected("Runtime artifact path is not UTF-8: " + shown(full));
    }
    for (char& c : relative) {
      // Only the relative path is rewritten; full keeps the name as listed, so the entry can still
      // be opened.
      if (c == '\\') c = '/';
    }
    // The manifest records the tree's digest, so counting it as an entry would make the digest
    // depend on itself.
    if (relative == kManifestFileName) continue;
    auto meta = os::symlink_metadata(full);
    if (!meta) {
      return std::unexpected("Unable to stat Runtime artifact entry " + shown(full) + ": " + meta.error().display());
    }
    std::string kind;
    // Links are tested first and get their own kind, and only "directory" recurses below, so a
    // link to a parent directory cannot make the walk loop.
    if (meta->is_symlink) {
      kind = "symlink";
    } else if (meta->is_dir) {
      kind = "directory";
    } else if (meta->is_file) {
      kind = "file";
    } else {
      return std::unexpected("Runtime artifact entry is not a file, directory or link: " + shown(full));
    }
    // Pushed before the recursion so that a directory precedes its contents. The mode stays 0
    // here.
    entries.push_back(ArtifactEntry{relative, full, kind, 0});
    if (kind == "directory") {
      if (auto walked = walk(full, relative, entries); !walked) return walked;
    }
  }
  return {};
}

}  // namespace

std::expected<void, std::string> collect_artifact_entries(const std::string& root, const std::string& directory,
                                                          std::vector<ArtifactEntry>& entries) {
  // Empty when directory is the root, which is what lets walk recognise the top-level manifest by
  // its bare name.
  std::string relative = relative_below(root, directory);
  for (char& c : relative) {
    if (c == '\\') c = '/';
  }
  return walk(directory, relative, entries);
}

}  // namespace veltane::runtime_artifact
