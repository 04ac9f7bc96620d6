// The job runner driven directly, as norvane starts it: one argument, the runner input file,
// with crafted inputs. PowerShell is the stand-in of tests/fixtures (it runs the command text
// with /bin/sh), found through SystemRoot.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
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

const std::string kSysroot = fixtures_dir() + "/sysroot";

// The condition is evaluated again after the loop, so even one that holds at once is called twice.
// It must be repeatable and stay true once it is. Reaching the deadline gives that last result,
// normally false.
bool eventually(const auto& condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!condition() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return condition();
}

// Some process still running (not a zombie) whose command line holds `token`.
bool process_with_token_runs(const std::string& token) {
  // With the error code, a /proc that cannot be opened gives an empty iteration and so the answer
  // false, not an exception.
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    // Only directories named entirely with digits are processes; this also keeps std::stoull from
    // throwing.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // The kernel separates the arguments in cmdline with NUL bytes, so the token must lie within a
    // single argument.
    if (read_proc_file(entry.path() / "cmdline").find(token) == std::string::npos) continue;
    if (!process_gone_or_zombie(std::stoull(name))) return true;
  }
  return false;
}

struct Ended {
  int status;
  std::string err;
};

class Pellick : public ::testing::Test {
 protected:
  // The input every test starts from: all required paths in the job directory.
  json::Object input() const {
    // Only names paths and creates none of them. It has neither commandFile nor executable, which
    // the runner refuses, so tests go through one of the two builders below.
    return json::Object{{"jobId", "job_000000000000000000000000000000000000"},
                        {"cwd", dir.path()},
                        {"logFile", dir.path("output.log")},
                        {"stateFile", dir.path("state.json")},
                        {"cancelFile", dir.path("cancel-requested")}};
  }
  // Writes the command to command.sh in the job directory at once; the input carries only that
  // path.
  json::Object command_input(const std::string& command) const {
    json::Object in = input();
    dir.write("command.sh", command);
    in.set("commandFile", dir.path("command.sh"));
    return in;
  }
  json::Object executable_input(const std::string& program, json::Array arguments) const {
    json::Object in = input();
    in.set("executable", program);
    in.set("arguments", std::move(arguments));
    return in;
  }

  // The runner works in the job directory, which is also the job's cwd in input(), so a relative
  // name such as "ran" in a command can be checked with exists().
  ProcessOptions options(std::vector<std::string> args) const {
    ProcessOptions o;
    o.args = std::move(args);
    o.env_set = {"SystemRoot=" + kSysroot};
    o.cwd = dir.path();
    return o;
  }
  // Takes raw text so that malformed JSON and invalid UTF-8 can reach the runner too; the object
  // overload serializes and comes through here. The input file is written before the process
  // starts.
  std::unique_ptr<JsonLinesProgram> start(const std::string& input_text) {
    dir.write("runner-input.json", input_text);
    return std::make_unique<JsonLinesProgram>(pellick_path(), options({dir.path("runner-input.json")}));
  }
  std::unique_ptr<JsonLinesProgram> start(const json::Object& in) { return start(to_compact(json::Value(in))); }
  Ended finish(JsonLinesProgram& p) {
    const int status = p.wait();
    return {status, p.stderr_text()};
  }
  // The temporary pointer from start() lives to the end of the full expression, so the reference
  // stays valid while finish() waits.
  Ended run(const json::Object& in) { return finish(*start(in)); }
  Ended run_text(const std::string& text) { return finish(*start(text)); }

  bool exists(const std::string& name) const { return std::filesystem::exists(dir.path(name)); }
  // No state file gives nullopt, which lets tests poll before the runner has written anything.
  std::optional<json::Value> state() const {
    if (!exists("state.json")) return std::nullopt;
    return parse_json(dir.read("state.json"));
  }
  // The state file with every timestamp as <time> and `pid` as <pid>.
  std::string masked_state(std::optional<std::uint64_t> pid = std::nullopt) const {
    std::string text = std::regex_replace(dir.read("state.json"),
                                          std::regex(R"("\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z")"), "\"<time>\"");
    // The pid is replaced only as a whole value followed by a comma: with pid 4711, ": 4711,"
    // becomes ": <pid>,". Since childPid and processGroupId are both expected as <pid>, this also
    // checks that the job leads its own process group.
    if (pid) text = std::regex_replace(text, std::regex(": " + std::to_string(*pid) + ","), ": <pid>,");
    return text;
  }
  // Returns 0 while there is no state file or no childPid in it.
  std::uint64_t child_pid() const {
    const auto s = state();
    return s && s->get("childPid") ? s->get("childPid")->as_uint() : 0;
  }
  // A missing file, a missing key and a value that is not a string, such as null, all give "".
  std::string field(const char* key) const {
    const auto s = state();
    return s && s->get(key) && s->get(key)->is_string() ? s->get(key)->as_string() : "";
  }

  TempTree dir;
};

// The error path's record: "failed", exit code 127, the message as `signal`.
std::string failed_state(const std::string& message) {
  // The whole file is compared as text, so key order, indentation and the final newline count.
  // There is no childPid, and the message is inserted unescaped, so it must not need JSON
  // escaping.
  return "{\n  \"completedAt\": \"<time>\",\n  \"exitCode\": 127,\n  \"signal\": \"" + message +
         "\",\n  \"startedAt\": \"<time>\",\n  \"status\": \"failed\"\n}\n";
}

// The record of a job that started and ended: `signal` is null even after a forced kill, which
// shows only in the exit code.
std::string exited_state(int exit_code, const std::string& status) {
  return "{\n  \"childPid\": <pid>,\n  \"completedAt\": \"<time>\",\n  \"exitCode\": " + std::to_string(exit_code) +
         ",\n  \"processGroupId\": <pid>,\n  \"signal\": null,\n  \"startedAt\": \"<time>\",\n  \"status\": \"" + status +
         "\"\n}\n";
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
    // False where the input yields no usable stateFile, so the error can appear only on standard
    // error.
    bool state_written;
  };
  // The four required paths without braces, so each case can splice them in after its own faulty
  // member.
  const std::string paths = "\"cwd\":\"" + dir.path() + "\",\"logFile\":\"" + dir.path("output.log") +
                            "\",\"cancelFile\":\"c\",\"stateFile\":\"" + dir.path("state.json") + "\"";
  // The column in the "not JSON" message is the length of the text: the brace, eleven characters
  // of quoted key and the colon make 13.
  const Case cases[] = {
      {"an array has no stateFile to record in", "[{\"stateFile\":\"" + dir.path("state.json") + "\"}]",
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
      {"cwd missing", "{\"executable\":\"/bin/true\",\"stateFile\":\"" + dir.path("state.json") + "\"}",
       "Job runner cwd is required.", true},
      {"cwd null", "{\"executable\":\"/bin/true\",\"cwd\":null,\"stateFile\":\"" + dir.path("state.json") + "\"}",
       "Job runner cwd is required.", true},
      {"no program", "{" + paths + "}", "Job runner requires commandFile or executable.", true},
  };
  for (const Case& c : cases) {
    // A record left by the previous case would otherwise pass for one written by this case.
    std::filesystem::remove(dir.path("state.json"));
    const Ended r = run_text(c.input);
    EXPECT_EQ(r.status, 1) << c.rule;
    EXPECT_EQ(r.err, c.message + "\n") << c.rule;
    EXPECT_EQ(exists("state.json"), c.state_written) << c.rule;
    if (c.state_written) {
      EXPECT_EQ(masked_state(), failed_state(c.message)) << c.rule;
    }
    // Each of these errors must end the run before the job log is created.
    EXPECT_FALSE(exists("output.log")) << c.rule;
  }
}

TEST_F(Pellick, ACommandJobRunsThroughPowerShellWithBothStreamsInTheLog) {
  dir.write("stdin", "from stdin\n");
  // One line comes from each of standard output, standard error and the standard-input file
  // through cat, so the log shows all three connected, and in order.
  json::Object in = command_input("echo out; echo err >&2; cat; exit 0");
  in.set("stdinFile", dir.path("stdin"));
  const Ended r = run(in);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(dir.read("output.log"), "out\nerr\nfrom stdin\n");
  EXPECT_EQ(masked_state(child_pid()), exited_state(0, "succeeded"));
  EXPECT_NE(child_pid(), 0U);
  EXPECT_FALSE(exists("stdin")) << "the standard-input file is deleted once the job has started";
  EXPECT_FALSE(exists("timeout-requested"));
}

TEST_F(Pellick, TheJobLogIsAppendedTo) {
  dir.write("output.log", "earlier\n");
  const Ended r = run(command_input("echo later; exit 3"));
  // The runner's own status stays 0 when the job fails; the job's code 3 appears only in the state
  // file.
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(dir.read("output.log"), "earlier\nlater\n");
  EXPECT_EQ(masked_state(child_pid()), exited_state(3, "failed"));
}

TEST_F(Pellick, AnExecutableGetsItsArgumentsExactlyAndWinsOverTheCommandFile) {
  json::Object in = command_input("echo from the command file");
  in.set("executable", "/bin/sh");
  // The "sh" after the script becomes $0, leaving "" and "b c" as the arguments. printf repeats
  // its format for each one, giving "[][b c]", so an argument dropped when empty or split at its
  // space would show.
  in.set("arguments", json::Array{"-c", "printf '[%s]' \"$@\"", "sh", "", "b c"});
  const Ended r = run(in);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(dir.read("output.log"), "[][b c]");
  EXPECT_EQ(masked_state(child_pid()), exited_state(0, "succeeded"));

  // The command file is still read, so a missing one ends the run before anything starts.
  std::filesystem::remove(dir.path("command.sh"));
  std::filesystem::remove(dir.path("output.log"));
  // The file "ran" would appear in the job directory if the program were started despite the
  // missing command file.
  in.set("arguments", json::Array{"-c", "echo ran > ran"});
  const Ended missing = run(in);
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "No such file or directory (os error 2)\n");
  EXPECT_EQ(masked_state(), failed_state("No such file or directory (os error 2)"));
  EXPECT_FALSE(exists("ran"));
}

TEST_F(Pellick, ABareProgramNameIsLookedUpOnPath) {
  const Ended r = run(executable_input("sh", json::Array{"-c", "echo found"}));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(dir.read("output.log"), "found\n");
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
  // The job itself waits for the marker and then exits with 0, so "canceled" can come only from
  // the marker and not from a kill or a failing code.
  auto p = start(command_input("while [ ! -e cancel-requested ]; do sleep 0.01; done; exit 0"));
  // The marker must not be written before this point: one found before the start would record
  // "canceled" without running the job, as in the test above.
  ASSERT_TRUE(eventually([&] { return field("status") == "running"; }));
  EXPECT_EQ(masked_state(child_pid()),
            "{\n  \"childPid\": <pid>,\n  \"processGroupId\": <pid>,\n  \"startedAt\": \"<time>\",\n"
            "  \"status\": \"running\"\n}\n");
  const std::string started_at = field("startedAt");
  dir.write("cancel-requested", "now\n");
  const Ended r = finish(*p);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(masked_state(child_pid()), exited_state(0, "canceled"));
  // The final record must keep the start time of the running record, not take a new one.
  EXPECT_EQ(field("startedAt"), started_at);
}

TEST_F(Pellick, AProgramThatCannotStartIsTheJobsFailureNotTheRunners) {
  // An absolute path and a bare name fail by different routes, directly and after the search of
  // PATH, and must leave the same record.
  for (const std::string& program : {dir.path("no-such-program"), std::string("veltane-no-such-program")}) {
    // The log is appended to, so the first program's message would otherwise still be there for
    // the second.
    std::filesystem::remove(dir.path("output.log"));
    dir.write("stdin", "kept");
    json::Object in = executable_input(program, json::Array{});
    in.set("stdinFile", dir.path("stdin"));
    const Ended r = run(in);
    EXPECT_EQ(r.status, 0) << program << ": " << r.err;
    EXPECT_EQ(dir.read("output.log"), "No such file or directory (os error 2)\n") << program;
    // Unlike failed_state(), `signal` is null here: the message goes to the job log, and the
    // runner ends with 0.
    EXPECT_EQ(masked_state(),
              "{\n  \"completedAt\": \"<time>\",\n  \"exitCode\": 127,\n  \"signal\": null,\n  \"startedAt\": \"<time>\",\n"
              "  \"status\": \"failed\"\n}\n")
        << program;
    EXPECT_EQ(dir.read("stdin"), "kept") << program;
  }
}

TEST_F(Pellick, AMissingStandardInputFileEndsOnTheErrorPath) {
  json::Object in = executable_input("/bin/sh", json::Array{"-c", "echo ran > ran"});
  in.set("stdinFile", dir.path("no-stdin"));
  const Ended r = run(in);
  // A missing standard-input file is the runner's failure, not the job's, hence status 1 and the
  // message on standard error and in `signal`.
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "No such file or directory (os error 2)\n");
  EXPECT_EQ(masked_state(), failed_state("No such file or directory (os error 2)"));
  EXPECT_FALSE(exists("ran"));
}

TEST_F(Pellick, ATimeoutEndsTheTreeAndRecordsTimedOut) {
  // One sleep runs in the background and one in the foreground, so the shell has children of its
  // own when the timeout comes, long before either would end.
  json::Object in = command_input("sleep 60 & sleep 60; exit 0");
  in.set("timeoutSeconds", 0.5);
  const Ended r = run(in);
  EXPECT_EQ(r.status, 0) << r.err;
  // Ended by the forced kill (128 + SIGKILL), and recorded as timed out whatever the code.
  EXPECT_EQ(masked_state(child_pid()), exited_state(137, "timed_out"));
  ASSERT_TRUE(exists("timeout-requested"));
  // A timestamp such as 2024-01-01T00:00:00.000Z has 24 characters, and the newline makes 25.
  EXPECT_EQ(dir.read("timeout-requested").size(), 25U);
  EXPECT_EQ(dir.read("output.log"), "");
}

TEST_F(Pellick, AProcessThatIgnoresSigtermIsStillEndedByTheTimeout) {
  json::Object in = executable_input(fixtures_dir() + "/ignore-sigterm", json::Array{dir.path("ignoring")});
  in.set("timeoutSeconds", 0.5);
  const Ended r = run(in);
  EXPECT_EQ(r.status, 0) << r.err;
  // 137 is 128 + 9, so the process ended by SIGKILL and not by the SIGTERM it ignores.
  EXPECT_EQ(masked_state(child_pid()), exited_state(137, "timed_out"));
  EXPECT_TRUE(exists("timeout-requested"));
}

TEST_F(Pellick, ZeroNegativeNullAndHugeTimeoutsMeanNoTimeout) {
  // The last two values straddle the 64-bit limit: the largest unsigned integer, and 2^64 as a
  // double, which no longer fits.
  for (const json::Value& timeout : {json::Value(0), json::Value(-5), json::Value(nullptr), json::Value(1e300),
                                    json::Value(18446744073709551615ULL), json::Value(18446744073709551616.0)}) {
    // The job runs for 0.7 seconds so that a timeout wrongly taken as immediate would have time to
    // end it and leave its marker.
    json::Object in = command_input("sleep 0.7; exit 0");
    in.set("timeoutSeconds", timeout);
    const Ended r = run(in);
    EXPECT_EQ(r.status, 0) << to_compact(timeout) << ": " << r.err;
    EXPECT_EQ(masked_state(child_pid()), exited_state(0, "succeeded")) << to_compact(timeout);
    EXPECT_FALSE(exists("timeout-requested")) << to_compact(timeout);
  }
}

// When the running state cannot be written, the job's process has already started; the runner
// ends its tree instead of leaving it running beyond every timeout and cancel.
TEST_F(Pellick, TheErrorPathEndsAJobThatHasStarted) {
  // The directory's name is part of the token, which ties the search of /proc to this test's own
  // job.
  const std::string token = "veltane-pellick-orphan-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
                            "-" + std::filesystem::path(dir.path()).filename().string();
  // The colon is the shell's no-op; it carries the token in the command line. As a command after
  // the sleep, it also keeps the shell from replacing itself with sleep, which would lose the
  // token.
  json::Object in = executable_input("/bin/sh", json::Array{"-c", "sleep 60; : " + token});
  // The directory "gone" is never created, so writing the state fails, while the input itself is
  // valid and the job gets started.
  in.set("stateFile", dir.path("gone/state.json"));
  const Ended r = run(in);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "No such file or directory (os error 2)\n");
  // Polled because the killed process may still be visible for a moment after the runner has
  // ended.
  EXPECT_TRUE(eventually([&] { return !process_with_token_runs(token); }));
}

}  // namespace
}  // namespace veltane::e2e
