/*
 * Implements the changes of a block entry that need ordering between threads: installing and
 * taking its memory run, giving and revoking an upload's write key, and recording accesses. The
 * registrations lock makes run and key change together, with kNoSlab marking an entry without a
 * run. Access times are lock-free atomics, kept as nanoseconds since the entry's creation.
 */
#include "server/src/index/entry.hpp"

namespace vantu::index::entry {

const char* state_name(BlockState s) {
  switch (s) {
    case BlockState::Allocated: return "Allocated";
    case BlockState::Committed: return "Committed";
    case BlockState::Persisted: return "Persisted";
    case BlockState::Evicted: return "Evicted";
    case BlockState::Retired: return "Retired";
  }
  return "Unknown";
}

// The slab index is stored last, with release order, so a reader that sees it through an acquire
// load also sees the offset, length and rkey stored before it.
void BlockEntry::set_run(const memory::pool::SlabRun& run) {
  run_offset.store(run.offset, std::memory_order_relaxed);
  run_len.store(run.len, std::memory_order_relaxed);
  run_rkey.store(run.rkey, std::memory_order_relaxed);
  std::lock_guard lk(registrations_mu);
  run_slab_index.store(run.slab_index, std::memory_order_release);
}

std::optional<TakenRun> BlockEntry::take_run() {
  std::lock_guard lk(registrations_mu);
  // The exchange lets one caller win: a second finds kNoSlab and gets nothing, so a run is not
  // handed back twice.
  const std::uint64_t old = run_slab_index.exchange(kNoSlab, std::memory_order_acq_rel);
  if (old == kNoSlab) return std::nullopt;
  TakenRun t;
  t.registrations = std::move(registrations);
  registrations.clear();
  t.write_key = std::move(write_key);
  t.slab_index = old;
  return t;
}

bool BlockEntry::attach_write_key(std::unique_ptr<RunRegistration>& key) {
  std::lock_guard lk(registrations_mu);
  // A commit moves the state on before it takes the key, and an end takes the run: either way a
  // key attached after it would outlive the upload.
  if (write_key || run_slab_index.load(std::memory_order_acquire) == kNoSlab || load_state() != BlockState::Allocated)
    return false;
  write_key = std::move(key);
  return true;
}

bool BlockEntry::revoke_write_key() {
  std::lock_guard lk(registrations_mu);
  return revoke_key(write_key);
}

void BlockEntry::touch(block::Instant now) {
  const std::uint64_t since = block::elapsed_ns(created, now);
  std::uint64_t cur = last_access_ns.load(std::memory_order_relaxed);
  // A failed exchange reloads `cur`, so the loop ends once this time is stored or another thread
  // has stored one at least as late.
  while (since > cur && !last_access_ns.compare_exchange_weak(cur, since, std::memory_order_relaxed)) {
  }
  access_count.fetch_add(1, std::memory_order_relaxed);
}

std::uint64_t BlockEntry::idle_ns(block::Instant now) const {
  const std::uint64_t since = block::elapsed_ns(created, now);
  const std::uint64_t last = last_access_ns.load(std::memory_order_relaxed);
  // A concurrent touch may have stored a time later than `now`; the unsigned difference would then
  // wrap to a huge idle time.
  return since > last ? since - last : 0;
}

}  // namespace vantu::index::entry
