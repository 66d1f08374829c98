#include "client/src/tcp/ops.hpp"

#include <cstring>
#include <deque>

#include <fmt/format.h>

#include "proto/src/reply.hpp"

namespace vantu_client::tcp {

namespace {

using vantu_proto::MessageType;
using Clock = std::chrono::steady_clock;

vantu::Error proto_error(const vantu_proto::ProtoError& e) { return vantu::Error(e.message()); }

template <class R>
vantu::Result<Bytes> encode_record(const vantu_proto::AuthKey& key, MessageType type, std::uint64_t id, const R& rec) {
  auto m = vantu_proto::encode(key, type, id, rec);
  if (!m) return vantu::fail(proto_error(m.error()));
  return std::move(*m);
}

// A reply that passed every check; `message` views `frame` without its trailer.
struct Reply {
  Bytes frame;
  vantu_proto::ByteView message;
};

// The check of a reply frame; an error reply comes back as the ReplyError so that operations
// with a miss can tell NotFound apart.
std::expected<Reply, vantu_proto::ReplyError> check(const TcpConnection& conn, Bytes frame, MessageType request,
                                                    std::uint64_t id) {
  auto c = vantu_proto::check_tcp_reply(conn.auth_key(), frame, request, id);
  if (!c) return std::unexpected(std::move(c.error()));
  ByteView msg = c->message;
  return Reply{std::move(frame), msg};
}

// The common exchange: send, wait, check. Transport errors and reply errors become one text.
template <class M>
vantu::Result<std::expected<Reply, vantu_proto::ReplyError>> exchange(const TcpConnection& conn, const M& msg,
                                                                      MessageType request, std::uint64_t id) {
  auto frame = conn.request(msg, id);
  if (!frame) return vantu::fail(std::move(frame.error()));
  return check(conn, std::move(*frame), request, id);
}

template <class R>
vantu::Result<R> decode_reply(const Reply& r) {
  auto d = vantu_proto::decode<R>(r.message, vantu_proto::BODY_CAP_TCP);
  if (!d) return vantu::fail(proto_error(d.error()));
  return std::move(*d);
}

// A plain request whose only acceptable answer is its success reply.
template <class Resp, class Req>
vantu::Result<Resp> simple(const TcpConnection& conn, MessageType type, const Req& rec) {
  const std::uint64_t id = conn.next_request_id();
  auto msg = encode_record(conn.auth_key(), type, id, rec);
  if (!msg) return vantu::fail(std::move(msg.error()));
  auto r = exchange(conn, ByteView(*msg), type, id);
  if (!r) return vantu::fail(std::move(r.error()));
  if (!*r) return vantu::fail(r->error().tcp_message());
  return decode_reply<Resp>(**r);
}

Value value_in_frame(Bytes frame, ByteView v) {
  const std::size_t off = static_cast<std::size_t>(v.data() - frame.data());
  const std::size_t len = v.size();
  return Value(std::move(frame), off, len);
}

}  // namespace

vantu::Result<Bytes> encode_tcp_get(const vantu_proto::AuthKey& key, std::uint64_t request_id, ByteView k) {
  return encode_record(key, MessageType::TcpGet, request_id, vantu_proto::TcpGetRequest{vantu_proto::Key(k)});
}

std::expected<std::pair<std::uint64_t, ByteView>, vantu_proto::ProtoError> decode_tcp_get_ok(ByteView message) {
  auto d = vantu_proto::decode<vantu_proto::TcpGetResponse>(message, vantu_proto::BODY_CAP_TCP);
  if (!d) return std::unexpected(std::move(d.error()));
  return std::pair{d->block_id, d->value};
}

vantu::Result<std::optional<GetResult>> tcp_get(const TcpConnection& conn, ByteView key) {
  const std::uint64_t id = conn.next_request_id();
  auto msg = encode_tcp_get(conn.auth_key(), id, key);
  if (!msg) return vantu::fail(std::move(msg.error()));
  auto r = exchange(conn, ByteView(*msg), MessageType::TcpGet, id);
  if (!r) return vantu::fail(std::move(r.error()));
  if (!*r) {
    const auto& e = r->error();
    if (e.is(MessageType::NotFound)) return std::nullopt;
    if (e.is(MessageType::PayloadTooLarge)) return tcp_get_chunked(conn, key);
    return vantu::fail(e.tcp_message());
  }
  auto d = decode_tcp_get_ok((*r)->message);
  if (!d) return vantu::fail(proto_error(d.error()));
  return GetResult{d->first, value_in_frame(std::move((*r)->frame), d->second)};
}

vantu::Result<std::optional<std::pair<std::uint64_t, std::uint64_t>>> tcp_get_begin(const TcpConnection& conn,
                                                                                      ByteView key) {
  const std::uint64_t id = conn.next_request_id();
  auto msg = encode_record(conn.auth_key(), MessageType::TcpGetBegin, id,
                           vantu_proto::TcpGetBeginRequest{vantu_proto::Key(key)});
  if (!msg) return vantu::fail(std::move(msg.error()));
  auto r = exchange(conn, ByteView(*msg), MessageType::TcpGetBegin, id);
  if (!r) return vantu::fail(std::move(r.error()));
  if (!*r) {
    if (r->error().is(MessageType::NotFound)) return std::nullopt;
    return vantu::fail(r->error().tcp_message());
  }
  auto d = decode_reply<vantu_proto::TcpGetBeginResponse>(**r);
  if (!d) return vantu::fail(std::move(d.error()));
  return std::pair{d->block_id, d->data_len};
}

vantu::Result<std::optional<GetResult>> tcp_get_chunked(const TcpConnection& conn, ByteView key) {
  auto begin = tcp_get_begin(conn, key);
  if (!begin) return vantu::fail(std::move(begin.error()));
  if (!*begin) return std::nullopt;
  const auto [block_id, total] = **begin;
  // The announced length is the peer's word: grow the buffer as chunks arrive rather than
  // trusting it for one allocation up front.
  Bytes out;
  out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(total, 64ull << 20)));
  std::uint64_t offset = 0;
  while (offset < total) {
    const std::uint64_t len = std::min<std::uint64_t>(total - offset, vantu_proto::TCP_CHUNK_LEN);
    const std::uint64_t id = conn.next_request_id();
    auto msg = encode_record(conn.auth_key(), MessageType::TcpGetChunk, id,
                             vantu_proto::TcpGetChunkRequest{block_id, offset, len});
    if (!msg) return vantu::fail(std::move(msg.error()));
    auto r = exchange(conn, ByteView(*msg), MessageType::TcpGetChunk, id);
    if (!r) return vantu::fail(std::move(r.error()));
    if (!*r) return vantu::fail(r->error().tcp_message());
    auto d = decode_reply<vantu_proto::TcpGetChunkResponse>(**r);
    if (!d) return vantu::fail(std::move(d.error()));
    if (d->data.size() != len)
      return vantu::fail(
          fmt::format("TcpGetChunk: short chunk at offset {} (got {}, want {})", offset, d->data.size(), len));
    out.insert(out.end(), d->data.begin(), d->data.end());
    offset += len;
  }
  return GetResult{block_id, Value(std::move(out))};
}

vantu::Result<PutResult> tcp_put(const TcpConnection& conn, ByteView key, ByteView value) {
  using vantu_proto::Payload;
  if (value.size() <= vantu_proto::TCP_VALUE_MAX) {
    const std::uint64_t id = conn.next_request_id();
    auto msg = vantu_proto::encode_tcp_put(conn.auth_key(), id, vantu_proto::Key(key), Payload::borrow(value));
    if (!msg) return vantu::fail(proto_error(msg.error()));
    auto r = exchange(conn, *msg, MessageType::TcpPut, id);
    if (!r) return vantu::fail(std::move(r.error()));
    if (!*r) return vantu::fail(r->error().tcp_message());
    auto d = decode_reply<vantu_proto::TcpPutResponse>(**r);
    if (!d) return vantu::fail(std::move(d.error()));
    return PutResult{d->block_id, d->data_len};
  }
  auto begin = simple<vantu_proto::TcpPutBeginResponse>(
      conn, MessageType::TcpPutBegin, vantu_proto::TcpPutBeginRequest{vantu_proto::Key(key), value.size()});
  if (!begin) return vantu::fail(std::move(begin.error()));
  const std::uint64_t upload = begin->block_id;
  for (std::uint64_t off = 0; off < value.size(); off += vantu_proto::TCP_CHUNK_LEN) {
    const std::size_t len = static_cast<std::size_t>(std::min<std::uint64_t>(vantu_proto::TCP_CHUNK_LEN, value.size() - off));
    std::uint8_t prefix[16];
    std::memcpy(prefix, &upload, 8);
    std::memcpy(prefix + 8, &off, 8);
    const std::uint64_t id = conn.next_request_id();
    auto msg = vantu_proto::encode_message_with_payload(conn.auth_key(), MessageType::TcpPutChunk, id,
                                                        ByteView(prefix, 16), Payload::borrow(value.subspan(off, len)));
    if (!msg) return vantu::fail(proto_error(msg.error()));
    auto r = exchange(conn, *msg, MessageType::TcpPutChunk, id);
    if (!r) return vantu::fail(std::move(r.error()));
    if (!*r) return vantu::fail(r->error().tcp_message());
    auto d = decode_reply<vantu_proto::TcpPutChunkResponse>(**r);
    if (!d) return vantu::fail(std::move(d.error()));
  }
  auto commit = simple<vantu_proto::TcpPutCommitResponse>(conn, MessageType::TcpPutCommit,
                                                          vantu_proto::TcpPutCommitRequest{upload, value.size()});
  if (!commit) return vantu::fail(std::move(commit.error()));
  return PutResult{commit->block_id, commit->total_len};
}

vantu::Result<std::optional<std::uint64_t>> tcp_delete(const TcpConnection& conn, ByteView key) {
  const std::uint64_t id = conn.next_request_id();
  auto msg = encode_record(conn.auth_key(), MessageType::TcpDelete, id, vantu_proto::TcpDeleteRequest{vantu_proto::Key(key)});
  if (!msg) return vantu::fail(std::move(msg.error()));
  auto r = exchange(conn, ByteView(*msg), MessageType::TcpDelete, id);
  if (!r) return vantu::fail(std::move(r.error()));
  if (!*r) {
    if (r->error().is(MessageType::NotFound)) return std::nullopt;
    return vantu::fail(r->error().tcp_message());
  }
  auto d = decode_reply<vantu_proto::TcpDeleteResponse>(**r);
  if (!d) return vantu::fail(std::move(d.error()));
  return d->freed_bytes;
}

vantu::Status tcp_detach(const TcpConnection& conn, std::uint64_t conn_id) {
  const std::uint64_t id = conn.next_request_id();
  auto msg = encode_record(conn.auth_key(), MessageType::TcpDetach, id, vantu_proto::TcpDetachRequest{conn_id});
  if (!msg) return vantu::fail(std::move(msg.error()));
  auto r = exchange(conn, ByteView(*msg), MessageType::TcpDetach, id);
  if (!r) return vantu::fail(std::move(r.error()));
  if (!*r) return vantu::fail(r->error().tcp_message());
  return {};
}

vantu::Result<vantu_proto::NodeInfoResponse> tcp_node_info(const TcpConnection& conn) {
  const std::uint64_t id = conn.next_request_id();
  auto msg = vantu_proto::encode_empty(conn.auth_key(), MessageType::NodeInfo, id);
  if (!msg) return vantu::fail(proto_error(msg.error()));
  auto r = exchange(conn, ByteView(*msg), MessageType::NodeInfo, id);
  if (!r) return vantu::fail(std::move(r.error()));
  if (!*r) return vantu::fail(r->error().tcp_message());
  return decode_reply<vantu_proto::NodeInfoResponse>(**r);
}

vantu::Result<Bytes> encode_exists(const vantu_proto::AuthKey& key, std::uint64_t request_id,
                                   std::span<const ByteView> keys) {
  vantu_proto::ExistsRequest req;
  req.keys.reserve(keys.size());
  for (ByteView k : keys) req.keys.emplace_back(k);
  return encode_record(key, MessageType::Exists, request_id, req);
}

std::expected<std::vector<bool>, vantu_proto::ProtoError> decode_exists_reply(ByteView message, std::size_t body_limit) {
  auto d = vantu_proto::decode<vantu_proto::ExistsResponse>(message, body_limit);
  if (!d) return std::unexpected(std::move(d.error()));
  return std::move(d->present);
}

vantu::Result<std::vector<bool>> tcp_exists(const TcpConnection& conn, std::span<const ByteView> keys) {
  const std::uint64_t id = conn.next_request_id();
  auto msg = encode_exists(conn.auth_key(), id, keys);
  if (!msg) return vantu::fail(std::move(msg.error()));
  auto r = exchange(conn, ByteView(*msg), MessageType::Exists, id);
  if (!r) return vantu::fail(std::move(r.error()));
  if (!*r) return vantu::fail(r->error().tcp_message());
  auto d = decode_exists_reply((*r)->message, vantu_proto::BODY_CAP_TCP);
  if (!d) return vantu::fail(proto_error(d.error()));
  return std::move(*d);
}

vantu::Result<vantu_proto::BatchResponse> tcp_batch_read(const TcpConnection& conn, std::uint64_t session_id,
                                                         std::vector<vantu_proto::BatchEntry> entries) {
  return simple<vantu_proto::BatchResponse>(conn, MessageType::TcpBatchRead,
                                            vantu_proto::TcpBatchReadRequest{session_id, std::move(entries)});
}

vantu::Result<vantu_proto::BatchResponse> tcp_batch_write(const TcpConnection& conn, std::uint64_t session_id,
                                                          std::vector<vantu_proto::BatchEntry> entries) {
  return simple<vantu_proto::BatchResponse>(conn, MessageType::TcpBatchWrite,
                                            vantu_proto::TcpBatchWriteRequest{session_id, std::move(entries)});
}

// ---- pipelines ----------------------------------------------------------------------------------

namespace {

struct InFlight {
  std::size_t index;
  std::uint64_t id;
  std::shared_ptr<ReplySlot> slot;
};

// The end of a wait of `timeout` from now; one beyond what the clock holds waits without limit.
Clock::time_point wait_deadline(std::chrono::nanoseconds timeout) {
  const auto now = Clock::now();
  if (timeout >= Clock::time_point::max() - now) return Clock::time_point::max();
  return now + std::chrono::duration_cast<Clock::duration>(timeout);
}

// Runs the fill/drain loop shared by both pipelines. `send(i, id)` returns the message to write
// for item i; `recv(i, reply)` turns a checked reply into the item's slot.
template <class SlotT, class Encode, class Recv>
std::vector<SlotT> run_pipeline(const TcpConnection& conn, std::size_t n, MessageType request, Encode&& encode,
                                Recv&& recv) {
  std::vector<std::optional<SlotT>> slots(n);
  auto link = conn.connect();
  if (!link) {
    std::vector<SlotT> all;
    all.reserve(n);
    for (std::size_t i = 0; i < n; ++i) all.emplace_back(fmt::format("TCP connect failed: {}", link.error().one_line()));
    return all;
  }
  std::optional<std::string> first_failure;
  std::deque<InFlight> queue;
  std::size_t next = 0;

  auto fill = [&] {
    while (!first_failure && next < n && queue.size() < kPipelineDepth) {
      const std::size_t i = next++;
      const std::uint64_t id = conn.next_request_id();
      auto msg = encode(i, id);
      vantu::Status sent;
      std::shared_ptr<ReplySlot> slot;
      if (!msg) {
        sent = vantu::fail(std::move(msg.error()));
      } else {
        slot = (*link)->pending().add(id);
        if (!slot) {
          // The reader has ended: the socket is gone, just as for the requests in flight.
          conn.close_if(*link);
          slots[i].emplace(std::in_place_type<std::string>, kConnectionClosed);
          if (!first_failure) first_failure = std::string(kConnectionClosed);
          return;
        } else {
          sent = std::visit([&](const auto& m) { return (*link)->write(m); }, *msg);
          if (!sent) (*link)->pending().remove(id);
        }
      }
      if (!sent) {
        conn.close_if(*link);
        std::string text = fmt::format("TCP batch send failed: {}", sent.error().one_line());
        slots[i].emplace(std::in_place_type<std::string>, text);
        first_failure = std::move(text);
        return;
      }
      queue.push_back({i, id, std::move(slot)});
    }
  };

  fill();
  while (!queue.empty()) {
    InFlight f = std::move(queue.front());
    queue.pop_front();
    // Each entry gets the whole timeout from the start of the wait for it.
    if ((*link)->pending().wait(f.id, *f.slot, wait_deadline(conn.timeout())) == ReplySlot::Wait::TimedOut) {
      slots[f.index].emplace(std::in_place_type<std::string>,
                             fmt::format("TCP batch: request timed out after {}", format_duration(conn.timeout())));
      fill();
      continue;
    }
    auto frame = (*link)->pending().take(*f.slot);
    if (!frame) {
      conn.close_if(*link);
      std::string text = frame.error().one_line();
      slots[f.index].emplace(std::in_place_type<std::string>, text);
      if (!first_failure) first_failure = std::move(text);
      continue;
    }
    auto c = vantu_proto::check_tcp_reply(conn.auth_key(), *frame, request, f.id);
    if (!c && c.error().kind == vantu_proto::ReplyError::Kind::Proto) {
      slots[f.index].emplace(std::in_place_type<std::string>, c.error().tcp_message());
    } else {
      slots[f.index].emplace(recv(f.index, std::move(*frame), c));
    }
    fill();
  }
  std::vector<SlotT> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    if (slots[i]) {
      out.push_back(std::move(*slots[i]));
    } else if (first_failure) {
      out.emplace_back(fmt::format("TCP batch aborted by an earlier failure: {}", *first_failure));
    } else {
      out.emplace_back(std::string("pipeline left a result slot unfilled"));
    }
  }
  return out;
}

using Checked = std::expected<vantu_proto::CheckedReply, vantu_proto::ReplyError>;
using AnyMessage = std::variant<ByteView, vantu_proto::PayloadMessage>;

}  // namespace

std::vector<GetSlot> tcp_batch_get_pipelined(const TcpConnection& conn, std::span<const ByteView> keys) {
  return tcp_batch_get_pipelined(conn, keys, GetSink());
}

std::vector<GetSlot> tcp_batch_get_pipelined(const TcpConnection& conn, std::span<const ByteView> keys,
                                             const GetSink& sink) {
  if (keys.empty()) return {};
  std::vector<Bytes> messages(keys.size());
  auto slots = run_pipeline<GetSlot>(
      conn, keys.size(), MessageType::TcpGet,
      [&](std::size_t i, std::uint64_t id) -> vantu::Result<AnyMessage> {
        auto m = encode_tcp_get(conn.auth_key(), id, keys[i]);
        if (!m) return vantu::fail(std::move(m.error()));
        messages[i] = std::move(*m);
        return AnyMessage(ByteView(messages[i]));
      },
      [&](std::size_t i, Bytes frame, const Checked& c) -> GetSlot {
        // The pending map matched the request id already; only the type decides.
        if (!c) {
          const auto& e = c.error();
          if (e.kind == vantu_proto::ReplyError::Kind::IdMismatch) return e.tcp_message();
          if (e.is(MessageType::NotFound)) return Miss{};
          if (e.is(MessageType::PayloadTooLarge)) return std::string(kGetTooLargeSentinel);
          return e.tcp_message();
        }
        auto d = decode_tcp_get_ok(c->message);
        if (!d) return d.error().message();
        if (sink) {
          sink(i, d->second);
          process_frame_pool().give(std::move(frame));
          return Value();
        }
        return value_in_frame(std::move(frame), d->second);
      });
  // Values too large for one reply are fetched in chunks once the pipeline has drained.
  for (std::size_t i = 0; i < slots.size(); ++i) {
    auto* s = std::get_if<std::string>(&slots[i]);
    if (!s || *s != kGetTooLargeSentinel) continue;
    auto r = tcp_get_chunked(conn, keys[i]);
    if (!r) slots[i] = r.error().one_line();
    else if (!*r) slots[i] = Miss{};
    else if (sink) {
      sink(i, (*r)->value.bytes());
      slots[i] = Value();
    } else {
      slots[i] = std::move((*r)->value);
    }
  }
  return slots;
}

std::vector<PutSlot> tcp_batch_put_pipelined(const TcpConnection& conn,
                                             std::span<const std::pair<ByteView, ByteView>> items) {
  if (items.empty()) return {};
  for (const auto& [k, v] : items) {
    if (v.size() <= vantu_proto::TCP_VALUE_MAX) continue;
    // A chunked value cannot share the pipeline: store the whole list one item at a time.
    std::vector<PutSlot> out;
    out.reserve(items.size());
    for (const auto& [key, value] : items) {
      auto r = tcp_put(conn, key, value);
      if (r) out.emplace_back(*r);
      else out.emplace_back(r.error().one_line());
    }
    return out;
  }
  return run_pipeline<PutSlot>(
      conn, items.size(), MessageType::TcpPut,
      [&](std::size_t i, std::uint64_t id) -> vantu::Result<AnyMessage> {
        auto m = vantu_proto::encode_tcp_put(conn.auth_key(), id, vantu_proto::Key(items[i].first),
                                             vantu_proto::Payload::borrow(items[i].second));
        if (!m) return vantu::fail(proto_error(m.error()));
        return AnyMessage(std::move(*m));
      },
      [&](std::size_t, Bytes, const Checked& c) -> PutSlot {
        if (!c) return c.error().tcp_message();
        auto d = vantu_proto::decode<vantu_proto::TcpPutResponse>(c->message, vantu_proto::BODY_CAP_TCP);
        if (!d) return d.error().message();
        return PutResult{d->block_id, d->data_len};
      });
}

}  // namespace vantu_client::tcp
