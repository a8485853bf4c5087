#include "qarno-server/src/runtime.hpp"

#include "qarno-common/src/io_loops.hpp"
#include "qarno-common/src/log.hpp"
#include "qarno-common/src/process.hpp"
#include "qarno-common/src/logger_init.hpp"
#include "qarno-server/src/bootstrap.hpp"
#include "qarno-server/src/server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <exception>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace qarno::server {
namespace {

namespace asio = boost::asio;
constexpr std::string_view kRuntimeLogTarget = "bin";

void log_open_files_limit(const qarno::common::OpenFilesLimit& limit) {
  if (!limit.error.empty()) {
    QLOG_WARN(kRuntimeLogTarget, "open files limit: {} (raising it to the hard limit {} failed: {})", limit.soft,
              limit.hard, limit.error);
  } else if (limit.soft != limit.before) {
    QLOG_INFO(kRuntimeLogTarget, "open files limit: {} (raised from {} to the hard limit)", limit.soft, limit.before);
  } else {
    QLOG_INFO(kRuntimeLogTarget, "open files limit: {} (the hard limit)", limit.soft);
  }
}

asio::awaitable<void> main_task(std::vector<IntegrationFactory> extra_integrations,
                                qarno::common::OpenFilesLimit open_files) {
  qarno::log::init_logger();
  log_open_files_limit(open_files);
  if (auto r = qarno::server::bootstrap_application_toml(); !r) {
    QLOG_WARN(kRuntimeLogTarget, "自动生成 application.toml 失败: {}", r.error().to_string());
  }
  auto server = co_await QarnoServer::create(std::move(extra_integrations));
  if (!server) qarno::common::stop_process("QarnoServer::new failed: " + server.error().to_string());
  co_await server->setup();
  // Returns only once the HTTP server has stopped.
  if (auto r = co_await server->start(); !r) {
    qarno::common::stop_process("QarnoServer::start failed: " + r.error().to_string());
  }
}

}  // namespace

int run_process(std::vector<IntegrationFactory> extra_integrations) {
  qarno::common::tune_allocator();
  // Before any thread or descriptor exists; logged once the logger is set up.
  const auto open_files = qarno::common::raise_open_files_limit();
  unsigned workers = std::max(1u, std::thread::hardware_concurrency());
  asio::io_context io(static_cast<int>(workers));
  auto work = asio::make_work_guard(io);
  std::vector<std::thread> pool;
  try {
    // The connections of both servers run on the I/O loops (one per core);
    // the main pool runs everything else.
    qarno::common::IoLoops::install(std::make_shared<qarno::common::IoLoops>(workers));
    // The entry thread runs the context too, so the pool holds one thread
    // fewer than there are cores.
    for (unsigned i = 1; i < workers; ++i) pool.emplace_back([&io] { io.run(); });
  } catch (const std::exception& e) {
    qarno::common::stop_process(std::string("Failed building the Runtime: ") + e.what());
  }

  std::exception_ptr failure;
  asio::co_spawn(io, main_task(std::move(extra_integrations), open_files), [&](std::exception_ptr e) {
    failure = e;
    io.stop();
  });
  io.run();
  for (auto& t : pool) t.join();
  qarno::common::IoLoops::install(nullptr);

  if (failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      qarno::common::stop_process(std::string("main task failed: ") + e.what());
    }
  }
  return 0;
}

}  // namespace qarno::server
