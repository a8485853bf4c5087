#pragma once
// Test harness: the devices behind the core, played on the core bus. Every
// write command is recorded and answered as its device is told to (accept
// and then report the new value, like a real device, by default; accept
// without a report; refuse; or stay silent so that the write times out);
// read commands are answered with the device's own values, or not at all.
//
// Also the stand-in for the HomeKit integration's forwarding of core
// changes: every core attribute change becomes a characteristic change on
// the bus of each harness bridge that shows the attribute.

#include "integration/qarno-hap/src/accessory/context.hpp"
#include "qarno-core/src/eventbus.hpp"
#include "qarno-core/tests/support/fake_integration.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <nlohmann/json.hpp>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace qarno::hap::test {

enum class WriteReply { AcceptAndReport, Accept, Refuse, Silent };
enum class ReadReply { Answer, Silent };

struct RecordedWrite {
  std::string attr_id;
  nlohmann::json value;
  std::string form;
};

class FakeDevices {
 public:
  FakeDevices(const boost::asio::any_io_executor& executor, core::eventbus::Eventbus bus);
  FakeDevices(const FakeDevices&) = delete;
  FakeDevices& operator=(const FakeDevices&) = delete;

  // How commands to the attributes "<did>.…" are answered from now on.
  void set_write_reply(const std::string& did, WriteReply reply);
  void set_read_reply(const std::string& did, ReadReply reply);
  // The device's own value of an attribute (what reads answer; a write
  // that is accepted changes it).
  void set_value(const std::string& attr_id, nlohmann::json value);
  // The device reports `value`: an attribute report on the core bus, as
  // the Mi Home integration publishes one.
  void report(const std::string& attr_id, nlohmann::json value);

  // The write commands so far, in arrival order; with `did`, only its own.
  std::vector<RecordedWrite> writes(const std::optional<std::string>& did = std::nullopt) const;
  std::size_t reads() const;

 private:
  struct Device {
    WriteReply write = WriteReply::AcceptAndReport;
    ReadReply read = ReadReply::Answer;
  };
  std::optional<core::eventbus::CoreEvent> answer(const core::eventbus::CoreEvent& command);
  Device device_of(const std::string& attr_id) const;  // mutex_ held

  core::eventbus::Eventbus bus_;
  mutable std::mutex mutex_;
  std::map<std::string, Device> devices_;         // by did; guarded by mutex_
  std::map<std::string, nlohmann::json> values_;  // guarded by mutex_
  std::vector<RecordedWrite> writes_;             // guarded by mutex_
  std::size_t reads_ = 0;                         // guarded by mutex_
  std::shared_ptr<core::testing::FakeIntegration> integration_;
};

// Forwards core attribute changes to the buses of the bridges added to it,
// one characteristic change per (aid, iid) that a bridge's attribute index
// lists for the attribute. Runs until the core bus closes.
class ChangeForwarder {
 public:
  ChangeForwarder(const boost::asio::any_io_executor& executor, const core::eventbus::Eventbus& bus);
  void add(const accessory::BridgeContext& bridge);

 private:
  struct Targets {
    std::mutex mutex;
    std::vector<accessory::BridgeContext> bridges;  // guarded by mutex
  };
  std::shared_ptr<Targets> targets_;
};

}  // namespace qarno::hap::test
