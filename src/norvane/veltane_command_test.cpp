#include "norvane/veltane_command.hpp"

#include <gtest/gtest.h>

#include "support/json/reader.hpp"

namespace veltane::command {
namespace {

TEST(CommandRecognition, TakesOnlyWellFormedCommandRequests) {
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
    ASSERT_TRUE(parsed) << line;
    EXPECT_EQ(is_command_request(*parsed), taken) << line;
  }
}

TEST(CommandOutput, KeepsTheFirstBytesUpToTheCapAndDrainsTheRest) {
  const std::size_t sizes[] = {0, 1, kReadChunk + 1, kOutputLimit - 1, kOutputLimit, kOutputLimit + 1, 3 * kOutputLimit + 7};
  for (std::size_t size : sizes) {
    auto pipe = os::make_pipe();
    ASSERT_TRUE(pipe);
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + i % 26);
    auto reader = os::spawn_thread("test-reader", [read = std::move(pipe->read)]() mutable {
      return read_command_output(std::move(read));
    });
    ASSERT_TRUE(reader);
    // The reader has to keep reading beyond the cap, or this write would block for good.
    ASSERT_TRUE(pipe->write.write_all(bytes));
    pipe->write.close();
    auto captured = join_command_reader(*reader, "stdout");
    ASSERT_TRUE(captured) << captured.error();
    EXPECT_EQ(captured->bytes, bytes.substr(0, kOutputLimit)) << size;
    EXPECT_EQ(captured->truncated, size > kOutputLimit) << size;
  }
}

TEST(CommandOutput, AReaderThatEndedAbnormallyIsNamed) {
  auto reader = os::spawn_thread("test-reader", []() -> ReaderResult { throw std::runtime_error("boom"); });
  ASSERT_TRUE(reader);
  auto joined = join_command_reader(*reader, "stderr");
  ASSERT_FALSE(joined);
  EXPECT_EQ(joined.error(), "Foreground command stderr reader panicked.");
}

}  // namespace
}  // namespace veltane::command
