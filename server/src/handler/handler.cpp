// The dispatcher, the control handlers and the connection and direct-I/O handlers' paths that need
// no rail.
#include "server/src/handler/handler.hpp"

#include <chrono>
#include <ctime>

#include "server/src/handler/handler_internal.hpp"

namespace vantu::handler {

using namespace detail;
using block::manager::BlockError;
using block::manager::NoSpace;
using block::manager::NotFound;
using index::entry::BlockState;
namespace proto = vantu_proto;

// ---- session state ----------------------------------------------------------------------------

void SessionConnections::insert(std::uint64_t conn_id) {
  std::lock_guard lk(mu_);
  ids_.insert(conn_id);
}
bool SessionConnections::remove(std::uint64_t conn_id) {
  std::lock_guard lk(mu_);
  return ids_.erase(conn_id) != 0;
}
bool SessionConnections::contains(std::uint64_t conn_id) const {
  std::lock_guard lk(mu_);
  return ids_.contains(conn_id);
}
std::vector<std::uint64_t> SessionConnections::drain() {
  std::lock_guard lk(mu_);
  std::vector<std::uint64_t> out(ids_.begin(), ids_.end());
  ids_.clear();
  return out;
}
std::size_t SessionConnections::size() const {
  std::lock_guard lk(mu_);
  return ids_.size();
}

void SessionUploads::begin(std::uint64_t block_id, std::uint64_t total_len) {
  std::lock_guard lk(mu_);
  uploads_[block_id] = total_len;
}
std::optional<std::uint64_t> SessionUploads::total_of(std::uint64_t block_id) const {
  std::lock_guard lk(mu_);
  auto it = uploads_.find(block_id);
  if (it == uploads_.end()) return std::nullopt;
  return it->second;
}
bool SessionUploads::finish(std::uint64_t block_id) {
  std::lock_guard lk(mu_);
  return uploads_.erase(block_id) != 0;
}
std::vector<std::uint64_t> SessionUploads::drain() {
  std::lock_guard lk(mu_);
  std::vector<std::uint64_t> out;
  out.reserve(uploads_.size());
  for (const auto& [id, len] : uploads_) out.push_back(id);
  uploads_.clear();
  return out;
}
std::size_t SessionUploads::size() const {
  std::lock_guard lk(mu_);
  return uploads_.size();
}

void SessionDownloads::begin(std::uint64_t block_id, Seen seen) {
  std::lock_guard lk(mu_);
  std::erase_if(downloads_, [&](const auto& d) { return d.first == block_id; });
  if (downloads_.size() == kMax) downloads_.erase(downloads_.begin());
  downloads_.emplace_back(block_id, seen);
}
bool SessionDownloads::find(std::uint64_t block_id, Seen& seen) const {
  std::lock_guard lk(mu_);
  for (const auto& [id, s] : downloads_)
    if (id == block_id) {
      seen = s;
      return true;
    }
  return false;
}
void SessionDownloads::finish(std::uint64_t block_id) {
  std::lock_guard lk(mu_);
  std::erase_if(downloads_, [&](const auto& d) { return d.first == block_id; });
}

std::uint64_t next_session_origin() {
  static std::atomic<std::uint64_t> next{0};
  return (std::uint64_t{1} << 63) | next.fetch_add(1, std::memory_order_relaxed);
}

bool has_uploads_to_reclaim(const SessionContext& session) {
  return session.began_uploads.load(std::memory_order_acquire) || session.uploads.size() != 0;
}

void reclaim_uploads(const HandlerContext& ctx, SessionContext& session) {
  // Only uploads still open end: a value committed from them stays. Those of the RDMA connections
  // the session attached end with each connection, in the rails.
  (void)session.uploads.drain();
  ctx.block_manager->end_uploads_of(session.origin);
}

// ---- dispatcher -------------------------------------------------------------------------------

Reply dispatch_request(const HandlerContext& ctx, ByteView message, SessionContext* session,
                       const RequestOrigin& origin) {
  auto verified = proto::verify_message(*ctx.auth_key, message);
  std::expected<proto::MessageHeader, proto::ProtoError> header =
      verified ? proto::parse_message_header(*verified) : std::unexpected(verified.error());
  if (!header) {
    log::warn(kTarget, fmt::format("failed to decode request: {}", header.error().message()));
    ctx.metrics->invalid_requests_total->inc();
    return error_reply(ctx, MessageType::InvalidRequest, 0);
  }
  const ByteView msg = *verified;
  const std::uint64_t id = header->request_id;
  const auto start = std::chrono::steady_clock::now();
  Reply reply;
  using T = MessageType;
  switch (header->msg_type) {
    case T::Allocate: reply = handle_allocate(ctx, msg, id, origin, session); break;
    case T::Lookup: reply = handle_lookup(ctx, msg, id, origin); break;
    case T::Delete: reply = handle_delete(ctx, msg, id); break;
    case T::Commit: reply = handle_commit(ctx, msg, id); break;
    case T::Connect: reply = handle_connect(ctx, msg, id, origin, session); break;
    case T::NodeInfo: reply = handle_node_info(ctx, id); break;
    case T::Read: reply = handle_read(ctx, msg, id, origin, session); break;
    case T::Write: reply = handle_write(ctx, msg, id, origin, session); break;
    case T::BatchRead: reply = handle_batch_read(ctx, msg, id, origin, session); break;
    case T::BatchWrite: reply = handle_batch_write(ctx, msg, id, origin, session); break;
    case T::Exists: reply = handle_exists(ctx, msg, id); break;
    case T::TcpPut: reply = handle_tcp_put(ctx, msg, id); break;
    case T::TcpGet: reply = handle_tcp_get(ctx, msg, id); break;
    case T::TcpDelete: reply = handle_tcp_delete(ctx, msg, id); break;
    case T::TcpPutBegin: reply = handle_tcp_put_begin(ctx, msg, id, session); break;
    case T::TcpPutChunk: reply = handle_tcp_put_chunk(ctx, msg, id, session); break;
    case T::TcpPutCommit: reply = handle_tcp_put_commit(ctx, msg, id, session); break;
    case T::TcpGetBegin: reply = handle_tcp_get_begin(ctx, msg, id, session); break;
    case T::TcpGetChunk: reply = handle_tcp_get_chunk(ctx, msg, id, session); break;
    case T::TcpAttach: reply = handle_tcp_attach(ctx, msg, id, origin, session); break;
    case T::TcpDetach: reply = handle_tcp_detach(ctx, msg, id, session); break;
    case T::TcpBatchRead: reply = handle_tcp_batch_read(ctx, msg, id, origin, session); break;
    case T::TcpBatchWrite: reply = handle_tcp_batch_write(ctx, msg, id, origin, session); break;
    default:
      log::warn(kTarget, "unexpected message type", {{"msg_type", proto::message_type_name(header->msg_type)}});
      reply = error_reply(ctx, T::InvalidRequest, id);
      break;
  }
  ctx.metrics->request_latency_us->observe(elapsed_us(start, std::chrono::steady_clock::now()));
  return reply;
}

// ---- control handlers -------------------------------------------------------------------------

namespace {
// Process-wide: the last second (realtime) in which a failed write registration was logged.
std::atomic<std::uint64_t> g_last_wkey_warning_s{0};

void warn_write_key_failure(const std::string& error) {
  const auto now = static_cast<std::uint64_t>(std::max<std::time_t>(0, std::time(nullptr)));
  std::uint64_t last = g_last_wkey_warning_s.load(std::memory_order_relaxed);
  if (now < last + 60) return;
  if (!g_last_wkey_warning_s.compare_exchange_strong(last, now, std::memory_order_relaxed)) return;
  log::warn(kTarget, "cannot register a write key; Allocates answer NoSpace and clients put over TCP",
            {{"error", error}});
}
}  // namespace

Reply handle_allocate(const HandlerContext& ctx, ByteView message, std::uint64_t id, const RequestOrigin& origin,
                      SessionContext* session) {
  Reply out;
  auto req = decode_or_reply<proto::AllocateRequest>(ctx, message, id, MessageType::Allocate, "allocate", out);
  if (!req) return out;
  ctx.metrics->allocate_total->inc();
  auto& bm = *ctx.block_manager;
  // The client holds the run until its Commit: charged to the session or RDMA connection it came
  // on, so that the run comes back when that ends or when the lease runs out.
  std::uint64_t lease_origin = origin.conn_id.value_or(0);
  if (session) {
    session->began_uploads.store(true, std::memory_order_release);
    lease_origin = session->origin;
  }
  auto e = bm.allocate(std::vector<std::uint8_t>(req->key.begin(), req->key.end()), req->data_len, false, lease_origin);
  if (!e) {
    if (e.error().is<NoSpace>()) {
      ctx.metrics->no_space_total->inc();
      return error_reply(ctx, MessageType::NoSpace, id);
    }
    return error_reply(ctx, MessageType::ServerError, id);
  }
  auto& entry = **e;
  proto::AllocateResponse r;
  r.rkey = bm.pool()->rkey();
  if (ctx.rails) {
    // A key for this run alone, revoked before the run serves anything else.
    ReadKey k = ctx.rails->write_rkey(origin, entry);
    if (k.kind != ReadKey::Kind::Key) {
      bm.abort(entry.block_id);
      if (k.kind == ReadKey::Kind::NotResident) return error_reply(ctx, MessageType::ServerError, id);  // ended meanwhile
      warn_write_key_failure(k.error);
      ctx.metrics->no_space_total->inc();
      return error_reply(ctx, MessageType::NoSpace, id);
    }
    r.rkey = k.rkey;
  }
  r.remote_addr = reinterpret_cast<std::uint64_t>(bm.pool()->base()) + entry.run_offset.load(std::memory_order_acquire);
  r.run_len = entry.run_len.load(std::memory_order_acquire);
  r.block_id = entry.block_id;
  return codec::encode_reply(*ctx.auth_key, MessageType::AllocateOk, id, r);
}

namespace {
// Process-wide: the last second (realtime) in which a failed read registration was logged.
std::atomic<std::uint64_t> g_last_rkey_warning_s{0};

void warn_read_key_failure(const std::string& error) {
  const auto now = static_cast<std::uint64_t>(std::max<std::time_t>(0, std::time(nullptr)));
  std::uint64_t last = g_last_rkey_warning_s.load(std::memory_order_relaxed);
  if (now < last + 60) return;
  if (!g_last_rkey_warning_s.compare_exchange_strong(last, now, std::memory_order_relaxed)) return;
  log::warn(kTarget, "cannot register a read key; Lookups answer NoSpace and clients stream over TCP",
            {{"error", error}});
}
}  // namespace

Reply handle_lookup(const HandlerContext& ctx, ByteView message, std::uint64_t id, const RequestOrigin& origin) {
  Reply out;
  auto req = decode_or_reply<proto::LookupRequest>(ctx, message, id, MessageType::Lookup, "lookup", out);
  if (!req) return out;
  ctx.metrics->lookup_total->inc();
  auto& bm = *ctx.block_manager;
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto e = bm.get_resident(req->key);
    if (!e) {
      if (e.error().is<NotFound>()) {
        ctx.metrics->not_found_total->inc();
        return error_reply(ctx, MessageType::NotFound, id);
      }
      if (e.error().is<NoSpace>()) return error_reply(ctx, MessageType::NoSpace, id);
      return error_reply(ctx, MessageType::ServerError, id);
    }
    auto& entry = **e;
    std::uint64_t data_len = entry.data_len.load(std::memory_order_acquire);
    bool empty_value = false;
    if (data_len == 0) {
      // A block still being written and a stored empty value both show length 0: the state, read
      // with the length under the entry's lock, tells them apart.
      BlockState st;
      {
        std::lock_guard lk(entry.state_lock);
        st = entry.load_state();
        data_len = entry.data_len.load(std::memory_order_acquire);
      }
      if (st == BlockState::Allocated) {
        ctx.metrics->not_found_total->inc();
        return error_reply(ctx, MessageType::NotFound, id);
      }
      empty_value = data_len == 0;
    }
    std::uint32_t rkey = bm.pool()->rkey();
    // An empty value is a hit with nothing to read: no read key is needed for it.
    if (ctx.rails && !empty_value) {
      ReadKey k = ctx.rails->read_rkey(origin, entry);
      if (k.kind == ReadKey::Kind::NotResident) continue;
      if (k.kind == ReadKey::Kind::Failed) {
        warn_read_key_failure(k.error);
        ctx.metrics->no_space_total->inc();
        return error_reply(ctx, MessageType::NoSpace, id);
      }
      rkey = k.rkey;
    }
    proto::LookupResponse r;
    r.rkey = rkey;
    r.remote_addr = reinterpret_cast<std::uint64_t>(bm.pool()->base()) + entry.run_offset.load(std::memory_order_acquire);
    r.data_len = data_len;
    r.block_id = entry.block_id;
    return codec::encode_reply(*ctx.auth_key, MessageType::LookupOk, id, r);
  }
  ctx.metrics->no_space_total->inc();
  return error_reply(ctx, MessageType::NoSpace, id);
}

Reply handle_delete(const HandlerContext& ctx, ByteView message, std::uint64_t id) {
  return delete_by_key<proto::DeleteRequest, proto::DeleteResponse>(ctx, message, id, MessageType::Delete,
                                                                    MessageType::DeleteOk, "delete");
}

namespace {
void record_commit_step(const HandlerContext& ctx, std::string_view step, std::chrono::steady_clock::time_point since,
                        std::uint64_t bytes) {
  const auto now = std::chrono::steady_clock::now();
  const double secs = now < since ? 0.0 : std::chrono::duration<double>(now - since).count();
  const auto& m = *ctx.metrics;
  m.server_step_seconds->with_label_values({"commit", step})->observe(secs);
  m.server_step_count->with_label_values({"commit", step})->inc();
  if (bytes != 0) m.server_step_bytes_total->with_label_values({"commit", step})->inc_by(static_cast<double>(bytes));
}
}  // namespace

Reply handle_commit(const HandlerContext& ctx, ByteView message, std::uint64_t id) {
  const auto request_start = std::chrono::steady_clock::now();
  const auto decode_start = std::chrono::steady_clock::now();
  Reply out;
  auto req = decode_or_reply<proto::CommitRequest>(ctx, message, id, MessageType::Commit, "commit", out);
  if (!req) return out;
  record_commit_step(ctx, "decode", decode_start, 0);
  ctx.metrics->commit_total->inc();
  const auto commit_start = std::chrono::steady_clock::now();
  auto done = ctx.block_manager->commit(req->block_id, req->data_len);
  record_commit_step(ctx, "block_manager_commit", commit_start, req->data_len);
  if (done) {
    out = codec::encode_reply(*ctx.auth_key, MessageType::CommitOk, id,
                              proto::CommitResponse{ctx.block_manager->storage() != nullptr});
  } else if (done.error().is<NotFound>()) {
    ctx.metrics->not_found_total->inc();
    out = error_reply(ctx, MessageType::NotFound, id);
  } else {
    out = error_reply(ctx, MessageType::ServerError, id);
  }
  record_commit_step(ctx, "total", request_start, req->data_len);
  return out;
}

Reply handle_node_info(const HandlerContext& ctx, std::uint64_t id) {
  if (!ctx.node_identity) return error_reply(ctx, MessageType::InvalidRequest, id);
  proto::NodeInfoResponse r{ctx.node_identity->node_id, ctx.node_identity->endpoints};
  return codec::encode_reply(*ctx.auth_key, MessageType::NodeInfoOk, id, r);
}

Reply handle_exists(const HandlerContext& ctx, ByteView message, std::uint64_t id) {
  Reply out;
  auto req = decode_or_reply<proto::ExistsRequest>(ctx, message, id, MessageType::Exists, "exists", out);
  if (!req) return out;
  ctx.metrics->exists_total->inc();
  auto& bm = *ctx.block_manager;
  proto::ExistsResponse r;
  r.present.reserve(req->keys.size());
  for (const auto& key : req->keys) {
    block::manager::EntryRef e = bm.find_by_key(key);
    if (!e) {
      if (auto found = bm.resolve_from_storage(key)) e = *found;
    }
    r.present.push_back(e && e->load_state() != BlockState::Allocated);
  }
  return codec::encode_reply(*ctx.auth_key, MessageType::ExistsOk, id, r);
}

// ---- connection handlers ----------------------------------------------------------------------

Reply handle_connect(const HandlerContext& ctx, ByteView message, std::uint64_t id, const RequestOrigin& origin,
                     SessionContext* session) {
  Reply out;
  auto req = decode_or_reply<proto::ConnectRequest>(ctx, message, id, MessageType::Connect, "connect", out);
  if (!req) return out;
  ctx.metrics->connect_total->inc();
  if (!ctx.rails) {
    log::warn(kTarget, "RDMA not available");
    return error_reply(ctx, MessageType::ServerError, id);
  }
  return ctx.rails->rdma_request(ctx, MessageType::Connect, message, id, origin, session);
}

Reply handle_tcp_attach(const HandlerContext& ctx, ByteView message, std::uint64_t id, const RequestOrigin& origin,
                        SessionContext* session) {
  Reply out;
  auto req = decode_or_reply<proto::TcpAttachRequest>(ctx, message, id, MessageType::TcpAttach, "TcpAttach", out);
  if (!req) return out;
  ctx.metrics->connect_total->inc();
  if (!ctx.rails) {
    log::warn(kTarget, "RDMA not available for TcpAttach");
    return error_reply(ctx, MessageType::ServerError, id);
  }
  return ctx.rails->rdma_request(ctx, MessageType::TcpAttach, message, id, origin, session);
}

Reply handle_tcp_detach(const HandlerContext& ctx, ByteView message, std::uint64_t id, SessionContext* session) {
  Reply out;
  auto req = decode_or_reply<proto::TcpDetachRequest>(ctx, message, id, MessageType::TcpDetach, "TcpDetach", out);
  if (!req) return out;
  // Only an id this very session attached is removed: the body is not covered by the MAC and a
  // replayed or forged detach must not tear down another client's connection.
  if (session && session->connections.remove(req->conn_id) && ctx.rails &&
      (req->conn_id >> 40) < ctx.rails->rail_count()) {
    // A client detaches a connection once none of its puts writes through it any more, DC
    // initiators included, so its open uploads need only the grace, not their lease.
    ctx.rails->remove_connection(req->conn_id, true);
  }
  return codec::encode_message(*ctx.auth_key, MessageType::TcpDetachOk, id, {});
}

// ---- direct-I/O handlers without a rail -------------------------------------------------------

namespace {
bool rail_of(const HandlerContext& ctx, std::uint64_t conn_id) {
  return ctx.rails && (conn_id >> 40) < ctx.rails->rail_count();
}

// A connection id acts only for its owner: over RDMA the connection the request arrived on, over
// TCP one that this session's Connect or TcpAttach made. Anything else would aim the server's
// transfer at another client's memory.
bool owns(const RequestOrigin& origin, const SessionContext* session, std::uint64_t conn_id) {
  if (origin.conn_id) return *origin.conn_id == conn_id;
  return session && session->connections.contains(conn_id);
}

Reply refuse_foreign(const HandlerContext& ctx, std::uint64_t id, std::uint64_t conn_id, std::string_view label) {
  log::warn(kTarget, fmt::format("{} names a connection this client does not own", label), {{"conn_id", conn_id}});
  return error_reply(ctx, MessageType::InvalidRequest, id);
}

Reply transfer(const HandlerContext& ctx, ByteView message, std::uint64_t id, MessageType type, std::string_view name,
               std::string_view label, const RequestOrigin& origin, SessionContext* session) {
  Reply out;
  auto req = decode_or_reply<proto::TransferRequest>(ctx, message, id, type, name, out);
  if (!req) return out;
  // Failed transfers count too.
  if (type == MessageType::Read) {
    ctx.metrics->read_total->inc();
    ctx.metrics->read_bytes_total->inc_by(static_cast<double>(req->len));
  } else {
    ctx.metrics->write_total->inc();
    ctx.metrics->write_bytes_total->inc_by(static_cast<double>(req->len));
  }
  if (!rail_of(ctx, req->conn_id)) {
    log::warn(kTarget, fmt::format("Direct IO not available for {}", label), {{"conn_id", req->conn_id}});
    return error_reply(ctx, MessageType::ServerError, id);
  }
  if (!owns(origin, session, req->conn_id)) return refuse_foreign(ctx, id, req->conn_id, label);
  return ctx.rails->rdma_request(ctx, type, message, id, origin, session);
}

Reply batch(const HandlerContext& ctx, ByteView message, std::uint64_t id, MessageType type, std::string_view name,
            std::string_view label, const RequestOrigin& origin, SessionContext* session) {
  Reply out;
  auto req = decode_or_reply<proto::BatchRequest>(ctx, message, id, type, name, out);
  if (!req) return out;
  if (!rail_of(ctx, req->conn_id)) {
    log::warn(kTarget, fmt::format("Direct IO not available for {}", label), {{"conn_id", req->conn_id}});
    return error_reply(ctx, MessageType::ServerError, id);
  }
  if (!owns(origin, session, req->conn_id)) return refuse_foreign(ctx, id, req->conn_id, label);
  return ctx.rails->rdma_request(ctx, type, message, id, origin, session);
}
}  // namespace

Reply handle_read(const HandlerContext& ctx, ByteView message, std::uint64_t id, const RequestOrigin& origin,
                  SessionContext* session) {
  return transfer(ctx, message, id, MessageType::Read, "read", "Read", origin, session);
}
Reply handle_write(const HandlerContext& ctx, ByteView message, std::uint64_t id, const RequestOrigin& origin,
                   SessionContext* session) {
  return transfer(ctx, message, id, MessageType::Write, "write", "Write", origin, session);
}
Reply handle_batch_read(const HandlerContext& ctx, ByteView message, std::uint64_t id, const RequestOrigin& origin,
                        SessionContext* session) {
  return batch(ctx, message, id, MessageType::BatchRead, "batch read", "BatchRead", origin, session);
}
Reply handle_batch_write(const HandlerContext& ctx, ByteView message, std::uint64_t id, const RequestOrigin& origin,
                         SessionContext* session) {
  return batch(ctx, message, id, MessageType::BatchWrite, "batch write", "BatchWrite", origin, session);
}
Reply handle_tcp_batch_read(const HandlerContext& ctx, ByteView message, std::uint64_t id, const RequestOrigin& origin,
                            SessionContext* session) {
  return batch(ctx, message, id, MessageType::TcpBatchRead, "TcpBatchRead", "BatchRead", origin, session);
}
Reply handle_tcp_batch_write(const HandlerContext& ctx, ByteView message, std::uint64_t id, const RequestOrigin& origin,
                             SessionContext* session) {
  return batch(ctx, message, id, MessageType::TcpBatchWrite, "TcpBatchWrite", "BatchWrite", origin, session);
}

}  // namespace vantu::handler
