// Starts the hub binary in a scratch directory and checks, from outside, what
// it prints, which files it leaves and how it exits.

#include "tests/support/hub_process.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>

namespace qarno::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The exact standard output of a start with no logging.yaml in the scratch directory, where the
// default logging configuration is used.
constexpr const char* kNotice = "日志配置文件初始化失败:logging.yaml: No such file or directory,使用默认日志配置\n";
class HubStartup : public ::testing::Test {
 protected:
  std::map<std::string, std::string> base_env() const { return {{"PATH", "/usr/bin:/bin"}}; }

  // Runs the hub with the given environment until it ends or serves its HTTP
  // API (then it is killed); fails the test when neither happens in time.
  HubProcess& run(std::map<std::string, std::string> env) {
    hub_.options().env = std::move(env);
    hub_.start_and_settle();
    // A serving hub is stopped so the next run can start hub_ again in the same directory; a hub
    // that ended keeps its own exit code.
    if (hub_.serving()) hub_.stop();
    else if (!hub_.exit_code()) ADD_FAILURE() << "the hub neither ended nor served";
    return hub_;
  }
  bool serving() const { return hub_.serving(); }
  // Tests call run() before this, so a hub that served has already been stopped; it reports no
  // exit code instead of the status left by that stop.
  std::optional<int> exit_code() { return serving() ? std::nullopt : hub_.exit_code(); }
  const fs::path& dir() const { return hub_.dir(); }

  mode_t mode_of(const fs::path& p) {
    struct stat st{};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    // Keeps only the permission bits, so a directory whose st_mode is 040700 gives 0700.
    return st.st_mode & 0777;
  }

  HubProcess hub_;
};

// No configuration is written, so the hub reads its default path and fails while parsing.
TEST_F(HubStartup, WithoutConfigurationStopsWithTheParseMessage) {
  auto& hub = run(base_env());
  EXPECT_EQ(exit_code(), 1);
  EXPECT_EQ(hub.stdout_text(), kNotice);
  EXPECT_NE(hub.stderr_text().find("配置文件解析失败: "), std::string::npos) << hub.stderr_text();
  // application.toml is still created beside the default configuration path.
  auto app = read_file(dir() / "data" / "application.toml");
  // The instance_id must be a version-4 UUID: its third group starts with 4 and its fourth with 8,
  // 9, a or b.
  EXPECT_TRUE(std::regex_match(app, std::regex("# 本文件由 Qarno 自动生成，请勿删除 \\[server\\]\\.instance_id\n\n"
                                               "\\[server\\]\ninstance_id = \"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-"
                                               "[89ab][0-9a-f]{3}-[0-9a-f]{12}\"\n")))
      << app;
}

TEST_F(HubStartup, UnparsableConfigurationStopsWithTheInitMessage) {
  // A truncated section header makes the file exist but not parse, which gives a different message
  // than a missing file.
  write_file(dir() / "data" / "config.toml", "[server\nlisten=");
  auto& hub = run(base_env());
  EXPECT_EQ(exit_code(), 1);
  EXPECT_NE(hub.stderr_text().find("初始化配置失败: "), std::string::npos) << hub.stderr_text();
}

TEST_F(HubStartup, FirstStartCreatesTheStoreAndSecondStartAppliesNothing) {
  hub_.write_config(hub_config());
  auto& first = run(base_env());
  ASSERT_TRUE(serving()) << first.stderr_text();
  auto err = first.stderr_text();
  EXPECT_NE(err.find(" INFO qarno_repository::repository - 使用默认数据库sqlite://./data/db/data.db\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("Applying migration 'm20260124_000001_create_table'"), std::string::npos);
  EXPECT_NE(err.find("Migration 'm20260328_000002_qarno_area' has been applied"), std::string::npos);
  EXPECT_NE(first.stdout_text().find("创建表格成功:qarno_state\n"), std::string::npos);
  // The database directory must be private to the owner, and the database file readable and
  // writable only by them.
  EXPECT_EQ(mode_of(dir() / "data" / "db"), 0700u);
  EXPECT_EQ(mode_of(dir() / "data" / "db" / "data.db"), 0600u);

  // The second start reuses the same directory, so every migration is already recorded and nothing
  // is created.
  auto& second = run(base_env());
  ASSERT_TRUE(serving()) << second.stderr_text();
  EXPECT_NE(second.stderr_text().find("No pending migrations"), std::string::npos);
  EXPECT_EQ(second.stdout_text(), kNotice) << "nothing is created on the second start";
}

// Below some tens of open files the store cannot open its database; the
// message that stops the hub says which limit was in force.
TEST_F(HubStartup, TooLowAnOpenFilesLimitIsNamedWhenTheStartFails) {
  hub_.write_config(hub_config());
  // prlimit sets both the soft and hard limits to 32 before running the hub; "--" ends prlimit's
  // own options.
  hub_.options().launcher = {"/usr/bin/prlimit", "--nofile=32:32", "--"};
  auto& hub = run(base_env());
  EXPECT_EQ(exit_code(), 1);
  EXPECT_NE(hub.stderr_text().find("(open files limit: 32, which may be too low)\n"), std::string::npos)
      << hub.stderr_text();
}

TEST_F(HubStartup, UnknownAppliedMigrationStopsTheStart) {
  hub_.write_config(hub_config());
  run(base_env());
  ASSERT_TRUE(serving());
  {
    SQLite::Database db((dir() / "data" / "db" / "data.db").string(), SQLite::OPEN_READWRITE);
    // A recorded version that the hub has no migration for must stop its next start.
    db.exec("INSERT INTO qarno_migrations VALUES ('m20990101_000001_from_the_future', 0)");
  }
  auto& hub = run(base_env());
  EXPECT_EQ(exit_code(), 1);
  EXPECT_NE(hub.stderr_text().find("数据库初始化失败: "), std::string::npos) << hub.stderr_text();
  EXPECT_NE(hub.stderr_text().find("Migration file of version 'm20990101_000001_from_the_future' is missing"),
            std::string::npos);
}

TEST_F(HubStartup, LogDirGetsTheFileLayoutAndKeepsEarlierLines) {
  hub_.write_config(hub_config());
  auto env = base_env();
  env["LOG_DIR"] = (dir() / "logs").string();
  // Both starts append to the same log file: the second start's line must appear next to the first
  // start's lines.
  run(env);
  ASSERT_TRUE(serving());
  run(env);
  ASSERT_TRUE(serving());
  auto log = read_file(dir() / "logs" / "log.log");
  // The pattern fixes the file layout: date and time, module path, a number, level, then the
  // message.
  std::regex line(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d qarno_repository::migration \d+ INFO - No pending migrations\n)");
  EXPECT_TRUE(std::regex_search(log, line)) << log;
  EXPECT_NE(log.find("Applying all pending migrations"), std::string::npos) << "the first start's lines stay";
}

TEST_F(HubStartup, LogDirBelowARegularFileStopsBeforeAnythingElse) {
  // plain is a regular file, so no log directory can be created below it; the missing
  // application.toml shows the stop comes before the configuration is handled.
  write_file(dir() / "plain", "x");
  auto env = base_env();
  env["LOG_DIR"] = (dir() / "plain" / "logs").string();
  auto& hub = run(env);
  EXPECT_EQ(exit_code(), 1);
  EXPECT_NE(hub.stderr_text().find("Failed to create file appender: "), std::string::npos) << hub.stderr_text();
  EXPECT_FALSE(fs::exists(dir() / "data" / "application.toml"));
}

TEST_F(HubStartup, LoggingFileReplacesTheFallback) {
  hub_.write_config(hub_config());
  // A console appender on stdout with a level, target and message pattern replaces the fallback,
  // which produces the expected Database connected line.
  write_file(dir() / "logging.yaml",
             "appenders:\n  out:\n    kind: console\n    target: stdout\n    encoder:\n      pattern: \"{l} {t} {m}{n}\"\n"
             "root:\n  level: debug\n  appenders: [out]\n");
  auto& hub = run(base_env());
  ASSERT_TRUE(serving());
  auto out = hub.stdout_text();
  EXPECT_EQ(out.find("日志配置文件初始化失败"), std::string::npos);
  EXPECT_NE(out.find("INFO qarno_repository::repository Database connected\n"), std::string::npos) << out;
}

TEST_F(HubStartup, UnwritableApplicationTomlOnlyWarns) {
  write_file(dir() / "plain", "x");
  auto env = base_env();
  // The configuration path lies under a regular file, so nothing can be written beside it; listen
  // and data_path come from the APP__SERVER__ variables instead.
  env["CFG_FILE"] = (dir() / "plain" / "conf" / "config.toml").string();
  env["APP__SERVER__LISTEN"] = "127.0.0.1:0";
  env["APP__SERVER__DATA_PATH"] = (dir() / "data").string();
  auto& hub = run(env);
  EXPECT_TRUE(serving()) << hub.stderr_text();
  EXPECT_NE(hub.stderr_text().find(" WARN bin - 自动生成 application.toml 失败: "), std::string::npos)
      << hub.stderr_text();
  EXPECT_TRUE(fs::exists(dir() / "data" / "db" / "data.db"));
}

}  // namespace
}  // namespace qarno::testing
