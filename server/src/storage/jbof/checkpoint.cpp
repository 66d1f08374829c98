// The checkpoint: folds the queued tree updates into each healthy drive's B+trees, writes the
// trees, the bitmap and the data to stable storage, and only then moves the journal tail.
#include <fmt/format.h>

#include <limits>
#include <thread>

#include "common/src/error.hpp"
#include "common/src/log.hpp"
#include "server/src/storage/jbof/manager.hpp"

namespace vantu::storage::jbof {

namespace {

// The loop looks at the stop flag, the clock and the journals once per step, so a stop request can
// wait about this long before its final checkpoint starts.
constexpr auto kStep = std::chrono::milliseconds(100);
constexpr auto kPeriod = std::chrono::seconds(30);

// Logs the error and marks drive d failed. The callers then leave that drive and go on with the
// next, so one bad drive does not hold up the others.
void fail(const CheckpointContext& ctx, const Sender<std::uint64_t>& tx, std::uint64_t d, std::string_view what,
          const std::string& error) {
  log::warn(kJbofLog, fmt::format("{} {}: {}", what, d, error));
  mark_failed(*ctx.failed, tx, d);
}

// Drains drive i's queues into its trees; false when the drive failed. `any` tells whether a
// record was taken.
bool drain(const CheckpointContext& ctx, const Sender<std::uint64_t>& tx, std::uint64_t i, bool& any) {
  BTree& et = *(*ctx.extent_trees)[i];
  // Each pop takes the queue's lock only briefly, so producers can go on pushing meanwhile; the
  // loop ends when it finds the queue empty.
  while (auto u = (*ctx.extent_inserts)[i].pop()) {
    any = true;
    if (u->kind == ExtentUpdate::Kind::Insert) {
      if (auto r = et.insert(u->entry); !r) {
        fail(ctx, tx, i, "Checkpoint btree insert failed on device", r.error().message());
        return false;
      }
      continue;
    }
    auto key = extent_key(u->block_id, u->chunk_idx);
    // A block id or chunk index too wide for its key field cannot have been inserted either, so
    // there is nothing to erase.
    if (!key) continue;
    if (auto r = et.erase(*key); !r) {
      fail(ctx, tx, i, "Checkpoint btree delete failed on device", r.error().message());
      return false;
    }
  }
  BTree& kt = *(*ctx.key_trees)[i];
  while (auto u = (*ctx.key_inserts)[i].pop()) {
    any = true;
    if (u->kind == KeyUpdate::Kind::Insert) {
      if (auto r = kt.insert(u->entry); !r) {
        fail(ctx, tx, i, "Checkpoint key btree insert failed on device", r.error().message());
        return false;
      }
      continue;
    }
    // A key entry that cannot be removed only costs a stale lookup that the key page refutes.
    (void)kt.erase(u->key_hash);
  }
  return true;
}

// Syncs the drive first, then lets an installed seam replace the result. The seam gets 0 or a
// negative errno: a negative answer becomes that error, zero or more becomes success, and no
// answer keeps the real result.
std::expected<void, OsError> datasync(const CheckpointContext& ctx, std::uint64_t i) {
  auto r = fdatasync_retry((*ctx.devices)[i].raw_fd());
  if (ctx.seams && ctx.seams->fsync_result) {
    if (auto o = ctx.seams->fsync_result(i, r ? 0 : -r.error().code)) {
      if (*o < 0) return std::unexpected(OsError::from_errno(-*o));
      return {};
    }
  }
  return r;
}

}  // namespace

// The order carries the guarantee: read the journal head, drain the queues, write trees and
// bitmap, sync, and only then move the tail. Moving it earlier could lose an update in a crash,
// gone from the journal and not yet in the trees.
void jbof_checkpoint(const CheckpointContext& ctx, const Sender<std::uint64_t>& tx) {
  std::lock_guard lk(*ctx.checkpoint_lock);
  if (ctx.metadata_flush_failed->load()) return;
  for (std::uint64_t i = 0; i < ctx.journals->size(); ++i) {
    if ((*ctx.failed)[i].load()) continue;
    Journal& j = *(*ctx.journals)[i];
    // Read before the drain. A record journaled later may have its tree update queued after the
    // drain has ended, so it must stay in the journal.
    std::uint64_t target = j.head();
    bool any = false;
    if (!drain(ctx, tx, i, any)) continue;
    // With nothing drained and an empty journal there is nothing to write. A journal with records
    // in it goes on even when the queues were empty, so that its tail can move.
    if (!any && j.head() == j.tail()) continue;
    if (auto r = (*ctx.extent_trees)[i]->flush(); !r) {
      fail(ctx, tx, i, "Checkpoint btree flush failed on device", r.error().message());
      continue;
    }
    if (auto r = (*ctx.key_trees)[i]->flush(); !r) {
      fail(ctx, tx, i, "Checkpoint key btree flush failed on device", r.error().message());
      continue;
    }
    std::vector<std::uint8_t> image = (*(*ctx.freelists)[i]).allocated_bytes();
    const Superblock& sb = ctx.superblocks[i];
    // The bitmap area has a fixed size, so a shorter image is filled up with zero bytes.
    image.resize(static_cast<std::size_t>(sb.bitmap_bytes), 0);
    if (auto r = persist_bitmap((*ctx.devices)[i], sb, (*ctx.bitmap_generations)[i], image); !r) {
      fail(ctx, tx, i, "Checkpoint bitmap write failed on device", r.error().message());
      continue;
    }
    if (auto r = datasync(ctx, i); !r) {
      fail(ctx, tx, i, "Checkpoint datasync failed on device", r.error().message());
      continue;
    }
    {
      std::lock_guard tl(ctx.transactions->mu);
      // An open transaction holds the tail back to its own position on this drive. With the head
      // at 900 and transactions open at 700 and 850, the target becomes 700.
      for (const auto& [id, per_drive] : ctx.transactions->open)
        if (i < per_drive.size()) target = std::min(target, per_drive[i]);
    }
    if (auto r = j.checkpoint(target); !r) fail(ctx, tx, i, "Checkpoint failed on journal", r.error().message());
  }
}

// Checkpoints every 30 seconds, sooner when a journal is half full, and once more on stop. The
// context is taken by value, so the loop keeps its own copy. Each checkpoint starts the period
// afresh.
void checkpoint_loop(CheckpointContext ctx, Sender<std::uint64_t> tx, std::shared_ptr<std::atomic<bool>> stop) {
  auto now = [&] { return seam_now(ctx.seams.get()); };
  for (;;) {
    const Clock::time_point t0 = now();
    for (;;) {
      if (stop->load()) {
        jbof_checkpoint(ctx, tx);
        return;
      }
      std::this_thread::sleep_for(kStep);
      if (now() - t0 >= kPeriod) {
        jbof_checkpoint(ctx, tx);
        break;
      }
      bool triggered = false;
      for (std::uint64_t i = 0; i < ctx.journals->size(); ++i) {
        if ((*ctx.failed)[i].load()) continue;
        const Journal& j = *(*ctx.journals)[i];
        const std::uint64_t used = j.head() - j.tail();
        // True from half full on: with a capacity of 1000, 500 used triggers and 499 does not. One
        // such journal is enough, and the checkpoint then covers all healthy drives.
        if (used * 2 >= j.capacity()) {
          triggered = true;
          break;
        }
      }
      if (triggered) {
        jbof_checkpoint(ctx, tx);
        break;
      }
    }
  }
}

}  // namespace vantu::storage::jbof
