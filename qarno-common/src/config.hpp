#pragma once
// The process-wide configuration, read once at first use from three layered
// sources (lowest precedence first): environment variables APP__SECTION__KEY,
// the configuration file named by CFG_FILE (default "data/config.toml"), and
// application.toml in the same directory. Nothing changes it afterwards.
#include "qarno-common/src/config_value.hpp"

#include <tl/expected.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qarno::common::config {

struct Server {
  std::string listen;     // "host:port" of the management HTTP API
  std::string data_path;  // base directory of every data file
  std::optional<std::string> instance_id;
  std::string management_server_host;  // normalised; never empty
  std::optional<std::string> mapping_sync_token;

  friend bool operator==(const Server&, const Server&) = default;
};

struct Database {
  std::optional<std::string> url;  // absent: the store's file under data_path

  friend bool operator==(const Database&, const Database&) = default;
};

struct Hap {
  std::optional<std::string> host;  // address the HomeKit bridges bind and announce

  friend bool operator==(const Hap&, const Hap&) = default;
};

// The Mi Home side's outside services. Every host may carry ":port" (tests
// point them at local servers); a blank or absent key takes the vendor's
// public host.
struct Mijia {
  std::string cloud_api_host = "ha.api.io.mi.com";                 // MIoT cloud HTTP API
  std::string account_profile_host = "open.account.xiaomi.com";    // account profile endpoint
  std::string spec_host = "miot-spec.org";                         // MIoT specifications
  std::string manufacturer_host = "cdn.cnbj1.fds.api.mi-img.com";  // manufacturer table
  std::string mqtt_broker_host = "ha.mqtt.io.mi.com";              // after "<cloud_server>-"
  std::string oauth_authorize_host = "account.xiaomi.com";         // OAuth authorisation page
  // The OAuth client id in decimal (an unsigned 64-bit number). No default:
  // it belongs to whoever registered the application with the vendor;
  // without it onboarding refuses instead of calling the cloud.
  std::optional<std::string> oauth_client_id;
  std::string redirect_host = "qarno.local";  // host of the OAuth redirect URI (no port)
  // A PEM file of CA certificates trusted besides the system store.
  std::optional<std::string> extra_ca_file;
  // A PEM file of the CA bundle handed to local central gateway connections
  // in place of the embedded one.
  std::optional<std::string> mihome_ca_file;

  friend bool operator==(const Mijia&, const Mijia&) = default;
};

struct Configs {
  Server server;
  Database database;
  Hap hap;
  Mijia mijia;

  // Builds the configuration from the real environment and files; on failure
  // stops the process with "初始化配置失败: ..." or "配置文件解析失败: ...".
  static Configs init();

  friend bool operator==(const Configs&, const Configs&) = default;
};

// The process-wide configuration. The first call runs `Configs::init`;
// concurrent first callers wait for that one build and every caller sees the
// same object for the rest of the process.
const Configs& cfg();

class ConfigError {
 public:
  enum class Kind {
    Source,  // a source could not be parsed: "初始化配置失败"
    Shape,   // the merged tree does not fit `Configs`: "配置文件解析失败"
  };

  ConfigError(Kind kind, std::string description) : kind_(kind), description_(std::move(description)) {}

  Kind kind() const { return kind_; }
  // Names the offending source, key or variable, e.g. "missing field `listen`".
  const std::string& description() const { return description_; }
  // The stop message: the kind's fixed text, ": ", the description.
  std::string to_string() const;

  friend bool operator==(const ConfigError&, const ConfigError&) = default;

 private:
  Kind kind_;
  std::string description_;
};

using Environment = std::vector<std::pair<std::string, std::string>>;

// The built-in management server base URL.
std::string default_management_server_host();

// The URL of an endpoint of the management server: `base` trimmed of
// White_Space, every trailing "/" removed, then `path` (which starts with "/").
std::string management_endpoint(std::string_view base, std::string_view path);

// `management_server_host` from its configuration value (nullptr when the key
// is absent): any scalar in its text form with white space trimmed from both
// ends; the default when absent, null or blank; an error for a table or list.
tl::expected<std::string, ConfigError> deserialize_management_server_host(const ConfigValue* value);

// The [mijia] section from its configuration value (nullptr when absent).
tl::expected<Mijia, ConfigError> deserialize_mijia(const ConfigValue* section);

// The configuration file path: $CFG_FILE, or "data/config.toml" when it is
// unset or not valid UTF-8.
std::filesystem::path config_file_path();

// The process environment as name/value pairs.
Environment process_environment();

// The environment source: every variable whose name starts with "APP__" (any
// case), lower-cased, the prefix removed, each further "__" one level down.
// Values are typed: true/false in any case, then a signed 64-bit integer, then
// a float, else text; each keeps its text as given. Fails when such a
// variable's name or value is not valid UTF-8.
tl::expected<ConfigValue, ConfigError> environment_source(const Environment& env);

// Reads one configuration file source: the file at `path` in the format its
// extension names; a path without a known extension is tried with each known
// extension appended (the first existing file wins). A missing or unreadable
// file contributes an empty table; a file that does not parse is an error.
tl::expected<ConfigValue, ConfigError> file_source(const std::filesystem::path& path);

// The environment, the configuration file and the application.toml beside it,
// merged key by key in that order of rising precedence.
tl::expected<ConfigValue, ConfigError> load_merged(const Environment& env, const std::filesystem::path& config_file);

// Converts a merged tree: required keys, defaults, normalisation; unknown keys
// are ignored.
tl::expected<Configs, ConfigError> configs_from_tree(const ConfigValue& root);

// The whole build without touching the process: `load_merged` then
// `configs_from_tree`.
tl::expected<Configs, ConfigError> load_configs(const Environment& env, const std::filesystem::path& config_file);

}  // namespace qarno::common::config
