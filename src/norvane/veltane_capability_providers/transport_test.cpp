#include "norvane/veltane_capability_providers/transport.hpp"

#include <gtest/gtest.h>

#include <climits>

#include "program.hpp"
#include "support/json/reader.hpp"
#include "support/json/writer.hpp"
#include "support/os/path.hpp"
#include "support/os/stdio.hpp"
#include "system_text.hpp"
#include "temp_tree.hpp"

namespace veltane::providers {
namespace {

using json::Object;
using json::Value;

// Both values go into the request line and also into what the response is checked against, so a
// mismatch in these tests can come only from the provider's answer.
constexpr std::string_view kProtocol = "test-protocol/v1";
constexpr std::string_view kRequestId = "req-1";

// Small caps, so they are reached quickly; the deadline is short only where a test waits for it.
constexpr ProviderInvocationLimits kTestLimits{
    .request_bytes = 1048576,
    .stdout_bytes = 4096,
    .stderr_bytes = 1024,
    .timeout = std::chrono::seconds(60),
};
// The timeout rows expect this number in their details as timeoutMs 300, so a change here has to
// be made there too.
constexpr std::chrono::milliseconds kShortTimeout{300};

// The built test provider; a Windows program is started by its full file name.
std::string provider_program() {
  return os::path::join(testing::fixtures_dir(), testing::kWindows ? "provider.exe" : "provider");
}

ProviderLaunch launch(std::vector<std::string> args, const std::string& cwd) {
  return ProviderLaunch{"demo", provider_program(), std::move(args), cwd, std::string(kProtocol)};
}

// Compact JSON holds no raw line break, so the appended one is the only line end the provider
// reads. The acceptance test compares the echoed request as text and therefore depends on these
// four members.
std::string request_line(Value params = Value(Object{})) {
  Object request{{"method", "tool.run"}, {"params", std::move(params)}, {"protocol", kProtocol},
                 {"requestId", kRequestId}};
  return json::to_compact(Value(std::move(request))) + "\n";
}

// The temporary tree is a local that outlives the call, because the child uses it as its working
// directory until the run is over.
std::expected<Value, ProviderError> run(std::vector<std::string> args, const ProviderInvocationLimits& limits = kTestLimits,
                                        std::string line = request_line()) {
  testing::TempTree tree;
  return run_provider_process(launch(std::move(args), tree.root()), kRequestId, std::move(line), limits);
}

TEST(ProviderTransport, AcceptsTheResponseWholeWithItsExtraMembers) {
  // Made here and not through run(), since the test needs the root to compare with the directory
  // the provider reports.
  testing::TempTree tree;
  auto response = run_provider_process(launch({"ok", "second arg"}, tree.root()), kRequestId, request_line(),
                                       kTestLimits);
  ASSERT_TRUE(response) << response.error().message;
  EXPECT_EQ(response->get("ok")->as_bool(), true);
  EXPECT_EQ(response->get("cwd")->as_string(), tree.root());
  EXPECT_EQ(json::to_compact(*response->get("args")), R"(["ok","second arg"])");
  // The echo shows that the request arrived on the provider's standard input whole, with its
  // params.
  EXPECT_EQ(json::to_compact(*response->get("received")),
            R"({"method":"tool.run","params":{},"protocol":"test-protocol/v1","requestId":"req-1"})");

  // The response check asks only that ok be a boolean. A provider that answers false has still
  // completed the exchange, so its response comes back as a value, not as an error.
  auto not_ok = run({"not-ok"});
  ASSERT_TRUE(not_ok) << not_ok.error().message;
  EXPECT_EQ(not_ok->get("ok")->as_bool(), false);
}

// One provider run that must fail, with the exact error expected. The two fields with defaults
// come last so that most rows can leave them out; a row that sets short_timeout has to spell out
// stdout_cap as well.
struct FailureCase {
  const char* rule;
  std::vector<std::string> args;
  const char* code;
  const char* message;
  const char* details;
  std::size_t stdout_cap = kTestLimits.stdout_bytes;
  bool short_timeout = false;
};

// Some rows differ in one input to show which check wins. With "exit3" the 4096-byte cap gives the
// exit code failure, while a cap of 64 gives the stdout size failure, so size is judged before the
// exit code. "wrong-both" reports the protocol, so that comes before requestId. The size rows sit
// one above their caps, 4097 against 4096 and 1025 against 1024. The bytes EF BF BD are U+FFFD,
// which the lenient decoding puts in place of invalid UTF-8.
TEST(ProviderTransport, ChecksAfterTheExitInTheirOrder) {
  const std::vector<FailureCase> cases = {
      {"protocol is checked", {"wrong-protocol"}, "capability_provider_protocol_mismatch",
       "Capability Provider response protocol does not match the registered manifest.",
       R"({"expectedProtocol":"test-protocol/v1","observedProtocol":"other-protocol","providerId":"demo"})"},
      {"protocol before requestId", {"wrong-both"}, "capability_provider_protocol_mismatch",
       "Capability Provider response protocol does not match the registered manifest.",
       R"({"expectedProtocol":"test-protocol/v1","observedProtocol":"other-protocol","providerId":"demo"})"},
      {"requestId is checked", {"wrong-request-id"}, "capability_provider_request_id_mismatch",
       "Capability Provider response requestId does not match the invocation.",
       R"({"expectedRequestId":"req-1","observedRequestId":"someone-else","providerId":"demo"})"},
      {"a missing requestId", {"missing-request-id"}, "capability_provider_request_id_mismatch",
       "Capability Provider response is missing requestId.", R"({"expectedRequestId":"req-1","providerId":"demo"})"},
      {"ok must be a boolean", {"ok-string"}, "capability_provider_invalid_response",
       "Capability Provider response ok field must be boolean.", R"({"providerId":"demo"})"},
      {"stdout must be JSON", {"invalid-json"}, "capability_provider_invalid_response",
       "Capability Provider returned invalid JSON: expected value at line 1 column 1", R"({"providerId":"demo"})"},
      {"empty stdout is not JSON", {"empty"}, "capability_provider_invalid_response",
       "Capability Provider returned invalid JSON: EOF while parsing a value at line 1 column 0",
       R"({"providerId":"demo"})"},
      {"the value must be an object", {"array"}, "capability_provider_invalid_response",
       "Capability Provider response must be a JSON object.", R"({"providerId":"demo"})"},
      {"the exit code before the response; stderr decoded leniently", {"exit3"},
       "capability_provider_process_failed", "Capability Provider exited unsuccessfully: exit code: 3.",
       R"({"providerId":"demo","stderr":"provider failed )" "\xEF\xBF\xBD" R"("})"},
      {"stdout one byte over its cap", {"stdout-size", "4097"}, "capability_provider_output_too_large",
       "Capability Provider stdout exceeded the Veltane size limit.", R"({"providerId":"demo","stream":"stdout"})"},
      {"the size before the exit code", {"exit3"}, "capability_provider_output_too_large",
       "Capability Provider stdout exceeded the Veltane size limit.", R"({"providerId":"demo","stream":"stdout"})", 64},
      {"stderr over its cap", {"stderr-flood", "1025"}, "capability_provider_output_too_large",
       "Capability Provider stderr exceeded the Veltane size limit.", R"({"providerId":"demo","stream":"stderr"})"},
      {"stdout reported when both streams are over", {"stderr-flood", "100000"},
       "capability_provider_output_too_large", "Capability Provider stdout exceeded the Veltane size limit.",
       R"({"providerId":"demo","stream":"stdout"})", 64},
      {"a provider that never exits", {"never-exit"}, "capability_provider_timeout",
       "Capability Provider invocation exceeded the Veltane timeout.", R"({"providerId":"demo","timeoutMs":300})", kTestLimits.stdout_bytes, true},
      {"an exited provider whose descendant holds stdout", {"leave-descendant"}, "capability_provider_timeout",
       "Capability Provider invocation exceeded the Veltane timeout.", R"({"providerId":"demo","timeoutMs":300})", kTestLimits.stdout_bytes, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rule);
    // Starts from the common limits for each row, so a cap or deadline set for one does not carry
    // over to the next.
    ProviderInvocationLimits limits = kTestLimits;
    limits.stdout_bytes = c.stdout_cap;
    if (c.short_timeout) limits.timeout = kShortTimeout;
    auto outcome = run(c.args, limits);
    // Ends the whole test when a row unexpectedly succeeds, because reading error() from a result
    // that holds a value is undefined.
    ASSERT_FALSE(outcome) << json::to_compact(*outcome);
    EXPECT_EQ(outcome.error().code, c.code);
    EXPECT_EQ(outcome.error().message, c.message);
    // Comparing the details as text makes an extra or missing member fail the row, not just a
    // wrong value.
    EXPECT_EQ(json::to_compact(Value(outcome.error().details)), c.details);
  }
}

TEST(ProviderTransport, OutputUpToTheCapsIsAccepted) {
  // Exactly the stdout cap of 4096 passes; the table above shows 4097 failing.
  auto exact = run({"stdout-size", "4096"});
  ASSERT_TRUE(exact) << exact.error().message;
  // Far more than a pipe holds: the readers keep draining, so the provider is never blocked.
  ProviderInvocationLimits roomy = kTestLimits;
  // Set to the same number as the flood below, so this run also ends right at its stderr cap.
  roomy.stderr_bytes = 300000;
  auto flood = run({"stderr-flood", "300000"}, roomy);
  ASSERT_TRUE(flood) << flood.error().message;
}

TEST(ProviderTransport, AProviderThatExitsWithoutReadingMakesTheWriteFail) {
  // norvane ignores SIGPIPE; so must this process, for the failed write to be an error value.
  os::ignore_broken_pipe_signal();
  // More than a pipe buffers, so the writer is still writing when the provider has gone.
  const std::string big(2 * 1024 * 1024, 'x');
  // At 2 MiB the line is above request_bytes, yet it still reaches the provider: that limit is
  // tested by the invoke handler, not by the process run.
  auto outcome = run({"exit-early"}, kTestLimits, request_line(Value(Object{{"blob", big}})));
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().code, "capability_provider_transport_failed");
  EXPECT_TRUE(outcome.error().message.starts_with("Unable to write Provider stdin: ")) << outcome.error().message;
  // A failed write carries no providerId, unlike the spawn failure in the next test.
  EXPECT_TRUE(outcome.error().details.empty());
}

TEST(ProviderTransport, AProgramThatCannotStartIsASpawnFailure) {
  testing::TempTree tree;
  const std::string not_executable = tree.write("tool", "plain text\n");
  // Built directly because launch() fixes the program to the fixture. The file exists but holds
  // plain text, so the start itself fails and no response is ever read.
  ProviderLaunch l{"demo", not_executable, {}, tree.root(), std::string(kProtocol)};
  auto outcome = run_provider_process(l, kRequestId, request_line(), kTestLimits);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().code, "capability_provider_spawn_failed");
  EXPECT_TRUE(outcome.error().message.starts_with("Unable to start Capability Provider: ")) << outcome.error().message;
  EXPECT_EQ(json::to_compact(Value(outcome.error().details)), R"({"providerId":"demo"})");
}

// Both members are present with the wrong type, a number and a null. They are reported as missing,
// so the details hold the expected value and no observed one.
TEST(ProviderTransport, ValidationTreatsANonStringMemberAsMissing) {
  auto outcome = validate_provider_response(
      json::parse(R"({"ok":true,"protocol":7,"requestId":"req-1"})").value(), kProtocol, kRequestId, "demo");
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().message, "Capability Provider response is missing protocol.");
  EXPECT_EQ(json::to_compact(Value(outcome.error().details)), R"({"expectedProtocol":"test-protocol/v1","providerId":"demo"})");

  // The protocol is right this time, since a wrong one would end the checks before requestId is
  // looked at.
  auto id = validate_provider_response(
      json::parse(R"({"ok":true,"protocol":"test-protocol/v1","requestId":null})").value(), kProtocol, kRequestId,
      "demo");
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().message, "Capability Provider response is missing requestId.");
}

}  // namespace
}  // namespace veltane::providers
