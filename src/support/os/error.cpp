/*
 * Turns error values into text. `Error` renders a message with its system code, while `Failure`
 * remembers which of three shapes it was built in and prints that shape, taking the kind from
 * `kind_name` and escaping the message through `quoted_debug`. Code 0 means throughout that no
 * system code exists.
 */
#include "support/os/error.hpp"

#include <cstdio>

namespace veltane::os {

std::string_view kind_name(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::NotFound: return "NotFound";
    case ErrorKind::PermissionDenied: return "PermissionDenied";
    case ErrorKind::ConnectionRefused: return "ConnectionRefused";
    case ErrorKind::ConnectionReset: return "ConnectionReset";
    case ErrorKind::ConnectionAborted: return "ConnectionAborted";
    case ErrorKind::NotConnected: return "NotConnected";
    case ErrorKind::AddrInUse: return "AddrInUse";
    case ErrorKind::AddrNotAvailable: return "AddrNotAvailable";
    case ErrorKind::BrokenPipe: return "BrokenPipe";
    case ErrorKind::AlreadyExists: return "AlreadyExists";
    case ErrorKind::WouldBlock: return "WouldBlock";
    case ErrorKind::InvalidInput: return "InvalidInput";
    case ErrorKind::InvalidData: return "InvalidData";
    case ErrorKind::TimedOut: return "TimedOut";
    case ErrorKind::WriteZero: return "WriteZero";
    case ErrorKind::Interrupted: return "Interrupted";
    case ErrorKind::Unsupported: return "Unsupported";
    case ErrorKind::UnexpectedEof: return "UnexpectedEof";
    case ErrorKind::OutOfMemory: return "OutOfMemory";
    case ErrorKind::Other: return "Other";
  }
  // Reached only by a value outside the enumerators; without a `default` above, compilers can warn
  // when a new kind is not handled.
  return "Other";
}

std::string Error::display() const {
  // An error that the system did not report (a write that accepted nothing) has no number.
  if (code == 0) return message;
  // Code 2 with the message "No such file" gives "No such file (os error 2)".
  return message + " (os error " + std::to_string(code) + ")";
}

Error Error::write_zero() { return Error{0, ErrorKind::WriteZero, "failed to write whole buffer"}; }

std::string quoted_debug(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char ch = text[i];
    const auto c = static_cast<unsigned char>(ch);
    // U+0080..U+009F, the C1 controls, arrive as 0xC2 0x80..0x9F.
    if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F &&
        static_cast<unsigned char>(text[i + 1]) >= 0x80) {
      char buf[12];
      std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned char>(text[i + 1]));
      out += buf;
      // Consumes the second byte, which would otherwise be appended again as a stray continuation
      // byte.
      ++i;
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char buf[12];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
  return out;
}

Failure Failure::custom(ErrorKind kind, std::string message) {
  return Failure(Shape::Custom, kind, 0, std::move(message));
}

// Picks the shape from the code, so callers can pass any `Error`: code 13 renders as "Os { code:
// 13, ... }", while the result of `write_zero` renders as "Error { ... }".
Failure Failure::system(const Error& error) {
  // An error without a system code (a write that wrote nothing, say) is the library's own.
  if (error.code == 0) return Failure(Shape::Simple, error.kind, 0, error.message);
  return Failure(Shape::System, error.kind, error.code, error.message);
}

Failure Failure::invalid_utf8() {
  return Failure(Shape::Simple, ErrorKind::InvalidData, 0, "stream did not contain valid UTF-8");
}

// Only the `System` shape prints the code; the other two are always built with code 0.
std::string Failure::debug_text() const {
  const std::string kind(kind_name(kind_));
  switch (shape_) {
    case Shape::Custom: return "Custom { kind: " + kind + ", error: " + quoted_debug(message_) + " }";
    case Shape::System:
      return "Os { code: " + std::to_string(code_) + ", kind: " + kind + ", message: " + quoted_debug(message_) + " }";
    case Shape::Simple: return "Error { kind: " + kind + ", message: " + quoted_debug(message_) + " }";
  }
  return {};
}

}  // namespace veltane::os
