/*
 * A test HTTPS cloud. It creates a PKI in a temporary directory, then starts an HttpTestServer
 * that uses it. Each request is converted to RecordedRequest and numbered, the user's handler
 * picks a CannedReply, and the reply goes out as JSON. Routes is one such handler: it picks the
 * reply by path, under a mutex.
 */
#include "integration/qarno-mijia/tests/fake_cloud.hpp"

#include "tests/support/http_test_server.hpp"
#include "tests/support/temp_dir.hpp"

#include <atomic>

namespace qarno::mijia::testing {

std::vector<std::string> RecordedRequest::header_values(std::string_view name) const {
  // Different lengths fail at once; the unsigned char casts keep bytes above 127 valid input to
  // tolower.
  auto same = [](std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
             return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
  };
  std::vector<std::string> out;
  for (const auto& [k, v] : headers)
    if (same(k, name)) out.push_back(v);
  return out;
}

void Routes::on(std::string path, Route f) {
  std::lock_guard lock(mutex_);
  // A path registered again replaces the earlier route.
  routes_[std::move(path)] = std::move(f);
}

void Routes::on(std::string path, std::string body, unsigned status) {
  on(std::move(path), [body, status](const RecordedRequest&, std::size_t) { return CannedReply{status, body}; });
}

CannedReply Routes::operator()(const RecordedRequest& r, std::size_t i) {
  // "/a?x=1" gives "/a"; with no '?', npos keeps the whole target.
  const auto path = r.target.substr(0, r.target.find('?'));
  Route f;
  {
    std::lock_guard lock(mutex_);
    auto it = routes_.find(path);
    if (it == routes_.end()) return {404, "no route"};
    // The route is copied and run after the lock is released, so a route may call on() without
    // deadlocking.
    f = it->second;
  }
  return f(r, i);
}

struct FakeCloud::Impl {
  qarno::testing::TempDir dir;
  qarno::testing::TestPki pki;
  std::atomic<std::size_t> next_index{0};
  // Declared last, so it is destroyed first: the server stops before the PKI files and directory
  // go.
  std::unique_ptr<qarno::testing::HttpTestServer> server;
};

FakeCloud::FakeCloud(Handler handler) : impl_(std::make_unique<Impl>()) {
  impl_->pki = qarno::testing::make_test_pki(impl_->dir.path());
  // Impl lives on the heap for the server's whole lifetime, so this pointer stays valid inside the
  // callback.
  auto* impl = impl_.get();
  impl_->server = std::make_unique<qarno::testing::HttpTestServer>(
      [impl, handler = std::move(handler)](const qarno::testing::RecordedRequest& seen) {
        RecordedRequest request{seen.method, seen.target, seen.headers, seen.body};
        // The atomic post-increment gives concurrent requests distinct indexes 0, 1, 2 and so on.
        CannedReply reply = handler(request, impl->next_index++);
        return qarno::testing::CannedResponse{reply.status,
                                              {{"Content-Type", "application/json"}},
                                              reply.body,
                                              static_cast<int>(reply.delay.count())};
      },
      impl_->pki);
}

FakeCloud::~FakeCloud() = default;

std::string FakeCloud::host() const { return "127.0.0.1:" + std::to_string(impl_->server->port()); }

std::filesystem::path FakeCloud::ca_file() const { return impl_->pki.ca_cert; }

std::vector<RecordedRequest> FakeCloud::requests() const {
  std::vector<RecordedRequest> out;
  for (const auto& seen : impl_->server->requests()) out.push_back({seen.method, seen.target, seen.headers, seen.body});
  return out;
}

}  // namespace qarno::mijia::testing
