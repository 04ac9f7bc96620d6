// FIFOs exist on POSIX only: one put inside the roots must neither block the engines nor pass
// for a file.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "shared/engines.hpp"
#include "temp_tree.hpp"

using veltane::testing::TempTree;

namespace veltane::shared {
namespace {

// A FIFO inside the roots must neither block the request loop nor be treated as a file.
TEST(EnginesSpecialFiles, FifosAreRefusedWithoutBlocking) {
  TempTree t;
  t.mkdir("w");
  const std::string fifo = t.path("w/pipe");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::vector<std::string> roots{t.path("w")};
  EXPECT_EQ(read_workspace_file("pipe", t.path("w"), roots, {}, {}).error(),
            "Failed to read " + fifo + ": not a regular file");
  EXPECT_EQ(edit_workspace_file("pipe", {{"a", "b"}}, t.path("w"), roots).error(),
            "Failed to read " + fifo + ": not a regular file");
  // Nobody reads the FIFO, so opening it for writing without blocking fails at once.
  EXPECT_EQ(write_workspace_file("pipe", "x", t.path("w"), roots).error(),
            "Failed to write " + fifo + ": No such device or address (os error 6)");
}

}  // namespace
}  // namespace veltane::shared
