#pragma once
// The identity of a job request (request id within a workspace, owner, OAuth client and the
// two fingerprints of its command) as norvane reads it from `params`, and the parameters of
// jobs.start. The fingerprints are SHA-256 digests of canonical JSON texts that the job store
// compares and job.json keeps, so those texts are fixed byte for byte.
//
// Messages (the name is the parameter's key): "params must be an object.",
// "{} must be a string.", "{} is required for reliable job deduplication.",
// "{} must be a string when provided.", "{} entries must be strings.",
// "{} must be an array when provided.", "{} must be a number when provided.",
// "Invalid jobId: {}" (with the refused text), "Job start requires command or executable.",
// "Job start cannot provide both command and executable.", and for jobs.start only, last:
// "{} must not contain a NUL character." (cwd, command, executable),
// "arguments entries must not contain a NUL character.".
// The callers choose the code: `invalid_job_identity` (jobs.prepare, jobs.claim) or
// `invalid_job_start` (jobs.start).

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/json/value.hpp"

namespace veltane::jobs {

// The code of a refused identity in jobs.prepare and jobs.claim.
inline constexpr std::string_view kInvalidJobIdentityCode = "invalid_job_identity";

struct JobRequestIdentity {
  std::string request_id;
  std::string workspace_id;
  std::string owner_id;
  std::string oauth_client_id;
  std::string command_fingerprint;    // 64 lower-case hexadecimal characters
  std::string execution_fingerprint;  // idem
};

struct JobStartRequest {
  JobRequestIdentity identity;
  std::string job_id;      // trimmed, of the job id form
  std::string created_at;  // trimmed, non-empty, form not examined
  std::optional<std::string> kind;
  std::string cwd;  // untrimmed, may be empty
  std::optional<std::string> command;
  std::optional<std::string> executable;  // exactly one of command and executable is present
  std::vector<std::string> arguments;
  std::optional<std::string> stdin_text;
  std::string display_command;  // untrimmed, may be empty
  std::optional<double> timeout_seconds;  // any finite number; the runner decides its meaning
};

// What the two canonical texts are built from.
struct JobCommand {
  std::optional<std::string> kind = {};
  std::string cwd = {};
  std::string display_command = {};
  std::optional<std::string> command = {};
  std::optional<std::string> executable = {};
  std::vector<std::string> arguments = {};
  std::optional<std::string> stdin_text = {};
};

// {"kind":K,"cwd":C,"command":D}
std::string job_command_text(const JobCommand& job);
// {"kind":K,"cwd":C,"execution":E}; E is the bash form whenever a command is present, else
// the process form.
std::string job_execution_text(const JobCommand& job);

std::expected<JobRequestIdentity, std::string> parse_job_request_identity(const std::optional<json::Value>& params);
// The six identity members as strings.
json::Value job_request_identity_json(const JobRequestIdentity& identity);
std::expected<JobStartRequest, std::string> parse_job_start_params(const std::optional<json::Value>& params);

// A member of `params` (absent when `params` is not an object) that must be a string with
// text left after trimming; gives the trimmed text.
std::expected<std::string, std::string> required_identity_param(const std::optional<json::Value>& params,
                                                                std::string_view name);
// A member of `params` that must be a string; gives it unchanged, the empty one too.
std::expected<std::string, std::string> required_string_param(const std::optional<json::Value>& params,
                                                              std::string_view name);

}  // namespace veltane::jobs
