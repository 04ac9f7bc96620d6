#include <windows.h>

#include "support/os/durable.hpp"
#include "support/os/wide_win32.hpp"

namespace veltane::os {

std::expected<Handle, Error> create_private_exclusive(const std::string& path) {
  if (path.find('\0') != std::string::npos) return std::unexpected(Error::from_code(ERROR_INVALID_PARAMETER));
  const std::wstring wide = win32::widen(path);
  // CREATE_NEW fails on any existing entry, a link included. Shared for reading, writing and
  // deleting, so that the file can be renamed while it is still open. Access to the file follows
  // its directory's, which the state directory keeps to its owner.
  const HANDLE h = ::CreateFileW(wide.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                 nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::unexpected(Error::last());
  return Handle::adopt(win32::native_of(h));
}

}  // namespace veltane::os
