#pragma once
// Test support: a small HTTP/1.1 server (plain or TLS) on 127.0.0.1 that
// plays an outside service. It runs on its own thread, answers each request
// with the handler's response and records every request it saw.

#include "tests/support/test_pki.hpp"

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qarno::testing {

struct RecordedRequest {
  std::string method;
  std::string target;                                        // path and query as sent
  std::vector<std::pair<std::string, std::string>> headers;  // in the order received
  std::string body;

  std::optional<std::string> header(const std::string& name) const;  // case-insensitive
};

struct CannedResponse {
  unsigned status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Waits this long before answering (to exercise client time-outs).
  int delay_ms = 0;
};

class HttpTestServer {
 public:
  using Handler = std::function<CannedResponse(const RecordedRequest&)>;

  // Plain HTTP when `pki` is absent.
  explicit HttpTestServer(Handler handler, std::optional<TestPki> pki = std::nullopt);
  ~HttpTestServer();
  HttpTestServer(const HttpTestServer&) = delete;
  HttpTestServer& operator=(const HttpTestServer&) = delete;

  int port() const;
  // "http://127.0.0.1:<port>" or "https://localhost:<port>".
  std::string base_url() const;
  std::vector<RecordedRequest> requests() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qarno::testing
