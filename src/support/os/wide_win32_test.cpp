#include "support/os/wide_win32.hpp"

#include <gtest/gtest.h>

namespace veltane::os::win32 {
namespace {

// UTF-8 inside, UTF-16 at the system's boundary; a name the system holds with an unpaired
// surrogate comes back with U+FFFD in its place.
TEST(WideText, RoundTripsAndReplacesUnpairedSurrogates) {
  const std::string text = "C:\\d\xC3\xA9j\xC3\xA0\\\xF0\x9F\x98\x80.txt";
  EXPECT_EQ(narrow(widen(text)), text);
  EXPECT_EQ(widen(text).size(), 14u);  // the emoji is a surrogate pair
  const wchar_t lone_high[] = {L'a', static_cast<wchar_t>(0xD83D), L'b', 0};
  const wchar_t lone_low[] = {static_cast<wchar_t>(0xDE00), L'x', 0};
  EXPECT_EQ(narrow(lone_high), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(narrow(lone_low), "\xEF\xBF\xBDx");
  EXPECT_EQ(narrow(L""), "");
}

}  // namespace
}  // namespace veltane::os::win32
