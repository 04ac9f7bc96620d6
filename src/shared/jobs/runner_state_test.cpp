/*
 * Writes states through write_running_state and write_terminal_state and compares the resulting
 * file with the expected text byte for byte. A table pairs each closure that writes with its text,
 * so both writers share one loop. The cases use the same path, so each write after the first must
 * also fully replace what the case before it left.
 */
#include "shared/jobs/runner_state.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "expected.hpp"
#include "shared/jobs/timestamps.hpp"
#include "support/os/file.hpp"
#include "support/os/path.hpp"
#include "temp_tree.hpp"

namespace veltane::jobs {
namespace {

using testing::TempTree;

// The two writers take their times from the caller, so fixed texts make the whole file
// predictable.
constexpr const char* kStart = "2024-05-01T10:00:00.000Z";
constexpr const char* kEnd = "2024-05-01T10:00:05.250Z";

TEST(RunnerState, EachWriterHasItsOwnShapeInKeyOrder) {
  TempTree tree;
  const std::string file = tree.path("state.json");
  struct Case {
    const char* writer;
    // The closures capture `file` by reference and run while it is still in scope.
    std::function<std::expected<void, os::Error>()> write;
    const char* text;
  };
  // The expected texts are sorted by key and end with a line feed, although the serializer sets
  // `status` first. Cases without a process id lack both of its keys, while an unset exit code or
  // signal shows as null. For the exit code with the highest bit set, 0xC0000005 is 3221225477
  // unsigned, and less 4294967296 that is -1073741819.
  const Case cases[] = {
      {"process started", [&] { return write_running_state(file, kStart, 4242); },
       R"({
  "childPid": 4242,
  "processGroupId": 4242,
  "startedAt": "2024-05-01T10:00:00.000Z",
  "status": "running"
}
)"},
      {"canceled before the start",
       [&] { return write_terminal_state(file, {.status = kStatusCanceled, .started_at = kStart, .completed_at = kStart}); },
       R"({
  "completedAt": "2024-05-01T10:00:00.000Z",
  "exitCode": null,
  "signal": null,
  "startedAt": "2024-05-01T10:00:00.000Z",
  "status": "canceled"
}
)"},
      {"the start failed",
       [&] { return write_terminal_state(file, {.status = kStatusFailed, .started_at = kStart, .completed_at = kEnd, .exit_code = 127}); },
       R"({
  "completedAt": "2024-05-01T10:00:05.250Z",
  "exitCode": 127,
  "signal": null,
  "startedAt": "2024-05-01T10:00:00.000Z",
  "status": "failed"
}
)"},
      {"the process exited with 0",
       [&] { return write_terminal_state(file, {.status = kStatusSucceeded, .started_at = kStart, .completed_at = kEnd, .process_id = 4242, .exit_code = 0}); },
       R"({
  "childPid": 4242,
  "completedAt": "2024-05-01T10:00:05.250Z",
  "exitCode": 0,
  "processGroupId": 4242,
  "signal": null,
  "startedAt": "2024-05-01T10:00:00.000Z",
  "status": "succeeded"
}
)"},
      {"an exit code with the highest bit set is negative",
       [&] { return write_terminal_state(file, {.status = kStatusFailed, .started_at = kStart, .completed_at = kEnd, .process_id = 7, .exit_code = static_cast<std::int32_t>(0xC0000005U)}); },
       R"({
  "childPid": 7,
  "completedAt": "2024-05-01T10:00:05.250Z",
  "exitCode": -1073741819,
  "processGroupId": 7,
  "signal": null,
  "startedAt": "2024-05-01T10:00:00.000Z",
  "status": "failed"
}
)"},
      {"the error path",
       [&] { return write_terminal_state(file, {.status = kStatusFailed, .started_at = kStart, .completed_at = kEnd, .exit_code = 127, .signal = "Job runner cwd is required."}); },
       R"({
  "completedAt": "2024-05-01T10:00:05.250Z",
  "exitCode": 127,
  "signal": "Job runner cwd is required.",
  "startedAt": "2024-05-01T10:00:00.000Z",
  "status": "failed"
}
)"},
  };
  for (const Case& c : cases) {
    // A failed write ends the test, since the file would still hold the text of the case before. A
    // mismatch only names its case and lets the others run.
    ASSERT_OK(c.write());
    EXPECT_EQ(tree.read("state.json"), c.text) << c.writer;
  }
}

}  // namespace
}  // namespace veltane::jobs
