// mDNS datagrams as any host on the link may send them. The message check
// must never crash, and whatever it lets through goes on, as in the daemon,
// into a fresh libmdnsd instance through the shim: one that asks for the
// names of the seeds (so answers are matched and reported) and publishes a
// host and a service under them (so conflicts are probed and questions
// answered), after which its output is drained. Each reported answer is
// copied as the daemon copies it, with its TXT data decoded. libmdnsd itself
// is not instrumented, but its allocations and string functions go through
// the sanitizer's, and a read far outside the message would fault.
//
// The sender's port follows the low bit of the message id (5353, or a
// one-shot querier's port), which the check ignores.

#include "qarno-core/src/mdns/dns_wire.hpp"
#include "qarno-core/src/mdns/mdnsd_shim.h"

#include <arpa/inet.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

using namespace qarno::core::mdns;

namespace {

struct Seen {
  std::size_t answers = 0;
  std::size_t txt_entries = 0;
  std::size_t conflicts = 0;
  std::size_t names = 0;
};

void on_answer(const qarno_mdns_answer* a, void* context) {
  auto* seen = static_cast<Seen*>(context);
  ++seen->answers;
  seen->names += lower_ascii(a->name).size();
  if (a->type == QARNO_MDNS_TYPE_TXT && a->rdata != nullptr) {
    const std::vector<std::uint8_t> rdata(a->rdata, a->rdata + a->rdlen);
    for (const auto& entry : decode_txt(rdata)) {
      if (entry.key.empty() || entry.key.find('=') != std::string::npos) std::abort();
      if (entry.key.size() + (entry.value ? entry.value->size() + 1 : 0) > 255) std::abort();
      ++seen->txt_entries;
    }
  }
  if ((a->type == QARNO_MDNS_TYPE_SRV || a->type == QARNO_MDNS_TYPE_PTR) && a->target != nullptr) {
    seen->names += std::strlen(a->target);
  }
}

void on_conflict(void*, void* context) { ++static_cast<Seen*>(context)->conflicts; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> message(data, size);
  if (!check_dns_message(message)) return 0;

  Seen seen;
  qarno_mdnsd* d = qarno_mdnsd_new(1400, &on_answer, &on_conflict, &seen);
  if (d == nullptr) std::abort();
  for (const char* name : {"_hap._tcp.local.", "Bridge._hap._tcp.local.", "qarno.local."}) {
    for (std::uint16_t type : {QARNO_MDNS_TYPE_A, QARNO_MDNS_TYPE_PTR, QARNO_MDNS_TYPE_TXT, QARNO_MDNS_TYPE_AAAA,
                               QARNO_MDNS_TYPE_SRV}) {
      qarno_mdnsd_query(d, name, type);
    }
  }
  int tag = 0;
  qarno_mdns_record* host = qarno_mdnsd_unique(d, "qarno.local.", QARNO_MDNS_TYPE_A, 120, &tag);
  qarno_mdnsd_set_ipv4(d, host, htonl(0x7F4D0001));
  qarno_mdns_record* srv = qarno_mdnsd_unique(d, "Hub._hap._tcp.local.", QARNO_MDNS_TYPE_SRV, 120, &tag);
  qarno_mdnsd_set_srv(d, srv, 51826, "qarno.local.");
  qarno_mdns_record* ptr = qarno_mdnsd_shared(d, "_hap._tcp.local.", QARNO_MDNS_TYPE_PTR, 4500);
  qarno_mdnsd_set_target(d, ptr, "Hub._hap._tcp.local.");
  const std::array<std::uint8_t, 5> txt = {4, 'c', '#', '=', '1'};
  qarno_mdns_record* text = qarno_mdnsd_unique(d, "Hub._hap._tcp.local.", QARNO_MDNS_TYPE_TXT, 4500, &tag);
  qarno_mdnsd_set_raw(d, text, txt.data(), txt.size());

  // Once before the message, so the records are probing, and once after.
  std::array<std::uint8_t, kMaxMdnsMessage> out{};
  auto drain = [&] {
    for (int i = 0; i < 64; ++i) {
      std::uint32_t to = 0;
      std::uint16_t to_port = 0;
      const int n = qarno_mdnsd_output(d, out.data(), out.size(), &to, &to_port);
      if (n == 0) break;
      if (n > 1400) std::abort();  // the daemon's frame
    }
  };
  drain();
  const std::uint16_t port = (size > 1 && (data[1] & 1)) ? 40000 : 5353;
  qarno_mdnsd_input(d, data, size, htonl(0x7F4D0002), htons(port));
  drain();
  qarno_mdnsd_free(d);
  return 0;
}
