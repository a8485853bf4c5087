// Round trips of the assistant bridge as the assistant sees them: a request
// frame sent on the WebSocket the hub opened, the hub's session, the intent
// and the core behind it, the answer frame back. The hub side is the real
// bridge loop (WebSocketTransport, session, intent tools) on an I/O loop, as
// the integration runs it, the core on an io_context with one thread per
// core (QARNO_BENCH_THREADS), 100 devices in the core and an integration that
// accepts every write at once; the endpoint is the tests' WebSocket server
// on loopback. "ping" (a JSON-RPC ping, no tool) is the floor of the path.
// Latencies are per request, one at a time; p50 and p99 are counters.
// The hub's share alone is taken inside the hub through the transport's
// frame hook: from having read the whole request frame to having handed
// the answer frame to the socket.

#include "integration/qarno-mcp-for-xiaozhi/src/lib.hpp"
#include "qarno-ai/src/lib.hpp"
#include "qarno-common/src/io_loops.hpp"
#include "qarno-common/src/log.hpp"
#include "qarno-core/src/context.hpp"
#include "qarno-core/src/device_manager.hpp"
#include "qarno-core/src/state/state_machine.hpp"
#include "qarno-repository/src/migration.hpp"
#include "qarno-repository/src/repository.hpp"
#include "tests/support/ws_test_server.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
using namespace qarno::core;
using namespace std::chrono_literals;
using nlohmann::json;

class BenchAttribute : public model::attribute::Attribute {
 public:
  explicit BenchAttribute(std::string iid) : iid_(std::move(iid)) {}
  const std::string& iid() const override { return iid_; }
  model::attribute::AttributeType attr_type() const override { return model::attribute::AttributeType::PowerState; }
  const std::vector<model::attribute::AttributeAccess>& access() const override { return access_; }

 private:
  std::string iid_;
  std::vector<model::attribute::AttributeAccess> access_{model::attribute::AttributeAccess::Read,
                                                         model::attribute::AttributeAccess::Write};
};

class BenchDevice : public model::device::Device {
 public:
  BenchDevice(std::string did, std::string name) : did_(std::move(did)) {
    info_.name = std::move(name);
    attrs_.push_back(std::make_shared<BenchAttribute>(did_ + ".attr.2.1"));
  }
  model::device::DeviceType device_type() const override { return model::device::DeviceType::Kind::Outlet; }
  const std::string& did() const override { return did_; }
  const model::device::DeviceInfo& info() const override { return info_; }
  model::attribute::AttributePtr get_attribute(std::string_view iid) const override {
    return attrs_[0]->iid() == iid ? attrs_[0] : nullptr;
  }
  std::vector<model::service::ServiceInstance> services() const override { return {}; }
  std::vector<model::attribute::AttributePtr> attributes() const override { return attrs_; }
  std::string_view domain() const override { return "mijia"; }

 private:
  std::string did_;
  model::device::DeviceInfo info_;
  std::vector<model::attribute::AttributePtr> attrs_;
};

// Accepts every write command at once, and answers every read with false
// (the registration of the 100 devices would otherwise wait out a read
// time-out each).
asio::awaitable<void> accept_writes(eventbus::Eventbus bus, eventbus::Subscriber events) {
  for (;;) {
    auto e = co_await events.recv();
    if (!e) {
      if (e.error().kind == eventbus::RecvError::Kind::Lagged) continue;
      co_return;
    }
    if (auto* c = std::get_if<eventbus::AttrValueChangeCmdEvent>(&*e)) {
      bus.complete_request(c->cmd_id, eventbus::AttrValueChangeResp{true});
    } else if (auto* r = std::get_if<eventbus::AttrValueReadCmdEvent>(&*e)) {
      eventbus::AttrValueReadRespEvent::Values values;
      for (const auto& id : r->attr_ids) values.emplace_back(id, nlohmann::json(false));
      eventbus::AttrValueReadRespEvent answer;
      answer.cmd_id = r->cmd_id;
      answer.success = true;
      answer.values = std::move(values);
      bus.complete_request(r->cmd_id, std::move(answer));
    }
  }
}

// The time each request spent inside the hub, told by the transport on
// the connection's strand and read on the benchmark's thread.
class FrameClock {
 public:
  void on_frame(wrenfold::transport::websocket::FrameEvent event) {
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(mutex_);
    if (event == wrenfold::transport::websocket::FrameEvent::TextRead) {
      read_at_ = now;
    } else {
      inside_.push_back(now - read_at_);
      changed_.notify_all();
    }
  }

  std::size_t answered() {
    std::lock_guard lock(mutex_);
    return inside_.size();
  }

  // The time of the answer with this index: the answer may reach the
  // endpoint before the hub's writer has resumed after handing it over.
  std::optional<std::chrono::nanoseconds> inside(std::size_t index) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, 5s, [&] { return inside_.size() > index; })) return std::nullopt;
    return inside_[index];
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::chrono::steady_clock::time_point read_at_;
  std::vector<std::chrono::nanoseconds> inside_;
};

struct RoundTrip {
  std::chrono::nanoseconds at_endpoint;
  std::chrono::nanoseconds in_hub;
};

// The hub side, built once for every benchmark of this binary.
struct Hub {
  std::filesystem::path dir;
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
  std::vector<std::thread> threads;
  qarno::common::IoLoops loops{1};
  qarno::testing::WsTestServer endpoint;
  std::shared_ptr<qarno::testing::WsPeer> peer;
  std::shared_ptr<FrameClock> clock = std::make_shared<FrameClock>();
  int next_id = 1;

  Hub() {
    // Lines are formatted as in the hub but written nowhere.
    qarno::log::install(qarno::log::Setup{spdlog::level::info, {}, {}});
    std::string tmpl = (std::filesystem::temp_directory_path() / "qarno-bridge-bench-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    auto conn = qarno::repository::db::connect_file(dir / "data.db", qarno::repository::db::OpenMode::ReadWriteCreate);
    if (!conn) std::abort();
    qarno::repository::migration::MigrationsCell cell(qarno::repository::migration::core_migrations());
    std::fflush(stdout);
    if (!qarno::repository::migration::migrator_up(*conn, cell)) std::abort();
    auto repos = qarno::repository::repository::make_repositories(*conn);
    // QARNO_BENCH_THREADS=1 shows the path without hand-overs between threads.
    const char* wanted = std::getenv("QARNO_BENCH_THREADS");
    const unsigned nthreads = wanted ? std::max(1, std::atoi(wanted)) : std::max(1u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < nthreads; ++i)
      threads.emplace_back([this] { io.run(); });

    auto bus = eventbus::Eventbus::create();
    auto sm = state::StateMachine::create(io.get_executor(), bus, repos->qarno_state_repository);
    auto dm = device_manager::DeviceManager::create(repos, bus, sm);
    auto ctx = context::CoreContext::create(repos, bus, dm, sm, nullptr);
    asio::co_spawn(io, accept_writes(bus, bus.subscribe()), asio::detached);
    asio::co_spawn(io, qarno::ai::init(ctx), asio::use_future).get();
    for (int i = 0; i < 100; ++i) {
      auto device = std::make_shared<BenchDevice>("mijia.10000" + std::to_string(i), "Plug " + std::to_string(i));
      asio::co_spawn(io, dm.register_form_entity(device), asio::use_future).get();
    }
    qarno::mcp_for_xiaozhi::BridgeOptions options;
    options.connect = [clock = clock](const std::string& url)
        -> asio::awaitable<wrenfold::core::error::Result<std::unique_ptr<wrenfold::core::transport::Transport>>> {
      wrenfold::transport::websocket::WebSocketOptions ws;
      ws.on_frame = [clock](wrenfold::transport::websocket::FrameEvent e) { clock->on_frame(e); };
      auto made = co_await wrenfold::transport::websocket::WebSocketTransport::create(url, std::move(ws));
      if (!made) co_return tl::unexpected(std::move(made.error()));
      co_return std::unique_ptr<wrenfold::core::transport::Transport>(std::move(*made));
    };
    // As the integration runs it: on an I/O loop of its own.
    asio::co_spawn(loops.next(),
                   qarno::mcp_for_xiaozhi::run_mcp_server(endpoint.url("/mcp?token=bench"), std::move(options)),
                   asio::detached);
    peer = endpoint.accept(10s);
    if (!peer) std::abort();
    (void)ask("initialize", {{"protocolVersion", "2024-11-05"},
                       {"capabilities", json::object()},
                       {"clientInfo", {{"name", "bench"}, {"version", "1"}}}});
  }

  ~Hub() {
    peer.reset();
    guard.reset();
    io.stop();
    for (auto& t : threads) t.join();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  // One request and its answer: the round trip measured on the endpoint's
  // thread (from starting to write the request frame to having read the
  // answer frame) and the hub's share of it, or nothing when no answer came.
  std::optional<RoundTrip> ask(const std::string& method, json params = nullptr) {
    json request{{"jsonrpc", "2.0"}, {"id", next_id++}, {"method", method}};
    if (!params.is_null()) request["params"] = std::move(params);
    const std::size_t index = clock->answered();
    peer->send_text(request.dump());
    auto answer = peer->next_text_timed(5s);
    if (!answer || answer->text.find("\"error\"") != std::string::npos) return std::nullopt;
    auto in_hub = clock->inside(index);
    if (!in_hub) return std::nullopt;
    return RoundTrip{answer->arrived - peer->last_write_started(), *in_hub};
  }
};

Hub& hub() {
  static Hub instance;
  return instance;
}

// Manual time and p50/p99: the round trip at the endpoint (the hub's share
// plus two passes over loopback); hub_p50_us/hub_p99_us the hub's share
// alone; e2e_p50_us adds the hand-overs between the benchmark's thread and
// the endpoint's.
void round_trips(benchmark::State& state, const std::string& method, const json& params) {
  auto& h = hub();
  std::vector<double> at_endpoint;
  std::vector<double> in_hub;
  std::vector<double> end_to_end;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto took = h.ask(method, params);
    if (!took) {
      state.SkipWithError("no answer");
      return;
    }
    end_to_end.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    at_endpoint.push_back(std::chrono::duration<double, std::micro>(took->at_endpoint).count());
    in_hub.push_back(std::chrono::duration<double, std::micro>(took->in_hub).count());
    state.SetIterationTime(at_endpoint.back() / 1e6);
  }
  auto at = [](std::vector<double>& v, double q) {
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(q * v.size()))];
  };
  state.counters["p50_us"] = at(at_endpoint, 0.50);
  state.counters["p99_us"] = at(at_endpoint, 0.99);
  state.counters["hub_p50_us"] = at(in_hub, 0.50);
  state.counters["hub_p99_us"] = at(in_hub, 0.99);
  state.counters["e2e_p50_us"] = at(end_to_end, 0.50);
}

void BM_Ping(benchmark::State& state) { round_trips(state, "ping", nullptr); }
void BM_ListDevices100(benchmark::State& state) {
  round_trips(state, "tools/call", {{"name", "QarnoListDevices"}, {"arguments", json::object()}});
}
void BM_TurnOnOneDevice(benchmark::State& state) {
  round_trips(state, "tools/call", {{"name", "QarnoTurnOn"}, {"arguments", {{"did", "mijia.1000042"}}}});
}

// The hub's compute for the list alone, without the socket: the tool runs
// the intent over the 100 devices, and its result is written as the
// response text the transport would send.
void BM_ListDevices100InProcess(benchmark::State& state) {
  auto& h = hub();
  auto server = qarno::mcp_for_xiaozhi::build_mcp_server();
  auto tool = server.tool_registry()->get("QarnoListDevices");
  if (!tool) {
    state.SkipWithError("no tool");
    return;
  }
  auto one_call = [tool = *tool]() -> asio::awaitable<std::size_t> {
    auto result = co_await tool->execute(json::object());
    auto response = wrenfold::core::protocol::JsonRpcResponse::success(wrenfold::core::protocol::RequestId::number(7),
                                                                      wrenfold::core::types::to_json(*result));
    co_return wrenfold::core::protocol::write_message(response).size();
  };
  (void)h;
  // On the benchmark's own thread, so no hand-over between threads is timed.
  asio::io_context local;
  std::size_t bytes = 0;
  for (auto _ : state) {
    asio::co_spawn(local, one_call(), [&bytes](std::exception_ptr, std::size_t n) { bytes += n; });
    local.restart();
    local.run();
  }
  state.counters["response_bytes"] = double(bytes) / double(state.iterations());
}

BENCHMARK(BM_ListDevices100InProcess)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Ping)->UseManualTime()->Iterations(3000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ListDevices100)->UseManualTime()->Iterations(3000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TurnOnOneDevice)->UseManualTime()->Iterations(3000)->Unit(benchmark::kMicrosecond);

}  // namespace
