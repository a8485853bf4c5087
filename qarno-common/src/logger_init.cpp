/*
 * Turns the YAML logging configuration into a Setup of spdlog sinks and levels, or builds the
 * built-in fallback. build_setup first makes one sink per named appender, then resolves the root's
 * and each logger's appender lists against that name map, so every logger naming an appender
 * shares the same sink object. Every failure travels back as text, prefixed with the appender or
 * logger it arose in, and YAML conversion errors thrown anywhere are caught in
 * load_logging_config. init_logger tries the file, then the fallback, and stops the process only
 * when the fallback fails too.
 */
#include "qarno-common/src/logger_init.hpp"

#include "qarno-common/src/log_layout.hpp"
#include "qarno-common/src/process.hpp"

#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>

namespace qarno::log {
namespace {

namespace fs = std::filesystem;
using qarno::log::Setup;

// Matching ignores case, so "INFO" and "Warning" both pass; the error quotes the text as given,
// and a filter without a level arrives here as "" and fails.
tl::expected<spdlog::level::level_enum, std::string> parse_level(const std::string& text) {
  std::string t;
  for (char c : text) t += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (t == "error") return spdlog::level::err;
  if (t == "warn" || t == "warning") return spdlog::level::warn;
  if (t == "info") return spdlog::level::info;
  if (t == "debug") return spdlog::level::debug;
  if (t == "trace") return spdlog::level::trace;
  if (t == "off") return spdlog::level::off;
  return tl::unexpected("unknown level \"" + text + "\"");
}

// A bare file name has no parent and skips directory creation; "logs/app.log" in a fresh directory
// gets "logs" made first.
tl::expected<spdlog::sink_ptr, std::string> make_file_sink(const fs::path& path, bool append) {
  std::error_code ec;
  if (path.has_parent_path()) {
    fs::create_directories(path.parent_path(), ec);
    if (ec) return tl::unexpected(path.parent_path().string() + ": " + ec.message());
  }
  try {
    // The sink's second argument means truncate, hence the negation; an open failure throws inside
    // spdlog and comes back as the error text.
    return std::make_shared<spdlog::sinks::basic_file_sink_mt>(path.string(), !append);
  } catch (const std::exception& e) {
    return tl::unexpected(std::string(e.what()));
  }
}

tl::expected<spdlog::sink_ptr, std::string> make_appender(const std::string& name, const YAML::Node& node) {
  if (!node.IsMap()) return tl::unexpected("appender \"" + name + "\" is not a map");
  // A missing kind reads as empty and ends in the "unknown kind" error below.
  auto kind = node["kind"] ? node["kind"].as<std::string>() : std::string();
  std::string pattern(kDefaultLayout);
  if (auto enc = node["encoder"]) {
    if (enc["pattern"]) pattern = enc["pattern"].as<std::string>();
  }
  spdlog::sink_ptr sink;
  // Colour is only ever on for a console sink whose stream is a terminal; file sinks stay
  // uncoloured.
  bool colour = false;
  if (kind == "console") {
    auto target = node["target"] ? node["target"].as<std::string>() : std::string("stdout");
    if (target == "stderr") {
      sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
      colour = isatty(STDERR_FILENO) != 0;
    } else if (target == "stdout") {
      sink = std::make_shared<spdlog::sinks::stdout_sink_mt>();
      colour = isatty(STDOUT_FILENO) != 0;
    } else {
      return tl::unexpected("appender \"" + name + "\": unknown console target \"" + target + "\"");
    }
  } else if (kind == "file") {
    if (!node["path"]) return tl::unexpected("appender \"" + name + "\": missing field `path`");
    // Without `append`, an existing file is kept and written to at its end.
    bool append = node["append"] ? node["append"].as<bool>() : true;
    auto made = make_file_sink(node["path"].as<std::string>(), append);
    if (!made) return tl::unexpected("appender \"" + name + "\": " + made.error());
    sink = *made;
  } else {
    return tl::unexpected("appender \"" + name + "\": unknown kind \"" + kind + "\"");
  }
  // The layout is parsed only once the kind is known to be valid, so a bad kind is reported before
  // a bad pattern.
  auto formatter = LayoutFormatter::parse(pattern, colour);
  if (!formatter) return tl::unexpected("appender \"" + name + "\": " + formatter.error());
  sink->set_formatter(std::move(*formatter));
  // The sink passes everything unless a threshold filter lowers it; each threshold filter
  // overwrites the level, so with several only the last one counts.
  sink->set_level(spdlog::level::trace);
  if (auto filters = node["filters"]) {
    for (const auto& f : filters) {
      auto fkind = f["kind"] ? f["kind"].as<std::string>() : std::string();
      if (fkind != "threshold") return tl::unexpected("appender \"" + name + "\": unknown filter \"" + fkind + "\"");
      auto lvl = parse_level(f["level"] ? f["level"].as<std::string>() : std::string());
      if (!lvl) return tl::unexpected("appender \"" + name + "\": " + lvl.error());
      sink->set_level(*lvl);
    }
  }
  return sink;
}

tl::expected<std::vector<spdlog::sink_ptr>, std::string> resolve_refs(
    const YAML::Node& list, const std::map<std::string, spdlog::sink_ptr>& appenders) {
  std::vector<spdlog::sink_ptr> out;
  // An absent list gives no sinks rather than an error.
  if (!list) return out;
  for (const auto& ref : list) {
    auto name = ref.as<std::string>();
    auto it = appenders.find(name);
    if (it == appenders.end()) return tl::unexpected("reference to unknown appender \"" + name + "\"");
    out.push_back(it->second);
  }
  return out;
}

tl::expected<Setup, std::string> build_setup(const YAML::Node& doc) {
  if (!doc.IsMap()) return tl::unexpected(std::string("the document is not a map"));
  std::map<std::string, spdlog::sink_ptr> appenders;
  if (auto nodes = doc["appenders"]) {
    // Every appender is built even when nothing refers to it, so a file appender creates its file
    // regardless; emplace keeps the first sink under a repeated name.
    for (const auto& kv : nodes) {
      auto name = kv.first.as<std::string>();
      auto sink = make_appender(name, kv.second);
      if (!sink) return tl::unexpected(sink.error());
      appenders.emplace(name, *sink);
    }
  }
  Setup setup;
  auto root = doc["root"];
  if (root) {
    // A root without `level` leaves root_level at Setup's default.
    if (root["level"]) {
      auto lvl = parse_level(root["level"].as<std::string>());
      if (!lvl) return tl::unexpected("root: " + lvl.error());
      setup.root_level = *lvl;
    }
    auto sinks = resolve_refs(root["appenders"], appenders);
    if (!sinks) return tl::unexpected("root: " + sinks.error());
    setup.root_sinks = std::move(*sinks);
  } else {
    // Without a root section: level info and no root sinks.
    setup.root_level = spdlog::level::info;
  }
  if (auto loggers = doc["loggers"]) {
    for (const auto& kv : loggers) {
      qarno::log::TargetConfig tc;
      tc.target = kv.first.as<std::string>();
      // Loggers are read after the root, so one without its own level inherits the root's,
      // whatever order the document lists them in.
      tc.level = setup.root_level;
      if (kv.second["level"]) {
        auto lvl = parse_level(kv.second["level"].as<std::string>());
        if (!lvl) return tl::unexpected("logger \"" + tc.target + "\": " + lvl.error());
        tc.level = *lvl;
      }
      auto sinks = resolve_refs(kv.second["appenders"], appenders);
      if (!sinks) return tl::unexpected("logger \"" + tc.target + "\": " + sinks.error());
      tc.sinks = std::move(*sinks);
      // `additive` is set only when written; otherwise TargetConfig's default stands.
      if (kv.second["additive"]) tc.additive = kv.second["additive"].as<bool>();
      setup.targets.push_back(std::move(tc));
    }
  }
  return setup;
}

}  // namespace

tl::expected<Setup, std::string> load_logging_config(const fs::path& file) {
  std::error_code ec;
  // The error-code overload avoids a throw; a missing file yields a reason in the style of a
  // system error message.
  if (!fs::exists(file, ec)) return tl::unexpected(file.string() + ": No such file or directory");
  try {
    // Failed as<> conversions inside build_setup throw YAML exceptions too, so a value of the
    // wrong type anywhere becomes an error naming the file.
    return build_setup(YAML::LoadFile(file.string()));
  } catch (const YAML::Exception& e) {
    return tl::unexpected(file.string() + ": " + e.what());
  }
}

tl::expected<Setup, std::string> fallback_logging_setup() {
  Setup setup;
  setup.root_level = spdlog::level::info;
  if (const char* dir = std::getenv("LOG_DIR")) {
    // The fallback log file is appended to, never truncated.
    auto sink = make_file_sink(fs::path(std::string(dir) + "/log.log"), true);
    if (!sink) return tl::unexpected(sink.error());
    (*sink)->set_formatter(std::move(*LayoutFormatter::parse(kFileLayout, false)));
    setup.root_sinks.push_back(*sink);
  }
  auto err = std::make_shared<spdlog::sinks::stderr_sink_mt>();
  err->set_formatter(std::move(*LayoutFormatter::parse(kDefaultLayout, isatty(STDERR_FILENO) != 0)));
  // Standard error shows info and above even if the root level is later lowered.
  err->set_level(spdlog::level::info);
  setup.root_sinks.push_back(err);
  return setup;
}

void init_logger() {
  auto configured = load_logging_config(fs::path(kLoggingConfigFile));
  if (configured) {
    qarno::log::install(std::move(*configured));
    return;
  }
  // The reason goes to standard output before the fallback is installed.
  std::cout << "日志配置文件初始化失败:" << configured.error() << ",使用默认日志配置" << std::endl;
  auto fallback = fallback_logging_setup();
  if (!fallback) qarno::common::stop_process("Failed to create file appender: " + fallback.error());
  qarno::log::install(std::move(*fallback));
}

}  // namespace qarno::log
