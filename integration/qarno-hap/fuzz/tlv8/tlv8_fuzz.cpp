// TLV8 bodies: decoding arbitrary bytes never crashes; whatever decodes
// re-encodes to a body that decodes to the same items.

#include "integration/qarno-hap/src/codec/tlv.hpp"

#include <algorithm>
#include <cstdlib>

using namespace qarno::hap;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto decoded = codec::tlv::decode(ByteView(data, size));
  if (!decoded) return 0;
  std::vector<std::pair<std::uint8_t, Bytes>> items(decoded->begin(), decoded->end());
  const Bytes body = codec::tlv::encode(items);
  auto again = codec::tlv::decode(body);
  if (!again) std::abort();
  std::vector<std::pair<std::uint8_t, Bytes>> back(again->begin(), again->end());
  std::sort(items.begin(), items.end());
  std::sort(back.begin(), back.end());
  if (items != back) std::abort();
  return 0;
}
