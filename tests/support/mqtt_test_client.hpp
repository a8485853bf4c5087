#pragma once
// Test support: an MQTT 5 peer with a network thread of its own, for playing
// the other clients of a broker (a device gateway answering requests, a
// publisher of notifications, a subscriber that watches).
//
// The thread runs libmosquitto's loop once: it never reconnects. When the
// loop ends (the broker dropped us, or libmosquitto gave up on the
// connection with an error such as a protocol violation, which leaves its
// socket open and silences the peer without any callback), the client
// counts as disconnected and the end is reported on stderr, so a peer that
// stopped working never passes for a silent one.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qarno::testing {

struct MqttTestClientOptions {
  std::string client_id;
  int port = 0;
  std::string host = "127.0.0.1";
  std::optional<std::string> username{};
  std::optional<std::string> password{};
  // TLS when `ca_file` is set: the broker's certificate is checked against
  // it (not its host name); `cert_file`/`key_file` authenticate us.
  std::optional<std::filesystem::path> ca_file{};
  std::optional<std::filesystem::path> cert_file{};
  std::optional<std::filesystem::path> key_file{};
  int keep_alive = 30;
};

struct ReceivedMessage {
  std::string topic;
  std::string payload;
  int qos = 0;
};

class MqttTestClient {
 public:
  using Handler = std::function<void(MqttTestClient& self, const ReceivedMessage& message)>;

  // Connects and waits (up to 30 s) for the broker's acceptance; throws on
  // failure. `handler`, when given, runs on the network thread for every
  // message and may publish.
  explicit MqttTestClient(MqttTestClientOptions options, Handler handler = {});
  ~MqttTestClient();
  MqttTestClient(const MqttTestClient&) = delete;
  MqttTestClient& operator=(const MqttTestClient&) = delete;

  // Waits (up to 30 s) for the broker's SUBACK and answers its code (the
  // granted QoS, or a refusal code of 0x80 and above); throws on time-out.
  int subscribe(const std::string& filter, int qos = 0);
  // Hands the message to the network thread; throws when refused.
  void publish(const std::string& topic, std::string_view payload, int qos = 0);

  std::vector<ReceivedMessage> messages() const;
  bool wait_for_messages(std::size_t count, std::chrono::milliseconds timeout) const;
  // False once the broker dropped us or the network loop ended.
  bool connected() const;
  // Waits until the connection is gone (the broker dropped it).
  bool wait_disconnected(std::chrono::milliseconds timeout) const;
  // Why the network loop ended ("the connection was lost", "a protocol
  // error occurred", ...), or none while it runs.
  std::optional<std::string> loop_ended() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qarno::testing
