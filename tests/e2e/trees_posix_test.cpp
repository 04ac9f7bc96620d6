// Process trees end every descendant: a job's or a command's leftovers in sessions of their
// own, and a daemon whose middle parent exited before the stop, are ended by the job's timeout,
// its cancel and a termination signal to its runner, and by a command's timeout and norvane's
// orderly stop. Each leftover notes its id and writes a marker after three seconds; no marker
// may appear after the stop.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "command_support.hpp"
#include "jobs_cancel_harness.hpp"
#include "pellick_harness.hpp"
#include "processes.hpp"
#include "program.hpp"
#include "support/json/reader.hpp"
#include "support/json/value.hpp"
#include "support/json/writer.hpp"

namespace veltane::e2e {
namespace {
using namespace veltane::testing;
using namespace std::chrono_literals;

// The shell text that starts the leftovers below `dir` and returns once both have noted
// their ids: one in a session of its own, one a daemon (a session leader too) whose middle
// parent exits at once.
std::string leftovers(const std::string& dir) {
  const std::string late = "setsid sh -c 'echo $$ >> " + dir + "/pids; sleep 3; echo still-running >> " + dir +
                           "/marker' ";
  return late + "& (" + late + "&); while [ $(wc -l < " + dir + "/pids 2>/dev/null || echo 0) -lt 2 ]; do sleep 0.01; done; ";
}

std::vector<int> noted_pids(const std::string& dir) {
  std::vector<int> pids;
  std::ifstream in(dir + "/pids");
  for (int pid = 0; in >> pid;) pids.push_back(pid);
  return pids;
}

// Both leftovers were started and are gone now, and neither writes its marker after its delay.
void expect_no_leftovers(const std::string& dir) {
  const std::vector<int> pids = noted_pids(dir);
  EXPECT_EQ(pids.size(), 2U);
  for (const int pid : pids) {
    EXPECT_TRUE(eventually([&] { return process_gone_or_zombie(static_cast<std::uint64_t>(pid)); })) << pid;
  }
  std::this_thread::sleep_for(3500ms);
  EXPECT_FALSE(std::filesystem::exists(dir + "/marker"));
  // Nothing is left to write later even when the test failed.
  for (const int pid : pids) ::kill(pid, SIGKILL);
}

void wait_for_leftovers(const std::string& dir) {
  ASSERT_TRUE(eventually([&] { return noted_pids(dir).size() >= 2; }));
}

// --- Jobs, through norvane and the real job runner.

class JobTrees : public JobsCancel {
 protected:
  json::Value start_params(const std::string& id, const std::string& script, std::optional<double> timeout = {}) {
    json::Value params = cancel_start_params(id, "/bin/sh", json::Array{"-c", script});
    json::Object object = params.as_object();
    if (timeout) object.set("timeoutSeconds", *timeout);
    return json::Value(std::move(object));
  }
  std::string leftovers_dir() { return tmp.path("left"); }
  void SetUp() override { std::filesystem::create_directories(leftovers_dir()); }
};

TEST_F(JobTrees, TheTimeoutEndsLeftoversOutsideTheGroup) {
  Norvane n = start_norvane(pellick_path());
  const std::string id = job_id(11);
  n.call("jobs.start", start_params(id, leftovers(leftovers_dir()) + "sleep 60", 1.5));
  EXPECT_EQ(wait_until_finished(n, id), "timed_out");
  expect_no_leftovers(leftovers_dir());
  EXPECT_EQ(n.wait(), 0);
}

TEST_F(JobTrees, CancelEndsLeftoversOutsideTheGroup) {
  Norvane n = start_norvane(pellick_path());
  const std::string id = job_id(12);
  n.call("jobs.start", start_params(id, leftovers(leftovers_dir()) + "sleep 60"));
  wait_for_leftovers(leftovers_dir());
  const json::Value answer = n.call("jobs.cancel", job_params(id));
  EXPECT_EQ(status_of(answer), "canceled") << json::to_compact(answer);
  expect_no_leftovers(leftovers_dir());
  EXPECT_EQ(n.wait(), 0);
}

// The runner told to stop ends its job's whole tree and records why it stopped.
TEST_F(JobTrees, ARunnerStoppedBySignalEndsTheTreeAndRecordsTheStop) {
  for (const auto& [signo, name] : std::vector<std::pair<int, std::string>>{{SIGTERM, "SIGTERM"}, {SIGHUP, "SIGHUP"}}) {
    SCOPED_TRACE(name);
    std::filesystem::remove_all(leftovers_dir());
    std::filesystem::create_directories(leftovers_dir());
    Norvane n = start_norvane(pellick_path());
    const std::string id = job_id(13 + signo);
    n.call("jobs.start", start_params(id, leftovers(leftovers_dir()) + "sleep 60"));
    wait_for_leftovers(leftovers_dir());
    auto job = parse_json(read_proc_file(job_file(id, "job.json")));
    ASSERT_TRUE(job.get("runnerPid"));
    const auto runner = static_cast<pid_t>(job.get("runnerPid")->as_uint());
    ASSERT_EQ(::kill(runner, signo), 0);
    EXPECT_EQ(wait_until_finished(n, id), "failed");
    const json::Value status = n.call("jobs.status", job_params(id));
    const json::Value* view = status.get("result");
    ASSERT_TRUE(view) << json::to_compact(status);
    if (const json::Value* inner = view->get("job")) view = inner;
    EXPECT_EQ(view->get("signal")->as_string(), "runner was stopped by " + name) << json::to_compact(status);
    const auto child = view->get("childPid")->as_uint();
    EXPECT_TRUE(process_gone_or_zombie(child));
    expect_no_leftovers(leftovers_dir());
    n.close_stdin();
    EXPECT_EQ(n.wait(), 0);
  }
}

// --- The runner alone: a second signal ends it at once, while the first one's stop still
// waits for a job that ignores the soft end.
class RunnerSignals : public Pellick {};

TEST_F(RunnerSignals, ASecondSignalEndsTheRunnerAtOnce) {
  // The job notes the soft stop and goes on; the second signal comes before the forced stop.
  const std::string script = "trap 'echo soft >> " + dir.path("soft") + "' TERM; echo > " + dir.path("ready") +
                             "; while :; do sleep 0.05; done";
  auto p = start(executable_input("/bin/sh", json::Array{"-c", script}));
  ASSERT_TRUE(eventually([&] { return exists("ready") && child_pid() != 0; }));
  const auto job = child_pid();
  ASSERT_EQ(::kill(p->pid(), SIGTERM), 0);
  ASSERT_TRUE(eventually([&] { return exists("soft"); }));
  ASSERT_EQ(::kill(p->pid(), SIGTERM), 0);
  EXPECT_EQ(p->wait(), 128 + SIGTERM);
  ::kill(-static_cast<pid_t>(job), SIGKILL);
}

TEST_F(RunnerSignals, TheStopIsSoftThenForced) {
  const std::string ignoring = dir.path("ignoring");
  auto p = start(executable_input(fixtures_dir() + "/ignore-sigterm", json::Array{ignoring}));
  ASSERT_TRUE(eventually([&] { return exists("ignoring") && child_pid() != 0; }));
  ASSERT_EQ(::kill(p->pid(), SIGINT), 0);
  const Ended ended = finish(*p);
  EXPECT_EQ(ended.status, 1);
  EXPECT_EQ(ended.err, "runner was stopped by SIGINT\n");
  EXPECT_EQ(field("status"), "failed");
  EXPECT_EQ(field("signal"), "runner was stopped by SIGINT");
  // The forced end, once the soft one was ignored.
  EXPECT_EQ(process_state(child_pid()), '\0');
}

// --- Foreground commands.

class CommandTrees : public CommandFixture {};

TEST_F(CommandTrees, TheTimeoutEndsLeftoversOutsideTheGroup) {
  struct Case {
    const char* what;
    std::string tail;
  };
  // The shell still runs at the timeout, or it has exited while the leftovers hold its pipes.
  const std::vector<Case> cases = {{"the shell runs", "sleep 60"}, {"the shell has exited", "exit 0"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(dir.path("left"));
    std::filesystem::create_directories(dir.path("left"));
    Norvane n(with_stand_in());
    const json::Value r = result_of(run(n, leftovers(dir.path("left")) + c.tail, json::Value(1.5)));
    EXPECT_TRUE(r.get("timedOut")->as_bool()) << json::to_compact(r);
    expect_no_leftovers(dir.path("left"));
    n.close_stdin();
    EXPECT_EQ(n.wait(), 0);
  }
}

// The orderly stop, asked for by a shutdown request or by a termination signal to norvane.
TEST_F(CommandTrees, TheOrderlyStopEndsLeftoversOutsideTheGroup) {
  for (const bool by_signal : {false, true}) {
    SCOPED_TRACE(by_signal ? "SIGTERM" : "shutdown");
    std::filesystem::remove_all(dir.path("left"));
    std::filesystem::create_directories(dir.path("left"));
    Norvane n(with_stand_in());
    n.send_request("c1", "veltane.command.run", params(leftovers(dir.path("left")) + "sleep 60"));
    wait_for_leftovers(dir.path("left"));
    if (by_signal) ASSERT_EQ(::kill(n.pid(), SIGTERM), 0);
    else n.send_request("s", "shutdown");
    const auto answers = read_by_id(n, by_signal ? 1 : 2);
    ASSERT_TRUE(answers.count("c1"));
    EXPECT_TRUE(result_of(answers.at("c1")).get("aborted")->as_bool()) << json::to_compact(answers.at("c1"));
    expect_no_leftovers(dir.path("left"));
    EXPECT_EQ(n.wait(), 0);
  }
}

}  // namespace
}  // namespace veltane::e2e
