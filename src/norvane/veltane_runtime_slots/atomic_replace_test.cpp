/*
 * Checks the replacement on real files in a temporary tree: the name of a temporary, a normal
 * replace, a failed creation and a failed rename. Each test that replaces a file starts its own
 * counter and compares it afterwards, since the values used up show how many names were tried.
 * Directory listings then show what was left behind.
 */
#include "norvane/veltane_runtime_slots/atomic_replace.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "expected.hpp"
#include "support/os/clock.hpp"
#include "support/os/file.hpp"
#include "support/os/path.hpp"
#include "system_text.hpp"
#include "temp_tree.hpp"

namespace veltane::runtime_slots {
namespace {

// A failed listing gives an empty vector, which the comparisons below report as missing names.
// Sorting makes the result independent of the order in which the directory is read.
std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> names;
  auto listed = os::read_dir(dir);
  if (listed) {
    for (const auto& e : *listed) names.push_back(e.name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::string pid_text() { return std::to_string(os::current_process_id()); }

// The marker makes an unexpected success show up as a readable mismatch instead of an access to a
// missing error.
std::string error_of(const std::expected<void, std::string>& replaced) {
  return replaced ? std::string("<replaced>") : replaced.error();
}

using testing::os_error_text;

TEST(SyncedAtomicReplace, TemporaryNameJoinsFileNameProcessAndCounter) {
  EXPECT_EQ(temporary_file_name("runtime-slot-state.json", 4711, 0), ".runtime-slot-state.json.4711.0.tmp");
  // The largest 64-bit value, so a counter narrowed on its way into the name would be caught.
  EXPECT_EQ(temporary_file_name("x", 1, 18446744073709551615ull), ".x.1.18446744073709551615.tmp");
}

TEST(SyncedAtomicReplace, ReplacesTheTargetAndLeavesNoTemporary) {
  testing::TempTree t;
  t.write("state.json", "old");
  ReplaceCounter counter{0};
  ASSERT_OK(synced_atomic_replace(t.root(), "state.json", counter, "new\n"));
  // Covers two edges at once: a target that does not exist yet and a write of zero bytes, which
  // must still create the file.
  ASSERT_OK(synced_atomic_replace(t.root(), "fresh.json", counter, ""));
  EXPECT_EQ(t.read("state.json"), "new\n");
  EXPECT_EQ(counter.load(), 2u);
  EXPECT_EQ(entries(t.root()), (std::vector<std::string>{"fresh.json", "state.json"}));
}

TEST(SyncedAtomicReplace, AFailedCreationConsumesItsCounterValue) {
  testing::TempTree t;
  ReplaceCounter counter{0};
  // The first write of a counter uses 0; the directory is missing, so the creation fails.
  const std::string missing = t.path("missing");
  EXPECT_EQ(error_of(synced_atomic_replace(missing, "s.json", counter, "x")),
            "Failed to create " + os::path::join(missing, ".s.json." + pid_text() + ".0.tmp") + ": " +
                os_error_text(2, 3));
  // The next one uses 1 although nothing was written. A name already taken (a leftover of a
  // crashed process with the same id) is passed over with the next value and left alone.
  const std::string blocker = t.mkdir(".s.json." + pid_text() + ".1.tmp");
  t.write(".s.json." + pid_text() + ".2.tmp", "stale");
  ASSERT_OK(synced_atomic_replace(t.root(), "s.json", counter, "x"));
  // Value 0 went to the failed creation, 1 and 2 to the names already taken, and 3 to the write
  // that succeeded, which leaves 4.
  EXPECT_EQ(counter.load(), 4u);
  EXPECT_EQ(t.read("s.json"), "x");
  EXPECT_EQ(t.read(".s.json." + pid_text() + ".2.tmp"), "stale");
  ASSERT_OK(synced_atomic_replace(t.root(), "s.json", counter, "y"));
  EXPECT_EQ(t.read("s.json"), "y");
  EXPECT_EQ(entries(t.root()),
            (std::vector<std::string>{".s.json." + pid_text() + ".1.tmp", ".s.json." + pid_text() + ".2.tmp", "s.json"}));
}

TEST(SyncedAtomicReplace, AFailedRenameNamesTheTargetAndRemovesTheTemporary) {
  testing::TempTree t;
  t.write("s.json/inside", "keep");  // a non-empty directory cannot be replaced by a file
  ReplaceCounter counter{5};
  // The temporary is created and written before the rename fails, so value 5 is spent and the
  // listing below proves the cleanup.
  EXPECT_EQ(error_of(synced_atomic_replace(t.root(), "s.json", counter, "x")),
            "Failed to replace " + t.path("s.json") + ": " + os_error_text(21, 5));
  EXPECT_EQ(counter.load(), 6u);
  EXPECT_EQ(entries(t.root()), (std::vector<std::string>{"s.json"}));
  EXPECT_EQ(t.read("s.json/inside"), "keep");
}

}  // namespace
}  // namespace veltane::runtime_slots
