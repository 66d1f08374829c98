// The staging pool of batch puts: one populated anonymous mapping per thread and engine,
// registered once on every rail and cut into equal slots that a batch takes, fills with values
// and gives back once the server has pulled them.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "common/src/error.hpp"

namespace vantu_client::rdma {
class RdmaContext;
}  // namespace vantu_client::rdma

namespace vantu_client::staging {

// Bounded lock-free multi-producer multi-consumer FIFO of slot indexes (sequence-numbered cells).
class SlotQueue {
 public:
  explicit SlotQueue(std::size_t capacity);
  bool push(std::uint64_t v);
  bool pop(std::uint64_t& v);

 private:
  struct Cell {
    std::atomic<std::uint64_t> seq;
    std::uint64_t value;
  };
  std::unique_ptr<Cell[]> cells_;
  std::size_t cap_;
  alignas(64) std::atomic<std::uint64_t> head_{0};
  alignas(64) std::atomic<std::uint64_t> tail_{0};
};

class StagingPool {
 public:
  static constexpr std::chrono::milliseconds kAcquireWait{500};

  // The pool of `size_mb` MiB in slots of `slot_mb` MiB (both above 0).
  static vantu::Result<std::shared_ptr<StagingPool>> create(std::uint64_t size_mb, std::uint64_t slot_mb);
  ~StagingPool();
  StagingPool(const StagingPool&) = delete;
  StagingPool& operator=(const StagingPool&) = delete;

  // Up to min(wanted, num_slots) free slots in the order taken; waits for returned slots until
  // `wait` has passed, then returns what it has (possibly none).
  std::vector<std::uint64_t> acquire(std::size_t wanted, std::chrono::milliseconds wait = kAcquireWait);
  void release(std::uint64_t slot);

  std::uint64_t slot_addr(std::uint64_t slot) const { return base_ + slot * slot_len_; }
  std::uint64_t base() const { return base_; }
  std::uint64_t total_len() const { return total_len_; }
  std::uint64_t slot_len() const { return slot_len_; }
  std::uint64_t num_slots() const { return num_slots_; }

  // Registers the whole mapping on every rail; a failing rail is a warning, the pool is used
  // all the same. The rails are remembered (weakly) so that `retire` can drop the registrations.
  void register_on(const std::vector<std::shared_ptr<rdma::RdmaContext>>& rails);
  // Drops the mapping's registration on every rail still alive, then unmaps it. Runs once; the
  // destructor calls it. No slot may be in use.
  void retire();
  bool retired() const { return retired_.load(std::memory_order_acquire); }

 private:
  struct Private {};

 public:
  StagingPool(Private, std::uint64_t base, std::uint64_t total_len, std::uint64_t slot_len, std::uint64_t num_slots);

 private:
  std::uint64_t base_;
  std::uint64_t total_len_;
  std::uint64_t slot_len_;
  std::uint64_t num_slots_;
  SlotQueue free_slots_;
  std::mutex acquire_lock_;
  std::mutex wait_lock_;
  std::condition_variable slot_released_;
  std::mutex retire_mu_;
  std::atomic<bool> retired_{false};
  std::vector<std::weak_ptr<rdma::RdmaContext>> rails_;
};

}  // namespace vantu_client::staging
