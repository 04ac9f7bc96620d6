// POSIX names are bytes: a name that is not UTF-8 is shown with replacement characters and can
// still be reached by its bytes.

#include <gtest/gtest.h>

#include "shared/engines.hpp"
#include "temp_tree.hpp"

namespace veltane::shared {
namespace {

using veltane::testing::TempTree;

TEST(EnginesNames, NamesThatAreNotUtf8AreShownWithReplacementCharacters) {
  TempTree t;
  t.write("w/a.txt", "alpha\n");
  t.write("w/caf\xe9/f.txt", "x");
  const std::vector<std::string> roots{t.path("w")};
  auto listed = list_workspace_directory(".", t.path("w"), roots);
  ASSERT_TRUE(listed) << listed.error();
  bool seen = false;
  for (const DirectoryEntry& e : *listed) seen = seen || e.name == "caf\xEF\xBF\xBD";
  EXPECT_TRUE(seen);
  EXPECT_EQ(list_workspace_directory("caf\xe9/f.txt", t.path("w"), roots),
            std::unexpected("Failed to list " + t.path("w/caf\xEF\xBF\xBD/f.txt") + ": Not a directory (os error 20)"));
  EXPECT_EQ(read_workspace_file("caf\xe9/f.txt", t.path("w"), roots, {}, {}), "x");
}

}  // namespace
}  // namespace veltane::shared
