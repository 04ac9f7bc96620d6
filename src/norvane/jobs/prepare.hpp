#pragma once
// jobs.prepare: the result is the request's identity with its two fingerprints; any message of
// parse_job_request_identity is answered with the code `invalid_job_identity`. It needs neither
// a state directory nor the job store, and builds its envelope itself.

#include <optional>

#include "support/json/value.hpp"

namespace veltane::jobs {

json::Value handle_jobs_prepare(const json::Value& request_id, const std::optional<json::Value>& params);

}  // namespace veltane::jobs
