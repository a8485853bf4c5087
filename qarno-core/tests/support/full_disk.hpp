#pragma once
// Test support: SQLite files on a volume that can be made full and freed
// again, without a mount (tmpfs needs a mount namespace). A VFS over the platform's default one becomes the
// process's default on first use (connections opened before that do not see
// it); while a `FullDisk` of a directory is full, every write of a file
// under that directory (the database, its WAL) fails as a write on a full
// volume does, with SQLITE_FULL, so the engine takes its own path for a full
// disk (the transaction rolls back, "database or disk is full"). Reads,
// locks and the shared-memory index are untouched.

#include "tests/support/temp_dir.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace qarno::core::testing {

namespace full_disk_detail {

struct Full {
  std::mutex mutex;
  std::vector<std::string> dirs;  // guarded by mutex: each ends in '/'
};

inline Full& full() {
  static Full f;
  return f;
}

inline bool is_full(const std::string& path) {
  auto& f = full();
  std::lock_guard lock(f.mutex);
  return std::any_of(f.dirs.begin(), f.dirs.end(), [&](const std::string& d) { return path.starts_with(d); });
}

// Our file: the path it was opened under, then the underlying VFS's file.
struct File {
  sqlite3_file base;
  std::string* path;
  sqlite3_file* real() { return reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(this) + kRealOffset); }
  static constexpr std::size_t kRealOffset = (sizeof(sqlite3_file) + sizeof(std::string*) + 15) / 16 * 16;
};

inline File* file(sqlite3_file* f) { return reinterpret_cast<File*>(f); }
inline sqlite3_file* real(sqlite3_file* f) { return file(f)->real(); }
inline sqlite3_vfs* real(sqlite3_vfs* vfs) { return static_cast<sqlite3_vfs*>(vfs->pAppData); }

inline const sqlite3_io_methods* io_methods() {
  static const sqlite3_io_methods methods = [] {
    sqlite3_io_methods m{};
    m.iVersion = 3;
    m.xClose = [](sqlite3_file* f) {
      int rc = real(f)->pMethods->xClose(real(f));
      delete file(f)->path;
      return rc;
    };
    m.xRead = [](sqlite3_file* f, void* buf, int n, sqlite3_int64 off) {
      return real(f)->pMethods->xRead(real(f), buf, n, off);
    };
    m.xWrite = [](sqlite3_file* f, const void* buf, int n, sqlite3_int64 off) {
      if (is_full(*file(f)->path)) return SQLITE_FULL;
      return real(f)->pMethods->xWrite(real(f), buf, n, off);
    };
    m.xTruncate = [](sqlite3_file* f, sqlite3_int64 size) { return real(f)->pMethods->xTruncate(real(f), size); };
    m.xSync = [](sqlite3_file* f, int flags) { return real(f)->pMethods->xSync(real(f), flags); };
    m.xFileSize = [](sqlite3_file* f, sqlite3_int64* size) { return real(f)->pMethods->xFileSize(real(f), size); };
    m.xLock = [](sqlite3_file* f, int level) { return real(f)->pMethods->xLock(real(f), level); };
    m.xUnlock = [](sqlite3_file* f, int level) { return real(f)->pMethods->xUnlock(real(f), level); };
    m.xCheckReservedLock = [](sqlite3_file* f, int* out) {
      return real(f)->pMethods->xCheckReservedLock(real(f), out);
    };
    m.xFileControl = [](sqlite3_file* f, int op, void* arg) {
      return real(f)->pMethods->xFileControl(real(f), op, arg);
    };
    m.xSectorSize = [](sqlite3_file* f) { return real(f)->pMethods->xSectorSize(real(f)); };
    m.xDeviceCharacteristics = [](sqlite3_file* f) { return real(f)->pMethods->xDeviceCharacteristics(real(f)); };
    m.xShmMap = [](sqlite3_file* f, int page, int size, int extend, void volatile** out) {
      return real(f)->pMethods->xShmMap(real(f), page, size, extend, out);
    };
    m.xShmLock = [](sqlite3_file* f, int offset, int n, int flags) {
      return real(f)->pMethods->xShmLock(real(f), offset, n, flags);
    };
    m.xShmBarrier = [](sqlite3_file* f) { real(f)->pMethods->xShmBarrier(real(f)); };
    m.xShmUnmap = [](sqlite3_file* f, int remove) { return real(f)->pMethods->xShmUnmap(real(f), remove); };
    m.xFetch = [](sqlite3_file* f, sqlite3_int64 off, int amt, void** out) {
      return real(f)->pMethods->xFetch(real(f), off, amt, out);
    };
    m.xUnfetch = [](sqlite3_file* f, sqlite3_int64 off, void* p) {
      return real(f)->pMethods->xUnfetch(real(f), off, p);
    };
    return m;
  }();
  return &methods;
}

inline void install() {
  static const bool installed = [] {
    sqlite3_vfs* under = sqlite3_vfs_find(nullptr);
    if (!under || under->iVersion < 3) throw std::runtime_error("no usable default SQLite VFS");
    static sqlite3_vfs vfs = *under;
    vfs.pNext = nullptr;
    vfs.zName = "qarno-test-full-disk";
    vfs.pAppData = under;
    vfs.szOsFile = static_cast<int>(File::kRealOffset) + under->szOsFile;
    vfs.xOpen = [](sqlite3_vfs* v, sqlite3_filename name, sqlite3_file* f, int flags, int* out_flags) {
      auto* ours = file(f);
      ours->base.pMethods = nullptr;
      ours->path = new std::string(name ? name : "");
      const int rc = real(v)->xOpen(real(v), name, ours->real(), flags, out_flags);
      if (ours->real()->pMethods) {
        ours->base.pMethods = io_methods();
      } else {
        delete ours->path;
        ours->path = nullptr;
      }
      return rc;
    };
    vfs.xDelete = [](sqlite3_vfs* v, const char* name, int sync) { return real(v)->xDelete(real(v), name, sync); };
    vfs.xAccess = [](sqlite3_vfs* v, const char* name, int flags, int* out) {
      return real(v)->xAccess(real(v), name, flags, out);
    };
    vfs.xFullPathname = [](sqlite3_vfs* v, const char* name, int n, char* out) {
      return real(v)->xFullPathname(real(v), name, n, out);
    };
    vfs.xDlOpen = [](sqlite3_vfs* v, const char* name) { return real(v)->xDlOpen(real(v), name); };
    vfs.xDlError = [](sqlite3_vfs* v, int n, char* out) { real(v)->xDlError(real(v), n, out); };
    vfs.xDlSym = [](sqlite3_vfs* v, void* h, const char* sym) { return real(v)->xDlSym(real(v), h, sym); };
    vfs.xDlClose = [](sqlite3_vfs* v, void* h) { real(v)->xDlClose(real(v), h); };
    vfs.xRandomness = [](sqlite3_vfs* v, int n, char* out) { return real(v)->xRandomness(real(v), n, out); };
    vfs.xSleep = [](sqlite3_vfs* v, int us) { return real(v)->xSleep(real(v), us); };
    vfs.xCurrentTime = [](sqlite3_vfs* v, double* out) { return real(v)->xCurrentTime(real(v), out); };
    vfs.xGetLastError = [](sqlite3_vfs* v, int n, char* out) { return real(v)->xGetLastError(real(v), n, out); };
    vfs.xCurrentTimeInt64 = [](sqlite3_vfs* v, sqlite3_int64* out) {
      return real(v)->xCurrentTimeInt64(real(v), out);
    };
    vfs.xSetSystemCall = [](sqlite3_vfs* v, const char* name, sqlite3_syscall_ptr p) {
      return real(v)->xSetSystemCall(real(v), name, p);
    };
    vfs.xGetSystemCall = [](sqlite3_vfs* v, const char* name) { return real(v)->xGetSystemCall(real(v), name); };
    vfs.xNextSystemCall = [](sqlite3_vfs* v, const char* name) { return real(v)->xNextSystemCall(real(v), name); };
    if (sqlite3_vfs_register(&vfs, 1) != SQLITE_OK) throw std::runtime_error("cannot register the full-disk VFS");
    return true;
  }();
  (void)installed;
}

}  // namespace full_disk_detail

// A directory on a volume that is free until `fill` and free again after
// `free`: a fresh temporary directory, removed with its content at the end.
// Construct it before the connections to files in it are opened.
class FullDisk {
 public:
  FullDisk() {
    full_disk_detail::install();
    // SQLite names files by their full path with symbolic links resolved.
    prefix_ = std::filesystem::canonical(dir_.path()).string() + "/";
  }
  ~FullDisk() { free(); }
  FullDisk(const FullDisk&) = delete;
  FullDisk& operator=(const FullDisk&) = delete;

  const std::filesystem::path& dir() const { return dir_.path(); }

  void fill() {
    auto& f = full_disk_detail::full();
    std::lock_guard lock(f.mutex);
    if (std::find(f.dirs.begin(), f.dirs.end(), prefix_) == f.dirs.end()) f.dirs.push_back(prefix_);
  }
  void free() {
    auto& f = full_disk_detail::full();
    std::lock_guard lock(f.mutex);
    std::erase(f.dirs, prefix_);
  }

 private:
  qarno::testing::TempDir dir_;
  std::string prefix_;
};

}  // namespace qarno::core::testing
