#include "integration/qarno-mijia/tests/mqtt_fixtures.hpp"

#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>


namespace qarno::mijia::testing {

namespace asio = boost::asio;

IoThreads::IoThreads(int threads) : work_(asio::make_work_guard(io_)) {
  for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
}

IoThreads::~IoThreads() {
  work_.reset();
  io_.stop();
  for (auto& t : threads_) t.join();
}

// Shared with the consumer task, which may outlive the sink by a moment.
struct EventSink::State {
  Handler handler;
  mutable std::mutex mutex;
  mutable std::condition_variable cv;
  std::vector<Event> events;  // guarded by mutex
  bool paused = false;        // guarded by mutex
  bool stopping = false;      // guarded by mutex
  bool ended = false;         // guarded by mutex
};

EventSink::EventSink(asio::any_io_executor executor, Handler handler, std::size_t capacity)
    : state_(std::make_shared<State>()) {
  state_->handler = std::move(handler);
  auto [sender, receiver] = event::miot_event_queue(executor, capacity);
  sender_.emplace(std::move(sender));
  asio::co_spawn(executor, consume(state_, std::move(receiver)), asio::detached);
}

EventSink::~EventSink() {
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
    state_->paused = false;
  }
  state_->cv.notify_all();
}

asio::awaitable<void> EventSink::consume(std::shared_ptr<State> state, event::MiotEventReceiver receiver) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer nap(executor);
  for (;;) {
    {
      std::unique_lock lock(state->mutex);
      if (state->stopping) break;
      if (state->paused) {
        lock.unlock();
        nap.expires_after(std::chrono::milliseconds(5));
        co_await nap.async_wait(asio::use_awaitable);
        continue;
      }
    }
    auto next = co_await receiver.receive();
    if (!next) break;
    if (state->handler) co_await state->handler(*next);
    std::lock_guard lock(state->mutex);
    state->events.push_back(std::move(*next));
    state->cv.notify_all();
  }
  std::lock_guard lock(state->mutex);
  state->ended = true;
  state->cv.notify_all();
}

std::vector<EventSink::Event> EventSink::events() const {
  std::lock_guard lock(state_->mutex);
  return state_->events;
}

std::vector<EventSink::Kind> EventSink::kinds() const {
  std::vector<Kind> out;
  for (const auto& e : events()) out.push_back(e.kind());
  return out;
}

std::size_t EventSink::count(Kind kind) const {
  std::size_t n = 0;
  for (const auto& e : events()) n += e.kind() == kind;
  return n;
}

bool EventSink::wait_until(const std::function<bool(const std::vector<Event>&)>& pred,
                           std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  return state_->cv.wait_for(lock, timeout, [&] { return pred(state_->events); });
}

bool EventSink::wait_count(Kind kind, std::size_t n, std::chrono::milliseconds timeout) const {
  return wait_until(
      [&](const std::vector<Event>& events) {
        std::size_t c = 0;
        for (const auto& e : events) c += e.kind() == kind;
        return c >= n;
      },
      timeout);
}

bool EventSink::wait_ended(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  return state_->cv.wait_for(lock, timeout, [&] { return state_->ended; });
}

void EventSink::pause() {
  std::lock_guard lock(state_->mutex);
  state_->paused = true;
}

void EventSink::resume() {
  std::lock_guard lock(state_->mutex);
  state_->paused = false;
}

MiHomeBroker::MiHomeBroker()
    : pki_(qarno::testing::make_test_pki(pki_dir_.path(),
                                         std::string("DNS:localhost,IP:127.0.0.1,DNS:") + kCloudHost)) {
  const std::vector<std::string> tls = {"cafile {dir}/ca.pem", "certfile {dir}/server.pem",
                                        "keyfile {dir}/server.key"};
  auto local = tls;
  local.insert(local.end(), {"require_certificate true", "use_identity_as_username true",
                             "allow_anonymous false", "acl_file {dir}/local.acl"});
  auto cloud = tls;
  cloud.insert(cloud.end(), {"allow_anonymous false", "password_file {dir}/cloud.passwd"});
  broker_ = std::make_unique<qarno::testing::MosquittoBroker>(
      std::vector<qarno::testing::MosquittoListener>{{0, local}, {0, cloud}, {0, {"allow_anonymous true"}}},
      [this](qarno::testing::MosquittoBroker& b) {
        // The broker may drop to an unprivileged user: it reads copies in
        // its own directory.
        b.copy_in(pki_.ca_cert, "ca.pem");
        b.copy_in(pki_.server_cert, "server.pem");
        b.copy_in(pki_.server_key, "server.key");
        b.put_file("local.acl", "");
        qarno::testing::write_mosquitto_passwords(b.dir() / "cloud.passwd", {{"nobody", "nothing"}});
      });
}

void MiHomeBroker::allow_local(const std::string& common_name, const std::string& virtual_did) {
  broker_->put_file("local.acl", "user " + common_name + "\ntopic readwrite " + virtual_did +
                                     "/#\ntopic write master/#\ntopic read master/appMsg/notify/#\n");
  broker_->reload();
}

void MiHomeBroker::set_cloud_user(const std::string& user, const std::string& password) {
  qarno::testing::write_mosquitto_passwords(broker_->dir() / "cloud.passwd", {{user, password}});
  broker_->reload();
}

}  // namespace qarno::mijia::testing
