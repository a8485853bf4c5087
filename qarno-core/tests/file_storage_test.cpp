/*
 * Checks FileStorage, a per-component file store rooted at a data directory plus a component name,
 * through its read, write, private-write and remove calls on a fresh temporary directory per test.
 * Each test builds the storage first and checks that nothing is created until a write. The tests
 * then inspect the disk directly with std::filesystem and stat. Failures come back as CoreError
 * values of kind Io carrying a std::errc, which the tests compare. The last test instead builds
 * the storage from the configuration file named by the CFG_FILE variable.
 */
#include "qarno-core/src/component/file_storage.hpp"

#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

namespace qarno::core::component {
namespace {

namespace fs = std::filesystem;

class FileStorageTest : public ::testing::Test {
 protected:
  std::string data_path() const { return (root_ / "data").string(); }
  qarno::testing::TempDir dir_;
  // Declared after dir_ so the temporary directory already exists when its path is copied here,
  // since members are initialised in declaration order.
  const fs::path root_ = dir_.path();
};

TEST_F(FileStorageTest, WriteCreatesDirectoriesAndReadsBack) {
  FileStorage storage(data_path(), "hap");
  EXPECT_EQ(storage.base_dir(), data_path() + "/hap");
  // The constructor only records the path, and directories appear on the first write.
  EXPECT_FALSE(fs::exists(root_ / "data"));  // nothing created up front

  const std::string content = "[accessory]\nname = \"客厅\"\n";
  // The missing parents, data, data/hap and data/hap/a, are created by the write itself.
  ASSERT_TRUE(storage.write_file("a/b.toml", content));
  EXPECT_TRUE(fs::is_regular_file(root_ / "data/hap/a/b.toml"));
  EXPECT_EQ(*storage.read_file("a/b.toml"), content);

  // Overwriting truncates.
  ASSERT_TRUE(storage.write_file("a/b.toml", "x"));
  EXPECT_EQ(*storage.read_file("a/b.toml"), "x");

  // Empty content is a file of its own.
  ASSERT_TRUE(storage.write_file("empty", ""));
  EXPECT_EQ(*storage.read_file("empty"), "");

  ASSERT_TRUE(storage.remove_file("a/b.toml"));
  EXPECT_FALSE(fs::exists(root_ / "data/hap/a/b.toml"));
}

TEST_F(FileStorageTest, NewFilesGet0666BeforeTheUmask) {
  FileStorage storage(data_path(), "mijia");
  // With umask 022 a requested 0666 ends as 0666 & ~022 = 0644, the mode checked below. The old
  // mask is restored before any assertion can return early.
  auto old = ::umask(022);
  auto r = storage.write_file("cert/key.pem", "k");
  ::umask(old);
  ASSERT_TRUE(r);
  struct stat st {};
  ASSERT_EQ(::stat((root_ / "data/mijia/cert/key.pem").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(FileStorageTest, PrivateWritesAreOwnerOnlyAndReplaceWholeFiles) {
  FileStorage storage(data_path(), "hap");
  auto mode_of = [](const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  };
  // A zero umask makes the observed modes exactly the ones the storage asks for, so the 0700 and
  // 0600 checked below are not masked values.
  auto old = ::umask(0);
  auto first = storage.write_private_file("accessory/model_1.toml", "first");
  // An existing file written with the open mode becomes owner-only too.
  auto open_file = storage.write_file("accessory/model_2.toml", "x");
  // model_2.toml already exists with the open mode from write_file (0666 under this umask), and
  // the private write must still leave it at 0600.
  auto second = storage.write_private_file("accessory/model_2.toml", "second");
  ::umask(old);
  ASSERT_TRUE(first && open_file && second);
  // data and data/hap did not exist before, so the first private write created the whole chain
  // owner-only, not just the leaf directory.
  EXPECT_EQ(mode_of(root_ / "data"), 0700u);
  EXPECT_EQ(mode_of(root_ / "data/hap"), 0700u);
  EXPECT_EQ(mode_of(root_ / "data/hap/accessory"), 0700u);
  EXPECT_EQ(mode_of(root_ / "data/hap/accessory/model_1.toml"), 0600u);
  EXPECT_EQ(mode_of(root_ / "data/hap/accessory/model_2.toml"), 0600u);
  EXPECT_EQ(*storage.read_file("accessory/model_2.toml"), "second");

  // A replaced file is swapped, not rewritten in place: a reader holding the
  // old file still reads the old content, and no temporary file stays.
  std::ifstream held(root_ / "data/hap/accessory/model_1.toml");
  // held stays attached to the file it opened, so still reading "first" afterwards shows the path
  // now names a new file rather than a truncated old one.
  ASSERT_TRUE(storage.write_private_file("accessory/model_1.toml", "replaced"));
  std::string seen((std::istreambuf_iterator<char>(held)), std::istreambuf_iterator<char>());
  EXPECT_EQ(seen, "first");
  EXPECT_EQ(*storage.read_file("accessory/model_1.toml"), "replaced");
  // Exactly two entries, model_1.toml and model_2.toml, so no temporary file from the swap is left
  // behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(root_ / "data/hap/accessory"), fs::directory_iterator{}), 2);

  // The same refusals as the other operations.
  auto escaping = storage.write_private_file("../secret", "x");
  ASSERT_FALSE(escaping);
  EXPECT_EQ(escaping.error().io_error(), std::errc::invalid_argument);
  // The parent model_1.toml is a regular file, so the directory the write needs cannot be created
  // and the failure is Io.
  auto blocked = storage.write_private_file("accessory/model_1.toml/x", "y");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().kind(), CoreError::Kind::Io);
}

TEST_F(FileStorageTest, FailuresAreIoErrorsWithTheSystemText) {
  FileStorage storage(data_path(), "hap");
  auto missing = storage.read_file("nope.toml");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), CoreError::Kind::Io);
  EXPECT_EQ(missing.error().io_error(), std::errc::no_such_file_or_directory);
  EXPECT_TRUE(missing.error().to_string().starts_with("IO error: ")) << missing.error().to_string();

  auto rm = storage.remove_file("nope.toml");
  ASSERT_FALSE(rm);
  EXPECT_EQ(rm.error().io_error(), std::errc::no_such_file_or_directory);

  // A directory in the way of a parent directory.
  ASSERT_TRUE(storage.write_file("plain", "x"));
  // "plain" is a file, so the directory "plain" needed for inner.toml cannot be made.
  auto blocked = storage.write_file("plain/inner.toml", "y");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().kind(), CoreError::Kind::Io);

  // Reading a directory fails rather than answering nothing.
  ASSERT_TRUE(storage.write_file("dir/f", "x"));
  // "dir" exists only as the directory created by the write of "dir/f".
  EXPECT_FALSE(storage.read_file("dir"));
}

TEST_F(FileStorageTest, ContentThatIsNotUtf8IsRefusedOnRead) {
  FileStorage storage(data_path(), "hap");
  // write_file stores the bytes as given. Validation happens only on read, which refuses with
  // illegal_byte_sequence.
  ASSERT_TRUE(storage.write_file("bad", std::string("ok\xC3\x28", 4)));
  auto r = storage.read_file("bad");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), CoreError::Kind::Io);
  EXPECT_EQ(r.error().io_error(), std::errc::illegal_byte_sequence);
}

TEST_F(FileStorageTest, NamesThatLeaveTheBaseDirectoryAreRefusedBeforeTouchingDisk) {
  FileStorage storage(data_path(), "hap");
  // A file next to the storage that an escaping name would reach.
  fs::create_directories(root_ / "data");
  std::ofstream(root_ / "data/secret") << "s";

  const std::vector<std::string> names = {"../secret", "a/../../secret", "..", "a/..", "/etc/passwd",
                                         std::string("ok\0/../x", 8), std::string("secret\0", 7)};
  for (const auto& name : names) {
    // Each name is tried with read (op 0), write (op 1) and remove (op 2). The read result is
    // reduced to expected<void> so all three share one check.
    for (int op = 0; op < 3; ++op) {
      tl::expected<void, CoreError> r;
      if (op == 0) {
        auto rr = storage.read_file(name);
        r = rr ? tl::expected<void, CoreError>{} : tl::unexpected(rr.error());
      } else if (op == 1) {
        r = storage.write_file(name, "overwritten");
      } else {
        r = storage.remove_file(name);
      }
      ASSERT_FALSE(r) << "op " << op << " name " << name;
      EXPECT_EQ(r.error().io_error(), std::errc::invalid_argument) << name;
    }
  }
  // The neighbouring file is untouched and data/hap was never created, so every refusal came
  // before any disk access.
  EXPECT_TRUE(fs::exists(root_ / "data/secret"));
  EXPECT_FALSE(fs::exists(root_ / "data/hap"));

  // Dots that are not a whole segment are ordinary names.
  EXPECT_TRUE(storage.write_file("a..b/..c/c..", "ok"));
  EXPECT_EQ(*storage.read_file("a..b/..c/c.."), "ok");
}

// is_valid_utf8 accepts only well-formed sequences. It rejects overlong forms, surrogates, values
// above U+10FFFF, truncated sequences and stray bytes.
TEST(Utf8, StrictValidation) {
  struct Case {
    std::string text;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"ascii", true},
      {"\xE5\xAE\xA2\xE5\x8E\x85", true},             // 客厅
      {"\xF0\x9F\x92\xA1", true},                     // U+1F4A1
      {"\xF4\x8F\xBF\xBF", true},                     // U+10FFFF
      {"\xC0\xAF", false},                            // overlong '/'
      {"\xE0\x80\xAF", false},                        // overlong
      {"\xED\xA0\x80", false},                        // surrogate
      {"\xF4\x90\x80\x80", false},                    // above U+10FFFF
      {"\xE5\xAE", false},                            // truncated
      {"\x80", false},                                // lone continuation
      {"\xFF", false},
  };
  // PrintToString escapes the bytes so a failing case is readable in the output.
  for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.text), c.valid) << ::testing::PrintToString(c.text);
}

}  // namespace
}  // namespace qarno::core::component

namespace qarno::core::component {
namespace {

// The process-wide configuration is read once, so this is the only test of
// this binary that touches it.
TEST(FileStorageConfig, BaseDirectoryComesFromTheConfiguredDataPath) {
  qarno::testing::TempDir temp;
  const auto& dir = temp.path();
  std::ofstream(dir / "config.toml") << "[server]\nlisten = \"127.0.0.1:0\"\ndata_path = \"" << (dir / "data").string()
                                     << "\"\n";
  ::setenv("CFG_FILE", (dir / "config.toml").c_str(), 1);
  auto storage = FileStorage::from_config("hap");
  ::unsetenv("CFG_FILE");
  // base_dir is the configured data_path with "/hap" appended, the same shape the direct
  // constructor gives.
  EXPECT_EQ(storage.base_dir(), (dir / "data").string() + "/hap");
  ASSERT_TRUE(storage.write_file("a/b.toml", "x"));
  EXPECT_TRUE(fs::is_regular_file(dir / "data/hap/a/b.toml"));
}

}  // namespace
}  // namespace qarno::core::component
