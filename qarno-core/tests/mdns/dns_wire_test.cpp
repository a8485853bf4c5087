/*
 * Checks the mDNS wire helpers against hand-built messages. Builder writes big-endian fields,
 * labels, compression pointers and records with back-patched lengths, and sample_response uses it
 * to build a four-answer response. The tests spoil that response at recorded offsets and expect
 * check_dns_message to refuse it, or damage it at random and pass any survivor to libmdnsd through
 * the shim with queries active. Further tests pin the bytes of encode_query and encode_txt, how
 * decode_txt parses record data, and the limits that normalize_name applies.
 */
#include "qarno-core/src/mdns/dns_wire.hpp"
#include "qarno-core/src/mdns/mdnsd_shim.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <functional>
#include <random>

namespace qarno::core::mdns {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Appends fields to b in network order; here() is the offset the next byte will get, which later
// serves as a pointer target or an rdlength slot.
struct Builder {
  Bytes b;
  std::size_t here() const { return b.size(); }
  void u8(unsigned v) { b.push_back(static_cast<std::uint8_t>(v)); }
  void u16(unsigned v) {
    u8(v >> 8);
    u8(v & 0xFF);
  }
  void u32(std::uint32_t v) {
    u16(v >> 16);
    u16(v & 0xFFFF);
  }
  void label(std::string_view l) {
    u8(static_cast<unsigned>(l.size()));
    b.insert(b.end(), l.begin(), l.end());
  }
  // The top two bits mark a compression pointer, so the offset must fit in 14 bits; for example,
  // pointer(12) writes 0xC0 0x0C.
  void pointer(std::size_t to) { u16(0xC000u | static_cast<unsigned>(to)); }
  // Writes the fixed part of a record; returns the offset of rdlength.
  std::size_t record_head(unsigned type, unsigned klass, std::uint32_t ttl) {
    u16(type);
    u16(klass);
    u32(ttl);
    const std::size_t at = here();
    u16(0);
    return at;
  }
  void end_rdata(std::size_t rdlength_at) {
    // The length leaves out the two rdlength bytes: if rdlength sits at 40 and four bytes of data
    // follow, here() is 46 and len is 46 - 40 - 2 = 4.
    const std::size_t len = here() - rdlength_at - 2;
    b[rdlength_at] = static_cast<std::uint8_t>(len >> 8);
    b[rdlength_at + 1] = static_cast<std::uint8_t>(len & 0xFF);
  }
};

// A response as a responder sends it: PTR, SRV, TXT and A of one instance,
// names compressed against earlier ones. Offsets of interest are returned.
struct Sample {
  Bytes bytes;
  std::size_t srv_name_at = 0;
  std::size_t a_rdlength_at = 0;
  std::size_t srv_rdlength_at = 0;
};

Sample sample_response() {
  Builder m;
  // The header has id 0 and flags 0x8400 (response, authoritative), then counts of 0 questions, 4
  // answers and no other records.
  m.u16(0);
  m.u16(0x8400);
  m.u16(0);
  m.u16(4);
  m.u16(0);
  m.u16(0);
  // type_at is 12, just past the header, so the spoilers that write bytes 12 and 13 hit the length
  // and first character of "_hap".
  const std::size_t type_at = m.here();
  m.label("_hap");
  m.label("_tcp");
  const std::size_t local_at = m.here();
  m.label("local");
  m.u8(0);
  auto rd = m.record_head(12, 1, 4500);
  const std::size_t instance_at = m.here();
  m.label("Bridge");
  m.pointer(type_at);
  m.end_rdata(rd);
  Sample s;
  s.srv_name_at = m.here();
  m.pointer(instance_at);
  // 0x8001 is class IN with the mDNS cache-flush bit set; the SRV data is priority 0, weight 0,
  // the port, then the target.
  s.srv_rdlength_at = m.record_head(33, 0x8001, 120);
  m.u16(0);
  m.u16(0);
  m.u16(51826);
  const std::size_t host_at = m.here();
  m.label("qarno");
  m.pointer(local_at);
  m.end_rdata(s.srv_rdlength_at);
  m.pointer(instance_at);
  rd = m.record_head(16, 0x8001, 4500);
  m.label("c#=1");
  m.label("sf=1");
  m.end_rdata(rd);
  m.pointer(host_at);
  s.a_rdlength_at = m.record_head(1, 0x8001, 120);
  m.u32(0x7F4D0001);
  m.end_rdata(s.a_rdlength_at);
  s.bytes = std::move(m.b);
  return s;
}

TEST(CheckDnsMessage, AcceptsACompressedResponse) {
  const auto s = sample_response();
  auto ok = check_dns_message(s.bytes);
  EXPECT_TRUE(ok.has_value()) << ok.error();
}

struct BadCase {
  const char* what;
  std::function<void(Sample&)> spoil;
};

TEST(CheckDnsMessage, RefusesWhatCouldMisleadTheParser) {
  const std::vector<BadCase> cases = {
      {"shorter than a header", [](Sample& s) { s.bytes.resize(11); }},
      {"cut inside a record", [](Sample& s) { s.bytes.resize(s.bytes.size() - 2); }},
      {"pointer to itself", [](Sample& s) { s.bytes[s.srv_name_at + 1] = static_cast<std::uint8_t>(s.srv_name_at); }},
      {"pointer forward",
       [](Sample& s) { s.bytes[s.srv_name_at + 1] = static_cast<std::uint8_t>(s.srv_name_at + 4); }},
      {"reserved label type", [](Sample& s) { s.bytes[12] = 0x44; }},
      {"NUL inside a label", [](Sample& s) { s.bytes[13] = 0; }},
      {"A record of 5 bytes",
       [](Sample& s) {
         // The extra byte keeps the record ending exactly at the end of the message, so only the A
         // length is wrong.
         s.bytes[s.a_rdlength_at + 1] = 5;
         s.bytes.push_back(0);
       }},
      {"record data past the end", [](Sample& s) { s.bytes[s.a_rdlength_at + 1] = 40; }},
      {"SRV target overruns its record data", [](Sample& s) { s.bytes[s.srv_rdlength_at + 1] = 8; }},
      {"too many records", [](Sample& s) { s.bytes[6] = 1; }},
      {"more records announced than present", [](Sample& s) { s.bytes[7] = 5; }},
      {"name longer than 255 bytes",
       [](Sample& s) {
         // Four labels of 63 take 4 * 64 + 1 = 257 bytes, over the 255 limit.
         Builder q;
         q.b.assign(s.bytes.begin(), s.bytes.begin() + 12);
         q.b[5] = 1;  // one question
         q.b[7] = 0;  // no answers
         for (int i = 0; i < 4; ++i) q.label(std::string(63, 'x'));
         q.u8(0);
         q.u16(1);
         q.u16(1);
         s.bytes = q.b;
       }},
      {"longer than 9000 bytes", [](Sample& s) { s.bytes.resize(9001, 0); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case spoils a fresh sample, so the damage never accumulates across cases.
    auto s = sample_response();
    c.spoil(s);
    EXPECT_FALSE(check_dns_message(s.bytes).has_value());
  }
}

struct AnswerCount {
  int answers = 0;
};

// Random damage to a valid response: whatever passes the check must go
// through libmdnsd's parser and cache without crashing, with queries active
// so that answers are matched and reported.
TEST(CheckDnsMessage, DamagedMessagesThatPassAreSafeForLibmdnsd) {
  AnswerCount count;
  qarno_mdnsd* d = qarno_mdnsd_new(
      1400, [](const qarno_mdns_answer*, void* c) { ++static_cast<AnswerCount*>(c)->answers; },
      [](void*, void*) {}, &count);
  ASSERT_NE(d, nullptr);
  for (const char* name : {"_hap._tcp.local.", "Bridge._hap._tcp.local.", "qarno.local."}) {
    // These are types A, PTR, TXT, AAAA and SRV, so that any record in the sample can match a
    // query.
    for (std::uint16_t type : {1, 12, 16, 28, 33}) qarno_mdnsd_query(d, name, type);
  }
  const auto base = sample_response().bytes;
  // The intact response must yield answers; otherwise the random rounds below would reach no
  // answer matching.
  ASSERT_EQ(qarno_mdnsd_input(d, base.data(), base.size(), 0x0100007F, htons(5353)), 0);
  EXPECT_GT(count.answers, 0);

  // The fixed seed makes every run apply the same damage.
  std::mt19937 rng(20240611);
  int accepted = 0;
  for (int round = 0; round < 20000; ++round) {
    Bytes m = base;
    const int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits; ++e) {
      switch (rng() % 4) {
        case 0: m[rng() % m.size()] = static_cast<std::uint8_t>(rng()); break;
        case 1: m[rng() % m.size()] ^= static_cast<std::uint8_t>(1u << (rng() % 8)); break;
        // The new size is 12 + (0 .. size - 12), so the header always survives; size 100 gives 12
        // to 100.
        case 2: m.resize(12 + rng() % (m.size() - 11)); break;
        // The insert position is likewise in 12 .. size, so the header bytes never shift.
        case 3: m.insert(m.begin() + static_cast<long>(12 + rng() % (m.size() - 11)), static_cast<std::uint8_t>(rng())); break;
      }
    }
    if (!check_dns_message(m)) continue;
    ++accepted;
    qarno_mdnsd_input(d, m.data(), m.size(), 0x0100007F, htons(5353));
    std::uint8_t out[9000];
    std::uint32_t ip = 0;
    std::uint16_t port = 0;
    // Draining the output each round keeps packets queued by the daemon from piling up across
    // rounds.
    while (qarno_mdnsd_output(d, out, sizeof out, &ip, &port) != 0) {
    }
  }
  EXPECT_GT(accepted, 1000);  // the damage must not be so coarse that nothing is tried
  qarno_mdnsd_free(d);
}

TEST(EncodeQuery, OneQuestionOfClassIn) {
  const auto query = encode_query("gw.local.", 1);
  // The bytes are id and flags of zero, one question, the name as labels ending in 0, type 1 and
  // class 1.
  const Bytes want = {0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 2, 'g', 'w', 5, 'l', 'o', 'c', 'a', 'l', 0, 0, 1, 0, 1};
  EXPECT_EQ(query, want);
  EXPECT_TRUE(check_dns_message(query));
}

TEST(Txt, EncodesEntriesInKeyOrder) {
  auto empty = encode_txt({}, 1300);
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, Bytes{0});
  // Entries come out sorted by key, and an empty value still keeps its '='.
  auto two = encode_txt({{"sf", "1"}, {"c#", ""}}, 1300);
  ASSERT_TRUE(two);
  EXPECT_EQ(*two, (Bytes{3, 'c', '#', '=', 4, 's', 'f', '=', '1'}));
  auto full = encode_txt({{"k", std::string(253, 'v')}}, 1300);
  ASSERT_TRUE(full);
  // "k=" plus 253 bytes makes a 255-byte string, plus its length byte gives 256; one byte more no
  // longer fits a length byte.
  EXPECT_EQ(full->size(), 256u);
  EXPECT_FALSE(encode_txt({{"k", std::string(254, 'v')}}, 1300));
  EXPECT_FALSE(encode_txt({{"k\x01", "v"}}, 1300));
  EXPECT_FALSE(encode_txt({{"\xC3\xA9", "v"}}, 1300));
  // Two strings of 1 + 1 + 1 + 200 = 203 bytes each make 406 bytes, over the limit of 300.
  EXPECT_FALSE(encode_txt({{"a", std::string(200, 'v')}, {"b", std::string(200, 'v')}}, 300));
}

TEST(Txt, DecodesBareKeysAndSkipsJunk) {
  // The decoder skips the zero-length string and "=xy", which has an empty key. "flag" has no '=',
  // so it gets no value. The last length of 9 runs past the end, so only "c=" is read.
  const Bytes rdata = {4, 'a', '=', '1', '2', 0, 4, 'f', 'l', 'a', 'g', 3, '=', 'x', 'y', 2, 'b', '=', 9, 'c', '='};
  const std::vector<TxtProperty> want = {
      {"a", "12"}, {"flag", std::nullopt}, {"b", ""}, {"c", ""}};  // the last string is cut at the end
  EXPECT_EQ(decode_txt(rdata), want);
}

TEST(Names, NormalizeAddsTheRootAndChecksLabels) {
  EXPECT_EQ(normalize_name("qarno.local"), "qarno.local.");
  EXPECT_EQ(normalize_name("qarno.local."), "qarno.local.");
  // This view is given its length of 10 explicitly so that it keeps the NUL.
  for (std::string_view bad : std::initializer_list<std::string_view>{"", ".", "a..local.", ".local.", std::string_view("a\0b.local.", 10)}) {
    EXPECT_FALSE(normalize_name(bad)) << bad;
  }
  EXPECT_TRUE(normalize_name(std::string(63, 'x') + ".local."));
  EXPECT_FALSE(normalize_name(std::string(64, 'x') + ".local."));
  const std::string label63(63, 'x');
  // Four labels of 63 need 4 * 64 + 1 = 257 bytes on the wire.
  EXPECT_FALSE(normalize_name(label63 + "." + label63 + "." + label63 + "." + label63));
  // Three labels of 63 plus "local" take 3 * 64 + 6 + 1 = 199 bytes, within the limit.
  EXPECT_TRUE(normalize_name(label63 + "." + label63 + "." + label63 + ".local."));
}

}  // namespace
}  // namespace qarno::core::mdns
