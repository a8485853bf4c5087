#pragma once
// What the harness hosts share with the Node scripts that drive them: logs
// on stderr at the level of $HAP_HOST_LOG (default "warn"), and one JSON
// command per line on stdin answered by one JSON line on stdout.

#include "qarno-common/src/log.hpp"

#include <nlohmann/json.hpp>
#include <spdlog/sinks/stdout_sinks.h>

#include <cstdlib>
#include <exception>
#include <functional>
#include <iostream>
#include <string>

namespace qarno::hap::test {

inline void install_host_logging() {
  const char* level_text = std::getenv("HAP_HOST_LOG");
  qarno::log::Setup setup;
  setup.root_level = spdlog::level::from_str(level_text != nullptr ? level_text : "warn");
  setup.root_sinks.push_back(std::make_shared<spdlog::sinks::stderr_sink_mt>());
  qarno::log::install(std::move(setup));
}

// Answers command lines ({"cmd":name,...}) with `handle`'s object plus
// "ok": true, or {"ok":false,"error":...} when it throws, until stdin ends or
// a {"cmd":"quit"} line.
using CommandHandler = std::function<nlohmann::json(const std::string& name, const nlohmann::json& cmd)>;

inline void serve_command_lines(const CommandHandler& handle) {
  std::string line;
  while (std::getline(std::cin, line)) {
    nlohmann::json answer;
    try {
      const nlohmann::json cmd = nlohmann::json::parse(line);
      const std::string name = cmd.at("cmd").get<std::string>();
      if (name == "quit") break;
      answer = handle(name, cmd);
      answer["ok"] = true;
    } catch (const std::exception& e) {
      answer = {{"ok", false}, {"error", e.what()}};
    }
    std::cout << answer.dump() << std::endl;
  }
}

}  // namespace qarno::hap::test
