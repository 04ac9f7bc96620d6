#pragma once
// Operating-system errors as values, and the three shapes in which a fatal error is rendered
// on the "Error: " line when a program ends with status 1.

#include <cstdint>
#include <string>
#include <string_view>

namespace veltane::os {

// The error kinds that callers see named in renderings.
enum class ErrorKind : std::uint8_t {
  NotFound,
  PermissionDenied,
  ConnectionRefused,
  ConnectionReset,
  ConnectionAborted,
  NotConnected,
  AddrInUse,
  AddrNotAvailable,
  BrokenPipe,
  AlreadyExists,
  WouldBlock,
  InvalidInput,
  InvalidData,
  TimedOut,
  WriteZero,
  Interrupted,
  Unsupported,
  UnexpectedEof,
  OutOfMemory,
  Other,
};

std::string_view kind_name(ErrorKind kind);

// An error reported by the operating system: its code, the kind that code maps to and the
// system's own message for it.
struct Error {
  int code = 0;
  ErrorKind kind = ErrorKind::Other;
  std::string message;

  // "{message} (os error {code})", or the message alone for an error without a system code.
  std::string display() const;
  // A missing entry or a path running through a non-directory (ENOENT or ENOTDIR on POSIX).
  bool not_found() const;

  // Translates a platform error number (errno on POSIX).
  static Error from_code(int code);
  // The calling thread's last error (errno on POSIX).
  static Error last();
  // The same after looking a path up: a component on the way that is not a directory means the
  // entry asked for does not exist either, so that error has kind NotFound.
  static Error last_lookup();
  // A write that accepted no byte: "failed to write whole buffer", kind WriteZero, no code.
  static Error write_zero();
};

// A fatal error as it ends a program: built from a message, passed on from the system, or the
// read error for input that is not UTF-8. `debug_text` gives the rendering written after
// "Error: ".
class Failure {
 public:
  static Failure custom(ErrorKind kind, std::string message);
  static Failure system(const Error& error);
  static Failure invalid_utf8();

  ErrorKind kind() const { return kind_; }
  const std::string& message() const { return message_; }
  // Custom { kind: K, error: "..." } / Os { code: N, kind: K, message: "..." } /
  // Error { kind: InvalidData, message: "stream did not contain valid UTF-8" }
  std::string debug_text() const;

 private:
  enum class Shape : std::uint8_t { Custom, System, Simple };
  Failure(Shape shape, ErrorKind kind, int code, std::string message)
      : shape_(shape), kind_(kind), code_(code), message_(std::move(message)) {}

  Shape shape_;
  ErrorKind kind_;
  int code_;
  std::string message_;
};

// A text in double quotation marks with backslashes, quotation marks and control characters
// escaped, as the renderings show messages.
std::string quoted_debug(std::string_view text);

// An access, sharing or lock failure that a file held open by another program can cause and
// that may clear by itself (a rename over a file in use); on POSIX, permission denied.
bool is_transient_access_error(const Error& error);

}  // namespace veltane::os
