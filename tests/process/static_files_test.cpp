// The hub's static front end from outside, under the open-files limit many
// systems start services with: files below dist/ only, whatever is renamed
// inside it meanwhile, and a file changed under a download never sent
// under the length already announced.

#include "tests/process/hub_api.hpp"
#include "tests/support/file_watch.hpp"
#include "tests/support/h2_frames.hpp"
#include "tests/support/raw_client.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/waiting.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace qarno::testing {
namespace {

namespace fs = std::filesystem;
namespace wire = qarno::testing::h2;
using namespace std::chrono_literals;

class StaticFilesUnderLimit : public HubApi {
 protected:
  void SetUp() override {
    hub_.options().launcher = {"/usr/bin/prlimit", "--nofile=1024:1024", "--"};
    start_hub();
  }
};

// The answers one client saw, by what their bodies held.
struct Tally {
  std::atomic<int> inside{0};
  std::atomic<int> outside{0};
  std::atomic<int> other{0};  // 404s while the link stood at the path, closed connections
};

const std::string kInside = "inside page, served\n";
const std::string kOutside = "OUTSIDE PAGE, secret\n";

void tally(Tally& t, const std::string& body) {
  if (body.find("OUTSIDE") != std::string::npos) {
    ++t.outside;
  } else if (body == kInside) {
    ++t.inside;
  } else {
    ++t.other;
  }
}

// One answer a client took: its body, whether it came whole (HTTP/1.1:
// all of its Content-Length; HTTP/2: ended by END_STREAM, not reset), and
// when it was asked for and its head seen, between which the hub looked
// the file up.
struct Answer {
  std::string body;
  bool whole = false;
  std::chrono::steady_clock::time_point asked;
  std::chrono::steady_clock::time_point headed;
};
using OnAnswer = std::function<void(const Answer&)>;

// HTTP/1.1 on one keep-alive connection (a new one when the hub closes it),
// one request at a time, until `stop`.
void fetch_http1(int port, const std::string& target, const std::atomic<bool>& stop, const OnAnswer& on_answer) {
  std::unique_ptr<RawClient> c;
  while (!stop) {
    if (!c) c = std::make_unique<RawClient>(port);
    c->clear();
    Answer a;
    a.asked = std::chrono::steady_clock::now();
    c->send("GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n");
    const std::string head = c->read_until("\r\n\r\n", 5s);
    a.headed = std::chrono::steady_clock::now();
    const auto end = head.find("\r\n\r\n");
    const auto length_at = head.find("Content-Length: ");
    if (end == std::string::npos || length_at == std::string::npos || length_at > end) {
      on_answer(a);
      c.reset();
      continue;
    }
    const std::size_t length = std::stoul(head.substr(length_at + 16));
    while (c->received().size() < end + 4 + length && c->read_more(5s)) {
    }
    a.whole = c->received().size() >= end + 4 + length;
    a.body = c->received().substr(end + 4, length);
    on_answer(a);
    if (!a.whole) c.reset();
  }
}

// The frames of a raw HTTP/2 connection, each looked at once as it
// arrives.
class FrameReader {
 public:
  explicit FrameReader(RawClient& c) : c_(c) {}
  // Waits up to `wait` for bytes, takes whatever else is there at once, and
  // hands each new complete frame to `on_frame`; false when nothing came.
  template <class F>
  bool poll(std::chrono::milliseconds wait, F on_frame) {
    if (!c_.read_more(wait)) return false;
    while (c_.read_more(1ms)) {
    }
    std::size_t consumed = 0;
    for (const auto& f : wire::frames(c_.received(), &consumed)) on_frame(f);
    c_.consume(consumed);
    return true;
  }

 private:
  RawClient& c_;
};

// HTTP/2 on one connection, batches of streams, until `stop`. Each
// stream's body is what its DATA frames carried; the windows are opened
// wide at once, so no answer waits for the client.
void fetch_http2(int port, const std::string& target, const std::atomic<bool>& stop, const OnAnswer& on_answer) {
  RawClient c(port);
  c.send(wire::preface({{wire::kInitialWindowSize, 0x7fffffff}}) + wire::window_update(0, 0x7fffffff - 65535));
  FrameReader frames(c);
  std::uint32_t next = 1;
  std::map<std::uint32_t, Answer> answers;
  while (!stop) {
    constexpr int kBatch = 20;
    std::string batch;
    const auto asked = std::chrono::steady_clock::now();
    for (int i = 0; i < kBatch; ++i, next += 2) {
      answers[next].asked = asked;
      batch += wire::request(next, "GET", target);
    }
    c.send(batch);
    while (!answers.empty()) {
      const bool came = frames.poll(5s, [&](const wire::Frame& f) {
        auto it = answers.find(f.stream);
        if (it == answers.end()) return;
        Answer& a = it->second;
        if (f.type == wire::kHeaders) a.headed = std::chrono::steady_clock::now();
        if (f.type == wire::kData) a.body += f.payload;
        const bool ended = (f.type == wire::kData || f.type == wire::kHeaders) && (f.flags & wire::kEndStream);
        if (ended || f.type == wire::kRstStream) {
          a.whole = ended;
          if (a.headed == std::chrono::steady_clock::time_point{}) a.headed = std::chrono::steady_clock::now();
          on_answer(a);
          answers.erase(it);
        }
      });
      if (!came) return;  // the hub went away; the counts show it
    }
  }
}

// dist/sub/page.txt, outside/sub/page.txt with other content, and
// dist/sub.link leading to outside/sub: while dist/sub and dist/sub.link
// trade places again and again, clients over both protocols ask for
// /sub/page.txt. The page comes from inside or not at all; the hub never
// even opens the file outside.
TEST_F(StaticFilesUnderLimit, ASwappedLinkServesNothingOutside) {
  write_file(dir() / "dist" / "sub" / "page.txt", kInside);
  write_file(dir() / "outside" / "sub" / "page.txt", kOutside);
  fs::create_symlink("../outside/sub", dir() / "dist" / "sub.link");
  OpenWatch outside({dir() / "outside", dir() / "outside" / "sub"});

  std::atomic<bool> stop{false};
  std::atomic<long> swaps{0};
  Tally http1, http2;
  std::vector<std::thread> threads;
  {
    OnScopeExit join([&] {
      stop = true;
      for (auto& t : threads) t.join();
    });
    const fs::path sub = dir() / "dist" / "sub";
    const fs::path link = dir() / "dist" / "sub.link";
    threads.emplace_back([&] {
      while (!stop) {
        if (::renameat2(AT_FDCWD, sub.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE) == 0) ++swaps;
      }
    });
    // A client that cannot connect any more ends; the tallies show it.
    const auto client = [&](auto fetch, Tally& t) {
      threads.emplace_back([this, &stop, fetch, counts = &t] {
        try {
          fetch(port_, "/sub/page.txt", stop, [counts](const Answer& a) { tally(*counts, a.body); });
        } catch (const std::exception&) {
          ++counts->other;
        }
      });
    };
    for (int i = 0; i < 3; ++i) {
      client(fetch_http1, http1);
      client(fetch_http2, http2);
    }
    // Long enough for thousands of answers over each protocol; ends once
    // both have had one from outside.
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < until && (http1.outside == 0 || http2.outside == 0)) {
      std::this_thread::sleep_for(20ms);
    }
  }
  std::cout << "[ measure  ] " << swaps << " swaps; HTTP/1.1 " << http1.inside << " inside, " << http1.outside
            << " outside, " << http1.other << " other; HTTP/2 " << http2.inside << " inside, " << http2.outside
            << " outside, " << http2.other << " other" << std::endl;
  EXPECT_EQ(http1.outside, 0);
  EXPECT_EQ(http2.outside, 0);
  EXPECT_GT(http1.inside, 0) << "the page was served whenever the directory stood at its path";
  EXPECT_GT(http2.inside, 0);
  EXPECT_EQ(outside.opened(), std::vector<std::string>{});
  EXPECT_EQ(call("GET", "/index.html").status, 200u) << "the hub still serves";
}

// A file changed under a download so that its size and modification time
// look as before: the rest of the answer must not come from the new
// content under the length that went out with the head. Only the second
// half is rewritten, beyond what the socket buffers hold before the hub
// waits for the reader, so no chunk read before the change can hold a
// byte of it.
struct Rewrite {
  const char* name;
  void (*apply)(const fs::path& file, std::size_t from);
};
struct Protocol {
  const char* name;
  bool http2;
};

void put_times_back(const fs::path& file, const struct stat& before) {
  const timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
}

const Rewrite kRewrites[] = {
    {"rewritten in place, times put back",
     [](const fs::path& file, std::size_t from) {
       struct stat before {};
       ASSERT_EQ(::stat(file.c_str(), &before), 0);
       const std::string fresh(static_cast<std::size_t>(before.st_size) - from, 'B');
       const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
       ASSERT_GE(fd, 0);
       EXPECT_EQ(::pwrite(fd, fresh.data(), fresh.size(), static_cast<off_t>(from)), static_cast<ssize_t>(fresh.size()));
       ::close(fd);
       put_times_back(file, before);
     }},
    {"unlinked and recreated on its inode, times put back",
     [](const fs::path& file, std::size_t from) {
       struct stat before {};
       ASSERT_EQ(::stat(file.c_str(), &before), 0);
       std::string fresh(static_cast<std::size_t>(before.st_size), 'a');
       std::fill(fresh.begin() + static_cast<std::ptrdiff_t>(from), fresh.end(), 'B');
       // The inode comes free once the hub has closed the chunk it may be
       // reading; where the file system never hands it out again, the
       // inode differs and the case still holds.
       bool reused = false;
       for (int attempt = 0; attempt < 20 && !reused; ++attempt) {
         fs::remove(file);
         write_file(file, fresh);
         struct stat now {};
         ASSERT_EQ(::stat(file.c_str(), &now), 0);
         reused = now.st_ino == before.st_ino;
       }
       if (!reused) std::cout << "[ note     ] the file system gave the new file another inode" << std::endl;
       put_times_back(file, before);
     }},
};

// The body of the HTTP/1.1 answer: what arrived until the hub closed.
std::string download_http1(int port, const std::string& target, std::size_t size, const fs::path& file,
                           const Rewrite& rewrite) {
  RawClient reader(port, 1024);
  reader.send("GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n");
  const std::string head = reader.read_until("\r\n\r\n");
  EXPECT_NE(head.find("Content-Length: " + std::to_string(size) + "\r\n"), std::string::npos) << head.substr(0, 200);
  rewrite.apply(file, size / 2);
  EXPECT_TRUE(reader.wait_closed(60s)) << "the answer ended";
  const auto end = reader.received().find("\r\n\r\n");
  return end == std::string::npos ? std::string{} : reader.received().substr(end + 4);
}

// The body of the HTTP/2 answer, and whether the stream was reset. The
// stream's window (64 KiB) holds the hub back until the file has changed.
std::string download_http2(int port, const std::string& target, std::size_t size, const fs::path& file,
                           const Rewrite& rewrite, bool& reset) {
  RawClient c(port);
  FrameReader frames(c);
  c.send(wire::preface() + wire::request(1, "GET", target));
  std::string body;
  bool ended = false;
  const auto on_frame = [&](const wire::Frame& f) {
    if (f.stream != 1) return;
    if (f.type == wire::kData) body += f.payload;
    if (f.type == wire::kRstStream) reset = true;
    ended = ended || f.type == wire::kRstStream || (f.type == wire::kData && (f.flags & wire::kEndStream));
  };
  EXPECT_TRUE(eventually([&] {
    frames.poll(50ms, on_frame);
    return body.size() >= 65535 || ended;
  })) << body.size();
  EXPECT_FALSE(ended);
  rewrite.apply(file, size / 2);
  c.send(wire::window_update(1, 0x7fffffff - 65535) + wire::window_update(0, 0x7fffffff - 65535));
  EXPECT_TRUE(eventually([&] {
    frames.poll(50ms, on_frame);
    return ended;
  }, 60s)) << body.size();
  return body;
}

TEST_F(StaticFilesUnderLimit, AFileChangedUnderADownloadEndsTheAnswer) {
  constexpr std::size_t kSize = 24u << 20;
  int n = 0;
  for (const Protocol protocol : {Protocol{"HTTP/1.1", false}, Protocol{"HTTP/2", true}}) {
    for (const auto& rewrite : kRewrites) {
      SCOPED_TRACE(std::string(protocol.name) + ", " + rewrite.name);
      const std::string name = "big-" + std::to_string(++n) + ".bin";
      const fs::path file = dir() / "dist" / name;
      write_file(file, std::string(kSize, 'a'));
      // A change made now shows in the file's change time.
      ASSERT_TRUE(wait_until_change_time_moves(file));
      bool reset = false;
      const std::string body = protocol.http2 ? download_http2(port_, "/" + name, kSize, file, rewrite, reset)
                                              : download_http1(port_, "/" + name, kSize, file, rewrite);
      std::cout << "[ measure  ] " << protocol.name << ", " << rewrite.name << ": " << body.size()
                << " bytes before the end" << std::endl;
      EXPECT_LT(body.size(), kSize) << "the answer ended early";
      EXPECT_EQ(body.find('B'), std::string::npos) << "new bytes at " << body.find('B');
      if (protocol.http2) {
        EXPECT_TRUE(reset) << "the stream was reset";
      }
    }
  }
  EXPECT_EQ(call("GET", "/index.html").status, 200u) << "the hub still serves";
}

// A file rewritten whole in place, one write at a time (all 'A', then all
// 'B', every 10 ms), while clients over both protocols download it back to
// back: a write may land while a chunk is being read, and such a chunk
// holds part of each. The answer then ends early; it never comes whole
// with both in it. One exception the hub cannot see: a write already under
// way when the hub looked the file up carries the times the hub saw (a
// writer preempted in the middle of its copy, on a busy machine). A mixed
// answer is excused only when some write was under way between its
// request and its head, the one span in which the hub looks the file up.
TEST_F(StaticFilesUnderLimit, AFileRewrittenDuringItsReadsIsNeverServedMixed) {
  using Clock = std::chrono::steady_clock;
  using Span = std::pair<Clock::time_point, Clock::time_point>;
  constexpr std::size_t kSize = 96 * 1024;
  // Reads that nothing looks at afterwards give one mixed answer in some
  // thousands to tens of thousands of downloads; the bounds keep the run
  // near 20 s.
  constexpr long kDownloads = 150'000;
  constexpr auto kLongest = 20s;
  const fs::path file = dir() / "dist" / "rewritten.bin";
  write_file(file, std::string(kSize, 'A'));

  struct Counts {
    std::atomic<long> whole{0};
    std::atomic<long> ended{0};  // short, reset or refused
    std::mutex mutex;
    std::vector<Span> mixed;  // whole, with both contents in it: from request to head
    long all() const { return whole + ended; }
  };
  const auto count = [](Counts& c) {
    return [&c](const Answer& a) {
      if (!a.whole || a.body.size() != kSize) {
        ++c.ended;
        return;
      }
      ++c.whole;
      if (a.body.find('A') != std::string::npos && a.body.find('B') != std::string::npos) {
        std::lock_guard lock(c.mutex);
        c.mixed.emplace_back(a.asked, a.headed);
      }
    };
  };
  Counts http1, http2;
  std::mutex writes_mutex;
  std::vector<Span> writes;  // from before each write to its return
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  {
    OnScopeExit join([&] {
      stop = true;
      for (auto& t : threads) t.join();
    });
    threads.emplace_back([&] {
      const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
      if (fd < 0) return;
      const std::string contents[2] = {std::string(kSize, 'B'), std::string(kSize, 'A')};
      for (long n = 0; !stop; ++n) {
        const std::string& c = contents[n % 2];
        const auto began = Clock::now();
        const bool written = ::pwrite(fd, c.data(), c.size(), 0) == static_cast<ssize_t>(c.size());
        if (written) {
          std::lock_guard lock(writes_mutex);
          writes.emplace_back(began, Clock::now());
        }
        std::this_thread::sleep_for(10ms);
      }
      ::close(fd);
    });
    const auto client = [&](auto fetch, Counts& c) {
      threads.emplace_back([this, &stop, fetch, on_answer = OnAnswer(count(c)), counts = &c] {
        try {
          fetch(port_, "/rewritten.bin", stop, on_answer);
        } catch (const std::exception&) {
          ++counts->ended;
        }
      });
    };
    for (int i = 0; i < 3; ++i) {
      client(fetch_http1, http1);
      client(fetch_http2, http2);
    }
    const auto until = Clock::now() + kLongest;
    while (Clock::now() < until && (http1.all() < kDownloads || http2.all() < kDownloads)) {
      std::this_thread::sleep_for(20ms);
    }
  }
  // Writes are in order; a mixed answer is excused by one that overlaps
  // its span.
  const auto unexcused = [&writes](const std::vector<Span>& mixed) {
    long n = 0;
    for (const auto& [asked, headed] : mixed) {
      const auto later = std::lower_bound(writes.begin(), writes.end(), asked,
                                          [](const Span& w, Clock::time_point t) { return w.second < t; });
      if (later == writes.end() || later->first > headed) ++n;
    }
    return n;
  };
  const long http1_unexcused = unexcused(http1.mixed);
  const long http2_unexcused = unexcused(http2.mixed);
  std::cout << "[ measure  ] " << writes.size() << " writes; HTTP/1.1 " << http1.all() << " downloads, " << http1.whole
            << " whole, " << http1.mixed.size() << " mixed (" << http1_unexcused << " while no write was under way at the look-up); HTTP/2 "
            << http2.all() << " downloads, " << http2.whole << " whole, " << http2.mixed.size() << " mixed ("
            << http2_unexcused << " while no write was under way at the look-up)" << std::endl;
  EXPECT_GT(writes.size(), 100u) << "the file kept changing";
  EXPECT_EQ(http1_unexcused, 0);
  EXPECT_EQ(http2_unexcused, 0);
  EXPECT_GT(http1.whole, 0) << "answers between the writes still came whole";
  EXPECT_GT(http2.whole, 0);
  EXPECT_EQ(call("GET", "/index.html").status, 200u) << "the hub still serves";
}

}  // namespace
}  // namespace qarno::testing
