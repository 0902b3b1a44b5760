/*
 * Records which transfer opened each socket libcurl asks for, so a transfer about to send can tell
 * a kept connection from its own. open() adds an entry only when socket() succeeds, and closed()
 * removes it. stale() finds the connection by its two ends, which it reads from the system the
 * first time the socket is connected and then keeps. A kept connection with anything unread is
 * shut down and reported, while one the asking transfer opened itself passes unchecked.
 */
#include "curl_sockets.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>

namespace vantorel::llm {

namespace {

// Address and port of a socket's end, as libcurl writes them; none while it is not connected.
std::optional<std::pair<std::string, int>> end_of(const sockaddr_storage& address) {
  // INET6_ADDRSTRLEN also fits any IPv4 text, so one zeroed buffer serves both families.
  char text[INET6_ADDRSTRLEN] = {0};
  if (address.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
    if (!inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text)) return std::nullopt;
    return std::pair{std::string(text), static_cast<int>(ntohs(v4.sin_port))};
  }
  if (address.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
    if (!inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text)) return std::nullopt;
    return std::pair{std::string(text), static_cast<int>(ntohs(v6.sin6_port))};
  }
  return std::nullopt;
}

}  // namespace

// Entries are keyed by descriptor, so a number the system hands out again replaces the old entry.
curl_socket_t CurlSockets::open(std::uint64_t transfer, int family, int type, int protocol) {
  const curl_socket_t fd = ::socket(family, type, protocol);
  if (fd != CURL_SOCKET_BAD) sockets_[fd] = Socket{transfer, std::nullopt};
  return fd;
}

void CurlSockets::closed(curl_socket_t fd) { sockets_.erase(fd); }

bool CurlSockets::stale(std::uint64_t transfer, const char* remote_ip, int remote_port, int local_port) {
  // A linear scan over every open socket. Ends are looked up at most once per socket and reused
  // afterwards.
  for (auto& [fd, socket] : sockets_) {
    if (!socket.ends) {
      sockaddr_storage local{};
      sockaddr_storage remote{};
      socklen_t local_size = sizeof local;
      socklen_t remote_size = sizeof remote;
      if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_size) != 0 ||
          ::getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &remote_size) != 0) {
        continue;  // not connected (yet, or any more)
      }
      const auto here = end_of(local);
      const auto there = end_of(remote);
      // A family other than IPv4 or IPv6 never matches and is not cached.
      if (!here || !there) continue;
      socket.ends = Ends{there->first, there->second, here->second};
    }
    const Ends& ends = *socket.ends;
    if (ends.local_port != local_port || ends.remote_port != remote_port || ends.remote_ip != remote_ip) continue;
    if (socket.opened_by == transfer) return false;  // fresh: nothing came before the request
    char byte;
    // Peeks one byte without blocking or consuming it. Only EAGAIN/EWOULDBLOCK (nothing waiting)
    // keeps the connection. Bytes (n > 0), the server's close (n == 0) and any other error all
    // fall through to the shutdown.
    const ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
    ::shutdown(fd, SHUT_RDWR);
    return true;
  }
  // No recorded socket has these ends, so nothing is refused.
  return false;
}

}  // namespace vantorel::llm
