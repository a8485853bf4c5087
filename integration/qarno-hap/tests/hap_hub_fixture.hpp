#pragma once
// What the tests of a whole HomeKit integration share: a migrated store
// (core and HomeKit tables) in a temporary directory, the real core (bus,
// state machine, device registry) on a small pool of threads, the I/O loops
// of the bridges' connections, a recording mDNS registrar and a cell of its
// own for the started integration, which `hap()` makes on first use.

#include "integration/qarno-hap/src/db/migration.hpp"
#include "integration/qarno-hap/src/integration/hap_integration.hpp"
#include "integration/qarno-hap/tests/bridge_support.hpp"
#include "integration/qarno-hap/tests/harness/loopback_bridge.hpp"
#include "qarno-repository/src/migration.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_dir.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

namespace qarno::hap::test {

class HapHubFixture : public ::testing::Test {
 protected:
  explicit HapHubFixture(int threads = 2) {
    conn_ = qarno::repository::db::connect_file(dir_.path() / "data.db",
                                                qarno::repository::db::OpenMode::ReadWriteCreate)
                .value();
    auto list = qarno::repository::migration::core_migrations();
    for (auto& m : db::migration::hap_migrations()) list.push_back(std::move(m));
    qarno::repository::migration::MigrationsCell cell(std::move(list));
    {
      QuietStdout quiet;
      if (!qarno::repository::migration::migrator_up(*conn_, cell)) throw std::runtime_error("migration failed");
    }
    repos_ = qarno::repository::repository::make_repositories(*conn_);
    bus_.emplace(core::eventbus::Eventbus::create());
    state_.emplace(core::state::StateMachine::create(io_.get_executor(), *bus_, repos_->qarno_state_repository));
    auto devices = core::device_manager::DeviceManager::create(repos_, *bus_, *state_);
    ctx_.emplace(core::context::CoreContext::create(repos_, *bus_, devices, *state_, nullptr));
    repo_ = db::make_hap_repository(*conn_);
    // Last: a constructor that throws must not leave them running.
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
  }

  ~HapHubFixture() override {
    std::vector<proto::HapBridge> stopped;
    if (hap_) stopped = hap_->bridges()->drain();
    for (const auto& bridge : stopped) bridge.stop();
    work_.reset();
    // The bridges' servers end on their tokens.
    EXPECT_TRUE(eventually([&] {
      return std::none_of(stopped.begin(), stopped.end(),
                          [](const proto::HapBridge& b) { return b.context().running->load(); });
    }));
    io_.stop();
    for (auto& t : threads_) t.join();
    // Open connections and the forwarding task end with their loops.
    loops_.reset();
  }

  // The integration over this fixture (on 127.0.0.1), made on first use:
  // set `probe_` and `wrap_store_` before that.
  integration::HapIntegration& hap() {
    if (!hap_) {
      integration::HapIntegrationOptions options;
      options.data_path = dir_.path().string();
      options.hap_host = "127.0.0.1";
      options.port_probe = probe_;
      options.mdns = mdns_;
      options.cell = &cell_;
      options.loops = loops_;
      options.wrap_store = wrap_store_;
      hap_.emplace(integration::HapIntegration::create(*ctx_, io_.get_executor(), std::move(options)).value());
    }
    return *hap_;
  }

  // Runs `task` on the pool and waits for it.
  template <class T>
  T run(boost::asio::awaitable<T> task) {
    auto future = boost::asio::co_spawn(io_, optional_of(std::move(task)), boost::asio::use_future);
    if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready)
      throw std::runtime_error("task did not finish");
    return std::move(*future.get());
  }
  // A result that use_future can default-construct.
  template <class T>
  static boost::asio::awaitable<std::optional<T>> optional_of(boost::asio::awaitable<T> task) {
    co_return co_await std::move(task);
  }

  qarno::testing::LogCapture logs_;
  qarno::testing::TempDir dir_;
  boost::asio::io_context io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_{io_.get_executor()};
  std::vector<std::thread> threads_;
  std::shared_ptr<common::IoLoops> loops_ = std::make_shared<common::IoLoops>(2);
  std::optional<qarno::repository::db::DbConnection> conn_;
  qarno::repository::repository::Repositories repos_;
  std::optional<core::eventbus::Eventbus> bus_;
  std::optional<core::state::StateMachine> state_;
  std::optional<core::context::CoreContext> ctx_;
  db::HapRepository repo_;
  core::component::FileStorage files_{dir_.path().string(), "hap"};
  std::shared_ptr<RecordingMdns> mdns_ = std::make_shared<RecordingMdns>();
  integration::port_picker::PortProbe probe_ = integration::port_picker::port_is_free_on_host;
  decltype(integration::HapIntegrationOptions::wrap_store) wrap_store_;
  integration::HapIntegrationCell cell_;
  std::optional<integration::HapIntegration> hap_;
};

}  // namespace qarno::hap::test
