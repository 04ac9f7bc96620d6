// The job runner driven directly, as norvane starts it (see pellick_harness.hpp): the input
// checks, command and executable jobs, the job log, cancel markers and timeouts.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "pellick_harness.hpp"
#include "program.hpp"
#include "system_text.hpp"
#include "support/json/value.hpp"
#include "support/os/path.hpp"
#include "support/os/process.hpp"

namespace veltane::e2e {
namespace {
using namespace veltane::testing;

// The error path's record: "failed", exit code 127, the message as `signal`.
std::string failed_state(const std::string& message) {
  // The whole file is compared as text, so key order, indentation and the final newline count.
  // There is no childPid, and the message is inserted unescaped, so it must not need JSON
  // escaping.
  return "{\n  \"completedAt\": \"<time>\",\n  \"exitCode\": 127,\n  \"signal\": \"" + message +
         "\",\n  \"startedAt\": \"<time>\",\n  \"status\": \"failed\"\n}\n";
}

const std::string kNotFound = os_error_text(2, 2);
const std::string kLineEnd = kWindows ? "\r\n" : "\n";

// A program and its arguments.
struct Program {
  std::string path;
  json::Array arguments;
};

// Creates the file "ran" in its working directory: what shows whether a job started.
Program creating_ran() {
  if (kWindows) return {os::find_program("cmd.exe").value_or("cmd.exe"), json::Array{"/d", "/c", "echo ran>ran"}};
  return {"/bin/sh", json::Array{"-c", "echo ran > ran"}};
}

// A command text that runs a while (under a second, or a little over on Windows) and exits 0.
const std::string kBriefCommand = kWindows ? "ping -n 2 127.0.0.1 >nul& exit 0" : "sleep 0.7; exit 0";

// A command text that waits until the file `name` exists in its working directory, then exits
// 0 (cmd.exe has no loop that can be left early, so on Windows a fixture waits).
std::string exit_once_exists(const std::string& name) {
  if (kWindows) return "\"" + os::path::join(fixtures_dir(), "await-file.exe") + "\" " + name + "& exit 0";
  return "while [ ! -e " + name + " ]; do sleep 0.01; done; exit 0";
}

TEST_F(Pellick, WithoutAnArgumentItTouchesNoFile) {
  // Bypasses start(), which would write an input file and spoil the check for an empty directory.
  JsonLinesProgram p(pellick_path(), options({}));
  const Ended r = finish(p);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Job runner input path is required.\n");
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST_F(Pellick, InputErrorsEndOnTheErrorPath) {
  struct Case {
    const char* rule;
    std::string input;
    std::string message;
    bool state_written;
  };
  // A path as a JSON string (a Windows path has backslashes to escape).
  auto quoted = [](const std::string& path) { return to_compact(json::Value(path)); };
  const std::string state_file = quoted(dir.path("state.json"));
  const std::string paths = "\"cwd\":" + quoted(dir.path()) + ",\"logFile\":" + quoted(dir.path("output.log")) +
                            ",\"cancelFile\":\"c\",\"stateFile\":" + state_file;
  const Case cases[] = {
      {"an array has no stateFile to record in", "[{\"stateFile\":" + state_file + "}]",
       "Job runner input must be a JSON object.", false},
      {"not JSON", "{\"stateFile\":", "EOF while parsing a value at line 1 column 13", false},
      {"not UTF-8", "{\"stateFile\":\"\xff\"}", "stream did not contain valid UTF-8", false},
      {"commandFile a number", "{\"commandFile\":5," + paths + "}", "Job runner commandFile must be a string.", true},
      {"arguments holding a number", "{\"executable\":\"/bin/true\",\"arguments\":[1]," + paths + "}",
       "Job runner arguments must be strings.", true},
      {"arguments an object", "{\"executable\":\"/bin/true\",\"arguments\":{}," + paths + "}",
       "Job runner arguments must be an array.", true},
      {"timeoutSeconds a string", "{\"executable\":\"/bin/true\",\"timeoutSeconds\":\"1\"," + paths + "}",
       "Job runner timeoutSeconds must be a number.", true},
      {"cwd missing", "{\"executable\":\"/bin/true\",\"stateFile\":" + state_file + "}",
       "Job runner cwd is required.", true},
      {"cwd null", "{\"executable\":\"/bin/true\",\"cwd\":null,\"stateFile\":" + state_file + "}",
       "Job runner cwd is required.", true},
      {"no program", "{" + paths + "}", "Job runner requires commandFile or executable.", true},
  };
  for (const Case& c : cases) {
    std::filesystem::remove(dir.path("state.json"));
    const Ended r = run_text(c.input);
    EXPECT_EQ(r.status, 1) << c.rule;
    EXPECT_EQ(r.err, c.message + "\n") << c.rule;
    EXPECT_EQ(exists("state.json"), c.state_written) << c.rule;
    if (c.state_written) {
      EXPECT_EQ(masked_state(), failed_state(c.message)) << c.rule;
    }
    EXPECT_FALSE(exists("output.log")) << c.rule;
  }
}

TEST_F(Pellick, ACommandJobRunsThroughPowerShellWithBothStreamsInTheLog) {
  dir.write("stdin", "from stdin\n");
  json::Object in = command_input(kWindows ? "echo out& echo err>&2& more& exit 0" : "echo out; echo err >&2; cat; exit 0");
  in.set("stdinFile", dir.path("stdin"));
  const Ended r = run(in);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(dir.read("output.log"), "out" + kLineEnd + "err" + kLineEnd + "from stdin\n");
  EXPECT_EQ(masked_state(child_pid()), exited_state(0, "succeeded"));
  EXPECT_NE(child_pid(), 0U);
  EXPECT_FALSE(exists("stdin")) << "the standard-input file is deleted once the job has started";
  EXPECT_FALSE(exists("timeout-requested"));
}

TEST_F(Pellick, TheJobLogIsAppendedTo) {
  dir.write("output.log", "earlier\n");
  const Ended r = run(command_input(kWindows ? "echo later& exit 3" : "echo later; exit 3"));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(dir.read("output.log"), "earlier\nlater" + kLineEnd);
  EXPECT_EQ(masked_state(child_pid()), exited_state(3, "failed"));
}

TEST_F(Pellick, AnExecutableGetsItsArgumentsExactlyAndWinsOverTheCommandFile) {
  // An empty argument and one with a space: the shell prints each in brackets; on Windows the
  // fixture writes each as the C runtime parsed it from the command line, NUL-terminated.
  json::Object in = command_input("echo from the command file");
  if (kWindows) {
    in.set("executable", os::path::join(fixtures_dir(), "argv-echo.exe"));
    in.set("arguments", json::Array{"", "b c"});
  } else {
    in.set("executable", "/bin/sh");
    in.set("arguments", json::Array{"-c", "printf '[%s]' \"$@\"", "sh", "", "b c"});
  }
  const Ended r = run(in);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(dir.read("output.log"), kWindows ? std::string("\0b c\0", 5) : "[][b c]");
  EXPECT_EQ(masked_state(child_pid()), exited_state(0, "succeeded"));

  // The command file is still read, so a missing one ends the run before anything starts.
  std::filesystem::remove(dir.path("command.sh"));
  std::filesystem::remove(dir.path("output.log"));
  const Program ran = creating_ran();
  in.set("executable", ran.path);
  in.set("arguments", ran.arguments);
  const Ended missing = run(in);
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, kNotFound + "\n");
  EXPECT_EQ(masked_state(), failed_state(kNotFound));
  EXPECT_FALSE(exists("ran"));
}

TEST_F(Pellick, ABareProgramNameIsLookedUpOnPath) {
  // sh is on PATH; on Windows the fixtures' directory goes first on PATH, and the bare name
  // without an extension is the program with ".exe".
  if (kWindows) {
    const char* path = std::getenv("PATH");
    env.push_back("PATH=" + fixtures_dir() + ";" + (path ? path : ""));
  }
  const Ended r = run(kWindows ? executable_input("argv-echo", json::Array{"found"})
                               : executable_input("sh", json::Array{"-c", "echo found"}));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(dir.read("output.log"), kWindows ? std::string("found\0", 6) : "found\n");
}

TEST_F(Pellick, ACancelMarkerBeforeTheStartRecordsCanceledWithoutStarting) {
  dir.write("cancel-requested", "2024-01-01T00:00:00.000Z\n");
  dir.write("stdin", "kept");
  json::Object in = command_input("echo ran > ran");
  in.set("stdinFile", dir.path("stdin"));
  const Ended r = run(in);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(masked_state(),
            "{\n  \"completedAt\": \"<time>\",\n  \"exitCode\": null,\n  \"signal\": null,\n  \"startedAt\": \"<time>\",\n"
            "  \"status\": \"canceled\"\n}\n");
  // No time passes between start and end for a job that never ran, so both fields must hold the
  // same timestamp.
  EXPECT_EQ(field("startedAt"), field("completedAt"));
  EXPECT_FALSE(exists("output.log"));
  EXPECT_FALSE(exists("ran"));
  // The standard-input file is deleted only once a job has started, so here it must survive.
  EXPECT_EQ(dir.read("stdin"), "kept");
}

TEST_F(Pellick, ACancelMarkerDuringTheRunMakesAnExitWithZeroCanceled) {
  auto p = start(command_input(exit_once_exists("cancel-requested")));
  ASSERT_TRUE(eventually([&] { return field("status") == "running"; }));
  EXPECT_EQ(masked_state(child_pid()),
            "{\n  \"childPid\": <pid>,\n  \"processGroupId\": <pid>,\n  \"startedAt\": \"<time>\",\n"
            "  \"status\": \"running\"\n}\n");
  const std::string started_at = field("startedAt");
  dir.write("cancel-requested", "now\n");
  const Ended r = finish(*p);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(masked_state(child_pid()), exited_state(0, "canceled"));
  EXPECT_EQ(field("startedAt"), started_at);
}

TEST_F(Pellick, AProgramThatCannotStartIsTheJobsFailureNotTheRunners) {
  for (const std::string& program : {dir.path("no-such-program"), std::string("veltane-no-such-program")}) {
    std::filesystem::remove(dir.path("output.log"));
    dir.write("stdin", "kept");
    json::Object in = executable_input(program, json::Array{});
    in.set("stdinFile", dir.path("stdin"));
    const Ended r = run(in);
    EXPECT_EQ(r.status, 0) << program << ": " << r.err;
    EXPECT_EQ(dir.read("output.log"), kNotFound + "\n") << program;
    EXPECT_EQ(masked_state(),
              "{\n  \"completedAt\": \"<time>\",\n  \"exitCode\": 127,\n  \"signal\": null,\n  \"startedAt\": \"<time>\",\n"
              "  \"status\": \"failed\"\n}\n")
        << program;
    EXPECT_EQ(dir.read("stdin"), "kept") << program;
  }
}

TEST_F(Pellick, AMissingStandardInputFileEndsOnTheErrorPath) {
  const Program ran = creating_ran();
  json::Object in = executable_input(ran.path, ran.arguments);
  in.set("stdinFile", dir.path("no-stdin"));
  const Ended r = run(in);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, kNotFound + "\n");
  EXPECT_EQ(masked_state(), failed_state(kNotFound));
  EXPECT_FALSE(exists("ran"));
}

TEST_F(Pellick, ATimeoutEndsTheTreeAndRecordsTimedOut) {
  // A shell with a background child; on Windows the stand-in with cmd.exe and ping below it.
  json::Object in = command_input(kWindows ? "ping -n 60 127.0.0.1 >nul& exit 0" : "sleep 60 & sleep 60; exit 0");
  in.set("timeoutSeconds", 0.5);
  const Ended r = run(in);
  EXPECT_EQ(r.status, 0) << r.err;
  // Ended by the forced kill (128 + SIGKILL; on Windows 1, a terminated process's code), and
  // recorded as timed out whatever the code.
  EXPECT_EQ(masked_state(child_pid()), exited_state(kWindows ? 1 : 137, "timed_out"));
  ASSERT_TRUE(exists("timeout-requested"));
  EXPECT_EQ(dir.read("timeout-requested").size(), 25U);
  EXPECT_EQ(dir.read("output.log"), "");
}

TEST_F(Pellick, ZeroNegativeNullAndHugeTimeoutsMeanNoTimeout) {
  for (const json::Value& timeout : {json::Value(0), json::Value(-5), json::Value(nullptr), json::Value(1e300),
                                    json::Value(18446744073709551615ULL), json::Value(18446744073709551616.0)}) {
    json::Object in = command_input(kBriefCommand);
    in.set("timeoutSeconds", timeout);
    const Ended r = run(in);
    EXPECT_EQ(r.status, 0) << to_compact(timeout) << ": " << r.err;
    EXPECT_EQ(masked_state(child_pid()), exited_state(0, "succeeded")) << to_compact(timeout);
    EXPECT_FALSE(exists("timeout-requested")) << to_compact(timeout);
  }
}

}  // namespace
}  // namespace veltane::e2e
