// jobs.cancel through norvane with the real job runner (see jobs_cancel_harness.hpp), where
// POSIX behaviour decides: the soft end by SIGTERM, the forced one of a job that ignores it, and
// a runner held by a shell script.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "jobs_cancel_harness.hpp"
#include "program.hpp"
#include "support/json/value.hpp"
#include "support/json/writer.hpp"

namespace veltane::e2e {
namespace {
using namespace veltane::testing;
using namespace std::chrono_literals;

TEST_F(JobsCancel, ARunningJobEndsOnTheSoftTermination) {
  Norvane n = start_norvane(pellick_path());
  const std::string id = job_id(3);
  n.call("jobs.start", cancel_start_params(id, "/bin/sleep", json::Array{"100"}));
  // Running, with its process ids in the state.
  for (auto deadline = std::chrono::steady_clock::now() + 60s;
       status_of(n.call("jobs.status", job_params(id))) != "running" && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(10ms);
  }
  const json::Value answer = n.call("jobs.cancel", job_params(id));
  EXPECT_EQ(status_of(answer), "canceled") << json::to_compact(answer);
  // SIGTERM, not the forced end.
  EXPECT_EQ(answer.get("result")->get("exitCode")->as_uint(), 143U) << json::to_compact(answer);
  EXPECT_TRUE(std::filesystem::exists(job_file(id, "cancel-requested")));
  EXPECT_EQ(n.wait(), 0);
}

TEST_F(JobsCancel, AJobIgnoringTheSoftTerminationIsForcedAfterHalfASecond) {
  Norvane n = start_norvane(pellick_path());
  const std::string id = job_id(4);
  const std::string ignoring = tmp.path("ignoring");
  n.call("jobs.start", cancel_start_params(id, fixtures_dir() + "/ignore-sigterm", json::Array{ignoring}));
  // The job ignores SIGTERM from here on.
  wait_for_file(ignoring);
  const auto sent = std::chrono::steady_clock::now();
  const json::Value answer = n.call("jobs.cancel", job_params(id));
  const auto answered = std::chrono::steady_clock::now();
  EXPECT_EQ(status_of(answer), "canceled") << json::to_compact(answer);
  // Killed by SIGKILL, which cannot come before half a second after the soft termination.
  EXPECT_EQ(answer.get("result")->get("exitCode")->as_uint(), 137U) << json::to_compact(answer);
  EXPECT_GE(answered - sent, 500ms);
  EXPECT_EQ(n.wait(), 0);
}

TEST_F(JobsCancel, AStartingJobIsCanceledByItsRunnerBeforeTheStart) {
  // A runner that holds the job in "starting" until the cancel marker exists, then runs the
  // real runner, which must see the marker before it starts the job's process.
  const std::string runner = tmp.write(
      "held-runner",
      "#!/bin/sh\n"
      "dir=$(dirname \"$1\")\n"
      "while [ ! -e \"$dir/cancel-requested\" ]; do sleep 0.01; done\n"
      "exec '" + pellick_path() + "' \"$@\"\n");
  ASSERT_EQ(::chmod(runner.c_str(), 0755), 0);
  Norvane n = start_norvane(runner);
  const std::string id = job_id(5);
  const std::string started = tmp.path("started");
  n.call("jobs.start", cancel_start_params(id, "/bin/touch", json::Array{started}));
  EXPECT_EQ(status_of(n.call("jobs.status", job_params(id))), "starting");
  const json::Value answer = n.call("jobs.cancel", job_params(id));
  EXPECT_EQ(status_of(answer), "canceled") << json::to_compact(answer);
  EXPECT_EQ(answer.get("result")->get("childPid"), nullptr) << json::to_compact(answer);
  EXPECT_FALSE(std::filesystem::exists(started));
  EXPECT_EQ(n.wait(), 0);
}

}  // namespace
}  // namespace veltane::e2e
