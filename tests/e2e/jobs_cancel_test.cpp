// jobs.cancel through norvane with the real job runner: the cancel marker, the soft and the
// forced end of the job's process tree, and the view it answers with.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>

#include "program.hpp"
#include "support/json/value.hpp"
#include "support/json/writer.hpp"
#include "temp_tree.hpp"

namespace veltane::e2e {
namespace {
using namespace veltane::testing;
using namespace std::chrono_literals;

std::string job_id(int n) {
  std::string digits = std::to_string(n);
  return "job_" + std::string(36 - digits.size(), '0') + digits;
}

// The clock is cut to whole milliseconds before it is split, so the seconds and the fraction come
// from one instant: 1700000000123 ms gives the second 1700000000 and the fraction .123.
std::string now_text() {
  const auto now = std::chrono::floor<std::chrono::milliseconds>(std::chrono::system_clock::now());
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  // The usual text takes 24 characters. Seven ints of at most 11 characters, seven literal
  // characters and the terminator need 85 bytes, so even extreme values would not be cut.
  char text[96];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900, utc.tm_mon + 1,
                utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                static_cast<int>(now.time_since_epoch().count() % 1000));
  return text;
}

// The request id is derived from the job id, so two jobs with different ids never count as the
// same request. The job is given as an executable with arguments, not as a command text.
json::Value start_params(const std::string& id, const std::string& executable, json::Array arguments = {}) {
  return json::Value(json::Object{{"requestId", "req-" + id},
                                  {"workspaceId", "w"},
                                  {"ownerId", "o"},
                                  {"oauthClientId", "c"},
                                  {"cwd", std::filesystem::temp_directory_path().string()},
                                  {"displayCommand", "x"},
                                  {"executable", executable},
                                  {"arguments", json::Value(std::move(arguments))},
                                  {"jobId", id},
                                  {"createdAt", now_text()}});
}

json::Value job_params(const std::string& id) { return json::Value(json::Object{{"jobId", id}}); }

class JobsCancel : public ::testing::Test {
 protected:
  // The state directory must stay the same path that job_file builds on, or the file checks would
  // look in the wrong place.
  Norvane start_norvane(const std::string& runner) {
    return Norvane({.args = {"--state-dir", tmp.path("state"), "--job-runner", runner}});
  }
  // An empty name gives the job's directory itself, with a trailing slash.
  std::string job_file(const std::string& id, std::string_view name) const {
    return tmp.path("state/jobs/" + id + "/" + std::string(name));
  }
  // Takes both answer shapes: jobs.start wraps the view in "job", while jobs.status and
  // jobs.cancel give the view directly. An error response becomes a text that equals no status, so
  // a failed comparison prints the whole response.
  static std::string status_of(const json::Value& response) {
    const json::Value* result = response.get("result");
    if (result == nullptr) return "error: " + json::to_compact(response);
    if (const json::Value* job = result->get("job")) result = job;
    return result->get("status")->as_string();
  }
  // Waits, without a fixed pause, for the job to leave "starting" and "running".
  std::string wait_until_finished(Norvane& n, const std::string& id) {
    // An error text from status_of is neither of the two active statuses, so it ends the poll at
    // once instead of using up the 60 seconds.
    for (auto deadline = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < deadline;) {
      const std::string status = status_of(n.call("jobs.status", job_params(id)));
      if (status != "starting" && status != "running") return status;
      std::this_thread::sleep_for(20ms);
    }
    return "still active";
  }
  // Returns void because ASSERT_TRUE needs that. A failure here leaves this helper, but the
  // calling test goes on.
  static void wait_for_file(const std::string& path) {
    for (auto deadline = std::chrono::steady_clock::now() + 60s;
         !std::filesystem::exists(path) && std::chrono::steady_clock::now() < deadline;) {
      std::this_thread::sleep_for(10ms);
    }
    // The loop ends on the file or on the deadline, so the file is looked up once more to tell the
    // two apart.
    ASSERT_TRUE(std::filesystem::exists(path)) << path;
  }

  // As a fixture member the tree outlives the Norvane objects, which are locals of the test
  // bodies.
  TempTree tmp;
};

// No job runner is configured here: the refusals and the unknown job are answered without one.
TEST_F(JobsCancel, RefusalsAndUnknownJobs) {
  Norvane n({.args = {"--state-dir", tmp.path("state")}});
  // The first text is pasted behind the method in the request, so "" sends no params at all. In
  // the last case the id is sent with spaces around it and the message names it without them.
  const std::pair<std::string, std::string> cases[] = {
      {"", R"({"error":{"code":"invalid_job_cancel","message":"params must be an object."},"ok":false,"protocolVersion":1,"requestId":"q"})"},
      {R"(,"params":[])", R"({"error":{"code":"invalid_job_cancel","message":"params must be an object."},"ok":false,"protocolVersion":1,"requestId":"q"})"},
      {R"(,"params":{})", R"({"error":{"code":"invalid_job_cancel","message":"jobId must be a string."},"ok":false,"protocolVersion":1,"requestId":"q"})"},
      {R"(,"params":{"jobId":"  "})", R"({"error":{"code":"invalid_job_cancel","message":"jobId is required for reliable job deduplication."},"ok":false,"protocolVersion":1,"requestId":"q"})"},
      {R"(,"params":{"jobId":"x"})", R"({"error":{"code":"job_cancel_failed","message":"Invalid jobId: x"},"ok":false,"protocolVersion":1,"requestId":"q"})"},
      {R"(,"params":{"jobId":" )" + job_id(1) + R"( "})",
       R"({"error":{"code":"unknown_job","message":"Unknown jobId: )" + job_id(1) + R"("},"ok":false,"protocolVersion":1,"requestId":"q"})"},
  };
  for (const auto& [params, expected] : cases) {
    n.send_line(R"({"protocolVersion":1,"requestId":"q","method":"jobs.cancel")" + params + "}");
    EXPECT_EQ(n.read_line(), expected) << params;
  }
  EXPECT_EQ(n.wait(), 0);
  // Asking for an unknown job must not leave a directory for it.
  EXPECT_FALSE(std::filesystem::exists(job_file(job_id(1), "")));

  // The id "x" would be refused for its shape, but the missing state directory is reported first.
  Norvane stateless;
  stateless.send_line(R"({"protocolVersion":1,"requestId":"q","method":"jobs.cancel","params":{"jobId":"x"}})");
  EXPECT_EQ(stateless.read_line(),
            R"({"error":{"code":"job_cancel_failed","message":"Runtime Core requires --state-dir for jobs.cancel."},"ok":false,"protocolVersion":1,"requestId":"q"})");
  EXPECT_EQ(stateless.wait(), 0);
}

TEST_F(JobsCancel, AFinishedJobIsAnsweredAsItIsAndGetsNoMarker) {
  Norvane n = start_norvane(pellick_path());
  const std::string id = job_id(2);
  n.call("jobs.start", start_params(id, "/bin/true"));
  ASSERT_EQ(wait_until_finished(n, id), "succeeded");
  // Read only after the job has finished, when the runner has recorded the end. An earlier copy
  // could differ without any fault of the cancel.
  const std::string state_before = tmp.read("state/jobs/" + id + "/state.json");
  const json::Value answer = n.call("jobs.cancel", job_params(id));
  EXPECT_EQ(status_of(answer), "succeeded");
  EXPECT_EQ(answer.get("result")->get("exitCode")->as_uint(), 0U);
  EXPECT_FALSE(std::filesystem::exists(job_file(id, "cancel-requested")));
  EXPECT_EQ(tmp.read("state/jobs/" + id + "/state.json"), state_before);
  EXPECT_EQ(n.wait(), 0);
}

// The sleep of 100 seconds is longer than the 60 second poll, so the job cannot end by itself
// before the cancel is sent. The exit code 143 is 128 plus SIGTERM's number 15.
TEST_F(JobsCancel, ARunningJobEndsOnTheSoftTermination) {
  Norvane n = start_norvane(pellick_path());
  const std::string id = job_id(3);
  n.call("jobs.start", start_params(id, "/bin/sleep", json::Array{"100"}));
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

// The fixture gets a path and the test waits for that file before it cancels. A cancel sent
// earlier could reach the process while SIGTERM still ends it, giving 143 instead of 137, which is
// 128 plus SIGKILL's number 9.
TEST_F(JobsCancel, AJobIgnoringTheSoftTerminationIsForcedAfterHalfASecond) {
  Norvane n = start_norvane(pellick_path());
  const std::string id = job_id(4);
  const std::string ignoring = tmp.path("ignoring");
  n.call("jobs.start", start_params(id, fixtures_dir() + "/ignore-sigterm", json::Array{ignoring}));
  // The job ignores SIGTERM from here on.
  wait_for_file(ignoring);
  // Taken before the request is sent, so the measured span contains the whole cancel. A slow
  // machine can only lengthen it, which keeps the lower bound of 500 ms reliable.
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
  // Without the execute permission the script could not be launched and jobs.start would fail.
  ASSERT_EQ(::chmod(runner.c_str(), 0755), 0);
  Norvane n = start_norvane(runner);
  const std::string id = job_id(5);
  // The job would create this file, so its absence at the end shows that the process never ran.
  const std::string started = tmp.path("started");
  n.call("jobs.start", start_params(id, "/bin/touch", json::Array{started}));
  // Not a race: the script waits for a marker that nobody has requested yet, so the job cannot
  // have moved on.
  EXPECT_EQ(status_of(n.call("jobs.status", job_params(id))), "starting");
  const json::Value answer = n.call("jobs.cancel", job_params(id));
  EXPECT_EQ(status_of(answer), "canceled") << json::to_compact(answer);
  // A view without childPid means that the runner recorded no process for the job.
  EXPECT_EQ(answer.get("result")->get("childPid"), nullptr) << json::to_compact(answer);
  EXPECT_FALSE(std::filesystem::exists(started));
  EXPECT_EQ(n.wait(), 0);
}

}  // namespace
}  // namespace veltane::e2e
