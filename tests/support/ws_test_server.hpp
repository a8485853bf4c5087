#pragma once
// Test support: a WebSocket server (plain or TLS) on 127.0.0.1 that plays an
// outside endpoint the hub dials, such as the voice assistant's. It runs on
// its own thread; the test takes each accepted connection and drives it
// (send frames, ping, close, drop) and reads what the client sent, all
// from the test's thread. The endpoint can go down and come back on the same
// port.

#include "tests/support/test_pki.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace qarno::testing {

// One accepted WebSocket connection, seen from the server.
class WsPeer {
 public:
  struct Impl;
  explicit WsPeer(std::shared_ptr<Impl> impl);
  ~WsPeer();

  // Path and query of the client's opening handshake, as sent.
  std::string target() const;

  void send_text(std::string text);
  void send_binary(std::string data);
  void ping(std::string payload);
  // A close frame (normal closure); the connection ends once the client answers.
  void close();
  // Ends the TCP connection without a close frame.
  void drop();

  // The next text frame the client sent, or nothing after `timeout`.
  std::optional<std::string> next_text(std::chrono::milliseconds timeout);

  // For round-trip timing without this thread's hand-overs: when the server
  // began writing the last frame the test sent, and the next text frame
  // with the time its reading completed, both taken on the server's thread.
  struct TimedText {
    std::string text;
    std::chrono::steady_clock::time_point arrived;
  };
  std::optional<TimedText> next_text_timed(std::chrono::milliseconds timeout);
  std::chrono::steady_clock::time_point last_write_started() const;
  // The payload of the next pong the client sent, or nothing after `timeout`.
  std::optional<std::string> next_pong(std::chrono::milliseconds timeout);
  // True once the connection has ended (either side), waiting up to `timeout`.
  bool wait_closed(std::chrono::milliseconds timeout);

 private:
  std::shared_ptr<Impl> impl_;
};

class WsTestServer {
 public:
  // Plain ws:// when `pki` is absent; listens on `port` (0: a free one from
  // below the ephemeral range, since stop() and start() leave it unbound a
  // while and an outgoing connection must not take it meanwhile).
  explicit WsTestServer(std::optional<TestPki> pki = std::nullopt, int port = 0);
  ~WsTestServer();
  WsTestServer(const WsTestServer&) = delete;
  WsTestServer& operator=(const WsTestServer&) = delete;

  int port() const;
  // "ws://127.0.0.1:<port><path_and_query>" or "wss://localhost:<port>...".
  std::string url(const std::string& path_and_query) const;

  // The endpoint goes down: no more accepting (connections are refused) and
  // every open connection is dropped. start() listens again on the same port.
  void stop();
  void start();

  // The next connection whose opening handshake completed, in accept order,
  // or null after `timeout`.
  std::shared_ptr<WsPeer> accept(std::chrono::milliseconds timeout);
  // Connections accepted so far.
  int accepted() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qarno::testing
