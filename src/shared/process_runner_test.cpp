#include "shared/process_runner.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace veltane::shared {
namespace {

// A foreground command's cap.
constexpr std::size_t kOutputLimit = 262144;

// Both read sizes in use: a foreground command's and a Capability Provider's.
TEST(CappedOutput, KeepsTheFirstBytesUpToTheCapAndDrainsTheRest) {
  for (const std::size_t chunk : {kOutputReadChunk, std::size_t{16384}}) {
    const std::size_t sizes[] = {0, 1, chunk - 1, chunk, chunk + 1, kOutputLimit - 1, kOutputLimit, kOutputLimit + 1,
                                 3 * kOutputLimit + 7};
    for (std::size_t size : sizes) {
      auto pipe = os::make_pipe();
      ASSERT_TRUE(pipe);
      std::string bytes(size, '\0');
      for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + i % 26);
      auto reader = os::spawn_thread("test-reader", [read = std::move(pipe->read), chunk]() mutable {
        return read_capped_output(std::move(read), kOutputLimit, 0, "Unable to read command output: ", chunk);
      });
      ASSERT_TRUE(reader);
      // The reader has to keep reading beyond the cap, or this write would block for good.
      ASSERT_TRUE(pipe->write.write_all(bytes));
      pipe->write.close();
      auto captured = join_output_reader(*reader, "stdout", "Foreground command ");
      ASSERT_TRUE(captured) << captured.error();
      EXPECT_EQ(captured->bytes, bytes.substr(0, kOutputLimit)) << chunk << " " << size;
      EXPECT_EQ(captured->truncated, size > kOutputLimit) << chunk << " " << size;
    }
  }
}

TEST(CappedOutput, AReaderThatEndedAbnormallyIsNamed) {
  auto reader = os::spawn_thread("test-reader", []() -> ReaderResult { throw std::runtime_error("boom"); });
  ASSERT_TRUE(reader);
  auto joined = join_output_reader(*reader, "stderr", "Foreground command ");
  ASSERT_FALSE(joined);
  EXPECT_EQ(joined.error(), "Foreground command stderr reader panicked.");
}

}  // namespace
}  // namespace veltane::shared
