// The router's record of the KV blocks every healthy vLLM server holds, per medium (GPU, CPU
// memory), fed by the servers' KV cache events, and the prefix walk the request path asks it for.
//
// vLLM names a block by a hash the router cannot compute from a prompt, so stored-block events
// that carry token ids teach the index a chain table (parent key, content hash) -> key that is
// walked with the prompt's own tokens.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "router/src/metrics.hpp"

namespace vantu_router::kv_index {

inline constexpr std::string_view kLogTarget = "vantu_router::kv_index";

using BlockKey = std::uint64_t;

enum class KvMedium : std::uint8_t { Gpu = 0, Cpu = 1 };
enum class KvCacheKind : std::uint8_t { FullAttention = 0, Mamba = 1, Other = 2 };

// "Gpu" or "Cpu", as log fields print a medium.
std::string_view medium_name(KvMedium m);

struct BlockStored {
  std::vector<BlockKey> block_hashes;
  std::optional<BlockKey> parent_block_hash;
  std::vector<std::uint32_t> token_ids;
  std::uint64_t block_size = 0;
  std::uint64_t group_id = 0;
  KvMedium medium = KvMedium::Gpu;
  std::optional<KvCacheKind> kv_cache_spec_kind;
};
struct BlockRemoved {
  std::vector<BlockKey> block_hashes;
  std::uint64_t group_id = 0;
  KvMedium medium = KvMedium::Gpu;
};
struct AllBlocksCleared {};
using KvEvent = std::variant<BlockStored, BlockRemoved, AllBlocksCleared>;

// XXH3-64 (seed 0) over the block's token ids, each as 4 bytes little-endian.
std::uint64_t hash_token_block(std::span<const std::uint32_t> token_ids);

struct BlockEntry {
  std::optional<BlockKey> parent;
  std::uint64_t content_hash = 0;
  std::uint64_t stamp = 0;
};

struct ChildKey {
  std::optional<BlockKey> parent;
  std::uint64_t content_hash = 0;
  bool operator==(const ChildKey&) const = default;
};

namespace detail {

// Keys are hashes already in production, but tests and peers may send small numbers: a
// multiply-xorshift spreads any key over the table before its high bits pick the slot.
inline std::uint64_t mix64(std::uint64_t x) {
  x ^= x >> 31;
  x *= 0x9E3779B97F4A7C15ull;
  x ^= x >> 29;
  return x;
}
struct KeyHash {
  std::uint64_t operator()(BlockKey k) const noexcept { return mix64(k); }
};
struct ChildKeyHash {
  std::uint64_t operator()(const ChildKey& k) const noexcept {
    const std::uint64_t p = k.parent ? mix64(*k.parent) : 0x2545F4914F6CDD1Dull;
    return mix64(p ^ k.content_hash);
  }
};
struct Unit {};

// An open-addressing table with linear probing and backward-shift deletion: one flat array of
// slots, no per-entry allocation, no tombstones. Kept at most 3/4 full.
template <class K, class V, class Hash>
class FlatMap {
 public:
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  const V* find(const K& k) const {
    if (size_ == 0) return nullptr;
    for (std::size_t i = home(k);; i = (i + 1) & mask_) {
      if (!used_[i]) return nullptr;
      if (slots_[i].key == k) return &slots_[i].value;
    }
  }
  V* find(const K& k) { return const_cast<V*>(std::as_const(*this).find(k)); }
  bool contains(const K& k) const { return find(k) != nullptr; }

  void insert_or_assign(const K& k, const V& v) {
    if ((size_ + 1) * 4 > capacity() * 3) grow();
    std::size_t i = home(k);
    for (; used_[i]; i = (i + 1) & mask_) {
      if (slots_[i].key == k) {
        slots_[i].value = v;
        return;
      }
    }
    used_[i] = 1;
    slots_[i].key = k;
    slots_[i].value = v;
    ++size_;
  }
  void insert(const K& k) { insert_or_assign(k, V{}); }

  bool erase(const K& k) {
    if (size_ == 0) return false;
    std::size_t i = home(k);
    for (;; i = (i + 1) & mask_) {
      if (!used_[i]) return false;
      if (slots_[i].key == k) break;
    }
    erase_at(i);
    return true;
  }

  // Drops every entry and the storage.
  void clear() {
    slots_.clear();
    slots_.shrink_to_fit();
    used_.clear();
    used_.shrink_to_fit();
    mask_ = 0;
    size_ = 0;
  }

  template <class F>
  void for_each(F&& f) const {
    for (std::size_t i = 0; i < used_.size(); ++i)
      if (used_[i]) f(slots_[i].key, slots_[i].value);
  }

 private:
  struct Slot {
    K key{};
    V value{};
  };
  std::size_t capacity() const { return used_.size(); }
  std::size_t home(const K& k) const { return static_cast<std::size_t>(Hash{}(k)) & mask_; }

  void erase_at(std::size_t i) {
    used_[i] = 0;
    --size_;
    // Pull later members of the probe run back over the hole so every lookup still finds them.
    for (std::size_t j = (i + 1) & mask_; used_[j]; j = (j + 1) & mask_) {
      const std::size_t h = home(slots_[j].key);
      const bool stays = (j > i) ? (h > i && h <= j) : (h > i || h <= j);
      if (stays) continue;
      slots_[i] = std::move(slots_[j]);
      used_[i] = 1;
      used_[j] = 0;
      i = j;
    }
  }

  void grow() {
    const std::size_t cap = capacity() == 0 ? 16 : capacity() * 2;
    std::vector<Slot> old_slots(cap);
    std::vector<std::uint8_t> old_used(cap, 0);
    old_slots.swap(slots_);
    old_used.swap(used_);
    mask_ = cap - 1;
    for (std::size_t i = 0; i < old_used.size(); ++i) {
      if (!old_used[i]) continue;
      std::size_t j = home(old_slots[i].key);
      while (used_[j]) j = (j + 1) & mask_;
      used_[j] = 1;
      slots_[j] = std::move(old_slots[i]);
    }
  }

  std::vector<Slot> slots_;
  std::vector<std::uint8_t> used_;
  std::size_t mask_ = 0;
  std::size_t size_ = 0;
};

template <class K, class Hash>
class FlatSet {
 public:
  std::size_t size() const { return map_.size(); }
  bool empty() const { return map_.empty(); }
  bool contains(const K& k) const { return map_.contains(k); }
  void insert(const K& k) { map_.insert(k); }
  bool erase(const K& k) { return map_.erase(k); }
  void clear() { map_.clear(); }
  template <class Pred>
  void keep_only(Pred keep) {
    std::vector<K> kept;
    map_.for_each([&](const K& k, const Unit&) {
      if (keep(k)) kept.push_back(k);
    });
    map_.clear();
    for (const K& k : kept) map_.insert(k);
  }

 private:
  FlatMap<K, Unit, Hash> map_;
};

}  // namespace detail

// The blocks one server holds on one medium.
struct MediumIndex {
  std::uint64_t block_size = 0;
  std::uint64_t next_stamp = 0;
  detail::FlatMap<BlockKey, BlockEntry, detail::KeyHash> blocks;
  detail::FlatMap<ChildKey, BlockKey, detail::ChildKeyHash> children;
  // (key, stamp) in store order; pairs of removed or re-stored blocks stay until met.
  std::deque<std::pair<BlockKey, std::uint64_t>> order;
  detail::FlatSet<BlockKey, detail::KeyHash> mamba;

  // Forgets the block; its `children` entry goes only if it still names this key. `mamba` is
  // left alone.
  void remove_block(BlockKey key);
  void reset();
};

// One server's record, shared between its index entry and its subscriber.
class ServerIndex {
 public:
  ServerIndex(std::string server, std::shared_ptr<metrics::RouterMetrics> metrics, std::uint64_t kv_max_blocks);

  const std::string& server() const { return server_; }
  std::uint64_t kv_max_blocks() const { return kv_max_blocks_; }

  // Adds 1 to the gaps counter of this server, unless it left the index.
  void count_gap();
  // Sets the lag gauge of this server, unless it left the index.
  void record_lag(double seconds);

  // Set by the subscriber while it repairs a forward gap; read by the request path without a lock.
  std::atomic<bool> resyncing{false};
  std::atomic<bool> warned_no_token_ids{false};
  // Stores `resyncing` and wakes whoever waits on this record's progress.
  void set_resyncing(bool on) {
    resyncing.store(on, std::memory_order_release);
    bump();
  }

  // Inspection, under the server's lock.
  std::size_t block_count(KvMedium m) const;
  bool holds(KvMedium m, BlockKey key) const;
  bool in_mamba(KvMedium m, BlockKey key) const;
  std::uint64_t block_size(KvMedium m) const;
  bool removed() const;

  // Progress counters and a wait on them, so that callers (tests, benchmarks) can follow what a
  // subscriber did without sleeping: every batch applied, gap counted or lag recorded advances
  // `version`.
  std::uint64_t version() const { return version_.load(std::memory_order_acquire); }
  std::uint64_t clears() const { return clears_.load(std::memory_order_acquire); }
  std::uint64_t batches() const { return batches_.load(std::memory_order_acquire); }
  // True once `version()` is above `seen`; false when `deadline` passes first.
  bool wait_version_above(std::uint64_t seen, std::chrono::steady_clock::time_point deadline) const;
  // Waits until `pred()` holds, re-checking after every change; false when `timeout` passes first.
  template <class Pred>
  bool wait_until(Pred pred, std::chrono::nanoseconds timeout) const {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      std::uint64_t v = version();
      if (pred()) return true;
      if (!wait_version_above(v, deadline)) return pred();
    }
  }

 private:
  friend class KvIndex;
  void bump();
  void apply_locked(const KvEvent& ev);
  void store_locked(const BlockStored& ev);
  void remove_locked(const BlockRemoved& ev);
  KvCacheKind effective_kind_locked(std::uint64_t group, bool stored) const;

  const std::string server_;
  const std::shared_ptr<metrics::RouterMetrics> metrics_;
  const std::uint64_t kv_max_blocks_;

  mutable std::mutex mu_;
  std::unique_ptr<MediumIndex> tables_[2];
  std::unordered_map<std::uint64_t, KvCacheKind> group_kinds_;
  bool removed_ = false;
  std::shared_ptr<metrics::prom::IntGauge> blocks_gauge_;  // taken on first use, under mu_
  std::shared_ptr<metrics::prom::Gauge> lag_gauge_;

  std::atomic<std::uint64_t> version_{0};
  std::atomic<std::uint64_t> clears_{0};
  std::atomic<std::uint64_t> batches_{0};
  mutable std::mutex wait_mu_;
  mutable std::condition_variable wait_cv_;
  std::atomic<int> waiters_{0};
};

// How a running subscriber learns it must end: a flag plus an eventfd that its waits poll, so an
// abort wakes it at once wherever it waits.
class AbortSignal {
 public:
  AbortSignal();
  ~AbortSignal();
  AbortSignal(const AbortSignal&) = delete;
  AbortSignal& operator=(const AbortSignal&) = delete;
  void abort();
  bool aborted() const { return aborted_.load(std::memory_order_acquire); }
  // Readable once aborted; for poll sets.
  int fd() const { return fd_; }
  // Waits up to `d`; true when aborted (at once or during the wait).
  bool wait_for(std::chrono::nanoseconds d) const;

 private:
  std::atomic<bool> aborted_{false};
  int fd_ = -1;
};

// The body of one server's subscriber; it runs on a thread of its own until aborted.
using SubscriberBody = std::function<void(const AbortSignal&)>;

// Where the KV events of a server come from.
class KvEventSource {
 public:
  virtual ~KvEventSource() = default;
  virtual SubscriberBody subscribe(std::string server, std::shared_ptr<ServerIndex> index) = 0;
};

// A pool server as `retain_servers` needs it: its key (base URL, as the pool stores it) and
// whether its health check passes.
struct RetainedServer {
  std::string_view key;
  bool healthy = false;
};

class KvIndex {
 public:
  static std::shared_ptr<KvIndex> create(std::shared_ptr<KvEventSource> source,
                                         std::shared_ptr<metrics::RouterMetrics> metrics, std::uint64_t kv_max_blocks);
  // Aborts every subscriber, then waits for them to end.
  ~KvIndex();
  KvIndex(const KvIndex&) = delete;
  KvIndex& operator=(const KvIndex&) = delete;

  // Brings the followed servers in line with the healthy ones of `servers` (list order): servers
  // that left lose their subscriber, their record and their two gauge series; new healthy ones get
  // an empty record and a subscriber. Nothing happens without an index.
  static void retain_servers(std::span<const RetainedServer> servers, const std::shared_ptr<KvIndex>& index);

  // Leading prompt tokens the server holds on (GPU, CPU); (0, 0) for a server without an entry or
  // one that is resyncing.
  std::pair<std::uint64_t, std::uint64_t> held_tokens(std::string_view server,
                                                      std::span<const std::uint32_t> token_ids) const;

  static std::uint64_t match_prefix(const MediumIndex* medium, std::span<const std::uint32_t> token_ids,
                                    bool has_mamba);
  // One probe of the chain table.
  static std::optional<BlockKey> lookup_block(const MediumIndex& medium, std::optional<BlockKey> parent,
                                              std::uint64_t content_hash) {
    const BlockKey* key = medium.children.find(ChildKey{parent, content_hash});
    return key ? std::optional<BlockKey>(*key) : std::nullopt;
  }
  // Applies one decoded batch in order under one hold of the server's lock, then refreshes the
  // server's block gauge.
  static void apply_events(ServerIndex& server, std::span<const KvEvent> events);

  // The record of a followed server, or null.
  std::shared_ptr<ServerIndex> server_index(std::string_view server) const;
  std::vector<std::string> servers() const;

 private:
  KvIndex(std::shared_ptr<KvEventSource> source, std::shared_ptr<metrics::RouterMetrics> metrics,
          std::uint64_t kv_max_blocks);

  struct Task {
    std::shared_ptr<AbortSignal> abort;
    std::thread thread;
    ~Task();
  };
  struct Entry {
    std::shared_ptr<ServerIndex> index;
    std::unique_ptr<Task> task;
  };

  const std::shared_ptr<KvEventSource> source_;
  const std::shared_ptr<metrics::RouterMetrics> metrics_;
  const std::uint64_t kv_max_blocks_;
  mutable std::mutex mu_;
  std::map<std::string, Entry, std::less<>> entries_;
};

// Gives the no-token-ids warning the first time for this record.
void warn_no_token_ids(ServerIndex& server, KvMedium medium);

}  // namespace vantu_router::kv_index
