// The TCP data-path handlers: whole values in one frame, and the chunked upload and download.
#include <chrono>
#include <cstring>
#include <thread>

#include "server/src/handler/handler.hpp"
#include "server/src/handler/handler_internal.hpp"

namespace vantu::handler {

using namespace detail;
using block::manager::BlockError;
using block::manager::NoSpace;
using block::manager::NotFound;
using block::manager::ReadWindow;
using block::manager::WriteInFlight;
using index::entry::BlockState;
namespace proto = vantu_proto;
using Clock = std::chrono::steady_clock;

namespace {
// Errors built in place: moving a BlockError through std::unexpected makes g++ 12 warn (falsely)
// of the variant's storage under the sanitizers.
block::manager::BlockStatus not_found() { return block::manager::BlockStatus(std::unexpect, NotFound{}); }

// What a value is read into for its reply. A long one comes from the context's pool, uncleared,
// and goes back once the reply has been written: every read that succeeds writes each byte of it
// (the value, or zeros past its end), and a buffer whose read failed is never sent.
class ReplyBuffer {
 public:
  ReplyBuffer(const HandlerContext& ctx, std::size_t len) : len_(len) {
    if (ctx.reply_buffers && len >= BufferPool::kMinPooled) {
      pooled_ = BufferPool::take_shared(ctx.reply_buffers, len);
      data_ = pooled_.get();
    } else {
      owned_.resize(len);
      data_ = owned_.data();
    }
  }
  std::uint8_t* data() const { return data_; }
  proto::Payload payload() && {
    if (pooled_) return proto::Payload(std::move(pooled_), ByteView(data_, len_));
    return proto::Payload(std::move(owned_));
  }

 private:
  std::size_t len_;
  std::shared_ptr<std::uint8_t> pooled_;
  Bytes owned_;
  std::uint8_t* data_ = nullptr;
};
}  // namespace

block::manager::BlockStatus read_chunk(block::manager::BlockManager& bm, std::uint64_t block_id,
                                       std::uint64_t offset, std::uint8_t* dst, std::uint64_t len) {
  return bm.read_chunk(block_id, offset, dst, len);
}

namespace {

void count_put(const HandlerContext& ctx, std::uint64_t len, Clock::time_point start) {
  const auto& m = *ctx.metrics;
  m.tcp_put_total->inc();
  m.tcp_put_bytes_total->inc_by(static_cast<double>(len));
  m.tcp_put_latency_us->observe(elapsed_us(start, Clock::now()));
}

// Memory-only TcpPut: reserve a run for the key, copy the value in, commit. Another inline put of
// the key holds its block until it commits; wait for it with a bounded back-off.
Reply put_in_memory(const HandlerContext& ctx, const proto::TcpPutRequest& req, std::uint64_t id,
                    Clock::time_point start) {
  auto& bm = *ctx.block_manager;
  const std::uint64_t len = req.value.size();
  const std::uint64_t slab = slab_size_of(*bm.pool());
  if (len > slab) {
    log::warn(kTarget,
              "TcpPut payload exceeds memory slab size in memory-only mode; configure a storage backend to support "
              "large payloads",
              {{"payload_len", len}, {"slab_size", slab}});
    return error_reply(ctx, MessageType::NoSpace, id);
  }
  auto backoff = std::chrono::microseconds(50);
  for (;;) {
    auto e = bm.allocate(std::vector<std::uint8_t>(req.key.begin(), req.key.end()), len, true);
    if (!e) {
      if (e.error().is<WriteInFlight>()) {
        if (elapsed_us(start, Clock::now()) > 5'000'000.0) {
          log::warn(kTarget, "TcpPut gave up waiting for a concurrent put of the key", {{"payload_len", len}});
          return error_reply(ctx, MessageType::ServerError, id);
        }
        std::this_thread::sleep_for(backoff);
        backoff = std::min(backoff * 2, std::chrono::microseconds(2000));
        continue;
      }
      if (e.error().is<NoSpace>()) {
        ctx.metrics->no_space_total->inc();
        return error_reply(ctx, MessageType::NoSpace, id);
      }
      return error_reply(ctx, MessageType::ServerError, id);
    }
    auto& entry = **e;
    if (len != 0) std::memcpy(bm.pool()->base() + entry.run_offset.load(std::memory_order_acquire), req.value.data(), len);
    auto done = bm.commit(entry.block_id, len);
    entry.inline_put_in_flight.store(false, std::memory_order_release);
    if (!done) {
      log::warn(kTarget, "TcpPut commit failed", {{"error", done.error().display()}, {"block_id", entry.block_id}});
      return error_reply(ctx, MessageType::ServerError, id);
    }
    ctx.metrics->commit_total->inc();
    count_put(ctx, len, start);
    return codec::encode_reply(*ctx.auth_key, MessageType::TcpPutOk, id, proto::TcpPutResponse{entry.block_id, len});
  }
}

}  // namespace

Reply handle_tcp_put(const HandlerContext& ctx, ByteView message, std::uint64_t id) {
  Reply out;
  auto req = decode_or_reply<proto::TcpPutRequest>(ctx, message, id, MessageType::TcpPut, "TcpPut", out);
  if (!req) return out;
  ctx.metrics->allocate_total->inc();
  const std::uint64_t len = req->value.size();
  if (ctx.throttle) ctx.throttle->wait(len);
  const auto start = Clock::now();
  auto& bm = *ctx.block_manager;
  if (!bm.storage()) return put_in_memory(ctx, *req, id, start);
  auto block = bm.persist_full(req->key, req->value);
  if (!block) {
    if (block.error().is<NoSpace>()) {
      ctx.metrics->no_space_total->inc();
      return error_reply(ctx, MessageType::NoSpace, id);
    }
    log::warn(kTarget, "TcpPut persist_full failed", {{"error", block.error().display()}, {"payload_len", len}});
    return error_reply(ctx, MessageType::ServerError, id);
  }
  ctx.metrics->commit_total->inc();
  count_put(ctx, len, start);
  return codec::encode_reply(*ctx.auth_key, MessageType::TcpPutOk, id, proto::TcpPutResponse{*block, len});
}

Reply handle_tcp_get(const HandlerContext& ctx, ByteView message, std::uint64_t id) {
  Reply out;
  auto req = decode_or_reply<proto::TcpGetRequest>(ctx, message, id, MessageType::TcpGet, "TcpGet", out);
  if (!req) return out;
  ctx.metrics->lookup_total->inc();
  const auto start = Clock::now();
  auto& bm = *ctx.block_manager;
  block::manager::EntryRef e = bm.find_by_key(req->key);
  if (!e) {
    if (auto found = bm.resolve_from_storage(req->key)) e = *found;
  }
  if (!e) {
    ctx.metrics->not_found_total->inc();
    return error_reply(ctx, MessageType::NotFound, id);
  }
  // Taken before the length, so that a rewrite in place between the two is caught below.
  const std::optional<std::uint64_t> epoch = e->stable_epoch();
  const std::uint64_t len = e->data_len.load(std::memory_order_acquire);
  const std::uint64_t block_id = e->block_id;
  if (len > proto::TCP_VALUE_MAX) return error_reply(ctx, MessageType::PayloadTooLarge, id);
  if (e->load_state() == BlockState::Allocated) {
    ctx.metrics->not_found_total->inc();
    return error_reply(ctx, MessageType::NotFound, id);
  }
  std::chrono::nanoseconds slept{0};
  if (ctx.throttle) slept = ctx.throttle->wait(len);
  const std::uint64_t slab = slab_size_of(*bm.pool());
  ReplyBuffer buf(ctx, len);
  block::manager::BlockStatus got = not_found();
  if (len <= slab) got = bm.lookup(e, 0, buf.data(), len, true);
  if (!got) {
    if (bm.storage()) {
      got = epoch ? read_chunk(bm, block_id, 0, buf.data(), len) : not_found();
    } else {
      got = bm.lookup(e, 0, buf.data(), len, true);
    }
  }
  // With a backend a value can be rewritten in place while it is copied, from memory or from
  // storage: a copy that overlapped a write, whose length no longer names the value, or made through
  // an entry the index no longer holds for the key (its writes are counted on another entry), may
  // mix two values and is a miss, never data.
  if (got && bm.storage() &&
      (!epoch || !e->unchanged_since(*epoch) || e->data_len.load(std::memory_order_acquire) != len ||
       bm.find_by_key(req->key) != e))
    got = not_found();
  if (!got) {
    if (got.error().is<NotFound>()) {
      ctx.metrics->not_found_total->inc();
      return error_reply(ctx, MessageType::NotFound, id);
    }
    log::warn(kTarget, "TcpGet read failed",
              {{"error", got.error().display()}, {"block_id", block_id}, {"len", len}});
    return error_reply(ctx, MessageType::ServerError, id);
  }
  const auto end = Clock::now();
  double us = 0.0;
  if (end - start > slept) us = elapsed_us(start, end - slept);
  const auto& m = *ctx.metrics;
  m.tcp_get_total->inc();
  m.tcp_get_bytes_total->inc_by(static_cast<double>(len));
  m.tcp_get_latency_us->observe(us);
  auto reply = proto::encode_tcp_get_ok(*ctx.auth_key, id, block_id, std::move(buf).payload());
  if (!reply) return error_reply(ctx, MessageType::ServerError, id);
  return std::move(*reply);
}

Reply handle_tcp_delete(const HandlerContext& ctx, ByteView message, std::uint64_t id) {
  return delete_by_key<proto::TcpDeleteRequest, proto::TcpDeleteResponse>(ctx, message, id, MessageType::TcpDelete,
                                                                          MessageType::TcpDeleteOk, "TcpDelete");
}

// ---- chunked transfers ------------------------------------------------------------------------

Reply handle_tcp_put_begin(const HandlerContext& ctx, ByteView message, std::uint64_t id, SessionContext* session) {
  Reply out;
  auto req =
      decode_or_reply<proto::TcpPutBeginRequest>(ctx, message, id, MessageType::TcpPutBegin, "TcpPutBegin", out);
  if (!req) return out;
  // Chunks and the commit must name an upload of this very session: without one (the RDMA control
  // channel) nothing could ever reach the block, so none is reserved.
  if (!session) {
    log::warn(kTarget, "TcpPutBegin needs a TCP session", {{"total_len", req->total_len}});
    return error_reply(ctx, MessageType::InvalidRequest, id);
  }
  ctx.metrics->allocate_total->inc();
  auto& bm = *ctx.block_manager;
  if (!bm.storage()) {
    log::warn(kTarget,
              "TcpPutBegin requires a storage backend; memory-only mode cannot accept payloads larger than the slab",
              {{"total_len", req->total_len}});
    return error_reply(ctx, MessageType::NoSpace, id);
  }
  session->began_uploads.store(true, std::memory_order_release);
  auto slot = bm.allocate_storage_slot(req->key, req->total_len, session->origin);
  if (!slot) {
    if (slot.error().is<NoSpace>()) {
      ctx.metrics->no_space_total->inc();
      return error_reply(ctx, MessageType::NoSpace, id);
    }
    log::warn(kTarget, "TcpPutBegin allocate_storage_slot failed", {{"error", slot.error().display()}});
    return error_reply(ctx, MessageType::ServerError, id);
  }
  session->uploads.begin(slot->block_id, req->total_len);
  return codec::encode_reply(*ctx.auth_key, MessageType::TcpPutBeginOk, id, proto::TcpPutBeginResponse{slot->block_id});
}

Reply handle_tcp_put_chunk(const HandlerContext& ctx, ByteView message, std::uint64_t id, SessionContext* session) {
  Reply out;
  auto req =
      decode_or_reply<proto::TcpPutChunkRequest>(ctx, message, id, MessageType::TcpPutChunk, "TcpPutChunk", out);
  if (!req) return out;
  auto& bm = *ctx.block_manager;
  if (!bm.storage()) return error_reply(ctx, MessageType::ServerError, id);
  // The body is outside the MAC: a chunk may write only into an upload this session began, and
  // only inside the length it announced; anything else is a chunk that cannot be written.
  const auto total = session ? session->uploads.total_of(req->block_id) : std::nullopt;
  if (!total) {
    log::warn(kTarget, "TcpPutChunk persist_chunk failed",
              {{"error", fmt::format("block {} is not an upload this session began", req->block_id)},
               {"offset", req->offset}});
    return error_reply(ctx, MessageType::ServerError, id);
  }
  const std::uint64_t len = req->data.size();
  if (req->offset > *total || len > *total - req->offset) {
    log::warn(kTarget, "TcpPutChunk persist_chunk failed",
              {{"error", fmt::format("{} bytes at offset {} lie outside the announced {} bytes", len, req->offset, *total)},
               {"offset", req->offset}});
    return error_reply(ctx, MessageType::ServerError, id);
  }
  // The chunk has arrived: the upload is moving, whatever the throttle makes it wait below.
  bm.renew_upload(req->block_id);
  if (ctx.throttle) ctx.throttle->wait(len);
  const auto start = Clock::now();
  auto wrote = bm.persist_chunk(req->block_id, req->block_id, req->offset, req->data);
  if (!wrote) {
    log::warn(kTarget, "TcpPutChunk persist_chunk failed", {{"error", wrote.error().display()}, {"offset", req->offset}});
    return error_reply(ctx, MessageType::ServerError, id);
  }
  count_put(ctx, len, start);
  return codec::encode_reply(*ctx.auth_key, MessageType::TcpPutChunkOk, id, proto::TcpPutChunkResponse{len});
}

Reply handle_tcp_put_commit(const HandlerContext& ctx, ByteView message, std::uint64_t id, SessionContext* session) {
  Reply out;
  auto req =
      decode_or_reply<proto::TcpPutCommitRequest>(ctx, message, id, MessageType::TcpPutCommit, "TcpPutCommit", out);
  if (!req) return out;
  const auto total = session ? session->uploads.total_of(req->block_id) : std::nullopt;
  if (!total) {
    log::warn(kTarget, "TcpPutCommit failed",
              {{"error", fmt::format("block {} is not an upload this session began", req->block_id)},
               {"block_id", req->block_id}});
    return error_reply(ctx, MessageType::ServerError, id);
  }
  if (*total != req->total_len) {
    log::warn(kTarget, "TcpPutCommit failed",
              {{"error", fmt::format("total_len {} differs from the announced {}", req->total_len, *total)},
               {"block_id", req->block_id}});
    return error_reply(ctx, MessageType::ServerError, id);
  }
  auto done = ctx.block_manager->commit_replacing(req->block_id, req->total_len);
  if (!done) {
    log::warn(kTarget, "TcpPutCommit failed", {{"error", done.error().display()}, {"block_id", req->block_id}});
    return error_reply(ctx, MessageType::ServerError, id);
  }
  session->uploads.finish(req->block_id);
  ctx.metrics->commit_total->inc();
  return codec::encode_reply(*ctx.auth_key, MessageType::TcpPutCommitOk, id,
                             proto::TcpPutCommitResponse{req->block_id, req->total_len});
}

Reply handle_tcp_get_begin(const HandlerContext& ctx, ByteView message, std::uint64_t id, SessionContext* session) {
  Reply out;
  auto req =
      decode_or_reply<proto::TcpGetBeginRequest>(ctx, message, id, MessageType::TcpGetBegin, "TcpGetBegin", out);
  if (!req) return out;
  ctx.metrics->lookup_total->inc();
  auto& bm = *ctx.block_manager;
  auto e = bm.get_resident(req->key);
  // A stored value that cannot be made resident (no room while uploads hold the pool, or larger
  // than a reload may take) is streamed from storage: the chunks read through the backend and
  // need no run.
  if (!e && e.error().is<NoSpace>() && bm.storage()) e = bm.find_committed(req->key);
  if (!e) {
    if (e.error().is<NotFound>()) {
      ctx.metrics->not_found_total->inc();
      return error_reply(ctx, MessageType::NotFound, id);
    }
    // Retryable, never a failure of an intact value.
    if (e.error().is<NoSpace>()) return error_reply(ctx, MessageType::NoSpace, id);
    return error_reply(ctx, MessageType::ServerError, id);
  }
  // Taken before the length: a rewrite in place between them shows as a changed count later.
  const std::optional<std::uint64_t> epoch = (*e)->stable_epoch();
  const std::uint64_t len = (*e)->data_len.load(std::memory_order_acquire);
  if (session && ctx.block_manager->storage()) {
    if (!epoch) {
      // A write of the value is in progress: the length may not name what the chunks would read.
      ctx.metrics->not_found_total->inc();
      return error_reply(ctx, MessageType::NotFound, id);
    }
    session->downloads.begin((*e)->block_id, {*epoch, len});
  }
  return codec::encode_reply(*ctx.auth_key, MessageType::TcpGetBeginOk, id,
                             proto::TcpGetBeginResponse{(*e)->block_id, len});
}

Reply handle_tcp_get_chunk(const HandlerContext& ctx, ByteView message, std::uint64_t id, SessionContext* session) {
  Reply out;
  auto req =
      decode_or_reply<proto::TcpGetChunkRequest>(ctx, message, id, MessageType::TcpGetChunk, "TcpGetChunk", out);
  if (!req) return out;
  if (req->len > proto::BODY_CAP_TCP) {
    log::warn(kTarget, "TcpGetChunk len exceeds the frame cap", {{"len", req->len}});
    return error_reply(ctx, MessageType::InvalidRequest, id);
  }
  auto& bm = *ctx.block_manager;
  // Only bytes of the value itself are read: a window past its end would read whatever the
  // backend keeps behind it.
  auto e = bm.find_by_id(req->block_id);
  const std::optional<std::uint64_t> epoch = e ? e->stable_epoch() : std::nullopt;
  const std::uint64_t data_len = e ? e->data_len.load(std::memory_order_acquire) : 0;
  if (e && (req->offset > data_len || req->len > data_len - req->offset)) {
    log::warn(kTarget, "TcpGetChunk read_chunk failed",
              {{"error", BlockError(ReadWindow{req->offset, req->len, data_len}).display()}, {"offset", req->offset}});
    return error_reply(ctx, MessageType::ServerError, id);
  }
  if (!e) {
    log::warn(kTarget, "TcpGetChunk read_chunk failed",
              {{"error", BlockError(NotFound{}).display()}, {"offset", req->offset}});
    return error_reply(ctx, MessageType::ServerError, id);
  }
  if (ctx.throttle) ctx.throttle->wait(req->len);
  const auto start = Clock::now();
  ReplyBuffer buf(ctx, req->len);
  auto got = read_chunk(bm, req->block_id, req->offset, buf.data(), req->len);
  // A chunk read across a rewrite in place would carry bytes of two values, and so would chunks of
  // one download read on both sides of a rewrite: the count must not have moved since the
  // session's TcpGetBegin either.
  SessionDownloads::Seen seen{};
  const bool began = session != nullptr && session->downloads.find(req->block_id, seen);
  if (got && (!epoch || !e->unchanged_since(*epoch) ||
              (began && (!e->unchanged_since(seen.epoch) || seen.len != data_len))))
    got = not_found();
  if (began && got && req->offset + req->len == seen.len) session->downloads.finish(req->block_id);
  if (!got) {
    log::warn(kTarget, "TcpGetChunk read_chunk failed", {{"error", got.error().display()}, {"offset", req->offset}});
    return error_reply(ctx, MessageType::ServerError, id);
  }
  const auto& m = *ctx.metrics;
  m.tcp_get_total->inc();
  m.tcp_get_bytes_total->inc_by(static_cast<double>(req->len));
  m.tcp_get_latency_us->observe(elapsed_us(start, Clock::now()));
  auto reply = proto::encode_tcp_get_chunk_ok(*ctx.auth_key, id, std::move(buf).payload());
  if (!reply) return error_reply(ctx, MessageType::ServerError, id);
  return std::move(*reply);
}

}  // namespace vantu::handler
