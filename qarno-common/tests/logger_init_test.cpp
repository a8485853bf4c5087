/*
 * Tests two things: the layout formatter that turns a brace pattern into text for an spdlog
 * message, and the loader that reads a YAML logging config into a Setup. make_msg builds a message
 * with a fixed source location, and render parses a pattern and formats that message into a
 * string. The LayoutFormatter tests use these two helpers to check field order, colour, width,
 * escapes, span fields and parse errors. LoggingConfigTest writes logging.yaml into a fresh
 * temporary directory, loads it, installs the result and reads back what the file appender wrote.
 */
#include "qarno-common/src/log_layout.hpp"
#include "qarno-common/src/logger_init.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace qarno::log {
namespace {

namespace fs = std::filesystem;

spdlog::details::log_msg make_msg(std::string_view target, spdlog::level::level_enum level, std::string_view text,
                                  int line = 42) {
  spdlog::details::log_msg msg(spdlog::source_loc{"x.cpp", line, "f"}, target, level, text);
  return msg;
}

// The colour flag decides whether highlight fields emit ANSI escapes. A parse failure is reported
// through the EXPECT, with the formatter's reason as the message.
std::string render(std::string_view pattern, const spdlog::details::log_msg& msg, bool colour = false) {
  auto f = LayoutFormatter::parse(pattern, colour);
  EXPECT_TRUE(f.has_value()) << (f ? "" : f.error());
  spdlog::memory_buf_t buf;
  (*f)->format(msg, buf);
  return std::string(buf.data(), buf.size());
}

TEST(LayoutFormatter, FileLayoutFields) {
  auto msg = make_msg("qarno_core::eventbus", spdlog::level::warn, "消息");
  auto out = render(kFileLayout, msg);
  // "YYYY-MM-DD HH:MM:SS qarno_core::eventbus 42 WARN - 消息\n"
  ASSERT_EQ(out.size(), 19 + std::string(" qarno_core::eventbus 42 WARN - 消息\n").size());
  // The first 19 bytes are the local timestamp "YYYY-MM-DD HH:MM:SS" (10 + 1 + 8), so only its
  // separators are checked. The rest must match byte for byte, including the UTF-8 message.
  EXPECT_EQ(out.substr(19), " qarno_core::eventbus 42 WARN - 消息\n");
  EXPECT_EQ(out[4], '-');
  EXPECT_EQ(out[10], ' ');
}

TEST(LayoutFormatter, DefaultLayoutHasIsoDateWithOffset) {
  auto msg = make_msg("bin", spdlog::level::info, "hello");
  auto out = render(kDefaultLayout, msg);
  auto rest = out.find(" INFO bin - hello\n");
  ASSERT_NE(rest, std::string::npos) << out;
  auto date = out.substr(0, rest);
  EXPECT_EQ(date[10], 'T');
  EXPECT_TRUE(date.size() >= 25) << date;  // ...:SS+HH:MM at least
  // The third byte from the end is the colon of the zone offset, as in "+08:00".
  EXPECT_EQ(date[date.size() - 3], ':');
}

TEST(LayoutFormatter, HighlightColoursOnlyWhenAsked) {
  auto msg = make_msg("t", spdlog::level::err, "m");
  EXPECT_EQ(render("{h({l})}", msg, false), "ERROR");
  // With colour on, the error level is wrapped in red (ESC[31m) and a reset (ESC[0m). With it off,
  // only the level name is written.
  EXPECT_EQ(render("{h({l})}", msg, true), "\x1b[31mERROR\x1b[0m");
}

TEST(LayoutFormatter, WidthEscapesAndErrors) {
  auto msg = make_msg("t", spdlog::level::info, "m");
  // "<5" left-aligns INFO in 5 columns, ">6" right-aligns it in 6, and doubled braces come out as
  // single literal ones.
  EXPECT_EQ(render("[{l:<5}][{l:>6}]{{x}}", msg), "[INFO ][  INFO]{x}");
  // The rejected patterns are an unknown field, an unclosed brace, an unclosed highlight, a stray
  // closing brace, and an argument given to {m}, which takes none.
  for (const char* bad : {"{q}", "{l", "{h({l}", "}", "{m(x)}"}) {
    EXPECT_FALSE(LayoutFormatter::parse(bad, false).has_value()) << bad;
  }
}

// The span the logging thread is in shows through {S} and {X(key)}; the
// default layouts and the message itself are untouched by it.
TEST(LayoutFormatter, SpanFieldsWhereTheLayoutAsksForThem) {
  auto msg = make_msg("wrenfold::handler", spdlog::level::info, "hello");
  const std::string pattern = "[{S}] {X(method)} {X(id)(-)} {X(peer)(none)} {X(none)} {S:<8}|{m}";
  // With no span, {S} is empty, a missing key is empty unless a second parenthesis gives a default
  // ("-", "none"), and {S:<8} pads nothing to 8 spaces. Together with the separators that makes
  // the 10 spaces.
  EXPECT_EQ(render(pattern, msg), "[]  - none" + std::string(10, ' ') + "|hello");
  auto outer = qarno::log::Span::make("session", {{"peer", "p1"}});
  // Passing outer as the parent makes {S} print the chain "session...:mcp_request...", and
  // {X(peer)} finds p1 in the outer span.
  auto inner = qarno::log::Span::make("mcp_request", {{"method", "tools/call"}, {"id", "\"a b\""}}, outer);
  {
    // Inside this block inner is the current span. Once the guard goes, the check at 538 shows
    // both fields empty again.
    qarno::log::SpanGuard guard(inner.get());
    EXPECT_EQ(render(pattern, msg),
              "[session{peer=p1}:mcp_request{method=tools/call id=\"a b\"}] tools/call \"a b\" p1  "
              "session{peer=p1}:mcp_request{method=tools/call id=\"a b\"}|hello");
    auto file = render(kFileLayout, msg);
    EXPECT_EQ(file.substr(19), " wrenfold::handler 42 INFO - hello\n");
    auto plain = render(kDefaultLayout, msg);
    // The default layout's timestamp contains no space, so the first space marks the start of the
    // level.
    EXPECT_EQ(plain.substr(plain.find(' ')), " INFO wrenfold::handler - hello\n");
  }
  EXPECT_EQ(render("[{S}]{X(method)}", msg), "[]");
  // The rejected patterns are X without a key, an unclosed key, an unclosed default, and S given
  // an argument.
  for (const char* bad : {"{X}", "{X(k}", "{X(k)(d}", "{S(x)}"}) {
    EXPECT_FALSE(LayoutFormatter::parse(bad, false).has_value()) << bad;
  }
}

class LoggingConfigTest : public ::testing::Test {
 protected:
  fs::path write(const std::string& body) {
    auto p = dir_ / "logging.yaml";
    std::ofstream(p) << body;
    return p;
  }
  qarno::testing::TempDir temp_;
  // Members are initialised in declaration order, so temp_ exists before dir_ reads its path.
  const fs::path dir_ = temp_.path();
};

TEST_F(LoggingConfigTest, PerTargetLevelsAndFileAppender) {
  auto log_path = dir_ / "sub" / "q.log";
  // Root is set to warn with the file appender only, and qarno_core is raised to debug. The log
  // path sits in a "sub" directory that does not exist yet, and the test still expects the file to
  // be written there.
  auto cfg = write(R"(
appenders:
  file:
    kind: file
    path: )" + log_path.string() + R"(
    encoder:
      pattern: "{M} {l} {m}{n}"
root:
  level: warn
  appenders: [file]
loggers:
  qarno_core:
    level: debug
)");
  auto setup = load_logging_config(cfg);
  ASSERT_TRUE(setup.has_value()) << setup.error();
  qarno::log::install(std::move(*setup));
  QLOG_DEBUG("qarno_core::eventbus", "child debug {}", 1);
  QLOG_INFO("qarno_server", "hidden info");
  QLOG_WARN("qarno_server", "shown warn");
  // "qarno_corex" shares the prefix but is not a child on the module path, so the root's warn
  // level drops its debug line.
  QLOG_DEBUG("qarno_corex", "not a child");
  // Flushing before the read makes sure the file holds every line the logger accepted.
  qarno::log::flush_all();
  std::ifstream in(log_path);
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_EQ(ss.str(), "qarno_core::eventbus DEBUG child debug 1\nqarno_server WARN shown warn\n");
  // Installing an empty setup takes this test's file appender out of the global logger.
  qarno::log::install({});
}

TEST_F(LoggingConfigTest, InvalidConfigsGiveAReason) {
  EXPECT_NE(load_logging_config(dir_ / "missing.yaml").error().find("No such file"), std::string::npos);
  // The bodies are an unclosed YAML sequence, an unknown appender kind, a root naming an
  // undeclared appender, an unknown level, and a pattern with an unknown field.
  for (const char* body : {"appenders: [", "appenders:\n  a:\n    kind: pigeon\n",
                           "root:\n  appenders: [nope]\n", "root:\n  level: loud\n",
                           "appenders:\n  a:\n    kind: console\n    encoder:\n      pattern: \"{zz}\"\n"}) {
    auto r = load_logging_config(write(body));
    EXPECT_FALSE(r.has_value()) << body;
  }
}

TEST_F(LoggingConfigTest, FallbackFileSinkFailsBelowARegularFile) {
  std::ofstream(dir_ / "plain") << "x";
  ::setenv("LOG_DIR", (dir_ / "plain" / "logs").c_str(), 1);
  auto r = fallback_logging_setup();
  ::unsetenv("LOG_DIR");
  EXPECT_FALSE(r.has_value());
}

}  // namespace
}  // namespace qarno::log
