// Each loader against the hostile files of POSIX file systems: a FIFO, which a plain open would
// wait on forever, and a link to an endless device, which a plain read would follow until memory
// ran out. Each is refused at once in the loader's own message; a link is refused outright where
// the loader does not follow one. A read that blocks fails the test instead of hanging it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include "guarded_loaders_test.hpp"
#include "support/os/error.hpp"

namespace veltane::testing {
namespace {

// The loader's message, given within a generous bound; past it the test fails and a writer
// opens and closes `fifo`, which releases a read blocked on it.
std::string load_within_bound(const GuardedLoader& loader, const TempTree& tree, const std::string& fifo) {
  std::packaged_task<std::string()> task([&] { return loader.load(tree); });
  auto result = task.get_future();
  std::thread worker(std::move(task));
  if (result.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    ADD_FAILURE() << loader.name << " blocked on " << fifo;
    for (int i = 0; i < 100 && result.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready; ++i) {
      const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (writer >= 0) ::close(writer);
    }
  }
  worker.join();
  return result.get();
}

TEST(GuardedLoaders, AFifoIsRefusedWithoutWaitingForAWriter) {
  for (const GuardedLoader& loader : guarded_loaders()) {
    SCOPED_TRACE(loader.name);
    TempTree tree;
    loader.prepare(tree);
    const std::string path = loaded_path(tree, loader.file);
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    EXPECT_EQ(load_within_bound(loader, tree, path), loader.prefix(path) + path + " is not a regular file");
  }
}

TEST(GuardedLoaders, ALinkToAnEndlessDeviceIsNeverRead) {
  const std::string loop = os::Error::from_code(ELOOP).display();
  for (const GuardedLoader& loader : guarded_loaders()) {
    SCOPED_TRACE(loader.name);
    TempTree tree;
    loader.prepare(tree);
    const std::string path = loaded_path(tree, loader.file);
    tree.link(loader.file, "/dev/zero");
    const std::string refused = loader.link == os::FinalLink::Follow ? path + " is not a regular file" : loop;
    EXPECT_EQ(loader.load(tree), loader.prefix(path) + refused);
  }
}

TEST(GuardedLoaders, ALoaderThatFollowsNoLinkRefusesOneToARegularFile) {
  for (const GuardedLoader& loader : guarded_loaders()) {
    if (loader.link == os::FinalLink::Follow) continue;
    SCOPED_TRACE(loader.name);
    TempTree tree;
    loader.prepare(tree);
    tree.write("elsewhere.json", "{}");
    tree.link(loader.file, tree.path("elsewhere.json"));
    EXPECT_EQ(loader.load(tree), loader.prefix(loaded_path(tree, loader.file)) + os::Error::from_code(ELOOP).display());
  }
}

}  // namespace
}  // namespace veltane::testing
