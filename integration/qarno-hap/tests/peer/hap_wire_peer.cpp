// A line-oriented driver of the wire layer for cross-checks against
// independently written peers. One command per line on stdin, words split by
// single spaces, byte strings in hex ("-" for an empty one); one answer line
// on stdout: "ok ..." or "err <name>".
//
//   srp_start <password> <salt> <b>      -> ok <B>
//   srp_verify <A> <M1>                  -> ok <M2> <K>
//   hkdf <salt> <ikm> <info>             -> ok <32 bytes>
//   seal <key> <nonce> <aad> <plain>     -> ok <ciphertext||tag>
//   open <key> <nonce> <aad> <sealed>    -> ok <plain>
//   session <shared secret>              -> ok   (a fresh codec in encrypted mode)
//   decode <bytes>                       -> ok <count> [<path>:<body>]...
//   encode <body>                        -> ok <wire bytes of a 200 hap+json reply>
//   tlv_decode <body>                    -> ok [<type>=<value>]... (by type)
//   tlv_encode <type>=<value>,...        -> ok <body>

#include "integration/qarno-hap/src/codec/tlv.hpp"
#include "integration/qarno-hap/src/crypto/aead.hpp"
#include "integration/qarno-hap/src/crypto/hkdf.hpp"
#include "integration/qarno-hap/src/crypto/srp.hpp"
#include "integration/qarno-hap/src/proto/tcp/framed/hap_codec.hpp"
#include "integration/qarno-hap/tests/test_util.hpp"

#include <algorithm>
#include <deque>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace qarno::hap;
using namespace qarno::hap::proto;
using test::from_hex;
using test::to_hex;

// "-" stands for an empty byte string, since an empty word cannot be told apart from a missing
// one. Every other word is read as hex.
Bytes arg_bytes(const std::string& word) { return word == "-" ? Bytes{} : from_hex(word); }
// Matches arg_bytes, so an empty result prints as "-" and can be fed back as an argument.
std::string hex_or_dash(ByteView b) { return b.empty() ? "-" : to_hex(b); }

// A RandomSource that replays queued byte strings in order. Each fill must ask for exactly the
// size of the front entry; anything else fails with Internal, so a command fails instead of using
// unplanned randomness.
class Replay : public crypto::RandomSource {
 public:
  std::deque<Bytes> queue;
  tl::expected<void, crypto::CryptoError> fill(std::span<std::uint8_t> out) override {
    if (queue.empty() || queue.front().size() != out.size()) return tl::unexpected(crypto::CryptoError::Internal);
    std::copy(queue.front().begin(), queue.front().end(), out.begin());
    queue.pop_front();
    return {};
  }
};

// Carries state between commands. srp links srp_start to srp_verify. slot is shared with codec. rx
// keeps received bytes not yet decoded across decode commands.
struct State {
  std::optional<crypto::SrpServer> srp;
  std::shared_ptr<tcp::framed::SessionSlot> slot;
  std::unique_ptr<tcp::framed::HapCodec> codec;
  tcp::framed::ByteBuffer rx;
};

// Copies at most the nonce's size. Longer input is truncated, and shorter input leaves the
// trailing bytes zero.
crypto::Nonce to_nonce(const Bytes& b) {
  crypto::Nonce n{};
  std::copy_n(b.begin(), std::min(b.size(), n.size()), n.begin());
  return n;
}

std::string run(State& st, const std::vector<std::string>& w) {
  const std::string& cmd = w[0];
  // need(n) asks for exactly n arguments after the command word; any other count falls through to
  // "err BadCommand".
  auto need = [&](std::size_t n) { return w.size() == n + 1; };
  if (cmd == "srp_start" && need(3)) {
    Replay random;
    // The replay source serves the salt word first, then the b word.
    random.queue = {arg_bytes(w[2]), arg_bytes(w[3])};
    const Bytes password = arg_bytes(w[1]);
    auto s = crypto::SrpServer::start(crypto::SrpGroup::rfc5054_3072(), crypto::kPairSetupUsername, as_text(password),
                                      random);
    // If the first fill request doesn't match the salt's length, the Internal error surfaces here.
    if (!s) return "err " + std::string(crypto::debug_name(s.error()));
    st.srp = std::move(*s);
    return "ok " + to_hex(st.srp->public_value());
  }
  if (cmd == "srp_verify" && need(2)) {
    // srp_verify is only valid after a successful srp_start in the same run; a failed start leaves
    // any earlier server in place.
    if (!st.srp) return "err NoSession";
    auto m2 = st.srp->verify(arg_bytes(w[1]), arg_bytes(w[2]));
    if (!m2) return "err " + std::string(crypto::debug_name(m2.error()));
    return "ok " + to_hex(*m2) + " " + to_hex(st.srp->session_key()->span());
  }
  if (cmd == "hkdf" && need(3)) {
    auto k = crypto::hkdf_extract_and_expand(arg_bytes(w[1]), arg_bytes(w[2]), arg_bytes(w[3]));
    if (!k) return "err " + std::string(crypto::debug_name(k.error()));
    return "ok " + to_hex(k->span());
  }
  if ((cmd == "seal" || cmd == "open") && need(4)) {
    const Bytes key = arg_bytes(w[1]);
    const auto nonce = to_nonce(arg_bytes(w[2]));
    const Bytes aad = arg_bytes(w[3]);
    const Bytes data = arg_bytes(w[4]);
    // The key word is passed through at its given length; open expects ciphertext followed by the
    // tag, as seal produces it.
    auto r = cmd == "seal" ? crypto::aead_seal(key, nonce, aad, data) : crypto::aead_open(key, nonce, aad, data);
    if (!r) return "err " + std::string(crypto::debug_name(r.error()));
    return "ok " + hex_or_dash(*r);
  }
  if (cmd == "session" && need(1)) {
    const Bytes secret = arg_bytes(w[1]);
    // Only a 32-byte secret is accepted, matching the size copied into shared_secret below.
    if (secret.size() != 32) return "err BadSecret";
    // Each session command replaces the slot and codec. It also clears rx, so bytes left from the
    // previous session are never decoded under the new one.
    st.slot = std::make_shared<tcp::framed::SessionSlot>();
    tcp::framed::SharedSecretSession session;
    std::copy(secret.begin(), secret.end(), session.shared_secret.data());
    (void)st.slot->set(std::move(session));
    st.codec = std::make_unique<tcp::framed::HapCodec>(st.slot);
    st.rx.clear();
    Bytes discard;  // the plain reply that opens the session
    codec::http::HttpResponse m4;
    m4.mark_opens_session();
    (void)st.codec->encode(std::move(m4), discard);
    return "ok";
  }
  if (cmd == "decode" && need(1)) {
    if (!st.codec) return "err NoSession";
    // Appending lets a frame split across several decode commands be joined before decoding.
    st.rx.append(arg_bytes(w[1]));
    std::string out;
    int count = 0;
    for (;;) {
      // Decodes every complete request in the buffer. An empty result means the remaining bytes
      // are incomplete and stay in rx. An error returns at once and drops the count of requests
      // already decoded.
      auto r = st.codec->decode(st.rx);
      if (!r) return "err " + r.error().debug_string();
      if (!r->has_value()) break;
      ++count;
      out += " " + (*r)->header.path + ":" + hex_or_dash((*r)->body);
    }
    return "ok " + std::to_string(count) + out;
  }
  if (cmd == "encode" && need(1)) {
    if (!st.codec) return "err NoSession";
    Bytes wire;
    auto r = st.codec->encode(codec::http::response(codec::http::HttpStatusCode::Ok, arg_bytes(w[1]), true), wire);
    if (!r) return "err " + r.error().debug_string();
    return "ok " + to_hex(wire);
  }
  if (cmd == "tlv_decode" && need(1)) {
    auto m = codec::tlv::decode(arg_bytes(w[1]));
    if (!m) return "err " + std::string(codec::tlv::debug_name(m.error()));
    // The map sorts entries by type number. If the decoded result holds a type twice, the later
    // value wins.
    std::map<int, std::string> sorted;
    for (const auto& [t, v] : *m) sorted[t] = hex_or_dash(v);
    std::string out = "ok";
    for (const auto& [t, v] : sorted) out += " " + std::to_string(t) + "=" + v;
    return out;
  }
  if (cmd == "tlv_encode" && need(1)) {
    std::vector<std::pair<std::uint8_t, Bytes>> items;
    std::stringstream list(w[1]);
    std::string item;
    // For example, "6=01,1=-" gives items (6,[01]) and (1,[]), encoded in the order given.
    while (std::getline(list, item, ',')) {
      const auto eq = item.find('=');
      if (eq == std::string::npos) return "err BadItem";
      items.emplace_back(static_cast<std::uint8_t>(std::stoi(item.substr(0, eq))), arg_bytes(item.substr(eq + 1)));
    }
    return "ok " + hex_or_dash(codec::tlv::encode(items));
  }
  return "err BadCommand";
}

}  // namespace

int main() {
  // Output is flushed after each answer, so a peer driving this over a pipe gets each reply before
  // it sends the next line.
  std::ios::sync_with_stdio(false);
  State state;
  std::string line;
  while (std::getline(std::cin, line)) {
    std::vector<std::string> words;
    std::stringstream ss(line);
    std::string word;
    while (std::getline(ss, word, ' ')) words.push_back(word);
    std::cout << (words.empty() ? std::string("err Empty") : run(state, words)) << '\n' << std::flush;
  }
  return 0;
}
