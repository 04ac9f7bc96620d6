/*
 * Makes a uniquely named directory, keeps its canonical path in `root_`, and deletes the whole
 * tree on destruction. The helpers resolve their relative names against `root_` and go straight to
 * the disk, so `snapshot` sees whatever is there, including entries made by a program under test.
 */
#include "temp_tree.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

namespace veltane::testing {

namespace fs = std::filesystem;

TempTree::TempTree() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/veltane-test-XXXXXX";
  // `mkdtemp` overwrites the X's in `pattern` itself, so from here on the string holds the real
  // directory name.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed for " + pattern);
  root_ = fs::canonical(pattern).string();
}

TempTree::~TempTree() {
  // The error-code overloads keep cleanup from throwing, which inside a destructor would end the
  // process.
  std::error_code ec;
  // Make everything writable again first: a test may have removed permissions.
  for (auto it = fs::recursive_directory_iterator(root_, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // Permissions are changed before the iterator advances, so a closed directory is opened up in
    // time to be entered. Links are skipped because `permissions` follows them and could alter a
    // target outside the tree.
    if (!it->is_symlink(ec)) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  fs::remove_all(root_, ec);
}

std::string TempTree::write(std::string_view relative, std::string_view content, bool executable) const {
  const fs::path p = fs::path(root_) / std::string(relative);
  fs::create_directories(p.parent_path());
  {
    // The inner scope closes the stream, flushing the content before the mode changes or the path
    // is returned.
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
  }
  if (executable) {
    fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                           fs::perms::others_read | fs::perms::others_exec);
  }
  return p.string();
}

std::string TempTree::read(std::string_view relative) const {
  std::ifstream in(fs::path(root_) / std::string(relative), std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string TempTree::mkdir(std::string_view relative) const {
  const fs::path p = fs::path(root_) / std::string(relative);
  fs::create_directories(p);
  return p.string();
}

}  // namespace veltane::testing

namespace veltane::testing {

void TempTree::link(std::string_view relative, const std::string& target) const {
  const fs::path p = fs::path(path(relative));
  fs::create_directories(p.parent_path());
  fs::create_symlink(target, p);
}

bool TempTree::exists(std::string_view relative) const { return fs::exists(fs::symlink_status(path(relative))); }

std::map<std::string, std::string> TempTree::snapshot() const {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root_); it != fs::recursive_directory_iterator(); ++it) {
    const fs::path& p = it->path();
    // Links are not followed here, so one pointing to a directory is recorded as "link:" and not
    // "dir".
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

}  // namespace veltane::testing
