// Batches: batch get into caller buffers, batch put through the thread's staging pool, the
// per-server batch transfer of registered ranges, and the DC control session they share.
#include <cstring>
#include <thread>
#include <unordered_map>

#include <fmt/format.h>

#include "client/src/engine/engine.hpp"
#include "client/src/engine/logging.hpp"
#include "client/src/engine/staging.hpp"
#include "client/src/gpu/mod.hpp"
#include "client/src/observability.hpp"
#include "client/src/rdma/rdma.hpp"
#include "client/src/rdma/verbs_loader.hpp"
#include "common/src/log.hpp"
#include "proto/src/reply.hpp"

namespace vantu_client::engine {

namespace {

// Upper bound on the worker threads one batch_fanout call keeps at a time. With 130 server groups
// it runs waves of 64, 64 and 2, each joined before the next begins.
constexpr std::size_t kWave = 64;
using Clock = std::chrono::steady_clock;
using observability::record_step;
using observability::seconds_since;
using vantu_proto::MessageType;

// Groups in first-seen order of their server.
struct Groups {
  Engine::ServerGroups list;
  std::unordered_map<std::string, std::size_t> index;
  // Appends an entry position to its server's group, opening the group on first sight. The size
  // passed to try_emplace is taken before the push_back, so it is the slot the new group will
  // fill. Entries 0, 1, 2 for servers A, B, A give A:[0, 2] and B:[1].
  void add(const std::string& server, std::size_t pos) {
    auto [it, fresh] = index.try_emplace(server, list.size());
    if (fresh) list.push_back({server, {}});
    list[it->second].second.push_back(pos);
  }
};

// Registrations one batch made for memory nobody declared: dropped once the batch's transfers
// completed (or failed), so a freed and re-mapped buffer is never reached through them. Every
// registration the batch used is held until then.
class TransientRegs {
 public:
  explicit TransientRegs(std::shared_ptr<rdma::RdmaContext> ctx) : ctx_(std::move(ctx)) {}
  ~TransientRegs() { release(); }
  TransientRegs(const TransientRegs&) = delete;
  TransientRegs& operator=(const TransientRegs&) = delete;
  // Registers one range and records it. A registration goes to `made_` only when this call created
  // it, so one that existed already is held for the batch but left in place by release().
  rdma::RResult<rdma::Registration> add(std::uint64_t addr, std::uint64_t len) {
    bool created = false;
    auto r = ctx_->register_for_transfer(addr, len, created);
    if (!r) return r;
    if (created) made_.push_back(*r);
    held_.push_back(*r);
    return r;
  }
  // Hands back what this batch created and drops the held references. Both lists end up empty, so
  // the destructor's call after an explicit release finds nothing to do.
  void release() {
    for (const auto& r : made_) ctx_->release_transient(r);
    made_.clear();
    held_.clear();
  }

 private:
  // Declared first and so destroyed last: the context stays referenced until the two lists below
  // are gone.
  std::shared_ptr<rdma::RdmaContext> ctx_;
  std::vector<rdma::Registration> made_;
  std::vector<rdma::Registration> held_;
};

// Whether bytes received over TCP may be copied into `addr` by the CPU. Device memory would fault
// or be corrupted by a host copy, and memory the runtime cannot place is not trusted either.
bool host_destination(std::uint64_t addr) {
  const auto kind = gpu::classify_memory(addr);
  return kind == gpu::MemoryKind::UnregisteredHost || kind == gpu::MemoryKind::Host;
}

// This thread's staging pools, by engine id; dropped (and so released) when the thread ends.
thread_local std::unordered_map<std::uint64_t, std::shared_ptr<staging::StagingPool>> t_staging_pools;

}  // namespace

// ---- outcomes ------------------------------------------------------------------------------------

BatchOutcome BatchOutcome::from_result(bool success, const std::optional<std::string>& error) {
  // Success wins even if an error text came with it. Without success the text decides: absent
  // gives a generic server error, the exact text "not found" a miss, and anything else, such as
  // "key not found", a server error carrying that text.
  if (success) return ok();
  if (!error) return server("server reported failure without a cause");
  if (*error == "not found") return miss();
  return server(*error);
}

std::string BatchOutcome::text() const {
  switch (kind) {
    case Kind::Ok: return "ok";
    case Kind::Miss: return "miss";
    case Kind::Transport: return "transport: " + message;
    case Kind::Server: return "server: " + message;
  }
  return "ok";
}

// ---- the DC control session ------------------------------------------------------------------------

vantu::Result<std::uint64_t> Engine::attach_tcp_control(const std::string& server) {
  // Returns the session id for this server's control connection, reusing the cached one while the
  // connection generation it was stored with still holds. Otherwise it sends the local port's GID,
  // LID and DC details and caches the id that comes back. Any failure makes the batch callers fall
  // back to RC transfers.
  TcpConnection conn = tcp_control_connection(server);
  if (auto link = conn.connect(); !link) return vantu::fail(std::move(link.error()).context("connect TCP session client"));
  // Read after connect(), so it names the link that is up now; a session cached under another
  // generation belongs to a different link and is not reused.
  const std::uint64_t g = conn.generation();
  {
    // Held just for the lookup, so that other threads can reach their sessions while this one
    // waits on the network exchange below.
    std::lock_guard lock(sessions_mu_);
    if (auto it = control_sessions_.find(server); it != control_sessions_.end() && it->second.generation == g)
      return it->second.session_id;
  }
  auto ctx = connection_pool(server);
  if (!ctx) return vantu::fail(no_rail_error(server));
  if (!ctx->dci_pool())
    return vantu::fail(fmt::format("TcpAttach requires DC support but the rail for {} has no DCI pool", server));
  const rdma::DeviceContext& dev = ctx->device();
  ibv_gid gid{};
  // A positive return is taken as the errno value itself. Otherwise errno is used, and EIO if that
  // is 0, so the error never carries code 0.
  if (int rc = verbs::query_gid(dev.context.get(), dev.port, dev.gid_index, &gid); rc != 0)
    return vantu::fail(vantu::Error::os(rc > 0 ? rc : (errno ? errno : EIO), "read local GID for TcpAttach"));
  const std::uint16_t lid = dev.refresh_lid();

  auto exchange = [&]() -> vantu::Result<std::uint64_t> {
    vantu_proto::TcpAttachRequest req;
    std::memcpy(req.gid.data(), gid.raw, 16);
    req.lid = lid;
    req.has_dct = true;
    req.dctn = ctx->dc_target() && ctx->dc_target()->qp ? ctx->dc_target()->qp->qp_num : 0;
    req.dc_key = ctx->dc_key();
    const std::uint64_t id = conn.next_request_id();
    auto msg = vantu_proto::encode(conn.auth_key(), MessageType::TcpAttach, id, req);
    if (!msg) return vantu::fail(msg.error().message());
    auto frame = conn.request(ByteView(*msg), id);
    if (!frame) return vantu::fail(std::move(frame.error()));
    auto checked = vantu_proto::check_tcp_reply(conn.auth_key(), ByteView(*frame), MessageType::TcpAttach, id);
    if (!checked) return vantu::fail(checked.error().tcp_message());
    auto resp = vantu_proto::decode<vantu_proto::TcpAttachResponse>(checked->message, vantu_proto::BODY_CAP_TCP);
    if (!resp) return vantu::fail(resp.error().message());
    return resp->conn_id;
  };
  auto sid = exchange();
  if (!sid) return vantu::fail(std::move(sid.error()).context("TcpAttach"));
  // Read again in case the link was re-established during the exchange. Storing the older `g`
  // would then make the next call miss the cache and attach once more.
  const std::uint64_t g2 = conn.generation();
  {
    std::lock_guard lock(sessions_mu_);
    control_sessions_[server] = ControlSession{*sid, g2};
    // A working session re-arms the log: if this server falls back to RC later, note_rc_fallback
    // reports it again.
    rc_fallback_logged_.erase(server);
  }
  vantu::log::info(kEngineLogTarget, "TCP control session attached",
                   {{"server", server}, {"session_id", *sid}, {"generation", g2}});
  return *sid;
}

// Logs the fallback once per server. insert() reports false for a server already in the set, which
// stays there until attach_tcp_control succeeds and erases it; without this, a server with no
// session would add a line for each batch.
void Engine::note_rc_fallback(const std::string& server, const vantu::Error& reason) {
  {
    std::lock_guard lock(sessions_mu_);
    if (!rc_fallback_logged_.insert(server).second) return;
  }
  vantu::log::info(kEngineLogTarget, "no DC session, using RC control-channel batch",
                   {{"server", server}, {"error", reason.one_line()}});
}

// ---- per-server batch transfer --------------------------------------------------------------------

std::vector<BatchOutcome> Engine::batch_xfer_for_server(const std::string& server,
                                                        std::span<const BatchXferEntry> entries, bool is_write) {
  // The result holds one outcome per entry, in entry order, whichever path is taken below; an
  // empty batch touches no server.
  if (entries.empty()) return {};
  const std::string_view op = is_write ? "put_batch" : "get_batch";
  std::uint64_t total = 0;
  for (const auto& e : entries) total += e.length;
  auto all = [&](BatchOutcome o) { return std::vector<BatchOutcome>(entries.size(), o); };
  auto entry_failed = [&](std::size_t index, const BatchOutcome& o) {
    vantu::log::warn(kEngineLogTarget, "batch_xfer: entry failed",
                     {{"server", server}, {"is_write", is_write}, {"index", index}, {"outcome", o.text()}});
  };
  // A successful read that moved fewer bytes than asked left part of the range unfilled.
  auto settle = [&](bool success, std::uint64_t bytes, std::uint64_t want, const std::optional<std::string>& error) {
    // Applies to reads only. For a read of 4096 bytes, a successful result reporting 1024 becomes
    // the server error "short transfer: 1024 of 4096 bytes".
    if (success && !is_write && bytes != want)
      return BatchOutcome::server(fmt::format("short transfer: {} of {} bytes", bytes, want));
    return BatchOutcome::from_result(success, error);
  };

  auto ctx = connection_pool(server);
  if (!ctx) {
    vantu::log::warn(kEngineLogTarget, "batch_xfer: no RDMA rail", {{"server", server}});
    return all(BatchOutcome::transport(fmt::format("{}: no RDMA rail", server)));
  }
  // With a session the batch travels as one message on the control channel, naming registered
  // memory. Without one the same entries go through the context's own batch_transfer, which needs
  // the connection ensured first.
  auto session = attach_tcp_control(server);
  if (!session) {
    note_rc_fallback(server, session.error());
    if (auto c = ensure_connection(server); !c) {
      vantu::log::warn(kEngineLogTarget, "batch_xfer: ensure_connection failed", {{"server", server}, {"error", c.error().one_line()}});
      return all(BatchOutcome::transport(fmt::format("{}: ensure_connection: {}", server, c.error().one_line())));
    }
    std::vector<rdma::BatchOp> ops;
    ops.reserve(entries.size());
    for (const auto& e : entries) ops.push_back({e.key, e.local_addr, e.offset, e.length});
    const auto t = Clock::now();
    auto results = ctx->batch_transfer(server, ops, is_write, ctx->connection_index());
    record_step(op, "rpc", total, seconds_since(t));
    // Any entry the results never mention keeps this transport failure, so a missing result cannot
    // pass for success.
    auto out = all(BatchOutcome::transport(fmt::format("{}: RC batch returned no result for this entry", server)));
    for (const auto& r : results) {
      BatchOutcome o = r.index < entries.size() ? settle(r.success, r.bytes, entries[r.index].length, r.error)
                                                : BatchOutcome::from_result(r.success, r.error);
      if (!o.is_ok()) entry_failed(r.index, o);
      if (r.index < entries.size()) out[r.index] = std::move(o);
    }
    return out;
  }

  TransientRegs regs(ctx);
  std::vector<vantu_proto::BatchEntry> wire;
  wire.reserve(entries.size());
  for (const auto& e : entries) {
    // One failed registration fails the whole batch before anything is sent, unlike batch_get,
    // which leaves out just that entry. Because no entry is skipped, position p on the wire is
    // entry p, and the reply loop below relies on that.
    auto reg = regs.add(e.local_addr, e.length);
    if (!reg) {
      vantu::log::warn(kEngineLogTarget, "batch_xfer: per-entry MR registration failed",
                       {{"server", server}, {"addr", e.local_addr}, {"size", e.length}, {"error", reg.error().message}});
      return all(BatchOutcome::transport(
          fmt::format("{}: MR registration failed for {:#x}+{}: {}", server, e.local_addr, e.length, reg.error().message)));
    }
    wire.push_back({vantu_proto::Key(e.key), e.local_addr, reg->rkey, e.length, e.offset});
  }
  const auto t = Clock::now();
  auto conn = tcp_control_connection(server);
  auto reply = is_write ? tcp::tcp_batch_write(conn, *session, std::move(wire))
                        : tcp::tcp_batch_read(conn, *session, std::move(wire));
  // The remote side addresses memory by these rkeys, so they must last until the call has
  // returned. Releasing before the reply is examined covers success and failure alike.
  regs.release();
  if (!reply) {
    const char* name = is_write ? "TcpBatchWrite" : "TcpBatchRead";
    vantu::log::warn(kEngineLogTarget, is_write ? "TcpBatchWrite failed" : "TcpBatchRead failed",
                     {{"server", server}, {"error", reply.error().one_line()}});
    return all(BatchOutcome::transport(fmt::format("{}: {}: {}", server, name, reply.error().one_line())));
  }
  record_step(op, "rpc", total, seconds_since(t));
  // Default for entries the reply does not cover: 3 results for 5 entries leave entries 3 and 4 as
  // transport failures saying so.
  auto out = all(BatchOutcome::transport(
      fmt::format("{}: reply carried {} results for {} entries", server, reply->results.size(), entries.size())));
  for (std::size_t p = 0; p < reply->results.size() && p < entries.size(); ++p) {
    const auto& r = reply->results[p];
    out[p] = settle(r.success, r.bytes, entries[p].length, r.error);
    if (!out[p].is_ok()) entry_failed(p, out[p]);
  }
  return out;
}

// ---- batch get ---------------------------------------------------------------------------------------

std::vector<bool> Engine::batch_get_into(std::span<const BatchGetEntry> entries) {
  if (entries.empty()) return {};
  std::vector<bool> hits(entries.size(), false);
  if (use_rdma())
    batch_get_rdma(entries, hits);
  else
    batch_get_tcp(entries, hits);
  return hits;
}

void Engine::batch_get_tcp(std::span<const BatchGetEntry> entries, std::vector<bool>& hits) {
  std::vector<std::optional<std::string>> retry(entries.size());
  Groups first;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].dst_addr == 0 || entries[i].dst_len == 0) continue;
    // Only host memory can take the copy; such an entry is a miss and is not sent at all.
    if (!host_destination(entries[i].dst_addr)) {
      vantu::log::warn(kEngineLogTarget,
                       "batch_get_into_tcp: destination is GPU (or unclassifiable) memory; TCP fallback cannot fill it "
                       "- reporting miss",
                       {{"addr", entries[i].dst_addr}});
      continue;
    }
    auto t = top_two_servers(entries[i].key);
    if (!t) continue;
    first.add(t->best.address, i);
    if (t->runner_up && t->runner_up->address != t->best.address) retry[i] = t->runner_up->address;
  }
  // Runs one pass over the groups. The return value of the pipelined get is not needed: an entry
  // whose callback never ran keeps its false in `hits` and qualifies for the second pass.
  auto run = [&](const Groups& groups) {
    for (const auto& [server, positions] : groups.list) {
      std::vector<ByteView> keys;
      keys.reserve(positions.size());
      for (std::size_t p : positions) keys.push_back(entries[p].key);
      // Each value goes to its destination as it arrives, so its frame is freed before the next.
      (void)tcp::tcp_batch_get_pipelined(tcp_connection(server), keys, [&](std::size_t k, ByteView v) {
        if (k >= positions.size()) return;
        const auto& e = entries[positions[k]];
        // Lengths must match exactly: a longer value would overrun the caller's buffer and a
        // shorter one leave its tail stale. The mismatched value is not copied, and the runner-up
        // may still supply the right one.
        if (v.size() != e.dst_len) {
          vantu::log::warn(kEngineLogTarget, "batch_get: length mismatch, treating as miss",
                           {{"got", static_cast<std::uint64_t>(v.size())}, {"want", e.dst_len}});
          return;
        }
        std::memcpy(reinterpret_cast<void*>(static_cast<std::uintptr_t>(e.dst_addr)), v.data(), v.size());
        hits[positions[k]] = true;
      });
    }
  };
  run(first);
  Groups second;
  for (std::size_t i = 0; i < entries.size(); ++i)
    if (!hits[i] && retry[i]) second.add(*retry[i], i);
  if (!second.list.empty()) run(second);
}

void Engine::batch_get_rdma(std::span<const BatchGetEntry> entries, std::vector<bool>& hits) {
  const auto start = Clock::now();
  // At least 1, since batch_get advances by this amount and a step of 0 would loop forever.
  const std::size_t chunk = static_cast<std::size_t>(std::max<std::uint64_t>(1, config_.max_batch_size));
  // One byte per entry, not vector<bool>: that packs neighbours into a shared word, and workers
  // setting different entries at once would race.
  std::vector<std::uint8_t> outcome(entries.size(), 0);
  std::vector<std::optional<std::string>> retry(entries.size());
  Groups first;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].dst_len == 0) continue;
    auto t = top_two_servers(entries[i].key);
    if (!t) continue;
    first.add(t->best.address, i);
    if (t->runner_up && t->runner_up->address != t->best.address) retry[i] = t->runner_up->address;
  }
  batch_fanout(first.list, chunk, entries, outcome);
  Groups second;
  std::uint64_t regrouped = 0;
  for (std::size_t i = 0; i < entries.size(); ++i)
    if (!outcome[i] && retry[i]) {
      second.add(*retry[i], i);
      ++regrouped;
    }
  if (regrouped > 0) {
    const auto t2 = Clock::now();
    batch_fanout(second.list, chunk, entries, outcome);
    record_step("get_batch", "rank2_retry", regrouped, seconds_since(t2));
  }
  for (std::size_t i = 0; i < entries.size(); ++i) hits[i] = outcome[i] != 0;
  record_step("get_batch", "total", entries.size(), seconds_since(start));
}

void Engine::batch_fanout(const ServerGroups& groups, std::size_t chunk, std::span<const BatchGetEntry> entries,
                          std::vector<std::uint8_t>& outcome) {
  // Each worker writes only its own group's bytes of `outcome`.
  auto work = [&](std::size_t g) {
    // An exception that leaves a thread's function ends the process through std::terminate.
    // Catching it here confines the loss to this group, where entries already settled keep their
    // hits.
    try {
      batch_get(groups[g].first, groups[g].second, chunk, entries, outcome);
    } catch (const std::exception& e) {
      vantu::log::warn(kEngineLogTarget, "batch_get: worker ended abnormally; its entries are misses",
                       {{"server", groups[g].first}, {"error", e.what()}});
    }
  };
  for (std::size_t at = 0; at < groups.size(); at += kWave) {
    const std::size_t end = std::min(groups.size(), at + kWave);
    std::vector<std::thread> wave;
    wave.reserve(end - at);
    for (std::size_t g = at; g < end; ++g) {
      try {
        wave.emplace_back(work, g);
      } catch (const std::system_error&) {
        work(g);  // no thread to be had: the caller does this group itself
      }
    }
    // Workers refer to `entries`, `outcome` and this frame's locals, so none may outlive the call.
    for (auto& t : wave) t.join();
  }
}

// Fetches one server's group chunk by chunk. A chunk that fails is left as misses and the loop
// moves on to the next, looking up context and session anew. Ten positions with a chunk of 4 are
// handled as [0, 4), [4, 8) and [8, 10).
void Engine::batch_get(const std::string& server, const std::vector<std::size_t>& positions, std::size_t chunk,
                       std::span<const BatchGetEntry> entries, std::vector<std::uint8_t>& outcome) {
  // `p` is the entry's index in the caller's batch, not in the chunk. Only a success with the full
  // byte count marks it; anything else leaves 0, which after the first pass sends the entry to its
  // runner-up, if it has one.
  auto settle = [&](std::size_t p, bool success, std::uint64_t bytes) {
    if (!success) return;
    if (bytes != entries[p].dst_len) {
      vantu::log::warn(kEngineLogTarget, "batch_get: short transfer, treating as miss", {{"got", bytes}, {"want", entries[p].dst_len}});
      return;
    }
    outcome[p] = 1;
  };
  for (std::size_t at = 0; at < positions.size(); at += chunk) {
    const std::size_t end = std::min(positions.size(), at + chunk);
    auto ctx = connection_pool(server);
    if (!ctx) continue;
    auto session = attach_tcp_control(server);
    if (session) {
      TransientRegs regs(ctx);
      std::vector<vantu_proto::BatchEntry> wire;
      // Entry index for each wire position, needed because a failed registration leaves a gap. For
      // positions 3, 5, 8 where 5 fails, `sent` is 3, 8 and reply result 1 settles entry 8.
      std::vector<std::size_t> sent;
      std::uint64_t sum = 0;
      for (std::size_t k = at; k < end; ++k) {
        const std::size_t p = positions[k];
        const auto& e = entries[p];
        auto reg = regs.add(e.dst_addr, e.dst_len);
        if (!reg) {
          vantu::log::warn(kEngineLogTarget, "batch_get: per-entry MR registration failed, skipping entry",
                           {{"server", server}, {"addr", e.dst_addr}, {"size", e.dst_len}, {"error", reg.error().message}});
          continue;
        }
        wire.push_back({vantu_proto::Key(e.key), e.dst_addr, reg->rkey, e.dst_len, 0});
        sent.push_back(p);
        sum += e.dst_len;
      }
      if (sent.empty()) continue;
      const auto t = Clock::now();
      auto reply = tcp::tcp_batch_read(tcp_control_connection(server), *session, std::move(wire));
      // The read has returned, so the server no longer needs these rkeys; the destructor would
      // drop them only after the results are settled.
      regs.release();
      if (!reply) {
        vantu::log::warn(kEngineLogTarget, "TcpBatchRead failed", {{"server", server}, {"error", reply.error().one_line()}});
        continue;
      }
      record_step("get_batch", "rpc", sum, seconds_since(t));
      for (std::size_t k = 0; k < reply->results.size() && k < sent.size(); ++k)
        settle(sent[k], reply->results[k].success, reply->results[k].bytes);
      continue;
    }
    note_rc_fallback(server, session.error());
    if (auto c = ensure_connection(server); !c) {
      vantu::log::warn(kEngineLogTarget, "batch_get: ensure_connection failed", {{"server", server}, {"error", c.error().one_line()}});
      continue;
    }
    ctx = connection_pool(server);
    if (!ctx) continue;
    std::vector<rdma::BatchOp> ops;
    ops.reserve(end - at);
    std::uint64_t sum = 0;
    for (std::size_t k = at; k < end; ++k) {
      const auto& e = entries[positions[k]];
      // There is no registration step and no skipped entry here, so op i is positions[at + i].
      // With `at` 4, a result with index 2 settles positions[6].
      ops.push_back({e.key, e.dst_addr, 0, e.dst_len});
      sum += e.dst_len;
    }
    const auto t = Clock::now();
    auto results = ctx->batch_transfer(server, ops, false, ctx->connection_index());
    record_step("get_batch", "rpc", sum, seconds_since(t));
    for (const auto& r : results) {
      if (r.index >= ops.size()) continue;
      settle(positions[at + r.index], r.success, r.bytes);
    }
  }
}

// ---- staging pools ------------------------------------------------------------------------------------

vantu::Result<std::shared_ptr<staging::StagingPool>> Engine::thread_staging_pool() {
  // A thread reuses its own pool for this engine and needs no lock to find it. A pool that has
  // been retired is not returned; a new one is built and replaces it in the map.
  if (auto it = t_staging_pools.find(engine_id_); it != t_staging_pools.end() && !it->second->retired()) return it->second;
  auto pool = staging::StagingPool::create(config_.staging_size_mb, config_.staging_slot_mb);
  if (!pool) return vantu::fail(std::move(pool.error()));
  (void)rails();
  apply_intents();
  std::vector<std::shared_ptr<rdma::RdmaContext>> contexts;
  for (const auto& r : rails_)
    if (r) contexts.push_back(r->context);
  (*pool)->register_on(contexts);
  {
    // The engine's list holds weak references, so it does not keep a pool alive once its thread
    // has ended. Entries of pools already gone are pruned on each addition, which keeps the list
    // from growing as threads come and go.
    std::lock_guard lock(staging_mu_);
    std::erase_if(staging_pools_, [](const auto& w) { return w.expired(); });
    staging_pools_.push_back(*pool);
  }
  // Pools of engines that are gone hold no memory any more; their entries go too.
  std::erase_if(t_staging_pools, [](const auto& kv) { return kv.second->retired(); });
  t_staging_pools[engine_id_] = *pool;
  return *pool;
}

// Retires the pools that are still alive, whichever thread owns them. Strong references taken
// under the lock keep each pool alive through retire(), which runs after the lock is dropped;
// owners notice through retired() on their next thread_staging_pool call.
void Engine::retire_staging_pools() {
  std::vector<std::shared_ptr<staging::StagingPool>> live;
  {
    std::lock_guard lock(staging_mu_);
    for (auto& w : staging_pools_)
      if (auto p = w.lock()) live.push_back(std::move(p));
    staging_pools_.clear();
  }
  for (auto& p : live) p->retire();
}

// ---- batch put ------------------------------------------------------------------------------------------

std::vector<bool> Engine::batch_put(std::span<const BatchPutEntry> entries) {
  if (entries.empty()) return {};
  std::vector<bool> stored(entries.size(), false);
  if (use_rdma()) {
    batch_put_rdma(entries, stored);
    return stored;
  }
  Groups groups;
  std::vector<std::size_t> per_key;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    auto p = primary_server(entries[i].key);
    if (!p)
      per_key.push_back(i);
    else
      groups.add(p->address, i);
  }
  for (const auto& [server, positions] : groups.list) {
    // These pairs are views of the caller's keys and values, which must stay valid until the
    // pipelined put returns.
    std::vector<std::pair<ByteView, ByteView>> items;
    items.reserve(positions.size());
    for (std::size_t p : positions) items.emplace_back(entries[p].key, entries[p].value);
    auto slots = tcp::tcp_batch_put_pipelined(tcp_connection(server), items);
    for (std::size_t k = 0; k < positions.size() && k < slots.size(); ++k)
      stored[positions[k]] = std::holds_alternative<tcp::PutResult>(slots[k]);
  }
  for (std::size_t i : per_key) stored[i] = put(entries[i].key, entries[i].value).has_value();
  return stored;
}

// Copies values into registered staging slots and writes each server's chunk as one batch. Values
// that cannot use a slot, and entries for which slots ran out, take the ordinary put() instead.
void Engine::batch_put_rdma(std::span<const BatchPutEntry> entries, std::vector<bool>& stored) {
  const auto start = Clock::now();
  auto per_key = [&](std::size_t i) { stored[i] = put(entries[i].key, entries[i].value).has_value(); };
  if (config_.rdma_devices.empty() || config_.staging_size_mb == 0 || config_.staging_slot_mb == 0) {
    for (std::size_t i = 0; i < entries.size(); ++i) per_key(i);
    return;
  }
  auto pool = thread_staging_pool();
  if (!pool) {
    vantu::log::warn(kEngineLogTarget, "thread-local StagingPool init failed; this thread will use per-key puts",
                     {{"size_mb", config_.staging_size_mb}, {"slot_mb", config_.staging_slot_mb},
                      {"error", pool.error().one_line()}});
    for (std::size_t i = 0; i < entries.size(); ++i) per_key(i);
    return;
  }
  staging::StagingPool& sp = **pool;
  const std::size_t c = static_cast<std::size_t>(std::max<std::uint64_t>(1, config_.max_batch_size));
  Groups groups;
  std::vector<std::size_t> singles;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    // A slot holds one whole value, so a larger one cannot be staged; this test is what keeps the
    // memcpy below within its slot. Empty values go the single way as well.
    if (entries[i].value.empty() || entries[i].value.size() > sp.slot_len()) {
      singles.push_back(i);
      continue;
    }
    auto p = primary_server(entries[i].key);
    if (p) groups.add(p->address, i);
  }
  for (const auto& [server, positions] : groups.list) {
    for (std::size_t at = 0; at < positions.size(); at += c) {
      const std::size_t end = std::min(positions.size(), at + c);
      const std::size_t len = end - at;
      auto chunk_per_key = [&](std::size_t from) {
        for (std::size_t k = at + from; k < end; ++k) per_key(positions[k]);
      };
      if (auto e = ensure_connection(server); !e) {
        vantu::log::warn(kEngineLogTarget, "batch_put: ensure_connection failed; retrying as per-key puts",
                         {{"server", server}, {"error", e.error().one_line()}});
        chunk_per_key(0);
        continue;
      }
      auto ctx = connection_pool(server);
      if (!ctx) {
        chunk_per_key(0);
        continue;
      }
      // May return fewer slots than asked for. If 20 come back for 32, entries 0 to 19 of the
      // chunk are batched and chunk_per_key(20) handles the other 12.
      std::vector<std::uint64_t> slots = sp.acquire(len);
      const std::size_t k = slots.size();
      if (k < len)
        vantu::log::write(vantu::log::Level::Debug, kEngineLogTarget, "batch_put: staging shortfall; routing remainder to per-key path",
                          {{"server", server}, {"wanted", len}, {"got", k}, {"deferred", len - k}});
      auto release_all = [&] {
        for (std::uint64_t s : slots) sp.release(s);
        slots.clear();
      };
      std::uint64_t sum = 0;
      for (std::size_t i = 0; i < k; ++i) {
        const ByteView v = entries[positions[at + i]].value;
        std::memcpy(reinterpret_cast<void*>(static_cast<std::uintptr_t>(sp.slot_addr(slots[i]))), v.data(), v.size());
        sum += v.size();
      }
      if (k > 0) {
        // The pool's registration serves every slot; asking for the whole mapping (not only the
        // first slot) keeps the key valid for all of them even where the eager registration failed.
        auto reg = ctx->register_memory(sp.base(), sp.total_len());
        if (!reg) {
          vantu::log::warn(kEngineLogTarget, "batch_put: MR registration failed; per-key fallback",
                           {{"server", server}, {"error", reg.error().message}});
          // Slots go back first, then the whole chunk is put by key. The `continue` matters:
          // falling through to chunk_per_key(k) would put the tail twice.
          release_all();
          chunk_per_key(0);
          continue;
        }
        auto session = attach_tcp_control(server);
        if (session) {
          std::vector<vantu_proto::BatchEntry> wire;
          wire.reserve(k);
          for (std::size_t i = 0; i < k; ++i) {
            const auto& e = entries[positions[at + i]];
            // The address is the staging slot, not the caller's value, and the length is the
            // value's own size, not the slot's. One rkey serves all entries.
            wire.push_back({vantu_proto::Key(e.key), sp.slot_addr(slots[i]), reg->rkey, e.value.size(), 0});
          }
          const auto t = Clock::now();
          auto reply = tcp::tcp_batch_write(tcp_control_connection(server), *session, std::move(wire));
          record_step("put_batch", "rpc", sum, seconds_since(t));
          // The slots may be reused only now: until the write has returned, the server may still
          // be reading from them.
          release_all();
          if (!reply) {
            vantu::log::warn(kEngineLogTarget, "TcpBatchWrite failed", {{"server", server}, {"error", reply.error().one_line()}});
          } else {
            bool logged = false;
            // Runs over every result, even past `k`, so that a surplus failure is still logged,
            // while the `i < k` tests keep it from indexing an entry. Only the first failure of a
            // reply is logged.
            for (std::size_t i = 0; i < reply->results.size(); ++i) {
              const auto& r = reply->results[i];
              if (i < k) stored[positions[at + i]] = r.success;
              if (!r.success && !logged) {
                logged = true;
                if (i < k)
                  vantu::log::warn(kEngineLogTarget, "batch_put: server reported entry failure",
                                   {{"server", server}, {"index", positions[at + i]}, {"error", r.error.value_or("(none)")}});
                else
                  vantu::log::warn(kEngineLogTarget, "batch_put: server reported entry failure",
                                   {{"server", server}, {"error", r.error.value_or("(none)")}});
              }
            }
          }
        } else {
          note_rc_fallback(server, session.error());
          std::vector<rdma::BatchOp> ops;
          ops.reserve(k);
          for (std::size_t i = 0; i < k; ++i) {
            const auto& e = entries[positions[at + i]];
            ops.push_back({e.key, sp.slot_addr(slots[i]), 0, e.value.size()});
          }
          const auto t = Clock::now();
          auto results = ctx->batch_transfer(server, ops, true, ctx->connection_index());
          record_step("put_batch", "rpc", sum, seconds_since(t));
          release_all();
          for (const auto& r : results)
            if (r.index < k) stored[positions[at + r.index]] = r.success;
        }
      }
      // With all slots granted this does nothing; with none granted it puts the whole chunk by
      // key.
      chunk_per_key(k);
    }
  }
  for (std::size_t i : singles) per_key(i);
  record_step("put_batch", "total", entries.size(), seconds_since(start));
}

}  // namespace vantu_client::engine
