// Closing a drive set: the metadata flush that lets the next open skip replay, and the abandon
// that leaves the drives exactly as a crash would.
#include <fmt/format.h>

#include <limits>
#include <mutex>
#include <thread>

#include "common/src/log.hpp"
#include "server/src/storage/jbof/manager.hpp"

namespace vantu::storage::jbof {

namespace {
constexpr auto kInflightWait = std::chrono::seconds(20);
}

std::expected<void, JbofError> JbofManager::shutdown_set() {
  if (metadata_flushed || abandoned) return {};
  shutting_down.store(true);
  for (std::uint64_t i = 0; i < drive_count; ++i) {
    const auto deadline = seam_now(seams.get()) + kInflightWait;
    while (inflight[i].load() != 0) {
      if (seam_now(seams.get()) >= deadline) {
        log::warn(kJbofLog, "shutdown: writes still in flight, leaving the drives for journal replay", {{"device_idx", i}});
        return std::unexpected(JbofError::simple(JbofError::Kind::ShuttingDown));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  // The periodic checkpoint ends here (after its last pass) so that nothing rewrites tree pages
  // or bitmaps once the drives are marked clean.
  if (checkpoint_worker.joinable()) {
    checkpoint_stop->store(true);
    checkpoint_worker.join();
  }

  std::unique_lock lk(*checkpoint_lock);
  if (metadata_flushed) return {};
  if (metadata_flush_failed->load()) return std::unexpected(JbofError::simple(JbofError::Kind::MetadataFlushFailed));
  auto fail = [&](JbofError e) -> std::expected<void, JbofError> {
    metadata_flush_failed->store(true);
    return std::unexpected(std::move(e));
  };

  // The queued updates first, in order (in BTreeDirect mode they are the only record of recent
  // writes), then every live index entry over them.
  for (std::uint64_t i = 0; i < drive_count; ++i) {
    if ((*failed)[i].load()) continue;
    BTree& et = *(*extent_trees)[i];
    while (auto u = (*extent_inserts)[i].pop()) {
      if (u->kind == ExtentUpdate::Kind::Insert) {
        if (auto r = et.insert(u->entry); !r) return fail(JbofError::from_btree(r.error()));
        continue;
      }
      auto key = extent_key(u->block_id, u->chunk_idx);
      if (!key) continue;
      if (auto r = et.erase(*key); !r) return fail(JbofError::from_btree(r.error()));
    }
    BTree& kt = *(*key_trees)[i];
    while (auto u = (*key_inserts)[i].pop()) {
      if (u->kind == KeyUpdate::Kind::Insert) {
        if (auto r = kt.insert(u->entry); !r) return fail(JbofError::from_btree(r.error()));
        continue;
      }
      std::unique_lock op(kt.op_lock());
      auto r = kt.delete_key(kt.root_page(), u->key_hash);
      if (!r) return fail(JbofError::from_btree(r.error()));
      if (*r) kt.decrement_entry_count();
    }
  }

  std::optional<BTreeError> insert_error;
  index->for_each([&](const ChunkKey& k, const Extent& e) {
    if (insert_error || e.drive >= drive_count || (*failed)[e.drive].load()) return;
    const BTreeEntry entry{k.first, e.slot, e.len, placement_key(k.first, k.second), 0, e.drive,
                           static_cast<std::uint32_t>(k.second), e.crc};
    if (auto r = (*extent_trees)[e.drive]->insert(entry); !r) insert_error = r.error();
  });
  if (insert_error) return fail(JbofError::from_btree(*insert_error));
  if (trim_worker.joinable()) {
    trim_stop->store(true);
    while (!trim_done->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  for (std::uint64_t i = 0; i < drive_count; ++i) {
    if ((*failed)[i].load()) continue;
    if (auto r = (*extent_trees)[i]->flush(); !r) return fail(JbofError::from_btree(r.error()));
    if (auto r = (*key_trees)[i]->flush(); !r) return fail(JbofError::from_btree(r.error()));
    std::vector<std::uint8_t> image = (*freelists)[i]->allocated_bytes();
    image.resize(static_cast<std::size_t>(superblocks[i].bitmap_bytes), 0);
    if (auto r = persist_bitmap((*devices)[i], superblocks[i], (*bitmap_generations)[i], image); !r)
      return fail(JbofError::from_device(r.error()));
    if (auto r = fdatasync_retry((*devices)[i].raw_fd()); !r)
      return fail(JbofError::from_device(DeviceError::make_io(r.error())));
  }

  std::vector<std::uint64_t> pins(drive_count, std::numeric_limits<std::uint64_t>::max());
  {
    std::lock_guard tl(transactions->mu);
    for (const auto& [id, per_drive] : transactions->open)
      for (std::uint64_t d = 0; d < drive_count && d < per_drive.size(); ++d) pins[d] = std::min(pins[d], per_drive[d]);
  }
  for (std::uint64_t i = 0; i < drive_count; ++i) {
    if ((*failed)[i].load()) continue;
    Journal& j = *(*journals)[i];
    const std::uint64_t upto = pins[i] == std::numeric_limits<std::uint64_t>::max() ? j.head() : pins[i];
    if (auto r = j.checkpoint(upto); !r) return fail(JbofError::from_io(r.error()));
  }
  for (std::uint64_t i = 0; i < drive_count; ++i) {
    if ((*failed)[i].load() || pins[i] != std::numeric_limits<std::uint64_t>::max()) continue;
    Superblock sb = superblocks[i];
    sb.flags |= kFlagCleanShutdown;
    std::lock_guard rl(failure_registry->mu);
    failure_registry->registry.encode_into(sb);
    if (auto r = write_superblock((*devices)[i], sb); !r) return fail(JbofError::from_device(r.error()));
    if (auto r = fdatasync_retry((*devices)[i].raw_fd()); !r)
      return fail(JbofError::from_device(DeviceError::make_io(r.error())));
  }
  metadata_flushed = true;
  log::info(kJbofLog, "JBOF metadata flushed to drive");
  return {};
}

void JbofManager::abandon() {
  if (abandoned) return;
  abandoned = true;
  shutting_down.store(true);
  // Checkpoints and TRIM passes skip failed drives and do nothing after a failed flush; the
  // failure worker is not told, so the registry in the superblocks stays as it is.
  metadata_flush_failed->store(true);
  for (auto& f : *failed) f.store(true);
  {
    // A TRIM pass drops what it holds for a drive whose generation moved.
    std::lock_guard tl(*trim_lock);
    for (auto& g : *trim_generations) g.fetch_add(1);
  }
  if (trim_worker.joinable()) trim_stop->store(true);
  if (checkpoint_worker.joinable()) checkpoint_stop->store(true);
  if (failure_worker.joinable()) failure_stop->store(true);
  for (Writer& w : writers) {
    w.tx.reset();
    if (w.thread.joinable()) w.thread.join();
  }
  writers.clear();
  trim_tx.reset();
  if (trim_worker.joinable()) trim_worker.join();
  if (checkpoint_worker.joinable()) checkpoint_worker.join();
  if (failure_worker.joinable()) failure_worker.join();
}

}  // namespace vantu::storage::jbof
