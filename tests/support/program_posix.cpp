// The harness talks to the program under test through raw pipes and poll(2): a test double, so it uses the
// POSIX interfaces directly rather than the product's platform layer.
#include "program.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include <gtest/gtest.h>


// Runs a child program with pipes on its three standard streams so that a test can exchange lines
// with it and learn how it ended. The constructor spawns the child; what it prints gathers in
// out_buffer_ and err_buffer_ until a caller takes or copies it. read_line and wait also empty the
// error pipe as they go, so a child that logs a lot does not stall. status_ is set once the child
// has been reaped, and from then on its id is not signalled or waited for again.
extern char** environ;

namespace veltane::testing {

std::string norvane_path() { return VELTANE_NORVANE_PATH; }
std::string pellick_path() { return VELTANE_PELLICK_PATH; }
std::string fixtures_dir() { return VELTANE_E2E_FIXTURES_DIR; }

namespace {

// Close-on-exec keeps the child from inheriting the raw pipe ends. If it held the write end of its
// own input, it would not see end of file when the harness closes its copy; the dup2 copies on 0,
// 1 and 2 lose the flag.
void make_pipe(int fds[2]) {
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
}

std::vector<std::string> build_environment(const ProcessOptions& options) {
  std::vector<std::string> env;
  // Drops an inherited entry that is unset or about to be replaced: with "A=2" in env_set, an
  // inherited "A=1" goes, so the child sees one A.
  auto removed = [&](std::string_view entry) {
    const auto eq = entry.find('=');
    const std::string_view name = entry.substr(0, eq);
    for (const auto& u : options.env_unset)
      if (u == name) return true;
    for (const auto& s : options.env_set)
      if (s.substr(0, s.find('=')) == name) return true;
    return false;
  };
  for (char** e = environ; *e; ++e)
    if (!removed(*e)) env.emplace_back(*e);
  // env_unset filters inherited entries only, so a name in both lists ends up set.
  for (const auto& s : options.env_set) env.push_back(s);
  return env;
}

// The parent's ends of the child's three pipes, kept in the harness's platform state; -1 once
// closed.
struct Descriptors {
  int in = -1;
  int out = -1;
  int err = -1;
};

Descriptors& descriptors(const std::shared_ptr<void>& platform) { return *static_cast<Descriptors*>(platform.get()); }

// Follows the shell's convention: exit code 3 gives 3, death by SIGKILL (9) gives 137.
int decode_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

JsonLinesProgram::JsonLinesProgram(std::string program, ProcessOptions options) {
  // A test may write after norvane has stopped reading (lines after shutdown): that must be a
  // failed write, not the death of the test program.
  ::signal(SIGPIPE, SIG_IGN);
  int in[2], out[2], err[2];
  make_pipe(in);
  make_pipe(out);
  make_pipe(err);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  if (options.cwd) posix_spawn_file_actions_addchdir_np(&actions, options.cwd->c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // An ignored signal stays ignored across exec, so without this reset the child would inherit the
  // harness's SIGPIPE setting.
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> args_storage{program};
  for (const auto& a : options.args) args_storage.push_back(a);
  // The pointers refer into args_storage, which must be complete by now: growing it later could
  // move the strings.
  std::vector<char*> argv;
  for (auto& a : args_storage) argv.push_back(a.data());
  argv.push_back(nullptr);
  auto env_storage = build_environment(options);
  std::vector<char*> envp;
  for (auto& e : env_storage) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid;
  // posix_spawn returns the error number itself, which is why rc and not errno goes to strerror.
  const int rc = posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // While the parent held these write ends, reading the child's output would never reach end of
  // file.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  if (rc != 0) {
    // A constructor that throws gets no destructor call, so the parent's ends are closed here.
    close(in[1]);
    close(out[0]);
    close(err[0]);
    throw std::runtime_error(std::string("cannot start program: ") + std::strerror(rc));
  }
  pid_ = pid;
  platform_ = std::make_shared<Descriptors>(Descriptors{.in = in[1], .out = out[0], .err = err[0]});
  // drain_stderr reads until nothing is left and must not block there; stdout stays blocking, as
  // remaining_stdout relies on it.
  fcntl(err[0], F_SETFL, O_NONBLOCK);
}

JsonLinesProgram::~JsonLinesProgram() {
  if (!status_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status;
    waitpid(pid_, &status, 0);
  }
  const Descriptors& fds = descriptors(platform_);
  for (int fd : {fds.in, fds.out, fds.err})
    if (fd >= 0) close(fd);
}

bool JsonLinesProgram::write_raw(std::string_view bytes) {
  Descriptors& fds = descriptors(platform_);
  if (fds.in < 0) return false;
  while (!bytes.empty()) {
    const ssize_t n = ::write(fds.in, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // A pipe may accept only part: if 4 of 10 bytes went, the next round sends the other 6.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void JsonLinesProgram::close_stdin() {
  Descriptors& fds = descriptors(platform_);
  if (fds.in >= 0) close(fds.in);
  fds.in = -1;
}

void JsonLinesProgram::close_stdout() {
  Descriptors& fds = descriptors(platform_);
  if (fds.out >= 0) close(fds.out);
  fds.out = -1;
  // read_line still hands out complete lines already buffered, then returns nothing without
  // polling the closed descriptor.
  out_eof_ = true;
}

// With `block`, each read first waits up to a second for data or end of file; without it, only
// what is already there is taken. Finding nothing leaves the descriptor open for a later call.
void JsonLinesProgram::drain_stderr(bool block) {
  Descriptors& fds = descriptors(platform_);
  if (fds.err < 0) return;
  char buf[4096];
  for (;;) {
    if (block) {
      pollfd p{fds.err, POLLIN, 0};
      poll(&p, 1, 1000);
    }
    const ssize_t n = ::read(fds.err, buf, sizeof buf);
    if (n > 0) {
      err_buffer_.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) {
      close(fds.err);
      fds.err = -1;
    }
    return;
  }
}

// The deadline is fixed on entry, so partial output does not extend it, and a buffered line is
// returned even with a zero timeout. Text without a final newline stays buffered for
// remaining_stdout: "a\nb" yields "a" and keeps "b".
std::optional<std::string> JsonLinesProgram::read_line(std::chrono::milliseconds timeout) {
  Descriptors& fds = descriptors(platform_);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto nl = out_buffer_.find('\n');
    if (nl != std::string::npos) {
      std::string line = out_buffer_.substr(0, nl);
      out_buffer_.erase(0, nl + 1);
      return line;
    }
    if (out_eof_) return std::nullopt;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd polled[2] = {{fds.out, POLLIN, 0}, {fds.err, POLLIN, 0}};
    const int nfds = fds.err >= 0 ? 2 : 1;
    const int rc = poll(polled, static_cast<nfds_t>(nfds), static_cast<int>(std::min<long long>(left.count(), 1000)));
    if (rc < 0 && errno != EINTR) return std::nullopt;
    if (nfds == 2 && polled[1].revents) drain_stderr(false);
    // Tests for any event, not just POLLIN: a hang-up must also lead to the read whose 0 marks end
    // of file.
    if (polled[0].revents) {
      char buf[65536];
      const ssize_t n = ::read(fds.out, buf, sizeof buf);
      if (n > 0) out_buffer_.append(buf, static_cast<std::size_t>(n));
      else if (n == 0) out_eof_ = true;
    }
  }
}

// True means the signal was sent, not that the child is reaped; a later wait collects the status.
bool JsonLinesProgram::kill() {
  if (status_) return false;
  int status;
  // Still a child of ours, not yet reaped: its id is not yet anyone else's.
  const pid_t r = waitpid(pid_, &status, WNOHANG);
  if (r == pid_) {
    status_ = decode_status(status);
    return false;
  }
  ::kill(pid_, SIGKILL);
  return true;
}

int JsonLinesProgram::wait(std::chrono::milliseconds timeout) {
  Descriptors& fds = descriptors(platform_);
  if (status_) return *status_;
  // A child that reads until end of input can only finish once this end is closed.
  close_stdin();
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status;
    const pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      status_ = decode_status(status);
      break;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "norvane did not exit in time";
      ::kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      // A timeout reports -1, distinct from the 137 of a child killed through kill().
      status_ = -1;
      break;
    }
    // Keep the pipes flowing so that a child blocked on a full pipe can finish.
    if (!out_eof_ && fds.out >= 0) {
      pollfd p{fds.out, POLLIN, 0};
      if (poll(&p, 1, 0) > 0) {
        char buf[65536];
        const ssize_t n = ::read(fds.out, buf, sizeof buf);
        if (n > 0) out_buffer_.append(buf, static_cast<std::size_t>(n));
        else if (n == 0) out_eof_ = true;
      }
    }
    drain_stderr(false);
    usleep(2000);
  }
  // Output can outlast the process in the pipe, so this reads on to end of file or a second of
  // silence.
  drain_stderr(true);
  return *status_;
}

std::string JsonLinesProgram::stderr_text() {
  drain_stderr(false);
  return err_buffer_;
}

// Blocks until the output's end with no time limit, so the child should have ended or be about to.
std::string JsonLinesProgram::remaining_stdout() {
  Descriptors& fds = descriptors(platform_);
  while (!out_eof_ && fds.out >= 0) {
    char buf[65536];
    const ssize_t n = ::read(fds.out, buf, sizeof buf);
    if (n > 0) out_buffer_.append(buf, static_cast<std::size_t>(n));
    else out_eof_ = true;
  }
  std::string out;
  // The swap empties the buffer, so the same text is not returned twice.
  out.swap(out_buffer_);
  return out;
}

}  // namespace veltane::testing
