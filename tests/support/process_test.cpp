// A sanitizer run is worth only as much as the children it reaches: the hub a
// process test starts must get the run's settings (its suppressions among
// them) whatever environment the test gives it, and a report it writes must
// fail the test, while a run without those settings sees no change.

#include "tests/support/process.hpp"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qarno::testing {
namespace {

using namespace std::chrono_literals;

const char* const kSettings[] = {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"};

// Sets or clears the sanitizer settings of this process for one test and
// puts back what a sanitizer run had set (the runtimes read them only at
// start, so this changes nothing for the test process itself).
class ScopedSettings {
 public:
  explicit ScopedSettings(const std::optional<std::string>& value) {
    for (const char* name : kSettings) {
      const char* old = std::getenv(name);
      saved_.push_back(old ? std::optional<std::string>(old) : std::nullopt);
      if (value)
        ::setenv(name, value->c_str(), 1);
      else
        ::unsetenv(name);
    }
  }
  ~ScopedSettings() {
    for (std::size_t i = 0; i < std::size(kSettings); ++i) {
      if (saved_[i])
        ::setenv(kSettings[i], saved_[i]->c_str(), 1);
      else
        ::unsetenv(kSettings[i]);
    }
  }
  ScopedSettings(const ScopedSettings&) = delete;
  ScopedSettings& operator=(const ScopedSettings&) = delete;

 private:
  std::vector<std::optional<std::string>> saved_;
};

// Each setting as the child sees it, one line each; a child that writes no
// report leaves none to find (its captured output is not one).
std::string settings_seen_by_child(std::map<std::string, std::string> env) {
  std::string script;
  for (const char* name : kSettings) script += "echo \"" + std::string(name) + "=${" + name + "-unset}\"; ";
  ChildProcess child({.program = "/bin/sh", .args = {"-c", script}, .env = std::move(env)});
  EXPECT_EQ(child.wait_for(30s), 0) << child.stderr_text();
  EXPECT_EQ(child.sanitizer_reports(), "");
  return child.stdout_text();
}

TEST(ChildProcessSanitizerSettings, ReachTheChildWithAReportPathOnlyWhenTheRunHasThem) {
  {
    ScopedSettings none(std::nullopt);
    const std::string seen = settings_seen_by_child({{"PATH", "/usr/bin:/bin"}});
    for (const char* name : kSettings) EXPECT_NE(seen.find(std::string(name) + "=unset\n"), std::string::npos) << seen;
  }
  {
    ScopedSettings run("halt_on_error=1:suppressions=/x.supp");
    const std::string seen = settings_seen_by_child({{"PATH", "/usr/bin:/bin"}});
    for (const char* name : kSettings) {
      const auto at = seen.find(std::string(name) + "=halt_on_error=1:suppressions=/x.supp:log_path=/");
      EXPECT_NE(at, std::string::npos) << name << " in\n" << seen;
    }
  }
  {
    // A value the test gives the child is kept, and still gets the path.
    ScopedSettings none(std::nullopt);
    const std::string seen = settings_seen_by_child({{"PATH", "/usr/bin:/bin"}, {"TSAN_OPTIONS", "verbosity=0"}});
    EXPECT_NE(seen.find("TSAN_OPTIONS=verbosity=0:log_path=/"), std::string::npos) << seen;
    EXPECT_NE(seen.find("ASAN_OPTIONS=unset\n"), std::string::npos) << seen;
  }
}

// Writes what a sanitizer runtime writes: a file named after log_path and
// the writer's pid (here a grandchild's, as with a hub behind a launcher).
void run_child_that_reports() {
  ChildProcess child({.program = "/bin/sh",
                      .args = {"-c", "sh -c 'echo \"ERROR: AddressSanitizer: heap-use-after-free\" > "
                                     "\"${ASAN_OPTIONS##*log_path=}.$$\"'"},
                      .env = {{"PATH", "/usr/bin:/bin"}}});
  EXPECT_EQ(child.wait_for(30s), 0) << child.stderr_text();
  EXPECT_NE(child.sanitizer_reports().find("heap-use-after-free"), std::string::npos);
}

TEST(ChildProcessSanitizerSettings, AReportOfTheChildOrItsChildrenFailsTheTest) {
  ScopedSettings run("detect_leaks=1");
  EXPECT_NONFATAL_FAILURE(run_child_that_reports(), "heap-use-after-free");
}

}  // namespace
}  // namespace qarno::testing
