/*
 * Names the calling thread through a function looked up in kernel32.dll at run time, so the
 * program still loads where it is missing.
 */
#include <windows.h>

#include "support/os/thread.hpp"
#include "support/os/wide_win32.hpp"

namespace veltane::os {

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

}  // namespace veltane::os
