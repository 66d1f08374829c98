// The memory-only backend: values live in process memory under a byte budget and are gone when the
// server stops.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "server/src/storage/backend.hpp"

namespace vantu::storage::memstore {

struct NoSpace {
  std::uint64_t need = 0;
  std::uint64_t available = 0;
};
struct BlockNotFound {
  std::uint64_t block_id = 0;
};

class MemStoreError {
 public:
  MemStoreError(NoSpace e) : v_(e) {}
  MemStoreError(BlockNotFound e) : v_(e) {}
  const std::variant<NoSpace, BlockNotFound>& value() const { return v_; }
  // "no space: need {} bytes, have {} available" / "block not found: {}".
  std::string message() const;

 private:
  std::variant<NoSpace, BlockNotFound> v_;
};

// Errors cross the backend interface as text, which callers never parse; a put this store
// refused for lack of room also leaves a note on the calling thread (an encryption wrapper calls
// the store on its caller's thread), so that the block manager can answer NoSpace rather than a
// storage failure. Taking the note clears it.
bool take_no_space_note();
void clear_no_space_note();

class MemStore final : public StorageBackend {
 public:
  // `block_size` only sizes the map: the budget divided by it is the expected number of values
  // (1024 when it is 0).
  MemStore(std::uint64_t max_bytes, std::uint64_t block_size);

  // The number of entries the map was pre-sized for.
  std::uint64_t presized_entries() const { return presized_; }
  std::uint64_t used_bytes() const { return used_.load(std::memory_order_relaxed); }
  // Bytes of freed values' buffers kept for reuse.
  std::uint64_t recycled_bytes();
  std::uint64_t max_bytes() const { return max_bytes_; }

  StorageBackend& as_any() override { return *this; }
  BackendStatus persist_with(std::uint64_t block_id, std::uint64_t length, PersistFill fill) override;
  BackendStatus write(std::uint64_t block_id, std::span<const std::uint8_t> data) override;
  BackendStatus write_at(std::uint64_t block_id, std::uint64_t offset, std::span<const std::uint8_t> data) override;
  BackendResult<std::uint64_t> allocate(std::uint64_t block_id, std::span<const std::uint8_t>, std::uint64_t) override {
    return block_id;
  }
  BackendStatus write_at_with_hint(std::uint64_t block_id, std::uint64_t, std::uint64_t offset,
                                   std::span<const std::uint8_t> data) override {
    return write_at(block_id, offset, data);
  }
  bool prefers_direct_write() override { return true; }
  bool is_jbof() override { return false; }
  BackendStatus register_key(std::uint64_t, std::span<const std::uint8_t>, std::uint64_t) override { return {}; }
  std::optional<std::uint64_t> max_block_id() override { return std::nullopt; }
  std::optional<ResolvedKey> resolve_key(std::span<const std::uint8_t>) override { return std::nullopt; }
  BackendResult<std::vector<std::uint8_t>> read(std::uint64_t block_id, std::uint64_t length) override;
  BackendStatus read_into(std::uint64_t block_id, std::span<std::uint8_t> dst) override;
  BackendStatus read_at(std::uint64_t block_id, std::uint64_t offset, std::span<std::uint8_t> dst) override;
  BackendResult<bool> free(std::uint64_t block_id) override;
  bool contains(std::uint64_t block_id) override;
  std::uint64_t block_count() override;
  BackendResult<std::vector<RecoveredBlock>> recovered_blocks() override;
  BackendStatus shutdown() override { return {}; }
  std::optional<StorageStatus> device_status() override { return std::nullopt; }
  std::optional<Capacity> capacity() override { return Capacity{used_bytes(), max_bytes_}; }
  std::optional<std::uint64_t> block_size() override { return std::nullopt; }
  void flush_trims() override {}
  std::vector<DurableBlock> durable_blocks(std::uint64_t) override { return {}; }

 private:
  // One value. Its own lock serialises operations on the block without holding the shard's lock
  // across copies; `dead` marks a value that `free` unlinked while someone still held it.
  struct Entry {
    std::shared_mutex mu;
    std::vector<std::uint8_t> data;
    bool dead = false;
  };
  struct Shard {
    std::mutex mu;
    std::unordered_map<std::uint64_t, std::shared_ptr<Entry>> map;
  };
  static constexpr std::size_t kShards = 64;

  Shard& shard_of(std::uint64_t block_id);
  std::shared_ptr<Entry> find(std::uint64_t block_id);
  // Adds `n` bytes to the used counter if the budget allows; never lets concurrent writers pass it.
  bool reserve(std::uint64_t n, std::uint64_t& available);
  void release(std::uint64_t n) { used_.fetch_sub(n, std::memory_order_relaxed); }
  std::uint64_t available() const;
  // The bytes a whole put of `n` bytes would add to the block as it is now.
  std::uint64_t growth(std::uint64_t block_id, std::uint64_t n);
  BackendStatus put_whole(std::uint64_t block_id, std::vector<std::uint8_t> value);

  // Buffers of large values outlive the values: a freed or replaced value's buffer serves the
  // next value of its size class, whose pages are then already in memory. Kept buffers and
  // stored values together stay within the budget.
  static constexpr std::uint64_t kRecycleMin = 64 << 10;
  static constexpr std::uint64_t kRecycleGrain = 64 << 10;
  static constexpr std::uint64_t kRecycleMax = 32ull << 20;
  // An empty buffer with room for `n` bytes.
  std::vector<std::uint8_t> take_buffer(std::uint64_t n);
  void recycle(std::vector<std::uint8_t>&& buffer);
  struct Recycled {
    std::mutex mu;
    std::unordered_map<std::uint64_t, std::vector<std::vector<std::uint8_t>>> by_class;
    std::uint64_t bytes = 0;
  };
  Recycled recycled_;

  const std::uint64_t max_bytes_;
  std::uint64_t presized_ = 0;
  std::atomic<std::uint64_t> used_{0};
  std::array<Shard, kShards> shards_;
};

}  // namespace vantu::storage::memstore
