#include "server/src/storage/jbof/extent_index.hpp"

#include <cstring>
#include <unordered_set>

#include "common/src/crc32c.hpp"
#include "server/src/storage/jbof/le.hpp"

namespace vantu::storage::jbof {

std::uint64_t process_hash_seed() {
  static const std::uint64_t seed = [] {
    std::random_device rd;
    return (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
  }();
  return seed;
}

std::expected<std::optional<Extent>, JbofError> lookup_extent(const ExtentIndex& index, DriveHints& hints,
                                                              IndexMode mode, std::span<const DriveView> drives,
                                                              std::uint64_t b, std::uint64_t c) {
  if (auto e = index.get({b, c})) return e;
  if (mode == IndexMode::InMemory || drives.empty()) return std::nullopt;
  auto key = extent_key(b, c);
  if (!key) return std::nullopt;
  const std::uint64_t p = placement_key(b, c);
  std::optional<BTreeError> first_error;
  auto search = [&](std::size_t d) -> std::optional<Extent> {
    BTree& t = *drives[d].extent_tree;
    std::shared_lock op(t.op_lock());
    auto r = t.lookup(t.root_page(), *key);
    if (!r) {
      if (!first_error) first_error = r.error();
      return std::nullopt;
    }
    if (!*r) return std::nullopt;
    return Extent{(*r)->slot, (*r)->len, (*r)->crc, static_cast<std::uint16_t>(d)};
  };
  std::optional<std::size_t> hinted;
  if (auto h = hints.get(p); h && *h < drives.size() && drives[*h].qualifies()) {
    hinted = *h;
    if (auto e = search(*h)) return e;
  }
  const std::size_t m = static_cast<std::size_t>(p % drives.size());
  if (drives[m].qualifies() && hinted != m) {
    if (auto e = search(m)) return e;
  }
  for (std::size_t i = 0; i < drives.size(); ++i) {
    if (i == m || i == hinted || !drives[i].qualifies()) continue;
    if (auto e = search(i)) {
      hints.insert(p, static_cast<std::uint16_t>(i));
      return e;
    }
  }
  if (first_error) return std::unexpected(JbofError::from_btree(*first_error));
  return std::nullopt;
}

std::expected<void, BTreeError> scan_extent_leaves(BTree& tree, Bitmap& bitmap, FreeList& freelist, std::uint16_t d,
                                                   std::uint64_t drive_count, DriveHints& hints, ExtentIndex& index) {
  std::shared_lock op(tree.op_lock());
  auto first = tree.first_leaf_page();
  if (!first) return std::unexpected(first.error());
  tree.advise_sequential(true);
  struct Restore {
    BTree& t;
    ~Restore() { t.advise_sequential(false); }
  } restore{tree};

  const std::uint64_t total = freelist.total();
  const std::uint64_t limit = tree.next_free_page();
  std::unordered_map<std::uint32_t, ChunkKey> owner;  // slot -> chunk that claimed it
  std::unordered_set<std::uint32_t> contested;
  std::unordered_set<std::uint64_t> visited;
  std::vector<std::uint32_t> taken;
  for (std::uint64_t page = *first; page != 0;) {
    // A damaged link could point anywhere, including back into the chain.
    if (page >= limit || !visited.insert(page).second) break;
    auto leaf = tree.read_leaf_unchecked(page);
    if (!leaf) return std::unexpected(leaf.error());
    for (const BTreeEntry& r : leaf->records) {
      if (r.slot >= total || r.chunk_idx >= (1u << 16)) continue;
      const ChunkKey k{r.key, r.chunk_idx};
      auto [it, fresh] = owner.try_emplace(r.slot, k);
      if (!fresh && it->second != k) {
        contested.insert(r.slot);
        continue;
      }
      bitmap.set(r.slot);
      taken.push_back(r.slot);
      const std::uint64_t p = placement_key(r.key, r.chunk_idx);
      if (drive_count != 0 && p % drive_count != d) hints.insert(p, d);
      if (auto old = index.insert(k, Extent{r.slot, r.len, r.crc, d}); old && old->slot != r.slot && old->drive == d) {
        // The same chunk seen twice: the later record wins and the earlier slot is no longer its.
        owner.erase(old->slot);
      }
    }
    page = leaf->next_leaf;
  }
  freelist.take_all(taken);
  // Two different chunks on one slot: neither can be trusted. The slot stays allocated so nothing
  // overwrites it before an offline check reclaims it.
  for (std::uint32_t s : contested) {
    auto it = owner.find(s);
    if (it == owner.end()) continue;
    if (auto e = index.get(it->second); e && e->slot == s && e->drive == d) index.remove(it->second);
  }
  return {};
}

std::expected<void, JbofError> release_uncommitted(BTree& tree, Bitmap& bitmap, FreeList& freelist, ExtentIndex& index,
                                                   std::uint64_t b, std::uint64_t c, std::uint32_t s) {
  if (auto key = extent_key(b, c)) {
    std::unique_lock op(tree.op_lock());
    auto r = tree.delete_key(tree.root_page(), *key);
    if (!r) return std::unexpected(JbofError::from_btree(r.error()));
    if (*r) tree.decrement_entry_count();
  }
  index.remove({b, c});
  bitmap.clear(s);
  freelist.release(s);
  return {};
}

void discard_new_extent(ExtentIndex& index, DriveHints& hints, FreeList& freelist, std::uint64_t b, std::uint64_t c,
                        std::uint32_t s) {
  index.remove({b, c});
  hints.remove(placement_key(b, c));
  freelist.release(s);
}

std::size_t drop_index_entries(ExtentIndex& index, std::uint16_t drive) {
  return index.remove_if([&](const ChunkKey&, const Extent& e) { return e.drive == drive; });
}

std::size_t drop_drive_hints(DriveHints& hints, std::uint16_t drive) {
  return hints.remove_if([&](const std::uint64_t&, const std::uint16_t& d) { return d == drive; });
}

namespace {
std::expected<std::uint64_t, JbofError> key_page_offset(const Superblock& sb, std::uint64_t slot) {
  if (slot >= sb.total_slots) return std::unexpected(JbofError::simple(JbofError::Kind::InvalidSlot, slot, sb.total_slots));
  std::uint64_t rel = 0, off = 0;
  if (__builtin_mul_overflow(slot, KEY_SLOT_BYTES, &rel) || __builtin_add_overflow(sb.key_region_offset, rel, &off))
    return std::unexpected(JbofError::simple(JbofError::Kind::OffsetOverflow, slot));
  return off;
}

std::uint32_t key_page_checksum(const std::uint8_t* page) {
  std::array<std::uint8_t, 4096> copy;
  std::memcpy(copy.data(), page, 4096);
  le::put32(copy.data() + 22, 0);
  return crc32c(0, copy.data(), copy.size());
}
}  // namespace

std::expected<KeyRecord, JbofError> read_key_page(const DriveHandle& drive, const Superblock& sb, std::uint64_t slot) {
  auto off = key_page_offset(sb, slot);
  if (!off) return std::unexpected(off.error());
  AlignedBuffer page(4096);
  if (auto r = read_aligned(drive, *off, page.data(), 4096); !r) return std::unexpected(JbofError::from_device(r.error()));
  const std::uint16_t klen = le::get16(page.data() + 12);
  if (klen > kMaxKeyBytes || le::get32(page.data() + 22) != key_page_checksum(page.data())) return KeyRecord{};
  KeyRecord k;
  k.block_id = le::get64(page.data());
  k.chunk0_crc = le::get32(page.data() + 8);
  k.value_len = le::get64(page.data() + 14);
  k.key.assign(page.data() + 26, page.data() + 26 + klen);
  return k;
}

std::expected<void, JbofError> write_key_page(const DriveHandle& drive, const Superblock& sb, std::uint64_t slot,
                                              std::uint64_t block_id, std::uint32_t chunk0_crc, std::uint64_t value_len,
                                              std::span<const std::uint8_t> key) {
  auto off = key_page_offset(sb, slot);
  if (!off) return std::unexpected(off.error());
  AlignedBuffer page(4096);
  const std::size_t klen = std::min(key.size(), kMaxKeyBytes);
  le::put64(page.data(), block_id);
  le::put32(page.data() + 8, chunk0_crc);
  le::put16(page.data() + 12, static_cast<std::uint16_t>(klen));
  le::put64(page.data() + 14, value_len);
  if (klen) std::memcpy(page.data() + 26, key.data(), klen);
  le::put32(page.data() + 22, key_page_checksum(page.data()));
  if (auto r = write_aligned(drive, *off, page.data(), 4096); !r) return std::unexpected(JbofError::from_device(r.error()));
  return {};
}

}  // namespace vantu::storage::jbof
