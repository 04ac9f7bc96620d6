#pragma once
// The method table: every method norvane answers, looked up by the length of its name first
// and then by its bytes, and the rules that turn a handler's outcome into an envelope.

#include <optional>
#include <string>
#include <string_view>

#include "norvane/context.hpp"
#include "support/json/value.hpp"

namespace veltane::core {

// Runs a method's handler and returns its envelope.
using MethodHandler = json::Value (*)(CoreContext& context, const json::Value& request_id,
                                      const std::optional<json::Value>& params);

struct MethodEntry {
  std::string_view name;
  MethodHandler handler;
};

// The entry whose name equals `name` exactly, or nullptr.
const MethodEntry* find_method(std::string_view name);

// Looks the method up and runs it; an unknown name gives `method_not_found`.
json::Value dispatch_request(CoreContext& context, const json::Value& request_id, std::string_view method,
                             const std::optional<json::Value>& params);

// For the methods whose answer is the same for every request but its id (health, handshake):
// appends the answer line, byte for byte what dispatch_request's envelope writes as, and
// returns true. Such a method never waits, so its answer may wait for others in a batch.
// False for every other method.
bool append_constant_answer(std::string& out, const json::Value& request_id, std::string_view method);

}  // namespace veltane::core
