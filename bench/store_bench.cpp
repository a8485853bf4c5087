// The store's hot paths: the state write that follows every reported
// attribute value, its read, and snowflake ids.
#include "qarno-repository/src/migration.hpp"
#include "qarno-repository/src/repository.hpp"
#include "qarno-repository/src/snowflake.hpp"

#include <benchmark/benchmark.h>

#include <filesystem>
#include <stdexcept>

namespace {

namespace repo = qarno::repository;
using qarno::common::Json;

// A migrated file store in a fresh temporary directory, as the hub runs it.
struct FileStore {
  FileStore() {
    // mkdtemp replaces the XXXXXX with a unique suffix and creates the directory, so each process
    // gets a fresh store.
    std::string tmpl = (std::filesystem::temp_directory_path() / "qarno-bench-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    auto opened = repo::repository::open_store({.data_path = dir.string(), .database_url = std::nullopt});
    // Any failure to open or migrate throws, which stops the run before any benchmark measures.
    if (!opened) throw std::runtime_error(opened.error().to_string());
    repos = *opened;
    repo::migration::MigrationsCell cell(repo::migration::core_migrations());
    auto migrated = repo::migration::migrator_up(repos->get_conn(), cell);
    if (!migrated) throw std::runtime_error(migrated.error().to_string());
  }
  ~FileStore() {
    // The repositories are released before the directory is removed, so the store is closed before
    // its files go.
    repos.reset();
    std::filesystem::remove_all(dir);
  }
  std::filesystem::path dir;
  repo::repository::Repositories repos;
};

FileStore& store() {
  // One store, shared by every benchmark and thread, is created on the first call and destroyed at
  // exit.
  static FileStore s;
  return s;
}

void BM_StateUpsert(benchmark::State& state) {
  const auto& states = store().repos->qarno_state_repository;
  const Json value = Json::parse(R"({"on":true,"brightness":80,"color_temperature":370})");
  std::int64_t i = 0;
  for (auto _ : state) {
    // The counter is local to each thread and cycles through 64 keys: i = 65 gives
    // "mijia.1000001.attr.2.1". From the 65th call on, writes hit existing rows, and with four
    // threads all of them write the same 64 keys.
    auto r = states.upsert("mijia.100000" + std::to_string(i++ % 64) + ".attr.2.1", value);
    if (!r) state.SkipWithError(r.error().to_string().c_str());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StateUpsert)->UseRealTime()->Threads(1)->Threads(4);

void BM_StateGetValue(benchmark::State& state) {
  const auto& states = store().repos->qarno_state_repository;
  (void)states.upsert("mijia.1.attr.2.1", Json::parse(R"({"on":true,"brightness":80})"));
  for (auto _ : state) {
    auto r = states.get_value("mijia.1.attr.2.1");
    // Either a read error or a missing value ends the run as failed.
    if (!r || !r->has_value()) state.SkipWithError("no value");
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StateGetValue)->UseRealTime()->Threads(1)->Threads(4);

// Bounded by the layout: at most 512 ids per millisecond.
void BM_NextId(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(repo::snowflake::next_id());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_NextId)->UseRealTime()->Threads(1)->Threads(4);

// The generator's own cost, with a clock that never repeats a millisecond.
void BM_TryNextIdFreshMillisecond(benchmark::State& state) {
  std::int64_t ms = 1774692000000;
  // The clock adds one millisecond per call from a fixed start, so try_next_id never sees the same
  // millisecond twice.
  repo::snowflake::MySnowflakeGenerator gen([&ms] {
    return std::chrono::system_clock::time_point{std::chrono::milliseconds{++ms}};
  });
  for (auto _ : state) benchmark::DoNotOptimize(gen.try_next_id());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TryNextIdFreshMillisecond);

}  // namespace
