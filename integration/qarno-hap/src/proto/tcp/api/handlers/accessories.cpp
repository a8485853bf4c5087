#include "integration/qarno-hap/src/proto/tcp/api/handlers/accessories.hpp"

namespace qarno::hap::proto::tcp::api::handlers {

boost::asio::awaitable<HandlerResult> AccessoriesHandler::handle(std::shared_ptr<TcpConnectContext>, RequestUrl,
                                                                 Bytes) {
  static constexpr std::string_view kEmpty = R"({"accessories":[]})";
  co_return http::response(http::HttpStatusCode::Ok, Bytes(kEmpty.begin(), kEmpty.end()), true);
}

}  // namespace qarno::hap::proto::tcp::api::handlers
