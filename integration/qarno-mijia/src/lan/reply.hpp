#pragma once
// The reading of a data packet from a known device, apart from the socket
// and the waiters so that it can be exercised on bytes alone: the checksum,
// the decryption and the decoding of the reply text. Synchronous, no state;
// every drop is logged here (target "qarno_mijia::lan::miot_lan").

#include "integration/qarno-mijia/src/lan/proto/message.hpp"
#include "integration/qarno-mijia/src/lan/types.hpp"

#include <tl/expected.hpp>

#include <cstdint>

namespace qarno::mijia::lan::reply {

// Why a data packet was dropped.
enum class ReplyDrop {
  Checksum,  // not made with the device's token
  Cipher,    // length or padding refused by the cipher
  NotUtf8,   // plaintext that is not UTF-8 (dropped without an error line)
  Json,      // not JSON, or not an `IotResult`
};

// The reply in `message`, a data packet of device `did` whose token is
// `token`. The plaintext of every packet that decrypts is logged at info
// level before it is checked.
tl::expected<types::IotResult, ReplyDrop> read_reply(std::uint32_t did, const proto::message::Token& token,
                                                     const proto::message::Message& message);

}  // namespace qarno::mijia::lan::reply
