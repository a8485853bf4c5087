/*
 * Implements the mDNS responder. Both update methods build a TXT map from the shared Config and
 * pass it to `register_txt`. That method registers the complete `_hap._tcp` service, taking its
 * name and port from the same Config, then logs the map. `debug_string` renders a TXT map for that
 * debug line.
 */
#include "integration/qarno-hap/src/proto/mdns/hap_responder.hpp"

#include "qarno-common/src/log.hpp"
#include "qarno-common/src/utils/text.hpp"

namespace qarno::hap::proto::mdns::hap_responder {
namespace {
constexpr std::string_view kLogTarget = "qarno_hap::proto::mdns::hap_responder";
}  // namespace

std::string debug_string(const std::map<std::string, std::string>& txt) {
  using qarno::common::utils::debug_quoted;
  // `std::map` iterates in key order, so the text is stable for equal maps.
  std::string out = "{";
  bool first = true;
  for (const auto& [k, v] : txt) {
    if (!first) out += ", ";
    first = false;
    out += debug_quoted(k) + ": " + debug_quoted(v);
  }
  return out + "}";
}

HapMdnsResponder::HapMdnsResponder(std::shared_ptr<const storage::config::Config> config, std::shared_ptr<Mdns> mdns)
    : inner_(std::make_shared<const Inner>(std::move(config), std::move(mdns))) {}

HapMdnsResponder::Inner::~Inner() { QLOG_INFO(kLogTarget, "dropping mDNS responder"); }

void HapMdnsResponder::register_txt(const std::map<std::string, std::string>& txt) const {
  const auto& config = *inner_->config;
  // Logged after the registrar call, which per the Mdns contract returns with no error to report.
  inner_->mdns->register_service(kHapServiceType, config.name, config.port, txt);
  QLOG_DEBUG(kLogTarget, "setting mDNS records: {}", debug_string(txt));
}

void HapMdnsResponder::update_records() const {
  QLOG_INFO(kLogTarget, "attempting to set mDNS records");
  register_txt(inner_->config->txt_record_map());
}

void HapMdnsResponder::update_records_with_status_flag(BonjourStatusFlag flag) const {
  QLOG_INFO(kLogTarget, "attempting to set mDNS records with sf={}", debug_name(flag));
  // Passes the flag's numeric value, so NotPaired gives 1 and Zero gives 0.
  register_txt(inner_->config->txt_record_map_with_status_flag(static_cast<std::uint8_t>(flag)));
}

}  // namespace qarno::hap::proto::mdns::hap_responder
