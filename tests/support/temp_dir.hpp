#pragma once
// Test support: a private temporary directory, and whole-file reads and
// writes for the files a test puts in it.

#include <filesystem>
#include <string>
#include <string_view>

namespace qarno::testing {

// A fresh directory under the system temp dir, removed with its content on
// destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& rel) const { return path_ / rel; }

 private:
  std::filesystem::path path_;
};

// The whole content of `path`; empty when it cannot be read.
std::string read_file(const std::filesystem::path& path);
// Replaces the content of `path`, creating its parent directories.
void write_file(const std::filesystem::path& path, std::string_view content);

}  // namespace qarno::testing
