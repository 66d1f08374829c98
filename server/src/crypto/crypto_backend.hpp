// Encryption at rest as a storage backend wrapped around another one. Every value is cut into
// 64 KiB plaintext sectors, each sealed with AES-256-GCM under the block's derived key and a fresh
// random nonce, with the block id and sector index as authenticated data, and stored as
// nonce | tag | ciphertext. The inner backend only ever sees sealed bytes.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "common/src/byte_ranges.hpp"
#include "server/src/crypto/context.hpp"
#include "server/src/storage/backend.hpp"

namespace vantu::storage::crypto_backend {

inline constexpr std::uint64_t kSectorSize = 65536;
inline constexpr std::uint64_t kNonceLen = 12;
inline constexpr std::uint64_t kTagLen = 16;
inline constexpr std::uint64_t kSectorOverhead = kNonceLen + kTagLen;
inline constexpr std::uint64_t kSealedStride = kSectorSize + kSectorOverhead;

// Number of sectors of a plaintext of `n` bytes.
constexpr std::uint64_t sector_count(std::uint64_t n) { return n / kSectorSize + (n % kSectorSize != 0); }
// n + 28 per started sector; none when that does not fit in 64 bits.
std::optional<std::uint64_t> sealed_len(std::uint64_t n);
// The plaintext length whose sealed form is exactly `g` bytes, if there is one.
std::optional<std::uint64_t> plaintext_len(std::uint64_t g);

enum class CryptoError {
  KeySetup,
  Random,
  Encrypt,
  ShortSectorRead,
  Authentication,
  ReadPastEnd,
  UnknownLengthPartialWrite,  // carries the block id when rendered
  LengthOverflow,
  OutOfMemory,  // carries the byte count when rendered
};
// The error's text; `arg` is the block id or byte count the message names, where it names one.
std::string message(CryptoError e, std::uint64_t arg = 0);

class CryptoBackend final : public StorageBackend {
 public:
  CryptoBackend(std::shared_ptr<StorageBackend> inner, std::shared_ptr<const crypto::CryptoContext> ctx);

  // The plaintext length the layer has recorded for a block, if any.
  std::optional<std::uint64_t> recorded_length(std::uint64_t block_id) const;
  // Whether the layer keeps track of a block's sealed sectors because it is being written piece
  // by piece and is not yet whole.
  bool tracks_progress(std::uint64_t block_id) const;
  StorageBackend& inner() { return *inner_; }

  StorageBackend& as_any() override { return inner_->as_any(); }
  BackendStatus persist_with(std::uint64_t block_id, std::uint64_t length, PersistFill fill) override;
  BackendStatus write(std::uint64_t block_id, std::span<const std::uint8_t> data) override;
  BackendStatus write_at(std::uint64_t block_id, std::uint64_t offset, std::span<const std::uint8_t> data) override {
    return partial_write(block_id, std::nullopt, offset, data);
  }
  BackendResult<std::uint64_t> allocate(std::uint64_t block_id, std::span<const std::uint8_t> key,
                                        std::uint64_t length) override;
  BackendStatus write_at_with_hint(std::uint64_t block_id, std::uint64_t hint, std::uint64_t offset,
                                   std::span<const std::uint8_t> data) override {
    return partial_write(block_id, hint, offset, data);
  }
  bool prefers_direct_write() override { return inner_->prefers_direct_write(); }
  bool is_jbof() override { return false; }
  BackendStatus register_key(std::uint64_t block_id, std::span<const std::uint8_t> key, std::uint64_t length) override;
  std::optional<std::uint64_t> max_block_id() override { return inner_->max_block_id(); }
  std::optional<ResolvedKey> resolve_key(std::span<const std::uint8_t> key) override;
  BackendResult<std::vector<std::uint8_t>> read(std::uint64_t block_id, std::uint64_t length) override;
  BackendStatus read_into(std::uint64_t block_id, std::span<std::uint8_t> dst) override {
    return read_at(block_id, 0, dst);
  }
  BackendStatus read_at(std::uint64_t block_id, std::uint64_t offset, std::span<std::uint8_t> dst) override;
  BackendResult<bool> free(std::uint64_t block_id) override;
  bool contains(std::uint64_t block_id) override { return inner_->contains(block_id); }
  std::uint64_t block_count() override { return inner_->block_count(); }
  BackendResult<std::vector<RecoveredBlock>> recovered_blocks() override;
  BackendStatus shutdown() override { return inner_->shutdown(); }
  std::optional<StorageStatus> device_status() override { return inner_->device_status(); }
  std::optional<Capacity> capacity() override { return inner_->capacity(); }
  std::optional<std::uint64_t> block_size() override { return inner_->block_size(); }
  void flush_trims() override { inner_->flush_trims(); }
  std::vector<DurableBlock> durable_blocks(std::uint64_t) override { return {}; }

 private:
  // Which plaintext ranges of a block being written piece by piece are sealed on the media, as
  // coalesced [start, end) ranges made of whole sealed sectors: a sector is sealed with n bytes
  // when a range runs from its start over n of its bytes. Kept only while the block is being
  // written; a block whose sealed bytes are exactly [0, length) needs none.
  struct Progress {
    ByteRanges sealed;
  };
  // What the layer knows of one block: the value's plaintext length as readers see it, and while
  // it is being written, what is sealed so far. With no progress, [0, length) is sealed, and a
  // length of 0 is a block whose length is unknown.
  struct LengthEntry {
    std::uint64_t length = 0;
    std::unique_ptr<Progress> progress;
  };
  struct Shard {
    mutable std::mutex mu;
    std::unordered_map<std::uint64_t, LengthEntry> map;
  };
  static constexpr std::size_t kShards = 64;
  // Locks over (block, sector) pairs, held across the read-merge-seal-write of a sector that a
  // write covers only in part, so that writers sharing the sector take turns there while their
  // whole sectors go ahead side by side.
  static constexpr std::size_t kSectorLocks = 1024;

  Shard& shard_of(std::uint64_t block_id) const;
  void record(std::uint64_t block_id, std::uint64_t length);
  void forget(std::uint64_t block_id);
  BackendStatus partial_write(std::uint64_t block_id, std::optional<std::uint64_t> hint, std::uint64_t offset,
                              std::span<const std::uint8_t> data);
  struct SectorBuffers;
  BackendStatus merge_sector(std::uint64_t block_id, std::optional<std::uint64_t> hint, std::uint64_t sector,
                             std::uint64_t offset, std::span<const std::uint8_t> data, bool length_unknown,
                             SectorBuffers& bufs);
  BackendStatus write_sealed(std::uint64_t block_id, std::optional<std::uint64_t> hint, std::uint64_t sector,
                             std::span<const std::uint8_t> sealed);
  void mark_sealed(std::uint64_t block_id, std::uint64_t from, std::uint64_t to);
  std::mutex& sector_lock(std::uint64_t block_id, std::uint64_t sector);

  std::shared_ptr<StorageBackend> inner_;
  std::shared_ptr<const crypto::CryptoContext> ctx_;
  mutable std::array<Shard, kShards> shards_;
  std::array<std::mutex, kSectorLocks> sector_locks_;
};

// Seals `plain` (at most one sector) as sector `sector` of `block_id` into `dest`, which must be
// exactly plain.size() + 28 bytes.
BackendStatus seal_sector(const crypto::CryptoContext& ctx, std::uint64_t block_id, std::uint64_t sector,
                          std::span<const std::uint8_t> plain, std::span<std::uint8_t> dest);
// Opens a sealed sector holding `out.size()` plaintext bytes into `out` (which may alias the
// ciphertext part of `sealed`). On failure `out` holds zeros, never unauthenticated bytes.
BackendStatus open_sector(const crypto::CryptoContext& ctx, std::uint64_t block_id, std::uint64_t sector,
                          std::span<const std::uint8_t> sealed, std::span<std::uint8_t> out);

}  // namespace vantu::storage::crypto_backend

namespace vantu::storage {
using crypto_backend::CryptoBackend;
}
