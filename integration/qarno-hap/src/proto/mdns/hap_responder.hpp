#pragma once
// Keeps one bridge's `_hap._tcp` advertisement current: every registration
// is complete (type, name, port, all nine TXT entries), built from the
// bridge's `Config` at that moment, and handed to an `Mdns` registrar.
// Used by the bridge's event loop only, one registration at a time.

#include "integration/qarno-hap/src/proto/mdns/bonjour_types.hpp"
#include "integration/qarno-hap/src/storage/config.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

namespace qarno::hap::proto::mdns::hap_responder {

// The registrar contract. Registration completes at once; failures are dealt
// with (logged) inside the registrar and never reach the caller.
class Mdns {
 public:
  virtual ~Mdns() = default;
  // `service_type` without its domain ("_hap._tcp").
  virtual void register_service(std::string_view service_type, std::string_view name, std::uint16_t port,
                                const std::map<std::string, std::string>& txt) = 0;
};

inline constexpr std::string_view kHapServiceType = "_hap._tcp";

// Copies share the configuration and the registrar. Dropping the last copy
// logs "dropping mDNS responder" and leaves the service registered.
class HapMdnsResponder {
 public:
  HapMdnsResponder(std::shared_ptr<const storage::config::Config> config, std::shared_ptr<Mdns> mdns);

  // Registers from the bridge's current configuration (status flag from its
  // shared cell).
  void update_records() const;
  // Registers with the status flag replaced for this registration only; the
  // bridge's configuration is not changed.
  void update_records_with_status_flag(BonjourStatusFlag flag) const;

  const std::shared_ptr<const storage::config::Config>& config() const { return inner_->config; }

 private:
  struct Inner {
    Inner(std::shared_ptr<const storage::config::Config> c, std::shared_ptr<Mdns> m)
        : config(std::move(c)), mdns(std::move(m)) {}
    Inner(const Inner&) = delete;
    Inner& operator=(const Inner&) = delete;
    ~Inner();

    std::shared_ptr<const storage::config::Config> config;
    std::shared_ptr<Mdns> mdns;
  };
  void register_txt(const std::map<std::string, std::string>& txt) const;
  std::shared_ptr<const Inner> inner_;
};

// `{"c#": "1", "ci": "2", ...}`, as the debug log line shows a TXT map.
std::string debug_string(const std::map<std::string, std::string>& txt);

}  // namespace qarno::hap::proto::mdns::hap_responder

namespace qarno::hap::proto::mdns {
using hap_responder::HapMdnsResponder;
using hap_responder::Mdns;
}  // namespace qarno::hap::proto::mdns
