#pragma once
// A fresh temporary directory for a test, removed with everything below it when the object goes
// away, with helpers to lay out files, directories and links, read them back, and show that a
// refused request left every byte and entry as it was.

#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "support/os/path.hpp"

namespace veltane::testing {

class TempTree {
 public:
  TempTree();
  ~TempTree();
  TempTree(const TempTree&) = delete;
  TempTree& operator=(const TempTree&) = delete;

  // The directory's canonical path, so that expectations match what canonicalising code returns
  // even when TMPDIR is a link.
  const std::string& root() const { return root_; }
  const std::string& path() const { return root_; }
  std::string path(std::string_view relative) const {
    return root_ + std::string(os::path::separator()) + std::string(relative);
  }
  // Writes a file below the directory (parents created); returns its full path. An executable
  // file gets mode 0755.
  std::string write(std::string_view relative, std::string_view content, bool executable = false) const;
  // The file's bytes; empty when it cannot be read.
  std::string read(std::string_view relative) const;
  // Creates the directory and its parents; returns its full path.
  std::string mkdir(std::string_view relative) const;
  // A symbolic link at `relative` whose target text is `target` exactly (absolute or relative);
  // parents created.
  void link(std::string_view relative, const std::string& target) const;
  // Whether an entry (a dangling link too) stands at `relative`.
  bool exists(std::string_view relative) const;
  // Every entry below the root by full path, with its kind and, for files and links, content or
  // target: "dir", "file:{bytes}", "link:{target}".
  std::map<std::string, std::string> snapshot() const;

 private:
  std::string root_;
};

// The process works in `dir` until the object goes away.
class CurrentDirectory {
 public:
  explicit CurrentDirectory(const std::string& dir) : previous_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ~CurrentDirectory() { std::filesystem::current_path(previous_); }
  CurrentDirectory(const CurrentDirectory&) = delete;
  CurrentDirectory& operator=(const CurrentDirectory&) = delete;

 private:
  std::filesystem::path previous_;
};

// Whether this machine's file system lets the tests make symbolic links (Wine's cannot);
// learned once, by trying.
bool symlinks_supported();

}  // namespace veltane::testing
