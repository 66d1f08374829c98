#include "router/src/pool.hpp"

#include <gtest/gtest.h>
#include <xxhash.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <random>
#include <functional>
#include <future>
#include <thread>

#include "common/src/log.hpp"
#include "router/src/app.hpp"
#include "router/src/http_test_util.hpp"
#include "router/src/pool_probe.hpp"
#include "router/src/pool_rebalance.hpp"

namespace vantu_router::pool {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

Instant t0() { return Instant{} + std::chrono::hours(1); }

struct PoolFixture {
  std::shared_ptr<metrics::RouterMetrics> metrics = metrics::RouterMetrics::build(std::chrono::seconds(60));
  std::shared_ptr<Pool> pool;
  explicit PoolFixture(PoolSettings s = {}) {
    pool = std::make_shared<Pool>(s, std::make_shared<EngineAdapter>(std::nullopt), metrics);
  }
  ServerPtr add(std::string url, ServerSource src = ServerSource::Static, bool local = false, Instant now = t0()) {
    auto s = pool->add_server(url, src, local, now);
    EXPECT_TRUE(s.has_value());
    return *s;
  }
  std::string text() const { return metrics->registry->encode(); }
  bool has(std::string_view line) const { return text().find(line) != std::string::npos; }
};

TEST(PoolTest, LeastLoadedRotatesTiesAndPrefersLocalAtMinimum) {
  PoolFixture f;
  std::vector<ServerPtr> list;
  for (std::uint64_t load : {3, 1, 1, 2}) {
    auto s = f.add("http://10.0.0." + std::to_string(list.size() + 1) + ":8000");
    s->in_flight = load;  // no good load read: the estimate is in_flight
    list.push_back(s);
  }
  std::vector<std::size_t> got;
  for (int i = 0; i < 8; ++i) {
    auto pick = f.pool->least_loaded(list);
    ASSERT_TRUE(pick);
    got.push_back(std::find(list.begin(), list.end(), *pick) - list.begin());
  }
  EXPECT_EQ(got, (std::vector<std::size_t>{1, 1, 2, 1, 1, 1, 2, 1}));
  EXPECT_EQ(f.pool->rotation.load(), 8u);

  list[2]->local = true;
  for (int i = 0; i < 4; ++i) EXPECT_EQ(*f.pool->least_loaded(list), list[2]);
  EXPECT_EQ(f.pool->rotation.load(), 8u);
  EXPECT_FALSE(f.pool->least_loaded({}));
}

TEST(PoolTest, LoadEstimateAndBoundSaturate) {
  PoolFixture f;
  auto a = f.add("http://10.0.0.1:8000");
  auto b = f.add("http://10.0.0.2:8000");
  a->reported_load = UINT64_MAX;
  a->load_known = true;
  {
    auto g = a->begin_request(f.metrics);
    EXPECT_EQ(a->load_estimate(), UINT64_MAX);  // not wrapped to 0
    EXPECT_EQ(*f.pool->least_loaded({a, b}), b);
  }
  EXPECT_EQ(a->in_flight.load(), 0u);
  EXPECT_EQ(a->started.load(), 1u);
  EXPECT_GT(load_bound({a, b}, 0.25), 1e18);

  // Local preference within the bound.
  PoolFixture g;
  auto l = g.add("http://10.0.1.1:8000", ServerSource::Static, true);
  auto o1 = g.add("http://10.0.1.2:8000");
  auto o2 = g.add("http://10.0.1.3:8000");
  EXPECT_EQ(load_bound({l, o1, o2}, 0.25), 1.0);
  EXPECT_EQ(g.pool->prefer_local_within_bound({l, o1, o2}, o1), l);
  EXPECT_EQ(g.pool->prefer_local_within_bound({o2, o1, l}, o1), l);  // wherever it stands
  EXPECT_EQ(g.pool->prefer_local_within_bound({o2, o1}, o1), o1);    // no local member
  l->in_flight = 2;
  EXPECT_EQ(load_bound({l, o1, o2}, 0.25), 2.0);
  EXPECT_EQ(g.pool->prefer_local_within_bound({l, o1, o2}, o1), o1);
  EXPECT_EQ(g.pool->prefer_local_within_bound({o2, o1, l}, o2), o2);
}

// The packed sort must order exactly as (score, position) descending, also where scores tie
// exactly or only in the high bits it sorts on first.
TEST(PoolTest, OrderByScoreMatchesTheFullComparison) {
  auto reference = [](const std::vector<std::uint64_t>& sc) {
    std::vector<std::size_t> o(sc.size());
    for (std::size_t i = 0; i < o.size(); ++i) o[i] = i;
    std::sort(o.begin(), o.end(), [&](std::size_t a, std::size_t b) { return sc[a] != sc[b] ? sc[a] > sc[b] : a > b; });
    return o;
  };
  std::mt19937_64 rng(7);
  std::vector<std::vector<std::uint64_t>> cases = {
      {5},
      {9, 9},
      {0x100, 0x101, 0x1FF, 0x100},                       // differ only in the low bits
      {~0ull, 0, ~0ull - 1, 1, ~0ull},                      // extremes and an exact tie
  };
  for (std::size_t n : {3u, 16u, 32u, 33u, 64u, 65u, 300u}) {
    std::vector<std::uint64_t> sc(n);
    for (auto& v : sc) v = (rng() % 4) << 60 | (rng() & 0x1FF);  // crowded high bits, varied low bits
    cases.push_back(sc);
    for (auto& v : sc) v = rng();
    cases.push_back(sc);
  }
  for (const auto& sc : cases) {
    std::vector<std::uint64_t> scratch(sc.size());
    EXPECT_EQ(order_by_score(sc, scratch), reference(sc)) << sc.size() << " scores";
  }
}

// Few scores are ranked in lanes whose width depends on the processor: every width must give
// the full comparison's order, ties in the compared prefix and exact ties included.
TEST(PoolTest, OrderOfFewScoresIsTheSameForEveryLaneWidth) {
  std::mt19937_64 rng(11);
  std::vector<std::vector<std::uint64_t>> cases = {{}, {5}, {9, 9}, {0x100, 0x101, 0x1FF, 0x100}, {~0ull, 0, ~0ull - 1, 1, ~0ull}};
  for (std::size_t n = 2; n <= 32; ++n) {
    std::vector<std::uint64_t> sc(n);
    for (auto& v : sc) v = rng();
    cases.push_back(sc);
    for (auto& v : sc) v = (rng() % 3) << 61 | (rng() & 0xFFFF);  // prefixes tie, low bits differ
    cases.push_back(sc);
    for (auto& v : sc) v = rng() % 4;  // exact ties
    cases.push_back(sc);
  }
  std::size_t widths = 0;
  for (std::size_t lanes : {4u, 8u}) {
    std::vector<std::size_t> probe(1);
    if (!order_few_with_lanes(std::vector<std::uint64_t>{1}, probe, lanes)) continue;
    ++widths;
    for (const auto& sc : cases) {
      std::vector<std::size_t> got(sc.size());
      ASSERT_TRUE(order_few_with_lanes(sc, got, lanes));
      std::vector<std::size_t> expect(sc.size());
      for (std::size_t i = 0; i < expect.size(); ++i) expect[i] = i;
      std::sort(expect.begin(), expect.end(), [&](std::size_t a, std::size_t b) { return sc[a] != sc[b] ? sc[a] > sc[b] : a > b; });
      EXPECT_EQ(got, expect) << lanes << " lanes, " << sc.size() << " scores";
    }
  }
  EXPECT_GE(widths, 1u);  // four lanes are always there
  std::vector<std::size_t> out(33);
  EXPECT_FALSE(order_few_with_lanes(std::vector<std::uint64_t>(33), out, 4));
}

// The scores computed in lanes must be the library's XXH3-64 bit for bit, or routers that score
// differently would disagree on every session.
TEST(PoolTest, WideRendezvousScoresAreTheLibrarys) {
  std::mt19937_64 rng(5);
  std::vector<std::uint64_t> seeds = {0, ~0ull, 0xFFFFFFFFull, 0xFFFFFFFF00000000ull, 0x80000000ull, 1, 0x0123456789abcdefull, 0xFF};
  while (seeds.size() < 64) seeds.push_back(rng());
  std::size_t scored = 0;
  for (std::uint64_t h : std::vector<std::uint64_t>{0, ~0ull, 1, 0x0123456789abcdefull, rng(), rng(), rng()}) {
    unsigned char le[8];
    for (int i = 0; i < 8; ++i) le[i] = static_cast<unsigned char>(h >> (8 * i));
    for (std::size_t n : std::vector<std::size_t>{0, 7, 8, 15, 16, 64}) {
      std::vector<std::uint64_t> score(n);
      const std::size_t done = rendezvous_scores_wide(h, std::span(seeds).first(n), score);
      EXPECT_LE(done, n);
      for (std::size_t i = 0; i < done; ++i) EXPECT_EQ(score[i], XXH3_64bits_withSeed(le, 8, seeds[i])) << h << " seed " << seeds[i];
      scored += done;
    }
  }
  if (scored == 0) GTEST_SKIP() << "the processor has no 64-bit multiplying lanes; scores come from the library";
}

TEST(PoolTest, RendezvousIsStableUnderReorderAndRemoval) {
  // Golden: the score is XXH3-64 of the little-endian hash seeded by XXH3-64 of the URL.
  const std::string k0 = "http://10.0.0.1:8000", k1 = "http://10.0.0.2:8000";
  std::uint64_t h = 0x0123456789abcdefull;
  unsigned char le[8];
  for (int i = 0; i < 8; ++i) le[i] = static_cast<unsigned char>(h >> (8 * i));
  auto score = [&](const std::string& k) { return XXH3_64bits_withSeed(le, 8, XXH3_64bits(k.data(), k.size())); };
  auto o = rendezvous_order(h, {k0, k1});
  EXPECT_EQ(o, (score(k0) > score(k1) ? std::vector<std::size_t>{0, 1} : std::vector<std::size_t>{1, 0}));
  EXPECT_EQ(XXH3_64bits("", 0), 0x2D06800538D394C2ull);  // the library is the standard XXH3

  std::vector<std::string> urls;
  for (int i = 0; i < 12; ++i) urls.push_back("http://10.0.0." + std::to_string(i) + ":8000");
  auto order_of = [](std::uint64_t h, const std::vector<std::string>& u) {
    std::vector<std::string_view> keys(u.begin(), u.end());
    std::vector<std::string> out;
    for (auto i : rendezvous_order(h, keys)) out.push_back(u[i]);
    return out;
  };
  for (std::uint64_t sess : {1ull, 42ull, 0xffffffffffffffffull}) {
    auto base = order_of(sess, urls);
    auto rev = urls;
    std::reverse(rev.begin(), rev.end());
    EXPECT_EQ(order_of(sess, rev), base);
    auto fewer = urls;
    std::erase(fewer, base.back());
    auto after = order_of(sess, fewer);
    auto expect = base;
    expect.pop_back();
    EXPECT_EQ(after, expect);
  }
}

TEST(PoolTest, AddLeansCountsAndReAdds) {
  auto capture = std::make_shared<vantu::log::CaptureSink>();
  vantu::log::replace_for_test(capture);
  PoolFixture f;
  std::vector<Lean> leans;
  for (int i = 0; i < 7; ++i) leans.push_back(f.add("http://10.0.0." + std::to_string(i) + ":8000")->lean());
  using enum Lean;
  EXPECT_EQ(leans, (std::vector<Lean>{Prefill, Decode, Decode, Prefill, Decode, Prefill, Decode}));
  EXPECT_TRUE(f.has("vantu_router_servers{source=\"static\",state=\"joining\"} 7"));
  EXPECT_TRUE(f.has("vantu_router_servers{source=\"registered\",state=\"rejected\"} 0"));
  EXPECT_EQ(capture->count("server added"), 7u);

  // A dns add of a known static server sets `listed`, keeps the source and logs nothing.
  auto again = f.add("http://10.0.0.0:8000", ServerSource::Dns);
  EXPECT_EQ(again->source, ServerSource::Static);
  EXPECT_TRUE(again->listed());
  EXPECT_EQ(capture->count("server added"), 7u);

  // Early in the clock's life lean_since is now.
  PoolFixture g;
  auto early = Instant{} + 1s;
  EXPECT_EQ(g.add("http://10.0.0.1:1", ServerSource::Static, false, early)->lean_and_since().second, early);
  EXPECT_EQ(g.add("http://10.0.0.2:1")->lean_and_since().second, t0() - 10s);
  vantu::log::replace_for_test(nullptr);
}

TEST(PoolTest, WithdrawDrainsUnlistedAndExpiredButNotStatic) {
  auto capture = std::make_shared<vantu::log::CaptureSink>();
  vantu::log::replace_for_test(capture);
  PoolSettings ps;
  ps.registration_ttl = 2s;
  PoolFixture f(ps);
  auto st = f.add("http://10.0.0.1:8000");
  auto dns = f.add("http://10.0.0.2:8000", ServerSource::Dns);
  auto reg = f.add("http://10.0.0.3:8000", ServerSource::Registered, false, t0());
  f.pool->add_server(st->url, ServerSource::Dns, false, t0());
  f.pool->withdraw(st->url, PresenceChange::ClearListed, t0());
  EXPECT_EQ(st->state(), ServerState::Joining);
  f.pool->withdraw(dns->url, PresenceChange::ClearListed, t0());
  EXPECT_EQ(dns->state(), ServerState::Draining);

  // The heartbeat keeps a registered server up to the TTL, that instant included.
  auto check = [&](Instant now) {
    auto p = reg->presence();
    f.pool->drain_unlisted(ps.registration_ttl, *reg, p, now);
  };
  check(t0() + 2s);
  EXPECT_EQ(reg->state(), ServerState::Joining);
  check(t0() + 2s + 1ns);
  EXPECT_EQ(reg->state(), ServerState::Draining);
  EXPECT_EQ(capture->count("no longer listed or registered"), 2u);
  check(t0() + 3s);
  EXPECT_EQ(capture->count("no longer listed or registered"), 2u);

  // Back by a heartbeat; a deregistration drains at once.
  f.pool->add_server(reg->url, ServerSource::Registered, false, t0() + 4s);
  EXPECT_EQ(reg->state(), ServerState::Joining);
  EXPECT_EQ(capture->count("server is back; joining again"), 1u);
  f.pool->withdraw(reg->url, PresenceChange::ClearHeartbeat, t0() + 4s);
  EXPECT_EQ(reg->state(), ServerState::Draining);
  EXPECT_TRUE(f.has("vantu_router_servers{source=\"registered\",state=\"draining\"} 1"));
  f.pool->withdraw("http://10.9.9.9:1", PresenceChange::ClearHeartbeat, t0());  // unknown: still publishes
  vantu::log::replace_for_test(nullptr);
}

TEST(PoolTest, LocalDrainRefusesLocalAddsAndRemovalDeletesInflightSeries) {
  PoolFixture f;
  auto l = f.add("http://127.0.0.1:8000", ServerSource::Static, true);
  auto o = f.add("http://10.0.0.2:8000");
  f.pool->drain_local();
  EXPECT_EQ(l->state(), ServerState::Draining);
  EXPECT_FALSE(f.pool->add_server(l->url, ServerSource::Dns, true, t0()));
  f.pool->add_server(l->url, ServerSource::Dns, false, t0());
  EXPECT_EQ(l->state(), ServerState::Draining);  // a draining local server stays draining
  EXPECT_EQ(o->state(), ServerState::Joining);

  {
    auto g = l->begin_request(f.metrics);
    EXPECT_TRUE(f.pool->remove_idle_draining().empty());  // busy: kept
    EXPECT_TRUE(f.has("vantu_router_server_inflight{server=\"http://127.0.0.1:8000\"} 1"));
  }
  // Idle: removed, and the sweep deletes its series; a request still holding the record
  // re-creates the series, and its guard deletes it again when it ends.
  f.pool->sweep(t0());
  EXPECT_FALSE(f.has("server_inflight{server=\"http://127.0.0.1:8000\"}"));
  EXPECT_FALSE(f.has("server_prefill_lean{server=\"http://127.0.0.1:8000\"}"));
  EXPECT_FALSE(f.pool->find_server(l->url));
  {
    auto g = l->begin_request(f.metrics);
    EXPECT_EQ(l->in_flight.load(), 1u);
  }
  EXPECT_EQ(l->in_flight.load(), 0u);
  EXPECT_FALSE(f.has("server_inflight{server=\"http://127.0.0.1:8000\"}"));
}

TEST(PoolTest, AdmissionByModel) {
  auto capture = std::make_shared<vantu::log::CaptureSink>();
  vantu::log::replace_for_test(capture);
  PoolFixture f;
  auto a = f.add("http://10.0.0.1:8000");
  auto b = f.add("http://10.0.0.2:8000");
  auto c = f.add("http://10.0.0.3:8000");
  f.pool->admit(a, {"x", "y"});
  EXPECT_EQ(a->state(), ServerState::Active);
  f.pool->admit(b, {"x", "y"});
  EXPECT_EQ(b->state(), ServerState::Active);
  f.pool->admit(c, {"z"});
  f.pool->admit(c, {"z"});
  EXPECT_EQ(c->state(), ServerState::Rejected);
  EXPECT_EQ(capture->count("server serves another model; kept out"), 1u);
  EXPECT_TRUE(f.has("vantu_router_join_rejections_total{server=\"http://10.0.0.3:8000\"} 1"));
  // An unhealthy active server still keeps the rejected one out.
  a->healthy = false;
  f.pool->admit(c, {"z"});
  EXPECT_EQ(c->state(), ServerState::Rejected);
  // Once no other server is active, the rejected one is admitted and its list is the pool's.
  a->local = true;
  b->local = true;
  f.pool->drain_local();
  f.pool->admit(c, {"z"});
  EXPECT_EQ(c->state(), ServerState::Active);
  EXPECT_EQ(f.pool->models(), (std::vector<std::string>{"z"}));
  // Draining is never changed by admission.
  f.pool->admit(a, {"z"});
  EXPECT_EQ(a->state(), ServerState::Draining);
  vantu::log::replace_for_test(nullptr);
}

// The eligible list is kept between requests: every change that alters it must show in the
// very next selection, and the list held by an earlier request must stay as it was.
TEST(PoolTest, EligibleListFollowsEveryChangeAtTheNextSelection) {
  PoolFixture f;
  auto a = f.add("http://10.0.0.1:8000");
  auto b = f.add("http://10.0.0.2:8000", ServerSource::Dns);
  auto c = f.add("http://10.0.0.3:8000", ServerSource::Static, true);
  for (const auto& s : {a, b, c}) {
    f.pool->admit(s, {"m"});
    s->healthy = true;
  }
  auto urls = [](const Eligible& e) {
    std::vector<std::string> out;
    for (const auto& s : e) out.push_back(s->url);
    // The seeds beside the list belong to the same servers.
    EXPECT_EQ(e.url_hashes().size(), e.size());
    for (std::size_t i = 0; i < e.size() && i < e.url_hashes().size(); ++i) EXPECT_EQ(e.url_hashes()[i], e[i]->url_hash);
    return out;
  };
  const std::string A = a->url, B = b->url, C = c->url;
  const Eligible first = f.pool->candidates();
  EXPECT_EQ(urls(first), (std::vector<std::string>{A, B, C}));
  EXPECT_EQ(f.pool->candidates().servers().data(), first.servers().data());  // kept while nothing changes
  EXPECT_EQ(*f.pool->pick_least_loaded(), c);  // local, at the minimum

  ServerPtr d;
  struct Step {
    std::string what;
    std::function<void()> change;
    std::vector<std::string> expect;
  };
  const std::string D = "http://10.0.0.4:8000";
  std::vector<Step> steps = {
      {"health lost", [&] { b->healthy = false; }, {A, C}},
      {"health back", [&] { b->healthy.store(true); }, {A, B, C}},
      {"health lost by exchange", [&] { a->healthy.exchange(false); }, {B, C}},
      {"health back, model read again", [&] { a->healthy = true, a->demote_if_active(); }, {B, C}},
      {"admitted again", [&] { f.pool->admit(a, {"m"}); }, {A, B, C}},
      {"demoted and kept out by another model", [&] { a->demote_if_active(), f.pool->admit(a, {"other"}); }, {B, C}},
      {"rejected admitted once the models agree", [&] { f.pool->admit(a, {"m"}); }, {A, B, C}},
      {"lean flipped: same list, lean read live", [&] { b->set_lean(Lean::Prefill, t0()); }, {A, B, C}},
      {"unlisted dns server drains", [&] { f.pool->withdraw(B, PresenceChange::ClearListed, t0()); }, {A, C}},
      {"re-added, joins, admitted", [&] { f.pool->add_server(B, ServerSource::Dns, false, t0()), f.pool->admit(b, {"m"}); }, {A, B, C}},
      {"local drain", [&] { f.pool->drain_local(); }, {A, B}},
      {"idle draining server removed", [&] { f.pool->sweep(t0()); }, {A, B}},
      {"added: joining, not yet eligible", [&] { d = *f.pool->add_server(D, ServerSource::Static, false, t0()); }, {A, B}},
      {"admitted but not yet healthy", [&] { f.pool->admit(d, {"m"}); }, {A, B}},
      {"healthy", [&] { d->healthy = true; }, {A, B, D}},
  };
  for (const auto& st : steps) {
    st.change();
    EXPECT_EQ(urls(f.pool->candidates()), st.expect) << st.what;
    // The one-shot pick reads the same list.
    const auto pick = f.pool->pick_least_loaded();
    ASSERT_TRUE(pick) << st.what;
    EXPECT_NE(std::find(st.expect.begin(), st.expect.end(), (*pick)->url), st.expect.end()) << st.what;
  }
  EXPECT_EQ(f.pool->candidates()[1]->lean(), Lean::Prefill);
  EXPECT_FALSE(f.pool->find_server(C));
  EXPECT_EQ(urls(first), (std::vector<std::string>{A, B, C}));  // a held list never changes under its holder
  for (const auto& s : {a, b, d}) s->healthy = false;
  EXPECT_TRUE(f.pool->candidates().empty());
  EXPECT_FALSE(f.pool->pick_least_loaded());
}

// Two pools that went through the same changes (so their change counts agree) keep their own
// lists in one thread, also after one of them is gone.
TEST(PoolTest, ListsOfTwoPoolsNeverMix) {
  auto make = [](const std::string& url) {
    auto f = std::make_unique<PoolFixture>();
    auto s = f->add(url);
    f->pool->admit(s, {"m"});
    s->healthy = true;
    return f;
  };
  auto f = make("http://10.0.0.1:8000");
  auto g = make("http://10.0.0.2:8000");
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(f->pool->candidates()[0]->url, "http://10.0.0.1:8000");
    EXPECT_EQ(g->pool->candidates()[0]->url, "http://10.0.0.2:8000");
  }
  g.reset();
  auto h = make("http://10.0.0.3:8000");
  EXPECT_EQ(h->pool->candidates()[0]->url, "http://10.0.0.3:8000");
  EXPECT_EQ(f->pool->candidates()[0]->url, "http://10.0.0.1:8000");
}

// A selection made after a health change (seen through `seq`) never gets a list from before
// it, while other threads keep selecting and rebuilding.
TEST(PoolTest, EligibleListIsNeverStaleAcrossThreads) {
  PoolFixture f;
  std::vector<ServerPtr> s;
  for (int i = 0; i < 4; ++i) {
    s.push_back(f.add("http://10.0.0." + std::to_string(i + 1) + ":8000"));
    f.pool->admit(s.back(), {"m"});
    s.back()->healthy = true;
  }
  constexpr std::uint64_t kFlips = 2000;
  // Odd while a flip is being made; after flip k it is 2k: s[1] is unhealthy when k is odd.
  std::atomic<std::uint64_t> seq{0};
  std::atomic<std::uint64_t> reads{0}, checked{0}, stale{0};
  auto reader = [&] {
    for (;;) {
      const std::uint64_t before = seq.load();
      if (before == 2 * kFlips) return;
      if (before % 2 == 0) {
        const auto list = f.pool->candidates();
        // A flip that the list already shows is also seen by the second read below.
        std::atomic_thread_fence(std::memory_order_acquire);
        if (seq.load() == before) {
          const bool has = std::find(list.begin(), list.end(), s[1]) != list.end();
          const bool healthy = (before / 2) % 2 == 0;
          if (has != healthy) stale.fetch_add(1);
          checked.fetch_add(1);
        }
      }
      reads.fetch_add(1);
    }
  };
  std::thread r1(reader), r2(reader);
  for (std::uint64_t k = 1; k <= kFlips; ++k) {
    seq.store(2 * k - 1);
    s[1]->healthy = k % 2 == 0;
    const std::uint64_t at = reads.load();
    seq.store(2 * k);
    // Both readers get to select in each state; after the last one they leave.
    while (k < kFlips && reads.load() < at + 3) std::this_thread::yield();
  }
  r1.join();
  r2.join();
  EXPECT_EQ(stale.load(), 0u);
  EXPECT_GT(checked.load(), kFlips);
}

TEST(PoolRebalanceTest, LeansFollowDemandWithinDwellAndAdviceWaitsOutTheCooldown) {
  auto capture = std::make_shared<vantu::log::CaptureSink>();
  vantu::log::replace_for_test(capture);
  PoolFixture f;
  std::vector<ServerPtr> s;
  for (int i = 0; i < 4; ++i) {
    s.push_back(f.add("http://10.0.0." + std::to_string(i) + ":8000"));
    s.back()->healthy = true;
    f.pool->admit(s.back(), {"m"});
  }
  auto prefill_count = [&] {
    return std::count_if(s.begin(), s.end(), [](const ServerPtr& x) { return x->lean() == Lean::Prefill; });
  };
  ASSERT_EQ(prefill_count(), 2);  // prefill, decode, decode, prefill
  RebalanceInputs in;
  in.server_slots = 1;
  in.target_utilization = 1.0;
  in.cooldown = 10s;
  Rebalancer r(f.pool, f.metrics, in);

  // Decode demand only: down to one prefill server (never zero); the less loaded one flips.
  s[1]->in_flight = 3;
  s[0]->in_flight = 2;
  EXPECT_EQ(r.pass(t0()), 5u);
  EXPECT_EQ(prefill_count(), 1);
  EXPECT_EQ(s[3]->lean(), Lean::Decode);
  EXPECT_TRUE(f.has("vantu_router_lean_flips_total{server=\"http://10.0.0.3:8000\",to=\"decode\"} 1"));
  // The event names the flipped server, its new lean and the demand the pass saw.
  std::vector<vantu::log::CaptureSink::Record> flips;
  for (auto& rec : capture->records())
    if (rec.message == "server lean changed") flips.push_back(rec);
  ASSERT_EQ(flips.size(), 1u);
  EXPECT_EQ(flips[0].target, "vantu_router::pool");
  using Fields = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(flips[0].fields, (Fields{{"server", "http://10.0.0.3:8000"},
                                     {"lean", "decode"},
                                     {"demand", "Demand { prefill_tokens: 0.0, decode_running: 3.0 }"}}));

  // Prefill demand: up to n-1; the server that just flipped has not dwelt and stays.
  f.pool->prefill_tokens_pending = 1'000'000;
  s[0]->in_flight = 0;
  s[1]->in_flight = 1;
  EXPECT_EQ(r.pass(t0() + 1s), 5u);  // the higher count holds through the cool-down
  EXPECT_EQ(prefill_count(), 3);
  EXPECT_EQ(s[3]->lean(), Lean::Decode);
  EXPECT_EQ(r.pass(t0() + 12s), 1u);  // a lower count in force for the whole cool-down
  EXPECT_TRUE(f.has("vantu_router_desired_servers 1"));
  EXPECT_TRUE(f.has("vantu_router_pool{signal=\"active_servers\"} 4"));
}

TEST(PoolParseTest, Models) {
  struct Case {
    std::string body;
    std::optional<std::vector<std::string>> want;
  };
  std::vector<Case> cases = {
      {R"({"data":[{"id":"b"},{"id":"a"},{"id":"b"},{"id":"ab"}]})", std::vector<std::string>{"a", "ab", "b"}},
      {R"({"data":[]})", std::nullopt},
      {R"({"data":[1,{"id":3},{"id":null},{"x":"y"},{"id":"m"}]})", std::vector<std::string>{"m"}},
      {R"([{"id":"a"}])", std::nullopt},
      {R"({"data":{"id":"a"}})", std::nullopt},
      {"not json", std::nullopt},
      {R"({"object":"list"})", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_models(c.body), c.want) << c.body;
}

TEST(PoolParseTest, Load) {
  using P = std::optional<std::pair<std::uint64_t, std::uint64_t>>;
  struct Case {
    std::string text;
    P want;
  };
  std::vector<Case> cases = {
      {"vllm:num_requests_running{a=\"1\"} 3.0\nvllm:num_requests_running{a=\"2\"} 2\n"
       "vllm:num_requests_waiting{m=\"x\"} 1.5\n",
       P{{5, 2}}},
      {"vllm:num_requests_running{a=\"}\\\"}\"} 4 1700000000\r\n", P{{4, 0}}},
      {"# HELP vllm:num_requests_running x\nvllm:num_requests_running_total 9\nvllm:num_requests_running\n"
       "vllm:num_requests_running NaN\nvllm:num_requests_running -1\nvllm:num_requests_running +Inf\n",
       std::nullopt},
      {"vllm:num_requests_waiting 7\n", P{{0, 7}}},
      {"vllm:num_requests_running 2.5\nvllm:num_requests_waiting\t2.4999\n", P{{3, 2}}},
      {"vllm:num_requests_running 1e30\n", P{{UINT64_MAX, 0}}},
      {"vllm:num_requests_running -0\n", P{{0, 0}}},
      {"vllm:num_requests_running{a=\"unterminated} 3\n", std::nullopt},
      {"vllm:num_requests_running 0x10\n", std::nullopt},
      {"other 1\n", std::nullopt},
      {" vllm:num_requests_running 1\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_load(c.text), c.want) << c.text;
}

TEST(PoolParseTest, ModelsField) {
  EXPECT_EQ(format_models({"a", "b\"c\\", "d\n"}), R"(["a", "b\"c\\", "d\n"])");
}

// A scripted vLLM: health status, model ids and load set by the test.
struct FakeVllm {
  std::atomic<unsigned> health{200};
  std::mutex mu;
  std::string models = R"({"data":[{"id":"m"}]})";
  std::string metrics = "vllm:num_requests_running 1\nvllm:num_requests_waiting 2\n";
  std::unique_ptr<http::testing::TestServer> server;
  FakeVllm() {
    auto r = std::make_shared<http::Routes>();
    r->add("GET", "/health", [this](http::Request) -> asio::awaitable<http::Response> {
      co_return http::Response::text(health.load(), "");
    });
    r->add("GET", "/v1/models", [this](http::Request) -> asio::awaitable<http::Response> {
      std::lock_guard l(mu);
      co_return http::Response::text(200, models, "application/json");
    });
    r->add("GET", "/metrics", [this](http::Request) -> asio::awaitable<http::Response> {
      std::lock_guard l(mu);
      co_return http::Response::text(200, metrics);
    });
    server = std::make_unique<http::testing::TestServer>(r);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(server->port()); }
};

struct ProbeFixture : PoolFixture {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::thread thread{[this] { io.run(); }};
  std::shared_ptr<http_client::Client> client;
  // A short limit only where a case waits for it: answering servers on a loaded machine can take
  // longer than that.
  explicit ProbeFixture(std::chrono::milliseconds limit = 10s) {
    http_client::Options o;
    o.connect_timeout = 2s;
    o.total_timeout = limit;
    client = *http_client::Client::create(io.get_executor(), o);
  }
  ~ProbeFixture() {
    client.reset();
    work.reset();
    io.stop();
    thread.join();
  }
  void run(std::function<asio::awaitable<void>()> f) {
    std::promise<void> p;
    auto fut = p.get_future();
    asio::co_spawn(io, f(), [&](std::exception_ptr) { p.set_value(); });
    ASSERT_EQ(fut.wait_for(20s), std::future_status::ready);
  }
  void health_pass() {
    run([this]() -> asio::awaitable<void> { co_await check_and_admit(pool, client); });
  }
  void load_pass() {
    run([this]() -> asio::awaitable<void> { co_await probe_all_servers(pool, client); });
  }
};

TEST(PoolProbeTest, HealthAdmissionAndLoadAgainstScriptedServers) {
  auto capture = std::make_shared<vantu::log::CaptureSink>();
  vantu::log::replace_for_test(capture);
  FakeVllm v1, v2, v3;
  {
    std::lock_guard l(v3.mu);
    v3.models = R"({"data":[{"id":"other"}]})";
  }
  ProbeFixture f;
  auto a = f.add(v1.url());
  auto b = f.add(v2.url());
  auto c = f.add(v3.url());
  f.health_pass();
  EXPECT_EQ(a->state(), ServerState::Active);
  EXPECT_EQ(b->state(), ServerState::Active);
  EXPECT_EQ(c->state(), ServerState::Rejected);
  EXPECT_TRUE(f.has("vantu_router_server_healthy{server=\"" + a->url + "\"} 1"));
  EXPECT_EQ(capture->count("server serves another model; kept out"), 1u);
  EXPECT_EQ(f.pool->candidates().size(), 2u);

  f.load_pass();
  EXPECT_TRUE(a->load_known);
  EXPECT_EQ(a->load_estimate(), 3u);
  EXPECT_TRUE(f.has("vantu_router_server_load{server=\"" + a->url + "\"} 3"));

  // A failing server: one warning, stays active but is not a candidate; back: joins again.
  v1.health = 500;
  f.health_pass();
  f.health_pass();
  EXPECT_EQ(capture->count("server failed its health check"), 1u);
  EXPECT_EQ(a->state(), ServerState::Active);
  EXPECT_EQ(f.pool->candidates().size(), 1u);
  v1.health = 299;
  f.health_pass();
  EXPECT_EQ(a->state(), ServerState::Active);
  EXPECT_EQ(f.pool->candidates().size(), 2u);

  // A failed load read falls back to in_flight; the last good value stays.
  {
    std::lock_guard l(v2.mu);
    v2.metrics = "nothing\n";
  }
  f.load_pass();
  EXPECT_FALSE(b->load_known);
  EXPECT_EQ(b->reported_load.load(), 3u);
  EXPECT_EQ(b->load_estimate(), 0u);
  vantu::log::replace_for_test(nullptr);
}

TEST(PoolProbeTest, UnreachableServerFailsWithinTheLimit) {
  ProbeFixture f(500ms);
  // A listener that never answers: accepted by the kernel, never read.
  asio::io_context quiet;
  asio::ip::tcp::acceptor acc(quiet, {asio::ip::make_address("127.0.0.1"), 0});
  auto s = f.add("http://127.0.0.1:" + std::to_string(acc.local_endpoint().port()));
  s->healthy = true;
  f.health_pass();
  EXPECT_FALSE(s->healthy);
  f.load_pass();
  EXPECT_FALSE(s->load_known);
}

// On a clock of the test's own: the sleeps the ticker asks for are the grid points it keeps.
TEST(PoolProbeTest, TickerSkipsMissedTicks) {
  using TimePoint = std::chrono::steady_clock::time_point;
  const TimePoint start = TimePoint{} + 1h;
  TimePoint now = start;
  std::vector<std::chrono::milliseconds> sleeps;  // each sleep's end, from the start
  TickerClock clock;
  clock.now = [&] { return now; };
  clock.sleep_until = [&](TimePoint at) -> asio::awaitable<void> {
    sleeps.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(at - start));
    now = at + 7ms;  // a timer wakes a little late
    co_return;
  };
  asio::io_context io;
  bool ok = false;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    Ticker t(clock, 100ms);
    co_await t.tick();  // at once
    EXPECT_TRUE(sleeps.empty());
    co_await t.tick();  // the 100 ms grid point
    now += 250ms;       // a slow pass: grid points 200 and 300 pass
    co_await t.tick();  // the late tick fires once, at once
    EXPECT_EQ(sleeps.size(), 1u);
    co_await t.tick();  // then the next grid point, not a burst
    co_await t.tick();
    ok = true;
  }, asio::detached);
  io.run_for(5s);
  EXPECT_TRUE(ok);
  EXPECT_EQ(sleeps, (std::vector<std::chrono::milliseconds>{100ms, 400ms, 500ms}));
}

}  // namespace
}  // namespace vantu_router::pool
