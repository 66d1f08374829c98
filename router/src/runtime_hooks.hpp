// What the router takes from the program's runtime: the executor its tasks run on and a way to
// run blocking work on the runtime's blocking pool.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>

namespace vantu_router {

struct RouterRuntime {
  boost::asio::any_io_executor executor;
  // Runs the job on a blocking thread; a job destroyed unrun counts as a failed task.
  std::function<void(std::function<void()>)> submit_blocking;
};

// A blocking task that ended without a result (it threw, never ran, or its waiter was cancelled).
struct TaskFailure {
  std::string message;
};

namespace detail {
// The one completion of a blocking task's waiter: the job's result, or the cancellation of the
// wait, whichever comes first. A blocking call cannot be interrupted, so a cancelled wait lets
// the job run on; its result is dropped.
template <class R, class Handler>
struct BlockingCompletion {
  using Out = std::expected<R, TaskFailure>;
  using Work = boost::asio::executor_work_guard<boost::asio::associated_executor_t<Handler>>;
  BlockingCompletion(Handler h) : handler(std::move(h)), work(boost::asio::get_associated_executor(*handler)) {}
  ~BlockingCompletion() { finish(std::unexpected(TaskFailure{"task was cancelled before it ran"})); }
  void finish(Out out) {
    std::optional<Handler> h;
    std::optional<Work> w;
    {
      std::lock_guard lock(mu);
      if (!handler) return;
      h.emplace(std::move(*handler));
      handler.reset();
      w.emplace(std::move(*work));
      work.reset();
    }
    auto ex = w->get_executor();
    boost::asio::post(ex, [h = std::move(*h), o = std::move(out)]() mutable { std::move(h)(std::move(o)); });
  }
  std::mutex mu;
  std::optional<Handler> handler;
  std::optional<Work> work;
};
}  // namespace detail

// Runs `f` on a blocking thread and waits for its result. Cancelling the wait (a task abort, the
// loser of a race) completes it at once with a TaskFailure, whatever the job still does.
template <class F>
auto spawn_blocking(const RouterRuntime& rt, F f)
    -> boost::asio::awaitable<std::expected<std::invoke_result_t<F>, TaskFailure>> {
  using R = std::invoke_result_t<F>;
  using Out = std::expected<R, TaskFailure>;
  auto body = std::make_shared<F>(std::move(f));
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>, void(Out)>(
      [&rt](auto handler, std::shared_ptr<F> body) {
        using H = decltype(handler);
        auto slot = boost::asio::get_associated_cancellation_slot(handler);
        auto job = std::make_shared<detail::BlockingCompletion<R, H>>(std::move(handler));
        if (slot.is_connected()) {
          // Not owned by the slot: a job the pool drops unrun must still reach its destructor.
          slot.assign([weak = std::weak_ptr(job)](boost::asio::cancellation_type type) {
            if (type == boost::asio::cancellation_type::none) return;
            if (auto j = weak.lock()) j->finish(std::unexpected(TaskFailure{"task was cancelled"}));
          });
        }
        rt.submit_blocking([job, body] {
          try {
            job->finish(Out((*body)()));
          } catch (const std::exception& e) {
            job->finish(std::unexpected(TaskFailure{e.what()}));
          } catch (...) {
            job->finish(std::unexpected(TaskFailure{"unknown exception"}));
          }
        });
      },
      boost::asio::use_awaitable, std::move(body));
}

}  // namespace vantu_router
