#include "support/os/guarded_read.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "support/os/file.hpp"
#include "temp_tree.hpp"

namespace veltane::os {
namespace {

using Kind = GuardedReadError::Kind;

// Runs `read` on a thread of its own and gives its error. Should it block on the FIFO at
// `fifo` past a generous bound, the test fails and a writer that opens and closes the FIFO
// releases it, so that a hang fails the test instead of hanging the suite.
std::expected<void, GuardedReadError> bounded(const std::string& fifo,
                                              std::function<std::expected<void, GuardedReadError>()> read) {
  std::packaged_task<std::expected<void, GuardedReadError>()> task(std::move(read));
  auto result = task.get_future();
  std::thread reader(std::move(task));
  if (result.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    ADD_FAILURE() << "the read of " << fifo << " blocked";
    const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (writer >= 0) ::close(writer);
  }
  reader.join();
  return result.get();
}

TEST(GuardedReadPosix, AFifoIsRefusedWithoutWaitingForAWriter) {
  veltane::testing::TempTree tree;
  const std::string fifo = tree.path("state.json");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto dir = open_directory(tree.root());
  ASSERT_TRUE(dir);
  std::string buffer;
  for (FinalLink link : {FinalLink::Follow, FinalLink::Refuse}) {
    auto by_path = bounded(fifo, [&]() -> std::expected<void, GuardedReadError> {
      auto bytes = read_guarded(fifo, 1024, link);
      if (!bytes) return std::unexpected(bytes.error());
      return {};
    });
    ASSERT_FALSE(by_path);
    EXPECT_EQ(by_path.error().kind, Kind::NotRegular);
    EXPECT_EQ(by_path.error().display(), fifo + " is not a regular file");

    auto at = bounded(fifo, [&] { return read_guarded_at(*dir, "state.json", 1024, link, buffer); });
    ASSERT_FALSE(at);
    EXPECT_EQ(at.error().display(), "state.json is not a regular file");

    auto streamed = bounded(fifo, [&]() -> std::expected<void, GuardedReadError> {
      auto file = open_guarded(fifo, 1024, link);
      if (!file) return std::unexpected(file.error());
      return {};
    });
    ASSERT_FALSE(streamed);
    EXPECT_EQ(streamed.error().kind, Kind::NotRegular);
  }
}

TEST(GuardedReadPosix, AFifoInASubdirectoryIsRefusedWithoutWaiting) {
  veltane::testing::TempTree tree;
  tree.mkdir("jobs/job_a");
  const std::string fifo = tree.path("jobs/job_a/job.json");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto dir = open_directory(tree.path("jobs"));
  ASSERT_TRUE(dir);
  std::string buffer;
  auto in = bounded(fifo, [&] { return read_guarded_in(*dir, "job_a", "job.json", 1024, FinalLink::Follow, buffer); });
  ASSERT_FALSE(in);
  EXPECT_EQ(in.error().kind, Kind::NotRegular);
}

// A file system may make a read of a file opened without blocking wait for its data (a network
// one, say); the read then goes on as a blocking read. A pipe stands in for such a file here.
TEST(GuardedReadPosix, AReadThatWouldBlockWaitsForTheData) {
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC | O_NONBLOCK), 0);
  GuardedFile file{Handle::adopt(ends[0]), 0};
  std::thread writer([fd = ends[1]] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(::write(fd, "late", 4), 4);
    ::close(fd);
  });
  auto bytes = read_opened(file, 100, "pipe");
  writer.join();
  ASSERT_TRUE(bytes) << bytes.error().display();
  EXPECT_EQ(*bytes, "late");
}

TEST(GuardedReadPosix, ALinkToAnEndlessDeviceIsNeverRead) {
  veltane::testing::TempTree tree;
  tree.link("job.json", "/dev/zero");
  auto followed = read_guarded(tree.path("job.json"), 1024, FinalLink::Follow);
  ASSERT_FALSE(followed);
  EXPECT_EQ(followed.error().kind, Kind::NotRegular);
  auto refused = read_guarded(tree.path("job.json"), 1024, FinalLink::Refuse);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, Kind::System);
  EXPECT_EQ(refused.error().error.code, ELOOP);
}

TEST(GuardedReadPosix, AFileLongerThanItsReportedSizeStopsAtTheBound) {
  // /proc files report a size of 0 and then give their content, as a file that grows while it is
  // read does.
  auto small = read_guarded("/proc/self/maps", 16, FinalLink::Follow);
  ASSERT_FALSE(small);
  EXPECT_EQ(small.error().kind, Kind::TooLarge);
  EXPECT_EQ(small.error().limit, 16u);
  auto whole = read_guarded("/proc/self/maps", 64 << 20, FinalLink::Follow);
  ASSERT_TRUE(whole) << whole.error().display();
  EXPECT_GT(whole->size(), 16u);
}

TEST(GuardedReadPosix, TheOpenedFileReadsAsABlockingFile) {
  veltane::testing::TempTree tree;
  const std::string path = tree.write("manifest.json", "{}");
  auto file = open_guarded(path, 100, FinalLink::Refuse);
  ASSERT_TRUE(file);
  const int flags = ::fcntl(static_cast<int>(file->handle.native()), F_GETFL);
  ASSERT_GE(flags, 0);
  EXPECT_EQ(flags & O_NONBLOCK, 0);
}

}  // namespace
}  // namespace veltane::os
