/*
 * Tracks which token blocks each server's KV cache holds, per medium, and tells how many leading
 * tokens of a prompt a server already has. Events enter through apply_events, which updates a
 * server's tables under that server's mutex and then wakes version waiters; held_tokens walks the
 * same tables from parent to child by content hash. retain_servers starts subscribers for newly
 * listed healthy servers and drops the rest. Where both mutexes are held, the index's is taken
 * before the server's, and subscriber threads are joined with neither held.
 */
#include "router/src/kv_index.hpp"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>
// Inlined: the prefix walk hashes one short block per probe.
#define XXH_INLINE_ALL
#include <xxhash.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "common/src/log.hpp"

namespace vantu_router::kv_index {

namespace log = vantu::log;

std::string_view medium_name(KvMedium m) { return m == KvMedium::Cpu ? "Cpu" : "Gpu"; }

namespace {
// Must give the same value as hash_token_block: storing and lookup both hash through here, and a
// differing hash would make a held block unfindable.
inline std::uint64_t hash_block(const std::uint32_t* ids, std::size_t n) {
  if constexpr (std::endian::native == std::endian::little) return XXH3_64bits(ids, n * sizeof(std::uint32_t));
  return hash_token_block(std::span<const std::uint32_t>(ids, n));
}
}  // namespace

// Hashes each id as four little-endian bytes, so the result does not depend on the host: id
// 0x01020304 is fed as 04 03 02 01. A little-endian host already has that layout in memory and
// hashes it in one call.
std::uint64_t hash_token_block(std::span<const std::uint32_t> token_ids) {
  if constexpr (std::endian::native == std::endian::little) {
    return XXH3_64bits(token_ids.data(), token_ids.size_bytes());
  } else {
    XXH3_state_t st;
    XXH3_64bits_reset(&st);
    for (std::uint32_t t : token_ids) {
      unsigned char b[4] = {static_cast<unsigned char>(t), static_cast<unsigned char>(t >> 8),
                            static_cast<unsigned char>(t >> 16), static_cast<unsigned char>(t >> 24)};
      XXH3_64bits_update(&st, b, 4);
    }
    return XXH3_64bits_digest(&st);
  }
}

// ---- MediumIndex -------------------------------------------------------------------------------

void MediumIndex::remove_block(BlockKey key) {
  const BlockEntry* e = blocks.find(key);
  if (!e) return;
  // Copied before the erase, which invalidates `e`.
  const ChildKey ck{e->parent, e->content_hash};
  blocks.erase(key);
  // Another key with the same parent and content may have taken over this link. If A and then B
  // were stored that way, the link names B, and removing A must leave it or B becomes unreachable.
  const BlockKey* c = children.find(ck);
  if (c && *c == key) children.erase(ck);
}

// Leaves block_size to the caller. Stamps may restart at zero only because `order` is emptied too:
// no old pair is left to match a new stamp.
void MediumIndex::reset() {
  blocks.clear();
  children.clear();
  order.clear();
  mamba.clear();
  next_stamp = 0;
}

// ---- ServerIndex -------------------------------------------------------------------------------

ServerIndex::ServerIndex(std::string server, std::shared_ptr<metrics::RouterMetrics> metrics, std::uint64_t kv_max_blocks)
    : server_(std::move(server)), metrics_(std::move(metrics)), kv_max_blocks_(kv_max_blocks) {}

void ServerIndex::bump() {
  version_.fetch_add(1, std::memory_order_acq_rel);
  if (waiters_.load(std::memory_order_acquire) > 0) {
    // Holding wait_mu_ keeps the notify from landing between a waiter's check of the version and
    // its sleep. The waiter count spares the mutex when nobody waits.
    std::lock_guard g(wait_mu_);
    wait_cv_.notify_all();
  }
}

// Returns at once if the version is already above `seen`, and false if the deadline passes first.
// The waiter is counted before its first check, since bump skips the notify at a count of zero.
bool ServerIndex::wait_version_above(std::uint64_t seen, std::chrono::steady_clock::time_point deadline) const {
  std::unique_lock g(wait_mu_);
  auto* self = const_cast<ServerIndex*>(this);
  self->waiters_.fetch_add(1, std::memory_order_acq_rel);
  bool ok = wait_cv_.wait_until(g, deadline, [&] { return version() > seen; });
  self->waiters_.fetch_sub(1, std::memory_order_acq_rel);
  return ok;
}

void ServerIndex::count_gap() {
  {
    std::lock_guard g(mu_);
    if (!removed_ && metrics_) metrics_->kv_event_gaps_total->with_child({server_}, [](auto& c) { c.inc(); });
  }
  bump();
}

void ServerIndex::record_lag(double seconds) {
  {
    std::lock_guard g(mu_);
    // retain_servers sets removed_ and deletes this series under the same mutex, so a late report
    // from a dropped subscriber cannot create it again.
    if (!removed_ && metrics_) {
      if (!lag_gauge_) lag_gauge_ = metrics_->kv_event_lag_seconds->with_label_values({server_});
      lag_gauge_->set(seconds);
    }
  }
  bump();
}

std::size_t ServerIndex::block_count(KvMedium m) const {
  std::lock_guard g(mu_);
  const auto& t = tables_[static_cast<int>(m)];
  return t ? t->blocks.size() : 0;
}

bool ServerIndex::holds(KvMedium m, BlockKey key) const {
  std::lock_guard g(mu_);
  const auto& t = tables_[static_cast<int>(m)];
  return t && t->blocks.contains(key);
}

bool ServerIndex::in_mamba(KvMedium m, BlockKey key) const {
  std::lock_guard g(mu_);
  const auto& t = tables_[static_cast<int>(m)];
  return t && t->mamba.contains(key);
}

std::uint64_t ServerIndex::block_size(KvMedium m) const {
  std::lock_guard g(mu_);
  const auto& t = tables_[static_cast<int>(m)];
  return t ? t->block_size : 0;
}

bool ServerIndex::removed() const {
  std::lock_guard g(mu_);
  return removed_;
}

void warn_no_token_ids(ServerIndex& server, KvMedium medium) {
  // The exchange lets one caller through per server, whichever medium comes first.
  if (server.warned_no_token_ids.exchange(true, std::memory_order_acq_rel)) return;
  log::warn(kLogTarget,
            "KV events carry no token ids, so these blocks are not indexed; set self_describing_kv_events in vLLM's "
            "kv_connector_extra_config",
            {{"server", server.server()}, {"medium", medium_name(medium)}});
}

// A kind learned from a stored event wins, even for group 0; without one, group 0 counts as full
// attention. The caller holds mu_.
KvCacheKind ServerIndex::effective_kind_locked(std::uint64_t group, bool stored) const {
  auto it = group_kinds_.find(group);
  if (it != group_kinds_.end()) return it->second;
  if (group == 0) return KvCacheKind::FullAttention;
  // A stored event of an unknown non-zero group is skipped: Other has the same effect.
  (void)stored;
  return KvCacheKind::Other;
}

void ServerIndex::store_locked(const BlockStored& ev) {
  // Recorded before any early return, so even an event that indexes nothing teaches the group's
  // kind, which held_tokens consults.
  if (ev.kv_cache_spec_kind) group_kinds_[ev.group_id] = *ev.kv_cache_spec_kind;
  const KvCacheKind kind = effective_kind_locked(ev.group_id, true);
  if (kind == KvCacheKind::Other) return;
  auto& slot = tables_[static_cast<int>(ev.medium)];
  if (kind == KvCacheKind::Mamba) {
    if (!slot) slot = std::make_unique<MediumIndex>();
    MediumIndex& m = *slot;
    for (BlockKey key : ev.block_hashes) {
      m.mamba.insert(key);
      // Over the bound, only keys with an indexed block survive, and blocks are themselves
      // bounded. With no blocks at all the set is emptied, including the key just inserted.
      if (m.mamba.size() > kv_max_blocks_) {
        if (m.blocks.empty()) {
          m.mamba.clear();
        } else {
          m.mamba.keep_only([&](BlockKey k) { return m.blocks.contains(k); });
        }
      }
    }
    return;
  }
  if (ev.block_size == 0) {
    warn_no_token_ids(*this, ev.medium);
    return;
  }
  const std::uint64_t bs = ev.block_size;
  // For example, three hashes of block size 16 need 48 ids; with 47, 47 / 3 = 15 is below 16 and
  // the whole event is dropped before a table is created or reset.
  const std::uint64_t tokens = ev.token_ids.size();
  // Fewer token ids than the blocks need: overflow-safe form of tokens < count * bs.
  if (!ev.block_hashes.empty() && tokens / ev.block_hashes.size() < bs) return;
  if (!slot) slot = std::make_unique<MediumIndex>();
  MediumIndex& m = *slot;
  // Hashes over different block lengths cannot match each other, so a changed size discards the
  // table. A table that has only seen Mamba keys has no size yet and keeps them.
  if (m.block_size != bs) {
    if (m.block_size != 0) m.reset();
    m.block_size = bs;
  }
  const std::uint64_t n = std::min<std::uint64_t>(tokens / bs, ev.block_hashes.size());
  // Each block becomes the parent of the next, so the event's hashes must be in prompt order.
  std::optional<BlockKey> parent = ev.parent_block_hash;
  const std::uint64_t max_blocks = kv_max_blocks_;
  const std::uint64_t order_cap = 2 * std::max<std::uint64_t>(max_blocks, 1);
  for (std::uint64_t i = 0; i < n; ++i) {
    const std::uint64_t content = hash_block(ev.token_ids.data() + i * bs, static_cast<std::size_t>(bs));
    const BlockKey key = ev.block_hashes[i];
    // A key stored again may have a new parent or content; removing it first also drops its old
    // child link, which the assignments below would leave behind.
    m.remove_block(key);
    const std::uint64_t stamp = ++m.next_stamp;
    m.blocks.insert_or_assign(key, BlockEntry{parent, content, stamp});
    m.children.insert_or_assign(ChildKey{parent, content}, key);
    m.order.emplace_back(key, stamp);
    // Evict the oldest live blocks beyond the bound; stale pairs are skipped as they come.
    while (m.blocks.size() > max_blocks && !m.order.empty()) {
      auto [k, s] = m.order.front();
      m.order.pop_front();
      const BlockEntry* e = m.blocks.find(k);
      // A pair is live only if its stamp is the block's current one. With a bound of 2, storing A,
      // B, A, C queues A1, B2, A3, C4: A1 is stale and skipped, then B is evicted, so storing
      // again renews a block's age.
      if (e && e->stamp == s) {
        m.remove_block(k);
        m.mamba.erase(k);
      }
    }
    // Compact: keep only live pairs once stale ones pile up beyond twice the bound.
    if (m.order.size() > order_cap) {
      std::erase_if(m.order, [&](const std::pair<BlockKey, std::uint64_t>& p) {
        const BlockEntry* e = m.blocks.find(p.first);
        return !e || e->stamp != p.second;
      });
    }
    if (m.blocks.empty()) m.order.clear();
    parent = key;
  }
}

// Removing a full-attention block also drops its Mamba mark, while a Mamba removal leaves the
// block indexed. Other kinds change nothing. Queue pairs stay behind and count as stale.
void ServerIndex::remove_locked(const BlockRemoved& ev) {
  const KvCacheKind kind = effective_kind_locked(ev.group_id, false);
  auto& slot = tables_[static_cast<int>(ev.medium)];
  if (!slot) return;
  MediumIndex& m = *slot;
  for (BlockKey key : ev.block_hashes) {
    if (kind == KvCacheKind::FullAttention) {
      m.remove_block(key);
      m.mamba.erase(key);
    } else if (kind == KvCacheKind::Mamba) {
      m.mamba.erase(key);
    }
  }
}

void ServerIndex::apply_locked(const KvEvent& ev) {
  if (const auto* s = std::get_if<BlockStored>(&ev)) {
    store_locked(*s);
  } else if (const auto* r = std::get_if<BlockRemoved>(&ev)) {
    remove_locked(*r);
  } else {
    // The remaining event kind clears everything for both media, including group kinds, which must
    // then be learned again from later stored events.
    tables_[0].reset();
    tables_[1].reset();
    group_kinds_.clear();
    clears_.fetch_add(1, std::memory_order_acq_rel);
  }
}

// ---- AbortSignal -------------------------------------------------------------------------------

AbortSignal::AbortSignal() {
  // Non-blocking, so that abort can never stall in its write.
  fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
}

AbortSignal::~AbortSignal() {
  if (fd_ >= 0) ::close(fd_);
}

void AbortSignal::abort() {
  // Only the first call writes. The flag is set before the write, so a thread woken by the
  // descriptor already sees it.
  if (aborted_.exchange(true, std::memory_order_acq_rel)) return;
  std::uint64_t one = 1;
  // The counter only has to become readable; a full counter is readable already.
  ssize_t rc = ::write(fd_, &one, sizeof one);
  (void)rc;
}

// Returns true as soon as the signal is aborted, false once `d` has passed without that. The poll
// result is ignored: an interrupted or early wake just loops and checks again.
bool AbortSignal::wait_for(std::chrono::nanoseconds d) const {
  auto deadline = std::chrono::steady_clock::now() + d;
  for (;;) {
    if (aborted()) return true;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() < 0) return aborted();
    pollfd p{fd_, POLLIN, 0};
    // The cast above truncates, so one is added: 2.4 ms left polls for 3 ms, and under 1 ms left
    // does not spin on a zero timeout. The cap keeps the value within int; longer waits take
    // several rounds.
    int ms = static_cast<int>(std::min<std::int64_t>(left.count() + 1, 60'000));
    ::poll(&p, 1, ms);
    if (std::chrono::steady_clock::now() >= deadline) return aborted();
  }
}

// ---- KvIndex -----------------------------------------------------------------------------------

KvIndex::Task::~Task() {
  // The abort must precede the join, or the join could wait on a body that was never told to stop.
  // Repeating an earlier abort is harmless.
  if (abort) abort->abort();
  if (thread.joinable()) thread.join();
}

KvIndex::KvIndex(std::shared_ptr<KvEventSource> source, std::shared_ptr<metrics::RouterMetrics> metrics,
                 std::uint64_t kv_max_blocks)
    : source_(std::move(source)), metrics_(std::move(metrics)), kv_max_blocks_(kv_max_blocks) {}

std::shared_ptr<KvIndex> KvIndex::create(std::shared_ptr<KvEventSource> source,
                                         std::shared_ptr<metrics::RouterMetrics> metrics, std::uint64_t kv_max_blocks) {
  return std::shared_ptr<KvIndex>(new KvIndex(std::move(source), std::move(metrics), kv_max_blocks));
}

KvIndex::~KvIndex() {
  std::map<std::string, Entry, std::less<>> doomed;
  {
    std::lock_guard g(mu_);
    // All are aborted before any is joined, so the subscribers wind down in parallel rather than
    // one after another.
    for (auto& [key, e] : entries_)
      if (e.task && e.task->abort) e.task->abort->abort();
    doomed.swap(entries_);
  }
  // The tasks join here, outside the lock.
}

// Makes the entries match the healthy servers listed. A server that turns unhealthy loses its
// index and starts empty when it returns; entries that stay are not touched.
void KvIndex::retain_servers(std::span<const RetainedServer> servers, const std::shared_ptr<KvIndex>& index) {
  if (!index) return;
  std::vector<std::string_view> keep;
  keep.reserve(servers.size());
  for (const auto& s : servers)
    if (s.healthy) keep.push_back(s.key);

  std::vector<Entry> dropped;
  {
    std::lock_guard g(index->mu_);
    for (auto it = index->entries_.begin(); it != index->entries_.end();) {
      if (std::find(keep.begin(), keep.end(), std::string_view(it->first)) != keep.end()) {
        ++it;
        continue;
      }
      Entry& e = it->second;
      if (e.task && e.task->abort) e.task->abort->abort();
      {
        // The flag and the series change in one critical section. Others may still hold this
        // ServerIndex and apply events to it, but from here on they no longer touch its metrics.
        std::lock_guard sg(e.index->mu_);
        e.index->removed_ = true;
        if (index->metrics_) {
          index->metrics_->kv_indexed_blocks->remove({it->first});
          index->metrics_->kv_event_lag_seconds->remove({it->first});
        }
      }
      // Moved out before the erase, so that the Task's destructor, which joins, does not run under
      // the lock.
      dropped.push_back(std::move(e));
      it = index->entries_.erase(it);
    }
    for (std::string_view key : keep) {
      // Also covers a key listed twice: the second pass finds the entry made by the first.
      if (index->entries_.find(key) != index->entries_.end()) continue;
      auto si = std::make_shared<ServerIndex>(std::string(key), index->metrics_, index->kv_max_blocks_);
      // Without a source the body is empty: the server still gets an entry, but no thread.
      SubscriberBody body = index->source_ ? index->source_->subscribe(std::string(key), si) : SubscriberBody{};
      auto task = std::make_unique<Task>();
      if (body) {
        // Creating the signal can throw the same exception as starting the thread, when no
        // descriptor is available; both end in the handler below.
        try {
          task->abort = std::make_shared<AbortSignal>();
          task->thread = std::thread([body = std::move(body), abort = task->abort] {
            ::pthread_setname_np(::pthread_self(), "vantu-kv-events");
            body(*abort);
          });
        } catch (const std::system_error& e) {
          // No thread, no entry: the next sweep tries again.
          log::warn(kLogTarget, "cannot start the KV event subscriber", {{"server", std::string(key)}, {"error", e.what()}});
          task->abort.reset();
          continue;
        }
      }
      index->entries_.emplace(std::string(key), Entry{std::move(si), std::move(task)});
    }
  }
  // Dropped subscribers are joined here, outside both locks; each was woken by its abort.
  dropped.clear();
}

// The shared pointer stays usable after the server is dropped. An unknown server gives null.
std::shared_ptr<ServerIndex> KvIndex::server_index(std::string_view server) const {
  std::lock_guard g(mu_);
  auto it = entries_.find(server);
  return it == entries_.end() ? nullptr : it->second.index;
}

std::vector<std::string> KvIndex::servers() const {
  std::lock_guard g(mu_);
  std::vector<std::string> out;
  for (const auto& [k, e] : entries_) out.push_back(k);
  return out;
}

// Counts the tokens of the longest indexed prefix in whole blocks; the caller holds the server's
// mutex. With block size 4 and 14 tokens, three blocks are tried; if two match, the result is 8.
// If Mamba state is needed and only the first block has it, the result is 4.
std::uint64_t KvIndex::match_prefix(const MediumIndex* medium, std::span<const std::uint32_t> token_ids,
                                    bool has_mamba) {
  if (!medium || medium->block_size == 0) return 0;
  const std::uint64_t bs = medium->block_size;
  const std::uint64_t blocks = token_ids.size() / bs;
  if (blocks == 0) return 0;
  if (has_mamba && medium->mamba.empty()) return 0;
  std::optional<BlockKey> parent;
  std::uint64_t found = 0;
  std::uint64_t mamba_depth = 0;
  for (std::uint64_t i = 0; i < blocks; ++i) {
    // The lookup includes the parent, so equal content at another place in a prompt does not
    // match.
    const auto key = lookup_block(*medium, parent, hash_block(token_ids.data() + i * bs, static_cast<std::size_t>(bs)));
    if (!key) break;
    ++found;
    // Keeps the deepest matched block with Mamba state; blocks matched beyond it do not count.
    if (has_mamba && medium->mamba.contains(*key)) mamba_depth = found;
    parent = key;
  }
  return (has_mamba ? mamba_depth : found) * bs;
}

std::pair<std::uint64_t, std::uint64_t> KvIndex::held_tokens(std::string_view server,
                                                             std::span<const std::uint32_t> token_ids) const {
  // Copying the pointer lets the index mutex go before the walk, so a long prompt holds up only
  // this server's updates.
  std::shared_ptr<ServerIndex> si;
  {
    std::lock_guard g(mu_);
    auto it = entries_.find(server);
    if (it == entries_.end()) return {0, 0};
    si = it->second.index;
  }
  if (si->resyncing.load(std::memory_order_acquire)) return {0, 0};
  std::lock_guard g(si->mu_);
  // Decided per server, not per medium: one known Mamba group makes both counts depend on Mamba
  // state.
  bool has_mamba = false;
  for (const auto& [group, kind] : si->group_kinds_)
    if (kind == KvCacheKind::Mamba) {
      has_mamba = true;
      break;
    }
  return {match_prefix(si->tables_[0].get(), token_ids, has_mamba),
          match_prefix(si->tables_[1].get(), token_ids, has_mamba)};
}

// The batch is applied under one lock, so held_tokens sees all of it or none.
void KvIndex::apply_events(ServerIndex& server, std::span<const KvEvent> events) {
  {
    std::lock_guard g(server.mu_);
    for (const KvEvent& ev : events) server.apply_locked(ev);
    if (!server.removed_ && server.metrics_) {
      std::uint64_t total = 0;
      for (const auto& t : server.tables_)
        if (t) total += t->blocks.size();
      if (!server.blocks_gauge_) server.blocks_gauge_ = server.metrics_->kv_indexed_blocks->with_label_values({server.server_});
      metrics::set_clamped(*server.blocks_gauge_, total);
    }
  }
  // Raised before the bump, so a waiter woken by the new version also sees the new batch count.
  server.batches_.fetch_add(1, std::memory_order_acq_rel);
  server.bump();
}

}  // namespace vantu_router::kv_index
