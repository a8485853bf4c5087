#pragma once
// One miIO device on the LAN and what its handshake answer taught us.

#include "integration/qarno-mijia/src/lan/proto/message.hpp"

#include <boost/asio/ip/udp.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>

namespace qarno::mijia::lan::device {

using proto::message::Token;

// Learned from a handshake answer; replaced as a whole.
struct DeviceProto {
  boost::asio::ip::udp::endpoint address;  // where the answer came from
  std::uint64_t local_time = 0;            // our clock then, seconds since the Unix epoch
  std::uint32_t did = 0;
  std::uint32_t stamp = 0;  // the answer's stamp field
};

// Shared by handle between the device table, requests and the receive task.
// The token never leaves memory.
class IotDevice {
 public:
  IotDevice(std::uint32_t did, Token token, std::uint64_t first_request_id = 1)
      : did_(did), token_(token), counter_(first_request_id) {}

  std::uint32_t did() const { return did_; }
  const Token& token() const { return token_; }
  // The id of a new request: distinct for concurrent callers, never reused.
  std::uint64_t next_request_id() { return counter_.fetch_add(1, std::memory_order_relaxed); }

  // The lock is held only to copy or replace the handle, never across a wait.
  std::shared_ptr<const DeviceProto> proto() const {
    std::shared_lock lock(mutex_);
    return proto_;
  }
  void set_proto(std::shared_ptr<const DeviceProto> proto) {
    std::unique_lock lock(mutex_);
    proto_ = std::move(proto);
  }

 private:
  const std::uint32_t did_;
  const Token token_;
  std::atomic<std::uint64_t> counter_;
  mutable std::shared_mutex mutex_;
  std::shared_ptr<const DeviceProto> proto_;  // guarded by mutex_
};

}  // namespace qarno::mijia::lan::device
