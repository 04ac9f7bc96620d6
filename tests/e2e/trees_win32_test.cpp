// Process trees end every descendant on Windows: a leftover whose parent exited before the stop
// (taskkill /T no longer finds it by its parent) is ended through the job object that holds the
// tree, by a command's timeout and by a job's timeout and cancel. The leftover (late-marker's
// member) notes its id and writes a marker after three seconds; no marker may appear after the
// stop. A runner stopped by a console control event is not tried: norvane starts it detached,
// with no console that an event could come from, and Wine cannot send one to such a process.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "command_support.hpp"
#include "jobs_cancel_harness.hpp"
#include "program.hpp"
#include "support/json/value.hpp"
#include "support/json/writer.hpp"
#include "support/os/process.hpp"

namespace veltane::e2e {
namespace {
using namespace veltane::testing;
using namespace std::chrono_literals;

std::string late_marker() { return os::path::join(fixtures_dir(), "late-marker.exe"); }

std::vector<std::uint32_t> noted_pids(const std::string& dir) {
  std::vector<std::uint32_t> pids;
  std::ifstream in(os::path::join(dir, "pids"));
  for (std::uint32_t pid = 0; in >> pid;) pids.push_back(pid);
  return pids;
}

// The leftover was started and is gone now, and it does not write its marker after its delay.
void expect_no_leftovers(const std::string& dir) {
  const std::vector<std::uint32_t> pids = noted_pids(dir);
  EXPECT_EQ(pids.size(), 1U);
  for (const std::uint32_t pid : pids) {
    EXPECT_TRUE(eventually([&] { return !os::process_alive(pid); })) << pid;
  }
  std::this_thread::sleep_for(3500ms);
  EXPECT_FALSE(std::filesystem::exists(os::path::join(dir, "marker")));
}

class CommandTreesWindows : public CommandFixture {};

TEST_F(CommandTreesWindows, TheTimeoutEndsALeftoverWhoseParentHasExited) {
  struct Case {
    const char* what;
    std::string tail;
  };
  // The shell still runs at the timeout, or it has exited while the leftover holds its pipes.
  // The paths hold no spaces, so the command needs no quotes that cmd.exe would strip.
  const std::vector<Case> cases = {{"the shell runs", "& " + shell::sleep_long()}, {"the shell has exited", ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string left = dir.path(std::string("left-") + (c.tail.empty() ? "exited" : "runs"));
    std::filesystem::create_directories(left);
    Norvane n(with_stand_in());
    const json::Value r =
        result_of(run(n, late_marker() + " " + left + " 3000" + c.tail, json::Value(1.5)));
    EXPECT_TRUE(r.get("timedOut")->as_bool()) << json::to_compact(r);
    expect_no_leftovers(left);
    n.close_stdin();
    EXPECT_EQ(n.wait(), 0);
  }
}

class JobTreesWindows : public JobsCancel {
 protected:
  json::Value start_params(const std::string& id, std::optional<double> timeout = {}) {
    json::Value params = cancel_start_params(id, late_marker(), json::Array{tmp.path("left"), "3000", "stay"});
    json::Object object = params.as_object();
    if (timeout) object.set("timeoutSeconds", *timeout);
    return json::Value(std::move(object));
  }
  void SetUp() override { std::filesystem::create_directories(tmp.path("left")); }
};

TEST_F(JobTreesWindows, TheTimeoutEndsALeftoverWhoseParentHasExited) {
  Norvane n = start_norvane(pellick_path());
  const std::string id = job_id(21);
  n.call("jobs.start", start_params(id, 1.5));
  EXPECT_EQ(wait_until_finished(n, id), "timed_out");
  expect_no_leftovers(tmp.path("left"));
  n.close_stdin();
  EXPECT_EQ(n.wait(), 0);
}

TEST_F(JobTreesWindows, CancelEndsALeftoverWhoseParentHasExited) {
  Norvane n = start_norvane(pellick_path());
  const std::string id = job_id(22);
  n.call("jobs.start", start_params(id));
  ASSERT_TRUE(eventually([&] { return noted_pids(tmp.path("left")).size() == 1; }));
  const json::Value answer = n.call("jobs.cancel", job_params(id));
  EXPECT_EQ(status_of(answer), "canceled") << json::to_compact(answer);
  expect_no_leftovers(tmp.path("left"));
  n.close_stdin();
  EXPECT_EQ(n.wait(), 0);
}

}  // namespace
}  // namespace veltane::e2e
