// The slab memory pool: one region cut into equal slabs, a value held in one run of contiguous
// slabs so that a client moves it with a single one-sided transfer.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/src/error.hpp"

namespace vantu::memory::pool {

inline constexpr std::uint64_t kMiB = 1ull << 20;
inline constexpr std::uint64_t kGiB = 1ull << 30;

struct SlabRun {
  std::uint64_t slab_index = 0;
  std::uint64_t offset = 0;  // slab_index * slab bytes
  std::uint64_t len = 0;     // whole slabs
  std::uint32_t rkey = 0;
  bool operator==(const SlabRun&) const = default;
};

// Run allocator shared by both pools. Single slabs come from the top of the highest free run (they
// are mostly bounce buffers and short values); longer runs take the best fit with the lowest start,
// so large values pack at the bottom and fragment the region least.
class SlabAllocator {
 public:
  explicit SlabAllocator(std::uint64_t total_slabs);
  SlabAllocator(const SlabAllocator&) = delete;
  SlabAllocator& operator=(const SlabAllocator&) = delete;

  // First slab of a run of n slabs, or none.
  std::optional<std::uint64_t> allocate(std::uint64_t n);
  // True when `start` began an allocated run, which is now free. Anything else counts a double free.
  bool free(std::uint64_t start);
  // Frees several runs under one acquisition of the lock; the starts that named no allocated run
  // (double frees, counted as such) are appended to `missed`.
  void free_many(std::span<const std::uint64_t> starts, std::vector<std::uint64_t>& missed);

  std::uint64_t total_slabs() const { return total_slabs_; }
  std::uint64_t allocated_slabs() const { return allocated_.load(std::memory_order_relaxed); }
  std::uint64_t double_free_count() const { return double_frees_.load(std::memory_order_relaxed); }
  std::uint64_t largest_free_run() const;
  // (start, length) of every free run in increasing start order.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> free_runs() const;

 private:
  bool free_locked(std::uint64_t start);

  mutable std::mutex mu_;
  std::map<std::uint64_t, std::uint64_t> free_;
  std::unordered_map<std::uint64_t, std::uint64_t> used_;
  const std::uint64_t total_slabs_;
  std::atomic<std::uint64_t> allocated_{0};
  std::atomic<std::uint64_t> double_frees_{0};
};

// The pool interface that the block manager, the handlers, start-up and the metrics read.
class MemoryPool {
 public:
  virtual ~MemoryPool() = default;
  // A run of ceil(len / slab bytes) slabs (at least one), or none.
  virtual std::optional<SlabRun> allocate(std::uint64_t len) = 0;
  virtual bool free(std::uint64_t slab_index) = 0;
  // Frees several runs at once (the deferred-release drain); same effect as `free` on each.
  virtual void free_batch(std::span<const std::uint64_t> slab_indexes) {
    for (std::uint64_t i : slab_indexes) free(i);
  }
  virtual std::uint8_t* base() const = 0;
  virtual std::uint32_t rkey() const = 0;
  virtual std::uint64_t allocated_slabs() const = 0;
  virtual std::uint64_t total_slabs() const = 0;
  virtual std::uint64_t used_bytes() const = 0;
  virtual std::uint64_t total_bytes() const = 0;
  virtual std::uint64_t double_free_count() const = 0;
  virtual std::uint64_t largest_free_run() const = 0;
  // Copies len bytes from region offset `offset`. A range outside the region is a caller bug and
  // aborts rather than reading past the mapping.
  virtual void copy_out(std::uint64_t offset, std::uint64_t len, void* dst) const = 0;
  virtual std::uint64_t slab_size() const = 0;
};

// Runs of n slabs for len bytes: ceil(len / slab), at least 1. 0 when slab is 0.
std::uint64_t slabs_for(std::uint64_t len, std::uint64_t slab_bytes);

// The heap-backed pool used when no RDMA rail comes up; remote key always 0.
class SlabPool final : public MemoryPool {
 public:
  // region_bytes need not be a multiple of slab_bytes; the remainder is never handed out.
  static Result<std::shared_ptr<SlabPool>> create(std::uint64_t region_bytes, std::uint64_t slab_bytes);
  ~SlabPool() override;

  std::optional<SlabRun> allocate(std::uint64_t len) override;
  bool free(std::uint64_t slab_index) override { return alloc_.free(slab_index); }
  void free_batch(std::span<const std::uint64_t> slab_indexes) override;
  std::uint8_t* base() const override { return base_; }
  std::uint32_t rkey() const override { return 0; }
  std::uint64_t allocated_slabs() const override { return alloc_.allocated_slabs(); }
  std::uint64_t total_slabs() const override { return alloc_.total_slabs(); }
  std::uint64_t used_bytes() const override { return alloc_.allocated_slabs() * slab_bytes_; }
  std::uint64_t total_bytes() const override { return region_bytes_; }
  std::uint64_t double_free_count() const override { return alloc_.double_free_count(); }
  std::uint64_t largest_free_run() const override { return alloc_.largest_free_run(); }
  void copy_out(std::uint64_t offset, std::uint64_t len, void* dst) const override;
  std::uint64_t slab_size() const override { return slab_bytes_; }

  const SlabAllocator& allocator() const { return alloc_; }

  SlabPool(std::uint8_t* base, std::uint64_t region_bytes, std::uint64_t slab_bytes);

 private:
  std::uint8_t* base_;
  std::uint64_t region_bytes_;
  std::uint64_t slab_bytes_;
  SlabAllocator alloc_;
};

// The start-up entry: total_gib GiB in slabs of slab_mib MiB; slab_mib 0 fails with
// "slab size must be > 0".
Result<std::shared_ptr<SlabPool>> create_slab_pool(std::uint64_t total_gib, std::uint64_t slab_mib);

}  // namespace vantu::memory::pool
