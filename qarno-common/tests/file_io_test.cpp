/*
 * Checks write_file_atomic: replacing a file, applying a requested mode, refusing to overwrite
 * when replace is false, and reporting which stage failed with its error code. Each test also
 * counts directory entries afterwards, so a temporary file left behind, on success or failure,
 * shows up as an extra entry.
 */
#include "qarno-common/src/utils/file_io.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>

namespace qarno::common::utils {
namespace {

using qarno::testing::TempDir;

// Counts the entries directly inside dir, without recursing.
std::size_t entries(const std::filesystem::path& dir) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++n;
  return n;
}

TEST(WriteFileAtomic, ReplacesWithoutLeavingTemporaryFiles) {
  TempDir dir;
  const auto path = dir / "f";
  ASSERT_TRUE(write_file_atomic(path, "one").has_value());
  ASSERT_TRUE(write_file_atomic(path, "two", {.mode = 0600}).has_value());
  EXPECT_EQ(read_file(path).value(), "two");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // Masking with 07777 drops the file-type bits from st_mode, so only the permission bits are
  // compared with the requested 0600.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(entries(dir.path()), 1u);
}

TEST(WriteFileAtomic, NoReplaceAndFailureStages) {
  TempDir dir;
  const auto path = dir / "f";
  ASSERT_TRUE(write_file_atomic(path, "first", {.replace = false}).has_value());
  auto again = write_file_atomic(path, "second", {.replace = false});
  ASSERT_FALSE(again.has_value());
  // With replace false, an existing target fails at Publish rather than CreateTemp, and the old
  // contents and a single entry remain.
  EXPECT_EQ(again.error().stage, AtomicWriteError::Stage::Publish);
  EXPECT_EQ(again.error().code, std::errc::file_exists);
  EXPECT_EQ(read_file(path).value(), "first");
  EXPECT_EQ(entries(dir.path()), 1u);

  auto no_dir = write_file_atomic(dir / "missing" / "f", "x");
  ASSERT_FALSE(no_dir.has_value());
  // A missing parent directory fails at CreateTemp with no_such_file_or_directory, not at Publish.
  EXPECT_EQ(no_dir.error().stage, AtomicWriteError::Stage::CreateTemp);
  EXPECT_EQ(no_dir.error().code, std::errc::no_such_file_or_directory);

  std::filesystem::create_directory(dir / "sub");
  auto over_dir = write_file_atomic(dir / "sub", "x");
  ASSERT_FALSE(over_dir.has_value());
  EXPECT_EQ(over_dir.error().stage, AtomicWriteError::Stage::Publish);
  // The two entries are f and sub; the refused publish over a directory leaves no temporary
  // behind.
  EXPECT_EQ(entries(dir.path()), 2u);
}

}  // namespace
}  // namespace qarno::common::utils
