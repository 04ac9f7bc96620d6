#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "support/os/socket.hpp"

namespace veltane::os {

namespace {

int fd_of(const Socket& owned) { return static_cast<int>(owned.native()); }

// Waits until the socket is ready for `events`. At `deadline` it fails as a read past its
// SO_RCVTIMEO does (EAGAIN), so a whole exchange cut short reads like one slow read.
std::expected<void, Error> wait_ready(int fd, short events, std::chrono::steady_clock::time_point deadline) {
  pollfd waiting{fd, events, 0};
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::unexpected(Error::from_code(EAGAIN));
    const int ready = ::poll(&waiting, 1, left.count() > INT_MAX ? INT_MAX : static_cast<int>(left.count()));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(Error::last());
    }
    // Readiness includes a closed or failed connection, which the send or receive then reports.
    if (ready > 0) return {};
  }
}

}  // namespace

void Socket::close_native(std::intptr_t value) { ::close(static_cast<int>(value)); }

std::expected<TcpStream, Error> TcpStream::connect_loopback(std::uint16_t port, std::chrono::milliseconds timeout) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::unexpected(Error::last());
  Socket connection = Socket::adopt(fd);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    if (errno != EINPROGRESS && errno != EINTR) return std::unexpected(Error::last());
    // The connect goes on in the background; its outcome is known once the socket is writable.
    pollfd waiting{fd, POLLOUT, 0};
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::unexpected(Error::from_code(ETIMEDOUT));
      const int ready = ::poll(&waiting, 1, static_cast<int>(left.count()));
      if (ready < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(Error::last());
      }
      if (ready == 0) return std::unexpected(Error::from_code(ETIMEDOUT));
      break;
    }
    int outcome = 0;
    socklen_t length = sizeof outcome;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &outcome, &length) != 0) return std::unexpected(Error::last());
    if (outcome != 0) return std::unexpected(Error::from_code(outcome));
  }
  // The socket blocks from here on, bounded by the read time-out; the exchange itself waits in
  // poll against its deadline and sends and receives without blocking.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return std::unexpected(Error::last());
  return TcpStream(std::move(connection));
}

std::expected<void, Error> TcpStream::set_read_timeout(std::chrono::milliseconds timeout) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  if (::setsockopt(fd_of(socket_), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) {
    return std::unexpected(Error::last());
  }
  return {};
}

std::expected<void, Error> TcpStream::write_all(std::string_view data, Deadline deadline) {
  while (!data.empty()) {
    if (auto ready = wait_ready(fd_of(socket_), POLLOUT, deadline); !ready) return ready;
    const ssize_t n = ::send(fd_of(socket_), data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return std::unexpected(Error::last());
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
    if (auto ready = wait_ready(fd_of(socket_), POLLIN, deadline); !ready) return std::unexpected(ready.error());
    // Never more than one byte past the limit: enough to show that the peer sent too much.
    const std::size_t room = limit - out.size() + 1;
    const ssize_t n = ::recv(fd_of(socket_), buffer, room < sizeof buffer ? room : sizeof buffer, MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return std::unexpected(Error::last());
    }
    if (n == 0) return out;
    out.append(buffer, static_cast<std::size_t>(n));
    if (out.size() > limit) return out;
  }
}

}  // namespace veltane::os
