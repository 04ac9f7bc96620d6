/*
 * Pins both forms of the text at the edges of the sign: 0 and INT32_MAX stay decimal, while
 * INT32_MIN and -1 become eight hexadecimal digits.
 */
#include "shared/exit_code.hpp"

#include <gtest/gtest.h>

namespace veltane::shared {
namespace {

TEST(ExitCodeText, ShowsAHighBitCodeInHexadecimal) {
  EXPECT_EQ(exit_code_text(0), "exit code: 0");
  EXPECT_EQ(exit_code_text(3), "exit code: 3");
  EXPECT_EQ(exit_code_text(INT32_MAX), "exit code: 2147483647");
  EXPECT_EQ(exit_code_text(INT32_MIN), "exit code: 0x80000000");
  EXPECT_EQ(exit_code_text(static_cast<std::int32_t>(0xC0000005u)), "exit code: 0xc0000005");
  EXPECT_EQ(exit_code_text(-1), "exit code: 0xffffffff");
}

}  // namespace
}  // namespace veltane::shared
