#pragma once
// The job reaper: every pellick that jobs.start launches is handed over through the reaper
// channel to the thread `veltane-job-reaper`, which collects each runner once it has exited so
// that no ended runner lingers as a zombie. Releasing a runner never ends it: runners outlive
// norvane. Also the job subsystem's way of ending a process tree.
//
// Messages: terminate_process_tree: "Unable to terminate job process tree {}: {}" (process id,
// the system error). start_job_reaper returns the system error of the thread start.

#include <cstdint>
#include <expected>
#include <string>

#include "support/os/error.hpp"
#include "support/os/process.hpp"
#include "support/sync/channel.hpp"

namespace veltane::jobs {

// One started runner. Moved, never copied; dropping it releases the process without ending it
// (an already ended runner is reaped then).
struct RunnerProcess {
  os::Child child;
};

using ReaperChannel = sync::Channel<RunnerProcess>;

// Holds the received runners and checks each once per pass, without blocking, waiting at most
// 50 ms for the next runner between passes. Returns once every sender is gone, releasing the
// runners it still holds without ending or waiting for them.
void run_job_reaper(ReaperChannel::Receiver receiver);

// Starts run_job_reaper on the thread `veltane-job-reaper`, which nobody waits for.
std::expected<void, os::Error> start_job_reaper(ReaperChannel::Receiver receiver);

// Asks the process tree led by `pid` to end, or ends it by force. A tree that no longer exists
// is no error, and neither is an id that names no group that may be signalled.
std::expected<void, std::string> terminate_process_tree(std::uint32_t pid, bool forced);

}  // namespace veltane::jobs
