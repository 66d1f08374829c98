// Aligned direct I/O on raw drives (block devices, or regular files standing in for them), and the
// sysfs probe the drive commands show. Every metadata and data-slot transfer goes through here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "server/src/storage/jbof/errors.hpp"

namespace vantu::storage::jbof {

inline constexpr std::uint64_t kAlign = 4096;

// An owned file descriptor.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) { reset(); fd_ = std::exchange(o.fd_, -1); }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void reset();

 private:
  int fd_ = -1;
};

// A zero-filled buffer aligned to 4096 bytes, as O_DIRECT wants.
class AlignedBuffer {
 public:
  AlignedBuffer() = default;
  // Aborts when memory is exhausted; use `try_make` where that must be an error.
  explicit AlignedBuffer(std::size_t len);
  static std::optional<AlignedBuffer> try_make(std::size_t len);
  // Not zero-filled: only for a destination that is wholly overwritten before any byte of it is
  // read or handed on, as a successful read is.
  static std::optional<AlignedBuffer> try_make_uninitialized(std::size_t len);
  std::uint8_t* data() { return ptr_.get(); }
  const std::uint8_t* data() const { return ptr_.get(); }
  std::size_t size() const { return len_; }
  void zero();

 private:
  struct Free { void operator()(std::uint8_t* p) const { std::free(p); } };
  std::unique_ptr<std::uint8_t, Free> ptr_;
  std::size_t len_ = 0;
};

// One opened drive. Owns its O_DIRECT descriptor.
struct DriveHandle {
  std::string path;
  std::uint64_t size_bytes = 0;
  UniqueFd fd;
  bool is_block_device = false;

  static std::expected<DriveHandle, OsError> open(const std::string& path);
  int raw_fd() const { return fd.get(); }
};

std::expected<std::size_t, DeviceError> read_aligned(std::uint64_t capacity, int fd, std::uint64_t offset, void* dst,
                                                     std::size_t len);
std::expected<std::size_t, DeviceError> read_aligned_into(std::uint64_t capacity, int fd, std::uint64_t offset,
                                                          void* dst, std::size_t len);
std::expected<std::size_t, DeviceError> write_aligned(std::uint64_t capacity, int fd, std::uint64_t offset,
                                                      const void* src, std::size_t len);
std::expected<void, DeviceError> discard(std::uint64_t capacity, int fd, std::uint64_t offset, std::uint64_t len);

// Convenience forms over a handle, bounded by its size.
inline std::expected<std::size_t, DeviceError> read_aligned(const DriveHandle& d, std::uint64_t off, void* dst,
                                                            std::size_t len) {
  return read_aligned(d.size_bytes, d.raw_fd(), off, dst, len);
}
inline std::expected<std::size_t, DeviceError> write_aligned(const DriveHandle& d, std::uint64_t off, const void* src,
                                                             std::size_t len) {
  return write_aligned(d.size_bytes, d.raw_fd(), off, src, len);
}

struct DeviceProbe {
  std::string model;
  std::uint64_t optimal_io_size = 0;
  std::uint64_t max_sectors_kb = 512;
};

// `sysfs_root` defaults to "/sys"; tests point it at a fake tree.
std::optional<DeviceProbe> probe_sysfs(const std::string& device_path, const std::string& sysfs_root = "/sys");
std::optional<std::uint64_t> read_sysfs_u64(const std::string& file_path);

// Full positional transfers on a buffered descriptor (journal, B+tree): EINTR repeated, short
// transfers continued; a zero-byte read is an unexpected end of file.
std::expected<void, OsError> pread_full(int fd, void* dst, std::size_t len, std::uint64_t offset);
std::expected<void, OsError> pwrite_full(int fd, const void* src, std::size_t len, std::uint64_t offset);
std::expected<void, OsError> fdatasync_retry(int fd);
std::expected<void, OsError> fsync_retry(int fd);
// Opens a drive path read-write (or read-only) without O_DIRECT, for the journal and the trees.
std::expected<UniqueFd, OsError> open_buffered(const std::string& path, bool read_only = false);

}  // namespace vantu::storage::jbof
