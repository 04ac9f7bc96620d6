/*
 * Turns input lines into checked requests and writes responses as lines of JSON. read_request_line
 * yields one line of text, and check_request takes the outcome of parsing it and gives either a
 * Request or a finished error response. Success and error replies share one envelope, and
 * run_core_writer sends whatever arrives at its receiver to standard output, one per line.
 */
#include "norvane/protocol.hpp"

#include "support/json/writer.hpp"
#include "support/text/text.hpp"

namespace veltane::core {

namespace {

// Room for four members: the three set here and the "result" or "error" that the caller adds.
json::Object envelope(const json::Value& request_id, bool ok) {
  json::Object o;
  o.reserve(4);
  o.set("ok", ok);
  o.set("protocolVersion", kProtocolVersion);
  o.set("requestId", request_id);
  return o;
}

json::Value failure(const json::Value& request_id, std::string_view code, std::string_view message,
                    std::optional<json::Value> details) {
  json::Object error;
  error.set("code", std::string(code));
  // Without details the member is left out altogether rather than written as null.
  if (details) error.set("details", std::move(*details));
  error.set("message", std::string(message));
  json::Object o = envelope(request_id, false);
  o.set("error", json::Value(std::move(error)));
  return json::Value(std::move(o));
}

}  // namespace

json::Value success_response(const json::Value& request_id, json::Value result) {
  json::Object o = envelope(request_id, true);
  o.set("result", std::move(result));
  return json::Value(std::move(o));
}

json::Value error_response(const json::Value& request_id, std::string_view code, std::string_view message) {
  return failure(request_id, code, message, std::nullopt);
}

json::Value error_response_with_details(const json::Value& request_id, std::string_view code,
                                        std::string_view message, json::Value details) {
  return failure(request_id, code, message, std::move(details));
}

std::expected<std::optional<std::string>, os::Failure> read_request_line(os::StdinReader& input) {
  std::string line;
  auto got = input.read_until_newline(line);
  if (!got) return std::unexpected(os::Failure::system(got.error()));
  // End of input gives an empty optional, while a blank line gives an empty string, so callers can
  // tell the two apart.
  if (!*got) return std::optional<std::string>();
  if (!text::is_valid_utf8(line)) return std::unexpected(os::Failure::invalid_utf8());
  if (!line.empty() && line.back() == '\n') {
    line.pop_back();
    // A carriage return is dropped only before a newline: "a\r\n" becomes "a", but a last line
    // "a\r" without a newline keeps it.
    if (!line.empty() && line.back() == '\r') line.pop_back();
  }
  return std::optional<std::string>(std::move(line));
}

std::variant<Request, json::Value> check_request(std::expected<json::Value, json::ParseError> parsed) {
  if (!parsed) {
    return error_response(json::Value(), "invalid_json", "Invalid JSON request: " + parsed.error().text());
  }
  json::Value& value = *parsed;
  // Copied before any check so that error replies can echo the id whatever its type. A request
  // with id 7 and a wrong version gets the version error with id 7; with the right version it gets
  // invalid_request_id, again with 7.
  json::Value reply_id;
  if (const json::Value* id = value.get("requestId")) reply_id = *id;

  const json::Value* version = value.get("protocolVersion");
  if (!version || !version->is_uint() || version->as_uint() != kProtocolVersion) {
    return error_response(reply_id, "unsupported_protocol_version",
                          "Expected protocolVersion " + std::to_string(kProtocolVersion) + ".");
  }
  if (!reply_id.is_string() || reply_id.as_string().empty()) {
    return error_response(reply_id, "invalid_request_id", "requestId must be a non-empty string.");
  }
  // Finding protocolVersion above has already shown that the value is an object, so this access
  // must stay after that check.
  json::Object& members = value.as_object();
  json::Value* method = members.find("method");
  if (!method || !method->is_string()) {
    return error_response(reply_id, "invalid_method", "method must be a string.");
  }
  Request request;
  // reply_id is moved from here on, so a new check that needs it for an error reply belongs above
  // this line.
  request.request_id = std::move(reply_id);
  request.method = std::move(method->as_string());
  // params may be absent or of any JSON type; its shape is not checked here.
  if (json::Value* params = members.find("params")) request.params = std::move(*params);
  return request;
}

json::Value method_not_found(const json::Value& request_id, std::string_view method) {
  return error_response(request_id, "method_not_found", "Unknown Runtime Core method: " + std::string(method));
}

std::expected<void, os::Error> run_core_writer(ResponseReceiver receiver) {
  std::string line;
  while (auto envelope = receiver.receive()) {
    // Clearing keeps the string's capacity, so one buffer serves all responses.
    line.clear();
    json::write_compact(line, *envelope);
    line.push_back('\n');
    if (auto written = os::write_stdout(line); !written) {
      // The first failed write ends the loop: the receiver is closed and the error returned, with
      // no further response taken.
      receiver.close();
      return std::unexpected(written.error());
    }
  }
  return {};
}

}  // namespace veltane::core
