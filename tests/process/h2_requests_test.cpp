// HTTP/2 requests to the hub from the clients people use: curl taking the
// Upgrade path (h2c) to download a file larger than the buffer it reads the
// 101 with, and trailers after a request's body from nghttp, Node's http2
// module (tests/process/h2_trailers.mjs) and raw frames (and over
// HTTP/1.1, after a chunked body).

#include "tests/process/hub_api.hpp"
#include "tests/support/h2_frames.hpp"
#include "tests/support/raw_client.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/waiting.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

namespace qarno::testing {
namespace {

namespace fs = std::filesystem;
namespace wire = qarno::testing::h2;

class Http2Requests : public HubApi {
 protected:
  void SetUp() override { start_hub(); }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
};

// curl 7.88 reads what follows the 101 into a buffer of 32 KiB until it has
// switched to HTTP/2, and fails the transfer when more comes: the hub sends
// its SETTINGS there and nothing else until curl's preface is in, so a
// download of any size comes whole over the Upgrade path; an upgrading
// request with a body is answered as before.
TEST_F(Http2Requests, CurlOverTheUpgradePathGetsDownloadsOfAnySizeWhole) {
  std::string content(1 << 20, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + (i / 4099) % 26);
  write_file(dir() / "dist" / "one.bin", content);
  const fs::path out = dir() / "downloaded.bin";
  constexpr int kDownloads = 40;
  int whole = 0;
  std::string failures;
  for (int i = 0; i < kDownloads; ++i) {
    fs::remove(out);
    const auto run = run_client("/usr/bin/curl", {"-sS", "--http2", "--max-time", "10", "-o", out.string(), "-w",
                                                  "%{http_version}", url("/one.bin")});
    if (run.ended && run.out == "2" && read_file(out) == content) {
      ++whole;
    } else if (failures.size() < 2000) {
      failures += "download " + std::to_string(i) + ": " + run.out + "\n";
    }
  }
  EXPECT_EQ(whole, kDownloads) << failures;

  const auto upload = run_client("/usr/bin/curl", {"-sS", "--http2", "--max-time", "10", "-H",
                                                   "content-type: application/json", "-d", R"({"name":"Upgraded"})",
                                                   "-w", " %{http_version}", url("/api/qarno/areas")});
  EXPECT_NE(upload.out.find(R"("name":"Upgraded")"), std::string::npos) << upload.out;
  EXPECT_TRUE(upload.out.ends_with(" 2")) << upload.out;
}

// Trailers are no part of a request's header section: a JSON body sent
// without a content-type is refused whether or not a trailer names one
// (over HTTP/2, and over HTTP/1.1 after a chunked body), and nothing is
// created; the same body with the header is taken.
TEST_F(Http2Requests, ATrailerNeverStandsInForAHeader) {
  const std::string body = R"({"name":"From a trailer"})";
  const std::string refusal = "Expected request with `Content-Type: application/json`";
  const fs::path file = dir() / "area.json";
  write_file(file, body);

  const auto nghttp = run_client("/usr/bin/nghttp", {"-v", "-d", file.string(), "--trailer",
                                                     "content-type: application/json", url("/api/qarno/areas")});
  EXPECT_TRUE(nghttp.ended);
  // nghttp -v shows the trailers as a HEADERS frame ending the stream.
  const std::string trailer_frame =
      "; END_STREAM | END_HEADERS\n          (padlen=0)\n          content-type: application/json";
  EXPECT_NE(nghttp.out.find(trailer_frame), std::string::npos)
      << "nghttp sent the trailer: " << nghttp.out.substr(0, 3000);
  EXPECT_NE(nghttp.out.find(":status: 415"), std::string::npos) << nghttp.out.substr(0, 3000);
  EXPECT_NE(nghttp.out.find(refusal), std::string::npos);

  const auto node = run_client("/usr/bin/node", {std::string(QARNO_SOURCE_DIR) + "/tests/process/h2_trailers.mjs",
                                                 url("/api/qarno/areas"), body, "content-type: application/json"});
  ASSERT_TRUE(node.ended) << node.out;
  const OJson seen = OJson::parse(node.out, nullptr, false);
  EXPECT_EQ(seen.value("status", 0), 415) << node.out;
  EXPECT_EQ(seen.value("body", ""), refusal) << node.out;
  EXPECT_EQ(seen.value("trailers", false), true) << node.out;

  RawClient raw(port_);
  raw.send(wire::preface() + wire::request_head(1, "POST", "/api/qarno/areas", body.size()) + wire::data(1, body) +
           wire::trailers(1, {{"content-type", "application/json"}}));
  EXPECT_TRUE(eventually([&] {
    raw.read_more(std::chrono::milliseconds(20));
    return wire::count(raw.received(), wire::kData, 1) > 0 && wire::body(raw.received(), 1).size() >= refusal.size();
  })) << "raw frames";
  EXPECT_EQ(wire::body(raw.received(), 1), refusal);

  // HTTP/1.1 ends a chunked body with trailers the same way.
  RawClient http1(port_);
  std::ostringstream chunked;
  chunked << "POST /api/qarno/areas HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nTrailer: Content-Type\r\n\r\n"
          << std::hex << body.size() << "\r\n"
          << body << "\r\n0\r\nContent-Type: application/json\r\n\r\n";
  http1.send(chunked.str());
  const std::string answer = http1.read_until(refusal, std::chrono::seconds(10));
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 415 ")) << answer.substr(0, 300);
  EXPECT_NE(answer.find(refusal), std::string::npos);

  EXPECT_EQ(call("GET", "/api/qarno/areas").body, R"({"code":200,"data":[],"total":null,"msg":"success"})")
      << "nothing created";
  EXPECT_EQ(call("POST", "/api/qarno/areas", body).status, 200u) << "the body itself is one the route takes";
}

}  // namespace
}  // namespace qarno::testing
