// veltane.command.run as the controlling program sees it: PowerShell is the stand-in of
// tests/fixtures (it runs the command text with /bin/sh), found through SystemRoot.
#include <signal.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "program.hpp"
#include "processes.hpp"
#include "temp_tree.hpp"
#include "support/json/value.hpp"

namespace veltane::e2e {
namespace {
using namespace veltane::testing;

const std::string kSysroot = VELTANE_SYSROOT_DIR;
const std::string kFixtures = VELTANE_FIXTURES_DIR;
// The bytes kept of each stream, 256 * 1024. The flood commands below spell out 262143, 262144 and
// 262145 as text, so they have to change together with this value.
constexpr std::size_t kCap = 262144;
// The UTF-8 form of U+FFFD takes three bytes, so output with replaced bytes can be longer than the
// bytes that were kept.
const std::string kReplacement = "\xEF\xBF\xBD";

// The single quotes keep a path with spaces as one shell word. They hold only as long as the path
// itself has no single quote.
std::string fixture(const std::string& name) { return "'" + kFixtures + "/" + name + "'"; }

ProcessOptions with_stand_in(std::vector<std::string> extra_env = {}) {
  ProcessOptions options;
  options.env_set = {"SystemRoot=" + kSysroot};
  for (auto& e : extra_env) options.env_set.push_back(std::move(e));
  return options;
}

// A copy, so that it may be taken from a temporary response.
json::Value result_of(const json::Value& response) {
  // A missing result is recorded as a failure and a null value is returned. ASSERT_TRUE cannot be
  // used here, since it needs a function that returns void.
  const json::Value* result = response.get("result");
  EXPECT_TRUE(result) << to_compact(response);
  return result ? *result : json::Value();
}

std::string error_message(const json::Value& response) {
  const json::Value* error = response.get("error");
  // Any other shape or error code counts as a failure, and the empty string returned then also
  // fails the caller's comparison with the expected message.
  if (!error || !error->get("code") || error->get("code")->as_string() != "veltane_command_failed") {
    ADD_FAILURE() << "not a veltane_command_failed error: " << to_compact(response);
    return "";
  }
  return error->get("message")->as_string();
}

// Gone, or a zombie that belongs to no one we started (its new parent has not reaped it).
bool process_ended(std::uint64_t pid) { return process_gone_or_zombie(pid); }

// Polls every 10 ms for up to 60 seconds. The condition is evaluated once more after the loop, so
// it must be one that stays true once reached, such as a file that exists or a process that has
// ended.
bool eventually(const auto& condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!condition() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return condition();
}

// The processes whose parent is `pid`, with their state letter.
std::map<int, char> children_of(int pid) {
  std::map<int, char> out;
  std::error_code ec;
  // With the error code passed in, a /proc that cannot be opened gives an empty range instead of
  // an exception.
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    // Process directories in /proc have names made of digits alone; everything else there is
    // skipped.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string after_name = proc_stat_after_name(std::stoull(name));
    // A process may end between the listing and this read, so an entry without text is passed
    // over.
    if (after_name.empty()) continue;
    std::istringstream rest(after_name);
    char state;
    int ppid;
    // After the name come the state letter and then the parent's pid: "Z 41" is recorded as Z when
    // `pid` is 41. Reading from after the name matters because a process name may itself contain
    // spaces.
    if (rest >> state >> ppid && ppid == pid) out[std::stoi(name)] = state;
  }
  return out;
}

// The test directory is both the working directory and the sole allowed root of the commands built
// here. A command can therefore touch a relative name and the test sees it through file_exists(),
// which is how most tests learn that a command is really running.
class Command : public ::testing::Test {
 protected:
  json::Value params(const std::string& command, std::optional<json::Value> timeout = std::nullopt) const {
    json::Object p{{"cwd", dir.path()}, {"allowedRoots", json::Array{dir.path()}}, {"command", command}};
    // The key is left out when no timeout is given, so norvane applies its own default, which the
    // first test expects to be 300 seconds.
    if (timeout) p.set("timeoutSeconds", *timeout);
    return json::Value(std::move(p));
  }
  // Sends one command and waits for its answer (no other request outstanding).
  json::Value run(Norvane& n, const std::string& command, std::optional<json::Value> timeout = std::nullopt) {
    // The counter belongs to the test, giving c1, c2 and so on. The next response is taken as the
    // answer, so another command may be outstanding only if it cannot finish in the meantime.
    const std::string id = "c" + std::to_string(++sent_);
    n.send_request(id, "veltane.command.run", params(command, std::move(timeout)));
    json::Value response = n.read_response();
    // to_compact keeps the quotes of a JSON string, hence the quoted id on the right. A response
    // without an id compares as the empty string and fails.
    EXPECT_EQ(response.get("requestId") ? to_compact(*response.get("requestId")) : "", "\"" + id + "\"");
    return response;
  }
  // Reads `count` responses and files them by requestId; each id must come exactly once.
  std::map<std::string, json::Value> read_by_id(Norvane& n, std::size_t count) {
    std::map<std::string, json::Value> out;
    for (std::size_t i = 0; i < count; ++i) {
      json::Value response = n.read_response();
      const json::Value* id = response.get("requestId");
      if (!id || !id->is_string()) {
        ADD_FAILURE() << "response without a string requestId: " << to_compact(response);
        // A response without a usable id still uses up one of the `count` reads, so the map can
        // come back smaller than `count`.
        continue;
      }
      EXPECT_TRUE(out.emplace(id->as_string(), std::move(response)).second) << "answered twice: " << id->as_string();
    }
    return out;
  }
  // A shell command that waits until `name` exists in the test directory.
  std::string await_file(const std::string& name) const {
    // The trailing separator lets a caller append the rest of the command directly. The loop has
    // no limit of its own: the test must create the file or have the command stopped.
    return "while [ ! -e '" + dir.path() + "/" + name + "' ]; do sleep 0.01; done; ";
  }
  bool file_exists(const std::string& name) const { return std::filesystem::exists(dir.path() + "/" + name); }

  TempTree dir;
  int sent_ = 0;
};

TEST_F(Command, ResultObjectOfACommandThatRan) {
  Norvane n(with_stand_in());
  const json::Value response = run(n, "printf out; printf err >&2");
  ASSERT_TRUE(response.get("ok"));
  EXPECT_TRUE(response.get("ok")->as_bool());
  const json::Value r = result_of(response);
  std::set<std::string> keys;
  for (const auto& [key, value] : r.as_object()) keys.insert(key);
  // Comparing the whole set catches an added key as well as a missing one.
  EXPECT_EQ(keys, (std::set<std::string>{"aborted", "childPid", "cwd", "exitCode", "signal", "stderr", "stderrTruncated",
                                         "stdout", "stdoutTruncated", "timedOut", "timeoutSeconds"}));
  EXPECT_FALSE(r.get("aborted")->as_bool());
  EXPECT_TRUE(r.get("childPid")->is_uint());
  EXPECT_NE(r.get("childPid")->as_uint(), static_cast<std::uint64_t>(n.pid()));
  EXPECT_EQ(r.get("cwd")->as_string(), dir.path());
  EXPECT_EQ(r.get("exitCode")->as_uint(), 0u);
  EXPECT_TRUE(r.get("signal")->is_null());
  EXPECT_EQ(r.get("stdout")->as_string(), "out");
  EXPECT_EQ(r.get("stderr")->as_string(), "err");
  EXPECT_FALSE(r.get("stdoutTruncated")->as_bool());
  EXPECT_FALSE(r.get("stderrTruncated")->as_bool());
  EXPECT_FALSE(r.get("timedOut")->as_bool());
  // The default must be reported as a floating-point number, not as the integer 300.
  EXPECT_TRUE(r.get("timeoutSeconds")->is_float());
  EXPECT_EQ(r.get("timeoutSeconds")->as_float(), 300.0);
  EXPECT_EQ(n.wait(), 0);
}

TEST_F(Command, ExitCodesAsSignedThirtyTwoBitWithSignalsAsOneHundredTwentyEightPlusN) {
  Norvane n(with_stand_in());
  // $$ is the shell's own pid, so the shell itself dies of the signal. The expected codes are 143
  // for TERM, 137 for KILL and 130 for INT.
  const std::pair<std::string, std::int64_t> cases[] = {
      {"exit 0", 0}, {"exit 3", 3}, {"kill -TERM $$", 128 + 15}, {"kill -KILL $$", 128 + 9}, {"kill -INT $$", 128 + 2},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    n.send_request("e" + std::to_string(i), "veltane.command.run", params(cases[i].first));
  }
  // All five commands were sent without waiting, so their answers may come in any order and are
  // matched by id.
  auto answers = read_by_id(n, std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const json::Value r = result_of(answers["e" + std::to_string(i)]);
    EXPECT_EQ(r.get("exitCode")->as_uint(), static_cast<std::uint64_t>(cases[i].second)) << cases[i].first;
    EXPECT_FALSE(r.get("timedOut")->as_bool());
    EXPECT_FALSE(r.get("aborted")->as_bool());
  }
  EXPECT_EQ(n.wait(), 0);
}

TEST_F(Command, CommandTextEnvironmentAndWorkingDirectoryReachTheShell) {
  Norvane n(with_stand_in({"VELTANE_E2E_MARK=marked value"}));
  // The doubled space, the quotes and the newline would each change the output if the text were
  // split or rejoined on its way. pwd -P prints the path with symbolic links resolved, so the test
  // directory's path must already be in that form.
  const std::string text = "printf '%s|' 'two  spaces' \"dq\" \"$VELTANE_E2E_MARK\"\nprintf '%s' \"$(pwd -P)\"";
  EXPECT_EQ(result_of(run(n, text)).get("stdout")->as_string(), "two  spaces|dq|marked value|" + dir.path());
  // An empty command still arrives as its own (empty) argument.
  const json::Value empty = result_of(run(n, ""));
  EXPECT_EQ(empty.get("exitCode")->as_uint(), 0u);
  EXPECT_EQ(empty.get("stderr")->as_string(), "");
  EXPECT_EQ(n.wait(), 0);
}

TEST_F(Command, OutputKeptUpToTheCapPerStream) {
  Norvane n(with_stand_in());
  // `out` and `err` are the byte counts expected back, not the counts written. Writing 262144
  // bytes fills the cap exactly and is not truncated; 262145 gives back the same 262144 bytes with
  // the flag set.
  const struct {
    std::string command;
    std::size_t out;
    bool out_truncated;
    std::size_t err;
    bool err_truncated;
  } cases[] = {
      {fixture("flood") + " 262144", kCap, false, 0, false},
      {fixture("flood") + " 262145", kCap, true, 0, false},
      {fixture("flood") + " 262144 >&2", 0, false, kCap, false},
      {fixture("flood") + " 262145 >&2", 0, false, kCap, true},
      // Far beyond the cap on both streams at once: the rest is drained, not left to block.
      {fixture("flood") + " 5000000 & " + fixture("flood") + " 5000000 >&2; wait", kCap, true, kCap, true},
  };
  for (const auto& c : cases) {
    const json::Value r = result_of(run(n, c.command));
    EXPECT_EQ(r.get("stdout")->as_string(), std::string(c.out, 'x')) << c.command;
    EXPECT_EQ(r.get("stdoutTruncated")->as_bool(), c.out_truncated) << c.command;
    EXPECT_EQ(r.get("stderr")->as_string(), std::string(c.err, 'x')) << c.command;
    EXPECT_EQ(r.get("stderrTruncated")->as_bool(), c.err_truncated) << c.command;
    EXPECT_EQ(r.get("exitCode")->as_uint(), 0u);
  }
  EXPECT_EQ(n.wait(), 0);
}

TEST_F(Command, BytesThatAreNotUtf8ComeBackAsReplacementCharacters) {
  Norvane n(with_stand_in());
  // printf turns \377 into the byte FF, which is never valid in UTF-8, and \303 into C3, which
  // opens a two-byte character that never gets its second byte. Each becomes one replacement
  // character.
  EXPECT_EQ(result_of(run(n, "printf 'a\\377b\\303'")).get("stdout")->as_string(), "a" + kReplacement + "b" + kReplacement);
  // A two-byte character cut by the cap: its first byte is kept and shown as U+FFFD.
  const json::Value cut = result_of(run(n, fixture("flood") + " 262143 97; printf '\\303\\251'"));
  // 262143 letters leave room for one more byte. C3 takes it as byte 262144 and A9, the 262145th,
  // is dropped, which is why the stream also counts as truncated.
  EXPECT_EQ(cut.get("stdout")->as_string(), std::string(kCap - 1, 'a') + kReplacement);
  EXPECT_TRUE(cut.get("stdoutTruncated")->as_bool());
  EXPECT_EQ(n.wait(), 0);
}

TEST_F(Command, TimeoutStopsTheTree) {
  Norvane n(with_stand_in());
  const json::Value r = result_of(run(n, "sleep 60", json::Value(0.3)));
  EXPECT_TRUE(r.get("timedOut")->as_bool());
  EXPECT_FALSE(r.get("aborted")->as_bool());
  // sleep does not resist the soft stop, so the code is that of SIGTERM, 143, and no forced stop
  // shows.
  EXPECT_EQ(r.get("exitCode")->as_uint(), 128u + 15);
  EXPECT_EQ(r.get("timeoutSeconds")->as_float(), 0.3);
  EXPECT_EQ(n.wait(), 0);
}

TEST_F(Command, TimeoutForcesAProcessThatIgnoresTheSoftStop) {
  Norvane n(with_stand_in());
  // exec puts the fixture in the shell's place, so the exit code is the fixture's own: SIGTERM is
  // ignored and SIGKILL ends it, giving 137.
  const json::Value r = result_of(run(n, "exec " + fixture("ignore-sigterm"), json::Value(1)));
  EXPECT_TRUE(r.get("timedOut")->as_bool());
  EXPECT_EQ(r.get("exitCode")->as_uint(), 128u + 9);
  EXPECT_EQ(r.get("stdout")->as_string(), "ignoring SIGTERM\n");
  EXPECT_EQ(n.wait(), 0);
}

TEST_F(Command, StoppedCommandAlsoEndsADescendantThatOutlivesItsShell) {
  // The shell dies of the soft stop; the descendant ignores it and keeps the pipes open, and
  // the forced stop of the tree ends it too, so the answer does not wait for it.
  Norvane n(with_stand_in());
  // Without exec the shell stays on as the parent, and the echo after the fixture gives it a
  // reason to. The code reported is thus the shell's 143, not the 137 of the descendant, and the
  // missing "unreachable" shows that the shell did not carry on.
  const json::Value r = result_of(run(n, fixture("ignore-sigterm") + "; echo unreachable", json::Value(1)));
  EXPECT_TRUE(r.get("timedOut")->as_bool());
  EXPECT_EQ(r.get("exitCode")->as_uint(), 128u + 15);
  EXPECT_EQ(r.get("stdout")->as_string(), "ignoring SIGTERM\n");
  EXPECT_EQ(n.wait(), 0);
}

TEST_F(Command, ShutdownStopsRunningCommandsAndTheirAnswersFollowItsOwn) {
  Norvane n(with_stand_in());
  n.send_request("slow", "veltane.command.run", params("touch slow-started; exec sleep 60"));
  const std::string marker = dir.path() + "/stubborn-ready";
  n.send_request("stubborn", "veltane.command.run", params("exec " + fixture("ignore-sigterm") + " '" + marker + "'"));
  // Both commands must be under way before the shutdown. A fixture stopped before it ignores
  // SIGTERM would end with 143 instead of the expected 137.
  ASSERT_TRUE(eventually([&] { return file_exists("slow-started") && file_exists("stubborn-ready"); }));

  n.send_request("bye", "shutdown");
  const json::Value first = n.read_response();
  // Comparing the full text fixes the shape of the shutdown answer, and reading it first proves
  // that it precedes those of the two commands, which may then come in either order.
  EXPECT_EQ(to_compact(first), R"({"ok":true,"protocolVersion":1,"requestId":"bye","result":{"status":"shutting_down"}})");
  auto answers = read_by_id(n, 2);
  const json::Value slow = result_of(answers["slow"]);
  const json::Value stubborn = result_of(answers["stubborn"]);
  EXPECT_TRUE(slow.get("aborted")->as_bool());
  EXPECT_FALSE(slow.get("timedOut")->as_bool());
  EXPECT_EQ(slow.get("exitCode")->as_uint(), 128u + 15);
  EXPECT_TRUE(stubborn.get("aborted")->as_bool());
  EXPECT_EQ(stubborn.get("exitCode")->as_uint(), 128u + 9);
  EXPECT_EQ(n.wait(), 0);
  // Nothing may follow the three answers, so no command is answered a second time on the way out.
  EXPECT_EQ(n.remaining_stdout(), "");
  EXPECT_TRUE(process_ended(slow.get("childPid")->as_uint()));
  EXPECT_TRUE(process_ended(stubborn.get("childPid")->as_uint()));
}

TEST_F(Command, EndOfInputStopsRunningCommandsAndExitsCleanly) {
  Norvane n(with_stand_in());
  n.send_request("one", "veltane.command.run", params("touch one; exec sleep 60"));
  // This shell is not replaced by exec and has a second sleep to go on to, so ending just the
  // running sleep would not finish the command.
  n.send_request("two", "veltane.command.run", params("touch two; sleep 60; sleep 60"));
  ASSERT_TRUE(eventually([&] { return file_exists("one") && file_exists("two"); }));
  // Closing the input has no answer of its own, so exactly the two command answers are read next.
  n.close_stdin();
  auto answers = read_by_id(n, 2);
  for (const char* id : {"one", "two"}) {
    const json::Value r = result_of(answers[id]);
    EXPECT_TRUE(r.get("aborted")->as_bool()) << id;
    EXPECT_FALSE(r.get("timedOut")->as_bool()) << id;
  }
  EXPECT_EQ(n.wait(), 0);
  EXPECT_EQ(n.stderr_text(), "");
}

TEST_F(Command, ATerminationSignalIsTheEndOfInput) {
  for (const int signo : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(signo);
    // The directory is shared by all rounds of the loop. With one fixed name, the file of an
    // earlier round would end the wait before this round's command had started.
    const std::string started = "started-" + std::to_string(signo);
    Norvane n(with_stand_in());
    n.send_request("slow", "veltane.command.run", params("touch " + started + "; exec sleep 60"));
    ASSERT_TRUE(eventually([&] { return file_exists(started); }));
    // The signal goes to norvane's pid alone, so the command ends because norvane stops it.
    ASSERT_EQ(::kill(n.pid(), signo), 0);
    const json::Value r = result_of(n.read_response());
    EXPECT_TRUE(r.get("aborted")->as_bool());
    // A single signal leads to a normal exit with 0, unlike the second signal in the next test.
    EXPECT_EQ(n.wait(), 0);
    EXPECT_EQ(n.stderr_text(), "");
    EXPECT_TRUE(process_ended(r.get("childPid")->as_uint()));
  }
}

TEST_F(Command, ASecondTerminationSignalEndsTheStopAtOnce) {
  Norvane n(with_stand_in());
  const std::string marker = dir.path() + "/stubborn-ready";
  // The stubborn command holds the orderly stop for its 500 ms before the forced end.
  n.send_request("stubborn", "veltane.command.run",
                 params("echo $$ > stubborn-pid; exec " + fixture("ignore-sigterm") + " '" + marker + "'"));
  // Once the marker exists the fixture ignores SIGTERM, so the first signal alone cannot bring the
  // stop to a quick end.
  ASSERT_TRUE(eventually([&] { return file_exists("stubborn-ready"); }));
  // Two different signals, so that they cannot merge into one pending signal.
  ASSERT_EQ(::kill(n.pid(), SIGTERM), 0);
  ASSERT_EQ(::kill(n.pid(), SIGINT), 0);
  const int status = n.wait();
  // Which of the two signals is taken second is not fixed, so both 143 for SIGTERM and 130 for
  // SIGINT are accepted.
  EXPECT_TRUE(status == 128 + SIGTERM || status == 128 + SIGINT) << status;
  // Ended at once means the stubborn command was left running: end it here.
  ::kill(static_cast<pid_t>(std::stol(dir.read("stubborn-pid"))), SIGKILL);
}

TEST_F(Command, AnswerWaitsForAGrandchildHoldingThePipes) {
  Norvane n(with_stand_in());
  const json::Value r = result_of(run(n, "exec " + fixture("grandchild-holder") + " 300"));
  // The grandchild's lines are part of the output although the parent is the process norvane
  // started, so the answer was held until the grandchild had written them.
  EXPECT_EQ(r.get("stdout")->as_string(), "parent out\ngrandchild out\n");
  EXPECT_EQ(r.get("stderr")->as_string(), "grandchild err\n");
  EXPECT_EQ(r.get("exitCode")->as_uint(), 0u);
  EXPECT_EQ(n.wait(), 0);
}

TEST_F(Command, ShutdownIsNotHeldUpByALeftoverProcessHoldingThePipes) {
  Norvane n(with_stand_in());
  // The shell exits at once; the background sleep keeps both pipes open far longer than the
  // harness waits for an answer.
  n.send_request("left", "veltane.command.run",
                 params("sleep 600 & echo started; echo $$ > shell-pid.tmp; mv shell-pid.tmp shell-pid"));
  // The shell writes its pid to a temporary name and renames it, so shell-pid can never be seen
  // while still empty.
  ASSERT_TRUE(eventually([&] { return file_exists("shell-pid"); }));
  // The shell must have exited before the stop, or the stop would end it with SIGTERM.
  const std::uint64_t shell = std::stoull(dir.read("shell-pid"));
  // A zombie counts as ended here, so this does not depend on when the shell is reaped.
  ASSERT_TRUE(eventually([&] { return process_ended(shell); }));
  n.send_request("bye", "shutdown");
  EXPECT_EQ(n.read_response().get("requestId")->as_string(), "bye");
  const json::Value r = result_of(n.read_response());
  // The shell had already finished with 0, yet the answer was still waiting on the pipes, so the
  // command is reported as aborted while keeping the shell's exit code and the output read so far.
  EXPECT_TRUE(r.get("aborted")->as_bool());
  EXPECT_EQ(r.get("exitCode")->as_uint(), 0u);
  EXPECT_EQ(r.get("stdout")->as_string(), "started\n");
  EXPECT_EQ(n.wait(), 0);
}

TEST_F(Command, AnswersComeWhenCommandsFinishNotInRequestOrder) {
  Norvane n(with_stand_in());
  n.send_request("waiting", "veltane.command.run", params(await_file("go") + "printf done"));
  n.send_request("h", "health");
  // "waiting" cannot finish before "go" exists, and that file is written only after this answer is
  // read, so the order checked here does not depend on timing.
  EXPECT_EQ(n.read_response().get("requestId")->as_string(), "h");
  dir.write("go", "");
  const json::Value waiting = n.read_response();
  EXPECT_EQ(waiting.get("requestId")->as_string(), "waiting");
  EXPECT_EQ(result_of(waiting).get("stdout")->as_string(), "done");
  EXPECT_EQ(n.wait(), 0);
}

TEST_F(Command, FiftyCommandsAtOnceEachAnsweredOnceWithItsOwnOutput) {
  Norvane n(with_stand_in());
  constexpr int kCount = 50;
  // Every command waits for the same file, so all fifty run at the same time.
  for (int i = 0; i < kCount; ++i) {
    const std::string id = std::to_string(i);
    // Each command differs in both streams and in its exit code, so mixed-up answers show: number
    // 13 prints out-13 and err-13 and exits with 6.
    n.send_request("m" + id, "veltane.command.run",
                   params(await_file("go") + "printf out-" + id + "; printf err-" + id + " >&2; exit " + std::to_string(i % 7)));
  }
  dir.write("go", "");
  auto answers = read_by_id(n, kCount);
  // Indexing the map below would quietly insert a null value for a missing id, so the count is
  // settled first.
  ASSERT_EQ(answers.size(), static_cast<std::size_t>(kCount));
  for (int i = 0; i < kCount; ++i) {
    const std::string id = std::to_string(i);
    const json::Value r = result_of(answers["m" + id]);
    EXPECT_EQ(r.get("stdout")->as_string(), "out-" + id);
    EXPECT_EQ(r.get("stderr")->as_string(), "err-" + id);
    EXPECT_EQ(r.get("exitCode")->as_uint(), static_cast<std::uint64_t>(i % 7));
  }
  EXPECT_EQ(n.wait(), 0);
}

TEST_F(Command, ChildrenGetOnlyTheirStandardStreamsAndNoZombieStays) {
  Norvane n(with_stand_in());
  // Another command holds pipes of its own while the lister runs.
  n.send_request("busy", "veltane.command.run", params("touch busy; " + await_file("go")));
  // "busy" must already be running, so that norvane holds its pipes when the lister starts. A
  // descriptor passed on by mistake would appear after the 2.
  ASSERT_TRUE(eventually([&] { return file_exists("busy"); }));
  EXPECT_EQ(result_of(run(n, "exec " + fixture("fd-lister"))).get("stdout")->as_string(), "0 1 2\n");
  // Together with the commands around it, this covers children that exit normally, are stopped by
  // the timeout or die of a signal; each kind must be reaped.
  EXPECT_TRUE(result_of(run(n, "sleep 60", json::Value(0.2))).get("timedOut")->as_bool());
  EXPECT_EQ(result_of(run(n, "kill -KILL $$")).get("exitCode")->as_uint(), 128u + 9);
  dir.write("go", "");
  // The answer to "busy" has to be read before the children are counted, or its shell could still
  // be alive.
  EXPECT_EQ(n.read_response().get("requestId")->as_string(), "busy");
  // Every answered command has been waited for: norvane has no child left, dead or alive.
  EXPECT_EQ(children_of(n.pid()), (std::map<int, char>{}));
  EXPECT_EQ(n.wait(), 0);
}

TEST_F(Command, WorkingDirectoryMustExistInsideTheRoots) {
  Norvane n(with_stand_in());
  // Two sibling directories, of which only `inside` is passed as an allowed root.
  const std::string inside = dir.mkdir("inside");
  const std::string outside = dir.mkdir("outside");
  const auto request = [&](const std::string& cwd) {
    return json::Value(json::Object{{"cwd", cwd}, {"allowedRoots", json::Array{inside}}, {"command", "exit 0"}});
  };
  n.send_request("missing", "veltane.command.run", request(inside + "/missing"));
  EXPECT_EQ(error_message(n.read_response()), "Path does not exist or cannot be resolved safely: .");
  n.send_request("blank", "veltane.command.run", request(" "));
  // A single space is not an empty string, so it gets past the parameter check and fails only when
  // the path is resolved.
  EXPECT_EQ(error_message(n.read_response()), "Path does not exist or cannot be resolved safely: .");
  n.send_request("outside", "veltane.command.run", request(outside));
  // This directory exists, so the refusal comes from the check against the roots, and the message
  // gives its full path.
  EXPECT_EQ(error_message(n.read_response()), "Path escapes allowed roots through a symbolic link: " + outside);
  EXPECT_EQ(n.wait(), 0);
}

TEST_F(Command, EveryParameterRuleAndItsMessage) {
  Norvane n(with_stand_in());
  const std::string root = dir.path();
  // Starts from valid params and replaces one key, so each case breaks one rule and its message
  // can be tied to that key.
  const auto with = [&](const std::string& key, const json::Value& value) {
    json::Object p{{"cwd", root}, {"allowedRoots", json::Array{root}}, {"command", "exit 0"}};
    p.set(key, value);
    return std::optional<json::Value>(json::Value(std::move(p)));
  };
  const auto without = [&](const std::string& key) {
    json::Object p{{"cwd", root}, {"allowedRoots", json::Array{root}}, {"command", "exit 0"}};
    p.erase(key);
    return std::optional<json::Value>(json::Value(std::move(p)));
  };
  const std::string timeout_message = "timeoutSeconds must be greater than 0 and at most 3600.";
  // The first member is empty when the request carries no params at all, which is a different case
  // from params that are JSON null. Both must give the same message.
  const std::vector<std::pair<std::optional<json::Value>, std::string>> cases = {
      {std::nullopt, "veltane.command.run params must be an object."},
      {json::Value(nullptr), "veltane.command.run params must be an object."},
      {json::Value(json::Array{}), "veltane.command.run params must be an object."},
      {without("cwd"), "cwd must be a non-empty string."},
      {with("cwd", ""), "cwd must be a non-empty string."},
      {with("cwd", 5), "cwd must be a non-empty string."},
      // cwd is checked before allowedRoots.
      {json::Value(json::Object{{"cwd", ""}, {"allowedRoots", json::Array{}}}), "cwd must be a non-empty string."},
      {without("allowedRoots"), "allowedRoots must be a non-empty array of strings."},
      {with("allowedRoots", json::Array{}), "allowedRoots must be a non-empty array of strings."},
      {with("allowedRoots", root), "allowedRoots must be a non-empty array of strings."},
      {with("allowedRoots", json::Array{root, ""}), "allowedRoots must contain only non-empty strings."},
      {with("allowedRoots", json::Array{1}), "allowedRoots must contain only non-empty strings."},
      {without("command"), "command must be a string."},
      {with("command", nullptr), "command must be a string."},
      {with("command", json::Array{"exit 0"}), "command must be a string."},
      {with("timeoutSeconds", 0), timeout_message},
      {with("timeoutSeconds", 0.0), timeout_message},
      {with("timeoutSeconds", -1), timeout_message},
      {with("timeoutSeconds", 3600.5), timeout_message},
      {with("timeoutSeconds", 3601), timeout_message},
      {with("timeoutSeconds", nullptr), timeout_message},
      {with("timeoutSeconds", "300"), timeout_message},
      {with("timeoutSeconds", true), timeout_message},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // One request is outstanding at a time, so the next response belongs to case i and no lookup
    // by id is needed.
    n.send_request("p" + std::to_string(i), "veltane.command.run", cases[i].first);
    const json::Value response = n.read_response();
    EXPECT_EQ(error_message(response), cases[i].second)
        << (cases[i].first ? to_compact(*cases[i].first) : std::string("(no params)"));
  }
  // The edges that pass, each reported as a floating-point number.
  const std::pair<json::Value, double> accepted[] = {{json::Value(3600), 3600.0}, {json::Value(0.5), 0.5}, {json::Value(5), 5.0}};
  for (const auto& [value, reported] : accepted) {
    n.send_request("ok", "veltane.command.run", with("timeoutSeconds", value));
    const json::Value r = result_of(n.read_response());
    EXPECT_TRUE(r.get("timeoutSeconds")->is_float());
    EXPECT_EQ(r.get("timeoutSeconds")->as_float(), reported);
  }
  EXPECT_EQ(n.wait(), 0);
}

TEST_F(Command, WithoutSystemRootOrPwshTheStartFailsClearly) {
  // with_stand_in() is not used because it would supply a working SystemRoot. Here SystemRoot is
  // only whitespace, and PATH names a directory meant not to exist, so looking for pwsh there
  // fails too.
  Norvane n(ProcessOptions{.env_set = {"SystemRoot= \t", "PATH=/veltane/no/such/dir"}});
  // A shell that cannot be started is answered with an error instead of a result, and norvane
  // still exits with 0 afterwards.
  EXPECT_EQ(error_message(run(n, "exit 0")), "Unable to start command shell pwsh: No such file or directory (os error 2)");
  EXPECT_EQ(n.wait(), 0);
}

}  // namespace
}  // namespace veltane::e2e
