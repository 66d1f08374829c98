// The one asynchronous runtime of the process: an io_context run by one thread per CPU, a
// blocking pool that grows on demand to 512 threads for work that must not stall the reactor, and
// the connection event loops (event_loops.hpp) that the data server adds.
#pragma once

#include <atomic>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <condition_variable>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <source_location>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "common/src/error.hpp"

namespace vantu::runtime {

class EventLoops;

// Prints the panic report (thread name, source location, message) and aborts without unwinding.
[[noreturn]] void panic(std::string_view message, std::source_location where = std::source_location::current());

// Names the calling thread, cut to the kernel's 15 bytes; failure is ignored.
void set_thread_name(std::string_view name);

// A pool of threads for blocking work. A job runs on an idle thread, or on a new one while fewer
// than `max_threads` exist, otherwise it waits in the queue. Idle threads leave after 10 s.
// One unit of blocking work; destroyed unrun when the pool shuts down first.
struct BlockingWork {
  virtual ~BlockingWork() = default;
  virtual void run() noexcept = 0;
};

class BlockingPool {
 public:
  explicit BlockingPool(std::size_t max_threads = 512);
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  void submit(std::unique_ptr<BlockingWork> job);
  // Drops queued jobs and waits for the running ones to end.
  void shutdown();
  std::size_t threads() const;

 private:
  void worker();
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable done_cv_;
  std::deque<std::unique_ptr<BlockingWork>> queue_;
  std::size_t max_threads_;
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

class Runtime {
  struct Key {};

 public:
  explicit Runtime(Key);
  // Starts `workers` reactor threads (0: one per CPU) and the blocking pool.
  static Result<std::unique_ptr<Runtime>> build(std::size_t workers = 0);
  ~Runtime();

  boost::asio::io_context& io() { return io_; }
  boost::asio::any_io_executor executor() { return io_.get_executor(); }
  BlockingPool& blocking() { return blocking_; }
  std::size_t worker_threads() const { return threads_.size(); }
  // Starts `n` connection loops owned by the runtime (threads "{name}-{i}"), stopped and dropped
  // with it. Called before serving, from the thread that later shuts the runtime down.
  EventLoops& add_loops(std::size_t n, std::string name);
  // Stops the reactor and the connection loops (pending tasks are dropped) and waits for running
  // blocking work.
  void shutdown();
  // True from the start of shutdown(): the frames of dropped tasks are then destroyed in no
  // particular order, so their destructors must not signal channels that may already be gone.
  bool stopping() const { return stopping_.load(std::memory_order_acquire); }

 private:
  // Declared before io_ so that it outlives the frames io_'s destructor drops.
  std::atomic<bool> stopping_{false};
  boost::asio::io_context io_;
  std::unique_ptr<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard_;
  std::vector<std::thread> threads_;
  BlockingPool blocking_;
  std::vector<std::unique_ptr<EventLoops>> loops_;
  bool shut_ = false;
};

// The process's runtime; panics when none has been built.
Runtime& current();
// The process's runtime, or null when none was set (tests that build their own).
Runtime* try_current();
// Set by the process entry; the runtime must outlive every user.
void set_current(Runtime* rt);

// A blocking task that ended without producing a result.
struct TaskFailure {
  std::string message;
};

namespace detail {
template <class R>
using Outcome = std::expected<R, TaskFailure>;

// Completes the awaiting coroutine exactly once: with the body's result, or with a task failure
// when the job is destroyed unrun (the pool shut down first).
template <class R, class Handler, class F>
struct BlockingJob final : BlockingWork {
  Handler handler;
  boost::asio::executor_work_guard<boost::asio::associated_executor_t<Handler>> work;
  F body;
  bool done = false;

  BlockingJob(Handler h, F b) : handler(std::move(h)), work(boost::asio::get_associated_executor(handler)), body(std::move(b)) {}
  BlockingJob(BlockingJob&&) = delete;
  ~BlockingJob() override {
    if (!done) complete(std::unexpected(TaskFailure{"task was cancelled before it ran"}));
  }
  void run() noexcept override {
    // An exception escaping a body is a panic: noexcept turns it into std::terminate.
    if constexpr (std::is_void_v<R>) {
      body();
      complete(Outcome<R>{});
    } else {
      complete(Outcome<R>(body()));
    }
  }
  void complete(Outcome<R> r) {
    done = true;
    auto ex = work.get_executor();
    boost::asio::post(ex, [h = std::move(handler), r = std::move(r)]() mutable { std::move(h)(std::move(r)); });
    work.reset();
  }
};
}  // namespace detail

// Runs `f` on the blocking pool of `rt` and completes with its result, or with a TaskFailure when
// the job ended without one.
template <class F>
auto spawn_blocking(Runtime& rt, F f) -> boost::asio::awaitable<detail::Outcome<std::invoke_result_t<F>>> {
  using R = std::invoke_result_t<F>;
  using Sig = void(detail::Outcome<R>);
  // The body travels boxed: the initiation arguments are copied through a coroutine frame, and
  // g++ 12 relocates large by-value arguments there without their move constructors.
  auto boxed = std::make_unique<F>(std::move(f));
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>, Sig>(
      [&rt](auto handler, std::unique_ptr<F> body) {
        using H = decltype(handler);
        rt.blocking().submit(std::make_unique<detail::BlockingJob<R, H, F>>(std::move(handler), std::move(*body)));
      },
      boost::asio::use_awaitable, std::move(boxed));
}

template <class F>
auto spawn_blocking(F f) {
  return spawn_blocking(current(), std::move(f));
}

}  // namespace vantu::runtime
