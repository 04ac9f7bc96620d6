#pragma once
// The JSON-lines wire of norvane: reading one request line, the checks every request passes,
// the response envelopes and the single writer of standard output.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "support/sync/channel.hpp"
#include "support/json/reader.hpp"
#include "support/json/value.hpp"
#include "support/os/error.hpp"
#include "support/os/stdio.hpp"

namespace veltane::core {

inline constexpr std::uint64_t kProtocolVersion = 1;

using ResponseChannel = sync::Channel<json::Value>;
using ResponseSender = ResponseChannel::Sender;
using ResponseReceiver = ResponseChannel::Receiver;

json::Value success_response(const json::Value& request_id, json::Value result);
json::Value error_response(const json::Value& request_id, std::string_view code, std::string_view message);
json::Value error_response_with_details(const json::Value& request_id, std::string_view code,
                                        std::string_view message, json::Value details);

// One request line without its line end: one line feed removed and, only then, one carriage
// return before it. nullopt at the end of input. Bytes that are not UTF-8 fail with the
// invalid-data error; a failed read with the system's error.
std::expected<std::optional<std::string>, os::Failure> read_request_line(os::StdinReader& input);

// A request that passed the protocol checks.
struct Request {
  json::Value request_id;  // a non-empty string
  std::string method;
  std::optional<json::Value> params;  // missing stays missing; an explicit null is a value
};

// Runs the protocol checks in their order on a parsed line (or on the reader's error) and
// returns the request, or the protocol error envelope of the first check that fails. The
// method is not looked up here.
std::variant<Request, json::Value> check_request(std::expected<json::Value, json::ParseError> parsed);

// The envelope of a method name that is not in the method table.
json::Value method_not_found(const json::Value& request_id, std::string_view method);

// Body of the response-writer thread: writes each envelope as one compact line and flushes it.
// Ends with success once every sender is gone and the queue is drained, or with the first
// output error (the receiving end is dropped then, so later sends fail).
std::expected<void, os::Error> run_core_writer(ResponseReceiver receiver);

}  // namespace veltane::core
