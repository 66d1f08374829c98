/*
 * Hands out long byte buffers and takes them back under one mutex, with kept_ counting the
 * capacity held so that it stays within kept_max_.
 */
#include "common/src/buffer_pool.hpp"

#include <utility>

namespace vantu {

BufferPool::Buffer BufferPool::take(std::size_t len) {
  if (len < kMinPooled) return Buffer{std::make_unique_for_overwrite<std::uint8_t[]>(len), len};
  {
    std::lock_guard lk(mu_);
    std::size_t best = free_.size();
    for (std::size_t i = 0; i < free_.size(); ++i)
      if (free_[i].cap >= len && (best == free_.size() || free_[i].cap < free_[best].cap)) best = i;
    if (best != free_.size()) {
      Buffer b = std::move(free_[best]);
      // The last entry fills the gap, so removal moves one element and the order of free_ carries
      // no meaning.
      free_[best] = std::move(free_.back());
      free_.pop_back();
      kept_ -= b.cap;
      return b;
    }
  }
  // Rounds up to whole grains: 2097153 bytes, one over two grains, become 3145728.
  const std::size_t cap = (len + kGrain - 1) / kGrain * kGrain;
  return Buffer{std::make_unique_for_overwrite<std::uint8_t[]>(cap), cap};
}

void BufferPool::give(Buffer b) noexcept {
  if (!b.data || b.cap < kMinPooled) return;
  std::lock_guard lk(mu_);
  if (kept_ + b.cap > kept_max_) return;  // freed on leaving
  try {
    free_.push_back(std::move(b));
  } catch (...) {
    return;  // not kept, then
  }
  kept_ += free_.back().cap;
}

// The deleter holds its own reference to the pool, so the pool lives at least as long as the last
// handle.
std::shared_ptr<std::uint8_t> BufferPool::take_shared(const std::shared_ptr<BufferPool>& pool, std::size_t len) {
  Buffer b = pool->take(len);
  const std::size_t cap = b.cap;
  // Should the handle itself fail to allocate, its deleter still runs and the buffer goes back.
  return std::shared_ptr<std::uint8_t>(b.data.release(), [pool, cap](std::uint8_t* p) {
    pool->give(Buffer{std::unique_ptr<std::uint8_t[]>(p), cap});
  });
}

std::size_t BufferPool::kept_bytes() const {
  std::lock_guard lk(mu_);
  return kept_;
}

}  // namespace vantu
