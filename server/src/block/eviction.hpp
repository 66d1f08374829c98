// The storage evictor: one thread that keeps the storage backend between the eviction watermarks
// by reclaiming the least recently used blocks first (phase A), and, when the index knows nothing
// reclaimable (typically right after a restart), blocks only storage knows, oldest first (phase B).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "server/src/block/manager.hpp"

namespace vantu::block::eviction {

struct EvictionSettings {
  bool enabled = true;
  std::uint8_t high_watermark = 70;
  std::uint8_t low_watermark = 60;
};

struct PassResult {
  std::uint64_t blocks_freed = 0;     // phase A
  std::uint64_t unindexed_freed = 0;  // phase B
  std::uint64_t within_idle_floor = 0;
  bool ran_phase_b = false;
};

// One pass at fill `fill_percent`; counts into the manager's counters and logs its outcome line.
PassResult run_eviction_pass(manager::BlockManager& mgr, const EvictionSettings& settings,
                             const std::atomic<bool>& stop);

// Wake-ups without lost signals: a wake between two waits is kept until the next wait.
class Parker {
 public:
  void unpark();
  // Returns when unparked or after the timeout.
  void park_for(std::chrono::milliseconds timeout);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool token_ = false;
};

// The loop's decision logic, apart from its thread so that tests drive it step by step.
class Evictor {
 public:
  Evictor(std::shared_ptr<manager::BlockManager> mgr, EvictionSettings settings);
  // One wake-up of the loop (steps 2 to 6). Returns the pass result when a pass ran.
  std::optional<PassResult> tick(const std::atomic<bool>& stop);

 private:
  std::shared_ptr<manager::BlockManager> mgr_;
  EvictionSettings settings_;
  std::optional<Instant> retry_deadline_;
  bool warned_ = false;
};

class EvictorHandle {
 public:
  EvictorHandle(std::shared_ptr<std::atomic<bool>> stop, std::shared_ptr<Parker> parker, std::thread thread);
  ~EvictorHandle();
  EvictorHandle(const EvictorHandle&) = delete;
  EvictorHandle& operator=(const EvictorHandle&) = delete;

  // Sets the stop flag, wakes the thread and waits for it; idempotent.
  void stop();
  void wake() { parker_->unpark(); }

 private:
  std::shared_ptr<std::atomic<bool>> stop_;
  std::shared_ptr<Parker> parker_;
  std::thread thread_;
};

std::unique_ptr<EvictorHandle> start_evictor(std::shared_ptr<manager::BlockManager> mgr, EvictionSettings settings);

}  // namespace vantu::block::eviction
