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
#include <string_view>

namespace qarno::testing {

// The first descriptor of this process's IPv4 TCP sockets for which
// `match(fd, own port, peer's port)` holds (the peer's port is 0 for a
// socket without a peer, a listener), or -1.
template <class Match>
int find_socket(Match match) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    const std::string name = entry.path().filename().string();
    int fd = -1;
    if (std::from_chars(name.data(), name.data() + name.size(), fd).ec != std::errc{}) continue;
    int type = 0;
    socklen_t type_size = sizeof type;
    if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &type_size) != 0 || type != SOCK_STREAM) continue;
    sockaddr_in self{};
    socklen_t self_size = sizeof self;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&self), &self_size) != 0 || self.sin_family != AF_INET) continue;
    sockaddr_in peer{};
    socklen_t peer_size = sizeof peer;
    const bool has_peer = ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_size) == 0;
    if (match(fd, static_cast<int>(ntohs(self.sin_port)), has_peer ? static_cast<int>(ntohs(peer.sin_port)) : 0))
      return fd;
  }
  return -1;
}

// The client's end of a connection to local port `port` (a server of the
// test), or -1.
inline int socket_connected_to(int port) {
  return find_socket([port](int, int, int peer) { return peer == port; });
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

// The socket listening on local port `port`, or -1.
inline int listener_on(int port) {
  return find_socket([port](int fd, int self, int) {
    return self == port && int_option(fd, SOL_SOCKET, SO_ACCEPTCONN).value_or(0) != 0;
  });
}

// The kernel's view of a connection (tcpi_unacked: segments sent and not
// yet acknowledged), or nothing.
inline std::optional<tcp_info> tcp_state(int fd) {
  tcp_info info{};
  socklen_t size = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0) return std::nullopt;
  return info;
}

// What the kernel holds of a connection, for a failure message: whether it
// is still retransmitting, how long since it last sent or heard anything.
inline std::string describe_tcp(int fd) {
  const auto info = tcp_state(fd);
  if (!info) return "descriptor " + std::to_string(fd) + ": no TCP state (closed?)";
  const auto user_timeout = int_option(fd, IPPROTO_TCP, TCP_USER_TIMEOUT);
  const auto field = [](std::string_view name, long long value) {
    return std::string(name) + " " + std::to_string(value);
  };
  return "descriptor " + std::to_string(fd) + ": " + field("state", info->tcpi_state) + ", " +
         field("unacked", info->tcpi_unacked) + ", " + field("retransmits", info->tcpi_retransmits) + ", " +
         field("backoff", info->tcpi_backoff) + ", " + field("total_retrans", info->tcpi_total_retrans) + ", " +
         field("rto_us", info->tcpi_rto) + ", " + field("probes", info->tcpi_probes) + ", " +
         field("last_data_sent_ms", info->tcpi_last_data_sent) + ", " +
         field("last_ack_recv_ms", info->tcpi_last_ack_recv) + ", " +
         field("user_timeout_ms", user_timeout.value_or(-1));
}

}  // namespace qarno::testing
