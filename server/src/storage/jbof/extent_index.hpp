// Where each chunk lives: the in-memory extent index and drive hints (sharded concurrent maps),
// lookups that fall back to the drives' extent trees, the rebuild scan of an extent tree, and
// the per-slot key pages.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <shared_mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "server/src/storage/jbof/bitmap.hpp"
#include "server/src/storage/jbof/btree.hpp"
#include "server/src/storage/jbof/device.hpp"
#include "server/src/storage/jbof/errors.hpp"
#include "server/src/storage/jbof/superblock.hpp"

namespace vantu::storage::jbof {

struct Extent {
  std::uint32_t slot = 0;
  std::uint32_t len = 0;
  std::uint32_t crc = 0;
  std::uint16_t drive = 0;
  bool operator==(const Extent&) const = default;
};

enum class IndexMode : std::uint8_t { InMemory = 0, BTreeDirect = 1 };

// Keyed per process so that outside block ids cannot aim at one shard.
std::uint64_t process_hash_seed();
inline std::uint64_t mix64(std::uint64_t x) {
  x ^= process_hash_seed();
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdull;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ull;
  x ^= x >> 33;
  return x;
}

template <class K, class V, class Hash>
class ShardedMap {
 public:
  static constexpr std::size_t kShards = 64;

  std::optional<V> get(const K& k) const {
    const Shard& s = shard(k);
    std::shared_lock lk(s.mu);
    auto it = s.map.find(k);
    return it == s.map.end() ? std::nullopt : std::optional<V>(it->second);
  }
  // Runs `fn` on the value under the shard's write lock; false when absent.
  bool update(const K& k, const std::function<void(V&)>& fn) {
    Shard& s = shard(k);
    std::unique_lock lk(s.mu);
    auto it = s.map.find(k);
    if (it == s.map.end()) return false;
    fn(it->second);
    return true;
  }
  std::optional<V> insert(const K& k, V v) {
    Shard& s = shard(k);
    std::unique_lock lk(s.mu);
    auto [it, fresh] = s.map.try_emplace(k, v);
    if (fresh) return std::nullopt;
    V old = it->second;
    it->second = v;
    return old;
  }
  std::optional<V> remove(const K& k) {
    Shard& s = shard(k);
    std::unique_lock lk(s.mu);
    auto it = s.map.find(k);
    if (it == s.map.end()) return std::nullopt;
    V old = it->second;
    s.map.erase(it);
    return old;
  }
  std::size_t remove_if(const std::function<bool(const K&, const V&)>& pred) {
    std::size_t n = 0;
    for (Shard& s : shards_) {
      std::unique_lock lk(s.mu);
      n += std::erase_if(s.map, [&](const auto& kv) { return pred(kv.first, kv.second); });
    }
    return n;
  }
  void for_each(const std::function<void(const K&, const V&)>& fn) const {
    for (const Shard& s : shards_) {
      std::shared_lock lk(s.mu);
      for (const auto& [k, v] : s.map) fn(k, v);
    }
  }
  std::size_t size() const {
    std::size_t n = 0;
    for (const Shard& s : shards_) {
      std::shared_lock lk(s.mu);
      n += s.map.size();
    }
    return n;
  }

 private:
  struct Shard {
    mutable std::shared_mutex mu;
    std::unordered_map<K, V, Hash> map;
  };
  Shard& shard(const K& k) { return shards_[Hash{}(k) % kShards]; }
  const Shard& shard(const K& k) const { return shards_[Hash{}(k) % kShards]; }
  std::array<Shard, kShards> shards_;
};

struct ChunkKeyHash {
  std::size_t operator()(const std::pair<std::uint64_t, std::uint64_t>& k) const {
    return static_cast<std::size_t>(mix64(k.first * 0x9E3779B97F4A7C15ull + k.second));
  }
};
struct U64Hash {
  std::size_t operator()(std::uint64_t k) const { return static_cast<std::size_t>(mix64(k)); }
};

using ChunkKey = std::pair<std::uint64_t, std::uint64_t>;  // (block id, chunk index)
using ExtentIndex = ShardedMap<ChunkKey, Extent, ChunkKeyHash>;
using DriveHints = ShardedMap<std::uint64_t, std::uint16_t, U64Hash>;

inline std::uint64_t placement_key(std::uint64_t block_id, std::uint64_t chunk_idx) { return block_id + chunk_idx; }

// What `lookup_extent` needs to know of each drive of the set.
struct DriveView {
  BTree* extent_tree = nullptr;
  bool direct = false;
  const std::atomic<bool>* failed = nullptr;
  bool qualifies() const { return direct && extent_tree && !(failed && failed->load()); }
};

std::expected<std::optional<Extent>, JbofError> lookup_extent(const ExtentIndex& index, DriveHints& hints,
                                                              IndexMode mode, std::span<const DriveView> drives,
                                                              std::uint64_t block_id, std::uint64_t chunk_idx);

// Rebuilds drive `drive`'s allocation state, index entries and hints from its extent tree's
// leaves. Records naming a slot out of range, or a slot another record already claimed (a torn
// leaf), are dropped from the index: serving either could hand back another block's bytes.
std::expected<void, BTreeError> scan_extent_leaves(BTree& tree, Bitmap& bitmap, FreeList& freelist, std::uint16_t drive,
                                                   std::uint64_t drive_count, DriveHints& hints, ExtentIndex& index);

std::expected<void, JbofError> release_uncommitted(BTree& tree, Bitmap& bitmap, FreeList& freelist, ExtentIndex& index,
                                                   std::uint64_t block_id, std::uint64_t chunk_idx, std::uint32_t slot);

void discard_new_extent(ExtentIndex& index, DriveHints& hints, FreeList& freelist, std::uint64_t block_id,
                        std::uint64_t chunk_idx, std::uint32_t slot);

// Online reset of drive d: forget its index entries and the hints that point to it.
std::size_t drop_index_entries(ExtentIndex& index, std::uint16_t drive);
std::size_t drop_drive_hints(DriveHints& hints, std::uint16_t drive);

inline constexpr std::size_t kMaxKeyBytes = 512;

struct KeyRecord {
  std::uint64_t block_id = 0;
  std::uint32_t chunk0_crc = 0;
  std::uint64_t value_len = 0;
  std::vector<std::uint8_t> key;
  bool operator==(const KeyRecord&) const = default;
};

std::expected<KeyRecord, JbofError> read_key_page(const DriveHandle& drive, const Superblock& sb, std::uint64_t slot);
std::expected<void, JbofError> write_key_page(const DriveHandle& drive, const Superblock& sb, std::uint64_t slot,
                                              std::uint64_t block_id, std::uint32_t chunk0_crc, std::uint64_t value_len,
                                              std::span<const std::uint8_t> key);

}  // namespace vantu::storage::jbof
