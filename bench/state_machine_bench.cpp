// State machine: device reports per second for 10,000 attributes, each one a
// change (so each is announced, stored by its report and stored again by its
// change event), against a real SQLite store in a temporary directory, with
// the io_context on one thread per core as in the hub.

#include "qarno-core/src/state/state_machine.hpp"
#include "qarno-repository/src/migration.hpp"
#include "qarno-repository/src/repository.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
using namespace qarno::core;
using nlohmann::json;

class BenchAttribute : public model::attribute::Attribute {
 public:
  explicit BenchAttribute(std::string iid) : iid_(std::move(iid)) {}
  const std::string& iid() const override { return iid_; }
  model::attribute::AttributeType attr_type() const override { return model::attribute::AttributeType::Brightness; }
  const std::vector<model::attribute::AttributeAccess>& access() const override { return access_; }

 private:
  std::string iid_;
  std::vector<model::attribute::AttributeAccess> access_{model::attribute::AttributeAccess::Read};
};

void BM_StateMachineReports(benchmark::State& state) {
  constexpr int kAttrs = 10000;
  constexpr int kChunk = 1000;  // reports in flight at once, well under the bus capacity

  std::string tmpl = (std::filesystem::temp_directory_path() / "qarno-sm-bench-XXXXXX").string();
  const std::filesystem::path dir = ::mkdtemp(tmpl.data());
  auto conn = qarno::repository::db::connect_file(dir / "data.db", qarno::repository::db::OpenMode::ReadWriteCreate);
  if (!conn) {
    state.SkipWithError("cannot open the store");
    return;
  }
  qarno::repository::migration::MigrationsCell cell(qarno::repository::migration::core_migrations());
  std::fflush(stdout);
  if (!qarno::repository::migration::migrator_up(*conn, cell)) {
    state.SkipWithError("cannot migrate the store");
    return;
  }
  auto repos = qarno::repository::repository::make_repositories(*conn);

  asio::io_context ctx;
  auto guard = asio::make_work_guard(ctx);
  std::vector<std::thread> threads;
  for (unsigned i = 0; i < std::max(1u, std::thread::hardware_concurrency()); ++i)
    threads.emplace_back([&] { ctx.run(); });

  auto bus = eventbus::Eventbus::create();
  auto sm = state::StateMachine::create(ctx.get_executor(), bus, repos->qarno_state_repository);
  std::vector<std::string> ids;
  std::vector<model::attribute::AttributePtr> attrs;
  for (int i = 0; i < kAttrs; ++i) {
    ids.push_back("mijia.1000" + std::to_string(i % 100) + ".attr.2." + std::to_string(i));
    (void)repos->qarno_state_repository.upsert(ids.back(), json(0));
    attrs.push_back(std::make_shared<BenchAttribute>(ids.back()));
  }
  asio::co_spawn(ctx, sm.init_state("bench", attrs), asio::use_future).get();

  auto changes = bus.subscribe();
  std::int64_t value = 0;
  std::uint64_t lost = 0;
  for (auto _ : state) {
    ++value;
    for (int start = 0; start < kAttrs; start += kChunk) {
      for (int i = start; i < start + kChunk; ++i) bus.publish(eventbus::AttrReportEvent{ids[i], value, 0});
      int seen = 0;
      while (seen < kChunk) {
        auto e = changes.try_recv();
        if (!e) {
          if (e.error().kind == eventbus::RecvError::Kind::Lagged) lost += e.error().lost;
          std::this_thread::yield();
          continue;
        }
        if (std::holds_alternative<eventbus::AttrValueChangedEvent>(*e)) ++seen;
      }
    }
  }
  state.SetItemsProcessed(state.iterations() * kAttrs);
  state.counters["lost"] = double(lost);

  guard.reset();
  // Let the change events still queued finish their stores before the store
  // and the threads go away.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  ctx.stop();
  for (auto& t : threads) t.join();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}
BENCHMARK(BM_StateMachineReports)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

}  // namespace
