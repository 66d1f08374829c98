// The interposed libc file calls of vantu-preload: paths under VANTU_CACHE_DIR_PREFIX are store
// keys, every other call goes unchanged to the next definition in the process. A relative path is
// the path it names from its directory (the working directory, or the directory descriptor of an
// *at call), so a program that changes into a directory under the prefix and works with relative
// names (GNU mkdir -p does) still reaches the store.
//
// Everything here may be entered again from inside itself: dlsym, the configuration reader, the
// engine's sockets and threads all open, stat and close through these same functions. So each
// process-wide object is built on its own, none waits on another, and a thread that is already
// inside the library passes its file calls straight through. Nothing runs at load time.
#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <optional>
#include <set>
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
using ChdirFn = int (*)(const char*);
using FchdirFn = int (*)(int);
using GetcwdFn = char* (*)(char*, size_t);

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
  ChdirFn chdir;
  FchdirFn fchdir;
  GetcwdFn getcwd;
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
int chdir(const char* p) { return static_cast<int>(::syscall(SYS_chdir, p)); }
int fchdir(int fd) { return static_cast<int>(::syscall(SYS_fchdir, fd)); }
char* getcwd(char* b, size_t n) { return ::syscall(SYS_getcwd, b, n) < 0 ? nullptr : b; }
}  // namespace raw

constexpr NextSymbols kRaw{raw::open,  raw::open,     raw::openat,   raw::openat,  raw::close,  raw::stat,
                           raw::stat64, raw::fstatat64, raw::mkdir,   raw::unlink,  raw::lstat,  raw::lstat64,
                           raw::fstatat, raw::statx,   raw::unlinkat, raw::mkdirat, raw::creat, raw::creat,
                           raw::open_2, raw::open_2,   raw::openat_2, raw::openat_2, raw::fstat, raw::fstat64,
                           raw::chdir,  raw::fchdir,   raw::getcwd};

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
  n.chdir = sym<ChdirFn>("chdir");
  n.fchdir = sym<FchdirFn>("fchdir");
  n.getcwd = sym<GetcwdFn>("getcwd");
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
  enum class Kind : std::uint8_t { Read, Write, Dir };
  std::string path;
  Kind kind = Kind::Read;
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

void table_put(int fd, std::string path, OpenFile::Kind kind) {
  auto& t = table();
  std::lock_guard lock(t.mu);
  t.files.insert_or_assign(fd, OpenFile{std::move(path), kind});
}

std::optional<OpenFile> table_find(int fd) {
  auto& t = table();
  std::lock_guard lock(t.mu);
  if (auto it = t.files.find(fd); it != t.files.end()) return it->second;
  return std::nullopt;
}

// ---- directories: the working directory, and the ones under the prefix --------------------------

// While the process works in a directory under the prefix, which exists nowhere on disk, the
// kernel's working directory is parked in an empty directory removed as soon as it is entered:
// the calls this library does not take can make nothing there and list nothing, and a program
// started there (the kernel cannot name its directory) learns it from the PWD it inherits.
// Where no such directory can be made, /proc serves: nothing can be made there either.
constexpr const char* kParkFallback = "/proc";

// How the working directory stands to the prefix, read on every relative call without a lock:
// an ancestor's length (>= 0), or one of these.
constexpr std::int64_t kCwdUnknown = -1, kCwdUnrelated = -2, kCwdInside = -3;
std::atomic<std::int64_t> g_cwd{kCwdUnknown};

struct DirState {
  std::mutex mu;
  std::string cwd;           // absolute, without "." or ".." components; empty when unreadable
  bool virtual_cwd = false;  // under the prefix: known to this library only
  // Directories under the prefix this process made or entered; their ancestors are directories too.
  std::set<std::string> dirs;
};

void dirs_lock();
void dirs_unlock();

DirState& dir_state() {
  static Forever<DirState> d;
  static const bool at_fork = [] {
    ::pthread_atfork(dirs_lock, dirs_unlock, dirs_unlock);
    return true;
  }();
  (void)at_fork;
  return d.get();
}

void dirs_lock() { dir_state().mu.lock(); }
void dirs_unlock() { dir_state().mu.unlock(); }

std::int64_t relation_code(std::string_view dir) {
  switch (relation_to_prefix(prefix(), dir)) {
    case Relation::Inside: return kCwdInside;
    case Relation::Ancestor: return static_cast<std::int64_t>(dir.size());
    case Relation::Unrelated: return kCwdUnrelated;
  }
  return kCwdUnrelated;
}

std::string kernel_cwd() {
  char buf[PATH_MAX];
  if (::syscall(SYS_getcwd, buf, sizeof buf) <= 0 || buf[0] != '/') return {};
  return buf;
}

void set_cwd_locked(DirState& d, std::string path, bool virt) {
  d.cwd = std::move(path);
  d.virtual_cwd = virt;
  if (virt) d.dirs.insert(d.cwd);
  g_cwd.store(virt ? kCwdInside : relation_code(d.cwd), std::memory_order_release);
}

// Read once, at the first relative path: the kernel's directory, or the inherited PWD under the
// prefix when the kernel's cannot be named (a parked parent's removed directory) or is the
// fallback park.
std::int64_t cwd_code() {
  std::int64_t c = g_cwd.load(std::memory_order_acquire);
  if (c != kCwdUnknown) return c;
  auto& d = dir_state();
  std::lock_guard lock(d.mu);
  c = g_cwd.load(std::memory_order_acquire);
  if (c != kCwdUnknown) return c;
  std::string real = kernel_cwd();
  const char* pwd = real.empty() || real == kParkFallback ? std::getenv("PWD") : nullptr;
  if (pwd != nullptr && pwd[0] == '/') {
    std::string logical = join_path("/", pwd);
    if (path_is_under_prefix(prefix(), logical.c_str())) {
      set_cwd_locked(d, std::move(logical), true);
      return kCwdInside;
    }
  }
  set_cwd_locked(d, std::move(real), false);
  return g_cwd.load(std::memory_order_acquire);
}

void refresh_cwd() {
  if (prefix().empty()) return;
  auto& d = dir_state();
  std::lock_guard lock(d.mu);
  set_cwd_locked(d, kernel_cwd(), false);
}

// The prefix itself, a directory this process made or entered under it, or an ancestor of one.
bool known_dir(const std::string& path) {
  if (path == prefix()) return true;
  // A process started in a directory under the prefix is in it from its first call on, not only
  // once it names a relative path.
  (void)cwd_code();
  auto& d = dir_state();
  std::lock_guard lock(d.mu);
  if (d.dirs.count(path)) return true;
  const std::string below = path + "/";
  auto it = d.dirs.lower_bound(below);
  return it != d.dirs.end() && it->compare(0, below.size(), below) == 0;
}

void note_dir(std::string path) {
  auto& d = dir_state();
  std::lock_guard lock(d.mu);
  d.dirs.insert(std::move(path));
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

// ---- which paths are taken ------------------------------------------------------------------------

// What a call does with its path: hands it on unchanged, takes it (a store key, or a directory
// under the prefix), or hands on the absolute path a relative one names from a directory under the
// prefix, which the kernel does not know.
struct Target {
  enum class Kind : std::uint8_t { Pass, Take, PassAs };
  Kind kind = Kind::Pass;
  std::string resolved;  // the path taken or handed on, when it is not the caller's own

  bool take() const { return kind == Kind::Take; }
  const char* key(const char* path) const { return resolved.empty() ? path : resolved.c_str(); }
  const char* pass(const char* path) const { return kind == Kind::PassAs ? resolved.c_str() : path; }
};

// The path a relative `rel` names from `base`, taken when it lies under the prefix.
Target from_base(std::string_view base, bool virt, const char* rel) {
  Target t;
  std::string full = join_path(base, rel);
  if (!t_inside && path_is_under_prefix(prefix(), full.c_str())) {
    t.kind = Target::Kind::Take;
    t.resolved = std::move(full);
  } else if (virt) {
    t.kind = Target::Kind::PassAs;
    t.resolved = std::move(full);
  }
  return t;
}

// `dirfd` is AT_FDCWD for the calls without one. A directory unrelated to the prefix costs one
// atomic load for a relative path; a directory descriptor's path is asked of the kernel.
Target resolve(int dirfd, const char* path) {
  const std::string_view pre = prefix();
  if (pre.empty() || path == nullptr || path[0] == '\0') return {};
  // Absolute paths, and any path under a prefix that is itself relative: the bytes decide.
  if (path[0] == '/' || pre[0] != '/') {
    Target t;
    if (!t_inside && (path[0] == '/' || dirfd == AT_FDCWD) && path_is_under_prefix(pre, path))
      t.kind = Target::Kind::Take;
    return t;
  }
  const std::string_view rel(path);
  if (dirfd == AT_FDCWD) {
    const std::int64_t code = cwd_code();
    if (code == kCwdUnrelated && !has_dotdot(rel)) return {};
    if (code >= 0 && plain_relative(rel)) {
      Target t;
      if (!t_inside && path_is_under_prefix(prefix_below(pre, static_cast<std::size_t>(code)), path)) {
        t.kind = Target::Kind::Take;
        t.resolved = join_path(pre.substr(0, static_cast<std::size_t>(code)), rel);
      }
      return t;
    }
    std::string base;
    bool virt = false;
    {
      auto& d = dir_state();
      std::lock_guard lock(d.mu);
      base = d.cwd;
      virt = d.virtual_cwd;
    }
    if (base.empty()) return {};
    return from_base(base, virt, path);
  }
  if (auto f = table_find(dirfd)) {
    // A descriptor this library returned: a directory under the prefix, or a value's file.
    if (f->kind != OpenFile::Kind::Dir) return {};
    return from_base(f->path, true, path);
  }
  char link[32];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", dirfd);
  char dir[PATH_MAX];
  const ssize_t n = ::readlink(link, dir, sizeof dir - 1);
  if (n <= 0 || dir[0] != '/') return {};
  const std::string_view base(dir, static_cast<std::size_t>(n));
  if (relation_to_prefix(pre, base) == Relation::Unrelated && !has_dotdot(rel)) return {};
  return from_base(base, false, path);
}

// ---- the calls when taken ---------------------------------------------------------------------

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

// A directory under the prefix the process made or works in: its descriptor is an empty memory
// file that the *at calls and fchdir know by its path.
int open_dir(const std::string& dir, int flags) {
  if ((flags & O_ACCMODE) != O_RDONLY) {
    errno = EISDIR;
    return -1;
  }
  const int saved = errno;
  const int fd = ::memfd_create("vantu-dir", MFD_CLOEXEC);
  if (fd < 0) return -1;
  table_put(fd, dir, OpenFile::Kind::Dir);
  errno = saved;
  return fd;
}

// `as_dir`: the caller's name can only be a directory (names_directory), even where the key
// path it resolved to no longer shows it.
int open_prefixed(const char* path, int flags, bool as_dir) {
  if (too_long(path)) return -1;
  // A value is never a directory; without this a program probing whether the path names a
  // directory (cp's target check) would get the value's memory file and take it for one.
  if (flags & O_DIRECTORY) {
    if (std::string dir = join_path("/", path); known_dir(dir)) return open_dir(dir, flags);
    errno = ENOTDIR;
    return -1;
  }
  const int mode = flags & O_ACCMODE;
  if (as_dir) {
    // "/cache/sub/" is no file: writing or creating it fails as on a file system, and no key is
    // made of it (its bytes would sit under a name no reader asks for). Read-only, it opens a
    // directory the process made or entered.
    if (mode != O_RDONLY || (flags & O_CREAT)) {
      errno = EISDIR;
      return -1;
    }
    if (std::string dir = join_path("/", path); known_dir(dir)) return open_dir(dir, flags);
    errno = ENOENT;
    return -1;
  }
  if (mode != O_RDONLY && mode != O_WRONLY) {
    errno = EINVAL;
    return -1;
  }
  const int saved = errno;
  const int fd = ::memfd_create("vantu", MFD_CLOEXEC);
  if (fd < 0) return -1;
  if (mode == O_WRONLY) {
    table_put(fd, path, OpenFile::Kind::Write);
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
  table_put(fd, path, OpenFile::Kind::Read);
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

// Nothing is made; the process remembers the directory, so that it can open and enter it.
int mkdir_prefixed(const char* path) {
  if (too_long(path)) return -1;
  note_dir(join_path("/", path));
  return 0;
}

// Moves the kernel's working directory where nothing can be made (see kParkFallback).
void park_kernel_cwd(ChdirFn f) {
  char dir[] = "/tmp/vantu-preload-cwd-XXXXXX";
  if (!path_is_under_prefix(prefix(), dir) && ::mkdtemp(dir) != nullptr) {
    const int entered = f(dir);
    ::syscall(SYS_unlinkat, AT_FDCWD, dir, AT_REMOVEDIR);
    if (entered == 0) return;
  }
  (void)f(kParkFallback);
}

// Enters a directory under the prefix: this library keeps it as the working directory and the
// kernel's is parked, where a child finds it again through PWD.
int chdir_prefixed(const char* path) {
  std::string dir = join_path("/", path);
  const auto f = next().chdir ? next().chdir : raw::chdir;
  if (!path_is_under_prefix(prefix(), dir.c_str())) {
    // "/cache/.." names no directory under the prefix: the kernel goes there.
    const int r = f(dir.c_str());
    if (r == 0) refresh_cwd();
    return r;
  }
  const int saved = errno;
  park_kernel_cwd(f);
  auto& d = dir_state();
  {
    std::lock_guard lock(d.mu);
    set_cwd_locked(d, std::move(dir), true);
  }
  errno = saved;
  return 0;
}

// getcwd's contract for a directory only this library knows.
char* copy_cwd(char* buf, size_t size, const std::string& cwd) {
  const std::size_t need = cwd.size() + 1;
  if (buf == nullptr) {
    if (size != 0 && size < need) {
      errno = ERANGE;
      return nullptr;
    }
    buf = static_cast<char*>(std::malloc(size == 0 ? need : size));
    if (buf == nullptr) {
      errno = ENOMEM;
      return nullptr;
    }
  } else if (size == 0) {
    errno = EINVAL;
    return nullptr;
  } else if (size < need) {
    errno = ERANGE;
    return nullptr;
  }
  std::memcpy(buf, cwd.c_str(), need);
  return buf;
}

// "/cache/sub/" or "/cache/sub/." can only name a directory, so it is no key and deletes nothing:
// the call fails as a file system fails it. A directory cannot be unlinked; past a value or past
// nothing the name is no directory at all.
int unlink_directory_name(const char* path) {
  const std::string dir = join_path("/", path);
  std::string named = dir;
  if (path[0] != '/') named.erase(0, 1);  // a prefix that is itself relative
  if (named == prefix() || known_dir(dir)) {
    errno = EISDIR;
    return -1;
  }
  Inside inside;
  auto r = engine().lookup(key_of(named.c_str()));
  if (!r) {
    say("unlink lookup failed", r.error());
    errno = EIO;
    return -1;
  }
  errno = *r ? ENOTDIR : ENOENT;
  return -1;
}

// `as_dir`: the caller's name can only be a directory (names_directory), as for an open.
int unlink_prefixed(const char* path, bool as_dir) {
  if (too_long(path)) return -1;
  if (as_dir) return unlink_directory_name(path);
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

// A descriptor this library returned reports the record a stat of its path reports (with the
// file's current size), so programs that compare the two (cp does) see the same file.
template <class St>
int fstat_fd(int fd, St* buf, int r) {
  if (r != 0) return r;
  auto f = table_find(fd);
  if (!f) return r;
  if (f->kind == OpenFile::Kind::Dir)
    fill_stat(reinterpret_cast<struct stat*>(buf), kDirMode, 2, 0);
  else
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
  if (!found || entry.kind != OpenFile::Kind::Write) return next().close(fd);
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
  const Target t = resolve(AT_FDCWD, path);
  if (t.take()) return open_prefixed(t.key(path), flags, names_directory(path));
  return next().open(t.pass(path), flags, mode);
}

VANTU_EXPORT int open64(const char* path, int flags, ...) {
  VA_MODE(flags);
  const Target t = resolve(AT_FDCWD, path);
  if (t.take()) return open_prefixed(t.key(path), flags, names_directory(path));
  return next().open64(t.pass(path), flags, mode);
}

VANTU_EXPORT int openat(int dirfd, const char* path, int flags, ...) {
  VA_MODE(flags);
  const Target t = resolve(dirfd, path);
  if (t.take()) return open_prefixed(t.key(path), flags, names_directory(path));
  return next().openat(dirfd, t.pass(path), flags, mode);
}

VANTU_EXPORT int openat64(int dirfd, const char* path, int flags, ...) {
  VA_MODE(flags);
  const Target t = resolve(dirfd, path);
  if (t.take()) return open_prefixed(t.key(path), flags, names_directory(path));
  return next().openat64(dirfd, t.pass(path), flags, mode);
}

VANTU_EXPORT int __open_2(const char* path, int flags) {
  const Target t = resolve(AT_FDCWD, path);
  if (t.take()) return open_prefixed(t.key(path), flags, names_directory(path));
  const auto f = next().open_2;
  return f ? f(t.pass(path), flags) : no_function();
}

VANTU_EXPORT int __open64_2(const char* path, int flags) {
  const Target t = resolve(AT_FDCWD, path);
  if (t.take()) return open_prefixed(t.key(path), flags, names_directory(path));
  const auto f = next().open64_2;
  return f ? f(t.pass(path), flags) : no_function();
}

VANTU_EXPORT int __openat_2(int dirfd, const char* path, int flags) {
  const Target t = resolve(dirfd, path);
  if (t.take()) return open_prefixed(t.key(path), flags, names_directory(path));
  const auto f = next().openat_2;
  return f ? f(dirfd, t.pass(path), flags) : no_function();
}

VANTU_EXPORT int __openat64_2(int dirfd, const char* path, int flags) {
  const Target t = resolve(dirfd, path);
  if (t.take()) return open_prefixed(t.key(path), flags, names_directory(path));
  const auto f = next().openat64_2;
  return f ? f(dirfd, t.pass(path), flags) : no_function();
}

VANTU_EXPORT int creat(const char* path, mode_t mode) {
  const Target t = resolve(AT_FDCWD, path);
  if (t.take()) return open_prefixed(t.key(path), O_CREAT | O_WRONLY | O_TRUNC, names_directory(path));
  const auto f = next().creat;
  return f ? f(t.pass(path), mode) : no_function();
}

VANTU_EXPORT int creat64(const char* path, mode_t mode) {
  const Target t = resolve(AT_FDCWD, path);
  if (t.take()) return open_prefixed(t.key(path), O_CREAT | O_WRONLY | O_TRUNC, names_directory(path));
  const auto f = next().creat64;
  return f ? f(t.pass(path), mode) : no_function();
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
  const Target t = resolve(AT_FDCWD, path);
  if (t.take()) return stat_prefixed(t.key(path), buf, "stat");
  return next().stat(t.pass(path), buf);
}

VANTU_EXPORT int stat64(const char* path, struct stat64* buf) {
  const Target t = resolve(AT_FDCWD, path);
  if (t.take()) return stat_prefixed(t.key(path), buf, "stat64");
  return next().stat64(t.pass(path), buf);
}

VANTU_EXPORT int lstat(const char* path, struct stat* buf) {
  const Target t = resolve(AT_FDCWD, path);
  if (t.take()) return stat_prefixed(t.key(path), buf, "lstat");
  const auto f = next().lstat;
  return f ? f(t.pass(path), buf) : no_function();
}

VANTU_EXPORT int lstat64(const char* path, struct stat64* buf) {
  const Target t = resolve(AT_FDCWD, path);
  if (t.take()) return stat_prefixed(t.key(path), buf, "lstat64");
  const auto f = next().lstat64;
  return f ? f(t.pass(path), buf) : no_function();
}

VANTU_EXPORT int fstatat64(int dirfd, const char* path, struct stat64* buf, int flags) {
  const Target t = resolve(dirfd, path);
  if (t.take()) return stat_prefixed(t.key(path), buf, "fstatat64");
  return next().fstatat64(dirfd, t.pass(path), buf, flags);
}

VANTU_EXPORT int fstatat(int dirfd, const char* path, struct stat* buf, int flags) {
  const Target t = resolve(dirfd, path);
  if (t.take()) return stat_prefixed(t.key(path), buf, "fstatat");
  const auto f = next().fstatat;
  return f ? f(dirfd, t.pass(path), buf, flags) : no_function();
}

VANTU_EXPORT int statx(int dirfd, const char* path, int flags, unsigned mask, struct statx* buf) {
  const Target t = resolve(dirfd, path);
  if (t.take()) return statx_prefixed(t.key(path), buf);
  const auto f = next().statx;
  return f ? f(dirfd, t.pass(path), flags, mask, buf) : no_function();
}

VANTU_EXPORT int mkdir(const char* path, mode_t mode) {
  const Target t = resolve(AT_FDCWD, path);
  if (t.take()) return mkdir_prefixed(t.key(path));
  return next().mkdir(t.pass(path), mode);
}

VANTU_EXPORT int mkdirat(int dirfd, const char* path, mode_t mode) {
  const Target t = resolve(dirfd, path);
  if (t.take()) return mkdir_prefixed(t.key(path));
  const auto f = next().mkdirat;
  return f ? f(dirfd, t.pass(path), mode) : no_function();
}

VANTU_EXPORT int unlink(const char* path) {
  const Target t = resolve(AT_FDCWD, path);
  if (t.take()) return unlink_prefixed(t.key(path), names_directory(path));
  return next().unlink(t.pass(path));
}

// Only the plain unlink form is a delete; removing a directory under the prefix goes through.
VANTU_EXPORT int unlinkat(int dirfd, const char* path, int flags) {
  const Target t = resolve(dirfd, path);
  if (flags == 0 && t.take()) return unlink_prefixed(t.key(path), names_directory(path));
  const auto f = next().unlinkat;
  return f ? f(dirfd, t.pass(path), flags) : no_function();
}

VANTU_EXPORT int chdir(const char* path) {
  const Target t = resolve(AT_FDCWD, path);
  if (t.take()) return chdir_prefixed(t.key(path));
  const auto f = next().chdir;
  if (!f) return no_function();
  const int r = f(t.pass(path));
  if (r == 0) refresh_cwd();
  return r;
}

VANTU_EXPORT int fchdir(int fd) {
  if (!t_inside && !prefix().empty()) {
    if (auto dir = table_find(fd)) {
      if (dir->kind == OpenFile::Kind::Dir) return chdir_prefixed(dir->path.c_str());
      errno = ENOTDIR;
      return -1;
    }
  }
  const auto f = next().fchdir;
  if (!f) return no_function();
  const int r = f(fd);
  if (r == 0) refresh_cwd();
  return r;
}

// A directory under the prefix is the working directory only in this library's books.
VANTU_EXPORT char* getcwd(char* buf, size_t size) {
  if (!prefix().empty() && cwd_code() == kCwdInside) {
    std::string cwd;
    bool virt = false;
    {
      auto& d = dir_state();
      std::lock_guard lock(d.mu);
      cwd = d.cwd;
      virt = d.virtual_cwd;
    }
    if (virt) return copy_cwd(buf, size, cwd);
  }
  const auto f = next().getcwd;
  if (!f) {
    errno = ENOSYS;
    return nullptr;
  }
  return f(buf, size);
}
