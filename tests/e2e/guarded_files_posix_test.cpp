// Files norvane and pellick load, replaced by a FIFO (which a plain open waits on forever) or a
// link to /dev/zero (which a plain read follows until memory runs out): each request is answered
// within a generous bound with the loader's message, later requests are answered, a FIFO job.json
// does not stop the start-up reconciliation, and norvane still ends on SIGTERM.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "guarded_files_support.hpp"
#include "pellick_harness.hpp"

namespace veltane::e2e {
namespace {
using namespace veltane::testing;
namespace fs = std::filesystem;

void make_fifo(const std::string& path) {
  fs::create_directories(fs::path(path).parent_path());
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << path;
}

// Opens and closes each FIFO for writing, which releases a reader blocked on it, so that a hang
// ends once the test has failed.
void release(const std::vector<std::string>& fifos) {
  for (const std::string& fifo : fifos) {
    const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (writer >= 0) ::close(writer);
  }
}

TEST(GuardedFiles, AFifoInAnyLoadedFilesPlaceIsRefusedWithoutBlockingNorvane) {
  TempTree tree;
  lay_out_jobs(tree);
  std::vector<std::string> fifos;
  for (const LoadedFile& loaded : loaded_files()) {
    fifos.push_back(tree.path("state/" + loaded.file));
    make_fifo(fifos.back());
  }
  // The start-up reconciliation reads every job.json, the FIFO among them.
  Norvane n({.args = {"--state-dir", tree.path("state")}});
  expect_each_refused(n, tree, [](const std::string& path) { return path + " is not a regular file"; });
  const json::Value list = answer_within_bound(n, "list", "jobs.list", json::Value());
  EXPECT_EQ(failure_of(list, "job_list_failed").ends_with(" is not a regular file"), true) << to_compact(list);
  // The stop is served by the request loop, which no read holds.
  ASSERT_EQ(::kill(n.pid(), SIGTERM), 0);
  const int status = n.wait(std::chrono::seconds(30));
  release(fifos);
  EXPECT_EQ(status, 0) << n.stderr_text();
}

TEST(GuardedFiles, ALinkToAnEndlessDeviceIsNeverRead) {
  TempTree tree;
  lay_out_jobs(tree);
  for (const LoadedFile& loaded : loaded_files()) tree.link("state/" + loaded.file, "/dev/zero");
  Norvane n({.args = {"--state-dir", tree.path("state")}});
  expect_each_refused(n, tree, [](const std::string& path) { return path + " is not a regular file"; });
  EXPECT_EQ(n.wait(), 0);
}

TEST_F(Pellick, ARunnerInputThatIsAFifoOrAnEndlessDeviceEndsOnTheErrorPath) {
  const std::string fifo = dir.path("fifo-input.json");
  make_fifo(fifo);
  dir.link("zero-input.json", "/dev/zero");
  for (const std::string& input : {fifo, dir.path("zero-input.json")}) {
    SCOPED_TRACE(input);
    JsonLinesProgram p(pellick_path(), options({input}));
    const int status = p.wait(std::chrono::seconds(30));
    release({fifo});
    EXPECT_EQ(status, 1);
    EXPECT_EQ(p.stderr_text(), input + " is not a regular file\n");
  }
}

}  // namespace
}  // namespace veltane::e2e
