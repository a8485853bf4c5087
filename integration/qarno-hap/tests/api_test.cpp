// The HomeKit management requests over a real migrated store and a real
// "hap" file storage in a temporary directory; the running bridges are a
// recording stand-in (the integration's tests start real ones).

#include "integration/qarno-hap/src/api/accessory.hpp"
#include "integration/qarno-hap/src/api/bridge.hpp"
#include "integration/qarno-hap/src/cons/file.hpp"
#include "integration/qarno-hap/src/db/migration/m20260128_000001_create_table.hpp"
#include "integration/qarno-hap/src/device/virtual_accessory.hpp"
#include "integration/qarno-hap/src/crypto/ed25519.hpp"
#include "integration/qarno-hap/src/types/pin.hpp"
#include "integration/qarno-hap/tests/support/fixture_device.hpp"
#include "integration/qarno-hap/tests/test_util.hpp"
#include "qarno-common/src/json.hpp"
#include "qarno-common/src/utils/text.hpp"
#include "qarno-core/src/http/output.hpp"
#include "tests/support/migration_support.hpp"
#include "tests/support/run_sync.hpp"
#include "tests/support/temp_dir.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>

namespace qarno::hap::api {
namespace {

namespace fs = std::filesystem;
namespace hap_accessory = db::entity::hap_accessory;
namespace hap_bridge = db::entity::hap_bridge;
using core::http::output::ApiResp;
using core::http::output::Unit;
using db::types::BridgeCategory;
using qarno::testing::run_sync;
using test::FixtureDevice;
using test::ScriptedRandom;
using OJson = nlohmann::ordered_json;
using Json = nlohmann::json;
using core::model::attribute::AttributeType;
using core::model::device::DeviceType;
using core::model::service::ServiceType;
using mapper::parser::model::AccessoryModel;
using mapper::parser::model::ValueMode;
using Kind = DeviceType::Kind;

// Builds the HapMapper once, on the first call, through a function-local static, and hands every
// test the same instance. The context built in SetUp and the model-text helpers both read it, so a
// model written by a request and one rebuilt by a test for comparison come from one mapper.
const mapper::mapper::HapMapper& shared_mapper() {
  static const mapper::mapper::HapMapper m = [] {
    auto created = mapper::mapper::HapMapper::create();
    EXPECT_TRUE(created.has_value());
    return *created;
  }();
  return m;
}

// Parses RFC 3339 text; value() throws on text that does not parse, so a mistyped fixture time
// stops the test instead of storing a default time.
common::time::UtcTime at(const char* text) { return common::time::parse_rfc3339(text).value(); }

// The JSON text of an answer, as the route sends it.
template <class T>
std::string body_of(const ApiResp<T>& resp) {
  // Goes through the same into_response the route uses, so key order, null fields and number
  // formatting match what a client receives byte for byte.
  return core::http::output::into_response(resp).body;
}

// The exact text of an answer that carries no data and no total. msg is spliced in unescaped, so
// it only fits messages without quotes or backslashes, which holds for every message these tests
// pass.
std::string envelope(int code, const std::string& msg) {
  return R"({"code":)" + std::to_string(code) + R"(,"data":null,"total":null,"msg":")" + msg + "\"}";
}

template <class T>
void expect_envelope(const tl::expected<ApiResp<T>, HapError>& r, int code, const std::string& msg) {
  // Asserting first means a failed request prints its error's display text and the body is never
  // read from an empty expected.
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(body_of(*r), envelope(code, msg));
}

template <class T>
void expect_error(const tl::expected<T, HapError>& r, const std::string& display) {
  // Compares the display form, which is the kind's prefix followed by the message, so both the
  // kind and the wording are checked at once.
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), display);
}

// The running bridges: what the requests asked of them.
struct FakeBridges {
  // What the running callback reports, keyed by bridge id. stop erases the entry and a successful
  // start inserts one with port 21064 and the running flag set, so tests can read whether a
  // request left the bridge serving.
  std::map<std::int64_t, RunningBridge> running;
  std::vector<std::string> calls;  // "lock 1", "stop 1", "start 1", "restart 1", in order
  // Counts guards still alive: lock adds one and the guard's deleter takes one away, so zero after
  // a request means every guard it took was released, including on early error returns.
  int locks_held = 0;
  // Defaults to success; a test that sets an error makes start fail, and a failed start adds
  // nothing to running.
  tl::expected<void, HapError> start_result{};
  // Defaults to a success answer carrying a message; tests swap in a with_err answer (a -1
  // envelope that is still a value) or an outright error to reach both failure shapes.
  tl::expected<ApiResp<Unit>, HapError> restart_result = core::http::output::with_msg("重启成功");
  // Every row handed to start, in call order, so a test can compare the row the bridge started
  // from with the row in the store.
  std::vector<hap_bridge::Model> started_rows;

  // Each callback captures this. The fixture declares fake_ before ctx_, so the context holding
  // these callbacks is destroyed first and never calls into a destroyed FakeBridges.
  BridgeControl control() {
    BridgeControl c;
    // Returns a copy of the entry, or nullopt for an id with nothing running.
    c.running = [this](std::int64_t id) -> std::optional<RunningBridge> {
      auto it = running.find(id);
      if (it == running.end()) return std::nullopt;
      return it->second;
    };
    // Records the call, then hands out a Guard owning a heap copy of the id. The custom deleter
    // lowers locks_held and frees the copy, which makes the guard's lifetime visible through
    // locks_held.
    c.lock = [this](std::int64_t id) -> boost::asio::awaitable<BridgeControl::Guard> {
      calls.push_back("lock " + std::to_string(id));
      ++locks_held;
      co_return BridgeControl::Guard(new std::int64_t(id), [this](const void* p) {
        --locks_held;
        delete static_cast<const std::int64_t*>(p);
      });
    };
    // Checks that the guard is still held, records the stop and drops the entry, so a bridge
    // stopped here reports as not running afterwards.
    c.stop = [this](const BridgeControl::Guard& guard) -> boost::asio::awaitable<void> {
      const auto id = locked(guard);
      calls.push_back("stop " + std::to_string(id));
      running.erase(id);
      co_return;
    };
    // Also checks that the guard locks the same bridge as the row being started; a start with
    // another bridge's lock fails the expectation.
    c.start = [this](const BridgeControl::Guard& guard,
                     hap_bridge::Model row) -> boost::asio::awaitable<tl::expected<void, HapError>> {
      EXPECT_EQ(locked(guard), row.bridge_id);
      calls.push_back("start " + std::to_string(row.bridge_id));
      started_rows.push_back(row);
      if (start_result) running[row.bridge_id] = {21064, true};
      co_return start_result;
    };
    // Only records and answers restart_result; it changes neither running nor started_rows.
    c.restart = [this](const BridgeControl::Guard& guard)
        -> boost::asio::awaitable<tl::expected<ApiResp<Unit>, HapError>> {
      calls.push_back("restart " + std::to_string(locked(guard)));
      co_return restart_result;
    };
    return c;
  }

  // The id a guard locks; it must still be held.
  std::int64_t locked(const BridgeControl::Guard& guard) const {
    EXPECT_EQ(locks_held, 1) << "acting without the bridge's lock";
    return *static_cast<const std::int64_t*>(guard.get());
  }
};

// Each test gets its own temporary directory holding a migrated database file and the "hap" file
// storage, so no row or model file carries over between tests.
class HapApi : public ::testing::Test {
 protected:
  // The order matters: connect, run the migration up, build the repository, then the context that
  // uses it. The context's lambdas read devices_, bump_fails_, next_id_ and now_ when called, so a
  // test may change those after SetUp and the change takes effect.
  void SetUp() override {
    auto conn = qarno::repository::db::connect_file(dir_.path() / "data.db",
                                                    qarno::repository::db::OpenMode::ReadWriteCreate);
    ASSERT_TRUE(conn.has_value());
    ASSERT_TRUE(qarno::testing::run_migration_up(db::migration::m20260128_000001_create_table::Migration{}, *conn)
                    .first);
    repo_ = db::make_hap_repository(*conn);
    // Context fields in order: the shared mapper, the repository, file storage rooted at the temp
    // directory under "hap", the device lookup, the configuration-number bump, the id generator,
    // the clock and the bridge control.
    ctx_.emplace(AccessoryApiContext{
        shared_mapper(),
        repo_,
        core::component::FileStorage(dir_.path().string(), "hap"),
        [this](std::string_view did) -> core::model::device::DevicePtr {
          // Unknown device ids yield nullptr, which the requests turn into DeviceNotFound.
          auto it = devices_.find(std::string(did));
          return it == devices_.end() ? nullptr : it->second;
        },
        [this](std::int64_t bridge_id) -> tl::expected<void, HapError> {
          // Records the id before deciding, so bumps_ lists every attempt, failed ones included.
          // It fails when bump_fails_ is set or the bridge has no row; value() assumes the lookup
          // itself succeeds.
          bumps_.push_back(bridge_id);
          if (bump_fails_ || !repo_->bridge_repository.get_by_bridge_id(bridge_id).value())
            return tl::unexpected(HapError::anyhow("bridge not found"));
          return {};
        },
        [this] { return next_id_++; },
        [this] { return now_; },
        fake_.control(),
    });
  }

  const db::repository::HapBridgeRepository& bridges() const { return repo_->bridge_repository; }
  const db::repository::HapAccessoryRepository& accessories() const { return repo_->accessory_repository; }

  // A fully filled row that reads back equal to itself. The default port 0 means an automatic
  // port, which the port check never compares.
  hap_bridge::Model bridge_row(std::int64_t id, std::uint16_t port = 0) {
    hap_bridge::Model b;
    b.bridge_id = id;
    b.pin_code = "12344321";
    b.port = port;
    b.category = BridgeCategory::Bridge;
    b.name = "桥 " + std::to_string(id);
    b.mac = "0E:B2:2D:4B:8E:9A";
    b.setup_id = "ABCD";
    b.pairings = R"([{"id":"c1","permissions":"0x01","public_key":"aa"}])";
    b.status_flag = 0;
    b.configuration_number = 5;
    // 64 'a' characters then 64 'B' characters: the listing shows only the second half,
    // lowercased, so this value makes that visible.
    b.device_ed25519_keypair = std::string(64, 'a') + std::string(64, 'B');
    b.create_at = at("2026-01-28T08:30:00+00:00");
    b.update_at = at("2026-01-29T09:05:07.5+00:00");
    return b;
  }
  void save_bridge(const hap_bridge::Model& b) { ASSERT_TRUE(bridges().save(b)); }

  // An accessory row with a model file of `text` (none when empty).
  void save_accessory(std::int64_t aid, std::int64_t bridge_id, const std::string& did = "mijia.light",
                      const std::string& text = "", bool disabled = false) {
    // Aggregate order is aid, device id, bridge id, disabled, memo, create time, update time; the
    // memo is "memo " followed by the aid.
    hap_accessory::Model row{aid, did, bridge_id, disabled, "memo " + std::to_string(aid),
                             at("2026-02-01T00:00:00+00:00"), at("2026-02-02T00:00:00+00:00")};
    ASSERT_TRUE(accessories().save(row));
    // Empty text writes no file, which is how tests set up an accessory whose model file is
    // missing.
    if (!text.empty()) write_model(aid, text);
  }
  void write_model(std::int64_t aid, const std::string& text) {
    // Writes through the context's own storage so the file name is the one the requests derive
    // from the aid with format_accessory_model_filename.
    ASSERT_TRUE(ctx_->file_storage.write_file(cons::file::format_accessory_model_filename(aid), text));
  }
  // Mirrors the storage root (temp directory then "hap"), so tests can check existence or plant a
  // directory at the exact path the requests use.
  fs::path model_path(std::int64_t aid) const {
    return dir_.path() / "hap" / cons::file::format_accessory_model_filename(aid);
  }
  std::string read_model(std::int64_t aid) const {
    auto text = ctx_->file_storage.read_file(cons::file::format_accessory_model_filename(aid));
    // Reading through storage gives "<missing>" when the read fails, so comparisons with expected
    // text show that plainly.
    return text ? *text : "<missing>";
  }
  // A Lightbulb device with one Lightbulb service holding PowerState, registered so the context's
  // device lookup finds it by did.
  std::shared_ptr<FixtureDevice> add_light(const std::string& did, const std::string& name) {
    auto light = std::make_shared<FixtureDevice>(did, DeviceType(Kind::Lightbulb), name);
    light->add(ServiceType::Lightbulb, AttributeType::PowerState);
    devices_[did] = light;
    return light;
  }
  std::vector<hap_accessory::Model> rows() const { return accessories().list().value(); }
  // Counts entries directly inside hap/accessory, and gives 0 when that directory was never
  // created.
  std::size_t file_count() const {
    const fs::path d = dir_.path() / "hap" / "accessory";
    if (!fs::exists(d)) return 0;
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(d), fs::directory_iterator{}));
  }
  AccessoryModel read_model_of(std::int64_t aid) const {
    // On a parse failure the error text is recorded and a default model returned, so the caller's
    // later checks fail instead of throwing.
    auto model = mapper::parser::model::parse_accessory_model(read_model(aid));
    EXPECT_TRUE(model.has_value()) << model.error();
    return model.value_or(AccessoryModel{});
  }
  // No accessory row, no entry under hap/accessory and no bump attempt: a refused add must leave
  // all three untouched.
  void expect_nothing_written() const {
    EXPECT_TRUE(rows().empty());
    EXPECT_EQ(file_count(), 0u);
    EXPECT_TRUE(bumps_.empty());
  }
  // A valid model file text: what a light converts to.
  std::string light_model_text() {
    // Reuses a registered "mijia.light" if there is one, otherwise registers it, then converts it
    // with the shared mapper and serializes the model to TOML, giving text the config checks
    // accept.
    auto light = devices_.count("mijia.light") ? devices_["mijia.light"] : add_light("mijia.light", "台灯");
    return mapper::parser::model::to_toml_string(*shared_mapper()->convert(*light)).value();
  }

  qarno::testing::TempDir dir_;
  db::HapRepository repo_;
  std::map<std::string, core::model::device::DevicePtr> devices_;
  std::vector<std::int64_t> bumps_;
  bool bump_fails_ = false;
  // Starting at 9001 keeps generated ids apart from the small ids tests save by hand.
  std::int64_t next_id_ = 9001;
  common::time::UtcTime now_ = at("2026-03-01T08:00:00+00:00");
  FakeBridges fake_;
  // Empty until SetUp emplaces it; declared last, so it is destroyed before fake_, devices_ and
  // repo_, which its callbacks use.
  std::optional<AccessoryApiContext> ctx_;
};

// ---- bridges ----------------------------------------------------------------

TEST_F(HapApi, AddBridgePortRules) {
  // Bridge 1 takes port 21070 while disabled; a disabled bridge's port still counts as taken.
  save_bridge([&] {
    auto b = bridge_row(1, 21070);
    b.disabled = true;
    return b;
  }());
  struct Case {
    std::uint16_t port;
    std::string answer;
  };
  // The cases run in order against one store, so the second 21065 collides with the first accepted
  // one. Any nonzero port up to 21064 gets the same refusal, and 0 passes every time.
  const std::vector<Case> cases = {
      {21064, envelope(-1, "端口必须大于 21064")},
      {80, envelope(-1, "端口必须大于 21064")},
      {21070, envelope(-1, "端口已被占用")},  // held by a disabled bridge's row
      {21065, envelope(200, "添加成功")},
      {21065, envelope(-1, "端口已被占用")},
      {0, envelope(200, "添加成功")},
      {0, envelope(200, "添加成功")},  // automatic ports are never compared
  };
  for (const auto& c : cases) {
    // Request fields are name, setup code, peer limit, port and category, in that order.
    auto r = bridge::add_bridge(&*ctx_, {"Bridge", std::nullopt, std::nullopt, c.port, BridgeCategory::Bridge});
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    EXPECT_EQ(body_of(*r), c.answer) << c.port;
  }
  // The saved bridge plus the three accepted adds (21065 and the two with port 0).
  EXPECT_EQ(bridges().list()->size(), 4u);
  // Adding writes a row only; no lock, start or other control call happens.
  EXPECT_TRUE(fake_.calls.empty()) << "a new bridge is not started";
}

TEST_F(HapApi, AddBridgeSetupCodeRules) {
  struct Case {
    std::optional<std::string> pin;
    std::string outcome;  // the stored code, "drawn", or the error's display text
  };
  const std::vector<Case> cases = {
      {std::nullopt, "drawn"},
      {"", "drawn"},
      {"03145154", "03145154"},
      {"1234567", "通用异常 pin_code length must be 8"},
      {"123456789", "通用异常 pin_code length must be 8"},
      {"一二三", "通用异常 pin_code length must be 8"},  // 9 bytes
      {"1234567a", "通用异常 pin code 格式错误"},
      {"+1234567", "通用异常 pin code 格式错误"},
      {"-1234567", "通用异常 pin code 格式错误"},
      {" 1234567", "通用异常 pin code 格式错误"},
      {"12345678", "通用异常 pin code 格式错误"},  // codes HomeKit refuses
      {"87654321", "通用异常 pin code 格式错误"},
      {"00000000", "通用异常 pin code 格式错误"},
  };
  // Every case starts from the row count left by the ones before, so each refusal is checked to
  // add nothing.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pin.value_or("(none)"));
    const auto before = bridges().list()->size();
    auto r = bridge::add_bridge(&*ctx_, {"Bridge", c.pin, std::nullopt, 0, BridgeCategory::Bridge});
    // Refusals are AnyhowError, checked before any row is written.
    if (c.outcome.starts_with("通用异常")) {
      expect_error(r, c.outcome);
      EXPECT_EQ(r.error().kind(), HapError::Kind::AnyhowError);
      EXPECT_EQ(bridges().list()->size(), before);
      continue;
    }
    expect_envelope(r, 200, "添加成功");
    // The new bridge's id is the last one the generator handed out.
    const auto stored = bridges().get_by_bridge_id(next_id_ - 1).value().value().pin_code;
    if (c.outcome == "drawn") {
      // A drawn code is eight digits with no leading zero, passes Pin::from_str and is at most
      // 99999998, which matches the range draw_setup_code is tested on below.
      ASSERT_TRUE(std::regex_match(stored, std::regex("[1-9][0-9]{7}"))) << stored;
      EXPECT_TRUE(types::pin::Pin::from_str(stored).has_value()) << stored;
      EXPECT_LE(std::stoul(stored), 99999998u);
    } else {
      EXPECT_EQ(stored, c.outcome);
    }
  }
}

TEST_F(HapApi, NewBridgeIdentity) {
  // The first request asks for a peer limit of 3 and the Lightbulb category; the second gives no
  // limit.
  expect_envelope(bridge::add_bridge(&*ctx_, {"客厅桥", std::nullopt, 3, 0, BridgeCategory::Lightbulb}), 200, "添加成功");
  expect_envelope(bridge::add_bridge(&*ctx_, {"书房桥", std::nullopt, std::nullopt, 0, BridgeCategory::Bridge}), 200,
                  "添加成功");
  auto rows = bridges().list().value();
  ASSERT_EQ(rows.size(), 2u);
  const auto& b = rows[0];
  // Ids come from the context's generator, and the store lists rows by key, so rows[0] is the
  // first add.
  EXPECT_EQ(b.bridge_id, 9001);
  EXPECT_EQ(b.name, "客厅桥");
  EXPECT_EQ(b.port, 0);
  EXPECT_EQ(b.category, BridgeCategory::Lightbulb);
  // The MAC is six uppercase hex pairs split by colons, and the setup id is four characters of
  // digits or uppercase letters.
  EXPECT_TRUE(std::regex_match(b.mac, std::regex("([0-9A-F]{2}:){5}[0-9A-F]{2}"))) << b.mac;
  EXPECT_TRUE(std::regex_match(b.setup_id, std::regex("[0-9A-Z]{4}"))) << b.setup_id;
  // 128 lowercase hex digits: the first 64 are the secret seed, the last 64 the public key.
  ASSERT_TRUE(std::regex_match(b.device_ed25519_keypair, std::regex("[0-9a-f]{128}")));
  // The stored public half belongs to the stored secret key.
  const auto secret = test::from_hex(b.device_ed25519_keypair.substr(0, 64));
  // Deriving the key pair from the stored seed and comparing its public key with the stored half
  // proves the two halves belong together.
  auto key = crypto::Ed25519KeyPair::from_seed(secret);
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(test::to_hex(key->public_key()), b.device_ed25519_keypair.substr(64));
  EXPECT_FALSE(b.disabled);
  EXPECT_EQ(b.pairings, "[]");
  // A new bridge starts with status flag 1, configuration number 0, no pairings, not disabled, and
  // both times set from the context's clock.
  EXPECT_EQ(b.status_flag, 1);
  EXPECT_EQ(b.configuration_number, 0);
  EXPECT_EQ(b.max_peers, 3);
  EXPECT_EQ(b.create_at, now_);
  EXPECT_EQ(b.update_at, now_);
  // Two bridges never share an identity.
  EXPECT_NE(rows[1].mac, b.mac);
  EXPECT_NE(rows[1].device_ed25519_keypair, b.device_ed25519_keypair);
  EXPECT_EQ(rows[1].max_peers, std::nullopt);
}

TEST(DrawSetupCode, UniformOverItsRangeAndNeverARefusedCode) {
  // Little-endian 32-bit draws: one at the rejection limit, one landing on
  // 12345678 (refused), then the lowest and the highest code.
  auto le = [](std::uint32_t v) {
    // Splits a 32-bit value into four bytes, lowest first, the order in which the scripted source
    // hands them out.
    return std::vector<std::uint8_t>{static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
                                     static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)};
  };
  // 89999999 possible codes: 10000000 through 99999998 inclusive (99999998 - 10000000 + 1).
  constexpr std::uint32_t kCount = 89999999;
  // The largest multiple of kCount not above 2^32: 2^32 / kCount is 47 in integer division, so the
  // limit is 47 * 89999999 = 4229999953. Draws at or above it must be redrawn, so every remainder
  // is equally likely.
  const std::uint32_t limit = static_cast<std::uint32_t>((std::uint64_t{1} << 32) / kCount * kCount);
  std::vector<std::uint8_t> bytes;
  // Remainders: 2345678 plus 10000000 is 12345678, a refused code; 3 * kCount = 269999997 leaves
  // 0, giving 10000000; limit - 1 leaves kCount - 1 = 89999998, giving 99999998.
  for (auto v : {limit, 2345678u, kCount * 3u /* = 0 mod kCount */, limit - 1}) {
    auto b = le(v);
    bytes.insert(bytes.end(), b.begin(), b.end());
  }
  ScriptedRandom random(bytes);
  // The first code takes three draws: the one at the limit is discarded, 12345678 is refused, and
  // the third lands on the lowest code.
  EXPECT_EQ(bridge::draw_setup_code(random.fill()), "10000000");
  EXPECT_EQ(bridge::draw_setup_code(random.fill()), "99999998");
  // All sixteen scripted bytes are used, so neither call drew more than it needed.
  EXPECT_EQ(random.left(), 0u);
}

TEST_F(HapApi, BridgeListItems) {
  // Bridge 1 has a peer limit; bridge -2 has no limit, a setup code that fails the check and a key
  // too short to split.
  auto a = bridge_row(1, 21070);
  a.max_peers = 2;
  save_bridge(a);
  auto b = bridge_row(-2);
  b.category = BridgeCategory::Lightbulb;
  b.pin_code = "+1234567";  // rows written before setup codes were checked
  b.device_ed25519_keypair = "short";
  save_bridge(b);
  // Both accessories count toward bridge 1's accessory_count, the disabled one included.
  save_accessory(11, 1);
  save_accessory(12, 1, "mijia.light", "", true);
  // Running entries supply listen_port and server_running; the row's own port is listed
  // separately.
  fake_.running[1] = {21070, true};
  fake_.running[-2] = {21066, false};

  auto r = bridge::list_bridge(&*ctx_);
  ASSERT_TRUE(r.has_value());
  auto j = OJson::parse(body_of(*r));
  EXPECT_EQ(j["total"], 2);
  EXPECT_EQ(j["msg"], "success");
  ASSERT_EQ(j["data"].size(), 2u);
  // Rows come in the store's order (by key).
  EXPECT_EQ(j["data"][1].dump(),
            OJson::parse(R"({"bridge_id":"1","pin_code":"12344321","port":21070,"listen_port":21070,
              "server_running":true,"category":"Bridge","name":"桥 1","mac":"0E:B2:2D:4B:8E:9A","setup_id":"ABCD",
              "setup_uri":"X-HM://0023OA51DABCD","disabled":false,
              "pairings":"[{\"id\":\"c1\",\"permissions\":\"0x01\",\"public_key\":\"aa\"}]","accessory_count":2,
              "device_ed25519_keypair":"bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb",
              "configuration_number":5,"status_flag":0,"max_peers":2,"create_at":"Wed, 28 Jan 2026 08:30:00 +0000",
              "update_at":"Thu, 29 Jan 2026 09:05:07 +0000"})")
                .dump());
  const auto& second = j["data"][0];
  EXPECT_EQ(second["bridge_id"], "-2");
  EXPECT_EQ(second["listen_port"], 21066);
  EXPECT_EQ(second["server_running"], false);
  EXPECT_EQ(second["accessory_count"], 0);
  EXPECT_EQ(second["device_ed25519_keypair"], "") << "a malformed stored key shows nothing of itself";
  EXPECT_TRUE(second["max_peers"].is_null());
  // "+" and seven digits: the setup payload carries 1234567 (category 5).
  EXPECT_EQ(second["setup_uri"], types::setup::gen_homekit_setup_uri({"ABCD", 5, 1234567, 0, 0, 2}));

  // With nothing running, listen_port falls back to 0 and server_running to false.
  fake_.running.clear();
  b.pin_code = "1234567a";
  ASSERT_TRUE(bridges().update_model(b));
  auto again = OJson::parse(body_of(*bridge::list_bridge(&*ctx_)));
  EXPECT_EQ(again["data"][1]["listen_port"], 0);
  EXPECT_EQ(again["data"][1]["server_running"], false);
  // A setup code with a non-digit puts 0 in the setup payload instead of failing the listing.
  EXPECT_EQ(again["data"][0]["setup_uri"], types::setup::gen_homekit_setup_uri({"ABCD", 5, 0, 0, 0, 2}));

  ASSERT_TRUE(bridges().delete_by_bridge_id(1) && bridges().delete_by_bridge_id(-2));
  // An empty store answers an empty array with total 0.
  EXPECT_EQ(body_of(*bridge::list_bridge(&*ctx_)), R"({"code":200,"data":[],"total":0,"msg":"success"})");
}

TEST_F(HapApi, UpdateBridgeRefusalsChangeNothing) {
  save_bridge(bridge_row(1, 21070));
  save_bridge(bridge_row(2, 21071));
  const auto before = bridges().list().value();
  struct Case {
    std::int64_t id;
    request::UpdateBridgeRequest req;
    std::string error;
  };
  // An unknown bridge, a port held by bridge 2, a port not above 21064, a short code, a code with
  // a letter, and a code HomeKit refuses.
  const std::vector<Case> cases = {
      {7, {.name = "x"}, "通用异常 bridge not found"},
      {1, {.name = "x", .port = 21071}, "通用异常 端口已被占用"},
      {1, {.name = "x", .port = 21064}, "通用异常 端口必须大于 21064"},
      {1, {.name = "x", .pin = "1234"}, "通用异常 pin_code length must be 8"},
      {1, {.name = "x", .pin = "1234567x"}, "通用异常 pin code 格式错误"},
      {1, {.name = "x", .pin = "11111111"}, "通用异常 pin code 格式错误"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    fake_.calls.clear();
    // run_sync drives the request coroutine to completion on the calling thread.
    auto r = run_sync(bridge::update_bridge(&*ctx_, c.id, c.req));
    expect_error(r, c.error);
    // Every refusal, the unknown id included, happens after the lock is taken and before anything
    // is stopped, and the guard is released on the way out.
    EXPECT_EQ(fake_.calls, std::vector<std::string>{"lock " + std::to_string(c.id)}) << "nothing stopped";
    EXPECT_EQ(fake_.locks_held, 0);
  }
  // No refused update changed either row.
  EXPECT_EQ(bridges().list().value(), before);
  // Without a context the answer is NotInit, displayed as its bare kind name.
  expect_error(run_sync(bridge::update_bridge(nullptr, 1, {})), "NotInit");
}

TEST_F(HapApi, UpdateBridgeWritesItsColumnsAndRestarts) {
  save_bridge(bridge_row(1, 21070));
  fake_.running[1] = {21070, true};
  now_ = at("2026-03-05T10:00:00+00:00");
  // Its own port passes the check; an empty setup code leaves the stored one.
  auto r = run_sync(bridge::update_bridge(
      &*ctx_, 1,
      {.name = "新名字", .pin = "", .max_peers = 4, .port = 21070, .single_accessory = true,
       .category = BridgeCategory::Outlet, .status_flag = 2}));
  expect_envelope(r, 200, "更新成功");
  // An enabled bridge is stopped and started again under the one lock.
  EXPECT_EQ(fake_.calls, (std::vector<std::string>{"lock 1", "stop 1", "start 1"}));
  auto expected = bridge_row(1, 21070);
  expected.name = "新名字";
  expected.max_peers = 4;
  expected.category = BridgeCategory::Outlet;
  expected.status_flag = 2;  // bit 0 clear: the pairings stay
  expected.update_at = now_;
  EXPECT_EQ(bridges().get_by_bridge_id(1).value().value(), expected);
  ASSERT_EQ(fake_.started_rows.size(), 1u);
  EXPECT_EQ(fake_.started_rows[0], expected) << "the bridge starts from the written row";

  // null leaves a limit: it cannot be removed here.
  expect_envelope(run_sync(bridge::update_bridge(&*ctx_, 1, {.pin = "31415926", .max_peers = std::nullopt})), 200,
                  "更新成功");
  EXPECT_EQ(bridges().get_by_bridge_id(1).value()->max_peers, 4);
  EXPECT_EQ(bridges().get_by_bridge_id(1).value()->pin_code, "31415926");
}

TEST_F(HapApi, UpdateBridgeStatusFlagOddForgetsThePairings) {
  // Each flag gets its own bridge (id flag + 10), so one iteration's cleared pairings do not
  // affect the next.
  for (std::int32_t flag : {0, 1, 2, 3}) {
    SCOPED_TRACE(flag);
    save_bridge(bridge_row(flag + 10));
    expect_envelope(run_sync(bridge::update_bridge(&*ctx_, flag + 10, {.status_flag = flag})), 200, "更新成功");
    auto row = bridges().get_by_bridge_id(flag + 10).value().value();
    EXPECT_EQ(row.status_flag, flag);
    // Odd flags (1 and 3) empty the pairings; even flags keep the stored ones.
    EXPECT_EQ(row.pairings, flag % 2 == 1 ? "[]" : bridge_row(0).pairings);
  }
}

TEST_F(HapApi, UpdateBridgeDisabledStopsAndAFailedStartKeepsTheRow) {
  save_bridge(bridge_row(1));
  fake_.running[1] = {21064, true};
  // Disabling stops the bridge and skips start.
  expect_envelope(run_sync(bridge::update_bridge(&*ctx_, 1, {.disabled = true})), 200, "更新成功");
  EXPECT_EQ(fake_.calls, (std::vector<std::string>{"lock 1", "stop 1"}));
  EXPECT_FALSE(fake_.running.count(1));
  EXPECT_TRUE(bridges().get_by_bridge_id(1).value()->disabled);

  fake_.calls.clear();
  // The next start fails, to show that a failed start does not undo the write.
  fake_.start_result = tl::unexpected(HapError::anyhow("No accessories found"));
  auto r = run_sync(bridge::update_bridge(&*ctx_, 1, {.name = "b", .disabled = false}));
  // The answer is a -1 envelope whose message carries the start error's display text, not an error
  // value.
  expect_envelope(r, -1, "更新已保存，但启动失败: 通用异常 No accessories found");
  EXPECT_EQ(fake_.calls, (std::vector<std::string>{"lock 1", "stop 1", "start 1"}));
  EXPECT_EQ(bridges().get_by_bridge_id(1).value()->name, "b");
  EXPECT_FALSE(bridges().get_by_bridge_id(1).value()->disabled);
}

TEST_F(HapApi, DeleteBridgeTakesItsAccessoriesAndFilesAlong) {
  save_bridge(bridge_row(1));
  save_bridge(bridge_row(2));
  save_accessory(11, 1, "mijia.a", "x = 1");
  save_accessory(12, 1, "mijia.b");  // its model file was removed by hand
  // A disabled accessory with the virtual device id "0" is removed along with the rest.
  save_accessory(13, 1, "0", "x = 1", true);
  save_accessory(21, 2, "mijia.a", "x = 1");
  fake_.running[1] = {21064, true};

  expect_envelope(run_sync(bridge::delete_bridge(&*ctx_, 1)), 200, "删除成功");
  // The bridge is stopped and never started again.
  EXPECT_EQ(fake_.calls, (std::vector<std::string>{"lock 1", "stop 1"}));
  EXPECT_EQ(bridges().get_by_bridge_id(1).value(), std::nullopt);
  EXPECT_EQ(accessories().get_by_bridge_id(1).value().size(), 0u);
  EXPECT_FALSE(fs::exists(model_path(11)));
  EXPECT_FALSE(fs::exists(model_path(13)));
  // The other bridge keeps everything.
  EXPECT_TRUE(bridges().get_by_bridge_id(2).value().has_value());
  EXPECT_EQ(accessories().get_by_bridge_id(2).value().size(), 1u);
  EXPECT_TRUE(fs::exists(model_path(21)));

  // Deleting again finds no row and answers the bridge-not-found error.
  expect_error(run_sync(bridge::delete_bridge(&*ctx_, 1)), "通用异常 bridge not found");
}

TEST_F(HapApi, DeleteBridgeStopsAtAModelFileThatCannotBeRemoved) {
  save_bridge(bridge_row(1));
  save_accessory(11, 1);
  // A directory where the model file should be cannot be unlinked.
  fs::create_directories(model_path(11) / "inner");
  // The model file's removal fails before any row is deleted, so the bridge and its accessory both
  // remain.
  auto r = run_sync(bridge::delete_bridge(&*ctx_, 1));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), HapError::Kind::CoreError);
  // A CoreError reaches the client only as the generic server message.
  EXPECT_EQ(r.error().into_api_message(), "服务器异常");
  EXPECT_TRUE(bridges().get_by_bridge_id(1).value().has_value());
  EXPECT_EQ(accessories().get_by_bridge_id(1).value().size(), 1u);
}

// ---- accessories --------------------------------------------------------------

TEST_F(HapApi, MemoIsTrimmedAndBlankStoresNull) {
  save_bridge(bridge_row(1));
  save_accessory(11, 1);
  now_ = at("2026-03-09T00:00:00+00:00");
  // The trim removes ASCII blanks and tabs as well as the ideographic space U+3000, and the
  // answer's message is empty.
  expect_envelope(accessory::update_accessory_memo(&*ctx_, {11, " \t 台灯 \u3000"}), 200, "");
  EXPECT_EQ(accessories().find_by_id(11).value()->memo, "台灯");
  // Whitespace-only text stores null, which the listing shows as JSON null.
  expect_envelope(accessory::update_accessory_memo(&*ctx_, {11, " \n "}), 200, "");
  EXPECT_EQ(accessories().find_by_id(11).value()->memo, std::nullopt);
  auto listed = OJson::parse(body_of(*accessory::list_accessory(&*ctx_, {})));
  EXPECT_TRUE(listed["data"][0]["memo"].is_null());

  auto before = accessories().find_by_id(11).value();
  // An update carrying only the aid answers success and leaves the row as it was, update time
  // included, even though the clock moved.
  expect_envelope(accessory::update_accessory(&*ctx_, {11}), 200, "");
  EXPECT_EQ(accessories().find_by_id(11).value(), before);
  // An unknown aid gives AccessoryNotFound from both requests, shown to clients as the generic
  // server message.
  for (auto r : {accessory::update_accessory(&*ctx_, {99}), accessory::update_accessory_memo(&*ctx_, {99, "x"})}) {
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), HapError::Kind::AccessoryNotFound);
    EXPECT_EQ(r.error().into_api_message(), "服务器异常");
  }
}

TEST_F(HapApi, AccessoryListWithModels) {
  save_bridge(bridge_row(1));
  const std::string model = light_model_text();
  save_accessory(11, 1, "mijia.light", model);
  save_accessory(12, 1, "mijia.light");                 // no model file
  // Accessory 13's bridge 2 has no row; the listing does not filter it out.
  save_accessory(13, 2, "0", "services = 3\n", true);  // a file that is no model
  auto all = accessory::list_accessory(&*ctx_, {});
  ASSERT_TRUE(all.has_value());
  auto j = OJson::parse(body_of(*all));
  EXPECT_EQ(j["total"], 3);
  ASSERT_EQ(j["data"].size(), 3u);
  std::vector<std::string> keys;
  // Collects the first item's keys in their written order; config always comes last.
  for (auto it = j["data"][0].begin(); it != j["data"][0].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"aid", "device_id", "bridge_id", "disabled", "memo", "create_at",
                                            "update_at", "config"}));
  EXPECT_EQ(j["data"][0]["aid"], "11");
  EXPECT_EQ(j["data"][0]["bridge_id"], "1");
  EXPECT_EQ(j["data"][0]["create_at"], "Sun, 01 Feb 2026 00:00:00 +0000");
  // config is the parsed model turned into JSON; a missing or unparsable file gives null instead
  // of failing the list.
  EXPECT_EQ(j["data"][0]["config"].dump(),
            mapper::parser::model::to_json(*mapper::parser::model::parse_accessory_model(model)).dump());
  EXPECT_EQ(j["data"][0]["config"]["value_mode"], "SyncWrite");
  EXPECT_TRUE(j["data"][1]["config"].is_null());
  EXPECT_TRUE(j["data"][2]["config"].is_null());
  EXPECT_EQ(j["data"][2]["disabled"], true);

  // A bridge_id filter keeps only that bridge's accessories; an unknown bridge answers an empty
  // list with total 0.
  auto of_one = OJson::parse(body_of(*accessory::list_accessory(&*ctx_, {2})));
  ASSERT_EQ(of_one["data"].size(), 1u);
  EXPECT_EQ(of_one["data"][0]["aid"], "13");
  EXPECT_EQ(body_of(*accessory::list_accessory(&*ctx_, {77})), R"({"code":200,"data":[],"total":0,"msg":"success"})");
}

TEST_F(HapApi, DeviceToBridgeLinks) {
  auto b1 = bridge_row(1);
  b1.name = "客厅";
  save_bridge(b1);
  auto b2 = bridge_row(2);
  b2.name = "书房";
  b2.disabled = true;
  save_bridge(b2);
  save_accessory(11, 2, "mijia.b");
  save_accessory(12, 1, "mijia.b");
  save_accessory(13, 2, "mijia.b", "", true);
  save_accessory(14, 9, "mijia.a");  // its bridge is gone
  save_accessory(15, 1, "0");
  save_accessory(16, 2, "0");
  save_accessory(17, 1, "mijia.");
  // Groups accessories by device id with ids in byte order, and lists each bridge once per device
  // in the order its accessories were stored. Disabled bridges and disabled accessories are
  // included. A bridge without a row still appears, with a name built from its id in the same
  // pattern bridge_row uses, and total is null.
  auto r = accessory::list_qarno_accessory_links(&*ctx_);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(body_of(*r), R"({"code":200,"data":[)"
                         R"({"did":"0","bridges":[{"bridge_id":"1","bridge_name":"客厅"},{"bridge_id":"2","bridge_name":"书房"}]},)"
                         R"({"did":"mijia.","bridges":[{"bridge_id":"1","bridge_name":"客厅"}]},)"
                         R"({"did":"mijia.a","bridges":[{"bridge_id":"9","bridge_name":"桥 9"}]},)"
                         R"({"did":"mijia.b","bridges":[{"bridge_id":"2","bridge_name":"书房"},{"bridge_id":"1","bridge_name":"客厅"}]}],)"
                         R"("total":null,"msg":"success"})");
}

TEST_F(HapApi, VirtualKindsNeedNoIntegration) {
  // Seven kinds in a fixed order, answered without any context.
  EXPECT_EQ(body_of(accessory::list_virtual_accessory_types()),
            R"({"code":200,"data":["Lightbulb","Outlet","Fan","WindowCovering","AirPurifier","AirConditioner",)"
            R"("TemperatureHumiditySensor"],"total":null,"msg":"success"})");
  // Each of them is a kind an accessory can be added as.
  const auto kinds = accessory::list_virtual_accessory_types().data.value();
  for (const auto& kind : kinds)
    EXPECT_TRUE(accessory::parse_virtual_device_type(kind).has_value()) << kind;
}

TEST_F(HapApi, DeleteAccessoryRestartsTheBridgeWhileAccessoriesRemain) {
  save_bridge(bridge_row(1));
  // Three accessories on bridge 1: one with a file, one disabled with a file, and one whose file
  // is already gone.
  save_accessory(11, 1, "mijia.light", "x = 1");
  save_accessory(12, 1, "mijia.light", "x = 1", true);
  save_accessory(13, 1, "mijia.light");  // model file already gone

  expect_envelope(run_sync(accessory::delete_accessory(&*ctx_, 11)), 200, "删除成功");
  // With accessories left, the bridge is restarted under the lock instead of stopped.
  EXPECT_EQ(fake_.calls, (std::vector<std::string>{"lock 1", "restart 1"}));
  EXPECT_EQ(fake_.locks_held, 0);
  EXPECT_EQ(accessories().find_by_id(11).value(), std::nullopt);
  EXPECT_FALSE(fs::exists(model_path(11)));
  EXPECT_TRUE(bumps_.empty()) << "the restart raises the number itself";

  // A restart answering with_err yields a -1 envelope combining both messages, and the accessory
  // is still removed.
  fake_.restart_result = core::http::output::with_err("启动失败: 通用异常 No accessories found");
  expect_envelope(run_sync(accessory::delete_accessory(&*ctx_, 13)), -1,
                  "配件已删除，但桥重启失败：启动失败: 通用异常 No accessories found");
  EXPECT_EQ(accessories().find_by_id(13).value(), std::nullopt);

  // A restart that errors outright is passed through as the answer, after the row is already gone.
  fake_.restart_result = tl::unexpected(HapError::anyhow("bridge not found"));
  save_accessory(14, 1);
  expect_error(run_sync(accessory::delete_accessory(&*ctx_, 14)), "通用异常 bridge not found");
  EXPECT_EQ(accessories().find_by_id(14).value(), std::nullopt);
}

TEST_F(HapApi, DeletingTheLastAccessoryStopsTheBridge) {
  save_bridge(bridge_row(1));
  save_accessory(11, 1, "0", "x = 1");
  fake_.running[1] = {21064, true};
  // Removing the last accessory stops the bridge, since a bridge with no accessories is not
  // restarted.
  expect_envelope(run_sync(accessory::delete_accessory(&*ctx_, 11)), 200, "删除成功");
  EXPECT_EQ(fake_.calls, (std::vector<std::string>{"lock 1", "stop 1"}));
  EXPECT_FALSE(fake_.running.count(1)) << "no longer serving the deleted accessory";
  // The stop path raises the configuration number itself through the context callback; the restart
  // path does not.
  EXPECT_EQ(bumps_, std::vector<std::int64_t>{1});
  EXPECT_FALSE(fs::exists(model_path(11)));

  // Of a bridge whose row is gone: the row and file still go, the raise
  // reports the missing bridge.
  save_accessory(12, 5, "0", "x = 1");
  expect_error(run_sync(accessory::delete_accessory(&*ctx_, 12)), "通用异常 bridge not found");
  EXPECT_EQ(accessories().find_by_id(12).value(), std::nullopt);

  fake_.calls.clear();
  // An unknown aid is reported before the bridge is locked.
  auto unknown = run_sync(accessory::delete_accessory(&*ctx_, 99));
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().kind(), HapError::Kind::AccessoryNotFound);
  EXPECT_TRUE(fake_.calls.empty());
}

// A model file that cannot be removed (here a directory stands at its path)
// is the answer; the row is already gone by then, and the bridge is neither
// restarted nor stopped and its number not raised.
TEST_F(HapApi, AModelFileThatCannotBeRemovedIsTheAnswerWithTheRowGoneAndNothingRestarted) {
  save_bridge(bridge_row(1));
  struct Case {
    const char* name;
    std::int64_t aid;
    bool last;
  };
  // Both branches are run: with another accessory left, the restart branch; with none left, the
  // stop branch.
  const Case cases[] = {{"accessories remain", 11, false}, {"the bridge's last accessory", 12, true}};
  save_accessory(11, 1, "0");
  save_accessory(12, 1, "0");
  fake_.running[1] = {21064, true};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A directory at the model path makes removing the file fail.
    fs::create_directories(model_path(c.aid) / "kept");
    fake_.calls.clear();
    // The first case leaves accessory 11's row gone, so the second case finds only one accessory
    // and takes the stop branch.
    EXPECT_EQ(accessories().count_by_bridge_id(1).value(), c.last ? 1u : 2u);
    auto r = run_sync(accessory::delete_accessory(&*ctx_, c.aid));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), HapError::Kind::CoreError);
    // The display starts with the core kind and the IO error prefix, followed by the system's own
    // text.
    EXPECT_THAT(r.error().to_string(), ::testing::StartsWith("CoreError IO error: ")) << r.error().to_string();
    EXPECT_EQ(accessories().find_by_id(c.aid).value(), std::nullopt);
    // Only the lock was taken: the failure ends the request before restart or stop.
    EXPECT_EQ(fake_.calls, std::vector<std::string>{"lock 1"});
    EXPECT_EQ(fake_.locks_held, 0);
    EXPECT_TRUE(fake_.running.count(1)) << "still serving";
    EXPECT_TRUE(bumps_.empty());
    EXPECT_TRUE(fs::is_directory(model_path(c.aid)));
  }
}

// ---- model configuration -------------------------------------------------------

TEST_F(HapApi, ConfigTextIsCheckedAndStoredByteForByte) {
  save_bridge(bridge_row(1));
  save_accessory(11, 1, "mijia.light");
  // An accessory without a model file answers an empty config string rather than an error.
  auto empty = accessory::get_accessory_config(&*ctx_, 11);
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(body_of(*empty),
            R"({"code":200,"data":{"aid":"11","device_id":"mijia.light","config":""},"total":null,"msg":"success"})");

  // CRLF line endings, a leading comment and a trailing comment must survive unchanged, which
  // shows the text is stored as sent, not reserialized.
  const std::string edited = "# 手工修改\r\n" + light_model_text() + "\n\n# end";
  expect_envelope(accessory::check_config({edited}), 200, "配置合法");
  expect_envelope(accessory::update_config(&*ctx_, {11, edited}), 200, "更新成功");
  EXPECT_EQ(read_model(11), edited);
  EXPECT_EQ(accessory::get_accessory_config(&*ctx_, 11)->data->config, edited);
  struct stat st {};
  ASSERT_EQ(::stat(model_path(11).c_str(), &st), 0);
  // The stored model file is readable and writable by its owner only (mode 0600).
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Empty text, a model with only value_mode, and an unclosed array all fail to parse.
  for (const std::string& bad : {std::string(), std::string("value_mode = \"State\""), std::string("services = [")}) {
    auto checked = accessory::check_config({bad});
    ASSERT_FALSE(checked.has_value()) << bad;
    EXPECT_THAT(checked.error().into_api_message(), ::testing::StartsWith("配置解析失败: "));
    auto updated = accessory::update_config(&*ctx_, {11, bad});
    ASSERT_FALSE(updated.has_value());
    // update_config refuses with the same error check_config gives, before touching the file.
    EXPECT_EQ(updated.error(), checked.error());
    EXPECT_EQ(read_model(11), edited);
  }
  // An unknown aid is refused without creating a file.
  auto unknown = accessory::update_config(&*ctx_, {99, edited});
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().kind(), HapError::Kind::AccessoryNotFound);
  EXPECT_FALSE(fs::exists(model_path(99)));
  EXPECT_EQ(accessory::update_config(nullptr, {11, edited}).error().kind(), HapError::Kind::NotInit);
  EXPECT_EQ(accessory::get_accessory_config(&*ctx_, 99).error().kind(), HapError::Kind::AccessoryNotFound);
}

TEST_F(HapApi, RefreshRebuildsFromTheTemplate) {
  save_bridge(bridge_row(1));
  const std::string model = light_model_text();
  // A hand-edited model on a real device; a refresh replaces it with a fresh conversion.
  save_accessory(11, 1, "mijia.light", "# hand edit\n" + model);
  save_accessory(12, 1, "0", "x = 1");
  save_accessory(13, 1, "mijia.gone", "x = 1");
  save_accessory(14, 8, "mijia.light", "x = 1");

  expect_envelope(accessory::refresh_accessory_mapping(&*ctx_, {11}), 200, "已从模板更新映射");
  EXPECT_EQ(read_model(11), model);
  // A refresh raises bridge 1's configuration number once.
  EXPECT_EQ(bumps_, std::vector<std::int64_t>{1});

  // The virtual device id "0" cannot be refreshed, and its file is left as it was.
  expect_error(accessory::refresh_accessory_mapping(&*ctx_, {12}), "通用异常 虚拟配件不支持从设备刷新映射");
  EXPECT_EQ(read_model(12), "x = 1");
  // A device id no longer registered gives DeviceNotFound and leaves the file as it was.
  auto gone = accessory::refresh_accessory_mapping(&*ctx_, {13});
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().kind(), HapError::Kind::DeviceNotFound);
  EXPECT_EQ(read_model(13), "x = 1");
  // A bridge without a row: the new file stays, the answer names the bridge.
  expect_error(accessory::refresh_accessory_mapping(&*ctx_, {14}), "通用异常 bridge not found");
  EXPECT_EQ(read_model(14), model);
}

// ---- adding accessories ----------------------------------------------------------

// With one bridge (id 1).
class AccessoryRequests : public HapApi {
 protected:
  // Every test of this fixture starts with bridge 1 saved, so adds have a bridge to attach to.
  void SetUp() override {
    HapApi::SetUp();
    save_bridge(bridge_row(1));
  }
};

TEST(ParseVirtualDeviceType, SevenKindsOnly) {
  // Surrounding blanks and tabs are trimmed before matching; matching is case-sensitive.
  for (const char* ok : {"Lightbulb", "Outlet", "Fan", " Fan\t", "WindowCovering", "AirPurifier", "AirConditioner",
                         "TemperatureHumiditySensor"}) {
    auto t = accessory::parse_virtual_device_type(ok);
    ASSERT_TRUE(t.has_value()) << ok;
    EXPECT_EQ(t->to_string(), common::utils::trim_white_space(ok));
  }
  for (const char* bad : {"fan", " Sensor ", "Custom", "Unknown", "Switch", ""}) {
    auto t = accessory::parse_virtual_device_type(bad);
    ASSERT_FALSE(t.has_value()) << bad;
    // The message repeats the input as given, untrimmed.
    EXPECT_EQ(t.error().to_string(), std::string("通用异常 不支持的虚拟设备类型: ") + bad);
  }
}

TEST_F(AccessoryRequests, VirtualFanWithBlanksAroundItsType) {
  // The device id "0" marks a virtual accessory; its type's surrounding blanks are trimmed.
  auto r = accessory::add_accessory(&*ctx_, request::AddAccessoryRequest{"0", 1, "  Fan  "});
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(r->code, 200);
  EXPECT_EQ(r->msg, "");
  // Success with an empty message and no data.
  EXPECT_FALSE(r->data.has_value());

  auto all = rows();
  ASSERT_EQ(all.size(), 1u);
  // The aid comes from the id generator.
  EXPECT_EQ(all[0].aid, 9001);
  EXPECT_EQ(all[0].device_id, "0");
  EXPECT_EQ(all[0].bridge_id, 1);
  EXPECT_FALSE(all[0].disabled);
  // The memo is a fixed prefix followed by the kind's name.
  EXPECT_EQ(all[0].memo, "虚拟 Fan");
  // Adding raises the bridge's configuration number once.
  EXPECT_EQ(bumps_, std::vector<std::int64_t>{1});

  AccessoryModel model = read_model_of(9001);
  // A virtual accessory's model uses State mode, while converted real devices use SyncWrite.
  EXPECT_EQ(model.value_mode, ValueMode::State);
  EXPECT_EQ(model.services.at(1).hap_type, "FanV2");
  EXPECT_TRUE(common::json_equal(model.services[0].characteristics.at(3).default_value, Json("Virtual Fan")));
  // The model embeds the aid: as a characteristic's default text and inside every attribute id.
  EXPECT_TRUE(common::json_equal(model.services[0].characteristics.at(4).default_value, Json("9001")));
  EXPECT_EQ(model.services[1].characteristics.at(0).attr_id, "hap.virtual.9001.11");
  // The file holds what the builder made, floats included.
  EXPECT_EQ(model, *shared_mapper()->build_virtual_accessory_model(Kind::Fan, 9001));
}

TEST_F(AccessoryRequests, RefusedRequestsWriteNothing) {
  add_light("mijia.light", "台灯");
  auto sensor = std::make_shared<FixtureDevice>("mijia.sensor", DeviceType(Kind::Sensor), "传感器");
  sensor->add(ServiceType::TemperatureSensor, AttributeType::CurrentTemperature);
  devices_["mijia.sensor"] = sensor;
  // A registered virtual device takes the real-device path and cannot be
  // mapped: it offers no attributes by type.
  devices_["hap.virtual.5"] = std::make_shared<device::virtual_accessory::HapVirtualDevice>(
      "hap.virtual.5", core::model::device::DeviceInfo{}, DeviceType(Kind::Lightbulb),
      std::map<std::string, core::model::attribute::AttributePtr, std::less<>>{});

  struct Case {
    request::AddAccessoryRequest req;
    HapError::Kind kind;
    std::string text;
  };
  // In order: no type or a blank one; an unknown or wrongly cased type (the add path trims before
  // quoting it); ids that only look like "0", which are looked up as real devices; a device kind
  // the mapper cannot take; a device lacking PowerState; and a bridge with no row, for a real and
  // a virtual add.
  const std::vector<Case> cases = {
      {{"0", 1, std::nullopt}, HapError::Kind::AnyhowError, "通用异常 添加虚拟配件时需提供 virtual_device_type"},
      {{"0", 1, " \t "}, HapError::Kind::AnyhowError, "通用异常 添加虚拟配件时需提供 virtual_device_type"},
      {{"0", 1, "Switch"}, HapError::Kind::AnyhowError, "通用异常 不支持的虚拟设备类型: Switch"},
      {{"0", 1, " fan "}, HapError::Kind::AnyhowError, "通用异常 不支持的虚拟设备类型: fan"},
      {{"mijia.nope", 1, std::nullopt}, HapError::Kind::DeviceNotFound, "DeviceNotFound"},
      {{"00", 1, "Fan"}, HapError::Kind::DeviceNotFound, "DeviceNotFound"},
      {{" 0", 1, "Fan"}, HapError::Kind::DeviceNotFound, "DeviceNotFound"},
      {{"mijia.sensor", 1, std::nullopt}, HapError::Kind::AnyhowError, "通用异常 该设备类型不支持:Sensor"},
      {{"hap.virtual.5", 1, std::nullopt}, HapError::Kind::AnyhowError, "通用异常 Miss must attr PowerState"},
      // Checked before anything is written (the bare Part would write the
      // file and the row first).
      {{"mijia.light", 99, std::nullopt}, HapError::Kind::AnyhowError, "通用异常 bridge not found"},
      {{"0", 99, "Lightbulb"}, HapError::Kind::AnyhowError, "通用异常 bridge not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.req.did + " / " + c.req.virtual_device_type.value_or("(none)"));
    auto r = accessory::add_accessory(&*ctx_, c.req);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), c.kind);
    EXPECT_EQ(r.error().to_string(), c.text);
    // Each refusal leaves no row, no file and no bump attempt.
    expect_nothing_written();
  }
  // Without a context the answer is NotInit, and nothing is written.
  auto not_started = accessory::add_accessory(nullptr, request::AddAccessoryRequest{"0", 1, "Fan"});
  ASSERT_FALSE(not_started.has_value());
  EXPECT_EQ(not_started.error().kind(), HapError::Kind::NotInit);
  expect_nothing_written();
}

TEST_F(AccessoryRequests, MappedLightAndTheSameDeviceTwice) {
  add_light("mijia.light", "台灯");
  for (int i = 0; i < 2; ++i) {
    // The virtual type is ignored when the device id names a real device.
    auto r = accessory::add_accessory(&*ctx_, request::AddAccessoryRequest{"mijia.light", 1, "Fan"});
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    EXPECT_EQ(r->msg, "");
  }
  auto all = rows();
  ASSERT_EQ(all.size(), 2u);
  for (const auto& row : all) {
    EXPECT_EQ(row.device_id, "mijia.light");
    // For a real device the memo is the device's own name.
    EXPECT_EQ(row.memo, "台灯");
    EXPECT_EQ(read_model_of(row.aid).value_mode, ValueMode::SyncWrite);
  }
  // The same device can be added twice; each add draws its own aid and raises the bridge's number.
  EXPECT_NE(all[0].aid, all[1].aid);
  EXPECT_EQ(bumps_.size(), 2u);
  auto text = ctx_->file_storage.read_file(cons::file::format_accessory_model_filename(9001));
  EXPECT_THAT(*text, ::testing::StartsWith("value_mode = \"SyncWrite\""));
}

TEST_F(AccessoryRequests, FailedBumpLeavesFileAndRow) {
  bump_fails_ = true;
  // The bump fails after the file and row are written.
  auto r = accessory::add_accessory(&*ctx_, request::AddAccessoryRequest{"0", 1, "Outlet"});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "通用异常 bridge not found");
  // Neither is rolled back: the row and file stay, and the answer is the bump's error.
  EXPECT_EQ(rows().size(), 1u);
  EXPECT_TRUE(std::filesystem::exists(model_path(9001)));
}

TEST_F(AccessoryRequests, TryConvertAnswersTheModelAndWritesNothing) {
  add_light("mijia.light", "台灯");
  auto first = bridge::try_convert(&*ctx_, {"mijia.light"});
  ASSERT_TRUE(first.has_value()) << first.error().to_string();
  // The answer is the converted model's TOML text, starting with its value_mode line.
  EXPECT_THAT(*first, ::testing::StartsWith("value_mode = \"SyncWrite\"\n"));
  auto back = mapper::parser::model::parse_accessory_model(*first);
  ASSERT_TRUE(back.has_value()) << back.error();
  // Parsing the text back gives exactly what the mapper converts, and a second call answers the
  // same text.
  EXPECT_EQ(*back, *shared_mapper()->convert(*devices_["mijia.light"]));
  EXPECT_EQ(*first, *bridge::try_convert(&*ctx_, {"mijia.light"}));
  // No id was drawn, no row or file written and no bump attempted.
  EXPECT_EQ(next_id_, 9001);
  expect_nothing_written();

  auto missing = bridge::try_convert(&*ctx_, {"mijia.none"});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), HapError::Kind::DeviceNotFound);
  auto not_started = bridge::try_convert(nullptr, {"mijia.light"});
  ASSERT_FALSE(not_started.has_value());
  EXPECT_EQ(not_started.error().kind(), HapError::Kind::NotInit);
}


// ---- request readers -----------------------------------------------------------

core::http::Request json_request(std::string body) {
  // A POST with a JSON content type and the given body.
  core::http::Request r;
  r.method = core::http::Method::Post;
  r.headers.push_back({"content-type", "application/json"});
  r.body = std::move(body);
  return r;
}

TEST(RequestReaders, BridgeBodies) {
  const std::string prefix = "Failed to deserialize the JSON body into the target type: ";
  // Unknown keys such as "extra" are ignored, and absent optional fields read as null.
  auto add = request::read_add_bridge_request(
      json_request(R"({"name":"桥","pin":null,"port":21070,"category":"Lightbulb","extra":[1]})"));
  ASSERT_TRUE(add.has_value()) << add.error().message;
  EXPECT_EQ(add->name, "桥");
  EXPECT_EQ(add->pin, std::nullopt);
  EXPECT_EQ(add->max_peers, std::nullopt);
  EXPECT_EQ(add->port, 21070);
  EXPECT_EQ(add->category, BridgeCategory::Lightbulb);
  // The array form is positional: name, setup code, peer limit, port, category.
  auto array = request::read_add_bridge_request(json_request(R"(["桥","12344321",3,0,"Bridge"])"));
  ASSERT_TRUE(array.has_value());
  EXPECT_EQ(array->pin, "12344321");
  EXPECT_EQ(array->max_peers, 3);

  struct Case {
    std::string body;
    std::string refusal;
  };
  // Each refusal is a 422 whose message starts with the shared prefix; required fields are
  // reported in declaration order, so name is missing before port, and port before category.
  const std::vector<Case> adds = {
      {R"({})", "missing field `name`"},
      {R"({"category":"Bridge"})", "missing field `name`"},
      {R"({"name":"a","category":"Bridge"})", "missing field `port`"},
      {R"({"name":"a","port":0})", "missing field `category`"},
      {R"({"name":"a","port":0,"category":"bridge"})", "unknown variant `bridge`, expected one of `Other`, `Bridge`"},
      {R"({"name":"a","port":"21070","category":"Bridge"})", "invalid type: a string, expected u16 at `port`"},
      {R"(["a",null,null,0])", "invalid length 4, expected struct AddBridgeRequest with 5 elements"},
  };
  for (const auto& c : adds) {
    auto r = request::read_add_bridge_request(json_request(c.body));
    ASSERT_FALSE(r.has_value()) << c.body;
    EXPECT_EQ(r.error().status, 422u);
    EXPECT_THAT(r.error().message, ::testing::StartsWith(prefix + c.refusal)) << c.body;
  }
  // A repeated key is refused as a 400, before the body is matched against the type.
  auto doubled = request::read_add_bridge_request(json_request(R"({"name":"a","name":"b","port":0,"category":"Bridge"})"));
  EXPECT_EQ(doubled.error().status, 400u);
  EXPECT_THAT(doubled.error().message, ::testing::HasSubstr("duplicate key \"name\""));
  // 129 nested arrays pass the 128-level limit and are refused as a 400 parse failure.
  auto deep = request::read_add_bridge_request(json_request(std::string(129, '[') + std::string(129, ']')));
  EXPECT_EQ(deep.error().status, 400u);
  EXPECT_EQ(deep.error().message, "Failed to parse the request body as JSON: nesting deeper than 128 levels");

  // Every update field is optional, and an explicit null reads the same as an absent key.
  auto update = request::read_update_bridge_request(json_request(R"({"disabled":true,"status_flag":null})"));
  ASSERT_TRUE(update.has_value());
  EXPECT_EQ(update->disabled, true);
  EXPECT_EQ(update->status_flag, std::nullopt);
  EXPECT_EQ(update->name, std::nullopt);
  // The array form of the update body must carry all eight fields.
  EXPECT_EQ(request::read_update_bridge_request(json_request(R"([null])")).error().message,
            prefix + "invalid length 1, expected struct UpdateBridgeRequest with 8 elements");
}

TEST(RequestReaders, AccessoryBodiesAndQueries) {
  const std::string prefix = "Failed to deserialize the JSON body into the target type: ";
  struct Case {
    std::function<std::optional<core::http::Rejection>(const core::http::Request&)> read;
    std::string body;
    std::string refusal;  // empty: accepted
  };
  // Adapts each reader to a common signature: no value when the body is accepted, the rejection
  // otherwise.
  auto refusal_of = [](auto reader) {
    return [reader](const core::http::Request& r) -> std::optional<core::http::Rejection> {
      auto v = reader(r);
      if (v) return std::nullopt;
      return v.error();
    };
  };
  const auto add = refusal_of(request::read_add_accessory_request);
  const auto memo = refusal_of(request::read_update_accessory_memo_request);
  const auto update = refusal_of(request::read_update_accessory_request);
  const auto check = refusal_of(request::read_check_config_request);
  const auto config = refusal_of(request::read_update_accessory_config_request);
  const auto refresh = refusal_of(request::read_refresh_accessory_mapping_request);
  // For each body kind: an accepted object, an accepted array where one is shown, wrong types (a
  // string id, a float for an integer, a nested array), a missing field, and arrays of the wrong
  // length.
  const std::vector<Case> cases = {
      {add, R"({"did":"0","bridge_id":1,"virtual_device_type":"Fan"})", ""},
      {add, R"(["0",1,null])", ""},
      {add, R"({"did":"0","bridge_id":"1"})", "invalid type: a string, expected i64 at `bridge_id`"},
      {add, R"({"bridge_id":1})", "missing field `did`"},
      {add, R"(["0",1])", "invalid length 2, expected struct AddAccessoryRequest with 3 elements"},
      {memo, R"({"aid":1,"memo":" x "})", ""},
      {memo, R"({"aid":"1","memo":"x"})", "invalid type: a string, expected i64 at `aid`"},
      {memo, R"({"aid":1})", "missing field `memo`"},
      {memo, R"([1])", "invalid length 1, expected struct UpdateAccessoryMemoRequest with 2 elements"},
      {update, R"([])", "invalid length 0, expected struct UpdateAccessoryRequest with 1 element"},
      {update, R"({"aid":1.5})", "invalid type: floating point `1.5`, expected i64 at `aid`"},
      {check, R"({"config":""})", ""},
      {check, R"({"config":1})", "invalid type: a number, expected a string at `config`"},
      {check, R"([])", "invalid length 0, expected struct CheckConfigRequest with 1 element"},
      {config, R"([5,"x"])", ""},
      {config, R"({"config":"x"})", "missing field `aid`"},
      {config, R"([5])", "invalid length 1, expected struct UpdateAccessoryConfigRequest with 2 elements"},
      {refresh, R"({"aid":-3})", ""},
      {refresh, R"([[1]])", "invalid type: an array, expected i64 at `aid`"},
      {refresh, R"([])", "invalid length 0, expected struct RefreshAccessoryMappingRequest with 1 element"},
  };
  // Accepted bodies must yield no rejection; refused ones must match the prefix and refusal text
  // exactly.
  for (const auto& c : cases) {
    auto refused = c.read(json_request(c.body));
    if (c.refusal.empty()) {
      EXPECT_FALSE(refused.has_value()) << c.body << ": " << refused->message;
    } else {
      ASSERT_TRUE(refused.has_value()) << c.body;
      EXPECT_EQ(refused->message, prefix + c.refusal);
    }
  }

  core::http::Request q;
  // bridge_id is read as a signed integer and other parameters are ignored; a missing bridge_id
  // gives no filter.
  q.target = "/api/hap/list_accessory?bridge_id=-12&other=x";
  EXPECT_EQ(request::read_list_accessory_query(q)->bridge_id, -12);
  q.target = "/api/hap/list_accessory";
  EXPECT_EQ(request::read_list_accessory_query(q)->bridge_id, std::nullopt);
  // Exponent notation, an empty value, a repeated key and a broken percent escape are all refused
  // with 400.
  for (const char* bad : {"?bridge_id=1e3", "?bridge_id=", "?bridge_id=1&bridge_id=2", "?bridge_id=%zz"}) {
    q.target = std::string("/api/hap/list_accessory") + bad;
    auto r = request::read_list_accessory_query(q);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().status, 400u);
  }
  // did is percent-decoded, so %2B becomes '+'.
  q.target = "/api/hap/try_convert?did=mijia.1%2B2";
  EXPECT_EQ(request::read_try_convert_query(q)->did, "mijia.1+2");
  // did is required, and repeating it is refused with 400.
  for (const char* bad : {"", "?x=1", "?did=a&did=b"}) {
    q.target = std::string("/api/hap/try_convert") + bad;
    auto r = request::read_try_convert_query(q);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().status, 400u);
  }
}

}  // namespace
}  // namespace qarno::hap::api
