// The one interface through which the server persists values. The drive set, the file store, the
// memory store and the encryption wrapper all implement it; start-up builds exactly one object
// (optionally wrapped by the encryption layer) and shares it by std::shared_ptr with the block
// manager, the evictor, the admin API and the history sampler.
//
// Every operation may be called from many threads at once; each implementation does its own
// locking. Errors cross the interface as the backend's rendered message text: callers log or wrap
// the text, never inspect it. No operation throws.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace vantu::storage {

template <class T>
using BackendResult = std::expected<T, std::string>;
using BackendStatus = std::expected<void, std::string>;

inline std::unexpected<std::string> backend_error(std::string text) { return std::unexpected(std::move(text)); }

// One block found on the backend at start-up. An empty key means the stored key could not be read
// or trusted; start-up frees such blocks.
struct RecoveredBlock {
  std::vector<std::uint8_t> key;
  std::uint64_t block_id = 0;
  std::uint64_t length = 0;  // stored length in bytes
  bool operator==(const RecoveredBlock&) const = default;
};

// A block whose data is known durable on the media, with the number of extents (chunks) found.
struct DurableBlock {
  std::uint64_t block_id = 0;
  std::uint32_t extent_count = 0;
  bool operator==(const DurableBlock&) const = default;
};

// The evictor's capacity probe: used and total bytes.
struct Capacity {
  std::uint64_t used_bytes = 0;
  std::uint64_t total_bytes = 0;
  bool operator==(const Capacity&) const = default;
};

// A block found by key: its id and the registered value length.
struct ResolvedKey {
  std::uint64_t block_id = 0;
  std::uint64_t length = 0;
  bool operator==(const ResolvedKey&) const = default;
};

// One storage device (a drive of the set, or one shard file of the file store).
struct DeviceStatus {
  std::string path;
  std::uint64_t device_id = 0;
  std::uint64_t total_slots = 0;
  std::uint64_t allocated_slots = 0;
  std::uint64_t raw_capacity_bytes = 0;
  std::uint64_t usable_bytes = 0;
  std::uint64_t used_bytes = 0;
  bool operator==(const DeviceStatus&) const = default;
};

// The status report: per-device records in the backend's order, then the set totals.
struct StorageStatus {
  std::vector<DeviceStatus> devices;
  std::uint64_t num_devices = 0;
  std::uint64_t block_size_bytes = 0;
  std::uint64_t total_blocks = 0;
  std::uint64_t raw_bytes_total = 0;
  std::uint64_t usable_bytes_total = 0;
  std::uint64_t used_bytes_total = 0;
  bool operator==(const StorageStatus&) const = default;
};

// The one-shot fill handed to `persist_with`: it gets a writable, zero-filled buffer of exactly the
// length the backend stores and answers success or a message. A backend either runs it once or
// drops it uncalled (releasing whatever it holds).
using PersistFill = std::move_only_function<BackendStatus(std::span<std::uint8_t>)>;

class StorageBackend {
 public:
  virtual ~StorageBackend();

  StorageBackend() = default;
  StorageBackend(const StorageBackend&) = delete;
  StorageBackend& operator=(const StorageBackend&) = delete;

  // 0. The concrete backend, for a dynamic_cast (see `backend_as`). The encryption wrapper answers
  // with its inner backend's answer so that a wrapped drive set is still found.
  virtual StorageBackend& as_any() = 0;

  // 1. Provides a buffer of `length` bytes, runs `fill` once on it, persists it. A fill failure is
  // returned unchanged and nothing is stored.
  virtual BackendStatus persist_with(std::uint64_t block_id, std::uint64_t length, PersistFill fill) = 0;

  // 2. Stores the whole value at offset 0, replacing any earlier value.
  virtual BackendStatus write(std::uint64_t block_id, std::span<const std::uint8_t> data) = 0;

  // 3. Stores part of a value at a byte offset, creating or growing the value.
  virtual BackendStatus write_at(std::uint64_t block_id, std::uint64_t offset,
                                 std::span<const std::uint8_t> data) = 0;

  // 4. Reserves room for a value before its bytes arrive; answers the id it will be stored under.
  virtual BackendResult<std::uint64_t> allocate(std::uint64_t block_id, std::span<const std::uint8_t> key,
                                                std::uint64_t length) = 0;

  // 5. As `write_at`; the hint is a caller-supplied value most backends ignore.
  virtual BackendStatus write_at_with_hint(std::uint64_t block_id, std::uint64_t hint, std::uint64_t offset,
                                           std::span<const std::uint8_t> data) = 0;

  // 6. True: commit writes straight from pool memory with `write`; false: it uses `persist_with`.
  virtual bool prefers_direct_write() = 0;

  // 7. True only for the drive set.
  virtual bool is_jbof() = 0;

  // 8. Records the key of a written block durably, so it can be found by key after a restart.
  virtual BackendStatus register_key(std::uint64_t block_id, std::span<const std::uint8_t> key,
                                     std::uint64_t length) = 0;

  // 9. The highest block id held, or none.
  virtual std::optional<std::uint64_t> max_block_id() = 0;

  // 10. Finds a stored block by key when the in-memory index does not know it.
  virtual std::optional<ResolvedKey> resolve_key(std::span<const std::uint8_t> key) = 0;

  // 11. The value from its start, `length` bytes (the memory and file stores answer the whole value).
  virtual BackendResult<std::vector<std::uint8_t>> read(std::uint64_t block_id, std::uint64_t length) = 0;

  // 12. Fills the whole buffer from the start of the value.
  virtual BackendStatus read_into(std::uint64_t block_id, std::span<std::uint8_t> dst) = 0;

  // 13. Fills the buffer from the given byte offset of the value. On success every byte of `dst` is
  // written (zeros past the value's end): callers read into reused buffers that are not cleared.
  virtual BackendStatus read_at(std::uint64_t block_id, std::uint64_t offset, std::span<std::uint8_t> dst) = 0;

  // 14. Releases the block's storage; true when anything was released.
  virtual BackendResult<bool> free(std::uint64_t block_id) = 0;

  // 15. Whether the block is held (errors count as false).
  virtual bool contains(std::uint64_t block_id) = 0;

  // 16. Stored blocks as the backend counts them (the drive set counts extents).
  virtual std::uint64_t block_count() = 0;

  // 17. Every block held, with its key and stored length; start-up rebuilds its index from it.
  virtual BackendResult<std::vector<RecoveredBlock>> recovered_blocks() = 0;

  // 18. Flushes metadata; called once at server shutdown.
  virtual BackendStatus shutdown() = 0;

  // 19. Per-device records and totals; none for backends without devices.
  virtual std::optional<StorageStatus> device_status() = 0;

  // 20. (used, total) bytes; none means eviction cannot run.
  virtual std::optional<Capacity> capacity() = 0;

  // 21. Payload bytes per slot; none when the backend has no slots.
  virtual std::optional<std::uint64_t> block_size() = 0;

  // 22. Issues pending TRIMs now and waits for them.
  virtual void flush_trims() = 0;

  // 23. Up to `limit` durable blocks in ascending block-id order, found on the media themselves.
  virtual std::vector<DurableBlock> durable_blocks(std::uint64_t limit) = 0;
};

// The concrete backend behind `backend` (looking through the encryption wrapper), or null.
//   if (auto* jbof = backend_as<jbof::JbofManager>(*backend)) { ... }
template <class T>
T* backend_as(StorageBackend& backend) {
  return dynamic_cast<T*>(&backend.as_any());
}

}  // namespace vantu::storage
