/*
 * Line-delimited JSON-RPC over two POSIX descriptors. StdioTransport is a handle to a shared Impl,
 * and each coroutine copies impl_ into a local pointer so that Impl stays alive while a read or
 * write is suspended. read_line splits buffered input into lines; receive skips blank lines,
 * parses each line and answers unparsable text with a parse-error response. write_line writes one
 * newline-terminated message under a time-out timer. close marks the transport closed and closes
 * both descriptors; is_closed also reports true once a write has failed.
 */
#include "package/wrenkit/wrenfold/src/transport/stdio.hpp"

#include "qarno-common/src/log.hpp"

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <fcntl.h>
#include <unistd.h>
#include <array>
#include <cerrno>
#include <cstring>
#include <string>

namespace wrenfold::transport::stdio {

namespace asio = boost::asio;
using core::error::MCPError;
using core::protocol::JsonRpcMessage;

namespace {

constexpr std::string_view kLogTarget = "wrenfold::transport::stdio";

// True for an empty string or one made only of spaces, tabs, CR and LF, so a lone "\r" left from a
// CRLF blank line is skipped.
bool blank(std::string_view s) {
  return s.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

}  // namespace

// The write timer's handler holds only a weak pointer, so a late timer never keeps Impl alive or
// touches a destroyed one.
struct StdioTransport::Impl : std::enable_shared_from_this<Impl> {
  Impl(const asio::any_io_executor& executor, StdioOptions opts)
      : input(executor), output(executor), write_timer(executor), options(opts) {}

  asio::posix::stream_descriptor input;
  asio::posix::stream_descriptor output;
  asio::steady_timer write_timer;
  StdioOptions options;

  // Bytes read but not yet returned as lines: buffer[begin, size). Only
  // completed reads append here, so an abandoned receive loses nothing.
  std::string buffer;
  std::size_t begin = 0;
  // Each search starts at scanned, so bytes already checked are not searched again after every
  // chunk.
  std::size_t scanned = 0;  // buffer[begin, scanned) holds no line break
  std::array<char, 16 * 1024> chunk{};

  // input_ended is set at EOF. closed is set by close() or by an oversized message. output_broken
  // is set by any failed write. write_timed_out is set by the timer handler.
  bool input_ended = false;
  bool closed = false;
  bool output_broken = false;
  bool write_timed_out = false;
  // Bumped at the start and the end of each write; a timer handler acts only if the count still
  // equals the value its write started with.
  std::uint64_t write_generation = 0;

  // Writes one line in full. The write ignores cancellation of the awaiting
  // task (a torn line would corrupt the stream for the peer); it is bounded
  // by the write time-out instead.
  asio::awaitable<Result<void>> write_line(std::string text) {
    // After one failed write, every later write fails at once without touching the descriptor.
    if (closed || output_broken) co_return tl::unexpected(MCPError::transport_error("Transport closed"));
    text.push_back('\n');
    auto executor = co_await asio::this_coro::executor;
    const auto generation = ++write_generation;
    write_timed_out = false;
    // Resetting the expiry cancels any earlier pending wait, whose handler then sees an error code
    // and returns.
    write_timer.expires_after(options.write_timeout);
    write_timer.async_wait(asio::bind_executor(
        executor, [weak = weak_from_this(), generation](const boost::system::error_code& ec) {
          if (ec) return;
          auto self = weak.lock();
          if (!self || self->write_generation != generation) return;
          self->write_timed_out = true;
          boost::system::error_code ignored;
          // Cancelling the descriptor makes the pending async_write finish with an error, which is
          // reported as "Write timed out" because the flag is set.
          self->output.cancel(ignored);
        }));
    auto [ec, n] = co_await asio::async_write(
        output, asio::buffer(text),
        asio::bind_cancellation_slot(asio::cancellation_slot(), asio::as_tuple(asio::use_awaitable)));
    ++write_generation;  // a timer handler already queued now does nothing
    write_timer.cancel();
    if (ec) {
      output_broken = true;
      if (write_timed_out) co_return tl::unexpected(MCPError::transport_error("Write timed out"));
      co_return tl::unexpected(MCPError::transport_error(ec.message()));
    }
    co_return Result<void>{};
  }

  // The next complete line (without its line break), or an error. At the
  // end of input a last unterminated line is still delivered.
  asio::awaitable<Result<std::string>> read_line() {
    for (;;) {
      auto nl = buffer.find('\n', scanned);
      if (nl != std::string::npos) {
        std::string line = buffer.substr(begin, nl - begin);
        // Example: buffer "ab\ncd" with begin 0 gives nl 2, line "ab", and begin = scanned = 3,
        // leaving "cd" pending.
        begin = scanned = nl + 1;
        co_return line;
      }
      scanned = buffer.size();
      if (input_ended) {
        // At EOF with nothing pending, the result is an "EOF" error; otherwise the unterminated
        // remainder is returned once, and the next call reports EOF.
        if (begin == buffer.size()) co_return tl::unexpected(MCPError::transport_error("EOF"));
        std::string line = buffer.substr(begin);
        begin = scanned = buffer.size();
        co_return line;
      }
      if (buffer.size() - begin > options.max_message_bytes) {
        // The transport is marked closed, so every later receive fails with "Transport closed".
        closed = true;
        co_return tl::unexpected(MCPError::transport_error(
            fmt::format("Message larger than {} bytes", options.max_message_bytes)));
      }
      // Consumed bytes are dropped before the next read, so the buffer holds only the pending
      // part; scanned shifts by the same amount.
      if (begin > 0) {
        buffer.erase(0, begin);
        scanned -= begin;
        begin = 0;
      }
      auto [ec, n] = co_await input.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
      if (ec == asio::error::eof) {
        input_ended = true;
      } else if (ec == asio::error::operation_aborted) {
        throw boost::system::system_error(ec);  // abandoned by the caller: nothing was read
      } else if (ec) {
        co_return tl::unexpected(MCPError::transport_error(ec.message()));
      } else {
        buffer.append(chunk.data(), n);
      }
    }
  }
};

StdioTransport::StdioTransport(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

StdioTransport::~StdioTransport() = default;

Result<std::unique_ptr<StdioTransport>> StdioTransport::create(const asio::any_io_executor& executor,
                                                               int input_fd, int output_fd,
                                                               StdioOptions options) {
  auto impl = std::make_shared<Impl>(executor, options);
  boost::system::error_code ec;
  // Both descriptors belong to the transport once passed in, so both are closed on this failure.
  // When only the output assignment fails, the input is already held by impl->input and closes
  // when Impl is destroyed.
  impl->input.assign(input_fd, ec);
  if (ec) {
    ::close(input_fd);
    ::close(output_fd);
    return tl::unexpected(MCPError::transport_error("Cannot watch input: " + ec.message()));
  }
  impl->output.assign(output_fd, ec);
  if (ec) {
    ::close(output_fd);
    return tl::unexpected(MCPError::transport_error("Cannot watch output: " + ec.message()));
  }
  return std::unique_ptr<StdioTransport>(new StdioTransport(std::move(impl)));
}

Result<std::unique_ptr<StdioTransport>> StdioTransport::from_stdio(const asio::any_io_executor& executor,
                                                                   StdioOptions options) {
  // Close-on-exec copies numbered 3 or higher are made, so closing the transport closes only the
  // copies and leaves descriptors 0 and 1 open.
  int in = ::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3);
  if (in < 0)
    return tl::unexpected(MCPError::transport_error(std::string("dup stdin: ") + std::strerror(errno)));
  int out = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  if (out < 0) {
    ::close(in);
    return tl::unexpected(MCPError::transport_error(std::string("dup stdout: ") + std::strerror(errno)));
  }
  return create(executor, in, out, options);
}

asio::awaitable<Result<void>> StdioTransport::send_response(core::protocol::JsonRpcResponse response) {
  // The local copy keeps Impl alive across the suspended write.
  auto impl = impl_;
  co_return co_await impl->write_line(core::protocol::write_message(response));
}

asio::awaitable<Result<void>> StdioTransport::send_notification(
    core::protocol::JsonRpcNotification notification) {
  auto impl = impl_;
  co_return co_await impl->write_line(core::protocol::write_message(notification));
}

asio::awaitable<Result<void>> StdioTransport::close() {
  // Setting closed first makes receive and write_line refuse new work. Closing the input makes a
  // pending read finish with operation_aborted.
  impl_->closed = true;
  impl_->write_timer.cancel();
  boost::system::error_code ignored;
  impl_->input.close(ignored);
  impl_->output.close(ignored);
  co_return Result<void>{};
}

asio::awaitable<Result<JsonRpcMessage>> StdioTransport::receive() {
  auto impl = impl_;
  for (;;) {
    if (impl->closed) co_return tl::unexpected(MCPError::transport_error("Transport closed"));
    auto line = co_await impl->read_line();
    if (!line) co_return tl::unexpected(std::move(line.error()));
    // Blank lines are skipped without a reply or a log entry.
    if (blank(*line)) continue;
    auto message = core::protocol::read_message(*line);
    if (message) co_return std::move(*message);
    QLOG_WARN(kLogTarget, "parse inbound JSON-RPC: {}", message.error().text);
    // Only text that cannot be parsed gets a parse-error answer; other parse failures are logged
    // and skipped. If the answer cannot be written, receive returns that write error.
    if (core::transport::is_unparsable_text(message.error())) {
      auto answer = core::transport::parse_error_response(message.error());
      auto sent = co_await impl->write_line(core::protocol::write_message(answer));
      if (!sent) co_return tl::unexpected(std::move(sent.error()));
    }
  }
}

bool StdioTransport::is_closed() const {
  // A failed write counts as closed, so the session loop stops after the current pass.
  return impl_->closed || impl_->output_broken;
}

}  // namespace wrenfold::transport::stdio
