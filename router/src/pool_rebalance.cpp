#include "router/src/pool_rebalance.hpp"

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "common/src/log.hpp"
#include "router/src/pool_probe.hpp"

namespace vantu_router::pool {

namespace asio = boost::asio;

namespace {

std::uint64_t running_of(const Server& s) {
  return s.load_known.load(std::memory_order_relaxed) ? s.reported_running.load(std::memory_order_relaxed)
                                                      : s.in_flight.load(std::memory_order_relaxed);
}

std::string float_text(double v) {
  std::string t = fmt::format("{}", v);
  if (t.find_first_of(".eEn") == std::string::npos) t += ".0";
  return t;
}

std::uint64_t to_u64(double v) {
  if (!(v > 0)) return 0;
  if (v >= 18446744073709551616.0) return UINT64_MAX;
  return static_cast<std::uint64_t>(v);
}

}  // namespace

void Rebalancer::rebalance(Instant now) {
  auto snap = pool_->servers_snapshot();
  struct Row {
    ServerPtr s;
    Lean lean;
    Instant since;
    bool eligible;
    std::uint64_t load;
    Lean planned;
  };
  std::vector<Row> rows;
  double d = 0;
  for (const auto& s : snap) {
    auto [lean, since] = s->lean_and_since();
    bool eligible = s->state() == ServerState::Active && s->healthy.load(std::memory_order_relaxed);
    rows.push_back({s, lean, since, eligible, s->load_estimate(), lean});
    if (eligible && s->lean() == Lean::Decode) d += static_cast<double>(running_of(*s));
  }
  double p = static_cast<double>(pool_->prefill_tokens_pending.load(std::memory_order_relaxed));
  std::vector<Row*> e;
  for (auto& r : rows)
    if (r.eligible) e.push_back(&r);
  std::size_t n = e.size();
  if (n >= 2) {
    std::size_t c = 0;
    for (auto* r : e) c += r->lean == Lean::Prefill;
    double weight = d * pool_->settings().decode_cost_tokens + p;
    std::size_t t = c;
    if (weight > 0) {
      double target = static_cast<double>(n) * (p / weight);
      if (!(std::fabs(target - static_cast<double>(c)) < 1)) t = static_cast<std::size_t>(to_u64(std::round(target)));
    }
    std::size_t want = t == 0 ? 1 : std::min(t, n - 1);
    if (want != c) {
      bool up = want > c;
      std::size_t delta = up ? want - c : c - want;
      Lean from = up ? Lean::Decode : Lean::Prefill, to = up ? Lean::Prefill : Lean::Decode;
      std::size_t forced = (up && c == 0) || (!up && c == n) ? 1 : 0;
      std::vector<std::pair<bool, Row*>> cand;
      for (auto* r : e)
        if (r->lean == from) {
          auto elapsed = r->since > now ? Clock::duration::zero() : now - r->since;
          cand.push_back({elapsed < pool_->settings().min_dwell, r});
        }
      std::stable_sort(cand.begin(), cand.end(), [](const auto& a, const auto& b) {
        return std::pair(a.first, a.second->load) < std::pair(b.first, b.second->load);
      });
      std::size_t taken = 0;
      for (auto& [not_dwelt, r] : cand) {
        if (taken == delta) break;
        if (not_dwelt && taken >= forced) break;
        r->planned = to;
        ++taken;
      }
    }
  }
  std::string demand = fmt::format("Demand {{ prefill_tokens: {}, decode_running: {} }}", float_text(p), float_text(d));
  for (auto& r : rows) {
    if (r.planned != r.s->lean()) {
      r.s->set_lean(r.planned, now);
      std::string_view to = label(r.planned);
      metrics_->lean_flips_total->with_label_values({r.s->url, to})->inc();
      vantu::log::info(kPoolTarget, "server lean changed", {{"server", r.s->url}, {"lean", to}, {"demand", demand}});
    }
    metrics_->server_prefill_lean->with_label_values({r.s->url})->set(r.planned == Lean::Prefill ? 1 : 0);
  }
}

std::uint64_t Rebalancer::pass(Instant now) {
  rebalance(now);
  auto cands = pool_->candidates();
  std::uint64_t running = 0, waiting = 0, inflight = 0, decode_running = 0;
  double total = 0;
  for (const auto& s : cands) {
    std::uint64_t load = s->load_estimate();
    std::uint64_t run = std::min(load, running_of(*s));
    auto sat = [](std::uint64_t& acc, std::uint64_t v) {
      if (__builtin_add_overflow(acc, v, &acc)) acc = UINT64_MAX;
    };
    sat(running, run);
    sat(waiting, load - run);
    sat(inflight, s->in_flight.load(std::memory_order_relaxed));
    if (s->lean() == Lean::Decode) sat(decode_running, run);
    total += static_cast<double>(load);
  }
  auto set = [&](std::string_view signal, std::uint64_t v) {
    metrics::set_clamped(*metrics_->pool->with_label_values({signal}), v);
  };
  set("active_servers", cands.size());
  set("requests_running", running);
  set("requests_waiting", waiting);
  set("requests_inflight", inflight);
  set("prefill_demand_tokens", pool_->prefill_tokens_pending.load(std::memory_order_relaxed));
  set("decode_running", decode_running);
  double slots = static_cast<double>(in_.server_slots) * static_cast<double>(cands.size());
  metrics_->pool_utilization->set(slots > 0 ? total / slots : 0.0);

  std::pair<std::string_view, signals::SignalWindow*> windows[] = {
      {"first_byte", metrics_->first_byte.get()}, {"chunk_gap", metrics_->chunk_gap.get()}, {"handoff_wait", metrics_->handoff_wait.get()}};
  for (auto& [name, w] : windows)
    for (auto [q, qs] : {std::pair{0.5, std::string_view("0.5")}, std::pair{0.9, std::string_view("0.9")}}) {
      auto v = w ? w->quantile(now, q) : std::nullopt;
      if (v) metrics_->window_seconds->with_label_values({name, qs})->set(*v);
      else metrics_->window_seconds->remove({name, qs});
    }

  auto p90 = metrics_->first_byte ? metrics_->first_byte->quantile(now, 0.9) : std::nullopt;
  std::uint64_t base = to_u64(std::ceil(total / (static_cast<double>(in_.server_slots) * in_.target_utilization)));
  std::uint64_t raw = base;
  if (in_.target_ttft_s && p90 && *p90 > *in_.target_ttft_s) raw = std::max<std::uint64_t>(base, cands.size() + 1);
  raw = std::max(raw, in_.min_servers);
  history_.emplace_back(now, raw);
  while (history_.size() >= 2) {
    auto t = history_[1].first;
    auto age = t > now ? Clock::duration::zero() : now - t;
    if (age < in_.cooldown) break;
    history_.pop_front();
  }
  std::uint64_t desired = 0;
  for (auto& [_, v] : history_) desired = std::max(desired, v);
  metrics::set_clamped(*metrics_->desired_servers, desired);
  return desired;
}

asio::awaitable<void> pool_metrics_updater(std::chrono::nanoseconds period, std::shared_ptr<Rebalancer> rebalancer) {
  Ticker ticker(co_await asio::this_coro::executor, period);
  co_await ticker.tick();
  while (true) {
    co_await ticker.tick();
    rebalancer->pass(Clock::now());
  }
}

}  // namespace vantu_router::pool
