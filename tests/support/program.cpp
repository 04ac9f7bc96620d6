// The harness's parts that are the same on every platform: requests, responses and the
// environment that points the programs at the tests' PowerShell.
#include "program.hpp"

#include <gtest/gtest.h>

#include "support/json/reader.hpp"
#include "support/json/writer.hpp"
#include "support/os/path.hpp"

namespace veltane::testing {

std::string stand_in_system_root() { return "SystemRoot=" + os::path::join(fixtures_dir(), "sysroot"); }

bool JsonLinesProgram::send_request(std::string_view id, std::string_view method, const std::optional<json::Value>& params) {
  json::Object o{{"protocolVersion", 1}, {"requestId", std::string(id)}, {"method", std::string(method)}};
  if (params) o.set("params", *params);
  return send_line(json::to_compact(json::Value(std::move(o))));
}

json::Value JsonLinesProgram::read_response(std::chrono::milliseconds timeout) {
  auto line = read_line(timeout);
  if (!line) {
    ADD_FAILURE() << "no response line from norvane; stderr: " << stderr_text();
    return json::Value();
  }
  return parse_json(*line);
}

json::Value JsonLinesProgram::call(std::string_view method, const std::optional<json::Value>& params) {
  const std::string id = "r" + std::to_string(++next_id_);
  send_request(id, method, params);
  return read_response();
}

json::Value parse_json(std::string_view text) {
  auto v = json::parse(text);
  if (!v) {
    ADD_FAILURE() << "not JSON: " << text << " (" << v.error().text() << ")";
    return json::Value();
  }
  return *v;
}

std::string to_compact(const json::Value& value) { return json::to_compact(value); }

json::Value result_of(const json::Value& response) {
  const json::Value* result = response.get("result");
  EXPECT_TRUE(result) << json::to_compact(response);
  return result ? *result : json::Value();
}

}  // namespace veltane::testing
