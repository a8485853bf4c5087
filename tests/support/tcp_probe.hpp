#pragma once
// Test support: this process's own TCP sockets looked at from outside the
// code that owns them, for the options and the unacknowledged data of a
// connection a component made deep inside itself. Header only.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <charconv>
#include <filesystem>
#include <optional>
#include <string>

namespace qarno::testing {

// The descriptor of this process's IPv4 TCP socket whose peer is local port
// `port` (the client's end of a connection to a server of the test), or -1.
inline int socket_connected_to(int port) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    const std::string name = entry.path().filename().string();
    int fd = -1;
    if (std::from_chars(name.data(), name.data() + name.size(), fd).ec != std::errc{}) continue;
    int type = 0;
    socklen_t type_size = sizeof type;
    if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &type_size) != 0 || type != SOCK_STREAM) continue;
    sockaddr_in peer{};
    socklen_t peer_size = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_size) != 0) continue;
    if (peer.sin_family == AF_INET && ntohs(peer.sin_port) == port) return fd;
  }
  return -1;
}

// The socket's own port, or -1.
inline int local_port(int fd) {
  sockaddr_in self{};
  socklen_t size = sizeof self;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&self), &size) != 0 || self.sin_family != AF_INET) return -1;
  return ntohs(self.sin_port);
}

// An int socket option, or nothing when it cannot be read.
inline std::optional<int> int_option(int fd, int level, int name) {
  int value = 0;
  socklen_t size = sizeof value;
  if (::getsockopt(fd, level, name, &value, &size) != 0) return std::nullopt;
  return value;
}

// The kernel's view of a connection (tcpi_unacked: segments sent and not
// yet acknowledged), or nothing.
inline std::optional<tcp_info> tcp_state(int fd) {
  tcp_info info{};
  socklen_t size = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0) return std::nullopt;
  return info;
}

}  // namespace qarno::testing
