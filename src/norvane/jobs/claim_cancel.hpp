#pragma once
// jobs.claim reserves a request id for a job id in the job store, with the deduplication of
// jobs.start but without a job directory or a runner. jobs.cancel asks a starting or running
// job to stop: it leaves the cancel marker and ends the job's own process tree (softly, then
// forcibly after half a second) while it watches the job's status for about ten seconds.
// Both build their envelopes themselves.
//
// Messages of jobs.claim: those of the identity readers (`invalid_job_identity` for the
// identity, `invalid_job_claim` for `jobId` and `createdAt`), "Runtime Core requires
// --state-dir for jobs.claim." (`state_not_configured`), those of claim_job_request
// (`job_claim_failed`), "request_id_conflict: requestId {} is already bound to a different
// command in workspace {}." (`request_id_conflict`, with details).
// Messages of jobs.cancel: "params must be an object." and those of the identity text reader
// (`invalid_job_cancel`), "Runtime Core requires --state-dir for jobs.cancel.",
// "Unknown jobId: {}" (`unknown_job`), and those of the job paths, the status view, the cancel
// marker and the process tree termination (`job_cancel_failed`).

#include <optional>
#include <string_view>

#include "norvane/context.hpp"
#include "support/json/value.hpp"

namespace veltane::jobs {

inline constexpr std::string_view kInvalidJobClaimCode = "invalid_job_claim";
inline constexpr std::string_view kStateNotConfiguredCode = "state_not_configured";
inline constexpr std::string_view kJobClaimFailedCode = "job_claim_failed";
inline constexpr std::string_view kRequestIdConflictCode = "request_id_conflict";
inline constexpr std::string_view kInvalidJobCancelCode = "invalid_job_cancel";
inline constexpr std::string_view kUnknownJobCode = "unknown_job";
inline constexpr std::string_view kJobCancelFailedCode = "job_cancel_failed";

json::Value handle_jobs_claim(core::CoreContext& context, const json::Value& request_id,
                              const std::optional<json::Value>& params);

}  // namespace veltane::jobs
