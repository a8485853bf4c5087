// Plain HAP messages: arbitrary bytes delivered in reads of varying size.
// The decoder must never crash or hang, every request it yields must carry
// exactly its Content-Length of body, and once it has refused the stream it
// must keep refusing.

#include "integration/qarno-hap/src/proto/tcp/framed/hap_codec.hpp"
#include "qarno-common/fuzz/fuzz_logging.hpp"

#include <cstdlib>

using namespace qarno::hap::proto::tcp;
namespace http = qarno::hap::codec::http;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qarno::fuzz::install_fuzz_logging();
  if (size == 0) return 0;
  const std::size_t chunk = 1 + data[0] % 97;
  ++data;
  --size;
  auto slot = std::make_shared<framed::SessionSlot>();
  framed::HapCodec codec(slot);
  framed::ByteBuffer rx;
  bool failed = false;
  for (std::size_t pos = 0; pos < size; pos += chunk) {
    rx.append(qarno::hap::ByteView(data + pos, std::min(chunk, size - pos)));
    for (int guard = 0; guard < 100000; ++guard) {
      auto r = codec.decode(rx);
      if (!r) {
        failed = true;
        break;
      }
      if (!r->has_value()) break;
      const auto& frame = **r;
      if (frame.body.size() != frame.header.content_length) std::abort();
      if (frame.header.content_length > framed::HapCodec::kMaxBodyLength) std::abort();
      if (frame.header.debug_string().empty()) std::abort();
    }
    if (failed) {
      if (codec.decode(rx).has_value()) std::abort();  // a refused stream stays refused
      break;
    }
  }
  return 0;
}
