#include "norvane/jobs/prepare.hpp"

#include "norvane/jobs/identity.hpp"
#include "norvane/protocol.hpp"

namespace veltane::jobs {

json::Value handle_jobs_prepare(const json::Value& request_id, const std::optional<json::Value>& params) {
  auto identity = parse_job_request_identity(params);
  if (!identity) return core::error_response(request_id, kInvalidJobIdentityCode, identity.error());
  return core::success_response(request_id, job_request_identity_json(*identity));
}

}  // namespace veltane::jobs
