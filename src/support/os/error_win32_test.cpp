// The Windows error translation: codes, kinds and the system's messages.
#include <windows.h>

#include <gtest/gtest.h>

#include "support/os/error.hpp"

namespace veltane::os {
namespace {

TEST(FailureWin32, SystemErrorsShowTheWindowsCodeAndItsKind) {
  const struct {
    int code;
    ErrorKind kind;
  } cases[] = {
      {ERROR_FILE_NOT_FOUND, ErrorKind::NotFound},      {ERROR_PATH_NOT_FOUND, ErrorKind::NotFound},
      {ERROR_ACCESS_DENIED, ErrorKind::PermissionDenied}, {ERROR_FILE_EXISTS, ErrorKind::AlreadyExists},
      {ERROR_ALREADY_EXISTS, ErrorKind::AlreadyExists},   {ERROR_BROKEN_PIPE, ErrorKind::BrokenPipe},
      {ERROR_INVALID_PARAMETER, ErrorKind::InvalidInput}, {ERROR_SHARING_VIOLATION, ErrorKind::Other},
  };
  for (const auto& c : cases) {
    const Error error = Error::from_code(c.code);
    EXPECT_EQ(error.kind, c.kind) << c.code;
    // The system's own text, without the line break FormatMessage ends it with.
    EXPECT_FALSE(error.message.empty()) << c.code;
    EXPECT_NE(error.message.back(), '\n') << c.code;
    EXPECT_EQ(error.display(), error.message + " (os error " + std::to_string(c.code) + ")");
  }
  EXPECT_TRUE(Failure::system(Error::from_code(ERROR_FILE_NOT_FOUND)).debug_text().starts_with("Os { code: 2, kind: NotFound, message: \""));
}

// Missing file, path, drive, network path or network name: all "not found"; a lookup also
// gives them the NotFound kind.
TEST(ErrorWin32, NotFoundCoversTheFiveLookupMisses) {
  for (const DWORD code : {2UL, 3UL, 15UL, 53UL, 67UL}) {
    EXPECT_TRUE(Error::from_code(static_cast<int>(code)).not_found()) << code;
    ::SetLastError(code);
    EXPECT_EQ(Error::last_lookup().kind, ErrorKind::NotFound) << code;
  }
  EXPECT_FALSE(Error::from_code(ERROR_ACCESS_DENIED).not_found());
  EXPECT_FALSE(Error::write_zero().not_found());
  for (const int code : {ERROR_ACCESS_DENIED, ERROR_SHARING_VIOLATION, ERROR_LOCK_VIOLATION}) {
    EXPECT_TRUE(is_transient_replace_error(Error::from_code(code))) << code;
  }
  EXPECT_FALSE(is_transient_replace_error(Error::from_code(ERROR_FILE_NOT_FOUND)));
}

}  // namespace
}  // namespace veltane::os
