// The error of a thread that could not start, as the C++ library's std::system_error codes it.
#include "support/os/thread.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <future>
#include <string>
#include <system_error>

#include "system_text.hpp"

namespace veltane::os {
namespace {

using veltane::testing::kWindows;
using veltane::testing::os_error_code;

void expect_same(const Error& actual, const Error& expected, const std::string& what) {
  EXPECT_EQ(actual.code, expected.code) << what;
  EXPECT_EQ(actual.kind, expected.kind) << what;
  EXPECT_EQ(actual.message, expected.message) << what;
}

// The library's errno values read as this platform's errors: the errno on POSIX, the Win32
// error that means the same on Windows (not the Win32 error that happens to share the number).
TEST(ThreadStartError, LibraryCodesBecomeThePlatformsErrors) {
  const struct {
    std::error_code code;
    int posix;
    int windows;
  } cases[] = {
      {std::make_error_code(std::errc::resource_unavailable_try_again), EAGAIN, 8},
      {std::make_error_code(std::errc::not_enough_memory), ENOMEM, 8},
      {std::make_error_code(std::errc::invalid_argument), EINVAL, 87},
      {std::make_error_code(std::errc::operation_not_permitted), EPERM, 5},
      // The system category holds the platform's own codes already.
      {std::error_code(os_error_code(EACCES, 5), std::system_category()), EACCES, 5},
  };
  for (const auto& c : cases) {
    expect_same(thread_start_error(c.code), Error::from_code(os_error_code(c.posix, c.windows)), c.code.message());
  }
}

TEST(ThreadStartError, ACodeWithoutASystemNumberKeepsItsOwnText) {
  const std::error_code foreign = std::make_error_code(std::future_errc::broken_promise);
  expect_same(thread_start_error(foreign), Error{0, ErrorKind::Other, foreign.message()}, "future");
  // An errno value that Windows has no error for (a math domain error) keeps the C runtime's
  // text.
  const std::error_code domain = std::make_error_code(std::errc::argument_out_of_domain);
  expect_same(thread_start_error(domain),
              kWindows ? Error{0, ErrorKind::Other, domain.message()} : Error::from_code(EDOM), "domain");
}

}  // namespace
}  // namespace veltane::os
