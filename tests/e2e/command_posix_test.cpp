// veltane.command.run where POSIX shows more than Windows: commands ended by signals, the soft
// stop that a process may ignore, norvane's own termination signals, the descriptors and
// zombies of /proc, and the pwsh lookup without SystemRoot.
#include <signal.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>

#include "command_support.hpp"
#include "processes.hpp"
#include "program.hpp"
#include "support/json/value.hpp"

namespace veltane::e2e {
namespace {
using namespace veltane::testing;

using CommandPosix = CommandFixture;

// The processes whose parent is `pid`, with their state letter.
std::map<int, char> children_of(int pid) {
  std::map<int, char> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string after_name = proc_stat_after_name(std::stoull(name));
    if (after_name.empty()) continue;
    std::istringstream rest(after_name);
    char state;
    int ppid;
    if (rest >> state >> ppid && ppid == pid) out[std::stoi(name)] = state;
  }
  return out;
}

TEST_F(CommandPosix, ASignalNEndsTheCommandWithOneHundredTwentyEightPlusN) {
  Norvane n(with_stand_in());
  const std::pair<std::string, std::int64_t> cases[] = {
      {"kill -TERM $$", 128 + 15}, {"kill -KILL $$", 128 + 9}, {"kill -INT $$", 128 + 2},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    n.send_request("e" + std::to_string(i), "veltane.command.run", params(cases[i].first));
  }
  auto answers = read_by_id(n, std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const json::Value r = result_of(answers["e" + std::to_string(i)]);
    EXPECT_EQ(r.get("exitCode")->as_uint(), static_cast<std::uint64_t>(cases[i].second)) << cases[i].first;
    EXPECT_FALSE(r.get("timedOut")->as_bool());
    EXPECT_FALSE(r.get("aborted")->as_bool());
  }
  EXPECT_EQ(n.wait(), 0);
}

TEST_F(CommandPosix, TimeoutForcesAProcessThatIgnoresTheSoftStop) {
  Norvane n(with_stand_in());
  const json::Value r = result_of(run(n, "exec " + shell::fixture("ignore-sigterm"), json::Value(1)));
  EXPECT_TRUE(r.get("timedOut")->as_bool());
  EXPECT_EQ(r.get("exitCode")->as_uint(), 128u + 9);
  EXPECT_EQ(r.get("stdout")->as_string(), "ignoring SIGTERM\n");
  EXPECT_EQ(n.wait(), 0);
}

TEST_F(CommandPosix, StoppedCommandAlsoEndsADescendantThatOutlivesItsShell) {
  // The shell dies of the soft stop; the descendant ignores it and keeps the pipes open, and
  // the forced stop of the tree ends it too, so the answer does not wait for it.
  Norvane n(with_stand_in());
  const json::Value r = result_of(run(n, shell::fixture("ignore-sigterm") + "; echo unreachable", json::Value(1)));
  EXPECT_TRUE(r.get("timedOut")->as_bool());
  EXPECT_EQ(r.get("exitCode")->as_uint(), 128u + 15);
  EXPECT_EQ(r.get("stdout")->as_string(), "ignoring SIGTERM\n");
  EXPECT_EQ(n.wait(), 0);
}

TEST_F(CommandPosix, ATerminationSignalIsTheEndOfInput) {
  for (const int signo : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(signo);
    const std::string started = "started-" + std::to_string(signo);
    Norvane n(with_stand_in());
    n.send_request("slow", "veltane.command.run", params("touch " + started + "; exec sleep 60"));
    ASSERT_TRUE(eventually([&] { return dir.exists(started); }));
    ASSERT_EQ(::kill(n.pid(), signo), 0);
    const json::Value r = result_of(n.read_response());
    EXPECT_TRUE(r.get("aborted")->as_bool());
    EXPECT_EQ(n.wait(), 0);
    EXPECT_EQ(n.stderr_text(), "");
    EXPECT_TRUE(process_ended(r.get("childPid")->as_uint()));
  }
}

TEST_F(CommandPosix, ASecondTerminationSignalEndsTheStopAtOnce) {
  Norvane n(with_stand_in());
  const std::string marker = dir.path("stubborn-ready");
  // The stubborn command holds the orderly stop for its 500 ms before the forced end.
  n.send_request("stubborn", "veltane.command.run",
                 params("echo $$ > stubborn-pid; exec " + shell::fixture("ignore-sigterm") + " '" + marker + "'"));
  ASSERT_TRUE(eventually([&] { return dir.exists("stubborn-ready"); }));
  // Two different signals, so that they cannot merge into one pending signal.
  ASSERT_EQ(::kill(n.pid(), SIGTERM), 0);
  ASSERT_EQ(::kill(n.pid(), SIGINT), 0);
  const int status = n.wait();
  EXPECT_TRUE(status == 128 + SIGTERM || status == 128 + SIGINT) << status;
  // Ended at once means the stubborn command was left running: end it here.
  ::kill(static_cast<pid_t>(std::stol(dir.read("stubborn-pid"))), SIGKILL);
}

TEST_F(CommandPosix, ShutdownIsNotHeldUpByALeftoverProcessHoldingThePipes) {
  Norvane n(with_stand_in());
  // The shell exits at once; the background sleep keeps both pipes open far longer than the
  // harness waits for an answer.
  n.send_request("left", "veltane.command.run",
                 params("sleep 600 & echo started; echo $$ > shell-pid.tmp; mv shell-pid.tmp shell-pid"));
  ASSERT_TRUE(eventually([&] { return dir.exists("shell-pid"); }));
  // The shell must have exited before the stop, or the stop would end it with SIGTERM.
  const std::uint64_t shell = std::stoull(dir.read("shell-pid"));
  ASSERT_TRUE(eventually([&] { return process_ended(shell); }));
  n.send_request("bye", "shutdown");
  EXPECT_EQ(n.read_response().get("requestId")->as_string(), "bye");
  const json::Value r = result_of(n.read_response());
  EXPECT_TRUE(r.get("aborted")->as_bool());
  EXPECT_EQ(r.get("exitCode")->as_uint(), 0u);
  EXPECT_EQ(r.get("stdout")->as_string(), "started\n");
  EXPECT_EQ(n.wait(), 0);
}

TEST_F(CommandPosix, ChildrenGetOnlyTheirStandardStreamsAndNoZombieStays) {
  Norvane n(with_stand_in());
  // Another command holds pipes of its own while the lister runs.
  n.send_request("busy", "veltane.command.run", params("touch busy; " + await_file("go")));
  ASSERT_TRUE(eventually([&] { return dir.exists("busy"); }));
  EXPECT_EQ(result_of(run(n, "exec " + shell::fixture("fd-lister"))).get("stdout")->as_string(), "0 1 2\n");
  EXPECT_TRUE(result_of(run(n, "sleep 60", json::Value(0.2))).get("timedOut")->as_bool());
  EXPECT_EQ(result_of(run(n, "kill -KILL $$")).get("exitCode")->as_uint(), 128u + 9);
  dir.write("go", "");
  EXPECT_EQ(n.read_response().get("requestId")->as_string(), "busy");
  // Every answered command has been waited for: norvane has no child left, dead or alive.
  EXPECT_EQ(children_of(n.pid()), (std::map<int, char>{}));
  EXPECT_EQ(n.wait(), 0);
}

TEST_F(CommandPosix, WithoutSystemRootOrPwshTheStartFailsClearly) {
  Norvane n(ProcessOptions{.env_set = {"SystemRoot= \t", "PATH=/veltane/no/such/dir"}});
  EXPECT_EQ(error_message(run(n, "exit 0")), "Unable to start command shell pwsh: No such file or directory (os error 2)");
  EXPECT_EQ(n.wait(), 0);
}

}  // namespace
}  // namespace veltane::e2e
