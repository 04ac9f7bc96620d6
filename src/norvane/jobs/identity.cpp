#include "norvane/jobs/identity.hpp"

#include <utility>

#include "shared/jobs/paths.hpp"
#include "support/digest/sha256.hpp"
#include "support/json/writer.hpp"
#include "support/text/text.hpp"

namespace veltane::jobs {

namespace {

using Message = std::unexpected<std::string>;

const json::Value* member(const json::Object& params, std::string_view name) { return params.find(name); }

std::expected<std::string, std::string> identity_text(const json::Value* value, std::string_view name) {
  if (value == nullptr || !value->is_string()) return Message(std::string(name) + " must be a string.");
  const std::string_view trimmed = text::trim_white_space(value->as_string());
  if (trimmed.empty()) return Message(std::string(name) + " is required for reliable job deduplication.");
  return std::string(trimmed);
}

std::expected<std::string, std::string> required_text(const json::Value* value, std::string_view name) {
  if (value == nullptr || !value->is_string()) return Message(std::string(name) + " must be a string.");
  return value->as_string();
}

// Absent and null are the same: no value.
std::expected<std::optional<std::string>, std::string> optional_text(const json::Value* value, std::string_view name) {
  if (value == nullptr || value->is_null()) return std::optional<std::string>();
  if (!value->is_string()) return Message(std::string(name) + " must be a string when provided.");
  return std::optional<std::string>(value->as_string());
}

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

std::expected<std::optional<double>, std::string> timeout(const json::Value* value, std::string_view name) {
  if (value == nullptr || value->is_null()) return std::optional<double>();
  if (!value->is_number()) return Message(std::string(name) + " must be a number when provided.");
  return std::optional<double>(value->as_double());
}

const json::Object* params_object(const std::optional<json::Value>& params) {
  return params && params->is_object() ? &params->as_object() : nullptr;
}

void append_kind_and_cwd(std::string& out, const JobCommandSpec& spec) {
  out += "{\"kind\":";
  if (spec.kind) json::write_string(out, *spec.kind);
  else out += "null";
  out += ",\"cwd\":";
  json::write_string(out, spec.cwd);
}

struct ParsedIdentity {
  JobRequestIdentity identity;
  JobCommandSpec spec;
};

// Every identity rule in its order; the first failure is the result.
std::expected<ParsedIdentity, std::string> parse_identity(const std::optional<json::Value>& params) {
  const json::Object* object = params_object(params);
  if (object == nullptr) return Message("params must be an object.");
  ParsedIdentity out;
  JobRequestIdentity& id = out.identity;
  JobCommandSpec& spec = out.spec;

  const std::pair<std::string_view, std::string*> identity_fields[] = {
      {"requestId", &id.request_id},
      {"workspaceId", &id.workspace_id},
      {"ownerId", &id.owner_id},
      {"oauthClientId", &id.oauth_client_id},
  };
  for (const auto& [name, slot] : identity_fields) {
    auto value = identity_text(member(*object, name), name);
    if (!value) return Message(std::move(value.error()));
    *slot = std::move(*value);
  }
  const std::pair<std::string_view, std::string*> required_fields[] = {
      {"cwd", &spec.cwd},
      {"displayCommand", &spec.display_command},
  };
  for (const auto& [name, slot] : required_fields) {
    auto value = required_text(member(*object, name), name);
    if (!value) return Message(std::move(value.error()));
    *slot = std::move(*value);
  }
  const std::pair<std::string_view, std::optional<std::string>*> optional_fields[] = {
      {"kind", &spec.kind},
      {"command", &spec.command},
      {"executable", &spec.executable},
      {"stdin", &spec.stdin_text},
  };
  for (const auto& [name, slot] : optional_fields) {
    auto value = optional_text(member(*object, name), name);
    if (!value) return Message(std::move(value.error()));
    *slot = std::move(*value);
  }
  auto arguments = argument_list(member(*object, "arguments"), "arguments");
  if (!arguments) return Message(std::move(arguments.error()));
  spec.arguments = std::move(*arguments);

  id.command_fingerprint = digest::sha256_hex(job_command_text(spec));
  id.execution_fingerprint = digest::sha256_hex(job_execution_text(spec));
  return out;
}

}  // namespace

std::string job_command_text(const JobCommandSpec& spec) {
  std::string out;
  append_kind_and_cwd(out, spec);
  out += ",\"command\":";
  json::write_string(out, spec.display_command);
  out += '}';
  return out;
}

std::string job_execution_text(const JobCommandSpec& spec) {
  std::string out;
  append_kind_and_cwd(out, spec);
  out += ",\"execution\":";
  if (spec.command) {
    // Always "bash", whatever shell the runner uses: the word is part of the stored fingerprint.
    out += "{\"type\":\"bash\",\"command\":";
    json::write_string(out, *spec.command);
    out += '}';
  } else {
    out += "{\"type\":\"process\",";
    if (spec.executable) {
      out += "\"executable\":";
      json::write_string(out, *spec.executable);
      out += ',';
    }
    out += "\"arguments\":[";
    for (std::size_t i = 0; i < spec.arguments.size(); ++i) {
      if (i > 0) out += ',';
      json::write_string(out, spec.arguments[i]);
    }
    out += "],\"stdin\":";
    if (spec.stdin_text) json::write_string(out, *spec.stdin_text);
    else out += "null";
    out += '}';
  }
  out += '}';
  return out;
}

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

  auto job_id = identity_text(member(object, "jobId"), "jobId");
  if (!job_id) return Message(std::move(job_id.error()));
  if (!is_valid_job_id(*job_id)) return Message("Invalid jobId: " + *job_id);
  auto created_at = identity_text(member(object, "createdAt"), "createdAt");
  if (!created_at) return Message(std::move(created_at.error()));

  JobCommandSpec& spec = parsed->spec;
  if (!spec.command && !spec.executable) return Message("Job start requires command or executable.");
  if (spec.command && spec.executable) return Message("Job start cannot provide both command and executable.");

  auto timeout_seconds = timeout(member(object, "timeoutSeconds"), "timeoutSeconds");
  if (!timeout_seconds) return Message(std::move(timeout_seconds.error()));

  JobStartRequest out;
  out.identity = std::move(parsed->identity);
  out.job_id = std::move(*job_id);
  out.created_at = std::move(*created_at);
  out.kind = std::move(spec.kind);
  out.cwd = std::move(spec.cwd);
  out.command = std::move(spec.command);
  out.executable = std::move(spec.executable);
  out.arguments = std::move(spec.arguments);
  out.stdin_text = std::move(spec.stdin_text);
  out.display_command = std::move(spec.display_command);
  out.timeout_seconds = *timeout_seconds;
  return out;
}

std::expected<std::string, std::string> required_identity_param(const std::optional<json::Value>& params,
                                                                std::string_view name) {
  const json::Object* object = params_object(params);
  return identity_text(object ? member(*object, name) : nullptr, name);
}

std::expected<std::string, std::string> required_string_param(const std::optional<json::Value>& params,
                                                              std::string_view name) {
  const json::Object* object = params_object(params);
  return required_text(object ? member(*object, name) : nullptr, name);
}

}  // namespace veltane::jobs
