#include "router/src/register_client.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "common/src/log.hpp"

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
    started_.try_send(boost::system::error_code{});
    auto job = [this]() -> Addresses {
      std::unique_lock l(mu_);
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
    co_await started_.async_receive(asio::redirect_error(asio::use_awaitable, ec));
  }

 private:
  RouterRuntime rt_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  asio::experimental::concurrent_channel<void(boost::system::error_code)> started_{rt_.executor, 8};
};

// A shutdown while the router's name does not resolve ends within the shutdown bound, logs on
// the discovery target with the server's URL in normal form, and takes the cut look-up for no
// failure of the name.
TEST(RegisterClient, ShutdownEndsWithinItsBoundWhileALookupHangs) {
  asio::io_context io;
  asio::thread_pool blocking(4);
  RouterRuntime rt{io.get_executor(), [&](std::function<void()> job) { asio::post(blocking, std::move(job)); }};
  auto resolver = std::make_shared<HangingResolver>(rt);
  auto capture = std::make_shared<vantu::log::CaptureSink>();
  vantu::log::replace_for_test(capture);

  RegisterArgs args;
  args.routers = {"http://router.example:8080"};
  args.url = "http://127.0.0.1:8000/";
  args.token = "t";
  // Stops once the heartbeat's look-up hangs.
  auto stop = [resolver]() -> asio::awaitable<void> { co_await resolver->started(); };
  std::promise<bool> done;
  asio::co_spawn(io, register_until(args, resolver, stop, rt, 200ms),
                 [&](std::exception_ptr e, vantu::Status st) { done.set_value(!e && st.has_value()); });
  std::thread loop([&] { io.run(); });
  auto f = done.get_future();
  const bool ended = f.wait_for(10s) == std::future_status::ready;
  resolver->release();
  loop.join();
  blocking.join();
  vantu::log::replace_for_test(nullptr);
  ASSERT_TRUE(ended) << "the shutdown waited for the look-up";
  EXPECT_TRUE(f.get());

  bool announced = false, timed_out = false;
  for (const auto& r : capture->records()) {
    EXPECT_EQ(r.target, "vantu_router::discovery") << r.message;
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

}  // namespace
}  // namespace vantu_router
