/*
 * Reads the wide-character Windows environment and hands it out as narrow strings, converting at
 * each boundary through `widen` and `narrow`.
 */
#include <windows.h>

#include "support/os/environment.hpp"
#include "support/os/wide_win32.hpp"

namespace veltane::os {

std::optional<std::string> env_var(std::string_view name) {
  const std::wstring key = win32::widen(name);
  std::wstring value(256, L'\0');
  for (;;) {
    ::SetLastError(ERROR_SUCCESS);
    const DWORD n = ::GetEnvironmentVariableW(key.c_str(), value.data(), static_cast<DWORD>(value.size()));
    // Zero is also the length of an empty value; the last error, cleared before the call, tells
    // that from a missing variable.
    if (n == 0) {
      if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    // On success `n` excludes the terminator; when the buffer is too small it is the size needed,
    // terminator included. The loop retries because the value can grow between calls.
    if (n < value.size()) {
      value.resize(n);
      return win32::narrow(value);
    }
    value.resize(n);
  }
}

std::vector<EnvVar> environment() {
  std::vector<EnvVar> out;
  wchar_t* block = ::GetEnvironmentStringsW();
  if (block == nullptr) return out;
  for (const wchar_t* entry = block; *entry != L'\0';) {
    const std::wstring_view text(entry);
    // Steps over the entry and its NUL; an empty entry ends the block.
    entry += text.size() + 1;
    // The per-drive current directories ("=C:=C:\work") have names that begin with "=".
    const std::size_t eq = text.find(L'=', 1);
    if (eq == std::wstring_view::npos) continue;
    out.push_back(EnvVar{win32::narrow(text.substr(0, eq)), win32::narrow(text.substr(eq + 1))});
  }
  ::FreeEnvironmentStringsW(block);
  return out;
}

bool same_env_name(std::string_view a, std::string_view b) {
  // Windows compares environment names without case, by the system's own upper-casing.
  const std::wstring wa = win32::widen(a);
  const std::wstring wb = win32::widen(b);
  return ::CompareStringOrdinal(wa.data(), static_cast<int>(wa.size()), wb.data(), static_cast<int>(wb.size()), TRUE) ==
         CSTR_EQUAL;
}

}  // namespace veltane::os
