/*
 * Converts the runner input between its JSON object and RunnerInput. Reading looks up each key
 * through one helper that treats null as absent, checks the type, and returns at the first
 * failure, so the order of the blocks decides which message the caller gets. Writing leaves out
 * optional members that hold nothing and turns the file paths into valid UTF-8. The two directions
 * are not exact mirrors: the job id is written but not read back, and a path with ill-formed bytes
 * comes back changed.
 */
#include "shared/jobs/runner_input.hpp"

#include "support/text/text.hpp"

namespace veltane::jobs {

namespace {

json::Value path_text(const std::string& path) { return text::decode_lossy(path); }

// The pointer leads into `input`, so it must not outlive that object; the string helpers below
// return copies.
const json::Value* given(const json::Object& input, std::string_view key) {
  const json::Value* value = input.find(key);
  return value && !value->is_null() ? value : nullptr;
}

// Success with an empty optional means "not given"; an error means another type. Callers test the
// outer result before they move the inner optional out.
std::expected<std::optional<std::string>, std::string> optional_input_string(const json::Object& input,
                                                                             std::string_view key) {
  const json::Value* value = given(input, key);
  if (!value) return std::nullopt;
  if (!value->is_string()) return std::unexpected("Job runner " + std::string(key) + " must be a string.");
  return value->as_string();
}

}  // namespace

// A wrong type gives the same message as a missing key: `"cwd": 5` is answered with "Job runner
// cwd is required." An empty string is accepted.
std::expected<std::string, std::string> required_input_string(const json::Object& input, std::string_view key) {
  const json::Value* value = given(input, key);
  if (!value || !value->is_string()) return std::unexpected("Job runner " + std::string(key) + " is required.");
  return value->as_string();
}

std::expected<std::string, std::string> argument_to_string(const json::Value& element) {
  if (!element.is_string()) return std::unexpected(std::string("Job runner arguments must be strings."));
  return element.as_string();
}

std::expected<RunnerInput, std::string> parse_runner_input(const json::Value& value) {
  if (!value.is_object()) return std::unexpected(std::string("Job runner input must be a JSON object."));
  const json::Object& input = value.as_object();
  RunnerInput parsed;

  auto command_file = optional_input_string(input, kInputCommandFile);
  if (!command_file) return std::unexpected(command_file.error());
  parsed.command_file = std::move(*command_file);
  auto executable = optional_input_string(input, kInputExecutable);
  if (!executable) return std::unexpected(executable.error());
  parsed.executable = std::move(*executable);

  // An absent key and an empty array both leave `arguments` empty. Arguments are checked and kept
  // even when no executable is given.
  if (const json::Value* arguments = given(input, kInputArguments)) {
    if (!arguments->is_array()) return std::unexpected(std::string("Job runner arguments must be an array."));
    for (const json::Value& element : arguments->as_array()) {
      auto text = argument_to_string(element);
      if (!text) return std::unexpected(text.error());
      parsed.arguments.push_back(std::move(*text));
    }
  }
  if (const json::Value* timeout = given(input, kInputTimeoutSeconds)) {
    if (!timeout->is_number()) return std::unexpected(std::string("Job runner timeoutSeconds must be a number."));
    parsed.timeout_seconds = timeout->as_double();
  }

  auto cwd = required_input_string(input, kInputCwd);
  if (!cwd) return std::unexpected(cwd.error());
  parsed.cwd = std::move(*cwd);
  auto stdin_file = optional_input_string(input, kInputStdinFile);
  if (!stdin_file) return std::unexpected(stdin_file.error());
  parsed.stdin_file = std::move(*stdin_file);
  // The order of this list is the order in which a missing file key is reported. The pointers let
  // one loop body fill three different members of `parsed`.
  for (auto [key, target] : {std::pair{kInputLogFile, &parsed.log_file}, std::pair{kInputStateFile, &parsed.state_file},
                             std::pair{kInputCancelFile, &parsed.cancel_file}}) {
    auto text = required_input_string(input, key);
    if (!text) return std::unexpected(text.error());
    *target = std::move(*text);
  }
  // Tested last, so the input `{}` is refused for its missing cwd and not for this. A present but
  // empty string counts as given.
  if (!parsed.command_file && !parsed.executable) {
    return std::unexpected(std::string("Job runner requires commandFile or executable."));
  }
  return parsed;
}

json::Object runner_input_json(const RunnerInput& input) {
  json::Object object;
  object.set(std::string(kInputJobId), input.job_id);
  object.set(std::string(kInputCwd), input.cwd);
  if (input.command_file) object.set(std::string(kInputCommandFile), path_text(*input.command_file));
  // Arguments set beside a command file alone are not written. An executable without arguments
  // still gets an empty array.
  if (input.executable) {
    object.set(std::string(kInputExecutable), *input.executable);
    json::Array arguments(input.arguments.begin(), input.arguments.end());
    object.set(std::string(kInputArguments), std::move(arguments));
  }
  if (input.stdin_file) object.set(std::string(kInputStdinFile), path_text(*input.stdin_file));
  object.set(std::string(kInputLogFile), path_text(input.log_file));
  object.set(std::string(kInputStateFile), path_text(input.state_file));
  object.set(std::string(kInputCancelFile), path_text(input.cancel_file));
  if (input.timeout_seconds) object.set(std::string(kInputTimeoutSeconds), *input.timeout_seconds);
  return object;
}

}  // namespace veltane::jobs
