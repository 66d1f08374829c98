// Every message body record with its generic encoder and decoder, and the payload message.
//
// Decoded byte strings (keys, values, chunk data) are views into the message buffer they were
// decoded from: keep that buffer alive while the record is used. Text fields are owned.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "proto/src/auth.hpp"
#include "proto/src/codec.hpp"
#include "proto/src/message.hpp"

namespace vantu_proto {

// A byte string that names a value: at most 512 bytes when decoded. A span, usable as one.
struct Key : ByteView {
  using ByteView::ByteView;
  constexpr Key() noexcept = default;
  constexpr Key(ByteView v) noexcept : ByteView(v) {}
  Key(std::string_view s) noexcept : ByteView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()) {}
};

inline ByteView as_bytes(std::string_view s) noexcept {
  return ByteView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

// ---- RDMA-path messages ------------------------------------------------------------------------

// Allocate (1).
struct AllocateRequest {
  Key key;
  std::uint64_t data_len = 0;
  std::uint32_t reserved = 0;  // senders write 0; never read
  auto fields() { return std::tie(key, data_len, reserved); }
  auto fields() const { return std::tie(key, data_len, reserved); }
};

// Lookup (2), Delete (3), TcpGet (33), TcpDelete (34), TcpGetBegin (38).
struct KeyRequest {
  Key key;
  auto fields() { return std::tie(key); }
  auto fields() const { return std::tie(key); }
};
using LookupRequest = KeyRequest;
using DeleteRequest = KeyRequest;
using TcpGetRequest = KeyRequest;
using TcpDeleteRequest = KeyRequest;
using TcpGetBeginRequest = KeyRequest;

// Commit (5).
struct CommitRequest {
  std::uint64_t block_id = 0;
  std::uint64_t data_len = 0;
  auto fields() { return std::tie(block_id, data_len); }
  auto fields() const { return std::tie(block_id, data_len); }
};

// Connect (6) and TcpAttach (48): 39 bytes.
struct ConnectRequest {
  std::uint32_t qp_num = 0;
  std::uint32_t psn = 0;
  Gid gid{};
  std::uint16_t lid = 0;
  bool has_dct = false;
  std::uint32_t dctn = 0;
  std::uint64_t dc_key = 0;
  auto fields() { return std::tie(qp_num, psn, gid, lid, has_dct, dctn, dc_key); }
  auto fields() const { return std::tie(qp_num, psn, gid, lid, has_dct, dctn, dc_key); }
};
using TcpAttachRequest = ConnectRequest;

// Read (8) and Write (9): the same six fields.
struct TransferRequest {
  Key key;
  std::uint64_t conn_id = 0;
  std::uint64_t remote_addr = 0;
  std::uint32_t rkey = 0;
  std::uint64_t len = 0;
  std::uint64_t offset = 0;
  auto fields() { return std::tie(key, conn_id, remote_addr, rkey, len, offset); }
  auto fields() const { return std::tie(key, conn_id, remote_addr, rkey, len, offset); }
};
using ReadRequest = TransferRequest;
using WriteRequest = TransferRequest;

// Exists (18).
struct ExistsRequest {
  std::vector<Key> keys;
  auto fields() { return std::tie(keys); }
  auto fields() const { return std::tie(keys); }
};

// AllocateOk (0x81): 28 bytes.
struct AllocateResponse {
  std::uint32_t rkey = 0;
  std::uint64_t remote_addr = 0;
  std::uint64_t run_len = 0;
  std::uint64_t block_id = 0;
  auto fields() { return std::tie(rkey, remote_addr, run_len, block_id); }
  auto fields() const { return std::tie(rkey, remote_addr, run_len, block_id); }
};

// LookupOk (0x82): 28 bytes, the AllocateOk layout.
struct LookupResponse {
  std::uint32_t rkey = 0;
  std::uint64_t remote_addr = 0;
  std::uint64_t data_len = 0;
  std::uint64_t block_id = 0;
  auto fields() { return std::tie(rkey, remote_addr, data_len, block_id); }
  auto fields() const { return std::tie(rkey, remote_addr, data_len, block_id); }
};

// DeleteOk (0x83) and TcpDeleteOk (0xA2): 8 bytes.
struct DeleteResponse {
  std::uint64_t freed_bytes = 0;
  auto fields() { return std::tie(freed_bytes); }
  auto fields() const { return std::tie(freed_bytes); }
};
using TcpDeleteResponse = DeleteResponse;

// CommitOk (0x85): 1 byte.
struct CommitResponse {
  bool persisted = false;
  auto fields() { return std::tie(persisted); }
  auto fields() const { return std::tie(persisted); }
};

// ConnectOk (0x86): 63 bytes.
struct ConnectResponse {
  std::uint64_t conn_id = 0;
  std::uint32_t server_qp = 0;
  std::uint32_t server_psn = 0;
  Gid server_gid{};
  std::uint16_t server_lid = 0;
  std::uint32_t server_rkey = 0;
  std::uint64_t server_base = 0;
  std::uint32_t mtu = 0;
  bool is_dc = false;
  std::uint32_t server_dctn = 0;
  std::uint64_t server_dc_key = 0;
  auto fields() {
    return std::tie(conn_id, server_qp, server_psn, server_gid, server_lid, server_rkey, server_base, mtu, is_dc,
                    server_dctn, server_dc_key);
  }
  auto fields() const {
    return std::tie(conn_id, server_qp, server_psn, server_gid, server_lid, server_rkey, server_base, mtu, is_dc,
                    server_dctn, server_dc_key);
  }
};

// The path MTU a client uses for ConnectOk's `mtu`: a power of two from 256 to 4096, else 1024.
constexpr std::uint32_t effective_path_mtu(std::uint32_t mtu) noexcept {
  return (mtu == 256 || mtu == 512 || mtu == 1024 || mtu == 2048 || mtu == 4096) ? mtu : 1024;
}

// NodeInfoOk (0x87).
struct NodeInfoResponse {
  std::string node_id;
  std::vector<std::string> endpoints;
  auto fields() { return std::tie(node_id, endpoints); }
  auto fields() const { return std::tie(node_id, endpoints); }
};

// ReadOk (0x88): 8 bytes.
struct ReadResponse {
  std::uint64_t bytes_read = 0;
  auto fields() { return std::tie(bytes_read); }
  auto fields() const { return std::tie(bytes_read); }
};

// WriteOk (0x89): 16 bytes.
struct WriteResponse {
  std::uint64_t block_id = 0;
  std::uint64_t bytes_written = 0;
  auto fields() { return std::tie(block_id, bytes_written); }
  auto fields() const { return std::tie(block_id, bytes_written); }
};

// ExistsOk (0x92): one boolean per requested key, in request order.
struct ExistsResponse {
  std::vector<bool> present;
  auto fields() { return std::tie(present); }
  auto fields() const { return std::tie(present); }
};

// ---- Batch messages ----------------------------------------------------------------------------

struct BatchEntry {
  Key key;
  std::uint64_t remote_addr = 0;
  std::uint32_t rkey = 0;
  std::uint64_t len = 0;
  std::uint64_t offset = 0;
  auto fields() { return std::tie(key, remote_addr, rkey, len, offset); }
  auto fields() const { return std::tie(key, remote_addr, rkey, len, offset); }
};

// BatchRead (10), BatchWrite (11), TcpBatchRead (50), TcpBatchWrite (51).
struct BatchRequest {
  std::uint64_t conn_id = 0;
  std::vector<BatchEntry> entries;
  auto fields() { return std::tie(conn_id, entries); }
  auto fields() const { return std::tie(conn_id, entries); }
};
using BatchReadRequest = BatchRequest;
using BatchWriteRequest = BatchRequest;
using TcpBatchReadRequest = BatchRequest;
using TcpBatchWriteRequest = BatchRequest;

struct BatchResult {
  bool success = false;
  std::uint64_t bytes = 0;
  std::optional<std::string> error;
  auto fields() { return std::tie(success, bytes, error); }
  auto fields() const { return std::tie(success, bytes, error); }
};

// BatchReadOk (0x8A), BatchWriteOk (0x8B), TcpBatchReadOk (0xB2), TcpBatchWriteOk (0xB3).
struct BatchResponse {
  std::vector<BatchResult> results;
  std::uint64_t total_bytes = 0;
  auto fields() { return std::tie(results, total_bytes); }
  auto fields() const { return std::tie(results, total_bytes); }
};
using BatchReadResponse = BatchResponse;
using BatchWriteResponse = BatchResponse;

// ---- TCP-path messages -------------------------------------------------------------------------

// TcpPut (32). Sent in the payload form; decoded like any other body.
struct TcpPutRequest {
  Key key;
  ByteView value;
  auto fields() { return std::tie(key, value); }
  auto fields() const { return std::tie(key, value); }
};

// TcpPutOk (0xA0), TcpGetBeginOk (0xA6).
struct BlockLenResponse {
  std::uint64_t block_id = 0;
  std::uint64_t data_len = 0;
  auto fields() { return std::tie(block_id, data_len); }
  auto fields() const { return std::tie(block_id, data_len); }
};
using TcpPutResponse = BlockLenResponse;
using TcpGetBeginResponse = BlockLenResponse;

// TcpGetOk (0xA1), payload form.
struct TcpGetResponse {
  std::uint64_t block_id = 0;
  ByteView value;
  auto fields() { return std::tie(block_id, value); }
  auto fields() const { return std::tie(block_id, value); }
};

// TcpPutBegin (35).
struct TcpPutBeginRequest {
  Key key;
  std::uint64_t total_len = 0;
  auto fields() { return std::tie(key, total_len); }
  auto fields() const { return std::tie(key, total_len); }
};

// TcpPutBeginOk (0xA3).
struct TcpPutBeginResponse {
  std::uint64_t block_id = 0;
  auto fields() { return std::tie(block_id); }
  auto fields() const { return std::tie(block_id); }
};

// TcpPutChunk (36).
struct TcpPutChunkRequest {
  std::uint64_t block_id = 0;
  std::uint64_t offset = 0;
  ByteView data;
  auto fields() { return std::tie(block_id, offset, data); }
  auto fields() const { return std::tie(block_id, offset, data); }
};

// TcpPutChunkOk (0xA4).
struct TcpPutChunkResponse {
  std::uint64_t len = 0;
  auto fields() { return std::tie(len); }
  auto fields() const { return std::tie(len); }
};

// TcpPutCommit (37) and TcpPutCommitOk (0xA5).
struct TcpPutCommitRequest {
  std::uint64_t block_id = 0;
  std::uint64_t total_len = 0;
  auto fields() { return std::tie(block_id, total_len); }
  auto fields() const { return std::tie(block_id, total_len); }
};
using TcpPutCommitResponse = TcpPutCommitRequest;

// TcpGetChunk (39): 24 bytes.
struct TcpGetChunkRequest {
  std::uint64_t block_id = 0;
  std::uint64_t offset = 0;
  std::uint64_t len = 0;
  auto fields() { return std::tie(block_id, offset, len); }
  auto fields() const { return std::tie(block_id, offset, len); }
};

// TcpGetChunkOk (0xA7), payload form.
struct TcpGetChunkResponse {
  ByteView data;
  auto fields() { return std::tie(data); }
  auto fields() const { return std::tie(data); }
};

// TcpAttachOk (0xB0): 37 bytes.
struct TcpAttachResponse {
  std::uint64_t conn_id = 0;
  std::uint32_t server_rkey = 0;
  std::uint64_t server_base = 0;
  std::uint32_t mtu = 0;
  bool is_dc = true;
  std::uint32_t server_dctn = 0;
  std::uint64_t server_dc_key = 0;
  auto fields() { return std::tie(conn_id, server_rkey, server_base, mtu, is_dc, server_dctn, server_dc_key); }
  auto fields() const { return std::tie(conn_id, server_rkey, server_base, mtu, is_dc, server_dctn, server_dc_key); }
};

// TcpDetach (49): 8 bytes.
struct TcpDetachRequest {
  std::uint64_t conn_id = 0;
  auto fields() { return std::tie(conn_id); }
  auto fields() const { return std::tie(conn_id); }
};

// ---- Body caps -------------------------------------------------------------------------------

enum class Channel : std::uint8_t { Tcp, Ctrl };

// The server's cap on the body of request `t` (either transport): 65,536 for the single-key RDMA
// requests and the small TCP requests, 1 MiB for BatchRead/BatchWrite, 16,781,312 for Exists and
// the value-carrying TCP requests. None for NodeInfo (its body is not read) and for non-requests.
std::optional<std::size_t> request_body_cap(MessageType t) noexcept;
// The client's cap on the body of `reply`: 16,781,312 in TCP frames; on the RC control channel
// 1 MiB for the batch replies and 65,536 for the others.
std::size_t reply_body_cap(MessageType reply, Channel channel) noexcept;

// ---- Generic codec over the records' fields ----------------------------------------------------

namespace detail {

template <class T>
struct is_vector : std::false_type {};
template <class T, class A>
struct is_vector<std::vector<T, A>> : std::true_type {};
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
concept record = requires(const T& t) { t.fields(); };

template <class T>
constexpr std::size_t min_wire_size();

template <class Tuple, std::size_t... I>
constexpr std::size_t min_tuple_size(std::index_sequence<I...>) {
  return (std::size_t{0} + ... + min_wire_size<std::remove_cvref_t<std::tuple_element_t<I, Tuple>>>());
}

// The fewest bytes one encoded element can take: bounds a count against the remaining input.
template <class T>
constexpr std::size_t min_wire_size() {
  if constexpr (std::is_same_v<T, bool>) return 1;
  else if constexpr (std::is_integral_v<T>) return sizeof(T);
  else if constexpr (std::is_same_v<T, Gid>) return 16;
  else if constexpr (std::is_same_v<T, Key> || std::is_same_v<T, ByteView> || std::is_same_v<T, std::string>) return 8;
  else if constexpr (is_vector<T>::value) return 8;
  else if constexpr (is_optional<T>::value) return 1;
  else {
    using Tuple = decltype(std::declval<const T&>().fields());
    return min_tuple_size<Tuple>(std::make_index_sequence<std::tuple_size_v<Tuple>>{});
  }
}

template <class T>
std::size_t field_size(const T& v) {
  if constexpr (std::is_same_v<T, bool>) return 1;
  else if constexpr (std::is_integral_v<T>) return sizeof(T);
  else if constexpr (std::is_same_v<T, Gid>) return 16;
  else if constexpr (std::is_same_v<T, Key> || std::is_same_v<T, ByteView> || std::is_same_v<T, std::string>)
    return 8 + v.size();
  else if constexpr (std::is_same_v<T, std::vector<bool>>) return 8 + v.size();
  else if constexpr (is_vector<T>::value) {
    std::size_t n = 8;
    for (const auto& e : v) n += field_size(e);
    return n;
  } else if constexpr (is_optional<T>::value) return v ? 1 + field_size(*v) : 1;
  else return std::apply([](const auto&... f) { return (std::size_t{0} + ... + field_size(f)); }, v.fields());
}

template <class T>
void write_field(BodyWriter& w, const T& v) {
  if constexpr (std::is_same_v<T, bool>) w.boolean(v);
  else if constexpr (std::is_same_v<T, std::uint8_t>) w.u8(v);
  else if constexpr (std::is_same_v<T, std::uint16_t>) w.u16(v);
  else if constexpr (std::is_same_v<T, std::uint32_t>) w.u32(v);
  else if constexpr (std::is_same_v<T, std::uint64_t>) w.u64(v);
  else if constexpr (std::is_same_v<T, Gid>) w.gid(v);
  else if constexpr (std::is_same_v<T, Key> || std::is_same_v<T, ByteView>) w.bytes(v);
  else if constexpr (std::is_same_v<T, std::string>) w.text(v);
  else if constexpr (is_vector<T>::value) {
    w.u64(v.size());
    for (const auto& e : v) write_field(w, static_cast<const typename T::value_type&>(e));
  } else if constexpr (is_optional<T>::value) {
    w.u8(v ? 1 : 0);
    if (v) write_field(w, *v);
  } else {
    static_assert(record<T>, "unsupported field type");
    std::apply([&w](const auto&... f) { (write_field(w, f), ...); }, v.fields());
  }
}

template <class T>
void read_field(BodyReader& r, T& v) {
  if constexpr (std::is_same_v<T, bool>) v = r.boolean();
  else if constexpr (std::is_same_v<T, std::uint8_t>) v = r.u8();
  else if constexpr (std::is_same_v<T, std::uint16_t>) v = r.u16();
  else if constexpr (std::is_same_v<T, std::uint32_t>) v = r.u32();
  else if constexpr (std::is_same_v<T, std::uint64_t>) v = r.u64();
  else if constexpr (std::is_same_v<T, Gid>) v = r.gid();
  else if constexpr (std::is_same_v<T, Key>) v = r.key();
  else if constexpr (std::is_same_v<T, ByteView>) v = r.bytes();
  else if constexpr (std::is_same_v<T, std::string>) v = r.text();
  else if constexpr (is_vector<T>::value) {
    using E = typename T::value_type;
    const std::uint64_t n = r.count(min_wire_size<E>());
    // Never trust the count for memory: reserve at most 1 MiB ahead and grow as elements arrive.
    v.reserve(BodyReader::reserve_hint(n, std::is_same_v<E, bool> ? 1 : sizeof(E)));
    for (std::uint64_t i = 0; i < n && r.ok(); ++i) {
      E e{};
      read_field(r, e);
      if (!r.ok()) break;
      v.push_back(std::move(e));
    }
  } else if constexpr (is_optional<T>::value) {
    if (r.tag()) {
      typename T::value_type inner{};
      read_field(r, inner);
      if (r.ok()) v = std::move(inner);
    } else {
      v.reset();
    }
  } else {
    static_assert(record<T>, "unsupported field type");
    std::apply([&r](auto&... f) { (read_field(r, f), ...); }, v.fields());
  }
}

}  // namespace detail

// Exact wire size of a record's body.
template <detail::record R>
std::size_t body_size(const R& rec) {
  return detail::field_size(rec);
}

// Length of the whole message (header, body, trailer) that encode() builds for `rec`: what a
// sender compares with CTRL_MSG_SIZE before it chooses a channel.
template <detail::record R>
std::size_t message_size(const R& rec) {
  return HEADER_LEN + body_size(rec) + TRAILER_LEN;
}

// Writes the body of `rec` at `out`, which must hold body_size(rec) bytes; returns the end.
template <detail::record R>
std::uint8_t* write_body(std::uint8_t* out, const R& rec) {
  BodyWriter w(out);
  detail::write_field(w, rec);
  return w.position();
}

// Rule 1 of body decoding on a message without its trailer: MessageTooShort when there is no body
// byte, PayloadTooLarge when the body exceeds `cap`. Returns the body.
std::expected<ByteView, ProtoError> body_of(ByteView message, std::size_t cap) noexcept;

// Decodes a record from the body of a message without its trailer (as verify_message returns
// it). The cap is checked before any field is read; every byte must be consumed.
template <detail::record R>
std::expected<R, ProtoError> decode(ByteView message, std::size_t cap) {
  auto body = body_of(message, cap);
  if (!body) return std::unexpected(std::move(body.error()));
  BodyReader r(*body);
  R rec{};
  detail::read_field(r, rec);
  if (auto done = r.finish(); !done) return std::unexpected(ProtoError::serialization(std::move(done.error())));
  return rec;
}

// Builds header + body + trailer in one buffer of the exact final size and signs it.
template <detail::record R>
std::expected<Bytes, ProtoError> encode(const AuthKey& key, MessageType type, std::uint64_t request_id,
                                        const R& rec) {
  Bytes out(HEADER_LEN + body_size(rec) + TRAILER_LEN);
  write_header(out.data(), type, request_id);
  write_body(out.data() + HEADER_LEN, rec);
  if (auto s = sign_message(key, out); !s) return std::unexpected(std::move(s.error()));
  return out;
}

// Builds and signs the message straight into `out` (an RDMA send buffer, say); returns its length.
// A buffer shorter than message_size(rec) is refused with PayloadTooLarge before anything is
// written.
template <detail::record R>
std::expected<std::size_t, ProtoError> encode_into(std::span<std::uint8_t> out, const AuthKey& key, MessageType type,
                                                   std::uint64_t request_id, const R& rec) {
  const std::size_t body = body_size(rec);
  const std::size_t total = HEADER_LEN + body + TRAILER_LEN;
  if (total > out.size()) return std::unexpected(ProtoError::payload_too_large(body));
  write_header(out.data(), type, request_id);
  write_body(out.data() + HEADER_LEN, rec);
  if (auto s = sign_message(key, out.first(total)); !s) return std::unexpected(std::move(s.error()));
  return total;
}

// A message whose body is given as bytes (possibly empty).
std::expected<Bytes, ProtoError> encode_raw(const AuthKey& key, MessageType type, std::uint64_t request_id,
                                            ByteView body);
// A message with an empty body: NodeInfo, TcpDetachOk and every error reply (54 bytes).
std::expected<Bytes, ProtoError> encode_empty(const AuthKey& key, MessageType type, std::uint64_t request_id);

// ---- Payload messages --------------------------------------------------------------------------

// The bytes of a payload kept in a buffer of their own. Either owns a byte vector (moved in, never
// copied), or views bytes kept alive by `owner` (a pooled or registered buffer). A view with a
// null owner borrows: the caller keeps the bytes alive until the message has been written.
class Payload {
 public:
  Payload() noexcept = default;
  Payload(Bytes&& owned) noexcept : owned_(std::move(owned)), view_(owned_) {}
  Payload(std::shared_ptr<const void> owner, ByteView bytes) noexcept : owner_(std::move(owner)), view_(bytes) {}
  static Payload borrow(ByteView bytes) noexcept { return Payload(nullptr, bytes); }

  Payload(Payload&& o) noexcept
      : owned_(std::move(o.owned_)), owner_(std::move(o.owner_)), view_(std::exchange(o.view_, {})) {}
  Payload& operator=(Payload&& o) noexcept {
    owned_ = std::move(o.owned_);
    owner_ = std::move(o.owner_);
    view_ = std::exchange(o.view_, {});
    return *this;
  }
  Payload(const Payload&) = delete;
  Payload& operator=(const Payload&) = delete;

  ByteView bytes() const noexcept { return view_; }
  std::size_t size() const noexcept { return view_.size(); }

 private:
  Bytes owned_;
  std::shared_ptr<const void> owner_;
  ByteView view_;
};

// A message whose last body field is a byte string held apart: `message` (header, the fields
// before the string, its 8-byte length), `payload`, then `trailer`. Written in that order it is
// byte-identical to the one-buffer form.
struct PayloadMessage {
  Bytes message;
  Payload payload;
  std::array<std::uint8_t, TRAILER_LEN> trailer{};

  std::size_t wire_size() const noexcept { return message.size() + payload.size() + TRAILER_LEN; }
  // The one-buffer form (for RDMA, where a control message is sent from one buffer).
  Bytes flatten() const;
};

// Header, `body_prefix`, the payload's length; trailer signed over header and timestamp only, so
// the payload is never read. On BadClock the payload is released.
std::expected<PayloadMessage, ProtoError> encode_message_with_payload(const AuthKey& key, MessageType type,
                                                                      std::uint64_t request_id, ByteView body_prefix,
                                                                      Payload payload);

std::expected<PayloadMessage, ProtoError> encode_tcp_put(const AuthKey& key, std::uint64_t request_id, Key k,
                                                         Payload value);
std::expected<PayloadMessage, ProtoError> encode_tcp_get_ok(const AuthKey& key, std::uint64_t request_id,
                                                            std::uint64_t block_id, Payload value);
std::expected<PayloadMessage, ProtoError> encode_tcp_get_chunk_ok(const AuthKey& key, std::uint64_t request_id,
                                                                  Payload data);

// Either form of an outgoing message, as a handler returns it and the frame writers take it.
using WireMessage = std::variant<Bytes, PayloadMessage>;

std::size_t wire_size(const WireMessage& m) noexcept;
// One buffer holding the whole message; a plain message is moved through unchanged.
Bytes flatten(WireMessage&& m);
// Copies the whole message into `out` (an RDMA send slot); returns the length, or nothing (and
// writes nothing) when it does not fit.
std::optional<std::size_t> copy_wire(const WireMessage& m, std::span<std::uint8_t> out) noexcept;

}  // namespace vantu_proto
