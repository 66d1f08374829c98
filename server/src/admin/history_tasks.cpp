#include "server/src/admin/history_tasks.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <functional>

#include "common/src/log.hpp"

namespace asio = boost::asio;

namespace vantu::main_linux::history {

namespace {
constexpr std::string_view kTarget = "vantu::main_linux";
// A tick this much behind its deadline counts as missed.
constexpr auto kLate = std::chrono::milliseconds(5);
}  // namespace

// Everything runs on the strand: the loop, stop requests and waiters.
struct PeriodicTask::Impl {
  explicit Impl(asio::any_io_executor ex) : strand(asio::make_strand(ex)), timer(strand), done(strand) {}
  asio::strand<asio::any_io_executor> strand;
  asio::steady_timer timer;
  asio::steady_timer done;
  bool stopping = false;
  bool ended = false;
};

void PeriodicTask::stop() {
  asio::post(impl_->strand, [impl = impl_] {
    impl->stopping = true;
    impl->timer.cancel();
  });
}

namespace {

// Runs on the strand from start to end: the look at `ended` and the wait that follows it must not
// let the loop's end slip in between.
asio::awaitable<void> wait_on_strand(std::shared_ptr<PeriodicTask::Impl> impl) {
  while (!impl->ended) {
    impl->done.expires_at(asio::steady_timer::time_point::max());
    boost::system::error_code ec;
    co_await impl->done.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

}  // namespace

asio::awaitable<void> PeriodicTask::wait() {
  auto impl = impl_;
  // A post or dispatch to the strand would resume this coroutine on its own executor, not on the
  // strand: the waiting has to be a coroutine of the strand's own.
  auto on_strand = wait_on_strand(impl);
  co_await asio::co_spawn(impl->strand, std::move(on_strand), asio::use_awaitable);
}

asio::awaitable<void> PeriodicTask::stop_and_wait() {
  stop();
  co_await wait();
}

namespace {

using Body = std::function<asio::awaitable<void>()>;

// The body travels behind a shared pointer: only pointers and scalars are coroutine parameters.
asio::awaitable<void> periodic_loop(std::shared_ptr<PeriodicTask::Impl> impl, std::chrono::milliseconds period,
                                   std::shared_ptr<const Body> body) {
  auto next = std::chrono::steady_clock::now();
  while (!impl->stopping) {
    impl->timer.expires_at(next);
    boost::system::error_code ec;
    co_await impl->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (impl->stopping) break;
    const auto now = std::chrono::steady_clock::now();
    next = now - next > kLate ? now + period : next + period;
    co_await (*body)();
  }
  impl->ended = true;
  impl->done.cancel();
}

std::shared_ptr<PeriodicTask> start(runtime::Runtime& rt, std::chrono::milliseconds period, Body body) {
  auto impl = std::make_shared<PeriodicTask::Impl>(rt.executor());
  asio::co_spawn(impl->strand, periodic_loop(impl, period, std::make_shared<const Body>(std::move(body))), [impl](std::exception_ptr) {
    // An escaped exception still ends the task for its waiters.
    impl->ended = true;
    impl->done.cancel();
  });
  return std::make_shared<PeriodicTask>(impl);
}

// What a tick body works on, kept alive by the task's body. The coroutines below take it by raw
// pointer and their blocking lambdas capture only that pointer: g++ 12 mishandles coroutine
// parameters that a lambda captures by copy.
struct TickContext {
  runtime::Runtime* rt;
  std::shared_ptr<MetricsHistory> history;
  std::shared_ptr<const admin::AdminState> state;
  std::string path;
};

asio::awaitable<void> sample_once(const TickContext* c) {
  auto outcome = co_await runtime::spawn_blocking(*c->rt, [c] { history_tick(*c->history, *c->state); });
  if (!outcome) log::warn(kTarget, "metrics history sampler task panicked");
}

asio::awaitable<void> save_once(const TickContext* c) {
  auto outcome = co_await runtime::spawn_blocking(*c->rt, [c] { return c->history->persist(c->path); });
  if (!outcome) log::warn(kTarget, "metrics history save task panicked", {{"error", outcome.error().message}});
  else if (!*outcome) log::warn(kTarget, "failed to persist metrics history", {{"error", outcome->error().one_line()}});
}

}  // namespace

std::shared_ptr<PeriodicTask> spawn_history_sampler(runtime::Runtime& rt, std::shared_ptr<MetricsHistory> history,
                                                    std::shared_ptr<const admin::AdminState> state,
                                                    std::chrono::milliseconds period) {
  auto ctx = std::make_shared<const TickContext>(TickContext{&rt, std::move(history), std::move(state), {}});
  return start(rt, period, [ctx]() { return sample_once(ctx.get()); });
}

std::shared_ptr<PeriodicTask> spawn_history_save(runtime::Runtime& rt, std::optional<std::string> path,
                                                 std::shared_ptr<MetricsHistory> history, std::chrono::milliseconds period) {
  if (!path) return nullptr;
  auto ctx = std::make_shared<const TickContext>(TickContext{&rt, std::move(history), nullptr, std::move(*path)});
  return start(rt, period, [ctx]() { return save_once(ctx.get()); });
}

std::optional<std::string> history_path_option(const std::string& value) {
  if (value == "none") return std::nullopt;
  return value;
}

namespace {
struct ShutdownContext {
  runtime::Runtime* rt;
  std::shared_ptr<PeriodicTask> saver;
  std::optional<std::string> path;
  std::shared_ptr<MetricsHistory> history;
};

asio::awaitable<void> shutdown_inner(std::shared_ptr<ShutdownContext> owned) {
  const ShutdownContext* c = owned.get();
  if (c->saver) co_await c->saver->stop_and_wait();
  if (!c->path) co_return;
  auto outcome = co_await runtime::spawn_blocking(*c->rt, [c] { return c->history->persist(*c->path); });
  if (!outcome) log::warn(kTarget, "failed to persist metrics history on shutdown", {{"error", outcome.error().message}});
  else if (!*outcome)
    log::warn(kTarget, "failed to persist metrics history on shutdown", {{"error", outcome->error().one_line()}});
}
}  // namespace

asio::awaitable<void> shutdown_history(runtime::Runtime& rt, std::shared_ptr<PeriodicTask> saver,
                                       std::optional<std::string> path, std::shared_ptr<MetricsHistory> history) {
  return shutdown_inner(std::make_shared<ShutdownContext>(ShutdownContext{&rt, std::move(saver), std::move(path), std::move(history)}));
}

}  // namespace vantu::main_linux::history
