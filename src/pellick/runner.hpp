#pragma once
// pellick, the job runner: reads one job's runner input file, starts the job's process (a
// PowerShell script or a given executable) with its output appended to the job log,
// supervises it until it exits, enforces the timeout by ending its process tree, and records
// the running and terminal states in the runner state file. Single-threaded. Every orphan of
// the job is handed to the runner, so its tree is everything below the runner; a job stopped
// by the timeout, a cancel or a termination request leaves nothing of its tree running.
//
// A termination request (SIGTERM, SIGINT, SIGHUP; the console control events on Windows) ends
// the job's tree softly, then by force half a second later, and records "failed" with exit
// code 127 and the `signal` "runner was stopped by {}" (the request's name, "SIGTERM" say),
// which is also written to standard error; exit status 1. A second request ends the runner at
// once.
//
// Messages on standard error, each followed by "\n", with exit status 1:
//   "Job runner input path is required."   (no argument; no file is touched)
//   the input messages of shared/jobs/runner_input.hpp, a system error "{} (os error {})",
//   a JSON reader error "{} at line {} column {}", "stream did not contain valid UTF-8" or
//   "failed to write whole buffer"; these are also recorded as the `signal` of a "failed"
//   state with exit code 127 when the input still names a state file.

#include <optional>
#include <string>
#include <vector>

namespace veltane::pellick {

// The whole program: `args` are the arguments after the program name (only the first is
// read). Returns the exit status: 0 once a terminal state is recorded on the normal road,
// 1 when the argument is missing or after the error path.
int runner_main(const std::vector<std::string>& args);

// The `stateFile` of the input file when it can still be read as a JSON object holding one as
// a string; used to record a failure whose cause may be the input itself.
std::optional<std::string> recover_state_file_path(const std::string& input_path);

}  // namespace veltane::pellick
