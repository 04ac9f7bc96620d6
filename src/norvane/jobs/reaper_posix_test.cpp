// The job reaper and tree termination with POSIX processes: an exited runner stays a zombie,
// its entry under /proc kept, until its parent waits for it.
#include "norvane/jobs/reaper.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "support/os/clock.hpp"
#include "support/os/process.hpp"
#include "eventually.hpp"

namespace veltane::jobs {
namespace {

using testing::eventually;

os::Child start_sh(const std::string& script) {
  os::SpawnOptions options;
  options.program = "/bin/sh";
  options.args = {"-c", script};
  options.detached = true;
  auto spawned = os::spawn(options);
  EXPECT_TRUE(spawned) << spawned.error().display();
  return std::move(spawned->child);
}

// The reaper collects exited runners (no zombie is left), keeps running ones, and when the
// last sender goes it ends without ending the runners it still holds.
TEST(JobReaper, ReapsExitedRunnersAndReleasesTheRestWhenDisconnected) {
  auto [sender, receiver] = ReaperChannel::make();
  std::thread reaper([rx = std::move(receiver)]() mutable { run_job_reaper(std::move(rx)); });

  os::Child quick = start_sh("exit 0");
  const std::uint32_t quick_pid = quick.id();
  os::Child slow = start_sh("sleep 60");
  const std::uint32_t slow_pid = slow.id();
  ASSERT_TRUE(sender.send(RunnerProcess{std::move(quick)}));
  ASSERT_TRUE(sender.send(RunnerProcess{std::move(slow)}));

  // Reaped: the entry under /proc goes only once its parent has waited for it.
  EXPECT_TRUE(eventually([&] { return !std::filesystem::exists("/proc/" + std::to_string(quick_pid)); }));
  sender.reset();
  reaper.join();
  EXPECT_TRUE(os::process_alive(slow_pid));
  ASSERT_TRUE(terminate_process_tree(slow_pid, true));
  os::Child again(static_cast<std::int64_t>(slow_pid));
  EXPECT_TRUE(again.wait());
}

TEST(ProcessAlive, AnEndedButUnreapedProcessCountsAsEnded) {
  os::Child child = start_sh("exit 0");
  EXPECT_TRUE(eventually([&] { return !os::process_alive(child.id()); }));
  // Still unreaped: the id is not given away, so the answer is about this very process.
  EXPECT_TRUE(std::filesystem::exists("/proc/" + std::to_string(child.id())));
  EXPECT_TRUE(child.wait());
  EXPECT_FALSE(os::process_alive(child.id()));
  EXPECT_FALSE(os::process_alive(0));
  EXPECT_TRUE(os::process_alive(os::current_process_id()));
}

TEST(TerminateProcessTree, AGroupThatNoLongerExistsIsNoError) {
  os::Child child = start_sh("exit 0");
  const std::uint32_t pid = child.id();
  EXPECT_TRUE(child.wait());
  EXPECT_TRUE(terminate_process_tree(pid, false));
  EXPECT_TRUE(terminate_process_tree(pid, true));
}

}  // namespace
}  // namespace veltane::jobs
