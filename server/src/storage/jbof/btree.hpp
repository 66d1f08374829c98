// The on-drive B+tree (extent tree and key-hash tree): 4 KiB pages in a contiguous region, a
// header page at page 0, leaves of 44-byte records and internal nodes of 16-byte separators,
// worked through a per-tree page cache. Pages are never freed; deletes never merge.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "server/src/storage/jbof/device.hpp"
#include "server/src/storage/jbof/errors.hpp"
#include "server/src/storage/jbof/rwlock.hpp"

namespace vantu::storage::jbof {

inline constexpr std::uint16_t kBTreeMagic = 0x4254;
inline constexpr std::uint16_t kBTreeVersion = 3;
inline constexpr std::size_t kPageSize = 4096;
inline constexpr std::size_t kLeafCapacity = 92;
inline constexpr std::size_t kInternalCapacity = 253;
inline constexpr std::size_t kEntrySize = 44;
inline constexpr std::size_t kNewTreeCacheCapacity = 1024;
inline constexpr std::uint8_t kNodeLeaf = 1;
inline constexpr std::uint8_t kNodeRoot = 2;

struct BTreeEntry {
  std::uint64_t key = 0;
  std::uint32_t slot = 0;
  std::uint32_t len = 0;
  std::uint64_t link_id = 0;
  std::uint32_t key_len = 0;
  std::uint32_t drive = 0;
  std::uint32_t chunk_idx = 0;
  std::uint32_t crc = 0;
  bool operator==(const BTreeEntry&) const = default;
};

// The extent tree's search key: block id in the high 48 bits, chunk index in the low 16.
std::expected<std::uint64_t, BTreeError> extent_key(std::uint64_t block_id, std::uint64_t chunk_idx);

struct Node {
  std::uint64_t page_id = 0;
  std::uint8_t flags = 0;
  std::uint8_t reserved_b = 0;
  std::uint16_t reserved_w = 0;
  std::uint64_t next_leaf = 0;
  std::uint64_t prev_leaf = 0;
  std::uint32_t reserved_28 = 0;
  std::uint64_t leftmost = 0;
  std::vector<BTreeEntry> records;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> entries;  // (separator, child page)
  bool dirty = false;

  bool is_leaf() const { return flags & kNodeLeaf; }
  bool is_root() const { return flags & kNodeRoot; }
};

void encode_node(const Node& n, std::uint8_t* page);
std::expected<Node, BTreeError> decode_node(const std::uint8_t* page, std::uint64_t page_id);
std::uint32_t node_checksum(const std::uint8_t* page);
std::uint32_t header_checksum(const std::uint8_t* page);

// Page id -> node, with a recency order (last loaded or modified at the back).
class PageCache {
 public:
  explicit PageCache(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}
  // Inserts or replaces; when full, evicts the first clean page in recency order, else the
  // oldest, and hands the evicted node back (the caller writes it when dirty).
  std::optional<Node> put(Node n);
  // Inserts without evicting (a node whose write-back failed goes back in).
  void put_back(Node n);
  const Node* get(std::uint64_t page) const;
  Node* get_mut(std::uint64_t page);
  // Mutable access that leaves the recency order alone (flush clearing dirty flags).
  Node* peek_mut(std::uint64_t page) {
    auto it = map_.find(page);
    return it == map_.end() ? nullptr : &it->second.node;
  }
  void clear();
  std::size_t size() const { return map_.size(); }
  std::size_t capacity() const { return capacity_; }
  std::vector<std::uint64_t> dirty_pages() const;

 private:
  struct Slot {
    Node node;
    std::list<std::uint64_t>::iterator pos;
  };
  std::size_t capacity_;
  std::unordered_map<std::uint64_t, Slot> map_;
  std::list<std::uint64_t> order_;  // oldest first
};

class BTree {
  struct Key {
    explicit Key() = default;
  };

 public:
  using Observer = std::function<void(std::uint64_t)>;

  static std::expected<std::unique_ptr<BTree>, BTreeError> create(UniqueFd fd, std::uint64_t region_offset,
                                                                  std::uint64_t region_size);
  static std::expected<std::unique_ptr<BTree>, BTreeError> open(UniqueFd fd, std::uint64_t region_offset,
                                                                std::size_t cache_capacity);
  // Cache capacity the opener gives each tree of a drive with `total_slots` slots.
  static std::size_t cache_capacity_for(std::uint64_t total_slots);

  // Callers hold op_lock() shared and start at root_page().
  std::expected<std::optional<BTreeEntry>, BTreeError> lookup(std::uint64_t start_page, std::uint64_t search_key);
  std::expected<Node, BTreeError> get_node(std::uint64_t page_id);
  std::expected<void, BTreeError> insert(const BTreeEntry& e);
  // Callers hold op_lock() exclusively and decrement the entry count when a record was removed.
  std::expected<bool, BTreeError> delete_key(std::uint64_t start_page, std::uint64_t search_key);
  std::expected<void, BTreeError> flush();
  std::expected<void, BTreeError> reload();
  std::expected<std::uint64_t, BTreeError> warm_internal();
  std::uint64_t warm_leaves(std::uint64_t budget);
  std::optional<std::uint64_t> max_block_id();

  // Locked conveniences: lookup from the root, and delete that keeps the entry count.
  std::expected<std::optional<BTreeEntry>, BTreeError> find(std::uint64_t search_key);
  std::expected<bool, BTreeError> erase(std::uint64_t search_key);

  std::uint64_t search_key_of(const BTreeEntry& e) const {
    return composite_keys_ ? (e.key << 16) | (e.chunk_idx & 0xFFFF) : e.key;
  }

  RwLock& op_lock() { return op_lock_; }
  std::uint64_t root_page() const { return root_.load(std::memory_order_acquire); }
  std::uint64_t next_free_page() const { return next_free_.load(); }
  std::uint64_t entry_count() const { return entry_count_.load(); }
  void decrement_entry_count() { entry_count_.fetch_sub(1); }
  std::uint64_t cache_hits() const { return hits_.load(); }
  std::uint64_t cache_misses() const { return misses_.load(); }
  std::uint64_t region_size() const { return region_size_; }
  std::uint64_t region_offset() const { return region_offset_; }
  bool composite_keys() const { return composite_keys_; }
  void set_composite_keys(bool on) { composite_keys_ = on; }
  void set_miss_observer(Observer o) { miss_observer_ = std::move(o); }
  std::size_t cached_pages() const;

  // Leaf-chain walk straight from the drive for the rebuild scan: only the magic is checked.
  // Callers hold op_lock() shared.
  std::expected<std::uint64_t, BTreeError> first_leaf_page();
  std::expected<Node, BTreeError> read_leaf_unchecked(std::uint64_t page_id);
  void advise_sequential(bool on);

  BTree(Key, UniqueFd fd, std::uint64_t region_offset, std::size_t cache_capacity);
  BTree(const BTree&) = delete;
  BTree& operator=(const BTree&) = delete;

 private:
  std::expected<void, BTreeError> read_raw(std::uint64_t page_id, std::uint8_t* buf);
  std::expected<Node, BTreeError> read_page(std::uint64_t page_id);
  std::expected<void, BTreeError> write_page(const Node& n);  // io_lock held exclusively by caller
  // Puts a node into the cache and writes whatever dirty node it evicts; a node whose write
  // fails goes back into the cache dirty, so its changes are never lost.
  std::expected<void, BTreeError> cache_put(Node n, bool keep_existing);
  std::expected<void, BTreeError> write_header();
  std::expected<std::vector<Node>, BTreeError> descend_path(std::uint64_t start, std::uint64_t key);
  std::uint64_t max_pages() const { return region_size_ / kPageSize; }

  RwLock op_lock_;
  RwLock io_lock_;
  mutable std::shared_mutex cache_lock_;
  UniqueFd fd_;
  std::uint64_t region_offset_;
  std::atomic<std::uint64_t> root_{1};
  std::atomic<std::uint64_t> next_free_{2};
  std::atomic<std::uint64_t> entry_count_{0};
  std::atomic<std::uint64_t> hits_{0};
  std::atomic<std::uint64_t> misses_{0};
  std::uint64_t region_size_ = 0;
  // Next free page as of the last header on the drive: pages at or above it are new since then.
  std::atomic<std::uint64_t> flushed_next_free_{2};
  bool composite_keys_ = false;
  PageCache cache_;
  Observer miss_observer_;
};

}  // namespace vantu::storage::jbof
