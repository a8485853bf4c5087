#include "qarno-server/src/http/h2.hpp"

#include "qarno-common/src/exception.hpp"
#include "qarno-common/src/log.hpp"
#include "qarno-common/src/utils/base64.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstring>
#include <ctime>
#include <deque>
#include <exception>
#include <memory>
#include <span>
#include <unordered_map>
#include <vector>

namespace qarno::server::http::h2 {
namespace {

namespace asio = boost::asio;
using qarno::core::http::Method;
using qarno::core::http::Request;
using qarno::core::http::Response;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kLogTarget = "qarno_server::http";
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);
constexpr std::uint32_t kMaxConcurrentStreams = 100;
// The window HTTP/2 gives the connection and every stream until the peer has
// taken our settings.
constexpr std::int64_t kDefaultWindow = NGHTTP2_INITIAL_WINDOW_SIZE;
// What one DATA frame's padding may take of a window: its pad length byte
// and at most 255 bytes. A stream that pads is given this beyond its body,
// or a client that pads every frame could never send its last bytes.
constexpr std::int64_t kPaddingAllowance = 256;
// A stream whose answer went out before its request was whole is ended once
// the peer has acknowledged a PING sent after the answer, so the reset
// never arrives in one read with the answer: curl 7.88 fails a transfer
// whose stream is reset while it still has body to send, even with
// NO_ERROR after a complete answer, unless it has seen the answer first. A
// peer that does not acknowledge is reset after this long (the next
// watchdog tick).
constexpr auto kEarlyAnswerPingLimit = std::chrono::seconds(1);
// What the streams of one connection may hold of served files read ahead of
// their DATA frames: one chunk, as an HTTP/1.1 connection holds. A stream
// reads a chunk when it has none and its windows let more than one frame's
// bytes go at once; while another stream holds the chunk it waits, its DATA
// deferred, until that chunk has been handed out whole. nghttp2 would send
// the frames of many downloads in turn, each stream holding a chunk; this
// way one stream's chunk goes out in consecutive frames, every read is a
// whole chunk however many downloads share the connection, and reads go no
// faster than the writer hands frames to the socket (a client that stops
// reading holds up the writer, and with it every read).
constexpr std::size_t kReadAheadLimit = kServedFileChunk;

bool contains_token(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    auto comma = list.find(',');
    std::string_view item = list.substr(0, comma);
    list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (item.size() != token.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < item.size() && same; ++i) {
      char c = item[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
      same = c == token[i];
    }
    if (same) return true;
  }
  return false;
}

std::string http_date() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&now, &tm);
  char text[40];
  std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return text;
}

// Logs why a step of a connection failed, from inside a catch handler; never
// throws, as it runs where no exception may pass (out of memory, the log line
// itself may fail: the failure is handled all the same).
void note_failure(std::string_view where) noexcept {
  try {
    QLOG_ERROR(kLogTarget, "h2: {} failed: {}", where, qarno::common::exception_text(std::current_exception()));
  } catch (...) {
  }
}

struct Stream {
  Request request;
  std::size_t header_bytes = 0;
  // Its share of the connection's receive time (clock_receiving); whether
  // it could send since the clock last ran: it had window open, or needed
  // none, rather than waiting for window held back for earlier bodies; and
  // the bytes of its DATA frames (body and padding) that arrived since the
  // clock last charged time.
  Clock::duration share{};
  bool able = false;
  std::size_t arrived = 0;
  std::optional<std::uint64_t> length;  // its content-length
  // The window it is given in all: its content-length and one byte, else
  // one byte more than the body limit, so that a longer body shows itself
  // (and is answered 413). The byte beyond the body is for its end: a
  // client on nghttp2 (Node's among them) sends the END_STREAM in an empty
  // DATA frame when the body's last bytes went before the end was known,
  // and nghttp2 holds even that frame while the stream's window is 0.
  std::uint64_t want = 0;
  std::size_t held = 0;   // body bytes counted in the connection's budget
  // It has had its turn in the queue and all it needs; what its frames use
  // of its window beyond their body (padding) is given back to it directly.
  bool granted = false;
  bool padded = false;  // a DATA frame of it came padded
  // When its answer went out whole while its request was not, and the
  // PING whose acknowledgement ends it.
  std::optional<Clock::time_point> answered_early;
  std::uint64_t end_on_ping = 0;  // 0: none could be sent
  bool complete = false;  // its request arrived whole and went to a handler
  bool rejected = false;  // answered or reset before its request was complete
  bool reset = false;     // RST_STREAM submitted
  bool closed = false;    // nghttp2 has forgotten it
  Response response;
  std::size_t body_offset = 0;
  std::uint64_t file_offset = 0;  // where the next read of its file begins
  // Bytes of its file read and not yet handed to nghttp2: [ahead_at,
  // ahead_end) of `ahead` (ahead_end bytes allocated, counted in the
  // connection's read_ahead_), freed once handed out.
  std::unique_ptr<char[]> ahead;
  std::size_t ahead_at = 0;
  std::size_t ahead_end = 0;
  // Its answer has a body not yet sent whole; `progress` is when it was
  // submitted or last gave nghttp2 bytes, or when it last had its turn to
  // read its file after waiting for it (`deferred`: its DATA is held by
  // nghttp2 until another stream's read-ahead has gone).
  bool sending = false;
  bool deferred = false;
  Clock::time_point progress{};
  std::vector<std::string> header_storage;  // keeps the values submitted to nghttp2 alive
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(Socket& socket, const qarno::core::http::Router& router, const ServerLimits& limits, Hooks hooks)
      : socket_(socket), router_(router), limits_(limits), hooks_(std::move(hooks)), wake_(socket.get_executor()),
        watchdog_(socket.get_executor()), join_(socket.get_executor()),
        budget_(static_cast<std::int64_t>(limits.body_limit) + 1 + kDefaultWindow) {}

  ~Connection() {
    if (session_) nghttp2_session_del(session_);
  }

  bool open(const std::optional<Upgrade>& upgrade);
  asio::awaitable<void> run(std::string received, std::optional<Upgrade> upgrade);

 private:
  static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* self);
  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                       const uint8_t* value, size_t valuelen, uint8_t flags, void* self);
  static int on_data_chunk(nghttp2_session*, uint8_t flags, int32_t stream_id, const uint8_t* data, size_t len,
                           void* self);
  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* self);
  static int on_frame_send(nghttp2_session*, const nghttp2_frame* frame, void* self);
  static int on_stream_close(nghttp2_session*, int32_t stream_id, uint32_t error_code, void* self);
  static ssize_t read_body(nghttp2_session*, int32_t stream_id, uint8_t* buf, size_t length, uint32_t* data_flags,
                           nghttp2_data_source* source, void* self);

  std::shared_ptr<Stream> find(int32_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second;
  }
  void expect_body(int32_t id, Stream& stream);
  void take_body(int32_t id, Stream& stream, std::string_view chunk);
  bool earn();
  void dispatch(int32_t id, std::shared_ptr<Stream> stream);
  asio::awaitable<void> handle(int32_t id, std::shared_ptr<Stream> stream);
  void submit(int32_t id, Stream& stream, Response response);
  void reset(int32_t id, Stream& stream, uint32_t code) noexcept;
  int stream_failed(int32_t id, std::string_view where) noexcept;
  void release(Stream& stream) noexcept;
  ssize_t read_file(int32_t id, Stream& stream, uint8_t* buf, std::size_t length);
  void drop_read_ahead(Stream& stream) noexcept;
  void resume_deferred() noexcept;
  static bool receiving(const Stream& s) { return !s.complete && !s.rejected && !s.closed; }
  // Notes `bytes` of a DATA frame arriving on a stream (null: one nghttp2
  // no longer knows).
  void arrived(Stream* stream, std::size_t bytes) noexcept {
    arrived_ += bytes;
    if (stream) stream->arrived += bytes;
  }
  // Whether a stream still receiving could send now (clock_receiving).
  bool could_send(int32_t id, const Stream& stream, bool connection_shut) const noexcept {
    return !(settings_acked_ && need_of(id, stream) > 0 && (window_of(id) <= 0 || connection_shut));
  }
  std::int64_t window_of(int32_t id) const noexcept;
  // The window it lacks: what is left of its body (and a frame's padding
  // when it pads) beyond the window it has.
  std::int64_t need_of(int32_t id, const Stream& stream) const noexcept {
    return static_cast<std::int64_t>(stream.want) - static_cast<std::int64_t>(stream.held) +
           (stream.padded ? kPaddingAllowance : 0) - window_of(id);
  }
  void rebalance() noexcept;
  void clock_receiving(Clock::time_point now) noexcept;
  template <class Make>
  bool spawn(Make make) noexcept;
  asio::awaitable<void> counted(asio::awaitable<void> task);
  asio::awaitable<void> writer();
  asio::awaitable<void> watch();
  void wake() noexcept { wake_.cancel(); }
  void progressed() { last_progress_ = Clock::now(); }
  void reset_stalled_streams(Clock::time_point now);
  void reset_late_requests(Clock::time_point now) noexcept;
  void end_early_answers(Clock::time_point now) noexcept;
  bool idle_for(Clock::time_point now) const noexcept;
  void update_idle() noexcept {
    if (hooks_.set_idle) hooks_.set_idle(running_ == 0);
  }
  void close_socket() noexcept {
    boost::system::error_code ignored;
    socket_.close(ignored);
  }

  Socket& socket_;
  const qarno::core::http::Router& router_;
  const ServerLimits& limits_;
  Hooks hooks_;
  nghttp2_session* session_ = nullptr;
  std::unordered_map<int32_t, std::shared_ptr<Stream>> streams_;
  asio::steady_timer wake_;
  asio::steady_timer watchdog_;
  asio::steady_timer join_;
  std::size_t tasks_ = 0;    // writer, watchdog and handlers started and not yet ended
  std::size_t running_ = 0;  // handlers in flight
  std::size_t read_ahead_ = 0;  // bytes of served files its streams hold read ahead
  // Streams waiting for the read-ahead to be free, in the order they came
  // to wait, and whether it has been freed since one was last given its
  // turn.
  std::deque<int32_t> deferred_;
  bool read_ahead_freed_ = false;
  bool reading_done_ = false;
  bool writer_done_ = false;
  bool writing_ = false;
  bool earned_ = false;  // the first complete request has arrived
  // The request that upgraded the connection (stream 1), whole, until the
  // client's connection preface has arrived: only then is it answered. A
  // client reads what follows the 101 into the buffer it read the 101
  // with until it has switched to HTTP/2 (curl's holds 32 KiB and fails
  // the transfer when more comes), so nothing but our SETTINGS may be
  // sent before its preface.
  std::shared_ptr<Stream> upgraded_;
  // Request bodies: what the connection may hold at once (one whole body,
  // with the byte that shows a longer one, beside what a peer may send
  // before it has our settings), what it holds (bodies received and not yet
  // released), the streams still receiving that wait for window, in the
  // order their requests came, and whether the peer has taken our settings
  // (until then every stream has the default window, and the connection's
  // window stays at the default, which bounds them all).
  const std::int64_t budget_;
  std::int64_t held_ = 0;
  // PINGs sent after early answers: the last one's number.
  std::uint64_t pings_ = 0;
  std::deque<int32_t> waiting_;
  bool settings_acked_ = false;
  // The receive clock (clock_receiving): when it last ran; up to when its
  // time has been charged to streams; the DATA bytes arrived since then,
  // of every stream (those no longer receiving too); how long some stream
  // could send with neither a body byte arriving nor window given to a
  // stream; and when the last such byte arrived or window was given.
  Clock::time_point clocked_at_ = Clock::now();
  Clock::time_point charged_to_ = clocked_at_;
  std::size_t arrived_ = 0;
  Clock::duration quiet_for_{};
  Clock::time_point stirred_at_{};
  // The last complete request received or answer (headers or body bytes)
  // sent. Control frames (PING, SETTINGS, WINDOW_UPDATE) do not count: a
  // peer that only pings, while none of its streams can move, is idle.
  Clock::time_point last_progress_ = Clock::now();
  Clock::time_point write_started_{};
};

int Connection::on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* p) {
  auto* self = static_cast<Connection*>(p);
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  try {
    self->streams_[frame->hd.stream_id] = std::make_shared<Stream>();
  } catch (...) {
    note_failure("opening a stream");
    return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  }
  return 0;
}

int Connection::on_header(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                          const uint8_t* value, size_t valuelen, uint8_t, void* p) {
  auto* self = static_cast<Connection*>(p);
  if (frame->hd.type != NGHTTP2_HEADERS) return 0;
  auto stream = self->find(frame->hd.stream_id);
  if (!stream) return 0;
  stream->header_bytes += namelen + valuelen + 32;
  if (stream->header_bytes > self->limits_.header_limit) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  // Trailers (a HEADERS block after the body) are not merged into the
  // request's header section: a content-type or content-length arriving
  // after the body must not change how the body is read. nghttp2 has
  // already refused pseudo-headers in them and a content-length that
  // disagrees with the body; the rest is counted against the header limit
  // and dropped.
  if (frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  std::string_view n(reinterpret_cast<const char*>(name), namelen);
  std::string_view v(reinterpret_cast<const char*>(value), valuelen);
  auto& req = stream->request;
  try {
    if (n == ":method") {
      req.method = qarno::core::http::parse_method(v);
    } else if (n == ":path") {
      req.target = std::string(v);
    } else if (n == ":authority") {
      req.headers.push_back({"host", std::string(v)});
    } else if (!n.empty() && n.front() != ':') {
      // nghttp2 has checked the number and holds the body to it.
      if (n == "content-length") {
        std::uint64_t length = 0;
        if (std::from_chars(v.data(), v.data() + v.size(), length).ec == std::errc()) stream->length = length;
      }
      req.headers.push_back({std::string(n), std::string(v)});  // HTTP/2 names are lower case
    }
  } catch (...) {
    note_failure("reading a request's headers");
    return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  }
  return 0;
}

int Connection::on_data_chunk(nghttp2_session*, uint8_t, int32_t stream_id, const uint8_t* data, size_t len,
                              void* p) {
  auto* self = static_cast<Connection*>(p);
  try {
    auto stream = self->find(stream_id);
    self->arrived(stream.get(), len);
    if (!stream || !receiving(*stream)) return 0;
    self->take_body(stream_id, *stream, std::string_view(reinterpret_cast<const char*>(data), len));
  } catch (...) {
    return self->stream_failed(stream_id, "keeping a request body");
  }
  return 0;
}

int Connection::on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* p) {
  auto* self = static_cast<Connection*>(p);
  // Our settings (the only ones we send) are in force: streams have no
  // window but what the budget gives them.
  if (frame->hd.type == NGHTTP2_SETTINGS && (frame->hd.flags & NGHTTP2_FLAG_ACK)) {
    self->settings_acked_ = true;
    return 0;
  }
  // The first SETTINGS ends the client's preface.
  if (frame->hd.type == NGHTTP2_SETTINGS && self->upgraded_) {
    try {
      self->dispatch(1, std::move(self->upgraded_));
    } catch (...) {
      return self->stream_failed(1, "taking the upgrading request");
    }
    return 0;
  }
  if (frame->hd.type == NGHTTP2_PING && (frame->hd.flags & NGHTTP2_FLAG_ACK)) {
    std::uint64_t n = 0;
    for (std::uint8_t byte : frame->ping.opaque_data) n = (n << 8) | byte;
    for (auto& [id, stream] : self->streams_) {
      if (stream->answered_early && stream->end_on_ping != 0 && stream->end_on_ping <= n) {
        self->reset(id, *stream, NGHTTP2_NO_ERROR);
      }
    }
    return 0;
  }
  if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
  const int32_t id = frame->hd.stream_id;
  try {
    auto stream = self->find(id);
    // Its padding took the link's time as its body did.
    if (frame->hd.type == NGHTTP2_DATA) self->arrived(stream.get(), frame->data.padlen);
    if (!stream || !receiving(*stream)) return 0;
    if (frame->hd.type == NGHTTP2_DATA && frame->data.padlen > 0) stream->padded = true;
    if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) {
      self->dispatch(id, std::move(stream));
    } else if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
      self->expect_body(id, *stream);
    }
  } catch (...) {
    return self->stream_failed(id, "taking a request");
  }
  return 0;
}

// An answer that has gone out whole while its request is still arriving
// ends the stream (NO_ERROR) soon after (end_early_answers): the peer stops
// sending a body nobody reads, and the stream's slot is free.
int Connection::on_frame_send(nghttp2_session* session, const nghttp2_frame* frame, void* p) {
  auto* self = static_cast<Connection*>(p);
  if ((frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) ||
      !(frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
    return 0;
  }
  const int32_t id = frame->hd.stream_id;
  auto it = self->streams_.find(id);
  if (it == self->streams_.end() || it->second->complete) return 0;
  if (nghttp2_session_get_stream_remote_close(session, id) != 0) return 0;
  // Its own PING: one submitted before would go out ahead of this answer.
  const std::uint64_t n = ++self->pings_;
  std::uint8_t opaque[8];
  for (int i = 0; i < 8; ++i) opaque[i] = static_cast<std::uint8_t>(n >> (8 * (7 - i)));
  it->second->answered_early = Clock::now();
  if (nghttp2_submit_ping(session, NGHTTP2_FLAG_NONE, opaque) == 0) it->second->end_on_ping = n;
  return 0;
}

int Connection::on_stream_close(nghttp2_session*, int32_t stream_id, uint32_t, void* p) {
  auto* self = static_cast<Connection*>(p);
  if (auto it = self->streams_.find(stream_id); it != self->streams_.end()) {
    Stream& stream = *it->second;
    stream.closed = true;
    self->drop_read_ahead(stream);
    // A running handler still reads the body; it releases it when done.
    if (!stream.complete) self->release(stream);
    self->streams_.erase(it);
  }
  return 0;
}

// nghttp2 calls this only when the stream's window lets bytes go, so a
// file is read only for bytes that can be sent at once, and its
// descriptor is closed again before the writer waits on the socket (see
// ServedFile).
ssize_t Connection::read_body(nghttp2_session*, int32_t stream_id, uint8_t* buf, size_t length, uint32_t* data_flags,
                              nghttp2_data_source* source, void* p) {
  auto* self = static_cast<Connection*>(p);
  auto* stream = static_cast<Stream*>(source->ptr);
  const Response& r = stream->response;
  std::size_t n = 0;
  bool done = false;
  if (r.file) {
    ssize_t got = 0;
    try {
      got = self->read_file(stream_id, *stream, buf, length);
    } catch (...) {
      note_failure("reading a served file");
      return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    }
    if (got < 0) return got;
    n = static_cast<std::size_t>(got);
    done = stream->file_offset >= r.file->size() && stream->ahead_at == stream->ahead_end;
  } else {
    n = std::min(length, r.body.size() - stream->body_offset);
    std::memcpy(buf, r.body.data() + stream->body_offset, n);
    stream->body_offset += n;
    done = stream->body_offset >= r.body.size();
  }
  if (done) {
    *data_flags |= NGHTTP2_DATA_FLAG_EOF;
    stream->sending = false;
  }
  stream->progress = Clock::now();
  self->progressed();
  return static_cast<ssize_t>(n);
}

// The next `length` bytes (at most) of the stream's file into `buf`, from
// what it read ahead, else from a read of its own: a chunk, as far as the
// stream's windows let the bytes go now, when that is more than this frame
// and no other stream holds the connection's read-ahead (else it waits for
// that: NGHTTP2_ERR_DEFERRED, resumed by the writer); where it is no more
// than this frame, only this frame's bytes, straight into `buf`. The
// length went out with the headers: a file that changed (or cannot be
// read) resets the stream (INTERNAL_ERROR) rather than send other bytes
// under it.
ssize_t Connection::read_file(int32_t id, Stream& stream, uint8_t* buf, std::size_t length) {
  const auto& file = *stream.response.file;
  if (stream.ahead_at == stream.ahead_end) {
    const std::uint64_t left = file.size() - stream.file_offset;
    const std::int64_t sendable = std::min(nghttp2_session_get_stream_remote_window_size(session_, id),
                                           nghttp2_session_get_remote_window_size(session_));
    const auto chunk = static_cast<std::size_t>(std::min<std::uint64_t>(
        {left, kServedFileChunk, static_cast<std::uint64_t>(std::max<std::int64_t>(sendable, 0))}));
    if (chunk <= length) {
      const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(left, length));
      auto got = file.read(stream.file_offset, std::span(reinterpret_cast<char*>(buf), want));
      if (!got || *got != want) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
      stream.file_offset += want;
      return static_cast<ssize_t>(want);
    }
    if (read_ahead_ + chunk > kReadAheadLimit) {
      stream.deferred = true;
      deferred_.push_back(id);
      return NGHTTP2_ERR_DEFERRED;
    }
    stream.ahead = std::make_unique_for_overwrite<char[]>(chunk);
    stream.ahead_at = 0;
    stream.ahead_end = chunk;
    read_ahead_ += chunk;
    auto got = file.read(stream.file_offset, std::span(stream.ahead.get(), chunk));
    if (!got || *got != chunk) {
      drop_read_ahead(stream);
      return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    }
    stream.file_offset += chunk;
  }
  const std::size_t n = std::min(length, stream.ahead_end - stream.ahead_at);
  std::memcpy(buf, stream.ahead.get() + stream.ahead_at, n);
  stream.ahead_at += n;
  if (stream.ahead_at == stream.ahead_end) drop_read_ahead(stream);
  return static_cast<ssize_t>(n);
}

void Connection::drop_read_ahead(Stream& stream) noexcept {
  if (stream.ahead_end > 0) read_ahead_freed_ = true;
  read_ahead_ -= stream.ahead_end;
  stream.ahead.reset();
  stream.ahead_at = stream.ahead_end = 0;
}

// Gives the stream that has waited longest for the read-ahead its turn
// (one at a time: each turn costs nghttp2 a round through its queue).
// Runs between frames (the writer), never inside nghttp2's callbacks.
void Connection::resume_deferred() noexcept {
  read_ahead_freed_ = false;
  while (!deferred_.empty()) {
    const int32_t id = deferred_.front();
    deferred_.pop_front();
    auto it = streams_.find(id);
    if (it == streams_.end() || !it->second->deferred) continue;
    it->second->deferred = false;
    it->second->progress = Clock::now();
    if (nghttp2_session_resume_data(session_, id) == 0) return;
  }
}

// A request whose HEADERS came without END_STREAM: a body follows. One
// declared longer than the limit is answered at once; any other waits for
// window from the budget.
void Connection::expect_body(int32_t id, Stream& stream) {
  if (stream.length && *stream.length > limits_.body_limit) {
    stream.rejected = true;
    submit(id, stream, Response::text(413, "Request body too large"));
    return;
  }
  stream.want = stream.length.value_or(limits_.body_limit) + 1;
  waiting_.push_back(id);
}

void Connection::take_body(int32_t id, Stream& stream, std::string_view chunk) {
  stirred_at_ = Clock::now();
  if (stream.request.body.size() + chunk.size() > limits_.body_limit) {
    stream.rejected = true;
    release(stream);
    submit(id, stream, Response::text(413, "Request body too large"));
    return;
  }
  stream.request.body.append(chunk);
  stream.held += chunk.size();
  held_ += static_cast<std::int64_t>(chunk.size());
}

// A callback's work for one stream threw (out of memory, most likely): that
// stream is reset and its body let go; the connection and its other streams
// go on.
int Connection::stream_failed(int32_t id, std::string_view where) noexcept {
  note_failure(where);
  auto it = streams_.find(id);
  if (it != streams_.end()) {
    reset(id, *it->second, NGHTTP2_INTERNAL_ERROR);
    return 0;
  }
  return nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_INTERNAL_ERROR) == 0
             ? 0
             : NGHTTP2_ERR_CALLBACK_FAILURE;
}

void Connection::reset(int32_t id, Stream& stream, uint32_t code) noexcept {
  if (!stream.complete) {
    stream.rejected = true;
    release(stream);
  }
  if (stream.reset || stream.closed) return;
  stream.reset = true;
  stream.sending = false;
  nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, code);
  wake();
}

// Gives the stream's body back to the budget, and its memory back.
void Connection::release(Stream& stream) noexcept {
  held_ -= static_cast<std::int64_t>(stream.held);
  stream.held = 0;
  std::string().swap(stream.request.body);
}

// What the peer may still send on the stream (0 once nghttp2 has forgotten
// it). Below 0 while what it sent in the default window before it took our
// settings exceeds what it has been given since.
std::int64_t Connection::window_of(int32_t id) const noexcept {
  const int32_t window = nghttp2_session_get_stream_effective_local_window_size(session_, id);
  const int32_t received = nghttp2_session_get_stream_effective_recv_data_length(session_, id);
  if (window < 0 || received < 0) return 0;
  return std::int64_t{window} - received;
}

// Gives back to each stream that has had its turn what its frames used of
// its window beyond their body (padding), then window from the budget to
// the streams waiting for it, in order, then brings the connection's window
// to what the budget leaves. Runs after every step that may have changed
// either (frames read, frames sent, a handler done, streams reset).
void Connection::rebalance() noexcept {
  // Only streams still receiving wait, whatever the peer does meanwhile
  // (never acknowledges our settings, ends streams behind a stalled head).
  std::erase_if(waiting_, [&](int32_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() || !receiving(*it->second);
  });
  if (settings_acked_) {
    std::int64_t committed = held_;
    for (const auto& [id, stream] : streams_) {
      if (receiving(*stream)) committed += std::max<std::int64_t>(0, window_of(id));
    }
    std::int64_t room = budget_ - committed;
    // Padding left the budget's count when it arrived: giving it back to
    // its stream keeps the budget whole.
    for (const auto& [id, stream] : streams_) {
      if (room <= 0) break;
      if (!stream->granted || !receiving(*stream)) continue;
      const std::int64_t need = need_of(id, *stream);
      if (need <= 0) continue;
      const std::int64_t give = std::min({need, room, std::int64_t{NGHTTP2_MAX_WINDOW_SIZE}});
      if (nghttp2_submit_window_update(session_, NGHTTP2_FLAG_NONE, id, static_cast<int32_t>(give)) != 0) break;
      room -= give;
      stirred_at_ = Clock::now();
    }
    while (!waiting_.empty()) {
      const int32_t id = waiting_.front();
      Stream& stream = *streams_.at(id);
      const std::int64_t need = need_of(id, stream);
      if (need <= 0) {
        stream.granted = true;
        waiting_.pop_front();
        continue;
      }
      if (room <= 0) break;
      const std::int64_t give = std::min({need, room, std::int64_t{NGHTTP2_MAX_WINDOW_SIZE}});
      if (nghttp2_submit_window_update(session_, NGHTTP2_FLAG_NONE, id, static_cast<int32_t>(give)) != 0) break;
      room -= give;
      stirred_at_ = Clock::now();
      // Short of what it needs, it keeps its turn: no later stream takes
      // what it is waiting for.
      if (give < need) break;
      stream.granted = true;
      waiting_.pop_front();
    }
  }
  // Before our settings are taken, the default window bounds the streams'
  // default windows together.
  const std::int64_t target = (settings_acked_ ? budget_ : kDefaultWindow) - held_;
  const std::int64_t now = nghttp2_session_get_local_window_size(session_);
  if (now >= 0 && target > now) {
    const std::int64_t increment = std::min(target - now, std::int64_t{NGHTTP2_MAX_WINDOW_SIZE} - now);
    // A connection window opened again lets streams send as a grant does.
    if (nghttp2_submit_window_update(session_, NGHTTP2_FLAG_NONE, 0, static_cast<int32_t>(increment)) == 0 &&
        now == 0) {
      stirred_at_ = Clock::now();
    }
  }
  clock_receiving(Clock::now());
  if (nghttp2_session_want_write(session_)) wake();
}

// Runs the receive clock up to `now`, then notes which streams still
// receiving could send from then on. A stream could send unless it needs
// window that the connection holds back for other bodies (a queued upload
// is not late for waiting its turn): with window open, with nothing more to
// send but its end, and before the peer has taken our settings (the peer
// could take them).
//
// Time in which DATA arrived goes to the streams whose DATA it was, in
// proportion to their bytes: a client sends its streams' bytes in an order
// of its own, and an upload whose bytes wait behind another's in the
// client, or on the link, is no more late for that than a request queued
// behind another on an HTTP/1.1 connection. Time in which none arrived is
// shared equally among the streams that could send (a stream that stops
// sending is charged it, alone or beside others that stop too); a slow link
// delivers bytes in bursts, so that time is held back, and taken by the
// bytes that end it, until it reaches a thirtieth of the read time-out or
// the streams that could send change. The connection's quiet time is the
// part of it since the last body byte arrived or a stream was last given
// window (a new chance to send); time in which no stream could send is
// never quiet.
void Connection::clock_receiving(Clock::time_point now) noexcept {
  const Clock::duration span = std::max(now - clocked_at_, Clock::duration::zero());
  std::size_t able = 0;
  for (const auto& [id, stream] : streams_) {
    if (receiving(*stream) && stream->able) ++able;
  }
  if (stirred_at_ >= clocked_at_) {
    quiet_for_ = able > 0 ? std::max(now - stirred_at_, Clock::duration::zero()) : Clock::duration::zero();
  } else if (able > 0) {
    quiet_for_ += span;
  }
  clocked_at_ = std::max(now, clocked_at_);

  const bool connection_shut = nghttp2_session_get_local_window_size(session_) <= 0;
  const bool changed = std::any_of(streams_.begin(), streams_.end(), [&](const auto& entry) {
    const auto& [id, stream] = entry;
    return receiving(*stream) && could_send(id, *stream, connection_shut) != stream->able;
  });
  const Clock::duration unpaid = std::max(now - charged_to_, Clock::duration::zero());
  if (arrived_ > 0) {
    const double total = static_cast<double>(arrived_);
    for (const auto& [id, stream] : streams_) {
      if (!receiving(*stream) || stream->arrived == 0) continue;
      const double part = static_cast<double>(stream->arrived) / total;
      stream->share += std::chrono::duration_cast<Clock::duration>(unpaid * part);
    }
    charged_to_ = now;
  } else if (able == 0) {
    charged_to_ = now;
  } else if (changed || unpaid >= limits_.read_timeout / 30) {
    for (const auto& [id, stream] : streams_) {
      if (receiving(*stream) && stream->able) stream->share += unpaid / static_cast<Clock::rep>(able);
    }
    charged_to_ = now;
  }
  arrived_ = 0;
  for (const auto& [id, stream] : streams_) {
    stream->arrived = 0;
    if (receiving(*stream)) stream->able = could_send(id, *stream, connection_shut);
  }
}

// Starts the task `make()` returns on the connection's loop, counted in
// `tasks_` until it ends, however it ends. False when it could not be
// started: nothing of it runs then.
template <class Make>
bool Connection::spawn(Make make) noexcept {
  ++tasks_;
  try {
    asio::co_spawn(socket_.get_executor(), counted(make()), asio::detached);
    return true;
  } catch (...) {
    // Its count goes down here only: the guard in `counted` exists once
    // the task has begun to run.
    note_failure("starting a task");
    --tasks_;
    return false;
  }
}

asio::awaitable<void> Connection::counted(asio::awaitable<void> task) {
  auto self = shared_from_this();  // `serve` waits for this count, on this connection
  struct CountDown {
    std::size_t& tasks;
    ~CountDown() { --tasks; }
  } const count_down{tasks_};
  co_await std::move(task);
}

// The first complete request earns the connection its slot, as on
// HTTP/1.1; false when it was evicted before that (its closing is on the
// way).
bool Connection::earn() {
  if (earned_) return true;
  earned_ = true;
  if (hooks_.earn && !hooks_.earn()) {
    close_socket();
    return false;
  }
  return true;
}

void Connection::dispatch(int32_t id, std::shared_ptr<Stream> stream) {
  if (!earn()) return;
  stream->complete = true;
  progressed();
  ++running_;
  update_idle();
  if (!spawn([&] { return handle(id, stream); })) {
    --running_;
    update_idle();
    stream->complete = false;
    reset(id, *stream, NGHTTP2_INTERNAL_ERROR);
  }
}

asio::awaitable<void> Connection::handle(int32_t id, std::shared_ptr<Stream> stream) {
  auto self = shared_from_this();  // the connection outlives every handler
  try {
    Response response = co_await router_.handle(stream->request);
    if (!stream->closed && !stream->reset) submit(id, *stream, std::move(response));
  } catch (...) {
    note_failure("answering a request");
    reset(id, *stream, NGHTTP2_INTERNAL_ERROR);
  }
  // After the answer's headers, so that a client sees them before the
  // window the body's share opens for others.
  release(*stream);
  --running_;
  update_idle();
  rebalance();
  wake();
}

void Connection::submit(int32_t id, Stream& stream, Response response) {
  stream.response = std::move(response);
  const Response& r = stream.response;
  const bool head = stream.request.method == Method::Head;
  const bool bodiless = r.status < 200 || r.status == 204 || r.status == 304;
  const std::uint64_t length = r.file ? r.file->size() : r.body.size();

  auto& store = stream.header_storage;
  store.clear();
  store.push_back(std::to_string(r.status));
  store.push_back(http_date());
  store.push_back(std::to_string(length));
  std::vector<nghttp2_nv> nva;
  const auto add = [&](std::string_view name, const std::string& value) {
    nva.push_back(nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                             reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                             NGHTTP2_NV_FLAG_NO_COPY_NAME | NGHTTP2_NV_FLAG_NO_COPY_VALUE});
  };
  add(":status", store[0]);
  for (const auto& h : r.headers) add(h.name, h.value);
  add("date", store[1]);
  if (!bodiless) add("content-length", store[2]);

  nghttp2_data_provider provider{};
  provider.source.ptr = &stream;
  provider.read_callback = &Connection::read_body;
  const bool with_body = !head && !bodiless && length > 0;
  // nghttp2 copies the header block before this returns; the body is read
  // from the stream, which stays alive while nghttp2 knows it.
  int rv = nghttp2_submit_response(session_, id, nva.data(), nva.size(), with_body ? &provider : nullptr);
  if (rv != 0) {
    QLOG_DEBUG(kLogTarget, "h2: cannot answer stream {}: {}", id, nghttp2_strerror(rv));
    return;
  }
  stream.sending = with_body;
  stream.progress = Clock::now();
  progressed();
}

// A stream whose answer could not move for the write time-out (the peer
// keeps its window shut) is cancelled, so it holds neither its answer nor
// its place among the concurrent streams for longer.
void Connection::end_early_answers(Clock::time_point now) noexcept {
  for (auto& [id, stream] : streams_) {
    if (stream->answered_early && now - *stream->answered_early >= kEarlyAnswerPingLimit) {
      reset(id, *stream, NGHTTP2_NO_ERROR);
    }
  }
}

// A stream waiting for the read-ahead waits for another stream's frames,
// whose own stall resets that stream (and frees the read-ahead).
void Connection::reset_stalled_streams(Clock::time_point now) {
  for (auto& [id, stream] : streams_) {
    if (stream->sending && !stream->deferred && now - stream->progress > limits_.write_timeout) {
      reset(id, *stream, NGHTTP2_CANCEL);
    }
  }
}

// A request whose share of the receive time passes the read time-out is
// cancelled, as HTTP/1.1 closes a connection whose request does not arrive
// in time. The window it gave back goes to the streams waiting for it
// first: each has its chance. Then, when the connection has been quiet for
// the read time-out (some stream could send, yet no body byte came and no
// stream was given window), every request still being received is
// cancelled: a client that opens uploads and sends nothing cannot keep
// them queued behind each other. Their bodies' shares go back to the
// budget.
void Connection::reset_late_requests(Clock::time_point now) noexcept {
  clock_receiving(now);
  // The time the clock holds back for bytes still to come counts here as it
  // will if none come, so a stream that stopped sending is late no later
  // than its connection is quiet.
  const auto able = std::count_if(streams_.begin(), streams_.end(),
                                  [](const auto& entry) { return receiving(*entry.second) && entry.second->able; });
  const Clock::duration held_back = able > 0 ? std::max(now - charged_to_, Clock::duration::zero()) / able
                                             : Clock::duration::zero();
  for (auto& [id, stream] : streams_) {
    if (!receiving(*stream)) continue;
    if (stream->share + (stream->able ? held_back : Clock::duration::zero()) > limits_.read_timeout) {
      reset(id, *stream, NGHTTP2_CANCEL);
    }
  }
  rebalance();
  if (quiet_for_ <= limits_.read_timeout) return;
  for (auto& [id, stream] : streams_) {
    if (receiving(*stream)) reset(id, *stream, NGHTTP2_CANCEL);
  }
  quiet_for_ = Clock::duration::zero();
}

// No request arrives, none is answered, none is received (a request being
// received has its own time-out), and nothing is left to send (a reset
// just submitted goes out before the close).
bool Connection::idle_for(Clock::time_point now) const noexcept {
  if (writing_ || running_ > 0 || nghttp2_session_want_write(session_)) return false;
  if (now - last_progress_ <= limits_.read_timeout) return false;
  return std::none_of(streams_.begin(), streams_.end(), [](const auto& entry) { return receiving(*entry.second); });
}

bool Connection::open(const std::optional<Upgrade>& upgrade) {
  nghttp2_session_callbacks* callbacks = nullptr;
  if (nghttp2_session_callbacks_new(&callbacks) != 0) return false;
  nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, &Connection::on_begin_headers);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, &Connection::on_header);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, &Connection::on_data_chunk);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &Connection::on_frame_recv);
  nghttp2_session_callbacks_set_on_frame_send_callback(callbacks, &Connection::on_frame_send);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &Connection::on_stream_close);
  nghttp2_option* option = nullptr;
  if (nghttp2_option_new(&option) != 0) {
    nghttp2_session_callbacks_del(callbacks);
    return false;
  }
  // Windows are given from the body budget (rebalance), never back
  // automatically as bytes arrive.
  nghttp2_option_set_no_auto_window_update(option, 1);
  int rv = nghttp2_session_server_new2(&session_, callbacks, this, option);
  nghttp2_option_del(option);
  nghttp2_session_callbacks_del(callbacks);
  if (rv != 0) return false;

  const nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kMaxConcurrentStreams},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<uint32_t>(limits_.header_limit)},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 0},
  };
  if (nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings)) != 0) return false;
  if (upgrade) {
    const bool head = upgrade->request.method == Method::Head;
    rv = nghttp2_session_upgrade2(session_, reinterpret_cast<const uint8_t*>(upgrade->settings.data()),
                                  upgrade->settings.size(), head ? 1 : 0, nullptr);
    if (rv != 0) return false;
  }
  return true;
}

asio::awaitable<void> Connection::writer() {
  auto self = shared_from_this();
  try {
    std::string out;
    for (;;) {
      // Streams closed by what was sent last may have given budget back.
      rebalance();
      out.clear();
      for (;;) {
        // The read-ahead is free: the next stream waiting for it gets its
        // turn, and the one after it too when that one cannot send yet
        // (its window shut) and nothing else can.
        if (read_ahead_ == 0 && !deferred_.empty() &&
            (read_ahead_freed_ || !nghttp2_session_want_write(session_))) {
          resume_deferred();
        }
        if (!nghttp2_session_want_write(session_) || out.size() >= 64 * 1024) break;
        const uint8_t* data = nullptr;
        ssize_t n = nghttp2_session_mem_send(session_, &data);
        if (n < 0) {
          close_socket();
          break;
        }
        if (n == 0) break;
        out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
      }
      if (!out.empty()) {
        writing_ = true;
        write_started_ = Clock::now();
        // All of it in one send where the socket takes it: a batch is a
        // little over 64 KiB (its last frame's header), which async_write
        // would otherwise split into a send of 64 KiB and one of the rest.
        const auto rest = [&out](const boost::system::error_code& ec, std::size_t sent) {
          return ec ? std::size_t{0} : out.size() - sent;
        };
        auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(out), rest, kNoThrow);
        writing_ = false;
        if (ec) break;
        continue;
      }
      const bool finished = !nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_);
      if (reading_done_ || finished) break;
      wake_.expires_at(Clock::time_point::max());
      co_await wake_.async_wait(kNoThrow);
    }
  } catch (...) {
    note_failure("sending");
    writing_ = false;
  }
  writer_done_ = true;
  // Ends the reader when the session is over on our side.
  if (!reading_done_) close_socket();
}

asio::awaitable<void> Connection::watch() {
  auto self = shared_from_this();
  try {
    for (;;) {
      watchdog_.expires_after(std::chrono::milliseconds(200));
      auto [ec] = co_await watchdog_.async_wait(kNoThrow);
      if (ec || (reading_done_ && writer_done_)) break;
      const auto now = Clock::now();
      if (writing_ && now - write_started_ > limits_.write_timeout) close_socket();
      end_early_answers(now);
      reset_stalled_streams(now);
      reset_late_requests(now);
      rebalance();
      if (idle_for(now)) close_socket();
      if (hooks_.stopping && hooks_.stopping() && running_ == 0) close_socket();
    }
  } catch (...) {
    // Without its watchdog the connection would have no time-outs.
    note_failure("watching a connection");
    close_socket();
  }
}

asio::awaitable<void> Connection::run(std::string received, std::optional<Upgrade> upgrade) {
  auto self = shared_from_this();
  try {
    if (upgrade) {
      // The upgrading request is stream 1, already complete: it has earned
      // the connection its slot, and is answered once the client's preface
      // is in (on_frame_recv).
      auto stream = std::make_shared<Stream>();
      stream->request = std::move(upgrade->request);
      stream->complete = true;
      streams_[1] = stream;
      upgraded_ = std::move(stream);
      earn();
    }
    bool ok = spawn([this] { return writer(); });
    if (!ok) writer_done_ = true;
    ok = ok && spawn([this] { return watch(); });

    std::vector<uint8_t> buffer(16 * 1024);
    if (ok && !received.empty()) {
      ok = nghttp2_session_mem_recv(session_, reinterpret_cast<const uint8_t*>(received.data()), received.size()) >= 0;
    }
    while (ok) {
      rebalance();
      wake();
      if (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)) break;
      auto [ec, n] = co_await socket_.async_read_some(asio::buffer(buffer), kNoThrow);
      if (ec) break;
      ok = nghttp2_session_mem_recv(session_, buffer.data(), n) >= 0;
    }
  } catch (...) {
    note_failure("reading");
  }
  reading_done_ = true;
  wake();
  // Every task of the connection uses its socket, its session or its hooks:
  // none may outlive this coroutine, whichever way the reading ended.
  while (tasks_ > 0) {
    if (running_ == 0 && writer_done_) watchdog_.cancel();
    join_.expires_after(std::chrono::milliseconds(10));
    co_await join_.async_wait(kNoThrow);
  }
  close_socket();
}

}  // namespace

std::optional<std::string> upgrade_settings(const Request& request) {
  const std::string* upgrade = request.header("upgrade");
  const std::string* connection = request.header("connection");
  const std::string* settings = nullptr;
  for (const auto& h : request.headers) {
    if (h.name != "http2-settings") continue;
    if (settings) return std::nullopt;  // given twice
    settings = &h.value;
  }
  if (!upgrade || !connection || !settings) return std::nullopt;
  if (!contains_token(*upgrade, "h2c") || !contains_token(*connection, "upgrade") ||
      !contains_token(*connection, "http2-settings")) {
    return std::nullopt;
  }
  // base64url without padding, as the header carries it.
  std::string text = *settings;
  for (auto& c : text) {
    if (c == '-') c = '+';
    else if (c == '_') c = '/';
  }
  while (text.size() % 4 != 0) text.push_back('=');
  auto bytes = qarno::common::utils::base64::base64_decode(text);
  if (!bytes || bytes->size() % 6 != 0) return std::nullopt;
  return std::string(bytes->begin(), bytes->end());
}

asio::awaitable<void> serve(Socket& socket, std::string received, const qarno::core::http::Router& router,
                            const ServerLimits& limits, std::optional<Upgrade> upgrade, Hooks hooks) {
  auto connection = std::make_shared<Connection>(socket, router, limits, std::move(hooks));
  if (!connection->open(upgrade)) {
    QLOG_ERROR(kLogTarget, "h2: cannot start a session");
    co_return;
  }
  co_await connection->run(std::move(received), std::move(upgrade));
}

}  // namespace qarno::server::http::h2
