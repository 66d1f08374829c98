/*
 * A background thread parks on a `Parker`, wakes on a signal or after one second, and calls
 * `Evictor::tick`, which compares the fill with the high watermark and runs a pass unless it is
 * backing off. A pass works down to the low watermark on its own running estimate of used bytes,
 * since capacity is read when a phase is planned and not after each free. The stop flag is shared
 * between `EvictorHandle` and the thread, and is also tested between blocks so that shutdown need
 * not wait for a whole pass.
 */
#include "server/src/block/eviction.hpp"

#include <algorithm>
#include <queue>
#include <system_error>

#include "common/src/log.hpp"
#include "server/src/block/thread_name.hpp"

namespace vantu::block::eviction {

namespace {

constexpr std::string_view kTarget = "vantu::block::eviction";
// Blocks idle for less than half a second are spared. The test is made during the index scan and
// again under the block's lock.
constexpr std::uint64_t kGraceNs = 500'000'000;
constexpr std::uint64_t kMaxCandidates = 65'536;
constexpr std::chrono::seconds kBackoff{6};

using index::entry::BlockState;
using index::entry::EntryRef;

// Rounds down, so 699 of 1000 bytes is 69 and stays below a watermark of 70. The 128-bit product
// cannot overflow; `total_bytes` must be nonzero, which `tick` checks first.
std::uint64_t fill_percent(const storage::Capacity& c) {
  return static_cast<std::uint64_t>(static_cast<unsigned __int128>(c.used_bytes) * 100 / c.total_bytes);
}

struct Plan {
  std::uint64_t used = 0;
  std::uint64_t target = 0;
  std::uint64_t unit = 1;
  std::uint64_t limit = 0;
};

// Returns nothing when capacity is unknown or zero, or when use is already at or below the target,
// so a caller holding a plan always has bytes to reclaim.
std::optional<Plan> plan(storage::StorageBackend& backend, std::uint8_t low) {
  auto cap = backend.capacity();
  if (!cap || cap->total_bytes == 0) return std::nullopt;
  Plan p;
  p.used = cap->used_bytes;
  p.target = static_cast<std::uint64_t>(static_cast<unsigned __int128>(cap->total_bytes) * low / 100);
  if (p.used <= p.target) return std::nullopt;
  auto bs = backend.block_size();
  // A missing or zero block size becomes 1, which keeps the divisions here and in `charge_units`
  // defined and charges blocks by their exact length.
  p.unit = bs && *bs != 0 ? *bs : 1;
  const std::uint64_t estimate = (p.used - p.target) / p.unit + 1;
  // Twice the estimate leaves spares for candidates that turn out busy or recently used. With 40
  // MiB used, a 30 MiB target and 4 MiB units, the estimate is 10 / 4 + 1 = 3 and the limit 6.
  // Testing the estimate before doubling keeps the product from overflowing.
  p.limit = std::min<std::uint64_t>(estimate > kMaxCandidates ? kMaxCandidates : 2 * estimate, kMaxCandidates);
  return p;
}

// Rounds a length up to whole units, counting an empty block as one byte: with 4 MiB units, 0 or 1
// byte is charged 4 MiB. The result saturates at the 64-bit maximum instead of wrapping; `unit`
// must not be zero.
std::uint64_t charge_units(std::uint64_t data_len, std::uint64_t unit) {
  const std::uint64_t n = std::max<std::uint64_t>(data_len, 1);
  const unsigned __int128 units = n / unit + (n % unit != 0 ? 1 : 0);
  const unsigned __int128 bytes = units * unit;
  return bytes > ~0ull ? ~0ull : static_cast<std::uint64_t>(bytes);
}

std::uint64_t sub_floor(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

}  // namespace

PassResult run_eviction_pass(manager::BlockManager& mgr, const EvictionSettings& settings,
                             const std::atomic<bool>& stop) {
  PassResult result;
  auto& backend = mgr.storage();
  if (!backend) return result;
  auto& clock = *mgr.clock();

  // Phase A: least recently used first, from the index.
  if (auto p = plan(*backend, settings.low_watermark)) {
    struct Cand {
      std::uint64_t idle;
      EntryRef e;
    };
    // The inverted comparison puts the least idle candidate on top, so a full heap replaces that
    // one when a longer idle block appears. Memory stays bounded by the limit however large the
    // index is.
    auto less_idle_on_top = [](const Cand& a, const Cand& b) { return a.idle > b.idle; };
    std::priority_queue<Cand, std::vector<Cand>, decltype(less_idle_on_top)> heap(less_idle_on_top);
    const Instant now = clock.now();
    mgr.index()->for_each([&](const EntryRef& e) {
      const BlockState st = e->load_state();
      if (st != BlockState::Persisted && st != BlockState::Evicted) return;
      const std::uint64_t idle = e->idle_ns(now);
      if (idle < kGraceNs) {
        ++result.within_idle_floor;
        return;
      }
      if (p->limit == 0) return;
      if (heap.size() < p->limit) {
        heap.push({idle, e});
      } else if (idle > heap.top().idle) {
        heap.pop();
        heap.push({idle, e});
      }
    });
    std::vector<Cand> order;
    order.reserve(heap.size());
    while (!heap.empty()) {
      order.push_back(heap.top());
      heap.pop();
    }
    // The heap drains from least to most idle, so reversing puts the least recently used block
    // first.
    std::reverse(order.begin(), order.end());

    std::uint64_t remaining = p->used;
    for (auto& c : order) {
      if (remaining <= p->target) break;
      if (stop.load(std::memory_order_acquire)) break;
      // Never waits for a block whose lock is held elsewhere, for instance by a storage write; it
      // is skipped for this pass.
      std::unique_lock io(c.e->io_lock, std::try_to_lock);
      if (!io.owns_lock()) continue;
      // The block may have been used since the scan, so its idle time is measured again with the
      // lock held.
      if (c.e->idle_ns(clock.now()) < kGraceNs) continue;
      // Moving to `Retired` claims the block from either evictable state. If both exchanges fail,
      // its state has changed since the scan and it must be left alone.
      if (!c.e->cas_state(BlockState::Persisted, BlockState::Retired) &&
          !c.e->cas_state(BlockState::Evicted, BlockState::Retired))
        continue;
      // From here the block leaves the index even if the storage free below fails. Such a block is
      // not counted as freed, so `remaining` does not drop and the loop goes on to further
      // candidates.
      mgr.index()->remove(c.e->block_id);
      if (auto run = c.e->take_run()) mgr.defer_release(std::move(*run));
      auto freed = backend->free(c.e->block_id);
      if (!freed) {
        log::warn(kTarget, "reclaim: storage free failed", {{"block_id", c.e->block_id}, {"error", freed.error()}});
      } else if (!*freed) {
        log::warn(kTarget, "storage reclaim found no extents for an indexed block", {{"block_id", c.e->block_id}});
      } else {
        const std::uint64_t charged = charge_units(c.e->data_len.load(std::memory_order_acquire), p->unit);
        remaining = sub_floor(remaining, charged);
        mgr.storage_evicted_bytes.fetch_add(charged, std::memory_order_relaxed);
        ++result.blocks_freed;
      }
    }
    mgr.storage_evictions.fetch_add(result.blocks_freed, std::memory_order_relaxed);
  }

  // Phase B: blocks that only storage knows, once phase A found nothing.
  if (result.blocks_freed == 0 && !stop.load(std::memory_order_acquire)) {
    // Capacity is read afresh, because phase A may have tried to free blocks without counting any.
    if (auto p = plan(*backend, settings.low_watermark)) {
      result.ran_phase_b = true;
      std::uint64_t used = p->used;
      for (const auto& d : backend->durable_blocks(p->limit)) {
        if (used <= p->target) break;
        if (stop.load(std::memory_order_acquire)) break;
        // An indexed block is subject to the idle, lock and state checks of phase A, which this
        // loop does not make.
        if (mgr.index()->contains_id(d.block_id)) continue;
        auto freed = backend->free(d.block_id);
        if (!freed) {
          log::warn(kTarget, "reclaim: storage free failed", {{"block_id", d.block_id}, {"error", freed.error()}});
          continue;
        }
        if (!*freed) continue;
        // No data length is at hand here, so the charge is extents times unit: 2 extents of 100
        // bytes count as 200.
        const unsigned __int128 c = static_cast<unsigned __int128>(d.extent_count) * p->unit;
        const std::uint64_t charged = c > ~0ull ? ~0ull : static_cast<std::uint64_t>(c);
        used = sub_floor(used, charged);
        mgr.storage_evicted_bytes.fetch_add(charged, std::memory_order_relaxed);
        ++result.unindexed_freed;
      }
      mgr.storage_evictions_unindexed.fetch_add(result.unindexed_freed, std::memory_order_relaxed);
    }
  }

  backend->flush_trims();
  mgr.storage_eviction_passes.fetch_add(1, std::memory_order_relaxed);
  // A pass cut short by the stop flag before freeing anything is counted as starved too.
  if (result.blocks_freed + result.unindexed_freed == 0)
    mgr.storage_eviction_starved_passes.fetch_add(1, std::memory_order_relaxed);
  return result;
}

void Parker::unpark() {
  {
    // Setting the token under the mutex closes the gap between the waiter testing it and going to
    // sleep, where a notification alone would be lost.
    std::lock_guard lk(mu_);
    token_ = true;
  }
  cv_.notify_one();
}

void Parker::park_for(std::chrono::milliseconds timeout) {
  std::unique_lock lk(mu_);
  // A token already set makes this return at once, and the predicate absorbs spurious wake-ups.
  // Several `unpark` calls before a wait collapse into one, as the token is a flag and not a
  // count.
  cv_.wait_for(lk, timeout, [&] { return token_; });
  token_ = false;
}

Evictor::Evictor(std::shared_ptr<manager::BlockManager> mgr, EvictionSettings settings)
    : mgr_(std::move(mgr)), settings_(settings) {}

std::optional<PassResult> Evictor::tick(const std::atomic<bool>& stop) {
  auto& backend = mgr_->storage();
  if (!backend) return std::nullopt;
  auto cap = backend->capacity();
  if (!cap || cap->total_bytes == 0) return std::nullopt;
  const std::uint64_t fill = fill_percent(*cap);
  if (fill < settings_.high_watermark) {
    retry_deadline_.reset();
    warned_ = false;
    return std::nullopt;
  }
  const Instant now = mgr_->clock()->now();
  // A deadline equal to `now` has expired, so a pass runs again exactly six seconds after the
  // starved one ended. Until then wake-ups cost only a capacity query, not an index scan.
  if (retry_deadline_ && *retry_deadline_ > now) return std::nullopt;
  PassResult r = run_eviction_pass(*mgr_, settings_, stop);
  if (r.blocks_freed + r.unindexed_freed == 0) {
    retry_deadline_ = mgr_->clock()->now() + kBackoff;
    // `warned_` limits a run of starved passes to one warning; a pass that frees something, or a
    // fill below the high watermark, rearms it.
    if (!warned_) {
      log::warn(kTarget, "Storage above the eviction watermark with no reclaimable blocks",
                {{"fill_percent", fill},
                 {"high_watermark", static_cast<unsigned>(settings_.high_watermark)},
                 {"within_idle_floor", r.within_idle_floor}});
      warned_ = true;
    }
  } else {
    retry_deadline_.reset();
    log::info(kTarget, "Storage eviction pass complete",
              {{"fill_percent", fill}, {"blocks_freed", r.blocks_freed}, {"unindexed_freed", r.unindexed_freed}});
    warned_ = false;
  }
  return r;
}

EvictorHandle::EvictorHandle(std::shared_ptr<std::atomic<bool>> stop, std::shared_ptr<Parker> parker,
                             std::thread thread)
    : stop_(std::move(stop)), parker_(std::move(parker)), thread_(std::move(thread)) {}

EvictorHandle::~EvictorHandle() { stop(); }

void EvictorHandle::stop() {
  // The flag must be set before the wake-up, or the thread could wake, see it clear and begin
  // another tick. After the join the thread is no longer joinable, so a later call, including the
  // destructor's, skips the join.
  stop_->store(true, std::memory_order_release);
  parker_->unpark();
  if (thread_.joinable()) thread_.join();
}

std::unique_ptr<EvictorHandle> start_evictor(std::shared_ptr<manager::BlockManager> mgr, EvictionSettings settings) {
  if (!settings.enabled) {
    log::info(kTarget, "Storage eviction disabled; drives will fill and reject writes");
    return nullptr;
  }
  const auto& backend = mgr->storage();
  std::optional<storage::Capacity> cap;
  if (backend) cap = backend->capacity();
  if (!cap || cap->total_bytes == 0) {
    log::info(kTarget, "Storage eviction inactive: backend reports no capacity probe");
    return nullptr;
  }
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto parker = std::make_shared<Parker>();
  std::thread thread;
  try {
    // The lambda copies the shared pointers, so the manager, flag and parker outlive the thread's
    // use of them.
    thread = std::thread([mgr, settings, stop, parker] {
      set_current_thread_name("vantu-storage-evictor");
      Evictor ev(mgr, settings);
      while (true) {
        parker->park_for(std::chrono::seconds(1));
        // Tested straight after waking, so a stop request does not start a pass.
        if (stop->load(std::memory_order_acquire)) break;
        ev.tick(*stop);
      }
    });
  } catch (const std::system_error& e) {
    log::error(kTarget, "Failed to spawn the storage evictor", {{"error", e.what()}});
    return nullptr;
  }
  // Installed only once the thread exists. The callback owns a share of the parker, so calling it
  // after the handle is gone is harmless.
  mgr->set_evictor_wake(manager::EvictorWake{[parker] { parker->unpark(); }, settings.high_watermark});
  log::info(kTarget, "Storage eviction active",
            {{"high_watermark", static_cast<unsigned>(settings.high_watermark)},
             {"low_watermark", static_cast<unsigned>(settings.low_watermark)}});
  return std::make_unique<EvictorHandle>(std::move(stop), std::move(parker), std::move(thread));
}

}  // namespace vantu::block::eviction
