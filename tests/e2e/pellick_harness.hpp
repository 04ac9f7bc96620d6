#pragma once
// The job runner driven directly, as norvane starts it: one argument, the runner input file,
// with crafted inputs. PowerShell is the stand-in of tests/fixtures (it runs the command text
// with /bin/sh, or cmd.exe on Windows), found through SystemRoot. Shared by the suites of every
// platform and the POSIX-only one.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "program.hpp"
#include "support/json/value.hpp"
#include "support/os/path.hpp"
#include "temp_tree.hpp"
#include "eventually.hpp"

namespace veltane::e2e {

using testing::eventually;

struct Ended {
  int status;
  std::string err;
};

class Pellick : public ::testing::Test {
 protected:
  // The input every test starts from: all required paths in the job directory.
  json::Object input() const {
    return json::Object{{"jobId", "job_000000000000000000000000000000000000"},
                        {"cwd", dir.path()},
                        {"logFile", dir.path("output.log")},
                        {"stateFile", dir.path("state.json")},
                        {"cancelFile", dir.path("cancel-requested")}};
  }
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

  testing::ProcessOptions options(std::vector<std::string> args) const {
    testing::ProcessOptions o;
    o.args = std::move(args);
    o.env_set = {testing::stand_in_system_root()};
    o.env_set.insert(o.env_set.end(), env.begin(), env.end());
    o.cwd = dir.path();
    return o;
  }
  std::unique_ptr<testing::JsonLinesProgram> start(const std::string& input_text) {
    dir.write("runner-input.json", input_text);
    return std::make_unique<testing::JsonLinesProgram>(testing::pellick_path(), options({dir.path("runner-input.json")}));
  }
  std::unique_ptr<testing::JsonLinesProgram> start(const json::Object& in) {
    return start(testing::to_compact(json::Value(in)));
  }
  Ended finish(testing::JsonLinesProgram& p) {
    const int status = p.wait();
    return {status, p.stderr_text()};
  }
  Ended run(const json::Object& in) { return finish(*start(in)); }
  Ended run_text(const std::string& text) { return finish(*start(text)); }

  bool exists(const std::string& name) const { return std::filesystem::exists(dir.path(name)); }
  std::optional<json::Value> state() const {
    if (!exists("state.json")) return std::nullopt;
    return testing::parse_json(dir.read("state.json"));
  }
  // The state file with every timestamp as <time> and `pid` as <pid>.
  std::string masked_state(std::optional<std::uint64_t> pid = std::nullopt) const {
    std::string text = std::regex_replace(dir.read("state.json"),
                                          std::regex(R"("\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z")"), "\"<time>\"");
    if (pid) text = std::regex_replace(text, std::regex(": " + std::to_string(*pid) + ","), ": <pid>,");
    return text;
  }
  std::uint64_t child_pid() const {
    const auto s = state();
    return s && s->get("childPid") ? s->get("childPid")->as_uint() : 0;
  }
  std::string field(const char* key) const {
    const auto s = state();
    return s && s->get(key) && s->get(key)->is_string() ? s->get(key)->as_string() : "";
  }

  testing::TempTree dir;
  // "NAME=value" entries the runner gets besides SystemRoot.
  std::vector<std::string> env;
};

// The record of a job's process that ended with `exit_code`.
inline std::string exited_state(int exit_code, const std::string& status) {
  return "{\n  \"childPid\": <pid>,\n  \"completedAt\": \"<time>\",\n  \"exitCode\": " + std::to_string(exit_code) +
         ",\n  \"processGroupId\": <pid>,\n  \"signal\": null,\n  \"startedAt\": \"<time>\",\n  \"status\": \"" + status +
         "\"\n}\n";
}

}  // namespace veltane::e2e
