#pragma once
// A blocking TCP client on 127.0.0.1 for talking to a server byte by byte
// (tests only). Every read waits at most the given time.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <stdexcept>
#include <string>

namespace qarno::testing {

class RawClient {
 public:
  // `receive_buffer` > 0 shrinks the socket's receive buffer (a client that
  // stops reading then holds up the server sooner).
  explicit RawClient(int port, int receive_buffer = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;  // requests go out whole; no waiting for earlier ones' acknowledgement
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (receive_buffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw std::runtime_error("connect");
  }
  ~RawClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  void send(const std::string& bytes) {
    std::size_t off = 0;
    while (off < bytes.size()) {
      auto n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return;  // the peer may have closed; the reads tell
      off += static_cast<std::size_t>(n);
    }
  }

  // Reads until `needle` has arrived, the peer closes, or the time is up;
  // everything read so far.
  std::string read_until(const std::string& needle, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (buffer_.find(needle) == std::string::npos) {
      if (!read_some(deadline)) break;
    }
    return buffer_;
  }

  // Waits for what arrives next (at most `timeout`): true when bytes came,
  // false on time-out or when the peer closed.
  bool read_more(std::chrono::milliseconds timeout) {
    return read_some(std::chrono::steady_clock::now() + timeout);
  }

  // Takes what has already arrived, without waiting: true when bytes came.
  bool read_ready() {
    bool got = false;
    while (read_some(std::chrono::steady_clock::time_point{}, 0)) got = true;
    return got;
  }

  // Reads until the peer closes (true) or the time is up (false).
  // This end's port: the one a server sees in its peer's address.
  int local_port() const {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    return ntohs(addr.sin_port);
  }

  bool wait_closed(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      char chunk[4096];
      auto n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) return true;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  // Ends the sending direction; the server sees the end of the stream.
  void shutdown_write() { ::shutdown(fd_, SHUT_WR); }

  // Closes at once with a reset instead of an orderly end.
  void reset() {
    const linger hard{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    ::close(fd_);
    fd_ = -1;
  }

  const std::string& received() const { return buffer_; }
  void clear() { buffer_.clear(); }
  // Drops the first `n` bytes received, once they have been looked at: a
  // long-lived client keeps only what it has not taken yet.
  void consume(std::size_t n) { buffer_.erase(0, n); }

 private:
  // Waits until `deadline` for bytes, or only looks when `wait_ms` is 0.
  bool read_some(std::chrono::steady_clock::time_point deadline, int wait_ms = -1) {
    pollfd p{fd_, POLLIN, 0};
    if (wait_ms < 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      wait_ms = static_cast<int>(left.count());
    }
    if (::poll(&p, 1, wait_ms) <= 0) return false;
    char chunk[4096];
    auto n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  int fd_ = -1;
  std::string buffer_;
};

struct SimpleResponse {
  unsigned status = 0;
  std::string head;  // status line and headers
  std::string body;
  // The first header of that name (exact name as the server writes it,
  // compared without case); empty when absent.
  std::string header(const std::string& name) const {
    std::size_t pos = head.find("\r\n");
    while (pos != std::string::npos && pos + 2 < head.size()) {
      std::size_t end = head.find("\r\n", pos + 2);
      std::string line = head.substr(pos + 2, end == std::string::npos ? std::string::npos : end - pos - 2);
      auto colon = line.find(':');
      if (colon != std::string::npos && colon == name.size()) {
        bool same = true;
        for (std::size_t i = 0; i < colon && same; ++i) same = std::tolower(line[i]) == std::tolower(name[i]);
        if (same) return line.substr(colon + 2);
      }
      pos = end;
    }
    return {};
  }
};

// One request on a new connection ("Connection: close"); the whole answer.
// One request on its own connection; waits up to `wait` for the answer.
inline SimpleResponse simple_request(int port, const std::string& method, const std::string& target,
                                     const std::string& body = {}, const std::string& content_type = {},
                                     std::chrono::milliseconds wait = std::chrono::seconds(10)) {
  RawClient c(port);
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  if (!content_type.empty()) req += "Content-Type: " + content_type + "\r\n";
  if (!body.empty() || method == "POST" || method == "PUT") req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  req += "\r\n" + body;
  c.send(req);
  c.wait_closed(wait);
  const std::string& all = c.received();
  SimpleResponse r;
  auto split = all.find("\r\n\r\n");
  r.head = all.substr(0, split);
  if (split != std::string::npos) r.body = all.substr(split + 4);
  if (r.head.size() > 12) r.status = static_cast<unsigned>(std::stoul(r.head.substr(9, 3)));
  return r;
}

}  // namespace qarno::testing
