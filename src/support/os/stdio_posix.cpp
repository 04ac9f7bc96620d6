/*
 * Moves bytes through the standard streams on POSIX and lets a termination signal end the input.
 * The first SIGTERM, SIGINT or SIGHUP is counted and puts one byte in a pipe, which wakes a reader
 * blocked in poll. Until end_input_on_termination_signals has run there is no pipe, and reads
 * simply block.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "support/os/stdio.hpp"
#include "support/os/stdio_platform.hpp"

namespace veltane::os {

namespace {
// Set by the termination handler; the read end of the wake pipe wakes a reader blocked on input.
std::atomic<int> termination_signals{0};
int wake_read_fd = -1;
int wake_write_fd = -1;

// The first signal only ends the input; a later one restores the default action and raises itself
// again, which ends the process. That raise stays pending until the handler returns, because the
// signal is blocked while it runs.
void on_termination_signal(int signo) {
  if (termination_signals.fetch_add(1) == 0) {
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = ::write(wake_write_fd, &byte, 1);
    return;
  }
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  ::sigaction(signo, &action, nullptr);
  ::raise(signo);
}

// Waits until standard input has bytes or a termination signal arrived; false for the signal.
bool wait_for_input() {
  if (wake_read_fd < 0) return true;
  pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {wake_read_fd, POLLIN, 0}};
  for (;;) {
    // A signal landing just after this check is not lost: its byte stays in the pipe undrained, so
    // poll returns at once.
    if (termination_signals.load() != 0) return false;
    const int rc = ::poll(fds, 2, -1);
    if (rc < 0 && errno == EINTR) continue;
    // Readiness or an error of standard input itself: the read reports which.
    return termination_signals.load() == 0;
  }
}

}  // namespace

namespace platform {

bool termination_requested() { return termination_signals.load(std::memory_order_relaxed) != 0; }

std::expected<std::optional<std::size_t>, Error> read_stdin_chunk(char* buffer, std::size_t size) {
  if (!wait_for_input()) return std::optional<std::size_t>();
  ssize_t n;
  do {
    n = ::read(STDIN_FILENO, buffer, size);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return std::unexpected(Error::last());
  return std::optional<std::size_t>(static_cast<std::size_t>(n));
}

}  // namespace platform

std::expected<void, Error> write_stdout(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(STDOUT_FILENO, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(Error::last());
    }
    if (n == 0) return std::unexpected(Error{0, ErrorKind::WriteZero, "failed to write whole buffer"});
    // A write may take only a part: 4 of 10 bytes leaves 6 for the next turn.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

void write_stderr(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    // Failure is not reported; the rest of the text is dropped.
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// With the signal ignored, writing to a closed pipe fails with EPIPE, which write_stdout returns
// as an error.
void ignore_broken_pipe_signal() { ::signal(SIGPIPE, SIG_IGN); }

void end_input_on_termination_signals() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return;
  // Both ends are stored before the handler is installed, since it writes to wake_write_fd.
  wake_read_fd = fds[0];
  wake_write_fd = fds[1];
  struct sigaction action {};
  action.sa_handler = on_termination_signal;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  for (int signo : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(signo, &action, nullptr);
}

void exit_immediately(int status) { ::_exit(status); }

}  // namespace veltane::os
