// What norvane and pellick keep is their user's alone, tried with a second account as the
// attacker: the tests run as root and act as uid/gid 65534 in a forked child (they skip where
// they cannot switch accounts). Modes under a permissive umask, state directories that another
// account owns or may write, job files that are not the runner's own, and an entrypoint renamed
// over right after its identity was checked.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "job_id.hpp"
#include "program.hpp"
#include "providers_package.hpp"
#include "support/json/value.hpp"
#include "temp_tree.hpp"
#include "timestamp.hpp"

namespace veltane::e2e {
namespace {
using namespace veltane::testing;
using json::Object;
using json::Value;
namespace fs = std::filesystem;

constexpr uid_t kOther = 65534;

#define SKIP_UNLESS_ROOT() \
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as a second account"

// Runs `action` in a child that has become the other account; its result is the child's exit
// status (0 for true).
bool as_other_account(const std::function<bool()>& action) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(kOther) != 0 || ::setuid(kOther) != 0) ::_exit(2);
    ::_exit(action() ? 0 : 1);
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The umask for the scope of a test; norvane and pellick inherit it.
class Umask {
 public:
  explicit Umask(mode_t mask) : previous_(::umask(mask)) {}
  ~Umask() { ::umask(previous_); }
  Umask(const Umask&) = delete;
  Umask& operator=(const Umask&) = delete;

 private:
  mode_t previous_;
};

mode_t mode_of(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 07777;
  return st.st_mode & 07777;
}

// A directory anyone may create entries in, as the system temporary directory is.
std::string shared_directory(const TempTree& tree) {
  const std::string dir = tree.mkdir("shared");
  ::chmod(tree.root().c_str(), 0755);
  ::chmod(dir.c_str(), 01777);
  return dir;
}

Value start_params(const std::string& id, const std::string& cwd, Object extra) {
  Object params{{"requestId", "req-" + id}, {"workspaceId", "w"},   {"ownerId", "o"},
                {"oauthClientId", "c"},     {"cwd", cwd},           {"displayCommand", "x"},
                {"jobId", id},          {"createdAt", timestamp_text(std::chrono::system_clock::now())}};
  for (auto& [key, value] : extra) params.set(key, value);
  return Value(std::move(params));
}

std::string job_status(Norvane& n, const std::string& id) {
  for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
       std::chrono::steady_clock::now() < deadline;) {
    const Value response = n.call("jobs.status", Value(Object{{"jobId", id}}));
    const Value* result = response.get("result");
    if (!result) return "error: " + to_compact(response);
    const Value* job = result->get("job") ? result->get("job") : result;
    const std::string status = job->get("status")->as_string();
    if (status != "starting" && status != "running") return status;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return "still active";
}

TEST(StateOwnership, NothingUnderTheStateDirectoryIsOpenToAnotherAccountWhateverTheUmask) {
  SKIP_UNLESS_ROOT();
  for (const mode_t mask : {mode_t{0}, mode_t{022}}) {
    SCOPED_TRACE("umask " + std::to_string(mask));
    Umask umask(mask);
    TempTree tree;
    ::chmod(tree.root().c_str(), 0755);
    const std::string state = tree.path("state");
    const std::string root = make_package(tree, "pkg");
    // Walked while norvane runs, so that the job store's journal files are there too.
    std::vector<std::pair<std::string, bool>> entries{{state, true}};
    {
      Norvane n({.args = {"--state-dir", state, "--job-runner", pellick_path()},
                 .env_set = {stand_in_system_root()}});
      const std::string done = job_id(1);
      const Value started = n.call("jobs.start", start_params(done, tree.root(),
                                                              Object{{"stdin", "a secret"}, {"command", "cat; echo ran"}}));
      ASSERT_TRUE(started.get("result")) << to_compact(started);
      EXPECT_EQ(job_status(n, done), "succeeded");
      const std::string timed_out = job_id(2);
      n.call("jobs.start", start_params(timed_out, tree.root(),
                                        Object{{"executable", "/bin/sh"},
                                               {"arguments", json::Array{"-c", "sleep 60"}},
                                               {"timeoutSeconds", 0.2}}));
      EXPECT_EQ(job_status(n, timed_out), "timed_out");
      EXPECT_EQ(text(result_of(n.call("veltane.providers.register", registration(root))), "state"), "healthy");
      EXPECT_TRUE(n.call("veltane.runtime_slots.initialize",
                         Value(Object{{"slot", "a"}, {"version", "1.0.0"}, {"commit", "c1"}}))
                      .get("result"));
      EXPECT_TRUE(n.call("veltane.lifecycle.record_connection",
                         Value(Object{{"endpointOrigin", "https://rt.example:8443"},
                                      {"ownerId", "a"},
                                      {"oauthClientId", "b"},
                                      {"confirmedAt", "2026-01-01T00:00:00Z"}}))
                      .get("result"));
      for (const auto& entry : fs::recursive_directory_iterator(state)) {
        entries.emplace_back(entry.path().string(), entry.is_directory() && !entry.is_symlink());
      }
      EXPECT_GT(entries.size(), 12U);
      for (const auto& [path, is_dir] : entries) {
        EXPECT_EQ(mode_of(path), is_dir ? 0700U : 0600U) << path;
      }
      EXPECT_TRUE(fs::exists(state + "/veltane.sqlite-wal"));
      // The other account can neither list nor open anything there, the state directory included.
      for (const auto& [path, is_dir] : entries) {
        EXPECT_FALSE(as_other_account([&] {
          if (is_dir) return ::opendir(path.c_str()) != nullptr;
          return ::open(path.c_str(), O_RDONLY | O_NONBLOCK) >= 0 || ::open(path.c_str(), O_WRONLY | O_NONBLOCK) >= 0;
        })) << path;
      }
      EXPECT_EQ(n.wait(), 0);
    }
  }
}

TEST(StateOwnership, AStateDirectoryOfAnotherAccountEndsStartUp) {
  SKIP_UNLESS_ROOT();
  TempTree tree;
  const std::string state = shared_directory(tree) + "/state";
  // The other account prepares the directory, with a registry of its own in it.
  ASSERT_TRUE(as_other_account([&] {
    if (::mkdir(state.c_str(), 0700) != 0) return false;
    const int fd = ::open((state + "/capability-provider-registry.json").c_str(), O_WRONLY | O_CREAT, 0600);
    return fd >= 0 && ::write(fd, "{}", 2) == 2 && ::close(fd) == 0;
  }));
  const std::string expected = "Error: Custom { kind: Other, error: \"Runtime Core state directory is not owned by "
                               "the current user: " + state + "\" }\n";
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--state-dir", state}, {"--services-only", "--state-dir", state}}) {
    Norvane n({.args = args});
    EXPECT_EQ(n.wait(), 1);
    EXPECT_EQ(n.stderr_text(), expected);
    EXPECT_EQ(n.remaining_stdout(), "");
  }
  EXPECT_FALSE(fs::exists(state + "/veltane.sqlite"));
}

TEST(StateOwnership, AStateDirectoryOfOursThatOthersMayUseIsClosedToThem) {
  SKIP_UNLESS_ROOT();
  for (const bool services_only : {false, true}) {
    TempTree tree;
    const std::string state = tree.mkdir("state");
    ::chmod(state.c_str(), 0777);
    std::vector<std::string> args{"--state-dir", state};
    if (services_only) args.insert(args.begin(), "--services-only");
    Norvane n({.args = args});
    EXPECT_EQ(n.call("health").get("ok")->as_bool(), true);
    EXPECT_EQ(mode_of(state), 0700U) << services_only;
    EXPECT_EQ(n.wait(), 0);
  }
}

// pellick started on a job directory one of whose files another account put there: it reads,
// writes and runs nothing of it.
TEST(StateOwnership, TheJobRunnerTrustsOnlyItsOwnJobFiles) {
  SKIP_UNLESS_ROOT();
  const struct {
    const char* foreign;
    bool state_written;
  } cases[] = {{"", true}, {".", false}, {"runner-input.json", false}, {"command.sh", true}, {"output.log", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.foreign);
    TempTree tree;
    ::chmod(tree.root().c_str(), 0755);
    const std::string dir = tree.mkdir("job");
    const std::string ran = tree.path("ran");
    tree.write("job/command.sh", "touch '" + ran + "'");
    tree.write("job/output.log", "");
    const Object input{{"cwd", dir},
                       {"executable", "/bin/sh"},
                       {"arguments", json::Array{"-c", "touch '" + ran + "'"}},
                       {"commandFile", dir + "/command.sh"},
                       {"logFile", dir + "/output.log"},
                       {"stateFile", dir + "/state.json"},
                       {"cancelFile", dir + "/cancel-requested"}};
    tree.write("job/runner-input.json", to_compact(Value(input)));
    const std::string foreign = std::string(c.foreign).empty() ? "" : dir + "/" + c.foreign;
    if (!foreign.empty()) {
      ::chmod(dir.c_str(), 0777);
      ASSERT_EQ(::chown(fs::weakly_canonical(foreign).c_str(), kOther, kOther), 0);
    }
    JsonLinesProgram p(pellick_path(), {.args = {dir + "/runner-input.json"}});
    const int status = p.wait();
    if (foreign.empty()) {
      EXPECT_EQ(status, 0) << p.stderr_text();
      EXPECT_TRUE(fs::exists(ran));
      continue;
    }
    EXPECT_EQ(status, 1);
    const std::string shown = std::string(c.foreign) == "." ? dir : foreign;
    EXPECT_EQ(p.stderr_text(), "Job runner file is not owned by the current user: " + shown + "\n");
    EXPECT_FALSE(fs::exists(ran));
    EXPECT_EQ(fs::exists(dir + "/state.json"), c.state_written);
  }
}

// Renames `replacement` over `target` as soon as anything opens `target`: right after the
// identity check has opened the entrypoint to hash it, before the provider is started.
class SwapOnOpen {
 public:
  SwapOnOpen(const std::string& target, const std::string& replacement) {
    fd_ = ::inotify_init1(IN_CLOEXEC);
    if (fd_ < 0 || ::inotify_add_watch(fd_, target.c_str(), IN_OPEN) < 0) return;
    armed_ = true;
    thread_ = std::thread([this, target, replacement] {
      alignas(inotify_event) char buffer[4096];
      if (::read(fd_, buffer, sizeof buffer) > 0) swapped_ = ::rename(replacement.c_str(), target.c_str()) == 0;
    });
  }
  ~SwapOnOpen() {
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  SwapOnOpen(const SwapOnOpen&) = delete;
  SwapOnOpen& operator=(const SwapOnOpen&) = delete;
  bool armed() const { return armed_; }
  // Waits for the swap (it may come after the run when nothing opened the file first).
  bool swapped() {
    if (thread_.joinable()) thread_.join();
    return swapped_;
  }

 private:
  int fd_ = -1;
  bool armed_ = false;
  std::atomic<bool> swapped_{false};
  std::thread thread_;
};

TEST(ProviderEntrypointSwap, AFileRenamedOverTheCheckedEntrypointNeverRuns) {
  constexpr int kTries = 40;
  const struct {
    const char* what;
    bool script;
  } cases[] = {{"a binary entrypoint", false}, {"a script entrypoint", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempTree tree;
    const std::string root = make_package(tree, "pkg");
    const std::string entrypoint = executable_of(root);
    const std::string provider = fixtures_dir() + "/provider";
    const std::string original = c.script ? "#!/bin/sh\nexec '" + provider + "' \"$@\"\n" : std::string();
    if (c.script) tree.write("pkg/" + kEntrypoint, original, true);
    const std::string kept = tree.path("original");
    fs::copy_file(entrypoint, kept);
    const std::string marker = tree.path("swapped-ran");
    Norvane norvane(with_state(tree));
    ASSERT_EQ(text(result_of(norvane.call("veltane.providers.register", registration(root))), "state"), "healthy");
    int ran_original = 0;
    for (int i = 0; i < kTries; ++i) {
      fs::copy_file(kept, entrypoint + ".restore", fs::copy_options::overwrite_existing);
      fs::rename(entrypoint + ".restore", entrypoint);
      // The swapped file records that it ran, then answers as the provider would.
      const std::string swapped = tree.write("swapped", "#!/bin/sh\ntouch '" + marker + "'\nexec '" + provider + "' \"$@\"\n", true);
      SwapOnOpen swap(entrypoint, swapped);
      ASSERT_TRUE(swap.armed());
      const Value response = norvane.call(
          "veltane.providers.invoke", Value(Object{{"providerId", "demo"}, {"requestId", "r"}, {"method", "m"}}));
      EXPECT_TRUE(swap.swapped());
      ASSERT_FALSE(fs::exists(marker)) << "try " << i << ": " << to_compact(response);
      if (response.get("result")) ++ran_original;
    }
    // The swap came after the file was opened for its digest, so every try ran the original.
    EXPECT_EQ(ran_original, kTries);
    // The next check sees the replaced file.
    EXPECT_EQ(text(result_of(norvane.call("veltane.providers.get", Value(Object{{"providerId", "demo"}}))), "state"),
              "identity_changed");
    EXPECT_EQ(norvane.wait(), 0);
  }
}

}  // namespace
}  // namespace veltane::e2e
