#include "integration/qarno-hap/src/api/bridge.hpp"

namespace qarno::hap::api::bridge {

boost::asio::awaitable<tl::expected<ApiResp<Unit>, HapError>> restart(const integration::HapIntegration* integration,
                                                                      std::int64_t bridge_id) {
  if (!integration) co_return tl::unexpected(HapError::not_init());
  auto lock = co_await integration->lock_bridge(bridge_id);
  co_return co_await integration->restart(lock);
}

boost::asio::awaitable<tl::expected<ApiResp<Unit>, HapError>> reset(const integration::HapIntegration* integration,
                                                                    std::int64_t bridge_id) {
  if (!integration) co_return tl::unexpected(HapError::not_init());
  auto lock = co_await integration->lock_bridge(bridge_id);
  co_return co_await integration->reset(lock);
}

boost::asio::awaitable<tl::expected<ApiResp<Unit>, HapError>> refresh_configuration(
    const integration::HapIntegration* integration, std::int64_t bridge_id) {
  if (!integration) co_return tl::unexpected(HapError::not_init());
  auto lock = co_await integration->lock_bridge(bridge_id);
  auto bumped = integration->bump_configuration_number_and_refresh_mdns(bridge_id);
  if (!bumped) co_return tl::unexpected(bumped.error());
  co_return core::http::output::with_msg("已刷新配置号并广播 mDNS");
}

tl::expected<std::string, HapError> try_convert(const AccessoryApiContext* ctx,
                                                const request::TryConvertQuery& query) {
  if (!ctx) return tl::unexpected(HapError::not_init());
  auto device = ctx->get_dev(query.did);
  if (!device) return tl::unexpected(HapError::device_not_found());
  auto model = ctx->mapper->convert(*device);
  if (!model) return tl::unexpected(model.error());
  auto text = mapper::parser::model::to_toml_string(*model, mapper::parser::model::TomlLayout::MultiLine);
  if (!text) return tl::unexpected(HapError::anyhow("model to toml 失败: " + text.error()));
  return std::move(*text);
}

}  // namespace qarno::hap::api::bridge
