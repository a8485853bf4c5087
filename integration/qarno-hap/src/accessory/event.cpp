/*
 * Renders a bridge event as one line of log text: a visitor gives each alternative of the event
 * variant its kind name and fields, and nested values use their own debug text.
 */
#include "integration/qarno-hap/src/accessory/event.hpp"

#include "qarno-common/src/json.hpp"

namespace qarno::hap::accessory::event {

std::string debug_string(const ServerInfo& info) {
  return "ServerInfo { host: " + info.host.to_string() + ", port: " + std::to_string(info.port) + " }";
}

std::string debug_string(const Event& event) {
  struct Visitor {
    // The server info reuses the ServerInfo overload, so both print the host and port the same
    // way.
    std::string operator()(const TcpServerStarted& e) const { return "TcpServerStarted(" + debug_string(e.info) + ")"; }
    std::string operator()(const ClientConnected&) const { return "ClientConnected"; }
    std::string operator()(const PairingCreated& e) const { return "PairingCreated(" + e.pairing.debug_string() + ")"; }
    std::string operator()(const PairingRemoved& e) const {
      return "PairingRemoved { id: " + types::pairing::uuid_text(e.id) +
             ", pairings_remaining: " + std::to_string(e.pairings_remaining) + " }";
    }
    std::string operator()(const MdnsRefreshCmd&) const { return "MdnsRefreshCmd"; }
    // The value is dumped as compact JSON, so a string value shows with its quotes, e.g. `value:
    // "on"`.
    std::string operator()(const CharValueChanged& e) const {
      return "CharValueChanged { cid: " + std::to_string(e.cid) + ", aid: " + std::to_string(e.aid) +
             ", value: " + qarno::common::dump_compact(e.value) + " }";
    }
  };
  return std::visit(Visitor{}, event);
}

}  // namespace qarno::hap::accessory::event
