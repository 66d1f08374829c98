/*
 * Wraps the Linux calls for drives and image files: opening, reading, writing, syncing, discarding
 * and probing through sysfs. Aligned transfers first check offset, length and capacity, then use
 * the caller's memory directly if it is aligned, or else go through a bounce buffer, and end in
 * one read or write loop that finishes short transfers. The _full forms enter the same loops
 * without those checks. Errors come back as values carrying the errno; only the plain
 * AlignedBuffer constructor aborts.
 */
#include "server/src/storage/jbof/device.hpp"
#include "common/src/text.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace vantu::storage::jbof {

// Descriptor 0 is valid, so -1 marks the empty state. Setting it after the close makes a second
// reset do nothing, where it could otherwise close a descriptor the system has since given to
// someone else.
void UniqueFd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// For callers that cannot go on without memory: it aborts if the allocation fails. try_make
// returns nothing instead.
AlignedBuffer::AlignedBuffer(std::size_t len) {
  auto b = try_make(len);
  if (!b) std::abort();
  *this = std::move(*b);
}

namespace {
// Whole alignment units, at least one; 0 when `len` is too large to round up.
std::size_t aligned_size(std::size_t len) {
  // Rounds up to a multiple of kAlign. If kAlign is 4096, 5000 becomes 8192. For a length close to
  // the largest size_t the sum wraps round and the result is smaller than `len`, which the next
  // line catches.
  const std::size_t alloc = (len + kAlign - 1) / kAlign * kAlign;
  if (alloc < len) return 0;
  return alloc == 0 ? kAlign : alloc;
}
}  // namespace

std::optional<AlignedBuffer> AlignedBuffer::try_make_uninitialized(std::size_t len) {
  AlignedBuffer b;
  const std::size_t alloc = aligned_size(len);
  if (alloc == 0) return std::nullopt;
  // aligned_alloc expects a size that is a multiple of the alignment, hence the rounded size; len_
  // keeps the length that was asked for.
  void* p = std::aligned_alloc(kAlign, alloc);
  if (!p) return std::nullopt;
  b.ptr_.reset(static_cast<std::uint8_t*>(p));
  b.len_ = len;
  return b;
}

std::optional<AlignedBuffer> AlignedBuffer::try_make(std::size_t len) {
  auto b = try_make_uninitialized(len);
  // Clears the whole rounded allocation, so the bytes between `len` and its end hold no old heap
  // data either.
  if (b) std::memset(b->data(), 0, aligned_size(len));
  return b;
}

// Clears the len_ bytes in use; an empty buffer is left alone.
void AlignedBuffer::zero() {
  if (ptr_) std::memset(ptr_.get(), 0, len_);
}

// Opens for direct I/O, which bypasses the page cache and in return needs aligned offsets, lengths
// and memory. That is why transfers on this descriptor belong in the aligned functions below.
std::expected<DriveHandle, OsError> DriveHandle::open(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_DIRECT | O_CLOEXEC);
  if (fd < 0) return std::unexpected(OsError::from_errno(errno));
  DriveHandle h;
  h.path = path;
  // Owned from here on, so the error returns below close the descriptor.
  h.fd = UniqueFd(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(OsError::from_errno(errno));
  if (S_ISREG(st.st_mode)) {
    h.size_bytes = static_cast<std::uint64_t>(st.st_size);
    h.is_block_device = false;
  } else {
    // fstat reports no useful size for a block device, so the kernel is asked for its size in
    // bytes. Anything else that is not a regular file fails at this call.
    std::uint64_t sz = 0;
    if (::ioctl(fd, BLKGETSIZE64, &sz) != 0) return std::unexpected(OsError::from_errno(errno));
    h.size_bytes = sz;
    h.is_block_device = true;
  }
  return h;
}

namespace {

// Refuses a misaligned offset first, then a misaligned length, then a range past the capacity. The
// sum is checked for overflow, since a wrapped end would look small enough. With a capacity of
// 8192, offset 4096 and length 8192 end at 12288 and are refused.
std::expected<void, DeviceError> check(std::uint64_t capacity, std::uint64_t offset, std::uint64_t len) {
  if (offset % kAlign) return std::unexpected(DeviceError::make_alignment(offset, kAlign));
  if (len % kAlign) return std::unexpected(DeviceError::make_alignment(len, kAlign));
  std::uint64_t end = 0;
  if (__builtin_add_overflow(offset, len, &end) || end > capacity)
    return std::unexpected(DeviceError::make_oob(offset, len, capacity));
  return {};
}

bool aligned_ptr(const void* p) { return reinterpret_cast<std::uintptr_t>(p) % kAlign == 0; }

// pread may return fewer bytes than asked for, so the loop goes on from where it stopped. If 8192
// bytes at offset 4096 yield 4096 at first, the next call asks for 4096 at offset 8192.
std::expected<void, OsError> read_loop(int fd, std::uint8_t* dst, std::size_t len, std::uint64_t off) {
  std::size_t done = 0;
  while (done < len) {
    ssize_t n = ::pread(fd, dst + done, len - done, static_cast<off_t>(off + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(OsError::from_errno(errno));
    }
    // End of file before `len` bytes is an error, so success means that the whole buffer was
    // filled.
    if (n == 0) return std::unexpected(OsError::make(IoKind::UnexpectedEof, "failed to fill whole buffer"));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

std::expected<void, OsError> write_loop(int fd, const std::uint8_t* src, std::size_t len, std::uint64_t off) {
  std::size_t done = 0;
  while (done < len) {
    ssize_t n = ::pwrite(fd, src + done, len - done, static_cast<off_t>(off + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(OsError::from_errno(errno));
    }
    // A write that takes no bytes is an error, because repeating it could loop forever.
    if (n == 0) return std::unexpected(OsError::make(IoKind::WriteZero, "failed to write whole buffer"));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

// Both read forms zero the bounce buffer and copy back only on success, so a failed read never
// exposes stale heap bytes nor overwrites the caller's memory with partial garbage.
std::expected<std::size_t, DeviceError> read_common(std::uint64_t capacity, int fd, std::uint64_t offset, void* dst,
                                                    std::size_t len) {
  if (auto c = check(capacity, offset, len); !c) return std::unexpected(c.error());
  if (len == 0) return 0;
  // An aligned destination is filled directly, which saves an allocation and a copy.
  if (aligned_ptr(dst)) {
    if (auto r = read_loop(fd, static_cast<std::uint8_t*>(dst), len, offset); !r)
      return std::unexpected(DeviceError::make_io(r.error()));
    return len;
  }
  auto bounce = AlignedBuffer::try_make(len);
  if (!bounce)
    return std::unexpected(
        DeviceError::make_io(OsError::make(IoKind::OutOfMemory, "failed to allocate aligned read buffer")));
  if (auto r = read_loop(fd, bounce->data(), len, offset); !r) return std::unexpected(DeviceError::make_io(r.error()));
  std::memcpy(dst, bounce->data(), len);
  return len;
}

}  // namespace

std::expected<std::size_t, DeviceError> read_aligned(std::uint64_t capacity, int fd, std::uint64_t offset, void* dst,
                                                     std::size_t len) {
  return read_common(capacity, fd, offset, dst, len);
}

std::expected<std::size_t, DeviceError> read_aligned_into(std::uint64_t capacity, int fd, std::uint64_t offset,
                                                          void* dst, std::size_t len) {
  return read_common(capacity, fd, offset, dst, len);
}

// Returns `len` or an error, never a short count. After an error part of the range may already be
// on the drive.
std::expected<std::size_t, DeviceError> write_aligned(std::uint64_t capacity, int fd, std::uint64_t offset,
                                                      const void* src, std::size_t len) {
  if (auto c = check(capacity, offset, len); !c) return std::unexpected(c.error());
  if (len == 0) return 0;
  if (aligned_ptr(src)) {
    if (auto r = write_loop(fd, static_cast<const std::uint8_t*>(src), len, offset); !r)
      return std::unexpected(DeviceError::make_io(r.error()));
    return len;
  }
  auto bounce = AlignedBuffer::try_make(len);
  if (!bounce)
    return std::unexpected(
        DeviceError::make_io(OsError::make(IoKind::OutOfMemory, "failed to allocate aligned write buffer")));
  // Copied before the write, because the kernel must see the aligned address and not the caller's.
  std::memcpy(bounce->data(), src, len);
  if (auto r = write_loop(fd, bounce->data(), len, offset); !r) return std::unexpected(DeviceError::make_io(r.error()));
  return len;
}

// Success does not promise that the old data is gone: regular files and drives without discard
// support return success with nothing done.
std::expected<void, DeviceError> discard(std::uint64_t capacity, int fd, std::uint64_t offset, std::uint64_t len) {
  if (auto c = check(capacity, offset, len); !c) return std::unexpected(c.error());
  if (len == 0) return {};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(DeviceError::make_io(OsError::from_errno(errno)));
  if (S_ISREG(st.st_mode)) return {};
  // BLKDISCARD takes a start and a length, both in bytes.
  std::uint64_t range[2] = {offset, len};
  if (::ioctl(fd, BLKDISCARD, &range) != 0) {
    if (errno == EOPNOTSUPP) return {};
    return std::unexpected(DeviceError::make_io(OsError::from_errno(errno)));
  }
  return {};
}

namespace {
// An empty file gives an empty string; nullopt means that it could not be opened or read.
std::optional<std::string> read_text(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return std::nullopt;
  std::ostringstream ss;
  ss << f.rdbuf();
  if (f.bad()) return std::nullopt;
  return ss.str();
}

// The result points into the argument, so the text behind it must outlive the view.
std::string_view trim(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

// Accepts one unsigned decimal number with optional white space around it and one leading plus:
// "+512" with a newline gives 512. A minus sign, hex digits, a second number or a value above 64
// bits gives nullopt.
std::optional<std::uint64_t> read_sysfs_u64(const std::string& file_path) {
  auto text = read_text(file_path);
  if (!text) return std::nullopt;
  std::string_view s = trim(*text);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  for (char c : s)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Only the queue directory has to exist. For /dev/sda under /sys that is /sys/block/sda/queue. A
// missing or unreadable attribute falls back to its default, 0 for the optimal size and 512 for
// the largest request, and a missing model leaves that field as it was.
std::optional<DeviceProbe> probe_sysfs(const std::string& device_path, const std::string& sysfs_root) {
  std::filesystem::path p(device_path);
  std::string name = p.filename().string();
  // Only an ordinary name may be spliced into the sysfs path: no "..", ".", empty or separators.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos || !vantu::text::valid_utf8(name))
    return std::nullopt;
  std::string queue = sysfs_root + "/block/" + name + "/queue";
  std::error_code ec;
  if (!std::filesystem::exists(queue, ec) || ec) return std::nullopt;
  DeviceProbe probe;
  probe.optimal_io_size = read_sysfs_u64(queue + "/optimal_io_size").value_or(0);
  probe.max_sectors_kb = read_sysfs_u64(queue + "/max_sectors_kb").value_or(512);
  if (auto m = read_text(sysfs_root + "/block/" + name + "/device/model")) probe.model = std::string(trim(*m));
  return probe;
}

// No check of alignment or range here: on a descriptor opened with O_DIRECT the caller has to
// supply aligned values.
std::expected<void, OsError> pread_full(int fd, void* dst, std::size_t len, std::uint64_t offset) {
  return read_loop(fd, static_cast<std::uint8_t*>(dst), len, offset);
}

std::expected<void, OsError> pwrite_full(int fd, const void* src, std::size_t len, std::uint64_t offset) {
  return write_loop(fd, static_cast<const std::uint8_t*>(src), len, offset);
}

// Repeats the call only when a signal interrupted it. Any other error goes back at once, since a
// later sync can succeed although the data of the failed one never reached the drive.
std::expected<void, OsError> fdatasync_retry(int fd) {
  while (::fdatasync(fd) != 0) {
    if (errno != EINTR) return std::unexpected(OsError::from_errno(errno));
  }
  return {};
}

std::expected<void, OsError> fsync_retry(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return std::unexpected(OsError::from_errno(errno));
  }
  return {};
}

// Goes through the page cache, so offsets, lengths and memory need no alignment. With read_only
// set, a later write on the descriptor fails with EBADF.
std::expected<UniqueFd, OsError> open_buffered(const std::string& path, bool read_only) {
  int fd = ::open(path.c_str(), (read_only ? O_RDONLY : O_RDWR) | O_CLOEXEC);
  if (fd < 0) return std::unexpected(OsError::from_errno(errno));
  return UniqueFd(fd);
}

}  // namespace vantu::storage::jbof
