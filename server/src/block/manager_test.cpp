#include "server/src/block/manager.hpp"
#include "server/src/block/sweeper.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <cstring>
#include <random>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "common/src/log.hpp"
#include "server/src/block/testing_backend.hpp"
#include "server/src/metrics/pool_snapshot.hpp"
#include "server/src/storage/mem_store.hpp"

namespace vantu::block::manager {
namespace {

using namespace std::chrono_literals;
using index::entry::kNoSlab;
using testing::ScriptedBackend;
using Bytes = std::vector<std::uint8_t>;

Bytes K(std::string_view s) { return Bytes(s.begin(), s.end()); }

constexpr std::uint64_t kSlab = 4096;

struct Harness {
  explicit Harness(std::uint64_t slabs, bool with_backend, KeyHasher hasher = &key_hash) {
    pool = *memory::pool::SlabPool::create(slabs * kSlab, kSlab);
    clock = std::make_shared<ManualClock>();
    if (with_backend) backend = std::make_shared<ScriptedBackend>();
    mgr = BlockManager::create(pool, backend, ManagerOptions{nullptr, clock, hasher});
    sink = std::make_shared<log::CaptureSink>();
    log::replace_for_test(sink);
  }
  ~Harness() { log::replace_for_test(nullptr); }

  // Allocate, write the bytes into the run, commit.
  EntryRef put(std::string_view key, std::string_view value) {
    auto e = mgr->allocate(K(key), value.size(), false);
    EXPECT_TRUE(e) << (e ? "" : e.error().debug());
    if (!e) return nullptr;
    std::memcpy(pool->base() + (*e)->run_offset.load(), value.data(), value.size());
    auto c = mgr->commit((*e)->block_id, value.size());
    EXPECT_TRUE(c) << (c ? "" : c.error().debug());
    return *e;
  }
  // The value through lookup of a resident entry.
  std::optional<std::string> read(const EntryRef& e) {
    std::string out(e->data_len.load(), '\0');
    auto r = mgr->lookup(e, 0, reinterpret_cast<std::uint8_t*>(out.data()), out.size(), true);
    if (!r) return std::nullopt;
    return out;
  }
  std::optional<std::string> get(std::string_view key) {
    auto e = mgr->get_resident(K(key));
    if (!e) return std::nullopt;
    return read(*e);
  }
  std::string stored(std::uint64_t id) {
    std::lock_guard lk(backend->mu);
    auto& b = backend->blocks[id];
    return std::string(b.begin(), b.end());
  }

  std::shared_ptr<memory::pool::SlabPool> pool;
  std::shared_ptr<ManualClock> clock;
  std::shared_ptr<ScriptedBackend> backend;
  std::shared_ptr<BlockManager> mgr;
  std::shared_ptr<log::CaptureSink> sink;
};

template <class T>
bool is_err(const T& r, auto probe) {
  return !r && r.error().template is<decltype(probe)>();
}

TEST(BlockError, DisplayAndDebugForms) {
  struct Case {
    BlockError e;
    const char* display;
    const char* debug;
  };
  const Case cases[] = {
      {NoSpace{}, "no space available", "NoSpace"},
      {NotFound{}, "block not found", "NotFound"},
      {InvalidState{}, "invalid state", "InvalidState"},
      {ReadWindow{1, 2, 3}, "read window 1+2 exceeds value length 3", "ReadWindow { offset: 1, len: 2, data_len: 3 }"},
      {Storage{"persist failed: x"}, "storage error: persist failed: x", "Storage(\"persist failed: x\")"},
      {WriteInFlight{9}, "another inline put of this key is in flight", "WriteInFlight(9)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.e.display(), c.display);
    EXPECT_EQ(c.e.debug(), c.debug);
  }
}

TEST(LifeCycle, MemoryOnlyStatesAfterEachOperation) {
  Harness h(8, false);
  auto e = h.mgr->allocate(K("a"), 5000, false);
  ASSERT_TRUE(e);
  EXPECT_EQ((*e)->block_id, 1u);  // ids start at 1
  EXPECT_EQ((*e)->load_state(), BlockState::Allocated);
  EXPECT_EQ((*e)->run_len.load(), 2 * kSlab);
  EXPECT_TRUE((*e)->fresh.load());
  // Not committed: the upload is reachable by its id only, so a reader of the key finds nothing.
  EXPECT_EQ((*e)->data_len.load(), 0u);
  EXPECT_TRUE(is_err(h.mgr->get_resident(K("a")), NotFound{}));
  EXPECT_TRUE(is_err(h.mgr->lookup(*e, 0, nullptr, 0, false), NotFound{}));

  // A length beyond the run is refused and leaves the block writable.
  EXPECT_TRUE(is_err(h.mgr->commit((*e)->block_id, 2 * kSlab + 1), InvalidState{}));
  EXPECT_EQ((*e)->load_state(), BlockState::Allocated);
  std::memcpy(h.pool->base() + (*e)->run_offset.load(), "hello", 5);
  ASSERT_TRUE(h.mgr->commit((*e)->block_id, 5));
  EXPECT_EQ((*e)->load_state(), BlockState::Committed);
  EXPECT_TRUE((*e)->has_run());
  EXPECT_TRUE(is_err(h.mgr->commit((*e)->block_id, 5), InvalidState{}));  // second commit
  EXPECT_TRUE(is_err(h.mgr->commit(999, 5), NotFound{}));
  EXPECT_EQ(h.get("a"), "hello");
  EXPECT_EQ(h.mgr->index()->keyed_count(), 1u);

  auto del = h.mgr->delete_key(K("a"));
  ASSERT_TRUE(del);
  EXPECT_EQ(*del, 2 * kSlab);  // the reserved length, whole slabs
  EXPECT_TRUE(is_err(h.mgr->delete_key(K("a")), NotFound{}));
  EXPECT_TRUE(is_err(h.mgr->get_resident(K("a")), NotFound{}));
  EXPECT_EQ(h.mgr->index()->keyed_count(), 0u);
  EXPECT_EQ(h.mgr->index()->id_count(), 0u);
}

TEST(LifeCycle, AbortRetiresAndFreesAtOnce) {
  Harness h(4, false);
  auto e = h.mgr->allocate(K("a"), 10, false);
  ASSERT_TRUE(e);
  h.mgr->abort((*e)->block_id);
  EXPECT_EQ((*e)->load_state(), BlockState::Retired);
  EXPECT_EQ(h.pool->allocated_slabs(), 0u);
  EXPECT_TRUE(is_err(h.mgr->commit((*e)->block_id, 10), NotFound{}));
  // abort of a committed block changes nothing
  auto c = h.put("b", "x");
  h.mgr->abort(c->block_id);
  EXPECT_EQ(c->load_state(), BlockState::Committed);
  EXPECT_EQ(h.get("b"), "x");
}

TEST(LifeCycle, WithBackendCommitPersistsAndLookupReloads) {
  Harness h(16, true);
  auto e = h.put("k", "value");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->load_state(), BlockState::Persisted);
  EXPECT_FALSE(e->has_run());
  EXPECT_EQ(h.pool->allocated_slabs(), 0u);  // not exposed: released at once
  EXPECT_EQ(h.stored(e->block_id), "value");
  EXPECT_EQ(h.backend->keys[K("k")], e->block_id);

  auto r1 = h.mgr->get_resident(K("k"));
  ASSERT_TRUE(r1);
  EXPECT_EQ((*r1)->load_state(), BlockState::Persisted);
  EXPECT_TRUE((*r1)->exposed.load());
  EXPECT_FALSE((*r1)->fresh.load());
  const auto slab = (*r1)->run_slab_index.load();
  auto r2 = h.mgr->get_resident(K("k"));
  ASSERT_TRUE(r2);
  EXPECT_EQ((*r2)->run_slab_index.load(), slab);
  EXPECT_EQ(h.backend->reads, 1);
  EXPECT_EQ(h.read(*r2), "value");

  // Memory copy dropped, then deleted: deferred since exposed.
  ASSERT_TRUE(h.mgr->delete_key(K("k")));
  EXPECT_EQ(h.backend->blocks.count(e->block_id), 0u);
  EXPECT_EQ(h.pool->allocated_slabs(), 1u);
  h.clock->advance(500ms);
  EXPECT_EQ(h.mgr->drain_deferred(), 1u);
  EXPECT_EQ(h.pool->allocated_slabs(), 0u);
}

TEST(Reload, AnEmptyStoredValueIsServed) {
  Harness h(16, true);
  ASSERT_TRUE(h.mgr->persist_full(K("empty"), {}));
  auto e = h.mgr->get_resident(K("empty"));
  ASSERT_TRUE(e) << e.error().debug();
  EXPECT_EQ((*e)->data_len.load(), 0u);
  EXPECT_TRUE((*e)->has_run());
  EXPECT_EQ(h.read(*e), "");
}

TEST(LifeCycle, CommitRecordsItsSteps) {
  auto pool = *memory::pool::SlabPool::create(4 * kSlab, kSlab);
  auto metrics = metrics::Metrics::create();
  auto mgr = BlockManager::create(pool, std::make_shared<ScriptedBackend>(), ManagerOptions{metrics});
  auto e = mgr->allocate(K("k"), 300, false);
  ASSERT_TRUE(e);
  ASSERT_TRUE(mgr->commit((*e)->block_id, 300));
  auto count = [&](std::string_view step) {
    return metrics->server_step_count->with_label_values({"commit", step})->get();
  };
  auto bytes = [&](std::string_view step) {
    return metrics->server_step_bytes_total->with_label_values({"commit", step})->get();
  };
  EXPECT_EQ(count("index_lookup"), 1);
  EXPECT_EQ(bytes("index_lookup"), 0);
  EXPECT_EQ(count("persist_storage"), 1);
  EXPECT_EQ(bytes("persist_storage"), 300);

  // The status readings go through the manager.
  auto snap = metrics::pool_snapshot(*mgr);
  EXPECT_EQ(snap.blocks_total, 1u);
  EXPECT_EQ(snap.blocks_persisted, 1u);
  EXPECT_EQ(snap.slabs_total, 4u);
  EXPECT_EQ(snap.slabs_allocated, 0u);
}

TEST(LifeCycle, PersistWithCopiesFromThePool) {
  Harness h(4, true);
  h.backend->direct = false;
  auto e = h.put("k", "copied");
  ASSERT_TRUE(e);
  EXPECT_EQ(h.stored(e->block_id), "copied");
}

TEST(LifeCycle, CommitFailureRetiresAndFreesTheBlock) {
  for (bool fail_register : {false, true}) {
    SCOPED_TRACE(fail_register);
    Harness h(4, true);
    (fail_register ? h.backend->fail_register : h.backend->fail_write) = 1;
    auto e = h.mgr->allocate(K("k"), 3, false);
    ASSERT_TRUE(e);
    auto c = h.mgr->commit((*e)->block_id, 3);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().display(), fail_register ? "storage error: persist failed: key registration failed"
                                                 : "storage error: persist failed: disk write failed");
    EXPECT_EQ((*e)->load_state(), BlockState::Retired);
    EXPECT_FALSE(h.mgr->find_by_id((*e)->block_id));
    EXPECT_EQ(h.backend->freed, std::vector<std::uint64_t>{(*e)->block_id});
    h.clock->advance(500ms);
    h.mgr->drain_deferred();
    EXPECT_EQ(h.pool->allocated_slabs(), 0u);
  }
}

// A rewrite never writes into the run of the value it replaces, exposed or not: readers keep the
// old bytes until the new value commits, and the old run goes back then (after the grace period
// once a reader has seen it).
TEST(Allocate, ARewriteTakesANewRunAndTheOldOneGoesAtCommit) {
  Harness h(8, false);
  auto a = h.put("k", "old");
  const auto slab = a->run_slab_index.load();
  auto again = h.mgr->allocate(K("k"), 100, false);
  ASSERT_TRUE(again);
  EXPECT_NE((*again)->block_id, a->block_id);
  EXPECT_NE((*again)->run_slab_index.load(), slab);
  EXPECT_EQ((*again)->load_state(), BlockState::Allocated);
  EXPECT_EQ(h.get("k"), "old");
  EXPECT_EQ(h.pool->allocated_slabs(), 2u);
  std::memcpy(h.pool->base() + (*again)->run_offset.load(), "new", 3);
  ASSERT_TRUE(h.mgr->commit((*again)->block_id, 3));
  EXPECT_EQ(h.get("k"), "new");
  EXPECT_EQ(a->load_state(), BlockState::Retired);
  EXPECT_EQ(h.pool->allocated_slabs(), 2u);  // the old run was read: it waits out the grace
  EXPECT_EQ(h.mgr->deferred_count(), 1u);
  // The old bytes stay intact for a reader still holding the run.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(h.pool->base() + slab * kSlab), 3), "old");
  h.clock->advance(500ms);
  EXPECT_EQ(h.mgr->drain_deferred(), 1u);

  // A run nobody read goes back at the commit that replaces it.
  auto b = h.put("u", "one");
  auto c = h.put("u", "two");
  EXPECT_NE(b->block_id, c->block_id);
  EXPECT_EQ(h.pool->allocated_slabs(), 2u);
  EXPECT_EQ(h.mgr->deferred_count(), 0u);
}

TEST(Allocate, LargerValueTakesNewRunAndRunlessEntryIsReplaced) {
  Harness h(8, true);
  ASSERT_TRUE(h.mgr->allocate_storage_slot(K("s"), 10));  // Allocated, no run
  auto e = h.mgr->allocate(K("s"), 10, false);
  ASSERT_TRUE(e);
  EXPECT_TRUE((*e)->has_run());
  EXPECT_EQ((*e)->block_id, 2u);

  Harness m(8, false);
  auto a = m.put("k", "x");
  auto big = m.mgr->allocate(K("k"), 3 * kSlab, false);
  ASSERT_TRUE(big);
  EXPECT_NE((*big)->block_id, a->block_id);
  EXPECT_EQ(m.pool->allocated_slabs(), 4u);  // the old value's run until the commit, and a new run of 3
}

// An overwrite through allocate and commit frees the replaced value's stored block, whatever the
// state it was replaced in: a persisted value, one known only to storage, and one whose commit was
// still writing when the new allocate began.
TEST(Allocate, ReplacedValuesLeaveNoStoredBlockBehind) {
  {
    auto pool = *memory::pool::SlabPool::create(8 * kSlab, kSlab);
    auto store = std::make_shared<storage::memstore::MemStore>(1 << 20, 0);
    auto mgr = BlockManager::create(pool, store);
    for (char c : std::string("abc")) {
      auto e = mgr->allocate(K("k"), 4, false);
      ASSERT_TRUE(e);
      std::memset(pool->base() + (*e)->run_offset.load(), c, 4);
      ASSERT_TRUE(mgr->commit((*e)->block_id, 4));
    }
    EXPECT_EQ(store->block_count(), 1u);
    EXPECT_EQ(store->used_bytes(), 4u);
    auto r = mgr->get_resident(K("k"));
    ASSERT_TRUE(r);
    char out[4];
    ASSERT_TRUE(mgr->lookup(*r, 0, reinterpret_cast<std::uint8_t*>(out), 4, true));
    EXPECT_EQ(std::string(out, 4), "cccc");
  }
  {
    Harness h(4, true);
    h.backend->recovered = {{K("k"), 7, 5}};
    h.backend->blocks[7] = K("old!!");
    h.backend->max_id = 7;
    ASSERT_TRUE(h.mgr->recover());
    ASSERT_EQ(h.mgr->index()->find_key(K("k"))->load_state(), BlockState::Evicted);
    auto e = h.put("k", "new");
    ASSERT_TRUE(e);
    EXPECT_EQ(h.backend->freed, std::vector<std::uint64_t>{7});
    EXPECT_EQ(h.backend->blocks.size(), 1u);
    EXPECT_EQ(h.stored(e->block_id), "new");
  }
  {
    Harness h(4, true);
    auto e = h.mgr->allocate(K("k"), 3, false);
    ASSERT_TRUE(e);
    const std::uint64_t old_id = (*e)->block_id;
    std::unique_lock held(h.backend->mu);  // the commit's write waits here
    std::thread commit([&] { EXPECT_TRUE(h.mgr->commit(old_id, 3)); });
    while ((*e)->load_state() != BlockState::Committed) std::this_thread::yield();
    auto fresh = h.mgr->allocate(K("k"), 3, false);
    ASSERT_TRUE(fresh);
    held.unlock();
    commit.join();
    ASSERT_TRUE(h.mgr->commit((*fresh)->block_id, 3));
    std::lock_guard lk(h.backend->mu);
    EXPECT_EQ(h.backend->blocks.count(old_id), 0u);
    EXPECT_EQ(std::count(h.backend->freed.begin(), h.backend->freed.end(), old_id), 1);
    EXPECT_EQ(h.backend->blocks.size(), 1u);
  }
}

TEST(Allocate, InlinePutsOfOneKeyExclude) {
  Harness h(8, false);
  auto first = h.mgr->allocate(K("k"), 10, true);
  ASSERT_TRUE(first);
  auto second = h.mgr->allocate(K("k"), 10, true);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().debug(), fmt::format("WriteInFlight({})", (*first)->block_id));
  EXPECT_TRUE(h.mgr->allocate(K("k"), 10, false));  // non-inline is not refused
  ASSERT_TRUE(h.mgr->commit((*first)->block_id, 10));
  (*first)->inline_put_in_flight.store(false);
  EXPECT_TRUE(h.mgr->allocate(K("k"), 10, true));
}

TEST(Lookup, WindowChecks) {
  Harness h(4, false);
  auto e = h.put("k", "0123456789");
  char buf[16];
  auto* b = reinterpret_cast<std::uint8_t*>(buf);
  EXPECT_TRUE(h.mgr->lookup(e, 4, b, 6, false));
  EXPECT_EQ(std::string(buf, 6), "456789");
  auto over = h.mgr->lookup(e, 4, b, 7, false);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().display(), "read window 4+7 exceeds value length 10");
  EXPECT_TRUE(is_err(h.mgr->lookup(e, ~0ull, b, 2, false), ReadWindow{}));
  EXPECT_TRUE(is_err(h.mgr->lookup(e, 0, b, 9, true), NotFound{}));  // exact length differs
}

TEST(Index, CollidingKeysShareOneChain) {
  Harness h(8, false, [](std::span<const std::uint8_t>) -> std::uint64_t { return 42; });
  auto a = h.put("alpha", "A");
  auto b = h.put("beta", "B");
  EXPECT_EQ(h.mgr->index()->chain_len(42), 2u);
  EXPECT_EQ(h.get("alpha"), "A");
  EXPECT_EQ(h.get("beta"), "B");
  ASSERT_TRUE(h.mgr->delete_key(K("alpha")));
  EXPECT_EQ(h.mgr->index()->chain_len(42), 1u);
  EXPECT_EQ(h.get("beta"), "B");
  EXPECT_TRUE(is_err(h.mgr->get_resident(K("alpha")), NotFound{}));
  // Removing the last entry removes the chain.
  h.mgr->index()->remove(b->block_id);
  EXPECT_EQ(h.mgr->index()->chain_len(42), 0u);
  EXPECT_EQ(h.mgr->index()->keyed_count(), 0u);
}

TEST(Index, InsertIfAbsentAndTouch) {
  Harness h(4, false);
  auto& idx = *h.mgr->index();
  auto e = std::make_shared<BlockEntry>(K("k"), h.clock->now(), 7);
  EXPECT_TRUE(idx.insert_if_absent(e));
  EXPECT_EQ(idx.next_block_id(), 8u);
  auto dup = std::make_shared<BlockEntry>(K("k"), h.clock->now(), 50);
  EXPECT_FALSE(idx.insert_if_absent(dup));
  EXPECT_EQ(idx.next_block_id(), 8u);
  EXPECT_EQ(idx.find_key(K("k")).get(), e.get());

  h.clock->advance(2s);
  e->touch(h.clock->now());
  EXPECT_EQ(e->last_access_ns.load(), 2'000'000'000u);
  e->touch(h.clock->now() - 1s);  // never lowered
  EXPECT_EQ(e->last_access_ns.load(), 2'000'000'000u);
  EXPECT_EQ(e->access_count.load(), 2u);
}

TEST(Grace, ExposedRunReturnsOnlyAfterFiveHundredMs) {
  Harness h(2, false);
  auto e = h.put("k", "v");
  const auto slab = e->run_slab_index.load();
  ASSERT_TRUE(h.mgr->get_resident(K("k")));
  ASSERT_TRUE(h.mgr->delete_key(K("k")));
  auto other = h.mgr->allocate(K("x"), 1, false);  // the one remaining slab
  ASSERT_TRUE(other);
  h.clock->advance(499ms);
  EXPECT_TRUE(is_err(h.mgr->allocate(K("y"), 1, false), NoSpace{}));
  h.clock->advance(1ms);
  auto y = h.mgr->allocate(K("y"), 1, false);
  ASSERT_TRUE(y);
  EXPECT_EQ((*y)->run_slab_index.load(), slab);
}

TEST(MakingRoom, FreshCopiesAreKeptLongestIdleGoesFirst) {
  Harness h(4, true);
  // Four stored values with memory copies, loaded at 0, 100, 200 and 300 ms.
  std::vector<EntryRef> es;
  for (int i = 0; i < 4; ++i) {
    es.push_back(h.put("k" + std::to_string(i), "v"));
    ASSERT_TRUE(h.mgr->get_resident(K("k" + std::to_string(i))));
    h.clock->advance(100ms);
  }
  ASSERT_EQ(h.pool->allocated_slabs(), 4u);
  // Every copy was touched in the last 500 ms: nothing is dropped.
  EXPECT_TRUE(is_err(h.mgr->allocate(K("new"), 1, false), NoSpace{}));
  for (auto& e : es) EXPECT_EQ(e->load_state(), BlockState::Persisted);
  EXPECT_EQ(h.mgr->resident_evictions.load(), 0u);

  h.clock->advance(450ms);  // idle: 850, 750, 650, 550 ms
  auto fresh = h.mgr->allocate(K("new"), 1, false);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(es[0]->load_state(), BlockState::Evicted);  // longest idle, and only it
  for (int i = 1; i < 4; ++i) EXPECT_EQ(es[i]->load_state(), BlockState::Persisted);
  EXPECT_EQ(h.mgr->resident_evictions.load(), 1u);
  // The dropped copy comes back from storage on the next read.
  h.clock->advance(1s);
  EXPECT_EQ(h.get("k0"), "v");
}

TEST(MakingRoom, MemoryOnlyHasNothingToDrop) {
  Harness h(1, false);
  h.put("a", "1");
  h.clock->advance(10s);
  EXPECT_TRUE(is_err(h.mgr->allocate(K("b"), 1, false), NoSpace{}));
  EXPECT_EQ(h.get("a"), "1");
}

TEST(Reload, QuotaIsAQuarterOfThePool) {
  Harness h(16, true);
  const std::string four(4 * kSlab, 'a');
  const std::string more(4 * kSlab + 1, 'b');
  h.backend->keys[K("four")] = 100;
  h.backend->blocks[100] = Bytes(four.begin(), four.end());
  h.backend->keys[K("more")] = 101;
  h.backend->blocks[101] = Bytes(more.begin(), more.end());
  auto ok = h.mgr->get_resident(K("four"));
  ASSERT_TRUE(ok);  // known only to storage: inserted as Evicted and reloaded in one call
  EXPECT_EQ((*ok)->block_id, 100u);
  EXPECT_EQ(h.read(*ok), four);
  EXPECT_EQ(h.mgr->index()->next_block_id(), 101u);
  EXPECT_TRUE(is_err(h.mgr->get_resident(K("more")), NoSpace{}));
  EXPECT_EQ(h.sink->count("reload allocation failed"), 0u);
}

TEST(Reload, FailuresLeaveTheEntryAndReturnTheRun) {
  Harness h(2, true);
  auto e = h.put("k", "v");
  h.backend->fail_read = 1;
  auto r = h.mgr->get_resident(K("k"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().debug(), "Storage(\"disk read failed\")");
  EXPECT_EQ(h.pool->allocated_slabs(), 0u);
  EXPECT_EQ(e->load_state(), BlockState::Persisted);

  // No room at all: the warning names the pool's readings.
  auto a = h.mgr->allocate(K("a"), 1, false);
  auto b = h.mgr->allocate(K("b"), 1, false);
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(is_err(h.mgr->get_resident(K("k")), NoSpace{}));
  ASSERT_EQ(h.sink->count("reload allocation failed; value cannot be served from memory"), 1u);
  auto rec = h.sink->records().back();
  EXPECT_EQ(rec.fields, (std::vector<std::pair<std::string, std::string>>{
                            {"data_len", "1"}, {"allocated_slabs", "2"}, {"total_slabs", "2"}, {"largest_free_run", "0"}}));
}

TEST(Reload, WaitsForAStorageWriteInProgress) {
  Harness h(4, true);
  ASSERT_TRUE(h.mgr->persist_full(K("k"), K("whole")));
  auto e = h.mgr->index()->find_key(K("k"));
  std::shared_lock writing(e->io_lock);  // as persist_full holds it across its backend write
  std::atomic<bool> done{false};
  std::thread reader([&] {
    EXPECT_TRUE(h.mgr->get_resident(K("k")));
    done = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(done.load());  // never copies a value that is being changed
  writing.unlock();
  reader.join();
  EXPECT_TRUE(done.load());
  EXPECT_EQ(h.get("k"), "whole");
}

TEST(Recovery, RebuildsTheIndexFromStorage) {
  Harness h(4, true);
  h.backend->recovered = {{K("a"), 7, 10}, {{}, 9, 0}, {Bytes(600, 'x'), 3, 5}, {K("a"), 8, 4}};
  h.backend->max_id = 9;
  auto st = h.mgr->recover();
  ASSERT_TRUE(st);
  EXPECT_EQ(*st, (RecoveryStats{4, 3, 1}));
  EXPECT_EQ(h.backend->freed, std::vector<std::uint64_t>{9});
  auto a = h.mgr->index()->find_key(K("a"));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->block_id, 7u);  // the first record of a key wins
  EXPECT_EQ(a->load_state(), BlockState::Evicted);
  EXPECT_EQ(a->data_len.load(), 10u);
  EXPECT_TRUE(h.mgr->index()->find_key(Bytes(512, 'x')));
  EXPECT_EQ(h.mgr->index()->issue_id(), 10u);

  Harness none(4, false);
  EXPECT_EQ(none.mgr->recover().error().debug(), "Storage(\"no storage\")");
}

TEST(Delete, FailedStorageFreePutsTheBlockBack) {
  Harness h(4, true);
  auto e = h.put("k", "abc");
  h.backend->fail_free = 1;
  auto d = h.mgr->delete_key(K("k"));
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().display(), fmt::format("storage error: block {} not fully freed: trim failed", e->block_id));
  auto back = h.mgr->index()->find_key(K("k"));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->load_state(), BlockState::Evicted);
  EXPECT_EQ(back->block_id, e->block_id);
  EXPECT_EQ(back->data_len.load(), 3u);
  EXPECT_EQ(*h.mgr->delete_key(K("k")), 3u);
  // A key only storage knows is deleted through it.
  h.backend->keys[K("s")] = 500;
  h.backend->blocks[500] = Bytes(7);
  EXPECT_EQ(*h.mgr->delete_key(K("s")), 7u);
}

// ---- storage-direct writes ----

TEST(StorageDirect, FillCheckRefusesPastNinetyFourPercent) {
  struct Case {
    std::uint64_t used;
    bool ok;
  };
  for (auto c : {Case{930, true}, Case{939, true}, Case{940, false}}) {
    Harness h(4, true);
    h.backend->cap = storage::Capacity{c.used, 1000};
    auto r = h.mgr->persist_full(K("new"), Bytes(10, 1));  // 94 % or 95 % after the write
    EXPECT_EQ(r.has_value(), c.ok) << c.used;
    if (!c.ok) {
      EXPECT_TRUE(is_err(r, NoSpace{}));
    }
  }
  Harness h(4, true);
  ASSERT_TRUE(h.mgr->persist_full(K("k"), Bytes(10, 1)));
  h.backend->cap = storage::Capacity{999, 1000};
  EXPECT_TRUE(h.mgr->persist_full(K("k"), Bytes(10, 2)));  // an indexed key skips the check
  h.backend->bsize = 100;                                   // rounding to the allocation unit
  h.backend->cap = storage::Capacity{850, 1000};
  EXPECT_TRUE(is_err(h.mgr->persist_full(K("j"), Bytes(1, 1)), NoSpace{}));
  EXPECT_TRUE(is_err(Harness(4, false).mgr->persist_full(K("x"), Bytes(1)), Storage{}));
}

TEST(StorageDirect, OverwriteGoesToAFreshBlockAndDropsStaleCopy) {
  for (bool jbof : {false, true}) {
    SCOPED_TRACE(jbof);
    Harness h(4, true);
    h.backend->jbof = jbof;
    auto id = h.mgr->persist_full(K("k"), K("first"));
    ASSERT_TRUE(id);
    EXPECT_EQ(h.get("k"), "first");  // loads a memory copy
    EXPECT_EQ(h.pool->allocated_slabs(), 1u);
    auto id2 = h.mgr->persist_full(K("k"), K("second!"));
    ASSERT_TRUE(id2);
    // The new bytes never land on the old block: an abandoned rewrite would have mixed them.
    EXPECT_NE(*id2, *id);
    EXPECT_FALSE(h.backend->contains(*id));
    EXPECT_FALSE(h.mgr->find_by_id(*id));
    auto e = h.mgr->index()->find_key(K("k"));
    EXPECT_EQ(e->block_id, *id2);
    EXPECT_FALSE(e->has_run());
    EXPECT_EQ(e->load_state(), BlockState::Persisted);
    EXPECT_EQ(h.get("k"), "second!");
    EXPECT_EQ(h.mgr->index()->keyed_count(), 1u);
  }
}

TEST(StorageDirect, FailedWritesNeverLeaveAMix) {
  Harness h(4, true);
  h.backend->fail_write = 1;
  EXPECT_EQ(h.mgr->persist_full(K("new"), K("abc")).error().debug(), "Storage(\"disk write failed\")");
  EXPECT_FALSE(h.mgr->index()->find_key(K("new")));  // absent, and freed in storage
  EXPECT_FALSE(h.backend->contains(1));

  // Rewrite of a stored key failing part-way: the old value stays whole, the new block is freed.
  ASSERT_TRUE(h.mgr->persist_full(K("k"), K("old-value")));
  const auto old_id = h.mgr->index()->find_key(K("k"))->block_id;
  h.backend->fail_write = 1;
  h.backend->partial_write_on_fail = true;
  EXPECT_FALSE(h.mgr->persist_full(K("k"), K("NEW-VALUE")));
  EXPECT_EQ(h.get("k"), "old-value");
  EXPECT_EQ(h.stored(old_id), "old-value");
  EXPECT_EQ(h.mgr->index()->find_key(K("k"))->block_id, old_id);

  // A failed key registration comes after the old block is gone: the key becomes a clean miss and
  // the unregistered new block is freed.
  ASSERT_TRUE(h.mgr->persist_full(K("r"), K("one")));
  const auto r_id = h.mgr->index()->find_key(K("r"))->block_id;
  h.backend->fail_register = 1;
  EXPECT_FALSE(h.mgr->persist_full(K("r"), K("two")));
  EXPECT_FALSE(h.get("r"));
  EXPECT_FALSE(h.mgr->index()->find_key(K("r")));
  EXPECT_FALSE(h.backend->contains(r_id));
  EXPECT_FALSE(h.backend->contains(r_id + 1));
  EXPECT_EQ(h.mgr->index()->id_count(), 1u);
}

TEST(StorageDirect, ChunkedRewriteOnFileLikeBackendSwapsBlocks) {
  Harness h(8, true);
  ASSERT_TRUE(h.mgr->persist_full(K("k"), K("old")));
  const auto old_id = h.mgr->index()->find_key(K("k"))->block_id;
  auto slot = h.mgr->allocate_storage_slot(K("k"), 6);
  ASSERT_TRUE(slot);
  EXPECT_NE(slot->block_id, old_id);
  ASSERT_TRUE(h.mgr->persist_chunk(slot->block_id, slot->hint, 0, K("new")));
  EXPECT_EQ(h.get("k"), "old");  // readers see the old value until the commit
  ASSERT_TRUE(h.mgr->persist_chunk(slot->block_id, slot->hint, 3, K("val")));
  ASSERT_TRUE(h.mgr->commit_replacing(slot->block_id, 6));
  h.clock->advance(1s);
  EXPECT_EQ(h.get("k"), "newval");
  EXPECT_FALSE(h.backend->contains(old_id));
  EXPECT_FALSE(h.mgr->find_by_id(old_id));
  EXPECT_EQ(h.mgr->index()->keyed_count(), 1u);
  // The replaced block is retired: late chunks into it fail.
  EXPECT_TRUE(is_err(h.mgr->persist_chunk(old_id, old_id, 0, K("x")), InvalidState{}));
  // Committing the key's own entry changes no chain and frees nothing.
  const auto freed = h.backend->freed.size();
  ASSERT_TRUE(h.mgr->commit_replacing(slot->block_id, 6));
  EXPECT_EQ(h.backend->freed.size(), freed);
  EXPECT_EQ(h.mgr->index()->keyed_count(), 1u);
}

TEST(StorageDirect, ChunkedRewriteOnDriveSetSwapsBlocksAndAnAbandonedOneLeavesTheOld) {
  Harness h(8, true);
  h.backend->jbof = true;
  ASSERT_TRUE(h.mgr->persist_full(K("k"), K("a-long-old-value")));
  h.backend->cap = storage::Capacity{999, 1000};  // a drive set is not refused for fill
  const auto id = h.mgr->index()->find_key(K("k"))->block_id;
  // Abandoned mid-upload (a client gone): readers keep the old value, which stays stored.
  auto gone = h.mgr->allocate_storage_slot(K("k"), 5);
  ASSERT_TRUE(gone);
  EXPECT_NE(gone->block_id, id);
  ASSERT_TRUE(h.mgr->persist_chunk(gone->block_id, gone->hint, 0, K("sh")));
  h.mgr->abort(gone->block_id);
  EXPECT_EQ(h.get("k"), "a-long-old-value");
  EXPECT_EQ(h.stored(id), "a-long-old-value");
  EXPECT_FALSE(h.backend->contains(gone->block_id));

  auto slot = h.mgr->allocate_storage_slot(K("k"), 5);
  ASSERT_TRUE(slot);
  ASSERT_TRUE(h.mgr->persist_chunk(slot->block_id, slot->hint, 0, K("short")));
  ASSERT_TRUE(h.mgr->commit_replacing(slot->block_id, 5));
  h.clock->advance(1s);
  EXPECT_EQ(h.get("k"), "short");  // no tail of the longer old value
  EXPECT_FALSE(h.backend->contains(id));
}

TEST(StorageDirect, ChunkedUploadOfNewKeyAndAbort) {
  Harness h(8, true);
  auto slot = h.mgr->allocate_storage_slot(K("k"), 4);
  ASSERT_TRUE(slot);
  EXPECT_EQ(h.mgr->find_by_id(slot->block_id)->load_state(), BlockState::Allocated);
  EXPECT_TRUE(is_err(h.mgr->get_resident(K("k")), NotFound{}));
  ASSERT_TRUE(h.mgr->persist_chunk(slot->block_id, slot->hint, 0, K("ab")));
  h.mgr->abort(slot->block_id);
  EXPECT_FALSE(h.mgr->index()->find_key(K("k")));
  EXPECT_FALSE(h.backend->contains(slot->block_id));
  EXPECT_TRUE(is_err(h.mgr->persist_chunk(slot->block_id, 0, 0, K("x")), InvalidState{}));
  EXPECT_TRUE(is_err(h.mgr->commit_replacing(slot->block_id, 4), NotFound{}));
}

// ---- one writer per block ----

// Two chunked uploads of one key at once (two workers storing the same prefix block): each has a
// block of its own, readers see the committed value whatever the other upload writes, an abandoned
// upload changes nothing, and the last commit wins.
TEST(OneWriterPerBlock, ConcurrentChunkedUploadsOfOneKeyEachWriteTheirOwnBlock) {
  struct Case {
    const char* name;
    bool jbof;
    bool stored_before;
    bool second_commits;
  };
  const Case cases[] = {
      {"new key, second aborts", false, false, false}, {"new key, second commits", false, false, true},
      {"new key on a drive set", true, false, false},  {"stored key, second aborts", false, true, false},
      {"stored key on a drive set", true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h(8, true);
    h.backend->jbof = c.jbof;
    std::optional<std::uint64_t> old_id;
    if (c.stored_before) old_id = *h.mgr->persist_full(K("k"), K("old-value!"));
    auto a = h.mgr->allocate_storage_slot(K("k"), 8);
    auto b = h.mgr->allocate_storage_slot(K("k"), 8);
    ASSERT_TRUE(a && b);
    ASSERT_NE(a->block_id, b->block_id);
    if (old_id) {
      EXPECT_NE(a->block_id, *old_id);
    }
    ASSERT_TRUE(h.mgr->persist_chunk(a->block_id, a->hint, 0, K("AAAA")));
    ASSERT_TRUE(h.mgr->persist_chunk(b->block_id, b->hint, 0, K("bbbb")));
    EXPECT_EQ(h.get("k"), c.stored_before ? std::optional<std::string>("old-value!") : std::nullopt);
    ASSERT_TRUE(h.mgr->persist_chunk(a->block_id, a->hint, 4, K("AAAA")));
    ASSERT_TRUE(h.mgr->commit_replacing(a->block_id, 8));
    h.clock->advance(1s);
    EXPECT_EQ(h.get("k"), "AAAAAAAA");
    // The other upload goes on writing: never into the committed block.
    ASSERT_TRUE(h.mgr->persist_chunk(b->block_id, b->hint, 4, K("bbbb")));
    EXPECT_EQ(h.stored(a->block_id), "AAAAAAAA");
    if (c.second_commits) {
      ASSERT_TRUE(h.mgr->commit_replacing(b->block_id, 8));
      h.clock->advance(1s);
      EXPECT_EQ(h.get("k"), "bbbbbbbb");
      EXPECT_FALSE(h.backend->contains(a->block_id));
    } else {
      h.mgr->abort(b->block_id);
      EXPECT_FALSE(h.backend->contains(b->block_id));
      EXPECT_EQ(h.get("k"), "AAAAAAAA");
    }
    if (old_id) {
      EXPECT_FALSE(h.backend->contains(*old_id));
    }
    // A committed block takes no more writes.
    EXPECT_TRUE(is_err(h.mgr->persist_chunk(a->block_id, a->hint, 0, K("x")), InvalidState{}));
    EXPECT_EQ(h.mgr->index()->keyed_count(), 1u);
  }
}

// A whole value, by TcpPut or by a Write at offset 0, replaces the old one with exactly its own
// length, in a new block; the replaced block is freed.
TEST(OneWriterPerBlock, AWholeValueSetsTheLengthExactly) {
  for (bool jbof : {false, true}) {
    for (bool at_offset_zero : {false, true}) {
      SCOPED_TRACE(::testing::Message() << (jbof ? "drive set" : "file-like") << (at_offset_zero ? ", persist_at" : ", persist_full"));
      Harness h(16, true);
      h.backend->jbof = jbof;
      h.backend->cap = std::nullopt;  // room for values of several slabs
      std::optional<std::uint64_t> before;
      for (std::size_t n : {std::size_t{3 * kSlab + 5}, std::size_t{kSlab + 1}, std::size_t{1}}) {
        const std::string v(n, static_cast<char>('a' + n % 26));
        auto id = at_offset_zero ? h.mgr->persist_at(K("k"), 0, K(v)) : h.mgr->persist_full(K("k"), K(v));
        ASSERT_TRUE(id) << id.error().debug();
        h.clock->advance(1s);
        EXPECT_EQ(h.get("k"), v) << n << " bytes";
        if (before) {
          EXPECT_NE(*id, *before);
          EXPECT_FALSE(h.backend->contains(*before));
        }
        before = *id;
      }
    }
  }
}

// A write at a later offset patches the key's value: it goes into a new block that starts as a copy
// of the committed one, so a reader of the old block never sees the new bytes.
TEST(OneWriterPerBlock, AWriteAtALaterOffsetPatchesACopy) {
  Harness h(8, true);
  const auto first = *h.mgr->persist_at(K("k"), 0, K("hello world"));
  auto patched = h.mgr->persist_at(K("k"), 6, K("WORLD"));
  ASSERT_TRUE(patched) << patched.error().debug();
  EXPECT_NE(*patched, first);
  EXPECT_FALSE(h.backend->contains(first));
  EXPECT_EQ(h.get("k"), "hello WORLD");
  ASSERT_TRUE(h.mgr->persist_at(K("k"), 11, K("!!")));
  h.clock->advance(1s);
  EXPECT_EQ(h.get("k"), "hello WORLD!!");
  // A failed patch leaves the value as it was, and no block behind.
  const auto blocks = h.backend->block_count();
  h.backend->fail_write = 1;
  EXPECT_FALSE(h.mgr->persist_at(K("k"), 0 + 3, K("zz")));
  EXPECT_EQ(h.get("k"), "hello WORLD!!");
  EXPECT_EQ(h.backend->block_count(), blocks);
  // Over a key nothing holds, no one would write the bytes before the offset: refused.
  EXPECT_TRUE(is_err(h.mgr->persist_at(K("n"), 2, K("xy")), ReadWindow{}));
  EXPECT_EQ(h.get("n"), std::nullopt);
}

// A patch keeps the committed value's bytes wherever it writes none: every byte before its offset
// must lie inside that value. A patch that would leave bytes no one wrote (no value, or one that
// ends before the offset) is refused and stores nothing; one that starts at the value's end or
// inside it makes a value of both.
TEST(OneWriterPerBlock, APatchNeedsTheValueUpToItsOffset) {
  struct Case {
    std::optional<std::string> before;
    std::uint64_t offset;
    std::optional<std::string> after;  // none: refused
  };
  const Case cases[] = {
      {std::nullopt, 2, std::nullopt},  // no value
      {"hello", 6, std::nullopt},       // one byte past its end
      {"hello", 5, "helloxy"},          // at its end
      {"hello", 4, "hellxy"},           // over its last byte
      {"hello", 1, "hxylo"},            // inside it
  };
  for (bool jbof : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::Message() << (jbof ? "drive set, " : "file-like, ") << c.before.value_or("(none)") << " at "
                                        << c.offset);
      Harness h(8, true);
      h.backend->jbof = jbof;
      if (c.before) {
        ASSERT_TRUE(h.mgr->persist_full(K("k"), K(*c.before)));
      }
      const auto blocks = h.backend->block_count();
      auto r = h.mgr->persist_at(K("k"), c.offset, K("xy"));
      h.clock->advance(1s);
      if (c.after) {
        ASSERT_TRUE(r) << r.error().debug();
        EXPECT_EQ(h.get("k"), *c.after);
        continue;
      }
      if (r) {
        ADD_FAILURE() << "stored, as " << ::testing::PrintToString(h.get("k"));
        continue;
      }
      EXPECT_EQ(r.error().debug(), fmt::format("ReadWindow {{ offset: 0, len: {}, data_len: {} }}", c.offset,
                                               c.before ? c.before->size() : 0));
      EXPECT_EQ(h.get("k"), c.before);
      EXPECT_EQ(h.backend->block_count(), blocks) << "nothing stored";
      EXPECT_EQ(h.mgr->index()->id_count(), c.before ? 1u : 0u);
    }
  }
}

// Memory uploads (Allocate, then the client's one-sided write, then Commit) never share a run:
// readers keep the committed value until another commit, the last commit wins, and an aborted
// upload changes nothing.
TEST(OneWriterPerBlock, MemoryUploadsNeverShareARun) {
  Harness h(8, false);
  auto write = [&](const EntryRef& e, std::string_view v) {
    std::memcpy(h.pool->base() + e->run_offset.load(), v.data(), v.size());
  };
  auto old = h.put("k", "old");
  auto a = h.mgr->allocate(K("k"), 3, false);
  auto b = h.mgr->allocate(K("k"), 3, false);
  ASSERT_TRUE(a && b);
  EXPECT_NE((*a)->block_id, (*b)->block_id);
  EXPECT_NE((*a)->run_slab_index.load(), (*b)->run_slab_index.load());
  EXPECT_NE((*a)->run_slab_index.load(), old->run_slab_index.load());
  write(*a, "AAA");
  write(*b, "BBB");
  EXPECT_EQ(h.get("k"), "old");
  ASSERT_TRUE(h.mgr->commit((*a)->block_id, 3));
  EXPECT_EQ(h.get("k"), "AAA");
  ASSERT_TRUE(h.mgr->commit((*b)->block_id, 3));
  EXPECT_EQ(h.get("k"), "BBB");

  // Both finish, each from its own run, whatever the order: the last commit wins.
  auto early = h.mgr->allocate(K("k"), 3, false);
  auto late = h.mgr->allocate(K("k"), 3, false);
  ASSERT_TRUE(early && late);
  write(*late, "LLL");
  ASSERT_TRUE(h.mgr->commit((*late)->block_id, 3));
  EXPECT_EQ(h.get("k"), "LLL");
  write(*early, "EEE");
  ASSERT_TRUE(h.mgr->commit((*early)->block_id, 3));
  EXPECT_EQ(h.get("k"), "EEE");

  auto gone = h.mgr->allocate(K("k"), 3, false);
  ASSERT_TRUE(gone);
  write(*gone, "GGG");
  h.mgr->abort((*gone)->block_id);
  EXPECT_EQ(h.get("k"), "EEE");
  h.clock->advance(1s);
  h.mgr->drain_deferred();
  EXPECT_EQ(h.pool->allocated_slabs(), 1u);  // the value's run alone
  EXPECT_EQ(h.mgr->index()->id_count(), 1u);
}

// Uploads a client holds open between messages end without anyone writing their key again: with
// the session or connection that began them, or when their lease runs out.
TEST(UploadLease, AnOpenUploadEndsWithItsOriginOrItsLease) {
  Harness h(16, false);
  constexpr std::uint64_t kA = 11, kB = 12;
  const auto lease = h.mgr->upload_lease();
  auto write = [&](const EntryRef& e, std::string_view v) {
    std::memcpy(h.pool->base() + e->run_offset.load(), v.data(), v.size());
  };
  auto base = h.put("k", "old");
  auto a1 = h.mgr->allocate(K("k"), 3, false, kA);
  auto a2 = h.mgr->allocate(K("j"), 3, false, kA);
  auto b1 = h.mgr->allocate(K("k"), 3, false, kB);
  ASSERT_TRUE(a1 && a2 && b1);
  EXPECT_EQ(h.mgr->open_uploads(), 3u);
  write(*a2, "a2!");
  ASSERT_TRUE(h.mgr->commit((*a2)->block_id, 3));
  EXPECT_EQ(h.mgr->open_uploads(), 2u);

  // A's session ends: its open upload goes, its committed value stays, B's upload is untouched.
  h.mgr->end_uploads_of(kA);
  EXPECT_EQ(h.mgr->open_uploads(), 1u);
  EXPECT_EQ((*a1)->load_state(), BlockState::Retired);
  EXPECT_TRUE(is_err(h.mgr->commit((*a1)->block_id, 3), NotFound{}));
  EXPECT_EQ(h.get("j"), "a2!");
  EXPECT_EQ((*b1)->load_state(), BlockState::Allocated);
  h.mgr->end_uploads_of(kA);  // again: nothing left
  // The run comes back at once: its write key went first, so no late write can land in it.
  EXPECT_EQ(h.pool->allocated_slabs(), 3u);

  // B stalls: nothing sweeps it before its lease is out, the sweep ends it after, at once.
  h.clock->advance(lease - 1ms);
  EXPECT_EQ(h.mgr->sweep_expired_uploads(), 0u);
  h.clock->advance(1ms);
  EXPECT_EQ(h.mgr->sweep_expired_uploads(), 1u);
  EXPECT_EQ(h.pool->allocated_slabs(), 2u);
  EXPECT_TRUE(is_err(h.mgr->commit((*b1)->block_id, 3), NotFound{}));
  EXPECT_EQ(h.get("k"), "old");
  EXPECT_EQ(h.mgr->open_uploads(), 0u);

  // A commit that comes after the lease fails even before any sweep, and gives the run back.
  auto late = h.mgr->allocate(K("k"), 3, false, kB);
  ASSERT_TRUE(late);
  write(*late, "new");
  h.clock->advance(lease);
  EXPECT_TRUE(is_err(h.mgr->commit((*late)->block_id, 3), NotFound{}));
  EXPECT_EQ(h.get("k"), "old");
  EXPECT_EQ(h.pool->allocated_slabs(), 2u);


  // Uploads that no client holds (an inline put, a handler's own) have no lease.
  auto inl = h.mgr->allocate(K("i"), 3, true);
  ASSERT_TRUE(inl);
  h.clock->advance(lease * 2);
  EXPECT_EQ(h.mgr->sweep_expired_uploads(), 0u);
  EXPECT_TRUE(h.mgr->commit((*inl)->block_id, 3));
  EXPECT_EQ(h.mgr->index()->id_count(), 3u);
  (void)base;
}

// The sweeper thread alone brings an expired upload's run back: no allocation, no commit of its key.
TEST(UploadLease, TheSweeperEndsExpiredUploadsAndGivesTheirRunsBack) {
  auto pool = *memory::pool::SlabPool::create(4 * kSlab, kSlab);
  auto clock = std::make_shared<ManualClock>();
  auto mgr = BlockManager::create(pool, nullptr, ManagerOptions{nullptr, clock, &key_hash, std::chrono::milliseconds(40)});
  auto sweeper = sweeper::start_upload_sweeper(mgr);
  ASSERT_TRUE(sweeper) << sweeper.error().one_line();
  ASSERT_TRUE(mgr->allocate(K("k"), 2 * kSlab, false, 7));
  ASSERT_TRUE(mgr->allocate(K("j"), kSlab, false, 8));
  ASSERT_TRUE(mgr->allocate(K("v"), kSlab, false));
  ASSERT_TRUE(mgr->commit(mgr->index()->next_block_id() - 1, 1));
  ASSERT_TRUE(mgr->delete_key(K("v")));  // its run waits out the grace
  EXPECT_EQ(pool->allocated_slabs(), 4u);
  clock->advance(std::chrono::milliseconds(40) + kGrace);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while ((mgr->open_uploads() != 0 || pool->allocated_slabs() != 0) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(mgr->open_uploads(), 0u);
  EXPECT_EQ(pool->allocated_slabs(), 0u) << "the runs came back only with an allocation";
  (*sweeper)->stop();
}

// A write key that notes, when it is revoked, whether its run was still out of the pool and
// whether readers could already find the key's value.
class NotingKey final : public index::entry::RunRegistration {
 public:
  struct Seen {
    int revoked = 0;
    std::uint64_t slabs_held = 0;
    bool readable = false;
  };
  NotingKey(Harness& h, Seen& seen) : h_(h), seen_(seen) {}
  ~NotingKey() override {
    ++seen_.revoked;
    seen_.slabs_held = h_.pool->allocated_slabs();
    seen_.readable = h_.mgr->index()->find_key(K("k")) != nullptr;
  }
  std::uint32_t rkey() const override { return 1; }

 private:
  Harness& h_;
  Seen& seen_;
};

// Every way an upload ends: `commit` is how a commit (with or without storage) is checked;
// `commits` marks the ends that commit.
struct UploadEnd {
  const char* name;
  bool storage;
  std::function<void(Harness&, const EntryRef&)> end;
  bool commits = false;
};
std::vector<UploadEnd> upload_ends(std::uint64_t origin, const std::function<void(Harness&, const EntryRef&)>& commit) {
  return {
      {"commit, memory only", false, commit, true},
      {"commit, with storage", true, commit, true},
      {"abort", false, [](Harness& h, const EntryRef& e) { h.mgr->abort(e->block_id); }},
      {"its origin's end", false, [origin](Harness& h, const EntryRef&) { h.mgr->end_uploads_of(origin); }},
      {"its lease, swept", false,
       [](Harness& h, const EntryRef&) {
         h.clock->advance(h.mgr->upload_lease());
         EXPECT_EQ(h.mgr->sweep_expired_uploads(), 1u);
       }},
      {"a commit past its lease", false,
       [](Harness& h, const EntryRef& e) {
         h.clock->advance(h.mgr->upload_lease());
         EXPECT_TRUE(is_err(h.mgr->commit(e->block_id, 3), NotFound{}));
       }},
  };
}

// However an upload ends, its write key is revoked first: while its run is still out of the pool
// and before a commit makes the value readable. An upload that ended gives its run back at once.
TEST(UploadLease, EveryEndOfAnUploadRevokesItsWriteKeyFirst) {
  constexpr std::uint64_t kA = 81;
  const auto cases =
      upload_ends(kA, [](Harness& h, const EntryRef& e) { ASSERT_TRUE(h.mgr->commit(e->block_id, 3)); });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h(4, c.storage);
    auto e = h.mgr->allocate(K("k"), 3, false, kA);
    ASSERT_TRUE(e);
    NotingKey::Seen seen;
    std::unique_ptr<index::entry::RunRegistration> key = std::make_unique<NotingKey>(h, seen);
    ASSERT_TRUE((*e)->attach_write_key(key));
    std::memcpy(h.pool->base() + (*e)->run_offset.load(), "abc", 3);
    c.end(h, *e);
    EXPECT_EQ(seen.revoked, 1);
    EXPECT_EQ(seen.slabs_held, 1u) << "the run went back before its key";
    EXPECT_FALSE(seen.readable) << "the value was readable before the writer's key went";
    if (c.commits) {
      EXPECT_EQ(h.get("k"), "abc");
    } else {
      EXPECT_EQ(h.pool->allocated_slabs(), 0u) << "the run waits though no one can write into it";
    }
    // A key for an upload that is no longer open is refused: it would outlive the upload.
    std::unique_ptr<index::entry::RunRegistration> late = std::make_unique<NotingKey>(h, seen);
    EXPECT_FALSE((*e)->attach_write_key(late));
  }
}

// A write key the device will not revoke, until it is told it may.
class StubbornKey final : public index::entry::RunRegistration {
 public:
  StubbornKey(const bool& may, int& tries, bool& gone) : may_(may), tries_(tries), gone_(gone) {}
  ~StubbornKey() override { gone_ = true; }
  std::uint32_t rkey() const override { return 2; }
  bool revoke() override {
    ++tries_;
    return may_;
  }

 private:
  const bool& may_;
  int& tries_;
  bool& gone_;
};

// However an upload ends, a write key that cannot be revoked keeps its run out of the pool (a late
// write could still land in it) and a commit from becoming a value; the run comes back once a
// later try revokes the key.
TEST(UploadLease, AWriteKeyThatCannotBeRevokedKeepsItsRunOut) {
  constexpr std::uint64_t kA = 82;
  const auto cases = upload_ends(
      kA, [](Harness& h, const EntryRef& e) { EXPECT_TRUE(is_err(h.mgr->commit(e->block_id, 3), NotFound{})); });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h(4, c.storage);
    auto e = h.mgr->allocate(K("k"), 3, false, kA);
    ASSERT_TRUE(e);
    bool may = false, gone = false;
    int tries = 0;
    std::unique_ptr<index::entry::RunRegistration> key = std::make_unique<StubbornKey>(may, tries, gone);
    ASSERT_TRUE((*e)->attach_write_key(key));
    std::memcpy(h.pool->base() + (*e)->run_offset.load(), "abc", 3);
    c.end(h, *e);
    EXPECT_GE(tries, 1);
    EXPECT_FALSE(gone);
    EXPECT_EQ(h.get("k"), std::nullopt) << "a value a late write could still change was served";
    EXPECT_EQ(h.sink->count("an upload's write key could not be revoked; its run stays out of the pool until it is"), 1u);
    h.clock->advance(kGrace + std::chrono::milliseconds(1));
    h.mgr->drain_deferred();
    EXPECT_EQ(h.pool->allocated_slabs(), 1u) << "the run went back with its key still open";
    // Every other run is still handed out; that one is not.
    std::vector<EntryRef> others;
    for (int i = 0; i < 3; ++i) {
      auto o = h.mgr->allocate(K("o" + std::to_string(i)), 3, false, kA + 1 + static_cast<std::uint64_t>(i));
      ASSERT_TRUE(o);
      others.push_back(*o);
    }
    EXPECT_FALSE(h.mgr->allocate(K("full"), 3, false, kA + 9)) << "the kept run was handed out again";
    for (const auto& o : others) h.mgr->abort(o->block_id);
    may = true;
    h.clock->advance(kGrace + std::chrono::milliseconds(1));
    h.mgr->drain_deferred();
    EXPECT_TRUE(gone);
    EXPECT_EQ(h.pool->allocated_slabs(), 0u) << "the run did not come back once its key was revoked";
  }
}

// The sweeper is what brings back uploads nobody ends: a thread that cannot start is an error for
// start-up to fail on, not only a log line.
TEST(UploadLease, ASweeperThatCannotStartIsAnError) {
  Harness h(1, false);
  auto started = sweeper::start_upload_sweeper(h.mgr, [](std::function<void()>) -> std::thread {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  });
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message().rfind("cannot start thread vantu-uploads: ", 0), 0u) << started.error().message();
  EXPECT_EQ(h.sink->count("Failed to spawn the upload sweeper"), 1u);
}

// One origin may hold at most half the pool in open uploads beside its first; past it Allocate is
// NoSpace, logged once per streak, while other origins still get room.
TEST(UploadLease, OneOriginHoldsAtMostHalfThePool) {
  Harness h(16, false);
  constexpr std::uint64_t kA = 21, kB = 22;
  auto refusals = [&] {
    std::size_t n = 0;
    for (const auto& ev : h.sink->records())
      if (ev.message.find("open uploads hold its share") != std::string::npos) ++n;
    return n;
  };
  auto a1 = h.mgr->allocate(K("a1"), 6 * kSlab, false, kA);
  auto a2 = h.mgr->allocate(K("a2"), 2 * kSlab, false, kA);
  ASSERT_TRUE(a1 && a2);
  EXPECT_TRUE(is_err(h.mgr->allocate(K("a3"), 1, false, kA), NoSpace{}));
  EXPECT_TRUE(is_err(h.mgr->allocate(K("a3"), 1, false, kA), NoSpace{}));
  EXPECT_EQ(refusals(), 1u);
  auto b1 = h.mgr->allocate(K("b1"), 8 * kSlab, false, kB);
  ASSERT_TRUE(b1) << "another origin still gets its half";
  EXPECT_EQ(h.pool->allocated_slabs(), 16u);
  // A commit ends the charge: A gets room again, and a later refusal starts a new streak.
  ASSERT_TRUE(h.mgr->commit((*a2)->block_id, 2 * kSlab));
  h.mgr->end_uploads_of(kB);
  auto a4 = h.mgr->allocate(K("a4"), 2 * kSlab, false, kA);
  ASSERT_TRUE(a4);
  EXPECT_TRUE(is_err(h.mgr->allocate(K("a5"), 1, false, kA), NoSpace{}));
  EXPECT_EQ(refusals(), 2u);
  // Nothing is held once every origin is gone and the values are deleted.
  h.mgr->end_uploads_of(kA);
  ASSERT_TRUE(h.mgr->delete_key(K("a2")));
  h.clock->advance(kGrace);
  h.mgr->drain_deferred();
  EXPECT_EQ(h.pool->allocated_slabs(), 0u);
  EXPECT_EQ(h.mgr->index()->id_count(), 0u);
  EXPECT_EQ(h.mgr->open_uploads(), 0u);
}

// One origin may always hold one open upload of any size the room can take, in the pool and in
// the store; the share bounds only what it holds beside it.
TEST(UploadLease, AnOriginsFirstUploadMayTakeMoreThanItsShare) {
  Harness h(16, true);
  h.backend->cap = storage::Capacity{0, 100};
  constexpr std::uint64_t kA = 31, kB = 32;
  auto memory = h.mgr->allocate(K("m"), 12 * kSlab, false, kA);
  ASSERT_TRUE(memory) << "12 of 16 slabs, alone: " << memory.error().debug();
  EXPECT_TRUE(is_err(h.mgr->allocate(K("m2"), 1, false, kA), NoSpace{})) << "beside it, the share is spent";
  auto stored = h.mgr->allocate_storage_slot(K("s"), 80, kB);
  ASSERT_TRUE(stored) << "80 of 100 bytes, alone: " << stored.error().debug();
  EXPECT_TRUE(is_err(h.mgr->allocate_storage_slot(K("s2"), 1, kB), NoSpace{}));
}

// An ended upload's run needs no grace: its writer's key is gone, so the room is there at once,
// also for a client whose writes never went over the session that ended (a DC path).
TEST(UploadLease, AnEndedUploadsRunIsBackAtOnce) {
  Harness h(8, false);
  constexpr std::uint64_t kA = 41, kB = 42, kC = 43;
  ASSERT_TRUE(h.mgr->allocate(K("ends"), 4 * kSlab, false, kA));
  ASSERT_TRUE(h.mgr->allocate(K("stays"), 4 * kSlab, false, kB));  // the pool is full
  h.mgr->end_uploads_of(kA);
  auto next = h.mgr->allocate(K("next"), 4 * kSlab, false, kC);
  EXPECT_TRUE(next) << "the ended upload's run was not back: " << next.error().debug();
}

// A run that can hold its next release until an allocation finds no room, so that a test can
// stop a sweep in the middle of its walk exactly while another allocation looks for room.
class GatedPool final : public memory::pool::MemoryPool {
 public:
  explicit GatedPool(std::shared_ptr<memory::pool::MemoryPool> inner) : inner_(std::move(inner)) {}
  // The next free waits; wait_held() returns once it does.
  void arm() {
    std::lock_guard lk(mu_);
    armed_ = true;
  }
  void wait_held() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return held_; });
  }
  std::optional<memory::pool::SlabRun> allocate(std::uint64_t len) override {
    auto run = inner_->allocate(len);
    if (!run) {
      std::lock_guard lk(mu_);
      open_ = true;
      cv_.notify_all();
    }
    return run;
  }
  bool free(std::uint64_t slab) override {
    {
      std::unique_lock lk(mu_);
      if (std::exchange(armed_, false)) {
        held_ = true;
        cv_.notify_all();
        cv_.wait(lk, [&] { return open_; });
      }
    }
    return inner_->free(slab);
  }
  std::uint8_t* base() const override { return inner_->base(); }
  std::uint32_t rkey() const override { return inner_->rkey(); }
  std::uint64_t allocated_slabs() const override { return inner_->allocated_slabs(); }
  std::uint64_t total_slabs() const override { return inner_->total_slabs(); }
  std::uint64_t used_bytes() const override { return inner_->used_bytes(); }
  std::uint64_t total_bytes() const override { return inner_->total_bytes(); }
  std::uint64_t double_free_count() const override { return inner_->double_free_count(); }
  std::uint64_t largest_free_run() const override { return inner_->largest_free_run(); }
  void copy_out(std::uint64_t offset, std::uint64_t len, void* dst) const override { inner_->copy_out(offset, len, dst); }
  std::uint64_t slab_size() const override { return inner_->slab_size(); }

 private:
  std::shared_ptr<memory::pool::MemoryPool> inner_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool armed_ = false, held_ = false, open_ = false;
};

// An allocation that finds the pool full while a sweep is still ending expired uploads gets the
// room that sweep frees, rather than a refusal as though nothing had expired.
TEST(UploadLease, AnAllocationDuringAnotherSweepGetsTheRoomItFrees) {
  auto pool = std::make_shared<GatedPool>(*memory::pool::SlabPool::create(4 * kSlab, kSlab));
  auto clock = std::make_shared<ManualClock>();
  auto mgr = BlockManager::create(pool, nullptr, ManagerOptions{nullptr, clock});
  for (std::uint64_t origin = 1; origin <= 4; ++origin)
    ASSERT_TRUE(mgr->allocate(K(fmt::format("walked-away-{}", origin)), kSlab, false, origin));
  clock->advance(mgr->upload_lease());
  pool->arm();
  std::size_t swept = 0;
  std::thread sweep([&] { swept = mgr->sweep_expired_uploads(); });
  pool->wait_held();  // the sweep has ended its first upload and waits to free the run
  auto fresh = mgr->allocate(K("fresh"), kSlab, false);
  sweep.join();
  EXPECT_TRUE(fresh) << "refused while a sweep was ending expired uploads: " << fresh.error().debug();
  EXPECT_EQ(swept, 4u);
}

// An Allocate the share refuses makes no room first: no other value's memory copy is dropped.
TEST(UploadLease, AnAllocateRefusedByTheShareDropsNoOtherCopy) {
  Harness h(16, true);
  constexpr std::uint64_t kA = 51, kB = 52;
  ASSERT_TRUE(h.mgr->persist_full(K("hot"), K("cached")));
  ASSERT_EQ(h.get("hot"), "cached");  // a memory copy, in a run of its own
  h.clock->advance(1s);               // idle long enough to be dropped for room
  ASSERT_TRUE(h.mgr->allocate(K("a1"), 8 * kSlab, false, kA));  // A's half
  ASSERT_TRUE(h.mgr->allocate(K("b1"), 7 * kSlab, false, kB));  // the pool is full
  EXPECT_TRUE(is_err(h.mgr->allocate(K("a2"), kSlab, false, kA), NoSpace{}));
  EXPECT_EQ(h.mgr->resident_evictions.load(), 0u) << "a memory copy was dropped for an Allocate that was refused";
  auto hot = h.mgr->find_by_key(K("hot"));
  ASSERT_TRUE(hot);
  EXPECT_TRUE(hot->has_run());
}

// A chunked upload that a failed write retired no longer counts against its origin's share.
TEST(UploadLease, AChunkedUploadRetiredAfterAFailedWriteNoLongerHoldsItsShare) {
  Harness h(16, true);
  constexpr std::uint64_t kA = 61;
  h.backend->cap = storage::Capacity{0, 100};  // the share: 50 bytes
  auto first = h.mgr->allocate_storage_slot(K("k"), 40, kA);
  ASSERT_TRUE(first);
  {
    std::lock_guard lk(h.backend->mu);
    h.backend->blocks.erase(first->block_id);  // the backend lost the block: the write fails
    h.backend->fail_write = 1;
  }
  EXPECT_FALSE(h.mgr->persist_chunk(first->block_id, first->hint, 0, K("abc")));
  EXPECT_EQ(h.mgr->open_uploads(), 0u);
  auto again = h.mgr->allocate_storage_slot(K("k"), 40, kA);
  EXPECT_TRUE(again) << "the retired upload still holds the share: " << again.error().debug();
}

// A chunked upload that keeps moving never lapses: its lease counts from its last chunk, so an
// upload many leases long commits; one that stops moving ends a lease after its last chunk.
TEST(UploadLease, AChunkedUploadThatKeepsMovingNeverLapses) {
  Harness h(16, true);
  constexpr std::uint64_t kA = 71;
  const auto lease = h.mgr->upload_lease();
  const std::string value = "abcdefghijkl";
  auto up = h.mgr->allocate_storage_slot(K("slow"), value.size(), kA);
  ASSERT_TRUE(up);
  for (std::size_t i = 0; i < value.size(); ++i) {
    h.clock->advance(lease * 3 / 4);
    EXPECT_EQ(h.mgr->sweep_expired_uploads(), 0u) << "before chunk " << i;
    ASSERT_TRUE(h.mgr->persist_chunk(up->block_id, up->hint, i, K(value.substr(i, 1))))
        << "chunk " << i << ", " << (i + 1) * 3 / 4.0 << " leases after the upload began";
  }
  h.clock->advance(lease * 3 / 4);
  ASSERT_TRUE(h.mgr->commit_replacing(up->block_id, value.size()));
  EXPECT_EQ(h.stored(up->block_id), value);

  auto stalled = h.mgr->allocate_storage_slot(K("stalled"), 2, kA);
  ASSERT_TRUE(stalled);
  h.clock->advance(lease / 2);
  ASSERT_TRUE(h.mgr->persist_chunk(stalled->block_id, stalled->hint, 0, K("x")));
  h.clock->advance(lease - 1ms);
  EXPECT_EQ(h.mgr->sweep_expired_uploads(), 0u);
  h.clock->advance(1ms);
  EXPECT_EQ(h.mgr->sweep_expired_uploads(), 1u);
  EXPECT_TRUE(is_err(h.mgr->commit_replacing(stalled->block_id, 2), NotFound{}));
  EXPECT_EQ(h.mgr->open_uploads(), 0u);
}

// A pool full of uploads whose writers walked away: the next allocation finds no room, sweeps
// the expired ones and succeeds, with no timer having run.
TEST(UploadLease, AnAllocationThatFindsNoRoomSweepsExpiredUploads) {
  Harness h(16, true);
  for (std::uint64_t origin = 1; origin <= 4; ++origin)
    ASSERT_TRUE(h.mgr->allocate(K(fmt::format("k{}", origin)), 4 * kSlab, false, origin));
  EXPECT_TRUE(is_err(h.mgr->allocate(K("x"), kSlab, false, 9), NoSpace{}));
  h.clock->advance(h.mgr->upload_lease());
  auto fresh = h.mgr->allocate(K("x"), 8 * kSlab, false, 9);
  ASSERT_TRUE(fresh) << fresh.error().debug();
  EXPECT_EQ(h.mgr->open_uploads(), 1u);
  EXPECT_EQ(h.mgr->index()->id_count(), 1u);
}

// A chunked upload (TcpPutBegin) is leased too: after its lease no chunk is written, its commit
// fails and its block is freed; its session's end frees it the same way; half the storage at most.
TEST(UploadLease, StorageUploadsEndTheSameWay) {
  Harness h(16, true);
  h.backend->cap = storage::Capacity{0, 100};
  const auto base = *h.mgr->persist_full(K("k"), K("old"));
  auto s1 = h.mgr->allocate_storage_slot(K("k"), 10, 5);
  ASSERT_TRUE(s1);
  ASSERT_TRUE(h.mgr->persist_chunk(s1->block_id, s1->hint, 0, K("new")));
  EXPECT_TRUE(is_err(h.mgr->allocate_storage_slot(K("j"), 41, 5), NoSpace{})) << "past half the storage";
  h.clock->advance(h.mgr->upload_lease());
  EXPECT_TRUE(is_err(h.mgr->persist_chunk(s1->block_id, s1->hint, 3, K("x")), InvalidState{}));
  EXPECT_TRUE(is_err(h.mgr->commit_replacing(s1->block_id, 3), NotFound{}));
  EXPECT_FALSE(h.backend->contains(s1->block_id));
  EXPECT_EQ(h.stored(base), "old");

  auto s2 = h.mgr->allocate_storage_slot(K("k"), 10, 5);
  ASSERT_TRUE(s2);
  h.mgr->end_uploads_of(5);
  EXPECT_FALSE(h.backend->contains(s2->block_id));
  EXPECT_TRUE(is_err(h.mgr->commit_replacing(s2->block_id, 3), NotFound{}));
  EXPECT_EQ(h.backend->block_count(), 1u);
  EXPECT_EQ(h.mgr->open_uploads(), 0u);
}

// A chunked upload becomes a value only once every byte of it was written, whatever the order of
// its chunks: a commit before that would serve bytes nobody wrote (zeros, or unreadable slots).
TEST(StorageDirect, AChunkedUploadCommitsOnlyWhatWasWritten) {
  Harness h(8, true);
  auto up = h.mgr->allocate_storage_slot(K("k"), 10);
  ASSERT_TRUE(up);
  ASSERT_TRUE(h.mgr->persist_chunk(up->block_id, up->hint, 6, K("6789")));
  ASSERT_TRUE(h.mgr->persist_chunk(up->block_id, up->hint, 0, K("0123")));
  EXPECT_TRUE(is_err(h.mgr->commit_replacing(up->block_id, 10), InvalidState{})) << "[4, 6) never came";
  EXPECT_TRUE(is_err(h.mgr->commit_replacing(up->block_id, 7), InvalidState{}));
  ASSERT_TRUE(h.mgr->persist_chunk(up->block_id, up->hint, 3, K("345")));
  ASSERT_TRUE(h.mgr->commit_replacing(up->block_id, 10));
  EXPECT_EQ(h.stored(up->block_id), "0123456789");
}

// A resolve of a key that only storage knows, racing its delete, never puts the deleted key back.
TEST(Delete, AResolveRacingTheDeleteDoesNotBringTheKeyBack) {
  Harness h(8, true);
  {
    std::lock_guard lk(h.backend->mu);
    h.backend->blocks[7] = K("value");
    h.backend->keys[K("k")] = 7;
  }
  std::thread resolver;
  std::mutex mu;
  std::condition_variable cv;
  bool resolved = false, started = false;
  h.backend->before_free = [&](std::uint64_t) {
    if (std::exchange(started, true)) return;
    // The delete has found the key's block and is about to free it: a reader resolves it now.
    resolver = std::thread([&] {
      (void)h.mgr->resolve_from_storage(K("k"));
      std::lock_guard lk(mu);
      resolved = true;
      cv.notify_all();
    });
    // Mended, the resolve waits for the delete; unmended, it is done at once.
    std::unique_lock lk(mu);
    cv.wait_for(lk, 200ms, [&] { return resolved; });
  };
  auto deleted = h.mgr->delete_key(K("k"));
  resolver.join();
  ASSERT_TRUE(deleted) << deleted.error().debug();
  EXPECT_FALSE(h.backend->contains(7));
  EXPECT_EQ(h.mgr->find_by_key(K("k")), nullptr);
  EXPECT_TRUE(is_err(h.mgr->resolve_from_storage(K("k")), NotFound{}));
  EXPECT_EQ(h.mgr->index()->id_count(), 0u);
}

// A storage lookup of one key (a key-tree search and a device read on a drive set) holds no lock
// that a lookup of another key waits for, even when their hashes fall on one stripe.
TEST(Delete, AMissOnOneKeyDoesNotWaitForAnotherKeysStorageLookup) {
  Harness h(8, true, [](std::span<const std::uint8_t>) -> std::uint64_t { return 42; });
  {
    std::lock_guard lk(h.backend->mu);
    h.backend->blocks[7] = K("slow");
    h.backend->keys[K("slow")] = 7;
    h.backend->blocks[8] = K("quick");
    h.backend->keys[K("quick")] = 8;
  }
  std::mutex mu;
  std::condition_variable cv;
  bool inside = false, go = false;
  h.backend->before_resolve = [&](std::span<const std::uint8_t> key) {
    if (Bytes(key.begin(), key.end()) != K("slow")) return;
    std::unique_lock lk(mu);
    inside = true;
    cv.notify_all();
    cv.wait(lk, [&] { return go; });
  };
  std::thread slow([&] { (void)h.mgr->resolve_from_storage(K("slow")); });
  {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return inside; });
  }
  auto quick = std::async(std::launch::async, [&] { return h.mgr->resolve_from_storage(K("quick")); });
  const bool done = quick.wait_for(5s) == std::future_status::ready;
  {
    std::lock_guard lk(mu);
    go = true;
    cv.notify_all();
  }
  slow.join();
  EXPECT_TRUE(done) << "a lookup of one key waited for another key's storage lookup";
  auto found = quick.get();
  ASSERT_TRUE(found);
  EXPECT_EQ((*found)->block_id, 8u);
}

// read_chunk, which every chunked read path goes through, serves a committed block only: an
// upload's block, a replaced one and a deleted one are misses, and a failed read of a live block
// is a storage error.
TEST(ReadChunk, ServesOnlyTheCommittedBlockItNames) {
  Harness h(8, true);
  auto read = [&](std::uint64_t id, std::size_t n) -> BlockResult<std::string> {
    std::string out(n, '\0');
    auto st = h.mgr->read_chunk(id, 0, reinterpret_cast<std::uint8_t*>(out.data()), n);
    if (!st) return std::unexpected(st.error());
    return out;
  };
  const auto first = *h.mgr->persist_full(K("k"), K("first"));
  auto upload = h.mgr->allocate_storage_slot(K("k"), 6);
  ASSERT_TRUE(upload);
  ASSERT_TRUE(h.mgr->persist_chunk(upload->block_id, upload->hint, 0, K("second")));
  struct Case {
    const char* what;
    std::uint64_t id;
    std::optional<std::string> want;
  };
  for (const Case& c : {Case{"the committed block", first, "first"}, Case{"an open upload", upload->block_id, {}},
                        Case{"an unknown id", 999, {}}}) {
    SCOPED_TRACE(c.what);
    auto got = read(c.id, 5);
    if (c.want) {
      ASSERT_TRUE(got) << got.error().debug();
      EXPECT_EQ(*got, *c.want);
    } else {
      EXPECT_TRUE(is_err(got, NotFound{}));
    }
  }
  ASSERT_TRUE(h.mgr->commit_replacing(upload->block_id, 6));
  EXPECT_TRUE(is_err(read(first, 5), NotFound{})) << "replaced";
  EXPECT_EQ(read(upload->block_id, 6).value_or(""), "second");
  {
    std::lock_guard lk(h.backend->mu);
    h.backend->blocks.erase(upload->block_id);  // the backend lost it: a failure, not a miss
  }
  EXPECT_TRUE(is_err(read(upload->block_id, 6), Storage{}));
  const auto third = *h.mgr->persist_full(K("j"), K("third"));
  ASSERT_TRUE(h.mgr->delete_key(K("j")));
  EXPECT_TRUE(is_err(read(third, 5), NotFound{})) << "deleted";
}

TEST(StorageDirect, WritesWakeTheEvictorAtTheHighWatermark) {
  Harness h(4, true);
  int wakes = 0;
  h.backend->cap = storage::Capacity{690, 1000};
  ASSERT_TRUE(h.mgr->set_evictor_wake(EvictorWake{[&] { ++wakes; }, 70}));
  EXPECT_FALSE(h.mgr->set_evictor_wake(EvictorWake{[] {}, 1}));
  ASSERT_TRUE(h.mgr->persist_full(K("a"), K("1")));
  EXPECT_EQ(wakes, 0);
  h.backend->cap = storage::Capacity{700, 1000};
  ASSERT_TRUE(h.mgr->persist_full(K("a"), K("2")));
  EXPECT_EQ(wakes, 1);
  h.put("b", "3");  // commit applies the rule too
  EXPECT_EQ(wakes, 2);
}

TEST(MemStoreBackend, PutGetRewriteDelete) {
  auto pool = *memory::pool::SlabPool::create(8 * kSlab, kSlab);
  auto store = std::make_shared<storage::memstore::MemStore>(1 << 20, 0);
  auto mgr = BlockManager::create(pool, store);
  auto e = mgr->allocate(K("k"), 4, false);
  ASSERT_TRUE(e);
  std::memcpy(pool->base() + (*e)->run_offset.load(), "abcd", 4);
  ASSERT_TRUE(mgr->commit((*e)->block_id, 4));
  auto r = mgr->get_resident(K("k"));
  ASSERT_TRUE(r);
  char out[4];
  ASSERT_TRUE(mgr->lookup(*r, 0, reinterpret_cast<std::uint8_t*>(out), 4, true));
  EXPECT_EQ(std::string(out, 4), "abcd");
  ASSERT_TRUE(mgr->persist_full(K("k"), K("wxyz")));
  EXPECT_TRUE(mgr->delete_key(K("k")));
  EXPECT_FALSE(store->contains((*e)->block_id));
}

// A rewrite takes a second block until the swap: a memory store too full for it answers NoSpace
// (not a storage failure), keeps the old value, and counts exactly the live values afterwards.
TEST(MemStoreBackend, RewritesOfAFullStoreAnswerNoSpaceAndKeepTheOldValue) {
  constexpr std::uint64_t kValue = 1050, kKeys = 9;
  auto pool = *memory::pool::SlabPool::create(8 * kSlab, kSlab);
  auto store = std::make_shared<storage::memstore::MemStore>(10'000, 0);
  auto mgr = BlockManager::create(pool, store);
  auto key = [](std::uint64_t k) { return K(fmt::format("k{}", k)); };
  auto value_of = [&](std::uint64_t k) -> std::optional<Bytes> {
    EntryRef e = mgr->index()->find_key(key(k));
    if (!e) return std::nullopt;
    auto v = store->read(e->block_id, 0);
    if (!v) return std::nullopt;
    return *v;
  };
  for (std::uint64_t k = 0; k < kKeys; ++k) ASSERT_TRUE(mgr->persist_full(key(k), Bytes(kValue, 1)));
  EXPECT_EQ(store->used_bytes(), kKeys * kValue);  // 94.5 %: no room for a second copy of one
  EXPECT_TRUE(is_err(mgr->persist_full(key(kKeys), Bytes(kValue, 1)), NoSpace{}));
  EXPECT_TRUE(is_err(mgr->persist_full(key(0), Bytes(kValue, 2)), NoSpace{}));
  EXPECT_EQ(value_of(0), Bytes(kValue, 1));
  EXPECT_EQ(store->used_bytes(), kKeys * kValue);
  EXPECT_EQ(store->block_count(), kKeys);

  // Room for one replacement at a time: concurrent rewrites either land whole or answer NoSpace.
  ASSERT_TRUE(mgr->delete_key(key(kKeys - 1)));
  std::atomic<int> other_errors{0}, stored{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < 400; ++i) {
        const std::uint64_t k = static_cast<std::uint64_t>(t + i) % (kKeys - 1);
        auto r = mgr->persist_full(key(k), Bytes(kValue, static_cast<std::uint8_t>(t + 2)));
        if (r) {
          ++stored;
        } else if (!r.error().is<NoSpace>()) {
          ++other_errors;
        }
      }
    });
  }
  for (auto& th : ts) th.join();
  EXPECT_EQ(other_errors.load(), 0);
  EXPECT_GT(stored.load(), 0);
  EXPECT_EQ(store->used_bytes(), (kKeys - 1) * kValue);
  EXPECT_EQ(store->block_count(), kKeys - 1);
  for (std::uint64_t k = 0; k + 1 < kKeys; ++k) {
    auto v = value_of(k);
    ASSERT_TRUE(v) << k;
    ASSERT_EQ(v->size(), kValue);
    EXPECT_TRUE(std::all_of(v->begin(), v->end(), [&](std::uint8_t c) { return c == (*v)[0]; })) << k;
  }
}

TEST(Stress, ConcurrentLifeCyclesLeakNoSlab) {
  for (bool with_backend : {false, true}) {
    SCOPED_TRACE(with_backend);
    auto pool = *memory::pool::SlabPool::create(256 * kSlab, kSlab);
    auto clock = std::make_shared<ManualClock>();
    std::shared_ptr<storage::StorageBackend> store;
    if (with_backend) store = std::make_shared<storage::memstore::MemStore>(64 << 20, 0);
    auto mgr = BlockManager::create(pool, store, ManagerOptions{nullptr, clock});
    std::atomic<bool> torn{false};
    std::vector<std::thread> ts;
    for (int t = 0; t < 8; ++t) {
      ts.emplace_back([&, t] {
        std::mt19937 rng(t);
        for (int i = 0; i < 4000; ++i) {
          const std::uint32_t k = rng() % 300;
          const std::string key = "key-" + std::to_string(k);
          // Two puts sharing one Allocated run (a retried allocate) write into the same bytes;
          // writers own disjoint keys so that any mixed value a reader sees is the manager's fault.
          const bool may_write = k % 8 == static_cast<std::uint32_t>(t);
          const std::uint8_t fill = static_cast<std::uint8_t>(rng());
          const std::uint64_t len = 1 + rng() % (2 * kSlab);
          switch (rng() % 4) {
            case 0:
            case 1: {
              if (!may_write) break;
              auto e = mgr->allocate(K(key), len, false);
              if (!e) break;
              std::uint8_t* p = pool->base() + (*e)->run_offset.load();
              std::memset(p, fill, std::min<std::uint64_t>(len, (*e)->run_len.load()));
              (void)mgr->commit((*e)->block_id, len);
              break;
            }
            case 2: {
              auto e = mgr->get_resident(K(key));
              if (!e) break;
              std::vector<std::uint8_t> buf((*e)->data_len.load());
              if (mgr->lookup(*e, 0, buf.data(), buf.size(), false) && !buf.empty()) {
                // A value is written by one put with one byte: any mix is a torn read.
                if (std::any_of(buf.begin(), buf.end(), [&](std::uint8_t c) { return c != buf[0]; })) torn = true;
              }
              break;
            }
            case 3:
              (void)mgr->delete_key(K(key));
              break;
          }
          if (i % 100 == 0) clock->advance(10ms);
        }
      });
    }
    for (auto& th : ts) th.join();
    EXPECT_FALSE(torn.load());
    // Index consistency: every key's entry stands in by_id under its id, the counts agree, and
    // no entry outside the maps still holds a run.
    std::uint64_t keyed = 0, runs = 0;
    for (int k = 0; k < 300; ++k) {
      auto e = mgr->index()->find_key(K("key-" + std::to_string(k)));
      if (!e) continue;
      ++keyed;
      EXPECT_EQ(mgr->find_by_id(e->block_id).get(), e.get());
      EXPECT_NE(e->load_state(), BlockState::Retired);
      if (e->has_run()) runs += memory::pool::slabs_for(e->run_len.load(), kSlab);
    }
    EXPECT_EQ(mgr->index()->keyed_count(), keyed);
    EXPECT_EQ(mgr->index()->id_count(), keyed);
    clock->advance(1s);
    mgr->drain_deferred();
    EXPECT_EQ(pool->allocated_slabs(), runs);
    // Delete everything left, wait out every grace period: no slab may stay allocated.
    for (int k = 0; k < 300; ++k) (void)mgr->delete_key(K("key-" + std::to_string(k)));
    clock->advance(1s);
    mgr->drain_deferred();
    EXPECT_EQ(mgr->index()->keyed_count(), 0u);
    EXPECT_EQ(mgr->index()->id_count(), 0u);
    EXPECT_EQ(pool->allocated_slabs(), 0u);
    EXPECT_EQ(pool->double_free_count(), 0u);
  }
}

}  // namespace
}  // namespace vantu::block::manager
