#pragma once
// A TCP client connection to a port on the loopback address 127.0.0.1, with a bounded connect
// and a bounded wait for each read: enough to ask a locally started server one question.

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "support/os/error.hpp"
#include "support/os/file.hpp"

namespace veltane::os {

// An open connection, closed when the object goes; never inherited by child processes.
class TcpStream {
 public:
  TcpStream() = default;
  explicit TcpStream(Handle handle) : handle_(std::move(handle)) {}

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
  Handle handle_;
};

}  // namespace veltane::os
