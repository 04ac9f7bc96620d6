// File modes are POSIX's: a directory whose mode forbids reading it is passed over by the walk.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "shared/discover.hpp"
#include "temp_tree.hpp"

namespace veltane::shared {
namespace {

using veltane::testing::TempTree;

TEST(WalkModes, AnUnreadableDirectoryIsPassedOver) {
  TempTree tree;
  tree.write("locked/inner/x.txt", "x");
  std::filesystem::permissions(tree.path("locked/inner"), std::filesystem::perms::none);
  std::error_code ec;
  std::filesystem::directory_iterator probe(tree.path("locked/inner"), ec);
  std::filesystem::permissions(tree.path("locked/inner"), std::filesystem::perms::owner_all);
  if (!ec) GTEST_SKIP() << "permissions do not restrict this user";
  std::filesystem::permissions(tree.path("locked/inner"), std::filesystem::perms::none);
  std::vector<std::string> locked;
  collect_files_recursively(tree.path("locked"), locked);
  std::filesystem::permissions(tree.path("locked/inner"), std::filesystem::perms::owner_all);
  EXPECT_TRUE(locked.empty());
}

}  // namespace
}  // namespace veltane::shared
