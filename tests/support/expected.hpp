#pragma once
// Assertions on std::expected values that print the error when there is one.

#include <gtest/gtest.h>

// Fails the test (fatally) unless `expr` holds a value; the message shows the error.
#define ASSERT_OK(expr)                                                         \
  do {                                                                          \
    const auto& veltane_assert_ok_result = (expr);                              \
    ASSERT_TRUE(veltane_assert_ok_result.has_value())                           \
        << #expr << " failed: " << ::testing::PrintToString(veltane_assert_ok_result.error()); \
  } while (false)

#define EXPECT_OK(expr)                                                         \
  do {                                                                          \
    const auto& veltane_expect_ok_result = (expr);                              \
    EXPECT_TRUE(veltane_expect_ok_result.has_value())                           \
        << #expr << " failed: " << ::testing::PrintToString(veltane_expect_ok_result.error()); \
  } while (false)
