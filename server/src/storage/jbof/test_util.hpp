// Shared fixtures of the drive-engine tests: a temporary directory on ext4 (/tmp), image files
// and, where root can make them, loop devices over those files.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vantu::storage::jbof::testing {

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/vantu-jbof-XXXXXX";
    char* p = ::mkdtemp(tmpl);
    if (!p) std::abort();
    path_ = p;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

  // A sparse image file of `size` bytes.
  std::string image(const std::string& name, std::uint64_t size) const {
    std::string p = file(name);
    int fd = ::open(p.c_str(), O_CREAT | O_RDWR | O_TRUNC, 0600);
    if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(size)) != 0) std::abort();
    ::close(fd);
    return p;
  }

 private:
  std::string path_;
};

inline std::vector<std::uint8_t> read_file_bytes(const std::string& path, std::uint64_t off, std::size_t len) {
  std::vector<std::uint8_t> out(len);
  int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) std::abort();
  ssize_t n = ::pread(fd, out.data(), len, static_cast<off_t>(off));
  ::close(fd);
  out.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
  return out;
}

inline void write_file_bytes(const std::string& path, std::uint64_t off, const void* data, std::size_t len) {
  int fd = ::open(path.c_str(), O_WRONLY);
  if (fd < 0) std::abort();
  if (::pwrite(fd, data, len, static_cast<off_t>(off)) != static_cast<ssize_t>(len)) std::abort();
  ::fsync(fd);
  ::close(fd);
}

// A hash of a whole file, to show that a refusal left it untouched.
inline std::uint64_t file_hash(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::uint64_t h = 1469598103934665603ull;
  char buf[65536];
  while (f.read(buf, sizeof buf) || f.gcount() > 0) {
    for (std::streamsize i = 0; i < f.gcount(); ++i) h = (h ^ static_cast<unsigned char>(buf[i])) * 1099511628211ull;
  }
  return h;
}

// A loop device over an image file; `path()` is empty when the machine cannot make one.
class LoopDevice {
 public:
  explicit LoopDevice(const std::string& backing) {
    if (::geteuid() != 0 || ::access("/dev/loop-control", F_OK) != 0) {
      reason_ = "needs root and /dev/loop-control";
      return;
    }
    // One attach at a time across test processes: racing attaches make losetup retry on devices
    // another test already holds, and the drive commands then see it as their holder.
    std::string cmd = "flock /tmp/vantu-test-losetup.lock losetup --find --show --direct-io=on '" + backing + "' 2>/dev/null";
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) { reason_ = "popen failed"; return; }
    char buf[256] = {};
    if (std::fgets(buf, sizeof buf, p)) dev_ = buf;
    ::pclose(p);
    while (!dev_.empty() && (dev_.back() == '\n' || dev_.back() == ' ')) dev_.pop_back();
    if (dev_.empty()) reason_ = "losetup could not attach a loop device";
  }
  ~LoopDevice() {
    if (!dev_.empty()) {
      std::string cmd = "losetup -d '" + dev_ + "' 2>/dev/null";
      if (std::system(cmd.c_str()) != 0) {
      }
    }
  }
  LoopDevice(const LoopDevice&) = delete;
  LoopDevice& operator=(const LoopDevice&) = delete;
  const std::string& path() const { return dev_; }
  const std::string& reason() const { return reason_; }

 private:
  std::string dev_;
  std::string reason_;
};

}  // namespace vantu::storage::jbof::testing
