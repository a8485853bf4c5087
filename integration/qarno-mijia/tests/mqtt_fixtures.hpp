#pragma once
// Fixtures of the Mi Home MQTT tests, shared by every test of the Mi Home
// transports and the integration above them (library
// qarno-mijia-test-mqtt):
// - IoThreads: an io_context run by a few threads for the test's life;
// - EventSink: the consumer end of a MIoT event queue that records every
//   event, can run a handler per event (as the MIoT event loop would) and
//   can be paused (a stalled consumer);
// - MiHomeBroker: mosquitto on 127.0.0.1 with the listeners the Mi Home
//   transports meet: the local central gateway's (TLS, client certificate
//   required, the certificate's CN as user name, an ACL on
//   "<virtual_did>/#"), the cloud broker's (TLS, user name and password)
//   and a plain one for test peers.

#include "integration/qarno-mijia/src/client/mqtt/mips.hpp"
#include "integration/qarno-mijia/src/cloud/miot_http_client.hpp"
#include "integration/qarno-mijia/src/db/entity/mijia_gateway.hpp"
#include "integration/qarno-mijia/tests/fake_cloud.hpp"
#include "integration/qarno-mijia/src/event/miot_event.hpp"
#include "qarno-common/src/json.hpp"
#include "tests/support/mosquitto_broker.hpp"
#include "tests/support/mqtt_test_client.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_pki.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace qarno::mijia::testing {

class IoThreads {
 public:
  explicit IoThreads(int threads = 2);
  ~IoThreads();
  IoThreads(const IoThreads&) = delete;
  IoThreads& operator=(const IoThreads&) = delete;

  boost::asio::any_io_executor executor() { return io_.get_executor(); }

  // Runs `work` on the context and waits for its result (at most `limit`;
  // beyond that the test fails by exception).
  template <class T>
  T sync(boost::asio::awaitable<T> work, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    return sync_on(io_.get_executor(), std::move(work), limit);
  }
  // The same on `executor` (a strand of this context).
  template <class Executor, class T>
  T sync_on(Executor executor, boost::asio::awaitable<T> work,
            std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    auto f = boost::asio::co_spawn(executor, std::move(work), boost::asio::use_future);
    if (f.wait_for(limit) != std::future_status::ready) throw std::runtime_error("coroutine did not finish in time");
    return f.get();
  }

 private:
  boost::asio::io_context io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
};

class EventSink {
 public:
  using Event = event::MiotEvent;
  using Kind = Event::Kind;
  // Runs for every event before the next is taken.
  using Handler = std::function<boost::asio::awaitable<void>(const Event&)>;

  explicit EventSink(boost::asio::any_io_executor executor, Handler handler = {},
                     std::size_t capacity = event::kMiotEventQueueCapacity);
  ~EventSink();

  // A sending handle of the queue (copies share it).
  const event::MiotEventSender& sender() const { return *sender_; }
  // Drops the sink's own sending handle (the consumer then ends once every
  // other handle is gone).
  void release_sender() { sender_.reset(); }

  std::vector<Event> events() const;
  std::vector<Kind> kinds() const;
  std::size_t count(Kind kind) const;
  // Waits until `pred` holds for the events received so far.
  bool wait_until(const std::function<bool(const std::vector<Event>&)>& pred, std::chrono::milliseconds timeout) const;
  bool wait_count(Kind kind, std::size_t n, std::chrono::milliseconds timeout) const;
  // Waits until the consumer has seen the end of the queue (every sending
  // handle gone, the sink's own released).
  bool wait_ended(std::chrono::milliseconds timeout) const;

  // While paused the consumer takes nothing from the queue.
  void pause();
  void resume();

 private:
  struct State;
  static boost::asio::awaitable<void> consume(std::shared_ptr<State> state, event::MiotEventReceiver receiver);

  std::optional<event::MiotEventSender> sender_;
  std::shared_ptr<State> state_;
};

class MiHomeBroker {
 public:
  // The name the cloud broker's certificate carries besides 127.0.0.1.
  static constexpr const char* kCloudHost = "cn-broker.test";

  // Past `hard_limit` the broker is killed and the process aborted (see
  // MosquittoBroker); benchmarks that run longer than a test give more.
  explicit MiHomeBroker(std::chrono::seconds hard_limit = qarno::testing::MosquittoBroker::kHardLimit);

  const qarno::testing::TestPki& pki() const { return pki_; }
  qarno::testing::MosquittoBroker& broker() { return *broker_; }
  int local_port() const { return broker_->port(0); }
  int cloud_port() const { return broker_->port(1); }
  int plain_port() const { return broker_->port(2); }

  // The local listener lets the client whose certificate's CN is
  // `common_name` use "<virtual_did>/#", publish under "master/" and read
  // device notifications; nobody else may do anything.
  void allow_local(const std::string& common_name, const std::string& virtual_did);
  // The cloud listener's single user; the broker reloads at once.
  void set_cloud_user(const std::string& user, const std::string& password);
  // While `refuse` holds, every listener answers a new sign-in with a
  // CONNACK "Not authorized" (135), whatever its certificate or password
  // (no client id has the prefix the broker is told to let in); the broker
  // reloads at once.
  void refuse_logins(bool refuse);

 private:
  qarno::testing::TempDir pki_dir_;
  qarno::testing::TestPki pki_;
  std::unique_ptr<qarno::testing::MosquittoBroker> broker_;
};

// One linked Xiaomi account as the transports see it: a gateway row in a
// fresh in-memory store and its cloud HTTP client, talking to a local HTTPS
// server that plays the Xiaomi cloud. Certificate requests are signed by the
// CA of `signer` (so the broker of MiHomeBroker trusts the result); token
// refreshes hand out "ACCESS-1", "ACCESS-2", ... Other routes can be added.
class CloudAccount {
 public:
  static constexpr std::uint64_t kClientId = 2882303761520000123ull;

  CloudAccount(std::string virtual_did, std::int64_t uid, const qarno::testing::TestPki& signer,
               bool with_token = true);

  const std::shared_ptr<cloud::miot_http_client::MiotCloudClient>& client() const { return client_; }
  const db::entity::mijia_gateway::Model& row() const { return row_; }
  Routes& routes() { return *routes_; }
  FakeCloud& server() { return *server_; }
  // Moves the cloud client's clock (token expiry checks) forward.
  void advance(std::chrono::seconds by);
  // The access token the next refresh hands out.
  std::string next_token() const;
  std::size_t requests_to(const std::string& path) const;

 private:
  qarno::testing::TestPki signer_;
  std::shared_ptr<Routes> routes_ = std::make_shared<Routes>();
  std::unique_ptr<FakeCloud> server_;
  qarno::testing::TempDir work_;
  db::entity::mijia_gateway::Model row_;
  std::shared_ptr<std::atomic<std::int64_t>> offset_ = std::make_shared<std::atomic<std::int64_t>>(0);
  std::shared_ptr<std::atomic<int>> refreshes_ = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<cloud::miot_http_client::MiotCloudClient> client_;
};

// The RPC service of a Xiaomi central gateway, played by an MQTT peer on the
// broker's plain listener: it takes MIPS requests on "master/proxy/rpcReq",
// answers each on its `ret_topic` with the same `mid`, and publishes device
// notifications. By default it keeps a property table: "get_properties"
// answers each asked property (value 0 until set), "set_properties" stores
// the values; both with code 0.
class FakeCentralGateway {
 public:
  struct Reply {
    std::optional<qarno::common::Json> payload;  // none: no answer at all
    std::chrono::milliseconds delay{0};
    // Sent instead of `payload` when set (bytes as they are).
    std::optional<std::string> raw_payload{};
    // Held until the first `release_held` after the request came, or its
    // `release` (or never, when neither comes before the gateway goes);
    // `delay` counts from the release.
    bool held = false;
  };
  // Decides the answer to one RPC request (its JSON payload).
  using Responder = std::function<Reply(const qarno::common::Json& request)>;

  explicit FakeCentralGateway(int plain_port, Responder responder = {});
  ~FakeCentralGateway();

  void set_responder(Responder responder);
  // What the default property table answers to `request` (and stores, for
  // a write): a responder that only changes the timing starts from it.
  Reply table_answer(const qarno::common::Json& request);
  // A responder that answers from the property table as it is when each
  // request comes, as a gateway that answers requests as they finish does:
  // "set_properties" at once, the n-th "get_properties" from now on
  // (counted from 0) after `read_delay(n)` with the values of its arrival.
  Responder late_reads(std::function<std::chrono::milliseconds(std::size_t)> read_delay) const;
  // The JSON texts of the RPC requests received, in order, and their
  // envelopes.
  std::vector<std::string> requests() const;
  std::vector<client::mqtt::mips::MipsMessage> envelopes() const;
  bool wait_requests(std::size_t n, std::chrono::milliseconds timeout) const;
  // Answers published so far (late ones once they are out); a request the
  // responder leaves unanswered is never counted.
  std::size_t answered() const;
  // Lets the held answers of every request received so far go (after their
  // delay); those of requests received later wait for the next call.
  void release_held();
  // Lets the held answer of `requests()[index]` go.
  void release(std::size_t index);

  // Sets a property of the default table.
  void set_value(const std::string& did, std::int64_t siid, std::int64_t piid, qarno::common::Json value);
  // Publishes `payload` in an envelope on
  // "master/appMsg/notify/iot/<did>/property/<siid>.<piid>".
  void notify(const std::string& did, std::int64_t siid, std::int64_t piid, const std::string& payload);
  // Publishes raw bytes on any topic.
  void publish_raw(const std::string& topic, const std::string& bytes, int qos = 0);

  // False once the broker dropped the gateway or its network loop ended
  // (then nothing is answered any more); why the loop ended.
  bool connected() const;
  std::optional<std::string> loop_ended() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
  std::unique_ptr<qarno::testing::MqttTestClient> peer_;
};

}  // namespace qarno::mijia::testing
