// Provider runs whose leftovers escape the process group: a descendant in a session of its own,
// a daemon whose middle parent has exited, and leftovers that hold the provider's streams after
// it exited. The deadline ends them all, or, for one that even dropped the tree's mark, stops
// waiting for the streams it holds. The providers are /bin/sh scripts.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "norvane/veltane_capability_providers/transport.hpp"
#include "eventually.hpp"
#include "processes.hpp"
#include "support/json/writer.hpp"
#include "support/os/stdio.hpp"
#include "temp_tree.hpp"

namespace veltane::providers {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kProtocol = "test-protocol/v1";
constexpr std::string_view kRequestId = "req-1";
constexpr ProviderInvocationLimits kShortDeadline{
    .request_bytes = 1048576,
    .stdout_bytes = 4096,
    .stderr_bytes = 1024,
    .timeout = std::chrono::milliseconds(300),
};
// A generous bound on an answer that must not wait for a leftover; the leftovers themselves
// live far longer.
constexpr auto kAnswerBound = 30s;

// A leftover's streams when it holds only the provider's standard input, which the script
// keeps on descriptor 3 first (a background job's input is the null device before its own
// redirections apply).
const std::string kKeepStdin = "exec 3<&0; ";
const std::string kStdinOnly = "<&3 3<&- >/dev/null 2>&1";

// The valid answer a script prints.
const std::string kAnswer = R"({"protocol":"test-protocol/v1","requestId":"req-1","ok":true})";

class ProviderLeftovers : public ::testing::Test {
 protected:
  // As in norvane: the writer's broken pipe is an error value.
  void SetUp() override { os::ignore_broken_pipe_signal(); }
  // Starts, in the background, a process that notes its id and writes the marker after three
  // seconds, in a session of its own; `prefix` runs it (env -u, say).
  std::string late_writer(const std::string& prefix = "") const {
    return prefix + "setsid sh -c 'echo $$ >> " + dir.path("pids") + "; sleep 3; echo still-running >> " +
           dir.path("marker") + "' ";
  }
  // A session leader and a daemon whose middle parent exits at once, both writing late, with
  // the streams that `redirect` gives them (a background job's input is the null device
  // unless it is redirected).
  std::string leftovers(const std::string& redirect = "") const {
    return late_writer() + redirect + " & (" + late_writer() + redirect + " &); while [ $(wc -l < " +
           dir.path("pids") + " 2>/dev/null || echo 0) -lt 2 ]; do sleep 0.01; done; ";
  }
  std::string request_line(std::size_t padding = 0) const {
    json::Object request{{"method", "tool.run"},
                         {"params", json::Object{{"pad", std::string(padding, 'x')}}},
                         {"protocol", kProtocol},
                         {"requestId", kRequestId}};
    return json::to_compact(json::Value(std::move(request))) + "\n";
  }
  std::expected<json::Value, ProviderError> run(const std::string& script, std::string line) {
    ProviderLaunch launch{"demo", "/bin/sh", {"-c", script}, dir.root(), std::string(kProtocol)};
    return run_provider_process(launch, kRequestId, std::move(line), kShortDeadline);
  }
  // Runs on a thread of its own, so that an answer held by a leftover fails the test rather
  // than hanging it; the leftovers are then ended here.
  std::expected<json::Value, ProviderError> run_bounded(const std::string& script, std::string line) {
    auto answer = std::async(std::launch::async, [&] { return run(script, std::move(line)); });
    if (answer.wait_for(kAnswerBound) != std::future_status::ready) {
      ADD_FAILURE() << "the answer waited for a leftover";
      kill_noted(SIGKILL);
    }
    return answer.get();
  }
  std::vector<int> noted_pids() const {
    std::vector<int> pids;
    std::ifstream in(dir.path("pids"));
    for (int pid = 0; in >> pid;) pids.push_back(pid);
    return pids;
  }
  void kill_noted(int signo) const {
    for (const int pid : noted_pids()) ::kill(pid, signo);
  }
  // Every noted leftover is gone, and none writes its marker after its delay.
  void expect_no_leftovers(std::size_t expected) const {
    const std::vector<int> pids = noted_pids();
    EXPECT_EQ(pids.size(), expected);
    // A forced end takes a moment to arrive; one that never came lets the marker appear.
    for (const int pid : pids) {
      EXPECT_TRUE(testing::eventually([&] { return testing::process_gone_or_zombie(static_cast<std::uint64_t>(pid)); }))
          << pid;
    }
    std::this_thread::sleep_for(3500ms);
    EXPECT_FALSE(std::filesystem::exists(dir.path("marker"))) << dir.read("marker");
  }
  static std::size_t open_descriptors() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
    return count;
  }
  static void expect_timeout(const std::expected<json::Value, ProviderError>& outcome) {
    ASSERT_FALSE(outcome) << json::to_compact(*outcome);
    EXPECT_EQ(outcome.error().code, "capability_provider_timeout") << outcome.error().message;
  }

  testing::TempTree dir;
};

TEST_F(ProviderLeftovers, TheDeadlineEndsLeftoversOutsideTheGroup) {
  expect_timeout(run_bounded(leftovers() + "sleep 60", request_line()));
  expect_no_leftovers(2);
}

// The provider answered and exited; what it left holds its standard output, or its standard
// input with a request larger than a pipe unread. Either is ended at the deadline.
TEST_F(ProviderLeftovers, AnExitedProviderIsAnsweredAtTheDeadlineWhateverItLeftHolding) {
  struct Case {
    const char* what;
    std::string script;
    std::size_t padding;
  };
  const std::vector<Case> cases = {
      {"stdout held", "printf '%s' '" + kAnswer + "'; " + leftovers() + "exit 0", 0},
      {"stdin held with a large request unread", kKeepStdin + leftovers(kStdinOnly) + "exit 0", 1 << 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(dir.path("pids"));
    expect_timeout(run_bounded(c.script, request_line(c.padding)));
    expect_no_leftovers(2);
  }
}

// A leftover that dropped the tree's mark and left the group cannot be found; the answer still
// comes a short grace after the deadline's stop, without waiting for the streams it holds.
TEST_F(ProviderLeftovers, StreamsHeldByAnUnreachableLeftoverAreNotWaitedFor) {
  const std::string unreachable = "env -u VELTANE_PROCESS_TREE setsid sh -c 'echo $$ >> " + dir.path("pids") +
                                  "; exec sleep 3600' ";
  const std::string noted = "while [ ! -s " + dir.path("pids") + " ]; do sleep 0.01; done; ";
  struct Case {
    const char* what;
    std::string script;
    std::size_t padding;
  };
  const std::vector<Case> cases = {
      {"stdout held", "printf '%s' '" + kAnswer + "'; " + unreachable + "& " + noted + "exit 0", 0},
      {"stdin held with a large request unread",
       kKeepStdin + unreachable + kStdinOnly + " & " + noted + "exit 0", 1 << 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(dir.path("pids"));
    const std::size_t open_before = open_descriptors();
    expect_timeout(run_bounded(c.script, request_line(c.padding)));
    EXPECT_EQ(noted_pids().size(), 1U);
    // The ends of the pipes the leftover still holds are closed here all the same.
    EXPECT_TRUE(testing::eventually([&] { return open_descriptors() <= open_before; }));
    kill_noted(SIGKILL);
  }
}

}  // namespace
}  // namespace veltane::providers
