#pragma once
// Test support: a TCP listener on 127.0.0.1 that never accepts and never
// speaks, for the deadlines of whoever dials it.
//
// - Open: the kernel completes connections into its queue, so a connect
//   succeeds and the peer then waits for a first byte that never comes (a
//   TLS or WebSocket handshake that never completes).
// - Full: its queue has one place, taken at once by a connection of its own;
//   further SYNs are dropped, so a connect never completes.
//
// On a port given, it holds that port against a server that would bind it.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <stdexcept>

namespace qarno::testing {

class SilentListener {
 public:
  enum class Queue { Open, Full };

  // `port` 0: any free one.
  explicit SilentListener(Queue queue = Queue::Open, int port = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(fd_, queue == Queue::Full ? 0 : 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      throw std::runtime_error("silent listener");
    port_ = ntohs(addr.sin_port);
    if (queue == Queue::Full) {
      // Takes the one place; not waited for longer than a second.
      filler_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      (void)::connect(filler_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
      pollfd p{filler_, POLLOUT, 0};
      (void)::poll(&p, 1, 1000);
    }
  }
  ~SilentListener() {
    if (filler_ >= 0) ::close(filler_);
    if (fd_ >= 0) ::close(fd_);
  }
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;

  int port() const { return port_; }

 private:
  int fd_ = -1;
  int filler_ = -1;
  int port_ = 0;
};

}  // namespace qarno::testing
