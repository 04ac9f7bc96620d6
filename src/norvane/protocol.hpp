#pragma once
// The JSON-lines wire of norvane: reading one request line, the checks every request passes,
// the response envelopes and the single writer of standard output.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "support/json/reader.hpp"
#include "support/json/value.hpp"
#include "support/os/error.hpp"
#include "support/os/stdio.hpp"
#include "support/sync/channel.hpp"

namespace veltane::core {

inline constexpr std::uint64_t kProtocolVersion = 1;

// Answers as the compact text the writer puts out: one or more whole lines.
struct ResponseLines {
  std::string text;
  // True when `text` is exactly the one line of `envelope`.
  friend bool operator==(const ResponseLines& lines, const json::Value& envelope);
};

// The queue from every thread that answers to the single writer of standard output: a
// sync::Channel of text, beside a small pool of spent buffers. Senders turn envelopes into text
// on their own thread, so an envelope is built and freed by the same thread, and the writer
// hands spent text buffers back for senders to fill again: on the common path no memory changes
// hands between threads and none is freed.
class ResponseChannel {
  struct SparePool;
  using Lines = sync::Channel<std::string>;

 public:
  class Sender {
   public:
    Sender() = default;

    // Queues the envelope's line and wakes the writer. False when the writer is gone.
    bool send(const json::Value& envelope) const;
    // Queues `lines` (whole lines, not empty) as one write and wakes the writer once; `lines`
    // comes back empty, holding a spent buffer of the writer's when there is one. False when
    // the writer is gone.
    bool send_lines(std::string& lines) const;
    void reset();

   private:
    friend class ResponseChannel;
    Sender(Lines::Sender lines, std::shared_ptr<SparePool> spares)
        : lines_(std::move(lines)), spares_(std::move(spares)) {}
    Lines::Sender lines_;
    std::shared_ptr<SparePool> spares_;
  };

  class Receiver {
   public:
    Receiver() = default;

    // The next queued lines, in the order sent; nullopt once every sender is gone and nothing
    // is left.
    std::optional<ResponseLines> receive();
    // Hands a written buffer back for reuse; one that grew large is freed instead, so one
    // large answer does not hold its memory for the rest of the run.
    void recycle(ResponseLines spent);
    // Drops the receiving end: later sends fail and queued lines are discarded.
    void close();

   private:
    friend class ResponseChannel;
    Receiver(Lines::Receiver lines, std::shared_ptr<SparePool> spares)
        : lines_(std::move(lines)), spares_(std::move(spares)) {}
    Lines::Receiver lines_;
    std::shared_ptr<SparePool> spares_;
  };

  static std::pair<Sender, Receiver> make();
};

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

// Body of the response-writer thread: writes each batch of lines with one write.
// Ends with success once every sender is gone and the queue is drained, or with the first
// output error (the receiving end is dropped then, so later sends fail).
std::expected<void, os::Error> run_core_writer(ResponseReceiver receiver);

}  // namespace veltane::core
