// What the router takes from the program's runtime: the executor its tasks run on and a way to
// run blocking work on the runtime's blocking pool.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>

namespace vantu_router {

struct RouterRuntime {
  boost::asio::any_io_executor executor;
  // Runs the job on a blocking thread; a job destroyed unrun counts as a failed task.
  std::function<void(std::function<void()>)> submit_blocking;
};

// A blocking task that ended without a result (it threw, or never ran).
struct TaskFailure {
  std::string message;
};

namespace detail {
template <class R, class Handler>
struct BlockingCompletion {
  using Out = std::expected<R, TaskFailure>;
  BlockingCompletion(Handler h) : handler(std::move(h)), work(boost::asio::get_associated_executor(handler)) {}
  ~BlockingCompletion() {
    if (!done) finish(std::unexpected(TaskFailure{"task was cancelled before it ran"}));
  }
  void finish(Out out) {
    done = true;
    auto ex = work.get_executor();
    boost::asio::post(ex, [h = std::move(handler), o = std::move(out)]() mutable { std::move(h)(std::move(o)); });
    work.reset();
  }
  Handler handler;
  boost::asio::executor_work_guard<boost::asio::associated_executor_t<Handler>> work;
  bool done = false;
};
}  // namespace detail

template <class F>
auto spawn_blocking(const RouterRuntime& rt, F f)
    -> boost::asio::awaitable<std::expected<std::invoke_result_t<F>, TaskFailure>> {
  using R = std::invoke_result_t<F>;
  using Out = std::expected<R, TaskFailure>;
  auto body = std::make_shared<F>(std::move(f));
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>, void(Out)>(
      [&rt](auto handler, std::shared_ptr<F> body) {
        using H = decltype(handler);
        auto job = std::make_shared<detail::BlockingCompletion<R, H>>(std::move(handler));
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
