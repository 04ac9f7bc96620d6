// Candidate probe clean-up of a child that this process did not start: POSIX lets only the
// parent wait for a process.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "expected.hpp"
#include "norvane/veltane_candidate_probe/candidate_probe.hpp"
#include "support/os/process.hpp"
#include "temp_tree.hpp"

namespace veltane::candidate_probe {
namespace {

namespace fs = std::filesystem;
using veltane::testing::TempTree;

// A process that cannot be waited for (here an orphaned grandchild, whose id this process does
// not own) is only reported: it is neither signalled nor waited for, and the lease still goes.
TEST(CandidateProbeCleanup, AChildThatCannotBeInspectedIsReportedAndLeftAlone) {
  TempTree tree;
  auto started = os::run_captured("/bin/sh", {"-c", "sleep 60 >/dev/null 2>&1 & echo $!"});
  ASSERT_OK(started);
  const auto pid = static_cast<std::uint32_t>(std::stoul(started->out));
  const std::string lease = tree.mkdir("lease");
  tree.write("lease/probe.log", "");
  std::expected<void, std::string> cleaned;
  {
    CandidateChildGuard guard(os::Child(pid), lease);
    cleaned = cleanup_candidate_child(guard);
  }
  const bool left_alone = os::process_alive(pid);
  (void)os::Child(pid).kill();
  ASSERT_FALSE(cleaned);
  EXPECT_EQ(cleaned.error(), "failed to inspect candidate probe child: No child processes (os error 10)");
  EXPECT_TRUE(left_alone);
  EXPECT_FALSE(fs::exists(lease));
}

}  // namespace
}  // namespace veltane::candidate_probe
