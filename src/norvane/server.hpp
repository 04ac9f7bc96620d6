#pragma once
// norvane's process: the command line, the start-up order, the request loop and the two ways
// of stopping (orderly, status 0; failed, status 1 with the "Error: " line).

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "support/os/error.hpp"

namespace veltane::core {

struct CommandLine {
  std::optional<std::string> state_dir;
  std::optional<std::string> job_runner;
  bool services_only = false;
};

// Parses the arguments after the program name; every failure has the kind InvalidInput.
std::expected<CommandLine, os::Failure> parse_command_line(const std::vector<std::string>& args);

// Runs norvane to its end and returns the exit status. Never returns on a failed stop: the
// process ends at once then.
int run_core(const std::vector<std::string>& args);

}  // namespace veltane::core
