/*
 * Hands out runs of contiguous slabs from one anonymous mapping. SlabPool turns a byte length into
 * a slab count and a slab index into an offset, while SlabAllocator does the bookkeeping on
 * indexes alone and never touches the memory. Free runs sit in a map ordered by start, so a free
 * can find both neighbours and merge at once. Used runs map their first slab to their length, so a
 * caller frees by start alone. Both maps change under one mutex.
 */
#include "server/src/memory/pool.hpp"

#include <sys/mman.h>

#include <cstdlib>
#include <cstring>
#include <limits>

#include <fmt/format.h>

namespace vantu::memory::pool {

SlabAllocator::SlabAllocator(std::uint64_t total_slabs) : total_slabs_(total_slabs) {
  // Free runs hold at least one slab, so an empty pool starts with an empty map, not a zero-length
  // run.
  if (total_slabs >= 1) free_.emplace(0, total_slabs);
}

std::optional<std::uint64_t> SlabAllocator::allocate(std::uint64_t n) {
  if (n == 0 || n > total_slabs_) return std::nullopt;
  std::lock_guard lk(mu_);
  std::uint64_t start = 0;
  if (n == 1) {
    if (free_.empty()) return std::nullopt;
    auto it = std::prev(free_.end());
    if (it->second == 1) {
      start = it->first;
      free_.erase(it);
    } else {
      // Cutting from the tail leaves the map key valid: run (0, 8) becomes (0, 7) and slab 7 is
      // handed out.
      it->second -= 1;
      start = it->first + it->second;
    }
  } else {
    auto best = free_.end();
    for (auto it = free_.begin(); it != free_.end(); ++it) {
      // The strict < keeps the first of equal lengths, and the map iterates by start, so ties go
      // to the lowest start.
      if (it->second >= n && (best == free_.end() || it->second < best->second)) best = it;
    }
    if (best == free_.end()) return std::nullopt;
    // Start and length are read before the erase, which invalidates the iterator.
    start = best->first;
    const std::uint64_t len = best->second;
    free_.erase(best);
    if (len > n) free_.emplace(start + n, len - n);
  }
  used_.emplace(start, n);
  allocated_.fetch_add(n, std::memory_order_relaxed);
  return start;
}

bool SlabAllocator::free(std::uint64_t start) {
  std::lock_guard lk(mu_);
  return free_locked(start);
}

void SlabAllocator::free_many(std::span<const std::uint64_t> starts, std::vector<std::uint64_t>& missed) {
  std::lock_guard lk(mu_);
  for (std::uint64_t s : starts)
    if (!free_locked(s)) missed.push_back(s);
}

bool SlabAllocator::free_locked(std::uint64_t start) {
  auto it = used_.find(start);
  if (it == used_.end()) {
    double_frees_.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  const std::uint64_t k = it->second;
  used_.erase(it);
  std::uint64_t run_start = start;
  std::uint64_t run_len = k;
  // Neighbours merge on each free, so no two free runs ever touch. With (0, 3) and (6, 3) free,
  // freeing the 3-slab run at 3 first absorbs the run at 6, giving length 6, then joins the one
  // ending at 3 to give (0, 9).
  if (auto next = free_.find(start + k); next != free_.end()) {
    run_len += next->second;
    free_.erase(next);
  }
  if (auto after = free_.lower_bound(start); after != free_.begin()) {
    auto prev = std::prev(after);
    if (prev->first + prev->second == start) {
      run_start = prev->first;
      run_len += prev->second;
      free_.erase(prev);
    }
  }
  free_.emplace(run_start, run_len);
  allocated_.fetch_sub(k, std::memory_order_relaxed);
  return true;
}

std::uint64_t SlabAllocator::largest_free_run() const {
  std::lock_guard lk(mu_);
  std::uint64_t best = 0;
  for (const auto& [s, l] : free_) best = std::max(best, l);
  return best;
}

std::vector<std::pair<std::uint64_t, std::uint64_t>> SlabAllocator::free_runs() const {
  std::lock_guard lk(mu_);
  return {free_.begin(), free_.end()};
}

std::uint64_t slabs_for(std::uint64_t len, std::uint64_t slab_bytes) {
  if (slab_bytes == 0) return 0;
  // Dividing first avoids the wraparound that adding slab_bytes - 1 to a huge len would cause.
  const std::uint64_t n = len / slab_bytes + (len % slab_bytes != 0 ? 1 : 0);
  return n == 0 ? 1 : n;
}

SlabPool::SlabPool(std::uint8_t* base, std::uint64_t region_bytes, std::uint64_t slab_bytes)
    : base_(base),
      region_bytes_(region_bytes),
      slab_bytes_(slab_bytes),
      alloc_(slab_bytes <= region_bytes ? region_bytes / slab_bytes : 0) {}

SlabPool::~SlabPool() {
  // base_ is null for a zero-byte region, where create made no mapping.
  if (base_ != nullptr) ::munmap(base_, region_bytes_);
}

void SlabPool::free_batch(std::span<const std::uint64_t> slab_indexes) {
  // The missed starts are dropped here; the allocator has already counted them.
  std::vector<std::uint64_t> missed;
  alloc_.free_many(slab_indexes, missed);
}

Result<std::shared_ptr<SlabPool>> SlabPool::create(std::uint64_t region_bytes, std::uint64_t slab_bytes) {
  if (slab_bytes == 0) return fail("slab size must be > 0");
  std::uint8_t* buf = nullptr;
  if (region_bytes > 0) {
    // An anonymous mapping: fresh zero pages, touched only as values land in them. (A heap block
    // would be the same mapping, but a sanitizer runtime poisons and unpoisons its whole shadow,
    // an eighth of the pool, on every allocation and free.)
    if (region_bytes > static_cast<std::uint64_t>(std::numeric_limits<std::size_t>::max()))
      return fail(fmt::format("Failed to allocate memory: cannot obtain {} bytes", region_bytes));
    void* p = ::mmap(nullptr, region_bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return fail(fmt::format("Failed to allocate memory: cannot obtain {} bytes", region_bytes));
    buf = static_cast<std::uint8_t*>(p);
  }
  return std::make_shared<SlabPool>(buf, region_bytes, slab_bytes);
}

std::optional<SlabRun> SlabPool::allocate(std::uint64_t len) {
  const std::uint64_t n = slabs_for(len, slab_bytes_);
  auto start = alloc_.allocate(n);
  if (!start) return std::nullopt;
  return SlabRun{*start, *start * slab_bytes_, n * slab_bytes_, 0};
}

void SlabPool::copy_out(std::uint64_t offset, std::uint64_t len, void* dst) const {
  // Comparing len with the space left avoids computing offset + len, which could wrap.
  if (offset > region_bytes_ || len > region_bytes_ - offset) std::abort();
  if (len != 0) std::memcpy(dst, base_ + offset, len);
}

Result<std::shared_ptr<SlabPool>> create_slab_pool(std::uint64_t total_gib, std::uint64_t slab_mib) {
  if (slab_mib == 0) return fail("slab size must be > 0");
  // Tested before multiplying: total_gib may be at most 2^34 - 1, since 2^34 GiB is 2^64 bytes.
  if (slab_mib > std::numeric_limits<std::uint64_t>::max() / kMiB ||
      total_gib > std::numeric_limits<std::uint64_t>::max() / kGiB)
    return fail(fmt::format("memory size out of range: {} GiB in slabs of {} MiB", total_gib, slab_mib));
  return SlabPool::create(total_gib * kGiB, slab_mib * kMiB);
}

}  // namespace vantu::memory::pool
