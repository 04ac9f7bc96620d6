/*
 * Spawns real processes, mostly /bin/sh scripts and small system tools, and checks what the child
 * sees and what the parent gets back: exit codes, pipes, descriptors, environment, working
 * directory, signals and process groups. Most tests build a SpawnOptions, often through shell(),
 * then either hand it to run(), which spawns, drains stdout and waits, or call spawn() directly
 * when they need the live child. Further tests cover program lookup, captured runs, environment
 * editing and starting a program from an already opened handle. Several tests change state that
 * belongs to the whole process, such as PATH, the current directory, descriptor 0 or the SIGPIPE
 * disposition, and put it back before they end.
 */
#include "support/os/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/os/environment.hpp"
#include "support/os/file.hpp"
#include "support/os/pipe.hpp"
#include "processes.hpp"
#include "temp_tree.hpp"

namespace veltane::os {
namespace {

const std::string kFixtures = VELTANE_FIXTURES_DIR;

using TempDir = veltane::testing::TempTree;

// Collects bytes until end of file, which comes only once every copy of the write end is closed. A
// read error also ends the loop, so the caller gets whatever arrived before it.
std::string read_all(ReadPipe& pipe) {
  std::string out;
  char buffer[4096];
  for (;;) {
    auto n = pipe.read(buffer);
    if (!n || *n == 0) return out;
    out.append(buffer, *n);
  }
}

// Only stdout is piped here; stdin and stderr keep the defaults of SpawnOptions unless a test sets
// them.
SpawnOptions shell(const std::string& script) {
  SpawnOptions options;
  options.program = "/bin/sh";
  options.args = {"-c", script};
  options.out = Stdio::pipe();
  return options;
}

// An exit_code of -1 stands for a spawn or a wait that failed, since real results here start at 0.
struct Finished {
  int exit_code;
  std::string out;
};

// Drains stdout before waiting, because a child that fills the pipe blocks in its write and would
// never exit while the parent sat in wait(). Only stdout is read, so tests that pipe stderr or
// stdin call spawn() themselves.
Finished run(const SpawnOptions& options) {
  auto spawned = spawn(options);
  // The streamed message is evaluated only when the expectation fails, so error() is not touched
  // on a successful spawn. EXPECT does not leave the function, hence the separate return after it.
  EXPECT_TRUE(spawned.has_value()) << spawned.error().display();
  if (!spawned) return {-1, {}};
  std::string out = spawned->out ? read_all(*spawned->out) : std::string();
  auto code = spawned->child.wait();
  EXPECT_TRUE(code.has_value());
  return {code.value_or(-1), out};
}

// Fields of /proc/PID/stat after the command name: state, ppid, pgrp, session, ...
std::vector<std::string> stat_fields(const std::string& stat_line) {
  // The command name may itself hold spaces and parentheses, so the split starts after the last
  // ')'. For "12 (cat) R 7 12 12" the ')' is at index 7, the rest starts at index 9, and the
  // fields are R, 7, 12, 12: group at index 2, session at index 3.
  std::istringstream rest(stat_line.substr(stat_line.rfind(')') + 2));
  std::vector<std::string> fields;
  for (std::string f; rest >> f;) fields.push_back(f);
  return fields;
}

// Ended means gone, or a zombie that its new parent has not reaped yet.
bool process_ended(pid_t pid) { return testing::process_gone_or_zombie(static_cast<std::uint64_t>(pid)); }

// Polls every 10 ms for up to 30 seconds, so the condition must bear being called many times. The
// check after the loop catches a condition that came true during the last sleep.
bool wait_until(const auto& condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return condition();
}

// In the scripts $$ is the shell's own id, so the shell signals itself. SIGTERM is 15 and gives
// 143, SIGKILL is 9 and gives 137.
TEST(ProcessExitCodes, ExitStatusOrOneHundredTwentyEightPlusTheSignal) {
  const struct {
    const char* script;
    int expected;
  } cases[] = {
      {"exit 0", 0},
      {"exit 3", 3},
      {"exit 255", 255},
      {"kill -TERM $$", 128 + SIGTERM},
      {"kill -KILL $$", 128 + SIGKILL},
      {"kill -SEGV $$", 128 + SIGSEGV},
  };
  for (const auto& c : cases) {
    SpawnOptions options = shell(c.script);
    options.out = Stdio::null();
    EXPECT_EQ(run(options).exit_code, c.expected) << c.script;
  }
}

TEST(ProcessChild, TryWaitSeesARunningProcessAndKillEndsIt) {
  // With exec the shell becomes sleep, so the id that kill() signals is that of the sleeping
  // process and no grandchild is left behind.
  auto spawned = spawn(shell("exec sleep 60"));
  ASSERT_TRUE(spawned) << spawned.error().display();
  auto early = spawned->child.try_wait();
  ASSERT_TRUE(early);
  // Two layers: the outer one says whether the query worked, the inner one is empty while the
  // process still runs.
  EXPECT_FALSE(early->has_value());
  ASSERT_TRUE(spawned->child.kill());
  // Kept outside the lambda because the polling condition can only return a bool; the status found
  // on the successful poll is checked afterwards.
  std::optional<int> code;
  ASSERT_TRUE(wait_until([&] {
    auto status = spawned->child.try_wait();
    if (status && *status) code = *status;
    return code.has_value();
  }));
  EXPECT_EQ(*code, 128 + SIGKILL);
  // The answer stays once the process is reaped, and killing it again touches nothing.
  EXPECT_EQ(spawned->child.wait().value(), 128 + SIGKILL);
  EXPECT_TRUE(spawned->child.kill());
}

// peek_exit() reports the same code as wait() but must leave the process unreaped. Until it is
// reaped the kernel cannot give its id to another process, so the id can still be used to address
// it.
TEST(ProcessChild, PeekingAtTheExitLeavesTheIdReserved) {
  const struct {
    const char* script;
    int expected;
  } cases[] = {{"exit 3", 3}, {"kill -TERM $$", 128 + SIGTERM}};
  for (const auto& c : cases) {
    auto spawned = spawn(shell(c.script));
    ASSERT_TRUE(spawned) << spawned.error().display();
    std::optional<int> code;
    ASSERT_TRUE(wait_until([&] {
      auto status = spawned->child.peek_exit();
      if (status && *status) code = *status;
      return code.has_value();
    }));
    EXPECT_EQ(*code, c.expected) << c.script;
    // Ended but not reaped: the process still holds its id.
    EXPECT_TRUE(std::filesystem::exists("/proc/" + std::to_string(spawned->child.id()))) << c.script;
    EXPECT_EQ(spawned->child.wait().value(), c.expected) << c.script;
  }
}

TEST(ProcessChild, DroppingAnEndedChildReapsIt) {
  // Declared outside the block so that the id outlives the object whose destruction is being
  // tested.
  pid_t pid;
  {
    auto spawned = spawn(shell("exit 0"));
    ASSERT_TRUE(spawned);
    pid = static_cast<pid_t>(spawned->child.id());
    siginfo_t info{};
    // Wait for the end without reaping, so the object is what reaps it.
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT), 0);
  }
  // A zombie still has a /proc entry, so the entry disappears only if the destructor at the end of
  // the block reaped the child.
  EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(pid)));
}

TEST(ProcessSpawn, StdoutAndStderrArePipedApart) {
  SpawnOptions options = shell("printf out; printf err >&2");
  options.err = Stdio::pipe();
  auto spawned = spawn(options);
  ASSERT_TRUE(spawned);
  // Reading one stream to its end before the other works only because both outputs are tiny; a
  // child with a full stderr pipe would block and never close stdout.
  EXPECT_EQ(read_all(*spawned->out), "out");
  EXPECT_EQ(read_all(*spawned->err), "err");
  EXPECT_EQ(spawned->child.wait().value(), 0);
}

TEST(ProcessSpawn, StdinPipeReachesTheChild) {
  SpawnOptions options = shell("cat");
  options.in = Stdio::pipe();
  auto spawned = spawn(options);
  ASSERT_TRUE(spawned);
  ASSERT_TRUE(spawned->in->write_all("through stdin"));
  // cat exits only at end of input. Without this close the parent would keep the write end open
  // and the read below would never finish.
  spawned->in->close();
  EXPECT_EQ(read_all(*spawned->out), "through stdin");
  EXPECT_EQ(spawned->child.wait().value(), 0);
}

TEST(ProcessSpawn, NullStdinIsAtEndOfInput) {
  // The shell's read returns 1 at end of input, so the default stdin neither blocks nor takes
  // input meant for the test program.
  EXPECT_EQ(run(shell("read line; echo \"read=$?\"")).out, "read=1\n");
}

TEST(ProcessSpawn, FileHandleBecomesAStandardStream) {
  TempDir dir;
  const std::string path = dir.path() + "/log";
  auto file = create_truncated(path);
  ASSERT_TRUE(file);
  auto copy = duplicate_handle(*file);
  ASSERT_TRUE(copy);
  SpawnOptions options = shell("echo to-out; echo to-err >&2");
  options.out = Stdio::from(*file);
  options.err = Stdio::from(*copy);
  EXPECT_EQ(run(options).exit_code, 0);
  std::ifstream in(path);
  std::stringstream content;
  content << in.rdbuf();
  // Both lines must survive in order; two streams writing from separate file positions would
  // overwrite each other.
  EXPECT_EQ(content.str(), "to-out\nto-err\n");
}

TEST(ProcessSpawn, WorkingDirectoryAndExplicitEnvironment) {
  TempDir dir;
  SpawnOptions options;
  // Run directly rather than through a shell, since a shell may add variables of its own and the
  // output is compared in full. With no arguments, env prints the environment it was given.
  options.program = "/usr/bin/env";
  options.cwd = dir.path();
  options.env = std::vector<EnvVar>{{"ONLY", "this"}, {"EMPTY", ""}};
  options.out = Stdio::pipe();
  EXPECT_EQ(run(options).out, "ONLY=this\nEMPTY=\n");

  SpawnOptions pwd = shell("pwd -P");
  pwd.cwd = dir.path();
  // pwd -P resolves symbolic links, so the expected path has to be made canonical too in case the
  // temporary directory lies behind one.
  EXPECT_EQ(run(pwd).out, std::filesystem::canonical(dir.path()).string() + "\n");
}

TEST(ProcessSpawn, InheritedEnvironmentIsThisProcessOwn) {
  SpawnOptions options = shell("printf %s \"$PATH\"");
  EXPECT_EQ(run(options).out, env_var("PATH").value_or(""));
}

// These failures must come back from spawn() itself, not as an exit code of a child that started
// and gave up. The bare name "sh" is NotFound because spawn() does no PATH search; that is the
// work of find_program().
TEST(ProcessSpawn, FailuresBeforeTheProgramRunsAreErrors) {
  TempDir dir;
  const std::string not_executable = dir.write("plain.txt", "echo hi\n");
  const struct {
    const char* what;
    std::string program;
    std::optional<std::string> cwd;
    ErrorKind kind;
  } cases[] = {
      {"missing program", dir.path() + "/missing", std::nullopt, ErrorKind::NotFound},
      {"not executable", not_executable, std::nullopt, ErrorKind::PermissionDenied},
      {"bare name", "sh", std::nullopt, ErrorKind::NotFound},
      {"missing cwd", "/bin/sh", dir.path() + "/no/such/dir", ErrorKind::NotFound},
  };
  for (const auto& c : cases) {
    SpawnOptions options;
    options.program = c.program;
    options.cwd = c.cwd;
    auto spawned = spawn(options);
    ASSERT_FALSE(spawned) << c.what;
    EXPECT_EQ(spawned.error().kind, c.kind) << c.what << ": " << spawned.error().display();
  }
}

TEST(ProcessSpawn, ChildGetsOnlyItsThreeStandardDescriptors) {
  // A pipe of our own (close-on-exec) and a descriptor opened without the flag, as a library
  // might: neither may reach the child.
  auto other = make_pipe();
  ASSERT_TRUE(other);
  // dup() returns a descriptor with close-on-exec clear, so exec alone would pass it on to the
  // child.
  const int inheritable = ::dup(2);
  ASSERT_GE(inheritable, 0);
  SpawnOptions options;
  options.program = kFixtures + "/fd-lister";
  options.out = Stdio::pipe();
  options.err = Stdio::pipe();
  options.in = Stdio::pipe();
  auto spawned = spawn(options);
  ASSERT_TRUE(spawned) << spawned.error().display();
  spawned->in->close();
  EXPECT_EQ(read_all(*spawned->out), "0 1 2\n");
  EXPECT_EQ(spawned->child.wait().value(), 0);
  ::close(inheritable);
}

TEST(ProcessSpawn, ConcurrentSpawnsDoNotHoldEachOthersPipes) {
  // If the second child inherited the first child's pipe, the first reader would see end of
  // file only when the second child ends.
  auto first = spawn(shell("echo first"));
  ASSERT_TRUE(first);
  auto second = spawn(shell("exec sleep 60"));
  ASSERT_TRUE(second);
  EXPECT_EQ(read_all(*first->out), "first\n");
  EXPECT_EQ(first->child.wait().value(), 0);
  ASSERT_TRUE(second->child.kill());
  // This also exposes a read that stalled above: by then sleep would have run its 60 seconds and
  // ended with 0 instead of 137.
  EXPECT_EQ(second->child.wait().value(), 128 + SIGKILL);
}

TEST(ProcessSpawn, PipeEndsStayClearOfClosedStandardStreams) {
  // Asks for a copy numbered 3 or higher, so that the saved stdin does not itself land on a
  // standard stream's number.
  const int saved = ::fcntl(0, F_DUPFD_CLOEXEC, 3);
  ASSERT_GE(saved, 0);
  ::close(0);
  // New descriptors take the lowest free number, which is 0 at this point, so make_pipe() has to
  // move its ends above 2. Stdin is restored before the first assertion, so a failure cannot leave
  // it closed for later tests.
  auto pipe = make_pipe();
  ::dup2(saved, 0);
  ::close(saved);
  ASSERT_TRUE(pipe);
  EXPECT_GT(pipe->read.handle().native(), 2);
  EXPECT_GT(pipe->write.handle().native(), 2);
}

// Ignored signals stay ignored across exec, unlike handlers, so the child has SIGPIPE at its
// default only if spawn() resets it.
TEST(ProcessSpawn, SignalsIgnoredHereAreDefaultInTheChild) {
  struct sigaction previous {};
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &previous);
  SpawnOptions options;
  options.program = "/bin/cat";
  options.args = {"/proc/self/status"};
  options.out = Stdio::pipe();
  // The child must start and finish while SIGPIPE is ignored here. The old disposition comes back
  // before the assertions, which may return early.
  const std::string status = run(options).out;
  ::sigaction(SIGPIPE, &previous, nullptr);

  const std::size_t at = status.find("SigIgn:");
  ASSERT_NE(at, std::string::npos);
  // SigIgn is a hexadecimal mask in which signal n is bit n - 1. SIGPIPE is 13, so the bit tested
  // is 12, or 0x1000. The 7 skips "SigIgn:", and stoull skips the blank after it.
  const unsigned long long ignored = std::stoull(status.substr(at + 7), nullptr, 16);
  EXPECT_EQ(ignored & (1ULL << (SIGPIPE - 1)), 0u);
}

// A process leads its group or session when that id equals its own pid. A new session always
// brings a new group with it, which is why the detached case expects both.
TEST(ProcessSpawn, NewProcessGroupAndDetachedSession) {
  const struct {
    bool group;
    bool detached;
    bool leads_group;
    bool leads_session;
    bool stoppable_tree = false;
  } cases[] = {
      {false, false, false, false},
      {true, false, true, false},
      {false, true, true, true},
      // A tree that must be stoppable is a group of its own here.
      {false, false, true, false, true},
  };
  for (const auto& c : cases) {
    SpawnOptions options;
    options.program = "/bin/cat";
    // /proc/self names whichever process opens it, so cat reports on itself, and it is the direct
    // child because no shell stands between.
    options.args = {"/proc/self/stat"};
    options.out = Stdio::pipe();
    options.new_process_group = c.group;
    options.detached = c.detached;
    options.stoppable_tree = c.stoppable_tree;
    auto spawned = spawn(options);
    ASSERT_TRUE(spawned) << spawned.error().display();
    const std::string pid = std::to_string(spawned->child.id());
    const auto fields = stat_fields(read_all(*spawned->out));
    ASSERT_EQ(spawned->child.wait().value(), 0);
    EXPECT_EQ(fields.at(2) == pid, c.leads_group) << c.group << c.detached;
    EXPECT_EQ(fields.at(3) == pid, c.leads_session) << c.group << c.detached;
  }
}

TEST(ProcessGroup, SignalReachesEveryMemberAndAGoneGroupIsFine) {
  SpawnOptions options = shell("sleep 60 & echo $!; wait");
  options.new_process_group = true;
  auto spawned = spawn(options);
  ASSERT_TRUE(spawned);
  std::string line;
  char ch;
  // Reads one byte at a time up to the newline instead of to end of file: the background sleep
  // inherits stdout and keeps the pipe open for as long as it lives.
  while (line.find('\n') == std::string::npos) {
    auto n = spawned->out->read(std::span<char>(&ch, 1));
    ASSERT_TRUE(n && *n == 1);
    line.push_back(ch);
  }
  const pid_t member = std::stoi(line);

  ASSERT_TRUE(kill_process_group(spawned->child.id(), false));
  EXPECT_EQ(spawned->child.wait().value(), 128 + SIGTERM);
  // The sleep is the shell's child, not ours, so it cannot be waited for; its end is polled by id
  // instead.
  EXPECT_TRUE(wait_until([&] { return process_ended(member); }));
  // Nothing is left of the group now.
  EXPECT_TRUE(kill_process_group(spawned->child.id(), true));
}

// As the target of a group kill, 0 means the caller's own group and 1 becomes -1, which is every
// process the caller may signal. 0x80000000 does not fit a positive 32-bit pid_t, and the last id
// is the group of this test program.
TEST(ProcessGroup, IdsThatWouldReachOtherProcessesAreRefused) {
  for (std::uint32_t id : {0u, 1u, 0x80000000u, static_cast<std::uint32_t>(::getpgrp())}) {
    auto killed = kill_process_group(id, false);
    ASSERT_FALSE(killed) << id;
    EXPECT_EQ(killed.error().kind, ErrorKind::InvalidInput);
  }
}

// Saves and restores PATH and the current directory, which all tests in the process share. dir_ is
// destroyed after TearDown(), so the process has already left the temporary tree by then.
class ProgramLookup : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_path_ = env_var("PATH");
    cwd_ = std::filesystem::current_path();
  }
  void TearDown() override {
    if (saved_path_) ::setenv("PATH", saved_path_->c_str(), 1);
    std::filesystem::current_path(cwd_);
  }
  std::optional<std::string> saved_path_;
  std::filesystem::path cwd_;
  TempDir dir_;
};

TEST_F(ProgramLookup, OwnDirectoryThenAbsolutePathEntriesInOrder) {
  const std::string first = dir_.write("first/tool", "#!/bin/sh\n", true);
  dir_.write("second/tool", "#!/bin/sh\n", true);
  dir_.write("second/plain", "not executable\n", false);
  // Creates a directory called "dir" inside a PATH entry. Directories normally carry execute bits,
  // so a lookup that tested only those would wrongly return it.
  dir_.write("first/dir/.keep", "");
  ::setenv("PATH", (dir_.path() + "/first:" + dir_.path() + "/second").c_str(), 1);

  EXPECT_EQ(find_program("tool").value(), first);
  EXPECT_EQ(find_program("plain").error().kind, ErrorKind::NotFound);
  EXPECT_EQ(find_program("dir").error().kind, ErrorKind::NotFound);
  EXPECT_EQ(find_program("").error().kind, ErrorKind::NotFound);

  // The running test program's own directory comes before PATH.
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const std::string own_name = std::filesystem::path(self).filename().string();
  // PATH holds just the two temporary directories at this point, so this hit can only come from
  // the program's own directory.
  EXPECT_EQ(find_program(own_name).value(), self);
}

TEST_F(ProgramLookup, NeverTheCurrentDirectory) {
  dir_.write("here/tool", "#!/bin/sh\n", true);
  std::filesystem::current_path(dir_.path() + "/here");
  // An empty PATH, or an empty entry as on either side of ":", traditionally means the current
  // directory, where a matching tool does exist. The lookup must ignore these as well as relative
  // entries.
  for (const char* path : {"", ".", ":", "here", "./"}) {
    ::setenv("PATH", path, 1);
    EXPECT_FALSE(find_program("tool")) << "PATH=" << path;
  }
  ::setenv("PATH", ("relative:" + dir_.path() + "/here").c_str(), 1);
  // A relative entry is skipped without ending the search, so the absolute one after it still
  // matches.
  EXPECT_EQ(find_program("tool").value(), dir_.path() + "/here/tool");
}

// Neither file exists, yet both names come back unchanged: a slash bypasses both the search and
// any check, and a missing file shows up only when it is spawned.
TEST_F(ProgramLookup, ANameWithASlashIsTakenAsGiven) {
  EXPECT_EQ(find_program("./tool").value(), "./tool");
  EXPECT_EQ(find_program("/no/such/program").value(), "/no/such/program");
}

TEST(RunCaptured, CollectsBothStreamsWithoutStalling) {
  // Standard error first and well beyond a pipe's buffer: a reader that drained standard
  // output to its end first would wait forever.
  const std::string flood = kFixtures + "/flood";
  // The single quotes keep a fixture path with spaces in one piece. 101 is the character code of
  // 'e', which fills stderr, while the second call leaves it out and writes 'x'. The exit code 4
  // belongs to the shell.
  auto captured = run_captured("/bin/sh", {"-c", "'" + flood + "' 1000000 101 >&2; '" + flood + "' 700000; exit 4"});
  ASSERT_TRUE(captured) << captured.error().display();
  EXPECT_EQ(captured->exit_code, 4);
  EXPECT_EQ(captured->err, std::string(1000000, 'e'));
  EXPECT_EQ(captured->out, std::string(700000, 'x'));
}

TEST(RunCaptured, LooksTheProgramUpAndReportsAMissingOne) {
  // A bare name works here, whereas spawn() refuses one, because run_captured() looks the program
  // up first.
  auto captured = run_captured("sh", {"-c", "printf ok"});
  ASSERT_TRUE(captured);
  EXPECT_EQ(captured->out, "ok");
  auto missing = run_captured("veltane-no-such-program", {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ErrorKind::NotFound);
}

TEST(Environment, AdjustedRemovesThenSetsWithoutDuplicates) {
  const std::vector<EnvVar> base = {{"A", "1"}, {"B", "2"}, {"A", "dup"}, {"C", "3"}};
  // Both A entries give way to the single new one, B is removed, and removing the absent MISSING
  // does nothing. C and c are both kept because names are case-sensitive.
  const auto adjusted = adjusted_environment(base, {"B", "MISSING"}, {{"A", "new"}, {"D", "4"}, {"c", "lower"}});
  const std::vector<EnvVar> expected = {{"A", "new"}, {"C", "3"}, {"D", "4"}, {"c", "lower"}};
  EXPECT_EQ(adjusted, expected);
}

TEST(Environment, WholeEnvironmentMatchesSingleLookups) {
  const auto all = environment();
  // Stops an empty result from passing the loop below without a single comparison.
  ASSERT_FALSE(all.empty());
  for (const EnvVar& var : all) EXPECT_EQ(env_var(var.name), var.value) << var.name;
  EXPECT_FALSE(env_var("VELTANE_SURELY_UNSET_VARIABLE"));
}

}  // namespace
}  // namespace veltane::os

namespace veltane::os {
namespace {

// The program started from a handle is the file the handle was opened on, even after another
// file has been renamed over its path; a binary takes no descriptor along, a script's
// interpreter reads it through the one descriptor it keeps.
TEST(ProcessSpawnFromHandle, TheFileOpenedIsTheFileRunWhateverThePathNamesNow) {
  TempDir dir;
  // A private copy, since the test renames another file over this path and must not touch the
  // shared fixture.
  std::filesystem::copy_file(kFixtures + "/fd-lister", dir.path("lister"));
  // The script's expected 3 is the descriptor through which sh reads it; the lister started by
  // exec inherits it from sh.
  const struct {
    const char* what;
    std::string program;
    std::string expected;
  } cases[] = {
      {"a binary", dir.path("lister"), "0 1 2\n"},
      {"a script", dir.write("script", "#!/bin/sh\necho original; exec " + dir.path("lister") + "\n", true),
       "original\n0 1 2 3\n"},
  };
  // A descriptor of the caller's own without close-on-exec, as a library might leave one.
  const int inheritable = ::dup(2);
  ASSERT_GE(inheritable, 0);
  for (const auto& c : cases) {
    // The program has to be opened before the rename below. Renaming changes only what the path
    // names, while the handle stays on the original file, so output of "swapped" would mean the
    // path had been opened again.
    auto opened = open_program(c.program);
    ASSERT_TRUE(opened && *opened) << c.what;
    const std::string swapped = dir.write("swapped", "#!/bin/sh\necho swapped\n", true);
    std::filesystem::rename(swapped, c.program);
    SpawnOptions options;
    options.program = c.program;
    // A pointer into opened, which must therefore outlive the run.
    options.program_handle = &(*opened)->handle;
    options.out = Stdio::pipe();
    options.new_process_group = true;
    const Finished r = run(options);
    EXPECT_EQ(r.exit_code, 0) << c.what;
    EXPECT_EQ(r.out, c.expected) << c.what;
    // The caller's descriptor of the program stays open and usable.
    EXPECT_TRUE(handle_metadata((*opened)->handle)) << c.what;
    // The first case left the swapped script under the name "lister", and the second case's script
    // runs that very path, so the real lister has to be put back between them.
    std::filesystem::copy_file(kFixtures + "/fd-lister", dir.path("lister"),
                               std::filesystem::copy_options::overwrite_existing);
  }
  ::close(inheritable);
}

TEST(ProcessSpawnFromHandle, AFileThatCannotBeExecutedIsAnErrorOfTheSpawn) {
  TempDir dir;
  // Opening succeeds although the file has no execute permission; the refusal is expected only
  // from spawn().
  auto opened = open_program(dir.write("plain.txt", "echo hi\n"));
  ASSERT_TRUE(opened && *opened);
  SpawnOptions options;
  options.program = dir.path("plain.txt");
  options.program_handle = &(*opened)->handle;
  auto spawned = spawn(options);
  ASSERT_FALSE(spawned);
  EXPECT_EQ(spawned.error().kind, ErrorKind::PermissionDenied) << spawned.error().display();
}

TEST(ProcessSpawnFromHandle, AFifoIsRefusedWithoutWaiting) {
  TempDir dir;
  ASSERT_EQ(::mkfifo(dir.path("fifo").c_str(), 0600), 0);
  // A plain open of a FIFO for reading blocks until a writer appears, and none ever does here. The
  // call is expected to succeed with an empty result, which is how open_program() turns the file
  // down without an error.
  auto opened = open_program(dir.path("fifo"));
  ASSERT_TRUE(opened);
  EXPECT_FALSE(*opened);
}

}  // namespace
}  // namespace veltane::os
