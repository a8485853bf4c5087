/*
 * Exercises HapCodec, which turns buffered bytes into HTTP requests and replies into bytes. decode
 * returns an error, an empty optional while a request is still incomplete, or one request whose
 * bytes it removes from the buffer. Plain mode parses heads directly. Once the shared SessionSlot
 * holds a SharedSecretSession, inbound bytes are read as frames. Each frame is a two-byte
 * little-endian length, also used as associated data, then ChaCha20-Poly1305 ciphertext and a
 * 16-byte tag, with one counter nonce per direction. The Controller helper plays the peer, and the
 * tests pin down the head and frame length limits, split and batched delivery, tamper refusal and
 * the point where replies switch to encrypted.
 */
#include "integration/qarno-hap/src/crypto/aead.hpp"
#include "integration/qarno-hap/src/crypto/hkdf.hpp"
#include "integration/qarno-hap/src/proto/tcp/framed/hap_codec.hpp"
#include "integration/qarno-hap/tests/test_util.hpp"

#include <gtest/gtest.h>

namespace qarno::hap::proto::tcp::framed {
namespace {

using codec::http::HttpMethod;
using Kind = HapCodecError::Kind;
using test::bytes_of;
using test::text_of;

// What a test expects of one decoded head: the fields, or an error.
struct HeadCase {
  std::string input;
  // When set, decoding must fail with this kind; only error_text is then compared and the request
  // fields are ignored.
  std::optional<Kind> error;
  // The error's text(); empty for the kinds that carry none.
  std::string error_text = {};
  HttpMethod method = HttpMethod::GET;
  std::string path = {};
  std::string version = {};
  // The Host value without its port: "bridge.local:51826" is expected as "bridge.local".
  std::optional<std::string> host = {};
  std::uint64_t content_length = 0;
};

class CodecTest : public ::testing::Test {
 protected:
  // One slot shared by codec_ and by the codecs tests build themselves; it starts empty, so those
  // codecs start in plain mode.
  std::shared_ptr<SessionSlot> slot_ = std::make_shared<SessionSlot>();
  // Declared after slot_ so that slot_ is already initialised when it is passed here; members are
  // built in declaration order.
  HapCodec codec_{slot_};
  ByteBuffer rx_;

  // Appends to the fixture's persistent buffer, so bytes left over by earlier calls stay in front
  // of the new ones.
  auto feed_and_decode(std::string_view bytes) {
    rx_.append(as_bytes(bytes));
    return codec_.decode(rx_);
  }
};

TEST_F(CodecTest, PlainHeads) {
  const std::string pad(300 - 27, 'x');
  // The cases show the parsing rules. The method matches case-insensitively, and so does the
  // Content-Length name. The value is trimmed and may carry a leading '+'. The request line splits
  // on single spaces, so two spaces make an empty path and push "/x" into the version. A later
  // Host header replaces an earlier one.
  const HeadCase cases[] = {
      {"GET /accessories HTTP/1.1\r\nHost: bridge.local:51826\r\n\r\n", {}, "", HttpMethod::GET, "/accessories",
       "HTTP/1.1", "bridge.local"},
      {"get /characteristics?id=1.9,2.10 HTTP/1.1\r\n\r\n", {}, "", HttpMethod::GET, "/characteristics?id=1.9,2.10",
       "HTTP/1.1"},
      {"POST /pair-setup HTTP/1.1\r\ncontent-length:  0  \r\n\r\n", {}, "", HttpMethod::POST, "/pair-setup",
       "HTTP/1.1"},
      {"PUT /a HTTP/1.1\r\nContent-Length: +0\r\nX-Other: 9\r\n\r\n", {}, "", HttpMethod::PUT, "/a", "HTTP/1.1"},
      {"GET /a b c\r\n\r\n", {}, "", HttpMethod::GET, "/a", "b"},           // further words ignored
      {"GET  /x HTTP/1.1\r\n\r\n", {}, "", HttpMethod::GET, "", "/x"},      // two spaces: an empty word
      {"GET /x \r\n\r\n", {}, "", HttpMethod::GET, "/x", ""},               // empty version is present
      {"GET /x HTTP/1.1\r\nHost: a\r\nHOST: b:1\r\n\r\n", {}, "", HttpMethod::GET, "/x", "HTTP/1.1", "b"},
      {"GET /x HTTP/1.1\r\nX-Pad: " + pad + "\r\n\r\n", {}, "", HttpMethod::GET, "/x", "HTTP/1.1"},  // 300 bytes
      {"FOO /x HTTP/1.1\r\n\r\n", Kind::HttpMethodError},
      {"\r\n\r\n", Kind::HttpMethodError},
      {"GET /x\r\n\r\n", Kind::HttpHeaderParseError, "version 解析失败"},
      {"GET\r\n\r\n", Kind::HttpHeaderParseError, "path 解析失败"},
      {"GET /x HTTP/1.1\r\nContent-Length: -1\r\n\r\n", Kind::HttpHeaderParseError, "content_length 非法"},
      {"GET /x HTTP/1.1\r\nContent-Length:\r\n\r\n", Kind::HttpHeaderParseError, "content_length 非法"},
      {"GET /x HTTP/1.1\r\nContent-Length: 1 2\r\n\r\n", Kind::HttpHeaderParseError, "content_length 非法"},
      {"GET /x HTTP/1.1\r\nContent-Length: 18446744073709551616\r\n\r\n", Kind::HttpHeaderParseError,
       "content_length 非法"},
      {"GET /x HTTP/1.1\r\nContent-Length\r\n\r\n", Kind::HttpHeaderParseError, "content_length 为空"},
      // Header lines are read before the request line is checked.
      {"FOO /x HTTP/1.1\r\nContent-Length: x\r\n\r\n", Kind::HttpHeaderParseError, "content_length 非法"},
      {"GET /\xff HTTP/1.1\r\n\r\n", Kind::HttpHeaderError},
      {"GET /\xed\xa0\x80 HTTP/1.1\r\n\r\n", Kind::HttpHeaderError},  // an encoded surrogate
      {"GET /x HTTP/1.1\r\nContent-Length: 1048577\r\n\r\n", Kind::HttpHeaderMaxLenError},
  };
  // Each case gets a fresh buffer and codec, so state left by a failed case cannot leak into the
  // next.
  for (const auto& c : cases) {
    ByteBuffer buffer;
    buffer.append(as_bytes(c.input));
    HapCodec codec(slot_);
    auto head = codec.decode_http_head(buffer);
    if (c.error) {
      ASSERT_FALSE(head.has_value()) << c.input;
      EXPECT_EQ(head.error().kind(), *c.error) << c.input;
      EXPECT_EQ(head.error().text(), c.error_text) << c.input;
      continue;
    }
    // gtest evaluates the streamed message only on failure, so error() is read only when head
    // holds an error.
    ASSERT_TRUE(head.has_value()) << c.input << " " << head.error().debug_string();
    ASSERT_TRUE(head->has_value()) << c.input;
    const codec::http::HttpHeader& h = **head;
    EXPECT_EQ(h.method, c.method) << c.input;
    EXPECT_EQ(h.path, c.path) << c.input;
    EXPECT_EQ(h.version, c.version) << c.input;
    EXPECT_EQ(h.host, c.host) << c.input;
    EXPECT_EQ(h.content_length, c.content_length) << c.input;
    // A successful parse must consume the whole head, including the blank line that ends it.
    EXPECT_TRUE(buffer.empty()) << c.input;
  }
}

TEST_F(CodecTest, ContentLengthValueIsTrimmedOfUnicodeSpace) {
  // The value is trimmed of a tab and of U+00A0 (UTF-8 bytes C2 A0) before parsing, so it reads as
  // 12 and exactly 12 body bytes are taken.
  auto frame = feed_and_decode("PUT /c HTTP/1.1\r\ncontent-length: \t12\xc2\xa0\r\n\r\n0123456789ab");
  ASSERT_TRUE(frame.has_value());
  ASSERT_TRUE(frame->has_value());
  EXPECT_EQ(text_of((*frame)->body), "0123456789ab");
}

TEST_F(CodecTest, RequestSplitAtEveryByteIsRecognisedWhenComplete) {
  const std::string request = "PUT /characteristics HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nhello";
  // Cut 0 delivers nothing at first; other cuts fall inside the request line, a header, the CR LF
  // CR LF or the body. In each case an incomplete request must give an empty result, not an error.
  for (std::size_t cut = 0; cut < request.size(); ++cut) {
    HapCodec codec(slot_);
    ByteBuffer rx;
    rx.append(as_bytes(std::string_view(request).substr(0, cut)));
    auto first = codec.decode(rx);
    ASSERT_TRUE(first.has_value()) << cut;
    EXPECT_FALSE(first->has_value()) << cut;
    rx.append(as_bytes(std::string_view(request).substr(cut)));
    auto second = codec.decode(rx);
    ASSERT_TRUE(second.has_value()) << cut;
    ASSERT_TRUE(second->has_value()) << cut;
    EXPECT_EQ((*second)->header.path, "/characteristics");
    EXPECT_EQ(text_of((*second)->body), "hello") << cut;
    EXPECT_TRUE(rx.empty());
  }
}

TEST_F(CodecTest, ByteByByteDelivery) {
  const std::string request = "POST /pair-verify HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc";
  int frames = 0;
  // Only the byte that completes the 3-byte body yields a frame; every earlier call must report
  // nothing.
  for (char c : request) {
    auto r = feed_and_decode(std::string_view(&c, 1));
    ASSERT_TRUE(r.has_value());
    if (r->has_value()) {
      ++frames;
      EXPECT_EQ(text_of((*r)->body), "abc");
    }
  }
  EXPECT_EQ(frames, 1);
}

TEST_F(CodecTest, TwoRequestsInOneReadComeOneAfterTheOther) {
  // One read holds a full GET, a full POST with a 2-byte body, and the start of a third request.
  rx_.append(as_bytes("GET /accessories HTTP/1.1\r\n\r\nPOST /p HTTP/1.1\r\nContent-Length: 2\r\n\r\nokGET"));
  auto a = codec_.decode(rx_);
  auto b = codec_.decode(rx_);
  // The trailing "GET" has no head end yet, so the third call returns nothing and must leave those
  // bytes buffered for the next read.
  auto c = codec_.decode(rx_);
  ASSERT_TRUE(a && *a && b && *b && c);
  EXPECT_EQ((*a)->header.path, "/accessories");
  EXPECT_EQ((*b)->header.method, HttpMethod::POST);
  EXPECT_EQ(text_of((*b)->body), "ok");
  EXPECT_FALSE(c->has_value());
  EXPECT_EQ(text_of(rx_.view()), "GET");
}

// The controller's side of a session, keyed from the labels directly.
class Controller {
 public:
  // Both keys come from HKDF with salt "Control-Salt" over the shared secret: the write label for
  // frames to the bridge, the read label for frames from it. The tests depend on the codec
  // deriving the matching pair from the same secret.
  explicit Controller(ByteView shared_secret)
      : to_bridge_(make(shared_secret, "Control-Write-Encryption-Key")),
        from_bridge_(make(shared_secret, "Control-Read-Encryption-Key")) {}

  // One frame carrying `plaintext`; `tamper` flips a bit of the tag.
  Bytes frame(std::string_view plaintext, bool tamper = false) {
    // Length prefix, low byte first; only 16 bits are kept. seal appends ciphertext and tag after
    // it, so a 19-byte plaintext becomes 2 + 19 + 16 = 37 bytes.
    Bytes out{static_cast<std::uint8_t>(plaintext.size()), static_cast<std::uint8_t>(plaintext.size() >> 8)};
    // The prefix is copied before sealing, because out grows as seal writes into it and the
    // associated data must be exactly the two length bytes.
    const Bytes aad = out;
    // Every frame consumes the next counter as its nonce, matching one inbound counter step on the
    // codec per frame.
    EXPECT_TRUE(to_bridge_.seal(crypto::nonce_from_counter(sent_++), aad, as_bytes(plaintext), out));
    // The last byte belongs to the tag, so only authentication is disturbed.
    if (tamper) out.back() ^= 1;
    return out;
  }

  // Splits `wire` into frames and decrypts each; the lengths seen go to
  // `lengths`.
  std::string open_all(const Bytes& wire, std::vector<std::size_t>* lengths = nullptr) {
    // Walks the bytes frame by frame: n from the two-byte prefix, then n bytes of ciphertext and a
    // 16-byte tag, so each frame takes 2 + n + 16 bytes (1042 for n = 1024). Each frame is opened
    // with the next received_ counter and the plaintexts are joined.
    std::string plain;
    std::size_t pos = 0;
    while (pos < wire.size()) {
      // 18 bytes is the smallest frame: a length prefix and a tag around an empty payload.
      EXPECT_GE(wire.size() - pos, 18u);
      const std::size_t n = wire[pos] | (wire[pos + 1] << 8);
      if (lengths) lengths->push_back(n);
      Bytes out;
      auto r = from_bridge_.open(crypto::nonce_from_counter(received_++), ByteView(wire.data() + pos, 2),
                                 ByteView(wire.data() + pos + 2, n), ByteView(wire.data() + pos + 2 + n, 16), out);
      EXPECT_TRUE(r.has_value()) << "frame at " << pos;
      plain += text_of(out);
      pos += 2 + n + 16;
    }
    return plain;
  }

 private:
  static crypto::ChaCha20Poly1305 make(ByteView secret, std::string_view info) {
    auto key = crypto::hkdf_extract_and_expand("Control-Salt", secret, info);
    return std::move(*crypto::ChaCha20Poly1305::create(key->span()));
  }
  crypto::ChaCha20Poly1305 to_bridge_;
  crypto::ChaCha20Poly1305 from_bridge_;
  // Counts frames sent to the bridge; it must stay in step with the codec's inbound counter or
  // opening fails.
  std::uint64_t sent_ = 0;
  // Counts frames read from the bridge, in step with the codec's outbound counter.
  std::uint64_t received_ = 0;
};

class EncryptedCodecTest : public CodecTest {
 protected:
  // Filling the fixture slot before any test body runs puts codec_ in encrypted mode from the
  // first byte it decodes.
  void SetUp() override {
    SharedSecretSession session;
    session.shared_secret = crypto::SecretArray<32>(std::span<const std::uint8_t, 32>(secret_));
    ASSERT_TRUE(slot_->set(std::move(session)).has_value());
  }

  void feed(const Bytes& bytes) { rx_.append(bytes); }

  // Zeroed first, then filled with 0xA0, 0xA1, … by secret_data() while controller_ is being
  // built. SetUp later copies the same bytes into the session, so both sides hold one secret.
  std::array<std::uint8_t, 32> secret_{};
  // Must stay declared after secret_, because its initializer fills and reads secret_ before
  // deriving keys.
  Controller controller_{ByteView(secret_data())};

 private:
  const std::array<std::uint8_t, 32>& secret_data() {
    for (std::size_t i = 0; i < secret_.size(); ++i) secret_[i] = static_cast<std::uint8_t>(0xA0 + i);
    return secret_;
  }
};

// A GET head of exactly `length` bytes, its CR LF CR LF included.
std::string head_of_length(std::size_t length, std::string_view target = "/x") {
  // With target "/x" this start is 38 bytes, so head_of_length(16384) pads with 16384 − 38 − 4 =
  // 16342 'p's. The requested length must be at least the start plus 4, or the unsigned
  // subtraction wraps.
  const std::string start = "GET " + std::string(target) + " HTTP/1.1\r\nHost: bridge\r\nX-Pad: ";
  return start + std::string(length - start.size() - 4, 'p') + "\r\n\r\n";
}

// What a codec made of a run of pieces: the paths of the requests, and the
// error with the bytes delivered when it came and before that delivery.
struct PieceRun {
  std::vector<std::string> paths;
  std::optional<HapCodecError> error;
  // Plaintext bytes delivered up to and including the read that drew the error.
  std::size_t delivered_at_error = 0;
  // Plaintext bytes delivered before that read, so the two values bracket the read at which the
  // codec refused.
  std::size_t delivered_before_error = 0;
  // True when a further decode on the same buffer fails too, so a codec that has refused does not
  // recover.
  bool stays_refused = false;
};

// Delivers `pieces` as plain reads, or (`secret` given) as the frames of a
// session, each piece cut into frames of at most 1024 bytes and every frame
// in a read of its own; the decoder is called after every read until it
// reports nothing.
PieceRun run_pieces(const std::vector<std::string>& pieces, const std::array<std::uint8_t, 32>* secret) {
  auto slot = std::make_shared<SessionSlot>();
  std::optional<Controller> controller;
  if (secret) {
    SharedSecretSession session;
    session.shared_secret = crypto::SecretArray<32>(std::span<const std::uint8_t, 32>(*secret));
    EXPECT_TRUE(slot->set(std::move(session)).has_value());
    controller.emplace(ByteView(*secret));
  }
  HapCodec codec(slot);
  ByteBuffer rx;
  PieceRun run;
  std::size_t delivered = 0;
  for (const auto& piece : pieces) {
    // Encrypted runs cut each piece at kMaxFrameLength, the largest plaintext a frame may carry.
    // Plain runs deliver the whole piece as one read; the max keeps the step nonzero.
    const std::size_t step = secret ? HapCodec::kMaxFrameLength : std::max<std::size_t>(piece.size(), 1);
    for (std::size_t pos = 0; pos < piece.size(); pos += step) {
      const std::string_view read = std::string_view(piece).substr(pos, step);
      if (controller) {
        rx.append(controller->frame(read));
      } else {
        rx.append(as_bytes(read));
      }
      // Counts plaintext bytes, not wire bytes, so plain and framed runs measure the limit alike.
      const std::size_t before = delivered;
      delivered += read.size();
      // One read may complete several requests, so decode is repeated until it reports nothing.
      for (;;) {
        auto r = codec.decode(rx);
        if (!r) {
          run.error = r.error();
          run.delivered_at_error = delivered;
          run.delivered_before_error = before;
          run.stays_refused = !codec.decode(rx).has_value();
          return run;
        }
        if (!r->has_value()) break;
        run.paths.push_back((*r)->header.path);
      }
    }
  }
  return run;
}

TEST_F(EncryptedCodecTest, AHeadMaySpanReadsAndFramesUpToItsLimit) {
  // Cases on both sides of the limit. A head of exactly L bytes, end included, is accepted however
  // its CR LF CR LF is split; L + 1 is refused. L bytes with no end yet are already refused, since
  // any end found later would make the head longer than L, while L − 1 such bytes still wait.
  constexpr std::size_t L = HapCodec::kMaxHeadLength;
  static_assert(L == 16 * 1024);
  enum class Outcome { Request, Nothing, TooLong };
  struct Case {
    std::string name;
    std::vector<std::string> pieces;
    Outcome outcome;
  };
  const std::string longest = head_of_length(L);
  const std::string over = head_of_length(L + 1);
  std::vector<std::string> longest_bytes;
  for (char c : longest) longest_bytes.emplace_back(1, c);
  const Case cases[] = {
      {"the longest head at once", {longest}, Outcome::Request},
      {"the longest head a byte at a time", longest_bytes, Outcome::Request},
      {"the longest head, its end split 2|2", {longest.substr(0, L - 2), longest.substr(L - 2)}, Outcome::Request},
      {"the longest head, its end split 3|1", {longest.substr(0, L - 1), longest.substr(L - 1)}, Outcome::Request},
      {"a byte over at once", {over}, Outcome::TooLong},
      {"a byte over, its end arriving last", {over.substr(0, L - 3), over.substr(L - 3)}, Outcome::TooLong},
      {"a byte over, its end split 1|3", {over.substr(0, L - 2), over.substr(L - 2)}, Outcome::TooLong},
      {"the limit reached without an end", {std::string(L, 'a')}, Outcome::TooLong},
      {"a byte short of the limit without an end", {std::string(L - 1, 'a')}, Outcome::Nothing},
  };
  for (const auto& c : cases) {
    // Each case runs plain and framed; framed, a 16 KiB head crosses sixteen 1024-byte frames, so
    // the head limit must hold across frame boundaries.
    for (const bool encrypted : {false, true}) {
      const std::string label = c.name + (encrypted ? " (frames)" : " (plain)");
      const PieceRun run = run_pieces(c.pieces, encrypted ? &secret_ : nullptr);
      switch (c.outcome) {
        case Outcome::Request:
          EXPECT_FALSE(run.error) << label << " " << run.error->debug_string();
          EXPECT_EQ(run.paths, std::vector<std::string>{"/x"}) << label;
          break;
        case Outcome::Nothing:
          EXPECT_FALSE(run.error) << label;
          EXPECT_TRUE(run.paths.empty()) << label;
          break;
        case Outcome::TooLong:
          ASSERT_TRUE(run.error) << label;
          EXPECT_EQ(run.error->kind(), Kind::HttpHeaderMaxLenError) << label;
          EXPECT_TRUE(run.paths.empty()) << label;
          EXPECT_TRUE(run.stays_refused) << label;
          // Refused by the read that brings the limit's worth of bytes, not
          // on the peer's next one.
          EXPECT_LT(run.delivered_before_error, L) << label;
          EXPECT_GE(run.delivered_at_error, L) << label;
          break;
      }
    }
  }
}

TEST_F(EncryptedCodecTest, AHeadAcrossThreeFrames) {
  // A read of many characteristics, as a controller cuts it.
  std::string target = "/characteristics?id=1000.11";
  // Each step adds 8 characters (",", four digits, ".11"), so the target ends 1950 to 1957
  // characters long and the head is padded to 2050 bytes.
  for (int aid = 1001; target.size() < 1950; ++aid) target += "," + std::to_string(aid) + ".11";
  const std::string head = head_of_length(2050, target);
  // Cuts after the first and second frame; the end of the head lies in
  // [2046, 2050), so the later cuts split it.
  const std::pair<std::size_t, std::size_t> cuts[] = {{683, 1366}, {1022, 2046}, {1023, 2047}, {1024, 2048}};
  for (const auto& [a, b] : cuts) {
    for (const bool one_read : {false, true}) {
      const std::string label = std::to_string(a) + "|" + std::to_string(b) + (one_read ? " in one read" : "");
      auto slot = std::make_shared<SessionSlot>();
      SharedSecretSession session;
      session.shared_secret = crypto::SecretArray<32>(std::span<const std::uint8_t, 32>(secret_));
      ASSERT_TRUE(slot->set(std::move(session)));
      HapCodec codec(slot);
      Controller controller{ByteView(secret_)};
      ByteBuffer rx;
      const std::string_view all = head;
      const std::string_view frames[] = {all.substr(0, a), all.substr(a, b - a), all.substr(b)};
      std::vector<tl::expected<std::optional<codec::http::HttpFrame>, HapCodecError>> results;
      for (const auto frame : frames) {
        rx.append(controller.frame(frame));
        // Decoding after every frame requires the first two calls to report nothing; in one read,
        // a single call must decrypt all three buffered frames.
        if (!one_read) results.push_back(codec.decode(rx));
      }
      if (one_read) results.push_back(codec.decode(rx));
      for (std::size_t i = 0; i + 1 < results.size(); ++i) {
        ASSERT_TRUE(results[i].has_value()) << label << " " << results[i].error().debug_string();
        EXPECT_FALSE(results[i]->has_value()) << label;
      }
      auto& last = results.back();
      ASSERT_TRUE(last.has_value()) << label << " " << last.error().debug_string();
      ASSERT_TRUE(last->has_value()) << label;
      EXPECT_EQ((*last)->header.path, target) << label;
      EXPECT_EQ((*last)->header.host, "bridge") << label;
      // One counter step per frame, whether the frames came in one read or three.
      EXPECT_EQ(codec.inbound_counter(), 3u) << label;
      EXPECT_TRUE(rx.empty()) << label;
      auto after = codec.decode(rx);
      ASSERT_TRUE(after.has_value()) << label;
      EXPECT_FALSE(after->has_value()) << label;
    }
  }
}

TEST_F(CodecTest, AFrameThatFollowsPairVerifyM3AtOnceIsReadOnceTheSessionStarts) {
  // The controller may send its first frame right behind M3: the plain
  // decoder looks at it for the end of a head before the slot is filled,
  // which must not shift the search of the decrypted bytes.
  std::array<std::uint8_t, 32> secret{};
  secret.fill(0x5c);
  Controller controller{ByteView(secret)};
  rx_.append(as_bytes(std::string_view("POST /pair-verify HTTP/1.1\r\nContent-Length: 3\r\n\r\nm3!")));
  rx_.append(controller.frame("GET /accessories HTTP/1.1\r\n\r\n"));
  auto m3 = codec_.decode(rx_);
  ASSERT_TRUE(m3 && *m3);
  EXPECT_EQ((*m3)->header.path, "/pair-verify");
  // The still-encrypted bytes, read as plain, must give an empty result rather than an error, or
  // the connection would fail before the session starts.
  auto early = codec_.decode(rx_);
  ASSERT_TRUE(early.has_value()) << early.error().debug_string();
  EXPECT_FALSE(early->has_value());

  SharedSecretSession session;
  session.shared_secret = crypto::SecretArray<32>(std::span<const std::uint8_t, 32>(secret));
  // Filling the slot stands in for pair-verify completing; the same codec must then decrypt the
  // frame already buffered.
  ASSERT_TRUE(slot_->set(std::move(session)));
  auto listing = codec_.decode(rx_);
  ASSERT_TRUE(listing.has_value()) << listing.error().debug_string();
  ASSERT_TRUE(listing->has_value());
  EXPECT_EQ((*listing)->header.path, "/accessories");
}

TEST_F(EncryptedCodecTest, RoundTripAndThePlainReplyAfterTheSessionStarts) {
  feed(controller_.frame("GET /accessories HTTP/1.1\r\n\r\n"));
  auto req = codec_.decode(rx_);
  ASSERT_TRUE(req && *req);
  EXPECT_EQ((*req)->header.path, "/accessories");
  // A single frame advances the inbound counter by one.
  EXPECT_EQ(codec_.inbound_counter(), 1u);

  // Replies before the one that opens the session stay plain although the
  // slot is filled (their requests came before the session); the opening
  // reply (the pair-verify M4) is plain too, and the switch follows it.
  Bytes tx;
  ASSERT_TRUE(codec_.encode(codec::http::response(codec::http::HttpStatusCode::Ok, bytes_of("\x06\x01\x02"), false), tx));
  // A readable status line proves this reply went out unencrypted.
  EXPECT_EQ(text_of(tx).substr(0, 17), "HTTP/1.1 200 OK\r\n");
  tx.clear();
  auto m4 = codec::http::response(codec::http::HttpStatusCode::Ok, bytes_of("\x06\x01\x04"), false);
  m4.mark_opens_session();
  ASSERT_TRUE(codec_.encode(std::move(m4), tx));
  EXPECT_EQ(text_of(tx).substr(0, 17), "HTTP/1.1 200 OK\r\n");
  // No reply has been encrypted yet, so the outbound counter is still at 0.
  EXPECT_EQ(codec_.outbound_counter(), 0u);

  tx.clear();
  ASSERT_TRUE(codec_.encode(codec::http::response(codec::http::HttpStatusCode::NoContent, {}, true), tx));
  EXPECT_EQ(controller_.open_all(tx),
            "HTTP/1.1 204 No Content\r\nContent-Type: application/hap+json\r\nContent-Length: 0\r\n\r\n");
  // The first encrypted reply used outbound nonce 0 and moved the counter to 1.
  EXPECT_EQ(codec_.outbound_counter(), 1u);
}

TEST_F(EncryptedCodecTest, FrameSplitAtEveryByte) {
  const Bytes frame = controller_.frame("GET /a HTTP/1.1\r\n\r\n");
  // Every byte short of the last tag byte leaves the frame incomplete, so decode must wait rather
  // than try to open it.
  for (std::size_t i = 0; i + 1 < frame.size(); ++i) {
    rx_.append(ByteView(frame.data() + i, 1));
    auto r = codec_.decode(rx_);
    ASSERT_TRUE(r.has_value()) << i;
    ASSERT_FALSE(r->has_value()) << i;
  }
  rx_.append(ByteView(&frame.back(), 1));
  auto r = codec_.decode(rx_);
  ASSERT_TRUE(r && *r);
  EXPECT_EQ((*r)->header.path, "/a");
}

TEST_F(EncryptedCodecTest, EveryBufferedFrameIsDecryptedAndEveryRequestYielded) {
  // One request across three frames, then one frame carrying two requests,
  // all arriving in one read.
  feed(controller_.frame("PUT /characteristics HTTP/1.1\r\n"));
  feed(controller_.frame("Content-Length: 4\r\n\r\n"));
  feed(controller_.frame("body"));
  feed(controller_.frame("GET /1 HTTP/1.1\r\n\r\nGET /2 HTTP/1.1\r\n\r\n"));
  std::vector<std::string> seen;
  for (;;) {
    auto r = codec_.decode(rx_);
    ASSERT_TRUE(r.has_value());
    if (!r->has_value()) break;
    seen.push_back((*r)->header.path + ":" + text_of((*r)->body));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"/characteristics:body", "/1:", "/2:"}));
  // Four frames were read, so four counter steps, and no bytes remain buffered.
  EXPECT_EQ(codec_.inbound_counter(), 4u);
  EXPECT_TRUE(rx_.empty());
}

TEST_F(EncryptedCodecTest, BodyInALaterFrameCompletesThePendingHead) {
  // The head declares 6 body bytes but this frame carries only "ab", so the request stays pending
  // across the frame boundary.
  feed(controller_.frame("POST /pairings HTTP/1.1\r\nContent-Length: 6\r\n\r\nab"));
  auto first = codec_.decode(rx_);
  ASSERT_TRUE(first.has_value());
  EXPECT_FALSE(first->has_value());
  feed(controller_.frame("cdef"));
  auto second = codec_.decode(rx_);
  ASSERT_TRUE(second && *second);
  EXPECT_EQ(text_of((*second)->body), "abcdef");
}

TEST_F(EncryptedCodecTest, TamperedTagEndsTheSession) {
  feed(controller_.frame("GET /a HTTP/1.1\r\n\r\n", /*tamper=*/true));
  auto r = codec_.decode(rx_);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), Kind::DecryptErr);
  // The codec counter is now 1 and so is the controller's next nonce. The refusal below therefore
  // comes from the session having failed, not from a counter mismatch.
  EXPECT_EQ(codec_.inbound_counter(), 1u);  // the failed frame used its counter
  // A valid frame afterwards is not accepted.
  feed(controller_.frame("GET /b HTTP/1.1\r\n\r\n"));
  auto again = codec_.decode(rx_);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().kind(), Kind::DecryptErr);
}

TEST_F(EncryptedCodecTest, TamperedLengthOrCiphertextIsRefused) {
  // Byte 0 is the length's low byte: 19 (0x13) becomes 18, which moves the ciphertext/tag boundary
  // and changes the associated data. Byte 5 lies inside the ciphertext. Both must fail
  // authentication.
  for (std::size_t flip : {std::size_t{0}, std::size_t{5}}) {
    auto slot = std::make_shared<SessionSlot>();
    SharedSecretSession s;
    s.shared_secret = crypto::SecretArray<32>(std::span<const std::uint8_t, 32>(secret_));
    ASSERT_TRUE(slot->set(std::move(s)));
    HapCodec codec(slot);
    Controller controller{ByteView(secret_)};
    Bytes frame = controller.frame("GET /a HTTP/1.1\r\n\r\n");
    frame[flip] ^= 0x01;
    frame.resize(frame.size() + 1);  // room for a lengthened frame
    ByteBuffer rx;
    rx.append(frame);
    auto r = codec.decode(rx);
    ASSERT_FALSE(r.has_value()) << flip;
    EXPECT_EQ(r.error().kind(), Kind::DecryptErr) << flip;
  }
}

TEST_F(EncryptedCodecTest, FrameLengthLimit) {
  const std::string head = "POST /x HTTP/1.1\r\nContent-Length: 1000\r\n\r\n";
  // The head is 42 bytes, so the frame holds the head and 982 of the 1000 body bytes: accepted,
  // but not yet a complete request.
  std::string plain = head + std::string(1024 - head.size(), 'z');
  ASSERT_EQ(plain.size(), 1024u);
  feed(controller_.frame(plain));
  auto ok = codec_.decode(rx_);
  // Only the absence of an error is checked; no request is expected yet.
  ASSERT_TRUE(ok.has_value());

  HapCodec other(slot_);
  ByteBuffer rx;
  // 0x0401 = 1025, one byte over the frame limit; the codec refuses on the length prefix alone,
  // before any ciphertext arrives.
  rx.append(Bytes{0x01, 0x04});  // n = 1025
  auto r = other.decode(rx);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), Kind::HttpHeaderMaxLenError);
}

TEST_F(EncryptedCodecTest, LongRepliesGoOutInFramesOfAtMost1024Bytes) {
  Bytes tx;
  // A default reply marked as opening the session goes out plain and switches every later reply to
  // frames.
  codec::http::HttpResponse m4;  // the plain reply that opens the session
  m4.mark_opens_session();
  ASSERT_TRUE(codec_.encode(std::move(m4), tx));
  tx.clear();
  for (std::size_t body : {0u, 1000u, 3000u, 70000u}) {
    auto reply = codec::http::response(codec::http::HttpStatusCode::Ok, Bytes(body, 'j'), true);
    Bytes plain;
    reply.serialize_into(plain);
    Bytes wire;
    ASSERT_TRUE(codec_.encode(reply, wire));
    std::vector<std::size_t> lengths;
    EXPECT_EQ(controller_.open_all(wire, &lengths), text_of(plain)) << body;
    for (std::size_t i = 0; i < lengths.size(); ++i) {
      // Every frame but the last carries 1024 bytes and the last the remainder, e.g. a serialized
      // reply of 3100 bytes goes out as three 1024-byte frames and one of 28.
      EXPECT_EQ(lengths[i], i + 1 < lengths.size() ? 1024u : plain.size() - 1024 * i) << body;
    }
    EXPECT_EQ(lengths.size(), (plain.size() + 1023) / 1024) << body;
  }
}

}  // namespace
}  // namespace qarno::hap::proto::tcp::framed
