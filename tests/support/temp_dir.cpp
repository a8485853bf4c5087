/*
 * Makes a uniquely named directory under the system temp path and deletes it with everything in it
 * on destruction. read_file and write_file move whole files in and out of it.
 */
#include "tests/support/temp_dir.hpp"

#include <unistd.h>

#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>
#include <system_error>

namespace qarno::testing {

namespace fs = std::filesystem;

TempDir::TempDir() {
  std::random_device rd;
  // Up to 100 names are tried, each built from the process id and a fresh random number.
  // create_directory fails on a name that already exists, so a clash just draws another number.
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto candidate = fs::temp_directory_path() / ("qarno-test-" + std::to_string(::getpid()) + "-" +
                                                  std::to_string(rd()));
    std::error_code ec;
    if (fs::create_directory(candidate, ec)) {
      path_ = candidate;
      return;
    }
  }
  throw std::runtime_error("cannot create a temporary directory");
}

TempDir::~TempDir() {
  // A test may have taken the owner's rights away to provoke a failure.
  std::error_code ec;
  // Owner rights are restored first so that remove_all can enter and delete. Both calls report
  // into `ec` instead of throwing, so a failed cleanup never throws from the destructor.
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(path_, ec);
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const fs::path& path, std::string_view content) {
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

}  // namespace qarno::testing
