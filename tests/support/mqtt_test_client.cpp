/*
 * A test MQTT 5 client built on libmosquitto. Impl holds the handle and all state shared between
 * the network thread, where libmosquitto calls the static callbacks, and the test's threads, which
 * wait on the one condition variable until a callback or the loop's end has recorded what they
 * need. The constructor connects asynchronously, starts the thread and blocks until a CONNACK or
 * the loop's end; subscribe matches its SUBACK by message id. The destructor marks the stop as its
 * own, disconnects, joins the thread and only then destroys the handle.
 */
#include "tests/support/mqtt_test_client.hpp"

#include <mosquitto.h>
#include <mqtt_protocol.h>

#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace qarno::testing {

namespace {

// The broker's answers come in milliseconds; the bound only ends a hang, so
// it leaves room for a busy machine.
constexpr std::chrono::seconds kAnswerLimit{30};

}  // namespace

// Kept at one address under impl_, which is given to libmosquitto as userdata and to the network
// thread.
struct MqttTestClient::Impl {
  MqttTestClient* owner = nullptr;
  std::string client_id;
  Handler handler;
  mosquitto* mosq = nullptr;
  std::thread network;
  mutable std::mutex mutex;
  mutable std::condition_variable cv;
  std::optional<int> connack;                  // guarded by mutex
  bool connected = false;                      // guarded by mutex
  bool stopping = false;                       // guarded by mutex: our own disconnect
  std::optional<std::string> loop_end;         // guarded by mutex
  std::map<int, int> subacks;                  // mid -> first code; guarded by mutex
  std::vector<ReceivedMessage> messages;       // guarded by mutex

  // Turns the userdata pointer libmosquitto passes to each callback back into the Impl.
  static Impl* of(void* obj) { return static_cast<Impl*>(obj); }

  static void on_connect(mosquitto*, void* obj, int rc, int, const mosquitto_property*) {
    auto* s = of(obj);
    std::lock_guard lock(s->mutex);
    // The CONNACK code is stored even when non-zero, so the constructor wakes at once and fails
    // instead of waiting out the 30 s.
    s->connack = rc;
    s->connected = rc == 0;
    s->cv.notify_all();
  }
  static void on_disconnect(mosquitto* m, void* obj, int, const mosquitto_property*) {
    // One connection per test client: the loop must not reconnect (two
    // clients with one id would take each other over forever).
    mosquitto_disconnect(m);
    auto* s = of(obj);
    std::lock_guard lock(s->mutex);
    s->connected = false;
    s->cv.notify_all();
  }
  static void on_subscribe(mosquitto*, void* obj, int mid, int count, const int* granted,
                           const mosquitto_property*) {
    auto* s = of(obj);
    std::lock_guard lock(s->mutex);
    // Only the first granted code is kept, as subscribe sends one filter; -1 stands for a SUBACK
    // that carried no code.
    s->subacks[mid] = count > 0 ? granted[0] : -1;
    s->cv.notify_all();
  }
  static void on_message(mosquitto*, void* obj, const mosquitto_message* m, const mosquitto_property*) {
    auto* s = of(obj);
    // The payload is copied with its length, so binary bytes and NULs survive.
    ReceivedMessage r{m->topic, std::string(static_cast<const char*>(m->payload), m->payloadlen), m->qos};
    // The handler runs before the lock is taken, so it can publish or call messages() without
    // deadlock; the message shows in messages() only after it returns.
    if (s->handler) s->handler(*s->owner, r);
    std::lock_guard lock(s->mutex);
    s->messages.push_back(std::move(r));
    s->cv.notify_all();
  }

  // The network thread: libmosquitto's loop until it gives up. Errors such
  // as a protocol violation end the loop without a disconnect callback and
  // with the socket still open: the peer would then look connected while
  // nothing it should do happens any more.
  void run_network(int keep_alive) {
    // The timeout of one wait is in milliseconds: keep_alive 30 gives 30000. The loop returns
    // success after a disconnect, our own or the one on_disconnect makes.
    const int rc = mosquitto_loop_forever(mosq, keep_alive * 1000, 1);
    std::string why = rc == MOSQ_ERR_SUCCESS ? "disconnected" : mosquitto_strerror(rc);
    bool report = false;
    {
      std::lock_guard lock(mutex);
      // Quiet when the destructor or a failed constructor asked for the end, so only unexpected
      // ends are printed.
      report = !stopping;
      connected = false;
      loop_end = why;
      cv.notify_all();
    }
    if (report) std::fprintf(stderr, "MQTT test client %s: network loop ended: %s\n", client_id.c_str(), why.c_str());
  }
};

MqttTestClient::MqttTestClient(MqttTestClientOptions options, Handler handler) : impl_(std::make_unique<Impl>()) {
  mosquitto_lib_init();
  impl_->owner = this;
  impl_->client_id = options.client_id;
  impl_->handler = std::move(handler);
  // A clean session; impl_.get() is the userdata the callbacks receive.
  auto* m = mosquitto_new(options.client_id.c_str(), true, impl_.get());
  if (!m) throw std::runtime_error("mosquitto_new failed");
  impl_->mosq = m;
  mosquitto_int_option(m, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
  mosquitto_int_option(m, MOSQ_OPT_TCP_NODELAY, 1);
  // Calls from the test's threads hand their packets to the network thread.
  mosquitto_threaded_set(m, true);
  mosquitto_connect_v5_callback_set(m, &Impl::on_connect);
  mosquitto_disconnect_v5_callback_set(m, &Impl::on_disconnect);
  mosquitto_subscribe_v5_callback_set(m, &Impl::on_subscribe);
  mosquitto_message_v5_callback_set(m, &Impl::on_message);
  // Frees the handle before throwing; at the first two calls no network thread has been started
  // yet.
  auto fail = [this, m](const char* what) {
    mosquitto_destroy(m);
    impl_->mosq = nullptr;
    throw std::runtime_error(what);
  };
  if (options.username)
    mosquitto_username_pw_set(m, options.username->c_str(), options.password ? options.password->c_str() : nullptr);
  if (options.ca_file) {
    const std::string ca = options.ca_file->string();
    const std::string cert = options.cert_file ? options.cert_file->string() : std::string();
    const std::string key = options.key_file ? options.key_file->string() : std::string();
    if (mosquitto_tls_set(m, ca.c_str(), nullptr, cert.empty() ? nullptr : cert.c_str(),
                          key.empty() ? nullptr : key.c_str(), nullptr) != MOSQ_ERR_SUCCESS)
      fail("mosquitto_tls_set failed");
    mosquitto_tls_insecure_set(m, true);  // the test broker's name is not checked
  }
  if (mosquitto_connect_async(m, options.host.c_str(), options.port, options.keep_alive) != MOSQ_ERR_SUCCESS)
    fail("MQTT test client: connect failed");
  // Captures the Impl pointer and keep_alive by value rather than `options`, which is gone once
  // the constructor returns.
  impl_->network = std::thread([impl = impl_.get(), keep_alive = options.keep_alive] { impl->run_network(keep_alive); });
  std::unique_lock lock(impl_->mutex);
  // The predicate is checked before waiting too, so an answer that came before the lock was taken
  // is seen; a loop end also counts, so a dropped connection ends the wait early.
  const bool answered = impl_->cv.wait_for(lock, kAnswerLimit, [this] {
    return impl_->connack.has_value() || impl_->loop_end.has_value();
  });
  // Fails on time-out, on a loop end without a CONNACK, or on a non-zero CONNACK code.
  if (!answered || !impl_->connack || *impl_->connack != 0) {
    // stopping is set first so the end is not reported; the lock is released before disconnecting
    // and joining, as the callbacks take the same mutex, and the thread is joined before fail
    // because destroying a joinable std::thread calls std::terminate.
    impl_->stopping = true;
    lock.unlock();
    mosquitto_disconnect(m);
    impl_->network.join();
    fail("MQTT test client: not accepted by the broker");
  }
}

MqttTestClient::~MqttTestClient() {
  if (!impl_->mosq) return;
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
  }
  // The disconnect makes the loop return; the join comes before destroy because the network thread
  // still uses mosq.
  mosquitto_disconnect(impl_->mosq);
  if (impl_->network.joinable()) impl_->network.join();
  mosquitto_destroy(impl_->mosq);
}

int MqttTestClient::subscribe(const std::string& filter, int qos) {
  int mid = 0;
  // The library sets mid before any SUBACK can arrive; the callback may run before the lock below
  // is taken, which the map keyed by mid allows for.
  if (mosquitto_subscribe_v5(impl_->mosq, &mid, filter.c_str(), qos, 0, nullptr) != MOSQ_ERR_SUCCESS)
    throw std::runtime_error("MQTT test client: subscribe refused");
  std::unique_lock lock(impl_->mutex);
  if (!impl_->cv.wait_for(lock, kAnswerLimit, [&] { return impl_->subacks.count(mid) > 0; }))
    throw std::runtime_error("MQTT test client: no SUBACK");
  // The entry stays in the map after it is read.
  return impl_->subacks[mid];
}

void MqttTestClient::publish(const std::string& topic, std::string_view payload, int qos) {
  // Not retained; the size is cast to int, as the C API takes an int length.
  if (mosquitto_publish_v5(impl_->mosq, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(), qos,
                           false, nullptr) != MOSQ_ERR_SUCCESS)
    throw std::runtime_error("MQTT test client: publish refused");
}

std::vector<ReceivedMessage> MqttTestClient::messages() const {
  std::lock_guard lock(impl_->mutex);
  // A copy made under the lock, so the caller can read it while callbacks keep appending.
  return impl_->messages;
}

bool MqttTestClient::wait_for_messages(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mutex);
  // `count` is the total since construction, not new ones since the call: after two messages,
  // wait_for_messages(2, ...) is true at once.
  return impl_->cv.wait_for(lock, timeout, [&] { return impl_->messages.size() >= count; });
}

bool MqttTestClient::connected() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->connected;
}

bool MqttTestClient::wait_disconnected(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mutex);
  // Also true once the network loop ended, since run_network clears connected.
  return impl_->cv.wait_for(lock, timeout, [&] { return !impl_->connected; });
}

std::optional<std::string> MqttTestClient::loop_ended() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->loop_end;
}

}  // namespace qarno::testing
