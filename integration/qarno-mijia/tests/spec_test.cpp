// The MIoT specification cache against a local HTTPS server that plays the
// specification service and the manufacturer table's content server, and
// the choice of a device's mapping rule.

#include "integration/qarno-mijia/src/db/repository.hpp"
#include "integration/qarno-mijia/src/spec/miot_spec.hpp"
#include "integration/qarno-mijia/tests/test_support.hpp"
#include "tests/support/http_test_server.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/process.hpp"
#include "tests/support/run_sync.hpp"
#include "tests/support/temp_dir.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>

namespace qarno::mijia::spec {
namespace {

namespace fs = std::filesystem;
using qarno::testing::CannedResponse;
using qarno::testing::LogCapture;
using qarno::testing::read_file;
using qarno::testing::RecordedRequest;
using qarno::testing::run_sync;
using qarno::testing::TempDir;
using qarno::testing::write_file;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The fourth colon-separated field, "light", is the device type and the sixth, "qarno-lamp1", is
// the model; the mapping lookup tests below rely on both.
constexpr const char* kUrn = "urn:miot-spec-v2:device:light:0000A001:qarno-lamp1:1";
// The cache file name is the URN with each ':' turned into '_', plus ".json";
// CacheFileNamesAndQueryOfOddUrns checks the same mapping for other inputs.
constexpr const char* kFileName = "urn_miot-spec-v2_device_light_0000A001_qarno-lamp1_1.json";
// Fixed clock reading in seconds. With the fourteen-day lifetime the tests expect, a download at
// this time is stamped expire_at 1'801'209'600 (1'800'000'000 + 1'209'600).
constexpr std::int64_t kNow = 1'800'000'000;

// Minimal valid instance with one service holding one property. Changing the description lets a
// test tell a re-download from the cached copy.
std::string spec_body(const std::string& description = "Light") {
  return R"({"type":")" + std::string(kUrn) + R"(","description":")" + description +
         R"(","services":[{"iid":2,"type":"urn:miot-spec-v2:service:light:00007802:qarno-lamp1:1","description":"L",)"
         R"("properties":[{"iid":1,"type":"urn:miot-spec-v2:property:on:00000006:qarno-lamp1:1","description":"on",)"
         R"("access":["read","write","notify"]}]}]})";
}

// Each test gets its own server, data directory, in-memory store and clock. Members are built in
// declaration order: pki_dir_ exists before pki_ writes into it, and mutex_ and reply_ exist
// before server_ can call answer from its own thread.
class SpecCacheTest : public ::testing::Test {
 protected:
  SpecCacheTest()
      : pki_(qarno::testing::make_test_pki(pki_dir_.path())),
        server_([this](const RecordedRequest& r) { return answer(r); }, pki_) {
    // The client trusts the test CA, so the TLS handshake with the local server succeeds.
    auto http = core::http::client::HttpClient::create(
        {.timeout = std::chrono::seconds(10), .extra_ca_file = pki_.ca_cert});
    EXPECT_TRUE(http.has_value());
    http_ = std::move(*http);
    // Done in the body because make_spec reads conn_, http_, data_ and now_, and all of them must
    // already be built.
    spec_ = make_spec(server_.port());
  }

  // Both the spec host and the manufacturer host point at the same server, so one canned reply
  // answers whichever request comes next. The clock lambda reads now_, which lets tests move time
  // without waiting.
  std::shared_ptr<MiotSpec> make_spec(int port) {
    const std::string host = "127.0.0.1:" + std::to_string(port);
    return MiotSpec::create(conn_, http_, cert::FileMiotStorage((data_ / "mijia").string()),
                            MiotSpec::Hosts{.spec_host = host, .manufacturer_host = host},
                            [this] { return now_.load(); });
  }

  // Runs on the server's thread; the lock pairs with reply() on the test thread.
  CannedResponse answer(const RecordedRequest&) {
    std::lock_guard lock(mutex_);
    return reply_;
  }
  void reply(unsigned status, std::string body, std::string content_type = "application/json") {
    std::lock_guard lock(mutex_);
    reply_ = CannedResponse{status, {{"Content-Type", std::move(content_type)}}, std::move(body), 0};
  }
  std::size_t requests() const { return server_.requests().size(); }
  fs::path spec_file() const { return data_ / "mijia" / "spec" / kFileName; }
  fs::path manufacturer_file() const { return data_ / "mijia" / "manufacturer" / ".json"; }

  TempDir pki_dir_;
  qarno::testing::TestPki pki_;
  std::mutex mutex_;
  CannedResponse reply_;
  qarno::testing::HttpTestServer server_;
  TempDir data_;
  qarno::repository::db::DbConnection conn_ = testing::migrated_memory_store();
  std::shared_ptr<const core::http::client::HttpClient> http_;
  std::atomic<std::int64_t> now_{kNow};
  std::shared_ptr<MiotSpec> spec_;
};

TEST_F(SpecCacheTest, DownloadWritesTheEntryAndAFreshEntrySendsNothing) {
  reply(200, spec_body());
  auto info = run_sync(spec_->get_instance(kUrn));
  ASSERT_TRUE(info.has_value()) << info.error().to_string();
  EXPECT_EQ(info->type, kUrn);
  ASSERT_EQ(info->services.size(), 1u);
  ASSERT_EQ(requests(), 1u);
  EXPECT_EQ(server_.requests()[0].method, "GET");
  EXPECT_EQ(server_.requests()[0].target, "/miot-spec-v2/instance?type=" + std::string(kUrn));
  // The entry keeps the body as a JSON string under "raw", next to expire_at, which here is kNow +
  // 1'209'600.
  EXPECT_EQ(read_file(spec_file()), R"({"raw":)" + nlohmann::json(spec_body()).dump() + R"(,"expire_at":1801209600})");

  // Fresh up to and including the second of "expire_at".
  reply(500, "down");
  // kNow + 1'209'600 equals expire_at, so both readings are still fresh and the 500 reply is never
  // fetched.
  for (std::int64_t t : {kNow + 1, kNow + 1'209'600}) {
    now_ = t;
    EXPECT_TRUE(run_sync(spec_->get_instance(kUrn)).has_value());
  }
  EXPECT_EQ(requests(), 1u);
  // One second later it is stale: downloaded again and rewritten.
  now_ = kNow + 1'209'601;
  reply(200, spec_body("Light 2"));
  auto again = run_sync(spec_->get_instance(kUrn));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->description, "Light 2");
  EXPECT_EQ(requests(), 2u);
  // The new stamp is the refresh time plus the same lifetime: 1'800'000'000 + 1'209'601 +
  // 1'209'600 = 1'802'419'201.
  EXPECT_THAT(read_file(spec_file()), HasSubstr(R"("expire_at":1802419201})"));
}

// A failed download must leave no cache file, so the next call asks the server again instead of
// serving the failure.
TEST_F(SpecCacheTest, ErrorPagesAndBrokenBodiesAreNotCachedAndRetried) {
  struct Case {
    const char* name;
    unsigned status;
    std::string body;
    MIoTError::Kind kind;
  };
  // The HTML page and the body whose service holds only an iid both fail to parse. The 404 is
  // rejected by its status even though its body is a valid instance.
  const Case cases[] = {
      {"500 page", 500, "<html>Internal Server Error</html>", MIoTError::Kind::JsonParseError},
      {"200 broken body", 200, R"({"type":"x","description":"d","services":[{"iid":1}]})",
       MIoTError::Kind::JsonParseError},
      {"200 truncated", 200, spec_body().substr(0, 40), MIoTError::Kind::JsonParseError},
      {"404 with a valid body", 404, spec_body(), MIoTError::Kind::HttpClientError},
  };
  std::size_t sent = 0;
  for (const auto& c : cases) {
    reply(c.status, c.body);
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto r = run_sync(spec_->get_instance(kUrn));
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error().kind(), c.kind) << c.name << ": " << r.error().to_string();
      EXPECT_EQ(requests(), ++sent) << c.name;  // each call asks again
      EXPECT_FALSE(fs::exists(spec_file())) << c.name;
    }
  }
  // Once a good reply arrives, the same URN caches normally, which shows the earlier failures left
  // no state behind.
  reply(200, spec_body());
  ASSERT_TRUE(run_sync(spec_->get_instance(kUrn)).has_value());
  EXPECT_TRUE(fs::exists(spec_file()));
}

TEST_F(SpecCacheTest, DamagedAndHandWrittenEntries) {
  // Not a CachedRaw: treated as missing, downloaded and rewritten.
  for (const char* damaged : {"", "{}", R"({"raw":"x"})", R"({"raw":"x","expire_at":-1})", R"({"raw":1,"expire_at":5})"}) {
    // Covers an empty file, a missing field, a negative expire_at and a raw that is not a string.
    write_file(spec_file(), damaged);
    reply(200, spec_body());
    ASSERT_TRUE(run_sync(spec_->get_instance(kUrn)).has_value()) << damaged;
    EXPECT_THAT(read_file(spec_file()), StartsWith(R"({"raw":)")) << damaged;
  }
  const auto before = requests();
  // A fresh entry whose text does not parse is an error on every call,
  // without a request, until it is stale.
  write_file(spec_file(), R"({"raw":"<html>","expire_at":1800000100})");
  // 1800000100 is kNow + 100, so this entry stays fresh while now_ is unchanged.
  for (int i = 0; i < 2; ++i) {
    auto r = run_sync(spec_->get_instance(kUrn));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), MIoTError::Kind::JsonParseError);
  }
  EXPECT_EQ(requests(), before);
  // load_cached_raw returns the entry without parsing raw. That is why the broken text above sits
  // in a fresh entry and fails only when get_instance parses it.
  auto loaded = run_sync(spec_->load_cached_raw(spec_file().string()));
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->raw, "<html>");
  EXPECT_EQ(loaded->expire_at, 1'800'000'100u);
  // For load_cached_raw a missing file is a StorageError, whereas get_instance treats a missing
  // file as a miss and downloads.
  auto missing = run_sync(spec_->load_cached_raw((data_ / "nothing").string()));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), MIoTError::Kind::StorageError);
}

TEST_F(SpecCacheTest, NoNetworkUsesOnlyAFreshEntry) {
  reply(200, spec_body());
  ASSERT_TRUE(run_sync(spec_->get_instance(kUrn)).has_value());
  // A second instance on an unused loopback port shares the data directory, so it can succeed only
  // from the entry the first instance wrote.
  auto offline = make_spec(qarno::testing::free_loopback_port());
  EXPECT_TRUE(run_sync(offline->get_instance(kUrn)).has_value());
  // Past expire_at the stale entry is not used as a fallback: the failed connection surfaces as
  // HttpError.
  now_ = kNow + 1'209'601;
  auto stale = run_sync(offline->get_instance(kUrn));
  ASSERT_FALSE(stale.has_value());
  EXPECT_EQ(stale.error().kind(), MIoTError::Kind::HttpError);
}

TEST_F(SpecCacheTest, ACacheThatCannotBeWrittenFailsTheCall) {
  fs::create_directories(data_ / "mijia");
  // A regular file sits where the spec directory belongs, so the write fails. The call then fails
  // with IoError even though the download itself succeeded.
  write_file(data_ / "mijia" / "spec", "a file where the directory should be");
  reply(200, spec_body());
  auto r = run_sync(spec_->get_instance(kUrn));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), MIoTError::Kind::IoError);
}

TEST_F(SpecCacheTest, CacheFileNamesAndQueryOfOddUrns) {
  struct Case {
    std::string urn;
    std::string file;
    std::string query;
  };
  // In the file name, every character outside letters, digits, '.' and '-' becomes '_'. That
  // covers '/', '\\', NUL and each of the three bytes of the multibyte character. The query
  // percent-encodes the same bytes instead.
  const Case cases[] = {
      {kUrn, kFileName, kUrn},
      {"urn_miot-spec-v2_device_light_0000A001_qarno-lamp1_1", kFileName,
       "urn_miot-spec-v2_device_light_0000A001_qarno-lamp1_1"},  // shares the file of ":" vs "_"
      {"../../etc/passwd", ".._.._etc_passwd.json", "..%2F..%2Fetc%2Fpasswd"},
      {"a\\b", "a_b.json", "a%5Cb"},
      {std::string("a\0b", 3), "a_b.json", "a%00b"},
      {"a&b=c#d e", "a_b_c_d_e.json", "a%26b%3Dc%23d%20e"},
      {"灯", "___.json", "%E7%81%AF"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(spec_cache_file_name(c.urn), c.file) << c.urn;
    // With a 500 reply nothing is cached, so only the request target is checked here.
    reply(500, "x");
    (void)run_sync(spec_->get_instance(c.urn));
    EXPECT_EQ(server_.requests().back().target, "/miot-spec-v2/instance?type=" + c.query) << c.urn;
  }
  // A URN that matches the cached file's name is served from it.
  reply(200, spec_body());
  ASSERT_TRUE(run_sync(spec_->get_instance(kUrn)).has_value());
  const auto before = requests();
  ASSERT_TRUE(run_sync(spec_->get_instance("urn_miot-spec-v2_device_light_0000A001_qarno-lamp1_1")).has_value());
  EXPECT_EQ(requests(), before);
  // Nothing was written outside the spec directory.
  std::size_t files = 0;
  // Only the kNow entry should exist: every odd URN failed, and the underscore form reused that
  // same file.
  for (const auto& e : fs::recursive_directory_iterator(data_.path())) files += e.is_regular_file() ? 1 : 0;
  EXPECT_EQ(files, 1u);
}

TEST_F(SpecCacheTest, ManufacturerTable) {
  // Captures log lines so the single error line for an unparseable table can be counted.
  LogCapture logs;
  reply(200, "not json");
  auto bad = run_sync(spec_->get_manufacturer());
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind(), MIoTError::Kind::ApiError);
  EXPECT_THAT(bad.error().text(), StartsWith("获取制造商信息失败: "));
  EXPECT_EQ(logs.count_prefix("获取制造商信息失败: Error(\""), 1u);
  // Valid JSON that is not an object is rejected with its own message.
  reply(200, "[1,2]");
  auto array = run_sync(spec_->get_manufacturer());
  ASSERT_FALSE(array.has_value());
  EXPECT_EQ(array.error().text(), "制造商数据格式异常");
  reply(503, R"({"busy":true})");
  EXPECT_EQ(run_sync(spec_->get_manufacturer()).error().kind(), MIoTError::Kind::HttpClientError);
  // None of the three failures created a cache entry.
  EXPECT_FALSE(fs::exists(manufacturer_file()));

  // A table sent in GBK reaches the hub as UTF-8.
  const std::string gbk_name = "\xd0\xa1\xc3\xd7";  // 小米
  reply(200, R"({"xiaomi":{"name":")" + gbk_name + R"("}})", "application/json; charset=GBK");
  auto table = run_sync(spec_->get_manufacturer());
  ASSERT_TRUE(table.has_value()) << table.error().to_string();
  EXPECT_EQ((*table)["xiaomi"]["name"], "小米");
  EXPECT_EQ(server_.requests().back().target, "/res-conf/xiaomi-home/manufacturer.json");
  // The cache keeps the converted UTF-8 text, with the same lifetime as a spec entry.
  EXPECT_EQ(read_file(manufacturer_file()), R"({"raw":"{\"xiaomi\":{\"name\":\"小米\"}}","expire_at":1801209600})");
  const auto before = requests();
  // The second call is answered from the fresh entry without a request.
  EXPECT_TRUE(run_sync(spec_->get_manufacturer()).has_value());
  EXPECT_EQ(requests(), before);
}

// Looks up device-level mapping rules directly from the store. The MiotSpec here is given no HTTP
// client, and the lookups succeed without one.
class MappingLookupTest : public ::testing::Test {
 protected:
  std::int64_t add(const std::string& method, const std::string& type, std::int32_t version, std::string context,
                   bool disabled = false) {
    // Every rule gets the same temp_id; only method, type, version, context and disabled vary
    // between the rules these tests add.
    auto r = repos_->mapping_rule.insert_new({.temp_id = 1, .rule_context = std::move(context), .memo = "",
                                              .mapping_method = method, .mapping_type = type, .version = version,
                                              .disabled = disabled});
    EXPECT_TRUE(r.has_value());
    return r ? r->rule_id : 0;
  }
  // Minimal TOML rule whose spec_type shows which stored rule the lookup chose.
  static std::string rule(const std::string& spec_type) {
    return "[device]\nspec_type = \"" + spec_type + "\"\ndevice_type = \"Lightbulb\"\n";
  }
  tl::expected<spec::DeviceMappingModel, MIoTError> lookup(const std::string& urn) {
    return run_sync(spec_->load_device_level_mapping_for_urn(urn));
  }

  TempDir data_;
  qarno::repository::db::DbConnection conn_ = testing::migrated_memory_store();
  db::MijiaRepository repos_ = db::make_mijia_repository(conn_);
  std::shared_ptr<MiotSpec> spec_ = MiotSpec::create(conn_, nullptr, cert::FileMiotStorage(data_.path().string()),
                                                     MiotSpec::Hosts{.spec_host = "unused", .manufacturer_host = "unused"});
};

TEST_F(MappingLookupTest, ModelRuleFirstThenDeviceRule) {
  add("device", "light", 1, rule("by-device"));
  add("model", "qarno-lamp1", 1, rule("by-model"));
  add("model", "qarno-lamp2", 5, rule("disabled"), true);
  // kUrn names model qarno-lamp1, so its model rule wins over the device rule for light.
  EXPECT_EQ(lookup(kUrn).value().device.spec_type, "by-model");
  // For qarno-lamp2 only a disabled model rule exists, so the lookup falls back to the device
  // rule.
  EXPECT_EQ(lookup("urn:miot-spec-v2:device:light:0000A001:qarno-lamp2:1").value().device.spec_type, "by-device");
  // A URN cut short after the device type, or one with an empty model field, also falls back to
  // the device rule.
  EXPECT_EQ(lookup("urn:miot-spec-v2:device:light:0000A001").value().device.spec_type, "by-device");
  EXPECT_EQ(lookup("urn:miot-spec-v2:device:light:0000A001::1").value().device.spec_type, "by-device");
  // With two enabled device rules for light, the one with the higher version wins.
  add("device", "light", 2, rule("newer"));
  EXPECT_EQ(lookup("urn:miot-spec-v2:device:light").value().device.spec_type, "newer");
}

TEST_F(MappingLookupTest, Errors) {
  // A URN with no device-type field is rejected as an invalid spec type.
  auto invalid = lookup("urn:miot-spec-v2:device");
  ASSERT_FALSE(invalid.has_value());
  EXPECT_EQ(invalid.error().to_string(), "通用异常 invalid spec type");
  auto none = lookup("urn:miot-spec-v2:device:fan:0000A005:qarno-fan1:1");
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().to_string(), "通用异常 设备类型:fan没有对应的映射规则");
  // A rule that is only present as disabled counts as no rule.
  add("device", "fan", 1, rule("only disabled"), true);
  EXPECT_EQ(lookup("urn:miot-spec-v2:device:fan:0000A005:qarno-fan1:1").error().to_string(),
            "通用异常 设备类型:fan没有对应的映射规则");
  // spec_type must be a string. The decode error names the offending key and the rule_id of the
  // enabled rule that failed.
  const auto id = add("device", "fan", 1, "[device]\nspec_type = 3\n");
  auto broken = lookup("urn:miot-spec-v2:device:fan:0000A005:qarno-fan1:1");
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().kind(), MIoTError::Kind::GeneralError);
  EXPECT_EQ(broken.error().to_string(),
            "通用异常 device-level mapping 解析错误 TOML parse error { message: \"invalid type: integer, expected a "
            "string for key `device.spec_type`\" } (rule_id=" + std::to_string(id) + ")");
}

}  // namespace
}  // namespace qarno::mijia::spec
