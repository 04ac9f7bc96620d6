// Tree termination through taskkill.exe, found beside the running program: the build puts the
// tests' stand-in there, which ends trees as the real one does.
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "shared/process_tree.hpp"
#include "support/os/path.hpp"
#include "support/os/process.hpp"

namespace veltane::shared {
namespace {

struct Tree {
  os::SpawnedChild spawned;
  std::uint32_t member = 0;  // a second process of the tree, started by the leader
};

// Starts the tree holder, which starts a member and writes its id.
Tree start_tree() {
  os::SpawnOptions options;
  options.program = os::path::join(VELTANE_FIXTURES_DIR, "tree-holder.exe");
  options.out = os::Stdio::pipe();
  options.new_process_group = true;
  auto spawned = os::spawn(options);
  EXPECT_TRUE(spawned) << spawned.error().display();
  Tree tree{std::move(*spawned), 0};
  std::string line;
  char ch;
  while (line.find('\n') == std::string::npos) {
    auto n = tree.spawned.out->read(std::span<char>(&ch, 1));
    if (!n || *n == 0) break;
    line.push_back(ch);
  }
  tree.member = static_cast<std::uint32_t>(std::stoul(line));
  return tree;
}

bool eventually_ended(std::uint32_t pid) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (os::process_alive(pid) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return !os::process_alive(pid);
}

// A console process has no window to close: the soft stop leaves it running, and the forced
// one ends the leader and its member with exit code 1.
TEST(KillProcessTreeWindows, OnlyTheForcedStopEndsAConsoleTree) {
  Tree tree = start_tree();
  ASSERT_TRUE(kill_process_tree(tree.spawned.child.id(), false));
  EXPECT_FALSE(tree.spawned.child.try_wait().value().has_value());
  EXPECT_TRUE(os::process_alive(tree.member));
  ASSERT_TRUE(kill_process_tree(tree.spawned.child.id(), true));
  EXPECT_EQ(tree.spawned.child.wait().value(), 1);
  EXPECT_TRUE(eventually_ended(tree.member));
}

TEST(KillProcessTreeWindows, ATreeThatIsGoneCountsAsEnded) {
  Tree tree = start_tree();
  const std::uint32_t pid = tree.spawned.child.id();
  ASSERT_TRUE(kill_process_tree(pid, true));
  ASSERT_TRUE(tree.spawned.child.wait());
  ASSERT_TRUE(eventually_ended(tree.member));
  EXPECT_TRUE(kill_process_tree(pid, false));
  EXPECT_TRUE(kill_process_tree(pid, true));
}

}  // namespace
}  // namespace veltane::shared
