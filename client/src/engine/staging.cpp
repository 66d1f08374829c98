/*
 * Hands out fixed-size slots of one large memory mapping that is registered for RDMA. Creation
 * maps the memory and queues every slot index; acquire pops indexes from the lock-free queue and
 * sleeps on a condition variable when it runs dry, and release pushes an index back and wakes a
 * sleeper. Registration covers the whole mapping, so slots change hands without touching the
 * rails. Retiring drops the registrations first and the mapping last, and the destructor does it
 * if nobody has.
 */
#include "client/src/engine/staging.hpp"

#include <sys/mman.h>

#include <cerrno>

#include <fmt/format.h>

#include "client/src/rdma/rdma.hpp"
#include "common/src/log.hpp"

namespace vantu_client::staging {

namespace {
constexpr std::string_view kTarget = "vantu_client::staging";
constexpr std::string_view kEngineTarget = "vantu_client::engine";
constexpr std::uint64_t kMb = 1ull << 20;
// 2^44 MB times 2^20 is 2^64, so a size below this limit cannot overflow 64 bits when turned into
// bytes.
constexpr std::uint64_t kMbLimit = 1ull << 44;
}  // namespace

// ---- the free-slot queue ----------------------------------------------------------------------------

SlotQueue::SlotQueue(std::size_t capacity) : cells_(new Cell[capacity ? capacity : 1]), cap_(capacity ? capacity : 1) {
  // A cell whose sequence equals a push position is free for that push, so cell i starts at i.
  for (std::size_t i = 0; i < cap_; ++i) cells_[i].seq.store(i, std::memory_order_relaxed);
}

bool SlotQueue::push(std::uint64_t v) {
  std::uint64_t pos = tail_.load(std::memory_order_relaxed);
  for (;;) {
    Cell& c = cells_[pos % cap_];
    const std::uint64_t seq = c.seq.load(std::memory_order_acquire);
    // With 4 cells, push 0 leaves cell 0 at 1, so push 4 sees 1 - 4 = -3 and reports full; once
    // pop 0 has set the cell to 4, the difference is 0. The signed cast turns the unsigned
    // subtraction into a distance.
    const auto dif = static_cast<std::int64_t>(seq - pos);
    if (dif == 0) {
      if (tail_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
        c.value = v;
        // The release store comes after the value, so a pop that sees pos + 1 also sees the value.
        c.seq.store(pos + 1, std::memory_order_release);
        return true;
      }
    } else if (dif < 0) {
      return false;  // full
    } else {
      pos = tail_.load(std::memory_order_relaxed);
    }
  }
}

bool SlotQueue::pop(std::uint64_t& v) {
  std::uint64_t pos = head_.load(std::memory_order_relaxed);
  for (;;) {
    Cell& c = cells_[pos % cap_];
    const std::uint64_t seq = c.seq.load(std::memory_order_acquire);
    const auto dif = static_cast<std::int64_t>(seq - (pos + 1));
    if (dif == 0) {
      if (head_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
        v = c.value;
        c.seq.store(pos + cap_, std::memory_order_release);
        return true;
      }
    } else if (dif < 0) {
      return false;  // empty
    } else {
      pos = head_.load(std::memory_order_relaxed);
    }
  }
}

// ---- the pool -------------------------------------------------------------------------------------------

StagingPool::StagingPool(Private, std::uint64_t base, std::uint64_t total_len, std::uint64_t slot_len,
                         std::uint64_t num_slots)
    : base_(base), total_len_(total_len), slot_len_(slot_len), num_slots_(num_slots), free_slots_(num_slots) {
  for (std::uint64_t i = 0; i < num_slots_; ++i) free_slots_.push(i);
}

StagingPool::~StagingPool() { retire(); }

vantu::Result<std::shared_ptr<StagingPool>> StagingPool::create(std::uint64_t size_mb, std::uint64_t slot_mb) {
  if (size_mb >= kMbLimit) return vantu::fail(fmt::format("staging total_size overflow: {} MB", size_mb));
  const std::uint64_t total = size_mb * kMb;
  if (slot_mb >= kMbLimit) return vantu::fail(fmt::format("staging slot_size overflow: {} MB", slot_mb));
  const std::uint64_t slot = slot_mb * kMb;
  if (slot > total || slot == 0) return vantu::fail(fmt::format("staging sizes invalid: total={} slot={}", total, slot));
  // 10 MB in slots of 4 MB gives 2 slots; the last 2 MB stay mapped but are in no slot. The check
  // above has ruled out a division by zero.
  const std::uint64_t n = std::max<std::uint64_t>(1, total / slot);
  void* m = ::mmap(nullptr, static_cast<std::size_t>(total), PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
  if (m == MAP_FAILED) return vantu::fail(vantu::Error::os(errno, fmt::format("mmap {} bytes for staging pool", total)));
  if (m == nullptr) return vantu::fail("mmap returned null for staging pool");
  std::shared_ptr<StagingPool> pool;
  try {
    // If this throws, no pool exists to unmap the memory, so the handler has to.
    pool = std::make_shared<StagingPool>(Private{}, reinterpret_cast<std::uintptr_t>(m), total, slot, n);
  } catch (const std::bad_alloc&) {
    ::munmap(m, static_cast<std::size_t>(total));
    return vantu::fail(fmt::format("cannot allocate the free list of {} staging slots", n));
  }
  vantu::log::info(kTarget, "Staging pool ready", {{"total_mb", size_mb}, {"slot_mb", slot_mb}, {"num_slots", n}});
  return pool;
}

std::vector<std::uint64_t> StagingPool::acquire(std::size_t wanted, std::chrono::milliseconds wait) {
  std::vector<std::uint64_t> taken;
  // Held for the whole wait, so one batch at a time gathers slots and two cannot each sit on half
  // of what they need.
  std::lock_guard hold(acquire_lock_);
  const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(num_slots_, wanted));
  taken.reserve(n);
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (taken.size() < n) {
    std::uint64_t s = 0;
    if (free_slots_.pop(s)) {
      taken.push_back(s);
      continue;
    }
    std::unique_lock lock(wait_lock_);
    // Second try under wait_lock_: release pushes before it takes this lock, so a slot is either
    // seen here or its notify comes after the wait has begun.
    if (free_slots_.pop(s)) {
      taken.push_back(s);
      continue;
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    slot_released_.wait_until(lock, deadline);
  }
  return taken;
}

void StagingPool::release(std::uint64_t slot) {
  if (slot >= num_slots_) return;
  free_slots_.push(slot);
  { std::lock_guard lock(wait_lock_); }
  slot_released_.notify_one();
}

void StagingPool::register_on(const std::vector<std::shared_ptr<rdma::RdmaContext>>& rails) {
  std::lock_guard lock(retire_mu_);
  for (const auto& ctx : rails) {
    if (!ctx) continue;
    rails_.push_back(ctx);
    if (auto r = ctx->register_memory_eager(base_, total_len_); !r)
      vantu::log::warn(kEngineTarget, "register_memory failed for thread-local staging", {{"error", r.error().message}});
  }
}

void StagingPool::retire() {
  std::lock_guard lock(retire_mu_);
  // The lock is taken first, so a second caller returns only after the first has unmapped the
  // memory.
  if (retired_.exchange(true, std::memory_order_acq_rel)) return;
  // A later mapping at these addresses must never be reached through this pool's registrations.
  for (const auto& w : rails_)
    if (auto ctx = w.lock()) ctx->deregister_memory(base_, total_len_);
  rails_.clear();
  ::munmap(reinterpret_cast<void*>(static_cast<std::uintptr_t>(base_)), static_cast<std::size_t>(total_len_));
}

}  // namespace vantu_client::staging
