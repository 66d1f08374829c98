// The persist pool: worker threads on which the batch handlers persist several entries of one
// batch at once. The caller takes part in its own batch, so a batch finishes even when every
// worker is busy with other batches, and a caller that is itself a worker runs its work in place.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/src/error.hpp"

namespace vantu::handler {

class PersistPool {
 public:
  // Starts a thread; tests swap it to make a start fail.
  using ThreadStarter = std::function<Result<std::thread>(std::function<void()>)>;
  static Result<std::thread> start_thread(std::function<void()> body);

  // Starts `concurrency` workers named "vantu-persist-{i}".
  static Result<std::shared_ptr<PersistPool>> create(std::size_t concurrency, ThreadStarter starter = &start_thread);
  ~PersistPool();
  PersistPool(const PersistPool&) = delete;
  PersistPool& operator=(const PersistPool&) = delete;

  std::size_t concurrency() const { return threads_.size(); }
  // Runs fn(i) for every i in [0, n) on the workers and the calling thread; returns when all ran.
  // fn must not throw.
  void for_each(std::size_t n, const std::function<void(std::size_t)>& fn);
  // True on one of this pool's worker threads.
  bool on_worker() const;

  PersistPool() = default;

 private:
  struct Batch {
    const std::function<void(std::size_t)>* fn = nullptr;
    std::size_t n = 0;
    std::atomic<std::size_t> next{0};
    std::atomic<std::size_t> done{0};
    std::mutex mu;
    std::condition_variable cv;
  };
  // Takes and runs items of `b` until none is left; true when this call ran the last one.
  static void drain(Batch& b);
  void worker_loop();
  void shutdown();

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<Batch>> queue_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

// Builds the pool for one request-handling context: none when concurrency ≤ 1 (nothing logged),
// else the pool with an INFO line, or none with a WARN when a thread cannot be started.
std::shared_ptr<PersistPool> make_persist_pool(std::size_t concurrency,
                                               PersistPool::ThreadStarter starter = &PersistPool::start_thread);

// 4 per configured drive, 1 without drives.
inline std::size_t persist_concurrency(std::size_t drive_count) { return drive_count == 0 ? 1 : 4 * drive_count; }

// Sets `ctx.persist_pool` (an optional shared pool member) and hands the context back.
template <class Context>
Context build_persist_pool(Context ctx, std::size_t concurrency) {
  ctx.persist_pool = make_persist_pool(concurrency);
  return ctx;
}

}  // namespace vantu::handler
