// Fixtures of the drive-set tests: a set of loop devices (or image files) made and removed per
// test, thread listings from /proc, and small waits on events.
#pragma once

#include <dirent.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "server/src/storage/jbof/manager.hpp"
#include "server/src/storage/jbof/test_util.hpp"

namespace vantu::storage::jbof::testing {

inline constexpr std::uint64_t kMiB = 1024 * 1024;

// N drives over sparse images in /tmp: loop devices when `loop` and the machine can make them.
class TestDrives {
 public:
  TestDrives(std::size_t n, std::uint64_t size, bool loop) {
    for (std::size_t i = 0; i < n; ++i) {
      images_.push_back(dir_.image("drive" + std::to_string(i) + ".img", size));
      if (!loop) {
        paths_.push_back(images_.back());
        continue;
      }
      auto dev = std::make_unique<LoopDevice>(images_.back());
      if (dev->path().empty()) {
        skip_ = dev->reason();
        return;
      }
      paths_.push_back(dev->path());
      loops_.push_back(std::move(dev));
    }
  }
  // Empty when every drive could be made.
  const std::string& skip_reason() const { return skip_; }
  const std::vector<std::string>& paths() const { return paths_; }
  const std::vector<std::string>& images() const { return images_; }
  std::vector<DriveHandle> open() const {
    std::vector<DriveHandle> out;
    for (const std::string& p : paths_) {
      auto h = DriveHandle::open(p);
      if (!h) std::abort();
      out.push_back(std::move(*h));
    }
    return out;
  }

 private:
  TempDir dir_;
  std::vector<std::string> images_;
  std::vector<std::unique_ptr<LoopDevice>> loops_;
  std::vector<std::string> paths_;
  std::string skip_;
};

#define VANTU_SKIP_WITHOUT(drives)                                         \
  do {                                                                     \
    if (!(drives).skip_reason().empty()) GTEST_SKIP() << (drives).skip_reason(); \
  } while (0)

// Names of this process's threads.
inline std::multiset<std::string> thread_names() {
  std::multiset<std::string> out;
  DIR* d = ::opendir("/proc/self/task");
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream f(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string name;
    if (std::getline(f, name)) out.insert(name);
  }
  ::closedir(d);
  return out;
}

inline std::size_t jbof_thread_count() {
  std::size_t n = 0;
  for (const std::string& s : thread_names())
    if (s.rfind("jbof-", 0) == 0) ++n;
  return n;
}

// Polls `cond` until it holds or 10 s pass.
inline bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return cond();
}

// The primary superblock of a drive, read with O_DIRECT from its image.
inline std::expected<Superblock, OsError> read_superblock(const std::string& path) {
  auto h = DriveHandle::open(path);
  if (!h) return std::unexpected(h.error());
  AlignedBuffer buf(kSuperblockSize);
  if (auto r = read_aligned(*h, 0, buf.data(), kSuperblockSize); !r) return std::unexpected(r.error().io);
  return Superblock::decode(buf.data(), kSuperblockSize);
}

// A frozen, settable monotonic clock for the seams.
struct FakeClock {
  std::atomic<std::int64_t> offset_ns{0};
  Clock::time_point base = Clock::now();
  Clock::time_point now() const { return base + std::chrono::nanoseconds(offset_ns.load()); }
};

}  // namespace vantu::storage::jbof::testing
