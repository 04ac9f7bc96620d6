#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include "support/os/socket.hpp"
#include "support/os/wide_win32.hpp"

namespace veltane::os {

namespace {

SOCKET socket_of(const Socket& owned) { return static_cast<SOCKET>(owned.native()); }

Error last_socket_error() { return Error::from_code(::WSAGetLastError()); }

// The header's FIONBIO is an unsigned constant for a signed parameter.
const long kNonBlockingIo = static_cast<long>(FIONBIO);

// The static initializer runs WSAStartup once per process, even when threads race to it, and its
// result is kept: after a failure, later calls return the same code without trying again.
// WSAStartup returns its error directly, so WSAGetLastError is not asked.
std::expected<void, Error> start_winsock() {
  static const int started = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data);
  }();
  if (started != 0) return std::unexpected(Error::from_code(started));
  return {};
}

// Waits until the socket can be read (a closed or failed connection included) or written. At
// `deadline` it fails as a read past its SO_RCVTIMEO does (WSAETIMEDOUT), so a whole exchange
// cut short reads like one slow read; once ready, the send or receive that follows does not wait.
std::expected<void, Error> wait_ready(SOCKET s, bool for_read, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::unexpected(Error::from_code(WSAETIMEDOUT));
    fd_set ready;
    fd_set failed;
    FD_ZERO(&ready);
    FD_ZERO(&failed);
    FD_SET(s, &ready);
    FD_SET(s, &failed);
    timeval tv{};
    tv.tv_sec = static_cast<long>(left.count() / 1000);
    tv.tv_usec = static_cast<long>((left.count() % 1000) * 1000);
    const int n = for_read ? ::select(0, &ready, nullptr, &failed, &tv) : ::select(0, nullptr, &ready, &failed, &tv);
    if (n == SOCKET_ERROR) {
      if (::WSAGetLastError() == WSAEINTR) continue;
      return std::unexpected(last_socket_error());
    }
    if (n > 0) return {};
  }
}

}  // namespace

// closesocket, not CloseHandle: a layered service provider's socket need not be a kernel
// handle, and even the base provider's keeps Winsock state that only closesocket releases.
void Socket::close_native(std::intptr_t value) { ::closesocket(static_cast<SOCKET>(value)); }

std::expected<TcpStream, Error> TcpStream::connect_loopback(std::uint16_t port, std::chrono::milliseconds timeout) {
  if (auto started = start_winsock(); !started) return std::unexpected(started.error());
  const SOCKET s = ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return std::unexpected(last_socket_error());
  Socket connection = Socket::adopt(static_cast<std::intptr_t>(s));
  u_long nonblocking = 1;
  if (::ioctlsocket(s, kNonBlockingIo, &nonblocking) != 0) return std::unexpected(last_socket_error());
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    if (::WSAGetLastError() != WSAEWOULDBLOCK) return std::unexpected(last_socket_error());
    // The connect goes on in the background: writable means connected, an exception means it
    // failed (select reports a refused connect there, where WSAPoll would not).
    fd_set writable;
    fd_set failed;
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    FD_SET(s, &writable);
    FD_SET(s, &failed);
    timeval tv{};
    tv.tv_sec = static_cast<long>(timeout.count() / 1000);
    tv.tv_usec = static_cast<long>((timeout.count() % 1000) * 1000);
    const int ready = ::select(0, nullptr, &writable, &failed, &tv);
    if (ready == SOCKET_ERROR) return std::unexpected(last_socket_error());
    if (ready == 0) return std::unexpected(Error::from_code(WSAETIMEDOUT));
    int outcome = 0;
    int length = sizeof outcome;
    if (::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&outcome), &length) != 0) {
      return std::unexpected(last_socket_error());
    }
    if (outcome != 0) return std::unexpected(Error::from_code(outcome));
    if (!FD_ISSET(s, &writable)) return std::unexpected(Error::from_code(WSAECONNREFUSED));
  }
  // The socket blocks from here on, bounded by the read time-out; the exchange itself waits in
  // select against its deadline before each send and receive.
  nonblocking = 0;
  if (::ioctlsocket(s, kNonBlockingIo, &nonblocking) != 0) return std::unexpected(last_socket_error());
  return TcpStream(std::move(connection));
}

std::expected<void, Error> TcpStream::set_read_timeout(std::chrono::milliseconds timeout) {
  const DWORD ms = timeout.count() <= 0 ? 1 : static_cast<DWORD>(timeout.count());
  if (::setsockopt(socket_of(socket_), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms) != 0) {
    return std::unexpected(last_socket_error());
  }
  return {};
}

std::expected<void, Error> TcpStream::write_all(std::string_view data, Deadline deadline) {
  while (!data.empty()) {
    if (auto ready = wait_ready(socket_of(socket_), false, deadline); !ready) return ready;
    const int chunk = data.size() > 0x40000000 ? 0x40000000 : static_cast<int>(data.size());
    const int n = ::send(socket_of(socket_), data.data(), chunk, 0);
    if (n == SOCKET_ERROR) {
      if (::WSAGetLastError() == WSAEINTR) continue;
      return std::unexpected(last_socket_error());
    }
    if (n == 0) return std::unexpected(Error::write_zero());
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::expected<std::string, Error> TcpStream::read_to_end(std::size_t limit, Deadline deadline) {
  std::string out;
  char buffer[8192];
  for (;;) {
    if (auto ready = wait_ready(socket_of(socket_), true, deadline); !ready) return std::unexpected(ready.error());
    // Never more than one byte past the limit: enough to show that the peer sent too much.
    const std::size_t room = limit - out.size() + 1;
    const int n = ::recv(socket_of(socket_), buffer, static_cast<int>(room < sizeof buffer ? room : sizeof buffer), 0);
    if (n == SOCKET_ERROR) {
      if (::WSAGetLastError() == WSAEINTR) continue;
      return std::unexpected(last_socket_error());
    }
    if (n == 0) return out;
    out.append(buffer, static_cast<std::size_t>(n));
    if (out.size() > limit) return out;
  }
}

}  // namespace veltane::os
