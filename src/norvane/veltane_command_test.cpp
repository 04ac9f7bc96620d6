/*
 * Checks which parsed lines is_command_request claims, using a table of JSON texts with the
 * expected answer. No thread or shell is started here.
 */
#include "norvane/veltane_command.hpp"

#include <gtest/gtest.h>

#include "support/json/reader.hpp"

namespace veltane::command {
namespace {

TEST(CommandRecognition, TakesOnlyWellFormedCommandRequests) {
  // The accepted rows mark how loose the test is: a requestId of one space is not empty, null
  // params and unknown members are ignored, and of two method members the last one counts. The
  // refused rows show that 1.0 is not the integer 1 and that the method must match exactly,
  // including case and trailing space.
  const std::pair<const char*, bool> cases[] = {
      {R"({"protocolVersion":1,"requestId":"a","method":"veltane.command.run"})", true},
      {R"({"protocolVersion":1,"requestId":" ","method":"veltane.command.run","params":null,"x":1})", true},
      {R"({"protocolVersion":1,"requestId":"a","method":"other","method":"veltane.command.run"})", true},
      // Everything else goes to the protocol checks, which answer it.
      {R"({"protocolVersion":1.0,"requestId":"a","method":"veltane.command.run"})", false},
      {R"({"protocolVersion":2,"requestId":"a","method":"veltane.command.run"})", false},
      {R"({"protocolVersion":"1","requestId":"a","method":"veltane.command.run"})", false},
      {R"({"requestId":"a","method":"veltane.command.run"})", false},
      {R"({"protocolVersion":1,"requestId":"","method":"veltane.command.run"})", false},
      {R"({"protocolVersion":1,"requestId":7,"method":"veltane.command.run"})", false},
      {R"({"protocolVersion":1,"method":"veltane.command.run"})", false},
      {R"({"protocolVersion":1,"requestId":"a","method":"veltane.command.RUN"})", false},
      {R"({"protocolVersion":1,"requestId":"a","method":"veltane.command.run "})", false},
      {R"({"protocolVersion":1,"requestId":"a","method":["veltane.command.run"]})", false},
      {R"({"protocolVersion":1,"requestId":"a"})", false},
      {R"(["veltane.command.run"])", false},
      {R"("veltane.command.run")", false},
  };
  for (const auto& [line, taken] : cases) {
    auto parsed = json::parse(line);
    // A row with broken JSON stops the test here, since the next line needs a parsed value.
    ASSERT_TRUE(parsed) << line;
    EXPECT_EQ(is_command_request(*parsed), taken) << line;
  }
}

}  // namespace
}  // namespace veltane::command
