/*
 * Process-wide helpers: a last-resort exit, allocator tuning, and reading or raising the
 * open-files limit and counting open descriptors through /proc. stop_process flushes the log sinks
 * before writing its own message and leaves through _Exit, so no destructors or exit handlers run.
 */
#include "qarno-common/src/process.hpp"

#include "qarno-common/src/log.hpp"

#include <malloc.h>
#include <sys/resource.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>

namespace qarno::common {

void stop_process(std::string_view message) {
  qarno::log::flush_all();
  std::fwrite(message.data(), 1, message.size(), stderr);
  // A limit of 0 means it could not be read, so no note is added.
  if (const auto limit = open_files_limit(); limit > 0 && limit < kLowOpenFilesLimit) {
    std::fprintf(stderr, " (open files limit: %llu, which may be too low)", static_cast<unsigned long long>(limit));
  }
  std::fputc('\n', stderr);
  std::fflush(stderr);
  std::fflush(stdout);
  std::_Exit(1);
}

void tune_allocator() {
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  mallopt(M_TRIM_THRESHOLD, 4 << 20);
}

namespace {

// The kernel's ceiling of any open-files limit: an "unlimited" hard limit
// cannot be taken literally.
std::uint64_t kernel_ceiling() {
  std::ifstream in("/proc/sys/fs/nr_open");
  std::uint64_t value = 0;
  // A missing file or unreadable value leaves the fixed 1<<20 (1,048,576).
  if (in >> value && value > 0) return value;
  return 1u << 20;
}

}  // namespace

OpenFilesLimit raise_open_files_limit() {
  OpenFilesLimit out;
  rlimit now{};
  if (::getrlimit(RLIMIT_NOFILE, &now) != 0) {
    out.error = std::strerror(errno);
    return out;
  }
  out.before = now.rlim_cur;
  out.soft = now.rlim_cur;
  out.hard = now.rlim_max;
  // An unlimited hard limit is replaced by the kernel ceiling, since the soft limit is raised to a
  // concrete number.
  const std::uint64_t target = now.rlim_max == RLIM_INFINITY ? kernel_ceiling() : now.rlim_max;
  // Nothing is changed when the soft limit is already unlimited or at the target; `error` then
  // stays empty.
  if (now.rlim_cur == RLIM_INFINITY || now.rlim_cur >= target) return out;
  rlimit raised = now;
  raised.rlim_cur = target;
  if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) {
    out.error = std::strerror(errno);
    return out;
  }
  out.soft = target;
  return out;
}

std::uint64_t open_files_limit() {
  rlimit now{};
  if (::getrlimit(RLIMIT_NOFILE, &now) != 0) return 0;
  return now.rlim_cur;
}

std::size_t open_descriptors() {
  std::error_code ec;
  std::size_t n = 0;
  // Counting stops at the first error, keeping whatever was counted so far.
  for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec)) ++n;
  // The listing's own descriptor was among them.
  return n > 0 ? n - 1 : 0;
}

}  // namespace qarno::common
