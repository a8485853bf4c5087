#pragma once
// What the tests of a running bridge share: the core services a bridge
// context needs (over an in-memory store), run on a small pool of threads.

#include "integration/qarno-hap/src/proto/bridge.hpp"
#include "qarno-core/src/context.hpp"
#include "qarno-repository/src/migration.hpp"
#include "qarno-repository/src/repository.hpp"
#include "tests/support/waiting.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

namespace qarno::hap::test {

using qarno::testing::eventually;

// Discards what the process writes to standard output while it lives: the
// migration runner reports there, and a host process answers there.
class QuietStdout {
 public:
  QuietStdout() : saved_(::dup(STDOUT_FILENO)) {
    std::fflush(stdout);
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ::dup2(null, STDOUT_FILENO);
    ::close(null);
  }
  ~QuietStdout() {
    std::fflush(stdout);
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
  }
  QuietStdout(const QuietStdout&) = delete;
  QuietStdout& operator=(const QuietStdout&) = delete;

 private:
  int saved_;
};

// An io_context run by `threads` threads until destroyed, and the core
// objects of a bridge context on it. `command_timeout` is the state
// machine's wait for a device's answer; `extra_migrations` run after the
// core's (an integration's tables).
class CoreServices {
 public:
  // The core store is in memory, or the file core.db in `store_dir` when one
  // is given (it must outlive these services).
  explicit CoreServices(int threads = 2,
                        std::chrono::nanoseconds command_timeout = core::state::StateMachine::kDefaultTimeout,
                        qarno::repository::migration::MigrationList extra_migrations = {},
                        const std::filesystem::path& store_dir = {}) {
    auto conn = store_dir.empty() ? qarno::repository::db::connect_memory()
                                  : qarno::repository::db::connect_file(store_dir / "core.db",
                                                                        qarno::repository::db::OpenMode::ReadWriteCreate);
    if (!conn) throw std::runtime_error("cannot open the test store");
    auto migrations = qarno::repository::migration::core_migrations();
    for (auto& m : extra_migrations) migrations.push_back(std::move(m));
    qarno::repository::migration::MigrationsCell cell(std::move(migrations));
    auto up = [&] {
      QuietStdout quiet;
      return qarno::repository::migration::migrator_up(*conn, cell);
    }();
    if (!up) throw std::runtime_error("cannot migrate the test store");
    repos_ = qarno::repository::repository::make_repositories(*conn);
    bus_.emplace(core::eventbus::Eventbus::create());
    state_.emplace(
        core::state::StateMachine::create(io_.get_executor(), *bus_, repos_->qarno_state_repository, command_timeout));
    devices_.emplace(core::device_manager::DeviceManager::create(repos_, *bus_, *state_));
    // Last: a constructor that throws must not leave them running.
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~CoreServices() {
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  CoreServices(const CoreServices&) = delete;
  CoreServices& operator=(const CoreServices&) = delete;

  boost::asio::any_io_executor executor() { return io_.get_executor(); }
  const qarno::repository::repository::Repositories& repositories() const { return repos_; }
  const core::eventbus::Eventbus& bus() const { return *bus_; }
  const core::state::StateMachine& state_machine() const { return *state_; }
  const core::device_manager::DeviceManager& devices() const { return *devices_; }

  // The core context of these objects, as an integration is given it (no
  // mDNS service).
  core::context::CoreContext core_context() const {
    return core::context::CoreContext::create(repos_, *bus_, *devices_, *state_, nullptr);
  }

  // A context for bridge `bridge_id` with `config`, no storage and an empty
  // accessory database.
  accessory::BridgeContext context(std::int64_t bridge_id, const storage::config::Config& config) const {
    return accessory::BridgeContext::create(
        bridge_id, std::make_shared<const accessory::BridgeConfig>(accessory::BridgeConfig::from_config(config)),
        nullptr, accessory::HapEventBus(),
        accessory::Accessories::create(std::make_shared<const accessory::Accessories::AccessoryMap>()), *devices_,
        *state_, *bus_);
  }

 private:
  boost::asio::io_context io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_{io_.get_executor()};
  std::vector<std::thread> threads_;
  qarno::repository::repository::Repositories repos_;
  std::optional<core::eventbus::Eventbus> bus_;
  std::optional<core::state::StateMachine> state_;
  std::optional<core::device_manager::DeviceManager> devices_;
};

// A connection that records the notifications it is given, in order:
// "<aid>.<iid>=<value>" for each characteristic of each EVENT body.
class RecordingConnection final : public accessory::context::ConnectionHandle {
 public:
  bool is_subscribed(std::int64_t, std::int64_t) const override { return false; }
  tl::expected<void, std::string> queue_event(std::shared_ptr<const codec::http::HttpResponse> event,
                                              accessory::context::EventDelivery) override {
    const auto body = nlohmann::json::parse(event->body().begin(), event->body().end());
    std::lock_guard lock(mutex_);
    for (const auto& c : body.at("characteristics"))
      events_.push_back(std::to_string(c.at("aid").get<std::int64_t>()) + "." +
                        std::to_string(c.at("iid").get<std::int64_t>()) + "=" + c.at("value").dump());
    return {};
  }
  // What arrived since the last call.
  std::vector<std::string> drain() {
    std::lock_guard lock(mutex_);
    return std::exchange(events_, {});
  }

  // A new one, subscribed to each of `pairs` of `bridge`.
  static std::shared_ptr<RecordingConnection> subscribed(const accessory::BridgeContext& bridge,
                                                         const std::vector<std::pair<std::int64_t, std::int64_t>>& pairs) {
    auto c = std::make_shared<RecordingConnection>();
    for (auto [aid, iid] : pairs) bridge.connections->subscribe(aid, iid, "127.0.0.1:1", c);
    return c;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> events_;
};

}  // namespace qarno::hap::test
