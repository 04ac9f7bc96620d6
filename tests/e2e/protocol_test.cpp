// The request protocol and the process's life as the controlling program sees them.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "program.hpp"
#include "system_text.hpp"
#include "temp_tree.hpp"
#include "support/json/value.hpp"

namespace veltane::e2e {
namespace {
using namespace veltane::testing;

// Every test starts the real program as a child process, writes request lines to its standard
// input and compares what comes back: response lines, standard error and exit code. The
// comparisons are mostly of whole strings, so member order, punctuation and message wording are
// part of what is held fixed. The Protocol tests cover single requests, batches, line ends and a
// closed output pipe; the CommandLine tests cover start-up, where a refused option ends the
// process before it answers anything. error_code gives "" for a response without an error code, so
// a success where a failure is expected shows as a plain mismatch.
std::string error_code(const json::Value& response) {
  const json::Value* error = response.get("error");
  return error && error->get("code") ? error->get("code")->as_string() : "";
}

// A writer that finds its reader gone: EPIPE, or ERROR_NO_DATA on Windows.
std::string broken_pipe_line() { return "Error: " + os_error_debug_text(32, 232) + "\n"; }

// The text with backslashes and quotation marks escaped, as the "Error: " line quotes it.
std::string escaped(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (c == '\\' || c == '"') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

TEST(Protocol, HealthAnswersOneExactLine) {
  Norvane n;
  n.send_line(R"({"protocolVersion":1,"requestId":"a","method":"health"})");
  n.close_stdin();
  // The pid is taken from the started child, so the answer has to come from that very process and
  // cannot be a fixed text.
  const std::string expected = R"({"ok":true,"protocolVersion":1,"requestId":"a","result":{"name":"norvane","pid":)" +
                               std::to_string(n.pid()) + R"(,"protocolVersion":1,"status":"ok"}})";
  EXPECT_EQ(n.read_line(), expected);
  EXPECT_EQ(n.wait(), 0);
  // Checked after the exit, when no more output can follow: the single line read above was the
  // whole output.
  EXPECT_EQ(n.remaining_stdout(), "");
  EXPECT_EQ(n.stderr_text(), "");
}

TEST(Protocol, EveryProtocolErrorCode) {
  Norvane n;
  // All eight lines go to one process, so each refusal must also leave it able to answer the next.
  // The cases show that an empty line is answered and not skipped, that 1.0 does not pass for
  // version 1, that method names are case-sensitive and that an unknown member such as "extra" is
  // no error in itself. The requestId is echoed even when it is invalid (7 comes back as the
  // number 7); it is null only where the line could not be parsed.
  const std::pair<std::string, std::string> cases[] = {
      {"?", R"({"error":{"code":"invalid_json","message":"Invalid JSON request: expected value at line 1 column 1"},"ok":false,"protocolVersion":1,"requestId":null})"},
      {"", R"({"error":{"code":"invalid_json","message":"Invalid JSON request: EOF while parsing a value at line 1 column 0"},"ok":false,"protocolVersion":1,"requestId":null})"},
      {R"({"protocolVersion":1.0,"requestId":"a","method":"health"})", R"({"error":{"code":"unsupported_protocol_version","message":"Expected protocolVersion 1."},"ok":false,"protocolVersion":1,"requestId":"a"})"},
      {R"({"protocolVersion":1,"requestId":7,"method":"health"})", R"({"error":{"code":"invalid_request_id","message":"requestId must be a non-empty string."},"ok":false,"protocolVersion":1,"requestId":7})"},
      {R"({"protocolVersion":1,"requestId":"a","method":null})", R"({"error":{"code":"invalid_method","message":"method must be a string."},"ok":false,"protocolVersion":1,"requestId":"a"})"},
      {R"({"protocolVersion":1,"requestId":"a","method":"Health"})", R"({"error":{"code":"method_not_found","message":"Unknown Runtime Core method: Health"},"ok":false,"protocolVersion":1,"requestId":"a"})"},
      // A command request that fails the checks is answered by them, never run.
      {R"({"protocolVersion":1,"requestId":"","method":"veltane.command.run"})", R"({"error":{"code":"invalid_request_id","message":"requestId must be a non-empty string."},"ok":false,"protocolVersion":1,"requestId":""})"},
      {R"({"protocolVersion":1,"requestId":"q","method":"x","extra":"line\nfeed \"quoted\""})", R"({"error":{"code":"method_not_found","message":"Unknown Runtime Core method: x"},"ok":false,"protocolVersion":1,"requestId":"q"})"},
  };
  // One line is sent and its answer read before the next goes out, so a wrong answer is reported
  // against the line that caused it.
  for (const auto& [line, expected] : cases) {
    n.send_line(line);
    EXPECT_EQ(n.read_line(), expected) << line;
  }
  // Refused requests do not count as a failure of the process: after eight errors it still exits
  // with 0.
  EXPECT_EQ(n.wait(), 0);
}

TEST(Protocol, HandshakeShutdownAndStateNamespacesWithoutAStateDirectory) {
  Norvane n;
  // The handshake takes no notice of its params; even a string in their place is accepted.
  const json::Value handshake = n.call("handshake", json::Value("ignored"));
  EXPECT_EQ(handshake.get("result")->get("name")->as_string(), "norvane");
  EXPECT_EQ(handshake.get("result")->get("pid")->as_uint(), static_cast<std::uint64_t>(n.pid()));
  // The missing status member is what tells a handshake result from a health result.
  EXPECT_FALSE(handshake.get("result")->get("status"));

  // Each namespace that needs the state directory has its own error code, so the caller can tell
  // which one is not configured. The process was started without arguments.
  const std::pair<std::string, std::string> namespaces[] = {
      {"veltane.providers.list", "capability_provider_state_not_configured"},
      {"veltane.runtime_slots.status", "runtime_slot_state_not_configured"},
      {"veltane.lifecycle.clear", "lifecycle_state_not_configured"},
  };
  for (const auto& [method, code] : namespaces) {
    const json::Value r = n.call(method);
    EXPECT_EQ(error_code(r), code) << method;
  }
  EXPECT_EQ(n.call("veltane.lifecycle.clear").get("error")->get("message")->as_string(),
            "Veltane lifecycle evidence requires --state-dir.");

  // The params are an array here, and the shutdown is still carried out.
  n.send_line(R"({"protocolVersion":1,"requestId":"s","method":"shutdown","params":[1]})");
  // Lines after shutdown are never read.
  n.send_line(R"({"protocolVersion":1,"requestId":"late","method":"health"})");
  EXPECT_EQ(n.read_line(), R"({"ok":true,"protocolVersion":1,"requestId":"s","result":{"status":"shutting_down"}})");
  EXPECT_EQ(n.wait(), 0);
  EXPECT_EQ(n.remaining_stdout(), "");
}

TEST(Protocol, LineEnds) {
  // Each line is written with write_raw, so that its end is exactly the bytes under test.
  Norvane n;
  // CRLF is accepted; a final line without a line feed is processed; a lone CR at the end of
  // input stays and counts as JSON white space.
  n.write_raw("{\"protocolVersion\":1,\"requestId\":\"crlf\",\"method\":\"handshake\"}\r\n");
  n.write_raw("{\"protocolVersion\":1,\"requestId\":\"cr\",\"method\":\"handshake\"}\r");
  // The second line has no line feed, so only the end of input completes it; its answer cannot be
  // expected before this close.
  n.close_stdin();
  EXPECT_EQ(n.read_response().get("requestId")->as_string(), "crlf");
  EXPECT_EQ(n.read_response().get("requestId")->as_string(), "cr");
  EXPECT_EQ(n.wait(), 0);

  Norvane m;
  // Only one CR before the LF is removed; the second is white space as well.
  m.write_raw("{\"protocolVersion\":1,\"requestId\":\"two\",\"method\":\"handshake\"}\r\r\n");
  m.write_raw("{\"protocolVersion\":1,\"requestId\":\"bare\",\"method\":\"handshake\"}");
  m.close_stdin();
  EXPECT_EQ(m.read_response().get("requestId")->as_string(), "two");
  EXPECT_EQ(m.read_response().get("requestId")->as_string(), "bare");
  EXPECT_EQ(m.wait(), 0);
}

TEST(Protocol, InvalidUtf8EndsTheProcessWithoutAnAnswer) {
  Norvane n;
  n.send_line(R"({"protocolVersion":1,"requestId":"a","method":"health"})");
  // The byte 0xFF cannot occur in UTF-8. Unlike a line that is merely bad JSON, which gets an
  // invalid_json answer and leaves the process running, this one ends it with exit code 1.
  n.write_raw("{\"requestId\":\"\xff\"}\n");
  EXPECT_EQ(n.wait(), 1);
  EXPECT_EQ(n.stderr_text(), "Error: Error { kind: InvalidData, message: \"stream did not contain valid UTF-8\" }\n");
  // The answer before the bad line may or may not have been written (the failed stop does not
  // wait for the writer), but nothing answers the bad line itself.
  const std::string out = n.remaining_stdout();
  EXPECT_TRUE(out.empty() || out.find("\"requestId\":\"a\"") != std::string::npos) << out;
  // An answer to a line that could not be parsed would carry "requestId":null, and the health
  // answer contains no null, so the bare word is enough to detect one.
  EXPECT_EQ(out.find("null"), std::string::npos) << out;
}

TEST(Protocol, RequestsArrivingTogetherAreAnsweredInOrderLineForLine) {
  Norvane n;
  const std::string pid = std::to_string(n.pid());
  // The table mixes successes with several kinds of error, so an answer that overtook another
  // would show at once. The requestId with a quote in it must come back escaped the same way.
  const std::pair<std::string, std::string> exchange[] = {
      {R"({"protocolVersion":1,"requestId":"h1","method":"health"})",
       R"({"ok":true,"protocolVersion":1,"requestId":"h1","result":{"name":"norvane","pid":)" + pid +
           R"(,"protocolVersion":1,"status":"ok"}})"},
      {R"({"protocolVersion":1,"requestId":"s\"1","method":"handshake","params":{}})",
       R"({"ok":true,"protocolVersion":1,"requestId":"s\"1","result":{"name":"norvane","pid":)" + pid +
           R"(,"protocolVersion":1}})"},
      {"{", R"({"error":{"code":"invalid_json","message":"Invalid JSON request: EOF while parsing an object at line 1 column 1"},"ok":false,"protocolVersion":1,"requestId":null})"},
      {R"({"protocolVersion":1,"requestId":"u","method":"nope"})",
       R"({"error":{"code":"method_not_found","message":"Unknown Runtime Core method: nope"},"ok":false,"protocolVersion":1,"requestId":"u"})"},
      {R"({"protocolVersion":1,"requestId":"w","method":"veltane.workspace.read"})",
       R"({"error":{"code":"veltane_workspace_failed","message":"veltane.workspace.read params must be an object."},"ok":false,"protocolVersion":1,"requestId":"w"})"},
      {R"({"protocolVersion":1,"requestId":"h2","method":"health"})",
       R"({"ok":true,"protocolVersion":1,"requestId":"h2","result":{"name":"norvane","pid":)" + pid +
           R"(,"protocolVersion":1,"status":"ok"}})"},
      {R"({"protocolVersion":1,"requestId":"bye","method":"shutdown"})",
       R"({"ok":true,"protocolVersion":1,"requestId":"bye","result":{"status":"shutting_down"}})"},
  };
  // The lines are joined and sent in one go, not in turn, so that later requests are already
  // waiting while earlier ones are handled.
  std::string all;
  for (const auto& [line, answer] : exchange) all += line + "\n";
  // Nothing after the shutdown is answered.
  all += R"({"protocolVersion":1,"requestId":"late","method":"health"})";
  n.send_line(all);
  for (const auto& [line, answer] : exchange) EXPECT_EQ(n.read_line(), answer) << line;
  EXPECT_EQ(n.wait(), 0);
  EXPECT_EQ(n.remaining_stdout(), "");
}

TEST(Protocol, LongLinesAreReadWhole) {
  Norvane n;
  // 3 * 1024 * 1024 is 3145728 bytes, far more than a pipe usually holds, so the program has to
  // put the line together from many reads.
  const std::string pad(3 * 1024 * 1024, 'x');
  n.send_line(R"({"protocolVersion":1,"requestId":"big","method":"health","pad":")" + pad + "\"}");
  EXPECT_EQ(n.read_response().get("requestId")->as_string(), "big");
  EXPECT_EQ(n.wait(), 0);
}

TEST(Protocol, StandardOutputClosedByTheReader) {
  Norvane n;
  n.close_stdout();
  // The first answer fails to be written, which ends the writer; the next hand-over fails.
  n.send_line(R"({"protocolVersion":1,"requestId":"a","method":"health"})");
  for (int i = 0; i < 200 && n.send_line(R"({"protocolVersion":1,"requestId":"b","method":"health"})"); ++i) {
  }
  EXPECT_EQ(n.wait(), 1);
  const std::string err = n.stderr_text();
  const bool failed_send =
      err == "Error: Custom { kind: BrokenPipe, error: \"Runtime Core response writer stopped unexpectedly.\" }\n";
  const bool writer_error = err == broken_pipe_line();
  EXPECT_TRUE(failed_send || writer_error) << err;
}

TEST(Protocol, WriterErrorReportedAtTheOrderlyStop) {
  Norvane n;
  n.close_stdout();
  n.send_line(R"({"protocolVersion":1,"requestId":"a","method":"health"})");
  n.close_stdin();
  EXPECT_EQ(n.wait(), 1);
  const std::string err = n.stderr_text();
  EXPECT_TRUE(err == broken_pipe_line() ||
              err == "Error: Custom { kind: BrokenPipe, error: \"Runtime Core response writer stopped unexpectedly.\" }\n")
      << err;
}

TEST(CommandLine, FailuresEndWithTheirErrorLine) {
  TempTree tmp;
  const std::string file = tmp.write("runner", "");
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"--state-dir"}, "Error: Custom { kind: InvalidInput, error: \"--state-dir requires a path\" }\n"},
      {{"--job-runner", "  "}, "Error: Custom { kind: InvalidInput, error: \"--job-runner requires a non-empty path\" }\n"},
      {{"--state-dir", tmp.path(), "--state-dir", tmp.path()}, "Error: Custom { kind: InvalidInput, error: \"--state-dir may be specified only once\" }\n"},
      {{"--services-only", "--services-only"}, "Error: Custom { kind: InvalidInput, error: \"--services-only may be specified only once\" }\n"},
      {{"--STATE-DIR"}, "Error: Custom { kind: InvalidInput, error: \"Unknown Runtime Core argument: --STATE-DIR\" }\n"},
      {{"--services-only", "--job-runner", file}, "Error: Custom { kind: InvalidInput, error: \"--services-only cannot be combined with --job-runner\" }\n"},
      {{"--job-runner", "runner"}, "Error: Custom { kind: Other, error: \"Runtime Core --job-runner must be an absolute path.\" }\n"},
      {{"--job-runner", tmp.path() + "/missing\\\"x"}, "Error: Custom { kind: Other, error: \"Runtime Core job runner does not exist: " + escaped(tmp.path()) + "/missing\\\\\\\"x\" }\n"},
  };
  for (const auto& [args, expected] : cases) {
    Norvane n({.args = args, .cwd = tmp.path()});
    EXPECT_EQ(n.wait(), 1);
    EXPECT_EQ(n.stderr_text(), expected);
    EXPECT_EQ(n.remaining_stdout(), "");
  }
}

TEST(CommandLine, AcceptedOptions) {
  TempTree tmp;
  // An empty file is enough for start-up to accept the path; no request in this test asks for a
  // job.
  const std::string runner = tmp.write("runner", "");
  Norvane n({.args = {"--job-runner", runner, "--state-dir", tmp.path()}});
  EXPECT_EQ(n.call("health").get("result")->get("status")->as_string(), "ok");
  // The first process has ended before the second is started on the same state directory.
  EXPECT_EQ(n.wait(), 0);

  Norvane services({.args = {"--services-only", "--state-dir", tmp.path()}});
  EXPECT_EQ(services.call("health").get("ok")->as_bool(), true);
  EXPECT_EQ(services.wait(), 0);
}

}  // namespace
}  // namespace veltane::e2e
