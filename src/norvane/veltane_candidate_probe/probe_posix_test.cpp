// Candidate probe clean-up of a child that this process did not start (POSIX lets only the
// parent wait for a process), and a lease parent that belongs to another user.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "expected.hpp"
#include "norvane/veltane_candidate_probe/cleanup.hpp"
#include "norvane/veltane_candidate_probe/lease.hpp"
#include "support/os/file.hpp"
#include "support/os/path.hpp"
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
  // The shell prints the id of its background sleep and exits, which leaves the sleep orphaned.
  // Its output is redirected because it would otherwise hold the captured pipe open for 60
  // seconds.
  auto started = os::run_captured("/bin/sh", {"-c", "sleep 60 >/dev/null 2>&1 & echo $!"});
  ASSERT_OK(started);
  // stoul stops at the newline that echo adds.
  const auto pid = static_cast<std::uint32_t>(std::stoul(started->out));
  const std::string lease = tree.mkdir("lease");
  tree.write("lease/probe.log", "");
  std::expected<void, std::string> cleaned;
  {
    CandidateChildGuard guard(os::Child(pid), lease);
    cleaned = cleanup_candidate_child(guard);
  }
  // Recorded before the kill and checked only after it, so a failing assertion cannot leave the
  // sleep running.
  const bool left_alone = os::process_alive(pid);
  (void)os::Child(pid).kill();
  ASSERT_FALSE(cleaned);
  // Error 10 is ECHILD on Linux: waiting works only for a process's own children.
  EXPECT_EQ(cleaned.error(), "failed to inspect candidate probe child: No child processes (os error 10)");
  EXPECT_TRUE(left_alone);
  EXPECT_FALSE(fs::exists(lease));
}

// Another user's lease parent is refused as it is, however open, and the refusal comes before
// any change to it: root, which these tests run as, could otherwise change anyone's directory.
TEST(CandidateProbeLease, AParentOfAnotherUserIsRefusedAndLeftAsItIs) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can give a directory to another user";
  TempTree tree;
  const std::string parent = tree.mkdir("tmp/veltane-candidate-probes");
  fs::permissions(parent, fs::perms::all);
  ASSERT_EQ(::chown(parent.c_str(), 65534, 65534), 0);
  const std::string lease = os::path::join(parent, "probe-1");
  auto made = create_probe_directory(lease);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error(), "Unable to create candidate probe directory " + parent + ": owned by another user");
  EXPECT_EQ(fs::status(parent).permissions() & fs::perms::mask, fs::perms::all);
  EXPECT_FALSE(fs::exists(lease));

  // The platform's own tightening refuses it too, and a link.
  auto tightened = os::restrict_directory_to_owner(parent);
  ASSERT_FALSE(tightened);
  EXPECT_EQ(tightened.error().code, EPERM);
  EXPECT_EQ(fs::status(parent).permissions() & fs::perms::mask, fs::perms::all);
  const std::string mine = tree.mkdir("mine");
  fs::permissions(mine, fs::perms::all);
  fs::create_directory_symlink(mine, tree.path("link"));
  auto through_link = os::restrict_directory_to_owner(tree.path("link"));
  ASSERT_FALSE(through_link);
  EXPECT_TRUE(through_link.error().code == ENOTDIR || through_link.error().code == ELOOP) << through_link.error().display();
  EXPECT_EQ(fs::status(mine).permissions() & fs::perms::mask, fs::perms::all) << "the link was followed";
}

}  // namespace
}  // namespace veltane::candidate_probe
