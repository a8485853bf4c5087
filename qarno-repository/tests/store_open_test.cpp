#include "qarno-repository/src/repository.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_dir.hpp"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include <sys/stat.h>

namespace qarno::repository::repository {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::StartsWith;

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

// The umask is process-wide; the modes asserted below must not depend on the
// environment's.
class StoreOpenTest : public ::testing::Test {
 protected:
  void SetUp() override { old_umask_ = ::umask(022); }
  void TearDown() override { ::umask(old_umask_); }
  qarno::testing::TempDir tmp_;
  mode_t old_umask_ = 0;
};

TEST_F(StoreOpenTest, DefaultFileIsCreatedOwnerOnlyAndLogged) {
  const std::string data_path = (tmp_.path() / "data" / "nested").string();
  qarno::testing::LogCapture logs{spdlog::level::debug};
  auto repos = open_store({.data_path = data_path, .database_url = std::nullopt});
  ASSERT_TRUE(repos.has_value()) << repos.error().to_string();

  const fs::path file = data_path + "/db/data.db";
  EXPECT_TRUE(fs::is_regular_file(file));
  EXPECT_EQ(mode_of(tmp_.path() / "data"), 0700u);
  EXPECT_EQ(mode_of(data_path), 0700u);
  EXPECT_EQ(mode_of(data_path + "/db"), 0700u);
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_THAT(logs.lines(), ElementsAre("qarno_repository::repository|info|使用默认数据库sqlite://" + file.string(),
                                        "qarno_repository::repository|info|Database connected"));

  // The bundle's repositories all use the one pool.
  auto lease = (*repos)->get_conn().acquire();
  ASSERT_TRUE(lease.has_value());
  EXPECT_EQ((*repos)->get_conn().stats().open, 5u);
}

TEST_F(StoreOpenTest, ExistingDirectoryAndFileAreKeptAsTheyAre) {
  const fs::path dir = tmp_.path() / "db";
  fs::create_directory(dir);
  fs::permissions(dir, fs::perms(0755));
  {
    SQLite::Database db((dir / "data.db").string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    db.exec("CREATE TABLE keep (v text); INSERT INTO keep VALUES ('still here')");
  }
  fs::permissions(dir / "data.db", fs::perms(0644));

  auto repos = open_store({.data_path = tmp_.path().string(), .database_url = std::nullopt});
  ASSERT_TRUE(repos.has_value()) << repos.error().to_string();
  auto lease = (*repos)->get_conn().acquire();
  SQLite::Statement q(lease->db(), "SELECT v FROM keep");
  ASSERT_TRUE(q.executeStep());
  EXPECT_EQ(q.getColumn(0).getString(), "still here");
  EXPECT_EQ(mode_of(dir), 0755u);
  EXPECT_EQ(mode_of(dir / "data.db"), 0644u);
}

TEST_F(StoreOpenTest, ConfiguredUrlIsUsedAsItIsAndNothingIsCreated) {
  const fs::path elsewhere = tmp_.path() / "elsewhere.db";
  { SQLite::Database db(elsewhere.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE); }
  const fs::path data = tmp_.path() / "data";
  qarno::testing::LogCapture logs{spdlog::level::debug};
  auto repos = open_store({.data_path = data.string(), .database_url = "sqlite://" + elsewhere.string()});
  ASSERT_TRUE(repos.has_value()) << repos.error().to_string();
  EXPECT_FALSE(fs::exists(data));
  EXPECT_THAT(logs.lines(), ElementsAre("qarno_repository::repository|info|Database connected"));
}

TEST_F(StoreOpenTest, UnusableUrlsAreOpenFailures) {
  const fs::path data = tmp_.path() / "data";
  for (std::string url : {std::string(""), std::string("postgres://user:secret@host/db"),
                          std::string("sqlite://") + (tmp_.path() / "missing.db").string(),
                          std::string("sqlite://") + tmp_.path().string(), std::string("sqlite://x.db?cache=shared"),
                          std::string("mysql:secret")}) {
    auto repos = open_store({.data_path = data.string(), .database_url = url});
    ASSERT_FALSE(repos.has_value()) << url;
    EXPECT_EQ(repos.error().kind(), OpenStoreError::Kind::Open) << url;
    EXPECT_THAT(repos.error().to_string(), StartsWith("数据库打开失败: ")) << url;
    EXPECT_EQ(repos.error().to_string().find("secret"), std::string::npos) << repos.error().to_string();
  }
  EXPECT_FALSE(fs::exists(data));
}

TEST_F(StoreOpenTest, FileSystemFailuresNameTheStep) {
  // A regular file where the directory should be.
  std::ofstream(tmp_.path() / "blocker") << "x";
  auto dir_fail = open_store({.data_path = (tmp_.path() / "blocker" / "sub").string(), .database_url = {}});
  ASSERT_FALSE(dir_fail.has_value());
  EXPECT_THAT(dir_fail.error().to_string(), StartsWith("数据库目录创建失败: "));

  // A directory that cannot be written: only meaningful when not root.
  if (::geteuid() != 0) {
    fs::create_directories(tmp_.path() / "ro" / "db");
    fs::permissions(tmp_.path() / "ro" / "db", fs::perms(0500));
    auto file_fail = open_store({.data_path = (tmp_.path() / "ro").string(), .database_url = {}});
    ASSERT_FALSE(file_fail.has_value());
    EXPECT_THAT(file_fail.error().to_string(), StartsWith("数据库文件创建失败: "));
    fs::permissions(tmp_.path() / "ro" / "db", fs::perms(0700));
  }

  // A file that is not a database.
  fs::create_directories(tmp_.path() / "junk" / "db");
  std::ofstream(tmp_.path() / "junk" / "db" / "data.db") << std::string(4096, 'j');
  auto open_fail = open_store({.data_path = (tmp_.path() / "junk").string(), .database_url = {}});
  ASSERT_FALSE(open_fail.has_value());
  EXPECT_EQ(open_fail.error().to_string(), "数据库打开失败: file is not a database");
}

TEST_F(StoreOpenTest, DataPathWithUrlSyntaxIsTakenLiterally) {
  const std::string data_path = (tmp_.path() / "a?mode=ro&x=%41").string();
  auto repos = open_store({.data_path = data_path, .database_url = std::nullopt});
  ASSERT_TRUE(repos.has_value()) << repos.error().to_string();
  EXPECT_TRUE(fs::is_regular_file(data_path + "/db/data.db"));
}

TEST_F(StoreOpenTest, CellOpensOnceForConcurrentFirstCallers) {
  RepositoriesCell cell;
  std::atomic<int> reads{0};
  auto source = [&] {
    ++reads;
    return StoreSettings{.data_path = tmp_.path().string(), .database_url = std::nullopt};
  };
  std::vector<Repositories> got(8);
  std::vector<std::jthread> threads;
  for (std::size_t i = 0; i < got.size(); ++i) threads.emplace_back([&, i] { got[i] = cell.get_or_open(source); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(reads.load(), 1);
  for (const auto& r : got) EXPECT_EQ(r.get(), got[0].get());
  EXPECT_EQ(cell.get_or_open(source).get(), got[0].get());
  EXPECT_EQ(reads.load(), 1);
}

TEST(RepositoriesCellDeathTest, FailedOpeningStopsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        RepositoriesCell cell;
        cell.get_or_open([] { return StoreSettings{.data_path = "/tmp", .database_url = "redis://x"}; });
      },
      ::testing::ExitedWithCode(1), "数据库打开失败: unsupported database URL scheme \"redis\"");
}

}  // namespace
}  // namespace qarno::repository::repository
