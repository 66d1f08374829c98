// The staging pool, and the engine's RDMA batches against an in-process peer on its own provider
// device: outcomes of the per-server batch transfer, short transfers, the retry on the
// runner-up, and how batch put settles staged and deferred entries.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <barrier>
#include <random>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "client/src/engine/engine.hpp"
#include "client/src/engine/staging.hpp"
#include "client/src/rdma/rdma.hpp"
#include "client/src/rdma/test_peer.hpp"
#include "common/src/log.hpp"
#include "tests/fakes/verbs/fake_rdma.hpp"

// LeakSanitizer's exit scan trips over a stale dynamic-TLS entry of the dlopen'ed provider when a
// single case runs alone; thread-local storage is left out of its roots (stricter, not laxer).
extern "C" const char* __lsan_default_options() { return "use_tls=0"; }
// Without thread-local roots, glibc's per-thread dlerror buffer (reached only from TLS) reads as
// a leak.
extern "C" const char* __lsan_default_suppressions() { return "leak:_dlerror_run\nleak:_dl_exception_create\n"; }

namespace vantu_client::engine {
namespace {

namespace fv = vantu_fake_verbs;
using staging::StagingPool;
using vantu_proto::AuthKey;
using vantu_proto::Bytes;

// ---- the staging pool --------------------------------------------------------------------------------

TEST(StagingPool, SizesAndRefusals) {
  // An empty `error` marks a row whose pool must come up. In the other rows only the message is
  // compared and `slots` is never read.
  struct Row {
    std::uint64_t size_mb, slot_mb;
    std::uint64_t slots;
    std::string error;
  };
  // A pool holds as many whole slots as fit: 100 / 16 gives 6, and the 4 MiB left over still count
  // in total_len(). Less than one slot (8 / 16) is refused. 1 << 44 MiB is 2^64 bytes, one more
  // than 64 bits can hold, so both sizes must be checked before they become bytes.
  const std::vector<Row> rows = {
      {256, 16, 16, ""},
      {100, 16, 6, ""},
      {16, 16, 1, ""},
      {8, 16, 0, "staging sizes invalid: total=8388608 slot=16777216"},
      {1ull << 44, 1, 0, "staging total_size overflow: 17592186044416 MB"},
      {1, 1ull << 44, 0, "staging slot_size overflow: 17592186044416 MB"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(fmt::format("{} MiB / {} MiB", r.size_mb, r.slot_mb));
    auto p = StagingPool::create(r.size_mb, r.slot_mb);
    if (!r.error.empty()) {
      ASSERT_FALSE(p);
      EXPECT_EQ(p.error().message(), r.error);
      continue;
    }
    ASSERT_TRUE(p) << p.error().render();
    EXPECT_EQ((*p)->num_slots(), r.slots);
    EXPECT_EQ((*p)->slot_len(), r.slot_mb << 20);
    EXPECT_EQ((*p)->total_len(), r.size_mb << 20);
    // Slots lie back to back, so neighbouring addresses differ by exactly one slot length.
    EXPECT_EQ((*p)->slot_addr(1) - (*p)->slot_addr(0), r.slot_mb << 20);
  }
}

TEST(StagingPool, AcquireReleaseAndTheDeadline) {
  auto p = StagingPool::create(16, 1);
  ASSERT_TRUE(p);
  StagingPool& pool = **p;
  // More than the pool has: all of them at once, in order.
  auto all = pool.acquire(64);
  // A request for more than the pool has comes back with fewer slots than asked for, so a caller
  // must go by the size of the result.
  ASSERT_EQ(all.size(), 16u);
  for (std::uint64_t i = 0; i < 16; ++i) EXPECT_EQ(all[i], i);
  // Nothing free: the deadline ends the wait with nothing.
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(pool.acquire(1, std::chrono::milliseconds(30)).empty());
  // Only the lower bound is checked; an upper one would make the test depend on how busy the
  // machine is.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(30));
  pool.release(99);  // not a slot: ignored
  // Had the bad index reached the free list, this call would hand out slot 99.
  EXPECT_TRUE(pool.acquire(1, std::chrono::milliseconds(1)).empty());
  // A slot given back wakes a waiting taker long before its deadline.
  std::vector<std::uint64_t> got;
  // The taker wants two slots and they come back one at a time. The result expected below holds
  // both, so a taker that wakes after slot 5 must not leave with that one alone.
  std::thread waiter([&] { got = pool.acquire(2, std::chrono::seconds(20)); });
  pool.release(5);
  pool.release(9);
  // `got` is written by the waiter without a lock; only the join makes it readable here.
  waiter.join();
  EXPECT_EQ(got, (std::vector<std::uint64_t>{5, 9}));
  // Fourteen slots go back through `all` and the two handed to the waiter through `got`. Taking 16
  // again then shows that no slot was lost on the way.
  for (auto s : all)
    if (s != 5 && s != 9) pool.release(s);
  for (auto s : got) pool.release(s);
  EXPECT_EQ(pool.acquire(16, std::chrono::milliseconds(1)).size(), 16u);
}

TEST(StagingPool, ConcurrentTakersNeverShareASlot) {
  // Six threads asking for up to three slots each can want 18, while the pool has 8, so takers
  // really do have to wait for each other.
  auto p = StagingPool::create(8, 1);
  ASSERT_TRUE(p);
  StagingPool& pool = **p;
  std::mutex mu;
  std::set<std::uint64_t> held;
  std::atomic<int> clashes{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < 6; ++t)
    ts.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        // The request size runs through 1, 2, 3, shifted by the thread number: thread 0 starts
        // with 1, thread 1 with 2. This mixes small and large requests in the queue.
        auto s = pool.acquire(1 + (i + t) % 3, std::chrono::seconds(10));
        {
          std::lock_guard lock(mu);
          // `held` is the test's own record of slots in use. An insert that finds the slot already
          // there means two threads were given it at once.
          for (auto x : s)
            if (!held.insert(x).second) ++clashes;
        }
        {
          // The record must be cleared before the slot is released. The other way round, another
          // thread could acquire the slot and find it still listed, which would count as a clash
          // that never happened.
          std::lock_guard lock(mu);
          for (auto x : s) held.erase(x);
        }
        for (auto x : s) pool.release(x);
      }
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(clashes.load(), 0);
  EXPECT_EQ(pool.acquire(8, std::chrono::milliseconds(1)).size(), 8u);
}

// ---- the engine against an in-process peer ----------------------------------------------------------

bool provider_loaded() {
  // The dynamic loader reads this variable when the process starts, so setting it from inside a
  // test would come too late. The tests can only look for the directory and skip.
  const char* ld = std::getenv("LD_LIBRARY_PATH");
  return ld && std::string(ld).find(fv::FakeRdma::library_dir()) != std::string::npos;
}
// This has to be a macro: GTEST_SKIP returns from the function it stands in, and that must be the
// test body itself.
#define REQUIRE_PROVIDER() \
  if (!provider_loaded()) GTEST_SKIP() << "run with LD_LIBRARY_PATH=" << fv::FakeRdma::library_dir()

// `n` must differ per device, since the address, interface name and PCI bus all derive from it: n
// = 2 gives host number 3, interface fakebt2 and bus a2.
fv::DeviceSpec roce(const std::string& name, int n) {
  return fv::roce_device(name, fmt::format("10.11.0.{}", n + 1), fmt::format("fakebt{}", n),
                         fmt::format("0000:{:02x}:00.0", 0xa0 + n));
}

// The engine uses c0; peer i of a Rig opens s<i>, so a Rig can have two peers at most. A test
// calls this before it builds its Rig, so that the fake devices and their environment are in place
// first.
fv::FakeRdma& fake() {
  static fv::FakeRdma f("client-rdma-batch", {roce("c0", 0), roce("s0", 1), roce("s1", 2)});
  // The static initializer makes the export run once per process, however many tests call this.
  static const bool exported = (f.export_env(), true);
  (void)exported;
  return f;
}

std::shared_ptr<const AuthKey> test_key() {
  std::array<std::uint8_t, 32> k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(0x41 + i);
  return std::make_shared<const AuthKey>(AuthKey::from_bytes(k));
}
// The same bytes as test_key(), in the hex form the configuration takes. The peers use one and the
// engine the other, so both must change together.
std::string test_key_hex() {
  std::string s;
  for (int i = 0; i < 32; ++i) s += fmt::format("{:02x}", 0x41 + i);
  return s;
}

// Swaps the process-wide log sink for as long as the object lives. Captures must not be nested,
// because the inner destructor would also end the outer one's capture.
struct Capture {
  Capture() : sink(std::make_shared<vantu::log::CaptureSink>()) { vantu::log::replace_for_test(sink); }
  ~Capture() { vantu::log::replace_for_test(nullptr); }
  std::vector<vantu::log::CaptureSink::Record> find(std::string_view msg) const {
    std::vector<vantu::log::CaptureSink::Record> out;
    for (auto& r : sink->records())
      if (r.message == msg) out.push_back(r);
    return out;
  }
  // A missing field yields a visible marker, so the comparison fails with readable text.
  static std::string field(const vantu::log::CaptureSink::Record& r, const std::string& name) {
    for (auto& [k, v] : r.fields)
      if (k == name) return v;
    return "<none>";
  }
  std::shared_ptr<vantu::log::CaptureSink> sink;
};

// The same length and seed give the same bytes again, so a test can rebuild an expected value
// instead of keeping a copy.
Bytes pattern(std::size_t n, std::uint32_t seed) {
  Bytes b(n);
  std::mt19937 g(seed);
  for (auto& x : b) x = static_cast<std::uint8_t>(g());
  return b;
}
// Borrows the characters; the string must outlive every entry built from the view.
ByteView view(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }
std::uint64_t addr_of(const void* p) { return reinterpret_cast<std::uintptr_t>(p); }

// Starts the peers first, because the engine needs their addresses and asks for their identities
// while it is being created. A constructor cannot use ASSERT, so a failure leaves `e` null and
// each test checks that itself.
struct Rig {
  explicit Rig(std::size_t peers, TransportMode mode = TransportMode::Rdma, std::uint64_t size_mb = 256,
               std::uint64_t slot_mb = 16) {
    for (std::size_t i = 0; i < peers; ++i) {
      list.push_back(std::make_unique<rdma::testing::RdmaPeer>("s" + std::to_string(i), test_key(), true, 64ull << 20));
      EXPECT_TRUE(list.back()->ok());
    }
    PluginConfig c;
    c.servers.clear();
    for (auto& p : list) c.servers.push_back(p->address());
    // One place per server, in the same order; no server gets a bind address of its own.
    c.bind_addresses.assign(c.servers.size(), std::nullopt);
    c.rdma_devices = {"c0"};
    c.transport = mode;
    c.auth_key = test_key_hex();
    c.num_connections = 2;
    c.staging_size_mb = size_mb;
    c.staging_slot_mb = slot_mb;
    auto made = Engine::create(std::move(c), EngineOptions{.identity_wait = std::chrono::seconds(2)});
    EXPECT_TRUE(made) << made.error().render();
    if (made) e = *made;
  }
  rdma::testing::RdmaPeer& peer(std::size_t i = 0) { return *list[i]; }
  std::string addr(std::size_t i = 0) const { return list[i]->address(); }
  // Declared before `e`, so that the engine is destroyed while its peers still exist.
  std::vector<std::unique_ptr<rdma::testing::RdmaPeer>> list;
  std::shared_ptr<Engine> e;
};

TEST(EngineRdmaBatch, BatchXferOutcomes) {
  REQUIRE_PROVIDER();
  fake();
  Rig rig(1);
  ASSERT_TRUE(rig.e);
  Engine& e = *rig.e;
  const std::string s = rig.addr();
  // Four pages, one per entry: entry i uses the bytes from i * 4096 on, so a transfer built below
  // can have four keys at most.
  Bytes mem(4 * 4096, 0);
  e.track_register(addr_of(mem.data()), mem.size());
  rig.peer().put_value("a", pattern(4096, 1));
  rig.peer().put_value("b", pattern(4096, 2));
  rig.peer().put_value("c", pattern(4096, 3));
  auto entries = [&](std::vector<std::string> const& keys) {
    std::vector<BatchXferEntry> v;
    for (std::size_t i = 0; i < keys.size(); ++i) v.push_back({view(keys[i]), addr_of(mem.data() + i * 4096), 0, 4096});
    return v;
  };
  const std::vector<std::string> abc = {"a", "b", "c"};
  {
    // Two results for three entries: the third keeps the road's default.
    Capture logs;
    // The test never clears the peer's fault switches. Later blocks count on each one affecting a
    // single message, as the four full outcomes in the next block show.
    rig.peer().tcp_batch_drop_results = 1;
    auto o = e.batch_xfer_for_server(s, entries(abc), false);
    ASSERT_EQ(o.size(), 3u);
    EXPECT_EQ(o[0].text(), "ok");
    EXPECT_EQ(o[1].text(), "ok");
    EXPECT_EQ(o[2].text(), fmt::format("transport: {}: reply carried 2 results for 3 entries", s));
    EXPECT_TRUE(std::equal(mem.begin(), mem.begin() + 4096, pattern(4096, 1).begin()));
    EXPECT_TRUE(logs.find("batch_xfer: entry failed").empty());
    EXPECT_EQ(rig.peer().tcp_attaches.load(), 1);
  }
  {
    // A miss and a failure without a cause, each with its warning.
    Capture logs;
    // No value is stored under the last three keys. The peer picks its answer by the key's name:
    // silent-1 fails without a cause, reject-1 with one.
    const std::vector<std::string> keys = {"a", "never-stored", "silent-1", "reject-1"};
    auto o = e.batch_xfer_for_server(s, entries(keys), false);
    ASSERT_EQ(o.size(), 4u);
    EXPECT_EQ(o[0], BatchOutcome::ok());
    EXPECT_EQ(o[1], BatchOutcome::miss());
    EXPECT_EQ(o[2].text(), "server: server reported failure without a cause");
    EXPECT_EQ(o[3].text(), "server: rejected by the peer");
    auto w = logs.find("batch_xfer: entry failed");
    // One warning per entry that did not succeed, in entry order, so the first belongs to index 1.
    ASSERT_EQ(w.size(), 3u);
    EXPECT_EQ(Capture::field(w[0], "index"), "1");
    EXPECT_EQ(Capture::field(w[0], "outcome"), "miss");
    EXPECT_EQ(Capture::field(w[0], "is_write"), "false");
    EXPECT_EQ(rig.peer().tcp_attaches.load(), 1) << "the session is cached";
  }
  {
    // A short read is no success.
    rig.peer().tcp_batch_short = 1;
    // The key list is a temporary, but its strings live until the end of this statement, which is
    // as long as the views into them are needed.
    auto o = e.batch_xfer_for_server(s, entries({"a"}), false);
    EXPECT_EQ(o[0].text(), "server: short transfer: 4095 of 4096 bytes");
  }
  {
    // The third entry cannot be registered: nothing is sent, every entry carries the reason.
    Capture logs;
    auto v = entries(abc);
    // The start is 2^64 - 11, so a length of 100 runs past the end of the address space and the
    // range cannot be registered.
    v[2].local_addr = ~std::uint64_t{0} - 10;
    v[2].length = 100;
    const int sent = rig.peer().tcp_batch_messages.load();
    auto o = e.batch_xfer_for_server(s, v, true);
    EXPECT_EQ(rig.peer().tcp_batch_messages.load(), sent);
    // The first two entries could have been registered, yet they fail too: registration is all or
    // nothing for one batch.
    for (auto& x : o)
      EXPECT_THAT(x.text(), ::testing::StartsWith(fmt::format("transport: {}: MR registration failed for 0xfffffffffffffff5+100: ", s)));
    EXPECT_EQ(logs.find("batch_xfer: per-entry MR registration failed").size(), 1u);
  }
  {
    // A failed request fails every entry.
    Capture logs;
    rig.peer().tcp_batch_fail = 1;
    auto o = e.batch_xfer_for_server(s, entries(abc), true);
    for (auto& x : o) EXPECT_THAT(x.text(), ::testing::StartsWith(fmt::format("transport: {}: TcpBatchWrite: ", s)));
    EXPECT_EQ(logs.find("TcpBatchWrite failed").size(), 1u);
  }
  // Withdraws the range while `mem` is still alive; `mem` is destroyed before the rig, and the
  // engine would otherwise keep a registration for freed memory.
  e.deregister_memory(addr_of(mem.data()), mem.size());
}

TEST(EngineRdmaBatch, BatchGetShortTransfersAndTheRunnerUp) {
  REQUIRE_PROVIDER();
  fake();
  // Each mode gets its own peers and engine, so no session or stored value carries over from one
  // to the other.
  for (auto mode : {TransportMode::Rdma, TransportMode::RdmaRc}) {
    SCOPED_TRACE(mode == TransportMode::Rdma ? "dc" : "rc");
    Rig rig(2, mode);
    ASSERT_TRUE(rig.e);
    Engine& e = *rig.e;
    // A key whose best server does not hold it is found on the runner-up.
    std::string away;
    std::size_t runner = 0;
    for (int i = 0; away.empty(); ++i) {
      const std::string k = fmt::format("away-{}", i);
      auto t = e.top_two_servers(view(k));
      ASSERT_TRUE(t && t->runner_up);
      away = k;
      // Finds which peer is the runner-up for this key. The value is stored only there, so a hit
      // proves that the read went on after the best server missed.
      runner = t->runner_up->address == rig.addr(0) ? 0 : 1;
    }
    const Bytes v = pattern(8192, 4);
    rig.peer(runner).put_value(away, v);
    const std::string near = "near";
    const std::size_t best = e.primary_server(view(near))->address == rig.addr(0) ? 0 : 1;
    rig.peer(best).put_value(near, v);
    Bytes out1(8192), out2(8193), out3(8192);
    Capture logs;
    // The third entry names a key the server holds but has length 0; it must be reported as a miss
    // as well.
    std::vector<BatchGetEntry> gets = {{view(away), addr_of(out1.data()), out1.size()},
                                       {view(near), addr_of(out2.data()), out2.size()},
                                       {view(near), addr_of(out3.data()), 0}};
    auto hits = e.batch_get_into(gets);
    EXPECT_EQ(hits, (std::vector<bool>{true, false, false}));
    EXPECT_EQ(out1, v);
    // The destination is one byte longer than the value: a successful transfer of 8192 bytes.
    auto w = logs.find("batch_get: short transfer, treating as miss");
    ASSERT_GE(w.size(), 1u);
    EXPECT_EQ(Capture::field(w[0], "want"), "8193");
    EXPECT_EQ(Capture::field(w[0], "got"), "8192");
  }
}

TEST(EngineRdmaBatch, BatchPutSettlesStagedAndDeferredEntries) {
  REQUIRE_PROVIDER();
  fake();
  // Two slots: each chunk stages two entries and puts the rest one by one.
  Rig rig(1, TransportMode::Rdma, 2, 1);
  ASSERT_TRUE(rig.e);
  Engine& e = *rig.e;
  std::vector<std::string> keys;
  std::vector<Bytes> values;
  for (int i = 0; i < 5; ++i) {
    keys.push_back(fmt::format("staged-{}", i));
    // The lengths run from 5000 to 5004, so a value stored under the wrong key differs in size as
    // well as in content.
    values.push_back(pattern(5000 + static_cast<std::size_t>(i), static_cast<std::uint32_t>(i)));
  }
  // Builds the entries afresh on each call, because the keys are reassigned between batches and
  // old views would point at replaced strings.
  auto puts = [&] {
    std::vector<BatchPutEntry> v;
    for (int i = 0; i < 5; ++i) v.push_back({view(keys[i]), ByteView(values[i])});
    return v;
  };
  {
    // A failed TcpBatchWrite fails only the staged entries.
    Capture logs;
    rig.peer().tcp_batch_fail = 1;
    auto stored = e.batch_put(puts());
    // With two slots, entries 0 and 1 travel in the failed batch. The other three go by single-key
    // puts and are not touched by its failure.
    EXPECT_EQ(stored, (std::vector<bool>{false, false, true, true, true}));
    EXPECT_EQ(logs.find("TcpBatchWrite failed").size(), 1u);
    for (int i = 2; i < 5; ++i) EXPECT_EQ(rig.peer().value(keys[i]), values[i]) << i;
    EXPECT_FALSE(rig.peer().value(keys[0]));
  }
  {
    // Two rejected entries of one chunk: both false, one warning naming the first.
    Capture logs;
    keys[0] = "reject-a";
    keys[1] = "reject-b";
    auto stored = e.batch_put(puts());
    EXPECT_EQ(stored, (std::vector<bool>{false, false, true, true, true}));
    auto w = logs.find("batch_put: server reported entry failure");
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(Capture::field(w[0], "index"), "0");
    EXPECT_EQ(Capture::field(w[0], "error"), "rejected by the peer");
  }
  {
    // Empty values and values above a slot go through the single-key put; the rest is staged.
    keys = {"empty", "big", "small"};
    values = {Bytes{}, pattern((1u << 20) + 1, 9), pattern(100, 10)};
    // There are three keys now, so the five-entry helper above can no longer be used.
    std::vector<BatchPutEntry> v;
    for (int i = 0; i < 3; ++i) v.push_back({view(keys[i]), ByteView(values[i])});
    const int batches = rig.peer().tcp_batch_messages.load();
    auto stored = e.batch_put(v);
    EXPECT_EQ(stored, (std::vector<bool>{true, true, true}));
    // One batch message for three entries: only "small" was staged. "big" is 1048577 bytes, one
    // more than a slot holds.
    EXPECT_EQ(rig.peer().tcp_batch_messages.load(), batches + 1);
    EXPECT_EQ(rig.peer().value("big"), values[1]);
    EXPECT_EQ(rig.peer().value("small"), values[2]);
  }
  // An empty request gives an empty result, not an error.
  EXPECT_TRUE(e.batch_put({}).empty());
  EXPECT_TRUE(e.batch_get_into({}).empty());
}

TEST(EngineRdmaBatch, StagingFailuresFallBackToSingleKeyPuts) {
  REQUIRE_PROVIDER();
  fake();
  // A slot above the total: every batch goes key by key, and the pool is tried again each time.
  Rig rig(1, TransportMode::Rdma, 1, 2);
  ASSERT_TRUE(rig.e);
  Capture logs;
  const Bytes v = pattern(300, 1);
  std::vector<BatchPutEntry> puts = {{view("k1"), ByteView(v)}, {view("k2"), ByteView(v)}};
  EXPECT_EQ(rig.e->batch_put(puts), (std::vector<bool>{true, true}));
  // The second batch repeats the failed pool creation, hence two warnings below: a failure is not
  // remembered for the thread.
  EXPECT_EQ(rig.e->batch_put(puts), (std::vector<bool>{true, true}));
  auto w = logs.find("thread-local StagingPool init failed; this thread will use per-key puts");
  ASSERT_EQ(w.size(), 2u);
  EXPECT_EQ(Capture::field(w[0], "error"), "staging sizes invalid: total=1048576 slot=2097152");
  EXPECT_EQ(Capture::field(w[0], "size_mb"), "1");
  EXPECT_EQ(Capture::field(w[0], "slot_mb"), "2");
  // Both batches stored their values without a single batch message, so every put went key by key.
  EXPECT_EQ(rig.peer().tcp_batch_messages.load(), 0);
  EXPECT_EQ(rig.peer().value("k2"), v);
}

}  // namespace
}  // namespace vantu_client::engine
