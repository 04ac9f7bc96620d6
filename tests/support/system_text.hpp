#pragma once
// The platform's own rendering of a system error, so that one expectation holds on both
// platforms: "{message} (os error {code})" for the code this platform reports in that case,
// `posix` (an errno value) on POSIX and `windows` (a Win32 error code) on Windows.

#include <string>

#include "support/os/error.hpp"
#include "temp_tree.hpp"

namespace veltane::testing {

inline std::string os_error_text(int posix, int windows) {
#if VELTANE_WINDOWS_PATHS
  (void)posix;
  return os::Error::from_code(windows).display();
#else
  (void)windows;
  return os::Error::from_code(posix).display();
#endif
}

// Whether the tests run on Windows (under Wine here).
inline constexpr bool kWindows = VELTANE_WINDOWS_PATHS != 0;

}  // namespace veltane::testing

// Skips the current test where the file system cannot make symbolic links (Wine's cannot).
#define VELTANE_SKIP_WITHOUT_SYMLINKS()                                                   \
  do {                                                                                    \
    if (!::veltane::testing::symlinks_supported())                                        \
      GTEST_SKIP() << "this file system cannot make symbolic links";                      \
  } while (false)
