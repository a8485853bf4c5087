// HTTP/2 request bodies against the hub. Under a hard limit of 1,024 open
// files: connections that earn their slot with a GET, then open 99 uploads
// each, feed them as far as flow control lets them and never end them (a
// GET every 15 s keeps each connection making progress). They must hold
// little of the hub's memory, the upload that stopped with its window open
// must be reset once the receive time-out has passed (the ones queued behind
// it are not late for waiting), and good requests must be answered
// meanwhile. A client that opens uploads and sends nothing has them all
// cancelled and its connection closed. Connections whose downloads are
// never read hold little of its memory either. And real clients (nghttp,
// h2load, Node's http2 module) and raw frames whose uploads are answered
// before their bodies are whole, come padded, or share a slow link.

#include "tests/process/hub_api.hpp"
#include "tests/support/h2_frames.hpp"
#include "tests/support/h2_paced_uploads.hpp"
#include "tests/support/process.hpp"
#include "tests/support/process_memory.hpp"
#include "tests/support/raw_client.hpp"
#include "tests/support/waiting.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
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

// A bound on the hub's memory for this build, from the bounds of a plain
// build and of the sanitizer builds: under a sanitizer each byte costs
// more (ThreadSanitizer keeps shadow memory beside it, AddressSanitizer
// keeps freed memory in quarantine).
constexpr std::size_t for_this_build([[maybe_unused]] std::size_t plain, [[maybe_unused]] std::size_t address,
                                     [[maybe_unused]] std::size_t thread) {
#if defined(__SANITIZE_THREAD__)
  return thread;
#elif defined(__SANITIZE_ADDRESS__)
  return address;
#else
  return plain;
#endif
}

// How much the hub may grow while the uploads are held: far below what it
// held before request bodies had a budget (over 1 GiB for these ten
// connections), well above what they hold now (1 MiB and 64 KiB each).
constexpr std::size_t kGrowthMib = for_this_build(100, 200, 800);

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
  // The first two uploads: the one at the head of the queue, and the next.
  std::uint32_t upload(std::size_t index) const { return std::next(uploads_.begin(), static_cast<long>(index))->first; }
  std::size_t sent_on(std::uint32_t stream) const { return uploads_.at(stream); }
  int reset_code(std::uint32_t stream) const {
    auto it = reset_.find(stream);
    return it == reset_.end() ? -1 : it->second;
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

TEST_F(HubApi, Http2UploadsThatNeverEndHoldLittleMemoryAndTheStalledOneIsResetAfterTheReceiveTimeOut) {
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
  // seconds more, by which the first upload of each connection must have
  // been reset and the next one given its window.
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
  for (const auto& h : holders) {
    // The first sent all it was let and stopped with its window open.
    EXPECT_EQ(h->reset_code(h->upload(0)), static_cast<int>(wire::kCancel)) << "the stalled upload, within 35 s";
    EXPECT_EQ(h->reset_code(h->upload(1)), -1) << "the next was not late for waiting its turn";
    EXPECT_EQ(h->sent_on(h->upload(1)), Holder::kBody) << "and was given its window once the first was reset";
  }
  EXPECT_EQ(cancelled, std::size_t{kConnections}) << "one upload of each connection reset with CANCEL, of " << uploads;
  EXPECT_EQ(unanswered, 0u) << "GETs on the held connections";
  EXPECT_GE(good, 6);
  EXPECT_EQ(call("GET", "/api/qarno/areas").status, 200u) << "afterwards";
}

// A client that earns its connection with a GET, opens 99 uploads and then
// sends nothing, though it takes in the hub's frames and acknowledges its
// settings and PINGs. The first uploads are given window and leave it
// unused, the others wait for window behind them: once the connection has
// been quiet for the receive time-out (30 s), every upload is cancelled,
// the waiting ones too, and the connection, idle by then, is closed after
// them.
TEST_F(HubApi, Http2UploadsOfAClientThatSendsNothingAreAllCancelledAndItsConnectionClosed) {
  start_hub();
  RawClient raw(port_);
  wire::SendWindows windows;
  std::string opening = wire::preface() + wire::request(1, "GET", "/api/qarno/areas");
  std::map<std::uint32_t, Clock::duration> reset_at;  // stream: when its RST_STREAM came
  std::map<std::uint32_t, int> reset_code;
  for (std::uint32_t id = 3; id < 3 + 2 * 99; id += 2) {
    opening += wire::request_head(id, "POST", "/api/qarno/areas");
    reset_code[id] = -1;
  }
  const auto opened = Clock::now();
  raw.send(opening);
  std::size_t seen = 0;
  bool answered = false;
  std::optional<Clock::duration> closed_at;
  while (!closed_at && Clock::now() - opened < 45s) {
    if (raw.wait_closed(50ms)) closed_at = Clock::now() - opened;
    for (std::size_t n = windows.take(raw.received()); n > 0; --n) raw.send(wire::settings_ack());
    std::size_t consumed = 0;
    for (const auto& f : wire::frames(std::string_view(raw.received()).substr(seen), &consumed)) {
      if (f.type == wire::kPing && !(f.flags & wire::kAck)) raw.send(wire::frame(wire::kPing, wire::kAck, 0, f.payload));
      if (f.type == wire::kHeaders && f.stream == 1) answered = true;
      if (f.type == wire::kRstStream && reset_code.contains(f.stream) && f.payload.size() == 4) {
        reset_code[f.stream] = static_cast<unsigned char>(f.payload[3]);
        reset_at[f.stream] = Clock::now() - opened;
      }
    }
    seen += consumed;
  }
  const auto seconds = [](Clock::duration d) { return std::chrono::duration<double>(d).count(); };
  std::cout << "[ measure  ] " << reset_at.size() << " of 99 uploads reset";
  if (!reset_at.empty()) {
    const auto [first, last] = std::minmax_element(reset_at.begin(), reset_at.end(),
                                                   [](const auto& a, const auto& b) { return a.second < b.second; });
    std::cout << ", from " << seconds(first->second) << " s to " << seconds(last->second) << " s";
  }
  std::cout << "; connection " << (closed_at ? "closed at " + std::to_string(seconds(*closed_at)) + " s" : "open")
            << std::endl;
  EXPECT_TRUE(answered) << "the GET";
  for (const auto& [stream, code] : reset_code) {
    EXPECT_EQ(code, static_cast<int>(wire::kCancel)) << "stream " << stream;
    if (reset_at.contains(stream)) {
      EXPECT_LE(reset_at[stream], 35s) << "stream " << stream;
    }
  }
  ASSERT_TRUE(closed_at.has_value()) << "the connection is still open after 45 s";
  EXPECT_LE(*closed_at, 35s);
  EXPECT_EQ(call("GET", "/api/qarno/areas").status, 200u) << "afterwards";
}

// What a connection may hold for downloads nobody reads (below), in KiB: a
// chunk of 64 KiB read ahead and a batch of frames on their way to the
// socket, beside the session's own memory (some 160 KiB in all; 360 KiB
// under AddressSanitizer, 1 MiB under ThreadSanitizer); well below what it
// held when each stream read ahead of its own (1.2, 1.6 and 6.5 MiB).
constexpr std::size_t kUnreadKibPerConnection = for_this_build(400, 1000, 2000);

// Connections that ask for an 8 MiB file 16 times each over HTTP/2, with
// their windows opened wide, take in the answers' headers and then read no
// more. A connection reads one chunk of a file at a time, whichever of its
// streams it is for, the next once the last has gone out in frames, as an
// HTTP/1.1 connection does; so these hold little of the hub's memory, not a
// chunk read ahead for each stream.
TEST_F(HubApi, Http2DownloadsNobodyReadsHoldLittleMemory) {
  std::map<std::string, std::string> env = {{"PATH", "/usr/bin:/bin"}};
#if defined(__SANITIZE_ADDRESS__)
  // AddressSanitizer would keep every chunk the hub frees in its quarantine
  // (256 MiB): the hub's memory would tell what the connections were sent,
  // not what they hold.
  const char* run = std::getenv("ASAN_OPTIONS");
  env["ASAN_OPTIONS"] = std::string(run && *run ? run : "verbosity=0") + ":quarantine_size_mb=0";
#endif
  start_hub("management_server_host = \"http://127.0.0.1:9\"\n", env);
  write_file(dir() / "dist" / "eight.bin", std::string(8 << 20, 'e'));
  ASSERT_EQ(call("GET", "/eight.bin").body.size(), std::size_t{8 << 20});
  const int pid = hub_.pid();
  const std::size_t before = settled_rss_kib(pid, 10s);

  constexpr int kConnections = 100;
  constexpr std::uint32_t kDownloads = 16;
  constexpr std::uint32_t kWidest = 0x7fffffff;
  std::string asked = wire::preface({{wire::kInitialWindowSize, kWidest}}) +
                      wire::window_update(0, kWidest - static_cast<std::uint32_t>(wire::kDefaultWindow));
  for (std::uint32_t id = 1; id < 2 * kDownloads; id += 2) asked += wire::request(id, "GET", "/eight.bin");
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < kConnections; ++i) {
    clients.push_back(std::make_unique<RawClient>(port_, 4096));
    clients.back()->send(asked);
  }
  for (std::size_t i = 0; i < clients.size(); ++i) {
    RawClient& c = *clients[i];
    ASSERT_TRUE(eventually([&] {
      c.read_more(20ms);
      for (std::uint32_t id = 1; id < 2 * kDownloads; id += 2) {
        if (wire::count(c.received(), wire::kHeaders, id) == 0) return false;
      }
      return true;
    })) << "connection " << i << ": the answers' headers";
  }
  const std::size_t held = settled_rss_kib(pid, 30s);
  const std::size_t per_connection = (held - std::min(held, before)) / kConnections;
  std::cout << "[ measure  ] " << kConnections << " connections x " << kDownloads << " downloads never read: hub RSS "
            << before / 1024 << " MiB before, " << held / 1024 << " MiB held, " << per_connection
            << " KiB per connection" << std::endl;
  EXPECT_LE(per_connection, kUnreadKibPerConnection);
  clients.clear();
  EXPECT_EQ(call("GET", "/api/qarno/areas").status, 200u) << "afterwards";
}

// What Node's client saw of one upload: {status, rst, body, error}, or
// {ended: false} when it had not ended within the bound.
OJson node_upload(int port, std::size_t bytes, bool declared, const std::string& padding, bool end_apart = false) {
  const auto run = run_client("/usr/bin/node", {std::string(QARNO_SOURCE_DIR) + "/tests/process/h2_upload.mjs",
                                                "http://127.0.0.1:" + std::to_string(port) + "/api/qarno/areas",
                                                std::to_string(bytes), declared ? "1" : "0", padding,
                                                end_apart ? "apart" : "with"});
  if (!run.ended) return OJson{{"ended", false}};
  OJson seen = OJson::parse(run.out, nullptr, false);
  return seen.is_discarded() ? OJson{{"output", run.out}} : seen;
}

class Http2Clients : public HubApi {
 protected:
  void SetUp() override { start_hub(); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/api/qarno/areas"; }
  std::string body_file(std::size_t bytes) {
    const auto path = dir() / ("body-" + std::to_string(bytes));
    write_file(path, std::string(bytes, 'x'));
    return path.string();
  }
};

// A body too long for the hub is answered 413 before it is whole, and the
// stream then ends with NO_ERROR: each client sees the 413 and finishes at
// once, instead of when the hub would cancel the stream 30 s later.
TEST_F(Http2Clients, SeeThe413AndFinishAtOnce) {
  const auto nghttp = run_client("/usr/bin/nghttp", {"-v", "-d", body_file(2 << 20), url()});
  EXPECT_TRUE(nghttp.ended) << "nghttp -d of 2 MiB";
  EXPECT_NE(nghttp.out.find(":status: 413"), std::string::npos) << nghttp.out.substr(0, 4000);
  EXPECT_NE(nghttp.out.find("error_code=NO_ERROR"), std::string::npos) << "its stream ended with NO_ERROR";

  const auto h2load =
      run_client("/usr/bin/h2load", {"-n20", "-c1", "-m5", "-d", body_file((1 << 20) + 1), url()});
  EXPECT_TRUE(h2load.ended) << "h2load -n20 -c1 -m5 of 1,048,577 bytes";
  EXPECT_NE(h2load.out.find("20 done, 0 succeeded, 20 failed, 0 errored"), std::string::npos) << h2load.out;
  EXPECT_NE(h2load.out.find("0 2xx, 0 3xx, 20 4xx"), std::string::npos) << h2load.out;

  for (const bool declared : {true, false}) {
    const OJson seen = node_upload(port_, 2 << 20, declared, "none");
    EXPECT_EQ(seen.value("status", 0), 413) << seen.dump();
    EXPECT_EQ(seen.value("rst", -1), 0) << "Node, 2 MiB " << (declared ? "with" : "without") << " content-length";
    EXPECT_TRUE(seen.contains("error") && seen["error"].is_null()) << seen.dump();
  }
}

// Node pads DATA frames when asked: padding takes window as body does, and
// the uploads are answered as unpadded ones are.
TEST_F(Http2Clients, PaddedUploadsAreAnswered) {
  struct Case {
    std::size_t bytes;
    bool declared;
  };
  for (const std::string padding : {"max", "aligned"}) {
    for (const Case c : {Case{1 << 20, false}, Case{300000, true}}) {
      const OJson seen = node_upload(port_, c.bytes, c.declared, padding);
      // Not JSON the route could take: answered so once the body is whole.
      EXPECT_EQ(seen.value("status", 0), 400) << padding << ", " << c.bytes << " bytes "
                                               << (c.declared ? "with" : "without")
                                               << " content-length: " << seen.dump();
      EXPECT_EQ(seen.value("rst", -1), 0) << seen.dump();
    }
  }
}

// Node's client sends the end of a body in a DATA frame of its own when the
// body's last bytes went before the end was known (always, for an empty
// body), and holds even that empty frame while the stream's window is shut:
// each stream is given room for it beyond its content-length.
TEST_F(Http2Clients, ABodyEndedInAFrameOfItsOwnIsAnswered) {
  for (const std::size_t bytes : {std::size_t{0}, std::size_t{1}, std::size_t{100000}}) {
    const OJson seen = node_upload(port_, bytes, true, "none", true);
    EXPECT_EQ(seen.value("status", 0), 400) << bytes << " bytes: " << seen.dump();
    EXPECT_EQ(seen.value("rst", -1), 0) << bytes << " bytes: " << seen.dump();
  }
}

// Two uploads on one connection over a link of 45,000 bytes a second, sent
// as the windows allow: the second waits for window while the first's body
// is held, and that wait does not count against its receive time-out, so
// both are answered, though the second is whole only some 33 s after its
// HEADERS. (The first is whole within what the connection's body budget
// takes to cross the link, under 25 s here, however the client shares the
// link between them.) Beside them, an upload that stops with its window
// open is still cancelled once its 30 s have passed.
TEST_F(Http2Clients, UploadsOverASlowLinkAreAnsweredAndAStalledOneIsStillCancelled) {
  const auto run = run_client("/usr/bin/node",
                              {std::string(QARNO_SOURCE_DIR) + "/tests/process/h2_paced.mjs", url(), "45000",
                               "900000,600000", "100000"},
                              90s);
  ASSERT_TRUE(run.ended) << run.out;
  const OJson seen = OJson::parse(run.out, nullptr, false);
  ASSERT_TRUE(seen.is_object()) << run.out;
  ASSERT_EQ(seen["uploads"].size(), 2u) << run.out;
  for (const auto& upload : seen["uploads"]) {
    // Not JSON the route could take: answered so once the body is whole.
    EXPECT_EQ(upload.value("status", 0), 400) << run.out;
    EXPECT_EQ(upload.value("rst", -1), 0) << run.out;
  }
  const OJson& stalled = seen["stalled"];
  EXPECT_EQ(stalled.value("status", -1), 0) << stalled.dump();
  EXPECT_EQ(stalled.value("rst", -1), static_cast<int>(wire::kCancel)) << stalled.dump();
  EXPECT_GE(stalled.value("ms", 0), 29'000) << "it had its 30 s: " << stalled.dump();
  for (const auto& get : seen["gets"]) EXPECT_EQ(get.value("status", 0), 200) << get.dump();
}

// What Node's client saw of the uploads of tests/process/h2_paced.mjs.
void expect_node_uploads_answered(ChildProcess& node, const std::string& name) {
  ASSERT_TRUE(node.wait_for(150s).has_value()) << name << ": " << node.stdout_text() << node.stderr_text();
  const std::string out = node.stdout_text() + node.stderr_text();
  const OJson seen = OJson::parse(out, nullptr, false);
  ASSERT_TRUE(seen.is_object()) << name << ": " << out;
  ASSERT_EQ(seen["uploads"].size(), 5u) << name << ": " << out;
  std::cout << "[ measure  ] Node, " << name << ": " << seen["uploads"].dump() << std::endl;
  for (const auto& upload : seen["uploads"]) {
    // Not JSON the route could take: answered so once the body is whole.
    EXPECT_EQ(upload.value("status", 0), 400) << name << ": " << out;
    EXPECT_EQ(upload.value("rst", -1), 0) << name << ": " << out;
  }
  for (const auto& get : seen["gets"]) EXPECT_EQ(get.value("status", 0), 200) << name << ": " << get.dump();
  if (!seen["stalled"].is_null()) {
    const OJson& stalled = seen["stalled"];
    EXPECT_EQ(stalled.value("status", -1), 0) << stalled.dump();
    EXPECT_EQ(stalled.value("rst", -1), static_cast<int>(wire::kCancel)) << stalled.dump();
    EXPECT_GE(stalled.value("ms", 0), 29'000) << "it had its 30 s: " << stalled.dump();
  }
}

// Uploads on one connection over a slow link, each of which HTTP/1.1 would
// receive within the receive time-out (30 s) on that link, however the
// client orders their bytes: an upload is charged the time its own bytes
// take to arrive, not the time the other uploads' bytes take. Five uploads
// of 400 KiB over 16,000 bytes a second (25.6 s each alone, over two
// minutes together; the hub gives window to as many as its budget holds)
// from Node's client, its frames interleaved on one connection and its
// bodies written one after the other on another, each with a GET every 5 s
// beside them, and through a link of its own from h2load; two uploads of
// 750,000 bytes over 30,000 bytes a second (25 s each alone) as raw
// frames, sent one after the other on one connection and side by side,
// three bytes of the first to one of the second, on another; all at once.
// Beside them, on a connection of its own, an upload that stops with its
// window open is still cancelled after its 30 s.
TEST_F(Http2Clients, UploadsOverASlowLinkAreAnsweredHoweverTheClientOrdersThem) {
  const std::filesystem::path scripts = std::filesystem::path(QARNO_SOURCE_DIR) / "tests/process";
  const std::map<std::string, std::string> env = {{"PATH", "/usr/bin:/bin"}};
  const std::string five = "409600,409600,409600,409600,409600";
  ChildProcess together({"/usr/bin/node",
                         {(scripts / "h2_paced.mjs").string(), url(), "16000", five, "100000", "together"},
                         std::filesystem::current_path(),
                         env});
  ChildProcess in_turn({"/usr/bin/node",
                        {(scripts / "h2_paced.mjs").string(), url(), "16000", five, "0", "in-turn"},
                        std::filesystem::current_path(),
                        env});
  ChildProcess h2load({"/usr/bin/node",
                       {(scripts / "h2_link.mjs").string(), url(), "16000", "/usr/bin/h2load", "-n5", "-c1", "-m5",
                        "-d", body_file(409600), "{url}"},
                       std::filesystem::current_path(),
                       env});

  wire::PacedUploads raw_in_turn(port_, "/api/qarno/areas", 750000, 30000, {1, 0});
  wire::PacedUploads raw_side_by_side(port_, "/api/qarno/areas", 750000, 30000, {3, 1});
  const auto began = Clock::now();
  while (!(raw_in_turn.finished() && raw_side_by_side.finished()) && Clock::now() - began < 90s) {
    raw_in_turn.step(5ms);
    raw_side_by_side.step(5ms);
  }
  std::cout << "[ measure  ] raw frames in turn: " << raw_in_turn.report() << std::endl;
  std::cout << "[ measure  ] raw frames 3:1: " << raw_side_by_side.report() << std::endl;
  EXPECT_TRUE(raw_in_turn.all_answered()) << raw_in_turn.report();
  EXPECT_TRUE(raw_side_by_side.all_answered()) << raw_side_by_side.report();

  expect_node_uploads_answered(together, "frames interleaved");
  expect_node_uploads_answered(in_turn, "bodies in turn");

  ASSERT_TRUE(h2load.wait_for(60s).has_value()) << h2load.stdout_text() << h2load.stderr_text();
  const std::string h2load_out = h2load.stdout_text() + h2load.stderr_text();
  EXPECT_NE(h2load_out.find("5 done, 0 succeeded, 5 failed, 0 errored"), std::string::npos) << h2load_out;
  EXPECT_NE(h2load_out.find("0 2xx, 0 3xx, 5 4xx"), std::string::npos) << h2load_out;
  if (const auto at = h2load_out.find("finished in"); at != std::string::npos) {
    std::cout << "[ measure  ] h2load: " << h2load_out.substr(at, h2load_out.find('\n', at) - at) << std::endl;
  }
}

}  // namespace
}  // namespace qarno::testing
