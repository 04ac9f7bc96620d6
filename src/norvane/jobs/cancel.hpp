#pragma once
// jobs.cancel asks a starting or running job to stop: it leaves the cancel marker and ends the
// job's own process tree (softly, then forcibly after half a second) while it watches the job's
// status for about ten seconds. It builds its envelope itself.
//
// Messages: "params must be an object." and those of the identity text reader
// (`invalid_job_cancel`), "Runtime Core requires --state-dir for jobs.cancel.",
// "Unknown jobId: {}" (`unknown_job`), and those of the job paths, the status view, the cancel
// marker and the process tree termination (`job_cancel_failed`).

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "support/json/value.hpp"
#include "support/os/clock.hpp"

namespace veltane::core {
struct CoreContext;
}

namespace veltane::jobs {

inline constexpr std::string_view kInvalidJobCancelCode = "invalid_job_cancel";
inline constexpr std::string_view kJobCancelFailedCode = "job_cancel_failed";

inline constexpr int kCancelPasses = 100;
inline constexpr std::chrono::milliseconds kCancelPassSpacing{100};
inline constexpr std::chrono::milliseconds kCancelForceAfter{500};

json::Value handle_jobs_cancel(core::CoreContext& context, const json::Value& request_id,
                               const std::optional<json::Value>& params);

// What the waiting of jobs.cancel acts through, so that its passes can be watched.
struct CancelSteps {
  // The job's view; nullopt when the job no longer exists.
  std::function<std::expected<std::optional<json::Object>, std::string>()> load_status;
  std::function<std::expected<void, std::string>(std::uint32_t pid, bool forced)> terminate;
  std::function<void(std::chrono::milliseconds)> sleep;
  std::function<os::MonotonicClock::time_point()> now;
};

// The process id a pass ends: `processGroupId` when the view has it, else `childPid`; nothing
// when that member is not an integer from 0 to 4,294,967,295.
std::optional<std::uint32_t> cancel_target(const json::Object& view);

// The passes after the cancel marker is written: up to 100, 100 ms apart, each answering with
// a view that is no longer starting or running, else ending the target softly and, once per
// target, forcibly 500 ms later. After the last pass and one more pause, the view as it then
// is. A missing job is the message "Unknown jobId: {}".
std::expected<json::Object, std::string> wait_for_cancellation(std::string_view job_id, const CancelSteps& steps);

}  // namespace veltane::jobs
