/*
 * Runs the durable replace, remove and create-directory calls on a real temporary tree and checks
 * both what is left on disk and the order of the steps. Wrappers stand in for the steps: they
 * append a line to a shared list, then do the real work, unless a flag makes the directory flush
 * fail. List and flag are globals, so a test that reads the list clears it first, and one that
 * sets the flag resets it straight after the call.
 */
#include "support/os/durable.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "support/os/path.hpp"
#include "system_text.hpp"
#include "temp_tree.hpp"

namespace veltane::os {
namespace {

using testing::TempTree;

std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// What the replaced steps saw, in order; each test runs in a process of its own.
std::vector<std::string> seen;
bool fail_directory_flush = false;

std::expected<void, Error> watched_sync(const Handle& file) {
  seen.push_back("sync file");
  return sync(file);
}
std::expected<void, Error> watched_rename(const std::string& from, const std::string& to) {
  seen.push_back("rename " + path::file_name(from).value_or(""));
  return rename_replace(from, to);
}
std::expected<void, Error> watched_sync_directory(const std::string& path) {
  // Recorded before the failure is decided, so a flush that is made to fail still shows in the
  // list.
  seen.push_back("sync directory");
  if (fail_directory_flush) return std::unexpected(Error::from_code(testing::kWindows ? 29 : 5));  // EIO / write fault
  return sync_directory(path);
}
std::expected<Handle, Error> watched_create(const std::string& path) {
  seen.push_back("create " + path::file_name(path).value_or(""));
  return create_private_exclusive(path);
}

// The name generator holds `counter` by reference, so the caller's variable must outlive the
// result. Each request advances it, also across calls: for s.json the names run .s.json.0.tmp,
// .s.json.1.tmp and so on.
DurableReplace replacing(const TempTree& tree, const std::string& name, int& counter) {
  DurableReplace how;
  how.directory = tree.root();
  how.target = tree.path(name);
  how.next_temporary_name = [&counter, name] { return "." + name + "." + std::to_string(counter++) + ".tmp"; };
  how.steps = DurableSteps{&watched_sync, &watched_rename, &watched_sync_directory, &watched_create};
  return how;
}

TEST(ReplaceDurably, FlushesTheFileBeforeTheRenameAndItsDirectoryAfterUnlessDeferred) {
  TempTree tree;
  tree.write("s.json", "old");
  int counter = 0;
  DurableReplace how = replacing(tree, "s.json", counter);
  seen.clear();
  ASSERT_TRUE(replace_durably(how, "new"));
  EXPECT_EQ(seen, (std::vector<std::string>{"create .s.json.0.tmp", "sync file", "rename .s.json.0.tmp",
                                            "sync directory"}));
  how.directory_flush = DirectoryFlush::Deferred;
  seen.clear();
  ASSERT_TRUE(replace_durably(how, "newer"));
  EXPECT_EQ(seen, (std::vector<std::string>{"create .s.json.1.tmp", "sync file", "rename .s.json.1.tmp"}));
  EXPECT_EQ(tree.read("s.json"), "newer");
  EXPECT_EQ(names_in(tree.root()), std::vector<std::string>{"s.json"});
}

// A leftover of a crashed process that had the same id and counter never blocks a save, and is
// never removed: the next name is taken, a bounded number of times.
TEST(ReplaceDurably, PassesOverTakenTemporaryNamesAndKeepsThem) {
  TempTree tree;
  tree.write(".s.json.0.tmp", "stale 0");
  // A directory takes a name just as a file does, since exclusive creation refuses any existing
  // entry.
  tree.mkdir(".s.json.1.tmp");
  tree.write(".s.json.2.tmp", "");
  int counter = 0;
  DurableReplace how = replacing(tree, "s.json", counter);
  seen.clear();
  ASSERT_TRUE(replace_durably(how, "new"));
  EXPECT_EQ(seen.front(), "create .s.json.0.tmp");
  // Names 0, 1 and 2 are refused with no other step in between, so the fourth record is the create
  // that succeeds.
  EXPECT_EQ(seen[3], "create .s.json.3.tmp");
  EXPECT_EQ(tree.read("s.json"), "new");
  EXPECT_EQ(tree.read(".s.json.0.tmp"), "stale 0");
  EXPECT_EQ(names_in(tree.root()),
            (std::vector<std::string>{".s.json.0.tmp", ".s.json.1.tmp", ".s.json.2.tmp", "s.json"}));

  // The counter is 4 by now, so names 4 to 67 are taken, exactly the 64 that one call may try; it
  // gives up without asking for 68.
  for (int i = 0; i < kTemporaryNameAttempts; ++i) tree.write(".s.json." + std::to_string(counter + i) + ".tmp", "");
  const int first = counter;
  auto refused = replace_durably(how, "newer");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().step, DurableStep::Create);
  EXPECT_EQ(refused.error().error.kind, ErrorKind::AlreadyExists);
  EXPECT_EQ(refused.error().temporary, tree.path(".s.json." + std::to_string(first + kTemporaryNameAttempts - 1) + ".tmp"));
  EXPECT_EQ(tree.read("s.json"), "new");
  // The four entries from before and the 64 leftovers: the refused call neither added nor removed
  // one.
  EXPECT_EQ(names_in(tree.root()).size(), 4U + static_cast<std::size_t>(kTemporaryNameAttempts));
}

// The rename has replaced the target when only the directory's flush fails: the failure says so
// (its own step), and nothing is removed.
TEST(ReplaceDurably, AFailedDirectoryFlushComesAfterTheReplacement) {
  TempTree tree;
  tree.write("s.json", "old");
  int counter = 0;
  DurableReplace how = replacing(tree, "s.json", counter);
  fail_directory_flush = true;
  auto replaced = replace_durably(how, "new");
  // Reset before the assertions, because a failing ASSERT returns from the test at once.
  fail_directory_flush = false;
  ASSERT_FALSE(replaced);
  EXPECT_EQ(replaced.error().step, DurableStep::SyncDirectory);
  EXPECT_EQ(tree.read("s.json"), "new");
  // The rename used up the temporary name, so only the target remains.
  EXPECT_EQ(names_in(tree.root()), std::vector<std::string>{"s.json"});
  EXPECT_EQ(replaced_not_durable(how.target, replaced.error().error),
            how.target + " was replaced but could not be made durable: " + replaced.error().error.display());
}

TEST(DurableEntries, ARemovalAndNewDirectoriesFlushTheirParents) {
  TempTree tree;
  tree.write("s.json", "x");
  seen.clear();
  fail_directory_flush = true;
  auto removed = remove_file_durably(tree.path("s.json"), &watched_sync_directory);
  fail_directory_flush = false;
  ASSERT_FALSE(removed);
  EXPECT_TRUE(removed.error().removed);
  EXPECT_FALSE(tree.exists("s.json"));
  EXPECT_EQ(seen, std::vector<std::string>{"sync directory"});

  // Here the removal itself fails, so `removed` stays false, unlike the failed flush above, where
  // the file was already gone.
  auto missing = remove_file_durably(tree.path("s.json"));
  ASSERT_FALSE(missing);
  EXPECT_FALSE(missing.error().removed);
  EXPECT_TRUE(missing.error().error.not_found());

  ASSERT_TRUE(create_directory_all_durably(tree.path("a/b/c")));
  EXPECT_TRUE(std::filesystem::is_directory(tree.path("a/b/c")));
  // Repeating the call succeeds with nothing left to create.
  ASSERT_TRUE(create_directory_all_durably(tree.path("a/b/c")));
  tree.write("file", "");
  EXPECT_FALSE(create_directory_all_durably(tree.path("file/sub")));
}

}  // namespace
}  // namespace veltane::os
