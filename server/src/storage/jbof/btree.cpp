/*
 * Keeps a B+tree in fixed-size pages of one drive region and works on it through an in-memory page
 * cache. A search follows separators from the root to a leaf; a change copies the nodes on that
 * path, edits the copies and puts them back dirty, to be written by flush or on eviction. Locks
 * nest in one order: op_lock_ for tree operations, io_lock_ for drive access, cache_lock_ for the
 * cached nodes. Pages are checksummed when encoded and checked on ordinary reads. The header page
 * records the root, next free page and entry count, so changes to these last only once it is
 * rewritten.
 */
#include "server/src/storage/jbof/btree.hpp"

#include <fcntl.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <deque>
#include <unordered_set>

#include "common/src/crc32c.hpp"
#include "common/src/log.hpp"
#include "server/src/storage/jbof/le.hpp"

namespace vantu::storage::jbof {

namespace {
constexpr std::string_view kLog = "vantu::storage::btree";
// Far beyond any real tree (fan-out 253): a longer descent means a cycle in damaged pages.
constexpr int kMaxDepth = 64;
using Page = std::array<std::uint8_t, kPageSize>;

BTreeError io_err(OsError e) { return BTreeError::make_io(std::move(e)); }
}  // namespace

// Refuses values too wide for their field, since two extents could otherwise end up with the same
// key. Block 5, chunk 3 gives 5 * 65536 + 3 = 327683, so keys sort by block and then by chunk.
std::expected<std::uint64_t, BTreeError> extent_key(std::uint64_t block_id, std::uint64_t chunk_idx) {
  if (block_id >= (1ull << 48))
    return std::unexpected(BTreeError::corruption(fmt::format("block_id {} exceeds the {}-bit extent-key field", block_id, 48)));
  if (chunk_idx >= (1ull << 16))
    return std::unexpected(BTreeError::corruption(fmt::format("chunk_idx {} exceeds the {}-bit extent-key field", chunk_idx, 16)));
  return (block_id << 16) | chunk_idx;
}

// Covers bytes 0 to 23 and 28 to the end, leaving out the four bytes at 24 where the sum itself is
// stored, so a page can be checked in place.
std::uint32_t node_checksum(const std::uint8_t* p) {
  std::uint32_t c = crc32c(0, p, 24);
  return crc32c(c, p + 28, kPageSize - 28);
}

// Counts the checksum field at offset 40 as zero, so the result is the same before the sum is
// stored and when the stored page is checked later.
std::uint32_t header_checksum(const std::uint8_t* p) {
  Page copy;
  std::memcpy(copy.data(), p, kPageSize);
  le::put32(copy.data() + 40, 0);
  return crc32c(0, copy.data(), kPageSize);
}

// The caller keeps the node within capacity; nothing is checked here. A full leaf ends at byte 32
// + 92 * 44 = 4080 and a full internal node at 40 + 253 * 16 = 4088, both inside the 4096-byte
// page.
void encode_node(const Node& n, std::uint8_t* p) {
  std::memset(p, 0, kPageSize);
  le::put16(p, kBTreeMagic);
  p[2] = n.flags;
  p[3] = n.reserved_b;
  le::put16(p + 4, static_cast<std::uint16_t>(n.is_leaf() ? n.records.size() : n.entries.size()));
  le::put16(p + 6, n.reserved_w);
  le::put64(p + 8, n.next_leaf);
  le::put64(p + 16, n.prev_leaf);
  le::put32(p + 28, n.reserved_28);
  if (n.is_leaf()) {
    for (std::size_t i = 0; i < n.records.size(); ++i) {
      std::uint8_t* e = p + 32 + i * kEntrySize;
      const BTreeEntry& r = n.records[i];
      le::put64(e, r.key);
      le::put32(e + 8, r.slot);
      le::put32(e + 12, r.len);
      le::put64(e + 16, r.link_id);
      le::put32(e + 24, r.key_len);
      le::put32(e + 28, r.drive);
      le::put32(e + 32, r.chunk_idx);
      le::put32(e + 36, r.crc);
    }
  } else {
    le::put64(p + 32, n.leftmost);
    for (std::size_t i = 0; i < n.entries.size(); ++i) {
      le::put64(p + 40 + i * 16, n.entries[i].first);
      le::put64(p + 48 + i * 16, n.entries[i].second);
    }
  }
  // Has to come last, because the sum covers all the other bytes of the page.
  le::put32(p + 24, node_checksum(p));
}

namespace {
// Leaves magic and checksum to the callers. The node starts out clean, since it matches what was
// read.
std::expected<Node, BTreeError> decode_body(const std::uint8_t* p, std::uint64_t page_id) {
  Node n;
  n.page_id = page_id;
  n.flags = p[2];
  n.reserved_b = p[3];
  const std::uint16_t count = le::get16(p + 4);
  n.reserved_w = le::get16(p + 6);
  n.next_leaf = le::get64(p + 8);
  n.prev_leaf = le::get64(p + 16);
  n.reserved_28 = le::get32(p + 28);
  if (n.is_leaf()) {
    // The count comes from the drive; bounding it keeps the reads below inside the page even when
    // the caller skipped the checksum.
    if (count > kLeafCapacity)
      return std::unexpected(BTreeError::corruption(fmt::format("node {} holds {} records, more than {}", page_id, count, kLeafCapacity)));
    n.records.reserve(kLeafCapacity);
    for (std::size_t i = 0; i < count; ++i) {
      const std::uint8_t* e = p + 32 + i * kEntrySize;
      n.records.push_back(BTreeEntry{le::get64(e), le::get32(e + 8), le::get32(e + 12), le::get64(e + 16),
                                     le::get32(e + 24), le::get32(e + 28), le::get32(e + 32), le::get32(e + 36)});
    }
  } else {
    if (count > kInternalCapacity)
      return std::unexpected(BTreeError::corruption(fmt::format("node {} holds {} entries, more than {}", page_id, count, kInternalCapacity)));
    n.leftmost = le::get64(p + 32);
    // One place more than a page holds, because insert adds a separator before it tests whether
    // the node must split.
    n.entries.reserve(kInternalCapacity + 1);
    for (std::size_t i = 0; i < count; ++i) n.entries.emplace_back(le::get64(p + 40 + i * 16), le::get64(p + 48 + i * 16));
  }
  return n;
}
}  // namespace

std::expected<Node, BTreeError> decode_node(const std::uint8_t* p, std::uint64_t page_id) {
  if (le::get16(p) != kBTreeMagic) return std::unexpected(BTreeError::invalid_magic());
  const std::uint32_t stored = le::get32(p + 24), computed = node_checksum(p);
  if (stored != computed)
    return std::unexpected(BTreeError::corruption(fmt::format("node checksum mismatch: stored={}, computed={}", stored, computed)));
  return decode_body(p, page_id);
}

// ---- PageCache ----

std::optional<Node> PageCache::put(Node n) {
  const std::uint64_t id = n.page_id;
  if (auto it = map_.find(id); it != map_.end()) {
    it->second.node = std::move(n);
    order_.splice(order_.end(), order_, it->second.pos);
    return std::nullopt;
  }
  std::optional<Node> evicted;
  if (map_.size() >= capacity_ && !order_.empty()) {
    // A clean victim costs no write. With pages 4 (dirty), 7 (clean) and 9 (clean) in order, 7
    // goes; if all three were dirty, 4 would go and the caller would have to write it.
    auto victim = order_.begin();
    for (auto it = order_.begin(); it != order_.end(); ++it) {
      if (!map_.at(*it).node.dirty) {
        victim = it;
        break;
      }
    }
    auto m = map_.find(*victim);
    evicted = std::move(m->second.node);
    map_.erase(m);
    order_.erase(victim);
  }
  order_.push_back(id);
  map_.emplace(id, Slot{std::move(n), std::prev(order_.end())});
  return evicted;
}

// May take the cache over its capacity: an eviction here would hand back yet another node that
// could need writing.
void PageCache::put_back(Node n) {
  const std::uint64_t id = n.page_id;
  if (auto it = map_.find(id); it != map_.end()) {
    it->second.node = std::move(n);
    order_.splice(order_.end(), order_, it->second.pos);
    return;
  }
  order_.push_back(id);
  map_.emplace(id, Slot{std::move(n), std::prev(order_.end())});
}

// Leaves the recency order alone, which lets readers call it under a shared cache lock. The
// pointer is good only while that lock is held.
const Node* PageCache::get(std::uint64_t page) const {
  auto it = map_.find(page);
  return it == map_.end() ? nullptr : &it->second.node;
}

Node* PageCache::get_mut(std::uint64_t page) {
  auto it = map_.find(page);
  if (it == map_.end()) return nullptr;
  order_.splice(order_.end(), order_, it->second.pos);
  return &it->second.node;
}

void PageCache::clear() {
  map_.clear();
  order_.clear();
}

// Sorted so that flush writes in ascending drive offset.
std::vector<std::uint64_t> PageCache::dirty_pages() const {
  std::vector<std::uint64_t> out;
  for (const auto& [id, s] : map_)
    if (s.node.dirty) out.push_back(id);
  std::sort(out.begin(), out.end());
  return out;
}

// ---- BTree ----

BTree::BTree(Key, UniqueFd fd, std::uint64_t region_offset, std::size_t cache_capacity)
    : fd_(std::move(fd)), region_offset_(region_offset), cache_(cache_capacity) {}

// Counts the pages of a tree with full nodes, level by level, and clamps the sum to 1024..65536.
// For 1,000,000 slots that is 10870 leaves, then 43 internal nodes, then 1 root: 10914 pages.
std::size_t BTree::cache_capacity_for(std::uint64_t total_slots) {
  std::uint64_t leaves = std::max<std::uint64_t>((total_slots + kLeafCapacity - 1) / kLeafCapacity, 1);
  std::uint64_t pages = leaves;
  for (std::uint64_t c = leaves; c > 1;) {
    c = (c + kInternalCapacity - 1) / kInternalCapacity;
    pages += c;
  }
  return static_cast<std::size_t>(std::min<std::uint64_t>(std::max<std::uint64_t>(pages, 1024), 65536));
}

std::size_t BTree::cached_pages() const {
  std::shared_lock c(cache_lock_);
  return cache_.size();
}

// Writers hold the io lock exclusively, so a shared hold keeps this read from seeing a
// half-written page. Page ids count from the region start: page 3 lies 12288 bytes past
// region_offset_.
std::expected<void, BTreeError> BTree::read_raw(std::uint64_t page_id, std::uint8_t* buf) {
  std::shared_lock io(io_lock_);
  if (auto r = pread_full(fd_.get(), buf, kPageSize, region_offset_ + page_id * kPageSize); !r)
    return std::unexpected(io_err(r.error()));
  return {};
}

std::expected<Node, BTreeError> BTree::read_page(std::uint64_t page_id) {
  Page buf;
  if (auto r = read_raw(page_id, buf.data()); !r) return std::unexpected(r.error());
  return decode_node(buf.data(), page_id);
}

std::expected<void, BTreeError> BTree::write_page(const Node& n) {
  Page buf;
  encode_node(n, buf.data());
  if (auto r = pwrite_full(fd_.get(), buf.data(), kPageSize, region_offset_ + n.page_id * kPageSize); !r)
    return std::unexpected(io_err(r.error()));
  return {};
}

// An error means that a write-back failed, not that n was refused: n is in the cache by then. With
// keep_existing, a page just read from the drive gives way to the cached copy, which may hold
// newer changes.
std::expected<void, BTreeError> BTree::cache_put(Node n, bool keep_existing) {
  // The exclusive io lock spans eviction and write-back, so no reader can miss on the evicted
  // page and read its stale on-drive copy before the write lands.
  std::unique_lock io(io_lock_);
  std::optional<Node> evicted;
  {
    std::unique_lock c(cache_lock_);
    if (keep_existing && cache_.get(n.page_id)) return {};
    evicted = cache_.put(std::move(n));
  }
  if (evicted && evicted->dirty) {
    // A leaf written between flushes must not link to a leaf that exists only in the cache: after
    // a crash the rebuild scan walks that chain, and would find the split-off records gone and a
    // link to a page that never reached the drive. New leaves it links to go first.
    std::vector<Node> chain;
    {
      std::shared_lock c(cache_lock_);
      std::uint64_t next = evicted->is_leaf() ? evicted->next_leaf : 0;
      // Stops at the first page that is old, clean, not cached or not a leaf. If leaf 5 is
      // evicted, the links run 5, 9, 12, 6 and flushed_next_free_ is 8, the chain holds 9 and 12.
      while (next != 0 && next >= flushed_next_free_.load()) {
        const Node* n = cache_.get(next);
        if (!n || !n->dirty || !n->is_leaf()) break;
        chain.push_back(*n);
        next = n->next_leaf;
      }
    }
    // Goes from the far end back, in that example 12, then 9, and leaf 5 last, so a link is
    // written only after the new leaf it points to.
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
      auto r = write_page(*it);
      if (r) {
        std::unique_lock c(cache_lock_);
        // Replacing a cached node needs the io lock held here, so the node still equals the copy
        // just written and may be marked clean.
        if (Node* n = cache_.peek_mut(it->page_id)) n->dirty = false;
        continue;
      }
      std::unique_lock c(cache_lock_);
      // The evicted leaf goes back unwritten and still dirty, because its chain of links is not
      // complete on the drive.
      cache_.put_back(std::move(*evicted));
      return r;
    }
    if (auto r = write_page(*evicted); !r) {
      std::unique_lock c(cache_lock_);
      cache_.put_back(std::move(*evicted));
      return r;
    }
  }
  return {};
}

// Returns a copy that outlives the cache lock. Edits to it take effect only when it is put back
// through cache_put.
std::expected<Node, BTreeError> BTree::get_node(std::uint64_t page_id) {
  {
    std::shared_lock c(cache_lock_);
    if (const Node* n = cache_.get(page_id)) {
      hits_.fetch_add(1, std::memory_order_relaxed);
      return *n;
    }
  }
  misses_.fetch_add(1, std::memory_order_relaxed);
  const auto t0 = std::chrono::steady_clock::now();
  auto node = read_page(page_id);
  if (!node) return node;
  auto put = cache_put(*node, true);
  // The reported time covers the read, the decoding and any write-back that caching the page
  // caused.
  if (miss_observer_)
    miss_observer_(static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0).count()));
  if (!put) return std::unexpected(put.error());
  // Another thread may have cached the page meanwhile (or a failed write-back put it back):
  // the cached copy is the current one.
  std::shared_lock c(cache_lock_);
  if (const Node* n = cache_.get(page_id)) return *n;
  return node;
}

// The caller holds io_lock_ exclusively. The page starts zeroed, so the checksum is taken with its
// own field still zero.
std::expected<void, BTreeError> BTree::write_header() {
  Page h{};
  le::put16(h.data(), kBTreeMagic);
  le::put16(h.data() + 2, kBTreeVersion);
  le::put16(h.data() + 4, composite_keys_ ? 1 : 0);
  le::put64(h.data() + 8, root_.load());
  le::put64(h.data() + 16, next_free_.load());
  le::put64(h.data() + 24, entry_count_.load());
  le::put64(h.data() + 32, region_size_);
  le::put32(h.data() + 40, header_checksum(h.data()));
  if (auto r = pwrite_full(fd_.get(), h.data(), kPageSize, region_offset_); !r) return std::unexpected(io_err(r.error()));
  return {};
}

namespace {
struct Header {
  std::uint64_t root, next_free, count, region_size;
  bool composite;
};
std::expected<Header, BTreeError> parse_header(const std::uint8_t* h) {
  if (le::get16(h) != kBTreeMagic) return std::unexpected(BTreeError::invalid_magic());
  // Tested before the checksum, so a header of another format version is reported as that and not
  // as damage.
  if (le::get16(h + 2) != kBTreeVersion) return std::unexpected(BTreeError::unsupported_version(le::get16(h + 2)));
  if (le::get32(h + 40) != header_checksum(h)) return std::unexpected(BTreeError::corruption("btree header checksum mismatch"));
  return Header{le::get64(h + 8), le::get64(h + 16), le::get64(h + 24), le::get64(h + 32), (le::get16(h + 4) & 1) != 0};
}
}  // namespace

std::expected<std::unique_ptr<BTree>, BTreeError> BTree::create(UniqueFd fd, std::uint64_t off, std::uint64_t size) {
  auto t = std::make_unique<BTree>(Key{}, std::move(fd), off, kNewTreeCacheCapacity);
  t->region_size_ = size;
  // Page 0 is the header and page 1 the root leaf, so a bounded region needs at least two pages.
  // Size 0 means no limit, here and in insert.
  if (size != 0 && size / kPageSize < 2) return std::unexpected(BTreeError::region_full(1, size / kPageSize));
  Node root;
  root.page_id = 1;
  root.flags = kNodeLeaf | kNodeRoot;
  root.records.reserve(kLeafCapacity);
  {
    std::unique_lock io(t->io_lock_);
    if (auto r = t->write_header(); !r) return std::unexpected(r.error());
    if (auto r = t->write_page(root); !r) return std::unexpected(r.error());
    if (auto r = fsync_retry(t->fd_.get()); !r) return std::unexpected(io_err(r.error()));
  }
  root.dirty = true;
  t->cache_.put(std::move(root));
  return t;
}

std::expected<std::unique_ptr<BTree>, BTreeError> BTree::open(UniqueFd fd, std::uint64_t off, std::size_t cap) {
  auto t = std::make_unique<BTree>(Key{}, std::move(fd), off, cap);
  Page h;
  if (auto r = t->read_raw(0, h.data()); !r) return std::unexpected(r.error());
  auto hdr = parse_header(h.data());
  if (!hdr) return std::unexpected(hdr.error());
  // Reading the root now makes a damaged one fail the open instead of the first lookup.
  auto root = t->read_page(hdr->root);
  if (!root) return std::unexpected(root.error());
  t->cache_.put(std::move(*root));
  t->root_ = hdr->root;
  t->next_free_ = hdr->next_free;
  // cache_put takes pages below this mark as already on the drive when it follows leaf links.
  t->flushed_next_free_ = hdr->next_free;
  t->entry_count_ = hdr->count;
  t->region_size_ = hdr->region_size;
  t->composite_keys_ = hdr->composite;
  return t;
}

std::expected<std::optional<BTreeEntry>, BTreeError> BTree::lookup(std::uint64_t start, std::uint64_t key) {
  std::uint64_t page = start;
  for (int depth = 0; depth < kMaxDepth; ++depth) {
    // The outer optional tells whether a leaf was reached, the inner one whether that leaf holds
    // the key. A missing key is therefore a normal result and not an error.
    std::optional<std::optional<BTreeEntry>> found;
    std::uint64_t next = 0;
    auto step = [&](const Node& n) {
      if (n.is_leaf()) {
        auto it = std::lower_bound(n.records.begin(), n.records.end(), key,
                                   [&](const BTreeEntry& e, std::uint64_t k) { return search_key_of(e) < k; });
        found = (it != n.records.end() && search_key_of(*it) == key) ? std::optional<BTreeEntry>(*it) : std::nullopt;
      } else {
        // Picks the child of the last separator not above the key. With separators 10 and 20, key
        // 9 goes to leftmost, 10 to the child of 10, and 25 to the child of 20.
        auto it = std::upper_bound(n.entries.begin(), n.entries.end(), key,
                                   [](std::uint64_t k, const auto& e) { return k < e.first; });
        next = it == n.entries.begin() ? n.leftmost : std::prev(it)->second;
      }
    };
    bool hit = false;
    {
      // A hit is searched in place under the shared lock, which spares the node copy that get_node
      // makes. The lock is dropped before the miss path, where get_node takes it again.
      std::shared_lock c(cache_lock_);
      if (const Node* n = cache_.get(page)) {
        hits_.fetch_add(1, std::memory_order_relaxed);
        step(*n);
        hit = true;
      }
    }
    if (!hit) {
      auto n = get_node(page);  // counts the miss
      if (!n) return std::unexpected(n.error());
      step(*n);
    }
    if (found) return *found;
    page = next;
  }
  return std::unexpected(BTreeError::corruption(fmt::format("descent from page {} deeper than {} levels", start, kMaxDepth)));
}

// Returns copies of the nodes from start down to the leaf, which is last. insert uses the others
// as the parents to update after a split.
std::expected<std::vector<Node>, BTreeError> BTree::descend_path(std::uint64_t start, std::uint64_t key) {
  std::vector<Node> path;
  std::uint64_t page = start;
  for (int depth = 0; depth < kMaxDepth; ++depth) {
    auto n = get_node(page);
    if (!n) return std::unexpected(n.error());
    path.push_back(std::move(*n));
    const Node& cur = path.back();
    if (cur.is_leaf()) return path;
    auto it = std::upper_bound(cur.entries.begin(), cur.entries.end(), key,
                               [](std::uint64_t k, const auto& e) { return k < e.first; });
    page = it == cur.entries.begin() ? cur.leftmost : std::prev(it)->second;
  }
  return std::unexpected(BTreeError::corruption(fmt::format("descent from page {} deeper than {} levels", start, kMaxDepth)));
}

std::expected<void, BTreeError> BTree::insert(const BTreeEntry& e) {
  // Called only for its range check: search_key_of shifts and masks without one, so an oversized
  // value would land on another extent's key.
  if (composite_keys_) {
    if (auto k = extent_key(e.key, e.chunk_idx); !k) return std::unexpected(k.error());
  }
  // Held for the whole change, since a reader between the puts of a split could miss the records
  // that moved right.
  std::unique_lock op(op_lock_);
  const std::uint64_t key = search_key_of(e);
  auto path_r = descend_path(root_.load(), key);
  if (!path_r) return std::unexpected(path_r.error());
  std::vector<Node>& path = *path_r;
  Node& leaf = path.back();
  auto cmp = [&](const BTreeEntry& a, std::uint64_t k) { return search_key_of(a) < k; };
  auto it = std::lower_bound(leaf.records.begin(), leaf.records.end(), key, cmp);

  // Past this point only cache puts happen. A put whose eviction write-back fails keeps that page
  // dirty in the cache, so the change is intact and the next flush retries (and reports) it.
  auto put = [&](Node n) {
    n.dirty = true;
    if (auto r = cache_put(std::move(n), false); !r)
      log::warn(kLog, "btree page write-back failed; page kept dirty", {{"error", r.error().message()}});
  };

  // An existing key is overwritten in place, so the entry count stays the same.
  if (it != leaf.records.end() && search_key_of(*it) == key) {
    *it = e;
    put(std::move(leaf));
    return {};
  }
  if (leaf.records.size() < kLeafCapacity) {
    leaf.records.insert(it, e);
    put(std::move(leaf));
    entry_count_.fetch_add(1);
    return {};
  }

  // A split: reserve every page it will take before touching anything, so a full region never
  // leaves records in a page no internal node points to.
  std::uint64_t needed = 1;
  std::ptrdiff_t lvl = static_cast<std::ptrdiff_t>(path.size()) - 2;
  while (lvl >= 0 && path[static_cast<std::size_t>(lvl)].entries.size() >= kInternalCapacity) {
    ++needed;
    --lvl;
  }
  if (lvl < 0) ++needed;
  const std::uint64_t first = next_free_.load();
  // Pages first to first + needed - 1 will be used. In a region of 10 pages with first at 8, two
  // pages fit and three do not.
  if (region_size_ != 0 && first + needed > max_pages())
    return std::unexpected(BTreeError::region_full(std::max(first, max_pages()), max_pages()));
  // Read before a page is allocated or changed, so a failure here leaves the tree as it was.
  std::optional<Node> old_next;
  if (leaf.next_leaf != 0) {
    auto n = get_node(leaf.next_leaf);
    if (!n) return std::unexpected(n.error());
    old_next = std::move(*n);
  }

  const std::uint64_t p = next_free_.fetch_add(1);
  leaf.records.insert(it, e);
  Node right;
  right.page_id = p;
  right.flags = kNodeLeaf;
  // The leaf holds 93 records at this point: 46 stay and 47 move to the new page.
  const std::size_t keep = leaf.records.size() / 2;
  right.records.reserve(kLeafCapacity);
  right.records.assign(leaf.records.begin() + static_cast<std::ptrdiff_t>(keep), leaf.records.end());
  leaf.records.resize(keep);
  // Links the new leaf in between: with p = 20, the chain 5, 8 becomes 5, 20, 8. The back link of
  // the old neighbour is set further down.
  right.next_leaf = leaf.next_leaf;
  right.prev_leaf = leaf.page_id;
  leaf.next_leaf = p;
  // The first key on the right serves as separator because descents send a key equal to the
  // separator to the right.
  std::uint64_t sep = search_key_of(right.records.front());
  std::uint64_t child = p;
  const bool leaf_was_root = leaf.is_root();
  if (leaf_was_root) leaf.flags &= static_cast<std::uint8_t>(~kNodeRoot);
  const std::uint64_t old_root = root_.load();
  put(std::move(leaf));
  put(std::move(right));
  if (old_next) {
    old_next->prev_leaf = p;
    put(std::move(*old_next));
  }

  bool absorbed = false;
  // Carries the separator and the new child upward until a node has room. The left half of a split
  // keeps its page id, so the pointer in its parent stays valid.
  for (std::ptrdiff_t l = static_cast<std::ptrdiff_t>(path.size()) - 2; l >= 0; --l) {
    Node& node = path[static_cast<std::size_t>(l)];
    auto pos = std::upper_bound(node.entries.begin(), node.entries.end(), sep,
                                [](std::uint64_t k, const auto& en) { return k < en.first; });
    node.entries.insert(pos, {sep, child});
    if (node.entries.size() <= kInternalCapacity) {
      put(std::move(node));
      absorbed = true;
      break;
    }
    const std::uint64_t q = next_free_.fetch_add(1);
    Node sib;
    sib.page_id = q;
    sib.flags = 0;
    // Of 254 entries, 0 to 126 stay and 128 to 253 move. Entry 127 is divided: its key goes up as
    // the new separator and its child becomes the sibling's leftmost, which holds the keys from
    // that separator on.
    sib.leftmost = node.entries[127].second;
    sib.entries.reserve(kInternalCapacity + 1);
    sib.entries.assign(node.entries.begin() + 128, node.entries.end());
    sep = node.entries[127].first;
    child = q;
    node.entries.resize(127);
    if (node.is_root()) node.flags &= static_cast<std::uint8_t>(~kNodeRoot);
    put(std::move(node));
    put(std::move(sib));
  }
  // Reached when the old root itself split. That includes a root that was a leaf, for which the
  // loop above does not run.
  if (!absorbed) {
    const std::uint64_t r = next_free_.fetch_add(1);
    Node nr;
    nr.page_id = r;
    nr.flags = kNodeRoot;
    nr.leftmost = old_root;
    nr.entries.reserve(kInternalCapacity + 1);
    nr.entries.emplace_back(sep, child);
    put(std::move(nr));
    // Switched only after the new root is in the cache, which may hold its only copy until a
    // write-back.
    root_.store(r);
  }
  entry_count_.fetch_add(1);
  return {};
}

// The leaf may end up empty but stays linked, and the separators above stay too. They still route
// correctly, as a separator need not exist as a record.
std::expected<bool, BTreeError> BTree::delete_key(std::uint64_t start, std::uint64_t key) {
  auto path = descend_path(start, key);
  if (!path) return std::unexpected(path.error());
  Node& leaf = path->back();
  auto it = std::lower_bound(leaf.records.begin(), leaf.records.end(), key,
                             [&](const BTreeEntry& a, std::uint64_t k) { return search_key_of(a) < k; });
  if (it == leaf.records.end() || search_key_of(*it) != key) return false;
  leaf.records.erase(it);
  leaf.dirty = true;
  // A failure here concerns the write-back, while the removal is already in the cache, so it is
  // logged and the call still returns true.
  if (auto r = cache_put(std::move(leaf), false); !r)
    log::warn(kLog, "btree page write-back failed; page kept dirty", {{"error", r.error().message()}});
  return true;
}

std::expected<std::optional<BTreeEntry>, BTreeError> BTree::find(std::uint64_t key) {
  std::shared_lock op(op_lock_);
  return lookup(root_.load(), key);
}

std::expected<bool, BTreeError> BTree::erase(std::uint64_t key) {
  std::unique_lock op(op_lock_);
  auto r = delete_key(root_.load(), key);
  // A missing key or an error leaves the count alone.
  if (r && *r) entry_count_.fetch_sub(1);
  return r;
}

// Writes the dirty pages, then the header, then syncs. op_lock_ is held throughout, so inserts and
// deletes cannot change a page between its write and the clearing of its flag.
std::expected<void, BTreeError> BTree::flush() {
  std::unique_lock op(op_lock_);
  std::vector<std::uint64_t> pages;
  {
    std::shared_lock c(cache_lock_);
    pages = cache_.dirty_pages();
  }
  std::vector<std::uint64_t> written;
  {
    std::unique_lock io(io_lock_);
    for (std::uint64_t p : pages) {
      Page buf;
      {
        // The cache lock covers only the encoding into buf, so cache readers do not wait for the
        // drive.
        std::shared_lock c(cache_lock_);
        const Node* n = cache_.get(p);
        // A page gone from the cache was already written by cache_put when it was evicted.
        if (!n) continue;
        encode_node(*n, buf.data());
      }
      if (auto r = pwrite_full(fd_.get(), buf.data(), kPageSize, region_offset_ + p * kPageSize); !r)
        return std::unexpected(io_err(r.error()));
      written.push_back(p);
    }
    if (auto r = write_header(); !r) return r;
    flushed_next_free_ = next_free_.load();
  }
  {
    // Shared is enough to keep page writes out during the sync, while page reads can go on.
    std::shared_lock io(io_lock_);
    if (auto r = fsync_retry(fd_.get()); !r) return std::unexpected(io_err(r.error()));
  }
  // Flags are cleared only after the sync succeeded. After an earlier failure the pages stay
  // dirty, and the next flush writes them again.
  std::unique_lock c(cache_lock_);
  for (std::uint64_t p : written)
    if (Node* n = cache_.peek_mut(p)) n->dirty = false;
  return {};
}

// Goes back to the header on the drive and drops the cache, including changes not yet written. The
// header is checked first, so a bad one leaves the state in memory untouched.
std::expected<void, BTreeError> BTree::reload() {
  std::unique_lock op(op_lock_);
  std::unique_lock io(io_lock_);
  Page h;
  if (auto r = pread_full(fd_.get(), h.data(), kPageSize, region_offset_); !r) return std::unexpected(io_err(r.error()));
  auto hdr = parse_header(h.data());
  if (!hdr) return std::unexpected(hdr.error());
  {
    std::unique_lock c(cache_lock_);
    cache_.clear();
  }
  root_ = hdr->root;
  next_free_ = hdr->next_free;
  flushed_next_free_ = hdr->next_free;
  entry_count_ = hdr->count;
  return {};
}

// Walks the tree breadth first from the drive. Leaves are read to learn what they are, then
// dropped; the result counts internal pages, including those already cached.
std::expected<std::uint64_t, BTreeError> BTree::warm_internal() {
  std::uint64_t loaded = 0;
  std::deque<std::uint64_t> queue{root_.load()};
  std::unordered_set<std::uint64_t> seen;
  while (!queue.empty()) {
    const std::uint64_t p = queue.front();
    queue.pop_front();
    // Ends the walk even if damaged pages point back to one already visited.
    if (!seen.insert(p).second) continue;
    auto n = read_page(p);
    if (!n) return std::unexpected(n.error());
    if (n->is_leaf()) continue;
    queue.push_back(n->leftmost);
    for (const auto& en : n->entries) queue.push_back(en.second);
    if (auto r = cache_put(std::move(*n), true); !r) return std::unexpected(r.error());
    ++loaded;
  }
  return loaded;
}

// Covers the region from the header up to the next free page. The result is ignored, since this is
// only a hint to the kernel.
void BTree::advise_sequential(bool on) {
  std::shared_lock io(io_lock_);
  ::posix_fadvise(fd_.get(), static_cast<off_t>(region_offset_), static_cast<off_t>(next_free_.load() * kPageSize),
                  on ? POSIX_FADV_SEQUENTIAL : POSIX_FADV_NORMAL);
}

std::expected<std::uint64_t, BTreeError> BTree::first_leaf_page() {
  std::uint64_t page = root_.load();
  for (int depth = 0; depth < kMaxDepth; ++depth) {
    auto n = get_node(page);
    if (!n) return std::unexpected(n.error());
    if (n->is_leaf()) return page;
    page = n->leftmost;
  }
  return std::unexpected(BTreeError::corruption("leftmost descent deeper than the tree can be"));
}

// Loads leaves in chain order until the budget, the end of the chain or the first failure, and
// returns how many were loaded. A failure is not reported, as the tree works without the warm-up.
std::uint64_t BTree::warm_leaves(std::uint64_t budget) {
  std::shared_lock op(op_lock_);
  auto first = first_leaf_page();
  if (!first || budget == 0) return 0;
  advise_sequential(true);
  std::uint64_t read = 0;
  const std::uint64_t limit = next_free_.load();
  // No more leaves than allocated pages can exist, so the limit stops a chain that loops. With a
  // budget of 100 and next_free_ at 40, at most 40 pages are read.
  for (std::uint64_t p = *first; p != 0 && read < budget && read < limit;) {
    auto n = read_page(p);
    if (!n) break;
    const std::uint64_t next = n->next_leaf;
    if (!cache_put(std::move(*n), true)) break;
    ++read;
    p = next;
  }
  advise_sequential(false);
  return read;
}

std::optional<std::uint64_t> BTree::max_block_id() {
  std::shared_lock op(op_lock_);
  std::uint64_t page = root_.load();
  for (int depth = 0; depth < kMaxDepth; ++depth) {
    auto n = get_node(page);
    if (!n) {
      log::warn(kLog, "max_block_id: btree walk failed", {{"error", n.error().message()}});
      return std::nullopt;
    }
    // key is the bare block id even in a tree with composite keys, so no shift is needed.
    if (n->is_leaf()) return n->records.empty() ? std::nullopt : std::optional(n->records.back().key);
    // The last separator's child covers the highest keys; without separators, leftmost is the only
    // child.
    page = n->entries.empty() ? n->leftmost : n->entries.back().second;
  }
  log::warn(kLog, "max_block_id: btree walk failed", {{"error", "descent too deep"}});
  return std::nullopt;
}

// Returns a page even when its checksum does not match, so the caller must judge the records
// itself. decode_body still rejects a count above the page's capacity.
std::expected<Node, BTreeError> BTree::read_leaf_unchecked(std::uint64_t page_id) {
  Page buf;
  if (auto r = read_raw(page_id, buf.data()); !r) return std::unexpected(r.error());
  if (le::get16(buf.data()) != kBTreeMagic) return std::unexpected(BTreeError::invalid_magic());
  return decode_body(buf.data(), page_id);
}

}  // namespace vantu::storage::jbof
