#include "temp_tree.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace veltane::testing {

namespace fs = std::filesystem;

TempTree::TempTree() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/veltane-test-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed for " + pattern);
  root_ = fs::canonical(pattern).string();
}

TempTree::~TempTree() {
  std::error_code ec;
  // Make everything writable again first: a test may have removed permissions.
  for (auto it = fs::recursive_directory_iterator(root_, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (!it->is_symlink(ec)) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  fs::remove_all(root_, ec);
}

std::string TempTree::write(std::string_view relative, std::string_view content) const {
  const fs::path p = fs::path(root_) / std::string(relative);
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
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
