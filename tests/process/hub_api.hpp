#pragma once
// The fixture of the process-level API tests: build/bin/qarno started in a
// scratch directory with a configuration of its own, plain HTTP/1.1
// requests to its management API on 127.0.0.1, and client programs run
// against it.

#include "tests/support/hub_process.hpp"
#include "tests/support/process.hpp"
#include "tests/support/raw_client.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace qarno::testing {

using OJson = nlohmann::ordered_json;

inline constexpr const char* kJson = "application/json";

// A client program (curl, nghttp, h2load, node) run to its end: what it
// wrote, and whether it ended within the bound (the hub's receive time-out
// is 30 s: a stream left open until then shows as a client that has not
// ended within the default bound).
struct ClientRun {
  bool ended = false;
  std::string out;  // its standard output, then its standard error
};

inline ClientRun run_client(const std::string& program, std::vector<std::string> args,
                            std::chrono::milliseconds bound = std::chrono::seconds(15)) {
  ChildProcess child({program, std::move(args), std::filesystem::current_path(), {{"PATH", "/usr/bin:/bin"}}});
  ClientRun run;
  run.ended = child.wait_for(bound).has_value();
  run.out = child.stdout_text() + child.stderr_text();
  return run;
}

class HubApi : public ::testing::Test {
 protected:
  // Starts the hub on port 0 of 127.0.0.1; `extra_config` is appended to
  // the [server] section.
  void start_hub(const std::string& extra_config = "management_server_host = \"http://127.0.0.1:9\"\n",
                 std::map<std::string, std::string> env = {{"PATH", "/usr/bin:/bin"}}) {
    hub_.write_config("[server]\nlisten = \"127.0.0.1:0\"\ndata_path = \"./data\"\n" + extra_config);
    write_file(dir() / "dist" / "index.html", "<!doctype html><title>Qarno</title>");
    write_file(dir() / "dist" / "assets" / "app.js", "console.log(1)");
    write_file(dir() / "secret.txt", "secret");
    hub_.options().env = std::move(env);
    const std::string failed = hub_.start();
    ASSERT_TRUE(failed.empty()) << failed;
    port_ = hub_.port();
  }

  const std::filesystem::path& dir() const { return hub_.dir(); }

  SimpleResponse call(const std::string& method, const std::string& target, const std::string& body = {},
                      const std::string& type = kJson) {
    return simple_request(port_, method, target, body, body.empty() && method != "POST" && method != "PUT" ? "" : type);
  }

  // The envelope of an answer that must be HTTP 200 with JSON.
  OJson envelope(const SimpleResponse& r) {
    EXPECT_EQ(r.status, 200u) << r.head << "\n" << r.body;
    EXPECT_EQ(r.header("content-type"), kJson);
    return OJson::parse(r.body, nullptr, false);
  }

  static std::string failure(const std::string& msg) {
    return R"({"code":-1,"data":null,"total":null,"msg":")" + msg + "\"}";
  }
  static constexpr const char* kOk = R"({"code":200,"data":null,"total":null,"msg":"success"})";

  HubProcess hub_;
  int port_ = 0;
};

}  // namespace qarno::testing
