// The interposed libc file calls of vantu-preload: paths under VANTU_CACHE_DIR_PREFIX are store
// keys, every other call goes unchanged to the next definition in the process.
//
// Everything here may be entered again from inside itself: dlsym, the configuration reader, the
// engine's sockets and threads all open, stat and close through these same functions. So each
// process-wide object is built on its own, none waits on another, and a thread that is already
// inside the library passes its file calls straight through. Nothing runs at load time.
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <unordered_map>

#include "client/src/engine/engine.hpp"
#include "preload/src/paths.hpp"

#define VANTU_EXPORT extern "C" __attribute__((visibility("default")))
#define VANTU_TLS __attribute__((tls_model("initial-exec")))

namespace vantu_preload {
namespace {

using vantu_client::engine::Engine;
using vantu_client::engine::PluginConfig;
using vantu_proto::ByteView;

// ---- objects that are never torn down ---------------------------------------------------------

// Storage for an object that lives until the process ends: exit handlers and late threads may
// still close descriptors after static destructors would have run.
template <class T>
class Forever {
 public:
  template <class... A>
  explicit Forever(A&&... a) {
    new (buf_) T(std::forward<A>(a)...);
  }
  T& get() { return *std::launder(reinterpret_cast<T*>(buf_)); }

 private:
  alignas(T) unsigned char buf_[sizeof(T)];
};

// ---- NextSymbols ------------------------------------------------------------------------------------

using OpenFn = int (*)(const char*, int, ...);
using OpenatFn = int (*)(int, const char*, int, ...);
using CloseFn = int (*)(int);
using StatFn = int (*)(const char*, struct stat*);
using Stat64Fn = int (*)(const char*, struct stat64*);
using FstatatFn = int (*)(int, const char*, struct stat*, int);
using Fstatat64Fn = int (*)(int, const char*, struct stat64*, int);
using MkdirFn = int (*)(const char*, mode_t);
using UnlinkFn = int (*)(const char*);
using StatxFn = int (*)(int, const char*, int, unsigned, struct statx*);
using UnlinkatFn = int (*)(int, const char*, int);
using MkdiratFn = int (*)(int, const char*, mode_t);
using CreatFn = int (*)(const char*, mode_t);
using Open2Fn = int (*)(const char*, int);
using Openat2Fn = int (*)(int, const char*, int);
using FstatFn = int (*)(int, struct stat*);
using Fstat64Fn = int (*)(int, struct stat64*);

struct NextSymbols {
  // The ten the library cannot work without.
  OpenFn open;
  OpenFn open64;
  OpenatFn openat;
  OpenatFn openat64;
  CloseFn close;
  StatFn stat;
  Stat64Fn stat64;
  Fstatat64Fn fstatat64;
  MkdirFn mkdir;
  UnlinkFn unlink;
  // The names today's tools call besides; a libc without one of them gets ENOSYS for it.
  StatFn lstat;
  Stat64Fn lstat64;
  FstatatFn fstatat;
  StatxFn statx;
  UnlinkatFn unlinkat;
  MkdiratFn mkdirat;
  CreatFn creat;
  CreatFn creat64;
  Open2Fn open_2;
  Open2Fn open64_2;
  Openat2Fn openat_2;
  Openat2Fn openat64_2;
  FstatFn fstat;
  Fstat64Fn fstat64;
};

mode_t va_mode(int flags, va_list ap) {
  return (flags & O_CREAT) || (flags & __O_TMPFILE) == __O_TMPFILE ? static_cast<mode_t>(va_arg(ap, int)) : 0;
}

// What a thread uses while it is itself resolving the next symbols (dlsym may open or stat):
// the system calls those functions end in.
namespace raw {
int open(const char* p, int f, ...) {
  va_list ap;
  va_start(ap, f);
  const mode_t m = va_mode(f, ap);
  va_end(ap);
  return static_cast<int>(::syscall(SYS_openat, AT_FDCWD, p, f, m));
}
int openat(int d, const char* p, int f, ...) {
  va_list ap;
  va_start(ap, f);
  const mode_t m = va_mode(f, ap);
  va_end(ap);
  return static_cast<int>(::syscall(SYS_openat, d, p, f, m));
}
int close(int fd) { return static_cast<int>(::syscall(SYS_close, fd)); }
int stat(const char* p, struct stat* b) { return static_cast<int>(::syscall(SYS_newfstatat, AT_FDCWD, p, b, 0)); }
int lstat(const char* p, struct stat* b) {
  return static_cast<int>(::syscall(SYS_newfstatat, AT_FDCWD, p, b, AT_SYMLINK_NOFOLLOW));
}
int stat64(const char* p, struct stat64* b) { return static_cast<int>(::syscall(SYS_newfstatat, AT_FDCWD, p, b, 0)); }
int lstat64(const char* p, struct stat64* b) {
  return static_cast<int>(::syscall(SYS_newfstatat, AT_FDCWD, p, b, AT_SYMLINK_NOFOLLOW));
}
int fstatat(int d, const char* p, struct stat* b, int f) {
  return static_cast<int>(::syscall(SYS_newfstatat, d, p, b, f));
}
int fstatat64(int d, const char* p, struct stat64* b, int f) {
  return static_cast<int>(::syscall(SYS_newfstatat, d, p, b, f));
}
int statx(int d, const char* p, int f, unsigned m, struct statx* b) {
  return static_cast<int>(::syscall(SYS_statx, d, p, f, m, b));
}
int mkdir(const char* p, mode_t m) { return static_cast<int>(::syscall(SYS_mkdirat, AT_FDCWD, p, m)); }
int mkdirat(int d, const char* p, mode_t m) { return static_cast<int>(::syscall(SYS_mkdirat, d, p, m)); }
int unlink(const char* p) { return static_cast<int>(::syscall(SYS_unlinkat, AT_FDCWD, p, 0)); }
int unlinkat(int d, const char* p, int f) { return static_cast<int>(::syscall(SYS_unlinkat, d, p, f)); }
int creat(const char* p, mode_t m) {
  return static_cast<int>(::syscall(SYS_openat, AT_FDCWD, p, O_CREAT | O_WRONLY | O_TRUNC, m));
}
int open_2(const char* p, int f) { return static_cast<int>(::syscall(SYS_openat, AT_FDCWD, p, f, 0)); }
int openat_2(int d, const char* p, int f) { return static_cast<int>(::syscall(SYS_openat, d, p, f, 0)); }
int fstat(int fd, struct stat* b) { return static_cast<int>(::syscall(SYS_fstat, fd, b)); }
int fstat64(int fd, struct stat64* b) { return static_cast<int>(::syscall(SYS_fstat, fd, b)); }
}  // namespace raw

constexpr NextSymbols kRaw{raw::open,  raw::open,     raw::openat,   raw::openat,  raw::close,  raw::stat,
                           raw::stat64, raw::fstatat64, raw::mkdir,   raw::unlink,  raw::lstat,  raw::lstat64,
                           raw::fstatat, raw::statx,   raw::unlinkat, raw::mkdirat, raw::creat, raw::creat,
                           raw::open_2, raw::open_2,   raw::openat_2, raw::openat_2, raw::fstat, raw::fstat64};

NextSymbols g_next{};
std::atomic<int> g_next_state{0};  // 0 unresolved, 1 resolving, 2 ready
VANTU_TLS thread_local bool t_resolving = false;

template <class F>
F sym(const char* name) {
  return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

void resolve_next() {
  NextSymbols n{};
  n.open = sym<OpenFn>("open");
  n.open64 = sym<OpenFn>("open64");
  n.openat = sym<OpenatFn>("openat");
  n.openat64 = sym<OpenatFn>("openat64");
  n.close = sym<CloseFn>("close");
  n.stat = sym<StatFn>("stat");
  n.stat64 = sym<Stat64Fn>("stat64");
  n.fstatat64 = sym<Fstatat64Fn>("fstatat64");
  n.mkdir = sym<MkdirFn>("mkdir");
  n.unlink = sym<UnlinkFn>("unlink");
  if (!n.open || !n.open64 || !n.openat || !n.openat64 || !n.close || !n.stat || !n.stat64 || !n.fstatat64 ||
      !n.mkdir || !n.unlink)
    ::_exit(127);
  n.lstat = sym<StatFn>("lstat");
  n.lstat64 = sym<Stat64Fn>("lstat64");
  n.fstatat = sym<FstatatFn>("fstatat");
  n.statx = sym<StatxFn>("statx");
  n.unlinkat = sym<UnlinkatFn>("unlinkat");
  n.mkdirat = sym<MkdiratFn>("mkdirat");
  n.creat = sym<CreatFn>("creat");
  n.creat64 = sym<CreatFn>("creat64");
  n.open_2 = sym<Open2Fn>("__open_2");
  n.open64_2 = sym<Open2Fn>("__open64_2");
  n.openat_2 = sym<Openat2Fn>("__openat_2");
  n.openat64_2 = sym<Openat2Fn>("__openat64_2");
  n.fstat = sym<FstatFn>("fstat");
  n.fstat64 = sym<Fstat64Fn>("fstat64");
  g_next = n;
}

const NextSymbols& next_slow() {
  if (t_resolving) return kRaw;
  int expected = 0;
  if (g_next_state.compare_exchange_strong(expected, 1, std::memory_order_acq_rel)) {
    const int saved = errno;
    t_resolving = true;
    resolve_next();
    t_resolving = false;
    g_next_state.store(2, std::memory_order_release);
    g_next_state.notify_all();
    errno = saved;
  } else {
    while (expected != 2) {
      g_next_state.wait(expected, std::memory_order_acquire);
      expected = g_next_state.load(std::memory_order_acquire);
    }
  }
  return g_next;
}

inline const NextSymbols& next() {
  if (__builtin_expect(g_next_state.load(std::memory_order_acquire) == 2, 1)) return g_next;
  return next_slow();
}

int no_function() {
  errno = ENOSYS;
  return -1;
}

// ---- CacheDirPrefix ---------------------------------------------------------------------------------

std::string_view prefix() {
  static Forever<std::string> p([] {
    const char* v = std::getenv("VANTU_CACHE_DIR_PREFIX");
    return normalise_prefix(v ? std::string_view(v) : std::string_view());
  }());
  return p.get();
}

// ---- diagnostics ----------------------------------------------------------------------------------------

// One whole line on standard error, never standard output: the host's output stays its own.
void say(std::string_view what, const vantu::Error& e) {
  std::string line = "vantu_preload: ";
  line += what;
  line += ": ";
  line += e.one_line();
  line += '\n';
  std::string_view rest = line;
  while (!rest.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

// ---- being inside the library ---------------------------------------------------------------------

// Set while this thread builds the engine or runs a store operation: its own file calls (the
// configuration file, name resolution, sysfs) are never store keys.
VANTU_TLS thread_local bool t_inside = false;

class Inside {
 public:
  Inside() : was_(t_inside) { t_inside = true; }
  ~Inside() { t_inside = was_; }
  Inside(const Inside&) = delete;
  Inside& operator=(const Inside&) = delete;

 private:
  bool was_;
};

// ---- OpenFileTable --------------------------------------------------------------------------------

struct OpenFile {
  std::string path;
  bool write = false;
};

struct OpenFileTable {
  std::mutex mu;
  std::unordered_map<int, OpenFile> files;
};

void table_lock();
void table_unlock();

OpenFileTable& table() {
  static Forever<OpenFileTable> t;
  static const bool at_fork = [] {
    // Held only for one map operation, so taking it across fork costs nothing and keeps a
    // child from inheriting it locked.
    ::pthread_atfork(table_lock, table_unlock, table_unlock);
    return true;
  }();
  (void)at_fork;
  return t.get();
}

void table_lock() { table().mu.lock(); }
void table_unlock() { table().mu.unlock(); }

void table_put(int fd, std::string path, bool write) {
  auto& t = table();
  std::lock_guard lock(t.mu);
  t.files.insert_or_assign(fd, OpenFile{std::move(path), write});
}

// ---- PreloadEngine ------------------------------------------------------------------------------

struct EngineSlot {
  std::mutex mu;
  std::shared_ptr<Engine> engine;
  pid_t pid = 0;
};

EngineSlot& engine_slot() {
  static Forever<EngineSlot> s;
  static const bool at_fork = [] {
    // The child's copy of the parent's engine has no reader threads: forget it (it cannot be
    // torn down safely either) and let the child build its own on first need.
    ::pthread_atfork(nullptr, nullptr, [] {
      auto* slot = &s.get();
      new (&slot->mu) std::mutex();
      new (&slot->engine) std::shared_ptr<Engine>();
      slot->pid = 0;
    });
    return true;
  }();
  (void)at_fork;
  return s.get();
}

[[noreturn]] void die(std::string_view what, const vantu::Error& e) {
  say(what, e);
  ::_exit(1);
}

Engine& engine() {
  auto& slot = engine_slot();
  const pid_t me = ::getpid();
  std::lock_guard lock(slot.mu);
  if (slot.engine && slot.pid == me) return *slot.engine;
  if (slot.engine) {
    // Forked by a raw system call, past the fork handlers: leave the parent's engine behind.
    new (&slot.engine) std::shared_ptr<Engine>();
  }
  if (const char* cfg = std::getenv("VANTU_CONFIG"); path_is_under_prefix(prefix(), cfg))
    die("config resolution failed", vantu::Error("configuration file lies under the cache prefix"));
  auto cfg = PluginConfig::resolve();
  if (!cfg) die("config resolution failed", cfg.error());
  auto e = Engine::create(std::move(*cfg));
  if (!e) die("engine init failed", e.error());
  slot.engine = std::move(*e);
  slot.pid = me;
  return *slot.engine;
}

// ---- the calls when taken ---------------------------------------------------------------------

inline bool taken(const char* path) { return !t_inside && path_is_under_prefix(prefix(), path); }
// The *at calls take only absolute paths; relative ones always go through.
inline bool taken_at(const char* path) { return path != nullptr && path[0] == '/' && taken(path); }

bool too_long(const char* path) {
  if (std::strlen(path) <= kMaxKeyLen) return false;
  errno = ENAMETOOLONG;
  return true;
}

ByteView key_of(const char* path) { return {reinterpret_cast<const std::uint8_t*>(path), std::strlen(path)}; }

int fail_with(int fd, int err) {
  next().close(fd);
  errno = err;
  return -1;
}

int open_prefixed(const char* path, int flags) {
  if (too_long(path)) return -1;
  // A value is never a directory; without this a program probing whether the path names a
  // directory (cp's target check) would get the value's memory file and take it for one.
  if (flags & O_DIRECTORY) {
    errno = ENOTDIR;
    return -1;
  }
  const int mode = flags & O_ACCMODE;
  if (mode != O_RDONLY && mode != O_WRONLY) {
    errno = EINVAL;
    return -1;
  }
  const int saved = errno;
  const int fd = ::memfd_create("vantu", MFD_CLOEXEC);
  if (fd < 0) return -1;
  if (mode == O_WRONLY) {
    table_put(fd, path, true);
    errno = saved;
    return fd;
  }
  Inside inside;
  auto got = engine().get(key_of(path));
  if (!got) {
    say("get failed", got.error());
    return fail_with(fd, EIO);
  }
  if (!*got) return fail_with(fd, ENOENT);
  const auto& value = **got;
  // One copy into the file: writing it lets the kernel fill fresh pages directly, where a
  // mapping would first clear every page and fault it in.
  for (std::size_t off = 0; off < value.size();) {
    const ssize_t n = ::pwrite(fd, value.data() + off, value.size() - off, static_cast<off_t>(off));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail_with(fd, n < 0 ? errno : EIO);
    off += static_cast<std::size_t>(n);
  }
  table_put(fd, path, false);
  errno = saved;
  return fd;
}

// The upload of a write descriptor; 0 or the errno that makes close fail.
int upload(int fd, const std::string& path) {
  const off_t size = ::lseek(fd, 0, SEEK_END);
  if (size < 0) return errno;
  const ByteView key(reinterpret_cast<const std::uint8_t*>(path.data()), path.size());
  Inside inside;
  if (size == 0) {
    auto r = engine().put(key, ByteView());
    if (!r) {
      say("put(empty) failed", r.error());
      return EIO;
    }
    return 0;
  }
  const auto len = static_cast<std::size_t>(size);
  // Populated in one go: the put reads every page, and one fault per page costs more.
  void* map = ::mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd, 0);
  if (map == MAP_FAILED) return errno;
  auto r = engine().put(key, ByteView(static_cast<const std::uint8_t*>(map), len));
  ::munmap(map, len);
  if (!r) {
    say("put failed", r.error());
    return EIO;
  }
  return 0;
}

template <class St>
int stat_prefixed(const char* path, St* buf, std::string_view word) {
  if (too_long(path)) return -1;
  if (std::string_view(path) == prefix()) {
    fill_stat(reinterpret_cast<struct stat*>(buf), kDirMode, 2, 0);
    return 0;
  }
  const int saved = errno;
  Inside inside;
  auto r = engine().lookup(key_of(path));
  if (!r) {
    say(std::string(word) + " lookup failed", r.error());
    errno = EIO;
    return -1;
  }
  if (!*r) {
    errno = ENOENT;
    return -1;
  }
  fill_stat(reinterpret_cast<struct stat*>(buf), kFileMode, 1, **r);
  errno = saved;
  return 0;
}

static_assert(sizeof(struct stat) == sizeof(struct stat64), "one record serves both stat forms");

int statx_prefixed(const char* path, struct statx* buf) {
  struct stat st;
  const int r = stat_prefixed(path, &st, "statx");
  if (r == 0) fill_statx(buf, st.st_mode, st.st_nlink, static_cast<std::uint64_t>(st.st_size));
  return r;
}

int mkdir_prefixed(const char* path) { return too_long(path) ? -1 : 0; }

int unlink_prefixed(const char* path) {
  if (too_long(path)) return -1;
  const int saved = errno;
  Inside inside;
  auto r = engine().remove(key_of(path));
  if (!r) {
    say("delete failed", r.error());
    errno = EIO;
    return -1;
  }
  errno = saved;
  return 0;
}

bool in_table(int fd) {
  auto& t = table();
  std::lock_guard lock(t.mu);
  return t.files.count(fd) != 0;
}

// A descriptor this library returned reports the record a stat of its path reports (with the
// file's current size), so programs that compare the two (cp does) see the same file.
template <class St>
int fstat_fd(int fd, St* buf, int r) {
  if (r != 0 || !in_table(fd)) return r;
  fill_stat(reinterpret_cast<struct stat*>(buf), kFileMode, 1, static_cast<std::uint64_t>(buf->st_size));
  return 0;
}

int close_fd(int fd) {
  OpenFile entry;
  bool found = false;
  {
    auto& t = table();
    std::lock_guard lock(t.mu);
    if (auto it = t.files.find(fd); it != t.files.end()) {
      entry = std::move(it->second);
      t.files.erase(it);
      found = true;
    }
  }
  if (!found || !entry.write) return next().close(fd);
  const int saved = errno;
  const int failed = upload(fd, entry.path);
  const int r = next().close(fd);
  if (failed != 0) {
    // The descriptor is gone either way, but the data never reached the store: the caller
    // must learn that its file was not written.
    errno = failed;
    return -1;
  }
  if (r == 0) errno = saved;
  return r;
}

}  // namespace
}  // namespace vantu_preload

// ---- the exported functions -------------------------------------------------------------------------

using namespace vantu_preload;

#define VA_MODE(flags)         \
  mode_t mode = 0;             \
  {                            \
    va_list ap;                \
    va_start(ap, flags);       \
    mode = va_mode(flags, ap); \
    va_end(ap);                \
  }

VANTU_EXPORT int open(const char* path, int flags, ...) {
  VA_MODE(flags);
  if (taken(path)) return open_prefixed(path, flags);
  return next().open(path, flags, mode);
}

VANTU_EXPORT int open64(const char* path, int flags, ...) {
  VA_MODE(flags);
  if (taken(path)) return open_prefixed(path, flags);
  return next().open64(path, flags, mode);
}

VANTU_EXPORT int openat(int dirfd, const char* path, int flags, ...) {
  VA_MODE(flags);
  if (taken_at(path)) return open_prefixed(path, flags);
  return next().openat(dirfd, path, flags, mode);
}

VANTU_EXPORT int openat64(int dirfd, const char* path, int flags, ...) {
  VA_MODE(flags);
  if (taken_at(path)) return open_prefixed(path, flags);
  return next().openat64(dirfd, path, flags, mode);
}

VANTU_EXPORT int __open_2(const char* path, int flags) {
  if (taken(path)) return open_prefixed(path, flags);
  const auto f = next().open_2;
  return f ? f(path, flags) : no_function();
}

VANTU_EXPORT int __open64_2(const char* path, int flags) {
  if (taken(path)) return open_prefixed(path, flags);
  const auto f = next().open64_2;
  return f ? f(path, flags) : no_function();
}

VANTU_EXPORT int __openat_2(int dirfd, const char* path, int flags) {
  if (taken_at(path)) return open_prefixed(path, flags);
  const auto f = next().openat_2;
  return f ? f(dirfd, path, flags) : no_function();
}

VANTU_EXPORT int __openat64_2(int dirfd, const char* path, int flags) {
  if (taken_at(path)) return open_prefixed(path, flags);
  const auto f = next().openat64_2;
  return f ? f(dirfd, path, flags) : no_function();
}

VANTU_EXPORT int creat(const char* path, mode_t mode) {
  if (taken(path)) return open_prefixed(path, O_CREAT | O_WRONLY | O_TRUNC);
  const auto f = next().creat;
  return f ? f(path, mode) : no_function();
}

VANTU_EXPORT int creat64(const char* path, mode_t mode) {
  if (taken(path)) return open_prefixed(path, O_CREAT | O_WRONLY | O_TRUNC);
  const auto f = next().creat64;
  return f ? f(path, mode) : no_function();
}

VANTU_EXPORT int close(int fd) { return close_fd(fd); }

VANTU_EXPORT int fstat(int fd, struct stat* buf) {
  const auto f = next().fstat;
  return f ? fstat_fd(fd, buf, f(fd, buf)) : no_function();
}

VANTU_EXPORT int fstat64(int fd, struct stat64* buf) {
  const auto f = next().fstat64;
  return f ? fstat_fd(fd, buf, f(fd, buf)) : no_function();
}

VANTU_EXPORT int stat(const char* path, struct stat* buf) {
  if (taken(path)) return stat_prefixed(path, buf, "stat");
  return next().stat(path, buf);
}

VANTU_EXPORT int stat64(const char* path, struct stat64* buf) {
  if (taken(path)) return stat_prefixed(path, buf, "stat64");
  return next().stat64(path, buf);
}

VANTU_EXPORT int lstat(const char* path, struct stat* buf) {
  if (taken(path)) return stat_prefixed(path, buf, "lstat");
  const auto f = next().lstat;
  return f ? f(path, buf) : no_function();
}

VANTU_EXPORT int lstat64(const char* path, struct stat64* buf) {
  if (taken(path)) return stat_prefixed(path, buf, "lstat64");
  const auto f = next().lstat64;
  return f ? f(path, buf) : no_function();
}

VANTU_EXPORT int fstatat64(int dirfd, const char* path, struct stat64* buf, int flags) {
  if (taken_at(path)) return stat_prefixed(path, buf, "fstatat64");
  return next().fstatat64(dirfd, path, buf, flags);
}

VANTU_EXPORT int fstatat(int dirfd, const char* path, struct stat* buf, int flags) {
  if (taken_at(path)) return stat_prefixed(path, buf, "fstatat");
  const auto f = next().fstatat;
  return f ? f(dirfd, path, buf, flags) : no_function();
}

VANTU_EXPORT int statx(int dirfd, const char* path, int flags, unsigned mask, struct statx* buf) {
  if (taken_at(path)) return statx_prefixed(path, buf);
  const auto f = next().statx;
  return f ? f(dirfd, path, flags, mask, buf) : no_function();
}

VANTU_EXPORT int mkdir(const char* path, mode_t mode) {
  if (taken(path)) return mkdir_prefixed(path);
  return next().mkdir(path, mode);
}

VANTU_EXPORT int mkdirat(int dirfd, const char* path, mode_t mode) {
  if (taken_at(path)) return mkdir_prefixed(path);
  const auto f = next().mkdirat;
  return f ? f(dirfd, path, mode) : no_function();
}

VANTU_EXPORT int unlink(const char* path) {
  if (taken(path)) return unlink_prefixed(path);
  return next().unlink(path);
}

// Only the plain unlink form is a delete; removing a directory under the prefix goes through.
VANTU_EXPORT int unlinkat(int dirfd, const char* path, int flags) {
  if (flags == 0 && taken_at(path)) return unlink_prefixed(path);
  const auto f = next().unlinkat;
  return f ? f(dirfd, path, flags) : no_function();
}
