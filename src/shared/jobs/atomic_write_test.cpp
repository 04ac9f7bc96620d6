/*
 * Tests both writers on real files in a temporary tree, with recording steps put in place of the
 * flushes and the rename. Those steps note their call in file-level variables, fail on demand and
 * otherwise do the real work, so a test can check the order of steps, the number of attempts and
 * the files left behind. A test that uses them calls reset_recording first, since the variables
 * keep their values between calls. The last test runs without recording and sets a writer thread
 * against a reader.
 */
#include "shared/jobs/atomic_write.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "expected.hpp"
#include "support/json/reader.hpp"
#include "support/os/clock.hpp"
#include "support/os/file.hpp"
#include "support/os/path.hpp"
#include "system_text.hpp"
#include "temp_tree.hpp"

namespace veltane::jobs {
namespace {

using testing::kWindows;
using testing::os_error_text;
using testing::TempTree;

// The code this platform reports for a failure: an errno value on POSIX, a Win32 code on
// Windows.
constexpr int platform_code(int posix, int windows) { return kWindows ? windows : posix; }
// The first two codes are ones replace_file_atomically retries; kCrossDevice is one it gives up on
// at once, which tells the two writers' retry rules apart.
constexpr int kSharingViolation = platform_code(EBUSY, 32);  // ERROR_SHARING_VIOLATION
constexpr int kAccessDenied = platform_code(EACCES, 5);      // ERROR_ACCESS_DENIED
constexpr int kCrossDevice = platform_code(EXDEV, 17);       // ERROR_NOT_SAME_DEVICE

// Sorted because directory_iterator promises no order. Comparing the full list also catches a
// temporary file left behind, whatever its name.
std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// What the replaced steps saw, in order; each test runs in a process of its own.
std::vector<std::string> steps_seen;
// One temporary path per rename attempt, refused attempts included, so its size is the number of
// attempts.
std::vector<std::string> renamed_from;
// How many of the coming renames are refused before they work again. A value above the 20
// attempts, such as 1000, means the failure outlasts the whole call.
int renames_to_fail = 0;
int fail_errno = kSharingViolation;

std::expected<void, os::Error> recording_sync(const os::Handle& file) {
  steps_seen.push_back("sync file");
  return os::sync(file);
}
// Records before deciding the outcome, so that refused attempts are counted too. A refused attempt
// returns without touching the disk, which leaves the target and the temporary file as they were.
std::expected<void, os::Error> recording_rename(const std::string& from, const std::string& to) {
  steps_seen.push_back("rename");
  renamed_from.push_back(from);
  if (renames_to_fail > 0) {
    --renames_to_fail;
    return std::unexpected(os::Error::from_code(fail_errno));
  }
  return os::rename_replace(from, to);
}
// reset_recording leaves this flag alone, so a test that sets it has to clear it again itself.
bool directory_flush_fails = false;
std::expected<void, os::Error> recording_sync_directory(const std::string& path) {
  steps_seen.push_back("sync directory");
  if (directory_flush_fails) return std::unexpected(os::Error::from_code(platform_code(EIO, 29)));
  return os::sync_directory(path);
}
// Creation, the remaining step, is not given here and keeps its default, so it does not appear in
// steps_seen.
const ReplaceSteps kRecording{&recording_sync, &recording_rename, &recording_sync_directory};

// With 0 failures the error number is never used.
void reset_recording(int failures, int error_number) {
  steps_seen.clear();
  renamed_from.clear();
  renames_to_fail = failures;
  fail_errno = error_number;
}

// Flushing the file first keeps a power loss from leaving the new name on unwritten content;
// flushing the directory last makes the rename itself durable. The whole list is compared, so a
// repeated or missing step fails as well.
TEST(ReplaceFileAtomically, FlushesTheFileBeforeTheRenameAndTheDirectoryAfterIt) {
  TempTree tree;
  const std::string target = tree.write("job.json", "old");
  reset_recording(0, 0);
  ASSERT_OK(replace_file_atomically_with(target, "new", kRecording));
  EXPECT_EQ(steps_seen, (std::vector<std::string>{"sync file", "rename", "sync directory"}));
  // Without this second reset the list would hold the steps of both writers, six instead of three.
  reset_recording(0, 0);
  ASSERT_OK(write_state_file_atomically_with(target, json::Object{{"status", "running"}}, kRecording));
  EXPECT_EQ(steps_seen, (std::vector<std::string>{"sync file", "rename", "sync directory"}));
}

// A deferred replacement leaves its directory to a later one, which flushes both renames.
TEST(ReplaceFileAtomically, ADeferredReplacementLeavesTheDirectoryFlushToTheNext) {
  TempTree tree;
  const std::string target = tree.write("job.json", "old");
  reset_recording(0, 0);
  ASSERT_OK(replace_file_atomically_with(target, "1", kRecording, os::DirectoryFlush::Deferred));
  ASSERT_OK(replace_file_atomically_with(target, "2", kRecording, os::DirectoryFlush::Deferred));
  ASSERT_OK(replace_file_atomically_with(target, "3", kRecording));
  // Deferring drops only the directory flush: each of the three replacements still flushes its own
  // file before its rename.
  EXPECT_EQ(steps_seen, (std::vector<std::string>{"sync file", "rename", "sync file", "rename", "sync file", "rename",
                                                  "sync directory"}));
  EXPECT_EQ(tree.read("job.json"), "3");
}

// Only the directory's flush failed: the target holds the new content, and the answer says so
// rather than claiming the old file was left.
TEST(ReplaceFileAtomically, AFailedDirectoryFlushSaysTheFileWasReplaced) {
  TempTree tree;
  const std::string target = tree.write("job.json", "old");
  reset_recording(0, 0);
  directory_flush_fails = true;
  auto replaced = replace_file_atomically_with(target, "new", kRecording);
  // Cleared before the first ASSERT, which would leave the test early and keep the flag set.
  directory_flush_fails = false;
  ASSERT_FALSE(replaced);
  EXPECT_EQ(replaced.error(), target + " was replaced but could not be made durable: " +
                                  os::Error::from_code(platform_code(EIO, 29)).display());
  EXPECT_EQ(tree.read("job.json"), "new");
  EXPECT_EQ(names_in(tree.root()), std::vector<std::string>{"job.json"});
}

TEST(ReplaceFileAtomically, ReplacesTheWholeContentAndLeavesOnlyTheTarget) {
  TempTree tree;
  // The old content is longer than the new, so bytes left over from it would show in the read
  // below.
  const std::string target = tree.write("cancel-requested", "a much longer old content\n");
  ASSERT_OK(replace_file_atomically(target, "new\n"));
  EXPECT_EQ(tree.read("cancel-requested"), "new\n");
  // job.json does not exist yet, so this also covers creating a target. The keys are given as b, a
  // and come out as a, b.
  ASSERT_OK(write_json_file_atomically(tree.path("job.json"), json::Value(json::Object{{"b", 1}, {"a", json::Array{}}})));
  EXPECT_EQ(tree.read("job.json"), "{\n  \"a\": [],\n  \"b\": 1\n}\n");
  EXPECT_EQ(names_in(tree.root()), (std::vector<std::string>{"cancel-requested", "job.json"}));
}

TEST(ReplaceFileAtomically, NamesTheTemporaryFileWithProcessIdTimeAndACounter) {
  TempTree tree;
  const std::string target = tree.path("state.json");
  reset_recording(0, 0);
  ASSERT_OK(replace_file_atomically_with(target, "1", kRecording));
  ASSERT_OK(replace_file_atomically_with(target, "2", kRecording));
  ASSERT_EQ(renamed_from.size(), 2U);
  const std::string prefix = target + "." + std::to_string(os::current_process_id()) + ".";
  // Cuts the prefix and the four characters of ".tmp", leaving "{nanos}.{counter}", and reads the
  // number after the dot: "1700.5" gives 5.
  auto counter_of = [&](const std::string& from) {
    EXPECT_TRUE(from.starts_with(prefix) && from.ends_with(".tmp")) << from;
    const std::string middle = from.substr(prefix.size(), from.size() - prefix.size() - 4);
    return std::stoull(middle.substr(middle.find('.') + 1));
  };
  // Two replacements in the same nanosecond still differ by the counter.
  EXPECT_EQ(counter_of(renamed_from[1]), counter_of(renamed_from[0]) + 1);
}

TEST(ReplaceFileAtomically, FailuresLeaveTheTargetAsItWasAndNoTemporaryFile) {
  TempTree tree;
  const std::string target = tree.write("job.json", "old");
  // `renames` counts attempts, not failures: 3 refusals and the success make 4, and 19 refusals
  // still leave the 20th attempt to succeed.
  struct Case {
    const char* rule;
    int failures;
    int error_number;
    bool succeeds;
    std::size_t renames;
  };
  const Case cases[] = {
      {"a sharing violation is retried until it clears", 3, kSharingViolation, true, 4},
      {"permission denied is retried until it clears", 19, kAccessDenied, true, 20},
      {"a lasting sharing violation gives up after 20 attempts", 1000, kSharingViolation, false, 20},
      {"another error is not retried", 1000, kCrossDevice, false, 1},
  };
  for (const Case& c : cases) {
    // Needed for each case: a lasting failure uses up only 20 of its 1000 refusals, and the other
    // 980 would spill into the next case.
    reset_recording(c.failures, c.error_number);
    auto replaced = replace_file_atomically_with(target, "new", kRecording);
    EXPECT_EQ(renamed_from.size(), c.renames) << c.rule;
    if (c.succeeds) {
      EXPECT_OK(replaced);
      EXPECT_EQ(tree.read("job.json"), "new") << c.rule;
      // Puts "old" back for the next case. It goes through the system steps, so it is neither
      // recorded nor refused.
      ASSERT_OK(replace_file_atomically(target, "old"));
    } else {
      ASSERT_FALSE(replaced) << c.rule;
      EXPECT_EQ(replaced.error(), "Unable to atomically replace " + target + ": " + os::Error::from_code(c.error_number).display());
      EXPECT_EQ(tree.read("job.json"), "old") << c.rule;
    }
    EXPECT_EQ(names_in(tree.root()), std::vector<std::string>{"job.json"}) << c.rule;
  }
}

TEST(ReplaceFileAtomically, ReportsWhatFailedWithThePathItConcerns) {
  TempTree tree;
  // The directory is missing: the temporary file cannot be created.
  auto missing = replace_file_atomically(tree.path("gone/job.json"), "x");
  ASSERT_FALSE(missing);
  // The message names the temporary file, whose time and counter cannot be predicted, so only the
  // text before and after them is compared.
  const std::string prefix =
      "Unable to create temporary state file " + tree.path("gone") + std::string(os::path::separator()) + "job.json.";
  EXPECT_TRUE(missing.error().starts_with(prefix)) << missing.error();
  EXPECT_TRUE(missing.error().ends_with(".tmp: " + os_error_text(ENOENT, 3))) << missing.error();

  // The target is a directory that cannot be replaced by a file (Windows denies the access, a
  // refusal retried in case it clears).
  tree.write("busy/inside", "x");
  auto over_directory = replace_file_atomically(tree.path("busy"), "x");
  ASSERT_FALSE(over_directory);
  EXPECT_EQ(over_directory.error(),
            "Unable to atomically replace " + tree.path("busy") + ": " + os_error_text(EISDIR, 5));
  // The temporary file for "busy" is created beside it in the root, so this shows it was removed
  // after the failed rename.
  EXPECT_EQ(names_in(tree.root()), std::vector<std::string>{"busy"});
}

TEST(WriteStateFileAtomically, RetriesAnyRenameFailureAndThenReturnsTheLastError) {
  TempTree tree;
  const std::string target = tree.write("state.json", "old");
  // The same error stops replace_file_atomically after one attempt; here it uses up all 20.
  reset_recording(1000, kCrossDevice);
  auto written = write_state_file_atomically_with(target, json::Object{{"status", "running"}}, kRecording);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().code, kCrossDevice);
  EXPECT_EQ(renamed_from.size(), 20U);
  EXPECT_EQ(tree.read("state.json"), "old");
  EXPECT_EQ(names_in(tree.root()), std::vector<std::string>{"state.json"});

  // Five refusals, then the sixth attempt succeeds. The reset also empties renamed_from, so index
  // 0 below is this call's first attempt.
  reset_recording(5, kCrossDevice);
  ASSERT_OK(write_state_file_atomically_with(target, json::Object{{"status", "running"}}, kRecording));
  EXPECT_EQ(tree.read("state.json"), "{\n  \"status\": \"running\"\n}\n");
  EXPECT_TRUE(renamed_from[0].starts_with(target + "." + std::to_string(os::current_process_id()) + "."));
}

TEST(WriteStateFileAtomically, AMissingDirectoryIsTheSystemErrorAndWritesNothing) {
  TempTree tree;
  auto written = write_state_file_atomically(tree.path("gone/state.json"), json::Object{{"status", "running"}});
  ASSERT_FALSE(written);
  EXPECT_TRUE(written.error().not_found()) << written.error().display();
  // The writer does not create the missing "gone" directory either.
  EXPECT_TRUE(names_in(tree.root()).empty());
}

// Both writers, replacing one file in a loop while another thread reads it: every read sees
// one whole version. Windows cannot replace a file while it is open: a replacement whose every
// attempt meets the reader holding the file is refused with access denied, and the file keeps
// the whole version before it. Every other replacement succeeds.
TEST(AtomicWriters, AReaderNeverSeesATornFile) {
  TempTree tree;
  const std::string target = tree.path("state.json");
  // Builds a whole version from its number alone, so the reader can rebuild what it should have
  // seen from childPid. The padding runs from 0 to 3000 characters: version 6 has 3000 and version
  // 7 none.
  auto state = [](std::uint64_t i) {
    // Versions of different lengths, so that a mix of two would show.
    return json::Object{{"childPid", i}, {"padding", std::string(i % 7 * 500, 'x')}, {"status", "running"}};
  };
  // Written before the thread starts, so the reader finds a complete file from its first read.
  ASSERT_OK(write_state_file_atomically(target, state(0)));
  std::atomic<bool> done{false};
  // A plain integer is enough: only the writer thread changes it, and it is read after the join.
  std::size_t replaced = 0;
  std::thread writer([&] {
    for (std::uint64_t i = 1; i <= 400; ++i) {
      // Odd versions go through the state file writer and even ones through the JSON writer. Both
      // produce the same layout, so the reader need not know which one wrote.
      if (i % 2) {
        auto written = write_state_file_atomically(target, state(i));
        if (written) {
          ++replaced;
        } else {
          EXPECT_TRUE(kWindows && written.error().code == kAccessDenied) << written.error().display();
        }
      } else {
        auto written = write_json_file_atomically(target, json::Value(state(i)));
        if (written) {
          ++replaced;
        } else {
          // This writer returns text rather than a code, so the refusal is recognised by the
          // system error at the end of the message.
          EXPECT_TRUE(kWindows && written.error().ends_with(": " + os::Error::from_code(kAccessDenied).display()))
              << written.error();
        }
      }
    }
    done = true;
  });
  std::size_t reads = 0;
  std::string torn;
  // Goes on until the writer has finished and at least 100 reads were made, so a fast writer
  // cannot leave the check nearly empty.
  while ((!done || reads < 100) && torn.empty()) {
    auto bytes = os::read_file(target);
    if (!bytes) {
      torn = "read failed: " + bytes.error().display();
      break;
    }
    auto parsed = json::parse(*bytes);
    const json::Value* pid = parsed ? parsed->get("childPid") : nullptr;
    // The final newline is not part of the parsed value, so the raw bytes are checked for it
    // separately.
    if (!pid || !pid->is_uint() || *parsed != json::Value(state(pid->as_uint())) || !bytes->ends_with("}\n")) {
      torn = *bytes;
    }
    ++reads;
  }
  // Joined before the checks, also after a failed read: destroying a joinable std::thread ends the
  // process, and `replaced` may be read only once the writer has stopped.
  writer.join();
  EXPECT_EQ(torn, "");
  // Refusals are tolerated on Windows, so this makes sure that at least one replacement really
  // took place during the loop.
  EXPECT_GT(replaced, 0U);
  EXPECT_EQ(names_in(tree.root()), std::vector<std::string>{"state.json"});
}

}  // namespace
}  // namespace veltane::jobs
