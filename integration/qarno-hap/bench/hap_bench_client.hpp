#pragma once
// What the benchmarks that drive HomeKit bridges from outside share: a
// controller of our own (pair-setup and pair-verify from the controller's
// equations, then ChaCha20-Poly1305 session frames) on a blocking socket, a
// TCP echo process for the bare round trip, the CPU time and memory of
// another process from /proc, and percentiles.

#include "integration/qarno-hap/tests/pairing_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace qarno::hap::bench {

namespace test = qarno::hap::test;
namespace crypto = qarno::hap::proto::crypto;
namespace tlv = qarno::hap::codec::tlv;
using qarno::hap::Bytes;
using qarno::hap::ByteView;
using Clock = std::chrono::steady_clock;

inline double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

inline std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}


inline int connect_loopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw std::runtime_error("connect");
  return fd;
}

struct Message {
  std::string head;
  std::string body;
};

// A controller connection: plain until pair-verify, then session frames.
class Controller {
 public:
  explicit Controller(int port) : fd_(connect_loopback(port)) {}
  ~Controller() { ::close(fd_); }
  Controller(const Controller&) = delete;
  Controller& operator=(const Controller&) = delete;

  void pair_setup(test::PairingClient& client, const std::string& pin) {
    auto m2 = post("/pair-setup", test::PairingClient::setup_m1());
    auto m4 = post("/pair-setup", client.setup_m3(*tlv::decode(as_bytes(m2.body)), pin));
    auto m6 = post("/pair-setup", client.setup_m5());
    if (!client.read_m6(*tlv::decode(as_bytes(m6.body)))) throw std::runtime_error("pair-setup failed");
  }
  void pair_verify(test::PairingClient& client) {
    auto m2 = post("/pair-verify", client.verify_m1());
    auto m3 = client.verify_m3(*tlv::decode(as_bytes(m2.body)));
    if (!m3) throw std::runtime_error("pair-verify M2");
    post("/pair-verify", *m3);
    auto keys = *crypto::derive_control_keys(client.shared_secret());
    to_bridge_.emplace(*crypto::ChaCha20Poly1305::create(keys.write_key.span()));
    from_bridge_.emplace(*crypto::ChaCha20Poly1305::create(keys.read_key.span()));
  }

  void send(std::string_view request) {
    std::string wire;
    if (!to_bridge_) {
      wire = request;
    } else {
      for (std::size_t pos = 0; pos < request.size(); pos += 1024) {
        const std::size_t n = std::min<std::size_t>(1024, request.size() - pos);
        const std::uint8_t aad[2] = {static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8)};
        Bytes out(aad, aad + 2);
        (void)to_bridge_->seal(crypto::nonce_from_counter(sent_++), ByteView(aad, 2),
                               as_bytes(request.substr(pos, n)), out);
        wire.append(reinterpret_cast<const char*>(out.data()), out.size());
      }
    }
    for (std::size_t off = 0; off < wire.size();) {
      auto n = ::send(fd_, wire.data() + off, wire.size() - off, MSG_NOSIGNAL);
      if (n <= 0) throw std::runtime_error("send");
      off += static_cast<std::size_t>(n);
    }
  }

  // The next whole message (reply or EVENT), blocking.
  Message next() {
    for (;;) {
      if (auto m = take()) return *m;
      char chunk[65536];
      auto n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) throw std::runtime_error("connection closed");
      wire_.append(chunk, static_cast<std::size_t>(n));
      if (!from_bridge_) {
        plain_ += wire_;
        wire_.clear();
        continue;
      }
      std::size_t at = 0;
      while (wire_.size() - at >= 18) {
        const auto* p = reinterpret_cast<const std::uint8_t*>(wire_.data() + at);
        const std::size_t len = p[0] | (p[1] << 8);
        if (wire_.size() - at < len + 18) break;
        frame_.clear();
        if (!from_bridge_->open(crypto::nonce_from_counter(received_++), ByteView(p, 2), ByteView(p + 2, len),
                                ByteView(p + 2 + len, 16), frame_)) {
          throw std::runtime_error("frame does not decrypt");
        }
        plain_.append(reinterpret_cast<const char*>(frame_.data()), frame_.size());
        at += len + 18;
      }
      wire_.erase(0, at);
    }
  }

  Message get(const std::string& target) {
    send("GET " + target + " HTTP/1.1\r\nHost: bridge\r\n\r\n");
    return next();
  }
  Message put(const std::string& body) {
    send("PUT /characteristics HTTP/1.1\r\nContent-Type: application/hap+json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body);
    return next();
  }

 private:
  static ByteView as_bytes(std::string_view s) {
    return ByteView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  }
  Message post(const std::string& path, ByteView body) {
    send("POST " + path + " HTTP/1.1\r\nContent-Type: application/pairing+tlv8\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + std::string(reinterpret_cast<const char*>(body.data()), body.size()));
    return next();
  }
  std::optional<Message> take() {
    const auto end = plain_.find("\r\n\r\n");
    if (end == std::string::npos) return std::nullopt;
    std::size_t length = 0;
    const auto cl = plain_.find("Content-Length: ");
    if (cl != std::string::npos && cl < end) length = std::stoul(plain_.substr(cl + 16));
    if (plain_.size() < end + 4 + length) return std::nullopt;
    Message m{plain_.substr(0, end), plain_.substr(end + 4, length)};
    plain_.erase(0, end + 4 + length);
    return m;
  }

  int fd_;
  std::optional<crypto::ChaCha20Poly1305> to_bridge_;
  std::optional<crypto::ChaCha20Poly1305> from_bridge_;
  std::uint64_t sent_ = 0;
  std::uint64_t received_ = 0;
  std::string wire_;
  std::string plain_;
  Bytes frame_;
};

// A TCP echo of whole messages of the sizes a GET and its reply have, in a
// process of its own: the floor a request/response exchange on this
// loopback costs.
class EchoServer {
 public:
  EchoServer(std::size_t request_size, std::size_t reply_size) {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener, 4);
    socklen_t len = sizeof addr;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    pid_ = ::fork();
    if (pid_ == 0) {
      const int fd = ::accept(listener, nullptr, nullptr);
      const int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      std::string in(request_size, '\0');
      const std::string out(reply_size, 'r');
      for (;;) {
        std::size_t got = 0;
        while (got < request_size) {
          auto n = ::recv(fd, in.data() + got, request_size - got, 0);
          if (n <= 0) std::_Exit(0);
          got += static_cast<std::size_t>(n);
        }
        ::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
      }
    }
    ::close(listener);
  }
  ~EchoServer() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  int port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

struct Stats {
  double p50 = 0, p99 = 0, mean = 0;
};
inline Stats stats_of(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  Stats s;
  s.p50 = v[v.size() / 2];
  s.p99 = v[std::min(v.size() - 1, v.size() * 99 / 100)];
  for (double x : v) s.mean += x;
  s.mean /= static_cast<double>(v.size());
  return s;
}

inline void expect(bool ok, const std::string& what) {
  if (!ok) throw std::runtime_error(what);
}

// The CPU time and memory of another process, from /proc.
class ProcessProbe {
 public:
  explicit ProcessProbe(pid_t pid) : pid_(pid) {}

  // utime + stime in milliseconds (clock ticks of 10 ms).
  double cpu_ms() const {
    std::ifstream f(fmt::format("/proc/{}/stat", pid_));
    std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::istringstream rest(all.substr(all.rfind(')') + 2));
    std::vector<std::string> fields;
    for (std::string w; rest >> w;) fields.push_back(w);
    return (std::stod(fields[11]) + std::stod(fields[12])) * 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }
  // A line of /proc/<pid>/status ("VmRSS", "VmHWM") in KiB.
  long status_kib(const std::string& key) const {
    std::ifstream f(fmt::format("/proc/{}/status", pid_));
    for (std::string line; std::getline(f, line);)
      if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
    return -1;
  }

 private:
  pid_t pid_;
};

// `count` round trips of `request_size` bytes out and `reply_size` back
// through an echo process (after 500 unmeasured ones), in microseconds: the
// floor a request/response exchange of those sizes costs on this loopback.
inline std::vector<double> bare_round_trips(std::size_t request_size, std::size_t reply_size, int count) {
  std::vector<double> out;
  EchoServer echo(request_size, reply_size);
  const int fd = connect_loopback(echo.port());
  const std::string sent(request_size, 'q');
  std::string in(reply_size, '\0');
  for (int i = 0; i < count + 500; ++i) {
    const auto t0 = Clock::now();
    ::send(fd, sent.data(), sent.size(), MSG_NOSIGNAL);
    std::size_t got = 0;
    while (got < in.size()) got += static_cast<std::size_t>(::recv(fd, in.data() + got, in.size() - got, 0));
    if (i >= 500) out.push_back(micros(Clock::now() - t0));
  }
  ::close(fd);
  return out;
}

}  // namespace qarno::hap::bench
