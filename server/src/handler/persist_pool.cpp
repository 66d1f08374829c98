/*
 * Runs the items of a batch on a fixed set of threads plus the caller. for_each queues a shared
 * batch and wakes the workers, then everyone claims indices from one atomic counter in drain until
 * they run out. The caller finally waits on a second counter, since the last items may still be
 * running elsewhere. The queue and the stop flag are guarded by mu_, while each batch has its own
 * mutex for the completion signal.
 */
#include "server/src/handler/persist_pool.hpp"

#include <system_error>

#include <fmt/format.h>

#include "common/src/log.hpp"
#include "server/src/block/thread_name.hpp"

namespace vantu::handler {

namespace {

constexpr std::string_view kTarget = "vantu::handler";
// Set once by each worker as it starts and compared with this in on_worker, so a worker of one
// pool counts as an outside caller to another.
thread_local const PersistPool* t_worker_of = nullptr;

}  // namespace

Result<std::thread> PersistPool::start_thread(std::function<void()> body) {
  try {
    return std::thread(std::move(body));
  } catch (const std::system_error& e) {
    return fail(fmt::format("failed to spawn thread: {}", e.what()));
  }
}

Result<std::shared_ptr<PersistPool>> PersistPool::create(std::size_t concurrency, ThreadStarter starter) {
  auto pool = std::make_shared<PersistPool>();
  for (std::size_t i = 0; i < concurrency; ++i) {
    // The worker holds a raw pointer because a shared_ptr would keep the pool alive and its
    // destructor would never run. The destructor joins the threads before the members go.
    PersistPool* self = pool.get();
    auto t = starter([self, i] {
      block::set_current_thread_name(fmt::format("vantu-persist-{}", i));
      t_worker_of = self;
      self->worker_loop();
    });
    if (!t) {
      // Joins the workers already started before the error is returned.
      pool->shutdown();
      return std::unexpected(std::move(t.error()));
    }
    pool->threads_.push_back(std::move(*t));
  }
  return pool;
}

PersistPool::~PersistPool() { shutdown(); }

// The flag is set under mu_ so that a worker between its check and its wait cannot miss the
// wakeup. A second call finds threads_ empty and does nothing.
void PersistPool::shutdown() {
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  threads_.clear();
}

bool PersistPool::on_worker() const { return t_worker_of == this; }

void PersistPool::drain(Batch& b) {
  for (;;) {
    const std::size_t i = b.next.fetch_add(1, std::memory_order_relaxed);
    if (i >= b.n) return;
    (*b.fn)(i);
    // Exactly one thread sees the count reach n. It notifies under b.mu, so the signal cannot fall
    // between the caller's check and its sleep.
    if (b.done.fetch_add(1, std::memory_order_acq_rel) + 1 == b.n) {
      std::lock_guard lk(b.mu);
      b.cv.notify_all();
    }
  }
}

void PersistPool::worker_loop() {
  for (;;) {
    std::shared_ptr<Batch> b;
    {
      std::unique_lock lk(mu_);
      cv_.wait(lk, [&] { return stopping_ || !queue_.empty(); });
      // Woken with nothing queued means stopping; batches still queued are worked off first.
      if (queue_.empty()) return;
      b = queue_.front();
      // A batch stays queued until its items are all taken, so idle workers keep joining it.
      if (b->next.load(std::memory_order_relaxed) >= b->n) {
        queue_.pop_front();
        continue;
      }
    }
    drain(*b);
    std::lock_guard lk(mu_);
    // Another worker may have removed this batch already, so only a matching front is popped.
    if (!queue_.empty() && queue_.front() == b) queue_.pop_front();
  }
}

void PersistPool::for_each(std::size_t n, const std::function<void(std::size_t)>& fn) {
  if (n == 0) return;
  if (n == 1 || on_worker() || threads_.empty()) {
    for (std::size_t i = 0; i < n; ++i) fn(i);
    return;
  }
  auto b = std::make_shared<Batch>();
  // Points at the caller's function without copying it. That holds because for_each returns only
  // after all n items ran, and a worker arriving later draws an index of n or more and never
  // touches fn.
  b->fn = &fn;
  b->n = n;
  {
    std::lock_guard lk(mu_);
    queue_.push_back(b);
  }
  cv_.notify_all();
  drain(*b);
  std::unique_lock lk(b->mu);
  b->cv.wait(lk, [&] { return b->done.load(std::memory_order_acquire) == b->n; });
}

std::shared_ptr<PersistPool> make_persist_pool(std::size_t concurrency, PersistPool::ThreadStarter starter) {
  if (concurrency <= 1) return nullptr;
  auto pool = PersistPool::create(concurrency, std::move(starter));
  if (!pool) {
    log::warn(kTarget, "Failed to build persist thread pool; falling back to sequential",
              {{"concurrency", concurrency}, {"error", pool.error().message()}});
    return nullptr;
  }
  log::info(kTarget, "Persist thread pool sized for batch persist queue depth", {{"concurrency", concurrency}});
  return std::move(*pool);
}

}  // namespace vantu::handler
