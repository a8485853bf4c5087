#pragma once
#include <string_view>

namespace qarno::common {

// Ends the process on a failure it cannot go on from: writes `message` and a
// line break to standard error, flushes the log sinks and exits with status 1
// without running static destructors (other threads may still be running).
[[noreturn]] void stop_process(std::string_view message);

// Allocator settings for a server whose answers are built in buffers of a
// few hundred KiB: such buffers stay on the heap (not a mapping per answer),
// and freed heap tops are handed back to the system only beyond 4 MiB, so a
// busy worker thread does not unmap and fault the same pages in on every
// request. Called once, first thing in main.
void tune_allocator();

}  // namespace qarno::common
