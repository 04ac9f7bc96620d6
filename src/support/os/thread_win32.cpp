#include <windows.h>

#include <cerrno>
#include <system_error>

#include "support/os/thread.hpp"
#include "support/os/wide_win32.hpp"

namespace veltane::os {

namespace {

// The Win32 error for an errno value with which the C runtime (winpthreads under the C++
// library) refuses to start a thread; 0 where there is none.
int win32_code_of(int errno_value) {
  switch (errno_value) {
    // Out of threads or memory: what CreateThread itself reports then.
    case EAGAIN:
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    case EINVAL: return ERROR_INVALID_PARAMETER;
    case EPERM:
    case EACCES: return ERROR_ACCESS_DENIED;
    case ENOSYS: return ERROR_CALL_NOT_IMPLEMENTED;
    default: return 0;
  }
}

}  // namespace

void set_current_thread_name(std::string_view name) {
  // SetThreadDescription arrived with Windows 10 1607; older systems keep threads unnamed.
  using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  // Looked up once, on the first call; later calls reuse the pointer.
  static const auto set_description = reinterpret_cast<SetDescription>(
      reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription")));
  if (set_description == nullptr) return;
  const std::wstring wide = win32::widen(name);
  set_description(::GetCurrentThread(), wide.c_str());
}

Error thread_start_error(const std::error_code& code) {
  // The system category holds Win32 errors; the generic one the C runtime's errno values,
  // which Windows's own table would misread.
  if (code.category() == std::system_category()) return Error::from_code(code.value());
  if (code.category() == std::generic_category()) {
    if (const int win32 = win32_code_of(code.value()); win32 != 0) return Error::from_code(win32);
  }
  // No Win32 counterpart (or another library's code): the code's own text (the C runtime's
  // for an errno value) without a system number.
  return Error{0, ErrorKind::Other, code.message()};
}

}  // namespace veltane::os
