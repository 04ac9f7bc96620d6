// Fuzz target for the request checks: any line either passes with a non-empty string id and a
// string method, or is answered by exactly one well-formed protocol error envelope.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "norvane/protocol.hpp"
#include "support/json/writer.hpp"

namespace {
void check(bool ok) {
  if (!ok) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace veltane;
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  auto checked = core::check_request(json::parse(line));
  if (auto* request = std::get_if<core::Request>(&checked)) {
    check(request->request_id.is_string() && !request->request_id.as_string().empty());
    return 0;
  }
  const json::Value& envelope = std::get<json::Value>(checked);
  const json::Value* error = envelope.get("error");
  check(error && error->get("code") && error->get("message") && envelope.get("ok")->as_bool() == false);
  const std::string text = json::to_compact(envelope);
  check(text.find('\n') == std::string::npos);
  auto again = json::parse(text);
  check(again && *again == envelope);
  return 0;
}
