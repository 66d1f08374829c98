#include "router/src/pool_probe.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>

#include "common/src/log.hpp"
#include "router/src/app.hpp"

namespace vantu_router {

namespace asio = boost::asio;

namespace {

constexpr std::size_t kModelsLimit = 4u << 20;
constexpr std::size_t kMetricsLimit = 16u << 20;

// Runs every job at once and returns when all have ended.
asio::awaitable<void> join_all(std::vector<std::function<asio::awaitable<void>()>> jobs) {
  if (jobs.empty()) co_return;
  auto ex = co_await asio::this_coro::executor;
  using Op = decltype(asio::co_spawn(ex, std::declval<asio::awaitable<void>>(), asio::deferred));
  std::vector<Op> ops;
  ops.reserve(jobs.size());
  for (auto& j : jobs) ops.push_back(asio::co_spawn(ex, j(), asio::deferred));
  co_await asio::experimental::make_parallel_group(std::move(ops))
      .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
}

bool is_unicode_space(std::string_view s, std::size_t i, std::size_t& len) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  len = 1;
  if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return true;
  // U+0085, U+00A0, U+1680, U+2000-200A, U+2028, U+2029, U+202F, U+205F, U+3000
  auto at = [&](std::size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0; };
  if (c == 0xc2 && (at(1) == 0x85 || at(1) == 0xa0)) return (len = 2), true;
  if (c == 0xe1 && at(1) == 0x9a && at(2) == 0x80) return (len = 3), true;
  if (c == 0xe2 && at(1) == 0x80 && ((at(2) >= 0x80 && at(2) <= 0x8a) || at(2) == 0xa8 || at(2) == 0xa9 || at(2) == 0xaf))
    return (len = 3), true;
  if (c == 0xe2 && at(1) == 0x81 && at(2) == 0x9f) return (len = 3), true;
  if (c == 0xe3 && at(1) == 0x80 && at(2) == 0x80) return (len = 3), true;
  return false;
}

// Decimal float grammar: sign, digits, fraction, exponent, or the infinity/NaN spellings.
std::optional<double> parse_float(std::string_view t) {
  if (t.empty()) return std::nullopt;
  std::string_view body = t;
  bool neg = false;
  if (body[0] == '+' || body[0] == '-') {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  std::string lower;
  for (char c : body) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "inf" || lower == "infinity") return neg ? -INFINITY : INFINITY;
  if (lower == "nan") return NAN;
  if (body.empty() || body[0] == '+' || body[0] == '-') return std::nullopt;
  double v = 0;
  auto [p, ec] = std::from_chars(body.data(), body.data() + body.size(), v, std::chars_format::general);
  if (p != body.data() + body.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // Out of range: huge values are infinite, tiny ones zero.
    bool big = lower.find('e') == std::string::npos || lower[lower.find('e') + 1] != '-';
    v = big ? INFINITY : 0.0;
  } else if (ec != std::errc()) {
    return std::nullopt;
  }
  return neg ? -v : v;
}

std::uint64_t round_saturating(double v) {
  double r = std::round(v);  // halves away from zero
  if (r >= 18446744073709551616.0) return UINT64_MAX;
  return static_cast<std::uint64_t>(r);
}

}  // namespace

std::optional<std::vector<std::string>> parse_models(std::string_view body) {
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  auto it = j.find("data");
  if (it == j.end() || !it->is_array()) return std::nullopt;
  std::vector<std::string> ids;
  for (const auto& e : *it) {
    if (!e.is_object()) continue;
    auto id = e.find("id");
    if (id == e.end() || !id->is_string()) continue;
    ids.push_back(id->get<std::string>());
  }
  if (ids.empty()) return std::nullopt;
  std::stable_sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> parse_load(std::string_view text) {
  static constexpr std::string_view kRunning = "vllm:num_requests_running";
  static constexpr std::string_view kWaiting = "vllm:num_requests_waiting";
  std::optional<double> acc[2];
  std::size_t pos = 0;
  while (pos <= text.size()) {
    std::size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() <= 25) continue;
    int which;
    if (line.starts_with(kRunning)) which = 0;
    else if (line.starts_with(kWaiting)) which = 1;
    else continue;
    char next = line[25];
    std::size_t rest;
    if (next == '{') {
      bool quoted = false, found = false;
      std::size_t i = 26;
      for (; i < line.size(); ++i) {
        char c = line[i];
        if (quoted && c == '\\') {
          ++i;
          continue;
        }
        if (c == '"') quoted = !quoted;
        else if (c == '}' && !quoted) {
          found = true;
          break;
        }
      }
      if (!found) continue;
      rest = i + 1;
    } else if (next == ' ' || next == '\t') {
      rest = 25;
    } else {
      continue;
    }
    std::size_t i = rest, len;
    while (i < line.size() && is_unicode_space(line, i, len)) i += len;
    std::size_t start = i;
    while (i < line.size() && !is_unicode_space(line, i, len)) ++i;
    if (i == start) continue;
    auto v = parse_float(line.substr(start, i - start));
    if (!v || !std::isfinite(*v) || *v < 0) continue;
    acc[which] = acc[which].value_or(0.0) + (*v == 0 ? 0.0 : *v);
  }
  if (!acc[0] && !acc[1]) return std::nullopt;
  return std::pair{round_saturating(acc[0].value_or(0)), round_saturating(acc[1].value_or(0))};
}

asio::awaitable<std::optional<std::string>> probe_get(http_client::Client& client, const std::string& url, std::size_t limit) {
  auto req = std::make_unique<http_client::Request>();
  req->url = url;
  auto resp = co_await client.send(std::move(*req));
  if (!resp) co_return std::nullopt;
  if (resp->status() < 200 || resp->status() > 299) co_return std::nullopt;
  auto body = co_await resp->read_all(limit);
  if (!body) co_return std::nullopt;
  co_return std::move(*body);
}

asio::awaitable<void> check_local_health(std::optional<std::string> local, std::shared_ptr<http_client::Client> client,
                                         std::shared_ptr<EngineAdapter> adapter,
                                         std::shared_ptr<std::atomic<bool>> local_healthy) {
  if (!local) co_return;
  auto body = co_await probe_get(*client, *local + std::string(adapter->health_path()), 1u << 20);
  local_healthy->store(body.has_value(), std::memory_order_release);
}

namespace pool {

asio::awaitable<std::optional<std::vector<std::string>>> pool_health_check(ServerPtr server, std::shared_ptr<Pool> pool,
                                                                           std::shared_ptr<http_client::Client> client) {
  if (server->state() == ServerState::Draining) co_return std::nullopt;
  const auto& adapter = *pool->adapter();
  bool healthy = (co_await probe_get(*client, server->url + std::string(adapter.health_path()), 1u << 20)).has_value();
  bool was = server->healthy.exchange(healthy, std::memory_order_acq_rel);
  if (healthy && !was) {
    server->demote_if_active();
    vantu::log::info(kPoolTarget, "server is healthy; checking its model again", {{"server", server->url}});
  } else if (!healthy && was) {
    vantu::log::warn(kPoolTarget, "server failed its health check", {{"server", server->url}});
  }
  if (pool->metrics()) pool->metrics()->server_healthy->with_label_values({server->url})->set(healthy ? 1 : 0);
  if (!healthy) co_return std::nullopt;
  ServerState st = server->state();
  if (st != ServerState::Joining && st != ServerState::Rejected) co_return std::nullopt;
  auto body = co_await probe_get(*client, server->url + std::string(adapter.models_path()), kModelsLimit);
  if (!body) co_return std::nullopt;
  co_return parse_models(*body);
}

asio::awaitable<void> check_and_admit(std::shared_ptr<Pool> pool, std::shared_ptr<http_client::Client> client) {
  auto snap = pool->servers_snapshot();
  auto results = std::make_shared<std::vector<std::optional<std::vector<std::string>>>>(snap.size());
  std::vector<std::function<asio::awaitable<void>()>> jobs;
  for (std::size_t i = 0; i < snap.size(); ++i)
    jobs.push_back([=]() -> asio::awaitable<void> { (*results)[i] = co_await pool_health_check(snap[i], pool, client); });
  co_await join_all(std::move(jobs));
  for (std::size_t i = 0; i < snap.size(); ++i)
    if ((*results)[i]) pool->admit(snap[i], *(*results)[i]);
  pool->publish_server_counts();
}

asio::awaitable<void> scrape_load(ServerPtr server, std::shared_ptr<Pool> pool, std::shared_ptr<http_client::Client> client) {
  std::uint64_t s0 = server->started.load(std::memory_order_relaxed);
  auto body = co_await probe_get(*client, server->url + std::string(pool->adapter()->metrics_path()), kMetricsLimit);
  std::optional<std::pair<std::uint64_t, std::uint64_t>> load;
  if (body) load = parse_load(*body);
  if (load) {
    server->reported_running.store(load->first, std::memory_order_relaxed);
    std::uint64_t sum;
    if (__builtin_add_overflow(load->first, load->second, &sum)) sum = UINT64_MAX;
    server->reported_load.store(sum, std::memory_order_relaxed);
    server->started_at_scrape.store(s0, std::memory_order_relaxed);
    server->load_known.store(true, std::memory_order_relaxed);
  } else {
    server->load_known.store(false, std::memory_order_relaxed);
  }
  if (pool->metrics()) metrics::set_clamped(*pool->metrics()->server_load->with_label_values({server->url}), server->load_estimate());
}

asio::awaitable<void> probe_all_servers(std::shared_ptr<Pool> pool, std::shared_ptr<http_client::Client> client) {
  std::vector<std::function<asio::awaitable<void>()>> jobs;
  for (auto& s : pool->servers_snapshot())
    jobs.push_back([=]() -> asio::awaitable<void> { co_await scrape_load(s, pool, client); });
  co_await join_all(std::move(jobs));
}

asio::awaitable<void> pool_probe_loop(std::chrono::nanoseconds period, std::shared_ptr<Pool> pool,
                                      std::shared_ptr<http_client::Client> client) {
  Ticker ticker(co_await asio::this_coro::executor, period);
  co_await ticker.tick();
  while (true) {
    co_await ticker.tick();
    co_await probe_all_servers(pool, client);
  }
}

void retain_kv_servers(const Pool& pool, const std::shared_ptr<kv_index::KvIndex>& kv_index) {
  auto snap = pool.servers_snapshot();
  std::vector<kv_index::RetainedServer> list;
  list.reserve(snap.size());
  for (const auto& s : snap) list.push_back({s->url, s->healthy.load(std::memory_order_relaxed)});
  kv_index::KvIndex::retain_servers(list, kv_index);
}

asio::awaitable<void> pool_expiry_sweep(std::chrono::nanoseconds period, std::shared_ptr<Pool> pool,
                                        std::shared_ptr<http_client::Client> client, LocalHealthInputs local,
                                        std::shared_ptr<kv_index::KvIndex> kv_index) {
  Ticker ticker(co_await asio::this_coro::executor, period);
  co_await ticker.tick();
  while (true) {
    co_await ticker.tick();
    retain_kv_servers(*pool, kv_index);
    pool->sweep(Clock::now());
    co_await check_and_admit(pool, client);
    co_await check_local_health(local.local, local.client, local.adapter, local.local_healthy);
  }
}

struct BackgroundTasks::Task {
  explicit Task(asio::any_io_executor ex) : strand(asio::make_strand(std::move(ex))) {}
  asio::strand<asio::any_io_executor> strand;
  asio::cancellation_signal signal;
};

void BackgroundTasks::spawn(std::function<asio::awaitable<void>()> task) {
  auto t = std::make_shared<Task>(ex_);
  tasks_.push_back(t);
  // The signal is touched only on the task's strand.
  asio::co_spawn(t->strand, std::move(task), asio::bind_cancellation_slot(t->signal.slot(), [t](std::exception_ptr) {}));
}

BackgroundTasks::~BackgroundTasks() {
  for (auto& t : tasks_) asio::post(t->strand, [t] { t->signal.emit(asio::cancellation_type::terminal); });
}

namespace {
asio::awaitable<void> sleep_on(asio::steady_timer& timer, std::chrono::steady_clock::time_point at) {
  timer.expires_at(at);
  co_await timer.async_wait(asio::use_awaitable);
}
}  // namespace

Ticker::Ticker(asio::any_io_executor ex, std::chrono::nanoseconds period) : Ticker(TickerClock{}, period) {
  timer_ = std::make_unique<asio::steady_timer>(std::move(ex));
  clock_.now = [] { return std::chrono::steady_clock::now(); };
  clock_.sleep_until = [t = timer_.get()](std::chrono::steady_clock::time_point at) { return sleep_on(*t, at); };
  start_ = clock_.now();
}

Ticker::Ticker(TickerClock clock, std::chrono::nanoseconds period)
    : clock_(std::move(clock)),
      period_(std::max<std::chrono::steady_clock::duration>(std::chrono::duration_cast<std::chrono::steady_clock::duration>(period),
                                                            std::chrono::steady_clock::duration(1))),
      start_(clock_.now ? clock_.now() : std::chrono::steady_clock::time_point{}) {}

asio::awaitable<void> Ticker::tick() {
  auto now = clock_.now();
  auto due = start_ + period_ * static_cast<std::int64_t>(n_);
  if (due > now) {
    co_await clock_.sleep_until(due);
    now = due;
  }
  // Skip the ticks that passed while the caller was busy: the next one is the first grid point
  // after now.
  std::uint64_t elapsed = static_cast<std::uint64_t>((now - start_) / period_);
  n_ = std::max(n_ + 1, elapsed + 1);
}

}  // namespace pool
}  // namespace vantu_router
