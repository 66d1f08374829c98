/*
 * Builds and checks the 4096-byte header page of a shard, and turns file store failures into typed
 * errors with fixed texts. write_header_page fills a page in memory and seals it with
 * header_page_checksum; validate_header recomputes that checksum and compares the page with the
 * configuration, stopping at the first thing that does not fit. The order of its checks decides
 * which error a caller sees. The named constructors fill the fields their kind needs, and
 * message() later reads those same fields, so the two must change together.
 */
#include "server/src/storage/file_store_format.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "common/src/crc32c.hpp"
#include "common/src/error.hpp"

namespace vantu::storage::filestore {

namespace {
// Shared start of the named constructors: sets kind and path and leaves the other fields at their
// defaults. Errors about a block or the whole set pass no path, and their texts do not print one.
FileStoreError make(FileStoreError::Kind kind, std::string path = {}) {
  FileStoreError e;
  e.kind = kind;
  e.path = std::move(path);
  return e;
}
}  // namespace

// Keeps errno in os_error for code that branches on it, while message() prints just the text
// stored in source.
FileStoreError FileStoreError::io(std::string path, int errnum) {
  auto e = make(Kind::Io, std::move(path));
  e.os_error = errnum;
  e.source = os_error_text(errnum);
  return e;
}
// os_error stays 0 here, which is how a caller tells this apart from a failed system call.
FileStoreError FileStoreError::io_reason(std::string path, std::string reason) {
  auto e = make(Kind::Io, std::move(path));
  e.source = std::move(reason);
  return e;
}
FileStoreError FileStoreError::file_too_small(std::string path, std::uint64_t actual, std::uint64_t needed) {
  auto e = make(Kind::FileTooSmall, std::move(path));
  e.actual = actual;
  e.needed = needed;
  return e;
}
FileStoreError FileStoreError::bad_magic(std::string path, std::uint32_t magic) {
  auto e = make(Kind::BadMagic, std::move(path));
  e.magic = magic;
  return e;
}
FileStoreError FileStoreError::bad_version(std::string path, std::uint32_t file, std::uint32_t expected) {
  auto e = make(Kind::BadVersion, std::move(path));
  e.file_version = file;
  e.expected_version = expected;
  return e;
}
FileStoreError FileStoreError::bad_header_checksum(std::string path, std::uint32_t stored, std::uint32_t computed) {
  auto e = make(Kind::BadHeaderChecksum, std::move(path));
  e.stored = stored;
  e.computed = computed;
  return e;
}
// Masks out the encryption bit, which this code understands, so the text names just the unknown
// ones: incompat 3 is reported as 0x2. Any ro_compat bit is unknown and is shown as read.
FileStoreError FileStoreError::unsupported_features(std::string path, std::uint64_t incompat, std::uint64_t ro_compat) {
  auto e = make(Kind::UnsupportedFeatures, std::move(path));
  e.reason = fmt::format("unknown incompat {:#x}, unknown ro_compat {:#x}", incompat & ~kIncompatEncrypted, ro_compat);
  return e;
}
// validate_header looks at one shard at a time and does not return this error; it describes a
// conflict between shards.
FileStoreError FileStoreError::mixed_layout(std::string path) { return make(Kind::MixedLayout, std::move(path)); }
FileStoreError FileStoreError::encrypted_shard(std::string path) { return make(Kind::EncryptedShard, std::move(path)); }
FileStoreError FileStoreError::plain_shard(std::string path) { return make(Kind::PlainShard, std::move(path)); }
FileStoreError FileStoreError::wrong_key(std::string path) { return make(Kind::WrongKey, std::move(path)); }
FileStoreError FileStoreError::corrupt_slot(std::string path, std::uint64_t slot, std::uint8_t value) {
  auto e = make(Kind::CorruptSlot, std::move(path));
  e.slot = slot;
  e.value = value;
  return e;
}
// validate_header passes slot sizes here: the one stored in the page and the configured one.
FileStoreError FileStoreError::block_size_mismatch(std::string path, std::uint64_t file_block_size,
                                                   std::uint64_t wanted) {
  auto e = make(Kind::BlockSizeMismatch, std::move(path));
  e.file_block_size = file_block_size;
  e.wanted = wanted;
  return e;
}
// `needed` counts slots here, while file_too_small puts bytes in the same field.
FileStoreError FileStoreError::no_space(std::uint64_t files, std::uint64_t needed) {
  auto e = make(Kind::NoSpace);
  e.files = files;
  e.needed = needed;
  return e;
}
FileStoreError FileStoreError::block_not_found(std::uint64_t block_id) {
  auto e = make(Kind::BlockNotFound);
  e.block_id = block_id;
  return e;
}
FileStoreError FileStoreError::corrupt_chain(std::uint64_t block_id, std::string reason) {
  auto e = make(Kind::CorruptChain);
  e.block_id = block_id;
  e.reason = std::move(reason);
  return e;
}
FileStoreError FileStoreError::invalid_slot_size(std::uint64_t slot_size) {
  auto e = make(Kind::InvalidSlotSize);
  e.slot_size = slot_size;
  return e;
}

// Each case may read just the fields its constructor set; another field would print as its
// default. The switch has no default label, so a kind without a case ends at the return below it.
std::string FileStoreError::message() const {
  switch (kind) {
    case Kind::Io:
      return fmt::format("I/O error on {}: {}", path, source);
    case Kind::FileTooSmall:
      return fmt::format("file too small: {} is {} bytes, need \u2265 {}", path, actual, needed);
    case Kind::BadMagic:
      return fmt::format("invalid header on {}: magic 0x{:08X}", path, magic);
    case Kind::BadVersion:
      return fmt::format("incompatible filestore version on {}: file is {}, this build expects {}", path,
                         file_version, expected_version);
    case Kind::BadHeaderChecksum:
      return fmt::format("corrupt header on {}: checksum 0x{:08X}, computed 0x{:08X}", path, stored, computed);
    case Kind::UnsupportedFeatures:
      return fmt::format(
          "{} uses FileStore features this build does not support ({}); the shard was left untouched, open it with "
          "a newer Vantu",
          path, reason);
    case Kind::MixedLayout:
      return fmt::format(
          "{} holds data in the current layout while another shard is from an older release; refusing to reset the "
          "set",
          path);
    case Kind::EncryptedShard:
      return fmt::format(
          "{} was written with encryption at rest, but crypto.enabled is false; enable it with the key the store was "
          "written under, or delete the storage files to start empty. Leaving them untouched",
          path);
    case Kind::PlainShard:
      return fmt::format(
          "crypto.enabled is true, but {} was written without encryption at rest; set crypto.enabled to false, or "
          "delete the storage files to start empty. Leaving them untouched",
          path);
    case Kind::WrongKey:
      return fmt::format("crypto.master_key_hex is not the key {} was written under; leaving it untouched", path);
    // fmt prints an unsigned char as a number, so a flag byte of 2 appears as 2 and not as a
    // control character.
    case Kind::CorruptSlot:
      return fmt::format("corrupt slot {} on {}: used flag is {}, expected 0 or 1", slot, path, value);
    case Kind::BlockSizeMismatch:
      return fmt::format("block size mismatch on {}: file is {}, config wants {}", path, file_block_size, wanted);
    case Kind::NoSpace:
      return fmt::format("no free slots across {} file(s); needed {}", files, needed);
    case Kind::BlockNotFound:
      return fmt::format("block not found: {:#x}", block_id);
    case Kind::CorruptChain:
      return fmt::format("corrupt chain for block {:#x}: {}", block_id, reason);
    // Both limits come from the format constants: sizes above 544 and up to 4294967838 bytes (544
    // + 0xFFFFFFFE) are accepted.
    case Kind::InvalidSlotSize:
      return fmt::format(
          "invalid FileStore slot size {}: storage.block_size must be above the {}-byte slot header and at most {} "
          "bytes",
          slot_size, kSlotHeaderSize, kMaxSlotSize);
  }
  return "unknown FileStore error";
}

// Needs a page of at least 4096 bytes. Since the stored checksum is left out of the sum, the
// result is the same before and after sealing.
std::uint32_t header_page_checksum(std::span<const std::uint8_t> page) {
  // The checksum field counts as zero: CRC the bytes around it and four zero bytes in its place.
  static constexpr std::uint8_t zeros[4] = {};
  // Each call continues from the previous CRC, so the pieces of 48, 4 and 4044 bytes give the same
  // value as one pass over 4096.
  std::uint32_t crc = crc32c(0, page.data(), kOffChecksum);
  crc = crc32c(crc, zeros, sizeof zeros);
  return crc32c(crc, page.data() + kOffChecksum + 4, kHeaderSize - kOffChecksum - 4);
}

// The page may hold old bytes beforehand: each of its 4096 bytes is overwritten. Nothing reaches a
// file here, and slot_size and slot_count are stored without being checked.
void write_header_page(std::span<std::uint8_t> page, std::uint64_t slot_size, std::uint64_t slot_count,
                       bool encrypted, const KeyCheck& key_check) {
  std::uint8_t* p = page.data();
  // Bytes 0 to 23 are covered by the four stores below. The rest is cleared first, so reserved
  // bytes, both feature words and, for a plain shard, the key check are zero.
  std::memset(p + 24, 0, kHeaderSize - 24);
  store_u32(p + kOffMagic, kMagic);
  store_u32(p + kOffVersion, kVersion);
  store_u64(p + kOffSlotSize, slot_size);
  store_u64(p + kOffSlotCount, slot_count);
  if (encrypted) {
    store_u64(p + kOffIncompat, kIncompatEncrypted);
    std::memcpy(p + kOffKeyCheck, key_check.data(), key_check.size());
  }
  // Must stay last, because the checksum covers the fields stored above.
  store_u32(p + kOffChecksum, header_page_checksum(page));
}

// Success has two forms: a current header with its slot count, or `older` set with slot_count 0.
// Callers must look at `older` before using the count. An older header is returned before its slot
// size or encryption is compared.
std::expected<HeaderInfo, FileStoreError> validate_header(const std::string& path, std::span<const std::uint8_t> page,
                                                         std::uint64_t slot_size, bool encrypted,
                                                         const KeyCheck& key_check) {
  const std::uint8_t* p = page.data();
  const std::uint32_t magic = load_u32(p + kOffMagic);
  if (magic != kMagic) return std::unexpected(FileStoreError::bad_magic(path, magic));
  const std::uint32_t version = load_u32(p + kOffVersion);
  const std::uint32_t stored = load_u32(p + kOffChecksum);
  const std::uint32_t computed = header_page_checksum(page);
  // A newer version is refused before the checksum is compared, so it is reported as a version
  // problem even when the checksum does not match too.
  if (version > kVersion) return std::unexpected(FileStoreError::bad_version(path, version, kVersion));
  if (version < kVersion) {
    // An older page is accepted just when its checksum field is zero. Any other value is refused
    // without comparing it to `computed`, so a sealed page whose version fell from 4 to 3 is not
    // mistaken for one to reset.
    if (stored == 0) return HeaderInfo{.older = true, .version = version, .slot_count = 0};
    return std::unexpected(FileStoreError::bad_header_checksum(path, stored, computed));
  }
  // From here on the fields can be read as the writer sealed them; damage shows up as a checksum
  // error, not as a misleading key or size mismatch.
  if (stored != computed) return std::unexpected(FileStoreError::bad_header_checksum(path, stored, computed));
  const std::uint64_t incompat = load_u64(p + kOffIncompat);
  const std::uint64_t ro_compat = load_u64(p + kOffRoCompat);
  // One unknown bit in either word is enough to refuse, and this comes before the key check, whose
  // meaning depends on those features.
  if ((incompat & ~kIncompatEncrypted) != 0 || ro_compat != 0)
    return std::unexpected(FileStoreError::unsupported_features(path, incompat, ro_compat));
  // The shard and the configuration must agree. Encrypted data without crypto, encrypted data
  // under another key and plain data with crypto each get their own error. The key check is
  // compared just when both sides are encrypted, since a plain page holds zeros there.
  const bool shard_encrypted = (incompat & kIncompatEncrypted) != 0;
  if (shard_encrypted && !encrypted) return std::unexpected(FileStoreError::encrypted_shard(path));
  if (shard_encrypted && !std::equal(key_check.begin(), key_check.end(), p + kOffKeyCheck))
    return std::unexpected(FileStoreError::wrong_key(path));
  if (!shard_encrypted && encrypted) return std::unexpected(FileStoreError::plain_shard(path));
  const std::uint64_t file_slot_size = load_u64(p + kOffSlotSize);
  // Has to match exactly: the slots follow one another in the file, so another size would put slot
  // boundaries in the wrong places.
  if (file_slot_size != slot_size)
    return std::unexpected(FileStoreError::block_size_mismatch(path, file_slot_size, slot_size));
  return HeaderInfo{.older = false, .version = version, .slot_count = load_u64(p + kOffSlotCount)};
}

}  // namespace vantu::storage::filestore
