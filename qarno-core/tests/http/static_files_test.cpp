#include "qarno-core/src/http/static_files.hpp"
#include "tests/support/file_watch.hpp"
#include "tests/support/run_sync.hpp"
#include "tests/support/temp_dir.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <linux/userfaultfd.h>
#include <poll.h>
#include <stdio.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <span>
#include <string_view>
#include <system_error>
#include <thread>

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
    fs::create_directories(root_ / "outside" / "sub");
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
    // The same path inside and outside, with contents of the same length.
    write(root_ / "dist" / "sub" / "page.txt", "inside-page!");
    write(root_ / "outside" / "sub" / "page.txt", "OUTSIDE-PAGE");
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

// Links are followed while they stay below the directory; an absolute link
// is refused even when it names a file inside, since where it leads
// depends on everything above the directory. Nothing outside is opened on
// the way (a FIFO or a device there would act on being opened).
TEST_F(StaticFiles, LinksAreFollowedOnlyWhileTheyStayInside) {
  struct LinkCase {
    std::string link;  // below dist
    std::string to;
    std::string target;
    unsigned status;
    std::string body;  // of a 200
  };
  const std::string abs = fs::absolute(root_).string();
  const std::vector<LinkCase> cases = {
      {"inner", "sub", "/inner/page.txt", 200, "inside-page!"},
      {"inner-index", "sub", "/inner-index/", 200, "sub"},
      {"sub/back.js", "../app.js", "/sub/back.js", 200, "js"},
      {"sub/round.js", "../sub/../app.js", "/sub/round.js", 200, "js"},
      {"out", "../outside", "/out/sub/page.txt", 404, ""},
      {"sub/out.txt", "../../outside/sub/page.txt", "/sub/out.txt", 404, ""},
      {"climb", "sub/../../outside/sub/page.txt", "/climb", 404, ""},
      {"abs-in.js", abs + "/dist/app.js", "/abs-in.js", 404, ""},
      {"abs-out", abs + "/outside", "/abs-out/sub/page.txt", 404, ""},
      {"loop", "loop", "/loop", 404, ""},
  };
  for (const auto& c : cases) fs::create_symlink(c.to, root_ / "dist" / c.link);
  qarno::testing::OpenWatch outside({root_ / "outside", root_ / "outside" / "sub"});
  for (const auto& c : cases) {
    Response r = get(c.target);
    EXPECT_EQ(r.status, c.status) << c.target << " (" << c.link << " -> " << c.to << ")";
    if (c.status != 200 || !r.file) continue;
    EXPECT_EQ(file_content(*r.file), c.body) << c.target;
  }
  EXPECT_EQ(outside.opened(), std::vector<std::string>{});
}

// Where the kernel cannot open a path beneath a directory, the front end
// answers 500 rather than walk the path in steps a rename could divert.
TEST_F(StaticFiles, WithoutOpenat2EveryFileAnswers500) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto statuses_without_openat2 = [this] {
    // The child runs the fixture anew and ends with _exit, past every
    // destructor: it removes the directory its SetUp made itself.
    const auto leave = [this](int code) {
      std::error_code ec;
      fs::remove_all(root_, ec);
      ::_exit(code);
    };
    // The system call answers ENOSYS, as on a kernel older than 5.6.
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat2, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) != 0) {
      leave(2);
    }
    const unsigned index = get("/").status;
    const unsigned page = get("/sub/page.txt").status;
    std::fprintf(stderr, "statuses %u %u\n", index, page);
    leave(index == 500 && page == 500 ? 0 : 1);
  };
  EXPECT_EXIT(statuses_without_openat2(), ::testing::ExitedWithCode(0), "statuses 500 500");
}

// What happens below the directory between two chunks of one answer: the
// later chunk is opened beneath the same directory, never through a link
// that now leads out (and nothing outside is opened trying).
struct ChunkCase {
  const char* name;
  void (*change)(const fs::path& root);
  std::optional<std::string> rest;  // read from offset 4; none when refused
};
void PrintTo(const ChunkCase& c, std::ostream* os) { *os << c.name; }

class StaticFileChunks : public StaticFiles, public ::testing::WithParamInterface<ChunkCase> {};

TEST_P(StaticFileChunks, LaterChunksStayBeneathTheDirectory) {
  fs::create_symlink("../outside/sub", root_ / "dist" / "sub.link");
  Response r = get("/sub/page.txt");
  ASSERT_EQ(r.status, 200u);
  ASSERT_TRUE(r.file);
  qarno::testing::OpenWatch outside({root_ / "outside", root_ / "outside" / "sub"});
  GetParam().change(root_);
  std::string out(16, '\0');
  auto got = r.file->read(4, out);
  if (GetParam().rest) {
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(out.substr(0, *got), *GetParam().rest);
  } else {
    EXPECT_FALSE(got.has_value()) << out.substr(0, got.value_or(0));
  }
  EXPECT_EQ(outside.opened(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    StaticFiles, StaticFileChunks,
    ::testing::Values(
        ChunkCase{"DirectoryExchangedWithALinkOut",
                  [](const fs::path& root) {
                    const auto sub = root / "dist" / "sub";
                    const auto link = root / "dist" / "sub.link";
                    ASSERT_EQ(::renameat2(AT_FDCWD, sub.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE), 0);
                  },
                  std::nullopt},
        ChunkCase{"DirectoryReplacedByAnAbsoluteLinkOut",
                  [](const fs::path& root) {
                    fs::rename(root / "dist" / "sub", root / "dist" / "sub.old");
                    fs::create_symlink(fs::absolute(root / "outside" / "sub"), root / "dist" / "sub");
                  },
                  std::nullopt},
        ChunkCase{"FileReplacedByALinkOut",
                  [](const fs::path& root) {
                    fs::remove(root / "dist" / "sub" / "page.txt");
                    fs::create_symlink("../../outside/sub/page.txt", root / "dist" / "sub" / "page.txt");
                  },
                  std::nullopt},
        ChunkCase{"DirectoryReplacedByALinkOut",
                  [](const fs::path& root) {
                    fs::rename(root / "dist", root / "dist.old");
                    fs::create_symlink(fs::absolute(root / "outside"), root / "dist");
                  },
                  std::nullopt},
        ChunkCase{"SubdirectoryMovedBehindALinkInside",
                  [](const fs::path& root) {
                    fs::rename(root / "dist" / "sub", root / "dist" / "sub.real");
                    fs::create_symlink("sub.real", root / "dist" / "sub");
                  },
                  std::string("de-page!")}),
    [](const ::testing::TestParamInfo<ChunkCase>& info) { return std::string(info.param.name); });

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

struct stat status_of(const fs::path& f) {
  struct stat st {};
  EXPECT_EQ(::stat(f.c_str(), &st), 0) << f;
  return st;
}

// Sets the access and modification times `before` had.
void put_times_back(const fs::path& f, const struct stat& before) {
  const timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, f.c_str(), times, 0), 0);
  const struct stat after = status_of(f);
  ASSERT_EQ(after.st_size, before.st_size);
  ASSERT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  ASSERT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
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
        // The change time tells these two apart from the file first served.
        ServedFileCase{"RewrittenInPlaceWithItsTimesPutBack",
                       [](const fs::path& f) {
                         const struct stat before = status_of(f);
                         ASSERT_TRUE(qarno::testing::wait_until_change_time_moves(f));
                         std::ofstream(f, std::ios::in | std::ios::out) << "abcdefghij";
                         put_times_back(f, before);
                       },
                       tl::unexpected(ServedFile::ReadError::Changed)},
        ServedFileCase{"RecreatedOnItsInodeWithItsTimesPutBack",
                       [](const fs::path& f) {
                         const struct stat before = status_of(f);
                         ASSERT_TRUE(qarno::testing::wait_until_change_time_moves(f));
                         // Most file systems hand the inode just freed to the
                         // next file; where none does, the inode differs and
                         // the case still holds.
                         for (int attempt = 0; attempt < 10; ++attempt) {
                           fs::remove(f);
                           std::ofstream(f) << "abcdefghij";
                           if (status_of(f).st_ino == before.st_ino) break;
                         }
                         put_times_back(f, before);
                       },
                       tl::unexpected(ServedFile::ReadError::Changed)},
        ServedFileCase{"Removed", [](const fs::path& f) { fs::remove(f); },
                       tl::unexpected(ServedFile::ReadError::Unreadable)}),
    [](const ::testing::TestParamInfo<ServedFileCase>& info) { return std::string(info.param.name); });

// Two pages of memory the kernel writes into while it copies a read's
// bytes out: its first write to the second page waits until `during` has
// run on a thread of ours (userfaultfd), so a read can be caught half done,
// at a known place, every time.
class HeldCopy {
 public:
  explicit HeldCopy(std::function<void()> during) : during_(std::move(during)) {
    void* pages = ::mmap(nullptr, 2 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (pages == MAP_FAILED) throw std::system_error(errno, std::generic_category(), "mmap");
    pages_ = static_cast<char*>(pages);
    // Taking faults the kernel itself makes needs CAP_SYS_PTRACE (or the
    // vm.unprivileged_userfaultfd sysctl).
    uffd_ = static_cast<int>(::syscall(SYS_userfaultfd, O_CLOEXEC | O_NONBLOCK));
    uffdio_api api{.api = UFFD_API, .features = 0, .ioctls = 0};
    if (uffd_ < 0 || ::ioctl(uffd_, UFFDIO_API, &api) != 0) {
      why_not_ = std::string("userfaultfd: ") + std::strerror(errno);
      return;
    }
    pages_[0] = 0;  // present; only the second page is held
    uffdio_register reg{.range = {.start = reinterpret_cast<std::uintptr_t>(pages_ + page_), .len = page_},
                        .mode = UFFDIO_REGISTER_MODE_MISSING,
                        .ioctls = 0};
    if (::ioctl(uffd_, UFFDIO_REGISTER, &reg) != 0) {
      why_not_ = std::string("UFFDIO_REGISTER: ") + std::strerror(errno);
      return;
    }
    handler_ = std::thread([this] { serve(); });
  }
  ~HeldCopy() {
    stop_ = true;
    if (handler_.joinable()) handler_.join();
    if (pages_) ::munmap(pages_, 2 * page_);
    if (uffd_ >= 0) ::close(uffd_);
  }
  HeldCopy(const HeldCopy&) = delete;
  HeldCopy& operator=(const HeldCopy&) = delete;

  // Empty when the memory is held as said; else why not.
  const std::string& why_not() const { return why_not_; }
  std::span<char> memory() { return {pages_, 2 * page_}; }
  bool happened() const { return happened_; }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{uffd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      uffd_msg msg{};
      if (::read(uffd_, &msg, sizeof msg) != static_cast<ssize_t>(sizeof msg)) continue;
      if (msg.event != UFFD_EVENT_PAGEFAULT) continue;
      during_();
      happened_ = true;
      uffdio_zeropage zero{.range = {.start = reinterpret_cast<std::uintptr_t>(pages_ + page_), .len = page_},
                           .mode = 0,
                           .zeropage = 0};
      ::ioctl(uffd_, UFFDIO_ZEROPAGE, &zero);
    }
  }

  std::function<void()> during_;
  const std::size_t page_ = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  int uffd_ = -1;
  char* pages_ = nullptr;
  std::string why_not_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> happened_{false};
  std::thread handler_;  // last: started once everything it uses is set
};

// A write that lands while the bytes are being copied out: the read itself
// got half the old content and half the new, so only a look after it can
// keep them from going out under the length already sent.
TEST(ServedFileOverlap, AWriteDuringTheReadEndsIt) {
  qarno::testing::TempDir dir;
  const fs::path file = dir.path() / "page.bin";
  const auto size = 2 * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  qarno::testing::write_file(file, std::string(size, 'A'));
  auto served = ServedFile::open(file.string());
  ASSERT_TRUE(served);
  ASSERT_TRUE(qarno::testing::wait_until_change_time_moves(file));
  HeldCopy held([&] {
    const std::string fresh(size, 'B');
    const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::pwrite(fd, fresh.data(), fresh.size(), 0), static_cast<ssize_t>(fresh.size()));
    ::close(fd);
  });
  if (!held.why_not().empty()) GTEST_SKIP() << held.why_not();
  auto got = served->read(0, held.memory());
  EXPECT_TRUE(held.happened()) << "the write landed during the read";
  const auto read = held.memory().first(got.value_or(0));
  ASSERT_FALSE(got.has_value()) << *got << " bytes read, " << std::count(read.begin(), read.end(), 'B') << " of them new";
  EXPECT_EQ(got.error(), ServedFile::ReadError::Changed);
}

}  // namespace
}  // namespace qarno::core::http
