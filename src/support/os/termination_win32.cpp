#include <windows.h>

#include <atomic>

#include "support/os/termination.hpp"

namespace veltane::os {

namespace {

// The event is stored plus one, so that 0 means none (CTRL_C_EVENT is 0).
std::atomic<DWORD> noted_event{0};
HANDLE handled_event = nullptr;

// How long a handler holds a closing console, a logoff or a shutdown for the work to finish;
// the system itself gives a console process about five seconds.
constexpr DWORD kHandledWaitMs = 10000;

BOOL WINAPI on_control_event(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT: {
      DWORD none = 0;
      // A second request: the default handling, which ends the process.
      if (!noted_event.compare_exchange_strong(none, event + 1)) return FALSE;
      if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && handled_event != nullptr) {
        ::WaitForSingleObject(handled_event, kHandledWaitMs);
      }
      return TRUE;
    }
    default: return FALSE;
  }
}

}  // namespace

void note_termination_requests() {
  handled_event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ::SetConsoleCtrlHandler(on_control_event, TRUE);
}

std::optional<std::string_view> noted_termination_request() {
  switch (noted_event.load()) {
    case 0: return std::nullopt;
    case CTRL_C_EVENT + 1: return "CTRL_C_EVENT";
    case CTRL_BREAK_EVENT + 1: return "CTRL_BREAK_EVENT";
    case CTRL_CLOSE_EVENT + 1: return "CTRL_CLOSE_EVENT";
    case CTRL_LOGOFF_EVENT + 1: return "CTRL_LOGOFF_EVENT";
    case CTRL_SHUTDOWN_EVENT + 1: return "CTRL_SHUTDOWN_EVENT";
    default: return "a console control event";
  }
}

void termination_request_handled() {
  if (handled_event != nullptr) ::SetEvent(handled_event);
}

}  // namespace veltane::os
