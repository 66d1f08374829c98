// Bytes of a file-store shard: the 4096-byte header page, the slot array behind it and the 544-byte
// header of every slot, plus the error type every part of the file store reports.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <expected>
#include <span>
#include <string>

namespace vantu::storage::filestore {

inline constexpr std::uint32_t kMagic = 0x4B564653;  // "SFVK" on disk
inline constexpr std::uint32_t kVersion = 4;
inline constexpr std::uint64_t kHeaderSize = 4096;
inline constexpr std::uint64_t kSlotHeaderSize = 544;
inline constexpr std::uint64_t kMaxKeyLen = 512;
inline constexpr std::uint64_t kDefaultShardSize = 4ull << 30;
inline constexpr std::uint64_t kDefaultSlotSize = 4ull << 20;
inline constexpr std::uint64_t kIncompatEncrypted = 1;

// `fill` of a claimed slot whose bytes have not all arrived yet. A real fill never exceeds the
// payload, which open keeps below this value, so recovery can tell an interrupted write from a
// finished one (including a finished empty value, whose fill is 0).
inline constexpr std::uint32_t kFillPending = 0xFFFFFFFFu;
// The largest slot whose payload `fill` can describe without colliding with kFillPending.
inline constexpr std::uint64_t kMaxSlotSize = kSlotHeaderSize + (kFillPending - 1ull);
// SlotLoc keeps slot indexes in 32 bits.
inline constexpr std::uint64_t kMaxSlotCount = 1ull << 32;

// Header page offsets.
inline constexpr std::size_t kOffMagic = 0, kOffVersion = 4, kOffSlotSize = 8, kOffSlotCount = 16, kOffRoCompat = 32,
                             kOffIncompat = 40, kOffChecksum = 48, kOffKeyCheck = 52;
// Slot header offsets.
inline constexpr std::size_t kSlotUsed = 0, kSlotFill = 4, kSlotBlockId = 8, kSlotPosition = 16, kSlotKeyLen = 20,
                             kSlotKey = 32;

using KeyCheck = std::array<std::uint8_t, 16>;

inline std::uint16_t load_u16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
inline std::uint32_t load_u32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8) | (std::uint32_t(p[2]) << 16) | (std::uint32_t(p[3]) << 24);
}
inline std::uint64_t load_u64(const std::uint8_t* p) { return std::uint64_t(load_u32(p)) | (std::uint64_t(load_u32(p + 4)) << 32); }
inline void store_u16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}
// One 4-byte store (a single instruction), so a crash never leaves half of a `fill` behind.
inline void store_u32(std::uint8_t* p, std::uint32_t v) {
  std::uint8_t b[4] = {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
                       static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)};
  std::memcpy(p, b, 4);
}
inline void store_u64(std::uint8_t* p, std::uint64_t v) {
  store_u32(p, static_cast<std::uint32_t>(v));
  store_u32(p + 4, static_cast<std::uint32_t>(v >> 32));
}

// Every failure the file store itself detects. Build one with the named constructors; `message()`
// is the text that crosses the storage interface.
struct FileStoreError {
  enum class Kind {
    Io,
    FileTooSmall,
    BadMagic,
    BadVersion,
    BadHeaderChecksum,
    UnsupportedFeatures,
    MixedLayout,
    EncryptedShard,
    PlainShard,
    WrongKey,
    CorruptSlot,
    BlockSizeMismatch,
    NoSpace,
    BlockNotFound,
    CorruptChain,
    InvalidSlotSize,
  };

  Kind kind = Kind::Io;
  std::string path;
  std::string source;  // Io: the operating-system error text (or the reason)
  int os_error = 0;    // Io: errno, 0 when the reason is not an OS error
  std::string reason;  // UnsupportedFeatures, CorruptChain
  std::uint64_t actual = 0, needed = 0;                  // FileTooSmall
  std::uint32_t magic = 0;                               // BadMagic
  std::uint32_t file_version = 0, expected_version = 0;  // BadVersion
  std::uint32_t stored = 0, computed = 0;                // BadHeaderChecksum
  std::uint64_t slot = 0;                                // CorruptSlot
  std::uint8_t value = 0;                                // CorruptSlot
  std::uint64_t file_block_size = 0, wanted = 0;         // BlockSizeMismatch
  std::uint64_t files = 0;                               // NoSpace (with `needed`)
  std::uint64_t block_id = 0;                            // BlockNotFound, CorruptChain
  std::uint64_t slot_size = 0;                           // InvalidSlotSize

  static FileStoreError io(std::string path, int errnum);
  static FileStoreError io_reason(std::string path, std::string reason);
  static FileStoreError file_too_small(std::string path, std::uint64_t actual, std::uint64_t needed);
  static FileStoreError bad_magic(std::string path, std::uint32_t magic);
  static FileStoreError bad_version(std::string path, std::uint32_t file, std::uint32_t expected);
  static FileStoreError bad_header_checksum(std::string path, std::uint32_t stored, std::uint32_t computed);
  static FileStoreError unsupported_features(std::string path, std::uint64_t incompat, std::uint64_t ro_compat);
  static FileStoreError mixed_layout(std::string path);
  static FileStoreError encrypted_shard(std::string path);
  static FileStoreError plain_shard(std::string path);
  static FileStoreError wrong_key(std::string path);
  static FileStoreError corrupt_slot(std::string path, std::uint64_t slot, std::uint8_t value);
  static FileStoreError block_size_mismatch(std::string path, std::uint64_t file_block_size, std::uint64_t wanted);
  static FileStoreError no_space(std::uint64_t files, std::uint64_t needed);
  static FileStoreError block_not_found(std::uint64_t block_id);
  static FileStoreError corrupt_chain(std::uint64_t block_id, std::string reason);
  static FileStoreError invalid_slot_size(std::uint64_t slot_size);

  std::string message() const;
};

// CRC-32C of the first 4096 bytes with the checksum field taken as zero.
std::uint32_t header_page_checksum(std::span<const std::uint8_t> page);

// Writes a fresh version-4 header into the first 4096 bytes of `page` (checksum included).
void write_header_page(std::span<std::uint8_t> page, std::uint64_t slot_size, std::uint64_t slot_count,
                       bool encrypted, const KeyCheck& key_check);

// What validation made of an existing header.
struct HeaderInfo {
  bool older = false;           // an older layout, to be reset
  std::uint32_t version = 0;    // the version read
  std::uint64_t slot_count = 0; // valid current-layout header only
};

// Validates the header page of an existing shard against the configured slot size, encryption flag
// and key-check value. Never writes.
std::expected<HeaderInfo, FileStoreError> validate_header(const std::string& path, std::span<const std::uint8_t> page,
                                                         std::uint64_t slot_size, bool encrypted,
                                                         const KeyCheck& key_check);

}  // namespace vantu::storage::filestore
