#include "integration/qarno-mcp-for-xiaozhi/src/xiaozhi_mcp_integration.hpp"

#include "integration/qarno-mcp-for-xiaozhi/src/lib.hpp"
#include "qarno-common/src/exception.hpp"
#include "qarno-common/src/io_loops.hpp"
#include "qarno-common/src/log.hpp"
#include "qarno-common/src/utils/text.hpp"

#include <boost/asio/co_spawn.hpp>

#include <cstdlib>

namespace qarno::mcp_for_xiaozhi::integration {

using qarno::core::integration::IntegrationResult;

namespace {
constexpr std::string_view kLogTarget = "qarno_mcp_for_xiaozhi::integration";
}  // namespace

// Nothing to prepare: all the work happens in start.
boost::asio::awaitable<IntegrationResult> XiaozhiMcpIntegration::setup() { co_return IntegrationResult{}; }

boost::asio::awaitable<IntegrationResult> XiaozhiMcpIntegration::start() {
  const char* value = std::getenv("mcp_url");
  // An unset or non-UTF-8 value skips the bridge, but start still reports success.
  if (value == nullptr || !qarno::common::utils::is_valid_utf8(value)) {
    QLOG_WARN(kLogTarget, "mcp_url not set, skip xiaozhi MCP server");
    co_return IntegrationResult{};
  }
  std::string url(value);
  QLOG_INFO(kLogTarget, "starting xiaozhi MCP WebSocket server (background): {}",
            wrenfold::transport::websocket::url_for_log(url));
  // The warning does not stop the bridge; it starts anyway.
  if (is_plain_remote_url(url))
    QLOG_WARN(kLogTarget,
              "mcp_url is a plain ws:// URL to a host that is not loopback: its access token and the device "
              "control it carries travel unencrypted");
  // The session and its WebSocket on one I/O loop: a request is read,
  // answered and written on one thread.
  boost::asio::co_spawn(qarno::common::IoLoops::process()->next(), run_mcp_server(std::move(url)),
                        [](std::exception_ptr e) {
                          // The loop never returns normally, so the handler has work only when it
                          // throws; the exception is logged and not rethrown.
                          if (e)
                            QLOG_ERROR(kLogTarget, "xiaozhi MCP bridge ended: {}",
                                       qarno::common::exception_text(e));
                        });
  co_return IntegrationResult{};
}

}  // namespace qarno::mcp_for_xiaozhi::integration
