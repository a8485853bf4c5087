#pragma once
// A message transport over a pair of byte streams carrying line-delimited
// JSON: one JSON-RPC message per line, in both directions. Its usual use is
// standard input and output, the way MCP clients start local servers.
//
// A line that is not JSON at all is answered with a ParseError response (id
// null) and skipped; a line that is JSON but no message is logged and
// skipped. The end of the input stream is reported as the orderly "EOF".

#include "package/wrenkit/wrenfold-core/src/error.hpp"
#include "package/wrenkit/wrenfold-core/src/transport.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <memory>

namespace wrenfold::transport::stdio {

using core::error::Result;

struct StdioOptions {
  // Longest line accepted; a longer one ends the session (the stream cannot
  // be resynchronised cheaply and no client sends such messages).
  std::size_t max_message_bytes = 4 * 1024 * 1024;
  // A write that cannot finish in this time breaks the transport.
  std::chrono::milliseconds write_timeout{30'000};
};

// Must be used from one task at a time (the session's); the executor given
// at creation must be the one that task runs on (a strand on a
// multi-threaded context), since the write time-out cancels from it.
class StdioTransport final : public core::transport::Transport {
 public:
  // Takes ownership of both descriptors (closed with the transport). They
  // must be pollable: pipes, sockets or terminals, not regular files.
  static Result<std::unique_ptr<StdioTransport>> create(const boost::asio::any_io_executor& executor,
                                                        int input_fd, int output_fd,
                                                        StdioOptions options = {});
  // Over duplicates of the process's standard input and output, which are
  // switched to non-blocking mode; nothing else in the process may use
  // standard output meanwhile (logs go to standard error).
  static Result<std::unique_ptr<StdioTransport>> from_stdio(const boost::asio::any_io_executor& executor,
                                                            StdioOptions options = {});

  ~StdioTransport() override;

  boost::asio::awaitable<Result<void>> send_response(core::protocol::JsonRpcResponse response) override;
  boost::asio::awaitable<Result<void>> send_notification(
      core::protocol::JsonRpcNotification notification) override;
  boost::asio::awaitable<Result<void>> close() override;
  boost::asio::awaitable<Result<core::protocol::JsonRpcMessage>> receive() override;
  bool is_closed() const override;

  struct Impl;

 private:
  explicit StdioTransport(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace wrenfold::transport::stdio
