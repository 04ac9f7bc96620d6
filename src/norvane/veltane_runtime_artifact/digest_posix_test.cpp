// Tree digest entries that only POSIX file systems hold: a FIFO, which would block a read, and a
// name that is not UTF-8.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>

#include "norvane/veltane_runtime_artifact/runtime_artifact.hpp"
#include "temp_tree.hpp"

namespace veltane::runtime_artifact {
namespace {

using veltane::testing::TempTree;

TEST(ArtifactDigest, FifosAndNamesThatAreNotUtf8AreRefused) {
  TempTree tree;
  // A FIFO would block the read forever; it is refused before anything opens it.
  tree.mkdir("fifo");
  ASSERT_EQ(::mkfifo(tree.path("fifo/pipe").c_str(), 0600), 0);
  auto fifo = digest_runtime_artifact(tree.path("fifo"));
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error(), "Runtime artifact entry is not a file, directory or link: " + tree.path("fifo/pipe"));

  tree.mkdir("latin1");
  tree.write("latin1/caf\xE9", "x");
  auto latin1 = digest_runtime_artifact(tree.path("latin1"));
  ASSERT_FALSE(latin1);
  EXPECT_EQ(latin1.error(), "Runtime artifact path is not UTF-8: " + tree.path("latin1/caf\xEF\xBF\xBD"));
}

}  // namespace
}  // namespace veltane::runtime_artifact
