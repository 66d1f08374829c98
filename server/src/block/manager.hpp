// The block manager: the server's record of every value it holds, which key leads to which block,
// where the block's bytes lie in the slab pool, whether storage holds it, and its life-cycle stage.
//
// Lock order, never reversed: an entry's io_lock, then its state_lock, then shard locks of the two
// maps or the entry's registrations lock, then the deferred-release lock. No entry lock is taken
// under a shard lock; the pool and the storage backend are called with no shard lock held.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "server/src/block/clock.hpp"
#include "server/src/index/entry.hpp"
#include "server/src/memory/pool.hpp"
#include "server/src/metrics/metrics.hpp"
#include "server/src/storage/backend.hpp"

namespace vantu::block::manager {

using index::entry::BlockEntry;
using index::entry::BlockState;
using index::entry::EntryRef;
using memory::pool::MemoryPool;
using memory::pool::SlabRun;

inline constexpr std::uint64_t kMaxKeyLen = 512;
inline constexpr std::chrono::milliseconds kGrace{500};

// ---- BlockError -------------------------------------------------------------------------------

struct NoSpace {};
struct NotFound {};
struct InvalidState {};
struct ReadWindow {
  std::uint64_t offset = 0;
  std::uint64_t len = 0;
  std::uint64_t data_len = 0;
};
struct Storage {
  std::string message;
};
struct WriteInFlight {
  std::uint64_t block_id = 0;
};

class BlockError {
 public:
  using Variant = std::variant<NoSpace, NotFound, InvalidState, ReadWindow, Storage, WriteInFlight>;
  BlockError(NoSpace v) : v_(v) {}
  BlockError(NotFound v) : v_(v) {}
  BlockError(InvalidState v) : v_(v) {}
  BlockError(ReadWindow v) : v_(v) {}
  BlockError(Storage v) : v_(std::move(v)) {}
  BlockError(WriteInFlight v) : v_(v) {}

  const Variant& value() const { return v_; }
  template <class T>
  bool is() const {
    return std::holds_alternative<T>(v_);
  }
  // "no space available", "storage error: {}", ...
  std::string display() const;
  // Variant name with payload: `ReadWindow { offset: 1, len: 2, data_len: 3 }`, `Storage("m")`.
  std::string debug() const;

 private:
  Variant v_;
};

template <class T>
using BlockResult = std::expected<T, BlockError>;
using BlockStatus = std::expected<void, BlockError>;

// ---- index ------------------------------------------------------------------------------------

using KeyHasher = std::uint64_t (*)(std::span<const std::uint8_t>);
// XXH3-64, seed 0.
std::uint64_t key_hash(std::span<const std::uint8_t> key);

class BlockIndex {
 public:
  static constexpr std::size_t kShards = 64;

  explicit BlockIndex(KeyHasher hasher = &key_hash) : hasher_(hasher) {}

  std::uint64_t hash(std::span<const std::uint8_t> key) const { return hasher_(key); }

  // The entry with an equal key, not touched.
  EntryRef find_key(std::span<const std::uint8_t> key) const;
  EntryRef find_id(std::uint64_t id) const;
  bool contains_id(std::uint64_t id) const { return find_id(id) != nullptr; }

  // Removes the id from by_id and its entry (matched by id) from its key's chain.
  EntryRef remove(std::uint64_t id);
  // Removes the entry of `key` from its chain and from by_id.
  EntryRef remove_key(std::span<const std::uint8_t> key);
  // Inserts into by_id, replacing whatever stood under the id.
  void insert_id(const EntryRef& e);
  // Removes `id` from by_id only when it still maps to `e`.
  void remove_id_if(std::uint64_t id, const BlockEntry* e);
  // Appends unless the chain holds an equal key; raises next_block_id above the entry's id.
  bool insert_if_absent(const EntryRef& e);
  // Makes `e` the key's entry in both maps: replaces an entry of an equal key (returned, and
  // taken out of by_id) or appends.
  EntryRef install(const EntryRef& e);

  // Memory uploads (a run reserved for a value being written) stand in by_id and, beside their
  // key's chain, in the list of the key's uploads in flight; readers never find them by key.
  // Enters `e`; with `inline_put`, an inline put of an equal key still in flight is answered
  // instead and nothing is entered.
  EntryRef begin_upload(const EntryRef& e, bool inline_put);
  // An inline put of the key in flight, if any.
  EntryRef inline_upload(std::span<const std::uint8_t> key) const;
  // Withdraws an upload that ends without becoming the key's value.
  void end_upload(const BlockEntry& e);
  // Commit of a memory upload: as install, and withdraws `e` from the uploads in flight. Other
  // uploads of the key go on, each in its own run, and may still commit.
  EntryRef install_upload(const EntryRef& e);
  // The chain's entry of an equal key, or the result of make() appended to the chain.
  std::pair<EntryRef, bool> get_or_insert_key(std::span<const std::uint8_t> key, const std::function<EntryRef()>& make);

  std::uint64_t issue_id() { return next_block_id_.fetch_add(1, std::memory_order_relaxed); }
  void raise_next_id(std::uint64_t at_least);
  std::uint64_t next_block_id() const { return next_block_id_.load(std::memory_order_relaxed); }
  std::uint64_t keyed_count() const { return keyed_count_.load(std::memory_order_relaxed); }

  // Every entry of by_id (a snapshot taken shard by shard).
  void for_each(const std::function<void(const EntryRef&)>& fn) const;
  std::uint64_t id_count() const;
  // Number of entries in the chain of this hash; tests use it to see collisions share one chain.
  std::size_t chain_len(std::uint64_t hash) const;

 private:
  // Nearly every chain holds one entry: it sits in the map's node, and only colliding keys spill
  // into the vector. The order within a chain carries no meaning.
  struct Chain {
    EntryRef head;
    std::vector<EntryRef> rest;
    bool empty() const { return !head; }
    std::size_t size() const { return head ? 1 + rest.size() : 0; }
    void push(EntryRef e);
    template <class Pred>
    EntryRef* find_slot(Pred&& pred);
    // Removes the entry at `slot` (from find_slot) and returns it.
    EntryRef erase(EntryRef* slot);
  };
  struct KeyShard {
    mutable std::shared_mutex mu;
    std::unordered_map<std::uint64_t, Chain> chains;
    // Memory uploads in flight by key hash; none for nearly every key. One node per upload: an
    // upload enters and leaves it once each, on the allocate and commit hot path.
    std::unordered_multimap<std::uint64_t, EntryRef> uploads;
  };
  struct IdShard {
    mutable std::shared_mutex mu;
    std::unordered_map<std::uint64_t, EntryRef> map;
  };
  // A key shard's lock may be held while an id shard's is taken, never the reverse, so an entry
  // enters and leaves both maps at once for anyone searching by key.
  static std::size_t shard_of(std::uint64_t v) { return (v * 0x9E3779B97F4A7C15ull) >> 58; }
  // `in_by_id`: the entry already stands in by_id under its id (an upload), which stays as it is.
  EntryRef install_locked(KeyShard& s, std::uint64_t h, const EntryRef& e, bool in_by_id = false);
  KeyShard& kshard(std::uint64_t h) { return key_shards_[shard_of(h)]; }
  const KeyShard& kshard(std::uint64_t h) const { return key_shards_[shard_of(h)]; }
  IdShard& ishard(std::uint64_t id) { return id_shards_[shard_of(id)]; }
  const IdShard& ishard(std::uint64_t id) const { return id_shards_[shard_of(id)]; }

  KeyHasher hasher_;
  std::array<KeyShard, kShards> key_shards_;
  std::array<IdShard, kShards> id_shards_;
  std::atomic<std::uint64_t> next_block_id_{1};
  std::atomic<std::uint64_t> keyed_count_{0};
};

// ---- manager ----------------------------------------------------------------------------------

// Wakes the evictor thread; set once when the evictor starts.
struct EvictorWake {
  std::function<void()> wake;
  std::uint8_t high_watermark = 0;
};

struct RecoveryStats {
  std::uint64_t recovered_blocks = 0;
  std::uint64_t reachable = 0;
  std::uint64_t reclaimed = 0;
  bool operator==(const RecoveryStats&) const = default;
};

struct DeferredRelease {
  Instant deadline;
  index::entry::RegistrationList registrations;
  std::uint64_t slab_index = 0;
  // A writer's key the device could not revoke: the run waits until it can.
  std::unique_ptr<index::entry::RunRegistration> write_key;
};

struct StorageSlot {
  std::uint64_t block_id = 0;
  std::uint64_t hint = 0;
  bool operator==(const StorageSlot&) const = default;
};

// An upload that patches the key's value: its block starts as a copy of the committed value, and
// `total` is the length the value has once the patch is in.
struct PatchSlot {
  std::uint64_t block_id = 0;
  std::uint64_t hint = 0;
  std::uint64_t total = 0;
  bool operator==(const PatchSlot&) const = default;
};

struct ManagerOptions {
  // Receives commit's step timings (op "commit", steps "index_lookup" and "persist_storage").
  std::shared_ptr<metrics::Metrics> metrics;
  std::shared_ptr<Clock> clock = steady_clock();
  KeyHasher hasher = &key_hash;
  // How long a client may hold an upload open (start-up passes the deployment's lease).
  std::chrono::milliseconds upload_lease{30'000};
};

class BlockManager : public std::enable_shared_from_this<BlockManager> {
 public:
  static std::shared_ptr<BlockManager> create(std::shared_ptr<MemoryPool> pool,
                                              std::shared_ptr<storage::StorageBackend> storage,
                                              ManagerOptions options = {});

  BlockManager(std::shared_ptr<MemoryPool> pool, std::shared_ptr<storage::StorageBackend> storage,
               ManagerOptions options);
  BlockManager(const BlockManager&) = delete;
  BlockManager& operator=(const BlockManager&) = delete;

  // Life cycle through memory. With `lease_origin` the upload is one a client holds open between
  // messages (an Allocate): it is charged to that origin (a TCP session or an RDMA connection),
  // which may hold one open upload of any size and, beside it, at most half the pool in open
  // uploads; it ends, if nothing commits it first, with its origin or when its lease runs out.
  // The charge is checked before any room is made, so a refused Allocate drops no other copy.
  BlockResult<EntryRef> allocate(std::vector<std::uint8_t> key, std::uint64_t len, bool inline_put,
                                 std::optional<std::uint64_t> lease_origin = std::nullopt);
  std::optional<SlabRun> alloc_run(std::uint64_t len);
  BlockStatus commit(std::uint64_t block_id, std::uint64_t len);
  void abort(std::uint64_t block_id);
  BlockStatus lookup(const EntryRef& entry, std::uint64_t offset, std::uint8_t* dst, std::uint64_t len, bool exact);
  BlockResult<std::uint64_t> delete_key(std::span<const std::uint8_t> key);

  // Reload and recovery.
  BlockResult<EntryRef> get_resident(std::span<const std::uint8_t> key);
  BlockResult<EntryRef> reload(const EntryRef& entry, storage::StorageBackend& backend);
  // The key's entry, asking storage for keys the index does not know (inserted as Evicted).
  BlockResult<EntryRef> resolve_from_storage(std::span<const std::uint8_t> key);
  BlockResult<RecoveryStats> recover();

  // Storage-direct writes. One rule holds for every upload, whole or chunked, TCP or RDMA: it
  // writes into a block of its own, reachable by id only, that no reader is served from and no
  // other upload writes into; its commit makes exactly that block the key's value (the last
  // commit wins) and frees the block it replaces. A committed block is never written again.
  //
  // A whole value: a new block of exactly its length.
  BlockResult<std::uint64_t> persist_full(std::span<const std::uint8_t> key, std::span<const std::uint8_t> value);
  // At offset 0 a whole value; at a later offset a patch of the key's value (allocate_patch_slot),
  // which must reach the offset.
  BlockResult<std::uint64_t> persist_at(std::span<const std::uint8_t> key, std::uint64_t offset,
                                        std::span<const std::uint8_t> bytes);
  // A new empty block of `total` bytes for an upload of the key. With `lease_origin` (TcpPutBegin)
  // it is leased and charged as allocate's are, against half the storage's capacity; its lease
  // counts from the last chunk the server received for it.
  BlockResult<StorageSlot> allocate_storage_slot(std::span<const std::uint8_t> key, std::uint64_t total,
                                                 std::optional<std::uint64_t> lease_origin = std::nullopt);
  // A new block holding a copy of the key's committed value, for an upload that patches it up to
  // `end`; total = max(value length, end). The upload writes every byte of [keep, end) and the
  // value must supply [0, keep): when it is shorter than `keep`, or there is none, the patch would
  // leave bytes that no one wrote and is refused with ReadWindow{0, keep, value length}, nothing
  // reserved.
  BlockResult<PatchSlot> allocate_patch_slot(std::span<const std::uint8_t> key, std::uint64_t end,
                                             std::uint64_t keep);
  // Writes into an upload's block, inside its reserved length; any other block is InvalidState.
  // The chunk renews the upload's lease when it arrives and again once it is written.
  BlockStatus persist_chunk(std::uint64_t block_id, std::uint64_t hint, std::uint64_t offset,
                            std::span<const std::uint8_t> bytes);
  // Makes an upload's block the key's value, exactly `total` bytes long.
  BlockStatus commit_replacing(std::uint64_t block_id, std::uint64_t total);

  // Reads a window of a committed block: through storage when there is a backend, else from the
  // memory copy. NotFound when no committed entry has the id, or when the block was replaced,
  // deleted or written while the bytes were copied (the copy may then hold anything).
  BlockStatus read_chunk(std::uint64_t block_id, std::uint64_t offset, std::uint8_t* dst, std::uint64_t len);

  // Open uploads. Ends every upload `origin` still holds open: its session closed or its RDMA
  // connection went away. An ended upload's write key is revoked first, so its run and block come
  // back at once: no write with the key can land once it is gone.
  void end_uploads_of(std::uint64_t origin);
  // Ends the open uploads whose lease has run out, the same way. The number ended, or, when
  // another sweep was walking meanwhile, the number that one ended.
  std::size_t sweep_expired_uploads();
  // An upload is moving (a chunk arrived): its lease counts from now.
  void renew_upload(std::uint64_t block_id);
  std::size_t open_uploads() const;
  std::chrono::milliseconds upload_lease() const { return lease_; }

  // Index operations the handlers and the evictor share.
  EntryRef find_by_key(std::span<const std::uint8_t> key);
  // The key's committed value, asking storage for keys the index does not know, without making it
  // resident: what a reader that streams from storage needs. NotFound for none.
  BlockResult<EntryRef> find_committed(std::span<const std::uint8_t> key);
  EntryRef find_by_id(std::uint64_t id) const { return index_->find_id(id); }
  void touch(BlockEntry& e) { e.touch(clock_->now()); }
  // Under state_lock: retires, removes from the index and defers the run.
  void retire(const EntryRef& e);
  // Frees the block in the backend; a failure is only logged, with `failure` as its message.
  void free_or_warn(std::uint64_t block_id, std::string_view failure) const;
  // Takes the run and frees it (deferred when exposed).
  void release_run(BlockEntry& e);
  // A run that waits out the grace period; its write key, if any, is revoked at once (one the
  // device cannot revoke keeps the run out of the pool until a later try succeeds).
  void defer_release(index::entry::TakenRun run);
  // Returns every deferred run whose grace period has passed, and whose write key is revoked;
  // the number returned.
  std::size_t drain_deferred();
  std::size_t deferred_count() const;

  // Sets the evictor's wake handle unless one is set; false when it was already set.
  bool set_evictor_wake(EvictorWake wake);
  void apply_wake_rule();

  const std::shared_ptr<BlockIndex>& index() const { return index_; }
  const std::shared_ptr<MemoryPool>& pool() const { return pool_; }
  const std::shared_ptr<storage::StorageBackend>& storage() const { return storage_; }
  const std::shared_ptr<Clock>& clock() const { return clock_; }

  std::atomic<std::uint64_t> storage_evictions{0};
  std::atomic<std::uint64_t> storage_evictions_unindexed{0};
  std::atomic<std::uint64_t> storage_evicted_bytes{0};
  std::atomic<std::uint64_t> storage_eviction_passes{0};
  std::atomic<std::uint64_t> storage_eviction_starved_passes{0};
  std::atomic<std::uint64_t> resident_evictions{0};

 private:
  enum class Write { Whole, At, Hinted };
  enum class Room : std::uint8_t { Memory, Storage };
  // Leases the upload to `origin` and enters it in the origin's record, charging `bytes`; false
  // (nothing entered) when that would take the origin past its share of the room.
  bool track_upload(const EntryRef& e, std::uint64_t origin, std::uint64_t bytes, Room room);
  void lower_next_expiry(Instant at);
  void untrack_upload(BlockEntry& e);
  // When an upload's lease runs out: a lease from its start, or from its last chunk.
  Instant lease_end(const BlockEntry& e) const;
  bool lease_over(const BlockEntry& e, Instant now) const { return e.leased && now >= lease_end(e); }
  // Ends an open upload that will never be committed: its write key revoked, its run or block
  // back at once. `try_only`: skip it rather than wait for a write in progress (a sweep run from
  // inside an allocation holds other entries' locks).
  bool end_upload(const EntryRef& e, bool try_only = false);
  void hold_deferred(index::entry::TakenRun run);  // after the grace; a kept write key is tried again then
  void publish_first_deadline();  // under deferred_mu_
  // `seen`: the sweep count the caller read before it last looked for room; a sweep that
  // finished since then counts as this one.
  std::size_t sweep(std::optional<Room> only, std::uint64_t seen);
  std::uint64_t sweeps_seen() const { return sweeps_.load(std::memory_order_seq_cst); }
  // Orders storage resolves of a key against its deletes, holding no lock across storage I/O: a
  // delete marks its key's stripe while it runs, and a resolve that overlapped one does not enter
  // what it found.
  struct ResolveStripe {
    std::mutex mu;
    std::uint64_t deletes = 0;  // deletes begun or ended on the stripe
    std::unordered_multiset<std::uint64_t> deleting;  // key hashes being deleted
  };
  static constexpr std::size_t kResolveStripes = 256;
  ResolveStripe& resolve_stripe(std::uint64_t hash) { return resolve_stripes_[(hash * 0x9E3779B97F4A7C15ull) >> 56]; }
  // A stored entry for a new upload of the key, in by_id only.
  EntryRef new_upload(std::span<const std::uint8_t> key, std::uint64_t len);
  // One storage write into an upload's block (the caller holds its io_lock shared and has checked
  // it is open), counted in the entry's write epoch; `no_room` tells a refusal for lack of room.
  BlockStatus write_upload(BlockEntry& e, Write how, std::uint64_t hint, std::uint64_t offset,
                           std::span<const std::uint8_t> bytes, bool& no_room);
  // Ends an upload that will not be committed: out of by_id, its block freed.
  void drop_upload(const EntryRef& e);
  BlockResult<std::uint64_t> persist_whole(std::span<const std::uint8_t> key, std::span<const std::uint8_t> bytes);
  // Makes a written upload the key's value: installs it, frees the block it replaces, then
  // registers its key (a failed registration retires it: the key becomes a clean miss). The caller
  // holds `e`'s io_lock until this returns, so whoever replaces `e` frees its block only after.
  BlockStatus swap_in(const EntryRef& e, EntryRef replaced);
  // Retires an entry the key no longer leads to; its run goes back (after the grace if exposed).
  void retire_replaced(const EntryRef& e);
  BlockStatus fill_check(std::uint64_t n);
  // After a failed backend write of n bytes: whether it failed for lack of room.
  bool out_of_room(std::uint64_t n);
  EntryRef new_stored_entry(std::span<const std::uint8_t> key, std::uint64_t len);
  void free_run_now(index::entry::TakenRun run);
  void record_step(std::string_view step, Instant since, std::uint64_t bytes);

  std::shared_ptr<BlockIndex> index_;
  std::shared_ptr<MemoryPool> pool_;
  std::shared_ptr<storage::StorageBackend> storage_;
  std::shared_ptr<metrics::Metrics> metrics_;
  std::shared_ptr<Clock> clock_;

  // Deadlines are stamped under the lock, so the queue is in deadline order and a drain pops only
  // the records that are due instead of walking every waiting run.
  mutable std::mutex deferred_mu_;
  std::deque<DeferredRelease> deferred_;
  // The first deadline in the queue (max when empty), so an allocation with nothing due skips the lock.
  std::atomic<std::int64_t> first_deadline_ns_{std::numeric_limits<std::int64_t>::max()};

  std::mutex wake_mu_;
  std::atomic<bool> wake_set_{false};
  EvictorWake wake_;

  // Open leased uploads by origin, sharded by origin.
  struct Charge {
    EntryRef e;
    std::uint64_t bytes = 0;
    Room room = Room::Memory;
  };
  struct OriginUploads {
    std::uint64_t memory_bytes = 0;
    std::uint64_t storage_bytes = 0;
    bool refusing = false;  // in a streak of refusals, logged once
    std::unordered_map<std::uint64_t, Charge> by_id;
  };
  struct UploadShard {
    std::mutex mu;
    std::unordered_map<std::uint64_t, OriginUploads> origins;
  };
  static constexpr std::size_t kUploadShards = 16;
  UploadShard& upload_shard(std::uint64_t origin) { return upload_shards_[(origin * 0x9E3779B97F4A7C15ull) >> 60]; }
  std::chrono::milliseconds lease_;
  std::array<UploadShard, kUploadShards> upload_shards_;
  std::array<ResolveStripe, kResolveStripes> resolve_stripes_;
  std::atomic<std::uint64_t> open_leased_{0};
  // No open upload's lease ends before this (steady-clock ns; max: none open); it may be earlier
  // than the first real end, never later.
  std::atomic<std::int64_t> next_expiry_ns_{std::numeric_limits<std::int64_t>::max()};
  // One sweep walks at a time; `sweeping_` tells the others that "never" above is the walk's
  // placeholder, and `sweeps_` (with what the last one ended) that a walk finished meanwhile.
  std::mutex sweep_mu_;
  std::atomic<bool> sweeping_{false};
  std::atomic<std::uint64_t> sweeps_{0};
  std::atomic<std::size_t> last_swept_{0};
};

}  // namespace vantu::block::manager
