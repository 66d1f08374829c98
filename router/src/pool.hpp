// The router's pool of vLLM servers: one shared record per server keyed by its base URL, the
// pool that adds, withdraws and counts them, request accounting and the selection operations.
//
// Lock order: the pool's `servers`, then a server's presence lock, then its state lock. A
// server's lean lock is never held together with its presence or state lock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <span>
#include <string_view>
#include <vector>

#include "router/src/metrics.hpp"
#include "router/src/settings.hpp"

namespace vantu_router {

class EngineAdapter;

namespace pool {

using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;

enum class ServerSource : std::uint8_t { Static = 0, Dns = 1, Registered = 2 };
enum class ServerState : std::uint8_t { Joining = 0, Active = 1, Draining = 2, Rejected = 3 };
enum class Lean : std::uint8_t { Prefill = 0, Decode = 1 };

std::string_view label(ServerSource s);
std::string_view label(ServerState s);
std::string_view label(Lean l);

struct ServerPresence {
  std::optional<Instant> last_heartbeat;
  bool listed = false;
};

class Server;

// A change counter shared by a pool and its servers: every change that can alter which servers
// are eligible moves it on, so that a selection sees a change at once without rebuilding its
// list per request.
using ChangeCounter = std::atomic<std::uint64_t>;

// An atomic flag whose changes move the pool's change counter on.
class WatchedFlag {
 public:
  WatchedFlag(bool v, ChangeCounter& changes) : v_(v), changes_(&changes) {}
  WatchedFlag(const WatchedFlag&) = delete;
  WatchedFlag& operator=(const WatchedFlag&) = delete;

  bool load(std::memory_order o = std::memory_order_seq_cst) const { return v_.load(o); }
  bool exchange(bool v, std::memory_order o = std::memory_order_seq_cst) {
    const bool old = v_.exchange(v, o);
    // Released after the flag, so a reader that sees the new count sees the new flag too.
    if (old != v) changes_->fetch_add(1, std::memory_order_release);
    return old;
  }
  void store(bool v, std::memory_order o = std::memory_order_seq_cst) { exchange(v, o); }
  WatchedFlag& operator=(bool v) {
    store(v);
    return *this;
  }
  operator bool() const { return load(); }

 private:
  std::atomic<bool> v_;
  ChangeCounter* changes_;
};

namespace detail {
inline std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r;
  return __builtin_add_overflow(a, b, &r) ? UINT64_MAX : r;
}
}  // namespace detail

// One request's hold on a server: ends on every outcome, cancellation included, by destruction.
class InFlight {
 public:
  InFlight(std::shared_ptr<Server> server, std::shared_ptr<metrics::RouterMetrics> metrics);
  ~InFlight();
  InFlight(InFlight&& o) noexcept = default;
  InFlight& operator=(InFlight&&) = delete;
  InFlight(const InFlight&) = delete;
  const std::shared_ptr<Server>& server() const { return server_; }

 private:
  std::shared_ptr<Server> server_;
  std::shared_ptr<metrics::RouterMetrics> metrics_;
};

class Server : public std::enable_shared_from_this<Server> {
  // Declared first: `healthy` points into it.
  std::shared_ptr<ChangeCounter> changes_;

 public:
  // `changes` is the pool's change counter; a server made without one keeps its own.
  Server(std::string url, ServerSource source, bool local, Lean lean, Instant lean_since,
         std::shared_ptr<ChangeCounter> changes = nullptr);

  const std::string url;
  const ServerSource source;
  // XXH3-64 of `url` with seed 0: the per-server seed of the rendezvous score, fixed for life.
  const std::uint64_t url_hash;

  ServerState state() const { return state_.load(std::memory_order_acquire); }
  Lean lean() const { return lean_.load(std::memory_order_acquire); }
  bool listed() const;
  std::pair<Lean, Instant> lean_and_since() const;
  void set_lean(Lean l, Instant since);
  ServerPresence presence() const;
  // A server passing its health check again is examined for its model again.
  void demote_if_active();

  // Reported load plus the requests started since the last good read began (saturating), or
  // the requests in flight when no read has succeeded.
  std::uint64_t load_estimate() const {
    if (load_known.load(std::memory_order_relaxed)) {
      // Started since the read began wraps only for an impossible ordering; the sum saturates so
      // that an absurd reported load never wraps to an idle-looking one.
      const std::uint64_t since =
          started.load(std::memory_order_relaxed) - started_at_scrape.load(std::memory_order_relaxed);
      return detail::sat_add(reported_load.load(std::memory_order_relaxed), since);
    }
    return in_flight.load(std::memory_order_relaxed);
  }

  // Counts one request on this server until the guard ends.
  InFlight begin_request(std::shared_ptr<metrics::RouterMetrics> metrics);

  std::atomic<std::uint64_t> reported_load{0};
  std::atomic<std::uint64_t> reported_running{0};
  std::atomic<std::uint64_t> started{0};
  std::atomic<std::uint64_t> started_at_scrape{0};
  std::atomic<std::uint64_t> in_flight{0};
  // Eligibility depends on it: a change moves the pool's change counter on.
  WatchedFlag healthy;
  std::atomic<bool> load_known{false};
  std::atomic<bool> local{false};
  // Set once the sweep took the server out of the list: a guard ending afterwards removes the
  // in-flight series it re-created.
  std::atomic<bool> removed{false};

 private:
  friend class Pool;
  friend class InFlight;
  // The caller holds `state_mu_`.
  void set_state(ServerState s);
  // Changes are made under `state_mu_`; selection reads the value without the lock.
  mutable std::mutex state_mu_;
  std::atomic<ServerState> state_{ServerState::Joining};
  mutable std::mutex presence_mu_;
  ServerPresence presence_;
  // Changes are made under `lean_mu_`; `lean()` alone reads without it.
  mutable std::mutex lean_mu_;
  std::atomic<Lean> lean_;
  Instant lean_since_;
};

using ServerPtr = std::shared_ptr<Server>;

enum class PresenceChange { ClearListed, ClearHeartbeat };

// The eligible servers (active and healthy, in pool order) as one shared, unchanging list with
// the per-server rendezvous seeds beside it. The pool keeps the latest one and builds a new one
// only after a change, so a request takes one reference, not one per server. Loads are not part
// of it: they are read live from the servers.
class Eligible {
 public:
  Eligible();

  const std::vector<ServerPtr>& servers() const { return snap_->servers; }
  operator const std::vector<ServerPtr>&() const { return snap_->servers; }
  // `Server::url_hash` of each member, in list order.
  std::span<const std::uint64_t> url_hashes() const { return snap_->url_hashes; }

  std::size_t size() const { return snap_->servers.size(); }
  bool empty() const { return snap_->servers.empty(); }
  const ServerPtr& operator[](std::size_t i) const { return snap_->servers[i]; }
  const ServerPtr& front() const { return snap_->servers.front(); }
  std::vector<ServerPtr>::const_iterator begin() const { return snap_->servers.begin(); }
  std::vector<ServerPtr>::const_iterator end() const { return snap_->servers.end(); }

 private:
  friend class Pool;
  struct Snapshot {
    std::uint64_t pool = 0;     // the pool's `id_`
    std::uint64_t version = 0;  // the change count read before the servers were
    std::vector<ServerPtr> servers;
    std::vector<std::uint64_t> url_hashes;
  };
  explicit Eligible(std::shared_ptr<const Snapshot> snap) : snap_(std::move(snap)) {}
  std::shared_ptr<const Snapshot> snap_;
};

// The settings the pool copies.
struct PoolSettings {
  std::chrono::nanoseconds min_dwell = std::chrono::seconds(10);
  std::chrono::nanoseconds registration_ttl = std::chrono::seconds(30);
  std::uint64_t min_prefill_tokens = 2048;
  std::uint64_t server_slots = 256;
  double affinity_epsilon = 0.25;
  double aggregate_below = 0.1;
  double decode_cost_tokens = 2048;
  double kv_cpu_discount = 0.5;
  double kv_aggregate_fraction = 0.8;
  double kv_load_weight = 512;
  static PoolSettings from(const Settings& s);
};

class Pool {
 public:
  // An empty pool; `create` also adds the fixed servers.
  Pool(PoolSettings settings, std::shared_ptr<EngineAdapter> adapter, std::shared_ptr<metrics::RouterMetrics> metrics);
  static std::shared_ptr<Pool> create(const Settings& settings, std::shared_ptr<EngineAdapter> adapter,
                                      std::shared_ptr<metrics::RouterMetrics> metrics, Instant now);

  // The added or re-added server; none only for a local add once the local drain began.
  std::optional<ServerPtr> add_server(std::string_view url, ServerSource source, bool local, Instant now);
  std::optional<ServerPtr> find_server(std::string_view url) const;
  std::vector<ServerPtr> servers_snapshot() const;
  void withdraw(std::string_view url, PresenceChange change, Instant now);
  // The caller holds `server`'s presence lock; `presence` is its copy.
  void drain_unlisted(std::chrono::nanoseconds registration_ttl, Server& server, const ServerPresence& presence,
                      Instant now);
  void publish_server_counts();
  // Marks every local server draining and refuses later local adds.
  void drain_local();
  bool local_draining() const;
  // Takes out every draining server with nothing in flight; returns the removed ones.
  std::vector<ServerPtr> remove_idle_draining();
  // The sweep's pool work: unlisted check, removal of idle draining servers with their series,
  // count publication.
  void sweep(Instant now);

  // Admission of a healthy server whose model ids were read.
  void admit(const ServerPtr& server, const std::vector<std::string>& ids);
  std::optional<std::vector<std::string>> models() const;

  // Selection. The eligible list is kept until a change, which the very next call sees.
  Eligible candidates() const;
  std::optional<ServerPtr> least_loaded(const std::vector<ServerPtr>& list);
  std::optional<ServerPtr> pick_least_loaded();
  ServerPtr prefer_local_within_bound(const std::vector<ServerPtr>& list, ServerPtr chosen) const;

  const PoolSettings& settings() const { return settings_; }
  const std::shared_ptr<EngineAdapter>& adapter() const { return adapter_; }
  const std::shared_ptr<metrics::RouterMetrics>& metrics() const { return metrics_; }

  std::atomic<std::uint64_t> prefill_tokens_pending{0};
  std::atomic<std::uint64_t> rotation{0};

 private:
  PoolSettings settings_;
  std::shared_ptr<EngineAdapter> adapter_;
  std::shared_ptr<metrics::RouterMetrics> metrics_;
  // Moved on by every change of the list, of a server's state or of its health.
  std::shared_ptr<ChangeCounter> changes_ = std::make_shared<ChangeCounter>(0);
  // Never the same for two pools of the process: it names this pool's lists in a thread's cache.
  const std::uint64_t id_;
  mutable std::atomic<std::shared_ptr<const Eligible::Snapshot>> eligible_;
  mutable std::shared_mutex servers_mu_;
  std::vector<ServerPtr> servers_;
  bool local_draining_ = false;  // under servers_mu_
  mutable std::mutex models_mu_;
  std::optional<std::vector<std::string>> models_;
};

// Saturating sum of the loads and the bounded-load cap over a list.
double load_bound(const std::vector<ServerPtr>& list, double affinity_epsilon);
// Positions 0..n-1 from the most to the least preferred server for the session.
std::vector<std::size_t> rendezvous_order(std::uint64_t session_hash, const std::vector<std::string_view>& keys);
// The same order from each key's XXH3-64 with seed 0 (`Server::url_hash`).
std::vector<std::size_t> rendezvous_order(std::uint64_t session_hash, std::span<const std::uint64_t> key_hashes);
// The same into `out`, which holds one position per key. Its scratch is the thread's own and
// kept, so that a request allocates nothing.
void rendezvous_order(std::uint64_t session_hash, std::span<const std::uint64_t> key_hashes, std::span<std::size_t> out);
// For tests: the rendezvous scores of the first seeds scored in lanes (XXH3-64 of the eight
// little-endian bytes of `h`, seeded by each), and how many; 0 where the processor lacks lanes.
std::size_t rendezvous_scores_wide(std::uint64_t h, std::span<const std::uint64_t> seeds, std::span<std::uint64_t> score);
// Positions ordered by score, then by position, both descending. `scratch` holds n words.
std::vector<std::size_t> order_by_score(std::span<const std::uint64_t> score, std::span<std::uint64_t> scratch);
// The same into `out`, which holds n positions.
void order_by_score(std::span<const std::uint64_t> score, std::span<std::uint64_t> scratch, std::span<std::size_t> out);
// The order of up to 32 scores by the ranking of 4 or 8 lanes, as order_by_score picks one for
// the processor, so that tests cover each; false where the processor lacks those lanes.
bool order_few_with_lanes(std::span<const std::uint64_t> score, std::span<std::size_t> out, std::size_t lanes);

// The `models` event field: ["a", "b"] with quotes, backslashes and controls escaped.
std::string format_models(const std::vector<std::string>& ids);

inline constexpr std::string_view kPoolTarget = "vantu_router::pool";

}  // namespace pool
}  // namespace vantu_router
