// The file store: values in memory-mapped shard files that survive restarts and crashes.
//
// Each value is a chain of fixed-size slots spread round-robin over the shards. A claimed slot
// carries `fill` = kFillPending until every byte the value places in it has been copied; only then
// is its real fill stored (after the copy). Recovery serves a chain only when every slot holds a
// finished fill, so a value whose write never completed comes back as a miss, never as a hit
// holding an earlier occupant's bytes. Freed slots are punched (or zeroed) before they are marked
// free, so unwritten payload reads as zeros.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "server/src/storage/backend.hpp"
#include "server/src/storage/file_store_format.hpp"

namespace vantu::storage::filestore {

// One configured shard file and the size it is created with.
struct ShardSpec {
  std::filesystem::path path;
  std::uint64_t size = kDefaultShardSize;
};

struct SlotLoc {
  std::uint32_t shard = 0;
  std::uint32_t slot = 0;
  bool operator==(const SlotLoc&) const = default;
};

// An open file descriptor, closed on destruction.
class Descriptor {
 public:
  Descriptor() = default;
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(Descriptor&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Descriptor& operator=(Descriptor&& o) noexcept;
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor();

  int get() const { return fd_; }

 private:
  int fd_ = -1;
};

// A shared read-write mapping, unmapped on destruction.
class Mapping {
 public:
  Mapping() = default;
  Mapping(std::uint8_t* addr, std::size_t len) : addr_(addr), len_(len) {}
  Mapping(Mapping&& o) noexcept : addr_(std::exchange(o.addr_, nullptr)), len_(std::exchange(o.len_, 0)) {}
  Mapping& operator=(Mapping&& o) noexcept;
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;
  ~Mapping();

  std::uint8_t* data() const { return addr_; }
  std::size_t size() const { return len_; }

 private:
  std::uint8_t* addr_ = nullptr;
  std::size_t len_ = 0;
};

// One mapped shard file. `mu` guards the slot headers' `used` bytes and `next_slot`; payload and
// the rest of a claimed slot's header belong to the block that owns the slot.
struct Shard {
  std::string path;
  Mapping map;
  // The file that was mapped, kept open: payload without file blocks is written through it, so a
  // full file system answers ENOSPC where a store through the mapping would raise SIGBUS.
  Descriptor file;
  std::uint64_t slot_size = 0;
  std::uint64_t slot_count = 0;
  std::uint64_t next_slot = 0;
  bool encrypted = false;
  KeyCheck key_check{};
  std::uint64_t inode = 0;  // identifies the file when it is reopened by path for hole punching
  std::uint64_t device = 0;
  // The file system's block size (at most a page): payload in the block of a slot's header always
  // has a block, since the header is written through the mapping and a punch never frees it.
  std::uint64_t block = 0;
  // The file lives in memory (tmpfs, ramfs): reading it never waits on a device.
  bool in_memory = false;
  mutable std::mutex mu;

  std::uint8_t* slot_ptr(std::uint64_t slot) const { return map.data() + kHeaderSize + slot * slot_size; }
};

class FileStore final : public StorageBackend {
 public:
  // Opens (creating what is missing) the shard files, resets an older-layout set, and rebuilds the
  // index from the slot headers. Interrupted or broken chains are dropped with a warning and their
  // slots freed; the store still opens.
  static std::expected<std::shared_ptr<FileStore>, FileStoreError> open(std::span<const ShardSpec> shard_specs,
                                                                        std::uint64_t slot_size, bool encrypted,
                                                                        const KeyCheck& key_check);

  static std::uint32_t header_checksum(std::span<const std::uint8_t> page) { return header_page_checksum(page); }
  // Marks every slot free, flushes, writes a fresh header, flushes again.
  static std::expected<void, FileStoreError> init_shard(Shard& shard);

  // Built only by `open`.
  struct OpenKey {
    explicit OpenKey() = default;
  };
  FileStore(OpenKey, std::vector<std::unique_ptr<Shard>> shards, std::uint64_t slot_size);
  ~FileStore() override;

  // Introspection, for tests and the status surfaces.
  std::size_t shard_count() const { return shards_.size(); }
  const Shard& shard(std::size_t i) const { return *shards_[i]; }
  std::uint64_t slot_size() const { return slot_size_; }
  std::uint64_t payload() const { return payload_; }
  std::uint64_t used_slots() const { return used_slots_.load(std::memory_order_relaxed); }
  std::uint64_t next_shard() const { return next_shard_.load(std::memory_order_relaxed); }
  // Every shard file lives in memory, so a read takes no longer than a copy, and a write no longer
  // than its copy and page allocation plus any other write's copy into the same file (the file's lock).
  bool files_in_memory() const;
  std::optional<std::vector<SlotLoc>> chain_of(std::uint64_t block_id);
  std::optional<std::uint64_t> length_of(std::uint64_t block_id);

  // Slot-level routines, public so the allocation rules can be exercised directly.
  std::optional<std::uint32_t> claim_slot(std::uint32_t shard, std::uint64_t block_id, std::uint32_t position);
  std::expected<std::vector<SlotLoc>, FileStoreError> allocate_chain(std::uint64_t block_id, std::uint64_t length);
  std::expected<std::vector<SlotLoc>, FileStoreError> extend_chain(std::uint64_t block_id, std::uint32_t first,
                                                                   std::uint64_t count);
  struct ReadRefused {
    std::uint32_t shard = 0;
    int error = 0;
  };
  // Fills `buf` with the value's bytes from logical `offset`, zeros past `total`. Reads go through
  // the file, not the mapping: a page never touched through the mapping costs a fault on first
  // access (and a freed slot's pages are unmapped again), where a read copies from the page cache
  // directly; and a short or failed read is an error number instead of SIGBUS.
  std::expected<void, ReadRefused> read_chain(std::span<const SlotLoc> locs, std::uint64_t total,
                                              std::uint64_t offset, std::span<std::uint8_t> buf) const;
  void free_slot(SlotLoc loc);
  std::expected<void, FileStoreError> write_all(std::uint64_t block_id, std::span<const std::uint8_t> data);
  std::expected<void, FileStoreError> write_range(std::uint64_t block_id, std::uint64_t offset,
                                                  std::span<const std::uint8_t> data);

  // StorageBackend.
  StorageBackend& as_any() override { return *this; }
  BackendStatus persist_with(std::uint64_t block_id, std::uint64_t length, PersistFill fill) override;
  BackendStatus write(std::uint64_t block_id, std::span<const std::uint8_t> data) override;
  BackendStatus write_at(std::uint64_t block_id, std::uint64_t offset, std::span<const std::uint8_t> data) override;
  // Answers `block_id`: writes that follow address the block by the id they reserved it under.
  BackendResult<std::uint64_t> allocate(std::uint64_t block_id, std::span<const std::uint8_t> key,
                                        std::uint64_t length) override;
  BackendStatus write_at_with_hint(std::uint64_t block_id, std::uint64_t, std::uint64_t offset,
                                   std::span<const std::uint8_t> data) override {
    return write_at(block_id, offset, data);
  }
  bool prefers_direct_write() override { return true; }
  bool is_jbof() override { return false; }
  BackendStatus register_key(std::uint64_t block_id, std::span<const std::uint8_t> key, std::uint64_t length) override;
  std::optional<std::uint64_t> max_block_id() override { return std::nullopt; }
  std::optional<ResolvedKey> resolve_key(std::span<const std::uint8_t>) override { return std::nullopt; }
  BackendResult<std::vector<std::uint8_t>> read(std::uint64_t block_id, std::uint64_t length) override;
  BackendStatus read_into(std::uint64_t block_id, std::span<std::uint8_t> dst) override;
  BackendStatus read_at(std::uint64_t block_id, std::uint64_t offset, std::span<std::uint8_t> dst) override;
  BackendResult<bool> free(std::uint64_t block_id) override;
  bool contains(std::uint64_t block_id) override;
  std::uint64_t block_count() override { return entries_.load(std::memory_order_relaxed); }
  BackendResult<std::vector<RecoveredBlock>> recovered_blocks() override;
  BackendStatus shutdown() override;
  std::optional<StorageStatus> device_status() override;
  std::optional<Capacity> capacity() override;
  std::optional<std::uint64_t> block_size() override { return payload_; }
  void flush_trims() override {}
  std::vector<DurableBlock> durable_blocks(std::uint64_t) override { return {}; }

  // Progress of one slot of a chain: `disk` mirrors the slot's on-disk fill; while it is
  // kFillPending, `have` lists the payload ranges written since (sorted, disjoint).
  struct SlotProgress {
    std::uint32_t disk = kFillPending;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> have;
    // Payload [0, backed) is known to have file blocks; only there are stores through the mapping
    // safe. A claimed slot starts with what shares its header's block (the rest was punched).
    std::uint32_t backed = 0;
    // Payload from `reach` on was never written while the slot was claimed: it reads as zeros.
    std::uint32_t reach = 0;
  };
  struct ChainEntry {
    std::vector<SlotLoc> locs;
    std::vector<std::uint8_t> key;
    std::uint64_t len = 0;
    std::vector<SlotProgress> progress;
  };

 private:
  // An index cell: locked shared by readers for the whole copy, exclusively by writers and `free`.
  // `removed` marks a cell that left the map while someone waited for it.
  struct Cell {
    std::shared_mutex mu;
    std::optional<ChainEntry> entry;
    bool removed = false;
    std::atomic<bool> present{false};
  };
  struct MapShard {
    std::mutex mu;
    std::unordered_map<std::uint64_t, std::shared_ptr<Cell>> map;
  };
  static constexpr std::size_t kMapShards = 64;
  struct Exclusive {
    std::shared_ptr<Cell> cell;
    std::unique_lock<std::shared_mutex> lock;
  };

  MapShard& map_shard(std::uint64_t block_id) { return maps_[(block_id * 0x9E3779B97F4A7C15ull) >> 58]; }
  Exclusive lock_exclusive(std::uint64_t block_id);
  void publish(std::uint64_t block_id, Exclusive& ex, ChainEntry entry);
  void drop_if_vacant(std::uint64_t block_id, Exclusive& ex);
  std::shared_ptr<Cell> find(std::uint64_t block_id);
  template <class F>
  auto with_shared(std::uint64_t block_id, F&& f) -> decltype(f(std::declval<const ChainEntry&>()));

  std::expected<std::vector<SlotLoc>, FileStoreError> claim_run(std::uint64_t block_id, std::uint32_t first,
                                                                std::uint64_t count);
  void release_claimed(std::span<const SlotLoc> locs);
  // Gives reserved slots their file blocks up front, so that a chunked upload into them meets a
  // full file system at `allocate` rather than halfway; false when the file system is full.
  bool reserve_payload(std::span<const SlotLoc> locs);
  struct CopyRefused {
    std::uint32_t shard = 0;
    int error = 0;
  };
  // Copies `data` in at logical `offset` and brings every slot's fill in line with `total`. Fails
  // only when the file system refuses a write into payload that had no blocks; the slots it did
  // not finish keep their unfinished fill.
  std::expected<void, CopyRefused> write_chain(ChainEntry& e, std::uint64_t offset,
                                               std::span<const std::uint8_t> data, std::uint64_t total);
  void invalidate(ChainEntry& e, std::size_t from, std::size_t to);
  // Copies into payload that may have no file blocks yet. Through the file rather than the
  // mapping: a write fills whole new pages directly, where the mapping would fault every page in
  // zeroed first, and a full file system is an error number instead of SIGBUS. Answers 0 or the
  // error number.
  int copy_into_file(const SlotLoc& loc, std::uint64_t at, const std::uint8_t* src, std::size_t len);
  // Reads payload through the file; answers 0 or the error number.
  int copy_from_file(const SlotLoc& loc, std::uint64_t at, std::uint8_t* dst, std::size_t len) const;
  std::string read_failure(const ReadRefused& why) const;
  // What a write whose copy was refused answers; `slots` is the chain length it asked for.
  FileStoreError write_failure(const CopyRefused& why, std::uint64_t slots) const;
  // Frees the whole chain of a block whose value a failed rewrite has destroyed, and its entry.
  void discard(std::uint64_t block_id, Exclusive& ex);
  void store_key(const SlotLoc& head, std::span<const std::uint8_t> key);
  // `free_slot`, knowing that payload from `reach` on was never written.
  void release_slot(SlotLoc loc, std::uint64_t reach);
  // Gives the payload of a slot this process owns back to the file system, or zeroes its first
  // `reach` bytes (all that can hold data) when it cannot be punched.
  void clear_payload(Shard& shard, std::uint64_t slot, int fd, std::uint64_t reach);
  std::expected<void, FileStoreError> recover();
  std::uint8_t* slot_ptr(const SlotLoc& loc) const { return shards_[loc.shard]->slot_ptr(loc.slot); }
  // Payload bytes of a slot that lie in its header's file-system block.
  std::uint32_t header_block_payload(const SlotLoc& loc) const;

  std::vector<std::unique_ptr<Shard>> shards_;
  const std::uint64_t slot_size_;
  const std::uint64_t payload_;
  std::uint64_t total_slots_ = 0;
  std::uint64_t total_capacity_ = 0;
  std::atomic<std::uint64_t> next_shard_{0};
  std::atomic<std::uint64_t> used_slots_{0};
  std::atomic<std::uint64_t> entries_{0};
  std::array<MapShard, kMapShards> maps_;
};

}  // namespace vantu::storage::filestore
