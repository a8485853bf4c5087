#pragma once
// A local HTTPS server that plays the Xiaomi cloud in tests: a CA and a
// server certificate (for 127.0.0.1 and localhost) made at start-up into a
// private temporary directory, Beast over TLS on 127.0.0.1, port 0, on a
// thread of its own. Every request is recorded; a handler chooses the reply.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qarno::mijia::testing {

struct RecordedRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::vector<std::pair<std::string, std::string>> headers;  // in the order received
  std::string body;

  // Values of every header of that name (ASCII case ignored), in order.
  std::vector<std::string> header_values(std::string_view name) const;
};

struct CannedReply {
  unsigned status = 200;
  std::string body;
  // Waited before the reply is written (other connections go on).
  std::chrono::milliseconds delay{0};
};

// Replies per request path (the path part of the target); unknown paths
// answer 404. Routes may be changed while the server runs.
class Routes {
 public:
  using Route = std::function<CannedReply(const RecordedRequest&, std::size_t)>;
  void on(std::string path, Route f);
  void on(std::string path, std::string body, unsigned status = 200);
  CannedReply operator()(const RecordedRequest& r, std::size_t i);

 private:
  std::mutex mutex_;
  std::map<std::string, Route> routes_;  // guarded by mutex_
};

class FakeCloud {
 public:
  // `handler` runs on the server's thread; `index` counts requests from 0.
  using Handler = std::function<CannedReply(const RecordedRequest& request, std::size_t index)>;

  explicit FakeCloud(Handler handler);
  ~FakeCloud();
  FakeCloud(const FakeCloud&) = delete;
  FakeCloud& operator=(const FakeCloud&) = delete;

  // "127.0.0.1:<port>".
  std::string host() const;
  // The PEM file of the test CA.
  std::filesystem::path ca_file() const;
  std::vector<RecordedRequest> requests() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qarno::mijia::testing
