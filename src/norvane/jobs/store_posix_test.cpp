// The job store with a state directory whose name only POSIX file systems take: ":" and "?"
// cannot stand in a Windows file name.
#include "norvane/jobs/store.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "expected.hpp"
#include "temp_tree.hpp"

namespace veltane::jobs {
namespace {

TEST(JobStore, AStateDirectoryThatLooksLikeAUriIsStillAPath) {
  testing::TempTree tmp;
  // Each test runs in a process of its own, so moving its working directory touches no other.
  const std::filesystem::path before = std::filesystem::current_path();
  std::filesystem::current_path(tmp.root());
  auto store = open_job_state_db("file:state?mode=memory");
  std::filesystem::current_path(before);
  ASSERT_OK(store);
  EXPECT_TRUE(std::filesystem::is_regular_file(tmp.path("file:state?mode=memory/veltane.sqlite")));
}

}  // namespace
}  // namespace veltane::jobs
