/*
 * Builds the process configuration from three sources: environment variables with the APP__ prefix
 * become a nested table with typed leaves, the configuration file is read in the format its
 * extension names (or found by trying each known extension), and application.toml beside it is
 * read as TOML. load_merged merges them with rising precedence, and configs_from_tree walks the
 * merged tree section by section, requiring server.listen and server.data_path, filling defaults
 * and validating the mijia hosts and client id. Every step returns its first error at once.
 * Configs::init runs the whole build on the real environment and hands any error's text to
 * stop_process, and cfg() keeps the result in a function-local static.
 */
#include "qarno-common/src/config.hpp"

#include "qarno-common/src/application_toml.hpp"
#include "qarno-common/src/config_formats.hpp"
#include "qarno-common/src/process.hpp"
#include "qarno-common/src/utils/file_io.hpp"
#include "qarno-common/src/utils/text.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>

// POSIX requires the program to declare this itself; process_environment walks the array up to its
// null terminator.
extern char** environ;

namespace qarno::common::config {
namespace {

constexpr std::string_view kEnvPrefix = "app__";  // compared without regard to case
constexpr std::string_view kEnvSeparator = "__";

// Folds only ASCII letters, independent of the C locale, so bytes of multi-byte UTF-8 characters
// pass through unchanged.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

using qarno::common::utils::is_ascii_digit;

// [+-]? [0-9]+
bool reads_as_integer(std::string_view s) {
  // A lone sign leaves s empty, so "+" and "-" are not integers.
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) s.remove_prefix(1);
  return !s.empty() && std::all_of(s.begin(), s.end(), is_ascii_digit);
}

// [+-]? ( inf | infinity | nan | ( [0-9]* ( . [0-9]* )? with a digit ) ( [eE] [+-]? [0-9]+ )? )
bool reads_as_float(std::string_view s) {
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) s.remove_prefix(1);
  // The sign is already removed here, so "-Infinity" and "+NaN" both pass.
  if (iequals(s, "inf") || iequals(s, "infinity") || iequals(s, "nan")) return true;
  std::size_t i = 0, digits = 0;
  while (i < s.size() && is_ascii_digit(s[i])) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_ascii_digit(s[i])) ++i, ++digits;
  }
  // Needs at least one mantissa digit on either side of the point: "5." and ".5" pass, while "."
  // and "e5" fail.
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < s.size() && is_ascii_digit(s[i])) ++i, ++exp_digits;
    // An exponent marker needs digits after it, so "1e" and "1e+" fail.
    if (exp_digits == 0) return false;
  }
  // Trailing text such as "1.5x" fails, and the value stays a string.
  return i == s.size();
}

ConfigValue typed_environment_value(std::string text) {
  // Booleans are tried first; "TRUE" becomes true but keeps "TRUE" as its text.
  if (iequals(text, "true")) return ConfigValue::boolean(true, std::move(text));
  if (iequals(text, "false")) return ConfigValue::boolean(false, std::move(text));
  if (reads_as_integer(text)) {
    std::string_view digits = text;
    // from_chars does not accept a leading '+', so it is dropped here; reads_as_integer already
    // ensured at least one digit follows.
    if (digits.front() == '+') digits.remove_prefix(1);
    std::int64_t v = 0;
    auto r = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    // When from_chars reports out of range, e.g. "99999999999999999999" beyond int64, the value
    // falls through and is typed as a float instead.
    if (r.ec == std::errc{}) return ConfigValue::integer(v, std::move(text));
  }
  if (reads_as_float(text)) {
    const double v = parse_float_text(text);
    return ConfigValue::floating(v, std::move(text));
  }
  // Anything else stays text, including "" and "0x10", which fail both digit checks.
  return ConfigValue::string(std::move(text));
}

ConfigError shape_error(std::string description) { return {ConfigError::Kind::Shape, std::move(description)}; }

ConfigError invalid_type(const ConfigValue& value, std::string_view expected, std::string_view key) {
  // The value itself is not shown: it may be a token.
  return shape_error("invalid type: " + std::string(kind_name(value.kind())) + ", expected " +
                     std::string(expected) + " for key `" + std::string(key) + "`");
}

// Reads `path` as `format`. A file that is missing, not a regular file or
// unreadable contributes nothing.
tl::expected<ConfigValue, ConfigError> read_source(const std::filesystem::path& path, FileFormat format) {
  std::error_code ec;
  // A missing path, a directory or a failed status query all give an empty table, which merges as
  // nothing.
  if (!std::filesystem::is_regular_file(path, ec)) return ConfigValue::table();
  auto text = utils::read_file(path);
  if (!text) return ConfigValue::table();
  auto tree = parse_config_text(format, *text);
  // Parse failures are Source errors prefixed with the path, so the stop message names the file.
  if (!tree) return tl::unexpected(ConfigError(ConfigError::Kind::Source, path.string() + ": " + tree.error()));
  return std::move(*tree);
}

// A text key's value: nullopt when absent or null.
tl::expected<std::optional<std::string>, ConfigError> text_key(const ConfigValue* section, std::string_view section_name,
                                                               std::string_view key) {
  // Any scalar is accepted and read through its text, so APP__SERVER__LISTEN=8080, typed as an
  // integer, still yields "8080".
  const ConfigValue* v = section == nullptr ? nullptr : section->find(key);
  if (v == nullptr || v->is_nil()) return std::nullopt;
  // Tables and lists are rejected with the dotted key, e.g. "server.listen".
  if (!v->is_scalar()) return tl::unexpected(invalid_type(*v, "a string", std::string(section_name) + "." + std::string(key)));
  return v->text();
}

tl::expected<std::string, ConfigError> required_text_key(const ConfigValue& section, std::string_view section_name,
                                                         std::string_view key) {
  auto v = text_key(&section, section_name, key);
  if (!v) return tl::unexpected(v.error());
  // An explicit null counts as missing here, the same as absence.
  if (!*v) return tl::unexpected(shape_error("missing field `" + std::string(key) + "`"));
  return std::move(**v);
}

// A section table: nullptr when absent or null.
tl::expected<const ConfigValue*, ConfigError> section(const ConfigValue& root, std::string_view name) {
  const ConfigValue* v = root.find(name);
  // Callers get nullptr for an absent or null section, which text_key and deserialize_mijia treat
  // as every key absent.
  if (v == nullptr || v->is_nil()) return nullptr;
  if (!v->is_table()) return tl::unexpected(invalid_type(*v, "a table", name));
  return v;
}

}  // namespace

std::string ConfigError::to_string() const {
  switch (kind_) {
    case Kind::Source: return "初始化配置失败: " + description_;
    case Kind::Shape: return "配置文件解析失败: " + description_;
  }
  // Reached only for a Kind value outside the two enumerators.
  return description_;
}

std::string default_management_server_host() { return "https://management.qarno.example.com"; }

std::string management_endpoint(std::string_view base, std::string_view path) {
  // Example: base " host// " with path "/sync" is trimmed to "host//", stripped to "host", and
  // gives "host/sync".
  std::string_view host = utils::trim_white_space(base);
  while (!host.empty() && host.back() == '/') host.remove_suffix(1);
  return std::string(host) + std::string(path);
}

tl::expected<std::string, ConfigError> deserialize_management_server_host(const ConfigValue* value) {
  if (value == nullptr || value->is_nil()) return default_management_server_host();
  if (!value->is_scalar()) return tl::unexpected(invalid_type(*value, "a string", "server.management_server_host"));
  // A blank value falls back to the default; otherwise the trimmed text is kept without further
  // checks.
  const auto trimmed = utils::trim_white_space(value->text());
  if (trimmed.empty()) return default_management_server_host();
  return std::string(trimmed);
}

namespace {

bool host_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
         c == '_';
}

// "name", "name:port", "[v6]" or "[v6]:port", with a port of 1 to 65535.
// Nothing that could change what a URL built from it points at passes.
bool valid_host(std::string_view s, bool allow_port) {
  std::string_view host = s;
  std::string_view port;
  bool has_port = false;
  if (host.starts_with('[')) {
    const auto close = host.find(']');
    // "[]" (close at 1) and an unclosed bracket both fail; only hex digits, ':' and '.' may appear
    // inside.
    if (close == std::string_view::npos || close == 1) return false;
    for (char c : host.substr(1, close - 1))
      if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' || c == '.'))
        return false;
    const auto after = host.substr(close + 1);
    if (!after.empty()) {
      // Text after ']' must be ":port", so "[::1]x" fails.
      if (after.front() != ':') return false;
      port = after.substr(1);
      has_port = true;
    }
  } else {
    // Splits at the first colon, so "a:b:c" gives port "b:c", which then fails the digit check.
    if (const auto colon = host.find(':'); colon != std::string_view::npos) {
      port = host.substr(colon + 1);
      host = host.substr(0, colon);
      has_port = true;
    }
    // An empty name, as in ":80", fails here.
    if (host.empty() || !std::all_of(host.begin(), host.end(), host_char)) return false;
  }
  if (!has_port) return true;
  // At most five digits keeps stoi from overflowing; "00080" passes as 80, while "0", "00000" and
  // "70000" fail the range check below.
  if (!allow_port || port.empty() || port.size() > 5 || !std::all_of(port.begin(), port.end(), is_ascii_digit)) return false;
  const int p = std::stoi(std::string(port));
  return p >= 1 && p <= 65535;
}

// A host key: the default when absent, null or blank.
tl::expected<void, ConfigError> host_key(const ConfigValue* section, std::string_view key, bool allow_port,
                                         std::string& out) {
  const ConfigValue* v = section == nullptr ? nullptr : section->find(key);
  // Absent or null leaves out untouched, so the member keeps its default from Mijia.
  if (v == nullptr || v->is_nil()) return {};
  // Used only to name the key in error messages.
  const std::string name = "mijia." + std::string(key);
  if (!v->is_scalar()) return tl::unexpected(invalid_type(*v, "a string", name));
  const auto trimmed = utils::trim_white_space(v->text());
  if (trimmed.empty()) return {};
  // redirect_host is checked with allow_port false, so "qarno.local:8080" is an error there but
  // accepted for the other hosts.
  if (!valid_host(trimmed, allow_port))
    return tl::unexpected(shape_error("invalid value for key `" + name + "`: expected a host name" +
                                      (allow_port ? std::string(" with an optional port") : std::string())));
  out = std::string(trimmed);
  return {};
}

}  // namespace

tl::expected<Mijia, ConfigError> deserialize_mijia(const ConfigValue* section) {
  Mijia m;
  // The six hosts that may carry a port; their order decides which error is reported first.
  const std::pair<std::string_view, std::string*> hosts[] = {
      {"cloud_api_host", &m.cloud_api_host},       {"account_profile_host", &m.account_profile_host},
      {"spec_host", &m.spec_host},                 {"manufacturer_host", &m.manufacturer_host},
      {"mqtt_broker_host", &m.mqtt_broker_host},   {"oauth_authorize_host", &m.oauth_authorize_host},
  };
  for (const auto& [key, out] : hosts)
    if (auto r = host_key(section, key, true, *out); !r) return tl::unexpected(r.error());
  if (auto r = host_key(section, "redirect_host", false, m.redirect_host); !r) return tl::unexpected(r.error());

  auto client_id = text_key(section, "mijia", "oauth_client_id");
  if (!client_id) return tl::unexpected(client_id.error());
  if (*client_id) {
    const auto trimmed = utils::trim_white_space(**client_id);
    if (!trimmed.empty()) {
      std::uint64_t v = 0;
      const auto r = std::from_chars(trimmed.data(), trimmed.data() + trimmed.size(), v);
      // The digit check rejects signs and inner spaces, the ptr check rejects trailing text, and a
      // value above 2^64-1 gives result_out_of_range.
      if (!std::all_of(trimmed.begin(), trimmed.end(), is_ascii_digit) || r.ec != std::errc{} ||
          r.ptr != trimmed.data() + trimmed.size())
        return tl::unexpected(
            shape_error("invalid value for key `mijia.oauth_client_id`: expected an unsigned 64-bit decimal number"));
      // Re-formatting normalises the text: "  0042 " is trimmed to "0042", parsed as 42 and stored
      // as "42".
      m.oauth_client_id = std::to_string(v);
    }
  }

  auto ca = text_key(section, "mijia", "extra_ca_file");
  if (!ca) return tl::unexpected(ca.error());
  // A non-blank path is stored as given, untrimmed.
  if (*ca && !utils::trim_white_space(**ca).empty()) m.extra_ca_file = std::move(**ca);

  auto mihome_ca = text_key(section, "mijia", "mihome_ca_file");
  if (!mihome_ca) return tl::unexpected(mihome_ca.error());
  if (*mihome_ca && !utils::trim_white_space(**mihome_ca).empty()) m.mihome_ca_file = std::move(**mihome_ca);
  return m;
}

std::filesystem::path config_file_path() {
  const char* v = std::getenv("CFG_FILE");
  // A non-UTF-8 value falls back to the default instead of failing.
  if (v == nullptr || !utils::is_valid_utf8(v)) return "data/config.toml";
  return v;
}

Environment process_environment() {
  Environment env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    const auto eq = entry.find('=');
    // An entry without '=' is kept with an empty value.
    if (eq == std::string_view::npos)
      env.emplace_back(std::string(entry), std::string());
    else
      env.emplace_back(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  return env;
}

tl::expected<ConfigValue, ConfigError> environment_source(const Environment& env) {
  // Sorted by name so that the result never depends on the order of environ
  // (e.g. APP__SERVER and APP__SERVER__LISTEN both set).
  std::vector<const std::pair<std::string, std::string>*> vars;
  for (const auto& kv : env)
    if (kv.first.size() >= kEnvPrefix.size() && iequals(std::string_view(kv.first).substr(0, kEnvPrefix.size()), kEnvPrefix))
      vars.push_back(&kv);
  // Byte order puts upper case first: APP__X sorts before app__x, both map to "x", and app__x
  // wins. APP__SERVER also sorts before APP__SERVER__LISTEN, so the scalar is set first and then
  // replaced by a table.
  std::stable_sort(vars.begin(), vars.end(), [](const auto* a, const auto* b) { return a->first < b->first; });

  ConfigValue root = ConfigValue::table();
  for (const auto* kv : vars) {
    const auto& [name, value] = *kv;
    // Only prefixed variables are checked, so invalid UTF-8 elsewhere in the environment is
    // ignored.
    if (!utils::is_valid_utf8(name) || !utils::is_valid_utf8(value))
      return tl::unexpected(ConfigError(ConfigError::Kind::Source,
                                        "environment variable `" + utils::lossy_utf8(name) + "` is not valid Unicode"));
    std::string path = name.substr(kEnvPrefix.size());
    std::transform(path.begin(), path.end(), path.begin(), ascii_lower);
    // A variable named just "APP__" has no path and is skipped.
    if (path.empty()) continue;

    ConfigValue* node = &root;
    std::string_view rest = path;
    for (;;) {
      const auto sep = rest.find(kEnvSeparator);
      // Doubled separators yield empty keys: "a____b" becomes "a", then "", then "b".
      const std::string key(rest.substr(0, sep));
      auto& table = node->as_table();
      if (sep == std::string_view::npos) {
        // The last variable in sorted order wins, even over a table already built at this key.
        table.insert_or_assign(key, typed_environment_value(value));
        break;
      }
      auto& child = table[key];
      // A scalar set earlier at an inner key is replaced by a table.
      if (!child.is_table()) child = ConfigValue::table();
      node = &child;
      rest.remove_prefix(sep + kEnvSeparator.size());
    }
  }
  return root;
}

tl::expected<ConfigValue, ConfigError> file_source(const std::filesystem::path& path) {
  if (auto format = format_for_extension(path.extension().native())) return read_source(path, *format);
  for (const auto& fe : kFormatExtensions) {
    auto candidate = path;
    candidate += fe.extension;
    std::error_code ec;
    // Candidates are tried in kFormatExtensions order; exists is also true for a directory, which
    // read_source then turns into an empty table.
    if (std::filesystem::exists(candidate, ec)) return read_source(candidate, fe.format);
  }
  return ConfigValue::table();
}

tl::expected<ConfigValue, ConfigError> load_merged(const Environment& env, const std::filesystem::path& config_file) {
  auto from_env = environment_source(env);
  if (!from_env) return from_env;
  auto from_file = file_source(config_file);
  if (!from_file) return from_file;
  // Always read as TOML from the configuration file's directory, whatever format that file has.
  auto from_app = read_source(application_toml::sibling_application_toml_path(config_file), FileFormat::Toml);
  if (!from_app) return from_app;

  ConfigValue root = ConfigValue::table();
  merge(root, std::move(*from_env));
  merge(root, std::move(*from_file));
  merge(root, std::move(*from_app));
  return root;
}

tl::expected<Configs, ConfigError> configs_from_tree(const ConfigValue& root) {
  Configs out;

  auto server = section(root, "server");
  if (!server) return tl::unexpected(server.error());
  // [server] is the only required section; absent or null gives "missing field `server`".
  if (*server == nullptr) return tl::unexpected(shape_error("missing field `server`"));
  const ConfigValue& s = **server;

  auto listen = required_text_key(s, "server", "listen");
  if (!listen) return tl::unexpected(listen.error());
  out.server.listen = std::move(*listen);
  auto data_path = required_text_key(s, "server", "data_path");
  if (!data_path) return tl::unexpected(data_path.error());
  out.server.data_path = std::move(*data_path);
  auto instance_id = text_key(&s, "server", "instance_id");
  if (!instance_id) return tl::unexpected(instance_id.error());
  out.server.instance_id = std::move(*instance_id);
  // find gives nullptr for an absent key, which the deserializer turns into the default.
  auto host = deserialize_management_server_host(s.find("management_server_host"));
  if (!host) return tl::unexpected(host.error());
  out.server.management_server_host = std::move(*host);
  auto token = text_key(&s, "server", "mapping_sync_token");
  if (!token) return tl::unexpected(token.error());
  out.server.mapping_sync_token = std::move(*token);

  auto database = section(root, "database");
  if (!database) return tl::unexpected(database.error());
  // *database may be nullptr; text_key then reports the url as absent.
  auto url = text_key(*database, "database", "url");
  if (!url) return tl::unexpected(url.error());
  out.database.url = std::move(*url);

  auto hap = section(root, "hap");
  if (!hap) return tl::unexpected(hap.error());
  auto hap_host = text_key(*hap, "hap", "host");
  if (!hap_host) return tl::unexpected(hap_host.error());
  out.hap.host = std::move(*hap_host);

  auto mijia_section = section(root, "mijia");
  if (!mijia_section) return tl::unexpected(mijia_section.error());
  // A nullptr section yields a Mijia with every default.
  auto mijia = deserialize_mijia(*mijia_section);
  if (!mijia) return tl::unexpected(mijia.error());
  out.mijia = std::move(*mijia);

  return out;
}

tl::expected<Configs, ConfigError> load_configs(const Environment& env, const std::filesystem::path& config_file) {
  auto tree = load_merged(env, config_file);
  if (!tree) return tl::unexpected(tree.error());
  return configs_from_tree(*tree);
}

Configs Configs::init() {
  auto configs = load_configs(process_environment(), config_file_path());
  // The message carries the kind's fixed prefix from ConfigError::to_string.
  if (!configs) stop_process(configs.error().to_string());
  return std::move(*configs);
}

const Configs& cfg() {
  // A function-local static: exactly one initialisation, concurrent first
  // callers block until it has finished.
  static const Configs instance = Configs::init();
  return instance;
}

}  // namespace qarno::common::config
