#pragma once
// An in-memory transport and a session harness for the framework's tests:
// the test feeds messages, the session answers, and the transport keeps a
// journal of everything that crossed it.

#include "package/wrenkit/wrenfold-core/src/transport.hpp"
#include "package/wrenkit/wrenfold/src/queue.hpp"
#include "package/wrenkit/wrenfold/src/server.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wrenfold::test {

using core::error::MCPError;
using core::error::Result;
using core::protocol::JsonRpcMessage;
using core::protocol::JsonRpcNotification;
using core::protocol::JsonRpcRequest;
using core::protocol::JsonRpcResponse;

struct TransportJournal {
  // "receive <method>" / "receive response", "send_response <text>",
  // "send_notification <text>", "close", in the order they happened.
  std::vector<std::string> events;
  std::vector<std::string> sent;  // texts the transport accepted
  int receive_calls = 0;

  // Behaviour the test chooses.
  bool closed_from_start = false;
  int failing_sends = 0;  // the next N sends fail
  std::optional<MCPError> close_failure;
  MCPError end_of_feed = MCPError::transport_error("EOF");  // receive's failure once the feed is gone
};

class MemoryTransport final : public core::transport::Transport {
 public:
  MemoryTransport(std::shared_ptr<TransportJournal> journal, queue::Receiver<JsonRpcMessage> feed)
      : journal_(std::move(journal)), feed_(std::move(feed)) {}

  boost::asio::awaitable<Result<void>> send_response(JsonRpcResponse response) override {
    co_return record("send_response", core::protocol::write_message(response));
  }
  boost::asio::awaitable<Result<void>> send_notification(JsonRpcNotification notification) override {
    co_return record("send_notification", core::protocol::write_message(notification));
  }
  boost::asio::awaitable<Result<void>> close() override {
    journal_->events.push_back("close");
    if (journal_->close_failure) co_return tl::unexpected(*journal_->close_failure);
    co_return Result<void>{};
  }
  boost::asio::awaitable<Result<JsonRpcMessage>> receive() override {
    ++journal_->receive_calls;
    auto journal = journal_;
    auto next = co_await feed_.receive();
    if (!next) co_return tl::unexpected(journal->end_of_feed);
    if (auto* r = std::get_if<JsonRpcRequest>(&*next))
      journal->events.push_back("receive " + r->method);
    else if (auto* n = std::get_if<JsonRpcNotification>(&*next))
      journal->events.push_back("receive " + n->method);
    else
      journal->events.push_back("receive response");
    co_return std::move(*next);
  }
  bool is_closed() const override { return journal_->closed_from_start; }

 private:
  Result<void> record(const char* what, std::string text) {
    journal_->events.push_back(std::string(what) + " " + text);
    if (journal_->failing_sends > 0) {
      --journal_->failing_sends;
      return tl::unexpected(MCPError::transport_error("send refused"));
    }
    journal_->sent.push_back(std::move(text));
    return {};
  }

  std::shared_ptr<TransportJournal> journal_;
  queue::Receiver<JsonRpcMessage> feed_;
};

// One session over a MemoryTransport on a private io_context, driven from
// the test's thread.
class SessionHarness {
 public:
  std::shared_ptr<TransportJournal> journal = std::make_shared<TransportJournal>();
  boost::asio::io_context io;
  std::optional<Result<void>> outcome;

  void start(server::WrenKit server) {
    auto [sender, receiver] = queue::make_queue<JsonRpcMessage>(io.get_executor());
    feed_.emplace(std::move(sender));
    auto transport = std::make_unique<MemoryTransport>(journal, std::move(receiver));
    boost::asio::co_spawn(io, std::move(server).run_with_transport(std::move(transport)),
                          [this](std::exception_ptr e, Result<void> r) {
                            ASSERT_FALSE(e) << "the session let an exception escape";
                            outcome = std::move(r);
                          });
    settle();
  }

  // Queues one message text (it must read as a message).
  void push(std::string_view text) {
    auto message = core::protocol::read_message(text);
    ASSERT_TRUE(message.has_value()) << text;
    feed_->send(std::move(*message));
  }

  // Runs everything that is ready, until the session waits again.
  void settle() {
    for (;;) {
      io.restart();
      if (io.poll() == 0) break;
    }
  }

  // Ends the feed (receive then fails with journal->end_of_feed) and runs
  // the session to its end.
  Result<void> finish() {
    feed_.reset();
    io.restart();
    io.run();
    EXPECT_TRUE(outcome.has_value()) << "the session did not end";
    return outcome.value_or(tl::unexpected(MCPError::internal_error("no outcome")));
  }

  // Sends every text, ends the feed, and gives what the transport sent.
  std::vector<std::string> exchange(const std::vector<std::string>& texts) {
    for (const auto& t : texts) push(t);
    (void)finish();
    return journal->sent;
  }

 private:
  std::optional<queue::Sender<JsonRpcMessage>> feed_;
};

}  // namespace wrenfold::test
