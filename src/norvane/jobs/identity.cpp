#include "norvane/jobs/identity.hpp"

#include <utility>

#include "shared/jobs/paths.hpp"
#include "support/digest/sha256.hpp"
#include "support/json/fields.hpp"
#include "support/json/writer.hpp"
#include "support/text/text.hpp"

namespace veltane::jobs {

namespace {

using Message = std::unexpected<std::string>;

// A null pointer stands for an absent member, so absent, JSON null and wrongly typed members share
// one message. Text made only of white space is refused as missing, while " r\t" gives "r".
std::expected<std::string, std::string> identity_text(const json::Value* value, std::string_view name) {
  if (value == nullptr || !value->is_string()) return Message(std::string(name) + " must be a string.");
  const std::string_view trimmed = text::trim_white_space(value->as_string());
  if (trimmed.empty()) return Message(std::string(name) + " is required for reliable job deduplication.");
  return std::string(trimmed);
}

// Absent and null are the same: no value.
std::expected<std::optional<std::string>, std::string> optional_text(const json::Value* value, std::string_view name) {
  if (value == nullptr || value->is_null()) return std::optional<std::string>();
  if (!value->is_string()) return Message(std::string(name) + " must be a string when provided.");
  // Kept untrimmed, and an empty string counts as present: "stdin":"" reaches the execution text
  // as "" whereas no stdin becomes null.
  return std::optional<std::string>(value->as_string());
}

// Absent and null give an empty list, so both are hashed as "arguments":[]. One entry that is not
// a string refuses the whole list.
std::expected<std::vector<std::string>, std::string> argument_list(const json::Value* value, std::string_view name) {
  std::vector<std::string> out;
  if (value == nullptr || value->is_null()) return out;
  if (!value->is_array()) return Message(std::string(name) + " must be an array when provided.");
  out.reserve(value->as_array().size());
  for (const json::Value& item : value->as_array()) {
    if (!item.is_string()) return Message(std::string(name) + " entries must be strings.");
    out.push_back(item.as_string());
  }
  return out;
}

// Checks the type and not the range: 0 and -1.5 pass through unchanged, and an empty optional
// means no timeout was given.
std::expected<std::optional<double>, std::string> timeout(const json::Value* value, std::string_view name) {
  if (value == nullptr || value->is_null()) return std::optional<double>();
  if (!value->is_number()) return Message(std::string(name) + " must be a number when provided.");
  return std::optional<double>(value->as_double());
}

// The pointer leads into params, which must outlive it. Null covers both missing params and params
// of another JSON type.
const json::Object* params_object(const std::optional<json::Value>& params) {
  return params && params->is_object() ? &params->as_object() : nullptr;
}

// Writes the shared start of both canonical texts and leaves the object open, for example
// {"kind":null,"cwd":"d" so that the caller appends its own member and the closing brace.
// Reordering members or adding a space here would change both fingerprints.
void append_kind_and_cwd(std::string& out, const JobCommand& job) {
  out += "{\"kind\":";
  if (job.kind) json::write_string(out, *job.kind);
  else out += "null";
  out += ",\"cwd\":";
  json::write_string(out, job.cwd);
}

// Carries the command next to the identity because the identity holds only digests of it, while a
// start request still needs the original values.
struct ParsedIdentity {
  JobRequestIdentity identity;
  JobCommand job;
};

// Every identity rule in its order; the first failure is the result.
std::expected<ParsedIdentity, std::string> parse_identity(const std::optional<json::Value>& params) {
  const json::Object* object = params_object(params);
  if (object == nullptr) return Message("params must be an object.");
  ParsedIdentity out;
  JobRequestIdentity& id = out.identity;
  JobCommand& job = out.job;

  // The slots point into `out`, so it must stay in place until the loops are done. The order of
  // the table decides which message a request with several bad members gets.
  const std::pair<std::string_view, std::string*> identity_fields[] = {
      {"requestId", &id.request_id},
      {"workspaceId", &id.workspace_id},
      {"ownerId", &id.owner_id},
      {"oauthClientId", &id.oauth_client_id},
  };
  for (const auto& [name, slot] : identity_fields) {
    auto value = identity_text(object->find(name), name);
    if (!value) return Message(std::move(value.error()));
    *slot = std::move(*value);
  }
  // Unlike the identity members, these keep their white space and may be empty, so a cwd of " d "
  // and one of "d" give different fingerprints.
  const std::pair<std::string_view, std::string*> required_fields[] = {
      {"cwd", &job.cwd},
      {"displayCommand", &job.display_command},
  };
  for (const auto& [name, slot] : required_fields) {
    auto value = json::fields::required_string(*object, name);
    if (!value) return Message(std::move(value.error()));
    *slot = std::move(*value);
  }
  const std::pair<std::string_view, std::optional<std::string>*> optional_fields[] = {
      {"kind", &job.kind},
      {"command", &job.command},
      {"executable", &job.executable},
      {"stdin", &job.stdin_text},
  };
  for (const auto& [name, slot] : optional_fields) {
    auto value = optional_text(object->find(name), name);
    if (!value) return Message(std::move(value.error()));
    *slot = std::move(*value);
  }
  // Checked after the optional strings, so a request with both a bad stdin and bad arguments
  // reports stdin.
  auto arguments = argument_list(object->find("arguments"), "arguments");
  if (!arguments) return Message(std::move(arguments.error()));
  job.arguments = std::move(*arguments);

  // Both texts read fields of `job` filled above, so hashing has to come last. A request with
  // neither command nor executable is still hashed here; only parse_job_start_params refuses it.
  id.command_fingerprint = digest::sha256_hex(job_command_text(job));
  id.execution_fingerprint = digest::sha256_hex(job_execution_text(job));
  return out;
}

}  // namespace

// The "command" key holds the display command, not the command that runs. Two jobs that share
// kind, cwd and display command therefore get the same command fingerprint even if their
// executables differ.
std::string job_command_text(const JobCommand& job) {
  std::string out;
  append_kind_and_cwd(out, job);
  out += ",\"command\":";
  json::write_string(out, job.display_command);
  out += '}';
  return out;
}

// With a command present, the executable, arguments and stdin are left out, so changing them does
// not change the execution fingerprint.
std::string job_execution_text(const JobCommand& job) {
  std::string out;
  append_kind_and_cwd(out, job);
  out += ",\"execution\":";
  if (job.command) {
    // Always "bash", whatever shell the runner uses: the word is part of the stored fingerprint.
    out += "{\"type\":\"bash\",\"command\":";
    json::write_string(out, *job.command);
    out += '}';
  } else {
    out += "{\"type\":\"process\",";
    // An absent executable drops its key altogether, whereas an absent stdin is written as null.
    // The two conventions are part of the hashed bytes.
    if (job.executable) {
      out += "\"executable\":";
      json::write_string(out, *job.executable);
      out += ',';
    }
    out += "\"arguments\":[";
    // Arguments keep their order and boundaries: "-a" and "b c" become "-a","b c", which differs
    // from three separate words.
    for (std::size_t i = 0; i < job.arguments.size(); ++i) {
      if (i > 0) out += ',';
      json::write_string(out, job.arguments[i]);
    }
    out += "],\"stdin\":";
    if (job.stdin_text) json::write_string(out, *job.stdin_text);
    else out += "null";
    out += '}';
  }
  // Closes the object that append_kind_and_cwd opened.
  out += '}';
  return out;
}

// Drops the parsed command and returns the identity alone, without asking whether a command or an
// executable was given.
std::expected<JobRequestIdentity, std::string> parse_job_request_identity(const std::optional<json::Value>& params) {
  auto parsed = parse_identity(params);
  if (!parsed) return Message(std::move(parsed.error()));
  return std::move(parsed->identity);
}

json::Value job_request_identity_json(const JobRequestIdentity& identity) {
  return json::Value(json::Object{
      {"commandFingerprint", identity.command_fingerprint},
      {"executionFingerprint", identity.execution_fingerprint},
      {"oauthClientId", identity.oauth_client_id},
      {"ownerId", identity.owner_id},
      {"requestId", identity.request_id},
      {"workspaceId", identity.workspace_id},
  });
}

std::expected<JobStartRequest, std::string> parse_job_start_params(const std::optional<json::Value>& params) {
  auto parsed = parse_identity(params);
  if (!parsed) return Message(std::move(parsed.error()));
  const json::Object& object = *params_object(params);

  auto job_id = identity_text(object.find("jobId"), "jobId");
  if (!job_id) return Message(std::move(job_id.error()));
  if (!is_valid_job_id(*job_id)) return Message("Invalid jobId: " + *job_id);
  auto created_at = identity_text(object.find("createdAt"), "createdAt");
  if (!created_at) return Message(std::move(created_at.error()));

  JobCommand& job = parsed->job;
  if (!job.command && !job.executable) return Message("Job start requires command or executable.");
  if (job.command && job.executable) return Message("Job start cannot provide both command and executable.");

  auto timeout_seconds = timeout(object.find("timeoutSeconds"), "timeoutSeconds");
  if (!timeout_seconds) return Message(std::move(timeout_seconds.error()));

  // These texts reach the system as a path, a program, its arguments or the command it runs,
  // where a NUL would end them early: the job would run something shorter than was asked.
  const auto has_nul = [](std::string_view text) { return text.find('\0') != std::string_view::npos; };
  if (has_nul(job.cwd)) return Message("cwd must not contain a NUL character.");
  if (job.command && has_nul(*job.command)) return Message("command must not contain a NUL character.");
  if (job.executable && has_nul(*job.executable)) return Message("executable must not contain a NUL character.");
  // The arguments reach the system only with an executable.
  for (const std::string& argument : job.executable ? job.arguments : std::vector<std::string>{}) {
    if (has_nul(argument)) return Message("arguments entries must not contain a NUL character.");
  }

  JobStartRequest out;
  out.identity = std::move(parsed->identity);
  out.job_id = std::move(*job_id);
  out.created_at = std::move(*created_at);
  out.kind = std::move(job.kind);
  out.cwd = std::move(job.cwd);
  out.command = std::move(job.command);
  out.executable = std::move(job.executable);
  out.arguments = std::move(job.arguments);
  out.stdin_text = std::move(job.stdin_text);
  out.display_command = std::move(job.display_command);
  out.timeout_seconds = *timeout_seconds;
  return out;
}

std::expected<std::string, std::string> required_identity_param(const std::optional<json::Value>& params,
                                                                std::string_view name) {
  const json::Object* object = params_object(params);
  // Params that are not an object are passed on as an absent member, which gives the "must be a
  // string" message.
  return identity_text(object ? object->find(name) : nullptr, name);
}

std::expected<std::string, std::string> required_string_param(const std::optional<json::Value>& params,
                                                              std::string_view name) {
  const json::Object* object = params_object(params);
  // required_string needs an object to look in, so this case builds its message here.
  if (object == nullptr) return Message(std::string(name) + " must be a string.");
  return json::fields::required_string(*object, name);
}

}  // namespace veltane::jobs
