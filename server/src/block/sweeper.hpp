// The upload sweeper: one thread that ends the uploads whose lease has run out, so that an upload
// nobody commits, aborts or ends with its session comes back to the pool without anyone having to
// allocate first.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "common/src/error.hpp"
#include "server/src/block/eviction.hpp"
#include "server/src/block/manager.hpp"

namespace vantu::block::sweeper {

// How often the sweeper looks: a quarter of the lease, at most once a second, at least every 10 ms.
std::chrono::milliseconds sweep_period(std::chrono::milliseconds lease);

class SweeperHandle {
 public:
  SweeperHandle(std::shared_ptr<std::atomic<bool>> stop, std::shared_ptr<eviction::Parker> parker, std::thread thread);
  ~SweeperHandle();
  SweeperHandle(const SweeperHandle&) = delete;
  SweeperHandle& operator=(const SweeperHandle&) = delete;
  // Sets the stop flag, wakes the thread and waits for it; idempotent.
  void stop();

 private:
  std::shared_ptr<std::atomic<bool>> stop_;
  std::shared_ptr<eviction::Parker> parker_;
  std::thread thread_;
};

// Starts a thread running `body`; throws std::system_error when it cannot (std::thread's way).
using ThreadStarter = std::function<std::thread(std::function<void()> body)>;

// Starts the thread ("vantu-uploads"), or the error of its start.
Result<std::unique_ptr<SweeperHandle>> start_upload_sweeper(std::shared_ptr<manager::BlockManager> mgr,
                                                            const ThreadStarter& start = {});

}  // namespace vantu::block::sweeper
