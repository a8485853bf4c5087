// MIPS envelopes as the local central gateway's broker delivers them. The
// first byte chooses the mode:
//  - read (bit 0 clear): the rest goes to the reader as it is. A refusal
//    carries one of the reader's texts; an accepted envelope holds a
//    non-empty payload and texts that are non-empty UTF-8 without 0x00, and
//    what the writer makes of it reads back as the same message.
//  - write (bit 0 set; bit 1: a sender tag, bit 2: a reply topic): the rest
//    gives a message id (4 bytes), the present texts (a length byte, then
//    that many bytes each) and the payload (all that is left), which the
//    writer packs. Reading that back must give each text up to its first
//    0x00, or fail on the first field, in the writer's order, whose text is
//    then empty or not UTF-8.
// UTF-8 is judged by qarno-common's validator, written apart from the one
// the reader uses.

#include "integration/qarno-mijia/src/client/mqtt/mips.hpp"
#include "qarno-common/src/utils/text.hpp"

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

using qarno::mijia::client::mqtt::mips::MipsMessage;

namespace {

bool starts_with_any(const std::string& text, std::initializer_list<std::string_view> prefixes) {
  return std::any_of(prefixes.begin(), prefixes.end(), [&](std::string_view p) { return text.starts_with(p); });
}

bool readable(const std::string& text) {
  return !text.empty() && text.find('\0') == std::string::npos && qarno::common::utils::is_valid_utf8(text);
}

void check_read(std::span<const std::uint8_t> input) {
  auto m = MipsMessage::unpack(input);
  if (!m) {
    const auto& text = m.error().message();
    const bool fixed = text == "payload is required" || text == "insufficient data for header" ||
                       text == "insufficient data for payload" || text == "string data is empty" ||
                       text == "string content is empty";
    if (!fixed && !starts_with_any(text, {"invalid ID length: ", "invalid UTF-8 sequence: "})) std::abort();
    return;
  }
  if (!readable(m->payload)) std::abort();
  if (m->msg_from && !readable(*m->msg_from)) std::abort();
  if (m->ret_topic && !readable(*m->ret_topic)) std::abort();
  auto again = MipsMessage::unpack(m->pack());
  if (!again || *again != *m) std::abort();
}

class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> in) : in_(in) {}
  std::uint8_t byte() { return pos_ < in_.size() ? in_[pos_++] : 0; }
  std::string text(std::size_t n) {
    n = std::min(n, in_.size() - pos_);
    std::string out(reinterpret_cast<const char*>(in_.data()) + pos_, n);
    pos_ += n;
    return out;
  }
  std::string rest() { return text(in_.size() - pos_); }

 private:
  std::span<const std::uint8_t> in_;
  std::size_t pos_ = 0;
};

void check_write(std::uint8_t mode, std::span<const std::uint8_t> input) {
  Reader in(input);
  MipsMessage m;
  for (int i = 0; i < 4; ++i) m.mid |= std::uint32_t{in.byte()} << (8 * i);
  if (mode & 2) m.msg_from = in.text(in.byte());
  if (mode & 4) m.ret_topic = in.text(in.byte());
  m.payload = in.rest();

  // What the reader must make of each written text, in the writer's order.
  MipsMessage want;
  want.mid = m.mid;
  std::optional<std::string> failure;
  auto expect = [&](const std::string& written) -> std::string {
    const std::string cut = written.substr(0, written.find('\0'));
    if (failure) return cut;
    if (cut.empty()) failure = "string content is empty";
    else if (!qarno::common::utils::is_valid_utf8(cut)) failure = "invalid UTF-8 sequence: ";
    return cut;
  };
  if (m.msg_from) want.msg_from = expect(*m.msg_from);
  if (m.ret_topic) want.ret_topic = expect(*m.ret_topic);
  want.payload = expect(m.payload);

  const auto wire = m.pack();
  auto back = MipsMessage::unpack(wire);
  if (failure) {
    if (back || !back.error().message().starts_with(*failure)) std::abort();
  } else {
    if (!back || *back != want) std::abort();
    if (want == m && back->pack() != wire) std::abort();
  }
  check_read(wire);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t mode = data[0];
  const std::span<const std::uint8_t> rest(data + 1, size - 1);
  if (mode & 1) {
    check_write(mode, rest);
  } else {
    check_read(rest);
  }
  return 0;
}
