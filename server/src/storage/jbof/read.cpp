// The block read path: whole first chunks (checked by CRC-32C on request) and byte ranges, read
// with direct, page-aligned I/O under the chunk's stripe lock held shared.
#include <algorithm>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>
#include <shared_mutex>

#include "common/src/crc32c.hpp"
#include "common/src/log.hpp"
#include "server/src/storage/jbof/manager.hpp"

namespace vantu::storage::jbof {

namespace {

// Reads stored blocks by finding the extent that maps a chunk to a drive and slot, checking it,
// and pulling bytes from that drive into the caller's span. read_block allocates and calls
// read_into_value, which handles chunk 0 and hands anything longer than a chunk to read_at_value,
// which splits ranges at chunk boundaries. Both end in read_slot, where device errors are
// translated and failing drives marked. The stripe lock is held from lookup to the last copy, so a
// slot cannot change under a reader while a writer takes that lock exclusively.
constexpr std::uint64_t kPage = 4096;
// The mask works because kPage is a power of two: 5000 becomes 8192, while 4096 stays 4096.
std::uint64_t round_up(std::uint64_t v) { return (v + kPage - 1) & ~(kPage - 1); }

// A failed read leaves nothing of the value behind in the caller's buffer.
std::expected<void, JbofError> zero_on_error(std::expected<void, JbofError> r, std::span<std::uint8_t> dst) {
  if (!r && !dst.empty()) std::memset(dst.data(), 0, dst.size());
  return r;
}

}  // namespace

std::expected<void, JbofError> JbofManager::read_slot(std::uint16_t d, std::uint64_t off, void* dst,
                                                      std::uint64_t len) {
  const DriveHandle& h = (*devices)[d];
  // Starts out holding a value, so the real read runs unless the seam injects an error first.
  std::expected<std::size_t, DeviceError> r;
  if (seams && seams->read_slot)
    if (auto e = seams->read_slot(d, off, len)) r = std::unexpected(*e);
  if (r) r = read_aligned(h, off, dst, static_cast<std::size_t>(len));
  if (r) return {};
  const DeviceError& e = r.error();
  // Running out of memory says nothing about the drive, so only other I/O errors are passed to
  // mark_failed. It receives the same failed flags that both read paths check before using a
  // drive.
  if (e.kind == DeviceError::Kind::Io && e.io.kind != IoKind::OutOfMemory) mark_failed(*failed, failure_tx, d);
  return std::unexpected(JbofError::from_device(e));
}

std::expected<void, JbofError> JbofManager::read_into_value(std::uint64_t b, std::span<std::uint8_t> dst) {
  const std::uint64_t n = dst.size();
  if (n > block_size) return read_at_value(b, 0, dst);
  // Each early return inside the lambda passes through zero_on_error below, so a new exit needs no
  // clearing of its own.
  auto run = [&]() -> std::expected<void, JbofError> {
    std::shared_lock stripe((*stripe_locks)[b & (kStripeLocks - 1)]);
    const auto views = drive_views();
    auto found = lookup_extent(*index, *drive_hints, mode, views, b, 0);
    if (!found) return std::unexpected(found.error());
    if (!*found) return std::unexpected(JbofError::simple(JbofError::Kind::BlockNotFound, b));
    const Extent x = **found;
    if (x.drive >= drive_count || (*failed)[x.drive].load())
      return std::unexpected(JbofError::simple(JbofError::Kind::DeviceFailed, x.drive));
    const Superblock& sb = superblocks[x.drive];
    if (x.slot >= sb.total_slots) return std::unexpected(JbofError::simple(JbofError::Kind::InvalidSlot, x.slot, sb.total_slots));
    auto off = device_offset(x.slot, block_size, sb.data_offset, 0);
    if (!off) return std::unexpected(JbofError::simple(JbofError::Kind::OffsetOverflow, x.slot));
    // Placed after the checks, so an empty read still reports a missing block or a failed drive.
    if (n == 0) return {};
    if (n % kPage == 0) {
      if (auto r = read_slot(x.drive, *off, dst.data(), n); !r) return r;
    } else {
      // Direct I/O needs whole pages, so a 5000-byte request reads 8192 bytes into an aligned
      // buffer and copies out the first 5000.
      auto buf = AlignedBuffer::try_make(static_cast<std::size_t>(round_up(n)));
      if (!buf) return std::unexpected(JbofError::simple(JbofError::Kind::ReadFailed, b));
      if (auto r = read_slot(x.drive, *off, buf->data(), buf->size()); !r) return r;
      std::memcpy(dst.data(), buf->data(), n);
    }
    // The stored CRC is compared only when the request is exactly as long as the value, since a
    // shorter or longer read would hash different bytes. A stored CRC of 0 skips the check.
    if (verify_on_read && x.crc != 0 && x.len == n) {
      const std::uint32_t actual = crc32c(0, dst.data(), n);
      if (actual != x.crc) {
        log::warn(kJbofLog, "JBOF: read checksum mismatch; returning error",
                  {{"block_id", b}, {"stored", x.crc}, {"actual", actual}});
        return std::unexpected(JbofError::simple(JbofError::Kind::ReadFailed, b));
      }
    }
    // Past what the value holds the slot may carry an earlier occupant's bytes.
    if (x.len < n) std::memset(dst.data() + x.len, 0, n - x.len);
    return {};
  };
  return zero_on_error(run(), dst);
}

// Reads any byte range of a block, calling itself once per chunk when the range crosses a
// boundary. Offsets count from the start of the block, not of a chunk.
std::expected<void, JbofError> JbofManager::read_at_value(std::uint64_t b, std::uint64_t offset,
                                                          std::span<std::uint8_t> dst) {
  const std::uint64_t n = dst.size();
  auto run = [&]() -> std::expected<void, JbofError> {
    // Rules out a zero divisor for the modulo below and a wrap in offset + n before either is
    // computed.
    if (block_size == 0 || offset > std::numeric_limits<std::uint64_t>::max() - n)
      return std::unexpected(JbofError::simple(JbofError::Kind::ExtentOverflow, offset, n));
    const std::uint64_t o4 = offset & ~(kPage - 1);
    const std::uint64_t e = n + (offset & (kPage - 1));
    // With 65536-byte chunks, offset 65000 and n = 1000 give o4 = 61440 and e = 4560, which sum to
    // 66000, so the range is split into pieces of 536 and 464 bytes.
    if (e + o4 % block_size > block_size) {
      for (std::uint64_t pos = offset, done = 0; done < n;) {
        const std::uint64_t piece = std::min(block_size - pos % block_size, n - done);
        // No stripe lock is held here; each piece takes and releases its own. If a later piece
        // fails, the outer zero_on_error also clears the pieces already read.
        if (auto r = read_at_value(b, pos, dst.subspan(done, piece)); !r) return r;
        pos += piece;
        done += piece;
      }
      return {};
    }
    const std::uint64_t c = o4 / block_size;
    const std::uint64_t q = o4 % block_size;
    std::shared_lock stripe((*stripe_locks)[placement_key(b, c) & (kStripeLocks - 1)]);
    const auto views = drive_views();
    auto found = lookup_extent(*index, *drive_hints, mode, views, b, c);
    if (!found) return std::unexpected(found.error());
    if (!*found) return std::unexpected(JbofError::simple(JbofError::Kind::BlockNotFound, b));
    const Extent x = **found;
    if (x.drive >= drive_count || (*failed)[x.drive].load())
      return std::unexpected(JbofError::simple(JbofError::Kind::DeviceFailed, x.drive));
    const Superblock& sb = superblocks[x.drive];
    if (x.slot >= sb.total_slots) return std::unexpected(JbofError::simple(JbofError::Kind::InvalidSlot, x.slot, sb.total_slots));
    if (!device_offset(x.slot, block_size, sb.data_offset, 0))
      return std::unexpected(JbofError::simple(JbofError::Kind::OffsetOverflow, x.slot));
    auto off = device_offset(x.slot, block_size, sb.data_offset, q);
    if (!off) return std::unexpected(JbofError::simple(JbofError::Kind::OffsetOverflow, x.slot));
    if (n == 0) return {};
    const std::uint64_t a = round_up(e);
    // Equal only when the offset is page-aligned and n is a multiple of the page. Otherwise,
    // offset 5000 with n = 100 reads the page at 4096 and copies from byte 904 of the buffer.
    if (a == n) {
      if (auto r = read_slot(x.drive, *off, dst.data(), n); !r) return r;
    } else {
      auto buf = AlignedBuffer::try_make(static_cast<std::size_t>(a));
      if (!buf) return std::unexpected(JbofError::simple(JbofError::Kind::ReadFailed, b));
      if (auto r = read_slot(x.drive, *off, buf->data(), a); !r) return r;
      std::memcpy(dst.data(), buf->data() + (offset & (kPage - 1)), n);
    }
    // Bytes past the value's length within the chunk are not the value's.
    const std::uint64_t p = offset - c * block_size;
    if (p + n > x.len) {
      // Bytes of dst that belong to the value: with p = 8000, x.len = 10000 and n = 4000, the
      // first 2000 stay and the last 2000 are zeroed. A range starting at or past the end keeps
      // none.
      const std::uint64_t keep = p >= x.len ? 0 : x.len - p;
      std::memset(dst.data() + keep, 0, n - keep);
    }
    return {};
  };
  return zero_on_error(run(), dst);
}

std::expected<std::vector<std::uint8_t>, JbofError> JbofManager::read_block(std::uint64_t b, std::uint64_t length) {
  // A vector's memory is not page-aligned, so reading into one directly would cost a zeroed bounce
  // buffer and a copy on top of zero-filling the vector. Aligned memory takes the drive's bytes
  // directly instead; a successful read_into_value writes every byte of it (the value, or zeros
  // past its end) and a failed one drops it, so no stale heap byte can reach the caller.
  const auto n = static_cast<std::size_t>(length);
  auto buf = AlignedBuffer::try_make_uninitialized(n);
  if (!buf) return std::unexpected(JbofError::simple(JbofError::Kind::ReadFailed, b));
  if (auto r = read_into_value(b, std::span<std::uint8_t>(buf->data(), n)); !r) return std::unexpected(r.error());
  // Building the vector allocates a second time and may throw; the handlers turn that into
  // ReadFailed so callers see one error channel.
  try {
    return std::vector<std::uint8_t>(buf->data(), buf->data() + n);
  } catch (const std::bad_alloc&) {
    return std::unexpected(JbofError::simple(JbofError::Kind::ReadFailed, b));
  } catch (const std::length_error&) {
    return std::unexpected(JbofError::simple(JbofError::Kind::ReadFailed, b));
  }
}

// Asks the in-memory index about chunk 0 first. Outside BTreeDirect mode that answer is final; in
// that mode a miss goes on to lookup_extent with the drive views, and a lookup error counts as not
// present.
bool JbofManager::contains_block(std::uint64_t b) {
  if (index->get({b, 0})) return true;
  if (mode != IndexMode::BTreeDirect) return false;
  const auto views = drive_views();
  auto found = lookup_extent(*index, *drive_hints, mode, views, b, 0);
  return found && found->has_value();
}

}  // namespace vantu::storage::jbof
