/*
 * Carries request lines in and answer lines out. Text from read_request_line, once parsed, goes to
 * check_request, which gives either a Request or a ready error envelope. Envelopes become text in
 * the Sender on the answering thread, pass through the channel and reach standard output in
 * run_core_writer. Spent buffers travel back through a pool that both ends share under its mutex,
 * and the writer ends when the senders are gone or a write fails.
 */
#include "norvane/protocol.hpp"

#include <mutex>
#include <vector>

#include "support/json/writer.hpp"
#include "support/text/text.hpp"

namespace veltane::core {

namespace {

json::Object envelope(const json::Value& request_id, bool ok) {
  json::Object o;
  // Room for the three members set here and the one, `result` or `error`, that the callers add.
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
  if (!*got) return std::optional<std::string>();
  if (!text::is_valid_utf8(line)) return std::unexpected(os::Failure::invalid_utf8());
  // The last line of the input may lack its line feed, and a carriage return there is kept:
  // "a\r\n" gives "a", but "a\r" stays as it is. A blank line gives an empty string, distinct from
  // the nullopt of the end of input.
  if (!line.empty() && line.back() == '\n') {
    line.pop_back();
    if (!line.empty() && line.back() == '\r') line.pop_back();
  }
  return std::optional<std::string>(std::move(line));
}

std::variant<Request, json::Value> check_request(std::expected<json::Value, json::ParseError> parsed) {
  if (!parsed) {
    return error_response(json::Value(), "invalid_json", "Invalid JSON request: " + parsed.error().text());
  }
  json::Value& value = *parsed;
  json::Value reply_id;
  // The id is taken before the checks so that their error envelopes can echo it, even one of the
  // wrong type; a request without one is answered with a default json::Value.
  if (const json::Value* id = value.get("requestId")) reply_id = *id;

  const json::Value* version = value.get("protocolVersion");
  if (!version || !version->is_uint() || version->as_uint() != kProtocolVersion) {
    return error_response(reply_id, "unsupported_protocol_version",
                          "Expected protocolVersion " + std::to_string(kProtocolVersion) + ".");
  }
  if (!reply_id.is_string() || reply_id.as_string().empty()) {
    return error_response(reply_id, "invalid_request_id", "requestId must be a non-empty string.");
  }
  // A protocolVersion member was found above, so the value is an object here.
  json::Object& members = value.as_object();
  json::Value* method = members.find("method");
  if (!method || !method->is_string()) {
    return error_response(reply_id, "invalid_method", "method must be a string.");
  }
  Request request;
  request.request_id = std::move(reply_id);
  request.method = std::move(method->as_string());
  if (json::Value* params = members.find("params")) request.params = std::move(*params);
  return request;
}

json::Value method_not_found(const json::Value& request_id, std::string_view method) {
  return error_response(request_id, "method_not_found", "Unknown Runtime Core method: " + std::string(method));
}

bool operator==(const ResponseLines& lines, const json::Value& envelope) {
  std::string line = json::to_compact(envelope);
  line.push_back('\n');
  return lines.text == line;
}

struct ResponseChannel::SparePool {
  // A spent buffer larger than this is freed rather than kept for reuse.
  static constexpr std::size_t kKeptCapacity = 256 * 1024;
  // Together with the capacity limit this bounds the pool at about 1 MiB: 4 buffers of at most 256
  // KiB.
  static constexpr std::size_t kMaxSpares = 4;

  std::mutex mutex;
  std::vector<std::string> spares;

  // An empty buffer that was written before, when one is kept.
  void refill(std::string& text) {
    std::lock_guard lock(mutex);
    if (spares.empty()) return;
    text.swap(spares.back());
    spares.pop_back();
  }
  void keep(std::string text) {
    // The capacity decides, not the length: a short text in a buffer that once grew large would
    // still hold the memory.
    if (text.capacity() > kKeptCapacity) return;
    text.clear();
    std::lock_guard lock(mutex);
    if (spares.size() < kMaxSpares) spares.push_back(std::move(text));
  }
};

// This path writes into a fresh string; only send_lines draws on the pool, though buffers sent
// from here are recycled into it too.
bool ResponseChannel::Sender::send(const json::Value& envelope) const {
  std::string text;
  json::write_compact(text, envelope);
  text.push_back('\n');
  return lines_.send(std::move(text));
}

bool ResponseChannel::Sender::send_lines(std::string& lines) const {
  if (!lines_.send(std::move(lines))) return false;
  lines.clear();
  if (spares_) spares_->refill(lines);
  return true;
}

void ResponseChannel::Sender::reset() {
  lines_.reset();
  spares_.reset();
}

std::optional<ResponseLines> ResponseChannel::Receiver::receive() {
  auto text = lines_.receive();
  if (!text) return std::nullopt;
  return ResponseLines{std::move(*text)};
}

void ResponseChannel::Receiver::recycle(ResponseLines spent) {
  if (spares_) spares_->keep(std::move(spent.text));
}

void ResponseChannel::Receiver::close() {
  lines_.close();
  // Only this end's share is given up: senders still holding the pool keep it alive, and a later
  // recycle just frees its buffer.
  spares_.reset();
}

std::pair<ResponseChannel::Sender, ResponseChannel::Receiver> ResponseChannel::make() {
  auto [tx, rx] = Lines::make();
  auto spares = std::make_shared<SparePool>();
  // Braces evaluate left to right, so the sender's copy of the pool pointer is made before the
  // receiver's is moved from `spares`.
  return {Sender(std::move(tx), spares), Receiver(std::move(rx), spares)};
}

std::expected<void, os::Error> run_core_writer(ResponseReceiver receiver) {
  while (auto lines = receiver.receive()) {
    if (auto written = os::write_stdout(lines->text); !written) {
      receiver.close();
      return std::unexpected(written.error());
    }
    receiver.recycle(std::move(*lines));
  }
  return {};
}

}  // namespace veltane::core
