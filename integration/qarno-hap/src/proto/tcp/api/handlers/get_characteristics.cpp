#include "integration/qarno-hap/src/proto/tcp/api/handlers/get_characteristics.hpp"

namespace qarno::hap::proto::tcp::api::handlers {

boost::asio::awaitable<HandlerResult> GetCharacteristicsHandler::handle(std::shared_ptr<TcpConnectContext>,
                                                                        RequestUrl, Bytes) {
  co_return http::response(http::HttpStatusCode::NotFound, {}, true);
}

}  // namespace qarno::hap::proto::tcp::api::handlers
