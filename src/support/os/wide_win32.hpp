#pragma once
// Text at the Windows boundary, for the platform files only: paths and other texts are UTF-8
// inside the program and UTF-16 in every wide API call. A UTF-16 text holding an unpaired
// surrogate comes back with U+FFFD in its place.

#include <windows.h>

#include <string>
#include <string_view>

namespace veltane::os::win32 {

std::wstring widen(std::string_view utf8);
std::string narrow(std::wstring_view utf16);

// A handle value of the platform layer as the HANDLE it holds.
inline HANDLE handle_of(std::intptr_t native) { return reinterpret_cast<HANDLE>(native); }
inline std::intptr_t native_of(HANDLE handle) { return reinterpret_cast<std::intptr_t>(handle); }

}  // namespace veltane::os::win32
