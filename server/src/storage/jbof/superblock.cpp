#include "server/src/storage/jbof/superblock.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "common/src/crc32c.hpp"
#include "server/src/storage/jbof/le.hpp"

namespace vantu::storage::jbof {

namespace {
constexpr std::uint64_t kMiB = 1024 * 1024;
std::uint64_t sat_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }
std::uint64_t ceil_div(std::uint64_t a, std::uint64_t b) { return a / b + (a % b != 0); }
std::uint64_t round_up(std::uint64_t a, std::uint64_t m) { return ceil_div(a, m) * m; }

std::uint64_t now_secs() {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

std::uint32_t checksum_of(const std::uint8_t* b) {
  std::uint32_t c = crc32c(0, b, 0x78);
  return crc32c(c, b + 0x7C, kSuperblockSize - 0x7C);
}
}  // namespace

std::uint64_t journal_size_for(std::uint64_t s) {
  std::uint64_t j = std::max<std::uint64_t>(s / 100, 65536);
  j = std::min<std::uint64_t>(j, 16 * kMiB);
  return round_up(j, kAlign);
}

Superblock Superblock::make(std::uint64_t b, std::uint64_t s, std::uint32_t device_id, std::uint32_t device_count) {
  if (b == 0) std::abort();  // callers validate the configured block size
  Superblock sb;
  const std::uint64_t j = journal_size_for(s);
  const std::uint64_t f = sat_sub(s, 4096 + j) / b;
  const std::uint64_t leaves = ceil_div(f, 46);
  std::uint64_t internal = 0;
  for (std::uint64_t g = leaves; g > 1;) {
    g = ceil_div(g, 126);
    internal += g;
  }
  const std::uint64_t r = std::max<std::uint64_t>(4096 * (leaves + internal + 1), 65536);
  const std::uint64_t p = ceil_div(ceil_div(f, 64), 512);
  const std::uint64_t m = 4096 + j + 2 * 4096 * (p + 1) + 2 * r;
  const std::uint64_t u = mirror_offset(s);
  // One below u32::MAX: the free list reserves u32::MAX as its end marker.
  std::uint64_t c = std::min<std::uint64_t>({sat_sub(u, m) / (b + 4096), p * 32768, 0xFFFFFFFEull});

  sb.block_size = b;
  sb.total_slots = c;
  sb.journal_offset = 4096;
  sb.journal_size = j;
  sb.bitmap_offset = 4096 + j;
  sb.btree_offset = 4096 + j + 2 * 4096 * (p + 1);
  sb.btree_size = r;
  sb.key_region_offset = m;
  sb.key_region_size = KEY_SLOT_BYTES * c;
  sb.data_offset = m + KEY_SLOT_BYTES * c;
  sb.bitmap_bytes = 8 * ceil_div(c, 64);
  sb.device_id = device_id;
  sb.num_devices = device_count;
  sb.created = now_secs();
  sb.seal();
  return sb;
}

std::array<std::uint8_t, kSuperblockSize> Superblock::encode() const {
  std::array<std::uint8_t, kSuperblockSize> out{};
  std::uint8_t* p = out.data();
  le::put32(p + 0x000, magic);
  p[0x004] = version;
  p[0x005] = flags;
  p[0x006] = mode;
  p[0x007] = extent_layout;
  le::put64(p + 0x008, block_size);
  le::put64(p + 0x010, total_slots);
  le::put64(p + 0x018, journal_offset);
  le::put64(p + 0x020, journal_size);
  le::put64(p + 0x028, btree_offset);
  le::put64(p + 0x030, btree_size);
  le::put64(p + 0x038, data_offset);
  le::put64(p + 0x040, bitmap_offset);
  le::put64(p + 0x048, bitmap_bytes);
  for (int i = 0; i < 3; ++i) le::put32(p + 0x050 + 4 * i, reserved_050[i]);
  le::put32(p + 0x05C, device_id);
  le::put32(p + 0x060, num_devices);
  le::put32(p + 0x064, 0);
  le::put64(p + 0x068, created);
  le::put64(p + 0x070, reserved_070);
  le::put32(p + 0x078, checksum);
  std::memcpy(p + 0x07C, set_id.data(), 16);
  le::put64(p + 0x08C, compat_features);
  le::put64(p + 0x094, ro_compat_features);
  le::put64(p + 0x09C, incompat_features);
  std::memcpy(p + 0x0A4, key_check.data(), kKeyCheckBytes);
  std::memcpy(p + 0x0B4, reserved_0b4.data(), reserved_0b4.size());
  std::memcpy(p + kRegistryOffset, registry.data(), kRegistryBytes);
  std::memcpy(p + 0x908, reserved_908.data(), reserved_908.size());
  le::put64(p + 0xFF0, key_region_offset);
  le::put64(p + 0xFF8, key_region_size);
  return out;
}

std::uint32_t Superblock::compute_checksum(const Superblock& sb) { return checksum_of(sb.encode().data()); }

std::expected<Superblock, OsError> Superblock::decode(const std::uint8_t* p, std::size_t len) {
  auto bad = [](std::string t) { return std::unexpected(OsError::make(IoKind::InvalidData, std::move(t))); };
  if (len < kSuperblockSize) return bad("buffer too small");
  Superblock sb;
  sb.magic = le::get32(p);
  if (sb.magic != kSuperblockMagic) return bad(fmt::format("invalid magic: 0x{:08X}", sb.magic));
  sb.version = p[0x004];
  if (sb.version != kLayoutVersion)
    return bad(fmt::format("unsupported superblock version: {} (this build uses {}); reset the drive", sb.version,
                           kLayoutVersion));
  const std::uint32_t stored = le::get32(p + 0x078);
  const std::uint32_t computed = checksum_of(p);
  if (stored != computed) return bad(fmt::format("checksum mismatch: stored={}, computed={}", stored, computed));
  sb.flags = p[0x005];
  sb.mode = p[0x006];
  sb.extent_layout = p[0x007];
  sb.block_size = le::get64(p + 0x008);
  sb.total_slots = le::get64(p + 0x010);
  sb.journal_offset = le::get64(p + 0x018);
  sb.journal_size = le::get64(p + 0x020);
  sb.btree_offset = le::get64(p + 0x028);
  sb.btree_size = le::get64(p + 0x030);
  sb.data_offset = le::get64(p + 0x038);
  sb.bitmap_offset = le::get64(p + 0x040);
  sb.bitmap_bytes = le::get64(p + 0x048);
  for (int i = 0; i < 3; ++i) sb.reserved_050[i] = le::get32(p + 0x050 + 4 * i);
  sb.device_id = le::get32(p + 0x05C);
  sb.num_devices = le::get32(p + 0x060);
  sb.created = le::get64(p + 0x068);
  sb.reserved_070 = le::get64(p + 0x070);
  sb.checksum = stored;
  std::memcpy(sb.set_id.data(), p + 0x07C, 16);
  sb.compat_features = le::get64(p + 0x08C);
  sb.ro_compat_features = le::get64(p + 0x094);
  sb.incompat_features = le::get64(p + 0x09C);
  std::memcpy(sb.key_check.data(), p + 0x0A4, kKeyCheckBytes);
  std::memcpy(sb.reserved_0b4.data(), p + 0x0B4, sb.reserved_0b4.size());
  std::memcpy(sb.registry.data(), p + kRegistryOffset, kRegistryBytes);
  std::memcpy(sb.reserved_908.data(), p + 0x908, sb.reserved_908.size());
  sb.key_region_offset = le::get64(p + 0xFF0);
  sb.key_region_size = le::get64(p + 0xFF8);
  return sb;
}

std::optional<std::string> check_compat(const std::uint8_t* block) {
  if (le::get32(block) != kSuperblockMagic) return std::nullopt;
  if (block[4] >= 4) return fmt::format("layout version {}", block[4]);
  auto sb = Superblock::decode(block, kSuperblockSize);
  if (!sb) return std::nullopt;
  if (std::uint64_t unknown = sb->incompat_features & ~(kIncompatEncrypted | kIncompatCreationPending))
    return fmt::format("unknown incompatible features {:#x}", unknown);
  if (sb->ro_compat_features) return fmt::format("unknown read-only-compatible features {:#x}", sb->ro_compat_features);
  if (sb->mode != 1) return fmt::format("unsupported mode {}", sb->mode);
  if (sb->extent_layout != 1) return fmt::format("unsupported extent layout {}", sb->extent_layout);
  return std::nullopt;
}

bool Superblock::looks_current(const std::uint8_t* block) {
  if (le::get32(block) == kSuperblockMagic && block[4] >= kLayoutVersion) return true;
  std::array<std::uint8_t, kSuperblockSize> copy;
  std::memcpy(copy.data(), block, kSuperblockSize);
  le::put32(copy.data(), kSuperblockMagic);
  copy[4] = kLayoutVersion;
  return decode(copy.data(), copy.size()).has_value();
}

std::expected<void, DeviceError> write_superblock(const DriveHandle& drive, Superblock sb) {
  sb.seal();
  AlignedBuffer buf(kSuperblockSize);
  auto bytes = sb.encode();
  std::memcpy(buf.data(), bytes.data(), kSuperblockSize);
  if (auto r = write_aligned(drive, 0, buf.data(), kSuperblockSize); !r) return std::unexpected(r.error());
  if (auto r = write_aligned(drive, mirror_offset(drive.size_bytes), buf.data(), kSuperblockSize); !r)
    return std::unexpected(r.error());
  return {};
}

std::uint32_t bitmap_copy_checksum(std::uint64_t generation, const std::uint8_t* payload, std::size_t len) {
  std::array<std::uint8_t, 4096> header{};
  le::put64(header.data(), generation);
  std::uint32_t c = crc32c(0, header.data(), header.size());
  return crc32c(c, payload, len);
}

std::expected<void, DeviceError> write_bitmap_copy(const DriveHandle& drive, const Superblock& sb,
                                                   std::uint64_t generation, std::span<const std::uint8_t> payload) {
  const std::uint64_t at = sb.bitmap_copy_offset(generation);
  AlignedBuffer header(4096);
  le::put64(header.data(), generation);
  le::put32(header.data() + 8, bitmap_copy_checksum(generation, payload.data(), payload.size()));
  if (auto r = write_aligned(drive, at, header.data(), 4096); !r) return std::unexpected(r.error());
  const std::size_t padded = static_cast<std::size_t>(round_up(payload.size(), 4096));
  if (padded == 0) return {};
  AlignedBuffer body(padded);
  std::memcpy(body.data(), payload.data(), payload.size());
  if (auto r = write_aligned(drive, at + 4096, body.data(), padded); !r) return std::unexpected(r.error());
  return {};
}

std::expected<void, DeviceError> persist_bitmap(const DriveHandle& drive, const Superblock& sb, BitmapGeneration& cell,
                                                std::span<const std::uint8_t> payload) {
  std::lock_guard lk(cell.mu);
  const std::uint64_t g = cell.generation + 1;
  if (auto r = write_bitmap_copy(drive, sb, g, payload); !r) return r;
  cell.generation = g;
  return {};
}

}  // namespace vantu::storage::jbof
