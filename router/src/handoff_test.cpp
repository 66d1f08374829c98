/*
 * Exercises the hand-off watcher, its marker verdicts, the warning limiter and the client store's
 * key checks without a real store. Fixture starts the prober on a two-thread io_context and gives
 * the watcher a hook that posts jobs to a separate thread pool. A test thread puts markers into
 * MemStore, starts waits whose outcomes come back as futures, and then checks the outcome, the
 * watcher's counters and the calls the store recorded. Timing bounds are one-sided, so that a slow
 * machine has slack.
 */
#include "router/src/handoff.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

#include <condition_variable>
#include <future>
#include <map>
#include <thread>

#include "common/src/log.hpp"
#include "router/src/client_setup.hpp"
#include "router/src/pool_probe.hpp"

namespace vantu_router::handoff {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// A store held in memory that counts its calls and can be made to fail or stall.
class MemStore final : public HandoffStore {
 public:
  vantu::Result<std::vector<bool>> exists_many(const std::vector<std::string>& keys) override {
    std::lock_guard l(mu_);
    // The size is recorded before the failure check, so a failing probe still counts in probes().
    probe_sizes.push_back(keys.size());
    if (fail_probes) return vantu::fail("store down");
    std::vector<bool> out;
    for (const auto& k : keys) out.push_back(values_.contains(k));
    return out;
  }
  // Keys under "down/" live on a server that does not answer.
  vantu::Result<Probe> probe(const std::vector<std::string>& keys) override {
    // exists_many takes mu_ itself and the mutex is not recursive, so this must not hold it across
    // the call.
    auto flags = exists_many(keys);
    if (!flags) return std::unexpected(flags.error());
    Probe p{std::move(*flags), {}};
    for (std::size_t i = 0; i < keys.size(); ++i) {
      if (!keys[i].starts_with("down/")) continue;
      // The vector stays empty while no key is under "down/", which stands for every key answered.
      // A repeated resize to the same size keeps the reasons already set, so {"up/a", "down/b"}
      // ends with an empty reason and a filled one.
      p.errors.resize(keys.size());
      p.errors[i] = "10.0.0.9:9900: connection refused";
      // Cleared even when the marker is in the map: a server that cannot be asked must not look
      // like one that found it.
      p.flags[i] = false;
    }
    return p;
  }
  vantu::Result<std::optional<std::string>> get(const std::string& key) override {
    std::unique_lock l(mu_);
    ++gets;
    // Waiting releases mu_, so probes and puts go on while readers are stalled here.
    cv_.wait(l, [&] { return !stall_gets; });
    auto it = values_.find(key);
    if (it == values_.end()) return std::optional<std::string>();
    return std::optional<std::string>(it->second);
  }
  vantu::Status del(const std::string& key) override {
    std::lock_guard l(mu_);
    values_.erase(key);
    return {};
  }
  void put(const std::string& k, const std::string& v) {
    std::lock_guard l(mu_);
    values_[k] = v;
  }
  bool has(const std::string& k) {
    std::lock_guard l(mu_);
    return values_.contains(k);
  }
  std::size_t calls() {
    std::lock_guard l(mu_);
    return probe_sizes.size() + gets;
  }
  std::vector<std::size_t> probes() {
    std::lock_guard l(mu_);
    return probe_sizes;
  }
  void stall(bool on) {
    {
      // The flag changes under mu_, so a reader that has just seen it set cannot miss the
      // notification before it sleeps. The notification wakes all stalled readers, not one.
      std::lock_guard l(mu_);
      stall_gets = on;
    }
    cv_.notify_all();
  }
  // Atomic because the test thread sets it without taking mu_.
  std::atomic<bool> fail_probes{false};

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, std::string> values_;
  std::vector<std::size_t> probe_sizes;
  std::size_t gets = 0;
  bool stall_gets = false;
};

struct Fixture {
  asio::io_context io;
  // Keeps io.run() from returning while no handler is queued.
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  // More threads than kReadPermits: with 32 reads stalled, 8 threads are still free for probes, so
  // the bound a test sees is the watcher's and not the pool's.
  asio::thread_pool blocking{40};
  std::vector<std::thread> threads;
  std::shared_ptr<MemStore> store = std::make_shared<MemStore>();
  std::shared_ptr<vantu::prometheus::IntCounter> probe_failures = std::make_shared<vantu::prometheus::IntCounter>();
  std::shared_ptr<HandoffWatcher> watcher;
  std::unique_ptr<pool::BackgroundTasks> tasks;
  // A cancellation signal is not thread-safe: a cancellable waiter runs here, and so does its
  // emit, so that the emit never lands between the waiter's registration and its wait.
  asio::strand<asio::io_context::executor_type> cancel_strand = asio::make_strand(io);

  explicit Fixture(std::chrono::milliseconds poll = 5ms) {
    RouterRuntime rt{io.get_executor(), [this](std::function<void()> job) { asio::post(blocking, std::move(job)); }};
    watcher = std::make_shared<HandoffWatcher>(rt, store, poll, probe_failures);
    tasks = std::make_unique<pool::BackgroundTasks>(io.get_executor());
    tasks->spawn([w = watcher]() { return probe_handoff_markers(w); });
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { io.run(); });
  }
  ~Fixture() {
    // Stalled reads are released first, since joining the pool waits for jobs that would otherwise
    // sleep forever. The io threads are joined before the pool, and stop() lets them return even
    // when waiters are still pending.
    store->stall(false);
    tasks.reset();
    work.reset();
    io.stop();
    for (auto& t : threads) t.join();
    blocking.join();
  }
  // `why` receives the waiter's probe error.
  std::future<HandoffOutcome> wait(std::string key, std::chrono::nanoseconds timeout,
                                   asio::cancellation_signal* cancel = nullptr, std::shared_ptr<std::string> why = nullptr) {
    auto p = std::make_shared<std::promise<HandoffOutcome>>();
    auto f = p->get_future();
    auto w = watcher;
    // The watcher takes the key by reference, so the coroutine's lambda shares ownership of it for
    // the whole wait.
    auto k = std::make_shared<const std::string>(std::move(key));
    auto body = [w, k, timeout, why]() -> asio::awaitable<HandoffOutcome> { co_return co_await w->wait(*k, timeout, why.get()); };
    auto done = [p](std::exception_ptr e, HandoffOutcome o) {
      // A wait that throws, as a cancelled one may, is reported as Timeout, so the future becomes
      // ready instead of rethrowing; the value alone does not tell the two apart.
      if (e) p->set_value(HandoffOutcome::Timeout);
      else p->set_value(o);
    };
    // The slot belongs to the caller's signal, which must stay alive until the future is ready.
    if (cancel) asio::co_spawn(cancel_strand, body, asio::bind_cancellation_slot(cancel->slot(), done));
    else asio::co_spawn(io, body, done);
    return f;
  }
};

// Polls `cond` about every millisecond. The last check after the limit catches a condition that
// came true during the final sleep.
template <class F>
bool eventually(F cond, std::chrono::milliseconds limit = 5s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return cond();
}

TEST(HandoffMarker, Verdicts) {
  EXPECT_EQ(classify_marker(R"({"ok": true})"), 0);
  EXPECT_EQ(classify_marker(R"({"ok":true,"blocks":3})"), 0);
  // Each value misses in its own way: a false "ok", a string instead of a boolean, an array, text
  // that is not JSON, no "ok" at all, and a bare true outside an object.
  for (const char* v : {R"({"ok": false})", R"({"ok": "yes"})", "[]", "abc", "{}", "true"}) EXPECT_EQ(classify_marker(v), 1) << v;
}

TEST(HandoffWatcher, MarkerEndsTheWaitAndIsConsumed) {
  Fixture f;
  const auto start = std::chrono::steady_clock::now();
  auto w = f.wait("k1", 5s);
  // About four poll intervals, so that the key can be probed without a marker before one appears.
  std::this_thread::sleep_for(20ms);
  f.store->put("k1", R"({"ok":true})");
  ASSERT_EQ(w.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(w.get(), HandoffOutcome::Ok);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_TRUE(eventually([&] { return !f.store->has("k1"); }));
  EXPECT_EQ(f.watcher->pending(), 0u);

  for (const char* v : {R"({"ok": false})", "abc"}) {
    // Here the marker is stored before the waiter registers, the reverse of the order above.
    f.store->put("k2", v);
    auto p = f.wait("k2", 5s);
    ASSERT_EQ(p.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(p.get(), HandoffOutcome::Partial);
  }
}

TEST(HandoffWatcher, TimeoutReplacementAndCancellation) {
  Fixture f;
  auto t = f.wait("gone", 100ms);
  ASSERT_EQ(t.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(t.get(), HandoffOutcome::Timeout);
  EXPECT_EQ(f.watcher->pending(), 0u);

  // A second waiter on the key wakes the first at once; the first one's removal leaves it alone.
  auto first = f.wait("dup", 10s);
  // With two io threads the registrations could run in either order; waiting for the first makes
  // sure that it is the one replaced.
  ASSERT_TRUE(eventually([&] { return f.watcher->pending() == 1; }));
  auto second = f.wait("dup", 10s);
  // Far below the waiter's own 10s, so being ready shows the replacement and not an expiry.
  ASSERT_EQ(first.wait_for(2s), std::future_status::ready);
  EXPECT_EQ(first.get(), HandoffOutcome::Timeout);
  EXPECT_EQ(f.watcher->pending(), 1u);
  f.store->put("dup", R"({"ok":true})");
  ASSERT_EQ(second.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(second.get(), HandoffOutcome::Ok);

  // A waiter dropped mid-wait leaves no entry.
  asio::cancellation_signal cancel;
  auto c = f.wait("cancelled", 10s, &cancel);
  ASSERT_TRUE(eventually([&] { return f.watcher->pending() == 1; }));
  asio::post(f.cancel_strand, [&] { cancel.emit(asio::cancellation_type::terminal); });
  ASSERT_EQ(c.wait_for(2s), std::future_status::ready);
  EXPECT_EQ(f.watcher->pending(), 0u);
}

TEST(HandoffWatcher, IdleProberMakesNoCallsAndProbesInChunks) {
  Fixture f(50ms);
  // Two poll intervals without a waiter; neither a probe nor a read may have been made.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(f.store->calls(), 0u);

  std::vector<std::future<HandoffOutcome>> waits;
  for (int i = 0; i < 600; ++i) waits.push_back(f.wait("key" + std::to_string(i), 2s));
  ASSERT_TRUE(eventually([&] { return f.watcher->pending() == 600; }));
  // Once all are registered a pass covers them in three probes.
  ASSERT_TRUE(eventually([&] {
    auto p = f.store->probes();
    // Passes made during registration can have other sizes, so any three neighbouring probes may
    // match: 256 + 256 + 88 = 600. Writing `i + 2 < size` avoids the unsigned wrap that `size - 2`
    // would give on a short list.
    for (std::size_t i = 0; i + 2 < p.size(); ++i)
      if (p[i] == 256 && p[i + 1] == 256 && p[i + 2] == 88) return true;
    return false;
  }));
  for (auto& w : waits) w.wait_for(5s);
}

TEST(HandoffWatcher, ReadersAreBoundedAndFailuresRetried) {
  Fixture f;
  f.store->stall(true);
  std::vector<std::future<HandoffOutcome>> waits;
  // With 40 markers and 32 permits, 8 keys have to wait for a reader to finish.
  for (int i = 0; i < 40; ++i) {
    f.store->put("m" + std::to_string(i), R"({"ok":true})");
    waits.push_back(f.wait("m" + std::to_string(i), 10s));
  }
  ASSERT_TRUE(eventually([&] { return f.watcher->reading() == kReadPermits; }));
  // Some six poll intervals in which a reader beyond the bound would show up.
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(f.watcher->reading(), kReadPermits);
  EXPECT_EQ(f.watcher->permits_free(), 0u);
  f.store->stall(false);
  for (auto& w : waits) {
    ASSERT_EQ(w.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(w.get(), HandoffOutcome::Ok);
  }
  EXPECT_TRUE(eventually([&] { return f.watcher->permits_free() == kReadPermits; }));
}

// A store that fails every probe pass: the warning goes out once however many passes fail, the
// failures are counted, and the waiter learns the store's error. A key whose one server is down
// carries that server's error; the others are answered as usual.
TEST(HandoffWatcher, AFailingStoreWarnsOnceAndTellsTheWaiter) {
  Fixture f;
  auto capture = std::make_shared<vantu::log::CaptureSink>();
  vantu::log::replace_for_test(capture);
  f.store->fail_probes = true;
  auto why = std::make_shared<std::string>();
  auto down = f.wait("x", 300ms, nullptr, why);
  ASSERT_EQ(down.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(down.get(), HandoffOutcome::Timeout);
  EXPECT_EQ(*why, "store down");
  // One pending key fits in one chunk, so each recorded probe is one pass.
  const std::size_t passes = f.store->probes().size();
  EXPECT_GE(passes, 5u);
  // The store records a probe before the watcher can count its failure, so the counter may be one
  // behind.
  EXPECT_GE(f.probe_failures->get() + 1, passes);
  EXPECT_EQ(capture->count("hand-off marker probe failed"), 1u);

  f.store->fail_probes = false;
  f.store->put("up/a", R"({"ok":true})");
  f.store->put("down/b", R"({"ok":true})");
  // The preset "stale" shows that a wait whose last probe succeeded clears the text.
  auto why_up = std::make_shared<std::string>("stale"), why_down = std::make_shared<std::string>();
  auto up = f.wait("up/a", 5s, nullptr, why_up);
  // Its marker is in the store, yet the probe reports the key as absent, so the wait runs out.
  auto cut = f.wait("down/b", 300ms, nullptr, why_down);
  ASSERT_EQ(up.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(up.get(), HandoffOutcome::Ok);
  EXPECT_EQ(*why_up, "");
  ASSERT_EQ(cut.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(cut.get(), HandoffOutcome::Timeout);
  EXPECT_EQ(*why_down, "10.0.0.9:9900: connection refused");
  vantu::log::replace_for_test(nullptr);
}

TEST(WarnLimiter, OneLineAnIntervalPerKeyWithTheCountHeldBack) {
  WarnLimiter limiter(10s);
  // Times are passed in, so the intervals need no real waiting.
  const auto t0 = WarnLimiter::Clock::time_point{} + 1h;
  EXPECT_EQ(limiter.admit("a", t0), std::optional<std::uint64_t>(0));
  EXPECT_EQ(limiter.admit("b", t0), std::optional<std::uint64_t>(0));  // keys are apart
  for (int i = 1; i <= 3; ++i) EXPECT_EQ(limiter.admit("a", t0 + i * 1s), std::nullopt);
  // The interval's end is inclusive, and the result is the number held back: the calls at 1s, 2s
  // and 3s.
  EXPECT_EQ(limiter.admit("a", t0 + 10s), std::optional<std::uint64_t>(3));
  EXPECT_EQ(limiter.admit("a", t0 + 19s), std::nullopt);
  // The interval now runs from the line admitted at 10s, and the count began anew: only the call
  // at 19s was held back.
  EXPECT_EQ(limiter.admit("a", t0 + 20s), std::optional<std::uint64_t>(1));
}

TEST(ClientHandoffStore, KeyChecksAndBatches) {
  ClientHandoffStore store(nullptr);  // refused or empty calls never reach the engine
  auto empty = store.exists_many({});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  // One key a single byte over the limit refuses the whole call, although "short" is valid.
  auto long_key = store.exists_many({"short", std::string(513, 'k')});
  ASSERT_FALSE(long_key);
  EXPECT_EQ(long_key.error().message(), "key too long: 513 bytes (max 512)");
  EXPECT_FALSE(store.get(std::string(513, 'k')));
  EXPECT_FALSE(store.del(std::string(513, 'k')));

  std::vector<std::string> keys(600, std::string(51, 'a'));
  std::vector<std::size_t> all(600);
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = i;
  // The second argument holds indexes into `keys`; 481 + 119 = 600, so the split loses none.
  auto batches = exists_batches(keys, all);
  ASSERT_EQ(batches.size(), 2u);
  EXPECT_EQ(batches[0].size(), 481u);
  EXPECT_EQ(batches[1].size(), 119u);
  // A key over the budget still forms a batch of its own.
  auto big = exists_batches({std::string(30000, 'b'), "c"}, {0, 1});
  EXPECT_EQ(big.size(), 2u);
}

}  // namespace
}  // namespace vantu_router::handoff
