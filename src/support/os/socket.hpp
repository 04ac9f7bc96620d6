#pragma once
// A TCP client connection to a port on the loopback address 127.0.0.1, with a bounded connect
// and a bounded wait for each read: enough to ask a locally started server one question.

#include <chrono>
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

  // Every later read that waits longer than `timeout` for data fails with ErrorKind::WouldBlock
  // or ErrorKind::TimedOut.
  std::expected<void, Error> set_read_timeout(std::chrono::milliseconds timeout);
  // An interrupted write is repeated; a peer that has gone is an error (EPIPE), never a signal.
  std::expected<void, Error> write_all(std::string_view data);
  // Everything until the peer closes the connection.
  std::expected<std::string, Error> read_to_end();

 private:
  Socket socket_;
};

}  // namespace veltane::os
