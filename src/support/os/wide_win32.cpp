#include "support/os/wide_win32.hpp"

#include "support/text/text.hpp"

namespace veltane::os::win32 {

// wchar_t is a UTF-16 code unit on Windows.
static_assert(sizeof(wchar_t) == sizeof(char16_t));

std::wstring widen(std::string_view utf8) {
  const std::u16string units = text::utf8_to_utf16(utf8);
  return std::wstring(units.begin(), units.end());
}

std::string narrow(std::wstring_view utf16) {
  const std::u16string units(utf16.begin(), utf16.end());
  return text::utf16_to_utf8_lossy(units);
}

}  // namespace veltane::os::win32
