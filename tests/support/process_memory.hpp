#pragma once
// The memory of another process (the hub under test or measurement), from
// /proc/<pid>/status.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <deque>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace qarno::testing {

// A figure of /proc/<pid>/status in KiB ("VmRSS", "VmHWM"); 0 when absent
// (the process is gone).
inline std::size_t status_kib(int pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (!line.starts_with(field + ":")) continue;
    std::istringstream value(line.substr(field.size() + 1));
    std::size_t kib = 0;
    value >> kib;
    return kib;
  }
  return 0;
}

// The process's resident memory (VmRSS, KiB) once it has stopped growing:
// sampled every 250 ms until it has moved by less than 1 MiB over 2 s, or
// `bound` has passed; the largest sample. A process held up longer than
// that is measured early, never late.
inline std::size_t settled_rss_kib(int pid, std::chrono::milliseconds bound = std::chrono::seconds(60)) {
  std::deque<std::size_t> recent;
  std::size_t most = 0;
  const auto until = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < until) {
    const std::size_t now = status_kib(pid, "VmRSS");
    most = std::max(most, now);
    recent.push_back(now);
    if (recent.size() > 8) recent.pop_front();
    if (recent.size() == 8 && *std::max_element(recent.begin(), recent.end()) -
                                      *std::min_element(recent.begin(), recent.end()) < 1024) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  return most;
}

}  // namespace qarno::testing
