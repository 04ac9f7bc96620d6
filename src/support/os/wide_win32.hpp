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

// What the platform files that open files by name share.
inline constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// The reparse-tag bit that marks a name surrogate: symbolic links and junctions.
inline constexpr DWORD kNameSurrogate = 0x20000000;
// "The create operation stopped after reaching a symbolic link" (not in every SDK's headers).
inline constexpr int kStoppedOnSymlink = 681;

}  // namespace veltane::os::win32
