#pragma once
// Device reads on behalf of requesters that wait until a deadline (the core's
// read commands and the read-back after a write), with two bounds on what a
// slow or hung gateway can make the hub hold:
//
// - Reads of one device that overlap merge: a read whose properties are all
//   among those of a read of the same device still waiting for its gateway
//   joins it instead of sending a request of its own; the shared request
//   lasts until the last of its requesters stops waiting (its deadline only
//   moves later) and then is given up and released.
// - A read never joins a request sent before a write of one of its
//   properties ended, and what a request answers for a property written
//   after it was sent is not fed back as a report: a write's read-back (or
//   any later read) never takes an answer older than the write, and a
//   slow answer to an earlier read cannot undo it, in whatever order the
//   gateway answers.
// - Every value the hub takes stands for a moment (see `take`), and the
//   MIoT event loop asks `take` for each value, in its order: a value fed
//   back (an answer, or an acknowledged write's value) that is older than
//   the property's latest word is left out, so whatever order reports,
//   answers and writes come in, the property ends on the newest word.
// - A reply never carries a value older than the hub's: for a property of
//   which the hub took a newer word after the request was sent (a report,
//   a later read's answer, a write that ended since), every requester gets
//   the value so taken instead of the answer. A read may join a request
//   sent before a report; it is answered with the report's value.
// - A gateway has at most `cap` outstanding reads; beyond that a read is
//   answered at once as `Busy` (its requester answers from stored values),
//   with one warning per burst. A burst ends when the gateway's outstanding
//   reads fall to half the cap.
//
// Every outcome reaches its requester once: the values, the failure, Busy,
// or Expired when the requester's deadline passed first (nobody waits then;
// nothing is answered or logged). Requests run on the Mi Home loop; the
// bookkeeping is under one mutex held only for map and counter updates, so
// the object may be used from any thread.

#include "integration/qarno-mijia/src/client/gateway/gateway_client.hpp"
#include "integration/qarno-mijia/src/client/read_deadline.hpp"
#include "integration/qarno-mijia/src/device/miot_device.hpp"
#include "integration/qarno-mijia/src/event/miot_event.hpp"
#include "integration/qarno-mijia/src/types/error.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace qarno::mijia::client {
class MIoTClient;
}

namespace qarno::mijia::client::device_reads {

using gateway::MiotProperty;
using gateway::PropertyAddress;
using qarno::common::Json;

// Outstanding reads per gateway. At a few milliseconds per answer a healthy
// gateway never nears it (a listing of 149 devices keeps 149 outstanding);
// at a hung gateway it bounds the requests, reply slots and waiting tasks
// held until the requesters' deadlines.
inline constexpr std::size_t kOutstandingCap = 256;

struct ReadOutcome {
  enum class Kind {
    Values,   // `values`: what the device answered (possibly fewer than asked),
              // each the hub's own value where the hub took a newer word
    Failed,   // `error`: the read failed while the requester still waited
    Busy,     // the gateway had `cap` reads outstanding: nothing was sent
    Expired,  // the requester's deadline passed first
  };
  Kind kind = Kind::Expired;
  std::vector<MiotProperty> values{};
  std::optional<MIoTError> error{};
};
using ReadDone = std::function<void(ReadOutcome)>;

class DeviceReads : public std::enable_shared_from_this<DeviceReads> {
 public:
  using Clock = std::chrono::steady_clock;
  using DevicePtr = std::shared_ptr<device::MiotDeviceEntity>;

  // Every read is counted once in the first four (how it started) and, if
  // its deadline passed before its request ended, in `expired` too.
  struct Stats {
    std::uint64_t sent = 0;     // reads that sent a request to their gateway
    std::uint64_t merged = 0;   // reads that joined a request already waiting
    std::uint64_t busy = 0;     // reads answered Busy
    std::uint64_t too_late = 0; // reads whose deadline had passed when they came
    std::uint64_t expired = 0;  // sent or merged reads whose deadline passed first
  };

  // Requests run on `loop`.
  static std::shared_ptr<DeviceReads> create(boost::asio::any_io_executor loop, std::size_t cap = kOutstandingCap);

  // Reads `props` of `device` through `client` for a requester that waits
  // until `deadline` (the latest time point: until the transport's own
  // time-out). `done` runs once: at once for Busy and for a deadline already
  // past, else on the loop when the shared request ends.
  void read(std::shared_ptr<MIoTClient> client, DevicePtr device, std::vector<PropertyAddress> props,
            Clock::time_point deadline, ReadDone done);

  // Marks a write of `props` of `device_id` (core id), sent at `sent`, as
  // ended now, whatever its outcome (a set whose answer was lost may still
  // have been carried out): reads sent before now no longer speak for these
  // properties. Call it before the write is answered, so that nothing its
  // requester does next can join an older read. `acknowledged`: the
  // gateway or the device took the values. Returns the moment marked.
  Clock::time_point wrote(const std::string& device_id, const std::vector<PropertyAddress>& props,
                          Clock::time_point sent, bool acknowledged);
  // Whether the MIoT event loop takes `report`'s value of `prop` of
  // `device_id` (core id); asked for every value in the order the loop
  // takes them. Each value stands for a moment (`PropertyReportEvent`):
  // - a device's report, when the hub heard it: always taken;
  // - a read's answer, when its request was sent: left out when the
  //   property was reported or answered for a later moment, or a write of
  //   it ended after that moment;
  // - a written value fed back, when the write was sent: left out when the
  //   property was reported after that, an acknowledged write of it was
  //   sent after it, or a read sent after the write ended was answered.
  // So a report heard while a write's acknowledgement was on its way, and a
  // later write, win over the written value; a read sent before the write
  // ended does not.
  bool take(const std::string& device_id, const PropertyAddress& prop, const event::PropertyReportEvent& report);
  // For reads made outside this object: the mark to take before sending,
  // and whether the answer of a read sent at `mark` is outdated for a
  // property (written since; not to be reported).
  std::uint64_t write_mark() const;
  bool outdated(const std::string& device_id, std::uint64_t mark, const PropertyAddress& prop) const;

  std::size_t cap() const { return cap_; }
  // Reads sent to the gateway `virtual_did` that have not ended.
  std::size_t outstanding(std::string_view virtual_did) const;
  // The most that gateway ever had.
  std::size_t peak(std::string_view virtual_did) const;
  // Shared requests not ended, over all gateways.
  std::size_t in_flight() const;
  Stats stats() const;

 private:
  struct Waiter {
    Clock::time_point deadline;
    ReadDone done;
  };
  struct Shared;
  struct Load {
    std::size_t outstanding = 0;
    std::size_t peak = 0;
    bool burst = false;          // reads are being answered Busy
    std::uint64_t refused = 0;   // ... how many in this burst
  };

  // What is known of the latest words of one property of a device.
  struct Word {
    PropertyAddress prop;
    std::uint64_t mark = 0;            // the write mark when its latest write ended (0: none)
    Clock::time_point written{};       // ... and the moment (`wrote`)
    Clock::time_point acknowledged{};  // the latest moment an acknowledged write was sent
    Clock::time_point reported{};      // the latest moment a report taken was heard
    Clock::time_point answered{};      // the latest moment a read whose answer was taken was sent
    std::optional<Json> value{};       // the value taken last (the device's form) ...
    Clock::time_point value_since{};   // ... newer than the answer to a read sent before this
  };
  // Gives each of `values` of `device_id` the value the hub took last when
  // that value is newer than the answer to a read sent at `sent`.
  void newer_values(const std::string& device_id, Clock::time_point sent, std::vector<MiotProperty>& values) const;
  // Whether a property of `props` was written after `mark`; mutex_ held.
  bool written_since(const std::string& device_id, std::span<const PropertyAddress> props, std::uint64_t mark) const;
  // The entry of `prop` of `device_id`, made when there is none; mutex_ held.
  Word& word(const std::string& device_id, const PropertyAddress& prop);

  DeviceReads(boost::asio::any_io_executor loop, std::size_t cap) : loop_(std::move(loop)), cap_(cap) {}
  static boost::asio::awaitable<void> run(std::shared_ptr<DeviceReads> self, std::shared_ptr<MIoTClient> client,
                                          std::shared_ptr<Shared> shared);

  boost::asio::any_io_executor loop_;
  std::size_t cap_;
  mutable std::mutex mutex_;
  // The latest shared request of each device (core id); guarded by mutex_.
  std::unordered_map<std::string, std::shared_ptr<Shared>> by_device_;
  std::unordered_map<std::string, Load> load_;  // by gateway; guarded by mutex_
  // By device (core id); a device has at most one entry per property (of
  // those written, or whose values the event loop took).
  std::unordered_map<std::string, std::vector<Word>> words_;  // guarded by mutex_
  std::uint64_t write_mark_ = 0;                // counts ended writes; guarded by mutex_
  std::size_t in_flight_ = 0;                   // guarded by mutex_
  Stats stats_;                                 // guarded by mutex_
};

}  // namespace qarno::mijia::client::device_reads
