// One stored value as the block index keeps it: the key, the block id, the memory run that holds a
// copy (if any), access times and the life-cycle state, with the locks that order its changes.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <algorithm>
#include <shared_mutex>
#include <span>
#include <utility>
#include <vector>

#include "common/src/byte_ranges.hpp"
#include "server/src/block/clock.hpp"
#include "server/src/memory/pool.hpp"

namespace vantu::index::entry {

enum class BlockState : std::uint8_t { Allocated = 0, Committed = 1, Persisted = 2, Evicted = 3, Retired = 4 };

const char* state_name(BlockState s);

inline constexpr std::uint64_t kNoSlab = ~0ull;

// A remote-access registration of one run with one RDMA device, made by the Lookup handler.
// Dropping it deregisters the run.
class RunRegistration {
 public:
  virtual ~RunRegistration() = default;
  virtual std::uint32_t rkey() const = 0;
  // Ends remote access now: true once nothing with the key can land, false while the device could
  // not end it (the run may then still be written and must serve nothing else; try again later).
  virtual bool revoke() { return true; }
};

// Revokes and drops `key`; false when it could not be revoked, and `key` is then kept.
inline bool revoke_key(std::unique_ptr<RunRegistration>& key) {
  if (key && !key->revoke()) return false;
  key.reset();
  return true;
}

using RegistrationList = std::vector<std::pair<std::uint64_t, std::unique_ptr<RunRegistration>>>;

// A run taken out of an entry: what a release hands back to the pool.
struct TakenRun {
  RegistrationList registrations;
  // The write key of the upload that held the run, if it still had one: revoked (dropped) before
  // the run can serve anything else.
  std::unique_ptr<RunRegistration> write_key;
  std::uint64_t slab_index = kNoSlab;
};

class BlockEntry {
 public:
  BlockEntry(std::vector<std::uint8_t> key, block::Instant created, std::uint64_t block_id)
      : key(std::move(key)), created(created), block_id(block_id) {}
  BlockEntry(const BlockEntry&) = delete;
  BlockEntry& operator=(const BlockEntry&) = delete;

  // Hot fields first: a lookup reads the key, the state and the run, and a touch writes the access
  // time, so they share the entry's first cache lines; the locks come last.
  const std::vector<std::uint8_t> key;
  const block::Instant created;
  const std::uint64_t block_id;

  std::atomic<std::uint8_t> state{static_cast<std::uint8_t>(BlockState::Allocated)};
  std::atomic<bool> exposed{false};
  std::atomic<bool> fresh{false};
  std::atomic<bool> inline_put_in_flight{false};

  // The run. slab_index is exchanged only under `registrations_mu` so that a reader holding that
  // lock sees a run that cannot be released under it; the other fields change under `state_lock`.
  std::atomic<std::uint64_t> run_slab_index{kNoSlab};
  std::atomic<std::uint64_t> last_access_ns{0};
  std::atomic<std::uint64_t> access_count{0};
  std::atomic<std::uint64_t> data_len{0};
  std::atomic<std::uint64_t> run_offset{0};
  std::atomic<std::uint64_t> run_len{0};
  std::atomic<std::uint32_t> run_rkey{0};
  // Storage writes over this entry's block, counted when they begin and when they end. A value is
  // rewritten in place, so a reader copying straight from storage takes a stable epoch before
  // the copy and checks it after: a changed epoch means the copy may mix two values.
  std::atomic<std::uint64_t> writes_begun{0};
  std::atomic<std::uint64_t> writes_done{0};

  // An upload a client holds open between messages (Allocate, TcpPutBegin) has a lease that runs
  // from `created` (or its last chunk), and the session or RDMA connection that began it: set before the entry is
  // published, never changed. `tracked` tells whether it still stands in the manager's record of
  // open uploads.
  bool leased = false;
  std::uint64_t upload_origin = 0;
  std::atomic<bool> tracked{false};
  // Steady-clock nanoseconds of the last sign of life of a chunked upload (a chunk received); 0:
  // none yet, the lease counts from `created`.
  std::atomic<std::int64_t> renewed_ns{0};

  // An upload written piece by piece (chunks, a patch over a copy): the byte ranges written so far
  // (start -> end, disjoint, merged), so that its commit makes a value only of bytes someone wrote.
  struct WrittenRanges {
    std::mutex mu;
    ByteRanges ranges;
    void add(std::uint64_t from, std::uint64_t to) {
      std::lock_guard lk(mu);
      ranges.add(from, to);
    }
    bool covers(std::uint64_t from, std::uint64_t to) {
      std::lock_guard lk(mu);
      return ranges.covers(from, to);
    }
  };
  std::unique_ptr<WrittenRanges> written;

  std::mutex state_lock;
  std::mutex registrations_mu;
  RegistrationList registrations;
  // The key under which the client of an open upload writes the run, and nothing else; under
  // registrations_mu. It goes when the upload ends, commits or lets the run go.
  std::unique_ptr<RunRegistration> write_key;
  std::shared_mutex io_lock;

  BlockState load_state() const { return static_cast<BlockState>(state.load(std::memory_order_acquire)); }
  void store_state(BlockState s) { state.store(static_cast<std::uint8_t>(s), std::memory_order_release); }
  bool cas_state(BlockState from, BlockState to) {
    auto f = static_cast<std::uint8_t>(from);
    return state.compare_exchange_strong(f, static_cast<std::uint8_t>(to), std::memory_order_acq_rel);
  }
  // The write count while no storage write is in progress; none while one is.
  std::optional<std::uint64_t> stable_epoch() const {
    const std::uint64_t done = writes_done.load(std::memory_order_seq_cst);
    if (writes_begun.load(std::memory_order_seq_cst) != done) return std::nullopt;
    return done;
  }
  // After a copy from storage: true when no write began since `epoch` was taken.
  bool unchanged_since(std::uint64_t epoch) const {
    std::atomic_thread_fence(std::memory_order_acquire);
    return writes_begun.load(std::memory_order_relaxed) == epoch;
  }
  bool has_run() const { return run_slab_index.load(std::memory_order_acquire) != kNoSlab; }
  bool key_equals(std::span<const std::uint8_t> k) const {
    return k.size() == key.size() && std::equal(k.begin(), k.end(), key.begin());
  }

  // Installs a run (caller holds state_lock and the entry holds none).
  void set_run(const memory::pool::SlabRun& run);
  // Exchanges the run out under the registrations lock; none when the entry held none.
  std::optional<TakenRun> take_run();
  // Gives an open upload its write key, unless the run was taken or the upload is no longer
  // Allocated meanwhile: then false, and `key` stays the caller's (dropping it revokes it).
  bool attach_write_key(std::unique_ptr<RunRegistration>& key);
  // Revokes and drops the write key; false when it could not be revoked: it then stays, so that
  // whoever takes the run takes the key too.
  bool revoke_write_key();

  // Raises last_access_ns to the time since `created` (never lowers it) and counts the access.
  void touch(block::Instant now);
  // Idle time: now − created − last_access_ns, 0 when negative.
  std::uint64_t idle_ns(block::Instant now) const;
};

using EntryRef = std::shared_ptr<BlockEntry>;

}  // namespace vantu::index::entry
