#pragma once
// What the veltane.command.run suites share: norvane with the tests' PowerShell (found through
// SystemRoot), a fixture that sends commands and files their answers, and the few command
// texts that differ between the stand-in's shells, /bin/sh on POSIX and cmd.exe on Windows.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "program.hpp"
#include "support/json/value.hpp"
#include "support/os/path.hpp"
#include "support/os/process.hpp"
#include "system_text.hpp"
#include "temp_tree.hpp"
#include "eventually.hpp"

namespace veltane::e2e {

using testing::eventually;
using testing::result_of;

namespace shell {

// What ends a line that echo writes.
inline const std::string kNewline = testing::kWindows ? "\r\n" : "\n";
// The exit code of a command that a stop ended: SIGTERM's 128 + 15 on POSIX; on Windows a
// console tree has no window to close, so only the forced stop ends it, with exit code 1.
inline constexpr std::uint64_t kEndedByStop = testing::kWindows ? 1 : 128 + 15;

// `second` once `first` has ended.
inline std::string then(const std::string& first, const std::string& second) {
  return first + (testing::kWindows ? "& " : "; ") + second;
}
// The command with its standard output sent to standard error.
inline std::string to_stderr(const std::string& command) { return ">&2 " + command; }
// The text's last command, taking the shell's place where the shell can (exec on POSIX).
inline std::string in_place(const std::string& command) { return testing::kWindows ? command : "exec " + command; }
// Creates the empty file `name` in the working directory.
inline std::string create(const std::string& name) { return (testing::kWindows ? "type nul >" : "touch ") + name; }
// Runs for about a minute unless it is stopped.
inline std::string sleep_long() { return testing::kWindows ? "ping -n 61 127.0.0.1 >nul" : "sleep 60"; }
// A program of tests/fixtures, quoted for the shell.
inline std::string fixture(const std::string& name) {
  return testing::kWindows ? "\"" + os::path::join(testing::fixtures_dir(), name) + ".exe\""
                           : "'" + os::path::join(testing::fixtures_dir(), name) + "'";
}
// Returns once `path` exists.
inline std::string await(const std::string& path) {
  return testing::kWindows ? fixture("await-file") + " \"" + path + "\""
                           : "while [ ! -e '" + path + "' ]; do sleep 0.01; done";
}

}  // namespace shell

inline testing::ProcessOptions with_stand_in(std::vector<std::string> extra_env = {}) {
  testing::ProcessOptions options;
  options.env_set = {testing::stand_in_system_root()};
  for (auto& e : extra_env) options.env_set.push_back(std::move(e));
  return options;
}

inline std::string error_message(const json::Value& response) {
  const json::Value* error = response.get("error");
  if (!error || !error->get("code") || error->get("code")->as_string() != "veltane_command_failed") {
    ADD_FAILURE() << "not a veltane_command_failed error: " << testing::to_compact(response);
    return "";
  }
  return error->get("message")->as_string();
}

// Gone, or (on POSIX) a zombie that belongs to no one we started (its new parent has not
// reaped it).
inline bool process_ended(std::uint64_t pid) { return !os::process_alive(static_cast<std::uint32_t>(pid)); }

class CommandFixture : public ::testing::Test {
 protected:
  json::Value params(const std::string& command, std::optional<json::Value> timeout = std::nullopt) const {
    json::Object p{{"cwd", dir.path()}, {"allowedRoots", json::Array{dir.path()}}, {"command", command}};
    if (timeout) p.set("timeoutSeconds", *timeout);
    return json::Value(std::move(p));
  }
  // Sends one command and waits for its answer (no other request outstanding).
  json::Value run(testing::Norvane& n, const std::string& command, std::optional<json::Value> timeout = std::nullopt) {
    const std::string id = "c" + std::to_string(++sent_);
    n.send_request(id, "veltane.command.run", params(command, std::move(timeout)));
    json::Value response = n.read_response();
    EXPECT_EQ(response.get("requestId") ? testing::to_compact(*response.get("requestId")) : "", "\"" + id + "\"");
    return response;
  }
  // Reads `count` responses and files them by requestId; each id must come exactly once.
  std::map<std::string, json::Value> read_by_id(testing::Norvane& n, std::size_t count) {
    std::map<std::string, json::Value> out;
    for (std::size_t i = 0; i < count; ++i) {
      json::Value response = n.read_response();
      const json::Value* id = response.get("requestId");
      if (!id || !id->is_string()) {
        ADD_FAILURE() << "response without a string requestId: " << testing::to_compact(response);
        continue;
      }
      EXPECT_TRUE(out.emplace(id->as_string(), std::move(response)).second) << "answered twice: " << id->as_string();
    }
    return out;
  }
  // A command that returns once `name` exists in the test directory.
  std::string await_file(const std::string& name) const { return shell::await(dir.path(name)); }

  testing::TempTree dir;
  int sent_ = 0;
};

}  // namespace veltane::e2e
