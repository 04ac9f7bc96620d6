#pragma once
// The process's own standard streams as raw byte streams: line reading from standard input
// with one buffer, and whole writes to standard output and standard error.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "support/os/error.hpp"

namespace veltane::os {

// Reads standard input through one buffer. Not thread-safe: one reader holds it.
class StdinReader {
 public:
  StdinReader();
  StdinReader(const StdinReader&) = delete;
  StdinReader& operator=(const StdinReader&) = delete;

  // Appends bytes up to and including the next line feed (or up to the end of input) to
  // `line`. Returns false at the end of input when nothing was appended.
  std::expected<bool, Error> read_until_newline(std::string& line);
  // True when the buffer already holds a whole line, so the next read returns without waiting.
  bool has_complete_line() const;

 private:
  std::string buffer_;
  std::size_t start_ = 0;
  std::size_t end_ = 0;
};

// Writes all of `bytes` to standard output (retrying short writes and interruptions).
std::expected<void, Error> write_stdout(std::string_view bytes);
// Best effort: standard error is where fatal errors go, so there is nobody to report to.
void write_stderr(std::string_view bytes);

// Ignores SIGPIPE for the whole process, so a closed pipe is an error value, not death.
void ignore_broken_pipe_signal();

// From now on SIGTERM, SIGINT and SIGHUP end standard input: the reader returns the end of input
// at its next call, even while it waits for bytes, and drops a line it had only begun. A second
// such signal ends the process at once, as the signal's default action does. Call it before
// starting threads; children get the default actions back when they start.
void end_input_on_termination_signals();

// Ends the process at once with `status`, running no static destructors (other threads may
// still run).
[[noreturn]] void exit_immediately(int status);


}  // namespace veltane::os
