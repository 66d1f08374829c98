#include "server/src/block/manager.hpp"

#include <sched.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "common/src/log.hpp"
#include "server/src/storage/mem_store.hpp"

namespace vantu::block::manager {

namespace {

constexpr std::string_view kTarget = "vantu::block::manager";
constexpr std::uint64_t kGraceNs = 500'000'000;
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

template <class... F>
struct Overload : F... {
  using F::operator()...;
};

std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) { return a > kU64Max - b ? kU64Max : a + b; }
std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) {
  const unsigned __int128 p = static_cast<unsigned __int128>(a) * b;
  return p > kU64Max ? kU64Max : static_cast<std::uint64_t>(p);
}

std::string escape_debug(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

bool durable(BlockState s) { return s == BlockState::Persisted || s == BlockState::Evicted; }

std::unexpected<BlockError> storage_err(std::string m) { return std::unexpected(BlockError(Storage{std::move(m)})); }

}  // namespace

// ---- BlockError -------------------------------------------------------------------------------

std::string BlockError::display() const {
  return std::visit(Overload{
                        [](const NoSpace&) { return std::string("no space available"); },
                        [](const NotFound&) { return std::string("block not found"); },
                        [](const InvalidState&) { return std::string("invalid state"); },
                        [](const ReadWindow& r) {
                          return fmt::format("read window {}+{} exceeds value length {}", r.offset, r.len, r.data_len);
                        },
                        [](const Storage& s) { return fmt::format("storage error: {}", s.message); },
                        [](const WriteInFlight&) { return std::string("another inline put of this key is in flight"); },
                    },
                    v_);
}

std::string BlockError::debug() const {
  return std::visit(Overload{
                        [](const NoSpace&) { return std::string("NoSpace"); },
                        [](const NotFound&) { return std::string("NotFound"); },
                        [](const InvalidState&) { return std::string("InvalidState"); },
                        [](const ReadWindow& r) {
                          return fmt::format("ReadWindow {{ offset: {}, len: {}, data_len: {} }}", r.offset, r.len,
                                             r.data_len);
                        },
                        [](const Storage& s) { return fmt::format("Storage(\"{}\")", escape_debug(s.message)); },
                        [](const WriteInFlight& w) { return fmt::format("WriteInFlight({})", w.block_id); },
                    },
                    v_);
}

// ---- construction -----------------------------------------------------------------------------

BlockManager::BlockManager(std::shared_ptr<MemoryPool> pool, std::shared_ptr<storage::StorageBackend> storage,
                           ManagerOptions options)
    : index_(std::make_shared<BlockIndex>(options.hasher)),
      pool_(std::move(pool)),
      storage_(std::move(storage)),
      metrics_(std::move(options.metrics)),
      clock_(options.clock ? std::move(options.clock) : steady_clock()) {}

std::shared_ptr<BlockManager> BlockManager::create(std::shared_ptr<MemoryPool> pool,
                                                   std::shared_ptr<storage::StorageBackend> storage,
                                                   ManagerOptions options) {
  return std::make_shared<BlockManager>(std::move(pool), std::move(storage), std::move(options));
}

// ---- shared index operations ------------------------------------------------------------------

EntryRef BlockManager::find_by_key(std::span<const std::uint8_t> key) {
  EntryRef e = index_->find_key(key);
  if (e) touch(*e);
  return e;
}

void BlockManager::free_run_now(index::entry::TakenRun run) {
  run.registrations.clear();  // deregister before the slabs can be handed out again
  pool_->free(run.slab_index);
}

void BlockManager::defer_release(index::entry::TakenRun run) {
  std::lock_guard lk(deferred_mu_);
  deferred_.push_back(DeferredRelease{clock_->now() + kGrace, std::move(run.registrations), run.slab_index});
  if (deferred_.size() == 1)
    first_deadline_ns_.store(deferred_.front().deadline.time_since_epoch().count(), std::memory_order_release);
}

void BlockManager::release_run(BlockEntry& e) {
  auto run = e.take_run();
  if (!run) return;
  if (e.exposed.load(std::memory_order_acquire))
    defer_release(std::move(*run));
  else
    free_run_now(std::move(*run));
}

void BlockManager::free_or_warn(std::uint64_t block_id, std::string_view failure) const {
  auto freed = storage_->free(block_id);
  if (!freed) log::warn(kTarget, failure, {{"block_id", block_id}, {"error", freed.error()}});
}

void BlockManager::retire(const EntryRef& e) {
  std::lock_guard lk(e->state_lock);
  if (e->load_state() == BlockState::Retired) return;
  e->store_state(BlockState::Retired);
  index_->remove(e->block_id);
  if (auto run = e->take_run()) defer_release(std::move(*run));
}

std::size_t BlockManager::drain_deferred() {
  if (clock_->now().time_since_epoch().count() < first_deadline_ns_.load(std::memory_order_acquire)) return 0;
  std::vector<DeferredRelease> due;
  {
    std::lock_guard lk(deferred_mu_);
    const Instant now = clock_->now();
    while (!deferred_.empty() && deferred_.front().deadline <= now) {
      due.push_back(std::move(deferred_.front()));
      deferred_.pop_front();
    }
    first_deadline_ns_.store(deferred_.empty() ? std::numeric_limits<std::int64_t>::max()
                                               : deferred_.front().deadline.time_since_epoch().count(),
                             std::memory_order_release);
  }
  std::vector<std::uint64_t> slabs;
  slabs.reserve(due.size());
  for (auto& d : due) {
    d.registrations.clear();  // deregistered before the slabs can be handed out again
    slabs.push_back(d.slab_index);
  }
  pool_->free_batch(slabs);
  return due.size();
}

std::size_t BlockManager::deferred_count() const {
  std::lock_guard lk(deferred_mu_);
  return deferred_.size();
}

bool BlockManager::set_evictor_wake(EvictorWake wake) {
  std::lock_guard lk(wake_mu_);
  if (wake_set_.load(std::memory_order_acquire)) return false;
  wake_ = std::move(wake);
  wake_set_.store(true, std::memory_order_release);
  return true;
}

void BlockManager::apply_wake_rule() {
  if (!wake_set_.load(std::memory_order_acquire) || !storage_) return;
  auto cap = storage_->capacity();
  if (!cap || cap->total_bytes == 0) return;
  const unsigned __int128 used = static_cast<unsigned __int128>(cap->used_bytes) * 100;
  const unsigned __int128 limit = static_cast<unsigned __int128>(cap->total_bytes) * wake_.high_watermark;
  if (used >= limit && wake_.wake) wake_.wake();
}

void BlockManager::record_step(std::string_view step, Instant since, std::uint64_t bytes) {
  if (!metrics_) return;
  const auto d = std::chrono::duration<double>(clock_->now() - since).count();
  metrics_->record_step("commit", step, d < 0 ? 0.0 : d, bytes);
}

// ---- memory life cycle ------------------------------------------------------------------------

std::optional<SlabRun> BlockManager::alloc_run(std::uint64_t len) {
  drain_deferred();
  if (auto run = pool_->allocate(len)) return run;
  // Memory-only mode holds no Persisted copies; nothing can be dropped.
  if (!storage_) return std::nullopt;

  struct Candidate {
    EntryRef e;
    std::uint64_t idle;
  };
  std::vector<Candidate> cands;
  const Instant scan_now = clock_->now();
  index_->for_each([&](const EntryRef& e) {
    if (e->load_state() == BlockState::Persisted && e->has_run()) cands.push_back({e, e->idle_ns(scan_now)});
  });
  std::sort(cands.begin(), cands.end(), [](const Candidate& a, const Candidate& b) { return a.idle > b.idle; });
  for (auto& c : cands) {
    if (c.idle < kGraceNs) return std::nullopt;
    {
      std::lock_guard lk(c.e->state_lock);
      if (!c.e->cas_state(BlockState::Persisted, BlockState::Evicted)) continue;
      if (auto run = c.e->take_run()) {
        if (c.e->exposed.load(std::memory_order_acquire) && c.e->idle_ns(clock_->now()) < kGraceNs)
          defer_release(std::move(*run));
        else
          free_run_now(std::move(*run));
        resident_evictions.fetch_add(1, std::memory_order_relaxed);
      }
    }
    if (auto run = pool_->allocate(len)) return run;
  }
  return std::nullopt;
}

BlockResult<EntryRef> BlockManager::allocate(std::vector<std::uint8_t> key, std::uint64_t len, bool inline_put) {
  // A replaced value that the backend holds: its block goes once the entry is out of the index,
  // or the store keeps every overwritten value until it is full.
  EntryRef stored_old;
  if (EntryRef old = find_by_key(key)) {
    std::lock_guard lk(old->state_lock);
    if (inline_put && old->inline_put_in_flight.load(std::memory_order_acquire))
      return std::unexpected(BlockError(WriteInFlight{old->block_id}));
    const BlockState st = old->load_state();
    const bool fits = old->has_run() && len <= old->run_len.load(std::memory_order_relaxed);
    const bool exposed = old->exposed.load(std::memory_order_acquire);
    if (st == BlockState::Committed || st == BlockState::Persisted) {
      // A run that readers may hold is never rewritten in place: they would see old and new bytes
      // mixed. With a backend, Committed means a commit is writing the run out right now.
      const bool reusable = !exposed && (st == BlockState::Persisted || !storage_);
      if (fits && reusable) {
        // The run now receives the new value: a zero length keeps readers from taking the
        // half-written bytes for the old value.
        old->data_len.store(0, std::memory_order_release);
        old->fresh.store(true, std::memory_order_release);
        old->store_state(BlockState::Allocated);
        if (inline_put) old->inline_put_in_flight.store(true, std::memory_order_release);
        return old;
      }
      if (auto run = old->take_run()) defer_release(std::move(*run));
      index_->remove(old->block_id);
      // A Committed entry's commit is still writing: it frees the block itself once it finds the
      // entry gone from the index (both look under this lock).
      if (storage_ && st == BlockState::Persisted) stored_old = old;
    } else if (st == BlockState::Evicted) {
      index_->remove(old->block_id);
      if (storage_) stored_old = old;
    } else if (st == BlockState::Allocated) {
      if (fits) {
        if (inline_put) old->inline_put_in_flight.store(true, std::memory_order_release);
        return old;
      }
      release_run(*old);
      index_->remove(old->block_id);
    }
    // Retired: whoever retired it has taken it out of the index and dealt with its run.
  }
  if (stored_old) {
    // Readers of the old value finish before its storage goes.
    std::unique_lock io(stored_old->io_lock);
    free_or_warn(stored_old->block_id, "allocate: freeing the replaced block failed");
  }

  auto run = alloc_run(len);
  if (!run) return std::unexpected(BlockError(NoSpace{}));

  auto e = std::make_shared<BlockEntry>(std::move(key), clock_->now(), index_->issue_id());
  e->set_run(*run);
  e->fresh.store(true, std::memory_order_relaxed);
  e->inline_put_in_flight.store(inline_put, std::memory_order_relaxed);
  const std::uint64_t id = e->block_id;

  if (EntryRef displaced = index_->install(e)) {
    // Its run would otherwise be lost: the entry is out of both maps now.
    if (auto r = displaced->take_run()) defer_release(std::move(*r));
  }
  EntryRef found = index_->find_id(id);
  if (!found) return std::unexpected(BlockError(NotFound{}));
  return found;
}

BlockStatus BlockManager::commit(std::uint64_t block_id, std::uint64_t len) {
  const Instant t0 = clock_->now();
  EntryRef e = index_->find_id(block_id);
  if (!e) return std::unexpected(BlockError(NotFound{}));
  record_step("index_lookup", t0, 0);

  std::uint64_t offset = 0;
  {
    std::lock_guard lk(e->state_lock);
    // The value must lie inside the run: a longer length would expose (or persist) bytes beyond it.
    if (!e->has_run() || len > e->run_len.load(std::memory_order_relaxed))
      return std::unexpected(BlockError(InvalidState{}));
    if (!e->cas_state(BlockState::Allocated, BlockState::Committed)) return std::unexpected(BlockError(InvalidState{}));
    e->data_len.store(len, std::memory_order_release);
    offset = e->run_offset.load(std::memory_order_relaxed);
  }
  if (!storage_) return {};

  const Instant t1 = clock_->now();
  storage::BackendStatus wrote;
  if (storage_->prefers_direct_write()) {
    wrote = storage_->write(block_id, std::span<const std::uint8_t>(pool_->base() + offset, len));
  } else {
    std::shared_ptr<MemoryPool> pool = pool_;
    wrote = storage_->persist_with(block_id, len, [pool, offset, len](std::span<std::uint8_t> buf) -> storage::BackendStatus {
      pool->copy_out(offset, std::min<std::uint64_t>(len, buf.size()), buf.data());
      return {};
    });
  }
  record_step("persist_storage", t1, len);
  apply_wake_rule();

  std::string failure;
  if (wrote) {
    auto reg = storage_->register_key(block_id, e->key, e->data_len.load(std::memory_order_acquire));
    if (reg) {
      bool replaced = false;
      {
        std::lock_guard lk(e->state_lock);
        if (e->cas_state(BlockState::Committed, BlockState::Persisted)) {
          auto run = e->take_run();
          if (run) {
            if (e->exposed.load(std::memory_order_acquire))
              defer_release(std::move(*run));
            else
              free_run_now(std::move(*run));
          }
          // An allocate of the key took this entry out of the index while the value was being
          // written: nobody else will free the block.
          replaced = index_->find_id(block_id) != e;
        }
      }
      if (replaced) {
        std::unique_lock io(e->io_lock);
        free_or_warn(block_id, "commit: freeing a block replaced during its write failed");
      }
      return {};
    }
    failure = reg.error();
  } else {
    failure = wrote.error();
  }

  {
    std::unique_lock io(e->io_lock);
    if (e->load_state() == BlockState::Committed) {
      retire(e);
      free_or_warn(block_id, "commit rollback: storage free failed");
    }
  }
  return storage_err(fmt::format("persist failed: {}", failure));
}

void BlockManager::abort(std::uint64_t block_id) {
  EntryRef e = index_->find_id(block_id);
  if (!e) return;
  std::unique_lock io(e->io_lock);
  if (!e->cas_state(BlockState::Allocated, BlockState::Retired)) return;
  index_->remove(block_id);
  if (auto run = e->take_run()) {
    // A run whose entry a reader has seen keeps its grace period even here.
    if (e->exposed.load(std::memory_order_acquire))
      defer_release(std::move(*run));
    else
      free_run_now(std::move(*run));
  }
  if (storage_) {
    free_or_warn(block_id, "abort: storage free failed");
  }
}

BlockStatus BlockManager::lookup(const EntryRef& e, std::uint64_t offset, std::uint8_t* dst, std::uint64_t len,
                                 bool exact) {
  touch(*e);
  std::lock_guard lk(e->state_lock);
  if (e->load_state() == BlockState::Allocated) return std::unexpected(BlockError(NotFound{}));
  std::lock_guard rl(e->registrations_mu);
  const BlockState st = e->load_state();
  if (st == BlockState::Evicted || st == BlockState::Retired || !e->has_run())
    return std::unexpected(BlockError(NotFound{}));
  const std::uint64_t data_len = e->data_len.load(std::memory_order_acquire);
  if (exact && data_len != len) return std::unexpected(BlockError(NotFound{}));
  if (offset > kU64Max - len || offset + len > data_len || offset + len > e->run_len.load(std::memory_order_relaxed))
    return std::unexpected(BlockError(ReadWindow{offset, len, data_len}));
  if (len != 0) std::memcpy(dst, pool_->base() + e->run_offset.load(std::memory_order_relaxed) + offset, len);
  return {};
}

BlockResult<std::uint64_t> BlockManager::delete_key(std::span<const std::uint8_t> key) {
  if (EntryRef e = index_->remove_key(key)) {
    const std::uint64_t len = e->run_len.load(std::memory_order_relaxed);
    if (auto run = e->take_run()) defer_release(std::move(*run));
    if (!storage_) return len;
    auto freed = storage_->free(e->block_id);
    if (freed) return len;
    const std::uint64_t data_len = e->data_len.load(std::memory_order_acquire);
    auto back = std::make_shared<BlockEntry>(e->key, clock_->now(), e->block_id);
    back->run_len.store(data_len);
    back->data_len.store(data_len);
    back->store_state(BlockState::Evicted);
    index_->insert_if_absent(back);
    return storage_err(fmt::format("block {} not fully freed: {}", e->block_id, freed.error()));
  }
  if (storage_) {
    if (auto r = storage_->resolve_key(key)) {
      auto freed = storage_->free(r->block_id);
      if (freed) return r->length;
      return storage_err(fmt::format("block {} not fully freed: {}", r->block_id, freed.error()));
    }
  }
  return std::unexpected(BlockError(NotFound{}));
}

// ---- reload and recovery ----------------------------------------------------------------------

BlockResult<EntryRef> BlockManager::resolve_from_storage(std::span<const std::uint8_t> key) {
  if (!storage_) return std::unexpected(BlockError(NotFound{}));
  auto r = storage_->resolve_key(key);
  if (!r) return std::unexpected(BlockError(NotFound{}));
  auto e = std::make_shared<BlockEntry>(std::vector<std::uint8_t>(key.begin(), key.end()), clock_->now(), r->block_id);
  e->run_len.store(r->length);
  e->data_len.store(r->length);
  e->store_state(BlockState::Evicted);
  index_->insert_if_absent(e);
  EntryRef found = find_by_key(key);
  if (!found) return std::unexpected(BlockError(NotFound{}));
  return found;
}

BlockResult<EntryRef> BlockManager::get_resident(std::span<const std::uint8_t> key) {
  EntryRef e = find_by_key(key);
  if (e) {
    touch(*e);
    e->exposed.store(true, std::memory_order_seq_cst);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    const BlockState st = e->load_state();
    if (st != BlockState::Evicted && st != BlockState::Retired && e->has_run()) return e;
    if (st == BlockState::Allocated || !storage_) return std::unexpected(BlockError(NotFound{}));
    return reload(e, *storage_);
  }
  if (!storage_) return std::unexpected(BlockError(NotFound{}));
  auto found = resolve_from_storage(key);
  if (!found) return found;
  e = *found;
  if (e->load_state() == BlockState::Allocated) return std::unexpected(BlockError(NotFound{}));
  touch(*e);
  e->exposed.store(true, std::memory_order_seq_cst);
  std::atomic_thread_fence(std::memory_order_seq_cst);
  return reload(e, *storage_);
}

BlockResult<EntryRef> BlockManager::reload(const EntryRef& e, storage::StorageBackend& backend) {
  // Exclusive io_lock: a reload never copies a value that a storage write is changing.
  std::unique_lock io(e->io_lock);
  std::lock_guard lk(e->state_lock);
  BlockState st = e->load_state();
  if (st != BlockState::Evicted && st != BlockState::Retired && e->has_run()) {
    touch(*e);
    return e;
  }
  if (st == BlockState::Allocated) return std::unexpected(BlockError(NotFound{}));
  // An empty value is a value: it takes one slab like any other and reads nothing.
  const std::uint64_t data_len = e->data_len.load(std::memory_order_acquire);
  const std::uint64_t total_slabs = std::max<std::uint64_t>(pool_->total_slabs(), 1);
  const std::uint64_t slab = pool_->total_bytes() / total_slabs;
  const std::uint64_t need = slab == 0 ? kU64Max : data_len / slab + (data_len % slab != 0 ? 1 : 0);
  if (need > std::max<std::uint64_t>(total_slabs / 4, 1)) return std::unexpected(BlockError(NoSpace{}));

  auto run = alloc_run(data_len);
  if (!run) {
    log::warn(kTarget, "reload allocation failed; value cannot be served from memory",
              {{"data_len", data_len},
               {"allocated_slabs", pool_->allocated_slabs()},
               {"total_slabs", pool_->total_slabs()},
               {"largest_free_run", pool_->largest_free_run()}});
    return std::unexpected(BlockError(NoSpace{}));
  }
  auto read = backend.read_into(e->block_id, std::span<std::uint8_t>(pool_->base() + run->offset, data_len));
  if (!read) {
    pool_->free(run->slab_index);
    return storage_err(read.error());
  }
  if (e->load_state() == BlockState::Retired) {
    pool_->free(run->slab_index);
    return std::unexpected(BlockError(NotFound{}));
  }
  touch(*e);
  e->set_run(*run);
  // A delete or replacement that took the entry out of the index meanwhile does not wait for
  // this lock; installing first and checking after means exactly one side takes the run back.
  if (index_->find_id(e->block_id).get() != e.get()) {
    if (auto taken = e->take_run()) free_run_now(std::move(*taken));
    return std::unexpected(BlockError(NotFound{}));
  }
  e->fresh.store(false, std::memory_order_release);
  e->store_state(BlockState::Persisted);
  return e;
}

BlockResult<RecoveryStats> BlockManager::recover() {
  if (!storage_) return storage_err("no storage");
  auto blocks = storage_->recovered_blocks();
  if (!blocks) return storage_err(blocks.error());
  RecoveryStats stats;
  stats.recovered_blocks = blocks->size();
  for (auto& b : *blocks) {
    if (!b.key.empty()) {
      if (b.key.size() > kMaxKeyLen) b.key.resize(kMaxKeyLen);
      auto e = std::make_shared<BlockEntry>(std::move(b.key), clock_->now(), b.block_id);
      e->run_len.store(b.length);
      e->data_len.store(b.length);
      e->store_state(BlockState::Evicted);
      index_->insert_if_absent(e);
      ++stats.reachable;
    } else {
      free_or_warn(b.block_id, "recovery: freeing a keyless block failed");
      ++stats.reclaimed;
    }
  }
  if (auto m = storage_->max_block_id()) index_->raise_next_id(*m == kU64Max ? *m : *m + 1);
  return stats;
}

// ---- storage-direct writes --------------------------------------------------------------------

BlockStatus BlockManager::fill_check(std::uint64_t n) {
  auto cap = storage_->capacity();
  if (!cap || cap->total_bytes == 0) return {};
  if (auto bs = storage_->block_size(); bs && *bs != 0) {
    const std::uint64_t units = n / *bs + (n % *bs != 0 ? 1 : 0);
    n = sat_mul(units, *bs);
  }
  const std::uint64_t pct = sat_mul(sat_add(cap->used_bytes, n), 100) / cap->total_bytes;
  if (pct > 94) return std::unexpected(BlockError(NoSpace{}));
  return {};
}

bool BlockManager::out_of_room(std::uint64_t n) {
  if (storage::memstore::take_no_space_note()) return true;
  return !fill_check(n);
}

EntryRef BlockManager::new_stored_entry(std::span<const std::uint8_t> key, std::uint64_t len) {
  auto e = std::make_shared<BlockEntry>(std::vector<std::uint8_t>(key.begin(), key.end()), clock_->now(),
                                        index_->issue_id());
  e->run_len.store(len, std::memory_order_relaxed);
  e->data_len.store(len, std::memory_order_relaxed);
  return e;
}

BlockError BlockManager::rollback(const EntryRef& e, bool created, WriteFailure what, std::string message) {
  if (created && e->cas_state(BlockState::Allocated, BlockState::Retired)) {
    index_->remove(e->block_id);
    if (auto run = e->take_run()) defer_release(std::move(*run));
    free_or_warn(e->block_id, "persist rollback: storage free failed");
  } else if (what == WriteFailure::Write || !storage_->contains(e->block_id)) {
    // A write that failed part-way over an existing block may have left old and new bytes mixed;
    // serving them would be wrong data, so the key becomes a clean miss instead.
    retire(e);
    if (what == WriteFailure::Write && storage_->contains(e->block_id)) {
      free_or_warn(e->block_id, "persist rollback: storage free failed");
    }
  }
  return BlockError(Storage{std::move(message)});
}

BlockResult<std::uint64_t> BlockManager::persist_common(std::span<const std::uint8_t> key, std::uint64_t offset,
                                                        std::span<const std::uint8_t> bytes, bool whole) {
  if (!storage_) return storage_err("no storage");
  const std::uint64_t len = bytes.size();
  if (offset > kU64Max - len) return std::unexpected(BlockError(InvalidState{}));
  const std::uint64_t end = offset + len;
  if (EntryRef cur = find_by_key(key)) {
    if (whole) return persist_replacing(key, bytes);
  } else {
    if (auto ok = fill_check(end); !ok) return std::unexpected(ok.error());
  }
  EntryRef e;
  bool created = false;
  std::shared_lock<std::shared_mutex> io;
  for (int retired = 0;;) {
    auto [entry, made] = index_->get_or_insert_key(key, [&] { return new_stored_entry(key, end); });
    if (!made) touch(*entry);
    // Another call's entry (a concurrent put of the same key): never write into its block.
    if (whole && !made) return persist_replacing(key, bytes);
    std::shared_lock<std::shared_mutex> lk(entry->io_lock);
    if (entry->load_state() != BlockState::Retired) {
      e = std::move(entry);
      created = made;
      io = std::move(lk);
      break;
    }
    lk.unlock();
    if (++retired == 3) return std::unexpected(BlockError(InvalidState{}));
    sched_yield();
  }

  // Open from before the first byte changes until data_len names the new value, on every path.
  struct WriteEpoch {
    index::entry::BlockEntry& e;
    explicit WriteEpoch(index::entry::BlockEntry& entry) : e(entry) {
      e.writes_begun.fetch_add(1, std::memory_order_seq_cst);
      std::atomic_thread_fence(std::memory_order_release);
    }
    ~WriteEpoch() { e.writes_done.fetch_add(1, std::memory_order_release); }
    WriteEpoch(const WriteEpoch&) = delete;
    WriteEpoch& operator=(const WriteEpoch&) = delete;
  } epoch(*e);
  storage::memstore::clear_no_space_note();
  auto wrote = whole ? storage_->write(e->block_id, bytes) : storage_->write_at(e->block_id, offset, bytes);
  if (!wrote) {
    const bool no_room = out_of_room(end);
    BlockError failed = rollback(e, created, WriteFailure::Write, wrote.error());
    if (no_room) return std::unexpected(BlockError(NoSpace{}));
    return std::unexpected(std::move(failed));
  }
  apply_wake_rule();

  std::uint64_t data_len = 0;
  {
    std::lock_guard lk(e->state_lock);
    if (whole) {
      e->data_len.store(len, std::memory_order_release);
    } else {
      std::uint64_t cur = e->data_len.load(std::memory_order_acquire);
      if (end > cur) e->data_len.store(end, std::memory_order_release);
    }
    data_len = e->data_len.load(std::memory_order_acquire);
    // Storage now holds bytes that no memory copy has: any run the entry holds is stale, including
    // a fresh run a client may still be writing into, which therefore always waits out the grace.
    if (auto run = e->take_run()) {
      if (e->exposed.load(std::memory_order_acquire) || e->fresh.load(std::memory_order_acquire))
        defer_release(std::move(*run));
      else
        free_run_now(std::move(*run));
    }
  }
  auto reg = storage_->register_key(e->block_id, e->key, data_len);
  if (!reg) return std::unexpected(rollback(e, created, WriteFailure::Register, reg.error()));
  {
    std::lock_guard lk(e->state_lock);
    if (e->load_state() != BlockState::Retired) e->store_state(BlockState::Persisted);
  }
  return e->block_id;
}

BlockResult<std::uint64_t> BlockManager::persist_replacing(std::span<const std::uint8_t> key,
                                                           std::span<const std::uint8_t> bytes) {
  const std::uint64_t len = bytes.size();
  EntryRef fresh = new_stored_entry(key, len);
  // Held until the key is registered: whoever replaces this entry frees its block only after that.
  std::shared_lock io(fresh->io_lock);
  index_->insert_id(fresh);
  auto abandon = [&](std::string message) {
    fresh->store_state(BlockState::Retired);
    index_->remove_id_if(fresh->block_id, fresh.get());
    if (storage_->contains(fresh->block_id)) {
      free_or_warn(fresh->block_id, "persist rollback: storage free failed");
    }
    return std::unexpected(BlockError(Storage{std::move(message)}));
  };
  storage::memstore::clear_no_space_note();
  if (auto wrote = storage_->write(fresh->block_id, bytes); !wrote) {
    // The new value takes room beside the old one until the swap: a store too full for that
    // refuses the rewrite as it refuses a new key, and the old value stays.
    const bool no_room = out_of_room(len);
    auto failed = abandon(wrote.error());
    if (no_room) return std::unexpected(BlockError(NoSpace{}));
    return failed;
  }
  apply_wake_rule();
  fresh->store_state(BlockState::Persisted);
  if (auto ok = swap_in(fresh); !ok) return std::unexpected(ok.error());
  return fresh->block_id;
}

BlockStatus BlockManager::swap_in(const EntryRef& e) {
  EntryRef replaced = index_->install(e);
  if (replaced) {
    retire(replaced);
    if (storage_) {
      // Readers of the old value finish before its storage goes.
      std::unique_lock io(replaced->io_lock);
      free_or_warn(replaced->block_id, "commit: freeing the replaced chain failed");
    }
  }
  // Registered only once the old block is gone: the old block's free withdraws the key's entry
  // from the drive set's key tree, which must not overtake the new entry.
  if (storage_) {
    auto reg = storage_->register_key(e->block_id, e->key, e->data_len.load(std::memory_order_acquire));
    if (!reg) {
      retire(e);
      free_or_warn(e->block_id, "persist rollback: storage free failed");
      return storage_err(reg.error());
    }
  }
  return {};
}

BlockResult<std::uint64_t> BlockManager::persist_full(std::span<const std::uint8_t> key,
                                                      std::span<const std::uint8_t> value) {
  return persist_common(key, 0, value, true);
}

BlockResult<std::uint64_t> BlockManager::persist_at(std::span<const std::uint8_t> key, std::uint64_t offset,
                                                    std::span<const std::uint8_t> bytes) {
  return persist_common(key, offset, bytes, false);
}

BlockResult<StorageSlot> BlockManager::allocate_storage_slot(std::span<const std::uint8_t> key, std::uint64_t total) {
  if (!storage_) return storage_err("no storage");
  if (EntryRef e = find_by_key(key)) {
    const BlockState st = e->load_state();
    if (durable(st) && storage_->contains(e->block_id)) {
      // A drive set makes room by eviction; the other backends refuse a rewrite that would fill them.
      if (!storage_->is_jbof())
        if (auto ok = fill_check(total); !ok) return std::unexpected(ok.error());
      // The rewrite goes into a new block reachable by id only; readers keep the old value until
      // commit_replacing swaps the chain.
      EntryRef fresh = new_stored_entry(key, total);
      index_->insert_id(fresh);
      auto ans = storage_->allocate(fresh->block_id, {}, total);
      if (!ans) {
        index_->remove(fresh->block_id);
        return storage_err(ans.error());
      }
      apply_wake_rule();
      return StorageSlot{fresh->block_id, *ans};
    }
    if (!durable(st) && total > e->data_len.load(std::memory_order_acquire)) {
      std::lock_guard lk(e->state_lock);
      if (total > e->data_len.load()) e->data_len.store(total, std::memory_order_release);
    }
    if (storage_->contains(e->block_id)) return StorageSlot{e->block_id, e->block_id};
  }
  if (auto ok = fill_check(total); !ok) return std::unexpected(ok.error());
  auto [e, made] = index_->get_or_insert_key(key, [&] { return new_stored_entry(key, total); });
  if (!made) {
    touch(*e);
    if (!durable(e->load_state())) {
      std::lock_guard lk(e->state_lock);
      if (total > e->data_len.load()) e->data_len.store(total, std::memory_order_release);
    }
  }
  if (storage_->contains(e->block_id)) return StorageSlot{e->block_id, e->block_id};
  auto ans = storage_->allocate(e->block_id, key, total);
  if (!ans) return storage_err(ans.error());
  apply_wake_rule();
  return StorageSlot{e->block_id, *ans};
}

BlockStatus BlockManager::persist_chunk(std::uint64_t block_id, std::uint64_t hint, std::uint64_t offset,
                                        std::span<const std::uint8_t> bytes) {
  if (!storage_) return storage_err("no storage");
  EntryRef e = index_->find_id(block_id);
  if (!e) return std::unexpected(BlockError(InvalidState{}));
  std::shared_lock io(e->io_lock);
  if (e->load_state() == BlockState::Retired) return std::unexpected(BlockError(InvalidState{}));
  auto wrote = storage_->write_at_with_hint(block_id, hint, offset, bytes);
  if (!wrote) {
    if (!storage_->contains(block_id)) retire(e);
    return storage_err(wrote.error());
  }
  touch(*e);
  apply_wake_rule();
  return {};
}

BlockStatus BlockManager::commit_replacing(std::uint64_t block_id, std::uint64_t total) {
  EntryRef e = index_->find_id(block_id);
  if (!e) return std::unexpected(BlockError(NotFound{}));
  std::unique_lock io(e->io_lock);
  if (e->load_state() == BlockState::Retired) return std::unexpected(BlockError(NotFound{}));
  {
    std::lock_guard lk(e->state_lock);
    const std::uint64_t prev = e->data_len.load(std::memory_order_acquire);
    // The value is exactly `total` bytes: a shorter rewrite in place must not keep the old tail.
    e->data_len.store(storage_ ? total : std::max(prev, total), std::memory_order_release);
    if (storage_) {
      if (auto run = e->take_run()) {
        if (e->exposed.load(std::memory_order_acquire) || e->fresh.load(std::memory_order_acquire))
          defer_release(std::move(*run));
        else
          free_run_now(std::move(*run));
      }
    } else if (total > prev) {
      if (auto run = e->take_run()) defer_release(std::move(*run));
    }
  }
  e->store_state(BlockState::Persisted);
  return swap_in(e);
}

}  // namespace vantu::block::manager
