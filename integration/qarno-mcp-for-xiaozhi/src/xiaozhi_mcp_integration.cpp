#include "integration/qarno-mcp-for-xiaozhi/src/xiaozhi_mcp_integration.hpp"

namespace qarno::mcp_for_xiaozhi {

using qarno::core::integration::IntegrationResult;

boost::asio::awaitable<IntegrationResult> XiaozhiMcpIntegration::setup() { co_return IntegrationResult{}; }

boost::asio::awaitable<IntegrationResult> XiaozhiMcpIntegration::start() { co_return IntegrationResult{}; }

}  // namespace qarno::mcp_for_xiaozhi
