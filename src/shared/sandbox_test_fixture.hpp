#pragma once
// A fresh temporary directory for the sandbox and engine tests, removed afterwards, with
// helpers to lay out files, directories and links, and to show that a refused request left
// every byte and entry as it was.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <string_view>

namespace veltane::shared::testing {

namespace fs = std::filesystem;

class TempTree {
 public:
  TempTree() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/veltane-sandbox-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
      ADD_FAILURE() << "mkdtemp failed for " << pattern;
      return;
    }
    // Canonical, so that expectations match what the sandbox returns even when TMPDIR is a link.
    root_ = fs::canonical(pattern).string();
  }
  TempTree(const TempTree&) = delete;
  TempTree& operator=(const TempTree&) = delete;
  ~TempTree() {
    std::error_code ec;
    if (!root_.empty()) fs::remove_all(root_, ec);
  }

  const std::string& root() const { return root_; }
  std::string path(std::string_view rel) const { return root_ + "/" + std::string(rel); }

  void dir(std::string_view rel) const { fs::create_directories(path(rel)); }
  void file(std::string_view rel, std::string_view content) const {
    fs::create_directories(fs::path(path(rel)).parent_path());
    std::ofstream out(path(rel), std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
  }
  // A symbolic link at `rel` whose target text is `target` exactly (absolute or relative).
  void link(std::string_view rel, const std::string& target) const {
    fs::create_directories(fs::path(path(rel)).parent_path());
    fs::create_symlink(target, path(rel));
  }
  std::string read(std::string_view rel) const {
    std::ifstream in(path(rel), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  bool exists(std::string_view rel) const { return fs::exists(fs::symlink_status(path(rel))); }

  // Every entry below the root with its kind and, for files and links, content or target.
  std::map<std::string, std::string> snapshot() const {
    std::map<std::string, std::string> out;
    for (auto it = fs::recursive_directory_iterator(root_); it != fs::recursive_directory_iterator(); ++it) {
      const fs::path& p = it->path();
      const fs::file_status st = fs::symlink_status(p);
      std::string value;
      if (fs::is_symlink(st)) {
        value = "link:" + fs::read_symlink(p).string();
      } else if (fs::is_directory(st)) {
        value = "dir";
      } else {
        std::ifstream in(p, std::ios::binary);
        value = "file:" + std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      }
      out[p.string()] = value;
    }
    return out;
  }

 private:
  std::string root_;
};

}  // namespace veltane::shared::testing
