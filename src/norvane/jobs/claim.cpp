#include "norvane/jobs/claim.hpp"

#include <string>
#include <utility>
#include <variant>

#include "norvane/context.hpp"
#include "norvane/jobs/identity.hpp"
#include "norvane/jobs/store.hpp"
#include "norvane/protocol.hpp"

namespace veltane::jobs {

std::string request_id_conflict_message(std::string_view request_id, std::string_view workspace_id) {
  return "request_id_conflict: requestId " + std::string(request_id) +
         " is already bound to a different command in workspace " + std::string(workspace_id) + ".";
}

json::Value handle_jobs_claim(core::CoreContext& context, const json::Value& request_id,
                              const std::optional<json::Value>& params) {
  auto identity = parse_job_request_identity(params);
  if (!identity) return core::error_response(request_id, kInvalidJobIdentityCode, identity.error());
  auto job_id = required_identity_param(params, "jobId");
  if (!job_id) return core::error_response(request_id, kInvalidJobClaimCode, job_id.error());
  auto created_at = required_identity_param(params, "createdAt");
  if (!created_at) return core::error_response(request_id, kInvalidJobClaimCode, created_at.error());
  if (!context.job_store) {
    return core::error_response(request_id, kStateNotConfiguredCode, "Runtime Core requires --state-dir for jobs.claim.");
  }
  auto outcome = claim_job_request(*context.job_store, *identity, *job_id, *created_at);
  if (!outcome) return core::error_response(request_id, kJobClaimFailedCode, outcome.error());

  auto answer = [&](bool deduplicated, const std::string& id) {
    return core::success_response(request_id,
                                  json::Value(json::Object{{"deduplicated", deduplicated}, {"jobId", id}}));
  };
  if (std::holds_alternative<Claimed>(*outcome)) return answer(false, *job_id);
  if (const auto* same = std::get_if<SameRequest>(&*outcome)) return answer(true, same->existing.job_id);
  const auto& conflict = std::get<Conflict>(*outcome);
  json::Object details{{"existingJobId", conflict.existing.job_id},
                       {"requestId", identity->request_id},
                       {"workspaceId", identity->workspace_id}};
  return core::error_response_with_details(request_id, kRequestIdConflictCode,
                                           request_id_conflict_message(identity->request_id, identity->workspace_id),
                                           json::Value(std::move(details)));
}

}  // namespace veltane::jobs
