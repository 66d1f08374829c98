#include "router/src/pool.hpp"

// Inlined: the per-request scores hash eight bytes each, where a library call costs as much as
// the hash. The same library's implementation, so the values are the same.
#define XXH_INLINE_ALL
#include <xxhash.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
#include <span>
#include <stdexcept>

#include "common/src/log.hpp"

namespace vantu_router::pool {

namespace {

std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) { return detail::sat_add(a, b); }

// Scratch words kept per thread for lists too long for the stack buffers: selection runs on
// every request and should not allocate for it.
std::span<std::uint64_t> thread_scratch(std::size_t n) {
  thread_local std::vector<std::uint64_t> buf;
  if (buf.size() < n) buf.resize(n);
  return {buf.data(), n};
}

}  // namespace

std::string_view label(ServerSource s) {
  switch (s) {
    case ServerSource::Static: return "static";
    case ServerSource::Dns: return "dns";
    case ServerSource::Registered: return "registered";
  }
  return "static";
}
std::string_view label(ServerState s) {
  switch (s) {
    case ServerState::Joining: return "joining";
    case ServerState::Active: return "active";
    case ServerState::Draining: return "draining";
    case ServerState::Rejected: return "rejected";
  }
  return "joining";
}
std::string_view label(Lean l) { return l == Lean::Prefill ? "prefill" : "decode"; }

PoolSettings PoolSettings::from(const Settings& s) {
  PoolSettings p;
  p.min_dwell = seconds_to_duration(s.min_dwell_s);
  p.registration_ttl = seconds_to_duration(s.registration_ttl_s);
  p.min_prefill_tokens = s.min_prefill_tokens;
  p.server_slots = s.server_slots;
  p.affinity_epsilon = s.affinity_epsilon;
  p.aggregate_below = s.aggregate_below;
  p.decode_cost_tokens = s.decode_cost_tokens;
  p.kv_cpu_discount = s.kv_cpu_discount;
  p.kv_aggregate_fraction = s.kv_aggregate_fraction;
  p.kv_load_weight = s.kv_load_weight;
  return p;
}

// --- Server ---------------------------------------------------------------------------------

Server::Server(std::string u, ServerSource src, bool is_local, Lean l, Instant since, std::shared_ptr<ChangeCounter> changes)
    : changes_(changes ? std::move(changes) : std::make_shared<ChangeCounter>(0)),
      url(std::move(u)),
      source(src),
      url_hash(XXH3_64bits_withSeed(url.data(), url.size(), 0)),
      healthy(false, *changes_),
      lean_(l),
      lean_since_(since) {
  local.store(is_local, std::memory_order_relaxed);
}

void Server::set_state(ServerState s) {
  if (state_.load(std::memory_order_relaxed) == s) return;
  state_.store(s, std::memory_order_release);
  changes_->fetch_add(1, std::memory_order_release);
}

std::pair<Lean, Instant> Server::lean_and_since() const {
  std::lock_guard lock(lean_mu_);
  return {lean_.load(std::memory_order_relaxed), lean_since_};
}
void Server::set_lean(Lean l, Instant since) {
  std::lock_guard lock(lean_mu_);
  lean_.store(l, std::memory_order_release);
  lean_since_ = since;
}
bool Server::listed() const {
  std::lock_guard lock(presence_mu_);
  return presence_.listed;
}
void Server::demote_if_active() {
  std::lock_guard lock(state_mu_);
  if (state_ == ServerState::Active) set_state(ServerState::Joining);
}
ServerPresence Server::presence() const {
  std::lock_guard lock(presence_mu_);
  return presence_;
}

InFlight Server::begin_request(std::shared_ptr<metrics::RouterMetrics> m) {
  in_flight.fetch_add(1, std::memory_order_relaxed);
  started.fetch_add(1, std::memory_order_relaxed);
  return InFlight(shared_from_this(), std::move(m));
}

InFlight::InFlight(std::shared_ptr<Server> server, std::shared_ptr<metrics::RouterMetrics> metrics)
    : server_(std::move(server)), metrics_(std::move(metrics)) {
  if (server_ && metrics_) metrics_->server_inflight->with_label_values({server_->url})->inc();
}

InFlight::~InFlight() {
  if (!server_) return;
  server_->in_flight.fetch_sub(1, std::memory_order_relaxed);
  if (!metrics_) return;
  metrics_->server_inflight->with_label_values({server_->url})->dec();
  // The sweep deleted this server's series; the decrement above re-created it.
  if (server_->removed.load(std::memory_order_acquire)) metrics_->server_inflight->remove({server_->url});
}

// --- Pool -----------------------------------------------------------------------------------

Pool::Pool(PoolSettings settings, std::shared_ptr<EngineAdapter> adapter, std::shared_ptr<metrics::RouterMetrics> metrics)
    : settings_(settings), adapter_(std::move(adapter)), metrics_(std::move(metrics)), id_([] {
        static std::atomic<std::uint64_t> next{1};
        return next.fetch_add(1, std::memory_order_relaxed);
      }()) {}

std::shared_ptr<Pool> Pool::create(const Settings& settings, std::shared_ptr<EngineAdapter> adapter,
                                   std::shared_ptr<metrics::RouterMetrics> metrics, Instant now) {
  auto p = std::make_shared<Pool>(PoolSettings::from(settings), std::move(adapter), std::move(metrics));
  for (const auto& url : settings.servers) p->add_server(url, ServerSource::Static, false, now);
  return p;
}

std::optional<ServerPtr> Pool::add_server(std::string_view url, ServerSource source, bool is_local, Instant now) {
  ServerPtr added;
  {
    std::unique_lock lock(servers_mu_);
    if (is_local && local_draining_) return std::nullopt;
    for (const auto& s : servers_) {
      if (s->url != url) continue;
      if (is_local) s->local.store(true, std::memory_order_relaxed);
      bool back = false;
      {
        std::lock_guard pl(s->presence_mu_);
        if (source == ServerSource::Dns) s->presence_.listed = true;
        if (source == ServerSource::Registered) s->presence_.last_heartbeat = now;
        std::lock_guard sl(s->state_mu_);
        if (s->state_ == ServerState::Draining && (!s->local.load(std::memory_order_relaxed) || !local_draining_)) {
          s->set_state(ServerState::Joining);
          back = true;
        }
      }
      ServerPtr found = s;
      lock.unlock();
      // Events go out after the pool's lock is released.
      if (back) vantu::log::info(kPoolTarget, "server is back; joining again", {{"server", found->url}});
      return found;
    }
    Instant since = now;
    if (now.time_since_epoch() >= settings_.min_dwell)
      since = now - std::chrono::duration_cast<Clock::duration>(settings_.min_dwell);
    std::size_t n = servers_.size(), p = 0;
    for (const auto& s : servers_) {
      ServerState st = s->state();
      if ((st == ServerState::Joining || st == ServerState::Active) && s->lean() == Lean::Prefill) ++p;
    }
    Lean lean = (p > 0 && 2 * p >= n) ? Lean::Decode : Lean::Prefill;
    added = std::make_shared<Server>(std::string(url), source, is_local, lean, since, changes_);
    if (source == ServerSource::Dns) added->presence_.listed = true;
    if (source == ServerSource::Registered) added->presence_.last_heartbeat = now;
    servers_.push_back(added);
    changes_->fetch_add(1, std::memory_order_release);
  }
  vantu::log::info(kPoolTarget, "server added", {{"server", added->url}, {"source", label(source)}});
  if (metrics_)
    metrics_->server_prefill_lean->with_label_values({added->url})->set(added->lean() == Lean::Prefill ? 1 : 0);
  publish_server_counts();
  return added;
}

std::optional<ServerPtr> Pool::find_server(std::string_view url) const {
  std::shared_lock lock(servers_mu_);
  for (const auto& s : servers_)
    if (s->url == url) return s;
  return std::nullopt;
}

std::vector<ServerPtr> Pool::servers_snapshot() const {
  std::shared_lock lock(servers_mu_);
  return servers_;
}

void Pool::withdraw(std::string_view url, PresenceChange change, Instant now) {
  if (auto s = find_server(url)) {
    Server& srv = **s;
    std::lock_guard pl(srv.presence_mu_);
    if (change == PresenceChange::ClearListed) srv.presence_.listed = false;
    else srv.presence_.last_heartbeat.reset();
    ServerPresence copy = srv.presence_;
    drain_unlisted(settings_.registration_ttl, srv, copy, now);
  }
  publish_server_counts();
}

void Pool::drain_unlisted(std::chrono::nanoseconds ttl, Server& server, const ServerPresence& presence, Instant now) {
  if (server.source == ServerSource::Static) return;
  if (presence.listed) return;
  if (presence.last_heartbeat) {
    auto elapsed = *presence.last_heartbeat > now ? Clock::duration::zero() : now - *presence.last_heartbeat;
    if (elapsed <= ttl) return;
  }
  std::lock_guard sl(server.state_mu_);
  if (server.state_ == ServerState::Draining) return;
  server.set_state(ServerState::Draining);
  vantu::log::info(kPoolTarget, "server is no longer listed or registered; draining", {{"server", server.url}});
}

void Pool::publish_server_counts() {
  if (!metrics_) return;
  auto snap = servers_snapshot();
  for (auto src : {ServerSource::Static, ServerSource::Dns, ServerSource::Registered})
    for (auto st : {ServerState::Joining, ServerState::Active, ServerState::Draining, ServerState::Rejected}) {
      std::int64_t n = 0;
      for (const auto& s : snap)
        if (s->source == src && s->state() == st) ++n;
      metrics_->servers->with_label_values({label(src), label(st)})->set(n);
    }
}

void Pool::drain_local() {
  std::vector<std::string> drained;
  {
    std::unique_lock lock(servers_mu_);
    local_draining_ = true;
    for (const auto& s : servers_) {
      if (!s->local.load(std::memory_order_relaxed)) continue;
      std::lock_guard sl(s->state_mu_);
      if (s->state_ == ServerState::Draining) continue;
      s->set_state(ServerState::Draining);
      drained.push_back(s->url);
    }
  }
  for (const auto& u : drained) vantu::log::info(kPoolTarget, "server is draining", {{"server", u}});
  publish_server_counts();
}

bool Pool::local_draining() const {
  std::shared_lock lock(servers_mu_);
  return local_draining_;
}

std::vector<ServerPtr> Pool::remove_idle_draining() {
  std::vector<ServerPtr> removed;
  {
    std::unique_lock lock(servers_mu_);
    std::erase_if(servers_, [&](const ServerPtr& s) {
      if (s->state() != ServerState::Draining || s->in_flight.load(std::memory_order_acquire) != 0) return false;
      s->removed.store(true, std::memory_order_release);
      removed.push_back(s);
      return true;
    });
    if (!removed.empty()) changes_->fetch_add(1, std::memory_order_release);
  }
  return removed;
}

void Pool::sweep(Instant now) {
  for (const auto& s : servers_snapshot()) {
    std::lock_guard pl(s->presence_mu_);
    ServerPresence copy = s->presence_;
    drain_unlisted(settings_.registration_ttl, *s, copy, now);
  }
  for (const auto& s : remove_idle_draining()) {
    vantu::log::info(kPoolTarget, "server removed", {{"server", s->url}});
    if (!metrics_) continue;
    metrics_->server_inflight->remove({s->url});
    metrics_->server_healthy->remove({s->url});
    metrics_->server_load->remove({s->url});
    metrics_->server_prefill_lean->remove({s->url});
  }
  publish_server_counts();
}

void Pool::admit(const ServerPtr& server, const std::vector<std::string>& ids) {
  bool other_active = false;
  for (const auto& s : servers_snapshot())
    if (s.get() != server.get() && s->state() == ServerState::Active) other_active = true;
  bool match;
  {
    std::lock_guard ml(models_mu_);
    if (!models_ || !other_active) {
      models_ = ids;
      match = true;
    } else {
      match = *models_ == ids;
    }
  }
  std::lock_guard sl(server->state_mu_);
  if (server->state_ == ServerState::Draining) return;
  ServerState next = match ? ServerState::Active : ServerState::Rejected;
  if (server->state_ == next) return;
  if (match) {
    vantu::log::info(kPoolTarget, "server joined the pool", {{"server", server->url}, {"models", format_models(ids)}});
  } else {
    vantu::log::warn(kPoolTarget, "server serves another model; kept out",
                     {{"server", server->url}, {"models", format_models(ids)}});
    if (metrics_) metrics_->join_rejections_total->with_label_values({server->url})->inc();
  }
  server->set_state(next);
}

std::optional<std::vector<std::string>> Pool::models() const {
  std::lock_guard ml(models_mu_);
  return models_;
}

Eligible::Eligible() {
  static const std::shared_ptr<const Snapshot> none = std::make_shared<const Snapshot>();
  snap_ = none;
}

Eligible Pool::candidates() const {
  // A list built after the last change is current: every change moves the counter on only after
  // it is made, and a list's version is read before its servers are.
  const std::uint64_t now = changes_->load(std::memory_order_acquire);
  // The thread's own copy first: taking the shared one locks it, and every request thread would
  // contend for that lock.
  thread_local std::shared_ptr<const Eligible::Snapshot> mine;
  if (mine && mine->pool == id_ && mine->version == now) return Eligible(mine);
  if (auto held = eligible_.load(std::memory_order_acquire); held && held->version == now) {
    mine = held;
    return Eligible(std::move(held));
  }
  auto next = std::make_shared<Eligible::Snapshot>();
  next->pool = id_;
  {
    std::shared_lock lock(servers_mu_);
    next->version = changes_->load(std::memory_order_acquire);
    next->servers.reserve(servers_.size());
    for (const auto& s : servers_)
      if (s->state() == ServerState::Active && s->healthy.load(std::memory_order_relaxed)) next->servers.push_back(s);
  }
  next->url_hashes.reserve(next->servers.size());
  for (const auto& s : next->servers) next->url_hashes.push_back(s->url_hash);
  std::shared_ptr<const Eligible::Snapshot> built = std::move(next);
  // Builders racing on one change may store in any order: an older list left here only costs the
  // next request a rebuild.
  eligible_.store(built, std::memory_order_release);
  mine = built;
  return Eligible(std::move(built));
}

std::optional<ServerPtr> Pool::least_loaded(const std::vector<ServerPtr>& list) {
  std::size_t n = list.size();
  if (n == 0) return std::nullopt;
  constexpr std::size_t kInline = 64;
  std::array<std::uint64_t, kInline> inline_loads;
  std::uint64_t* loads = n > kInline ? thread_scratch(n).data() : inline_loads.data();
  // One pass finds the minimum and the first local server at the minimum seen so far.
  std::uint64_t m = UINT64_MAX;
  std::size_t local_at_min = n;
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t l = list[i]->load_estimate();
    loads[i] = l;
    const bool is_local = list[i]->local.load(std::memory_order_relaxed);
    if (l < m) {
      m = l;
      local_at_min = is_local ? i : n;
    } else if (l == m && is_local && local_at_min == n) {
      local_at_min = i;
    }
  }
  if (local_at_min != n) return list[local_at_min];
  const std::uint64_t r = rotation.fetch_add(1, std::memory_order_relaxed);
  // A 32-bit division where both fit: the 64-bit one costs several times as much on most cores.
  const std::size_t start = r <= UINT32_MAX && n <= UINT32_MAX
                                ? static_cast<std::uint32_t>(r) % static_cast<std::uint32_t>(n)
                                : static_cast<std::size_t>(r % n);
  for (std::size_t k = 0, i = start; k < n; ++k, i = i + 1 == n ? 0 : i + 1)
    if (loads[i] == m) return list[i];
  return list[start];
}

std::optional<ServerPtr> Pool::pick_least_loaded() { return least_loaded(candidates()); }

double load_bound(const std::vector<ServerPtr>& list, double eps) {
  std::uint64_t sum = 0;
  for (const auto& s : list) sum = sat_add(sum, s->load_estimate());
  double n = static_cast<double>(std::max<std::size_t>(list.size(), 1));
  return std::ceil((1.0 + eps) * static_cast<double>(sat_add(sum, 1)) / n);
}

ServerPtr Pool::prefer_local_within_bound(const std::vector<ServerPtr>& list, ServerPtr chosen) const {
  if (list.empty()) return chosen;
  // The bound is summed only once a local member needs it: most routers have no local server.
  std::optional<double> b;
  for (const auto& s : list) {
    if (!s->local.load(std::memory_order_relaxed)) continue;
    if (!b) b = load_bound(list, settings_.affinity_epsilon);
    if (*b >= static_cast<double>(sat_add(s->load_estimate(), 1))) return s;
  }
  return chosen;
}

std::vector<std::size_t> rendezvous_order(std::uint64_t h, const std::vector<std::string_view>& keys) {
  std::vector<std::uint64_t> seeds(keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i) seeds[i] = XXH3_64bits_withSeed(keys[i].data(), keys[i].size(), 0);
  return rendezvous_order(h, seeds);
}

std::vector<std::size_t> rendezvous_order(std::uint64_t h, std::span<const std::uint64_t> key_hashes) {
  std::vector<std::size_t> out(key_hashes.size());
  rendezvous_order(h, key_hashes, out);
  return out;
}

namespace {

using U64x4 = std::uint64_t __attribute__((vector_size(32)));

// XXH3-64 of the eight little-endian bytes of `h`, seeded by each of the first n / 4 * 4 seeds,
// four at a time: the library's own steps for an input of four to eight bytes, in lanes. A test
// holds them equal to the library's function. Returns how many it scored. 256-bit lanes: 512-bit
// ones were measured no faster here, and lower the clock of some processors.
[[gnu::target("avx512f,avx512dq,avx512vl")]] std::size_t scores_by_4(std::uint64_t h, const std::uint64_t* seeds,
                                                           std::size_t n, std::uint64_t* score) {
  const std::uint64_t flip = XXH_readLE64(XXH3_kSecret + 8) ^ XXH_readLE64(XXH3_kSecret + 16);
  // The input's two 32-bit halves, the first one high.
  const std::uint64_t input = (h >> 32) | (h << 32);
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    U64x4 seed;
    std::memcpy(&seed, seeds + i, sizeof seed);
    const U64x4 low = seed & 0xFFFFFFFFull;
    const U64x4 swapped = ((low & 0xFFull) << 24) | ((low & 0xFF00ull) << 8) | ((low >> 8) & 0xFF00ull) | (low >> 24);
    seed ^= swapped << 32;
    U64x4 k = input ^ (flip - seed);
    k ^= ((k << 49) | (k >> 15)) ^ ((k << 24) | (k >> 40));
    k *= 0x9FB21C651E98DF25ull;
    k ^= (k >> 35) + 8;
    k *= 0x9FB21C651E98DF25ull;
    k ^= k >> 28;
    std::memcpy(score + i, &k, sizeof k);
  }
  return i;
}

using WideScores = std::size_t (*)(std::uint64_t, const std::uint64_t*, std::size_t, std::uint64_t*);

WideScores wide_scores() {
  static const WideScores chosen = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512vl")
               ? &scores_by_4
               : nullptr;
  }();
  return chosen;
}

// Every score: four at a time where the processor multiplies 64-bit lanes, the rest by the
// library.
void rendezvous_scores(std::uint64_t h, std::span<const std::uint64_t> seeds, std::span<std::uint64_t> score) {
  unsigned char le[8];
  for (int i = 0; i < 8; ++i) le[i] = static_cast<unsigned char>(h >> (8 * i));
  const WideScores wide = wide_scores();
  std::size_t i = wide ? wide(h, seeds.data(), seeds.size(), score.data()) : 0;
  for (; i < seeds.size(); ++i) score[i] = XXH3_64bits_withSeed(le, sizeof le, seeds[i]);
}

}  // namespace

std::size_t rendezvous_scores_wide(std::uint64_t h, std::span<const std::uint64_t> seeds, std::span<std::uint64_t> score) {
  const WideScores wide = wide_scores();
  return wide && score.size() >= seeds.size() ? wide(h, seeds.data(), seeds.size(), score.data()) : 0;
}

void rendezvous_order(std::uint64_t h, std::span<const std::uint64_t> key_hashes, std::span<std::size_t> out) {
  const std::size_t n = key_hashes.size();
  // Pools are small: the scratch lives on the stack up to 64 servers.
  constexpr std::size_t kInline = 64;
  std::array<std::uint64_t, 2 * kInline> inline_buf;
  std::uint64_t* scratch = n > kInline ? thread_scratch(2 * n).data() : inline_buf.data();
  const std::span<std::uint64_t> score(scratch, n);
  const std::span<std::uint64_t> packed(scratch + n, n);
  rendezvous_scores(h, key_hashes, score);
  order_by_score(score, packed, out);
}

namespace {

// Puts right the runs of `out` whose compared prefix `score >> shift` ties: by full score, then
// by position, both descending.
void settle_prefix_ties(std::span<std::size_t> out, std::span<const std::uint64_t> score, int shift) {
  const std::size_t n = out.size();
  for (std::size_t i = 0; i < n;) {
    std::size_t j = i + 1;
    while (j < n && (score[out[j]] >> shift) == (score[out[i]] >> shift)) ++j;
    if (j - i > 1)
      std::sort(out.begin() + static_cast<std::ptrdiff_t>(i), out.begin() + static_cast<std::ptrdiff_t>(j),
                [&](std::size_t a, std::size_t b) { return score[a] != score[b] ? score[a] > score[b] : a > b; });
    i = j;
  }
}

constexpr std::size_t kRankMax = 32;

// `L` 32-bit lanes (a vector size cannot depend on a template argument directly).
template <std::size_t L>
struct LanesOf;
template <>
struct LanesOf<4> {
  typedef std::int32_t type __attribute__((vector_size(16)));
};
template <>
struct LanesOf<8> {
  typedef std::int32_t type __attribute__((vector_size(32)));
};

// Places `n` distinct words (n <= kRankMax, padded to a multiple of `L`) in descending order:
// out[place] = position and sorted[place] = word, where a word's place is the count of larger
// words, found for `L` words at once.
template <std::size_t L>
[[gnu::always_inline]] inline void rank_words_by(const std::int32_t* word, std::size_t n, std::size_t* out,
                                                 std::int32_t* sorted) {
  using Lanes = typename LanesOf<L>::type;
  for (std::size_t g = 0; g < n; g += L) {
    Lanes mine;
    std::memcpy(&mine, word + g, sizeof mine);
    Lanes rank{}, rank2{};  // two sums that do not wait on each other
    std::size_t j = 0;
    for (; j + 1 < n; j += 2) {
      rank -= (Lanes{} + word[j]) > mine;  // a true lane is -1
      rank2 -= (Lanes{} + word[j + 1]) > mine;
    }
    if (j < n) rank -= (Lanes{} + word[j]) > mine;
    rank += rank2;
    for (std::size_t k = 0; k < L && g + k < n; ++k) {
      out[static_cast<std::size_t>(rank[k])] = g + k;
      sorted[static_cast<std::size_t>(rank[k])] = word[g + k];
    }
  }
}

// `word` is not written; it is not const either, since only the lanes up to the end of the
// last group are set, and the compiler warns of the others for a const argument.
using RankWords = void (*)(std::int32_t* word, std::size_t, std::size_t*, std::int32_t*);

// Eight lanes where the processor has them; sixteen were measured no faster for sixteen servers.
[[gnu::target("avx2")]] void rank_words_8(std::int32_t* w, std::size_t n, std::size_t* o, std::int32_t* s) {
  rank_words_by<8>(w, n, o, s);
}
void rank_words_4(std::int32_t* w, std::size_t n, std::size_t* o, std::int32_t* s) { rank_words_by<4>(w, n, o, s); }

// The ranking of `lanes` lanes, or none where the processor lacks them.
RankWords rank_words_of(std::size_t lanes) {
  __builtin_cpu_init();
  if (lanes == 8) return __builtin_cpu_supports("avx2") ? &rank_words_8 : nullptr;
  if (lanes == 4) return &rank_words_4;
  return nullptr;
}

RankWords rank_words() {
  static const RankWords chosen = [] {
    const RankWords wide = rank_words_of(8);
    return wide ? wide : rank_words_of(4);
  }();
  return chosen;
}

constexpr std::size_t kRankGroupMax = 8;  // the widest lanes

// order_by_score for n <= kRankMax.
void order_few(std::span<const std::uint64_t> score, std::span<std::size_t> out, RankWords rank) {
  const std::size_t n = score.size();
  const int bits = n <= 1 ? 1 : std::bit_width(n - 1);
  // Each word's place is the count of larger words, found for several words at once in 32-bit
  // lanes and without a branch; a comparison sort of so few mispredicts most of its branches.
  // The top bit is flipped so that signed lane comparisons order them unsigned.
  const int shift = 32 + bits;
  // Only the group that holds the end is cleared first, for its lanes past `n`: a clearing of
  // the whole array is compiled to a string store that costs as much as the counting.
  std::array<std::int32_t, kRankMax> word;
  if (n % kRankGroupMax != 0) std::memset(word.data() + n / kRankGroupMax * kRankGroupMax, 0, kRankGroupMax * sizeof word[0]);
  for (std::size_t i = 0; i < n; ++i)
    word[i] = static_cast<std::int32_t>(
        ((static_cast<std::uint32_t>(score[i] >> shift) << bits) | static_cast<std::uint32_t>(i)) ^ 0x80000000u);
  std::array<std::int32_t, kRankMax> sorted;
  rank(word.data(), n, out.data(), sorted.data());
  // Neighbours whose prefixes tie are rare: only then are the full scores looked at.
  for (std::size_t k = 1; k < n; ++k)
    if ((sorted[k - 1] ^ sorted[k]) >> bits == 0) {
      settle_prefix_ties(out, score, shift);
      break;
    }
}

}  // namespace

std::vector<std::size_t> order_by_score(std::span<const std::uint64_t> score, std::span<std::uint64_t> packed) {
  std::vector<std::size_t> out(score.size());
  order_by_score(score, packed, out);
  return out;
}

void order_by_score(std::span<const std::uint64_t> score, std::span<std::uint64_t> packed, std::span<std::size_t> out) {
  const std::size_t n = score.size();
  // Words that hold a prefix of the score above the position, so that all are distinct and one
  // comparison of words orders them; runs whose prefixes tie are put right by the full scores
  // afterwards, so the order is exactly by score, then by position, both descending.
  const int bits = n <= 1 ? 1 : std::bit_width(n - 1);
  if (n <= kRankMax) {
    order_few(score, out, rank_words());
    return;
  }
  const std::uint64_t low = (1ull << bits) - 1;
  for (std::size_t i = 0; i < n; ++i) packed[i] = (score[i] & ~low) | i;
  std::sort(packed.begin(), packed.end(), std::greater<std::uint64_t>());
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::size_t>(packed[i] & low);
  settle_prefix_ties(out, score, bits);
}

bool order_few_with_lanes(std::span<const std::uint64_t> score, std::span<std::size_t> out, std::size_t lanes) {
  const RankWords rank = rank_words_of(lanes);
  if (!rank || score.size() > kRankMax || out.size() != score.size()) return false;
  order_few(score, out, rank);
  return true;
}

std::string format_models(const std::vector<std::string>& ids) {
  std::string out = "[";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i) out += ", ";
    out += '"';
    for (unsigned char c : ids[i]) {
      if (c == '"' || c == '\\') {
        out += '\\';
        out += static_cast<char>(c);
      } else if (c == '\n') out += "\\n";
      else if (c == '\r') out += "\\r";
      else if (c == '\t') out += "\\t";
      else if (c < 0x20 || c == 0x7f) {
        char buf[8];
        std::snprintf(buf, sizeof buf, "\\u{%x}", c);
        out += buf;
      } else out += static_cast<char>(c);
    }
    out += '"';
  }
  out += ']';
  return out;
}

}  // namespace vantu_router::pool
