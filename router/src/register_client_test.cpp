/*
 * Runs the registration client with resolvers under the test's control, on an io_context in its
 * own thread and with blocking jobs in a thread pool. One test stops the client while a look-up
 * hangs and then reads the log; the other follows a scoped IPv6 address from the resolver to a
 * real server on the loopback. Results reach the test thread through promises. Coroutines and jobs
 * use locals of the test, so the threads are joined before those go away.
 */
#include "router/src/register_client.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "common/src/log.hpp"
#include "router/src/discovery.hpp"
#include "router/src/http_test_util.hpp"

namespace vantu_router {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Addresses = vantu::Result<std::vector<vantu::yaml::SocketAddress>>;

// A name service that never answers: each look-up holds a blocking thread until released.
class HangingResolver final : public Resolver {
 public:
  explicit HangingResolver(RouterRuntime rt) : rt_(std::move(rt)) {}
  asio::awaitable<Addresses> resolve(std::string) override {
    // Does not wait: with no receiver yet, the signal stays in the channel's buffer.
    started_.try_send(boost::system::error_code{});
    // Holds a plain `this`, so the resolver must outlive the blocked thread; the test releases it
    // and joins the pool first.
    auto job = [this]() -> Addresses {
      std::unique_lock l(mu_);
      // The predicate covers wake-ups without cause and a release() that came before the wait.
      cv_.wait(l, [&] { return released_; });
      return vantu::fail("released");
    };
    auto r = co_await spawn_blocking(rt_, job);
    if (!r) co_return vantu::fail(r.error().message);
    co_return std::move(*r);
  }
  void release() {
    {
      std::lock_guard l(mu_);
      released_ = true;
    }
    cv_.notify_all();
  }
  // Completes once a look-up has begun.
  asio::awaitable<void> started() {
    boost::system::error_code ec;
    // The error goes into `ec`, so a cancelled wait does not throw.
    co_await started_.async_receive(asio::redirect_error(asio::use_awaitable, ec));
  }

 private:
  RouterRuntime rt_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  // Room for eight signals, so a look-up that begins before started() is called is not missed.
  asio::experimental::concurrent_channel<void(boost::system::error_code)> started_{rt_.executor, 8};
};

// A shutdown while the router's name does not resolve ends within the shutdown bound, logs on
// the discovery target with the server's URL in normal form, and takes the cut look-up for no
// failure of the name.
TEST(RegisterClient, ShutdownEndsWithinItsBoundWhileALookupHangs) {
  asio::io_context io;
  // The heartbeat's look-up and later the deregistration's both hang, each holding a thread until
  // release().
  asio::thread_pool blocking(4);
  RouterRuntime rt{io.get_executor(), [&](std::function<void()> job) { asio::post(blocking, std::move(job)); }};
  auto resolver = std::make_shared<HangingResolver>(rt);
  auto capture = std::make_shared<vantu::log::CaptureSink>();
  vantu::log::replace_for_test(capture);

  RegisterArgs args;
  args.routers = {"http://router.example:8080"};
  // The trailing slash is there to be removed; the log must show the URL without it.
  args.url = "http://127.0.0.1:8000/";
  args.token = "t";
  // Stops once the heartbeat's look-up hangs.
  auto stop = [resolver]() -> asio::awaitable<void> { co_await resolver->started(); };
  std::promise<bool> done;
  // No look-up ever succeeds, so there are no known targets. The deregistration then hangs in its
  // own look-up until the 200 ms are over.
  asio::co_spawn(io, register_until(args, resolver, stop, rt, 200ms),
                 [&](std::exception_ptr e, vantu::Status st) { done.set_value(!e && st.has_value()); });
  std::thread loop([&] { io.run(); });
  auto f = done.get_future();
  // Ten seconds is far more than the bound of 200 ms; this tells a hang from an end and does not
  // measure the bound.
  const bool ended = f.wait_for(10s) == std::future_status::ready;
  // Needed whether or not the client ended, since joining the pool would otherwise wait forever
  // for the blocked threads.
  resolver->release();
  loop.join();
  blocking.join();
  vantu::log::replace_for_test(nullptr);
  ASSERT_TRUE(ended) << "the shutdown waited for the look-up";
  EXPECT_TRUE(f.get());

  bool announced = false, timed_out = false;
  for (const auto& r : capture->records()) {
    EXPECT_EQ(r.target, "vantu_router::discovery") << r.message;
    // A cut look-up must not be logged as a name that failed to resolve.
    EXPECT_EQ(r.message.find("cannot resolve"), std::string::npos) << r.message;
    if (r.message == "registering with vantu routers") {
      announced = true;
      for (const auto& [k, v] : r.fields) {
        if (k == "url") {
          EXPECT_EQ(v, "http://127.0.0.1:8000");
        }
      }
    }
    timed_out = timed_out || r.message == "deregistration timed out; the routers expire the server";
  }
  EXPECT_TRUE(announced);
  EXPECT_TRUE(timed_out);
}

// A resolver that answers every name with one fixed address.
class FixedResolver final : public Resolver {
 public:
  explicit FixedResolver(vantu::yaml::SocketAddress a) : a_(a) {}
  asio::awaitable<Addresses> resolve(std::string) override { co_return std::vector<vantu::yaml::SocketAddress>{a_}; }

 private:
  vantu::yaml::SocketAddress a_;
};

// A link-local answer keeps its interface: the system resolver's address and the discovered URL
// carry the scope, and a router behind such an address is told (here the IPv6 loopback named
// with the loopback interface, so that it is reachable on any host with IPv6).
TEST(RegisterClient, ScopedAnswersKeepTheirScope) {
  asio::io_context io;
  asio::thread_pool blocking(2);
  RouterRuntime rt{io.get_executor(), [&](std::function<void()> job) { asio::post(blocking, std::move(job)); }};
  // Keeps io.run() from returning while there is no work, such as between the look-up and the
  // start of the client.
  auto work = asio::make_work_guard(io);
  std::thread loop([&] { io.run(); });
  std::promise<Addresses> answer;
  auto resolver = system_resolver(rt);
  asio::co_spawn(io, resolver->resolve("[fe80::1%1]:8000"),
                 [&](std::exception_ptr, Addresses a) { answer.set_value(std::move(a)); });
  // Blocks the test thread only; the loop thread runs the coroutine that fills the promise.
  auto got = answer.get_future().get();
  ASSERT_TRUE(got) << got.error().render();
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].scope_id(), 1u);
  EXPECT_EQ(discovered_url((*got)[0]), "http://[fe80::1%1]:8000");

  std::unique_ptr<http::testing::TestServer> router;
  std::promise<std::string> registered;
  // Only the first POST may fill the promise, because a second set_value would throw.
  std::atomic<bool> once{false};
  try {
    router = std::make_unique<http::testing::TestServer>(
        [&](asio::any_io_executor) {
          auto r = std::make_shared<http::Routes>();
          r->add("POST", "/v1/servers", [&](http::Request req) -> asio::awaitable<http::Response> {
            if (!once.exchange(true)) registered.set_value(req.body);
            co_return http::Response::empty(204);
          });
          r->add("DELETE", "/v1/servers", [](http::Request) -> asio::awaitable<http::Response> { co_return http::Response::empty(204); });
          return r;
        },
        http::ServerLimits{}, "::1");
  } catch (const std::exception& e) {
    // The skip returns from the test, and a thread must be joined before it is destroyed. Dropping
    // the guard lets the loop run out.
    work.reset();
    loop.join();
    GTEST_SKIP() << "no IPv6 loopback here: " << e.what();
  }
  auto scoped = vantu::yaml::SocketAddress::parse("[::1]:" + std::to_string(router->port()))->with_scope_id(1);
  RegisterArgs args;
  // This name is never looked up for real: FixedResolver answers with the scoped loopback address
  // and the server's port.
  args.routers = {"http://router.example:" + std::to_string(router->port())};
  args.url = "http://127.0.0.1:8000";
  args.token = "t";
  // Shared, because both the stop coroutine and the test thread wait for the same value.
  auto told = registered.get_future().share();
  auto stop = [told]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    // Polls every 10 ms instead of blocking, since a blocking wait on the loop's only thread would
    // stop the client that has to send the POST.
    while (told.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      asio::steady_timer t(ex, 10ms);
      co_await t.async_wait(asio::use_awaitable);
    }
  };
  std::promise<void> done;
  asio::co_spawn(io, register_until(args, std::make_shared<FixedResolver>(scoped), stop, rt, 2s),
                 [&](std::exception_ptr, vantu::Status) { done.set_value(); });
  ASSERT_EQ(told.wait_for(10s), std::future_status::ready) << "the router on the scoped address was not told";
  EXPECT_EQ(told.get(), R"({"url":"http://127.0.0.1:8000"})");
  // The client still sends its DELETE after the stop, so the server has to stay up until it is
  // done.
  EXPECT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
  // The server goes first, while the loop still runs; then the guard is dropped so that the loop
  // can end and be joined.
  router.reset();
  work.reset();
  loop.join();
  blocking.join();
}

}  // namespace
}  // namespace vantu_router
