/*
 * Translates errno values into `Error` objects. `last` and `last_lookup` both go through
 * `from_code`, which joins the number, its kind and the system's message; `last_lookup` then
 * adjusts the kind for path lookups.
 */
#include <cerrno>
#include <cstring>

#include "support/os/error.hpp"

namespace veltane::os {

namespace {

ErrorKind kind_of(int code) {
  switch (code) {
    case ENOENT: return ErrorKind::NotFound;
    case EACCES:
    case EPERM: return ErrorKind::PermissionDenied;
    case ECONNREFUSED: return ErrorKind::ConnectionRefused;
    case ECONNRESET: return ErrorKind::ConnectionReset;
    case ECONNABORTED: return ErrorKind::ConnectionAborted;
    case ENOTCONN: return ErrorKind::NotConnected;
    case EADDRINUSE: return ErrorKind::AddrInUse;
    case EADDRNOTAVAIL: return ErrorKind::AddrNotAvailable;
    case EPIPE: return ErrorKind::BrokenPipe;
    case EEXIST: return ErrorKind::AlreadyExists;
    case EAGAIN: return ErrorKind::WouldBlock;
    case EINVAL: return ErrorKind::InvalidInput;
    case ETIMEDOUT: return ErrorKind::TimedOut;
    case EINTR: return ErrorKind::Interrupted;
    case ENOSYS:
    case EOPNOTSUPP: return ErrorKind::Unsupported;
    case ENOMEM: return ErrorKind::OutOfMemory;
    // ENOTDIR also lands here, because only a path lookup may treat it as a missing entry.
    default: return ErrorKind::Other;
  }
}

}  // namespace

Error Error::from_code(int code) {
  char buf[256];
  // GNU strerror_r returns the message pointer, which may or may not be `buf`.
  const char* text = strerror_r(code, buf, sizeof buf);
  // The text is copied into the `Error` before `buf` goes out of scope.
  return Error{code, kind_of(code), text};
}

// Call this straight after the failing call, since later library calls may overwrite errno.
Error Error::last() { return from_code(errno); }

bool Error::not_found() const { return code == ENOENT || code == ENOTDIR; }

Error Error::last_lookup() {
  Error error = last();
  // Only the kind changes; the code and message still say ENOTDIR.
  if (error.code == ENOTDIR) error.kind = ErrorKind::NotFound;
  return error;
}

bool is_transient_access_error(const Error& error) { return error.kind == ErrorKind::PermissionDenied; }

}  // namespace veltane::os
