// One request's server selection (eligible list, least-loaded pick with the local preference,
// rendezvous order and load bound) beside a std::sort of as many 64-bit scores.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>

#include "router/src/app.hpp"
#include "router/src/pool.hpp"

namespace {

using namespace vantu_router;

std::shared_ptr<pool::Pool> make_pool(int n) {
  auto p = std::make_shared<pool::Pool>(pool::PoolSettings{}, std::make_shared<EngineAdapter>(std::nullopt), nullptr);
  auto now = pool::Clock::now();
  for (int i = 0; i < n; ++i) {
    auto s = *p->add_server("http://10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256) + ":8000",
                            pool::ServerSource::Static, false, now);
    s->healthy = true;
    p->admit(s, {"m"});
    s->in_flight = static_cast<std::uint64_t>(i * 7 % 13);
  }
  return p;
}

// The picks over a list of eligible servers, as a request makes them once it holds the list.
void select_over(pool::Pool& p, const pool::Eligible& list, std::uint64_t session) {
  auto chosen = p.least_loaded(list);
  auto pick = p.prefer_local_within_bound(list, std::move(*chosen));
  auto order = pool::rendezvous_order(session, list.url_hashes());
  double bound = pool::load_bound(list, 0.25);
  benchmark::DoNotOptimize(pick);
  benchmark::DoNotOptimize(order);
  benchmark::DoNotOptimize(bound);
}

void BM_Selection(benchmark::State& state) {
  auto p = make_pool(static_cast<int>(state.range(0)));
  std::uint64_t session = 0x9e3779b97f4a7c15ull;
  for (auto _ : state) {
    auto list = p->candidates();
    select_over(*p, list, session++);
  }
}
BENCHMARK(BM_Selection)->Arg(16)->Arg(256);

// The two halves of BM_Selection apart: the eligible list alone (the pool's current one, while
// nothing changes), and the picks over a list already held.
void BM_CandidatesOnly(benchmark::State& state) {
  auto p = make_pool(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto list = p->candidates();
    benchmark::DoNotOptimize(list);
  }
}
BENCHMARK(BM_CandidatesOnly)->Arg(16)->Arg(256);

void BM_SelectionOverList(benchmark::State& state) {
  auto p = make_pool(static_cast<int>(state.range(0)));
  const auto list = p->candidates();
  std::uint64_t session = 0x9e3779b97f4a7c15ull;
  for (auto _ : state) select_over(*p, list, session++);
}
BENCHMARK(BM_SelectionOverList)->Arg(16)->Arg(256);

// Fresh scores on every call, as each request brings a new session hash: sorting one array over
// and over lets the branch predictor learn its comparisons and flatters the reference.
void BM_SortScores(benchmark::State& state) {
  std::mt19937_64 rng(1);
  constexpr std::size_t kArrays = 1024;
  const auto n = static_cast<std::size_t>(state.range(0));
  std::vector<std::vector<std::uint64_t>> base(kArrays, std::vector<std::uint64_t>(n));
  for (auto& a : base)
    for (auto& v : a) v = rng();
  std::size_t next = 0;
  for (auto _ : state) {
    auto v = base[next++ % kArrays];
    std::sort(v.begin(), v.end());
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_SortScores)->Arg(16)->Arg(256);

}  // namespace

BENCHMARK_MAIN();
