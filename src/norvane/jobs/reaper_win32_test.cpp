// The job reaper and tree termination with Windows processes: cmd.exe for a runner that ends at
// once, the tree holder (a leader and a member that wait a minute) for one that runs on. An
// ended runner is reaped when its last handle is closed: the system then forgets the process,
// and its id opens nothing, or a younger process that was given the id anew.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <thread>

#include "norvane/jobs/reaper.hpp"
#include "support/os/clock.hpp"
#include "support/os/path.hpp"
#include "support/os/process.hpp"
#include "eventually.hpp"

namespace veltane::jobs {
namespace {

using testing::eventually;

// When the process of this id was created; 0 when the id opens no process.
ULONGLONG creation_time(std::uint32_t pid) {
  const HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (process == nullptr) return 0;
  FILETIME created{}, exited{}, kernel{}, user{};
  ULONGLONG out = 0;
  if (::GetProcessTimes(process, &created, &exited, &kernel, &user)) {
    out = (static_cast<ULONGLONG>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
  }
  ::CloseHandle(process);
  return out;
}

// A runner that exits at once, started as jobs.start starts pellick.
os::Child start_quick() {
  os::SpawnOptions options;
  options.program = os::find_program("cmd.exe").value_or("cmd.exe");
  options.args = {"/c", "exit 0"};
  options.detached = true;
  auto spawned = os::spawn(options);
  EXPECT_TRUE(spawned) << spawned.error().display();
  return spawned ? std::move(spawned->child) : os::Child();
}

struct Tree {
  os::Child leader;
  std::uint32_t member = 0;
};

// A runner with a process of its own that keeps running: the tree holder, which writes its
// member's id.
Tree start_tree() {
  os::SpawnOptions options;
  options.program = os::path::join(VELTANE_FIXTURES_DIR, "tree-holder.exe");
  options.out = os::Stdio::pipe();
  options.detached = true;
  auto spawned = os::spawn(options);
  EXPECT_TRUE(spawned) << spawned.error().display();
  if (!spawned) return {};
  std::string line;
  char ch;
  while (line.find('\n') == std::string::npos) {
    auto n = spawned->out->read(std::span<char>(&ch, 1));
    if (!n || *n == 0) break;
    line.push_back(ch);
  }
  return Tree{std::move(spawned->child), static_cast<std::uint32_t>(std::stoul(line))};
}

// The reaper closes the handle of an exited runner (the system forgets it), keeps running ones,
// and when the last sender goes it ends without ending the runners it still holds.
TEST(JobReaper, ReapsExitedRunnersAndReleasesTheRestWhenDisconnected) {
  auto [sender, receiver] = ReaperChannel::make();
  std::thread reaper([rx = std::move(receiver)]() mutable { run_job_reaper(std::move(rx)); });

  os::Child quick = start_quick();
  const std::uint32_t quick_pid = quick.id();
  // The handle in `quick` keeps the process known, ended or not.
  const ULONGLONG quick_created = creation_time(quick_pid);
  ASSERT_NE(quick_created, 0U);
  Tree slow = start_tree();
  const std::uint32_t slow_pid = slow.leader.id();
  ASSERT_TRUE(sender.send(RunnerProcess{std::move(quick)}));
  ASSERT_TRUE(sender.send(RunnerProcess{std::move(slow.leader)}));

  EXPECT_TRUE(eventually([&] { return creation_time(quick_pid) != quick_created; }));
  sender.reset();
  reaper.join();
  EXPECT_TRUE(os::process_alive(slow_pid));
  EXPECT_TRUE(os::process_alive(slow.member));
  // Opened again while it runs, so that its end can be read once the tree is ended.
  os::Child again(static_cast<std::int64_t>(slow_pid));
  auto running = again.try_wait();
  ASSERT_TRUE(running && !running->has_value());
  ASSERT_TRUE(terminate_process_tree(slow_pid, true));
  EXPECT_EQ(again.wait().value_or(-1), 1);
  EXPECT_TRUE(eventually([&] { return !os::process_alive(slow.member); }));
}

TEST(ProcessAlive, AnEndedButUnreapedProcessCountsAsEnded) {
  os::Child child = start_quick();
  const ULONGLONG created = creation_time(child.id());
  ASSERT_NE(created, 0U);
  EXPECT_TRUE(eventually([&] { return !os::process_alive(child.id()); }));
  // Its handle is still open: the id is not given away, so the answer is about this very
  // process.
  EXPECT_EQ(creation_time(child.id()), created);
  EXPECT_EQ(child.wait().value_or(-1), 0);
  EXPECT_FALSE(os::process_alive(child.id()));
  EXPECT_FALSE(os::process_alive(0));
  EXPECT_TRUE(os::process_alive(os::current_process_id()));
}

// The leader's handle is held, so the id cannot name another process meanwhile.
TEST(TerminateProcessTree, AGroupThatNoLongerExistsIsNoError) {
  os::Child child = start_quick();
  const std::uint32_t pid = child.id();
  EXPECT_EQ(child.wait().value_or(-1), 0);
  EXPECT_TRUE(terminate_process_tree(pid, false));
  EXPECT_TRUE(terminate_process_tree(pid, true));
}

}  // namespace
}  // namespace veltane::jobs
