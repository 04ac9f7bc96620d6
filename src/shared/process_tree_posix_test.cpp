#include "shared/process_tree.hpp"

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "processes.hpp"

#include "support/os/process.hpp"

namespace veltane::shared {
namespace {

struct Tree {
  os::SpawnedChild spawned;
  std::uint32_t member = 0;  // a second process of the tree, started by the leader
};

// Starts `sh -c PREFIX; sleep 60 & echo $!; wait` as the leader of a new group and reads the
// id of its background member.
Tree start_tree(const std::string& prefix) {
  os::SpawnOptions options;
  options.program = "/bin/sh";
  options.args = {"-c", prefix + "sleep 60 & echo $!; wait"};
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

// Gone, or a zombie its new parent has not reaped yet.
bool ended(std::uint32_t pid) { return testing::process_gone_or_zombie(pid); }

bool eventually_ended(std::uint32_t pid) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!ended(pid) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return ended(pid);
}

TEST(KillProcessTree, SoftStopAsksTheWholeTreeToEnd) {
  Tree tree = start_tree("");
  ASSERT_TRUE(kill_process_tree(tree.spawned.child.id(), false));
  EXPECT_EQ(tree.spawned.child.wait().value(), 128 + 15);
  EXPECT_TRUE(eventually_ended(tree.member));
}

TEST(KillProcessTree, ForcedStopEndsATreeThatIgnoresTheSoftOne) {
  Tree tree = start_tree("trap '' TERM; ");
  ASSERT_TRUE(kill_process_tree(tree.spawned.child.id(), false));
  ASSERT_TRUE(kill_process_tree(tree.spawned.child.id(), true));
  EXPECT_EQ(tree.spawned.child.wait().value(), 128 + 9);
  EXPECT_TRUE(eventually_ended(tree.member));
}

TEST(KillProcessTree, ATreeThatIsGoneCountsAsEnded) {
  Tree tree = start_tree("");
  const std::uint32_t pid = tree.spawned.child.id();
  ASSERT_TRUE(kill_process_tree(pid, true));
  ASSERT_TRUE(tree.spawned.child.wait());
  ASSERT_TRUE(eventually_ended(tree.member));
  EXPECT_TRUE(kill_process_tree(pid, false));
  EXPECT_TRUE(kill_process_tree(pid, true));
}

}  // namespace
}  // namespace veltane::shared
