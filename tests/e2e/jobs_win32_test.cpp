// Background jobs on Windows: norvane starts pellick.exe detached, pellick runs the command
// through the tests' PowerShell (cmd.exe below it) into the job log, and a cancel ends the job's
// tree through the taskkill.exe beside the programs.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "job_id.hpp"
#include "program.hpp"
#include "support/json/value.hpp"
#include "support/os/path.hpp"
#include "support/os/process.hpp"
#include "temp_tree.hpp"
#include "timestamp.hpp"

namespace veltane::e2e {
namespace {
using namespace veltane::testing;

class JobsWindows : public ::testing::Test {
 protected:
  Norvane norvane(const std::string& runner = pellick_path(), std::vector<std::string> env = {}) {
    env.push_back(stand_in_system_root());
    return Norvane(ProcessOptions{.args = {"--state-dir", tree.path("state"), "--job-runner", runner},
                                  .env_set = std::move(env)});
  }
  json::Object params(int id, const std::string& command) {
    return json::Object{{"requestId", "req-" + std::to_string(id)}, {"workspaceId", "ws"}, {"ownerId", "owner"},
                        {"oauthClientId", "client"}, {"jobId", uuid_job_id(id)}, {"createdAt", timestamp_text(std::chrono::system_clock::now())},
                        {"cwd", tree.root()}, {"displayCommand", command}, {"command", command}};
  }
  json::Value start(Norvane& n, int id, const std::string& command) {
    return n.call("jobs.start", json::Value(params(id, command)));
  }
  static std::string status_of(const json::Value& response) {
    const json::Value* result = response.get("result");
    if (result == nullptr) return "error: " + to_compact(response);
    if (const json::Value* job = result->get("job")) result = job;
    return result->get("status") ? result->get("status")->as_string() : "<no status>";
  }
  static json::Value wait_for(Norvane& n, int id, const std::function<bool(const std::string&)>& done) {
    json::Value view;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    do {
      view = n.call("jobs.status", json::Value(json::Object{{"jobId", uuid_job_id(id)}}));
      if (done(status_of(view))) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (std::chrono::steady_clock::now() < deadline);
    return view;
  }

  TempTree tree;
};

TEST_F(JobsWindows, CommandJobsSucceedOrFailWithTheirOutputInTheLog) {
  auto n = norvane();
  ASSERT_NE(status_of(start(n, 1, "echo ab")), "<no status>");
  ASSERT_NE(status_of(start(n, 2, "echo bad& exit 3")), "<no status>");
  const json::Value ok = wait_for(n, 1, [](const std::string& s) { return s == "succeeded" || s == "failed"; });
  EXPECT_EQ(status_of(ok), "succeeded") << to_compact(ok);
  const json::Value logs = n.call("jobs.logs", json::Value(json::Object{{"jobId", uuid_job_id(1)}}));
  ASSERT_TRUE(logs.get("result")) << to_compact(logs);
  EXPECT_EQ(logs.get("result")->get("text")->as_string(), "ab\r\n");
  const json::Value bad = wait_for(n, 2, [](const std::string& s) { return s == "succeeded" || s == "failed"; });
  EXPECT_EQ(status_of(bad), "failed") << to_compact(bad);
  EXPECT_EQ(bad.get("result")->get("exitCode")->as_double(), 3);
  EXPECT_EQ(n.wait(), 0);
}

// A console tree has no window to close, so the soft end leaves it and the forced one, half a
// second later, ends the stand-in and everything below it (exit code 1).
TEST_F(JobsWindows, CancelEndsARunningJobsTree) {
  auto n = norvane();
  ASSERT_NE(status_of(start(n, 3, "ping -n 120 127.0.0.1 >nul")), "<no status>");
  const json::Value running = wait_for(n, 3, [](const std::string& s) { return s != "starting"; });
  ASSERT_EQ(status_of(running), "running") << to_compact(running);
  const auto sent = std::chrono::steady_clock::now();
  const json::Value answer = n.call("jobs.cancel", json::Value(json::Object{{"jobId", uuid_job_id(3)}}));
  const auto answered = std::chrono::steady_clock::now();
  EXPECT_EQ(status_of(answer), "canceled") << to_compact(answer);
  EXPECT_EQ(answer.get("result")->get("exitCode")->as_double(), 1) << to_compact(answer);
  EXPECT_GE(answered - sent, std::chrono::milliseconds(500));
  EXPECT_TRUE(std::filesystem::exists(tree.path("state\\jobs\\" + uuid_job_id(3) + "\\cancel-requested")));
  EXPECT_EQ(n.wait(), 0);
}

// The runner is held in "starting" until the cancel marker exists, then runs the real runner,
// which must see the marker before it starts the job's process.
TEST_F(JobsWindows, AStartingJobIsCanceledByItsRunnerBeforeTheStart) {
  auto n = norvane(os::path::join(fixtures_dir(), "held-runner.exe"), {"VELTANE_HELD_RUNNER=" + pellick_path()});
  const std::string started = tree.path("started");
  json::Object p = params(5, "x");
  p.erase("command");
  p.set("executable", os::find_program("cmd.exe").value_or("cmd.exe"));
  p.set("arguments", json::Array{"/d", "/c", "type nul>" + started});
  ASSERT_EQ(status_of(n.call("jobs.start", json::Value(std::move(p)))), "starting");
  EXPECT_EQ(status_of(n.call("jobs.status", json::Value(json::Object{{"jobId", uuid_job_id(5)}}))), "starting");
  const json::Value answer = n.call("jobs.cancel", json::Value(json::Object{{"jobId", uuid_job_id(5)}}));
  EXPECT_EQ(status_of(answer), "canceled") << to_compact(answer);
  EXPECT_EQ(answer.get("result")->get("childPid"), nullptr) << to_compact(answer);
  EXPECT_FALSE(std::filesystem::exists(started));
  EXPECT_EQ(n.wait(), 0);
}

}  // namespace
}  // namespace veltane::e2e
