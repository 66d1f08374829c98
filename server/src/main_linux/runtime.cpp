/*
 * Supplies the process with its threads: workers that run one shared io_context, a pool that grows
 * on demand for blocking jobs, and extra event loops added by name. Jobs enter the pool's queue
 * under its mutex and run outside it. Shutdown goes in a fixed order: the loops' threads and the
 * workers end first, then the pool drains, and the loops are destroyed last. A plain global
 * pointer, which owns nothing, makes one runtime reachable everywhere.
 */
#include "server/src/main_linux/runtime.hpp"

#include "common/src/event_loops.hpp"

#include <cstdio>
#include <cstdlib>
#include <fmt/format.h>
#include <pthread.h>
#include <system_error>

namespace vantu::runtime {

namespace {
Runtime* g_current = nullptr;
}

void panic(std::string_view message, std::source_location where) {
  char name[32] = "<unnamed>";
  pthread_getname_np(pthread_self(), name, sizeof name);
  std::string report = fmt::format("\nthread '{}' panicked at {}:{}:{}:\n{}\n", name, where.file_name(), where.line(),
                                   where.column(), message);
  std::fwrite(report.data(), 1, report.size(), stderr);
  std::fflush(stderr);
  std::abort();
}

void set_thread_name(std::string_view name) {
  char buf[16];
  // Linux allows 16 bytes including the terminator and rejects longer names outright, so the name
  // is cut to 15.
  std::size_t n = std::min<std::size_t>(name.size(), 15);
  name.copy(buf, n);
  buf[n] = '\0';
  (void)pthread_setname_np(pthread_self(), buf);
}

// A limit of zero would leave submitted jobs with no thread to run them, so it becomes one.
BlockingPool::BlockingPool(std::size_t max_threads) : max_threads_(max_threads == 0 ? 1 : max_threads) {}

BlockingPool::~BlockingPool() { shutdown(); }

void BlockingPool::submit(std::unique_ptr<BlockingWork> job) {
  std::unique_lock lk(mu_);
  if (stopping_) return;  // the job is dropped; its owner learns of it from the destructor
  queue_.push_back(std::move(job));
  if (idle_ > 0) {
    cv_.notify_one();
    return;
  }
  if (threads_ >= max_threads_) return;  // waits for a thread to come free
  // Counted before the thread exists, so a shutdown that follows at once already waits for it.
  ++threads_;
  try {
    std::thread([this] { worker(); }).detach();
  } catch (const std::system_error& e) {
    // Takes the count back; if other threads exist, the job stays queued for one of them.
    --threads_;
    // With no thread at all the job could never run.
    if (threads_ == 0) {
      lk.unlock();
      panic(fmt::format("OS can't spawn worker thread: {}", e.code().message()));
    }
  }
}

void BlockingPool::worker() {
  set_thread_name("vantu-blocking");
  std::unique_lock lk(mu_);
  while (true) {
    if (queue_.empty()) {
      if (stopping_) break;
      ++idle_;
      bool got = cv_.wait_for(lk, std::chrono::seconds(10), [&] { return !queue_.empty() || stopping_; });
      --idle_;
      if (!got) break;  // idle too long
      // Goes back to the queue before looking at stopping_.
      continue;
    }
    auto job = std::move(queue_.front());
    queue_.pop_front();
    // Unlocked so that other threads can take work meanwhile and the job itself may submit more.
    lk.unlock();
    job->run();
    job.reset();  // release what the job holds outside the lock
    lk.lock();
  }
  // The threads are detached and cannot be joined; this count reaching zero is what shutdown waits
  // for.
  --threads_;
  done_cv_.notify_all();
}

void BlockingPool::shutdown() {
  std::deque<std::unique_ptr<BlockingWork>> dropped;
  {
    std::unique_lock lk(mu_);
    stopping_ = true;
    dropped.swap(queue_);
    cv_.notify_all();
  }
  // Destroyed without the lock, because the destructors of dropped jobs run their owners' code.
  dropped.clear();
  std::unique_lock lk(mu_);
  // Running jobs are finished, not cancelled. Calling this from a pool job would wait forever, as
  // that job's own thread is still counted.
  done_cv_.wait(lk, [&] { return threads_ == 0; });
}

std::size_t BlockingPool::threads() const {
  std::lock_guard lk(mu_);
  return threads_;
}

Runtime::Runtime(Key) {}

Result<std::unique_ptr<Runtime>> Runtime::build(std::size_t workers) {
  if (workers == 0) workers = usable_cpus();
  auto rt = std::make_unique<Runtime>(Key{});
  // Without the guard, run() would return in each worker as soon as there was no work.
  rt->guard_ = std::make_unique<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>>(rt->io_.get_executor());
  for (std::size_t i = 0; i < workers; ++i) {
    try {
      rt->threads_.emplace_back([io = &rt->io_] {
        set_thread_name("vantu-worker");
        io->run();
      });
    } catch (const std::system_error& e) {
      // Joins the workers already started, since destroying a joinable std::thread terminates the
      // process.
      rt->shutdown();
      return fail(Error(fmt::format("{} (os error {})", e.code().message(), e.code().value()))
                      .context("failed to build the Boost.Asio runtime: cannot start its worker threads"));
    }
  }
  return rt;
}

EventLoops& Runtime::add_loops(std::size_t n, std::string name) {
  // Held by pointer so the returned reference stays valid when the vector grows.
  loops_.push_back(std::make_unique<EventLoops>(n, std::move(name), true, "vantu::runtime"));
  return *loops_.back();
}

void Runtime::shutdown() {
  // Makes a repeat harmless: main calls this and the destructor calls it again.
  if (shut_) return;
  shut_ = true;
  stopping_.store(true, std::memory_order_release);
  guard_.reset();
  io_.stop();
  for (auto& l : loops_) l->stop_threads();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  blocking_.shutdown();
  // Last, as the reactor's own dropped tasks: the jobs the pool dropped have queued their
  // completions on the loops, and nothing runs any more that could still reach a loop.
  for (auto& l : loops_) l->destroy();
}

Runtime::~Runtime() { shutdown(); }

Runtime& current() {
  if (g_current == nullptr) panic("no runtime: vantu::runtime::current() called outside the process runtime");
  return *g_current;
}

Runtime* try_current() { return g_current; }

void set_current(Runtime* rt) { g_current = rt; }

}  // namespace vantu::runtime
