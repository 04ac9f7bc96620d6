#include "norvane/jobs/logs.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "norvane/context.hpp"
#include "norvane/jobs/identity.hpp"
#include "norvane/jobs/status_view.hpp"
#include "norvane/protocol.hpp"
#include "shared/jobs/paths.hpp"
#include "support/os/file.hpp"
#include "support/text/text.hpp"

namespace veltane::jobs {

namespace {

// A finite number truncated toward zero; nullopt for anything else.
std::optional<double> truncated_number(const json::Object& params, std::string_view key) {
  const json::Value* value = params.find(key);
  if (!value || !value->is_number()) return std::nullopt;
  // trunc passes NaN and infinity through unchanged, so testing afterwards still catches them.
  const double number = std::trunc(value->as_double());
  if (!std::isfinite(number)) return std::nullopt;
  return number;
}

json::Value logs_result(std::uint64_t cursor, std::uint64_t next_cursor, std::uint64_t total, const std::string& job_id,
                        std::string text) {
  json::Object result{{"cursor", cursor},
                      {"hasMore", next_cursor < total},
                      {"jobId", job_id},
                      {"nextCursor", next_cursor},
                      {"text", std::move(text)},
                      {"totalBytes", total}};
  return json::Value(std::move(result));
}

}  // namespace

json::Value handle_jobs_logs(core::CoreContext& context, const json::Value& request_id,
                             const std::optional<json::Value>& params) {
  if (!params || !params->is_object()) {
    return core::error_response(request_id, kInvalidJobLogsCode, "params must be an object.");
  }
  auto job_id = required_identity_param(params, "jobId");
  if (!job_id) return core::error_response(request_id, kInvalidJobLogsCode, job_id.error());
  if (!context.state_directory) {
    return core::error_response(request_id, kJobLogsFailedCode, "Runtime Core requires --state-dir for jobs.logs.");
  }
  // Built for its checks and for recording a dead runner's end; the chunk does not use it.
  auto view = load_job_status(*context.state_directory, *job_id);
  if (!view) return core::error_response(request_id, kUnknownJobCode, view.error());
  if (!*view) return core::error_response(request_id, kUnknownJobCode, "Unknown jobId: " + *job_id);

  auto paths = job_paths(*context.state_directory, *job_id);
  if (!paths) return core::error_response(request_id, kUnknownJobCode, paths.error());
  auto log_metadata = os::metadata(paths->log_file);
  const std::uint64_t total = log_metadata ? log_metadata->size : 0;

  const json::Object& object = params->as_object();
  std::uint64_t cursor = 0;
  if (auto c = truncated_number(object, "cursor"); c && *c > 0) {
    cursor = *c >= static_cast<double>(total) ? total : static_cast<std::uint64_t>(*c);
  }
  std::uint64_t max_bytes = kDefaultLogChunkBytes;
  if (auto m = truncated_number(object, "maxBytes")) {
    max_bytes = *m < 1 ? 1 : *m > static_cast<double>(kMaxLogChunkBytes) ? kMaxLogChunkBytes
                                                                          : static_cast<std::uint64_t>(*m);
  }

  if (cursor == total) return core::success_response(request_id, logs_result(total, total, total, *job_id, ""));

  auto log = os::open_for_read(paths->log_file);
  if (!log) return core::error_response(request_id, kJobLogsFailedCode, "Unable to open job log: " + log.error().display());
  if (auto moved = os::seek_to(*log, cursor); !moved) {
    return core::error_response(request_id, kJobLogsFailedCode, "Unable to seek job log: " + moved.error().display());
  }
  std::string chunk(static_cast<std::size_t>(std::min(max_bytes, total - cursor)), '\0');
  auto n = os::read_some(*log, chunk.data(), chunk.size());
  if (!n) return core::error_response(request_id, kJobLogsFailedCode, "Unable to read job log: " + n.error().display());
  chunk.resize(*n);
  return core::success_response(request_id,
                                logs_result(cursor, cursor + *n, total, *job_id, text::decode_lossy(chunk)));
}

}  // namespace veltane::jobs
