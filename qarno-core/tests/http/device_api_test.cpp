// The device routes over a real registry and store, with fixture devices
// registered as an integration would.

#include "qarno-core/src/context.hpp"
#include "qarno-core/src/http/api/device.hpp"
#include "qarno-core/src/http/router.hpp"
#include "qarno-core/tests/support/core_fixture.hpp"
#include "tests/support/run_sync.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

namespace qarno::core::http {
namespace {

using namespace model;
using qarno::testing::run_sync;

// Every property this attribute reports hangs on the one flag. Ranged gives a Brightness with
// extra_data {siid 2, piid 3}, default 100, bounds 1 to 100, step 1.5 and SyncWrite. Unranged
// gives a PowerState with null extras, default false, no bounds and Sync. kLampJson expects
// exactly these values.
class FixtureAttribute final : public attribute::Attribute {
 public:
  FixtureAttribute(std::string iid, bool ranged) : iid_(std::move(iid)), ranged_(ranged) {}
  const std::string& iid() const override { return iid_; }
  attribute::AttributeType attr_type() const override {
    return ranged_ ? attribute::AttributeType::Brightness : attribute::AttributeType::PowerState;
  }
  nlohmann::json extra_data() const override { return ranged_ ? nlohmann::json{{"siid", 2}, {"piid", 3}} : nullptr; }
  nlohmann::json default_value() const override { return ranged_ ? nlohmann::json(100) : nlohmann::json(false); }
  std::optional<nlohmann::json> max_value() const override { return ranged_ ? std::optional(nlohmann::json(100)) : std::nullopt; }
  std::optional<nlohmann::json> min_value() const override { return ranged_ ? std::optional(nlohmann::json(1)) : std::nullopt; }
  // The step of 1.5 is not a whole number, so the expected JSON shows that a fractional step is
  // written as the number 1.5.
  std::optional<nlohmann::json> step_value() const override { return ranged_ ? std::optional(nlohmann::json(1.5)) : std::nullopt; }
  const std::vector<attribute::AttributeAccess>& access() const override { return access_; }
  attribute::AttributeValueMode value_mode() const override {
    return ranged_ ? attribute::AttributeValueMode::SyncWrite : attribute::AttributeValueMode::Sync;
  }

 private:
  std::string iid_;
  bool ranged_;
  // Both flag states share this list, so both attributes serialize their access as
  // ["Read","Notify"].
  std::vector<attribute::AttributeAccess> access_{attribute::AttributeAccess::Read, attribute::AttributeAccess::Notify};
};

class FixtureDevice final : public device::Device {
 public:
  FixtureDevice(std::string did, std::string name, device::DeviceType type)
      : did_(std::move(did)), type_(std::move(type)) {
    info_.name = std::move(name);
    info_.manufacturer = "Q";
    info_.model = "m1";
    info_.serial_number = "s1";
    info_.firmware_revision = "1.0";
    power_ = std::make_shared<FixtureAttribute>(did_ + ".attr.2.1", false);
    level_ = std::make_shared<FixtureAttribute>(did_ + ".attr.2.3", true);
  }
  device::DeviceType device_type() const override { return type_; }
  const std::string& did() const override { return did_; }
  const device::DeviceInfo& info() const override { return info_; }
  attribute::AttributePtr get_attribute(std::string_view iid) const override {
    // Only an exact iid match finds an attribute; any other text yields nullptr.
    return iid == power_->iid() ? power_ : iid == level_->iid() ? level_ : nullptr;
  }
  std::vector<service::ServiceInstance> services() const override {
    return {service::ServiceInstance{"light", {power_, level_}, service::ServiceType::Lightbulb}};
  }
  std::vector<attribute::AttributePtr> attributes() const override { return {power_, level_}; }
  std::string_view domain() const override { return "mijia"; }

 private:
  std::string did_;
  device::DeviceType type_;
  device::DeviceInfo info_;
  attribute::AttributePtr power_;
  attribute::AttributePtr level_;
};

// Builds the core over TestStore's repositories: an event bus, a state machine on io_, a device
// manager and the context. It then routes requests through the full merged route set.
class DeviceApi : public ::testing::Test {
 protected:
  void SetUp() override {
    auto bus = eventbus::Eventbus::create();
    // Nothing answers reads here: a short reply time-out keeps registration quick.
    auto sm = state::StateMachine::create(io_.get_executor(), bus,
                                          repository::repository::QarnoStateRepository(store_.repositories()->get_conn()),
                                          std::chrono::milliseconds(5));
    auto dm = device_manager::DeviceManager::create(store_.repositories(), bus, sm);
    // The context only comes from create once its parts exist, so the optional is emplaced here
    // rather than built with the fixture.
    ctx_.emplace(context::CoreContext::create(store_.repositories(), bus, dm, sm, nullptr));
    // The router gets the context through GlobalHttpState and an empty second argument.
    router_ = get_merged_routes(std::make_shared<const GlobalHttpState>(GlobalHttpState{*ctx_}), {});
  }

  // Registers a FixtureDevice the way an integration would, then drives io_ one handler at a time
  // until the completion callback runs or 10 seconds pass. The callback ignores the exception it
  // gets, so done only shows that the coroutine ended.
  void add(const std::string& did, const std::string& name, device::DeviceType type = device::DeviceType::Kind::Lightbulb) {
    device::DevicePtr d = std::make_shared<FixtureDevice>(did, name, std::move(type));
    bool done = false;
    boost::asio::co_spawn(io_, ctx_->device_manager().register_form_entity(d), [&](std::exception_ptr) { done = true; });
    // A previous run may have left io_ stopped after it ran out of work; run_one_for does nothing
    // until restart clears that.
    io_.restart();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done && std::chrono::steady_clock::now() < deadline) io_.run_one_for(std::chrono::milliseconds(100));
    // A failed ASSERT in a helper returns from add only; the calling test goes on.
    ASSERT_TRUE(done);
  }

  // Only the target is set, so the request uses Request's default method. The device routes report
  // refusals in the JSON code field while HTTP stays 200, so every call here expects 200.
  std::string get(const std::string& target) {
    Request r;
    r.target = target;
    Response resp = run_sync(router_.handle(r));
    EXPECT_EQ(resp.status, 200u) << target << " " << resp.body;
    return resp.body;
  }

  const repository::repository::QarnoAreaRepository& areas() { return store_.repositories()->qarno_area_repository; }

  boost::asio::io_context io_;
  core::testing::TestStore store_;
  std::optional<context::CoreContext> ctx_;
  Router router_;
};

// The device_type is "Custom" even though the detail test registers custom("my lamp"), so the
// label is not in the JSON. Unset info fields are null. extra_data keys come out as piid then
// siid, not in the order the fixture built them. The last character closes the device object, and
// tests insert area keys just before it.
constexpr const char* kLampJson =
    R"({"did":"mijia.1","info":{"name":"Desk Lamp","manufacturer":"Q","model":"m1","serial_number":"s1",)"
    R"("accessory_flags":null,"application_matching_identifier":null,"configured_name":null,"firmware_revision":"1.0",)"
    R"("hardware_finish":null,"hardware_revision":null,"product_data":null,"software_revision":null},)"
    R"("device_type":"Custom","services":[{"service_type":"Lightbulb","attributes":[)"
    R"({"iid":"mijia.1.attr.2.1","attr_type":"PowerState","extra_data":null,"default_value":false,"max_value":null,)"
    R"("min_value":null,"step_value":null,"access":["Read","Notify"],"value_mode":"Sync"},)"
    R"({"iid":"mijia.1.attr.2.3","attr_type":"Brightness","extra_data":{"piid":3,"siid":2},"default_value":100,)"
    R"("max_value":100,"min_value":1,"step_value":1.5,"access":["Read","Notify"],"value_mode":"SyncWrite"}]}]})";

// With no devices the list still carries an empty array and a total of 0.
TEST_F(DeviceApi, ListsNothingWhenNoDeviceIsRegistered) {
  EXPECT_EQ(get("/api/qarno/devices"), R"({"code":200,"data":[],"total":0,"msg":"success"})");
}

TEST_F(DeviceApi, DetailShowsTheDevicesShapeAndArea) {
  add("mijia.1", "Desk Lamp", device::DeviceType::custom("my lamp"));
  EXPECT_EQ(get("/api/qarno/device?did=mijia.1"),
            std::string(R"({"code":200,"data":)") + kLampJson + R"(,"total":null,"msg":"success"})");

  auto area = areas().create_area("书房", std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(area.has_value());
  ASSERT_TRUE(areas().set_device_area("mijia.1", area->id).has_value());
  std::string with_area = kLampJson;
  // Inserting before the final brace appends the area keys to the device object. For an area id of
  // 1 the object ends with ,"area_id":"1","area_name" and the name. The id is written as a string.
  with_area.insert(with_area.size() - 1, R"(,"area_id":")" + std::to_string(area->id) + R"(","area_name":"书房")");
  // The %20 spaces around the did are trimmed before the lookup.
  EXPECT_EQ(get("/api/qarno/device?did=%20mijia.1%20"),
            std::string(R"({"code":200,"data":)") + with_area + R"(,"total":null,"msg":"success"})");

  // An assignment to an area that is gone keeps its id, without a name.
  {
    auto lease = store_.repositories()->get_conn().acquire();
    // Removing every area with raw SQL leaves the device's assignment in place. The detail then
    // still carries area_id but has no area_name. find checks the device object inside the
    // envelope.
    lease->db().exec("DELETE FROM qarno_area");
  }
  std::string orphan = kLampJson;
  orphan.insert(orphan.size() - 1, R"(,"area_id":")" + std::to_string(area->id) + "\"");
  EXPECT_NE(get("/api/qarno/device?did=mijia.1").find(orphan), std::string::npos);
}

// An absent did and a whitespace-only one ('+' and %20 both decode to a space) give the same
// message. After trimming, the lookup is case-sensitive, so MIJIA.1 is unknown and is named in the
// refusal. These come back as HTTP 200 with code -1, but a repeated did is refused with HTTP 400
// before the handler answers.
TEST_F(DeviceApi, DetailRefusesMissingAndUnknownIds) {
  add("mijia.1", "Desk Lamp");
  const std::string missing = R"({"code":-1,"data":null,"total":null,"msg":"缺少参数 did"})";
  EXPECT_EQ(get("/api/qarno/device"), missing);
  EXPECT_EQ(get("/api/qarno/device?did=+%20"), missing);
  EXPECT_EQ(get("/api/qarno/device?did=+MIJIA.1+"),
            R"({"code":-1,"data":null,"total":null,"msg":"设备不存在: MIJIA.1"})");
  Request twice;
  twice.target = "/api/qarno/device?did=a&did=b";
  EXPECT_EQ(run_sync(router_.handle(twice)).status, 400u);
}

// mijia.2 has an empty name. A filter of three spaces counts as no filter. LAMP finds both names
// holding Lamp in any case. Lower-case σαλ finds the upper-case Greek name. The did itself is
// never matched.
TEST_F(DeviceApi, ListFiltersByNameCaseInsensitively) {
  add("mijia.1", "Desk Lamp");
  add("mijia.2", "");
  add("mijia.3", "ΣΑΛΟΝΙ Lamp");
  add("mijia.4", "Kitchen Plug");
  const auto dids = [&](const std::string& target) {
    auto body = nlohmann::json::parse(get(target));
    std::set<std::string> out;
    for (const auto& d : body["data"]) out.insert(d["did"].get<std::string>());
    // total must equal the number of distinct dids returned.
    EXPECT_EQ(body["total"], out.size()) << target;
    return out;
  };
  EXPECT_EQ(dids("/api/qarno/devices"), (std::set<std::string>{"mijia.1", "mijia.2", "mijia.3", "mijia.4"}));
  EXPECT_EQ(dids("/api/qarno/devices?name=+++"), dids("/api/qarno/devices"));
  EXPECT_EQ(dids("/api/qarno/devices?name=LAMP"), (std::set<std::string>{"mijia.1", "mijia.3"}));
  EXPECT_EQ(dids("/api/qarno/devices?name=%CF%83%CE%B1%CE%BB"), (std::set<std::string>{"mijia.3"}));  // "σαλ"
  EXPECT_EQ(dids("/api/qarno/devices?name=mijia"), (std::set<std::string>{})) << "the id is not searched";
}

// Dropping a table the list reads makes it fail. The message is "database error " followed by the
// repository's own error text.
TEST_F(DeviceApi, AStoreFailureIsTheRepositoryErrorsText) {
  add("mijia.1", "Desk Lamp");
  {
    auto lease = store_.repositories()->get_conn().acquire();
    lease->db().exec("DROP TABLE qarno_device_config");
  }
  auto body = get("/api/qarno/devices");
  EXPECT_TRUE(body.starts_with(R"({"code":-1,"data":null,"total":null,"msg":"database error )")) << body;
  EXPECT_NE(body.find("no such table: qarno_device_config"), std::string::npos);
}

// Lower-casing works on whole code points. U+0130 becomes i followed by U+0307, two code points.
// Full-width A becomes full-width a. Chinese stays as it is. The invalid byte 0xFF becomes U+FFFD.
TEST(ToLowerFull, LowerCasesTheWholeText) {
  EXPECT_EQ(api::device::to_lower_full("Desk LAMP"), "desk lamp");
  EXPECT_EQ(api::device::to_lower_full("ÉCLAIR \u0130"), "éclair i\u0307");
  EXPECT_EQ(api::device::to_lower_full("\uFF21客厅"), "\uFF41客厅");
  EXPECT_EQ(api::device::to_lower_full("a\xFF"), "a\uFFFD");
}

// The streamed writer must produce the same bytes as the ordered tree dump of to_json. That holds
// for a mix of set string, set integer and unset (null) fields.
TEST(DeviceItemJson, StreamedInfoMatchesTheModelsJson) {
  device::DeviceInfo info;
  info.name = "n";
  info.accessory_flags = 7;
  info.software_revision = "2";
  json::JsonWriter w;
  response::write_device_info(w, info);
  nlohmann::ordered_json tree;
  to_json(tree, info);
  EXPECT_EQ(std::move(w).finish().value(), tree.dump());
}

}  // namespace
}  // namespace qarno::core::http
