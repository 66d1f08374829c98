// Freeing blocks: chunk 0's key record is emptied first, then every extent of the block leaves the
// index and its drive's extent tree, a `Free` record is journalled, and the slot goes back at once
// or after the TRIM worker has trimmed it.
#include <fmt/format.h>
#include <xxhash.h>

#include <algorithm>
#include <mutex>
#include <shared_mutex>

#include "common/src/log.hpp"
#include "server/src/storage/jbof/manager.hpp"

namespace vantu::storage::jbof {

namespace {

constexpr std::uint64_t kMaxBlockId = 1ull << 48;
constexpr std::uint64_t kMaxChunks = 65536;
constexpr int kMaxDepth = 64;

// Chunk indexes of every entry of `tree` keyed in [lo, hi): descend to the leaf that holds lo and
// follow the leaf chain.
std::expected<void, BTreeError> scan_range(BTree& tree, std::uint64_t lo, std::uint64_t hi,
                                           std::vector<std::uint64_t>& out) {
  std::uint64_t page = tree.root_page();
  for (int depth = 0;; ++depth) {
    if (depth == kMaxDepth) return std::unexpected(BTreeError::corruption("descent too deep"));
    auto n = tree.get_node(page);
    if (!n) return std::unexpected(n.error());
    if (n->is_leaf()) break;
    auto it = std::upper_bound(n->entries.begin(), n->entries.end(), lo,
                               [](std::uint64_t k, const auto& e) { return k < e.first; });
    page = it == n->entries.begin() ? n->leftmost : std::prev(it)->second;
  }
  const std::uint64_t limit = tree.next_free_page();
  for (std::uint64_t hops = 0; page != 0; ++hops) {
    if (hops > limit) return std::unexpected(BTreeError::corruption("leaf chain loops"));
    auto n = tree.get_node(page);
    if (!n) return std::unexpected(n.error());
    for (const BTreeEntry& e : n->records) {
      const std::uint64_t k = tree.search_key_of(e);
      if (k >= hi) return {};
      if (k >= lo) out.push_back(k & 0xFFFF);
    }
    page = n->next_leaf;
  }
  return {};
}

std::string chunk_list(const std::vector<std::uint64_t>& v) {
  std::string s = "[";
  for (std::size_t i = 0; i < v.size(); ++i) s += (i ? ", " : "") + std::to_string(v[i]);
  return s + "]";
}

}  // namespace

std::expected<void, JbofError> JbofManager::revoke_key(std::uint64_t b) {
  std::unique_lock stripe((*stripe_locks)[placement_key(b, 0) & (kStripeLocks - 1)]);
  std::optional<Extent> found = index->get({b, 0});
  if (!found) {
    const auto views = drive_views();
    auto r = lookup_extent(*index, *drive_hints, mode, views, b, 0);
    if (!r) return std::unexpected(r.error());
    found = *r;
  }
  if (!found || found->drive >= drive_count || (*failed)[found->drive].load()) return {};
  const DriveHandle& dev = (*devices)[found->drive];
  auto rec = read_key_page(dev, superblocks[found->drive], found->slot);
  if (!rec || rec->key.empty() || rec->block_id != b) return {};
  const std::uint64_t h = XXH3_64bits(rec->key.data(), rec->key.size());
  const std::uint64_t kd = h % drive_count;
  if (!(*failed)[kd].load()) (*key_inserts)[kd].push(KeyUpdate::remove(h));
  if (auto w = write_key_page(dev, superblocks[found->drive], found->slot, 0, 0, 0, {}); !w)
    log::warn(kJbofLog, "free: failed to zero key region", {{"block_id", b}, {"error", w.error().message()}});
  return {};
}

std::expected<ChunkFree, JbofError> JbofManager::free_chunk(std::uint64_t b, std::uint64_t c, bool consult,
                                                            bool cleanup, bool key_revoked) {
  const std::uint64_t pk = placement_key(b, c);
  std::unique_lock stripe((*stripe_locks)[pk & (kStripeLocks - 1)]);
  const std::uint64_t epoch = std::atomic_ref<std::uint64_t>(reset_epoch).load();
  std::optional<Extent> found = index->get({b, c});
  if (!found && consult) {
    const auto views = drive_views();
    auto r = lookup_extent(*index, *drive_hints, mode, views, b, c);
    if (!r) return std::unexpected(r.error());
    found = *r;
  }
  if (!found) return ChunkFree::Absent;
  const Extent x = *found;
  const std::uint16_t d = x.drive;
  if (d >= drive_count) {
    index->remove({b, c});
    return ChunkFree::Freed;
  }
  inflight[d].fetch_add(1);
  struct Lower {
    std::atomic<std::uint64_t>& c;
    ~Lower() { c.fetch_sub(1); }
  } lower{inflight[d]};
  if (!cleanup && shutting_down.load()) return std::unexpected(JbofError::simple(JbofError::Kind::ShuttingDown));
  if ((*failed)[d].load()) {
    index->remove({b, c});
    return ChunkFree::Freed;
  }
  index->remove({b, c});
  if (std::atomic_ref<std::uint64_t>(drive_epochs[d]).load() > epoch) return ChunkFree::Freed;
  if (b >= kMaxBlockId || c >= kMaxChunks) {
    index->insert({b, c}, x);
    return ChunkFree::StayedAllocated;
  }
  {
    BTree& tree = *(*extent_trees)[d];
    std::optional<BTreeError> err;
    if (seams && seams->tree_delete) err = seams->tree_delete(b, c);
    if (!err) {
      std::unique_lock op(tree.op_lock());
      auto r = tree.delete_key(tree.root_page(), (b << 16) | c);
      if (!r)
        err = r.error();
      else if (*r)
        tree.decrement_entry_count();
    }
    if (err) {
      log::warn(kJbofLog, "free: btree delete failed", {{"block_id", b}, {"chunk_idx", c}, {"error", err->message()}});
      index->insert({b, c}, x);
      return ChunkFree::StayedAllocated;
    }
  }
  (*extent_inserts)[d].push(ExtentUpdate::remove(b, static_cast<std::uint32_t>(c)));
  {
    JournalRecord rec;
    rec.op = JournalOp::Free;
    rec.block_id = b;
    rec.slot = x.slot;
    rec.len = 0;
    rec.chunk_idx = static_cast<std::uint32_t>(c);
    rec.data_crc = 0;
    Journal& j = *(*journals)[d];
    auto r = j.append(rec, 0, 0, Clock::now() + kDataDeadline);
    if (r && sync_journal) r = j.sync(Clock::now() + kDataDeadline);
    if (!r) {
      log::warn(kJbofLog, "free: Free record not logged", {{"block_id", b}, {"chunk_idx", c}, {"error", r.error().message()}});
      index->insert({b, c}, x);
      return ChunkFree::StayedAllocated;
    }
  }
  drive_hints->remove(pk);
  if (c == 0 && !key_revoked) {
    const DriveHandle& dev = (*devices)[d];
    if (auto rec = read_key_page(dev, superblocks[d], x.slot); rec && !rec->key.empty()) {
      const std::uint64_t h = XXH3_64bits(rec->key.data(), rec->key.size());
      const std::uint64_t kd = h % drive_count;
      if (!(*failed)[kd].load()) (*key_inserts)[kd].push(KeyUpdate::remove(h));
    }
    if (auto w = write_key_page(dev, superblocks[d], x.slot, 0, 0, 0, {}); !w)
      log::warn(kJbofLog, "free: failed to zero key region", {{"block_id", b}, {"error", w.error().message()}});
  }
  if (trim_tx && ((*devices)[d].is_block_device || always_trim))
    (void)trim_tx->send(TrimRequest::trim(d, x.slot, (*trim_generations)[d].load()));  // a stopped worker drops it
  else
    (*freelists)[d]->release(x.slot);
  return ChunkFree::Freed;
}

std::expected<bool, JbofError> JbofManager::free_extents(std::uint64_t b, bool cleanup) {
  std::vector<std::uint64_t> chunks;
  const std::optional<std::uint64_t> counted = chunk_counts->remove(b);
  if (counted)
    for (std::uint64_t c = 0; c <= *counted && c < kMaxChunks; ++c) chunks.push_back(c);
  auto put_back = [&](std::uint64_t top) {
    if (auto old = chunk_counts->insert(b, top); old && *old > top)
      chunk_counts->update(b, [&](std::uint64_t& v) { v = std::max(v, *old); });
  };
  if (mode == IndexMode::BTreeDirect && b < kMaxBlockId) {
    const std::uint64_t lo = b << 16;
    const std::uint64_t hi = b + 1 == kMaxBlockId ? 0xFFFFFFFFFFFF0000ull : (b + 1) << 16;
    for (std::uint64_t d = 0; d < drive_count; ++d) {
      if (d >= direct.size() || !direct[d] || (*failed)[d].load()) continue;
      BTree& tree = *(*extent_trees)[d];
      std::shared_lock op(tree.op_lock());
      if (auto r = scan_range(tree, lo, hi, chunks); !r) {
        if (counted) put_back(*counted);
        return std::unexpected(JbofError::tree_scan(d, r.error()));
      }
    }
    if (counted) put_back(*counted);
  }
  std::sort(chunks.begin(), chunks.end());
  chunks.erase(std::unique(chunks.begin(), chunks.end()), chunks.end());

  bool freed_any = false;
  std::vector<std::uint64_t> stayed;
  auto note = [&](std::uint64_t c, ChunkFree r) {
    if (r == ChunkFree::Freed) freed_any = true;
    if (r == ChunkFree::StayedAllocated) stayed.push_back(c);
  };
  if (chunks.empty()) {
    for (std::uint64_t c = 0, absent = 0; absent < 2 && c < kMaxChunks; ++c) {
      auto r = free_chunk(b, c, true, cleanup);
      if (!r) return std::unexpected(r.error());
      absent = *r == ChunkFree::Absent ? absent + 1 : 0;
      note(c, *r);
    }
  } else {
    // The key record is the value's commit point: a put writes it once every piece is stored, and
    // a free empties it before it gives any piece's slot back. A free stopped short then leaves a
    // block without a key (start-up frees it), never a keyed value over slots that other values
    // have since written.
    const bool revoked = chunks.back() != 0;
    if (revoked)
      if (auto r = revoke_key(b); !r) {
        put_back(chunks.back());
        return std::unexpected(r.error());
      }
    for (auto it = chunks.rbegin(); it != chunks.rend(); ++it) {
      if (*it == 0 && !stayed.empty()) break;
      auto r = free_chunk(b, *it, true, cleanup, revoked);
      if (!r) {
        put_back(chunks.back());
        return std::unexpected(r.error());
      }
      note(*it, *r);
    }
  }
  // Chunks a concurrent write added while the pass ran.
  while (auto top = chunk_counts->remove(b)) {
    for (std::uint64_t c = std::min<std::uint64_t>(*top, kMaxChunks - 1); c >= 1; --c) {
      auto r = free_chunk(b, c, false, cleanup);
      if (!r) return std::unexpected(r.error());
      note(c, *r);
    }
    if (stayed.empty()) {
      auto r = free_chunk(b, 0, false, cleanup);
      if (!r) return std::unexpected(r.error());
      note(0, *r);
    }
  }
  if (!stayed.empty()) {
    std::sort(stayed.begin(), stayed.end());
    stayed.erase(std::unique(stayed.begin(), stayed.end()), stayed.end());
    put_back(stayed.back());
    return std::unexpected(JbofError::from_io(
        OsError::make(IoKind::Os, fmt::format("block {}: chunks {} stayed allocated", b, chunk_list(stayed)))));
  }
  return freed_any;
}

}  // namespace vantu::storage::jbof
