// The job runner driven directly (see pellick_harness.hpp), where POSIX behaviour decides:
// SIGTERM ignored, and the processes that /proc lists.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "pellick_harness.hpp"
#include "processes.hpp"
#include "program.hpp"
#include "support/json/value.hpp"

namespace veltane::e2e {
namespace {
using namespace veltane::testing;

// Some process still running (not a zombie) whose command line holds `token`.
bool process_with_token_runs(const std::string& token) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (read_proc_file(entry.path() / "cmdline").find(token) == std::string::npos) continue;
    if (!process_gone_or_zombie(std::stoull(name))) return true;
  }
  return false;
}

TEST_F(Pellick, AProcessThatIgnoresSigtermIsStillEndedByTheTimeout) {
  json::Object in = executable_input(fixtures_dir() + "/ignore-sigterm", json::Array{dir.path("ignoring")});
  in.set("timeoutSeconds", 0.5);
  const Ended r = run(in);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(masked_state(child_pid()), exited_state(137, "timed_out"));
  EXPECT_TRUE(exists("timeout-requested"));
}

// When the running state cannot be written, the job's process has already started; the runner
// ends its tree instead of leaving it running beyond every timeout and cancel.
TEST_F(Pellick, TheErrorPathEndsAJobThatHasStarted) {
  const std::string token = "veltane-pellick-orphan-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
                            "-" + std::filesystem::path(dir.path()).filename().string();
  json::Object in = executable_input("/bin/sh", json::Array{"-c", "sleep 60; : " + token});
  in.set("stateFile", dir.path("gone/state.json"));
  const Ended r = run(in);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "No such file or directory (os error 2)\n");
  EXPECT_TRUE(eventually([&] { return !process_with_token_runs(token); }));
}

}  // namespace
}  // namespace veltane::e2e
