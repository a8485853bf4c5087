/*
 * Tests for application.toml handling: creating the file, completing an unusable
 * [server].instance_id and leaving a usable one untouched byte for byte. They also cover the
 * CFG_FILE-based path helpers and write_atomic. Every case works in its own TempDir, and a fixed
 * id generator makes the expected text exact. Content, modification time and leftover temporary
 * names are checked so silent rewrites and stray files show.
 */
#include "qarno-common/src/application_toml.hpp"
#include "qarno-common/tests/test_support.hpp"
#include "tests/support/temp_dir.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>
#include <set>

namespace qarno::common::application_toml {
namespace {

namespace fs = std::filesystem;
using qarno::common::testing::ScopedEnv;
using qarno::testing::read_file;
using qarno::testing::TempDir;
using qarno::testing::write_file;

// Has the version 4 shape that is_uuid_v4 checks: the third group starts with 4 and the fourth
// with 8.
constexpr const char* kId = "0f1e2d3c-4b5a-4697-8877-665544332211";

// A generator that always yields kId, so tests can compare whole file texts.
IdGenerator fixed_id() {
  return [] { return tl::expected<std::string, IoError>(kId); };
}

// Expected text of a freshly created file: the generated comment line, a blank line, then a
// [server] table holding the id as a double-quoted string.
const std::string kFirstContent =
    "# 本文件由 Qarno 自动生成，请勿删除 [server].instance_id\n\n[server]\ninstance_id = \"" + std::string(kId) + "\"\n";

bool is_uuid_v4(const std::string& s) {
  // Lower-case hex only, version nibble 4 and variant nibble 8, 9, a or b.
  static const std::regex re("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  return std::regex_match(s, re);
}

// Sets the file's modification time far in the past, so that any rewrite
// shows, whatever the file system's time resolution.
void age(const fs::path& p) {
  // One year back: a rewrite would move the time to now, which shows even on file systems with
  // coarse timestamps.
  fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::hours(24 * 365));
}

TEST(EnsureApplicationToml, CreatesTheFileAndItsDirectories) {
  TempDir dir;
  const auto path = dir / "a" / "b" / "application.toml";
  // The directories a and b do not exist beforehand, so success shows they are created.
  ASSERT_TRUE(ensure_application_toml_at(path, fixed_id()).has_value());
  EXPECT_EQ(read_file(path), kFirstContent);
  EXPECT_FALSE(fs::exists(dir / "a" / "b" / "application.toml.tmp"));
}

TEST(EnsureApplicationToml, NewIdsAreRandomVersion4) {
  TempDir dir;
  std::set<std::string> ids;
  // The default generator is used in two separate directories, and the set must end with two
  // distinct ids.
  for (int i = 0; i < 2; ++i) {
    const auto path = dir / std::to_string(i) / "application.toml";
    ASSERT_TRUE(ensure_application_toml_at(path).has_value());
    const std::string text = read_file(path);
    const std::string prefix = "# 本文件由 Qarno 自动生成，请勿删除 [server].instance_id\n\n[server]\ninstance_id = \"";
    ASSERT_EQ(text.substr(0, prefix.size()), prefix);
    // 36 characters of id plus the closing quote and newline: nothing else may follow.
    ASSERT_EQ(text.size(), prefix.size() + 36 + 2);
    const std::string id = text.substr(prefix.size(), 36);
    EXPECT_TRUE(is_uuid_v4(id)) << id;
    EXPECT_EQ(text.substr(prefix.size() + 36), "\"\n");
    ids.insert(id);
  }
  EXPECT_EQ(ids.size(), 2u);
}

struct CompletionCase {
  const char* name;
  const char* before;
  const char* after;  // with "ID" standing for the new id
};

std::string with_id(std::string text) {
  // The search resumes at the inserted id, which never loops because kId holds only lower-case hex
  // and dashes and so contains no "ID".
  for (auto pos = text.find("ID"); pos != std::string::npos; pos = text.find("ID", pos)) text.replace(pos, 2, kId);
  return text;
}

TEST(EnsureApplicationToml, CompletesAMissingOrUnusableId) {
  // The expected outputs show the file re-emitted in normalized form when the id is completed.
  // Comments, including the generated one, are dropped, and single-quoted strings become
  // double-quoted with backslashes doubled. A missing key is appended to [server], a missing
  // [server] table is added at the end, and text that is not TOML is replaced whole.
  const CompletionCase cases[] = {
      {"number", "[server]\ninstance_id = 42\n", "[server]\ninstance_id = \"ID\"\n"},
      {"blank, with the generated comment",
       "# 本文件由 Qarno 自动生成，请勿删除 [server].instance_id\n\n[server]\ninstance_id = \" \\t\u3000 \"\n",
       "[server]\ninstance_id = \"ID\"\n"},
      {"empty string", "[server]\ninstance_id = ''\n", "[server]\ninstance_id = \"ID\"\n"},
      {"table instead of a string", "[server]\ninstance_id = { a = 1 }\n", "[server]\ninstance_id = \"ID\"\n"},
      {"absent from [server]", "[server]\nlisten = \"0.0.0.0:80\" # a comment\n",
       "[server]\nlisten = \"0.0.0.0:80\"\ninstance_id = \"ID\"\n"},
      {"no [server]", "title = 'x'\n\n[hap]\nhost = \"h\"\n",
       "title = \"x\"\n\n[hap]\nhost = \"h\"\n\n[server]\ninstance_id = \"ID\"\n"},
      {"empty file", "", "[server]\ninstance_id = \"ID\"\n"},
      {"not TOML", "this is = = not toml [\n[server]\ninstance_id = \"keep?\"\n", "[server]\ninstance_id = \"ID\"\n"},
      {"inline [server]", "server = { instance_id = \"\", port = 1 }\n",
       "server = { instance_id = \"ID\", port = 1 }\n"},
      {"other tables survive",
       "[database]\nurl = \"sqlite://x\"\n\n[server]\ninstance_id = 7\ndata_path = 'C:\\data'\n\n[server.extra]\n"
       "list = [1, 2.5, true, 1979-05-27]\n\n[[bridges]]\nname = \"a\"\n\n[[bridges]]\nname = \"b\"\n",
       "[database]\nurl = \"sqlite://x\"\n\n[server]\ninstance_id = \"ID\"\ndata_path = \"C:\\\\data\"\n\n"
       "[server.extra]\nlist = [1, 2.5, true, 1979-05-27]\n\n[[bridges]]\nname = \"a\"\n\n[[bridges]]\nname = \"b\"\n"},
  };
  // A fresh TempDir per case so no file from one case reaches the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto path = dir / "application.toml";
    write_file(path, c.before);
    auto r = ensure_application_toml_at(path, fixed_id());
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    EXPECT_EQ(read_file(path), with_id(c.after));
    EXPECT_FALSE(fs::exists(dir / "application.toml.tmp"));
  }
}

TEST(EnsureApplicationToml, LeavesANonBlankIdUntouched) {
  // CRLF line ends, a space-padded id and a dotted key all count as usable, and since the file is
  // untouched its comments and CRLF survive.
  for (const char* text : {"[server]\ninstance_id = \"abc\"\n# comment kept\n[other]\nx = 1\n",
                           "[server]\r\ninstance_id = ' abc '\r\n", "server.instance_id = \"x\" # dotted\n"}) {
    TempDir dir;
    const auto path = dir / "application.toml";
    write_file(path, text);
    // Aged before the time is taken, so an equal time afterwards proves the file was not
    // rewritten.
    age(path);
    const auto mtime = fs::last_write_time(path);
    bool called = false;
    auto r = ensure_application_toml_at(path, [&] {
      called = true;
      return tl::expected<std::string, IoError>(kId);
    });
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    EXPECT_EQ(read_file(path), text);
    EXPECT_EQ(fs::last_write_time(path), mtime);
    EXPECT_FALSE(called);
  }
}

TEST(EnsureApplicationToml, ServerThatIsNoTableIsAnError) {
  // An array of tables [[server]] counts as no table too.
  for (const char* text : {"server = 5\n", "server = \"x\"\n", "[[server]]\ninstance_id = \"a\"\n"}) {
    TempDir dir;
    const auto path = dir / "application.toml";
    write_file(path, text);
    auto r = ensure_application_toml_at(path, fixed_id());
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_EQ(r.error().kind(), IoError::Kind::InvalidData);
    EXPECT_EQ(r.error().to_string(), "application.toml [server] 应为表");
    // The file keeps its text on this error.
    EXPECT_EQ(read_file(path), text);
  }
}

TEST(EnsureApplicationToml, ReadFailuresAreReportedAndTouchNothing) {
  TempDir dir;
  // A directory at the file's path makes reading fail with EISDIR, reported as kind System with
  // the system's own message.
  fs::create_directories(dir / "application.toml");
  auto r = ensure_application_toml_at(dir / "application.toml", fixed_id());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), IoError::Kind::System);
  EXPECT_EQ(r.error().code(), std::error_code(EISDIR, std::system_category()));
  EXPECT_EQ(r.error().to_string(), std::error_code(EISDIR, std::system_category()).message());

  const auto bad = dir / "bad" / "application.toml";
  // A 0xFF byte is not valid UTF-8, so the file is rejected as InvalidData and left as it was, not
  // repaired.
  write_file(bad, "[server]\ninstance_id = \"\xff\"\n");
  auto invalid = ensure_application_toml_at(bad, fixed_id());
  ASSERT_FALSE(invalid.has_value());
  EXPECT_EQ(invalid.error().kind(), IoError::Kind::InvalidData);
  EXPECT_EQ(read_file(bad), "[server]\ninstance_id = \"\xff\"\n");
}

TEST(EnsureApplicationToml, FollowsCfgFileIntoAnotherDirectory) {
  TempDir dir;
  // ScopedEnv sets CFG_FILE for this test's scope. application.toml goes beside the named file
  // whatever its name or extension, and the missing directories are created.
  ScopedEnv cfg("CFG_FILE", (dir / "elsewhere" / "deeper" / "settings.json").string());
  EXPECT_EQ(sibling_application_toml_path(), dir / "elsewhere" / "deeper" / "application.toml");
  ASSERT_TRUE(ensure_application_toml().has_value());
  const std::string text = read_file(dir / "elsewhere" / "deeper" / "application.toml");
  // rfind at position 0 returns 0 only when the text starts with the prefix.
  EXPECT_EQ(text.rfind("# 本文件由 Qarno 自动生成", 0), 0u) << text;
}

TEST(EnsureApplicationToml, DirectoryThatCannotBeCreatedIsAnError) {
  TempDir dir;
  write_file(dir / "blocker", "a regular file");
  // "blocker" is a regular file, so no directory can be made beneath it; only a non-zero code is
  // required.
  ScopedEnv cfg("CFG_FILE", (dir / "blocker" / "sub" / "config.toml").string());
  auto r = ensure_application_toml();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), IoError::Kind::System);
  EXPECT_TRUE(r.error().code());
  EXPECT_EQ(read_file(dir / "blocker"), "a regular file");
}

TEST(SiblingApplicationTomlPath, IsBesideTheConfigurationFile) {
  // A bare or empty name gives the relative name alone, and the root directory is kept as a
  // parent.
  EXPECT_EQ(sibling_application_toml_path("config.toml"), "application.toml");
  EXPECT_EQ(sibling_application_toml_path(""), "application.toml");
  EXPECT_EQ(sibling_application_toml_path("data/config.toml"), "data/application.toml");
  EXPECT_EQ(sibling_application_toml_path("/etc/q/c"), "/etc/q/application.toml");
  EXPECT_EQ(sibling_application_toml_path("/c.yaml"), "/application.toml");
}

TEST(WriteAtomic, ReplacesContentThroughTheTemporaryFile) {
  TempDir dir;
  const auto path = dir / "app.toml";
  write_file(path, "old content that is longer\n");
  ASSERT_TRUE(write_atomic(path, "new\n").has_value());
  EXPECT_EQ(read_file(path), "new\n");
  EXPECT_FALSE(fs::exists(dir / "app.toml.tmp"));
  // The explicit length keeps the embedded NUL bytes, which must reach the file unchanged.
  ASSERT_TRUE(write_atomic(path, std::string_view("\0bin\0", 5)).has_value());
  EXPECT_EQ(read_file(path), std::string("\0bin\0", 5));
}

TEST(WriteAtomic, UsesNameDotTmpInTheSameDirectory) {
  TempDir dir;
  const auto path = dir / "app.toml";
  write_file(path, "kept\n");
  // Occupy the temporary name: the write fails there and the target stays.
  fs::create_directories(dir / "app.toml.tmp");
  auto r = write_atomic(path, "new\n");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), std::error_code(EISDIR, std::system_category()));
  EXPECT_EQ(read_file(path), "kept\n");
}

TEST(WriteAtomic, RenameFailureRemovesTheTemporaryFile) {
  TempDir dir;
  const auto path = dir / "target";
  // Renaming over a non-empty directory fails; EISDIR is expected, the temporary name must be gone
  // and the directory intact.
  fs::create_directories(path / "child");  // a non-empty directory cannot be renamed over
  auto r = write_atomic(path, "x");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), IoError::Kind::System);
  EXPECT_EQ(r.error().code(), std::error_code(EISDIR, std::system_category()));
  EXPECT_FALSE(fs::exists(dir / "target.tmp"));
  EXPECT_TRUE(fs::is_directory(path / "child"));
}

TEST(WriteAtomic, PathWithoutAUsableFileNameIsInvalidInput) {
  TempDir dir;
  // Empty, trailing slash, "..", "." and a name holding an invalid UTF-8 byte are each rejected as
  // InvalidInput. fs::is_empty then shows nothing was created on disk.
  for (const fs::path& p : {fs::path(""), dir / "sub/", dir / "..", fs::path("."), dir / "\xff.toml"}) {
    auto r = write_atomic(p, "x");
    ASSERT_FALSE(r.has_value()) << p;
    EXPECT_EQ(r.error().kind(), IoError::Kind::InvalidInput) << p;
    EXPECT_EQ(r.error().to_string(), "application.toml 路径无效");
  }
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(WriteAtomic, BareFileNameWritesInTheWorkingDirectory) {
  TempDir dir;
  const auto old = fs::current_path();
  // The old directory is restored before any assertion, so a failing ASSERT cannot leave the test
  // process inside the temporary directory.
  fs::current_path(dir.path());
  auto r = write_atomic("bare.toml", "x\n");
  fs::current_path(old);
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(read_file(dir / "bare.toml"), "x\n");
  EXPECT_FALSE(fs::exists(dir / "bare.toml.tmp"));
}

}  // namespace
}  // namespace qarno::common::application_toml
