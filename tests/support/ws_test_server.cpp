#include "tests/support/ws_test_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "tests/support/process.hpp"

namespace qarno::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace ws = beast::websocket;
using tcp = asio::ip::tcp;
// Awaited operations hand back their error code in a tuple instead of throwing, so each loop
// decides for itself how to end.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

namespace {

struct Command {
  // Drop closes the TCP socket without a closing handshake; Close sends a normal close frame and
  // waits for the reply.
  enum Kind { Text, Binary, Ping, Close, Drop } kind;
  std::string data;
};

// Posts work to the server's io_context for as long as it exists; peers the
// test still holds after the server is gone post nowhere.
struct Poster {
  std::mutex mutex;
  asio::io_context* io = nullptr;  // guarded by mutex

  void post(std::function<void()> work) {
    std::lock_guard lock(mutex);
    // Once io is null (the server has stopped), the work is discarded, so commands from peers the
    // test still holds do nothing.
    if (io) asio::post(*io, std::move(work));
  }
};

}  // namespace

// Shared by a Conn on the io thread and a WsPeer on test threads. The io thread fills the queues
// and the flag, and test threads wait on them through `changed`.
struct WsPeer::Impl {
  std::string target;
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<WsPeer::TimedText> texts;                     // guarded by mutex
  std::chrono::steady_clock::time_point last_write_started;  // guarded by mutex
  std::deque<std::string> pongs;  // guarded by mutex
  bool closed = false;            // guarded by mutex
  std::function<void(Command)> submit;

  template <class Pred>
  bool wait(std::chrono::milliseconds timeout, Pred pred) {
    std::unique_lock lock(mutex);
    // wait_for with a predicate returns the predicate's final value, so true means the condition
    // actually held before the timeout.
    return changed.wait_for(lock, timeout, pred);
  }
  // The oldest item of `queue` (one of the above), waiting up to `timeout`.
  template <class T>
  std::optional<T> take(std::deque<T>& queue, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex);
    if (!changed.wait_for(lock, timeout, [&] { return !queue.empty(); })) return std::nullopt;
    std::optional<T> out(std::move(queue.front()));
    queue.pop_front();
    return out;
  }
  // The change runs under the lock, and the notification follows the release, so woken waiters can
  // take the lock at once.
  void update(const std::function<void()>& change) {
    {
      std::lock_guard lock(mutex);
      change();
    }
    changed.notify_all();
  }
};

namespace {

// A connection after its opening handshake: one reader, one writer that
// runs the test's commands in order; both on the server's one thread.
template <class Ws>
struct Conn : std::enable_shared_from_this<Conn<Ws>> {
  Conn(std::unique_ptr<Ws> s, std::shared_ptr<WsPeer::Impl> p)
      : socket(std::move(s)), peer(std::move(p)), commands(socket->get_executor(), 1024) {}

  std::unique_ptr<Ws> socket;
  std::shared_ptr<WsPeer::Impl> peer;
  asio::experimental::channel<void(boost::system::error_code, Command)> commands;

  void drop() {
    boost::system::error_code ignored;
    // Closing the bottom socket makes pending reads and writes fail, which ends both loops.
    beast::get_lowest_layer(*socket).socket().close(ignored);
  }

  asio::awaitable<void> read_loop() {
    // `self` keeps the Conn alive while this loop runs. The control callback, owned by the socket,
    // holds only a weak pointer, so it creates no ownership cycle.
    auto self = this->shared_from_this();
    socket->control_callback([weak = this->weak_from_this()](ws::frame_type kind, beast::string_view payload) {
      auto conn = weak.lock();
      if (conn && kind == ws::frame_type::pong)
        conn->peer->update([&] { conn->peer->pongs.emplace_back(payload); });
    });
    beast::flat_buffer buffer;
    for (;;) {
      auto [ec, n] = co_await socket->async_read(buffer, kTuple);
      (void)n;
      if (ec) break;
      const auto arrived = std::chrono::steady_clock::now();
      // Each message is copied whole and the buffer emptied, so the next read starts clean. Binary
      // messages are read but not queued.
      std::string text = beast::buffers_to_string(buffer.data());
      buffer.consume(buffer.size());
      if (socket->got_text()) peer->update([&] { peer->texts.push_back({std::move(text), arrived}); });
    }
    // After the read fails, the peer is marked closed and the channel is closed. write_loop's
    // pending receive then fails, so it returns.
    peer->update([&] { peer->closed = true; });
    commands.close();
  }

  asio::awaitable<void> write_loop() {
    auto self = this->shared_from_this();
    for (;;) {
      auto [ec, command] = co_await commands.async_receive(kTuple);
      if (ec) co_return;
      boost::system::error_code wec;
      switch (command.kind) {
        case Command::Text:
        case Command::Binary: {
          socket->text(command.kind == Command::Text);
          // Stamped just before the write starts, so a test can compare it with when the client
          // saw the message.
          peer->update([&] { peer->last_write_started = std::chrono::steady_clock::now(); });
          auto [e, n] = co_await socket->async_write(asio::buffer(command.data), kTuple);
          (void)n;
          wec = e;
          break;
        }
        case Command::Ping: {
          auto [e] = co_await socket->async_ping(ws::ping_data(command.data.c_str()), kTuple);
          wec = e;
          break;
        }
        case Command::Close: {
          auto [e] = co_await socket->async_close(ws::close_code::normal, kTuple);
          wec = e;
          break;
        }
        // Drop ends the writer at once. The reader then fails and marks the peer closed.
        case Command::Drop:
          drop();
          co_return;
      }
      // Any write error drops the connection and ends the writer; later commands are not written.
      if (wec) {
        drop();
        co_return;
      }
    }
  }
};

}  // namespace

WsPeer::WsPeer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
WsPeer::~WsPeer() = default;
std::string WsPeer::target() const { return impl_->target; }
void WsPeer::send_text(std::string text) { impl_->submit({Command::Text, std::move(text)}); }
void WsPeer::send_binary(std::string data) { impl_->submit({Command::Binary, std::move(data)}); }
void WsPeer::ping(std::string payload) { impl_->submit({Command::Ping, std::move(payload)}); }
void WsPeer::close() { impl_->submit({Command::Close, {}}); }
void WsPeer::drop() { impl_->submit({Command::Drop, {}}); }

std::optional<std::string> WsPeer::next_text(std::chrono::milliseconds timeout) {
  auto timed = next_text_timed(timeout);
  if (!timed) return std::nullopt;
  return std::move(timed->text);
}

std::chrono::steady_clock::time_point WsPeer::last_write_started() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->last_write_started;
}

std::optional<WsPeer::TimedText> WsPeer::next_text_timed(std::chrono::milliseconds timeout) {
  return impl_->take(impl_->texts, timeout);
}

std::optional<std::string> WsPeer::next_pong(std::chrono::milliseconds timeout) {
  return impl_->take(impl_->pongs, timeout);
}

bool WsPeer::wait_closed(std::chrono::milliseconds timeout) {
  return impl_->wait(timeout, [&] { return impl_->closed; });
}

struct WsTestServer::Impl {
  std::optional<asio::ssl::context> tls;
  asio::io_context io;
  // Keeps io.run from returning while nothing is pending, for example between stop() and start().
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  // Shared with every peer's submit, so peers that outlive the server see a null io and post
  // nothing.
  std::shared_ptr<Poster> poster = std::make_shared<Poster>();
  std::optional<tcp::acceptor> acceptor;  // io thread only, once running
  int port = 0;
  std::thread thread;

  mutable std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::shared_ptr<WsPeer>> waiting;           // guarded by mutex
  int accepted = 0;                                      // guarded by mutex
  std::vector<std::function<void()>> droppers;          // io thread only

  // Runs `work` on the server's thread and waits for it; what it throws is
  // thrown here (the server's thread must not end by it).
  void on_thread(std::function<void()> work) {
    std::promise<void> done;
    asio::post(io, [&] {
      try {
        work();
        done.set_value();
      } catch (...) {
        done.set_exception(std::current_exception());
      }
    });
    // `done` lives on this caller's stack, and get() blocks until the posted lambda has run, so
    // the references it captured stay valid. Calling this from the server's own thread would block
    // forever, because the posted work could never run.
    done.get_future().get();
  }

  void stop_thread() {
    {
      // Cleared under the poster's lock before the io_context stops, so no peer the test still
      // holds can post into it afterwards.
      std::lock_guard lock(poster->mutex);
      poster->io = nullptr;
    }
    work.reset();
    // stop ends run even while accepts and reads are pending. The join then waits for the thread
    // to leave.
    io.stop();
    if (thread.joinable()) thread.join();
  }

  void listen() {
    acceptor.emplace(io);
    tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port));
    acceptor->open(endpoint.protocol());
    // Lets start() bind the same port again after stop(), even while old connections on it linger.
    acceptor->set_option(tcp::acceptor::reuse_address(true));
    acceptor->bind(endpoint);
    acceptor->listen();
    // Reads back the bound port; it is only chosen here when the requested port was 0.
    port = acceptor->local_endpoint().port();
    asio::co_spawn(io, accept_loop(), asio::detached);
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      // stop() closes and resets the acceptor, and this check ends the loop before the next accept
      // on a later pass.
      if (!acceptor || !acceptor->is_open()) co_return;
      auto [ec, socket] = co_await acceptor->async_accept(kTuple);
      if (ec) co_return;
      boost::system::error_code ignored;
      // Small frames are sent at once instead of being held back by Nagle's algorithm.
      socket.set_option(tcp::no_delay(true), ignored);
      if (tls) {
        asio::co_spawn(io, serve(std::make_unique<ws::stream<beast::ssl_stream<beast::tcp_stream>>>(
                                     beast::tcp_stream(std::move(socket)), *tls)),
                       asio::detached);
      } else {
        asio::co_spawn(io, serve(std::make_unique<ws::stream<beast::tcp_stream>>(beast::tcp_stream(std::move(socket)))),
                       asio::detached);
      }
    }
  }

  template <class Ws>
  asio::awaitable<void> serve(std::unique_ptr<Ws> socket) {
    if constexpr (!std::is_same_v<Ws, ws::stream<beast::tcp_stream>>) {
      auto [ec] = co_await socket->next_layer().async_handshake(asio::ssl::stream_base::server, kTuple);
      if (ec) co_return;
    }
    beast::flat_buffer buffer;
    bhttp::request<bhttp::empty_body> request;
    // The HTTP request is read here so that its target can be recorded, then handed to
    // async_accept to finish the upgrade. A request that is not an upgrade ends the connection
    // with no response.
    auto [rec, rn] = co_await bhttp::async_read(socket->next_layer(), buffer, request, kTuple);
    (void)rn;
    if (rec || !ws::is_upgrade(request)) co_return;
    // Allows 30 s for the handshake, with no idle timeout and no keep-alive pings, so a quiet
    // client is never disconnected by the server.
    socket->set_option(ws::stream_base::timeout{std::chrono::seconds(30), ws::stream_base::none(), false});
    auto [aec] = co_await socket->async_accept(request, kTuple);
    if (aec) co_return;

    auto peer = std::make_shared<WsPeer::Impl>();
    peer->target = std::string(request.target());
    auto conn = std::make_shared<Conn<Ws>>(std::move(socket), peer);
    // Commands are posted so that the channel is touched only on the io thread. The weak pointer
    // makes commands for a finished Conn vanish.
    peer->submit = [poster = poster, weak = std::weak_ptr<Conn<Ws>>(conn)](Command command) {
      poster->post([weak, command = std::move(command)]() mutable {
        if (auto c = weak.lock()) c->commands.try_send(boost::system::error_code{}, std::move(command));
      });
    };
    // Kept for stop(). The weak pointer keeps this list from holding connections alive.
    droppers.push_back([weak = std::weak_ptr<Conn<Ws>>(conn)] {
      if (auto c = weak.lock()) c->drop();
    });
    asio::co_spawn(io, conn->read_loop(), asio::detached);
    asio::co_spawn(io, conn->write_loop(), asio::detached);
    {
      std::lock_guard lock(mutex);
      // A peer is queued only after both loops are spawned. `accepted` counts every connection,
      // whether or not the test has taken it.
      waiting.push_back(std::make_shared<WsPeer>(peer));
      ++accepted;
    }
    changed.notify_all();
  }
};

WsTestServer::WsTestServer(std::optional<TestPki> pki, int port) : impl_(std::make_unique<Impl>()) {
  if (pki) {
    impl_->tls.emplace(asio::ssl::context::tls_server);
    impl_->tls->use_certificate_chain_file(pki->server_cert.string());
    impl_->tls->use_private_key_file(pki->server_key.string(), asio::ssl::context::pem);
  }
  impl_->port = port != 0 ? port : free_loopback_port();
  impl_->poster->io = &impl_->io;
  // The thread must run before listen, because on_thread waits for the io thread to execute the
  // work.
  impl_->thread = std::thread([this] { impl_->io.run(); });
  // A port found free may be taken by another process (a test running
  // beside this one) before it is bound: one of our own choosing is chosen
  // again.
  for (int attempt = 1;; ++attempt) {
    try {
      impl_->on_thread([this] { impl_->listen(); });
      return;
    } catch (const boost::system::system_error& e) {
      // Retries only a port chosen here, only on address_in_use, and at most three attempts. For
      // example, if another process binds the first free port, attempt 1 fails and a new port is
      // tried.
      if (port != 0 || attempt == 3 || e.code() != boost::asio::error::address_in_use) {
        // The thread is stopped before rethrowing: the destructor does not run when the
        // constructor throws, and destroying a joinable std::thread terminates the program.
        impl_->stop_thread();
        throw;
      }
    } catch (...) {
      impl_->stop_thread();
      throw;
    }
    impl_->port = free_loopback_port();
  }
}

WsTestServer::~WsTestServer() { impl_->stop_thread(); }

int WsTestServer::port() const { return impl_->port; }

std::string WsTestServer::url(const std::string& path_and_query) const {
  // With TLS the URL names localhost, which the default test certificate carries; plain
  // connections use the address itself.
  return (impl_->tls ? "wss://localhost:" : "ws://127.0.0.1:") + std::to_string(impl_->port) + path_and_query;
}

void WsTestServer::stop() {
  impl_->on_thread([this] {
    boost::system::error_code ignored;
    // Closes the listener and drops every connection accepted so far, so their peers see closed.
    // start() listens again on the same port.
    if (impl_->acceptor) impl_->acceptor->close(ignored);
    impl_->acceptor.reset();
    for (auto& drop : impl_->droppers) drop();
    impl_->droppers.clear();
  });
}

void WsTestServer::start() {
  impl_->on_thread([this] { impl_->listen(); });
}

std::shared_ptr<WsPeer> WsTestServer::accept(std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->mutex);
  // Returns null on timeout. Peers come out in accept order, and each is handed out once.
  if (!impl_->changed.wait_for(lock, timeout, [&] { return !impl_->waiting.empty(); })) return nullptr;
  auto peer = impl_->waiting.front();
  impl_->waiting.pop_front();
  return peer;
}

int WsTestServer::accepted() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->accepted;
}

}  // namespace qarno::testing
