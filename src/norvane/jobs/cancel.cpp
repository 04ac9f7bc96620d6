#include "norvane/jobs/cancel.hpp"

#include <climits>
#include <cstdint>
#include <string>
#include <utility>

#include "norvane/context.hpp"
#include "norvane/jobs/identity.hpp"
#include "norvane/jobs/reaper.hpp"
#include "norvane/jobs/status_view.hpp"
#include "norvane/protocol.hpp"
#include "shared/jobs/markers.hpp"
#include "shared/jobs/paths.hpp"
#include "shared/jobs/runner_state.hpp"
#include "support/try.hpp"

namespace veltane::jobs {

namespace {

std::string unknown_job(std::string_view job_id) { return "Unknown jobId: " + std::string(job_id); }

}  // namespace

std::optional<std::uint32_t> cancel_target(const json::Object& view) {
  const json::Value* value = view.find("processGroupId");
  if (value == nullptr) value = view.find("childPid");
  // A number written with a fraction or an exponent is read as a float and is refused with
  // the negative ones.
  if (value == nullptr || !value->is_uint() || value->as_uint() > UINT32_MAX) return std::nullopt;
  return static_cast<std::uint32_t>(value->as_uint());
}

std::expected<json::Object, std::string> wait_for_cancellation(std::string_view job_id, const CancelSteps& steps) {
  std::optional<std::uint32_t> last_target;
  os::MonotonicClock::time_point soft_at{};
  bool forced = false;
  for (int pass = 0; pass < kCancelPasses; ++pass) {
    if (pass > 0) steps.sleep(kCancelPassSpacing);
    VELTANE_TRY(view, steps.load_status());
    if (!*view) return std::unexpected(unknown_job(job_id));
    if (!is_active_status((*view)->find("status"))) return std::move(**view);
    const std::optional<std::uint32_t> target = cancel_target(**view);
    if (!target) continue;
    if (!last_target || *target != *last_target) {
      VELTANE_TRY(ended, steps.terminate(*target, false));
      last_target = target;
      soft_at = steps.now();
      forced = false;
    } else if (!forced && steps.now() - soft_at >= kCancelForceAfter) {
      VELTANE_TRY(ended, steps.terminate(*target, true));
      forced = true;
    }
  }
  steps.sleep(kCancelPassSpacing);
  VELTANE_TRY(view, steps.load_status());
  if (!*view) return std::unexpected(unknown_job(job_id));
  return std::move(**view);
}

json::Value handle_jobs_cancel(core::CoreContext& context, const json::Value& request_id,
                               const std::optional<json::Value>& params) {
  if (!params || !params->is_object()) {
    return core::error_response(request_id, kInvalidJobCancelCode, "params must be an object.");
  }
  auto job_id = required_identity_param(params, "jobId");
  if (!job_id) return core::error_response(request_id, kInvalidJobCancelCode, job_id.error());

  auto outcome = [&]() -> std::expected<json::Object, std::string> {
    if (!context.state_directory) return std::unexpected("Runtime Core requires --state-dir for jobs.cancel.");
    VELTANE_TRY(paths, job_paths(*context.state_directory, *job_id));
    VELTANE_TRY(view, load_job_status(*context.state_directory, *job_id));
    if (!*view) return std::unexpected(unknown_job(*job_id));
    if (!is_active_status((*view)->find("status"))) return std::move(**view);
    VELTANE_TRY(marked, write_cancel_request(*paths));
    const CancelSteps steps{
        .load_status = [&] { return load_job_status(*context.state_directory, *job_id); },
        .terminate = &terminate_process_tree,
        .sleep = &os::sleep_for,
        .now = &os::monotonic_now,
    };
    return wait_for_cancellation(*job_id, steps);
  }();
  if (outcome) return core::success_response(request_id, json::Value(std::move(*outcome)));
  const std::string_view code =
      outcome.error().starts_with("Unknown jobId:") ? kUnknownJobCode : kJobCancelFailedCode;
  return core::error_response(request_id, code, outcome.error());
}

}  // namespace veltane::jobs
