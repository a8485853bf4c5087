#pragma once
// A byte queue for one direction of a connection: the socket appends at the
// back (`prepare`/`commit` or `append`), the codec consumes from the front.
// Consuming is O(1); space is reclaimed by moving the live bytes to the
// front only when the tail has no room left.

#include "integration/qarno-hap/src/types/bytes.hpp"

#include <cstring>
#include <span>

namespace qarno::hap::proto::tcp::framed {

class ByteBuffer {
 public:
  const std::uint8_t* data() const { return storage_.data() + begin_; }
  std::size_t size() const { return end_ - begin_; }
  bool empty() const { return begin_ == end_; }
  ByteView view() const { return {data(), size()}; }

  // Drops the first `n` bytes (n <= size()).
  void consume(std::size_t n) {
    begin_ += n;
    if (begin_ == end_) begin_ = end_ = 0;
  }
  void clear() { begin_ = end_ = 0; }

  // Writable room of at least `n` bytes after the live bytes; `commit`
  // makes the written part live.
  std::span<std::uint8_t> prepare(std::size_t n) {
    if (storage_.size() - end_ < n) {
      if (begin_ != 0) {
        std::memmove(storage_.data(), storage_.data() + begin_, size());
        end_ -= begin_;
        begin_ = 0;
      }
      if (storage_.size() - end_ < n) storage_.resize(end_ + n);
    }
    return {storage_.data() + end_, n};
  }
  void commit(std::size_t n) { end_ += n; }

  void append(ByteView bytes) {
    auto room = prepare(bytes.size());
    if (!bytes.empty()) std::memcpy(room.data(), bytes.data(), bytes.size());
    commit(bytes.size());
  }

 private:
  Bytes storage_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

}  // namespace qarno::hap::proto::tcp::framed
