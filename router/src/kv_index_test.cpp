#include "router/src/kv_index.hpp"

#include <gtest/gtest.h>
#include <xxhash.h>

#include <atomic>
#include <numeric>
#include <random>
#include <unordered_map>

#include "common/src/log.hpp"

namespace vantu_router::kv_index {
namespace {

using namespace std::chrono_literals;
using Held = std::pair<std::uint64_t, std::uint64_t>;

// Subscribers that do nothing but wait for their abort, counting starts and ends.
class IdleSource final : public KvEventSource {
 public:
  bool threads = false;
  std::atomic<int> started{0};
  std::atomic<int> ended{0};
  std::vector<std::string> subscribed;
  SubscriberBody subscribe(std::string server, std::shared_ptr<ServerIndex>) override {
    subscribed.push_back(server);
    if (!threads) return {};
    return [this](const AbortSignal& abort) {
      started.fetch_add(1);
      while (!abort.wait_for(10s)) {
      }
      ended.fetch_add(1);
    };
  }
};

// Token ids of block `b` of a prompt: distinct per block and per `salt`.
std::vector<std::uint32_t> prompt(std::size_t blocks, std::uint64_t bs, std::uint32_t salt = 0) {
  std::vector<std::uint32_t> t(blocks * bs);
  std::iota(t.begin(), t.end(), salt * 100000u + 1);
  return t;
}

BlockStored stored(std::vector<BlockKey> keys, std::optional<BlockKey> parent, std::vector<std::uint32_t> tokens,
                   std::uint64_t bs, KvMedium medium = KvMedium::Gpu, std::uint64_t group = 0,
                   std::optional<KvCacheKind> kind = std::nullopt) {
  BlockStored s;
  s.block_hashes = std::move(keys);
  s.parent_block_hash = parent;
  s.token_ids = std::move(tokens);
  s.block_size = bs;
  s.medium = medium;
  s.group_id = group;
  s.kv_cache_spec_kind = kind;
  return s;
}

struct Fixture {
  explicit Fixture(std::uint64_t max_blocks = 1000000) {
    metrics = metrics::RouterMetrics::build(std::chrono::seconds(60));
    source = std::make_shared<IdleSource>();
    index = KvIndex::create(source, metrics, max_blocks);
    RetainedServer s{server, true};
    KvIndex::retain_servers(std::span(&s, 1), index);
    si = index->server_index(server);
  }
  void apply(std::vector<KvEvent> evs) { KvIndex::apply_events(*si, evs); }
  std::string text() const { return metrics->registry->encode(); }
  std::pair<std::uint64_t, std::uint64_t> held(const std::vector<std::uint32_t>& t) const {
    return index->held_tokens(server, t);
  }

  std::string server = "http://10.0.0.1:8000";
  std::shared_ptr<metrics::RouterMetrics> metrics;
  std::shared_ptr<IdleSource> source;
  std::shared_ptr<KvIndex> index;
  std::shared_ptr<ServerIndex> si;
};

TEST(KvIndexTest, HashTokenBlockIsXxh3OverLittleEndianIds) {
  const std::uint32_t ids[] = {1, 0x01020304};
  const unsigned char bytes[] = {1, 0, 0, 0, 4, 3, 2, 1};
  EXPECT_EQ(hash_token_block(ids), XXH3_64bits(bytes, sizeof bytes));
  EXPECT_NE(hash_token_block(ids), hash_token_block(std::vector<std::uint32_t>{0x01020304, 1}));
  EXPECT_EQ(medium_name(KvMedium::Gpu), "Gpu");
  EXPECT_EQ(medium_name(KvMedium::Cpu), "Cpu");
}

// The flat table against std::unordered_map under random inserts, overwrites and erases, with
// small keys so probe runs wrap and cluster and deletions must shift members back.
TEST(KvIndexTest, FlatMapAgreesWithAReferenceMap) {
  detail::FlatMap<BlockKey, std::uint64_t, detail::KeyHash> flat;
  std::unordered_map<BlockKey, std::uint64_t> ref;
  std::mt19937_64 rng(7);
  for (int step = 0; step < 200000; ++step) {
    const BlockKey k = rng() % 3000;
    switch (rng() % 3) {
      case 0:
      case 1:
        flat.insert_or_assign(k, static_cast<std::uint64_t>(step));
        ref[k] = static_cast<std::uint64_t>(step);
        break;
      default:
        EXPECT_EQ(flat.erase(k), ref.erase(k) == 1);
    }
    if (step % 20000 == 0 || step == 199999) {
      ASSERT_EQ(flat.size(), ref.size());
      for (BlockKey q = 0; q < 3000; ++q) {
        auto it = ref.find(q);
        const std::uint64_t* v = flat.find(q);
        ASSERT_EQ(v != nullptr, it != ref.end()) << q;
        if (v) {
          ASSERT_EQ(*v, it->second);
        }
      }
    }
  }
  flat.clear();
  EXPECT_TRUE(flat.empty());
  EXPECT_FALSE(flat.contains(1));

  MediumIndex m;
  const std::uint32_t block[] = {1, 2, 3, 4};
  m.children.insert_or_assign(ChildKey{std::nullopt, hash_token_block(block)}, 10);
  m.children.insert_or_assign(ChildKey{10, hash_token_block(block)}, 11);
  EXPECT_EQ(KvIndex::lookup_block(m, std::nullopt, hash_token_block(block)), 10u);
  EXPECT_EQ(KvIndex::lookup_block(m, 10, hash_token_block(block)), 11u);
  EXPECT_EQ(KvIndex::lookup_block(m, 11, hash_token_block(block)), std::nullopt);
  EXPECT_EQ(KvIndex::lookup_block(m, 0, hash_token_block(block)), std::nullopt) << "parent 0 is not parent none";
}

TEST(KvIndexTest, EvictsOldestBeyondTheBoundAndRestampsStoredAgain) {
  const std::uint64_t bs = 4;
  {
    Fixture f(3);
    // A, B, C, D as four single-block stores: A goes first.
    for (std::uint32_t i = 0; i < 4; ++i) f.apply({stored({100 + i}, std::nullopt, prompt(1, bs, i), bs)});
    EXPECT_FALSE(f.si->holds(KvMedium::Gpu, 100));
    for (BlockKey k : {101, 102, 103}) EXPECT_TRUE(f.si->holds(KvMedium::Gpu, k)) << k;
    EXPECT_NE(f.text().find("vantu_router_kv_indexed_blocks{server=\"http://10.0.0.1:8000\"} 3"), std::string::npos)
        << f.text();
  }
  {
    Fixture f(3);
    for (std::uint32_t i = 0; i < 3; ++i) f.apply({stored({100 + i}, std::nullopt, prompt(1, bs, i), bs)});
    // A stored again moves behind C; D then evicts B, and A's old pair is skipped.
    f.apply({stored({100}, std::nullopt, prompt(1, bs, 0), bs)});
    f.apply({stored({103}, std::nullopt, prompt(1, bs, 3), bs)});
    EXPECT_TRUE(f.si->holds(KvMedium::Gpu, 100));
    EXPECT_FALSE(f.si->holds(KvMedium::Gpu, 101));
    EXPECT_TRUE(f.si->holds(KvMedium::Gpu, 102));
    EXPECT_TRUE(f.si->holds(KvMedium::Gpu, 103));
    f.apply({stored({104}, std::nullopt, prompt(1, bs, 4), bs)});
    EXPECT_FALSE(f.si->holds(KvMedium::Gpu, 102));
    EXPECT_TRUE(f.si->holds(KvMedium::Gpu, 100));
  }
  {
    // Many re-stores of one key with a bound of 2: the queue stays compacted, the block stays.
    Fixture f(2);
    f.apply({stored({7}, std::nullopt, prompt(1, bs, 7), bs)});
    for (int i = 0; i < 50; ++i) f.apply({stored({8}, std::nullopt, prompt(1, bs, 8), bs)});
    EXPECT_TRUE(f.si->holds(KvMedium::Gpu, 7));
    EXPECT_TRUE(f.si->holds(KvMedium::Gpu, 8));
    EXPECT_EQ(f.si->block_count(KvMedium::Gpu), 2u);
  }
  {
    Fixture f(0);
    f.apply({stored({1, 2}, std::nullopt, prompt(2, bs), bs)});
    EXPECT_EQ(f.si->block_count(KvMedium::Gpu), 0u);
    EXPECT_EQ(f.held(prompt(2, bs)), Held(0, 0));
  }
}

TEST(KvIndexTest, HeldTokensWalksTheChainPerMedium) {
  const std::uint64_t bs = 16;
  Fixture f;
  auto p = prompt(4, bs);
  // GPU holds the first two blocks of the chain, CPU memory all four.
  f.apply({stored({1, 2}, std::nullopt, std::vector<std::uint32_t>(p.begin(), p.begin() + 2 * bs), bs),
           stored({11, 12, 13, 14}, std::nullopt, p, bs, KvMedium::Cpu)});
  EXPECT_EQ(f.held(p), Held(2 * bs, 4 * bs));

  struct Case {
    const char* name;
    std::vector<std::uint32_t> tokens;
    std::pair<std::uint64_t, std::uint64_t> want;
  };
  auto two_and_a_half = std::vector<std::uint32_t>(p.begin(), p.begin() + 2 * bs + bs / 2);
  auto second_differs = p;
  second_differs[bs + 3] ^= 1;
  std::vector<Case> cases = {
      {"shorter than a block", std::vector<std::uint32_t>(p.begin(), p.begin() + bs - 1), {0, 0}},
      {"two and a half blocks", two_and_a_half, {2 * bs, 2 * bs}},
      {"second block differs", second_differs, {bs, bs}},
      {"other prompt", prompt(4, bs, 9), {0, 0}},
  };
  for (const auto& c : cases) EXPECT_EQ(f.held(c.tokens), c.want) << c.name;

  EXPECT_EQ(f.index->held_tokens("http://unknown:1", p), Held(0, 0));
  f.si->resyncing = true;
  EXPECT_EQ(f.held(p), Held(0, 0));
  f.si->resyncing = false;

  // A removal on the GPU breaks its chain after block 1; CPU is untouched.
  f.apply({BlockRemoved{{2}, 0, KvMedium::Gpu}});
  EXPECT_EQ(f.held(p), Held(bs, 4 * bs));
  // The medium without an index: a removal creates none.
  Fixture g;
  g.apply({BlockRemoved{{2}, 0, KvMedium::Cpu}});
  EXPECT_EQ(g.si->block_size(KvMedium::Cpu), 0u);
}

TEST(KvIndexTest, ChildEntryGoesOnlyWhileItNamesTheRemovedKey) {
  const std::uint64_t bs = 4;
  Fixture f;
  auto p = prompt(1, bs);
  f.apply({stored({1}, std::nullopt, p, bs)});
  f.apply({stored({2}, std::nullopt, p, bs)});  // same (parent, content): the child now names 2
  f.apply({BlockRemoved{{1}, 0, KvMedium::Gpu}});
  EXPECT_EQ(f.held(p), Held(bs, 0));
  f.apply({BlockRemoved{{2}, 0, KvMedium::Gpu}});
  EXPECT_EQ(f.held(p), Held(0, 0));
}

TEST(KvIndexTest, BlockSizeChangeResetsThatMediumOnly) {
  Fixture f;
  auto p4 = prompt(2, 4);
  f.apply({stored({1, 2}, std::nullopt, p4, 4), stored({5, 6}, std::nullopt, p4, 4, KvMedium::Cpu),
           stored({1}, std::nullopt, {}, 0, KvMedium::Gpu, 1, KvCacheKind::Mamba)});
  EXPECT_TRUE(f.si->in_mamba(KvMedium::Gpu, 1));
  f.apply({stored({9}, std::nullopt, prompt(1, 8, 3), 8)});
  EXPECT_EQ(f.si->block_count(KvMedium::Gpu), 1u);
  EXPECT_FALSE(f.si->in_mamba(KvMedium::Gpu, 1));
  EXPECT_EQ(f.si->block_size(KvMedium::Gpu), 8u);
  EXPECT_EQ(f.si->block_count(KvMedium::Cpu), 2u);
  EXPECT_EQ(f.si->block_size(KvMedium::Cpu), 4u);
}

TEST(KvIndexTest, GroupKindsAndTheMambaDepthRule) {
  const std::uint64_t bs = 4;
  Fixture f;
  auto p = prompt(4, bs);
  // A group without a remembered kind other than 0 is skipped; group 0 is full attention.
  f.apply({stored({1, 2, 3, 4}, std::nullopt, p, bs, KvMedium::Gpu, 5)});
  EXPECT_EQ(f.si->block_count(KvMedium::Gpu), 0u);
  f.apply({stored({1, 2, 3, 4}, std::nullopt, p, bs)});
  EXPECT_EQ(f.held(p).first, 4 * bs);
  // Group 1 turns Mamba with an empty key list: matches need a mamba key now.
  f.apply({stored({}, std::nullopt, {}, 0, KvMedium::Gpu, 1, KvCacheKind::Mamba)});
  EXPECT_EQ(f.held(p).first, 0u);
  f.apply({stored({1, 3}, std::nullopt, {}, 0, KvMedium::Gpu, 1)});
  EXPECT_EQ(f.held(p).first, 3 * bs);  // the deepest walked block in `mamba` is 3
  // A removal in the Mamba group only leaves `mamba`; the chain stays.
  f.apply({BlockRemoved{{3}, 1, KvMedium::Gpu}});
  EXPECT_TRUE(f.si->holds(KvMedium::Gpu, 3));
  EXPECT_EQ(f.held(p).first, bs);
  // A walk that stops at a miss ignores mamba keys beyond it.
  f.apply({BlockRemoved{{2}, 0, KvMedium::Gpu}});
  f.apply({stored({4}, std::nullopt, {}, 0, KvMedium::Gpu, 1)});
  EXPECT_EQ(f.held(p).first, bs);
  // Other kind skips the event but is remembered; AllBlocksCleared forgets every kind.
  f.apply({stored({9}, std::nullopt, prompt(1, bs, 5), bs, KvMedium::Gpu, 2, KvCacheKind::Other)});
  EXPECT_FALSE(f.si->holds(KvMedium::Gpu, 9));
  f.apply({AllBlocksCleared{}});
  EXPECT_EQ(f.si->block_count(KvMedium::Gpu), 0u);
  f.apply({stored({1, 2, 3}, std::nullopt, std::vector<std::uint32_t>(p.begin(), p.begin() + 3 * bs), bs)});
  EXPECT_EQ(f.held(p).first, 3 * bs);  // no mamba group any more
}

TEST(KvIndexTest, MambaSetStaysWithinTheBound) {
  const std::uint64_t bs = 4;
  Fixture f(2);
  f.apply({stored({}, std::nullopt, {}, 0, KvMedium::Gpu, 1, KvCacheKind::Mamba)});
  f.apply({stored({1, 2, 3}, std::nullopt, {}, 0, KvMedium::Gpu, 1)});
  // With no blocks the third key empties the set.
  EXPECT_FALSE(f.si->in_mamba(KvMedium::Gpu, 1));
  EXPECT_FALSE(f.si->in_mamba(KvMedium::Gpu, 3));
  f.apply({stored({1, 2}, std::nullopt, prompt(2, bs), bs)});
  f.apply({stored({1, 7, 8}, std::nullopt, {}, 0, KvMedium::Gpu, 1)});
  EXPECT_TRUE(f.si->in_mamba(KvMedium::Gpu, 1));
  EXPECT_FALSE(f.si->in_mamba(KvMedium::Gpu, 7));
  // Eviction takes the evicted key out of `mamba` too.
  f.apply({stored({20}, std::nullopt, prompt(1, bs, 6), bs)});
  EXPECT_FALSE(f.si->holds(KvMedium::Gpu, 1));
  EXPECT_FALSE(f.si->in_mamba(KvMedium::Gpu, 1));
}

TEST(KvIndexTest, NoTokenIdsWarnsOncePerServerIndex) {
  auto capture = std::make_shared<vantu::log::CaptureSink>();
  vantu::log::replace_for_test(capture);
  const std::string_view msg = "KV events carry no token ids";
  Fixture f;
  f.apply({stored({1}, std::nullopt, {}, 0), stored({2}, std::nullopt, {}, 0, KvMedium::Cpu)});
  f.apply({stored({1, 2}, std::nullopt, prompt(1, 4), 4)});  // too few token ids: silent
  EXPECT_EQ(capture->count(msg), 1u);
  EXPECT_EQ(f.si->block_count(KvMedium::Gpu), 0u);
  auto recs = capture->records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].target, "vantu_router::kv_index");
  EXPECT_EQ(recs[0].fields, (std::vector<std::pair<std::string, std::string>>{{"server", f.server}, {"medium", "Gpu"}}));
  Fixture g;
  g.apply({stored({1}, std::nullopt, {}, 0)});
  EXPECT_EQ(capture->count(msg), 2u);
  vantu::log::replace_for_test(nullptr);
}

TEST(KvIndexTest, RetainServersFollowsTheHealthyServers) {
  auto metrics = metrics::RouterMetrics::build(std::chrono::seconds(60));
  auto source = std::make_shared<IdleSource>();
  source->threads = true;
  auto index = KvIndex::create(source, metrics, 100);
  KvIndex::retain_servers({}, nullptr);  // no index: nothing to do

  const std::string a = "http://127.0.0.1:8001", b = "http://127.0.0.1:8002", c = "http://127.0.0.1:8003";
  std::vector<RetainedServer> pool = {{a, true}, {b, true}, {c, false}};
  KvIndex::retain_servers(pool, index);
  EXPECT_EQ(index->servers(), (std::vector<std::string>{a, b}));
  EXPECT_EQ(source->subscribed, (std::vector<std::string>{a, b}));
  auto sa = index->server_index(a);
  KvIndex::apply_events(*sa, std::vector<KvEvent>{stored({1}, std::nullopt, prompt(1, 4), 4)});
  sa->count_gap();
  sa->record_lag(0.5);
  const std::string blocks_a = "vantu_router_kv_indexed_blocks{server=\"" + a + "\"} 1";
  const std::string lag_a = "vantu_router_kv_event_lag_seconds{server=\"" + a + "\"}";
  const std::string gaps_a = "vantu_router_kv_event_gaps_total{server=\"" + a + "\"} 1";
  auto text = metrics->registry->encode();
  EXPECT_NE(text.find(blocks_a), std::string::npos) << text;
  EXPECT_NE(text.find(lag_a), std::string::npos);

  // The same set again changes nothing.
  KvIndex::retain_servers(pool, index);
  EXPECT_EQ(source->subscribed.size(), 2u);
  EXPECT_EQ(index->server_index(a), sa);

  // A fails its health check: its subscriber ends, its two gauges go, its gap count stays.
  pool[0].healthy = false;
  KvIndex::retain_servers(pool, index);
  EXPECT_EQ(source->ended.load(), 1);
  EXPECT_EQ(index->servers(), (std::vector<std::string>{b}));
  EXPECT_TRUE(sa->removed());
  text = metrics->registry->encode();
  EXPECT_EQ(text.find(blocks_a), std::string::npos) << text;
  EXPECT_EQ(text.find(lag_a), std::string::npos);
  EXPECT_NE(text.find(gaps_a), std::string::npos);
  // The old record still takes events, but no metric moves.
  KvIndex::apply_events(*sa, std::vector<KvEvent>{stored({2}, std::nullopt, prompt(1, 4, 1), 4)});
  sa->count_gap();
  text = metrics->registry->encode();
  EXPECT_EQ(text.find("vantu_router_kv_indexed_blocks{server=\"" + a), std::string::npos);
  EXPECT_NE(text.find(gaps_a), std::string::npos);

  // Healthy again: a new, empty record and a new subscriber.
  pool[0].healthy = true;
  KvIndex::retain_servers(pool, index);
  auto sa2 = index->server_index(a);
  ASSERT_TRUE(sa2);
  EXPECT_NE(sa2, sa);
  EXPECT_EQ(sa2->block_count(KvMedium::Gpu), 0u);
  EXPECT_EQ(source->subscribed.size(), 3u);

  // Tear-down aborts the rest.
  index.reset();
  EXPECT_EQ(source->ended.load(), 3);
  EXPECT_EQ(source->started.load(), 3);
}

}  // namespace
}  // namespace vantu_router::kv_index
