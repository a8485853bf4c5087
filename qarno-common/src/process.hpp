#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qarno::common {

// Ends the process on a failure it cannot go on from: writes `message` and a
// line break to standard error, flushes the log sinks and exits with status 1
// without running static destructors (other threads may still be running).
// Under an open-files limit below kLowOpenFilesLimit the message ends with
// " (open files limit: N, which may be too low)": what fails there first
// (the store: "unable to open database file") does not say why.
[[noreturn]] void stop_process(std::string_view message);

// A limit of open files below which the process cannot count on opening
// what it needs (the store's pool alone may take 200 descriptors).
inline constexpr std::uint64_t kLowOpenFilesLimit = 256;

// Allocator settings for a server whose answers are built in buffers of a
// few hundred KiB: such buffers stay on the heap (not a mapping per answer),
// and freed heap tops are handed back to the system only beyond 4 MiB, so a
// busy worker thread does not unmap and fault the same pages in on every
// request. Called once, first thing in main.
void tune_allocator();

// The process's limit of open files (RLIMIT_NOFILE), and what
// `raise_open_files_limit` did to it.
struct OpenFilesLimit {
  std::uint64_t soft = 0;    // in force
  std::uint64_t hard = 0;
  std::uint64_t before = 0;  // the soft limit the process started with
  std::string error;         // why the soft limit could not be raised; empty when it was or had no need
};

// Raises the soft limit of open files to the hard limit. A service manager
// or a login shell usually starts a process with 1,024, which a server of
// a thousand connections plus its store and bridges runs out of, while the
// hard limit is far higher. Safe only because nothing in the process waits
// with select() (a descriptor above 1,023 would overrun its set): the event
// loops use epoll, the Mi Home MQTT connections are driven through those
// loops (libmosquitto's own select() loop is never run), and the rest
// polls. Called once, first thing in main, before any thread starts.
OpenFilesLimit raise_open_files_limit();

// The soft limit of open files in force now (0 when it cannot be read).
std::uint64_t open_files_limit();

// Descriptors the process holds open now (0 when that cannot be read).
std::size_t open_descriptors();

}  // namespace qarno::common
