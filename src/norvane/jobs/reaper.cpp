#include "norvane/jobs/reaper.hpp"

#include <chrono>
#include <utility>
#include <vector>

#include "support/os/thread.hpp"

namespace veltane::jobs {

namespace {

constexpr auto kReaperWait = std::chrono::milliseconds(50);

// True when the runner has exited and was reaped; a failed check keeps it for the next pass.
bool runner_exited(RunnerProcess& runner) {
  auto status = runner.child.try_wait();
  return status && status->has_value();
}

}  // namespace

void run_job_reaper(ReaperChannel::Receiver receiver) {
  std::vector<RunnerProcess> runners;
  for (;;) {
    if (auto received = receiver.receive_for(kReaperWait)) {
      runners.push_back(std::move(*received));
    } else if (receiver.disconnected()) {
      break;
    }
    for (std::size_t i = 0; i < runners.size();) {
      if (runner_exited(runners[i])) {
        // The last runner takes the place of the exited one and is examined next.
        if (i + 1 != runners.size()) runners[i] = std::move(runners.back());
        runners.pop_back();
      } else {
        ++i;
      }
    }
  }
  // Dropping a Child leaves a running process alone.
  runners.clear();
}

std::expected<void, os::Error> start_job_reaper(ReaperChannel::Receiver receiver) {
  auto started = os::spawn_thread("veltane-job-reaper",
                                  [rx = std::move(receiver)]() mutable { run_job_reaper(std::move(rx)); });
  if (!started) return std::unexpected(started.error());
  started->release();
  return {};
}

std::expected<void, std::string> terminate_process_tree(std::uint32_t pid, bool forced) {
  auto killed = os::kill_process_group(pid, forced);
  // Like taskkill's exit status, an id that names no group we may signal (0, 1, our own group,
  // one beyond the platform's range) is no error: nothing is ended and the caller goes on.
  if (!killed && !killed.error().not_found() && killed.error().kind != os::ErrorKind::InvalidInput) {
    return std::unexpected("Unable to terminate job process tree " + std::to_string(pid) + ": " +
                           killed.error().display());
  }
  return {};
}

}  // namespace veltane::jobs
