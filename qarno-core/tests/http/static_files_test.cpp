#include "qarno-core/src/http/static_files.hpp"
#include "tests/support/run_sync.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace qarno::core::http {
namespace {

namespace fs = std::filesystem;
using qarno::testing::run_sync;

std::string file_content(const ServedFile& f) {
  std::string out(f.size(), '\0');
  auto got = f.read(0, out);
  EXPECT_TRUE(got.has_value());
  EXPECT_EQ(got.value_or(0), out.size());
  return out;
}

class StaticFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root_ / "dist" / "sub");
    fs::create_directories(root_ / "dist" / "empty");
    write(root_ / "dist" / "index.html", "<main/>");
    write(root_ / "dist" / "app.js", "js");
    write(root_ / "dist" / "a b.txt", "spaced");
    write(root_ / "dist" / "sub" / "index.html", "sub");
    write(root_ / "dist" / "sub" / "Page.HTML", "page");
    write(root_ / "secret.txt", "secret");
    write(root_ / "dist-other.txt", "sibling");
    fs::create_symlink("../secret.txt", root_ / "dist" / "leak.txt");
    fs::create_symlink("..", root_ / "dist" / "up");
    fs::create_symlink("app.js", root_ / "dist" / "alias.js");
    handler_ = serve_dir(root_ / "dist");
  }

  static void write(const fs::path& p, const std::string& s) { std::ofstream(p) << s; }

  Response get(const std::string& target, Method method = Method::Get) {
    Request r;
    r.method = method;
    r.target = target;
    PathParams params;
    return run_sync(handler_(RequestContext{r, params, nullptr}));
  }

  qarno::testing::TempDir dir_;
  const fs::path root_ = dir_.path();
  Handler handler_;
};

struct StaticCase {
  std::string target;
  unsigned status;
  std::string content_type;  // of a 200
  std::string body;          // of a 200
};

TEST_F(StaticFiles, ServesFilesBelowTheDirectoryAndNothingElse) {
  const std::vector<StaticCase> cases = {
      {"/", 200, "text/html", "<main/>"},
      {"/index.html", 200, "text/html", "<main/>"},
      {"/app.js?v=1", 200, "text/javascript", "js"},
      {"/a%20b.txt", 200, "text/plain", "spaced"},
      {"/sub/", 200, "text/html", "sub"},
      {"/sub/Page.HTML", 200, "text/html", "page"},
      {"//sub//./index.html", 200, "text/html", "sub"},
      {"/alias.js", 200, "text/javascript", "js"},  // a link that stays inside
      {"/missing.html", 404, "", ""},
      {"/empty/", 404, "", ""},  // no index.html
      {"/api/mijia/gateways", 404, "", ""},
      {"/../secret.txt", 404, "", ""},
      {"/%2e%2e/secret.txt", 404, "", ""},
      {"/sub/%2E%2E/%2E%2E/secret.txt", 404, "", ""},
      {"/..%2fsecret.txt", 404, "", ""},
      {"/leak.txt", 404, "", ""},   // a link leading out
      {"/up/secret.txt", 404, "", ""},
      {"/up/dist-other.txt", 404, "", ""},
      {"/index.html%00.js", 404, "", ""},
      {"/%ff", 404, "", ""},
      {"/%zz", 404, "", ""},
      {"/" + (fs::temp_directory_path() / "x").string(), 404, "", ""},
  };
  for (const auto& c : cases) {
    Response r = get(c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    if (c.status != 200) continue;
    ASSERT_TRUE(r.file) << c.target;
    EXPECT_EQ(*r.header("content-type"), c.content_type) << c.target;
    EXPECT_EQ(file_content(*r.file), c.body) << c.target;
  }
}

TEST_F(StaticFiles, RedirectsADirectoryWithoutItsSlashAndServesOnlyGetAndHead) {
  Response redirect = get("/sub?x=1");
  EXPECT_EQ(redirect.status, 307u);
  EXPECT_EQ(*redirect.header("location"), "/sub/?x=1");
  EXPECT_EQ(get("/index.html", Method::Head).status, 200u);
  Response post = get("/index.html", Method::Post);
  EXPECT_EQ(post.status, 405u);
  EXPECT_EQ(*post.header("allow"), "GET,HEAD");
}

TEST_F(StaticFiles, AMissingDirectoryAnswers404AndAppearsLater) {
  fs::rename(root_ / "dist", root_ / "later");
  EXPECT_EQ(get("/").status, 404u);
  fs::rename(root_ / "later", root_ / "dist");
  EXPECT_EQ(get("/").status, 200u);
}

TEST(ContentType, FollowsTheExtension) {
  EXPECT_EQ(content_type_for("a.css"), "text/css");
  EXPECT_EQ(content_type_for("x/y.WOFF2"), "font/woff2");
  EXPECT_EQ(content_type_for("logo.svg"), "image/svg+xml");
  EXPECT_EQ(content_type_for("README"), "application/octet-stream");
  EXPECT_EQ(content_type_for("a."), "application/octet-stream");
}

// A served file is read anew for every chunk; what happened to its path
// since the handler looked decides whether the rest may still be sent
// under the length already announced.
struct ServedFileCase {
  const char* name;
  void (*change)(const fs::path& file);
  tl::expected<std::string, ServedFile::ReadError> rest;  // read from offset 4
};
void PrintTo(const ServedFileCase& c, std::ostream* os) { *os << c.name; }

class ServedFileReads : public ::testing::TestWithParam<ServedFileCase> {};

TEST_P(ServedFileReads, OnlyTheSameUnchangedFileIsRead) {
  qarno::testing::TempDir dir;
  const fs::path file = dir.path() / "page.html";
  std::ofstream(file) << "0123456789";
  auto served = ServedFile::open(file.string());
  ASSERT_TRUE(served);
  EXPECT_EQ(served->size(), 10u);
  GetParam().change(file);
  std::string out(16, '\0');
  auto got = served->read(4, out);
  if (GetParam().rest) {
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(out.substr(0, *got), *GetParam().rest);
  } else {
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), GetParam().rest.error());
  }
}

INSTANTIATE_TEST_SUITE_P(
    StaticFiles, ServedFileReads,
    ::testing::Values(
        ServedFileCase{"Unchanged", [](const fs::path&) {}, std::string("456789")},
        ServedFileCase{"ReplacedBySameSizedFile",
                       [](const fs::path& f) {
                         std::ofstream(f.string() + ".new") << "abcdefghij";
                         fs::rename(f.string() + ".new", f);
                       },
                       tl::unexpected(ServedFile::ReadError::Changed)},
        ServedFileCase{"TruncatedInPlace", [](const fs::path& f) { fs::resize_file(f, 2); },
                       tl::unexpected(ServedFile::ReadError::Changed)},
        ServedFileCase{"RewrittenInPlaceLater",
                       [](const fs::path& f) {
                         std::ofstream(f, std::ios::in | std::ios::out) << "X";
                         fs::last_write_time(f, fs::last_write_time(f) + std::chrono::seconds(5));
                       },
                       tl::unexpected(ServedFile::ReadError::Changed)},
        ServedFileCase{"Removed", [](const fs::path& f) { fs::remove(f); },
                       tl::unexpected(ServedFile::ReadError::Unreadable)}),
    [](const ::testing::TestParamInfo<ServedFileCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qarno::core::http
