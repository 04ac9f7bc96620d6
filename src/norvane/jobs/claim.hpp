#pragma once
// jobs.claim reserves a request id for a job id in the job store, with the deduplication of
// jobs.start but without a job directory or a runner. It builds its envelope itself.
//
// Messages: those of the identity readers (`invalid_job_identity` for the identity,
// `invalid_job_claim` for `jobId` and `createdAt`), "Runtime Core requires --state-dir for
// jobs.claim." (`state_not_configured`), those of claim_job_request (`job_claim_failed`),
// "request_id_conflict: requestId {} is already bound to a different command in workspace {}."
// (`request_id_conflict`, with details).

#include <optional>
#include <string>
#include <string_view>

#include "support/json/value.hpp"

namespace veltane::core {
struct CoreContext;
}

namespace veltane::jobs {

inline constexpr std::string_view kInvalidJobClaimCode = "invalid_job_claim";
inline constexpr std::string_view kStateNotConfiguredCode = "state_not_configured";
inline constexpr std::string_view kJobClaimFailedCode = "job_claim_failed";
inline constexpr std::string_view kRequestIdConflictCode = "request_id_conflict";

// The message of a request id bound to another command, as jobs.claim and jobs.start answer it.
std::string request_id_conflict_message(std::string_view request_id, std::string_view workspace_id);

json::Value handle_jobs_claim(core::CoreContext& context, const json::Value& request_id,
                              const std::optional<json::Value>& params);

}  // namespace veltane::jobs
