/*
 * Reads one data packet in a fixed order: the checksum with the device's token, decryption,
 * logging of the plaintext, a UTF-8 check, JSON parsing and `IotResult` decoding. Each step's
 * failure maps to one `ReplyDrop`, so a packet not made with the token never reaches the cipher.
 */
#include "integration/qarno-mijia/src/lan/reply.hpp"

#include "integration/qarno-mijia/src/lan/utils.hpp"
#include "qarno-common/src/json_read.hpp"
#include "qarno-common/src/log.hpp"
#include "qarno-common/src/utils/text.hpp"

#include <string_view>

namespace qarno::mijia::lan::reply {

namespace {

constexpr std::string_view kLogTarget = "qarno_mijia::lan::miot_lan";

}  // namespace

tl::expected<types::IotResult, ReplyDrop> read_reply(std::uint32_t did, const proto::message::Token& token,
                                                     const proto::message::Message& message) {
  namespace jr = qarno::common::json_read;
  if (!message.checksum_matches(token)) {
    QLOG_WARN(kLogTarget, "设备:{}的消息校验失败,已丢弃", did);
    return tl::unexpected(ReplyDrop::Checksum);
  }
  auto plain = utils::decrypt(token, message.payload);
  if (!plain) {
    QLOG_WARN(kLogTarget, "设备:{}的消息解密失败: {}", did, plain.error());
    return tl::unexpected(ReplyDrop::Cipher);
  }
  // Views the decrypted bytes as text without copying; the view stays valid only while `plain` is
  // alive.
  const std::string_view text(reinterpret_cast<const char*>(plain->data()), plain->size());
  // `lossy_utf8` lets this line log text that the next check refuses.
  QLOG_INFO(kLogTarget, "收到消息raw str:{}", common::utils::debug_quoted(common::utils::lossy_utf8(text)));
  if (!common::utils::is_valid_utf8(text)) return tl::unexpected(ReplyDrop::NotUtf8);
  auto json = jr::parse(text);
  if (!json) {
    QLOG_ERROR(kLogTarget, "json解析错误{}", json.error().message);
    return tl::unexpected(ReplyDrop::Json);
  }
  auto result = types::IotResult::from_json(*json);
  if (!result) {
    QLOG_ERROR(kLogTarget, "json解析错误{}", result.error().to_string());
    return tl::unexpected(ReplyDrop::Json);
  }
  return std::move(*result);
}

}  // namespace qarno::mijia::lan::reply
