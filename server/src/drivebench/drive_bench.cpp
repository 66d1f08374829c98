// What the drive benchmarks share: targets, test files, the engine set-up, units, result files
// and the `full` suite; and the `drive bench` entry point of the `drive` dispatcher.
#include "server/src/drivebench/drive_bench.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <type_traits>
#include <variant>

#include <fmt/format.h>

#include "server/src/drive/drive_cmd.hpp"
#include "server/src/storage/jbof/errors.hpp"
#include "server/src/storage/jbof/registry.hpp"

namespace vantu::main_linux {

vantu::Status run_drive_bench(DriveBenchCommand command) {
  return std::visit(
      [](auto& c) -> vantu::Status {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, drivebench::throughput::Args>) {
          return drivebench::throughput::run(std::move(c));
        } else if constexpr (std::is_same_v<T, drivebench::latency::Args>) {
          return drivebench::latency::run(std::move(c));
        } else if constexpr (std::is_same_v<T, drivebench::scalability::Args>) {
          return drivebench::scalability::run(std::move(c));
        } else if constexpr (std::is_same_v<T, drivebench::recovery::Args>) {
          return drivebench::recovery::run(std::move(c));
        } else {
          return drivebench::run_full(c);
        }
      },
      command);
}

namespace drivebench {

namespace jb = storage::jbof;

namespace {

std::string device_error_text(int err) { return jb::DeviceError::make_io(jb::OsError::from_errno(err)).message(); }

}  // namespace

// ---- targets and test files ----------------------------------------------------------------

std::string test_file_path(const std::string& dir, std::uint64_t index) {
  std::string p = dir;
  if (!p.empty() && p.back() != '/') p += '/';
  return p + fmt::format("drive_{}.dat", index);
}

vantu::Result<std::vector<DriveBenchTarget>> open_target(const std::vector<std::string>& paths, bool no_follow) {
  std::vector<DriveBenchTarget> out;
  out.reserve(paths.size());
  for (const std::string& path : paths) {
    auto failed = [&](const std::string& why) { return vantu::fail(fmt::format("Failed to open {}: {}", path, why)); };
    int flags = O_RDWR | O_DIRECT | O_CLOEXEC;
    if (no_follow) flags |= O_NOFOLLOW;
    const int fd = ::open(path.c_str(), flags, 0666);
    if (fd < 0) return failed(device_error_text(errno));
    DriveBenchTarget t;
    t.path = path;
    t.fd = jb::UniqueFd(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0) return failed(device_error_text(errno));
    if (S_ISREG(st.st_mode)) {
      t.size = static_cast<std::uint64_t>(st.st_size);
    } else if (S_ISBLK(st.st_mode) && !no_follow) {
      std::uint64_t size = 0;
      if (::ioctl(fd, BLKGETSIZE64, &size) != 0) return failed(device_error_text(errno));
      t.size = size;
      t.not_regular = true;
    } else {
      return failed(no_follow ? "not a regular file" : "neither a block device nor a regular file");
    }
    out.push_back(std::move(t));
  }
  return out;
}

vantu::Status make_private_dir(const std::string& dir, std::string_view what) {
  if (dir.empty()) return vantu::fail(fmt::format("{} is empty", what));
  // Each missing component is made 0700: a test file in a directory others can write could be
  // swapped for a link to a device between its creation and its formatting.
  for (std::size_t pos = 1;; ++pos) {
    pos = dir.find('/', pos);
    const std::string part = dir.substr(0, pos);
    if (!part.empty() && ::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST)
      return vantu::fail(vantu::Error::os(errno));
    if (pos == std::string::npos) break;
  }
  std::string last = dir;
  while (last.size() > 1 && last.back() == '/') last.pop_back();
  struct stat st {};
  if (::lstat(last.c_str(), &st) != 0) return vantu::fail(vantu::Error::os(errno));
  if (S_ISLNK(st.st_mode))
    return vantu::fail(fmt::format("{} {} is a symbolic link; refusing to write through it", what, dir));
  if (!S_ISDIR(st.st_mode)) return vantu::fail(vantu::Error::os(ENOTDIR));
  return {};
}

vantu::Status create_test_files(const std::string& dir, std::uint64_t count, std::uint64_t size) {
  if (auto r = make_private_dir(dir, "--dir"); !r) return r;
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::string path = test_file_path(dir, i);
    auto failed = [&](const std::string& why) {
      return vantu::fail(fmt::format("Failed to create {}: {}", path, why));
    };
    // Never through a link and never anything but a regular file: the benchmark formats it.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0666);
    if (fd < 0) return failed(device_error_text(errno));
    jb::UniqueFd owned(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0) return failed(device_error_text(errno));
    if (!S_ISREG(st.st_mode)) return failed("not a regular file");
    if (static_cast<std::uint64_t>(st.st_size) < size) {
      if (size > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) return failed(device_error_text(EFBIG));
      int rc = 0;
      do {
        rc = ::ftruncate(fd, static_cast<off_t>(size));
      } while (rc != 0 && errno == EINTR);
      if (rc != 0) return failed(device_error_text(errno));
    }
  }
  return {};
}

void remove_test_files(const std::string& dir, std::uint64_t count) {
  for (std::uint64_t i = 0; i < count; ++i) ::unlink(test_file_path(dir, i).c_str());
}

vantu::Status check_devices(const std::vector<std::string>& paths) {
  for (const std::string& path : paths) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
      return vantu::fail(fmt::format("Failed to open {}: {}", path, device_error_text(errno)));
    if (!S_ISBLK(st.st_mode) && !S_ISREG(st.st_mode))
      return vantu::fail(
          fmt::format("{} is neither a block device nor a regular file; refusing to benchmark it", path));
    // Exclusive on a block device (a mounted one gives EBUSY), and no other process holding it.
    auto h = open_drive(path, true);
    if (!h) {
      const std::string& m = h.error().message();
      if (m.find(" is in use") != std::string::npos) return std::unexpected(std::move(h.error()));
      return vantu::fail(fmt::format("Failed to open {}: I/O error: {}", path, m));
    }
  }
  return {};
}

vantu::Result<Targets> choose_targets(const std::optional<std::vector<std::string>>& devices, const std::string& dir,
                                      std::uint64_t count, std::uint64_t size) {
  Targets t;
  if (devices) {
    bool any = false;
    for (const auto& d : *devices) any = any || !d.empty();
    if (!any) return vantu::fail("No devices specified");
    if (auto r = check_devices(*devices); !r) return std::unexpected(std::move(r.error()));
    t.paths = *devices;
    return t;
  }
  if (auto r = create_test_files(dir, count, size); !r) return std::unexpected(std::move(r.error()));
  t.test_files = true;
  t.dir = dir;
  for (std::uint64_t i = 0; i < count; ++i) t.paths.push_back(test_file_path(dir, i));
  return t;
}

vantu::Result<std::shared_ptr<Engine>> create_engine(const Targets& t, std::uint64_t block_size,
                                                     std::shared_ptr<const jb::JbofSeams> seams) {
  auto opened = open_target(t.paths, t.test_files);
  if (!opened) return std::unexpected(std::move(opened.error()));
  std::vector<jb::DriveHandle> drives;
  drives.reserve(opened->size());
  for (auto& o : *opened) {
    jb::DriveHandle h;
    h.path = o.path;
    h.size_bytes = o.size;
    h.fd = std::move(o.fd);
    h.is_block_device = o.not_regular;
    drives.push_back(std::move(h));
  }
  auto m =
      Engine::create(std::move(drives), block_size, nullptr, jb::kDefaultFlapThreshold, std::nullopt, std::move(seams));
  if (!m) return vantu::fail(m.error().message());
  return std::shared_ptr<Engine>(std::move(*m));
}

// ---- units -----------------------------------------------------------------------------------

double elapsed_seconds(std::chrono::steady_clock::time_point start, std::chrono::steady_clock::time_point end) {
  if (end <= start) return 0.0;
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(end - start).count();
  return static_cast<double>(ns / 1'000'000'000) + static_cast<double>(ns % 1'000'000'000) / 1e9;
}

double per_second(double count, double seconds) { return count / seconds; }

double to_mbps(double bytes, double seconds) { return per_second(bytes, seconds) / 1e6; }

std::string fixed(double value, int precision) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  return fmt::format("{:.{}f}", value, precision);
}

void PatternBuffer::Free::operator()(std::uint8_t* p) const { std::free(p); }

std::optional<PatternBuffer> PatternBuffer::make(std::size_t len, std::uint8_t byte) {
  const std::size_t cap = std::max<std::size_t>((len + jb::kAlign - 1) / jb::kAlign * jb::kAlign, jb::kAlign);
  if (cap < len) return std::nullopt;
  auto* p = static_cast<std::uint8_t*>(std::aligned_alloc(jb::kAlign, cap));
  if (!p) return std::nullopt;
  std::memset(p, byte, len);
  PatternBuffer b;
  b.ptr_.reset(p);
  b.len_ = len;
  return b;
}

std::optional<std::uint64_t> mul_add(std::uint64_t a, std::uint64_t b, std::uint64_t c) {
  std::uint64_t m = 0, s = 0;
  if (__builtin_mul_overflow(a, b, &m) || __builtin_add_overflow(m, c, &s)) return std::nullopt;
  return s;
}

// ---- output ----------------------------------------------------------------------------------

std::string render_json(const Json& j) { return j.dump(2); }

vantu::Status write_result_file(const std::string& path, const std::string& text) {
  // Not through a link, and nothing but a regular file is emptied.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0644);
  if (fd < 0) return vantu::fail(vantu::Error::os(errno));
  jb::UniqueFd owned(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return vantu::fail(vantu::Error::os(errno));
  if (!S_ISREG(st.st_mode)) return vantu::fail(fmt::format("{} is not a regular file; refusing to replace it", path));
  if (::ftruncate(fd, 0) != 0) return vantu::fail(vantu::Error::os(errno));
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return vantu::fail(vantu::Error::os(errno));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

void out(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void warn(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

// ---- full ------------------------------------------------------------------------------------

vantu::Status run_full(const Full& full, const FullRunners& runners) {
  if (auto r = make_private_dir(full.output, "--output"); !r) return r;
  out("=== vantu Full Benchmark Suite ===\n\n");
  out("--- Throughput Benchmarks ---\n");
  throughput::Args t;
  t.dir = full.dir;
  t.num_drives = 4;
  t.block_size = 1048576;
  t.data_sizes = {4096, 65536, 262144, 1048576};
  t.iterations = 1000;
  t.threads = 4;
  t.output = full.output + "/throughput.json";
  if (auto r = runners.throughput(std::move(t)); !r) return r;

  out("\n--- Latency Benchmarks ---\n");
  latency::Args l;
  l.dir = full.dir;
  l.num_drives = 4;
  l.block_size = 1048576;
  l.data_size = 65536;
  l.iterations = 5000;
  l.output = full.output + "/latency.json";
  if (auto r = runners.latency(std::move(l)); !r) return r;

  out("\n--- Scalability Benchmarks ---\n");
  scalability::Args s;
  s.dir = full.dir;
  s.drive_counts = {1, 2, 4};
  s.thread_counts = {1, 2, 4, 8};
  s.key_counts = {1000, 10000, 100000};
  s.block_size = 1048576;
  s.data_size = 65536;
  s.iterations = 500;
  s.output = full.output + "/scalability.json";
  if (auto r = runners.scalability(std::move(s)); !r) return r;

  out("\n--- Recovery Benchmarks ---\n");
  recovery::Args rc;
  rc.dir = full.dir;
  rc.num_drives = 2;
  rc.block_size = 1048576;
  rc.key_counts = {1000, 10000, 100000};
  rc.data_size = 4096;
  rc.output = full.output + "/recovery.json";
  if (auto r = runners.recovery(std::move(rc)); !r) return r;

  out("\n=== Benchmark Suite Complete ===\n");
  out(fmt::format("Results saved to: {}\n", full.output));
  return {};
}

}  // namespace drivebench
}  // namespace vantu::main_linux
