// HTTP/2 request bodies against the hub under a hard limit of 1,024 open
// files: connections that earn their slot with a GET, then open 99 uploads
// each, feed them as far as flow control lets them and never end them (a
// GET every 15 s keeps each connection making progress). They must hold
// little of the hub's memory, their requests must be reset once the receive
// time-out has passed, and good requests must be answered meanwhile.

#include "tests/process/hub_api.hpp"
#include "tests/support/h2_frames.hpp"
#include "tests/support/raw_client.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace qarno::testing {
namespace {

namespace wire = qarno::testing::h2;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// How much the hub may grow while the uploads are held: far below what it
// held before request bodies had a budget (over 1 GiB for these ten
// connections), well above what they hold now (1 MiB and 64 KiB each).
// Under a sanitizer each byte costs more: ThreadSanitizer keeps shadow
// memory beside it, AddressSanitizer keeps freed memory in quarantine.
#if defined(__SANITIZE_THREAD__)
constexpr std::size_t kGrowthMib = 800;
#elif defined(__SANITIZE_ADDRESS__)
constexpr std::size_t kGrowthMib = 200;
#else
constexpr std::size_t kGrowthMib = 100;
#endif

// A figure of /proc/<pid>/status in KiB ("VmRSS", "VmHWM"); 0 when absent.
std::size_t status_kib(int pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (!line.starts_with(field + ":")) continue;
    std::istringstream value(line.substr(field.size() + 1));
    std::size_t kib = 0;
    value >> kib;
    return kib;
  }
  return 0;
}

// One held connection: its GETs, its uploads and what came back for them.
class Holder {
 public:
  static constexpr std::size_t kBody = 1 << 20;  // what each upload would send: the body limit

  explicit Holder(int port) : raw_(port) { raw_.send(wire::preface()); }

  void get() {
    raw_.send(wire::request(next_, "GET", "/api/qarno/areas"));
    gets_.push_back(next_);
    next_ += 2;
  }
  void open_uploads(int count) {
    std::string heads;
    for (int i = 0; i < count; ++i) {
      heads += wire::request_head(next_, "POST", "/api/qarno/areas");
      uploads_[next_] = 0;
      next_ += 2;
    }
    raw_.send(heads);
  }
  // Takes in what has come: settings (acknowledged), windows, answers and
  // resets.
  void poll() {
    raw_.read_ready();
    for (std::size_t n = windows_.take(raw_.received()); n > 0; --n) raw_.send(wire::settings_ack());
    std::size_t consumed = 0;
    for (const auto& f : wire::frames(std::string_view(raw_.received()).substr(seen_), &consumed)) {
      if (f.type == wire::kHeaders) answered_.insert(f.stream);
      if (f.type == wire::kRstStream) reset_[f.stream] = f.payload.size() == 4 ? static_cast<unsigned char>(f.payload[3]) : -1;
    }
    seen_ += consumed;
  }
  // Sends every upload as much as its windows allow, up to the body limit,
  // never ending one.
  void feed() {
    const std::string chunk(wire::kDefaultMaxFrame, 'p');
    std::string out;
    for (auto& [stream, sent] : uploads_) {
      if (reset_.contains(stream)) continue;
      for (std::size_t n; (n = std::min(windows_.room(stream), kBody - sent)) > 0;) {
        out += wire::data(stream, std::string_view(chunk).substr(0, n));
        windows_.sent(stream, n);
        sent += n;
      }
    }
    if (!out.empty()) raw_.send(out);
  }

  std::size_t uploads() const { return uploads_.size(); }
  // Uploads reset with CANCEL.
  std::size_t cancelled() const {
    std::size_t n = 0;
    for (const auto& [stream, sent] : uploads_) {
      auto it = reset_.find(stream);
      if (it != reset_.end() && it->second == static_cast<int>(wire::kCancel)) ++n;
    }
    return n;
  }
  std::size_t unanswered_gets() const {
    return static_cast<std::size_t>(std::count_if(gets_.begin(), gets_.end(),
                                                  [&](std::uint32_t id) { return !answered_.contains(id); }));
  }
  std::size_t bytes_sent() const {
    std::size_t n = 0;
    for (const auto& [stream, sent] : uploads_) n += sent;
    return n;
  }

 private:
  RawClient raw_;
  wire::SendWindows windows_;
  std::uint32_t next_ = 1;
  std::vector<std::uint32_t> gets_;
  std::map<std::uint32_t, std::size_t> uploads_;  // stream: bytes sent
  std::size_t seen_ = 0;                          // bytes of what came already taken in
  std::set<std::uint32_t> answered_;
  std::map<std::uint32_t, int> reset_;  // stream: its error code
};

TEST_F(HubApi, Http2UploadsThatNeverEndHoldLittleMemoryAndAreResetAfterTheReceiveTimeOut) {
  hub_.options().launcher = {"/usr/bin/prlimit", "--nofile=1024:1024", "--"};
  start_hub();
  ASSERT_EQ(call("GET", "/api/qarno/areas").status, 200u);
  const int pid = hub_.pid();
  const std::size_t before = status_kib(pid, "VmRSS");

  constexpr int kConnections = 10;
  std::vector<std::unique_ptr<Holder>> holders;
  for (int i = 0; i < kConnections; ++i) {
    holders.push_back(std::make_unique<Holder>(port_));
    holders.back()->get();  // earns the connection its slot
    holders.back()->open_uploads(99);
  }

  // Within the receive time-out (30 s) of the uploads' HEADERS and then five
  // seconds more, by which they must have been reset.
  const auto opened = Clock::now();
  auto next_get = opened + 15s;
  auto next_good = opened + 5s;
  std::size_t peak = before;
  int good = 0;
  while (Clock::now() - opened < 35s) {
    for (auto& h : holders) {
      h->poll();
      h->feed();
    }
    if (Clock::now() >= next_get) {
      for (auto& h : holders) h->get();
      next_get += 15s;
    }
    if (Clock::now() >= next_good) {
      const auto r = simple_request(port_, "GET", "/api/qarno/areas", "", "", 5s);
      EXPECT_EQ(r.status, 200u) << "a good request " << good << " while the uploads are held";
      ++good;
      next_good += 5s;
    }
    peak = std::max(peak, status_kib(pid, "VmRSS"));
    std::this_thread::sleep_for(2ms);  // pacing only: what is awaited is checked above
  }
  for (auto& h : holders) h->poll();

  std::size_t uploads = 0, cancelled = 0, unanswered = 0, sent = 0;
  for (const auto& h : holders) {
    uploads += h->uploads();
    cancelled += h->cancelled();
    unanswered += h->unanswered_gets();
    sent += h->bytes_sent();
  }
  const std::size_t grown_mib = (peak - before) / 1024;
  std::cout << "[ measure  ] " << kConnections << " connections, " << uploads << " uploads, " << sent / (1 << 20)
            << " MiB sent: hub RSS " << before / 1024 << " MiB before, at most " << peak / 1024 << " MiB while held (+"
            << grown_mib << " MiB), high-water mark " << status_kib(pid, "VmHWM") / 1024 << " MiB" << std::endl;
  EXPECT_LE(grown_mib, kGrowthMib);
  EXPECT_EQ(cancelled, uploads) << "every upload reset with CANCEL within 35 s";
  EXPECT_EQ(unanswered, 0u) << "GETs on the held connections";
  EXPECT_GE(good, 6);
  EXPECT_EQ(call("GET", "/api/qarno/areas").status, 200u) << "afterwards";
}

}  // namespace
}  // namespace qarno::testing
