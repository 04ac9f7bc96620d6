/*
 * Translates Windows and Winsock error codes into `Error` objects: `from_code` joins the code, its
 * kind and the system's text, and the lookup functions share one list of codes that mean a missing
 * entry. winsock2.h comes before windows.h because the latter can pull in the older Winsock
 * header, whose declarations clash with it.
 */
#include <winsock2.h>
#include <windows.h>

#include <string>

#include "support/os/error.hpp"
#include "support/os/wide_win32.hpp"

namespace veltane::os {

namespace {

ErrorKind kind_of(int code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND: return ErrorKind::NotFound;
    case ERROR_ACCESS_DENIED:
    case WSAEACCES: return ErrorKind::PermissionDenied;
    case ERROR_ALREADY_EXISTS:
    case ERROR_FILE_EXISTS: return ErrorKind::AlreadyExists;
    case ERROR_BROKEN_PIPE:
    // Reported when the other end of a pipe is closing, so it counts as broken too.
    case ERROR_NO_DATA: return ErrorKind::BrokenPipe;
    case ERROR_INVALID_PARAMETER:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
    case WSAEINVAL: return ErrorKind::InvalidInput;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY: return ErrorKind::OutOfMemory;
    case ERROR_SEM_TIMEOUT:
    case WAIT_TIMEOUT:
    case ERROR_TIMEOUT:
    // Cancelled I/O is reported as a timeout, so callers cannot tell the two apart by kind.
    case ERROR_OPERATION_ABORTED:
    case WSAETIMEDOUT: return ErrorKind::TimedOut;
    case ERROR_CALL_NOT_IMPLEMENTED:
    case ERROR_NOT_SUPPORTED: return ErrorKind::Unsupported;
    case ERROR_HANDLE_EOF: return ErrorKind::UnexpectedEof;
    case WSAEINTR: return ErrorKind::Interrupted;
    case WSAEWOULDBLOCK: return ErrorKind::WouldBlock;
    case WSAECONNREFUSED: return ErrorKind::ConnectionRefused;
    case WSAECONNRESET: return ErrorKind::ConnectionReset;
    case WSAECONNABORTED: return ErrorKind::ConnectionAborted;
    case WSAENOTCONN: return ErrorKind::NotConnected;
    case WSAEADDRINUSE: return ErrorKind::AddrInUse;
    case WSAEADDRNOTAVAIL: return ErrorKind::AddrNotAvailable;
    // Sharing and lock violations end up here; code that cares about them has to compare the code,
    // not the kind.
    default: return ErrorKind::Other;
  }
}

// The system's message for `code` in the user's language, without the line break the system
// ends it with.
std::string system_message(int code) {
  wchar_t* buffer = nullptr;
  // With the allocate flag the function stores a pointer to its own buffer in `buffer`, hence the
  // cast of its address; that memory must go back through `LocalFree`. Ignoring inserts leaves
  // placeholders such as %1 as they are, since no arguments are supplied.
  const DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
      static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  if (n == 0 || buffer == nullptr) {
    if (buffer != nullptr) ::LocalFree(buffer);
    return "Unknown error " + std::to_string(code);
  }
  std::wstring_view text(buffer, n);
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ')) text.remove_suffix(1);
  // `text` only views the system's buffer, so it is converted before the buffer is freed.
  std::string out = win32::narrow(text);
  ::LocalFree(buffer);
  return out;
}

// The lookup failures that mean the entry is not there: the file, the path, the drive, the
// network path or the network name.
bool is_lookup_miss(int code) {
  return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND || code == ERROR_INVALID_DRIVE ||
         code == ERROR_BAD_NETPATH || code == ERROR_BAD_NET_NAME;
}

}  // namespace

Error Error::from_code(int code) { return Error{code, kind_of(code), system_message(code)}; }

// The code is fetched before `from_code` runs, as the message lookup makes system calls that can
// replace the thread's last error.
Error Error::last() { return from_code(static_cast<int>(::GetLastError())); }

bool Error::not_found() const { return is_lookup_miss(code); }

Error Error::last_lookup() {
  Error error = last();
  // An invalid drive or bad network path has kind `Other` after `last`; here it becomes
  // `NotFound`, with code and message unchanged.
  if (is_lookup_miss(error.code)) error.kind = ErrorKind::NotFound;
  return error;
}

bool is_transient_replace_error(const Error& error) {
  return error.code == ERROR_ACCESS_DENIED || error.code == ERROR_SHARING_VIOLATION ||
         error.code == ERROR_LOCK_VIOLATION || error.kind == ErrorKind::PermissionDenied;
}

}  // namespace veltane::os
