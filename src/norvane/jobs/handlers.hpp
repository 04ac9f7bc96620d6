#pragma once
// The request handlers of the `jobs.` methods. Each builds its envelope itself, with the
// envelope builders of the protocol and error codes of its own.
//
// jobs.prepare: the result is the request's identity with its two fingerprints; any message of
// parse_job_request_identity is answered with the code `invalid_job_identity`. It needs neither
// a state directory nor the job store.

#include <optional>
#include <string_view>

#include "support/json/value.hpp"

namespace veltane::jobs {

inline constexpr std::string_view kInvalidJobIdentityCode = "invalid_job_identity";

json::Value handle_jobs_prepare(const json::Value& request_id, const std::optional<json::Value>& params);

}  // namespace veltane::jobs
