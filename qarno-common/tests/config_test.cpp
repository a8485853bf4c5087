/*
 * Tests for configuration loading. `load_configs` merges three sources into one `Configs`: an
 * environment map filtered by the `APP__` prefix, a configuration file parsed by its extension,
 * and an `application.toml` beside it, with each later source overriding the earlier one key by
 * key. The tests cover layer precedence, how environment text is typed, shape and source errors
 * with their message prefixes, finding the file by extension, validation of the mijia section, and
 * trimming of the management host. The process-wide entry points (`config_file_path`,
 * `Configs::init`, `cfg`) run inside death tests, so each gets a fresh child process and cannot
 * leak its state into other tests.
 */
#include "qarno-common/src/application_toml.hpp"
#include "qarno-common/src/config.hpp"
#include "qarno-common/tests/test_support.hpp"
#include "tests/support/temp_dir.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <thread>

namespace qarno::common::config {
namespace {

using qarno::common::testing::ScopedEnv;
using qarno::testing::read_file;
using qarno::testing::TempDir;
using qarno::testing::write_file;
using ::testing::HasSubstr;

// The value expected from `default_management_server_host()`. `Expect` defaults to it, so a case
// that never sets the host also checks that the fallback applies.
const std::string kDefaultHost = "https://management.qarno.example.com";

// Every key of `Configs` in one comparable record.
struct Expect {
  // With these defaults, a case names only the keys it sets through designated initializers. Every
  // other key is expected to be an empty string or `nullopt`.
  std::string listen = {};
  std::string data_path = {};
  std::optional<std::string> instance_id = std::nullopt;
  std::string management_server_host = kDefaultHost;
  std::optional<std::string> mapping_sync_token = std::nullopt;
  std::optional<std::string> database_url = std::nullopt;
  std::optional<std::string> hap_host = std::nullopt;
};

// The braced list fills `c.server` by position, so it depends on the member order of the server
// type. The mijia section stays default-constructed, so any case compared with this must leave
// mijia unset.
Configs make(const Expect& e) {
  Configs c;
  c.server = {e.listen, e.data_path, e.instance_id, e.management_server_host, e.mapping_sync_token};
  c.database.url = e.database_url;
  c.hap.host = e.hap_host;
  return c;
}

// Renders the keys of `Expect` as one line. It is compared before `operator==` so that a mismatch
// prints both sides readably; mijia is left out, so a mijia difference shows only in the `==`
// check.
std::string show(const Configs& c) {
  auto opt = [](const std::optional<std::string>& v) { return v ? "\"" + *v + "\"" : std::string("none"); };
  return "listen=\"" + c.server.listen + "\" data_path=\"" + c.server.data_path + "\" instance_id=" +
         opt(c.server.instance_id) + " host=\"" + c.server.management_server_host +
         "\" token=" + opt(c.server.mapping_sync_token) + " url=" + opt(c.database.url) + " hap=" + opt(c.hap.host);
}

// `env` is passed straight to `load_configs`, so these cases never touch the real process
// environment.
struct LayerCase {
  const char* name;
  Environment env;
  const char* config_toml;  // nullptr: no configuration file
  const char* app_toml;     // nullptr: no application.toml
  Expect expect;
};

// Precedence runs environment, then file, then application.toml. In the third case `instance_id`
// comes from all three sources and `from-app` wins, while `listen` comes from the file (`file:2`)
// because application.toml does not set it. `PATH` and other names without the prefix are ignored.
TEST(LoadConfigs, LayersOverrideKeyByKey) {
  const LayerCase cases[] = {
      {"environment alone",
       {{"APP__SERVER__LISTEN", "0.0.0.0:80"}, {"APP__SERVER__DATA_PATH", "/var/q"}, {"PATH", "/bin"}},
       nullptr,
       nullptr,
       {.listen = "0.0.0.0:80", .data_path = "/var/q"}},
      {"file replaces only the keys it sets",
       {{"APP__SERVER__LISTEN", "env:1"}, {"APP__SERVER__DATA_PATH", "/env"}, {"APP__SERVER__MAPPING_SYNC_TOKEN", "tok"}},
       "[server]\nlisten = \"file:2\"\n",
       nullptr,
       {.listen = "file:2", .data_path = "/env", .mapping_sync_token = "tok"}},
      {"application.toml beats file and environment",
       {{"APP__SERVER__INSTANCE_ID", "from-env"}, {"APP__SERVER__LISTEN", "env:1"}},
       "[server]\nlisten = \"file:2\"\ndata_path = \"/f\"\ninstance_id = \"from-file\"\n",
       "[server]\ninstance_id = \"from-app\"\n",
       {.listen = "file:2", .data_path = "/f", .instance_id = "from-app"}},
      {"application.toml may set any key",
       {},
       "[server]\nlisten = \"file:2\"\ndata_path = \"/f\"\n[hap]\nhost = \"10.0.0.1\"\n",
       "[server]\nlisten = \"app:3\"\n[database]\nurl = \"sqlite:///x.db\"\n",
       {.listen = "app:3", .data_path = "/f", .database_url = "sqlite:///x.db", .hap_host = "10.0.0.1"}},
      {"environment instance_id survives when the files lack it",
       {{"APP__SERVER__INSTANCE_ID", "from-env"}},
       "[server]\nlisten = \"a:1\"\ndata_path = \"/f\"\n",
       "[other]\nx = 1\n",
       {.listen = "a:1", .data_path = "/f", .instance_id = "from-env"}},
      {"prefix and keys in any case; other names ignored",
       {{"app__Server__Listen", "l:1"},
        {"App__SERVER__DATA_PATH", "/d"},
        {"APP__HAP__HOST", "h"},
        {"APP__DATABASE__URL", "u"},
        {"APPX__SERVER__LISTEN", "no"},
        {"XAPP__SERVER__LISTEN", "no"},
        {"APP_SERVER__LISTEN", "no"},
        {"APP__SERVER__UNKNOWN_KEY", "ignored"},
        {"APP__UNKNOWN__KEY", "ignored"}},
       nullptr,
       nullptr,
       {.listen = "l:1", .data_path = "/d", .database_url = "u", .hap_host = "h"}},
      {"typed environment values read as the text given",
       {{"APP__SERVER__LISTEN", "8080"},
        {"APP__SERVER__DATA_PATH", "TRUE"},
        {"APP__SERVER__INSTANCE_ID", "1.50"},
        {"APP__SERVER__MAPPING_SYNC_TOKEN", "00123456789012345678901234567890"}},
       nullptr,
       nullptr,
       {.listen = "8080",
        .data_path = "TRUE",
        .instance_id = "1.50",
        .mapping_sync_token = "00123456789012345678901234567890"}},
      {"an empty value sets the key",
       {{"APP__SERVER__LISTEN", ""}, {"APP__SERVER__DATA_PATH", "/d"}, {"APP__SERVER__INSTANCE_ID", ""}},
       nullptr,
       nullptr,
       {.listen = "", .data_path = "/d", .instance_id = ""}},
      {"file scalars of other types read as text",
       {},
       "[server]\nlisten = 8080\ndata_path = true\ninstance_id = 1.0\nmapping_sync_token = 1979-05-27T07:32:00Z\n",
       nullptr,
       {.listen = "8080", .data_path = "true", .instance_id = "1.0", .mapping_sync_token = "1979-05-27T07:32:00Z"}},
  };
  // In the case "prefix and keys in any case", the prefix and the key names match regardless of
  // case, but the separator must be exactly `APP__`. That is why `APPX__`, `XAPP__` and
  // `APP_SERVER__` contribute nothing, and unknown keys are dropped without error.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh directory for each case keeps one case's files from being found by the next.
    TempDir dir;
    // The configuration file sits in a `conf` subdirectory, which shows that application.toml is
    // looked up beside the configuration file and not in the working directory.
    const auto cfg_path = dir / "conf" / "config.toml";
    std::filesystem::create_directories(cfg_path.parent_path());
    if (c.config_toml) write_file(cfg_path, c.config_toml);
    if (c.app_toml) write_file(dir / "conf" / "application.toml", c.app_toml);
    // When `config_toml` is null, the path points at a file that does not exist. Loading still
    // succeeds if the environment supplies the required keys.
    auto r = load_configs(c.env, cfg_path);
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    EXPECT_EQ(show(*r), show(make(c.expect)));
    EXPECT_EQ(*r, make(c.expect));
  }
}

struct TypingCase {
  const char* value;
  ConfigValue::Kind kind;
};

// Environment values get a kind but keep their text. Booleans match in any case. Signed decimal
// integers may have leading zeros. `9223372036854775808`, one past the int64 maximum, becomes a
// float. Floats include `inf` and `NaN` spellings. Hex, underscores, surrounding spaces and `yes`
// stay strings.
TEST(EnvironmentSource, TypesValues) {
  using K = ConfigValue::Kind;
  const TypingCase cases[] = {
      {"true", K::Boolean},        {"FALSE", K::Boolean},      {"tRuE", K::Boolean},
      {"42", K::Integer},          {"-7", K::Integer},         {"+5", K::Integer},
      {"007", K::Integer},         {"9223372036854775807", K::Integer},
      {"9223372036854775808", K::Float},                       {"1.5", K::Float},
      {"1e3", K::Float},           {".5", K::Float},           {"5.", K::Float},
      {"-2.5E-3", K::Float},       {"inf", K::Float},          {"-Infinity", K::Float},
      {"NaN", K::Float},           {"", K::String},            {"abc", K::String},
      {"0x10", K::String},         {"1_000", K::String},       {" 42", K::String},
      {"42 ", K::String},          {"1e", K::String},          {".", K::String},
      {"yes", K::String},          {"127.0.0.1:8080", K::String}, {"infinit", K::String},
  };
  for (const auto& c : cases) {
    // Section and key names are lowercased, so `APP__S__K` is found under `s` then `k`.
    auto tree = environment_source({{"APP__S__K", c.value}});
    ASSERT_TRUE(tree.has_value());
    const ConfigValue* v = tree->find("s")->find("k");
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->kind(), c.kind) << '"' << c.value << '"';
    // The original text is kept whatever the kind, which is why the loader later reads `TRUE` and
    // `1.50` back unchanged.
    EXPECT_EQ(v->text(), c.value);
  }
  // Typed accessors work on the parsed value, for example `2.5e1` as a float gives 25.0.
  auto tree = environment_source({{"APP__S__I", "-12"}, {"APP__S__B", "False"}, {"APP__S__F", "2.5e1"}});
  EXPECT_EQ(tree->find("s")->find("i")->as_integer(), -12);
  EXPECT_FALSE(tree->find("s")->find("b")->as_bool());
  EXPECT_EQ(tree->find("s")->find("f")->as_float(), 25.0);
}

// `APP__SERVER` wants `server` to be a scalar, while `APP__SERVER__LISTEN` wants it to be a table.
// In both input orders the table wins and the scalar is dropped, so the result does not depend on
// map order.
TEST(EnvironmentSource, SectionAndKeyConflictsDoNotDependOnOrder) {
  const Environment a = {{"APP__SERVER", "x"}, {"APP__SERVER__LISTEN", "l"}};
  const Environment b = {{"APP__SERVER__LISTEN", "l"}, {"APP__SERVER", "x"}};
  auto ta = environment_source(a), tb = environment_source(b);
  ASSERT_TRUE(ta && tb);
  ASSERT_TRUE(ta->find("server")->is_table());
  EXPECT_EQ(ta->find("server")->find("listen")->text(), "l");
  EXPECT_EQ(tb->find("server")->find("listen")->text(), "l");
}

// Invalid UTF-8 is ignored in names or values outside the prefix. Under the prefix, either a bad
// value (`\xc3\x28`, a lead byte followed by a non-continuation byte) or a bad name fails as a
// Source error that names the variable.
TEST(EnvironmentSource, InvalidUnicodeOnlyMattersUnderThePrefix) {
  EXPECT_TRUE(environment_source({{"OTHER", "\xff"}, {"\xff", "x"}}).has_value());
  for (const Environment& env : {Environment{{"APP__SERVER__LISTEN", "\xc3\x28"}},
                                 Environment{{"APP__SERVER__\xff", "x"}}}) {
    auto r = environment_source(env);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), ConfigError::Kind::Source);
    EXPECT_THAT(r.error().to_string(), ::testing::StartsWith("初始化配置失败: environment variable `APP__SERVER__"));
  }
}

struct ShapeCase {
  Environment env;
  const char* config_toml;
  const char* description;
};

// Shape errors carry the Shape kind and the shape-error prefix. The description names the dotted
// key path and the found type. `APP__SERVER=8080` is typed as an integer from the environment, so
// its message says integer rather than string.
TEST(LoadConfigs, ShapeErrorsNameTheKey) {
  const ShapeCase cases[] = {
      {{}, nullptr, "missing field `server`"},
      {{}, "[database]\nurl = \"u\"\n", "missing field `server`"},
      {{}, "[server]\nlisten = \"a:1\"\n", "missing field `data_path`"},
      {{}, "[server]\ndata_path = \"/d\"\n", "missing field `listen`"},
      {{}, "[server]\nlisten = [1]\ndata_path = \"/d\"\n",
       "invalid type: array, expected a string for key `server.listen`"},
      {{}, "[server]\ndata_path = \"/d\"\n[server.listen]\nhost = \"h\"\n",
       "invalid type: table, expected a string for key `server.listen`"},
      {{}, "server = \"x\"\n", "invalid type: string, expected a table for key `server`"},
      {{{"APP__SERVER", "8080"}}, nullptr, "invalid type: integer, expected a table for key `server`"},
      {{}, "database = 5\n[server]\nlisten = \"a:1\"\ndata_path = \"/d\"\n",
       "invalid type: integer, expected a table for key `database`"},
      {{}, "[server]\nlisten = \"a:1\"\ndata_path = \"/d\"\n[hap]\nhost = { a = 1 }\n",
       "invalid type: table, expected a string for key `hap.host`"},
      {{}, "[server]\nlisten = \"a:1\"\ndata_path = \"/d\"\nmanagement_server_host = []\n",
       "invalid type: array, expected a string for key `server.management_server_host`"},
      {{}, "[server]\nlisten = \"a:1\"\ndata_path = \"/d\"\nmapping_sync_token = [\"secret\"]\n",
       "invalid type: array, expected a string for key `server.mapping_sync_token`"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const auto cfg_path = dir / "config.toml";
    if (c.config_toml) write_file(cfg_path, c.config_toml);
    auto r = load_configs(c.env, cfg_path);
    ASSERT_FALSE(r.has_value()) << c.description;
    EXPECT_EQ(r.error().kind(), ConfigError::Kind::Shape);
    EXPECT_EQ(r.error().to_string(), std::string("配置文件解析失败: ") + c.description);
  }
}

TEST(LoadConfigs, MijiaSectionDefaultsAndOverrides) {
  TempDir dir;
  const auto cfg_path = dir / "config.toml";
  write_file(cfg_path, "[server]\nlisten = \"a:1\"\ndata_path = \"/d\"\n");
  auto defaults = load_configs({}, cfg_path);
  ASSERT_TRUE(defaults.has_value());
  // Leaving out `[mijia]` gives exactly the default-constructed `Mijia`; the optional fields stay
  // unset.
  EXPECT_EQ(defaults->mijia, Mijia{});
  EXPECT_EQ(defaults->mijia.cloud_api_host, "ha.api.io.mi.com");
  EXPECT_FALSE(defaults->mijia.oauth_client_id.has_value());
  EXPECT_FALSE(defaults->mijia.extra_ca_file.has_value());

  write_file(cfg_path,
             "[server]\nlisten = \"a:1\"\ndata_path = \"/d\"\n[mijia]\ncloud_api_host = \"127.0.0.1:8443\"\n"
             "account_profile_host = \"[::1]:9\"\nspec_host = \"  \"\nmqtt_broker_host = \"broker.test\"\n"
             "redirect_host = \"hub.local\"\nextra_ca_file = \"/etc/ca.pem\"\n"
             "mihome_ca_file = \"/etc/mihome_ca.pem\"\n");
  // The client id's 19 digits exceed a TOML integer; the environment keeps
  // the text it was given.
  auto set = load_configs({{"APP__MIJIA__OAUTH_CLIENT_ID", "18446744073709551615"}}, cfg_path);
  ASSERT_TRUE(set.has_value()) << set.error().to_string();
  // `spec_host` is left at its default although the file set it to spaces, so a blank value counts
  // as unset.
  Mijia expect;
  expect.cloud_api_host = "127.0.0.1:8443";
  expect.account_profile_host = "[::1]:9";
  expect.mqtt_broker_host = "broker.test";
  expect.redirect_host = "hub.local";
  expect.oauth_client_id = "18446744073709551615";
  expect.extra_ca_file = "/etc/ca.pem";
  expect.mihome_ca_file = "/etc/mihome_ca.pem";
  EXPECT_EQ(set->mijia, expect);
}

// Host values that could change the shape of a built URL are refused. Path or query characters,
// `@` userinfo, port 0 and port 65536 all fail; `redirect_host` takes no port at all.
// `18446744073709551616` is 2^64, one past the unsigned 64-bit maximum, and `-5` fails even as a
// TOML integer.
TEST(LoadConfigs, MijiaSectionRefusesHostsThatWouldBendTheUrl) {
  const std::pair<const char*, const char*> cases[] = {
      {"cloud_api_host = \"evil.test/x?\"", "invalid value for key `mijia.cloud_api_host`: expected a host name with an optional port"},
      {"cloud_api_host = \"a@b\"", "invalid value for key `mijia.cloud_api_host`: expected a host name with an optional port"},
      {"spec_host = \"h:0\"", "invalid value for key `mijia.spec_host`: expected a host name with an optional port"},
      {"spec_host = \"h:65536\"", "invalid value for key `mijia.spec_host`: expected a host name with an optional port"},
      {"redirect_host = \"h:8123\"", "invalid value for key `mijia.redirect_host`: expected a host name"},
      {"oauth_client_id = \"12a\"", "invalid value for key `mijia.oauth_client_id`: expected an unsigned 64-bit decimal number"},
      {"oauth_client_id = \"18446744073709551616\"", "invalid value for key `mijia.oauth_client_id`: expected an unsigned 64-bit decimal number"},
      {"oauth_client_id = -5", "invalid value for key `mijia.oauth_client_id`: expected an unsigned 64-bit decimal number"},
      {"extra_ca_file = [1]", "invalid type: array, expected a string for key `mijia.extra_ca_file`"},
      {"mihome_ca_file = {a = 1}", "invalid type: table, expected a string for key `mijia.mihome_ca_file`"},
  };
  for (const auto& [line, description] : cases) {
    TempDir dir;
    const auto cfg_path = dir / "config.toml";
    write_file(cfg_path, std::string("[server]\nlisten = \"a:1\"\ndata_path = \"/d\"\n[mijia]\n") + line + "\n");
    auto r = load_configs({}, cfg_path);
    ASSERT_FALSE(r.has_value()) << line;
    EXPECT_EQ(r.error().to_string(), std::string("配置文件解析失败: ") + description) << line;
  }
}

struct FormatCase {
  const char* file_name;
  const char* text;
};

// Each extension picks its own parser, and every file must give the same `Configs`. Unknown keys
// such as `extra` are ignored; unquoted INI and YAML scalars like `h:1` read as strings.
TEST(LoadConfigs, ReadsEveryFormatByExtension) {
  const FormatCase cases[] = {
      {"c.toml", "[server]\nlisten = \"h:1\"\ndata_path = \"/d\"\nextra = [1]\n[hap]\nhost = \"x\"\n"},
      {"c.json", R"({"server": {"listen": "h:1", "data_path": "/d", "extra": {"a": null}}, "hap": {"host": "x"}})"},
      {"c.yaml", "server:\n  listen: h:1\n  data_path: /d\nhap:\n  host: x\n"},
      {"c.yml", "server: {listen: 'h:1', data_path: \"/d\"}\nhap:\n  host: x\n"},
      {"c.ini", "; comment\n[server]\nlisten = h:1\ndata_path: \"/d\"\n\n[hap]\nhost=x\n"},
      {"c.json5", "// comment\n{server: {listen: 'h:1', data_path: \"/d\",}, hap: {host: 'x'},}\n"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    write_file(dir / c.file_name, c.text);
    auto r = load_configs({}, dir / c.file_name);
    ASSERT_TRUE(r.has_value()) << c.file_name << ": " << r.error().to_string();
    EXPECT_EQ(*r, make({.listen = "h:1", .data_path = "/d", .hap_host = "x"})) << c.file_name;
  }
}

// With no extension, candidates are tried in a fixed order. `.json` comes before `.yaml`, so once
// `cfg.json` exists it is read instead.
TEST(LoadConfigs, PathWithoutKnownExtensionTriesEachInOrder) {
  TempDir dir;
  // No extension: the first existing of .toml, .json, .yaml, ... is read.
  write_file(dir / "cfg.yaml", "server: {listen: from-yaml, data_path: /d}\n");
  auto r = load_configs({}, dir / "cfg");
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(r->server.listen, "from-yaml");
  write_file(dir / "cfg.json", R"({"server": {"listen": "from-json", "data_path": "/d"}})");
  EXPECT_EQ(load_configs({}, dir / "cfg")->server.listen, "from-json");

  // An unknown extension: the file itself is skipped, appended names are tried.
  write_file(dir / "cfg.conf", "[server]\nlisten = \"from-conf\"\ndata_path = \"/d\"\n");
  // `cfg.conf` is not read as a file of its own. With no appended candidate present, no file
  // contributes, and the failure is the missing `server` section.
  auto skipped = load_configs({}, dir / "cfg.conf");
  ASSERT_FALSE(skipped.has_value());
  EXPECT_EQ(skipped.error().description(), "missing field `server`");
  // Appending `.ini` to the full name, including `.conf`, finds this file.
  write_file(dir / "cfg.conf.ini", "[server]\nlisten = from-ini\ndata_path = /d\n");
  EXPECT_EQ(load_configs({}, dir / "cfg.conf")->server.listen, "from-ini");
}

// A directory where a file is expected, or a path whose parent does not exist, is treated as
// absent, leaving only the environment.
TEST(LoadConfigs, MissingOrUnreadableSourcesContributeNothing) {
  TempDir dir;
  const Environment env = {{"APP__SERVER__LISTEN", "l:1"}, {"APP__SERVER__DATA_PATH", "/d"}};
  // The configuration "file" is a directory and application.toml too.
  std::filesystem::create_directories(dir / "config.toml");
  std::filesystem::create_directories(dir / "application.toml");
  auto r = load_configs(env, dir / "config.toml");
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(r->server.listen, "l:1");
  EXPECT_EQ(load_configs(env, dir / "nowhere" / "config.toml")->server.listen, "l:1");
}

struct BrokenCase {
  const char* file_name;
  const char* text;
};

// A source that fails to parse is a Source error, and its message starts with that file's path.
// Duplicate TOML keys, a JSON root array and an INI line with no separator all count as parse
// failures.
TEST(LoadConfigs, UnparsableSourceIsASourceError) {
  const BrokenCase cases[] = {
      {"config.toml", "[server]\nlisten = \n"},
      {"config.toml", "[server]\nlisten = \"a\"\nlisten = \"b\"\n"},
      {"config.json", "{\"server\": {\"listen\": \"a\",}}"},
      {"config.json", "[1, 2]"},
      {"config.yaml", "server: [\n"},
      {"config.ini", "[server\nlisten = a\n"},
      {"config.ini", "[server]\njust a line\n"},
      {"config.json5", "{server: {listen: 'a'}"},
      {"application.toml", "[server\n"},  // the third source is checked too
  };
  for (const auto& c : cases) {
    TempDir dir;
    write_file(dir / c.file_name, c.text);
    // For the application.toml case, the path given is a `config.toml` that does not exist. The
    // only parse failure then comes from application.toml, whose path the message must name.
    auto r = load_configs({}, dir / (std::string_view(c.file_name) == "application.toml" ? "config.toml" : c.file_name));
    ASSERT_FALSE(r.has_value()) << c.file_name << ": " << c.text;
    EXPECT_EQ(r.error().kind(), ConfigError::Kind::Source) << r.error().to_string();
    EXPECT_THAT(r.error().to_string(), ::testing::StartsWith("初始化配置失败: " + (dir / c.file_name).string() + ": "));
  }
}

// The host is trimmed of ASCII white space and also of U+3000 and U+00A0; spaces inside are kept.
// Empty, all-space, null-pointer and Nil values all fall back to the default. A scalar of another
// kind yields its text, and an array is refused.
TEST(ManagementServerHost, TrimsAndFallsBackToTheDefault) {
  EXPECT_EQ(default_management_server_host(), kDefaultHost);
  EXPECT_THAT(kDefaultHost, ::testing::StartsWith("https://"));
  const ConfigValue nil;
  const struct {
    ConfigValue value;
    const char* expect;
  } cases[] = {
      {ConfigValue::string(""), kDefaultHost.c_str()},
      {ConfigValue::string("   "), kDefaultHost.c_str()},
      {ConfigValue::string("\t\r\n "), kDefaultHost.c_str()},
      {ConfigValue::string("\u3000\u00a0"), kDefaultHost.c_str()},  // full-width and no-break spaces
      {ConfigValue::string("  https://m.example.org/  "), "https://m.example.org/"},
      {ConfigValue::string("\u3000https://m.example.org\u3000"), "https://m.example.org"},
      {ConfigValue::string("https://a b"), "https://a b"},
      {ConfigValue::integer(123, "123"), "123"},
  };
  EXPECT_EQ(deserialize_management_server_host(nullptr), kDefaultHost);
  EXPECT_EQ(deserialize_management_server_host(&nil), kDefaultHost);
  for (const auto& c : cases) {
    auto r = deserialize_management_server_host(&c.value);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, c.expect) << '"' << c.value.text() << '"';
  }
  const auto list = ConfigValue::array({ConfigValue::string("https://x")});
  EXPECT_FALSE(deserialize_management_server_host(&list).has_value());

  // Through the loader: an environment value of spaces, a file value with spaces.
  TempDir dir;
  const Environment env = {{"APP__SERVER__LISTEN", "l:1"}, {"APP__SERVER__DATA_PATH", "/d"},
                           {"APP__SERVER__MANAGEMENT_SERVER_HOST", "   "}};
  // `c.toml` does not exist yet, so the environment's all-space host is the only source and falls
  // back to the default.
  EXPECT_EQ(load_configs(env, dir / "c.toml")->server.management_server_host, kDefaultHost);
  write_file(dir / "c.toml", "[server]\nmanagement_server_host = \" https://m.example.org/ \"\n");
  // The file's host now overrides the environment's and is trimmed to the URL alone.
  EXPECT_EQ(load_configs(env, dir / "c.toml")->server.management_server_host, "https://m.example.org/");
}

// ---- the process-wide entry points -----------------------------------------

// Removes every APP__ variable the test runner may have inherited.
void scrub_app_environment() {
  // `| 0x20` folds the ASCII letters `A`, `P` to lowercase, so `app`, `APP` and mixed forms all
  // match, but only when `__` follows directly.
  for (const auto& [name, value] : process_environment())
    if (name.size() >= 5 && (name[0] | 0x20) == 'a' && (name[1] | 0x20) == 'p' && (name[2] | 0x20) == 'p' &&
        name.compare(3, 2, "__") == 0)
      ::unsetenv(name.c_str());
}

// An unset `CFG_FILE`, or one that is not valid UTF-8, gives the default `data/config.toml`. The
// application.toml path is always the sibling in the same directory.
TEST(ConfigFilePath, ComesFromCfgFile) {
  {
    ScopedEnv unset("CFG_FILE", std::nullopt);
    EXPECT_EQ(config_file_path(), "data/config.toml");
    EXPECT_EQ(application_toml::sibling_application_toml_path(), "data/application.toml");
  }
  {
    ScopedEnv bad("CFG_FILE", std::string("/etc/\xff/c.toml"));
    EXPECT_EQ(config_file_path(), "data/config.toml");
  }
  {
    ScopedEnv set("CFG_FILE", std::string("/srv/q/settings.yaml"));
    EXPECT_EQ(config_file_path(), "/srv/q/settings.yaml");
    EXPECT_EQ(application_toml::sibling_application_toml_path(), "/srv/q/application.toml");
  }
}

// The scrub runs inside the child, so the parent's environment is untouched. The file does not
// exist, so loading fails on the missing `server` section; the message goes to stderr with a
// newline, and the exit code is 1.
TEST(ConfigsInitDeathTest, StopsWhenTheServerSectionIsMissing) {
  TempDir dir;
  ScopedEnv cfg("CFG_FILE", (dir / "config.toml").string());
  EXPECT_EXIT(
      {
        scrub_app_environment();
        Configs::init();
      },
      ::testing::ExitedWithCode(1), ::testing::StrEq("配置文件解析失败: missing field `server`\n"));
}

// A truncated JSON file makes `Configs::init` exit with the source-error prefix followed by the
// file path.
TEST(ConfigsInitDeathTest, StopsWhenASourceDoesNotParse) {
  TempDir dir;
  write_file(dir / "config.json", "{\"server\": ");
  ScopedEnv cfg("CFG_FILE", (dir / "config.json").string());
  EXPECT_EXIT(
      {
        scrub_app_environment();
        Configs::init();
      },
      ::testing::ExitedWithCode(1), ::testing::StartsWith("初始化配置失败: " + (dir / "config.json").string() + ": "));
}

// Eight threads race on the first call to `cfg()`. One distinct address in `seen` means it was
// built once, and exit codes 3 and 4 tell setup failure apart from a second build. The expected
// line shows the file's `/d` beating the environment's `/from-env`, `hap-host` read before the
// later change, and a 36-character instance id.
TEST(ConfigsInitDeathTest, CfgIsBuiltOnceForConcurrentReaders) {
  TempDir dir;
  write_file(dir / "config.toml", "[server]\nlisten = \"127.0.0.1:8080\"\ndata_path = \"/d\"\n");
  ScopedEnv cfg_file("CFG_FILE", (dir / "config.toml").string());
  // Runs in a child process, where `cfg()` has not been built yet.
  EXPECT_EXIT(
      {
        scrub_app_environment();
        ::setenv("APP__SERVER__DATA_PATH", "/from-env", 1);
        ::setenv("APP__HAP__HOST", "hap-host", 1);
        auto ensured = application_toml::ensure_application_toml();
        if (!ensured) std::_Exit(3);
        std::vector<const Configs*> seen(8);
        std::vector<std::jthread> threads;
        for (auto& slot : seen) threads.emplace_back([&slot] { slot = &cfg(); });
        for (auto& t : threads) t.join();
        if (std::set<const Configs*>(seen.begin(), seen.end()).size() != 1) std::_Exit(4);
        // Changing a source afterwards changes nothing.
        ::setenv("APP__HAP__HOST", "changed", 1);
        const auto& c = cfg();
        std::fprintf(stderr, "%s|%s|%s|%zu|%s", c.server.listen.c_str(), c.server.data_path.c_str(),
                     c.hap.host.value_or("-").c_str(), c.server.instance_id.value_or("").size(),
                     &c == seen[0] ? "same" : "other");
        std::fflush(stderr);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), ::testing::StrEq("127.0.0.1:8080|/d|hap-host|36|same"));
}

// `ensure_application_toml` writes application.toml beside `CFG_FILE`, and that file holds an
// `instance_id` line. `load_configs` then takes the 36-character id from it, while the host keeps
// its default.
TEST(LoadConfigs, InstanceIdComesFromTheApplicationTomlCreatedAtStart) {
  TempDir dir;
  const auto cfg_path = dir / "etc" / "config.toml";
  write_file(cfg_path, "[server]\nlisten = \"a:1\"\ndata_path = \"/d\"\n");
  ScopedEnv cfg_file("CFG_FILE", cfg_path.string());
  ASSERT_TRUE(application_toml::ensure_application_toml().has_value());
  const std::string app = read_file(dir / "etc" / "application.toml");
  auto r = load_configs({}, cfg_path);
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  ASSERT_TRUE(r->server.instance_id.has_value());
  EXPECT_EQ(r->server.instance_id->size(), 36u);
  EXPECT_NE(app.find("instance_id = \"" + *r->server.instance_id + "\"\n"), std::string::npos) << app;
  EXPECT_EQ(r->server.management_server_host, kDefaultHost);
}

}  // namespace
}  // namespace qarno::common::config
