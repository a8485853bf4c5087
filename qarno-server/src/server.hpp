#pragma once
// QarnoServer assembles the running system in three phases, each awaited by
// the main task before the next:
//   create (QarnoServer::new): the shared objects, in a fixed order;
//   setup: the integrations' set-up, every migration, the start-up report;
//   start: the integrations' starts, the metrics, then the HTTP server, until
//          it stops.

#include "qarno-core/src/context.hpp"
#include "qarno-server/src/http/server.hpp"
#include "qarno-server/src/integrations.hpp"

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include <memory>
#include <string>

namespace qarno::server {

// A failure of the assembly, with its message.
class ServerError {
 public:
  explicit ServerError(std::string message) : message_(std::move(message)) {}
  const std::string& to_string() const { return message_; }

 private:
  std::string message_;
};

class QarnoServer {
 public:
  // Builds the shared objects in order: the store (loading the configuration
  // on the way), the event bus, the state machine (whose event task starts
  // on the caller's executor), the device registry, the mDNS service
  // (failing with its error's text) and the core context; then initialises
  // the voice intents and builds the integrations: Mi Home, HomeKit, voice
  // assistant, then those of `extra`, in order.
  static boost::asio::awaitable<tl::expected<QarnoServer, ServerError>> create(
      std::vector<IntegrationFactory> extra = {});

  // Sets up each integration (failures logged), runs every pending migration
  // (a failure stops the process with "数据库初始化失败: ...") and sends the
  // start-up report, or logs why not.
  boost::asio::awaitable<void> setup();

  // Starts the integrations (one task each), registers the metrics and serves
  // the HTTP API with the integrations' routes until the server stops; fails
  // when the listener cannot be bound.
  boost::asio::awaitable<tl::expected<void, ServerError>> start();

 private:
  QarnoServer(IntegrationList integrations, qarno::core::context::CoreContext ctx)
      : integrations_(std::move(integrations)), ctx_(std::move(ctx)) {}

  // In the order Mi Home, HomeKit, voice assistant (then any extra ones);
  // `start` takes them out
  // and puts back those whose task ended normally.
  IntegrationList integrations_;
  qarno::core::context::CoreContext ctx_;
};

// The start-up report step of the set-up: `instance_id` trimmed; absent or
// blank logs "未配置 instance_id（自动生成 application.toml 失败或未写入），跳过埋点"
// and sends nothing.
boost::asio::awaitable<void> report_startup(const std::optional<std::string>& instance_id);

}  // namespace qarno::server
