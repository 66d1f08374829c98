// The drive set: every per-drive structure of up to 64 drives formatted together, the in-memory
// indexes, the failure state, and the writer, TRIM, checkpoint and failure threads that serve it.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "server/src/storage/backend.hpp"
#include "server/src/storage/jbof/bitmap.hpp"
#include "server/src/storage/jbof/btree.hpp"
#include "server/src/storage/jbof/channel.hpp"
#include "server/src/storage/jbof/device.hpp"
#include "server/src/storage/jbof/errors.hpp"
#include "server/src/storage/jbof/extent_index.hpp"
#include "server/src/storage/jbof/format.hpp"
#include "server/src/storage/jbof/journal.hpp"
#include "server/src/storage/jbof/registry.hpp"
#include "server/src/storage/jbof/rwlock.hpp"
#include "server/src/storage/jbof/superblock.hpp"

namespace vantu::metrics {
struct Metrics;
}

namespace vantu::storage::jbof {

inline constexpr std::string_view kJbofLog = "vantu::storage::jbof";
inline constexpr std::uint64_t kMaxDrives = 64;
inline constexpr std::uint64_t kWritersPerDrive = 4;
inline constexpr std::size_t kStripeLocks = 4096;
inline constexpr std::uint64_t kBTreeDirectThreshold = 1'000'000;

using Clock = std::chrono::steady_clock;

// "BTreeDirect" or "InMemory".
std::string_view index_mode_name(IndexMode m);

// Test seams. The program passes none; each unset member leaves the real behaviour.
struct JbofSeams {
  // The monotonic clock of the writers' watchdog and the workers' timers.
  std::function<Clock::time_point()> now;
  // Runs on writer (drive, n) after each submit-and-wait, before the watchdog looks.
  std::function<void(std::uint64_t drive, std::uint64_t writer)> after_wait;
  // May replace the result of a reaped write (e.g. -EIO, or fewer bytes).
  std::function<std::optional<std::int32_t>(std::uint64_t drive, std::uint64_t offset, std::uint32_t len,
                                            std::int32_t result)>
      write_result;
  // May replace the result of a data sync: the writers' ring fsync and the checkpoint's fdatasync
  // (0 or a negative errno).
  std::function<std::optional<std::int32_t>(std::uint64_t drive, std::int32_t result)> fsync_result;
  // May replace a TRIM discard: nothing lets the real discard run.
  std::function<std::optional<std::expected<void, DeviceError>>(std::uint64_t drive, std::uint64_t offset,
                                                                std::uint64_t len)>
      discard;
  // Runs inside create between the two superblock passes.
  std::function<void()> between_superblock_passes;
  // May fail free's extent-tree delete of (block id, chunk index).
  std::function<std::optional<BTreeError>(std::uint64_t block_id, std::uint64_t chunk_idx)> tree_delete;
  // Sees every data-slot read (drive, device offset, length) and may fail it.
  std::function<std::optional<DeviceError>(std::uint64_t drive, std::uint64_t offset, std::uint64_t len)> read_slot;
  // May fail the key-record write of register_key (block id).
  std::function<std::optional<DeviceError>(std::uint64_t block_id)> key_write;
};

inline Clock::time_point seam_now(const JbofSeams* s) { return s && s->now ? s->now() : Clock::now(); }

// ---- Writer requests -----------------------------------------------------------------------

using WriteResult = std::expected<void, JbofError>;
using WriteReply = OneShot<WriteResult>;

// One chunk write for a writer thread. Either owns a 4 KiB-aligned buffer (freed with the request)
// or borrows the sender's memory, which stays valid until the reply arrives.
struct DriveWrite {
  AlignedBuffer owned;
  const std::uint8_t* buffer = nullptr;
  std::uint64_t length = 0;
  std::optional<WriteReply::Tx> reply;
  std::uint64_t placement_key = 0;
  std::uint32_t slot = 0;
  std::uint64_t slot_offset = 0;

  bool owns_buffer() const { return owned.data() != nullptr; }
  static DriveWrite with_owned(AlignedBuffer buf, std::uint64_t len, std::uint64_t placement_key, std::uint32_t slot,
                               std::uint64_t slot_offset, std::optional<WriteReply::Tx> reply);
  static DriveWrite lent(const void* buf, std::uint64_t len, std::uint64_t placement_key, std::uint32_t slot,
                         std::uint64_t slot_offset, std::optional<WriteReply::Tx> reply);
};

// What a writer publishes about itself; read by tests and benchmarks.
struct WriterStats {
  std::atomic<std::uint64_t> in_flight{0};      // writes handed to the kernel and not yet reaped
  std::atomic<std::uint64_t> max_in_flight{0};  // the highest value `in_flight` reached
  std::atomic<std::uint64_t> writes{0};         // write completions reaped
  std::atomic<std::uint64_t> fsyncs{0};         // fsync completions reaped
  std::atomic<std::uint64_t> fsync_covered{0};  // writes answered by those fsyncs
  std::atomic<std::uint64_t> rings{0};          // rings created
};

struct WriterParams {
  std::uint64_t drive = 0;
  std::uint64_t writer = 0;
  int fd = -1;
  std::uint64_t block_size = 0;
  std::uint64_t data_offset = 0;
  std::shared_ptr<std::vector<std::atomic<bool>>> failed;
  Sender<std::uint64_t> failure_tx;
  Receiver<DriveWrite> rx;
  std::shared_ptr<metrics::Metrics> metrics;
  std::shared_ptr<WriterStats> stats;
  std::shared_ptr<const JbofSeams> seams;
};

void writer_loop(WriterParams p);

// slot × block size + data offset + slot offset, or nothing on a u64 overflow.
std::optional<std::uint64_t> device_offset(std::uint64_t slot, std::uint64_t block_size, std::uint64_t data_offset,
                                           std::uint64_t slot_offset);

// ---- TRIM ------------------------------------------------------------------------------------

struct Unit {};
using FlushReply = OneShot<Unit>;

struct TrimRequest {
  enum class Kind : std::uint8_t { Trim, Flush };
  Kind kind = Kind::Trim;
  std::uint64_t drive = 0;
  std::uint64_t slot = 0;
  std::uint64_t generation = 0;
  std::optional<FlushReply::Tx> reply;

  static TrimRequest trim(std::uint64_t drive, std::uint64_t slot, std::uint64_t generation) {
    TrimRequest r;
    r.drive = drive;
    r.slot = slot;
    r.generation = generation;
    return r;
  }
};

using Devices = std::vector<DriveHandle>;
using FailedFlags = std::vector<std::atomic<bool>>;

struct TrimContext {
  Sender<std::uint64_t> failure_tx;
  std::vector<Superblock> superblocks;
  std::shared_ptr<const Devices> devices;
  std::shared_ptr<std::vector<std::unique_ptr<FreeList>>> freelists;
  std::shared_ptr<FailedFlags> failed;
  std::shared_ptr<std::vector<std::atomic<std::uint64_t>>> trim_generations;
  std::shared_ptr<std::mutex> trim_lock;
  std::shared_ptr<metrics::Metrics> metrics;
  std::vector<std::uint64_t> seen_generations;
  Receiver<TrimRequest> rx;
  std::shared_ptr<std::atomic<bool>> stop;
  std::shared_ptr<std::atomic<bool>> done;
  std::shared_ptr<const JbofSeams> seams;
};

void trim_loop(TrimContext ctx);

// ---- Checkpoint ----------------------------------------------------------------------------

struct ExtentUpdate {
  enum class Kind : std::uint8_t { Insert, Delete };
  Kind kind = Kind::Insert;
  BTreeEntry entry;  // Insert: key = block id, link_id = placement key
  std::uint64_t block_id = 0;
  std::uint32_t chunk_idx = 0;

  static ExtentUpdate insert(std::uint64_t block_id, std::uint64_t placement_key, std::uint32_t slot, std::uint32_t len,
                             std::uint32_t drive, std::uint32_t chunk_idx, std::uint32_t crc) {
    ExtentUpdate u;
    u.entry = BTreeEntry{block_id, slot, len, placement_key, 0, drive, chunk_idx, crc};
    u.block_id = block_id;
    u.chunk_idx = chunk_idx;
    return u;
  }
  static ExtentUpdate remove(std::uint64_t block_id, std::uint32_t chunk_idx) {
    ExtentUpdate u;
    u.kind = Kind::Delete;
    u.block_id = block_id;
    u.chunk_idx = chunk_idx;
    return u;
  }
};

struct KeyUpdate {
  enum class Kind : std::uint8_t { Insert, Delete };
  Kind kind = Kind::Insert;
  BTreeEntry entry;  // Insert: key = key hash, link_id = block id, len = value length
  std::uint64_t key_hash = 0;

  static KeyUpdate insert(std::uint64_t key_hash, std::uint64_t block_id, std::uint32_t slot, std::uint32_t value_len,
                          std::uint32_t drive, std::uint32_t crc, std::uint16_t key_len) {
    KeyUpdate u;
    u.entry = BTreeEntry{key_hash, slot, value_len, block_id, key_len, drive, 0, crc};
    u.key_hash = key_hash;
    return u;
  }
  static KeyUpdate remove(std::uint64_t key_hash) {
    KeyUpdate u;
    u.kind = Kind::Delete;
    u.key_hash = key_hash;
    return u;
  }
};

using ExtentQueues = std::vector<UpdateQueue<ExtentUpdate>>;
using KeyQueues = std::vector<UpdateQueue<KeyUpdate>>;
using Trees = std::vector<std::unique_ptr<BTree>>;
using Journals = std::vector<std::unique_ptr<Journal>>;
using BitmapGenerations = std::vector<BitmapGeneration>;
// Open spanning writes: transaction id -> per drive the lowest journal position used (u64::MAX: none).
struct Transactions {
  std::mutex mu;
  std::map<std::uint32_t, std::vector<std::uint64_t>> open;
};

struct CheckpointContext {
  std::vector<Superblock> superblocks;
  std::shared_ptr<Journals> journals;
  std::shared_ptr<Trees> extent_trees;
  std::shared_ptr<Trees> key_trees;
  std::shared_ptr<std::vector<std::unique_ptr<FreeList>>> freelists;
  std::shared_ptr<ExtentQueues> extent_inserts;
  std::shared_ptr<KeyQueues> key_inserts;
  std::shared_ptr<const Devices> devices;
  std::shared_ptr<FailedFlags> failed;
  std::shared_ptr<BitmapGenerations> bitmap_generations;
  std::shared_ptr<std::mutex> checkpoint_lock;
  std::shared_ptr<std::atomic<bool>> metadata_flush_failed;
  std::shared_ptr<Transactions> transactions;
  std::shared_ptr<const JbofSeams> seams;
};

// One pass over all healthy drives; failures fail their drive and are reported on `failure_tx`.
void jbof_checkpoint(const CheckpointContext& ctx, const Sender<std::uint64_t>& failure_tx);
void checkpoint_loop(CheckpointContext ctx, Sender<std::uint64_t> failure_tx, std::shared_ptr<std::atomic<bool>> stop);

// ---- Failure worker --------------------------------------------------------------------------

struct FailureContext {
  Receiver<std::uint64_t> rx;
  std::shared_ptr<SharedFailureRegistry> registry;
  std::shared_ptr<std::atomic<bool>> stop;
  std::shared_ptr<const Devices> devices;
  std::shared_ptr<FailedFlags> failed;
};

void failure_loop(FailureContext ctx);

// ---- Status ----------------------------------------------------------------------------------

struct DriveStatus {
  std::string path;
  std::uint64_t device_id = 0;
  std::uint64_t total_slots = 0;
  std::uint64_t allocated_slots = 0;
  std::uint64_t raw_capacity_bytes = 0;
  std::uint64_t usable_bytes = 0;
  std::uint64_t used_bytes = 0;
  bool failed = false;
};

struct DriveSetStatus {
  std::vector<DriveStatus> drives;
  std::uint64_t drive_count = 0;
  std::uint64_t block_size = 0;
  std::uint64_t block_count = 0;
  std::uint64_t total_slots = 0;
  std::uint64_t allocated_slots = 0;
  std::uint64_t free_slots = 0;
  std::uint64_t failed_drives = 0;
  std::uint64_t freelist_retries = 0;
  std::uint64_t cache_hits = 0;
  std::uint64_t cache_misses = 0;
  std::uint64_t raw_bytes = 0;
  std::uint64_t usable_bytes = 0;
  std::uint64_t used_bytes = 0;
};

// ---- The data path ---------------------------------------------------------------------------

using Deadline = Journal::Deadline;
inline constexpr auto kDataDeadline = std::chrono::seconds(10);

// The process-wide source of spanning-write transaction ids; open raises it past replayed ids.
std::atomic<std::uint32_t>& transaction_counter();

// Drives whose in-flight counters a call raised; each is lowered once when the list goes away.
struct InflightList {
  std::vector<std::pair<std::uint16_t, std::atomic<std::uint64_t>*>> drives;
  std::uint32_t txn_id = 0;
  std::uint16_t chunk_count = 0;

  InflightList() = default;
  InflightList(std::uint32_t txn, std::uint16_t count) : txn_id(txn), chunk_count(count) {}
  InflightList(const InflightList&) = delete;
  InflightList& operator=(const InflightList&) = delete;
  ~InflightList() { release(); }
  void push(std::uint16_t d, std::atomic<std::uint64_t>* c) { drives.emplace_back(d, c); }
  void release() {
    for (auto& [d, c] : drives) c->fetch_sub(1);
    drives.clear();
  }
};

// Result of freeing one chunk.
enum class ChunkFree : std::uint8_t { Freed, Absent, StayedAllocated };

// Interface slots whose names the set already uses for its own members: the set's `device_status`
// answers its full report (the interface's, the per-drive records) and `block_size` is a field.
class JbofBackendSlots : public storage::StorageBackend {
 public:
  std::optional<storage::StorageStatus> device_status() final { return storage_status(); }
  // The set's `block_size` member names the same number.
  std::optional<std::uint64_t> block_size() final { return slot_bytes(); }

 protected:
  virtual std::optional<storage::StorageStatus> storage_status() = 0;
  virtual std::uint64_t slot_bytes() const = 0;
};

// ---- The drive set ---------------------------------------------------------------------------

// What open and create hand to spawn_workers: the per-drive structures they built.
struct DriveSetParts {
  Devices devices;
  std::vector<Superblock> superblocks;
  std::vector<std::unique_ptr<Bitmap>> bitmaps;
  std::vector<std::unique_ptr<FreeList>> freelists;
  Journals journals;
  Trees extent_trees;
  Trees key_trees;
  std::vector<std::uint64_t> bitmap_generations;
  std::uint64_t block_size = 0;
  std::uint64_t writers_per_drive = kWritersPerDrive;
  std::shared_ptr<metrics::Metrics> metrics;
  std::vector<FailedDevice> registry_entries;
  std::uint8_t flap_threshold = kDefaultFlapThreshold;
  std::shared_ptr<const JbofSeams> seams;
};

class JbofManager final : public JbofBackendSlots {
 public:
  // Formats every drive as one new set and starts it. The drives' previous contents are lost.
  static std::expected<std::unique_ptr<JbofManager>, JbofError> create(
      std::vector<DriveHandle> drives, std::uint64_t block_size, std::shared_ptr<metrics::Metrics> metrics,
      std::uint8_t flap_threshold, std::optional<KeyCheck> key_check, std::shared_ptr<const JbofSeams> seams = nullptr);

  // Turns the configured drives back into the running set they form, replaying what a crash left.
  // Every refusal happens before anything is written.
  static std::expected<std::unique_ptr<JbofManager>, JbofError> open(
      std::vector<DriveHandle> drives, std::shared_ptr<metrics::Metrics> metrics, std::uint8_t flap_threshold,
      bool encryption_enabled, const KeyCheck& expected_key_check, std::shared_ptr<const JbofSeams> seams = nullptr);

  // Starts every thread of the set and assembles it. A thread that cannot start aborts the process.
  static std::unique_ptr<JbofManager> spawn_workers(DriveSetParts parts);

  JbofManager(const JbofManager&) = delete;
  JbofManager& operator=(const JbofManager&) = delete;
  // Flushes (shutdown), then stops and joins the writers, then the TRIM, checkpoint and failure workers.
  ~JbofManager();

  // The set's shutdown: refuses writes, waits for those in flight, writes all metadata and marks
  // each fully flushed drive clean. A second call after a success does nothing.
  std::expected<void, JbofError> shutdown_set();
  // Stops every worker as a crash would: no flush, checkpoint, TRIM or superblock write, so that
  // another instance can recover the drives. The set accepts nothing afterwards.
  void abandon();

  // Wipes failed drive `d`, formats it again as the same member and puts it back into service;
  // the values it held are gone, keys homed on it whose values live elsewhere resolve again.
  std::expected<void, JbofError> reset_drive(std::uint32_t d, bool secure);
  // Re-queues on drive `d`'s key tree the keys homed on it whose values live on other drives.
  void survivor_scan(std::uint64_t d);

  DriveSetStatus device_status() const;
  // Extent updates waiting for the checkpoint, summed over the drives; no lock taken.
  std::uint64_t dirty_queue_depth() const;
  // Asks the TRIM worker for a pass now and waits for it.
  void flush_trims() const;
  // One checkpoint pass on the caller's thread.
  void checkpoint_now() const;
  CheckpointContext checkpoint_context() const;

  // ---- Storage backend interface ----
  storage::StorageBackend& as_any() override { return *this; }
  storage::BackendStatus persist_with(std::uint64_t block_id, std::uint64_t length, storage::PersistFill fill) override;
  storage::BackendStatus write(std::uint64_t block_id, std::span<const std::uint8_t> data) override;
  storage::BackendStatus write_at(std::uint64_t block_id, std::uint64_t offset, std::span<const std::uint8_t> data) override;
  storage::BackendResult<std::uint64_t> allocate(std::uint64_t block_id, std::span<const std::uint8_t> key,
                                                 std::uint64_t length) override;
  storage::BackendStatus write_at_with_hint(std::uint64_t block_id, std::uint64_t hint, std::uint64_t offset,
                                            std::span<const std::uint8_t> data) override;
  bool prefers_direct_write() override { return true; }
  bool is_jbof() override { return true; }
  storage::BackendStatus register_key(std::uint64_t block_id, std::span<const std::uint8_t> key,
                                      std::uint64_t length) override;
  std::optional<std::uint64_t> max_block_id() override;
  std::optional<storage::ResolvedKey> resolve_key(std::span<const std::uint8_t> key) override;
  storage::BackendResult<std::vector<std::uint8_t>> read(std::uint64_t block_id, std::uint64_t length) override;
  storage::BackendStatus read_into(std::uint64_t block_id, std::span<std::uint8_t> dst) override;
  storage::BackendStatus read_at(std::uint64_t block_id, std::uint64_t offset, std::span<std::uint8_t> dst) override;
  storage::BackendResult<bool> free(std::uint64_t block_id) override;
  bool contains(std::uint64_t block_id) override;
  std::uint64_t block_count() override;
  storage::BackendResult<std::vector<storage::RecoveredBlock>> recovered_blocks() override;
  storage::BackendStatus shutdown() override;
  std::optional<storage::Capacity> capacity() override;
  void flush_trims() override;
  std::vector<storage::DurableBlock> durable_blocks(std::uint64_t limit) override;

  // ---- The set's own data path ----
  // The whole value at offset 0 within a 10 s journal deadline (the drive benchmark's write).
  std::expected<void, JbofError> write_block(std::uint64_t block_id, std::span<const std::uint8_t> data);
  // `length` bytes from the start of the value (the drive benchmark's read).
  std::expected<std::vector<std::uint8_t>, JbofError> read_block(std::uint64_t block_id, std::uint64_t length);

  std::expected<void, JbofError> write_extents(std::uint64_t block_id, std::uint64_t offset,
                                               std::span<const std::uint8_t> data, Deadline deadline,
                                               InflightList& list);
  std::expected<void, JbofError> write_extents_hinted(std::uint64_t block_id, std::uint64_t offset,
                                                      std::span<const std::uint8_t> data, Deadline deadline,
                                                      InflightList& list);
  std::expected<std::uint16_t, JbofError> pick_drive(std::uint64_t placement_key) const;
  std::expected<void, JbofError> fault_in_extent(std::uint64_t block_id, std::uint64_t chunk_idx);

  std::expected<void, JbofError> read_into_value(std::uint64_t block_id, std::span<std::uint8_t> dst);
  std::expected<void, JbofError> read_at_value(std::uint64_t block_id, std::uint64_t offset, std::span<std::uint8_t> dst);
  std::expected<void, JbofError> read_slot(std::uint16_t drive, std::uint64_t device_offset, void* dst,
                                           std::uint64_t len);
  bool contains_block(std::uint64_t block_id);

  std::expected<bool, JbofError> free_extents(std::uint64_t block_id, bool cleanup);
  // `key_revoked`: the caller already emptied chunk 0's key record (revoke_key).
  std::expected<ChunkFree, JbofError> free_chunk(std::uint64_t block_id, std::uint64_t chunk_idx, bool consult,
                                                 bool cleanup, bool key_revoked = false);
  // Empties the key record of the block's chunk 0 and queues its key-tree delete; nothing when the
  // block has no chunk 0 or it is on a failed drive.
  std::expected<void, JbofError> revoke_key(std::uint64_t block_id);

  std::expected<void, JbofError> register_key_record(std::uint64_t block_id, std::span<const std::uint8_t> key,
                                                     std::uint64_t value_len);
  std::optional<storage::ResolvedKey> resolve_key_record(std::span<const std::uint8_t> key);
  // Why the value of `value_len` bytes whose chunk 0 is `first` cannot be read back whole from the
  // set (a piece missing, on a failed drive, or shorter than the value needs); none when it can.
  std::optional<std::string> incomplete_value(std::uint64_t block_id, const Extent& first, std::uint64_t value_len);

  std::uint32_t begin_transaction();
  void note_transaction_drive(std::uint32_t txn_id, std::uint16_t drive);
  void end_transaction(std::uint32_t txn_id);
  void cleanup_failed_spanning_write(std::uint64_t block_id);

  // The drives as `lookup_extent` sees them.
  std::vector<DriveView> drive_views() const;

  // Identity and settings
  std::uint64_t drive_count = 0;
  std::uint64_t block_size = 0;
  std::uint64_t writers_per_drive = kWritersPerDrive;
  IndexMode mode = IndexMode::InMemory;
  bool sync_journal = false;
  bool verify_on_read = false;
  // Freed slots of regular files go through the TRIM worker too.
  bool always_trim = false;
  // The bytes a value of n bytes takes on the drives when a layer above transforms it (encryption
  // at rest seals it in longer sectors); unset means n. Recovery checks a value's pieces against it.
  std::function<std::optional<std::uint64_t>(std::uint64_t)> stored_length;
  std::atomic<bool> shutting_down{false};
  std::shared_ptr<metrics::Metrics> metrics;

  // Per-drive durable structures
  std::shared_ptr<const Devices> devices;
  std::vector<Superblock> superblocks;
  std::shared_ptr<Journals> journals;
  std::shared_ptr<std::vector<std::unique_ptr<Bitmap>>> bitmaps;
  std::shared_ptr<std::vector<std::unique_ptr<FreeList>>> freelists;
  std::shared_ptr<BitmapGenerations> bitmap_generations;
  std::shared_ptr<Trees> extent_trees;
  std::shared_ptr<Trees> key_trees;
  std::vector<bool> direct;

  // In-memory indexes and shared bookkeeping
  std::shared_ptr<ExtentIndex> index;
  std::shared_ptr<DriveHints> drive_hints;
  std::unique_ptr<ShardedMap<std::uint64_t, std::uint64_t, U64Hash>> chunk_counts;
  std::shared_ptr<std::vector<RwLock>> stripe_locks;
  std::shared_ptr<Transactions> transactions;
  std::shared_ptr<ExtentQueues> extent_inserts;
  std::shared_ptr<KeyQueues> key_inserts;
  std::vector<std::atomic<std::uint64_t>> inflight;
  std::shared_ptr<FailedFlags> failed;
  std::shared_ptr<SharedFailureRegistry> failure_registry;

  // Workers and channels
  struct Writer {
    Sender<DriveWrite> tx;
    std::thread thread;
    std::shared_ptr<WriterStats> stats;
  };
  Sender<std::uint64_t> failure_tx;
  std::optional<Sender<TrimRequest>> trim_tx;
  std::vector<Writer> writers;
  std::thread trim_worker;
  std::thread checkpoint_worker;
  std::thread failure_worker;
  std::shared_ptr<std::atomic<bool>> trim_stop;
  std::shared_ptr<std::atomic<bool>> trim_done;
  std::shared_ptr<std::atomic<bool>> checkpoint_stop;
  std::shared_ptr<std::atomic<bool>> failure_stop;

  // Checkpoint, reset and shutdown
  std::shared_ptr<std::mutex> checkpoint_lock;
  std::shared_ptr<std::atomic<bool>> metadata_flush_failed;
  bool metadata_flushed = false;
  bool abandoned = false;
  std::mutex reset_lock;
  std::uint64_t reset_epoch = 0;
  std::vector<std::uint64_t> drive_epochs;
  std::shared_ptr<std::mutex> trim_lock;
  std::shared_ptr<std::vector<std::atomic<std::uint64_t>>> trim_generations;

  std::shared_ptr<const JbofSeams> seams;

 protected:
  std::optional<storage::StorageStatus> storage_status() override;
  std::uint64_t slot_bytes() const override { return block_size; }

 private:
  JbofManager() = default;
  std::expected<void, JbofError> write_common(std::uint64_t block_id, std::uint64_t offset,
                                              std::span<const std::uint8_t> data, Deadline deadline,
                                              InflightList& list, bool hinted);
  std::expected<void, JbofError> chunk_write(std::uint64_t block_id, std::uint64_t chunk_idx, std::uint64_t p,
                                             std::span<const std::uint8_t> data, Deadline deadline,
                                             InflightList& list, bool hinted);
  std::expected<void, JbofError> spanning_write(std::uint64_t block_id, std::uint64_t offset,
                                                std::span<const std::uint8_t> data, Deadline deadline, bool hinted);
  void raise_chunk_count(std::uint64_t block_id, std::uint64_t chunk_idx);
};

// Cuts a thread name to the kernel's 15 bytes and applies it to the calling thread.
void set_thread_name(std::string_view name);

// Marks drive `d` failed and tells the failure worker (a closed channel is ignored).
void mark_failed(FailedFlags& failed, const Sender<std::uint64_t>& failure_tx, std::uint64_t d);

}  // namespace vantu::storage::jbof
