#pragma once
// A TCP client connection to a port on the loopback address 127.0.0.1, with a bounded connect
// and one deadline for the writes and reads that follow, and a bound on what is read: enough to
// ask a locally started server one question that it cannot stretch or flood.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "support/os/error.hpp"

namespace veltane::os {

// An open socket, closed when the object goes. Not a Handle: Windows closes a socket with
// closesocket, never with CloseHandle.
class Socket {
 public:
  Socket() = default;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  Socket(Socket&& other) noexcept : value_(std::exchange(other.value_, kInvalid)) {}
  Socket& operator=(Socket&& other) noexcept {
    if (this != &other) {
      if (valid()) close_native(value_);
      value_ = std::exchange(other.value_, kInvalid);
    }
    return *this;
  }
  ~Socket() {
    if (valid()) close_native(value_);
  }

  bool valid() const { return value_ != kInvalid; }
  // The descriptor (a SOCKET on Windows); meaningful only to the platform layer.
  std::intptr_t native() const { return value_; }
  static Socket adopt(std::intptr_t value) { return Socket(value); }

 private:
  // -1 on POSIX; INVALID_SOCKET, ~0, on Windows.
  static constexpr std::intptr_t kInvalid = -1;
  explicit Socket(std::intptr_t value) : value_(value) {}
  // close on POSIX; closesocket on Windows.
  static void close_native(std::intptr_t value);
  std::intptr_t value_ = kInvalid;
};

// An open connection, closed when the object goes; never inherited by child processes.
class TcpStream {
 public:
  TcpStream() = default;
  explicit TcpStream(Socket socket) : socket_(std::move(socket)) {}

  // A connect that does not complete within `timeout` fails with ErrorKind::TimedOut; a port
  // nobody listens on gives ErrorKind::ConnectionRefused.
  static std::expected<TcpStream, Error> connect_loopback(std::uint16_t port, std::chrono::milliseconds timeout);

  using Deadline = std::chrono::steady_clock::time_point;

  // Every later read that waits longer than `timeout` for data fails with ErrorKind::WouldBlock
  // or ErrorKind::TimedOut.
  std::expected<void, Error> set_read_timeout(std::chrono::milliseconds timeout);
  // An interrupted write is repeated; a peer that has gone is an error (EPIPE), never a signal.
  // Still waiting at `deadline`, it fails with the error of an expired read time-out.
  std::expected<void, Error> write_all(std::string_view data, Deadline deadline);
  // Everything until the peer closes the connection, or, once more than `limit` bytes have come,
  // the first limit + 1 of them (so the caller sees that the peer sent too much). A peer that has
  // not closed by `deadline`, however steadily it sends, fails the read with the error of an
  // expired read time-out (ErrorKind::WouldBlock on POSIX, ErrorKind::TimedOut on Windows).
  std::expected<std::string, Error> read_to_end(std::size_t limit, Deadline deadline);

 private:
  Socket socket_;
};

}  // namespace veltane::os
