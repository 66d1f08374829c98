// Online reset of a failed drive: wipe and format it as the same member, forget everything held
// about it in memory, re-queue the keys homed on it whose values live elsewhere, checkpoint.
#include <fmt/format.h>
#include <xxhash.h>

#include <algorithm>
#include <limits>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "common/src/log.hpp"
#include "server/src/storage/jbof/manager.hpp"

namespace vantu::storage::jbof {

namespace {
constexpr auto kInflightWait = std::chrono::seconds(20);
}

std::expected<void, JbofError> JbofManager::reset_drive(std::uint32_t d, bool secure) {
  std::lock_guard reset(reset_lock);
  if (d >= drive_count) return std::unexpected(JbofError::simple(JbofError::Kind::NoSuchDevice, d));
  {
    std::lock_guard rl(failure_registry->mu);
    if (const FailedDevice* f = failure_registry->registry.find(d); f && f->blacklisted)
      return std::unexpected(JbofError::simple(JbofError::Kind::DeviceBlacklisted, d));
  }
  if (!(*failed)[d].load()) return std::unexpected(JbofError::simple(JbofError::Kind::DeviceInService, d));
  const std::uint64_t e = reset_epoch + 1;
  drive_epochs[d] = e;
  reset_epoch = e;
  const auto deadline = seam_now(seams.get()) + kInflightWait;
  while (inflight[d].load() != 0) {
    if (seam_now(seams.get()) >= deadline) {
      log::warn(kJbofLog, "reset refused: persists still in flight on the device", {{"device_idx", std::uint64_t{d}}});
      return std::unexpected(JbofError::simple(JbofError::Kind::DeviceFailed, d));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  { std::lock_guard wait_for_running_checkpoint(*checkpoint_lock); }

  const Superblock& old = superblocks[d];
  std::optional<KeyCheck> kc;
  if (old.encrypted()) kc = old.key_check;
  if (auto r = format_drive((*devices)[d], block_size, d, static_cast<std::uint32_t>(drive_count), old.set_id, kc, secure); !r)
    return std::unexpected(r.error());
  {
    std::lock_guard tl(*trim_lock);
    (*trim_generations)[d].fetch_add(1);
  }
  {
    std::unique_lock ck(*checkpoint_lock);
    Bitmap& bm = *(*bitmaps)[d];
    FreeList& fl = *(*freelists)[d];
    for (std::uint64_t s = 0; s < bm.bits(); ++s)
      if (bm.get(s)) bm.clear(s);
    fl.reset_all_free();
    {
      std::lock_guard g((*bitmap_generations)[d].mu);
      (*bitmap_generations)[d].generation = 1;
    }
    // The drive is failed and idle: its journal takes the positions of the empty one the format
    // wrote. The object itself stays, with its metric hooks: the admin API, the history sampler
    // and the checkpoint worker read it at any time.
    auto jfd = open_buffered((*devices)[d].path);
    if (!jfd) return std::unexpected(JbofError::from_io(jfd.error()));
    auto j = Journal::open(std::move(*jfd), old.journal_offset);
    if (!j) return std::unexpected(JbofError::from_io(j.error()));
    if ((*j)->capacity() != (*journals)[d]->capacity())
      return std::unexpected(JbofError::from_io(OsError::make(
          IoKind::InvalidData,
          fmt::format("journal capacity changed from {} to {}", (*journals)[d]->capacity(), (*j)->capacity()))));
    (*journals)[d]->adopt(**j);
    {
      std::lock_guard tl(transactions->mu);
      for (auto& [id, per_drive] : transactions->open)
        if (d < per_drive.size()) per_drive[d] = std::numeric_limits<std::uint64_t>::max();
    }
    if (auto r = (*extent_trees)[d]->reload(); !r) return std::unexpected(JbofError::from_btree(r.error()));
    if (auto r = (*key_trees)[d]->reload(); !r) return std::unexpected(JbofError::from_btree(r.error()));
    while ((*extent_inserts)[d].pop()) {
    }
    while ((*key_inserts)[d].pop()) {
    }
    drop_index_entries(*index, static_cast<std::uint16_t>(d));
    drop_drive_hints(*drive_hints, static_cast<std::uint16_t>(d));
    {
      std::lock_guard rl(failure_registry->mu);
      failure_registry->registry.remove_device(d);
      for (std::uint64_t o = 0; o < drive_count; ++o) {
        if ((*failed)[o].load()) continue;
        const DriveHandle& h = (*devices)[o];
        if (h.size_bytes < kSuperblockSize) continue;
        AlignedBuffer buf(kSuperblockSize);
        if (!read_aligned(h, 0, buf.data(), kSuperblockSize)) continue;
        auto sb = Superblock::decode(buf.data(), kSuperblockSize);
        if (!sb) continue;
        failure_registry->registry.encode_into(*sb);
        (void)write_superblock(h, *sb);
      }
    }
    (*failed)[d].store(false);
  }
  survivor_scan(d);
  checkpoint_now();
  if ((*failed)[d].load()) return std::unexpected(JbofError::simple(JbofError::Kind::DeviceFailed, d));
  log::info(kJbofLog, fmt::format("Device {} wiped and re-initialized", d));
  return {};
}

void JbofManager::survivor_scan(std::uint64_t d) {
  std::vector<std::uint64_t> ids;
  index->for_each([&](const ChunkKey& k, const Extent& e) {
    if (k.second == 0 && e.drive != d) ids.push_back(k.first);
  });
  if (mode == IndexMode::BTreeDirect) {
    for (std::uint64_t p = 0; p < drive_count; ++p) {
      if (p == d || (*failed)[p].load()) continue;
      BTree& tree = *(*extent_trees)[p];
      std::shared_lock op(tree.op_lock());
      auto warn = [&](const std::string& error) {
        log::warn(kJbofLog, "reset: survivor scan failed; some keys re-index on next write", {{"device_idx", p}, {"error", error}});
      };
      auto first = tree.first_leaf_page();
      if (!first) {
        warn(first.error().message());
        continue;
      }
      tree.advise_sequential(true);
      const std::uint64_t max_pages = tree.region_size() / kPageSize;
      std::uint64_t pages = 0;
      for (std::uint64_t pg = *first; pg != 0 && ++pages <= max_pages;) {
        auto leaf = tree.read_leaf_unchecked(pg);
        if (!leaf) {
          warn(leaf.error().message());
          break;
        }
        for (const BTreeEntry& e : leaf->records)
          if (e.chunk_idx == 0) ids.push_back(e.key);
        pg = leaf->next_leaf;
      }
      tree.advise_sequential(false);
    }
  }
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  const auto views = drive_views();
  for (std::uint64_t id : ids) {
    std::unique_lock stripe((*stripe_locks)[id & (kStripeLocks - 1)]);
    auto x = lookup_extent(*index, *drive_hints, mode, views, id, 0);
    if (!x || !*x || (*x)->drive == d || (*x)->drive >= drive_count) continue;
    const Extent ext = **x;
    auto rec = read_key_page((*devices)[ext.drive], superblocks[ext.drive], ext.slot);
    if (!rec || rec->block_id != id || rec->chunk0_crc != ext.crc || rec->key.empty()) continue;
    const std::uint64_t h = XXH3_64bits(rec->key.data(), rec->key.size());
    if (h % drive_count != d) continue;
    const auto vlen = static_cast<std::uint32_t>(std::min<std::uint64_t>(rec->value_len, std::numeric_limits<std::uint32_t>::max()));
    const auto klen = static_cast<std::uint16_t>(std::min<std::size_t>(rec->key.size(), kMaxKeyBytes));
    (*key_inserts)[d].push(KeyUpdate::insert(h, id, ext.slot, vlen, ext.drive, ext.crc, klen));
  }
}

}  // namespace vantu::storage::jbof
