// The on-drive layout and its 4 KiB superblock (primary at offset 0, mirror in the last whole
// 4 KiB block), plus the two generation-numbered copies of the allocation bitmap.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "server/src/storage/jbof/device.hpp"
#include "server/src/storage/jbof/errors.hpp"

namespace vantu::storage::jbof {

inline constexpr std::uint32_t kSuperblockMagic = 0x5A525132;
inline constexpr std::uint8_t kLayoutVersion = 3;
inline constexpr std::size_t kSuperblockSize = 4096;
inline constexpr std::uint64_t KEY_SLOT_BYTES = 4096;
inline constexpr std::size_t kRegistryOffset = 0x100;
inline constexpr std::size_t kRegistryBytes = 2056;
inline constexpr std::size_t kKeyCheckBytes = 16;
inline constexpr std::uint64_t kIncompatEncrypted = 1;
inline constexpr std::uint64_t kIncompatCreationPending = 2;
inline constexpr std::uint8_t kFlagCleanShutdown = 1;

struct Superblock {
  std::uint32_t magic = kSuperblockMagic;
  std::uint8_t version = kLayoutVersion;
  std::uint8_t flags = 6;
  std::uint8_t mode = 1;
  std::uint8_t extent_layout = 1;
  std::uint64_t block_size = 0;
  std::uint64_t total_slots = 0;
  std::uint64_t journal_offset = 0;
  std::uint64_t journal_size = 0;
  std::uint64_t btree_offset = 0;
  std::uint64_t btree_size = 0;
  std::uint64_t data_offset = 0;
  std::uint64_t bitmap_offset = 0;
  std::uint64_t bitmap_bytes = 0;
  std::array<std::uint32_t, 3> reserved_050{};
  std::uint32_t device_id = 0;
  std::uint32_t num_devices = 0;
  std::uint64_t created = 0;
  std::uint64_t reserved_070 = 0;
  std::uint32_t checksum = 0;
  std::array<std::uint8_t, 16> set_id{};
  std::uint64_t compat_features = 0;
  std::uint64_t ro_compat_features = 0;
  std::uint64_t incompat_features = 0;
  std::array<std::uint8_t, kKeyCheckBytes> key_check{};
  std::array<std::uint8_t, 76> reserved_0b4{};
  std::array<std::uint8_t, kRegistryBytes> registry{};
  std::array<std::uint8_t, 1768> reserved_908{};
  std::uint64_t key_region_offset = 0;
  std::uint64_t key_region_size = 0;

  // A fresh layout for a drive of `device_size` bytes. `block_size` must not be zero.
  static Superblock make(std::uint64_t block_size, std::uint64_t device_size, std::uint32_t device_id,
                         std::uint32_t device_count);
  // CRC-32C of the encoded form without the checksum field.
  static std::uint32_t compute_checksum(const Superblock& sb);
  static std::expected<Superblock, OsError> decode(const std::uint8_t* buf, std::size_t len);
  static bool looks_current(const std::uint8_t* block);

  // Encodes every field as held (checksum included, as stored in `checksum`).
  std::array<std::uint8_t, kSuperblockSize> encode() const;
  // Recomputes `checksum` from the other fields.
  void seal() { checksum = compute_checksum(*this); }

  bool clean_shutdown() const { return flags & kFlagCleanShutdown; }
  bool encrypted() const { return incompat_features & kIncompatEncrypted; }
  std::uint64_t bitmap_copy_offset(std::uint64_t generation) const {
    return generation % 2 == 0 ? bitmap_offset : bitmap_offset + (btree_offset - bitmap_offset) / 2;
  }
  std::uint64_t key_tree_offset() const { return btree_offset + btree_size; }
};

// Offset of the mirror copy: the last whole 4 KiB block.
inline std::uint64_t mirror_offset(std::uint64_t device_size) {
  return device_size < kSuperblockSize ? 0 : (device_size - kSuperblockSize) / kAlign * kAlign;
}

// Journal size for a drive of `device_size` bytes (1 % of the drive, 64 KiB .. 16 MiB).
std::uint64_t journal_size_for(std::uint64_t device_size);

// A refusal text when the block was written by a newer release, else nothing.
std::optional<std::string> check_compat(const std::uint8_t* block);

// Seals a copy of `sb` and writes it at offset 0 and then at the mirror offset.
std::expected<void, DeviceError> write_superblock(const DriveHandle& drive, Superblock sb);

// The lock-guarded generation of the bitmap copy last written.
struct BitmapGeneration {
  std::mutex mu;
  std::uint64_t generation = 0;
};

std::uint32_t bitmap_copy_checksum(std::uint64_t generation, const std::uint8_t* payload, std::size_t len);
// Writes generation `g` (header page, then payload padded to 4 KiB) to copy g mod 2.
std::expected<void, DeviceError> write_bitmap_copy(const DriveHandle& drive, const Superblock& sb,
                                                   std::uint64_t generation, std::span<const std::uint8_t> payload);
// Writes the next generation under the cell's lock; the cell advances only on success.
std::expected<void, DeviceError> persist_bitmap(const DriveHandle& drive, const Superblock& sb, BitmapGeneration& cell,
                                                std::span<const std::uint8_t> payload);

}  // namespace vantu::storage::jbof
