/*
 * Test fixtures for the gateway and cloud code. They provide a thread pool running one io_context,
 * and a sink that drains the event queue into a list tests can wait on. They start a local broker
 * with three listeners: client-certificate TLS, password TLS and plain anonymous. A fake cloud
 * account offers certificate-signing and token routes backed by its own store row, and a fake
 * central gateway answers RPC envelopes on the plain listener. The sink and the fake gateway keep
 * their mutable data in a shared State, so callbacks on other threads or coroutines still reach
 * live memory. Both wake waiters through a condition variable on that state, and test-side reads
 * copy vectors under its lock.
 */
#include "integration/qarno-mijia/tests/mqtt_fixtures.hpp"

#include "integration/qarno-mijia/src/db/repository.hpp"
#include "integration/qarno-mijia/tests/test_support.hpp"
#include "qarno-common/src/utils/base64.hpp"

#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdio>
#include <map>
#include <set>


namespace qarno::mijia::testing {

namespace asio = boost::asio;

// The work guard keeps run() from returning while nothing is queued, so threads started before any
// task is posted stay alive.
IoThreads::IoThreads(int threads) : work_(asio::make_work_guard(io_)) {
  for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
}

// Resetting the guard alone would let run() keep going while work is pending. stop() makes every
// thread return, so the joins cannot block on outstanding operations.
IoThreads::~IoThreads() {
  work_.reset();
  io_.stop();
  for (auto& t : threads_) t.join();
}

// Shared with the consumer task, which may outlive the sink by a moment.
struct EventSink::State {
  // An optional coroutine awaited for each event before it is recorded.
  Handler handler;
  mutable std::mutex mutex;
  mutable std::condition_variable cv;
  std::vector<Event> events;  // guarded by mutex
  // While set, the consumer polls instead of receiving, so events wait in the queue up to its
  // capacity.
  bool paused = false;        // guarded by mutex
  bool stopping = false;      // guarded by mutex
  // Set once the consumer loop has exited, for whatever reason.
  bool ended = false;         // guarded by mutex
};

EventSink::EventSink(asio::any_io_executor executor, Handler handler, std::size_t capacity)
    : state_(std::make_shared<State>()) {
  state_->handler = std::move(handler);
  auto [sender, receiver] = event::miot_event_queue(executor, capacity);
  sender_.emplace(std::move(sender));
  // The coroutine holds its own shared_ptr to the state and owns the receiver, so it can keep
  // running after the sink is gone.
  asio::co_spawn(executor, consume(state_, std::move(receiver)), asio::detached);
}

// Clearing paused lets a paused consumer reach its stopping check. stopping is read only at the
// top of the loop, so a consumer blocked in receive() leaves only after the next event or the end
// of the queue.
EventSink::~EventSink() {
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
    state_->paused = false;
  }
  state_->cv.notify_all();
}

// Polling every 5 ms while paused takes nothing from the queue. The handler is awaited before the
// event is stored, so a waiter sees an event only once its handler has finished.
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
    // An empty result means the queue has ended, which stops the loop just as stopping does.
    if (!next) break;
    if (state->handler) co_await state->handler(*next);
    std::lock_guard lock(state->mutex);
    state->events.push_back(std::move(*next));
    state->cv.notify_all();
  }
  // Reached from both breaks, so wait_ended returns true however the loop stopped.
  std::lock_guard lock(state->mutex);
  state->ended = true;
  state->cv.notify_all();
}

std::vector<EventSink::Event> EventSink::events() const {
  std::lock_guard lock(state_->mutex);
  return state_->events;
}

// Kinds are listed in the order the events were recorded.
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

// The predicate runs under the lock, on the live list, at the start and after each notification.
// The method returns false if the predicate still fails when the timeout runs out.
bool EventSink::wait_until(const std::function<bool(const std::vector<Event>&)>& pred,
                           std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  return state_->cv.wait_for(lock, timeout, [&] { return pred(state_->events); });
}

// Succeeds once at least n events of that kind are recorded, so extra ones do not fail it.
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

MiHomeBroker::MiHomeBroker(std::chrono::seconds hard_limit)
    : pki_(qarno::testing::make_test_pki(pki_dir_.path(),
                                         std::string("DNS:localhost,IP:127.0.0.1,DNS:") + kCloudHost)) {
  const std::vector<std::string> tls = {"cafile {dir}/ca.pem", "certfile {dir}/server.pem",
                                        "keyfile {dir}/server.key"};
  auto local = tls;
  // The local listener takes only client-certificate logins, uses each certificate identity as the
  // username, and checks topics against the ACL file. The cloud listener takes only password
  // logins, and the third listener is open to anyone.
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
        // The ACL starts empty, so a certificate user has no topic access until allow_local is
        // called.
        b.put_file("local.acl", "");
        // Placeholder credentials, so the password file exists before set_cloud_user replaces it.
        qarno::testing::write_mosquitto_passwords(b.dir() / "cloud.passwd", {{"nobody", "nothing"}});
      },
      hard_limit);
}

// The whole ACL is rewritten, so only the last user allowed has access. That user gets read-write
// on its own did subtree, write on master/#, and read on the notify topics. reload() applies the
// change.
void MiHomeBroker::allow_local(const std::string& common_name, const std::string& virtual_did) {
  broker_->put_file("local.acl", "user " + common_name + "\ntopic readwrite " + virtual_did +
                                     "/#\ntopic write master/#\ntopic read master/appMsg/notify/#\n");
  broker_->reload();
}

void MiHomeBroker::set_cloud_user(const std::string& user, const std::string& password) {
  // Replaces the file with this one user, so earlier cloud users lose access after the reload.
  qarno::testing::write_mosquitto_passwords(broker_->dir() / "cloud.passwd", {{user, password}});
  broker_->reload();
}

void MiHomeBroker::refuse_logins(bool refuse) {
  // A required client-id prefix that clients do not use makes the broker refuse their connections;
  // an empty list lifts the refusal.
  if (refuse) broker_->set_extra_settings({"clientid_prefixes nobody-is-let-in-"});
  else broker_->set_extra_settings({});
}

CloudAccount::CloudAccount(std::string virtual_did, std::int64_t uid, const qarno::testing::TestPki& signer,
                           bool with_token)
    : signer_(signer) {
  namespace gw = db::entity::mijia_gateway;
  auto routes = routes_;
  // The server copies the shared routes pointer, so routes registered after it is built still
  // apply to its requests.
  server_ = std::make_unique<FakeCloud>([routes](const RecordedRequest& r, std::size_t i) { return (*routes)(r, i); });
  // The CSR arrives base64-encoded in the JSON body. Input that does not decode gets a 400, and
  // anything else is signed with the test CA and returned as a PEM certificate.
  routes_->on("/app/v2/ha/oauth/get_central_crt", [signer = signer_](const RecordedRequest& r, std::size_t) {
    auto body = qarno::common::Json::parse(r.body, nullptr, false);
    auto csr = qarno::common::utils::base64::base64_decode(body.value("csr", std::string()));
    if (!csr) return CannedReply{400, "{}"};
    const auto pem = qarno::testing::sign_client_csr(signer, std::string(csr->begin(), csr->end()));
    return CannedReply{200, qarno::common::Json({{"code", 0}, {"result", {{"cert", pem}}}}).dump()};
  });
  // Each call bumps the shared counter, so the tokens handed out are ACCESS-1, ACCESS-2 and so on.
  // The row seeded below holds ACCESS-0.
  routes_->on("/app/v2/ha/oauth/get_token", [refreshes = refreshes_](const RecordedRequest&, std::size_t) {
    const int n = ++*refreshes;
    qarno::common::Json result = {{"access_token", "ACCESS-" + std::to_string(n)},
                                  {"expires_in", 864000},
                                  {"mac_algorithm", "HmacSHA1"},
                                  {"mac_key", "MACKEY"},
                                  {"openId", "o"},
                                  {"refresh_token", "REFRESH-" + std::to_string(n)},
                                  {"scope", "1 3"},
                                  {"token_type", "mac"},
                                  {"union_id", "u"},
                                  {"traceId", "t"}};
    return CannedReply{200, qarno::common::Json({{"code", 0}, {"result", result}}).dump()};
  });

  // A store of its own, holding only this account's gateway row, which the client is given with
  // conn.
  auto conn = migrated_memory_store();
  auto repos = db::make_mijia_repository(conn);
  row_.virtual_did = std::move(virtual_did);
  row_.uid = uid;
  if (with_token)
    row_.token_info = gw::TokenConfig{.access_token = "ACCESS-0", .refresh_token = "REFRESH-0",
                                      .expires_date = qarno::common::time::now_utc() + std::chrono::hours(24 * 10)};
  row_.status = gw::GatewayStatus::Success;
  row_.connect_type = gw::ConnectType::Auto;
  row_.uuid = "uuid1";
  row_.cloud_server = "cn";
  row_.state = "s";
  if (!repos->gateway.insert(row_)) throw std::runtime_error("cannot insert the gateway row");
  auto http = core::http::client::HttpClient::create(
      {.timeout = std::chrono::seconds(10), .extra_ca_file = server_->ca_file()});
  if (!http) throw std::runtime_error("cannot make the HTTP client");
  auto config = std::make_shared<const cloud::types::CloudConfig>(
      cloud::types::CloudConfig{.client_id = std::to_string(kClientId),
                                .redirect_uri = "http://qarno.local:8123/api/mijia/auth",
                                .host = server_->host(),
                                .profile_host = server_->host()});
  // The client's clock is the real time plus offset_, so advance moves the account's notion of now
  // forward without sleeping.
  client_ = cloud::miot_http_client::MiotCloudClient::create(*http, config, row_, conn, [offset = offset_] {
    return qarno::common::time::now_utc() + std::chrono::seconds(offset->load());
  });
}

void CloudAccount::advance(std::chrono::seconds by) { offset_->fetch_add(by.count()); }

// One past the refresh count, which is the token the next get_token call returns.
std::string CloudAccount::next_token() const { return "ACCESS-" + std::to_string(refreshes_->load() + 1); }

// Matches the exact target, so a query string would make a request not count.
std::size_t CloudAccount::requests_to(const std::string& path) const {
  std::size_t n = 0;
  for (const auto& r : server_->requests()) n += r.target == path;
  return n;
}

struct FakeCentralGateway::State {
  mutable std::mutex mutex;
  mutable std::condition_variable cv;
  Responder responder;                                    // guarded by mutex
  std::vector<std::string> requests;                      // guarded by mutex
  std::vector<client::mqtt::mips::MipsMessage> envelopes;  // guarded by mutex
  // Property values that the table reply reads and writes.
  std::map<std::string, qarno::common::Json> table;       // "<did>/<siid>/<piid>"; guarded by mutex
  std::vector<std::thread> late;                          // delayed answers; guarded by mutex
  bool closing = false;                                   // guarded by mutex
  // A held answer compares this count with its snapshot from request time, so one call frees every
  // answer held from requests already seen.
  std::uint64_t releases = 0;                             // `release_held` calls; guarded by mutex
  std::set<std::size_t> released;                         // by `release`, request indexes; guarded by mutex
  // Atomic because it is bumped outside the lock, on the network thread and on late threads.
  std::atomic<std::size_t> answered{0};                   // answers published

  static std::string key(const std::string& did, std::int64_t siid, std::int64_t piid) {
    return did + "/" + std::to_string(siid) + "/" + std::to_string(piid);
  }

  // set_properties stores each value. Any other method reads, and a key never set reads as 0. Each
  // item reports code 0, and the reply echoes the request id. This takes the mutex itself, so it
  // must be called without holding it.
  Reply table_reply(const qarno::common::Json& request) {
    using qarno::common::Json;
    const auto& rpc = request.at("rpc");
    Json result = Json::array();
    std::lock_guard lock(mutex);
    for (const auto& p : rpc.at("params")) {
      const auto k = key(p.at("did").get<std::string>(), p.at("siid").get<std::int64_t>(),
                         p.at("piid").get<std::int64_t>());
      Json item = {{"siid", p.at("siid")}, {"piid", p.at("piid")}, {"code", 0}};
      if (rpc.at("method") == "set_properties") {
        table[k] = p.at("value");
      } else {
        auto it = table.find(k);
        item["value"] = it == table.end() ? Json(0) : it->second;
      }
      result.push_back(std::move(item));
    }
    return Reply{Json{{"id", rpc.at("id")}, {"result", std::move(result)}}};
  }
};

namespace {

// Runs on the peer's network thread or a thread of a late answer, where an
// exception would end the test program: a peer that has lost its broker
// answers nothing (and the end of its loop is reported).
void publish_answer(qarno::testing::MqttTestClient& self, const std::string& topic, const std::string& text) {
  try {
    self.publish(topic, text);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "fake central gateway: answer not sent: %s\n", e.what());
  }
}

}  // namespace

FakeCentralGateway::FakeCentralGateway(int plain_port, Responder responder) : state_(std::make_shared<State>()) {
  state_->responder = std::move(responder);
  auto state = state_;
  peer_ = std::make_unique<qarno::testing::MqttTestClient>(
      qarno::testing::MqttTestClientOptions{.client_id = "fake-central-gateway", .port = plain_port},
      [state](qarno::testing::MqttTestClient& self, const qarno::testing::ReceivedMessage& m) {
        using client::mqtt::mips::MipsMessage;
        // Envelopes that fail to unpack, and those without a reply topic, are dropped unanswered
        // and unrecorded.
        auto envelope =
            MipsMessage::unpack({reinterpret_cast<const std::uint8_t*>(m.payload.data()), m.payload.size()});
        if (!envelope || !envelope->ret_topic) return;
        // Parsed without exceptions, so a bad payload reaches the responder as a discarded value
        // instead of throwing on the network thread.
        auto request = qarno::common::Json::parse(envelope->payload, nullptr, false);
        Responder responder;
        // A held answer waits for a release made after the request is seen
        // (`wait_requests`), not merely after the answer is made.
        std::uint64_t releases = 0;
        std::size_t index = 0;
        {
          std::lock_guard lock(state->mutex);
          // The request's position in requests, which release(index) uses to free this one answer.
          index = state->requests.size();
          state->requests.push_back(envelope->payload);
          state->envelopes.push_back(*envelope);
          responder = state->responder;
          releases = state->releases;
        }
        state->cv.notify_all();
        // The responder was copied under the lock and is called outside it, because table_reply
        // takes the same mutex.
        Reply reply = responder ? responder(request) : state->table_reply(request);
        // A reply carrying neither payload means the gateway stays silent.
        if (!reply.payload && !reply.raw_payload) return;
        MipsMessage answer;
        // The answer reuses the request's mid so the requester can match it.
        answer.mid = envelope->mid;
        answer.payload = reply.raw_payload ? *reply.raw_payload : qarno::common::dump_compact(*reply.payload);
        const auto bytes = answer.pack();
        std::string text(bytes.begin(), bytes.end());
        const std::string topic = *envelope->ret_topic;
        if (reply.delay.count() == 0 && !reply.held) {
          publish_answer(self, topic, text);
          ++state->answered;
          return;
        }
        std::lock_guard lock(state->mutex);
        // A request that arrives while the gateway goes away gets no late
        // answer: the thread would outlive the peer it publishes through.
        if (state->closing) return;
        // Remembers how many releases had happened when the request was seen. The thread below
        // waits for a later release_held, a release of its own index, or closing.
        const std::optional<std::uint64_t> held = reply.held ? std::optional<std::uint64_t>(releases) : std::nullopt;
        // The state outlives the thread: the destructor joins it first.
        state->late.emplace_back([&self, state = state.get(), topic, text, delay = reply.delay, held, index] {
          if (held) {
            std::unique_lock wait(state->mutex);
            state->cv.wait(wait, [&] {
              return state->closing || state->releases > *held || state->released.count(index) > 0;
            });
            // A held answer abandoned at closing is never published.
            if (state->closing) return;
          }
          // Time is the point: the gateway answers late.
          std::this_thread::sleep_for(delay);
          publish_answer(self, topic, text);
          ++state->answered;
        });
      });
  // At most QoS 1: the hub requests at QoS 2, and a libmosquitto peer that
  // takes bursts of QoS 2 deliveries ends its network loop with a protocol
  // error (its socket left open, the broker dropping what it is sent), after
  // which no request is answered.
  peer_->subscribe("master/proxy/rpcReq", 1);
}

// The threads are swapped out under the lock and joined outside it, since a held thread needs that
// lock to wake. The peer is reset only after the joins, because late threads publish through it.
FakeCentralGateway::~FakeCentralGateway() {
  std::vector<std::thread> late;
  {
    std::lock_guard lock(state_->mutex);
    state_->closing = true;
    late.swap(state_->late);
  }
  state_->cv.notify_all();
  for (auto& t : late) t.join();
  peer_.reset();
}

bool FakeCentralGateway::connected() const { return peer_->connected(); }

std::optional<std::string> FakeCentralGateway::loop_ended() const { return peer_->loop_ended(); }

FakeCentralGateway::Reply FakeCentralGateway::table_answer(const qarno::common::Json& request) {
  return state_->table_reply(request);
}

void FakeCentralGateway::set_responder(Responder responder) {
  std::lock_guard lock(state_->mutex);
  state_->responder = std::move(responder);
}

// Only get_properties replies are delayed, each by read_delay(n), where n counts reads from 0.
// Writes are answered at once.
FakeCentralGateway::Responder FakeCentralGateway::late_reads(
    std::function<std::chrono::milliseconds(std::size_t)> read_delay) const {
  // Weak: the responder is kept in the state it reads.
  std::weak_ptr<State> weak = state_;
  auto reads = std::make_shared<std::atomic<std::size_t>>(0);
  return [weak, reads, read_delay = std::move(read_delay)](const qarno::common::Json& request) {
    auto state = weak.lock();
    // Once the state is gone the reply is empty, so nothing is answered.
    if (!state) return Reply{std::nullopt};
    Reply reply = state->table_reply(request);
    if (request.at("rpc").at("method") == "get_properties") reply.delay = read_delay((*reads)++);
    return reply;
  };
}

std::vector<std::string> FakeCentralGateway::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->requests;
}

std::vector<client::mqtt::mips::MipsMessage> FakeCentralGateway::envelopes() const {
  std::lock_guard lock(state_->mutex);
  return state_->envelopes;
}

std::size_t FakeCentralGateway::answered() const { return state_->answered.load(); }

// Frees every answer held so far, since each held answer's snapshot is now below the count.
void FakeCentralGateway::release_held() {
  {
    std::lock_guard lock(state_->mutex);
    ++state_->releases;
  }
  state_->cv.notify_all();
}

// Frees only the held answer for the request at this index, whenever that request arrives.
void FakeCentralGateway::release(std::size_t index) {
  {
    std::lock_guard lock(state_->mutex);
    state_->released.insert(index);
  }
  state_->cv.notify_all();
}

// Counts every recorded request, including those later dropped as unanswered.
bool FakeCentralGateway::wait_requests(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  return state_->cv.wait_for(lock, timeout, [&] { return state_->requests.size() >= n; });
}

void FakeCentralGateway::set_value(const std::string& did, std::int64_t siid, std::int64_t piid,
                                   qarno::common::Json value) {
  std::lock_guard lock(state_->mutex);
  state_->table[State::key(did, siid, piid)] = std::move(value);
}

// The envelope carries only the payload, with the default mid. The topic is built from the did and
// "siid.piid", such as ".../property/2.1".
void FakeCentralGateway::notify(const std::string& did, std::int64_t siid, std::int64_t piid,
                                const std::string& payload) {
  client::mqtt::mips::MipsMessage m;
  m.payload = payload;
  const auto bytes = m.pack();
  publish_raw("master/appMsg/notify/iot/" + did + "/property/" + std::to_string(siid) + "." + std::to_string(piid),
              std::string(bytes.begin(), bytes.end()));
}

void FakeCentralGateway::publish_raw(const std::string& topic, const std::string& bytes, int qos) {
  peer_->publish(topic, bytes, qos);
}

}  // namespace qarno::mijia::testing
