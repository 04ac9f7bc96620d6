#pragma once
// Drives a real JSON-lines program (norvane, pellick) over its standard streams, as the
// controlling program does.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/json/value.hpp"

namespace veltane::testing {

// Paths baked in by the build.
std::string norvane_path();
std::string pellick_path();
std::string fixtures_dir();  // the built fixture programs and the stand-in PowerShell root
// "SystemRoot={fixtures_dir}/sysroot": the environment entry that has the programs run commands
// through the tests' PowerShell.
std::string stand_in_system_root();

struct ProcessOptions {
  std::vector<std::string> args;                // arguments after the program name
  std::vector<std::string> env_set;             // "NAME=value" added or replaced
  std::vector<std::string> env_unset;           // names removed
  std::optional<std::string> cwd;               // working directory of the child
};

// A running program with pipes on its three standard streams.
class JsonLinesProgram {
 public:
  JsonLinesProgram(std::string program, ProcessOptions options = {});
  ~JsonLinesProgram();  // kills the process if it still runs
  JsonLinesProgram(const JsonLinesProgram&) = delete;
  JsonLinesProgram& operator=(const JsonLinesProgram&) = delete;

  int pid() const { return pid_; }
  // Writes bytes to standard input as they are (false when the pipe is closed).
  bool write_raw(std::string_view bytes);
  // Writes the line and a line feed.
  bool send_line(std::string_view line) { return write_raw(std::string(line) + "\n"); }
  // Sends {"protocolVersion":1,"requestId":id,"method":method[,"params":params]}.
  bool send_request(std::string_view id, std::string_view method, const std::optional<json::Value>& params = std::nullopt);
  void close_stdin();
  void close_stdout();

  // The next line of standard output without its line feed; nullopt at end of output or after
  // `timeout` (generous by default: the tests wait for events, not for time).
  std::optional<std::string> read_line(std::chrono::milliseconds timeout = std::chrono::seconds(60));
  // The next line parsed as JSON; fails the current test when there is none or it is not JSON.
  json::Value read_response(std::chrono::milliseconds timeout = std::chrono::seconds(60));
  // send_request then read_response (for the methods answered in order on the main thread).
  json::Value call(std::string_view method, const std::optional<json::Value>& params = std::nullopt);

  // Ends the program at once, as a crash would: SIGKILL on POSIX, a forced termination of the
  // process alone on Windows (exit status kKilledStatus then). False when it had already ended
  // by itself, so that the kill did not end it. wait() then gives the exit status.
  bool kill();

  // Closes standard input if still open, waits for the exit and returns the exit status
  // (128 + N for a signal N).
  int wait(std::chrono::milliseconds timeout = std::chrono::seconds(60));
  // Everything written to standard error so far (complete after wait()).
  std::string stderr_text();
  // Everything left on standard output after the lines already read (complete after wait()).
  std::string remaining_stdout();

 private:
  int pid_ = -1;
  std::string out_buffer_;
  std::string err_buffer_;
  bool out_eof_ = false;
  std::optional<int> status_;
  int next_id_ = 0;
  // The platform file's own state: on POSIX the pipe descriptors, on Windows the child, its
  // pipes and their reader threads.
  std::shared_ptr<void> platform_;
  void drain_stderr(bool block);
};

// The exit status of a program ended by kill(): 128 + SIGKILL on POSIX; on Windows the exit
// code the platform layer's forced termination gives.
inline constexpr int kKilledStatus = VELTANE_WINDOWS_PATHS ? 1 : 128 + 9;

// The built norvane.
class Norvane : public JsonLinesProgram {
 public:
  explicit Norvane(ProcessOptions options = {}) : JsonLinesProgram(norvane_path(), std::move(options)) {}
};

// Parses one line; fails the current test on bad JSON.
json::Value parse_json(std::string_view text);
std::string to_compact(const json::Value& value);
// The response's result, a copy so that it may be taken from a temporary response; fails the
// current test when there is none.
json::Value result_of(const json::Value& response);

}  // namespace veltane::testing
