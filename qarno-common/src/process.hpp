#pragma once
#include <string_view>

namespace qarno::common {

// Ends the process on a failure it cannot go on from: writes `message` and a
// line break to standard error, flushes the log sinks and exits with status 1
// without running static destructors (other threads may still be running).
[[noreturn]] void stop_process(std::string_view message);

}  // namespace qarno::common
