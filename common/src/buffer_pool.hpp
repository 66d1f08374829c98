// Long byte buffers kept for reuse: received frames, and the values read for replies.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace vantu {

// A fresh long buffer costs a page fault for every page on its first use, and giving it back to
// the allocator may unmap those pages again; a kept one has them already. Buffers are never
// zero-filled: whoever takes one writes every byte it hands on. What is kept is bounded; the rest
// goes back to the allocator.
class BufferPool {
 public:
  struct Buffer {
    std::unique_ptr<std::uint8_t[]> data;
    std::size_t cap = 0;
  };

  // Lengths of pooled buffers are rounded up to whole grains.
  static constexpr std::size_t kGrain = 1 << 20;
  // Shorter buffers come from the allocator, whose own chunks are reused quickly.
  static constexpr std::size_t kMinPooled = kGrain / 16;

  explicit BufferPool(std::size_t kept_bytes) : kept_max_(kept_bytes) {}
  BufferPool(const BufferPool&) = delete;
  BufferPool& operator=(const BufferPool&) = delete;

  // A buffer of at least `len` bytes, of unspecified content: the smallest kept one that fits, or
  // a new one.
  Buffer take(std::size_t len);
  // Keeps a pooled buffer while the bound allows; frees it otherwise.
  void give(Buffer b) noexcept;
  // `take` as a shared handle whose last copy gives the buffer back to `pool`.
  static std::shared_ptr<std::uint8_t> take_shared(const std::shared_ptr<BufferPool>& pool, std::size_t len);

  std::size_t kept_bytes() const;

 private:
  mutable std::mutex mu_;
  std::vector<Buffer> free_;
  std::size_t kept_ = 0;
  const std::size_t kept_max_;
};

}  // namespace vantu
