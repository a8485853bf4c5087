#include "qarno-common/src/process.hpp"

#include "qarno-common/src/log.hpp"

#include <malloc.h>

#include <cstdio>
#include <cstdlib>

namespace qarno::common {

void stop_process(std::string_view message) {
  qarno::log::flush_all();
  std::fwrite(message.data(), 1, message.size(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
  std::fflush(stdout);
  std::_Exit(1);
}

void tune_allocator() {
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  mallopt(M_TRIM_THRESHOLD, 4 << 20);
}

}  // namespace qarno::common
