#include "integration/qarno-mijia/src/client/device_reads.hpp"

#include "integration/qarno-mijia/src/client/miot_client.hpp"
#include "qarno-common/src/log.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <algorithm>

namespace qarno::mijia::client::device_reads {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kLogTarget = "qarno_mijia::client::device_reads";

bool covers(const std::vector<PropertyAddress>& have, const std::vector<PropertyAddress>& want) {
  return std::all_of(want.begin(), want.end(),
                     [&](const PropertyAddress& p) { return std::find(have.begin(), have.end(), p) != have.end(); });
}

}  // namespace

// One request to a device's gateway and the requesters that wait for it.
struct DeviceReads::Shared {
  std::string device_id;
  std::string gateway;
  std::vector<PropertyAddress> props;
  std::uint64_t sent_at = 0;               // the write mark when it was sent
  Clock::time_point sent_time{};           // ... and the moment
  std::shared_ptr<ReadDeadline> deadline;  // the latest of the waiters'
  std::vector<Waiter> waiters;             // guarded by the owner's mutex
};

std::shared_ptr<DeviceReads> DeviceReads::create(asio::any_io_executor loop, std::size_t cap) {
  return std::shared_ptr<DeviceReads>(new DeviceReads(std::move(loop), std::max<std::size_t>(cap, 1)));
}

void DeviceReads::read(std::shared_ptr<MIoTClient> client, DevicePtr device, std::vector<PropertyAddress> props,
                       Clock::time_point deadline, ReadDone done) {
  if (deadline <= Clock::now()) {
    {
      std::lock_guard lock(mutex_);
      ++stats_.too_late;
    }
    done(ReadOutcome{ReadOutcome::Kind::Expired});
    return;
  }
  const std::string& gateway = *device->gateway_id();
  std::vector<Waiter> gone;  // waiters of a joined request whose deadline passed
  bool busy = false;
  bool warn = false;
  std::optional<std::size_t> new_peak;
  std::shared_ptr<Shared> started;
  {
    std::lock_guard lock(mutex_);
    auto it = by_device_.find(device->did());
    if (it != by_device_.end() && covers(it->second->props, props) &&
        !written_since(it->second->device_id, props, it->second->sent_at)) {
      auto& shared = *it->second;
      const auto now = Clock::now();
      auto expired = std::stable_partition(shared.waiters.begin(), shared.waiters.end(),
                                           [now](const Waiter& w) { return w.deadline > now; });
      std::move(expired, shared.waiters.end(), std::back_inserter(gone));
      shared.waiters.erase(expired, shared.waiters.end());
      stats_.expired += gone.size();
      shared.waiters.push_back(Waiter{deadline, std::move(done)});
      shared.deadline->extend_to(deadline);
      ++stats_.merged;
    } else {
      auto& load = load_[gateway];
      if (load.outstanding >= cap_) {
        busy = true;
        warn = !load.burst;
        load.burst = true;
        ++load.refused;
        ++stats_.busy;
      } else {
        if (++load.outstanding > load.peak) new_peak = load.peak = load.outstanding;
        started = std::make_shared<Shared>();
        started->device_id = device->did();
        started->gateway = gateway;
        started->props = std::move(props);
        started->sent_at = write_mark_;
        started->sent_time = Clock::now();
        started->deadline = std::make_shared<ReadDeadline>(deadline);
        started->waiters.push_back(Waiter{deadline, std::move(done)});
        // A request for other properties of the device goes on for its own
        // requesters; later reads join this one.
        by_device_[started->device_id] = started;
        ++in_flight_;
        ++stats_.sent;
      }
    }
  }
  for (auto& w : gone) w.done(ReadOutcome{ReadOutcome::Kind::Expired});
  if (warn) QLOG_WARN(kLogTarget, "网关 {} 待答请求已达上限 {}，读取改由已存值应答", gateway, cap_);
  if (new_peak) QLOG_DEBUG(kLogTarget, "网关 {} 待答请求峰值 {}", gateway, *new_peak);
  if (busy) done(ReadOutcome{ReadOutcome::Kind::Busy});
  if (started) asio::co_spawn(loop_, run(shared_from_this(), std::move(client), std::move(started)), asio::detached);
}

asio::awaitable<void> DeviceReads::run(std::shared_ptr<DeviceReads> self, std::shared_ptr<MIoTClient> client,
                                       std::shared_ptr<Shared> shared) {
  ReadDeadlinePtr deadline = shared->deadline;
  auto read = co_await client->read_properties(shared->device_id, shared->props, std::move(deadline));

  std::vector<Waiter> waiters;
  std::optional<std::uint64_t> burst_ended;
  std::size_t outstanding = 0;
  {
    std::lock_guard lock(self->mutex_);
    if (auto it = self->by_device_.find(shared->device_id); it != self->by_device_.end() && it->second == shared)
      self->by_device_.erase(it);
    waiters = std::move(shared->waiters);
    --self->in_flight_;
    auto& load = self->load_[shared->gateway];
    outstanding = --load.outstanding;
    if (load.burst && load.outstanding <= self->cap_ / 2) {
      burst_ended = load.refused;
      load.burst = false;
      load.refused = 0;
    }
  }
  if (burst_ended)
    QLOG_INFO(kLogTarget, "网关 {} 待答请求回落到 {}，本轮 {} 次读取由已存值应答", shared->gateway, outstanding,
              *burst_ended);

  // The values go to the MIoT event queue first: its room paces the reads
  // to what the event loop can take (answered first, requesters would come
  // back faster than their reports are handled, and the reports would pile
  // up here without bound).
  // Each value is looked at just before it enters the queue, with no wait
  // between, on the loop where set tasks also end; the queue keeps the order
  // of what enters it. So a value that passes was queued before any later
  // write of its property ended, and that write's read-back comes after it.
  if (read && read->through_gateway) {
    MIoTClient::KeepReport current = [self, shared](const MiotProperty& p) {
      return !self->outdated(shared->device_id, shared->sent_at, PropertyAddress{p.siid, p.piid});
    };
    MIoTClient::FedBack as{event::PropertyReportEvent::Source::Answer, shared->sent_time};
    // See the g++ 12 rule in docs/architecture.md.
    co_await client->queue_reports(read->did, read->values, as, std::move(current));
  }
  // Looked at once the answer's reports are queued: a newer word taken by
  // then is what the hub holds, and what a controller may have heard of.
  if (read) self->newer_values(shared->device_id, shared->sent_time, read->values);
  const auto now = Clock::now();
  std::uint64_t expired = 0;
  for (auto& w : waiters) {
    if (w.deadline <= now) {
      ++expired;
      w.done(ReadOutcome{ReadOutcome::Kind::Expired});
    } else if (read) {
      w.done(ReadOutcome{ReadOutcome::Kind::Values, read->values});
    } else {
      w.done(ReadOutcome{ReadOutcome::Kind::Failed, {}, read.error()});
    }
  }
  if (expired > 0) {
    std::lock_guard lock(self->mutex_);
    self->stats_.expired += expired;
  }
}

void DeviceReads::newer_values(const std::string& device_id, Clock::time_point sent,
                               std::vector<MiotProperty>& values) const {
  std::lock_guard lock(mutex_);
  auto it = words_.find(device_id);
  if (it == words_.end()) return;
  for (auto& v : values) {
    const PropertyAddress prop{v.siid, v.piid};
    for (const auto& w : it->second)
      if (w.prop == prop && w.value && w.value_since > sent) v.value = *w.value;
  }
}

DeviceReads::Word& DeviceReads::word(const std::string& device_id, const PropertyAddress& prop) {
  auto& words = words_[device_id];
  auto it = std::find_if(words.begin(), words.end(), [&](const Word& w) { return w.prop == prop; });
  if (it != words.end()) return *it;
  return words.emplace_back(Word{prop});
}

DeviceReads::Clock::time_point DeviceReads::wrote(const std::string& device_id,
                                                  const std::vector<PropertyAddress>& props, Clock::time_point sent,
                                                  bool acknowledged) {
  std::lock_guard lock(mutex_);
  const std::uint64_t mark = ++write_mark_;
  const auto now = Clock::now();
  for (const auto& p : props) {
    auto& w = word(device_id, p);
    w.mark = mark;
    w.written = now;
    if (acknowledged) w.acknowledged = std::max(w.acknowledged, sent);
  }
  return now;
}

bool DeviceReads::take(const std::string& device_id, const PropertyAddress& prop,
                       const event::PropertyReportEvent& report) {
  using Source = event::PropertyReportEvent::Source;
  std::lock_guard lock(mutex_);
  auto& w = word(device_id, prop);
  const auto at = report.heard;
  switch (report.source) {
    case Source::Device:
      w.reported = std::max(w.reported, at);
      w.value_since = at;
      break;
    case Source::Answer:
      if (w.reported > at || w.answered > at || w.written > at) return false;
      w.answered = at;
      w.value_since = at;
      break;
    case Source::Written:
      // A read sent while the write was on its way may have been answered
      // before the gateway carried the write out: only one sent after the
      // write ended speaks for a later moment.
      if (w.reported > at || w.acknowledged > at || w.answered > report.ended) return false;
      w.value_since = report.ended;
      break;
  }
  w.value = report.value;
  return true;
}

std::uint64_t DeviceReads::write_mark() const {
  std::lock_guard lock(mutex_);
  return write_mark_;
}

bool DeviceReads::outdated(const std::string& device_id, std::uint64_t mark, const PropertyAddress& prop) const {
  std::lock_guard lock(mutex_);
  return written_since(device_id, std::span(&prop, 1), mark);
}

bool DeviceReads::written_since(const std::string& device_id, std::span<const PropertyAddress> props,
                                std::uint64_t mark) const {
  auto it = words_.find(device_id);
  if (it == words_.end()) return false;
  return std::any_of(it->second.begin(), it->second.end(), [&](const Word& w) {
    return w.mark > mark && std::find(props.begin(), props.end(), w.prop) != props.end();
  });
}

std::size_t DeviceReads::outstanding(std::string_view virtual_did) const {
  std::lock_guard lock(mutex_);
  auto it = load_.find(std::string(virtual_did));
  return it == load_.end() ? 0 : it->second.outstanding;
}

std::size_t DeviceReads::peak(std::string_view virtual_did) const {
  std::lock_guard lock(mutex_);
  auto it = load_.find(std::string(virtual_did));
  return it == load_.end() ? 0 : it->second.peak;
}

std::size_t DeviceReads::in_flight() const {
  std::lock_guard lock(mutex_);
  return in_flight_;
}

DeviceReads::Stats DeviceReads::stats() const {
  std::lock_guard lock(mutex_);
  return stats_;
}

}  // namespace qarno::mijia::client::device_reads
