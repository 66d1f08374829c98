#include "server/src/storage/jbof/format.hpp"

#include <algorithm>
#include <vector>

#include "server/src/storage/jbof/btree.hpp"
#include "server/src/storage/jbof/journal.hpp"

namespace vantu::storage::jbof {

namespace {
constexpr std::uint64_t kZeroPiece = 4ull << 20;

// Zeroes [from, to) in pieces of at most 4 MiB, each rounded up to 4 KiB.
std::expected<void, DeviceError> zero_range(const DriveHandle& d, const AlignedBuffer& zeros, std::uint64_t from,
                                            std::uint64_t to) {
  for (std::uint64_t off = from; off < to;) {
    const std::uint64_t n = std::min(kZeroPiece, to - off);
    const std::uint64_t len = (n + kAlign - 1) / kAlign * kAlign;
    if (auto r = write_aligned(d, off, zeros.data(), static_cast<std::size_t>(len)); !r) return std::unexpected(r.error());
    off += n;
  }
  return {};
}
}  // namespace

std::expected<void, JbofError> format_drive(const DriveHandle& drive, std::uint64_t block_size, std::uint32_t device_id,
                                            std::uint32_t device_count, const SetId& set_id,
                                            const std::optional<KeyCheck>& key_check, bool secure) {
  const std::uint64_t s = drive.size_bytes;
  // Lets the drive drop its mappings; a size that is not a multiple of 4 KiB simply skips it.
  (void)discard(s, drive.raw_fd(), 0, s);

  Superblock sb = Superblock::make(block_size, s, device_id, device_count);
  sb.set_id = set_id;
  if (key_check) {
    sb.incompat_features |= kIncompatEncrypted;
    sb.key_check = *key_check;
  } else {
    sb.incompat_features &= ~kIncompatEncrypted;
    sb.key_check.fill(0);
  }
  sb.seal();

  AlignedBuffer zeros(kZeroPiece);
  if (auto r = zero_range(drive, zeros, sb.journal_offset, std::min(s, sb.data_offset)); !r)
    return std::unexpected(JbofError::from_device(r.error()));
  // A secure reset promises that no stored byte survives: a zero-fill that failed is a failed reset.
  if (secure)
    if (auto r = zero_range(drive, zeros, sb.data_offset, std::min(s, sb.data_offset + sb.total_slots * sb.block_size)); !r)
      return std::unexpected(JbofError::from_device(r.error()));

  if (auto r = write_superblock(drive, sb); !r) return std::unexpected(JbofError::from_device(r.error()));

  auto jfd = open_buffered(drive.path);
  if (!jfd) return std::unexpected(JbofError::from_io(jfd.error()));
  if (auto j = Journal::create(std::move(*jfd), sb.journal_offset, sb.journal_size); !j)
    return std::unexpected(JbofError::from_io(j.error()));

  for (std::uint64_t off : {sb.btree_offset, sb.btree_offset + sb.btree_size}) {
    auto tfd = open_buffered(drive.path);
    if (!tfd) return std::unexpected(JbofError::from_io(tfd.error()));
    if (auto t = BTree::create(std::move(*tfd), off, sb.btree_size); !t)
      return std::unexpected(JbofError::from_btree(t.error()));
  }

  std::vector<std::uint8_t> bits(static_cast<std::size_t>(sb.bitmap_bytes), 0);
  for (std::uint64_t g : {0ull, 1ull})
    if (auto r = write_bitmap_copy(drive, sb, g, bits); !r) return std::unexpected(JbofError::from_device(r.error()));
  // Direct writes may still sit in the drive's volatile cache; a reported format must survive power loss.
  if (auto r = fdatasync_retry(drive.raw_fd()); !r) return std::unexpected(JbofError::from_io(r.error()));
  return {};
}

}  // namespace vantu::storage::jbof
