#pragma once
// Test support: what other code does to files while a test looks on.
// `OpenWatch` notes every open of a file in some directories, by any
// process (inotify), so a test can tell that a server never even opened a
// file it must not serve, not merely that it sent none of its bytes.
// `wait_until_change_time_moves` lets a test change a file so that its
// change time shows it.

#include "tests/support/waiting.hpp"

#include <sys/inotify.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace qarno::testing {

class OpenWatch {
 public:
  // Watches each of `dirs` (not the directories below them) for opens of
  // the directory itself or of an entry in it.
  explicit OpenWatch(const std::vector<std::filesystem::path>& dirs) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    if (fd_ < 0) throw std::runtime_error(std::string("inotify_init1: ") + std::strerror(errno));
    for (const auto& dir : dirs) {
      const int wd = ::inotify_add_watch(fd_, dir.c_str(), IN_OPEN);
      if (wd < 0) {
        ::close(fd_);
        throw std::runtime_error("inotify_add_watch " + dir.string() + ": " + std::strerror(errno));
      }
      dirs_[wd] = dir;
    }
  }
  ~OpenWatch() { ::close(fd_); }
  OpenWatch(const OpenWatch&) = delete;
  OpenWatch& operator=(const OpenWatch&) = delete;

  // The paths opened since the last call, in order ("(lost events)" when
  // the kernel's queue overflowed, which hides how many).
  std::vector<std::string> opened() {
    std::vector<std::string> out;
    alignas(inotify_event) char buf[16384];
    for (;;) {
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) break;
      for (ssize_t at = 0; at < n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
        if (e->mask & IN_Q_OVERFLOW) {
          out.push_back("(lost events)");
        } else if (e->mask & IN_OPEN) {
          const auto dir = dirs_.find(e->wd);
          std::filesystem::path path = dir == dirs_.end() ? std::filesystem::path("?") : dir->second;
          if (e->len > 0) path /= e->name;
          out.push_back(path.string());
        }
        at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      }
    }
    return out;
  }

 private:
  int fd_;
  std::map<int, std::filesystem::path> dirs_;
};

// File systems stamp times from a coarse clock (a tick of a few
// milliseconds), so a change made within the tick of the file's last one
// leaves its change time as it was. Waits until that clock has passed
// `path`'s change time; false when the file cannot be read or the wait
// ran out.
inline bool wait_until_change_time_moves(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  const auto changed = std::chrono::seconds(st.st_ctim.tv_sec) + std::chrono::nanoseconds(st.st_ctim.tv_nsec);
  return eventually([&] {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec) > changed;
  }, std::chrono::seconds(5));
}

}  // namespace qarno::testing
