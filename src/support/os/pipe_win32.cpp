#include <windows.h>

#include "support/os/pipe.hpp"
#include "support/os/wide_win32.hpp"

namespace veltane::os {

using win32::handle_of;
using win32::native_of;

std::expected<Handle, Error> duplicate_handle(const Handle& handle) {
  HANDLE copy = nullptr;
  // Not inheritable: spawn makes the inheritable copies a child gets, and only for that child.
  if (!::DuplicateHandle(::GetCurrentProcess(), handle_of(handle.native()), ::GetCurrentProcess(), &copy, 0, FALSE,
                         DUPLICATE_SAME_ACCESS)) {
    return std::unexpected(Error::last());
  }
  return Handle::adopt(native_of(copy));
}

std::expected<std::size_t, Error> ReadPipe::read(std::span<char> buffer) {
  const DWORD wanted = buffer.size() > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<DWORD>(buffer.size());
  DWORD n = 0;
  if (!::ReadFile(handle_of(handle_.native()), buffer.data(), wanted, &n, nullptr)) {
    // Every writing end closed is the end of the stream, not an error.
    if (::GetLastError() == ERROR_BROKEN_PIPE) return 0;
    return std::unexpected(Error::last());
  }
  return n;
}

// Anonymous pipes cannot be waited on: the read that follows blocks.
std::expected<bool, Error> ReadPipe::wait_readable(std::chrono::milliseconds) { return true; }

std::expected<std::size_t, Error> WritePipe::write_within(std::string_view bytes, std::chrono::milliseconds) {
  if (auto written = write_all(bytes); !written) return std::unexpected(written.error());
  return bytes.size();
}

std::expected<void, Error> WritePipe::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    const DWORD wanted = bytes.size() > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<DWORD>(bytes.size());
    DWORD n = 0;
    if (!::WriteFile(handle_of(handle_.native()), bytes.data(), wanted, &n, nullptr)) {
      return std::unexpected(Error::last());
    }
    if (n == 0) return std::unexpected(Error::write_zero());
    bytes.remove_prefix(n);
  }
  return {};
}

std::expected<Pipe, Error> make_pipe() {
  HANDLE read_end = nullptr;
  HANDLE write_end = nullptr;
  // No security attributes: neither end is inheritable.
  if (!::CreatePipe(&read_end, &write_end, nullptr, 0)) return std::unexpected(Error::last());
  return Pipe{ReadPipe(Handle::adopt(native_of(read_end))), WritePipe(Handle::adopt(native_of(write_end)))};
}

}  // namespace veltane::os
