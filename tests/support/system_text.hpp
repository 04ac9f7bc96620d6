#pragma once
// The platform's own renderings of a system error and of a canonical path, so that one
// expectation holds on both platforms. Each takes the code this platform reports in that case: `posix` (an errno value)
// on POSIX and `windows` (a Win32 error code) on Windows.

#include <string>

#include "support/os/error.hpp"
#include "temp_tree.hpp"

namespace veltane::testing {

// Whether the tests run on Windows (under Wine here).
inline constexpr bool kWindows = VELTANE_WINDOWS_PATHS != 0;

// The canonical path the platform gives for `path` (absolute, without links): on Windows its
// long-path form, "\\?\" followed by the path; elsewhere the path itself.
inline std::string final_path(const std::string& path) { return kWindows ? "\\\\?\\" + path : path; }

// The code itself.
inline int os_error_code(int posix, int windows) { return kWindows ? windows : posix; }

// "{message} (os error {code})".
inline std::string os_error_text(int posix, int windows) {
  return os::Error::from_code(os_error_code(posix, windows)).display();
}

// The error as a program's "Error: " line shows it: Os { code: N, kind: K, message: "..." }.
inline std::string os_error_debug_text(int posix, int windows) {
  return os::Failure::system(os::Error::from_code(os_error_code(posix, windows))).debug_text();
}

}  // namespace veltane::testing

// Skips the current test where the file system cannot make symbolic links (Wine's cannot).
#define VELTANE_SKIP_WITHOUT_SYMLINKS()                                                   \
  do {                                                                                    \
    if (!::veltane::testing::symlinks_supported())                                        \
      GTEST_SKIP() << "this file system cannot make symbolic links";                      \
  } while (false)
