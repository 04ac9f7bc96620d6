#pragma once
// A fresh temporary directory for a test, removed with everything below it when the object goes
// away, with helpers to lay out files and read them back.

#include <string>
#include <string_view>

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
  std::string path(std::string_view relative) const { return root_ + "/" + std::string(relative); }
  // Writes a file below the directory (parents created); returns its full path.
  std::string write(std::string_view relative, std::string_view content) const;
  // The file's bytes; empty when it cannot be read.
  std::string read(std::string_view relative) const;
  // Creates the directory and its parents; returns its full path.
  std::string mkdir(std::string_view relative) const;

 private:
  std::string root_;
};

}  // namespace veltane::testing
