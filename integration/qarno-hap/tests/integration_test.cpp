// The HomeKit integration over a real store in a temporary directory and the
// real core (bus, state machine, device registry) on a small thread pool:
// the accessory database of a bridge, bridge start-up and the run task,
// restart, reset and refresh through the /api/hap routes, the configuration
// number, and the forwarding of core changes to the bridges.

#include "integration/qarno-hap/src/api/router.hpp"
#include "integration/qarno-hap/src/cons/file.hpp"
#include "integration/qarno-hap/src/db/migration.hpp"
#include "integration/qarno-hap/src/integration/bridge_init.hpp"
#include "integration/qarno-hap/src/integration/core_event_handel.hpp"
#include "integration/qarno-hap/src/integration/hap_integration.hpp"
#include "integration/qarno-hap/src/integration/init_accessories.hpp"
#include "integration/qarno-hap/tests/bridge_support.hpp"
#include "integration/qarno-hap/tests/controller_socket.hpp"
#include "integration/qarno-hap/tests/hap_hub_fixture.hpp"
#include "integration/qarno-hap/tests/harness/hub_fixture.hpp"
#include "integration/qarno-hap/tests/harness/loopback_bridge.hpp"
#include "integration/qarno-hap/tests/support/fixture_device.hpp"
#include "qarno-repository/src/migration.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/process.hpp"
#include "tests/support/raw_client.hpp"
#include "tests/support/temp_dir.hpp"

#include <SQLiteCpp/Database.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <mutex>

namespace qarno::hap::test {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using core::model::device::DeviceType;
using db::types::BridgeCategory;
using integration::BridgeMap;
using integration::HapIntegration;
using integration::HapIntegrationCell;
using integration::HapIntegrationOptions;
using nlohmann::json;
using Kind = DeviceType::Kind;

// The exact body the bridge routes answer when no bridge row has the requested id; tests compare
// whole strings, so key order and spacing must match the router's output byte for byte.
constexpr std::string_view kNotFound = R"({"code":-1,"data":null,"total":null,"msg":"bridge not found"})";

// Builds the same envelope with a chosen code and message, e.g. envelope(200, "x") gives
// {"code":200,"data":null,"total":null,"msg":"x"}; msg is pasted in without JSON escaping, so it
// only matches messages that contain no quote or backslash.
std::string envelope(int code, std::string_view msg) {
  return R"({"code":)" + std::to_string(code) + R"(,"data":null,"total":null,"msg":")" + std::string(msg) + "\"}";
}

// A TCP listener on 127.0.0.1 holding a port for as long as it lives.
class PortHolder {
 public:
  // The address is zero-initialised, so sin_port is 0 and bind lets the kernel choose a free port;
  // listen makes later binds of that port by a bridge fail with "Address already in use".
  PortHolder() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 1) != 0)
      throw std::runtime_error("cannot hold a port");
    // Reads back the address the kernel bound, since the chosen port is known only after bind.
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    // sin_port is in network byte order; ntohs turns it into the host number the bridges are
    // given.
    port_ = ntohs(addr.sin_port);
  }
  // Closing the socket gives the port back, so a test that relies on the port staying taken must
  // keep the holder alive for as long as that matters.
  ~PortHolder() { ::close(fd_); }
  std::uint16_t port() const { return port_; }

 private:
  int fd_;
  std::uint16_t port_ = 0;
};

// Narrows the helper's port to 16 bits; unlike PortHolder it holds nothing, so the port is only
// free at the moment it is asked for.
std::uint16_t free_port() { return static_cast<std::uint16_t>(qarno::testing::free_loopback_port()); }

// True when something accepts TCP connections on 127.0.0.1:port.
bool listening(std::uint16_t port) {
  // Uses a fresh blocking socket per probe and closes it in every case, so repeated polling leaves
  // no descriptors behind.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// The shared fixture with the rows, files and calls the tests below make.
class HapHub : public HapHubFixture {
 protected:
  integration::HapContext hap_ctx() { return hap().hap_context(); }

  // Bridge ids come from a per-fixture counter starting at 101, so a test's first bridge is 101,
  // its second 102, and so on; the new row is saved through the repository with the given port,
  // category, disabled flag and configuration number (1 unless told otherwise), and the save is
  // expected to succeed.
  std::int64_t add_bridge(std::uint16_t port, BridgeCategory category = BridgeCategory::Bridge, bool disabled = false,
                          std::int32_t number = 1) {
    const std::int64_t id = next_bridge_id_++;
    auto row = new_bridge_row(id, port, "Bridge " + std::to_string(id), category);
    row.disabled = disabled;
    row.configuration_number = number;
    EXPECT_TRUE(repo_->bridge_repository.save(row).has_value());
    return row.bridge_id;
  }
  // Reads the current row fresh from the store each time; the row must exist, since both the
  // expected and the optional are dereferenced without checks.
  db::entity::hap_bridge::Model bridge_row(std::int64_t id) { return *repo_->bridge_repository.get_by_bridge_id(id).value(); }

  // A virtual accessory's row and model file; its row id.
  std::int64_t add_virtual(std::int64_t bridge_id, Kind kind = Kind::Lightbulb, bool disabled = false) {
    // Row ids (aid) come from a second counter starting at 9001; the device id "0" is what makes
    // the row virtual, and virtual_model builds a model of the given kind under that aid.
    const std::int64_t aid = next_aid_++;
    add_accessory(repo_, files_, bridge_id, aid, "0", virtual_model(DeviceType(kind), aid), disabled);
    return aid;
  }
  // A mapped light (device id `did`, one PowerState attribute "<did>.attr.1").
  std::int64_t add_light(std::int64_t bridge_id, const std::string& did) {
    // The mapped row gets the device's own id, and its model comes from the fixture device's
    // single Lightbulb service with a PowerState attribute.
    FixtureDevice light(did, DeviceType(Kind::Lightbulb), "Lamp");
    light.add(core::model::service::ServiceType::Lightbulb, core::model::attribute::AttributeType::PowerState);
    const std::int64_t aid = next_aid_++;
    add_accessory(repo_, files_, bridge_id, aid, did, mapped_model(light));
    return aid;
  }
  // Runs raw SQL on a leased connection, past the repository, so tests can drop tables, add
  // triggers or write values the row reader cannot parse; a failed lease ends only this helper,
  // not the calling test.
  void exec(const std::string& sql) {
    auto lease = conn_->acquire();
    ASSERT_TRUE(lease.has_value());
    (*lease)->exec(sql);
  }
  // Overwrites the model file named after the row id, so the next build reads this text instead of
  // the generated model.
  void write_model_text(std::int64_t aid, std::string_view text) {
    ASSERT_TRUE(files_.write_file(cons::file::format_accessory_model_filename(aid), text).has_value());
  }

  // Runs init_accessories to completion on the row as it is stored now, with the fixture's core
  // context, without starting any server.
  tl::expected<accessory::Accessories, HapError> build(std::int64_t bridge_id) {
    return run(integration::init_accessories(bridge_row(bridge_id), *ctx_, hap().hap_context()));
  }

  // The bridge map's current entry for the id; empty when the bridge never started, failed to
  // start, or was stopped and not replaced.
  std::optional<proto::HapBridge> running(std::int64_t bridge_id) { return hap().bridges()->get(bridge_id); }

  // With a `json` body when one is given.
  core::http::Response call(core::http::Method method, std::string target, std::string json = {}) {
    // A fresh router per call, fed from cell_, so each request sees whatever the cell holds at
    // that moment; before a start the cell is empty and routes answer with a server error.
    auto router = api::hap_router(integration::api_context_source(cell_));
    core::http::Request request;
    request.method = method;
    request.target = std::move(target);
    // The content-type header is added only with a body, so bodyless requests reach the router as
    // a plain GET or POST would.
    if (!json.empty()) {
      request.headers.push_back({"content-type", "application/json"});
      request.body = std::move(json);
    }
    return run(router.handle(request));
  }

  // Counters behind add_bridge and add_virtual/add_light; each test gets a new fixture, so ids
  // restart at 101 and 9001.
  std::int64_t next_bridge_id_ = 101;
  std::int64_t next_aid_ = 9001;
};

// Collects the HAP ids in the order accessories() yields them; tests compare this against the ids
// they expect.
std::vector<std::int64_t> aids(const accessory::Accessories& accessories) {
  std::vector<std::int64_t> out;
  for (const auto& [aid, _] : accessories.accessories()) out.push_back(aid);
  return out;
}

// ---- accessory database ---------------------------------------------------

TEST_F(HapHub, HapIdsArePositionsAfterTheGatewayAccessory) {
  // Category Bridge adds a gateway accessory at HAP id 1, so its three rows take ids 2, 3 and 4; a
  // Lightbulb category bridge has no gateway and numbers its rows from 1.
  const auto with_gateway = add_bridge(0, BridgeCategory::Bridge);
  const auto without = add_bridge(0, BridgeCategory::Lightbulb);
  for (auto bridge : {with_gateway, without}) {
    add_virtual(bridge, Kind::Lightbulb);
    add_virtual(bridge, Kind::Outlet);
    add_virtual(bridge, Kind::Fan);
  }
  auto served = build(with_gateway);
  ASSERT_TRUE(served.has_value()) << served.error().to_string();
  EXPECT_EQ(aids(*served), (std::vector<std::int64_t>{1, 2, 3, 4}));
  // Row order: the light, then the outlet, then the fan.
  EXPECT_EQ(served->accessories().at(3).object().services.back().hap_type.name(), "Outlet");
  EXPECT_EQ(served->accessories().at(4).object().services.back().hap_type.name(), "FanV2");

  auto plain = build(without);
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(aids(*plain), (std::vector<std::int64_t>{1, 2, 3}));
  EXPECT_EQ(plain->accessories().at(1).object().services.back().hap_type.name(), "Lightbulb");
}

TEST_F(HapHub, GatewayAccessoryCarriesTheBridgesIdentity) {
  // Arguments are the HAP id 1, the value -42 that turns up as the serial number text "-42", and
  // the name; the single AccessoryInformation service takes iid 1 and its characteristics iids 2
  // to 8.
  auto gateway = integration::build_gateway_bridge(1, -42, "Living Room Bridge");
  ASSERT_TRUE(gateway.has_value());
  EXPECT_EQ(gateway->value_mode(), types::value_mode::ValueMode::State);
  const auto& services = gateway->object().services;
  ASSERT_EQ(services.size(), 1u);
  EXPECT_EQ(services[0].iid, 1);
  EXPECT_EQ(services[0].hap_type.name(), "AccessoryInformation");
  std::map<std::int64_t, std::pair<std::string, json>> chars;
  for (const auto& c : services[0].characteristics) chars[c->iid] = {std::string(c->hap_type.name()), c->default_value};
  const std::map<std::int64_t, std::pair<std::string, json>> expected = {
      {2, {"Identify", false}},          {3, {"Manufacturer", "Qarno"}},   {4, {"Model", "qarno.bridge"}},
      {5, {"Name", "Living Room Bridge"}}, {6, {"SerialNumber", "-42"}},   {7, {"FirmwareRevision", "v1.0.0"}},
      {8, {"HardwareRevision", "v1.0.0"}},
  };
  EXPECT_EQ(chars, expected);
  // The identity lives in default values only: the current value of every characteristic is still
  // null.
  for (const auto& c : services[0].characteristics) EXPECT_TRUE(c->value.is_null());
}

// Six rows take positions 2 to 7; rows 3 to 6 fail (missing file, unknown characteristic name,
// unknown service type, empty text), each logs one line and keeps its position, so the last fan is
// still served at 7.
TEST_F(HapHub, ARowThatFailsKeepsItsNumberAndIsLeftOut) {
  const auto bridge = add_bridge(0);
  add_virtual(bridge);
  const auto missing = add_virtual(bridge, Kind::Outlet);
  const auto short_name = add_virtual(bridge, Kind::Fan);
  const auto bad_service = add_virtual(bridge, Kind::Outlet);
  const auto not_toml = add_virtual(bridge, Kind::Outlet);
  add_virtual(bridge, Kind::Fan);
  // Deleting the model file makes reading that row an IO error.
  std::filesystem::remove(dir_.path() / "hap" / cons::file::format_accessory_model_filename(missing));
  // The HAP short name of a characteristic is no type name of ours.
  write_model_text(short_name,
                   "value_mode = \"State\"\n[[services]]\niid = 1\nhap_type = \"Fan\"\nhidden = false\n"
                   "primary = true\nlinked_services = []\n[[services.characteristics]]\niid = 2\nhap_type = \"On\"\n"
                   "format = \"bool\"\nperms = [\"pr\"]\n");
  write_model_text(bad_service, "[[services]]\niid = 1\nhap_type = \"Heater\"\nhidden = false\nprimary = true\n"
                                "linked_services = []\ncharacteristics = []\n");
  // Empty text fails as TOML, since the model's required keys are absent.
  write_model_text(not_toml, "");

  auto served = build(bridge);
  ASSERT_TRUE(served.has_value());
  EXPECT_EQ(aids(*served), (std::vector<std::int64_t>{1, 2, 7}));
  // One log line per failing row, four in all; the lines below tell the four error kinds apart.
  EXPECT_EQ(logs_.count_prefix("Failed to mapper accessor: "), 4u);
  EXPECT_EQ(logs_.count("Failed to mapper accessor: 通用异常 parse hap_type error Matching variant not found,On"), 1u);
  EXPECT_EQ(logs_.count("Failed to mapper accessor: EnumParseError Matching variant not found"), 1u);
  EXPECT_EQ(logs_.count_prefix("Failed to mapper accessor: CoreError IO error: "), 1u) << logs_.all();
  EXPECT_EQ(logs_.count_prefix("Failed to mapper accessor: TomlParseError "), 1u);
}

TEST_F(HapHub, ABridgeWithoutEnabledRowsHasNoAccessories) {
  // Disabled rows are not served at all; a Bridge category bridge with only disabled rows does not
  // fall back to serving its gateway alone, it fails like a bridge with no gateway.
  for (auto category : {BridgeCategory::Bridge, BridgeCategory::Lightbulb}) {
    const auto bridge = add_bridge(0, category);
    add_virtual(bridge, Kind::Lightbulb, /*disabled=*/true);
    auto served = build(bridge);
    ASSERT_FALSE(served.has_value());
    EXPECT_EQ(served.error().to_string(), "通用异常 No accessories found");
  }
}

TEST_F(HapHub, VirtualRowsBecomeCoreDevicesNamedByTheirRowId) {
  const auto bridge = add_bridge(0);
  const auto mapped = add_light(bridge, "mijia.lamp");
  const auto light = add_virtual(bridge, Kind::Lightbulb);
  // Subscribed before the build, so every event the build publishes can be inspected afterwards.
  auto probe = bus_->subscribe();

  // HAP ids: gateway 1, the mapped lamp 2, the virtual light 3; the virtual light's device id is
  // built from its row id, e.g. 9002, not from 3.
  auto served = build(bridge);
  ASSERT_TRUE(served.has_value());
  // HAP id 3 (after the gateway and the mapped lamp), yet the device and its
  // attributes carry the row's id.
  const std::string did = "hap.virtual." + std::to_string(light);
  auto device = ctx_->device_manager().get_dev(did);
  ASSERT_NE(device, nullptr);
  EXPECT_EQ(device->device_type().to_string(), "Lightbulb");
  const auto& index = served->attribute_index();
  for (const auto& attr : device->attributes()) {
    ASSERT_EQ(index.count(attr->iid()), 1u) << attr->iid();
    // The attribute index maps an attribute id to its (HAP id, iid) pairs; each of the device's
    // attributes points at accessory 3.
    EXPECT_EQ(index.at(attr->iid()).front().first, 3);
    // Registered without a read command: the model's default, or null.
    EXPECT_EQ(ctx_->state_machine().read_attr(attr->iid()), attr->default_value()) << attr->iid();
  }
  // Attribute ids of a virtual device are the device id plus the characteristic iid; iid 11 starts
  // out as false.
  EXPECT_EQ(ctx_->state_machine().read_attr(did + ".11"), json(false));
  // Nothing but the registration went over the bus.
  for (;;) {
    auto event = probe.try_recv();
    if (!event) break;
    EXPECT_TRUE(std::holds_alternative<core::eventbus::DeviceRegistered>(*event));
  }
  // The mapped row is served (HAP id 2) but registers nothing.
  EXPECT_EQ(ctx_->device_manager().get_dev("mijia.lamp"), nullptr);
  // The mapped attribute "<did>.attr.1" is indexed at accessory 2, iid 11, even though no core
  // device was registered for it.
  EXPECT_EQ(served->characteristics_of("mijia.lamp.attr.1"), (std::vector<accessory::accessory::CharacteristicRef>{{2, 11}}));
  (void)mapped;
}

// A virtual row whose model gives no core device (no primary service, or a
// primary service no device type stands for) is still served under its HAP
// id; the failure is logged and no core device is registered for it.
TEST_F(HapHub, AVirtualRowWithoutACoreDeviceIsServedAndLogged) {
  using mapper::parser::model::AccessoryModel;
  struct Case {
    const char* name;
    std::function<void(AccessoryModel&)> change;
    std::string error;
  };
  // Each case edits an Outlet model before it is written: one clears every primary flag, the other
  // turns the primary service into a Switch, for which no device type exists.
  const Case cases[] = {
      {"no primary service", [](AccessoryModel& m) { for (auto& s : m.services) s.primary = false; },
       "通用异常 virtual accessory: no primary service"},
      {"primary service of no device type",
       [](AccessoryModel& m) {
         for (auto& s : m.services)
           if (s.primary) s.hap_type = "Switch";
       },
       "通用异常 unsupported virtual primary service Switch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto bridge = add_bridge(0);
    // Takes the row id by hand because the model must be altered before add_accessory writes it.
    const std::int64_t aid = next_aid_++;
    auto model = virtual_model(DeviceType(Kind::Outlet), aid);
    c.change(model);
    add_accessory(repo_, files_, bridge, aid, "0", model);
    const auto after = add_virtual(bridge, Kind::Lightbulb);

    auto served = build(bridge);
    ASSERT_TRUE(served.has_value()) << served.error().to_string();
    // Gateway 1, the broken row 2, the following light 3: the broken row is served, not dropped.
    EXPECT_EQ(aids(*served), (std::vector<std::int64_t>{1, 2, 3}));
    // Served as its model says, with the characteristics of its services.
    const auto& object = served->accessories().at(2).object();
    ASSERT_EQ(object.services.size(), model.services.size());
    for (std::size_t i = 0; i < model.services.size(); ++i) {
      EXPECT_EQ(object.services[i].hap_type.name(), model.services[i].hap_type);
      EXPECT_EQ(object.services[i].characteristics.size(), model.services[i].characteristics.size());
    }
    // One log line per broken row, carrying its row id and the error of its case.
    EXPECT_EQ(logs_.count("virtual device build aid " + std::to_string(aid) + ": " + c.error), 1u) << logs_.all();
    EXPECT_EQ(ctx_->device_manager().get_dev("hap.virtual." + std::to_string(aid)), nullptr);
    // None of the broken model's attribute ids reached the state machine, so the failed build
    // registered nothing for it.
    for (const auto& service : model.services) {
      for (const auto& ch : service.characteristics) {
        if (ch.attr_id) {
          EXPECT_FALSE(ctx_->state_machine().read_attr(*ch.attr_id).has_value()) << *ch.attr_id;
        }
      }
    }
    // The row after it still becomes its core device.
    EXPECT_NE(ctx_->device_manager().get_dev("hap.virtual." + std::to_string(after)), nullptr);
  }
}

TEST_F(HapHub, DeviceIdsThatOnlyLookVirtualAreMappedRows) {
  const auto bridge = add_bridge(0);
  // Neither "00" nor "hap.virtual.1" is the virtual marker "0", so both rows are treated as mapped
  // and no core device appears, even though their models are virtual ones.
  for (const std::string did : {"00", "hap.virtual.1"}) {
    const std::int64_t aid = next_aid_++;
    add_accessory(repo_, files_, bridge, aid, did, virtual_model(DeviceType(Kind::Outlet), aid));
  }
  ASSERT_TRUE(build(bridge).has_value());
  EXPECT_TRUE(ctx_->device_manager().list_devices().empty());
}

TEST_F(HapHub, ABuildThatCannotReadTheStoreIsADatabaseError) {
  const auto bridge = add_bridge(0);
  add_virtual(bridge);
  // The row is read before the table goes, so init_accessories gets a valid bridge row and only
  // its accessory query fails.
  auto row = bridge_row(bridge);
  exec("DROP TABLE hap_accessory");
  auto served = run(integration::init_accessories(row, *ctx_, hap().hap_context()));
  ASSERT_FALSE(served.has_value());
  EXPECT_EQ(served.error().kind(), HapError::Kind::DatabaseError);
}

// ---- start-up ------------------------------------------------------------

TEST_F(HapHub, StartServesEnabledBridgesAndSkipsFailingOnes) {
  // Three bridges, all with configuration number 1: one with a row, one without rows and one
  // disabled; only the first can start.
  const auto a = add_bridge(free_port());
  add_virtual(a);
  const auto empty = add_bridge(free_port());  // no accessory: fails
  const auto off = add_bridge(free_port(), BridgeCategory::Bridge, /*disabled=*/true);
  add_virtual(off);
  ASSERT_TRUE(run(hap().start()).has_value());

  EXPECT_EQ(hap().bridges()->size(), 1u);
  ASSERT_TRUE(running(a).has_value());
  EXPECT_FALSE(running(empty).has_value());
  EXPECT_FALSE(running(off).has_value());
  // The empty bridge's failure is logged once with its id and does not stop the start, which still
  // succeeds overall.
  EXPECT_EQ(logs_.count("Failed to init bridge bid:" + std::to_string(empty) + ": 通用异常 No accessories found"), 1u);
  EXPECT_NE(cell_.get(), nullptr);
  // Every start attempt consumes a number; the disabled row none.
  EXPECT_EQ(bridge_row(a).configuration_number, 2);
  EXPECT_EQ(bridge_row(empty).configuration_number, 2);
  EXPECT_EQ(bridge_row(off).configuration_number, 1);
}

TEST_F(HapHub, UnreadableRowsStopNeitherTheStartNorTheBridgeList) {
  const auto first = add_bridge(free_port());
  add_virtual(first);
  const auto spoiled = add_bridge(free_port());
  add_virtual(spoiled);
  const auto last = add_bridge(free_port());
  add_virtual(last, Kind::Lightbulb);
  const auto spoiled_accessory = add_virtual(last, Kind::Outlet);
  add_virtual(last, Kind::Fan);
  // A category value that the row reader cannot parse makes that bridge row unreadable; the start
  // skips it with a log line.
  exec("UPDATE hap_bridge SET category = 'bridge' WHERE bridge_id = " + std::to_string(spoiled));
  // An unparsable create_at makes one accessory row unreadable; that row is skipped, not the whole
  // bridge.
  exec("UPDATE hap_accessory SET create_at = 'never' WHERE aid = " + std::to_string(spoiled_accessory));

  ASSERT_TRUE(run(hap().start()).has_value());
  ASSERT_NE(cell_.get(), nullptr);
  EXPECT_TRUE(running(first).has_value());
  EXPECT_FALSE(running(spoiled).has_value());
  ASSERT_TRUE(running(last).has_value());
  // The gateway accessory, the light and the fan; the unreadable outlet row
  // keeps its number, so the fan keeps the id a controller knows it by.
  EXPECT_EQ(aids(running(last)->context().accessories), (std::vector<std::int64_t>{1, 2, 4}));
  EXPECT_EQ(running(last)->context().accessories.accessories().at(4).object().services.back().hap_type.name(), "FanV2");
  EXPECT_EQ(logs_.count("Skipping unreadable row of 'hap_bridge' (bridge_id " + std::to_string(spoiled) +
                        "): field 'category'"),
            1u)
      << logs_.all();
  EXPECT_EQ(logs_.count("Skipping unreadable row of 'hap_accessory' (aid " + std::to_string(spoiled_accessory) +
                        "): field 'create_at'"),
            1u)
      << logs_.all();
  // Skipped rows are not start failures: no bridge logged an init failure.
  EXPECT_EQ(logs_.count_prefix("Failed to init bridge bid:"), 0u) << logs_.all();

  const auto listed = json::parse(call(core::http::Method::Get, "/api/hap/list_bridge").body);
  EXPECT_EQ(listed["code"], 200) << listed.dump();
  // Listing reads the same rows and leaves out the unreadable bridge, so total and data hold 2;
  // bridge ids come back as strings.
  EXPECT_EQ(listed["total"], 2);
  ASSERT_EQ(listed["data"].size(), 2u) << listed.dump();
  EXPECT_EQ(listed["data"][0]["bridge_id"], std::to_string(first));
  EXPECT_EQ(listed["data"][1]["bridge_id"], std::to_string(last));
  // The count is of rows: the one that cannot be read is still there.
  EXPECT_EQ(listed["data"][1]["accessory_count"], 3);
}

TEST_F(HapHub, StartWithoutEnabledRowsStillPublishesAndForwards) {
  // With no enabled bridges the start still succeeds, publishes the cell and starts forwarding
  // core changes.
  ASSERT_TRUE(run(hap().start()).has_value());
  EXPECT_EQ(hap().bridges()->size(), 0u);
  ASSERT_NE(cell_.get(), nullptr);
  // The forwarder runs: a bridge started later through the API gets changes.
  const auto bridge = add_bridge(free_port());
  const auto light = add_virtual(bridge);
  // A restart through the API starts a bridge that was never started before.
  EXPECT_EQ(call(core::http::Method::Get, "/api/hap/bridge/restart/" + std::to_string(bridge)).body,
            envelope(200, "重启成功"));
  // HAP id 2 is the virtual light after the gateway; iid 11 is its attribute suffix, so a change
  // of "<did>.11" should reach this subscriber.
  auto subscriber = RecordingConnection::subscribed(running(bridge)->context(), {{2, 11}});
  const std::string attr = "hap.virtual." + std::to_string(light) + ".11";
  // The event carries the attribute id, the new value and the old value.
  bus_->publish(core::eventbus::AttrValueChangedEvent{attr, true, false});
  std::vector<std::string> got;
  // Forwarding runs on the pool, so the test polls until something arrives and collects every
  // drained line.
  EXPECT_TRUE(eventually([&] {
    for (auto& e : subscriber->drain()) got.push_back(e);
    return !got.empty();
  }));
  EXPECT_EQ(got, std::vector<std::string>{"2.11=true"});
}

TEST_F(HapHub, UnreadableBridgeRowsFailTheStartAndPublishNothing) {
  // With the bridge table gone the start cannot list bridges at all, which fails the whole start,
  // unlike unreadable single rows.
  exec("DROP TABLE hap_bridge");
  auto started = run(hap().start());
  ASSERT_FALSE(started.has_value());
  // rfind with position 0 only matches at the start, so this checks that the error text begins
  // with "database error ".
  EXPECT_EQ(started.error().to_string().rfind("database error ", 0), 0u) << started.error().to_string();
  EXPECT_EQ(cell_.get(), nullptr);
  // Nothing was published to the cell, so routes answer the server error envelope rather than
  // reaching a bridge.
  EXPECT_EQ(call(core::http::Method::Get, "/api/hap/bridge/restart/1").body, envelope(-1, "服务器异常"));
}

TEST_F(HapHub, ConfigurationNumberWrapsAtAStart) {
  // Starting from the int32 maximum 2147483647, the number saved at start wraps to -2147483648.
  const auto bridge = add_bridge(free_port(), BridgeCategory::Bridge, false, 2147483647);
  add_virtual(bridge);
  auto started = run(integration::bridge_init(bridge_row(bridge), hap_ctx(), *ctx_, mdns_));
  ASSERT_TRUE(started.has_value());
  // Stopping the started bridge lets its run task end before the fixture tears down.
  started->stop();
  EXPECT_EQ(bridge_row(bridge).configuration_number, -2147483648);
  // Below zero the next number is a plain increment: -1 becomes 0.
  EXPECT_EQ(integration::next_configuration_number(-1), 0);
}

TEST_F(HapHub, PortZeroTakesThePickersPortAndKeepsZeroInTheRow) {
  // Ports below 21070 count as taken here, and another row stores 21070.
  probe_ = [](std::uint16_t port) { return port >= 21070 && integration::port_picker::port_is_free_on_host(port); };
  add_bridge(21070, BridgeCategory::Bridge, /*disabled=*/true);
  const auto bridge = add_bridge(0);
  add_virtual(bridge);
  const std::uint16_t no_rows[] = {0};
  // The port expected: the first one from 21071 that the probe accepts, with no stored ports
  // excluded.
  const auto expected = integration::port_picker::pick_port_in_range(21071, integration::port_picker::kBridgePortEnd, no_rows);
  auto started = run(integration::bridge_init(bridge_row(bridge), hap_ctx(), *ctx_, mdns_));
  ASSERT_TRUE(started.has_value());
  // The picked port is visible only through the mDNS advertisement, since the row is not
  // rewritten.
  ASSERT_TRUE(eventually([&] { return mdns_->count() > 0; }));
  const std::uint16_t port = mdns_->latest_port();
  EXPECT_EQ(port, expected);
  EXPECT_TRUE(listening(port));
  // The row keeps port 0, so each later start picks again instead of pinning the first pick.
  EXPECT_EQ(bridge_row(bridge).port, 0);
  started->stop();
}

TEST_F(HapHub, AFailedStartReleasesAPickedPort) {
  // Ports below 21080 count as taken, so the failed start's pick would be the first acceptable
  // port from 21080.
  probe_ = [](std::uint16_t port) { return port >= 21080 && integration::port_picker::port_is_free_on_host(port); };
  const auto bridge = add_bridge(0);  // no accessory
  auto failed = run(integration::bridge_init(bridge_row(bridge), hap_ctx(), *ctx_, mdns_));
  ASSERT_FALSE(failed.has_value());
  // Released: another bridge gets the same first port.
  const std::uint16_t no_rows[] = {0};
  // Asking for another bridge id yields the same first port, which can only happen if the failed
  // start let go of its pick.
  auto again = hap().port_picker()->pick_for_bridge(bridge + 1, no_rows);
  auto first = integration::port_picker::pick_port_in_range(21080, integration::port_picker::kBridgePortEnd, no_rows);
  EXPECT_EQ(again, first);
}

// A port that cannot be bound is a failed start: logged with its own line,
// the bridge left out of the map (listed as not running), its event loop
// ended with it, and the picked port released.
TEST_F(HapHub, APortTakenByAnotherSocketIsAFailedStart) {
  // The first bridge's fixed port is held by this socket, so its bind fails.
  PortHolder taken;
  const auto fixed = add_bridge(taken.port());
  add_virtual(fixed);
  PortHolder also_taken;  // the picker's choice, held meanwhile by another socket
  // The probe accepts only also_taken's port, so the picker hands that port to the port-0 bridge,
  // and its bind fails as well.
  probe_ = [&also_taken](std::uint16_t port) { return port == also_taken.port(); };
  const auto picked = add_bridge(0);
  add_virtual(picked);
  ASSERT_TRUE(run(hap().start()).has_value());
  for (const auto bridge : {fixed, picked}) {
    EXPECT_FALSE(running(bridge).has_value());
    // Both bridges fail at bind with the same log line; each still consumed a configuration
    // number, 1 to 2.
    EXPECT_EQ(logs_.count("Failed to start bridge :" + std::to_string(bridge) + ": IO Error: Address already in use"), 1u)
        << logs_.all();
    EXPECT_EQ(bridge_row(bridge).configuration_number, 2);
  }
  // Accessories were built for both, so no init failure is logged; the failure is at the server
  // stage only.
  EXPECT_EQ(logs_.count_prefix("Failed to init bridge"), 0u);
  // Each failed bridge's event loop ends on its own thread, so the test polls until both
  // cancellation lines are logged.
  EXPECT_TRUE(eventually([&] { return logs_.count("HapBridge event loop cancelled") == 2; })) << logs_.all();
  const std::uint16_t no_rows[] = {0};
  // The picked port is offered again to the next bridge, which shows the failed start released it.
  EXPECT_EQ(hap().port_picker()->pick_for_bridge(picked + 1, no_rows), also_taken.port()) << "the pick was released";
  const json listed = json::parse(call(core::http::Method::Get, "/api/hap/list_bridge").body)["data"];
  ASSERT_EQ(listed.size(), 2u);
  for (const auto& item : listed) EXPECT_EQ(item["server_running"], false) << item.dump();
}

// ---- restart, reset, refresh ---------------------------------------------

class HapHubStarted : public HapHub {
 protected:
  // One enabled bridge on a free fixed port with one virtual row, started through the integration,
  // then waited for until its running flag is set, so every test here begins with a listening
  // bridge at configuration number 2.
  void SetUp() override {
    bridge_ = add_bridge(free_port());
    add_virtual(bridge_);
    ASSERT_TRUE(run(hap().start()).has_value());
    ASSERT_TRUE(eventually([&] { return running(bridge_)->context().running->load(); }));
  }
  std::string id() const { return std::to_string(bridge_); }

  std::int64_t bridge_ = 0;
};

TEST_F(HapHubStarted, RestartReplacesTheRunningBridge) {
  // Keeps a handle on the bridge being replaced, to check afterwards that its token was cancelled.
  auto old = *running(bridge_);
  EXPECT_EQ(call(core::http::Method::Get, "/api/hap/bridge/restart/" + id()).body, envelope(200, "重启成功"));
  EXPECT_TRUE(old.context().token.is_cancelled());
  EXPECT_EQ(logs_.count("Stopping bridge"), 1u);
  auto now = running(bridge_);
  ASSERT_TRUE(now.has_value());
  EXPECT_FALSE(now->context().token.is_cancelled());
  // Answered once the new bridge listens.
  EXPECT_TRUE(now->context().running->load());
  EXPECT_TRUE(listening(bridge_row(bridge_).port));
  // 1 when created, 2 at the first start, 3 at this restart.
  EXPECT_EQ(bridge_row(bridge_).configuration_number, 3);
}

// The old bridge's controllers are not served on: the restart closes them.
TEST_F(HapHubStarted, ARestartClosesTheConnectionsOfTheBridgeItStops) {
  // A raw TCP client on the bridge port; the wait confirms the bridge has registered the
  // connection.
  qarno::testing::RawClient controller(bridge_row(bridge_).port);
  ASSERT_TRUE(eventually([&] { return running(bridge_)->context().connections->size() == 1; }));
  EXPECT_EQ(call(core::http::Method::Get, "/api/hap/bridge/restart/" + id()).body, envelope(200, "重启成功"));
  EXPECT_TRUE(controller.wait_closed(5s));
  // The new bridge binds the same stored port and accepts new connections.
  qarno::testing::RawClient again(bridge_row(bridge_).port);
  EXPECT_TRUE(eventually([&] { return running(bridge_)->context().connections->size() == 1; }));
}

// A start that cannot bind its port answers the failure, and the bridge is
// not running afterwards.
TEST_F(HapHubStarted, ARestartThatCannotBindAnswersTheFailure) {
  PortHolder taken;
  // Points the row at a port held by another socket, so the restart's new bridge cannot bind.
  exec("UPDATE hap_bridge SET port = " + std::to_string(taken.port()) + " WHERE bridge_id = " + id());
  EXPECT_EQ(call(core::http::Method::Get, "/api/hap/bridge/restart/" + id()).body,
            envelope(-1, "启动失败: IO Error: Address already in use"));
  // The old bridge was stopped before the failed start, so nothing runs under the id afterwards.
  EXPECT_FALSE(running(bridge_).has_value());
  EXPECT_EQ(logs_.count("Failed to start bridge :" + id() + ": IO Error: Address already in use"), 1u);
  // A reset includes a restart, so it fails the same way and answers the same message.
  EXPECT_EQ(call(core::http::Method::Post, "/api/hap/bridge/reset/" + id()).body,
            envelope(-1, "启动失败: IO Error: Address already in use"));
  EXPECT_FALSE(running(bridge_).has_value());
}

TEST_F(HapHubStarted, RestartStartsADisabledBridgeAndReportsAFailedStart) {
  const auto off = add_bridge(free_port(), BridgeCategory::Bridge, /*disabled=*/true);
  add_virtual(off);
  // Restart starts a bridge regardless of its disabled flag.
  EXPECT_EQ(call(core::http::Method::Get, "/api/hap/bridge/restart/" + std::to_string(off)).body,
            envelope(200, "重启成功"));
  EXPECT_TRUE(running(off).has_value());

  // Every row disabled: the start fails and the bridge is gone.
  exec("UPDATE hap_accessory SET disabled = 1 WHERE bridge_id = " + std::to_string(off));
  EXPECT_EQ(call(core::http::Method::Get, "/api/hap/bridge/restart/" + std::to_string(off)).body,
            envelope(-1, "启动失败: 通用异常 No accessories found"));
  EXPECT_FALSE(running(off).has_value());
  // The restart path logs its own failure line, different from the start-up one.
  EXPECT_EQ(logs_.count("桥接启动失败 bridge_id=" + std::to_string(off) + ": 通用异常 No accessories found"), 1u);
}

TEST_F(HapHubStarted, RestartOfAnIdWithoutRowStopsWhatRunsUnderIt) {
  auto old = *running(bridge_);
  // Deleting the row while the bridge runs: the restart finds no row and answers not found, yet
  // still stops the bridge already running under that id.
  ASSERT_TRUE(repo_->bridge_repository.delete_by_bridge_id(bridge_).has_value());
  EXPECT_EQ(call(core::http::Method::Get, "/api/hap/bridge/restart/" + id()).body, kNotFound);
  EXPECT_TRUE(old.context().token.is_cancelled());
  EXPECT_FALSE(running(bridge_).has_value());
}

TEST_F(HapHubStarted, ResetForgetsPairingsAndRestarts) {
  // Stores one pairing and status flag 0, so the reset's effect on both fields can be seen.
  ASSERT_TRUE(repo_->bridge_repository
                  .update_pairings_and_status_flag(
                      bridge_, R"([{"id":"a","permissions":"0x01","public_key":")" + std::string(64, '1') + "\"}]", 0)
                  .has_value());
  auto old = *running(bridge_);
  EXPECT_EQ(call(core::http::Method::Post, "/api/hap/bridge/reset/" + id()).body, envelope(200, "重置成功"));
  // A reset clears pairings to an empty JSON array and sets the status flag to 1, then restarts
  // the bridge.
  EXPECT_EQ(bridge_row(bridge_).pairings, "[]");
  EXPECT_EQ(bridge_row(bridge_).status_flag, 1);
  EXPECT_TRUE(old.context().token.is_cancelled());
  EXPECT_TRUE(running(bridge_).has_value());

  // A reset whose restart cannot start the bridge says so.
  exec("UPDATE hap_accessory SET disabled = 1");
  EXPECT_EQ(call(core::http::Method::Post, "/api/hap/bridge/reset/" + id()).body,
            envelope(-1, "启动失败: 通用异常 No accessories found"));
  // An id with no row answers not found, as for restart.
  EXPECT_EQ(call(core::http::Method::Post, "/api/hap/bridge/reset/77").body, kNotFound);
}

// Holds the next pairing write of any bridge's store, once armed, until it
// is released: a session's handler stands where it has checked everything
// and stores the pairing.
class WriteLatch {
 public:
  // Arming resets arrived_ and released_, so a release from an earlier round does not let the next
  // held write through.
  void arm() {
    std::lock_guard lock(mutex_);
    armed_ = true;
    arrived_ = false;
    released_ = false;
  }
  // On the writing thread.
  void pass() {
    std::unique_lock lock(mutex_);
    // Unarmed calls pass straight through; the first armed call disarms the latch, so only one
    // write is held per arm.
    if (!armed_) return;
    armed_ = false;
    arrived_ = true;
    // The predicate form rechecks released_ after each wakeup, so a spurious wakeup does not let
    // the write proceed.
    woken_.wait(lock, [&] { return released_; });
  }
  bool arrived() const {
    std::lock_guard lock(mutex_);
    return arrived_;
  }
  // Setting released_ under the lock and notifying after unlocking means a waiter woken by the
  // notify sees released_ true.
  void release() {
    {
      std::lock_guard lock(mutex_);
      released_ = true;
    }
    woken_.notify_all();
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable woken_;
  bool armed_ = false;     // guarded by mutex_
  bool arrived_ = false;   // guarded by mutex_
  bool released_ = false;  // guarded by mutex_
};

// Passes every call through to the wrapped store; only upset_pairing first goes through the latch,
// so a pairing write can be held at the point of storing.
class LatchedStore final : public storage::Storage {
 public:
  LatchedStore(std::shared_ptr<storage::Storage> inner, std::shared_ptr<WriteLatch> latch)
      : inner_(std::move(inner)), latch_(std::move(latch)) {}
  tl::expected<storage::storage::Pairing, HapError> load_pairing(const storage::storage::Uuid& id) override {
    return inner_->load_pairing(id);
  }
  tl::expected<void, HapError> upset_pairing(const storage::storage::Pairing& pairing) override {
    latch_->pass();
    return inner_->upset_pairing(pairing);
  }
  tl::expected<void, HapError> delete_pairing(const storage::storage::Uuid& id) override { return inner_->delete_pairing(id); }
  tl::expected<std::vector<storage::storage::Pairing>, HapError> list_pairings() override { return inner_->list_pairings(); }
  tl::expected<std::uint64_t, HapError> count_pairings() override { return inner_->count_pairings(); }

 private:
  std::shared_ptr<storage::Storage> inner_;
  std::shared_ptr<WriteLatch> latch_;
};

class HapHubHeldWrites : public HapHubStarted {
 protected:
  void SetUp() override {
    // Must be set before HapHubStarted::SetUp starts the bridge, so the bridge's store is wrapped
    // from its first session; the lambda shares the fixture's latch.
    wrap_store_ = [latch = latch_](std::int64_t, std::shared_ptr<storage::Storage> inner) {
      return std::shared_ptr<storage::Storage>(std::make_shared<LatchedStore>(std::move(inner), latch));
    };
    HapHubStarted::SetUp();
  }
  // A pool thread held by a failed test goes on before the fixture joins it.
  void TearDown() override { latch_->release(); }

  // Shared with every LatchedStore the wrapper creates, so the test arms and releases the one
  // latch all bridge stores consult.
  std::shared_ptr<WriteLatch> latch_ = std::make_shared<WriteLatch>();
};

// A pairing that a session of the bridge is storing while the owner makes
// the bridge forget its controllers never survives: the write is held at
// the store until the reset or the update has answered, then let go. It is
// refused, and the row keeps no controller.
TEST_F(HapHubHeldWrites, NoPairingStoredBySessionsOfTheStoppedBridgeSurvivesAClear) {
  // Crosses the two ways a session stores a pairing (pair-setup M5, or an admin's Add Pairing)
  // with the two ways the owner clears pairings (reset, or an update setting status_flag to 1).
  struct Case {
    const char* name;
    bool add_pairing;  // an admin's Add Pairing; else pair-setup M5
    bool reset;        // else an update with an odd status flag
  };
  const Case cases[] = {
      {"pair-setup M5, reset", false, true},
      {"pair-setup M5, update", false, false},
      {"add pairing, reset", true, true},
      {"add pairing, update", true, false},
  };
  // The round number gives each admin and guest a distinct identifier suffix and is the expected
  // cumulative count of refusal log lines.
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++n;
    const auto row = bridge_row(bridge_);
    // Parsing and re-rendering the stored pin gives the form a user would type.
    const std::string pin = types::pin::Pin::from_str(row.pin_code)->to_string();  // as a user types it
    ControllerSocket controller(row.port);
    PairingClient admin("7d2c0e51-0b4a-4f6e-9c1d-00000000000" + std::to_string(n));
    std::string held;
    if (!c.add_pairing) {
      // M1 and M3 are exchanged normally and the server proof is checked; M5 is only prepared as
      // raw request text, since sending it triggers the pairing write to hold.
      auto m2 = controller.post("/pair-setup", PairingClient::setup_m1());
      ASSERT_TRUE(m2.has_value());
      auto m4 = controller.post("/pair-setup", admin.setup_m3(*tlv::decode(m2->body), pin));
      ASSERT_TRUE(m4.has_value());
      ASSERT_TRUE(admin.server_proof_ok(*tlv::decode(m4->body)));
      held = controller.post_request("/pair-setup", admin.setup_m5());
    } else {
      // The Add Pairing path needs a paired and verified admin session before the pairings request
      // can be made.
      ASSERT_TRUE(controller.pair_setup(admin, pin));
      const auto& accessory_key = running(bridge_)->context().bridge_config->device_ed25519_keypair->public_key();
      ASSERT_TRUE(controller.pair_verify(admin, ByteView(accessory_key.data(), accessory_key.size())));
      PairingClient guest("3e8a9b40-5c6d-4e7f-8a9b-00000000000" + std::to_string(n));
      const std::string id = guest.identifier();
      // An Add Pairing request (state 1, method 3) for a guest with permissions 0, prepared but
      // not sent yet.
      held = controller.post_request(
          "/pairings", body({{tlv::kState, {1}},
                             {tlv::kMethod, {3}},
                             {tlv::kIdentifier, Bytes(id.begin(), id.end())},
                             {tlv::kPublicKey, Bytes(guest.public_key().begin(), guest.public_key().end())},
                             {tlv::kPermissions, {0}}}));
    }
    // Armed before sending, so the write caused by the held request is the one the latch stops.
    latch_->arm();
    controller.send(held);
    // Waits until the session's handler is blocked inside upset_pairing, having checked everything
    // else.
    ASSERT_TRUE(eventually([&] { return latch_->arrived(); }));

    if (c.reset) {
      EXPECT_EQ(call(core::http::Method::Post, "/api/hap/bridge/reset/" + id()).body, envelope(200, "重置成功"));
    } else {
      EXPECT_EQ(call(core::http::Method::Put, "/api/hap/bridge/" + id(), R"({"status_flag":1})").body,
                envelope(200, "更新成功"));
    }
    // The clear has already answered; letting the write go now shows whether it can still land.
    latch_->release();
    // The held request is answered, refused, and the stopped bridge's
    // connection then ends.
    auto answer = controller.read_reply();
    ASSERT_TRUE(answer.has_value());
    auto fields = tlv::decode(answer->body);
    ASSERT_TRUE(fields.has_value());
    // The reply carries an error field, so the held pairing was refused instead of stored.
    EXPECT_NE(fields->get(tlv::kError), nullptr);
    EXPECT_TRUE(controller.wait_closed(5s));
    EXPECT_EQ(bridge_row(bridge_).pairings, "[]");
    EXPECT_EQ(bridge_row(bridge_).status_flag, 1);
    // Refusals accumulate over rounds, so after round n exactly n lines exist.
    EXPECT_EQ(logs_.count("pairing refused: bridge stopped"), static_cast<std::size_t>(n));
  }
}

// Forgetting the controllers stops the bridge first: at the moment its
// token is cancelled the row still holds its pairings, so whatever a session
// stored before the stop is cleared, and the store refuses what comes later.
TEST_F(HapHubStarted, ForgettingTheControllersStopsTheBridgeBeforeTheClear) {
  const std::string stored =
      R"([{"id":"a","permissions":"0x01","public_key":")" + std::string(64, '1') + "\"}]";
  for (const bool reset : {true, false}) {
    SCOPED_TRACE(reset ? "reset" : "update with an odd status flag");
    ASSERT_TRUE(repo_->bridge_repository.update_pairings_and_status_flag(bridge_, stored, 0).has_value());
    // Shared so the cancellation callback can write the result whenever it runs, independent of
    // this scope.
    auto seen = std::make_shared<std::optional<std::string>>();
    // Runs at the moment the bridge's token is cancelled and records the pairings the row then
    // holds.
    running(bridge_)->context().token.on_cancel(
        [seen, repo = repo_, id = bridge_] { *seen = repo->bridge_repository.get_by_bridge_id(id).value()->pairings; });
    if (reset) {
      EXPECT_EQ(call(core::http::Method::Post, "/api/hap/bridge/reset/" + id()).body, envelope(200, "重置成功"));
    } else {
      EXPECT_EQ(call(core::http::Method::Put, "/api/hap/bridge/" + id(), R"({"status_flag":1})").body,
                envelope(200, "更新成功"));
    }
    // The row still held its pairings when the token was cancelled, so the stop happened before
    // the clear.
    EXPECT_EQ(*seen, stored) << "the row was cleared before the bridge stopped";
    EXPECT_EQ(bridge_row(bridge_).pairings, "[]");
    EXPECT_EQ(bridge_row(bridge_).status_flag, 1);
  }
}

// A clear that fails leaves the bridge stopped: it does not go on serving
// controllers it was asked to forget.
TEST_F(HapHubStarted, AClearThatFailsLeavesTheBridgeStopped) {
  // The trigger aborts every update of the pairings column, so every clear fails from here on.
  exec("CREATE TRIGGER keep_pairings BEFORE UPDATE OF pairings ON hap_bridge BEGIN SELECT RAISE(ABORT, 'held'); END");
  for (const bool reset : {true, false}) {
    SCOPED_TRACE(reset ? "reset" : "update with an odd status flag");
    // Each round begins with a restart, because the previous round leaves the bridge stopped.
    ASSERT_TRUE(call(core::http::Method::Get, "/api/hap/bridge/restart/" + id()).body == envelope(200, "重启成功"));
    auto old = *running(bridge_);
    const auto answer = reset ? call(core::http::Method::Post, "/api/hap/bridge/reset/" + id())
                              : call(core::http::Method::Put, "/api/hap/bridge/" + id(), R"({"status_flag":1})");
    // A failed clear answers code -1 while the bridge it stopped stays stopped.
    EXPECT_NE(answer.body.find(R"("code":-1)"), std::string::npos) << answer.body;
    EXPECT_TRUE(old.context().token.is_cancelled());
    EXPECT_FALSE(running(bridge_).has_value());
  }
}

TEST_F(HapHubStarted, RefreshRaisesTheNumberAndReAdvertises) {
  // Subscribed before the refresh so the mDNS refresh command can be read afterwards.
  auto events = running(bridge_)->context().event_bus.subscribe();
  EXPECT_EQ(call(core::http::Method::Post, "/api/hap/bridge/refresh_configuration/" + id()).body,
            envelope(200, "已刷新配置号并广播 mDNS"));
  // Both the row and the running bridge's in-memory number go from 2 to 3; refresh does not
  // restart the bridge.
  EXPECT_EQ(bridge_row(bridge_).configuration_number, 3);
  EXPECT_EQ(running(bridge_)->context().bridge_config->configuration_number->load(), 3u);
  auto got = events.try_recv();
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(std::holds_alternative<accessory::event::MdnsRefreshCmd>(*got));
  // The TXT record's c# field follows the new number once the responder has re-advertised.
  EXPECT_TRUE(eventually([&] { return mdns_->latest_txt()["c#"] == "3"; }));
  EXPECT_EQ(call(core::http::Method::Post, "/api/hap/bridge/refresh_configuration/77").body, kNotFound);
}

TEST_F(HapHubStarted, PathsThatAreNoNumberNeverReachAHandler) {
  // Non-numeric, fractional and out-of-range ids (the last exceeds int64) are rejected as 400
  // before any handler runs.
  for (const char* target : {"/api/hap/bridge/restart/abc", "/api/hap/bridge/restart/1.5",
                             "/api/hap/bridge/restart/99999999999999999999"}) {
    auto r = call(core::http::Method::Get, target);
    EXPECT_EQ(r.status, 400u) << target;
  }
  // Restart is routed only for GET, so POST answers 405.
  EXPECT_EQ(call(core::http::Method::Post, "/api/hap/bridge/restart/" + id()).status, 405u);
  // No handler ran in any of these requests, so no bridge was stopped.
  EXPECT_EQ(logs_.count("Stopping bridge"), 0u);
}

TEST_F(HapHubStarted, ConcurrentRestartsOfOneBridgeStopEveryBridgeTheyReplace) {
  std::vector<std::future<core::http::Response>> answers;
  // One router shared by all four requests; the shared_ptr copies keep it alive inside each
  // coroutine frame.
  auto router = std::make_shared<core::http::Router>(api::hap_router(integration::api_context_source(cell_)));
  for (int i = 0; i < 4; ++i) {
    answers.push_back(asio::co_spawn(
        io_,
        [](std::shared_ptr<core::http::Router> r, std::string target) -> asio::awaitable<core::http::Response> {
          core::http::Request request;
          request.target = std::move(target);
          co_return co_await r->handle(request);
        }(router, "/api/hap/bridge/restart/" + id()),
        asio::use_future));
  }
  // All four restarts succeed, in whatever order they ran.
  for (auto& a : answers) EXPECT_EQ(a.get().body, envelope(200, "重启成功"));
  // Each restart stopped the bridge before it, so the last one could bind
  // the fixed port.
  EXPECT_EQ(logs_.count("Stopping bridge"), 4u);
  EXPECT_TRUE(eventually([&] { return running(bridge_)->context().running->load(); }));
  EXPECT_EQ(logs_.count_prefix("Failed to start bridge :"), 0u);
}

TEST_F(HapHub, RoutesBeforeTheStartAnswerNotInit) {
  // Builds the integration without starting it, so the cell stays empty.
  hap();
  for (auto [method, target] : std::vector<std::pair<core::http::Method, std::string>>{
           {core::http::Method::Get, "/api/hap/bridge/restart/1"},
           {core::http::Method::Post, "/api/hap/bridge/reset/1"},
           {core::http::Method::Post, "/api/hap/bridge/refresh_configuration/1"}}) {
    EXPECT_EQ(call(method, target).body, envelope(-1, "服务器异常")) << target;
  }
  // Each of the three routes logs a NotInit server error once.
  EXPECT_EQ(logs_.count_prefix("服务器异常:NotInit"), 3u) << logs_.all();
}

TEST_F(HapHub, RouterFactoryBuildsTheSameRoutesEveryTime) {
  auto factory = run(hap().register_routes());
  ASSERT_NE(factory, nullptr);
  // Each call of the factory builds a new router with the same 19 routes; calling it twice shows
  // the factory can be reused.
  EXPECT_EQ((*factory)().route_count(), 19u);
  EXPECT_EQ((*factory)().route_count(), 19u);
}

// ---- configuration number ----------------------------------------------

TEST_F(HapHub, BumpSaturatesAndTellsOnlyARunningBridge) {
  // Neither bridge is started: the bump updates only the row, and mDNS is told only when a bridge
  // is running.
  const auto top = add_bridge(0, BridgeCategory::Bridge, false, 2147483647);
  const auto idle = add_bridge(0, BridgeCategory::Bridge, false, 5);
  // At the int32 maximum the bump saturates and stays at 2147483647, unlike the start, which
  // wraps.
  EXPECT_EQ(hap().bump_configuration_number_and_refresh_mdns(top).value(), 2147483647);
  EXPECT_EQ(bridge_row(top).configuration_number, 2147483647);
  // From 5 the bump saves and returns 6.
  EXPECT_EQ(hap().bump_configuration_number_and_refresh_mdns(idle).value(), 6);
  EXPECT_EQ(bridge_row(idle).configuration_number, 6);

  auto missing = hap().bump_configuration_number_and_refresh_mdns(999);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().to_string(), "通用异常 bridge not found");
}

// ---- forwarding -------------------------------------------------------------

// A bridge with the given accessory database and nothing else running.
proto::HapBridge bridge_over(std::int64_t id, std::vector<std::pair<std::int64_t, std::vector<std::pair<std::int64_t, std::string>>>> accessories,
                                 CoreServices& core) {
  // One accessory per entry, each with a single service at iid 1 whose characteristics pair an iid
  // with an attribute id, e.g. {2, {{11, "a"}}} gives accessory 2 with characteristic 11 bound to
  // "a".
  auto map = std::make_shared<accessory::Accessories::AccessoryMap>();
  for (auto& [aid, chars] : accessories) {
    accessory::objects::ServiceObject service;
    service.iid = 1;
    for (auto& [iid, attr] : chars) {
      auto c = std::make_shared<accessory::objects::CharacteristicsObjectInner>();
      c->iid = iid;
      c->attr_id = attr;
      service.characteristics.push_back(std::move(c));
    }
    map->emplace(aid, accessory::Accessory::create(aid, accessory::objects::AccessoryObject{{service}, aid},
                                                   types::value_mode::ValueMode::State));
  }
  // A default configuration; the bridge has no server (nullptr) and a recording mDNS, so only its
  // context and accessory database are used.
  auto config = std::make_shared<const storage::config::Config>(storage::config::Config::make_default());
  auto ctx = core.context(id, *config);
  ctx.accessories = accessory::Accessories::create(map);
  return proto::HapBridge(ctx, nullptr, proto::mdns::HapMdnsResponder(config, std::make_shared<RecordingMdns>()));
}

TEST(CoreChangeForwarding, FansOutByTheAttributeIndex) {
  CoreServices core;
  BridgeMap bridges;
  // Attribute "a" sits at x 2/11 and x 3/11 and at y 5/20; z uses "c" only, and x's 2/12 is bound
  // to "b".
  auto x = bridge_over(1, {{2, {{11, "a"}, {12, "b"}}}, {3, {{11, "a"}}}}, core);
  auto y = bridge_over(2, {{5, {{20, "a"}}}}, core);
  auto z = bridge_over(3, {{2, {{11, "c"}}}}, core);
  bridges.insert(1, x);
  bridges.insert(2, y);
  bridges.insert(3, z);
  // Subscribed to every characteristic of its bridge but 3/11 of x.
  auto rx = RecordingConnection::subscribed(x.context(), {{2, 11}, {2, 12}});
  auto ry = RecordingConnection::subscribed(y.context(), {{5, 20}});
  auto rz = RecordingConnection::subscribed(z.context(), {{2, 11}});
  auto rx_bus = x.context().event_bus.subscribe();
  qarno::testing::LogCapture logs;

  // The change holds the attribute id, the new value and an optional old value; "nobody" is in no
  // index and reaches no one.
  integration::forward_change(bridges, {"a", json(42.5), json(1)});
  integration::forward_change(bridges, {"nobody", json(true), std::nullopt});
  EXPECT_EQ(rx->drain(), (std::vector<std::string>{"2.11=42.5"}));
  EXPECT_EQ(ry->drain(), (std::vector<std::string>{"5.20=42.5"}));
  // z has no characteristic bound to "a", so its subscriber gets nothing.
  EXPECT_TRUE(rz->drain().empty());
  // Nothing goes over the bridges' buses, and a characteristic nobody
  // subscribed to (3/11 of x) is not even announced.
  EXPECT_FALSE(rx_bus.try_recv().has_value());
  // One announcement per subscribed characteristic: x 2/11 and y 5/20; x 3/11 has no subscriber
  // and is skipped before logging.
  EXPECT_EQ(logs.count_prefix("Received CharValueChanged event: 42.5 cid: 11 aid: 2 client_senders:"), 1u);
  EXPECT_EQ(logs.count_prefix("Received CharValueChanged event: 42.5 cid: 20 aid: 5 client_senders:"), 1u);
  EXPECT_EQ(logs.count_prefix("Received CharValueChanged event: 42.5 cid: 11 aid: 3"), 0u);
}

TEST(CoreChangeForwarding, OnlyValueChangesGoOutAndALagIsSurvived) {
  qarno::testing::LogCapture logs;
  CoreServices core;
  // Shared because the forwarder coroutine holds the map for as long as it runs.
  auto bridges = std::make_shared<BridgeMap>();
  auto bridge = bridge_over(1, {{2, {{11, "a"}}}}, core);
  bridges->insert(1, bridge);
  auto rx = RecordingConnection::subscribed(bridge.context(), {{2, 11}});

  // The forwarder runs on a context that only runs when the test says so,
  // so it can be made to fall behind.
  asio::io_context io;
  std::optional<core::eventbus::Eventbus> bus(core::eventbus::Eventbus::create());
  bool ended = false;
  // The completion handler runs only when the forwarder ends, which sets ended.
  asio::co_spawn(io, integration::handle_core_event(bus->subscribe(), bridges), [&](std::exception_ptr) { ended = true; });

  // A report and a change command go over the bus before the change; only the
  // AttrValueChangedEvent reaches the subscriber.
  bus->publish(core::eventbus::AttrReportEvent{"a", json(1), 0});
  bus->publish(core::eventbus::AttrValueChangeCmdEvent{1, "a", "hap", json(1), json(0)});
  bus->publish(core::eventbus::AttrValueChangedEvent{"a", json(1), json(0)});
  io.run_for(100ms);
  EXPECT_EQ(rx->drain(), (std::vector<std::string>{"2.11=1"}));

  // kChannelCapacity + 7 unrelated changes plus one for "a" are published while io is not running,
  // capacity + 8 in all; the channel keeps only capacity, so the receiver reports Lagged(8) and
  // the last change for "a" is still delivered.
  for (std::size_t i = 0; i < core::eventbus::kChannelCapacity + 7; ++i)
    bus->publish(core::eventbus::AttrValueChangedEvent{"other", json(i), json(0)});
  bus->publish(core::eventbus::AttrValueChangedEvent{"a", json(2), json(1)});
  io.run_for(200ms);
  // The lag is logged once and the forwarder goes on receiving.
  EXPECT_EQ(logs.count("Error receiving event: Lagged(8)"), 1u) << logs.all();
  EXPECT_EQ(rx->drain(), (std::vector<std::string>{"2.11=2"}));
  EXPECT_FALSE(ended);

  // Only the bus going away ends it.
  bus.reset();
  io.run_for(100ms);
  EXPECT_TRUE(ended);
  EXPECT_EQ(logs.count("Error receiving event: Closed"), 1u);
}

// ---- locks -----------------------------------------------------------------

TEST(BridgeLocks, OneHolderPerIdAndEntriesGoWithTheirUsers) {
  asio::io_context io;
  // Locks are keyed by bridge id and run on the same io_context as the workers.
  auto locks = std::make_shared<integration::BridgeLocks>(io.get_executor());
  std::vector<std::string> order;
  auto worker = [&](std::int64_t id, std::string name) -> asio::awaitable<void> {
    // The guard is held until the coroutine ends, across the 10 ms timer wait.
    auto lock = co_await locks->lock(id);
    order.push_back(name + "+");
    asio::steady_timer t(io, 10ms);
    co_await t.async_wait(asio::use_awaitable);
    order.push_back(name + "-");
  };
  // a and b share id 1, c uses id 2; all three start on the same context.
  asio::co_spawn(io, worker(1, "a"), asio::detached);
  asio::co_spawn(io, worker(1, "b"), asio::detached);
  asio::co_spawn(io, worker(2, "c"), asio::detached);
  io.run();
  // Index of a step in the recorded order, used to compare when steps happened.
  auto at = [&](const std::string& step) { return std::find(order.begin(), order.end(), step) - order.begin(); };
  ASSERT_EQ(order.size(), 6u);
  // b waits for a; c, another id, does not.
  EXPECT_LT(at("a-"), at("b+"));
  EXPECT_LT(at("c+"), at("a-"));
  // With every holder gone, no key entries remain in the lock table.
  EXPECT_EQ(locks->active_keys(), 0u);
}

}  // namespace
}  // namespace qarno::hap::test
