#pragma once
// HTTP/2 uploads over a slow link, played by the client itself with raw
// frames (tests only): it sends body bytes as the clock lets them go, at a
// fixed rate, as far as the server's windows allow, in an order of its
// choosing.

#include "tests/support/h2_frames.hpp"
#include "tests/support/raw_client.hpp"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace qarno::testing::h2 {

// Uploads of `size` bytes each (with their content-length) to `path` on one
// connection, over a link of `rate` body bytes a second; an idle link
// saves nothing up. Each piece of the link goes to the upload that has had
// the least of it against its weight, of those that may send: weights
// {1, 0} send the uploads one after the other, {3, 1} side by side, three
// bytes of the first to one of the second. With `stalled` > 0, one more
// upload of `size` sends that many bytes with its HEADERS (in the window a
// client may use before it has the server's settings) and then nothing,
// its window open. Settings and PINGs are acknowledged.
class PacedUploads {
 public:
  using Clock = std::chrono::steady_clock;

  PacedUploads(int port, const std::string& path, std::size_t size, double rate, const std::vector<unsigned>& weights,
               std::size_t stalled = 0)
      : raw_(port), size_(size), rate_(rate), began_(Clock::now()), clocked_(began_) {
    std::string heads = preface();
    std::uint32_t id = 1;
    for (const unsigned weight : weights) {
      uploads_.push_back({id, weight, size});
      heads += request_head(id, "POST", path, size);
      id += 2;
    }
    if (stalled > 0) {
      uploads_.push_back({id, 0, stalled, stalled});
      heads += request_head(id, "POST", path, size) + data(id, std::string(stalled, 's'));
      windows_.sent(id, stalled);
    }
    raw_.send(heads);
  }

  // Waits up to `wait` for what the server sends, takes it in, then sends
  // what the link lets go since the last step.
  void step(std::chrono::milliseconds wait) {
    raw_.read_more(wait);
    raw_.read_ready();
    for (std::size_t n = windows_.take(raw_.received()); n > 0; --n) raw_.send(settings_ack());
    std::size_t consumed = 0;
    for (const auto& f : frames(std::string_view(raw_.received()).substr(seen_), &consumed)) {
      if (f.type == kPing && !(f.flags & kAck)) raw_.send(frame(kPing, kAck, 0, f.payload));
      for (auto& u : uploads_) {
        if (f.stream != u.stream || u.finished) continue;
        if (f.type == kHeaders) u.answered = true;
        if (f.type == kRstStream && f.payload.size() == 4) u.reset = static_cast<unsigned char>(f.payload[3]);
        if (u.answered || u.reset >= 0) u.finished = Clock::now() - began_;
      }
    }
    seen_ += consumed;

    const auto now = Clock::now();
    allowance_ += rate_ * std::chrono::duration<double>(now - clocked_).count();
    clocked_ = now;
    std::string out;
    while (allowance_ >= 1) {
      Upload* next = nullptr;
      for (auto& u : uploads_) {
        if (u.sent == u.limit || u.finished || windows_.room(u.stream) == 0) continue;
        if (!next || before(u, *next)) next = &u;
      }
      if (!next) {
        allowance_ = 0;
        break;
      }
      const std::size_t n = std::min({static_cast<std::size_t>(allowance_), windows_.room(next->stream),
                                      next->limit - next->sent, std::size_t{512}});
      out += data(next->stream, std::string(n, 'x'), next->sent + n == size_);
      windows_.sent(next->stream, n);
      next->sent += n;
      allowance_ -= static_cast<double>(n);
    }
    if (!out.empty()) raw_.send(out);
  }

  // Every upload answered or reset.
  bool finished() const {
    return std::all_of(uploads_.begin(), uploads_.end(), [](const Upload& u) { return u.finished.has_value(); });
  }
  // Every upload but the stalled one answered, not reset.
  bool all_answered() const {
    return std::all_of(uploads_.begin(), uploads_.end(),
                       [this](const Upload& u) { return stalled(u) || (u.answered && u.reset < 0); });
  }
  // When the last of them was answered (or reset), from the connection's
  // start.
  std::optional<Clock::duration> last_finished() const {
    std::optional<Clock::duration> last;
    for (const auto& u : uploads_) {
      if (stalled(u)) continue;
      if (!u.finished) return std::nullopt;
      last = std::max(last.value_or(Clock::duration::zero()), *u.finished);
    }
    return last;
  }
  // The stalled upload's RST_STREAM code (-1: none) and when it came (for
  // uploads opened with one).
  int stalled_reset() const { return uploads_.back().reset; }
  std::optional<Clock::duration> stalled_finished() const { return uploads_.back().finished; }
  // For each upload: answered or reset (with its code), the bytes sent, and
  // when, from the connection's start.
  std::string report() const {
    std::ostringstream out;
    for (const auto& u : uploads_) {
      out << "stream " << u.stream << ": "
          << (u.answered ? "answered" : u.reset >= 0 ? "reset " + std::to_string(u.reset) : "open") << " after "
          << u.sent << " bytes";
      if (u.finished) out << " at " << std::chrono::duration<double>(*u.finished).count() << " s";
      out << "; ";
    }
    return out.str();
  }

 private:
  struct Upload {
    std::uint32_t stream;
    unsigned weight;
    std::size_t limit;  // the bytes it sends: all of it, or what a stalled one sends
    std::size_t sent = 0;
    bool answered = false;
    int reset = -1;
    std::optional<Clock::duration> finished;
  };
  bool stalled(const Upload& u) const { return u.limit < size_; }
  // Whether `a` has had less of the link than `b` for its weight; one of
  // weight 0 sends only when no other can.
  static bool before(const Upload& a, const Upload& b) {
    if (a.weight == 0 || b.weight == 0) return b.weight == 0 && a.weight != 0;
    return a.sent * b.weight < b.sent * a.weight;
  }

  RawClient raw_;
  SendWindows windows_;
  std::vector<Upload> uploads_;
  std::size_t size_;
  double rate_;
  Clock::time_point began_;
  Clock::time_point clocked_;
  double allowance_ = 0;
  std::size_t seen_ = 0;
};

}  // namespace qarno::testing::h2
