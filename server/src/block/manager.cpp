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
      clock_(options.clock ? std::move(options.clock) : steady_clock()),
      lease_(options.upload_lease) {}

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

namespace {

void warn_key_kept(std::uint64_t slab_index) {
  log::error(kTarget, "an upload's write key could not be revoked; its run stays out of the pool until it is",
             {{"slab_index", slab_index}});
}

}  // namespace

void BlockManager::free_run_now(index::entry::TakenRun run) {
  // Revoked and deregistered before the slabs can be handed out again.
  if (!index::entry::revoke_key(run.write_key)) {
    warn_key_kept(run.slab_index);
    hold_deferred(std::move(run));
    return;
  }
  run.registrations.clear();
  pool_->free(run.slab_index);
}

void BlockManager::defer_release(index::entry::TakenRun run) {
  // Only readers wait out the grace: a writer's key goes now, or the run waits until it can go.
  if (!index::entry::revoke_key(run.write_key)) warn_key_kept(run.slab_index);
  hold_deferred(std::move(run));
}

void BlockManager::hold_deferred(index::entry::TakenRun run) {
  std::lock_guard lk(deferred_mu_);
  deferred_.push_back(
      DeferredRelease{clock_->now() + kGrace, std::move(run.registrations), run.slab_index, std::move(run.write_key)});
  if (deferred_.size() == 1) publish_first_deadline();
}

void BlockManager::publish_first_deadline() {
  std::int64_t first = std::numeric_limits<std::int64_t>::max();
  if (!deferred_.empty()) first = deferred_.front().deadline.time_since_epoch().count();
  first_deadline_ns_.store(first, std::memory_order_release);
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
  {
    std::lock_guard lk(e->state_lock);
    if (e->load_state() == BlockState::Retired) return;
    e->store_state(BlockState::Retired);
    index_->remove(e->block_id);
    if (auto run = e->take_run()) defer_release(std::move(*run));
  }
  // An open upload retired on the way (a failed write) no longer holds its origin's share.
  if (e->leased) untrack_upload(*e);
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
    publish_first_deadline();
  }
  std::vector<std::uint64_t> slabs;
  std::vector<DeferredRelease> again;
  slabs.reserve(due.size());
  for (auto& d : due) {
    if (!index::entry::revoke_key(d.write_key)) {
      again.push_back(std::move(d));
      continue;
    }
    d.registrations.clear();  // deregistered before the slabs can be handed out again
    slabs.push_back(d.slab_index);
  }
  pool_->free_batch(slabs);
  if (!again.empty()) {
    std::lock_guard lk(deferred_mu_);
    const Instant next = clock_->now() + kGrace;
    for (auto& d : again) {
      d.deadline = next;
      deferred_.push_back(std::move(d));
    }
    publish_first_deadline();
  }
  return slabs.size();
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
  const std::uint64_t seen = sweeps_seen();
  drain_deferred();
  if (auto run = pool_->allocate(len)) return run;
  // Runs of uploads whose lease ran out come back before anyone's memory copy is dropped.
  if (sweep(Room::Memory, seen) != 0) {
    if (auto run = pool_->allocate(len)) return run;
  }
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

BlockResult<EntryRef> BlockManager::allocate(std::vector<std::uint8_t> key, std::uint64_t len, bool inline_put,
                                             std::optional<std::uint64_t> lease_origin) {
  // Every upload gets a run of its own: a run that another upload or a reader may still use is
  // never written again, and the key's committed value stays readable until this one commits.
  if (inline_put) {
    if (EntryRef busy = index_->inline_upload(key)) return std::unexpected(BlockError(WriteInFlight{busy->block_id}));
  }
  auto e = std::make_shared<BlockEntry>(std::move(key), clock_->now(), index_->issue_id());
  e->fresh.store(true, std::memory_order_relaxed);
  e->inline_put_in_flight.store(inline_put, std::memory_order_relaxed);
  // Charged before any room is made (a refusal must not drop another value's copy for nothing),
  // and before it can be found, so that whoever ends the origin meanwhile ends it too.
  if (lease_origin) {
    const std::uint64_t slab = std::max<std::uint64_t>(pool_->slab_size(), 1);
    const std::uint64_t slabs = std::max<std::uint64_t>(1, len / slab + (len % slab != 0 ? 1 : 0));
    if (!track_upload(e, *lease_origin, sat_mul(slabs, slab), Room::Memory)) return std::unexpected(BlockError(NoSpace{}));
  }
  auto run = alloc_run(len);
  if (!run) {
    if (lease_origin) untrack_upload(*e);
    return std::unexpected(BlockError(NoSpace{}));
  }
  e->set_run(*run);
  if (e->load_state() == BlockState::Retired) {
    // Its origin ended while the run was found: the upload ended with it.
    if (auto r = e->take_run()) free_run_now(std::move(*r));
    return std::unexpected(BlockError(NotFound{}));
  }
  if (EntryRef busy = index_->begin_upload(e, inline_put)) {
    // Another inline put of the key got in between; the run was never handed out.
    if (auto r = e->take_run()) free_run_now(std::move(*r));
    return std::unexpected(BlockError(WriteInFlight{busy->block_id}));
  }
  if (e->load_state() == BlockState::Retired) {
    // Its origin ended between the charge and the index: the upload ended with it.
    index_->remove_id_if(e->block_id, e.get());
    index_->end_upload(*e);
    return std::unexpected(BlockError(NotFound{}));
  }
  return e;
}

void BlockManager::retire_replaced(const EntryRef& e) {
  {
    std::lock_guard lk(e->state_lock);
    if (e->load_state() == BlockState::Retired) return;
    e->store_state(BlockState::Retired);
    index_->remove(e->block_id);
  }
  release_run(*e);
}

BlockStatus BlockManager::commit(std::uint64_t block_id, std::uint64_t len) {
  const Instant t0 = clock_->now();
  EntryRef e = index_->find_id(block_id);
  if (!e) return std::unexpected(BlockError(NotFound{}));
  record_step("index_lookup", t0, 0);
  // Past its lease the writer may not have written everything (it posts nothing after the lease),
  // and the run is about to be reused: the upload ends here instead of becoming a value.
  if (lease_over(*e, t0) && e->load_state() == BlockState::Allocated && end_upload(e))
    return std::unexpected(BlockError(NotFound{}));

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
  // The writer's key goes before the run is read or becomes a value: a write that comes later
  // fails at the adapter instead of changing what was committed.
  if (!e->revoke_write_key()) {
    // A late write could still change the bytes: the upload ends here, and its run (with the key)
    // waits out of the pool until the key can be revoked.
    std::unique_lock io_x(e->io_lock);
    if (e->load_state() == BlockState::Committed) {
      index_->end_upload(*e);
      retire(e);
      if (storage_) free_or_warn(block_id, "commit rollback: storage free failed");
    }
    return std::unexpected(BlockError(NotFound{}));
  }
  if (e->leased) untrack_upload(*e);
  if (!storage_) {
    if (EntryRef replaced = index_->install_upload(e)) retire_replaced(replaced);
    return {};
  }

  // Held until the key is registered: whoever replaces this entry frees its block only after that.
  std::shared_lock io(e->io_lock);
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

  if (wrote) {
    {
      std::lock_guard lk(e->state_lock);
      e->store_state(BlockState::Persisted);
    }
    // From now on the value is served from storage (reloaded for readers).
    release_run(*e);
    EntryRef replaced = index_->install_upload(e);
    if (auto st = swap_in(e, std::move(replaced)); !st) {
      const auto* m = std::get_if<Storage>(&st.error().value());
      return storage_err(fmt::format("persist failed: {}", m ? m->message : st.error().display()));
    }
    return {};
  }

  io.unlock();
  {
    std::unique_lock io_x(e->io_lock);
    if (e->load_state() == BlockState::Committed) {
      index_->end_upload(*e);
      retire(e);
      free_or_warn(block_id, "commit rollback: storage free failed");
    }
  }
  return storage_err(fmt::format("persist failed: {}", wrote.error()));
}

void BlockManager::abort(std::uint64_t block_id) {
  EntryRef e = index_->find_id(block_id);
  if (!e) return;
  std::unique_lock io(e->io_lock);
  if (!e->cas_state(BlockState::Allocated, BlockState::Retired)) return;
  if (e->leased) untrack_upload(*e);
  index_->remove(block_id);
  if (e->has_run()) index_->end_upload(*e);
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
  // A resolve of the key that overlaps this delete enters nothing of what it found, so it either
  // entered the key's block before the delete began (and the delete removes it) or not at all.
  // The stripe is marked, not held: resolves of other keys go on while the backend frees.
  struct Mark {
    ResolveStripe* stripe = nullptr;
    std::uint64_t hash = 0;
    ~Mark() {
      if (!stripe) return;
      std::lock_guard lk(stripe->mu);
      ++stripe->deletes;
      if (auto it = stripe->deleting.find(hash); it != stripe->deleting.end()) stripe->deleting.erase(it);
    }
  } mark;
  if (storage_) {
    mark.hash = index_->hash(key);
    mark.stripe = &resolve_stripe(mark.hash);
    std::lock_guard lk(mark.stripe->mu);
    ++mark.stripe->deletes;
    mark.stripe->deleting.insert(mark.hash);
  }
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

// ---- open uploads ------------------------------------------------------------------------------

bool BlockManager::track_upload(const EntryRef& e, std::uint64_t origin, std::uint64_t bytes, Room room) {
  e->leased = true;
  e->upload_origin = origin;
  // Half of the room: what one session or connection may hold open beside its first upload, so
  // that a client that walks away from its uploads (or sends nothing but Allocates) leaves the
  // other half to everyone else.
  std::uint64_t limit = 0;
  if (room == Room::Memory) {
    limit = pool_->total_bytes() / 2;
  } else {
    auto cap = storage_ ? storage_->capacity() : std::nullopt;
    limit = cap && cap->total_bytes != 0 ? cap->total_bytes / 2 : kU64Max;
  }
  UploadShard& sh = upload_shard(e->upload_origin);
  std::lock_guard lk(sh.mu);
  OriginUploads& o = sh.origins[e->upload_origin];
  std::uint64_t& held = room == Room::Memory ? o.memory_bytes : o.storage_bytes;
  // Its first open upload an origin may always hold, whatever its size: the share bounds what it
  // holds beside it, so that one value larger than the share can still be put.
  const bool first = o.by_id.empty();
  if (!first && (bytes > limit || held > limit - bytes)) {
    if (!o.refusing) {
      o.refusing = true;
      log::warn(kTarget, "a client's open uploads hold its share of the store; refusing more until they end",
                {{"origin", e->upload_origin},
                 {"open_bytes", held},
                 {"requested", bytes},
                 {"limit", limit},
                 {"room", room == Room::Memory ? "memory" : "storage"}});
    }
    // The record stays for the streak; the origin's end erases it.
    return false;
  }
  o.refusing = false;
  held += bytes;
  o.by_id.emplace(e->block_id, Charge{e, bytes, room});
  e->tracked.store(true, std::memory_order_release);
  open_leased_.fetch_add(1, std::memory_order_relaxed);
  lower_next_expiry(lease_end(*e));
  return true;
}

void BlockManager::lower_next_expiry(Instant at) {
  const std::int64_t ns = at.time_since_epoch().count();
  std::int64_t cur = next_expiry_ns_.load(std::memory_order_relaxed);
  while (ns < cur && !next_expiry_ns_.compare_exchange_weak(cur, ns, std::memory_order_acq_rel)) {
  }
}

void BlockManager::untrack_upload(BlockEntry& e) {
  if (!e.tracked.exchange(false, std::memory_order_acq_rel)) return;
  UploadShard& sh = upload_shard(e.upload_origin);
  std::lock_guard lk(sh.mu);
  auto it = sh.origins.find(e.upload_origin);
  if (it == sh.origins.end()) return;
  OriginUploads& o = it->second;
  if (auto c = o.by_id.find(e.block_id); c != o.by_id.end()) {
    (c->second.room == Room::Memory ? o.memory_bytes : o.storage_bytes) -= c->second.bytes;
    o.by_id.erase(c);
    open_leased_.fetch_sub(1, std::memory_order_relaxed);
  }
  if (o.by_id.empty() && !o.refusing) sh.origins.erase(it);
}

Instant BlockManager::lease_end(const BlockEntry& e) const {
  const std::int64_t renewed = e.renewed_ns.load(std::memory_order_acquire);
  const Instant from = std::max(e.created, Instant(std::chrono::nanoseconds(renewed)));
  return from + lease_;
}

void BlockManager::renew_upload(std::uint64_t block_id) {
  EntryRef e = index_->find_id(block_id);
  if (!e || !e->leased || e->load_state() != BlockState::Allocated) return;
  const std::int64_t now = clock_->now().time_since_epoch().count();
  std::int64_t cur = e->renewed_ns.load(std::memory_order_relaxed);
  while (now > cur && !e->renewed_ns.compare_exchange_weak(cur, now, std::memory_order_acq_rel)) {
  }
}

bool BlockManager::end_upload(const EntryRef& e, bool try_only) {
  // A memory upload's run is written only by its client, never by a storage write under io_lock;
  // a storage upload's chunk writes hold io_lock shared, and its block is freed only after them.
  const bool memory_upload = e->written == nullptr;
  std::unique_lock io(e->io_lock, std::defer_lock);
  if (!memory_upload) {
    if (try_only) {
      if (!io.try_lock()) return false;
    } else {
      io.lock();
    }
  }
  // Only an upload still open: one that a commit took from Allocated goes on to be a value.
  if (!e->cas_state(BlockState::Allocated, BlockState::Retired)) {
    if (e->load_state() == BlockState::Retired) untrack_upload(*e);
    return false;
  }
  untrack_upload(*e);
  index_->remove(e->block_id);
  // Its write key is revoked before the run is freed: no write with it lands after this, so the
  // run needs no grace (no reader was ever served from it).
  if (auto run = e->take_run()) {
    index_->end_upload(*e);
    free_run_now(std::move(*run));
  } else if (storage_ && !memory_upload) {
    free_or_warn(e->block_id, "abort: storage free failed");
  }
  return true;
}

void BlockManager::end_uploads_of(std::uint64_t origin) {
  std::vector<EntryRef> ended;
  {
    UploadShard& sh = upload_shard(origin);
    std::lock_guard lk(sh.mu);
    auto it = sh.origins.find(origin);
    if (it == sh.origins.end()) return;
    for (auto& [id, c] : it->second.by_id) ended.push_back(std::move(c.e));
    // Taken out whole: the entries below find nothing left to untrack.
    for (const auto& e : ended) e->tracked.store(false, std::memory_order_release);
    open_leased_.fetch_sub(ended.size(), std::memory_order_relaxed);
    sh.origins.erase(it);
  }
  for (const auto& e : ended) end_upload(e);
}

std::size_t BlockManager::sweep(std::optional<Room> only, std::uint64_t seen) {
  // Nothing expires before the earliest lease end seen: an allocation that finds the pool full
  // (the steady state of a store that evicts) walks no upload records until then. A walk in
  // progress holds "never" there as its placeholder, so a caller that sees it (or sees that a walk
  // finished meanwhile) waits for that walk and answers what it ended, instead of answering 0
  // while expired uploads still hold their room.
  const std::int64_t now_ns = clock_->now().time_since_epoch().count();
  if (now_ns < next_expiry_ns_.load(std::memory_order_seq_cst) && !sweeping_.load(std::memory_order_seq_cst) &&
      sweeps_.load(std::memory_order_seq_cst) == seen)
    return 0;
  std::lock_guard walk(sweep_mu_);
  const Instant now = clock_->now();
  if (sweeps_.load(std::memory_order_seq_cst) != seen &&
      now.time_since_epoch().count() < next_expiry_ns_.load(std::memory_order_seq_cst))
    return last_swept_.load(std::memory_order_relaxed);
  sweeping_.store(true, std::memory_order_seq_cst);
  // Raised to "never", then lowered again by every upload that stays open: by this walk, or by a
  // track_upload that runs meanwhile and that this walk may not see.
  next_expiry_ns_.store(std::numeric_limits<std::int64_t>::max(), std::memory_order_seq_cst);
  std::vector<EntryRef> expired;
  for (UploadShard& sh : upload_shards_) {
    std::lock_guard lk(sh.mu);
    for (const auto& [origin, o] : sh.origins)
      for (const auto& [id, c] : o.by_id) {
        if ((!only || c.room == *only) && lease_over(*c.e, now))
          expired.push_back(c.e);
        else
          lower_next_expiry(lease_end(*c.e));
      }
  }
  std::size_t n = 0;
  // A sweep from inside an allocation may hold another entry's locks: it skips an upload busy with
  // a write or a commit (the next sweep takes it) instead of waiting for it.
  for (const auto& e : expired) {
    if (end_upload(e, true))
      ++n;
    else if (e->tracked.load(std::memory_order_acquire))
      lower_next_expiry(lease_end(*e));
  }
  last_swept_.store(n, std::memory_order_relaxed);
  sweeps_.fetch_add(1, std::memory_order_seq_cst);
  sweeping_.store(false, std::memory_order_seq_cst);
  return n;
}

std::size_t BlockManager::sweep_expired_uploads() { return sweep(std::nullopt, sweeps_seen()); }

std::size_t BlockManager::open_uploads() const { return open_leased_.load(std::memory_order_relaxed); }

// ---- reload and recovery ----------------------------------------------------------------------

BlockResult<EntryRef> BlockManager::resolve_from_storage(std::span<const std::uint8_t> key) {
  if (!storage_) return std::unexpected(BlockError(NotFound{}));
  const std::uint64_t h = index_->hash(key);
  ResolveStripe& stripe = resolve_stripe(h);
  // The backend is asked with no lock held; what it answered is entered only when no delete on
  // the stripe began or ended meanwhile (else it may name a block being freed): tried again, and
  // after a few such races a miss, which a cache may always answer.
  for (int tries = 0;; ++tries) {
    std::uint64_t deletes = 0;
    {
      std::lock_guard lk(stripe.mu);
      if (stripe.deleting.contains(h)) return std::unexpected(BlockError(NotFound{}));  // going away
      deletes = stripe.deletes;
    }
    auto r = storage_->resolve_key(key);
    if (!r) return std::unexpected(BlockError(NotFound{}));
    auto e = std::make_shared<BlockEntry>(std::vector<std::uint8_t>(key.begin(), key.end()), clock_->now(), r->block_id);
    e->run_len.store(r->length);
    e->data_len.store(r->length);
    e->store_state(BlockState::Evicted);
    {
      std::lock_guard lk(stripe.mu);
      if (stripe.deletes == deletes) {
        index_->insert_if_absent(e);
        break;
      }
    }
    if (tries == 2) return std::unexpected(BlockError(NotFound{}));
  }
  EntryRef found = find_by_key(key);
  if (!found) return std::unexpected(BlockError(NotFound{}));
  return found;
}

BlockResult<EntryRef> BlockManager::find_committed(std::span<const std::uint8_t> key) {
  EntryRef e = find_by_key(key);
  if (!e) {
    auto found = resolve_from_storage(key);
    if (!found) return found;
    e = *found;
  }
  const BlockState st = e->load_state();
  if (st == BlockState::Allocated || st == BlockState::Retired) return std::unexpected(BlockError(NotFound{}));
  return e;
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

EntryRef BlockManager::new_upload(std::span<const std::uint8_t> key, std::uint64_t len) {
  EntryRef e = new_stored_entry(key, len);
  index_->insert_id(e);
  return e;
}

BlockStatus BlockManager::write_upload(BlockEntry& e, Write how, std::uint64_t hint, std::uint64_t offset,
                                       std::span<const std::uint8_t> bytes, bool& no_room) {
  // Open from before the first byte changes until the write is over, on every path: a reader that
  // copied across it sees the count move.
  e.writes_begun.fetch_add(1, std::memory_order_seq_cst);
  std::atomic_thread_fence(std::memory_order_release);
  storage::memstore::clear_no_space_note();
  storage::BackendStatus wrote;
  switch (how) {
    case Write::Whole: wrote = storage_->write(e.block_id, bytes); break;
    case Write::At: wrote = storage_->write_at(e.block_id, offset, bytes); break;
    case Write::Hinted: wrote = storage_->write_at_with_hint(e.block_id, hint, offset, bytes); break;
  }
  e.writes_done.fetch_add(1, std::memory_order_release);
  if (wrote) {
    if (e.written) e.written->add(offset, offset + bytes.size());
    return {};
  }
  no_room = out_of_room(offset + bytes.size());
  return storage_err(wrote.error());
}

void BlockManager::drop_upload(const EntryRef& e) {
  {
    std::lock_guard lk(e->state_lock);
    e->store_state(BlockState::Retired);
    index_->remove_id_if(e->block_id, e.get());
  }
  if (e->leased) untrack_upload(*e);
  if (auto run = e->take_run()) defer_release(std::move(*run));
  if (storage_->contains(e->block_id)) free_or_warn(e->block_id, "persist rollback: storage free failed");
}

BlockStatus BlockManager::swap_in(const EntryRef& e, EntryRef replaced) {
  if (replaced) {
    retire_replaced(replaced);
    if (storage_) {
      // Readers of the old value and the upload that wrote it finish before its storage goes.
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

BlockResult<std::uint64_t> BlockManager::persist_whole(std::span<const std::uint8_t> key,
                                                       std::span<const std::uint8_t> bytes) {
  if (!storage_) return storage_err("no storage");
  const std::uint64_t len = bytes.size();
  if (!find_by_key(key)) {
    if (auto ok = fill_check(len); !ok) return std::unexpected(ok.error());
  }
  EntryRef e = new_upload(key, len);
  std::shared_lock io(e->io_lock);
  bool no_room = false;
  if (auto st = write_upload(*e, Write::Whole, 0, 0, bytes, no_room); !st) {
    drop_upload(e);
    // The value takes room beside the one it replaces until the swap: a store too full for that
    // refuses the write as it refuses a new key, and the old value stays.
    if (no_room) return std::unexpected(BlockError(NoSpace{}));
    return std::unexpected(st.error());
  }
  apply_wake_rule();
  {
    std::lock_guard lk(e->state_lock);
    e->store_state(BlockState::Persisted);
  }
  if (auto st = swap_in(e, index_->install(e)); !st) return std::unexpected(st.error());
  return e->block_id;
}

BlockResult<std::uint64_t> BlockManager::persist_full(std::span<const std::uint8_t> key,
                                                      std::span<const std::uint8_t> value) {
  return persist_whole(key, value);
}

BlockResult<std::uint64_t> BlockManager::persist_at(std::span<const std::uint8_t> key, std::uint64_t offset,
                                                    std::span<const std::uint8_t> bytes) {
  if (!storage_) return storage_err("no storage");
  if (offset > kU64Max - bytes.size()) return std::unexpected(BlockError(InvalidState{}));
  // A write from offset 0 is a whole value, and sets the length exactly. Written whole into its new
  // block, as persist_full writes: the backend may then reuse a buffer of an earlier value.
  if (offset == 0) return persist_whole(key, bytes);
  auto slot = allocate_patch_slot(key, offset + bytes.size(), offset);
  if (!slot) return std::unexpected(slot.error());
  EntryRef e = index_->find_id(slot->block_id);
  if (!e) return std::unexpected(BlockError(NotFound{}));
  {
    std::shared_lock io(e->io_lock);
    if (e->load_state() != BlockState::Allocated) return std::unexpected(BlockError(InvalidState{}));
    bool no_room = false;
    if (auto st = write_upload(*e, Write::At, 0, offset, bytes, no_room); !st) {
      io.unlock();
      abort(e->block_id);
      if (no_room) return std::unexpected(BlockError(NoSpace{}));
      return std::unexpected(st.error());
    }
  }
  apply_wake_rule();
  if (auto st = commit_replacing(slot->block_id, slot->total); !st) {
    abort(slot->block_id);
    return std::unexpected(st.error());
  }
  return slot->block_id;
}

BlockResult<StorageSlot> BlockManager::allocate_storage_slot(std::span<const std::uint8_t> key, std::uint64_t total,
                                                           std::optional<std::uint64_t> lease_origin) {
  if (!storage_) return storage_err("no storage");
  // A drive set makes room for a rewrite by eviction; anything else is refused past the fill limit.
  const bool indexed = find_by_key(key) != nullptr;
  if (!(indexed && storage_->is_jbof())) {
    const std::uint64_t seen = sweeps_seen();
    if (auto ok = fill_check(total); !ok) {
      // Blocks of uploads whose lease ran out come back first.
      if (sweep(Room::Storage, seen) == 0 || !fill_check(total)) return std::unexpected(ok.error());
    }
  }
  // Reserved without the key: a block the server never committed is keyless after a restart, and
  // freed, rather than found by key.
  EntryRef e = new_stored_entry(key, total);
  e->written = std::make_unique<BlockEntry::WrittenRanges>();
  if (lease_origin && !track_upload(e, *lease_origin, total, Room::Storage)) return std::unexpected(BlockError(NoSpace{}));
  index_->insert_id(e);
  if (e->load_state() == BlockState::Retired) {
    // Its origin ended between the charge and the index.
    index_->remove_id_if(e->block_id, e.get());
    return std::unexpected(BlockError(NotFound{}));
  }
  auto ans = storage_->allocate(e->block_id, {}, total);
  if (!ans) {
    drop_upload(e);
    return storage_err(ans.error());
  }
  apply_wake_rule();
  return StorageSlot{e->block_id, *ans};
}

BlockResult<PatchSlot> BlockManager::allocate_patch_slot(std::span<const std::uint8_t> key, std::uint64_t end,
                                                         std::uint64_t keep) {
  if (!storage_) return storage_err("no storage");
  for (int retired = 0;;) {
    EntryRef base = find_by_key(key);
    std::shared_lock<std::shared_mutex> base_io;
    std::uint64_t base_len = 0;
    if (base) {
      // Held shared across the copy: the block cannot be freed under it, and a committed block is
      // never written, so the copy is one whole version.
      base_io = std::shared_lock(base->io_lock);
      const BlockState st = base->load_state();
      if (st == BlockState::Retired) {
        base_io.unlock();
        if (++retired == 3) return std::unexpected(BlockError(InvalidState{}));
        sched_yield();
        continue;
      }
      if (durable(st)) base_len = base->data_len.load(std::memory_order_acquire);
    }
    // Bytes the value does not hold and the upload does not write would be committed unwritten
    // (zeros from a file, unreadable blocks on a drive).
    if (base_len < keep) return std::unexpected(BlockError(ReadWindow{0, keep, base_len}));
    const std::uint64_t total = std::max(base_len, end);
    if (!(base && storage_->is_jbof())) {
      if (auto ok = fill_check(total); !ok) return std::unexpected(ok.error());
    }
    EntryRef e = new_stored_entry(key, total);
    e->written = std::make_unique<BlockEntry::WrittenRanges>();
    index_->insert_id(e);
    auto ans = storage_->allocate(e->block_id, {}, total);
    if (!ans) {
      drop_upload(e);
      return storage_err(ans.error());
    }
    apply_wake_rule();
    if (base_len == 0) return PatchSlot{e->block_id, *ans, total};

    // Copied in whole slots of the backend where it has them, so a drive set writes whole extents.
    const std::uint64_t unit = storage_->block_size().value_or(0);
    std::uint64_t piece = std::uint64_t{4} << 20;
    if (unit != 0) piece = std::max<std::uint64_t>(unit, piece / unit * unit);
    std::vector<std::uint8_t> buf(static_cast<std::size_t>(std::min(piece, base_len)));
    std::shared_lock io(e->io_lock);
    bool base_gone = false;
    std::optional<BlockError> failed;
    for (std::uint64_t at = 0; at < base_len && !failed && !base_gone; at += buf.size()) {
      const std::uint64_t n = std::min<std::uint64_t>(buf.size(), base_len - at);
      std::span<std::uint8_t> part(buf.data(), static_cast<std::size_t>(n));
      if (auto r = storage_->read_at(base->block_id, at, part); !r) {
        base_gone = base->load_state() == BlockState::Retired;
        if (!base_gone) failed = BlockError(Storage{r.error()});
        break;
      }
      bool no_room = false;
      if (auto st = write_upload(*e, Write::Hinted, *ans, at, part, no_room); !st)
        failed = no_room ? BlockError(NoSpace{}) : st.error();
    }
    io.unlock();
    if (!failed && !base_gone) return PatchSlot{e->block_id, *ans, total};
    base_io.unlock();
    abort(e->block_id);
    if (failed) return std::unexpected(std::move(*failed));
    if (++retired == 3) return std::unexpected(BlockError(InvalidState{}));
  }
}

BlockStatus BlockManager::persist_chunk(std::uint64_t block_id, std::uint64_t hint, std::uint64_t offset,
                                        std::span<const std::uint8_t> bytes) {
  if (!storage_) return storage_err("no storage");
  EntryRef e = index_->find_id(block_id);
  if (!e) return std::unexpected(BlockError(InvalidState{}));
  std::shared_lock io(e->io_lock);
  // Only an open upload takes writes, and only inside what it reserved: a committed block is
  // being read, and another upload's block is not this writer's.
  if (e->load_state() != BlockState::Allocated || e->has_run() || lease_over(*e, clock_->now()))
    return std::unexpected(BlockError(InvalidState{}));
  // A chunk that arrives is a sign of life, however long the upload has taken so far; the write
  // renews it again once done, so a slow write does not count against it.
  renew_upload(block_id);
  if (offset > e->run_len.load(std::memory_order_relaxed) ||
      bytes.size() > e->run_len.load(std::memory_order_relaxed) - offset)
    return std::unexpected(BlockError(InvalidState{}));
  bool no_room = false;
  if (auto st = write_upload(*e, Write::Hinted, hint, offset, bytes, no_room); !st) {
    if (!storage_->contains(block_id)) retire(e);
    return std::unexpected(st.error());
  }
  renew_upload(block_id);
  touch(*e);
  apply_wake_rule();
  return {};
}

BlockStatus BlockManager::commit_replacing(std::uint64_t block_id, std::uint64_t total) {
  if (!storage_) return storage_err("no storage");
  EntryRef e = index_->find_id(block_id);
  if (!e) return std::unexpected(BlockError(NotFound{}));
  if (lease_over(*e, clock_->now()) && e->load_state() == BlockState::Allocated && end_upload(e))
    return std::unexpected(BlockError(NotFound{}));
  // Exclusive: no chunk write into the block is in progress, and none starts.
  std::unique_lock io(e->io_lock);
  const BlockState st = e->load_state();
  if (st == BlockState::Retired) return std::unexpected(BlockError(NotFound{}));
  if (st != BlockState::Allocated) {
    // Committed before: nothing changes when it is still the key's value.
    if (durable(st) && index_->find_key(e->key) == e) return {};
    return std::unexpected(BlockError(NotFound{}));
  }
  // The value is exactly `total` bytes, all of them inside what the upload reserved and wrote: a
  // commit before every byte arrived would make a value of bytes nobody wrote.
  if (total > e->run_len.load(std::memory_order_relaxed) || e->has_run() ||
      (e->written && !e->written->covers(0, total)))
    return std::unexpected(BlockError(InvalidState{}));
  {
    std::lock_guard lk(e->state_lock);
    e->data_len.store(total, std::memory_order_release);
    e->store_state(BlockState::Persisted);
  }
  if (e->leased) untrack_upload(*e);
  return swap_in(e, index_->install(e));
}

BlockStatus BlockManager::read_chunk(std::uint64_t block_id, std::uint64_t offset, std::uint8_t* dst,
                                     std::uint64_t len) {
  EntryRef e = index_->find_id(block_id);
  if (!e) return std::unexpected(BlockError(NotFound{}));
  if (!storage_) return lookup(e, offset, dst, len, false);
  // Only a committed value is served: an upload's block holds bytes no commit has vouched for.
  const std::optional<std::uint64_t> epoch = e->stable_epoch();
  if (!epoch || !durable(e->load_state())) return std::unexpected(BlockError(NotFound{}));
  auto r = storage_->read_at(block_id, offset, std::span<std::uint8_t>(dst, len));
  // Replaced or deleted meanwhile (retired first, freed after), or written: the copy may mix
  // bytes of two blocks and is a miss.
  const bool live = e->load_state() != BlockState::Retired && e->unchanged_since(*epoch) &&
                    index_->find_id(block_id) == e;
  if (!live) return std::unexpected(BlockError(NotFound{}));
  if (!r) return storage_err(r.error());
  return {};
}

}  // namespace vantu::block::manager
