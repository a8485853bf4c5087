#include "integration/qarno-hap/src/api/bridge.hpp"

namespace qarno::hap::api::bridge {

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
