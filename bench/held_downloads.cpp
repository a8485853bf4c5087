// What the hub holds for downloads nobody reads (scripts/bench-http):
// <connections> connections to 127.0.0.1:<port> ask for <path> and never
// read a byte of the answers, over HTTP/2 <streams> times each with their
// flow-control windows opened wide, or over HTTP/1.1 once each. Prints the
// hub's resident memory (VmRSS of <hub pid>) before, once it has stopped
// growing while the connections are held, and once they have closed and it
// has settled again. Usage:
//   qarno-held-downloads <port> <hub pid> <path> <connections> h2 <streams>
//   qarno-held-downloads <port> <hub pid> <path> <connections> h1

#include "tests/support/h2_frames.hpp"
#include "tests/support/process_memory.hpp"
#include "tests/support/raw_client.hpp"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace wire = qarno::testing::h2;
using qarno::testing::RawClient;
using qarno::testing::settled_rss_kib;

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6 || (std::string(argv[5]) == "h2" && argc < 7)) {
    std::fprintf(stderr, "usage: %s <port> <hub pid> <path> <connections> h2 <streams> | h1\n", argv[0]);
    return 2;
  }
  const int port = std::stoi(argv[1]);
  const int pid = std::stoi(argv[2]);
  const std::string path = argv[3];
  const int connections = std::stoi(argv[4]);
  const bool h2 = std::string(argv[5]) == "h2";
  const int streams = h2 ? std::stoi(argv[6]) : 1;

  std::string request;
  if (h2) {
    constexpr std::uint32_t kWidest = 0x7fffffff;
    request = wire::preface({{wire::kInitialWindowSize, kWidest}}) +
              wire::window_update(0, kWidest - static_cast<std::uint32_t>(wire::kDefaultWindow));
    for (int i = 0; i < streams; ++i) request += wire::request(static_cast<std::uint32_t>(2 * i + 1), "GET", path);
  } else {
    request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  }

  const std::size_t before = settled_rss_kib(pid);
  std::size_t held = 0;
  {
    // A small receive buffer: the hub's sends stop soon, as they would for
    // a client whose buffers have filled.
    std::vector<std::unique_ptr<RawClient>> clients;
    for (int i = 0; i < connections; ++i) {
      clients.push_back(std::make_unique<RawClient>(port, 16 * 1024));
      clients.back()->send(request);
    }
    held = settled_rss_kib(pid);
  }
  const std::size_t after = settled_rss_kib(pid);
  const auto mib = [](std::size_t kib) { return static_cast<double>(kib) / 1024; };
  std::printf("%s, %d connections x %d download%s: hub RSS %.0f MiB before, %.0f MiB held (%+.0f MiB, %.0f KiB per "
              "connection), %.0f MiB after they closed\n",
              h2 ? "HTTP/2" : "HTTP/1.1", connections, streams, streams == 1 ? "" : "s", mib(before), mib(held),
              mib(held) - mib(before), static_cast<double>(held - std::min(held, before)) / connections, mib(after));
  return 0;
}
