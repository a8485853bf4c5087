/*
 * Runs mDNS over IPv4 on its own thread: one Link per usable interface owns a socket on port 5353,
 * a libmdnsd instance and that interface's published records, browses and hosts. Public calls
 * validate on the caller's thread and post work to the io_context, where each Link's run()
 * coroutine sends libmdnsd's output and its own repeated questions, then waits on the socket or a
 * timer. Received datagrams pass subnet, echo and structure checks before libmdnsd parses them;
 * its callbacks only queue answers, which process() turns into events. A periodic sweep drops
 * requests whose receivers are gone, and destruction ends every stream before joining.
 */
#include "qarno-core/src/mdns/libmdnsd_daemon.hpp"

#include "qarno-common/src/log.hpp"
#include "qarno-core/src/mdns/dns_wire.hpp"
#include "qarno-core/src/mdns/mdnsd_shim.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <set>
#include <system_error>
#include <thread>

namespace qarno::core::mdns {

namespace {

constexpr std::string_view kLogTarget = "qarno_core::mdns";

namespace asio = boost::asio;
namespace ip = boost::asio::ip;
using Clock = std::chrono::steady_clock;

// Outgoing messages stay below a 1500-byte Ethernet MTU.
constexpr int kFrame = 1400;
// RFC 6762, section 10: records naming a host 120 s, the others 75 minutes.
constexpr std::uint32_t kHostTtl = 120;
constexpr std::uint32_t kOtherTtl = 4500;
// The DNS-SD enumeration name; publish() adds one shared PTR from it to each newly published
// service type.
constexpr const char* kServicesName = "_services._dns-sd._udp.local.";
constexpr std::uint16_t kMdnsPort = 5353;
// A flood of datagrams yields to timers and other interfaces after this many.
constexpr std::size_t kMaxDatagramsPerWake = 64;
// Bounds one flush_output() call so that output libmdnsd keeps producing cannot hold the thread;
// the rest goes out on the next pass of run().
constexpr std::size_t kMaxSendsPerFlush = 256;
// Our own multicasts come back (IP_MULTICAST_LOOP must stay on so other
// responders on this host hear us); copies of what we sent this recently are
// ignored, so a stale announcement can never look like a conflicting one.
constexpr auto kEchoWindow = std::chrono::seconds(2);
// A dropped receiver's request is removed about this long after it is dropped.
constexpr auto kSweepInterval = std::chrono::seconds(1);

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

// Drops the IPv6 scope id so addresses from interfaces and from callers compare equal; IPv4 is
// returned unchanged.
ip::address plain(const ip::address& a) {
  if (a.is_v6()) return ip::address_v6(a.to_v6().to_bytes());
  return a;
}

// Shared by the daemon and every Link; key is the lower-case type that finds the Link's
// TypeBrowse, and remove_browse matches the request by pointer.
struct BrowseRequest {
  std::string type;
  std::string key;
  EventSender<ServiceEvent> sender;
};

// timer is set only when a timeout was given, and only on the daemon thread.
struct ResolveRequest {
  std::string host;
  std::string key;
  EventSender<HostnameResolutionEvent> sender;
  std::unique_ptr<asio::steady_timer> timer;
};

// A copy of one libmdnsd answer taken inside its callback, so nothing points into libmdnsd's
// memory afterwards; only the fields of its type are filled: address for A/AAAA, rdata for TXT,
// target and port for SRV/PTR.
struct Answer {
  std::string name;
  std::uint16_t type = 0;
  std::uint32_t ttl = 0;
  std::vector<std::uint8_t> rdata;
  ip::address address;
  std::string target;
  std::uint16_t port = 0;
};

// Given to libmdnsd as the opaque tag of a unique record and handed back by on_conflict, so its
// address must stay valid while that record can report.
struct ConflictTag {
  std::string name;
  std::uint16_t type = 0;
};

// One interface: its socket, its libmdnsd instance and what that instance
// publishes and asks. Every member is touched only on the daemon's thread.
class Link {
 public:
  // Touches no network; open() must succeed before run(), publish() or the request calls use md_
  // or the socket.
  Link(asio::io_context& io, InterfaceAddress iface, std::vector<ip::address> own_addresses)
      : iface_(std::move(iface)), own_addresses_(std::move(own_addresses)), socket_(io), timer_(io) {}
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;
  ~Link() { qarno_mdnsd_free(md_); }

  const std::string& name() const { return iface_.name; }
  const std::vector<ip::address>& own_addresses() const { return own_addresses_; }

  tl::expected<void, std::string> open();
  asio::awaitable<void> run();
  void stop();

  void publish(const ServiceInfo& info, const std::vector<ip::address>& addresses);
  void add_browse(const std::shared_ptr<BrowseRequest>& request);
  void remove_browse(const std::shared_ptr<BrowseRequest>& request);
  void add_resolver(const std::shared_ptr<ResolveRequest>& request);
  void remove_resolver(const std::shared_ptr<ResolveRequest>& request);

 private:
  // Handles of the records one registered instance owns on this link, plus what was last written
  // into them, so publish() rewrites a record only when its data changes.
  struct Published {
    qarno_mdns_record* ptr = nullptr;
    qarno_mdns_record* srv = nullptr;
    qarno_mdns_record* txt = nullptr;
    std::string srv_host;
    std::uint16_t srv_port = 0;
    bool srv_set = false;
    std::vector<std::uint8_t> txt_data;
    bool txt_set = false;
  };
  // What a browse has learned of one instance; it resolves once host and txt are known and the
  // host has an address, and last_resolved holds back repeats of an unchanged ServiceResolved.
  struct Instance {
    std::string fullname;
    std::optional<std::string> host;
    std::uint16_t port = 0;
    std::optional<std::vector<TxtProperty>> txt;
    std::optional<ResolvedService> last_resolved;
  };
  // Kept after its last subscriber leaves, so a later browse of the same type starts from the
  // instances already known.
  struct TypeBrowse {
    std::string type;
    std::vector<std::shared_ptr<BrowseRequest>> subscribers;
    std::map<std::string, Instance> instances;  // by lower-case full name
  };
  struct Host {
    std::string name;
    std::set<ip::address> addresses;
    std::vector<std::shared_ptr<ResolveRequest>> resolvers;
  };
  // left counts the sends still to make; ask() starts it at 3.
  struct Ask {
    Clock::time_point due;
    std::string name;
    std::uint16_t type = 0;
    int left = 0;
  };
  struct HostChange {
    std::set<ip::address> added;
    std::set<ip::address> removed;
  };
  // Fingerprint of one sent datagram for is_own_echo; at stays zero until the slot is first used.
  struct Sent {
    std::size_t hash = 0;
    std::size_t size = 0;
    Clock::time_point at{};
  };

  static void on_answer(const qarno_mdns_answer* a, void* context);
  static void on_conflict(void* tag, void* context);

  void flush_output();
  void receive_all();
  bool on_link(std::uint32_t source_be) const;
  bool is_own_echo(std::uint32_t source_be, std::uint16_t port_be, std::span<const std::uint8_t> data) const;
  // Cancelling the timer wakes run() at once, so it flushes what the caller queued and recomputes
  // its next wake.
  void kick() { timer_.cancel(); }

  void process();
  void handle(const Answer& a, std::map<std::string, HostChange>& host_changes,
              std::set<std::pair<std::string, std::string>>& touched);
  void maybe_resolved(const std::string& type_key, const std::string& instance_key);
  void emit(TypeBrowse& browse, const ServiceEvent& event);

  void ask(const std::string& name, std::uint16_t type);
  Clock::duration send_due_asks();
  void send(std::span<const std::uint8_t> message, std::uint32_t to_be, std::uint16_t port_be);
  Host& ensure_host(const std::string& name);
  ConflictTag* tag_for(const std::string& name, std::uint16_t type);

  InterfaceAddress iface_;
  std::vector<ip::address> own_addresses_;
  qarno_mdnsd* md_ = nullptr;
  ip::udp::socket socket_;
  asio::steady_timer timer_;
  bool stopping_ = false;

  // Filled by libmdnsd's callbacks, emptied by process() once the call that
  // made them has returned.
  std::vector<Answer> answers_;
  // Pointers into tags_, queued by on_conflict and logged by process().
  std::vector<ConflictTag*> conflicts_;
  // A deque keeps element addresses stable on push_back, and tags are never removed, so every
  // pointer handed out stays valid for the Link's life.
  std::deque<ConflictTag> tags_;  // stable addresses, handed to libmdnsd

  // Keyed by lower-cased fullname, so a re-registration differing only in case updates the same
  // records.
  std::map<std::string, Published> published_;  // by lower-case full name
  std::set<std::string> enumerated_types_;      // lower-case service types in _services._dns-sd
  // Per host, the address records this link publishes for it, shared by every instance on that
  // host.
  std::map<std::string, std::map<ip::address, qarno_mdns_record*>> host_records_;  // by lower-case host

  // What this link has ever asked: libmdnsd keeps every query (see
  // mdnsd_shim.h), and so the link keeps what the answers told it, whether
  // or not anybody still listens; a new listener starts from that and asks
  // the network again.
  std::set<std::pair<std::string, std::uint16_t>> queries_;  // (lower-case name, type)
  std::map<std::string, TypeBrowse> browses_;                // by lower-case service type
  std::map<std::string, Host> hosts_;                        // by lower-case host name
  std::vector<Ask> asks_;                                    // our own repeats of questions

  // Ring of the last 32 sends; an entry is overwritten by the 33rd send after it, even while still
  // inside kEchoWindow.
  std::array<Sent, 32> sent_{};
  std::size_t sent_next_ = 0;
  // Receive and send buffers reused for every datagram; a received datagram larger than in_ comes
  // back with MSG_TRUNC and is dropped.
  std::array<std::uint8_t, kMaxMdnsMessage> in_{};
  std::array<std::uint8_t, kMaxMdnsMessage> out_{};
};

// libmdnsd is created first with this Link as the callback context, then the socket is fully
// configured as a raw fd; until assign() succeeds each failure closes fd itself.
tl::expected<void, std::string> Link::open() {
  md_ = qarno_mdnsd_new(kFrame, &Link::on_answer, &Link::on_conflict, this);
  if (md_ == nullptr) return tl::unexpected(iface_.name + ": libmdnsd could not start");

  // Non-blocking, so the recvmsg and sendto calls on it return at once instead of stalling the
  // daemon thread.
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return tl::unexpected(iface_.name + ": socket: " + errno_text(errno));
  // errno is saved before close() can change it.
  auto fail = [&](const char* step) {
    const int err = errno;
    ::close(fd);
    return tl::unexpected(iface_.name + ": " + step + ": " + errno_text(err));
  };
  const int one = 1, zero = 0, ttl = 255;
  // Every Link binds the same port 5353 on INADDR_ANY; SO_REUSEADDR on each lets those binds share
  // it.
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) return fail("SO_REUSEADDR");
  // Binding to the device keeps unicast datagrams on the right instance when
  // several interfaces share the port; it needs CAP_NET_RAW, and without it
  // the membership below still keeps multicast apart.
  (void)::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, iface_.name.c_str(),
                     static_cast<socklen_t>(iface_.name.size()));
  sockaddr_in bind_to{};
  bind_to.sin_family = AF_INET;
  bind_to.sin_port = htons(kMdnsPort);
  bind_to.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&bind_to), sizeof bind_to) != 0) return fail("bind to port 5353");
  // Only groups joined on this socket, not every group any socket joined.
  if (::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_ALL, &zero, sizeof zero) != 0) return fail("IP_MULTICAST_ALL");
  ip_mreqn group{};
  group.imr_multiaddr.s_addr = htonl(0xE00000FBu);  // 224.0.0.251
  // Joins on this interface's IPv4 address and index; to_v4() throws for an IPv6 address, so
  // start() passes only IPv4 candidates.
  group.imr_address.s_addr = htonl(iface_.address.to_v4().to_uint());
  group.imr_ifindex = static_cast<int>(iface_.index);
  if (::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &group, sizeof group) != 0) return fail("join 224.0.0.251");
  ip_mreqn out_if{};
  out_if.imr_address = group.imr_address;
  out_if.imr_ifindex = group.imr_ifindex;
  // Multicast sends leave through this interface instead of the one the routing table would
  // choose.
  if (::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &out_if, sizeof out_if) != 0) return fail("IP_MULTICAST_IF");
  // 255, the TTL mDNS messages carry.
  if (::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) != 0) return fail("IP_MULTICAST_TTL");
  if (::setsockopt(fd, IPPROTO_IP, IP_TTL, &ttl, sizeof ttl) != 0) return fail("IP_TTL");
  if (::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &one, sizeof one) != 0) return fail("IP_MULTICAST_LOOP");

  boost::system::error_code ec;
  // From here on socket_ owns fd and closes it.
  socket_.assign(ip::udp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    return tl::unexpected(iface_.name + ": " + ec.message());
  }
  return {};
}

// Runs inside a libmdnsd call and only appends to answers_, so no event is sent and no browse
// state changes while libmdnsd is mid-call; other types, and SRV or PTR without a target, are
// dropped here.
void Link::on_answer(const qarno_mdns_answer* a, void* context) {
  auto* self = static_cast<Link*>(context);
  Answer copy;
  copy.name = a->name;
  copy.type = a->type;
  copy.ttl = a->ttl;
  switch (a->type) {
    // ipv4_be is in network order, hence ntohl before building the address.
    case QARNO_MDNS_TYPE_A: copy.address = ip::address_v4(ntohl(a->ipv4_be)); break;
    case QARNO_MDNS_TYPE_AAAA: {
      ip::address_v6::bytes_type bytes;
      std::memcpy(bytes.data(), a->ipv6, bytes.size());
      copy.address = ip::address_v6(bytes);
      break;
    }
    case QARNO_MDNS_TYPE_TXT:
      if (a->rdata != nullptr) copy.rdata.assign(a->rdata, a->rdata + a->rdlen);
      break;
    case QARNO_MDNS_TYPE_SRV:
    case QARNO_MDNS_TYPE_PTR:
      if (a->target == nullptr) return;
      copy.target = a->target;
      copy.port = a->srv_port;
      break;
    default: return;
  }
  self->answers_.push_back(std::move(copy));
}

// Only queues the tag; process() logs it after libmdnsd's call returns.
void Link::on_conflict(void* tag, void* context) {
  static_cast<Link*>(context)->conflicts_.push_back(static_cast<ConflictTag*>(tag));
}

// Each call adds a new tag, even for a name and type seen before, so every record publish() makes
// anew adds one to tags_.
ConflictTag* Link::tag_for(const std::string& name, std::uint16_t type) {
  tags_.push_back(ConflictTag{name, type});
  return &tags_.back();
}

// A second call does nothing; shutdown goodbyes are sent while the socket is still open, then the
// socket closes and the cancelled timer wakes run(), which sees stopping_ and ends.
void Link::stop() {
  if (stopping_) return;
  stopping_ = true;
  // Goodbye messages (TTL 0) for everything we published.
  qarno_mdnsd_shutdown(md_);
  flush_output();
  boost::system::error_code ec;
  socket_.close(ec);
  timer_.cancel();
}

// Each pass sends libmdnsd's output and due asks, then sleeps until the socket is readable or the
// earlier of libmdnsd's wish and the next ask, never below 10 ms. E.g. libmdnsd wanting 0 ms gives
// 10 ms; wanting 5000 ms with an ask due in 300 ms gives 300 ms, since 5000 is first clamped to
// 1000.
asio::awaitable<void> Link::run() {
  using namespace asio::experimental::awaitable_operators;
  while (!stopping_) {
    flush_output();
    const auto next_ask = send_due_asks();
    const long ms = std::clamp(qarno_mdnsd_sleep_ms(md_), 10L, 1000L);
    timer_.expires_after(std::min<Clock::duration>(std::chrono::milliseconds(ms),
                                                   std::max<Clock::duration>(next_ask, std::chrono::milliseconds(10))));
    // The || operator runs both waits and cancels the one that did not finish; woke's index tells
    // which finished.
    auto woke = co_await (socket_.async_wait(ip::udp::socket::wait_read, asio::as_tuple(asio::use_awaitable)) ||
                          timer_.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (stopping_) break;
    // A timer wake, including one caused by kick(), just goes round the loop.
    if (woke.index() != 0) continue;
    const auto [ec] = std::get<0>(woke);
    if (!ec) {
      receive_all();
    } else if (ec != asio::error::operation_aborted) {
      QLOG_WARN(kLogTarget, "mDNS socket on {} failed: {}", iface_.name, ec.message());
      timer_.expires_after(std::chrono::seconds(1));
      co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
    }
  }
}

bool Link::on_link(std::uint32_t source_be) const {
  const std::uint32_t source = ntohl(source_be);
  if ((source & 0xFFFF0000u) == 0xA9FE0000u) return true;  // 169.254.0.0/16 is on every link
  const unsigned prefix = std::min(iface_.prefix_length, 32u);
  if (prefix == 0) return true;
  // 32 is handled apart because shifting a 32-bit value by 32 is undefined.
  const std::uint32_t mask = prefix == 32 ? 0xFFFFFFFFu : ~(0xFFFFFFFFu >> prefix);
  return (source & mask) == (iface_.address.to_v4().to_uint() & mask);
}

// Only a datagram from this interface's own address and port 5353 can be an echo; it then has to
// match a send of the same size and hash made within kEchoWindow.
bool Link::is_own_echo(std::uint32_t source_be, std::uint16_t port_be, std::span<const std::uint8_t> data) const {
  if (ntohs(port_be) != kMdnsPort || ntohl(source_be) != iface_.address.to_v4().to_uint()) return false;
  const std::size_t hash =
      std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
  const auto now = Clock::now();
  return std::any_of(sent_.begin(), sent_.end(), [&](const Sent& s) {
    return s.size == data.size() && s.hash == hash && now - s.at < kEchoWindow;
  });
}

// Reads at most kMaxDatagramsPerWake datagrams without blocking, then returns so run() can serve
// timers and output; each datagram is parsed and processed before the next read, since in_ is
// reused.
void Link::receive_all() {
  const int fd = socket_.native_handle();
  for (std::size_t n = 0; n < kMaxDatagramsPerWake; ++n) {
    sockaddr_in from{};
    iovec iov{in_.data(), in_.size()};
    msghdr msg{};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    const ssize_t got = ::recvmsg(fd, &msg, MSG_DONTWAIT);
    if (got < 0) {
      // An interrupted read is retried but still counts toward the per-wake bound.
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK)
        QLOG_DEBUG(kLogTarget, "mDNS receive on {} failed: {}", iface_.name, errno_text(errno));
      return;
    }
    // Truncated datagrams and senders that are not IPv4 are dropped.
    if ((msg.msg_flags & MSG_TRUNC) != 0 || from.sin_family != AF_INET) continue;
    if (!on_link(from.sin_addr.s_addr)) continue;
    const std::span<const std::uint8_t> data(in_.data(), static_cast<std::size_t>(got));
    if (is_own_echo(from.sin_addr.s_addr, from.sin_port, data)) continue;
    if (auto ok = check_dns_message(data); !ok) {
      QLOG_DEBUG(kLogTarget, "mDNS message dropped on {}: {}", iface_.name, ok.error());
      continue;
    }
    // process() runs after each accepted input, so answers queued by the callbacks become events
    // before the next datagram is read.
    if (qarno_mdnsd_input(md_, data.data(), data.size(), from.sin_addr.s_addr, from.sin_port) != 0) continue;
    process();
  }
}

// 0 from libmdnsd means nothing is left; a negative length skips that message and still counts
// toward the bound.
void Link::flush_output() {
  for (std::size_t n = 0; n < kMaxSendsPerFlush; ++n) {
    std::uint32_t to_be = 0;
    std::uint16_t port_be = 0;
    const int len = qarno_mdnsd_output(md_, out_.data(), out_.size(), &to_be, &port_be);
    if (len == 0) break;
    if (len < 0) continue;
    send(std::span<const std::uint8_t>(out_.data(), static_cast<std::size_t>(len)), to_be, port_be);
  }
  // Cache expiry inside libmdnsd's output step reports through the callbacks.
  process();
}

// Only successful sends enter sent_, so is_own_echo matches only datagrams that actually left.
void Link::send(std::span<const std::uint8_t> message, std::uint32_t to_be, std::uint16_t port_be) {
  if (!socket_.is_open()) return;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = port_be;
  to.sin_addr.s_addr = to_be;
  if (::sendto(socket_.native_handle(), message.data(), message.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
               reinterpret_cast<const sockaddr*>(&to), sizeof to) < 0) {
    QLOG_DEBUG(kLogTarget, "mDNS send on {} failed: {}", iface_.name, errno_text(errno));
    return;
  }
  sent_[sent_next_] = Sent{
      std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(message.data()), message.size())),
      message.size(), Clock::now()};
  // Wraps round the ring, overwriting the oldest entry.
  sent_next_ = (sent_next_ + 1) % sent_.size();
}

// Sends the questions that are due; returns the time to the next one.
Clock::duration Link::send_due_asks() {
  // Each ask goes out at once and then 1 s and 2 s later, i.e. at 0, 1 and 3 s: left 3 sets the
  // next send 1 s ahead, left 2 sets 2 s, and after the send at left 1 the ask is erased. With no
  // asks left the result is an hour, which run() caps at 1 s.
  const auto now = Clock::now();
  Clock::duration next = std::chrono::hours(1);
  for (auto it = asks_.begin(); it != asks_.end();) {
    if (it->due <= now) {
      const auto message = encode_query(it->name, it->type);
      send(message, htonl(0xE00000FBu), htons(kMdnsPort));
      // The same spacing as libmdnsd's own first questions: 0, 1 and 3 s.
      it->due = now + std::chrono::seconds(it->left == 3 ? 1 : 2);
      if (--it->left == 0) {
        it = asks_.erase(it);
        continue;
      }
    }
    next = std::min<Clock::duration>(next, it->due - now);
    ++it;
  }
  return next;
}

// The first question for a (name, type) goes to libmdnsd, which asks on its own schedule and keeps
// caching answers; a later question for it is sent by this Link through asks_, at most one pending
// per pair.
void Link::ask(const std::string& name, std::uint16_t type) {
  if (queries_.emplace(lower_ascii(name), type).second) {
    qarno_mdnsd_query(md_, name.c_str(), type);
    return;
  }
  // libmdnsd asked its three times long ago and will not again.
  const std::string key = lower_ascii(name);
  for (const auto& a : asks_) {
    if (a.type == type && lower_ascii(a.name) == key) return;
  }
  asks_.push_back(Ask{Clock::now(), name, type, 3});
  kick();
}

// Keeps the first spelling of the name for events; it asks for A and AAAA on every call, and ask()
// decides whether that reaches the network.
Link::Host& Link::ensure_host(const std::string& name) {
  auto [it, inserted] = hosts_.try_emplace(lower_ascii(name));
  if (inserted) it->second.name = name;
  ask(name, QARNO_MDNS_TYPE_A);
  ask(name, QARNO_MDNS_TYPE_AAAA);
  return it->second;
}

void Link::emit(TypeBrowse& browse, const ServiceEvent& event) {
  for (const auto& request : browse.subscribers) request->sender.send(event);
}

// Drains the callback queues in rounds, because handle() may call ask(), and a new libmdnsd query
// can report cached answers at once and refill answers_. Each round applies the answers, sends
// host address changes to resolvers, re-checks every touched instance and logs conflicts.
void Link::process() {
  // Handling an answer may start queries whose cached answers arrive at once;
  // the bound only guards against a pathological cycle.
  for (int round = 0; round < 16 && (!answers_.empty() || !conflicts_.empty()); ++round) {
    std::vector<Answer> batch;
    // Swapped out so answers queued while handling this batch land in a fresh answers_ for the
    // next round.
    batch.swap(answers_);
    std::map<std::string, HostChange> host_changes;
    std::set<std::pair<std::string, std::string>> touched;
    for (const auto& a : batch) handle(a, host_changes, touched);

    for (auto& [host_key, change] : host_changes) {
      auto host = hosts_.find(host_key);
      if (host == hosts_.end()) continue;
      for (const auto& r : host->second.resolvers) {
        if (!change.added.empty())
          r->sender.send(HostnameAddressesFound{r->host, {change.added.begin(), change.added.end()}});
        if (!change.removed.empty())
          r->sender.send(HostnameAddressesRemoved{r->host, {change.removed.begin(), change.removed.end()}});
      }
      for (auto& [type_key, browse] : browses_) {
        for (auto& [instance_key, instance] : browse.instances) {
          // An address change touches every instance, in any browse, whose SRV target is that
          // host.
          if (instance.host && lower_ascii(*instance.host) == host_key) touched.emplace(type_key, instance_key);
        }
      }
    }
    // touched is a set, so an instance is checked once per round however many answers named it.
    for (const auto& [type_key, instance_key] : touched) maybe_resolved(type_key, instance_key);

    std::vector<ConflictTag*> conflicts;
    conflicts.swap(conflicts_);
    for (const ConflictTag* tag : conflicts) {
      QLOG_ERROR(kLogTarget, "mDNS name conflict on {}: another host answers for {} (type {}); record withdrawn",
                 iface_.name, tag->name, tag->type);
    }
  }
}

// Applies one answer to this link's state, collecting address changes per host and the instances
// whose resolution may have changed, without emitting resolution events itself.
void Link::handle(const Answer& a, std::map<std::string, HostChange>& host_changes,
                  std::set<std::pair<std::string, std::string>>& touched) {
  const std::string key = lower_ascii(a.name);
  switch (a.type) {
    case QARNO_MDNS_TYPE_PTR: {
      auto browse = browses_.find(key);
      if (browse == browses_.end() || a.target.empty()) return;
      const std::string instance_key = lower_ascii(a.target);
      auto& instances = browse->second.instances;
      auto found = instances.find(instance_key);
      // A live PTR for an unknown instance announces it and asks for its SRV and TXT; a repeated
      // PTR for a known one changes nothing, and TTL 0 is a goodbye that removes it.
      if (a.ttl > 0 && found == instances.end()) {
        instances.emplace(instance_key, Instance{a.target, std::nullopt, 0, std::nullopt, std::nullopt});
        emit(browse->second, ServiceFound{browse->second.type, a.target});
        ask(a.target, QARNO_MDNS_TYPE_SRV);
        ask(a.target, QARNO_MDNS_TYPE_TXT);
      } else if (a.ttl == 0 && found != instances.end()) {
        emit(browse->second, ServiceRemoved{browse->second.type, found->second.fullname});
        instances.erase(found);
      }
      return;
    }
    case QARNO_MDNS_TYPE_SRV:
    case QARNO_MDNS_TYPE_TXT: {
      // A withdrawn SRV or TXT record is followed by its replacement or by the
      // PTR goodbye; either way the last known data stands until then.
      if (a.ttl == 0) return;
      // Every browse that holds an instance of this name is updated.
      for (auto& [type_key, browse] : browses_) {
        auto found = browse.instances.find(key);
        if (found == browse.instances.end()) continue;
        Instance& instance = found->second;
        if (a.type == QARNO_MDNS_TYPE_TXT) {
          instance.txt = decode_txt(a.rdata);
        } else if (!a.target.empty()) {
          // A changed SRV target switches the instance's host and starts asking for that host's
          // addresses; the old Host entry stays.
          if (!instance.host || lower_ascii(*instance.host) != lower_ascii(a.target)) {
            instance.host = a.target;
            ensure_host(a.target);
          }
          instance.port = a.port;
        }
        touched.emplace(type_key, key);
      }
      return;
    }
    case QARNO_MDNS_TYPE_A:
    case QARNO_MDNS_TYPE_AAAA: {
      auto host = hosts_.find(key);
      // Addresses are tracked only for hosts created through ensure_host.
      if (host == hosts_.end()) return;
      if (a.ttl > 0) {
        // Only real changes are recorded, so a repeated announcement of a known address gives no
        // event.
        if (host->second.addresses.insert(a.address).second) host_changes[key].added.insert(a.address);
      } else if (host->second.addresses.erase(a.address) > 0) {
        host_changes[key].removed.insert(a.address);
      }
      return;
    }
    default: return;
  }
}

// Builds the full ResolvedService and emits it only when it differs from the last one sent, e.g. a
// TXT refresh with identical content stays silent; the addresses come from a std::set, so they are
// sorted and unique.
void Link::maybe_resolved(const std::string& type_key, const std::string& instance_key) {
  auto browse = browses_.find(type_key);
  if (browse == browses_.end()) return;
  auto found = browse->second.instances.find(instance_key);
  if (found == browse->second.instances.end()) return;
  Instance& instance = found->second;
  if (!instance.host || !instance.txt) return;
  auto host = hosts_.find(lower_ascii(*instance.host));
  if (host == hosts_.end() || host->second.addresses.empty()) return;
  ResolvedService service{browse->second.type,
                          instance.fullname,
                          *instance.host,
                          instance.port,
                          {host->second.addresses.begin(), host->second.addresses.end()},
                          *instance.txt};
  if (instance.last_resolved == service) return;
  instance.last_resolved = service;
  emit(browse->second, ServiceResolved{std::move(service)});
}

// Per registration it makes or updates the enumeration PTR once per type, the instance PTR, SRV,
// TXT, and one A or AAAA per address on the host. Calling again with the same data rewrites
// nothing, changed SRV or TXT data is set again, and a record libmdnsd no longer holds alive is
// created anew.
void Link::publish(const ServiceInfo& info, const std::vector<ip::address>& addresses) {
  if (stopping_) return;
  const std::string type_key = lower_ascii(info.service_type);
  // The type is marked enumerated only once its record exists, so a failed creation is tried again
  // on the next publish.
  if (!enumerated_types_.contains(type_key)) {
    if (auto* r = qarno_mdnsd_shared(md_, kServicesName, QARNO_MDNS_TYPE_PTR, kOtherTtl)) {
      qarno_mdnsd_set_target(md_, r, info.service_type.c_str());
      enumerated_types_.insert(type_key);
    }
  }
  Published& p = published_[lower_ascii(info.fullname)];
  if (p.ptr == nullptr) {
    p.ptr = qarno_mdnsd_shared(md_, info.service_type.c_str(), QARNO_MDNS_TYPE_PTR, kOtherTtl);
    if (p.ptr != nullptr) qarno_mdnsd_set_target(md_, p.ptr, info.fullname.c_str());
  }
  // A record lost to a conflict is made anew: the caller registering again
  // is the one way to claim the name back.
  if (!qarno_mdnsd_record_alive(p.srv)) {
    p.srv = qarno_mdnsd_unique(md_, info.fullname.c_str(), QARNO_MDNS_TYPE_SRV, kHostTtl,
                               tag_for(info.fullname, QARNO_MDNS_TYPE_SRV));
    p.srv_set = false;
  }
  if (p.srv != nullptr && (!p.srv_set || p.srv_host != info.host || p.srv_port != info.port)) {
    qarno_mdnsd_set_srv(md_, p.srv, info.port, info.host.c_str());
    p.srv_host = info.host;
    p.srv_port = info.port;
    p.srv_set = true;
  }
  if (!qarno_mdnsd_record_alive(p.txt)) {
    p.txt = qarno_mdnsd_unique(md_, info.fullname.c_str(), QARNO_MDNS_TYPE_TXT, kOtherTtl,
                               tag_for(info.fullname, QARNO_MDNS_TYPE_TXT));
    p.txt_set = false;
  }
  if (p.txt != nullptr && (!p.txt_set || p.txt_data != info.txt)) {
    qarno_mdnsd_set_raw(md_, p.txt, info.txt.data(), static_cast<std::uint16_t>(info.txt.size()));
    p.txt_data = info.txt;
    p.txt_set = true;
  }
  // Address records belong to the host name and serve every instance on it.
  auto& records = host_records_[lower_ascii(info.host)];
  for (const auto& address : addresses) {
    auto it = records.find(address);
    // An address whose record exists and is alive is left alone.
    if (it != records.end() && qarno_mdnsd_record_alive(it->second)) continue;
    const std::uint16_t type = address.is_v4() ? QARNO_MDNS_TYPE_A : QARNO_MDNS_TYPE_AAAA;
    auto* r = qarno_mdnsd_unique(md_, info.host.c_str(), type, kHostTtl, tag_for(info.host, type));
    if (r == nullptr) continue;
    if (address.is_v4()) {
      qarno_mdnsd_set_ipv4(md_, r, htonl(address.to_v4().to_uint()));
    } else {
      const auto bytes = address.to_v6().to_bytes();
      qarno_mdnsd_set_ipv6(md_, r, bytes.data());
    }
    records[address] = r;
  }
  QLOG_DEBUG(kLogTarget, "mDNS publishes {} on {} ({} addresses)", info.fullname, iface_.name, addresses.size());
  // process() handles anything libmdnsd reported during these calls, and kick() sends the new
  // records without waiting out the current sleep.
  process();
  kick();
}

// A new subscriber first gets what this link already knows, a ServiceFound per instance and its
// last ServiceResolved, then is added and the type is asked again.
void Link::add_browse(const std::shared_ptr<BrowseRequest>& request) {
  if (stopping_) return;
  auto [it, inserted] = browses_.try_emplace(request->key);
  TypeBrowse& browse = it->second;
  if (inserted) browse.type = request->type;
  for (const auto& [key, instance] : browse.instances) {
    request->sender.send(ServiceFound{browse.type, instance.fullname});
    if (instance.last_resolved) request->sender.send(ServiceResolved{*instance.last_resolved});
  }
  browse.subscribers.push_back(request);
  // The first browse of a type starts libmdnsd's query; later ones go through asks_, so the
  // network is asked again.
  ask(request->type, QARNO_MDNS_TYPE_PTR);
  process();
  kick();
}

// Removes only this subscriber; the TypeBrowse and its instances stay.
void Link::remove_browse(const std::shared_ptr<BrowseRequest>& request) {
  auto it = browses_.find(request->key);
  if (it == browses_.end()) return;
  auto& subscribers = it->second.subscribers;
  subscribers.erase(std::remove(subscribers.begin(), subscribers.end(), request), subscribers.end());
}

void Link::add_resolver(const std::shared_ptr<ResolveRequest>& request) {
  if (stopping_) return;
  Host& host = ensure_host(request->host);
  host.resolvers.push_back(request);
  // Addresses already known are sent at once rather than waiting for the next answer.
  if (!host.addresses.empty())
    request->sender.send(HostnameAddressesFound{request->host, {host.addresses.begin(), host.addresses.end()}});
  process();
  kick();
}

// Looked up by the request's lower-case key, the same key ensure_host used to file the Host.
void Link::remove_resolver(const std::shared_ptr<ResolveRequest>& request) {
  auto it = hosts_.find(request->key);
  if (it == hosts_.end()) return;
  auto& resolvers = it->second.resolvers;
  resolvers.erase(std::remove(resolvers.begin(), resolvers.end(), request), resolvers.end());
}

// The daemon: owns the thread, the io_context the links run on and the
// browse and resolve requests. Public calls check their arguments on the
// caller's thread and post the rest to the daemon's thread.
class LibmdnsdDaemon final : public MdnsDaemon {
 public:
  // The work guard keeps io_.run() from returning while no handler is queued; the destructor's
  // posted stop resets it.
  explicit LibmdnsdDaemon(InterfaceLister lister)
      : work_(asio::make_work_guard(io_)), sweep_timer_(io_), lister_(std::move(lister)) {}
  LibmdnsdDaemon(const LibmdnsdDaemon&) = delete;
  LibmdnsdDaemon& operator=(const LibmdnsdDaemon&) = delete;

  // Posts the shutdown onto the daemon thread, where all Link and request state lives, then joins.
  // There stopping_ makes pending timer handlers return, every Link sends its goodbyes, and each
  // stream gets its Stopped event and is closed; once the work guard is reset, io_.run() returns
  // when the remaining handlers finish.
  ~LibmdnsdDaemon() override {
    if (!thread_.joinable()) return;
    asio::post(io_, [this] {
      stopping_ = true;
      for (auto& link : links_) link->stop();
      sweep_timer_.cancel();
      for (auto& r : resolves_) {
        if (r->timer) r->timer->cancel();
        r->sender.send(HostnameSearchStopped{r->host});
        r->sender.close();
      }
      for (auto& b : browses_) {
        b->sender.send(ServiceSearchStopped{b->type});
        b->sender.close();
      }
      work_.reset();
    });
    thread_.join();
  }

  // Opens one Link per interface name whose entry is up, multicast-capable, not loopback and IPv4;
  // the first such entry of a name supplies the address. It fails only when every candidate
  // failed, and no candidate at all leaves the daemon silent. The loops and the sweep are queued
  // before the thread exists and start running with it.
  tl::expected<void, std::string> start() {
    auto interfaces = lister_();
    if (!interfaces) return tl::unexpected("cannot read the network interfaces: " + interfaces.error());
    std::vector<std::string> failures;
    std::set<std::string> seen;
    for (const auto& candidate : *interfaces) {
      if (!candidate.is_up || !candidate.is_multicast || candidate.is_loopback || !candidate.address.is_v4()) continue;
      if (!seen.insert(candidate.name).second) continue;
      // The Link gets every address of that interface, both families, which register_service falls
      // back on.
      auto link = std::make_unique<Link>(io_, candidate, addresses_of(*interfaces, candidate.name));
      if (auto opened = link->open(); !opened) {
        QLOG_WARN(kLogTarget, "mDNS cannot use {}: {}", candidate.name, opened.error());
        failures.push_back(opened.error());
        continue;
      }
      QLOG_INFO(kLogTarget, "mDNS on {} ({})", candidate.name, candidate.address.to_string());
      links_.push_back(std::move(link));
    }
    if (links_.empty() && !failures.empty()) {
      std::string text = "no interface could be opened";
      for (const auto& f : failures) text += "; " + f;
      return tl::unexpected(text);
    }
    if (links_.empty()) QLOG_WARN(kLogTarget, "mDNS found no multicast-capable IPv4 interface; it will stay silent");

    for (auto& link : links_) {
      // A Link loop that ends by exception is logged; the other Links keep running.
      asio::co_spawn(io_, link->run(), [name = link->name()](std::exception_ptr e) {
        if (!e) return;
        try {
          std::rethrow_exception(e);
        } catch (const std::exception& ex) {
          QLOG_ERROR(kLogTarget, "mDNS loop on {} ended: {}", name, ex.what());
        }
      });
    }
    arm_sweep();
    try {
      thread_ = std::thread([this] { run_thread(); });
    } catch (const std::system_error& e) {
      return tl::unexpected(std::string("cannot start the mDNS thread: ") + e.what());
    }
    return {};
  }

  tl::expected<void, std::string> register_service(ServiceInfo info) override {
    // Each interface announces the addresses it holds (RFC 6762, section
    // 6.2); the list is read again now, as the registration's own list was.
    std::vector<std::vector<ip::address>> per_link;
    auto interfaces = lister_();
    for (const auto& link : links_) {
      const auto& held = interfaces ? addresses_of(*interfaces, link->name()) : link->own_addresses();
      std::vector<ip::address> chosen;
      for (const auto& a : info.addresses) {
        // plain() on both sides lets a caller's scoped IPv6 address match the interface's.
        if (std::find(held.begin(), held.end(), plain(a)) != held.end()) chosen.push_back(plain(a));
      }
      per_link.push_back(std::move(chosen));
    }
    // per_link[i] lines up with links_[i] because both follow links_'s order.
    asio::post(io_, [this, info = std::move(info), per_link = std::move(per_link)] {
      for (std::size_t i = 0; i < links_.size(); ++i) links_[i]->publish(info, per_link[i]);
    });
    return {};
  }

  // The type is checked and ServiceSearchStarted queued before returning, so it is the first event
  // even before the daemon thread takes the request.
  tl::expected<EventReceiver<ServiceEvent>, std::string> browse(std::string_view service_type) override {
    auto type = normalize_service_type(service_type);
    if (!type) return tl::unexpected(type.error());
    auto channel = make_event_channel<ServiceEvent>(kReceiverCapacity);
    auto request = std::make_shared<BrowseRequest>(BrowseRequest{*type, lower_ascii(*type), channel.sender});
    channel.sender.send(ServiceSearchStarted{*type});
    asio::post(io_, [this, request] {
      browses_.push_back(request);
      for (auto& link : links_) link->add_browse(request);
    });
    return std::move(channel.receiver);
  }

  tl::expected<EventReceiver<HostnameResolutionEvent>, std::string> resolve_hostname(
      std::string_view host, std::optional<std::uint64_t> timeout_ms) override {
    auto name = normalize_local_host(host);
    if (!name) return tl::unexpected(name.error());
    auto channel = make_event_channel<HostnameResolutionEvent>(kReceiverCapacity);
    auto request =
        std::make_shared<ResolveRequest>(ResolveRequest{*name, lower_ascii(*name), channel.sender, nullptr});
    // HostnameSearchStarted is queued here, ahead of any address the Links send once the post
    // runs.
    channel.sender.send(HostnameSearchStarted{*name});
    asio::post(io_, [this, request, timeout_ms] {
      resolves_.push_back(request);
      for (auto& link : links_) link->add_resolver(request);
      if (!timeout_ms) return;
      request->timer = std::make_unique<asio::steady_timer>(io_);
      // Clamped so that the deadline cannot overflow the clock.
      request->timer->expires_after(std::chrono::milliseconds(std::min<std::uint64_t>(*timeout_ms, 1ull << 40)));
      // The weak pointer lets a request removed earlier be freed without waiting for its timer;
      // during shutdown stopping_ skips the timeout, and the destructor sends
      // HostnameSearchStopped instead.
      request->timer->async_wait([this, weak = std::weak_ptr<ResolveRequest>(request)](boost::system::error_code ec) {
        auto r = weak.lock();
        if (ec || !r || stopping_) return;
        r->sender.send(HostnameSearchTimeout{r->host});
        r->sender.close();
        remove_resolve(r);
      });
    });
    return std::move(channel.receiver);
  }

 private:
  static std::vector<ip::address> addresses_of(const std::vector<InterfaceAddress>& interfaces,
                                               const std::string& name) {
    // Collects every address, both families, that the list gives for this interface name, with
    // scope ids dropped.
    std::vector<ip::address> out;
    for (const auto& entry : interfaces) {
      if (entry.name == name) out.push_back(plain(entry.address));
    }
    return out;
  }

  // An exception that escapes a handler is logged and io_.run() resumes; it returns for good only
  // when run() ends normally, after the work guard is reset.
  void run_thread() {
    for (;;) {
      try {
        io_.run();
        return;
      } catch (const std::exception& e) {
        QLOG_ERROR(kLogTarget, "mDNS thread caught: {}", e.what());
      }
    }
  }

  // Re-arms itself after each sweep until the timer is cancelled or the daemon is stopping.
  void arm_sweep() {
    sweep_timer_.expires_after(kSweepInterval);
    sweep_timer_.async_wait([this](boost::system::error_code ec) {
      if (ec || stopping_) return;
      sweep();
      arm_sweep();
    });
  }

  // Ends the browses and resolutions whose receivers were dropped.
  void sweep() {
    for (auto it = browses_.begin(); it != browses_.end();) {
      if ((*it)->sender.receiver_alive()) {
        ++it;
        continue;
      }
      for (auto& link : links_) link->remove_browse(*it);
      it = browses_.erase(it);
    }
    // Collected first because remove_resolve erases from resolves_, which would break iteration
    // over it.
    std::vector<std::shared_ptr<ResolveRequest>> gone;
    for (const auto& r : resolves_) {
      if (!r->sender.receiver_alive()) gone.push_back(r);
    }
    for (const auto& r : gone) remove_resolve(r);
  }

  // Cancels the timer and detaches the request from every Link; a request already removed, e.g. by
  // its timeout before a sweep, is ignored.
  void remove_resolve(const std::shared_ptr<ResolveRequest>& request) {
    auto it = std::find(resolves_.begin(), resolves_.end(), request);
    if (it == resolves_.end()) return;
    if (request->timer) request->timer->cancel();
    for (auto& link : links_) link->remove_resolver(request);
    resolves_.erase(it);
  }

  asio::io_context io_;  // declared first: destroyed after everything that runs on it
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  asio::steady_timer sweep_timer_;
  InterfaceLister lister_;
  std::vector<std::unique_ptr<Link>> links_;  // fixed once start() returns
  // Daemon thread only:
  bool stopping_ = false;
  std::vector<std::shared_ptr<BrowseRequest>> browses_;
  std::vector<std::shared_ptr<ResolveRequest>> resolves_;
  std::thread thread_;
};

}  // namespace

// On failure the daemon is destroyed before returning; its destructor does nothing unless the
// thread was started.
tl::expected<std::shared_ptr<MdnsDaemon>, std::string> start_libmdnsd_daemon(InterfaceLister lister) {
  auto daemon = std::make_shared<LibmdnsdDaemon>(std::move(lister));
  if (auto started = daemon->start(); !started) return tl::unexpected(started.error());
  return daemon;
}

}  // namespace qarno::core::mdns
