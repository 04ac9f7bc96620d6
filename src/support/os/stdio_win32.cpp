#include <windows.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "support/os/stdio.hpp"
#include "support/os/stdio_platform.hpp"

namespace veltane::os {

namespace {
// Set by the console control handler; the thread blocked in a read of standard input is woken
// by cancelling that read.
std::atomic<int> termination_signals{0};
std::atomic<HANDLE> reader_thread{nullptr};

BOOL WINAPI on_control_event(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      if (termination_signals.fetch_add(1) == 0) {
        if (HANDLE thread = reader_thread.load()) ::CancelSynchronousIo(thread);
        return TRUE;
      }
      // A second request: the default handling, which ends the process.
      return FALSE;
    default: return FALSE;
  }
}

std::expected<void, Error> write_handle(DWORD which, std::string_view bytes) {
  const HANDLE handle = ::GetStdHandle(which);
  while (!bytes.empty()) {
    const DWORD wanted = bytes.size() > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<DWORD>(bytes.size());
    DWORD n = 0;
    if (!::WriteFile(handle, bytes.data(), wanted, &n, nullptr)) return std::unexpected(Error::last());
    if (n == 0) return std::unexpected(Error::write_zero());
    bytes.remove_prefix(n);
  }
  return {};
}

}  // namespace

namespace platform {

bool termination_requested() { return termination_signals.load(std::memory_order_relaxed) != 0; }

std::expected<std::optional<std::size_t>, Error> read_stdin_chunk(char* buffer, std::size_t size) {
  DWORD n = 0;
  const BOOL ok = ::ReadFile(::GetStdHandle(STD_INPUT_HANDLE), buffer, static_cast<DWORD>(size), &n, nullptr);
  if (!ok) {
    const DWORD code = ::GetLastError();
    // The control handler cancels the blocked read.
    if (code == ERROR_OPERATION_ABORTED && termination_signals.load() != 0) return std::optional<std::size_t>();
    // A pipe whose writer has gone, or no standard input at all, is the end of input.
    if (code == ERROR_BROKEN_PIPE || code == ERROR_INVALID_HANDLE) return std::optional<std::size_t>(0);
    return std::unexpected(Error::from_code(static_cast<int>(code)));
  }
  return std::optional<std::size_t>(static_cast<std::size_t>(n));
}

}  // namespace platform

std::expected<void, Error> write_stdout(std::string_view bytes) { return write_handle(STD_OUTPUT_HANDLE, bytes); }

void write_stderr(std::string_view bytes) { (void)write_handle(STD_ERROR_HANDLE, bytes); }

// Windows has no SIGPIPE: a write to a closed pipe already fails with an error value.
void ignore_broken_pipe_signal() {}

void end_input_on_termination_signals() {
  HANDLE thread = nullptr;
  // The reader is the thread that asks for this, the main thread.
  if (::DuplicateHandle(::GetCurrentProcess(), ::GetCurrentThread(), ::GetCurrentProcess(), &thread, 0, FALSE,
                        DUPLICATE_SAME_ACCESS)) {
    reader_thread.store(thread);
  }
  ::SetConsoleCtrlHandler(on_control_event, TRUE);
}

void exit_immediately(int status) { std::_Exit(status); }

}  // namespace veltane::os
