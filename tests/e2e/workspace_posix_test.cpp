// The workspace tools and the POSIX file kinds that Windows has no counterpart of.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "workspace_fixture.hpp"

namespace veltane::e2e {
namespace {

class WorkspacePosix : public Workspace {};

// A FIFO is not a regular file, so the search passes over it as over a directory.
TEST_F(WorkspacePosix, SearchPassesOverAFifo) {
  dir.write("text.txt", "needle\n");
  ASSERT_EQ(::mkfifo(dir.path("fifo").c_str(), 0600), 0);
  EXPECT_EQ(search("needle", {"fifo", "text.txt"}).first, std::vector<std::string>{"text.txt:1:needle"});
}

}  // namespace
}  // namespace veltane::e2e
