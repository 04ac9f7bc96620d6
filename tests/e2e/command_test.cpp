// veltane.command.run as the controlling program sees it: PowerShell is the stand-in of
// tests/fixtures, found through SystemRoot; it runs the command text with /bin/sh on POSIX and
// with cmd.exe on Windows. The few texts that differ between those shells come from
// command_support.hpp; what the product does with the command is the same on both.
#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <set>
#include <string>
#include <vector>

#include "command_support.hpp"
#include "program.hpp"
#include "support/json/value.hpp"
#include "support/os/path.hpp"
#include "system_text.hpp"

namespace veltane::e2e {
namespace {
using namespace veltane::testing;

// The bytes kept of each stream, 256 * 1024. The flood commands below spell out 262143, 262144 and
// 262145 as text, so they have to change together with this value.
constexpr std::size_t kCap = 262144;
// The UTF-8 form of U+FFFD takes three bytes, so output with replaced bytes can be longer than the
// bytes that were kept.
const std::string kReplacement = "\xEF\xBF\xBD";

using Command = CommandFixture;

// The exit code as the signed number it is.
std::int64_t exit_code_of(const json::Value& result) {
  const json::Value* code = result.get("exitCode");
  if (!code || !(code->is_uint() || code->is_int())) {
    ADD_FAILURE() << "no integer exitCode: " << to_compact(result);
    return -999;
  }
  return code->is_uint() ? static_cast<std::int64_t>(code->as_uint()) : code->as_int();
}

// The byte values, each written by the flood fixture, one after the other.
std::string write_bytes(std::initializer_list<int> bytes) {
  std::string text;
  for (const int byte : bytes) {
    const std::string one = shell::fixture("flood") + " 1 " + std::to_string(byte);
    text = text.empty() ? one : shell::then(text, one);
  }
  return text;
}

TEST_F(Command, ResultObjectOfACommandThatRan) {
  Norvane n(with_stand_in());
  const json::Value response = run(n, shell::then("echo out", shell::to_stderr("echo err")));
  ASSERT_TRUE(response.get("ok"));
  EXPECT_TRUE(response.get("ok")->as_bool());
  const json::Value r = result_of(response);
  std::set<std::string> keys;
  for (const auto& [key, value] : r.as_object()) keys.insert(key);
  EXPECT_EQ(keys, (std::set<std::string>{"aborted", "childPid", "cwd", "exitCode", "signal", "stderr", "stderrTruncated",
                                         "stdout", "stdoutTruncated", "timedOut", "timeoutSeconds"}));
  EXPECT_FALSE(r.get("aborted")->as_bool());
  EXPECT_TRUE(r.get("childPid")->is_uint());
  EXPECT_NE(r.get("childPid")->as_uint(), static_cast<std::uint64_t>(n.pid()));
  EXPECT_EQ(r.get("cwd")->as_string(), dir.path());
  EXPECT_EQ(r.get("exitCode")->as_uint(), 0u);
  EXPECT_TRUE(r.get("signal")->is_null());
  EXPECT_EQ(r.get("stdout")->as_string(), "out" + shell::kNewline);
  EXPECT_EQ(r.get("stderr")->as_string(), "err" + shell::kNewline);
  EXPECT_FALSE(r.get("stdoutTruncated")->as_bool());
  EXPECT_FALSE(r.get("stderrTruncated")->as_bool());
  EXPECT_FALSE(r.get("timedOut")->as_bool());
  EXPECT_TRUE(r.get("timeoutSeconds")->is_float());
  EXPECT_EQ(r.get("timeoutSeconds")->as_float(), 300.0);
  EXPECT_EQ(n.wait(), 0);
}

TEST_F(Command, ExitCodesAsSignedThirtyTwoBit) {
  Norvane n(with_stand_in());
  std::vector<std::pair<std::string, std::int64_t>> cases = {{"exit 0", 0}, {"exit 3", 3}, {"exit 255", 255}};
  if (kWindows) {
    // Only Windows has exit codes beyond a byte; the code's 32 bits are read as signed.
    cases.insert(cases.end(), {{"exit 256", 256}, {"exit -1", -1}, {"exit 2147483647", 2147483647},
                               {"exit -2147483648", -2147483647 - 1}});
  }
  // All at once: each answer carries its own code.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    n.send_request("e" + std::to_string(i), "veltane.command.run", params(cases[i].first));
  }
  auto answers = read_by_id(n, cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const json::Value r = result_of(answers["e" + std::to_string(i)]);
    EXPECT_EQ(exit_code_of(r), cases[i].second) << cases[i].first;
    EXPECT_FALSE(r.get("timedOut")->as_bool());
    EXPECT_FALSE(r.get("aborted")->as_bool());
  }
  EXPECT_EQ(n.wait(), 0);
}

TEST_F(Command, CommandTextEnvironmentAndWorkingDirectoryReachTheShell) {
  Norvane n(with_stand_in({"VELTANE_E2E_MARK=marked value"}));
  // Spaces, quotation marks, a backslash before a closing quotation mark and, on POSIX, a
  // second line: the text reaches the shell as one argument, unchanged.
  const std::string text =
      kWindows ? "echo two  spaces^|\"dq\"^|\"tail\\\"^|%VELTANE_E2E_MARK%^|%CD%"
               : "printf '%s|' 'two  spaces' '\"dq\"' '\"tail\\\"' \"$VELTANE_E2E_MARK\"\nprintf '%s\\n' \"$(pwd -P)\"";
  EXPECT_EQ(result_of(run(n, text)).get("stdout")->as_string(),
            "two  spaces|\"dq\"|\"tail\\\"|marked value|" + dir.path() + shell::kNewline);
  // An empty command still arrives as its own (empty) argument.
  const json::Value empty = result_of(run(n, ""));
  EXPECT_EQ(empty.get("exitCode")->as_uint(), 0u);
  EXPECT_EQ(empty.get("stderr")->as_string(), "");
  EXPECT_EQ(n.wait(), 0);
}

TEST_F(Command, OutputKeptUpToTheCapPerStream) {
  Norvane n(with_stand_in());
  const std::string flood = shell::fixture("flood");
  const struct {
    std::string command;
    std::size_t out;
    bool out_truncated;
    std::size_t err;
    bool err_truncated;
  } cases[] = {
      {flood + " 262144", kCap, false, 0, false},
      {flood + " 262145", kCap, true, 0, false},
      {shell::to_stderr(flood + " 262144"), 0, false, kCap, false},
      {shell::to_stderr(flood + " 262145"), 0, false, kCap, true},
      // Far beyond the cap on both streams (at once where the shell has background jobs): the
      // rest is drained, not left to block.
      {kWindows ? shell::then(flood + " 5000000", shell::to_stderr(flood + " 5000000"))
                : flood + " 5000000 & " + shell::to_stderr(flood + " 5000000") + "; wait",
       kCap, true, kCap, true},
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
  EXPECT_EQ(result_of(run(n, write_bytes({'a', 0xFF, 'b', 0xC3}))).get("stdout")->as_string(),
            "a" + kReplacement + "b" + kReplacement);
  // A two-byte character cut by the cap: its first byte is kept and shown as U+FFFD.
  const json::Value cut = result_of(run(n, shell::then(shell::fixture("flood") + " 262143 97", write_bytes({0xC3, 0xA9}))));
  EXPECT_EQ(cut.get("stdout")->as_string(), std::string(kCap - 1, 'a') + kReplacement);
  EXPECT_TRUE(cut.get("stdoutTruncated")->as_bool());
  EXPECT_EQ(n.wait(), 0);
}

TEST_F(Command, TimeoutStopsTheTree) {
  Norvane n(with_stand_in());
  const json::Value r = result_of(run(n, shell::sleep_long(), json::Value(0.3)));
  EXPECT_TRUE(r.get("timedOut")->as_bool());
  EXPECT_FALSE(r.get("aborted")->as_bool());
  EXPECT_EQ(r.get("exitCode")->as_uint(), shell::kEndedByStop);
  EXPECT_EQ(r.get("timeoutSeconds")->as_float(), 0.3);
  EXPECT_TRUE(process_ended(r.get("childPid")->as_uint()));
  EXPECT_EQ(n.wait(), 0);
}

TEST_F(Command, ShutdownStopsRunningCommandsAndTheirAnswersFollowItsOwn) {
  Norvane n(with_stand_in());
  struct Running {
    std::string id;
    std::string command;
    std::string ready;  // the file that shows it runs
    std::uint64_t exit_code;
  };
  std::vector<Running> running = {
      {"slow", shell::then(shell::create("slow-started"), shell::in_place(shell::sleep_long())), "slow-started",
       shell::kEndedByStop},
  };
  if (!kWindows) {
    // Only the forced stop ends it (on Windows every console command is like that).
    running.push_back({"stubborn", "exec " + shell::fixture("ignore-sigterm") + " '" + dir.path("stubborn-ready") + "'",
                       "stubborn-ready", 128 + 9});
  }
  for (const Running& r : running) n.send_request(r.id, "veltane.command.run", params(r.command));
  ASSERT_TRUE(eventually([&] {
    for (const Running& r : running) {
      if (!dir.exists(r.ready)) return false;
    }
    return true;
  }));

  n.send_request("bye", "shutdown");
  const json::Value first = n.read_response();
  EXPECT_EQ(to_compact(first), R"({"ok":true,"protocolVersion":1,"requestId":"bye","result":{"status":"shutting_down"}})");
  auto answers = read_by_id(n, running.size());
  std::vector<std::uint64_t> pids;
  for (const Running& r : running) {
    const json::Value result = result_of(answers[r.id]);
    EXPECT_TRUE(result.get("aborted")->as_bool()) << r.id;
    EXPECT_FALSE(result.get("timedOut")->as_bool()) << r.id;
    EXPECT_EQ(result.get("exitCode")->as_uint(), r.exit_code) << r.id;
    pids.push_back(result.get("childPid")->as_uint());
  }
  EXPECT_EQ(n.wait(), 0);
  EXPECT_EQ(n.remaining_stdout(), "");
  for (const std::uint64_t pid : pids) EXPECT_TRUE(process_ended(pid)) << pid;
}

TEST_F(Command, EndOfInputStopsRunningCommandsAndExitsCleanly) {
  Norvane n(with_stand_in());
  n.send_request("one", "veltane.command.run",
                 params(shell::then(shell::create("one"), shell::in_place(shell::sleep_long()))));
  n.send_request("two", "veltane.command.run",
                 params(shell::then(shell::create("two"), shell::then(shell::sleep_long(), shell::sleep_long()))));
  ASSERT_TRUE(eventually([&] { return dir.exists("one") && dir.exists("two"); }));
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

TEST_F(Command, AnswerWaitsForAGrandchildHoldingThePipes) {
  Norvane n(with_stand_in());
  const json::Value r = result_of(run(n, shell::in_place(shell::fixture("grandchild-holder") + " 300")));
  EXPECT_EQ(r.get("stdout")->as_string(), "parent out\ngrandchild out\n");
  EXPECT_EQ(r.get("stderr")->as_string(), "grandchild err\n");
  EXPECT_EQ(r.get("exitCode")->as_uint(), 0u);
  EXPECT_EQ(n.wait(), 0);
}

TEST_F(Command, AnswersComeWhenCommandsFinishNotInRequestOrder) {
  Norvane n(with_stand_in());
  n.send_request("waiting", "veltane.command.run", params(shell::then(await_file("go"), "echo done")));
  n.send_request("h", "health");
  EXPECT_EQ(n.read_response().get("requestId")->as_string(), "h");
  dir.write("go", "");
  const json::Value waiting = n.read_response();
  EXPECT_EQ(waiting.get("requestId")->as_string(), "waiting");
  EXPECT_EQ(result_of(waiting).get("stdout")->as_string(), "done" + shell::kNewline);
  EXPECT_EQ(n.wait(), 0);
}

TEST_F(Command, FiftyCommandsAtOnceEachAnsweredOnceWithItsOwnOutput) {
  Norvane n(with_stand_in());
  constexpr int kCount = 50;
  // Every command waits for the same file, so all fifty run at the same time.
  for (int i = 0; i < kCount; ++i) {
    const std::string id = std::to_string(i);
    const std::string output = shell::then("echo out-" + id, shell::to_stderr("echo err-" + id));
    n.send_request("m" + id, "veltane.command.run",
                   params(shell::then(await_file("go"), shell::then(output, "exit " + std::to_string(i % 7)))));
  }
  dir.write("go", "");
  auto answers = read_by_id(n, kCount);
  ASSERT_EQ(answers.size(), static_cast<std::size_t>(kCount));
  for (int i = 0; i < kCount; ++i) {
    const std::string id = std::to_string(i);
    const json::Value r = result_of(answers["m" + id]);
    EXPECT_EQ(r.get("stdout")->as_string(), "out-" + id + shell::kNewline);
    EXPECT_EQ(r.get("stderr")->as_string(), "err-" + id + shell::kNewline);
    EXPECT_EQ(r.get("exitCode")->as_uint(), static_cast<std::uint64_t>(i % 7));
  }
  EXPECT_EQ(n.wait(), 0);
}

TEST_F(Command, WorkingDirectoryMustExistInsideTheRoots) {
  const std::string inside = dir.mkdir("inside");
  const std::string outside = dir.mkdir("outside");
  // norvane runs in `outside`, where a relative cwd starts.
  ProcessOptions options = with_stand_in();
  options.cwd = outside;
  Norvane n(options);
  const auto request = [&](const std::string& cwd) {
    return json::Value(json::Object{{"cwd", cwd}, {"allowedRoots", json::Array{inside}}, {"command", "exit 0"}});
  };
  n.send_request("missing", "veltane.command.run", request(os::path::join(inside, "missing")));
  EXPECT_EQ(error_message(n.read_response()), "Path does not exist or cannot be resolved safely: .");
  // A blank cwd is a name like any other. Windows drops the trailing space of a file name, so
  // there it names the directory norvane runs in.
  n.send_request("blank", "veltane.command.run", request(" "));
  EXPECT_EQ(error_message(n.read_response()),
            kWindows ? "Path escapes allowed roots through a symbolic link: " + os::path::join(outside, " ")
                     : "Path does not exist or cannot be resolved safely: .");
  n.send_request("outside", "veltane.command.run", request(outside));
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

}  // namespace
}  // namespace veltane::e2e
