/*
 * Pins the exact text and behaviour of the response protocol, so a changed key order, message or
 * line end fails here. Raw lines go through json::parse and check_request, and the compact
 * envelope is compared byte for byte. Other tests build envelopes directly or call the dispatcher
 * with a fresh context. The channel tests run sender and receiver on a single thread, so each
 * value has to be queued before it is received. The last test ties the prebuilt answers to the
 * ones the dispatcher gives.
 */
#include "norvane/protocol.hpp"

#include <gtest/gtest.h>

#include "norvane/dispatch.hpp"
#include "support/json/writer.hpp"

namespace veltane::core {
namespace {

// The compact envelope a line is answered with when a check fails, or "passed:<method>".
std::string outcome(std::string_view line) {
  // A parse error is passed on unopened, because check_request turns it into the invalid_json
  // envelope itself.
  auto checked = check_request(json::parse(line));
  if (auto* request = std::get_if<Request>(&checked)) {
    // Params are shown only when the member was present, so a missing member and an explicit null
    // give different text: "passed:health" against "passed:health params=null".
    return "passed:" + request->method + (request->params ? " params=" + json::to_compact(*request->params) : "");
  }
  return json::to_compact(std::get<json::Value>(checked));
}

// The version is judged before the id and the method: {"method":"health"} lacks both version and
// id, yet gets the version error. The version must be the integer 1, so 1.0 and "1" are refused.
// An error envelope echoes whatever requestId the line held, even 7 or an object, and null when
// there was none. A single space passes as an id because only the empty string is refused.
TEST(RequestChecks, EachCheckInItsOrder) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", R"({"error":{"code":"invalid_json","message":"Invalid JSON request: EOF while parsing a value at line 1 column 0"},"ok":false,"protocolVersion":1,"requestId":null})"},
      {"   ", R"({"error":{"code":"invalid_json","message":"Invalid JSON request: EOF while parsing a value at line 1 column 3"},"ok":false,"protocolVersion":1,"requestId":null})"},
      {"[1,2]", R"({"error":{"code":"unsupported_protocol_version","message":"Expected protocolVersion 1."},"ok":false,"protocolVersion":1,"requestId":null})"},
      {"5", R"({"error":{"code":"unsupported_protocol_version","message":"Expected protocolVersion 1."},"ok":false,"protocolVersion":1,"requestId":null})"},
      {R"({"protocolVersion":1.0,"requestId":"a","method":"health"})", R"({"error":{"code":"unsupported_protocol_version","message":"Expected protocolVersion 1."},"ok":false,"protocolVersion":1,"requestId":"a"})"},
      {R"({"protocolVersion":2,"requestId":"a","method":"health"})", R"({"error":{"code":"unsupported_protocol_version","message":"Expected protocolVersion 1."},"ok":false,"protocolVersion":1,"requestId":"a"})"},
      {R"({"protocolVersion":-1,"requestId":"a"})", R"({"error":{"code":"unsupported_protocol_version","message":"Expected protocolVersion 1."},"ok":false,"protocolVersion":1,"requestId":"a"})"},
      {R"({"protocolVersion":"1","requestId":{"x":[1]}})", R"({"error":{"code":"unsupported_protocol_version","message":"Expected protocolVersion 1."},"ok":false,"protocolVersion":1,"requestId":{"x":[1]}})"},
      {R"({"method":"health"})", R"({"error":{"code":"unsupported_protocol_version","message":"Expected protocolVersion 1."},"ok":false,"protocolVersion":1,"requestId":null})"},
      {R"({"protocolVersion":1,"requestId":7,"method":"health"})", R"({"error":{"code":"invalid_request_id","message":"requestId must be a non-empty string."},"ok":false,"protocolVersion":1,"requestId":7})"},
      {R"({"protocolVersion":1,"requestId":"","method":"health"})", R"({"error":{"code":"invalid_request_id","message":"requestId must be a non-empty string."},"ok":false,"protocolVersion":1,"requestId":""})"},
      {R"({"protocolVersion":1,"method":"health"})", R"({"error":{"code":"invalid_request_id","message":"requestId must be a non-empty string."},"ok":false,"protocolVersion":1,"requestId":null})"},
      {R"({"protocolVersion":1,"requestId":"a","method":null})", R"({"error":{"code":"invalid_method","message":"method must be a string."},"ok":false,"protocolVersion":1,"requestId":"a"})"},
      {R"({"protocolVersion":1,"requestId":"a"})", R"({"error":{"code":"invalid_method","message":"method must be a string."},"ok":false,"protocolVersion":1,"requestId":"a"})"},
      {R"({"protocolVersion":1,"requestId":" ","method":"health"})", "passed:health"},
      // The later of two members counts.
      {R"({"protocolVersion":2,"protocolVersion":1,"requestId":"a","method":"x","method":"health","params":null})", "passed:health params=null"},
  };
  for (const auto& [line, expected] : cases) EXPECT_EQ(outcome(line), expected) << line;
}

// Method names match exactly: neither another case ("Health") nor a shortened name ("healt") finds
// "health". The message repeats the name as the caller wrote it.
TEST(RequestChecks, UnknownMethodsKeepTheirExactText) {
  CoreContext context;
  const json::Value id("a");
  EXPECT_EQ(json::to_compact(dispatch_request(context, id, "Health", std::nullopt)),
            R"({"error":{"code":"method_not_found","message":"Unknown Runtime Core method: Health"},"ok":false,"protocolVersion":1,"requestId":"a"})");
  EXPECT_EQ(find_method("health")->name, "health");
  EXPECT_EQ(find_method("healt"), nullptr);
  EXPECT_EQ(find_method(std::string(200, 'x')), nullptr);
}

// The members go in as b, a and come out as a, b. A details value of null is still written, since
// passing it counts as giving it. The id holds a line break and quotes, which must leave escaped,
// or one envelope would spread over two lines.
TEST(Envelopes, KeysInByteOrderAndDetailsOnlyWhenGiven) {
  const json::Value id("r\n\"1\"");
  EXPECT_EQ(json::to_compact(success_response(id, json::Value(json::Object{{"b", 1}, {"a", 2}}))),
            R"({"ok":true,"protocolVersion":1,"requestId":"r\n\"1\"","result":{"a":2,"b":1}})");
  EXPECT_EQ(json::to_compact(error_response_with_details(id, "c", "m", json::Value())),
            R"({"error":{"code":"c","details":null,"message":"m"},"ok":false,"protocolVersion":1,"requestId":"r\n\"1\""})");
}

// The writer thread relies on both halves of this: receiving ends only after the last sender has
// gone and the queue is empty, and a send reports failure once nobody can receive.
TEST(ResponseChannel, SendFailsOnceTheReceiverIsGoneAndReceiveEndsWithTheLastSender) {
  auto [tx, rx] = ResponseChannel::make();
  auto tx2 = tx;
  EXPECT_TRUE(tx.send(json::Value(1)));
  // Dropping one of two senders must not close the channel; the copy still sends.
  tx.reset();
  EXPECT_TRUE(tx2.send(json::Value(2)));
  tx2.reset();
  EXPECT_EQ(rx.receive(), json::Value(1));
  EXPECT_EQ(rx.receive(), json::Value(2));
  // Both queued values were delivered although no sender was left by then; only now does the end
  // show.
  EXPECT_FALSE(rx.receive().has_value());

  auto [tx3, rx3] = ResponseChannel::make();
  rx3.close();
  EXPECT_FALSE(tx3.send(json::Value(3)));
}

TEST(ResponseChannel, BatchesGoOutWholeAndSpentBuffersComeBackUnlessLarge) {
  auto [tx, rx] = ResponseChannel::make();
  std::string batch = "a\nb\n";
  ASSERT_TRUE(tx.send_lines(batch));
  // The caller's string is empty after a send, so it can be filled again for the next batch.
  EXPECT_EQ(batch, "");
  auto first = rx.receive();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->text, "a\nb\n");

  // A written buffer is handed back to the next batch, empty.
  first->text.reserve(4096);
  // Read back instead of assuming 4096, because reserve may allocate more than it was asked for.
  const std::size_t kept = first->text.capacity();
  rx.recycle(std::move(*first));
  batch = "c\n";
  ASSERT_TRUE(tx.send_lines(batch));
  EXPECT_EQ(batch, "");
  // Equal capacity is the sign that the recycled buffer came back in exchange for the one just
  // sent.
  EXPECT_EQ(batch.capacity(), kept);
  EXPECT_EQ(rx.receive()->text, "c\n");

  // One that held a large answer is given back to the system instead.
  batch = std::string(8 * 1024 * 1024, 'x') + "\n";
  // This batch is 8 MiB plus one byte. After it is recycled, the next send must leave the caller
  // with a buffer below 1 MiB, so one huge answer does not keep its memory for good.
  ASSERT_TRUE(tx.send_lines(batch));
  rx.recycle(*rx.receive());
  batch = "d\n";
  ASSERT_TRUE(tx.send_lines(batch));
  EXPECT_LT(batch.capacity(), std::size_t{1024 * 1024});
  EXPECT_EQ(rx.receive()->text, "d\n");

  rx.close();
  batch = "e\n";
  EXPECT_FALSE(tx.send_lines(batch));
}

// The shortcut has to give the same bytes as the dispatcher plus a line feed, so a change to
// either answer must be made in both places. The ids cover escaping, non-ASCII text and a length
// of 300.
TEST(ConstantAnswers, ByteForByteTheDispatchedEnvelope) {
  CoreContext context;
  const json::Value ids[] = {json::Value("a"), json::Value("r\n\"1\"\\ \u00e9"), json::Value(std::string(300, 'z'))};
  for (const std::string_view method : {"health", "handshake"}) {
    for (const json::Value& id : ids) {
      // Text already in the buffer must survive, which shows that the answer is appended and does
      // not replace it.
      std::string line = "before\n";
      ASSERT_TRUE(append_constant_answer(line, id, method)) << method;
      EXPECT_EQ(line, "before\n" + json::to_compact(dispatch_request(context, id, method, std::nullopt)) + "\n")
          << method;
    }
  }
  // Names without a constant answer return false and leave the buffer untouched. "healthy" and
  // "Health" guard against matching by prefix or without regard to case.
  for (const std::string_view method : {"shutdown", "Health", "healthy", "veltane.workspace.read", ""}) {
    std::string line;
    EXPECT_FALSE(append_constant_answer(line, ids[0], method)) << method;
    EXPECT_EQ(line, "") << method;
  }
}

}  // namespace
}  // namespace veltane::core
