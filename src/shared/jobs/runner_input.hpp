#pragma once
// The runner input file `runner-input.json`, which norvane writes for each job and pellick
// reads: its keys, its writer, and what pellick accepts. Keys not listed are ignored (`jobId` among them);
// an absent key and null both mean "not given". No value is checked beyond its JSON type.
//
// Messages of parse_runner_input, the first failure in key order winning:
//   "Job runner input must be a JSON object."
//   "Job runner {} must be a string."          (commandFile, executable, stdinFile)
//   "Job runner arguments must be an array."
//   "Job runner arguments must be strings."
//   "Job runner timeoutSeconds must be a number."
//   "Job runner {} is required."               (cwd, logFile, stateFile, cancelFile)
//   "Job runner requires commandFile or executable."

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/json/value.hpp"

namespace veltane::jobs {

// The largest runner input pellick reads: generous for the executable and arguments it holds.
inline constexpr std::uint64_t kRunnerInputMaxBytes = 16 * 1024 * 1024;

inline constexpr std::string_view kInputJobId = "jobId";
inline constexpr std::string_view kInputCwd = "cwd";
inline constexpr std::string_view kInputCommandFile = "commandFile";
inline constexpr std::string_view kInputExecutable = "executable";
inline constexpr std::string_view kInputArguments = "arguments";
inline constexpr std::string_view kInputStdinFile = "stdinFile";
inline constexpr std::string_view kInputLogFile = "logFile";
inline constexpr std::string_view kInputStateFile = "stateFile";
inline constexpr std::string_view kInputCancelFile = "cancelFile";
inline constexpr std::string_view kInputTimeoutSeconds = "timeoutSeconds";

struct RunnerInput {
  // Written for whoever reads the file; pellick ignores it.
  std::string job_id;
  std::optional<std::string> command_file;
  // Wins over the command file when both are given.
  std::optional<std::string> executable;
  std::vector<std::string> arguments;
  std::optional<double> timeout_seconds;
  std::string cwd;
  std::optional<std::string> stdin_file;
  std::string log_file;
  std::string state_file;
  std::string cancel_file;
};

// The runner-input.json object: `commandFile` and `stdinFile` only when given, `executable` with
// `arguments` only with an executable, `timeoutSeconds` only when given. The file paths are
// bytes here and text in JSON: bytes that are not UTF-8 become U+FFFD.
json::Object runner_input_json(const RunnerInput& input);

// The key's string value, or "Job runner {} is required." when it is missing, null or not a
// string.
std::expected<std::string, std::string> required_input_string(const json::Object& input, std::string_view key);
// "Job runner arguments must be strings." for an element that is not a string.
std::expected<std::string, std::string> argument_to_string(const json::Value& element);

std::expected<RunnerInput, std::string> parse_runner_input(const json::Value& input);

}  // namespace veltane::jobs
