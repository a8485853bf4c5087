#pragma once
// An in-process stand-in for the mDNS daemon, for tests of code that
// registers, browses or resolves through CoreMdns: it records registrations
// and hands out the senders of the browses and resolutions it was asked for,
// so that a test can play the network. It never touches a socket.
//
//   auto daemon = std::make_shared<RecordingMdnsDaemon>();
//   auto mdns = std::make_shared<CoreMdns>(daemon, fixed_interface_list);

#include "qarno-core/src/mdns/daemon.hpp"

#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace qarno::core::mdns {

class RecordingMdnsDaemon final : public MdnsDaemon {
 public:
  template <class T>
  struct Started {
    std::string name;  // the service type or host name as asked
    std::optional<std::uint64_t> timeout_ms;
    EventSender<T> sender;
  };

  tl::expected<void, std::string> register_service(ServiceInfo info) override {
    std::lock_guard lock(mutex_);
    if (!refusal_.empty()) return tl::unexpected(refusal_);
    registrations_.push_back(std::move(info));
    return {};
  }

  tl::expected<EventReceiver<ServiceEvent>, std::string> browse(std::string_view service_type) override {
    std::lock_guard lock(mutex_);
    if (!refusal_.empty()) return tl::unexpected(refusal_);
    auto channel = make_event_channel<ServiceEvent>(kReceiverCapacity);
    channel.sender.send(ServiceSearchStarted{std::string(service_type)});
    browses_.push_back({std::string(service_type), std::nullopt, channel.sender});
    return std::move(channel.receiver);
  }

  tl::expected<EventReceiver<HostnameResolutionEvent>, std::string> resolve_hostname(
      std::string_view host, std::optional<std::uint64_t> timeout_ms) override {
    std::lock_guard lock(mutex_);
    if (!refusal_.empty()) return tl::unexpected(refusal_);
    auto channel = make_event_channel<HostnameResolutionEvent>(kReceiverCapacity);
    channel.sender.send(HostnameSearchStarted{std::string(host)});
    resolutions_.push_back({std::string(host), timeout_ms, channel.sender});
    return std::move(channel.receiver);
  }

  // Every later call fails with `text` (empty: calls succeed again).
  void refuse_with(std::string text) {
    std::lock_guard lock(mutex_);
    refusal_ = std::move(text);
  }
  std::vector<ServiceInfo> registrations() const {
    std::lock_guard lock(mutex_);
    return registrations_;
  }
  std::vector<Started<ServiceEvent>> browses() const {
    std::lock_guard lock(mutex_);
    return browses_;
  }
  std::vector<Started<HostnameResolutionEvent>> resolutions() const {
    std::lock_guard lock(mutex_);
    return resolutions_;
  }

 private:
  mutable std::mutex mutex_;
  std::string refusal_;                             // guarded by mutex_
  std::vector<ServiceInfo> registrations_;          // guarded by mutex_
  std::vector<Started<ServiceEvent>> browses_;      // guarded by mutex_
  std::vector<Started<HostnameResolutionEvent>> resolutions_;  // guarded by mutex_
};

}  // namespace qarno::core::mdns
