/*
 * Turns message bodies into signed wire messages and limits how large a body may be. A message
 * takes one of two forms: a single buffer from encode_raw, or a PayloadMessage whose large last
 * field stays in its own buffer. The payload encoders all go through build_payload_message and
 * differ in the bytes they put before the payload. The functions on WireMessage then measure, copy
 * or join either form, always in the order header and fields, payload, trailer. Failures come back
 * as values, and a failed encode returns no partial message.
 */
#include "proto/src/messages.hpp"

#include <cstring>

namespace vantu_proto {

std::expected<ByteView, ProtoError> body_of(ByteView message, std::size_t cap) noexcept {
  // A message of exactly 14 bytes is refused too, because a body needs at least one byte. This
  // test also keeps the subtraction below from wrapping around.
  if (message.size() <= HEADER_LEN) return std::unexpected(ProtoError::message_too_short(message.size()));
  const std::size_t body = message.size() - HEADER_LEN;
  // The error carries the body length, not the message length. A body of exactly `cap` bytes
  // passes.
  if (body > cap) return std::unexpected(ProtoError::payload_too_large(body));
  // The result is a view into `message`, so it is valid only as long as that buffer.
  return message.subspan(HEADER_LEN);
}

std::optional<std::size_t> request_body_cap(MessageType t) noexcept {
  switch (t) {
    case MessageType::Allocate:
    case MessageType::Lookup:
    case MessageType::Delete:
    case MessageType::Commit:
    case MessageType::Connect:
    case MessageType::Read:
    case MessageType::Write:
    case MessageType::TcpPutBegin:
    case MessageType::TcpPutCommit:
    case MessageType::TcpGetBegin:
    case MessageType::TcpGetChunk:
    case MessageType::TcpAttach:
    case MessageType::TcpDetach: return BODY_CAP_CTRL;
    case MessageType::BatchRead:
    case MessageType::BatchWrite: return BODY_CAP_BATCH;
    case MessageType::Exists:
    case MessageType::TcpPut:
    case MessageType::TcpGet:
    case MessageType::TcpDelete:
    case MessageType::TcpPutChunk:
    case MessageType::TcpBatchRead:
    // The cap leaves 4096 bytes beyond the largest value. A TcpPut with a 512-byte key needs 8 +
    // 512 + 8 = 528 of them for the key and the two lengths.
    case MessageType::TcpBatchWrite: return BODY_CAP_TCP;
    // No cap is not a cap of zero: a caller has to handle the empty result before it compares
    // sizes.
    default: return std::nullopt;
  }
}

std::size_t reply_body_cap(MessageType reply, Channel channel) noexcept {
  // The channel is tested first, so batch replies in TCP frames get the larger TCP cap rather than
  // BODY_CAP_BATCH.
  if (channel == Channel::Tcp) return BODY_CAP_TCP;
  if (reply == MessageType::BatchReadOk || reply == MessageType::BatchWriteOk) return BODY_CAP_BATCH;
  return BODY_CAP_CTRL;
}

std::expected<Bytes, ProtoError> encode_raw(const AuthKey& key, MessageType type, std::uint64_t request_id,
                                            ByteView body) {
  Bytes out(HEADER_LEN + body.size() + TRAILER_LEN);
  write_header(out.data(), type, request_id);
  // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (!body.empty()) std::memcpy(out.data() + HEADER_LEN, body.data(), body.size());
  // Signing comes last because it needs the finished header in the buffer.
  if (auto s = sign_message(key, out); !s) return std::unexpected(std::move(s.error()));
  return out;
}

// With its trailer removed, such a message is 14 bytes long, so body_of reports it as too short.
// Receivers must not pass it to decode().
std::expected<Bytes, ProtoError> encode_empty(const AuthKey& key, MessageType type, std::uint64_t request_id) {
  return encode_raw(key, type, request_id, {});
}

Bytes PayloadMessage::flatten() const {
  // The size must equal the sum of the three parts copied below, since the copies are not
  // bounds-checked.
  Bytes out(wire_size());
  std::uint8_t* p = out.data();
  std::memcpy(p, message.data(), message.size());
  p += message.size();
  const ByteView pl = payload.bytes();
  if (!pl.empty()) std::memcpy(p, pl.data(), pl.size());
  p += pl.size();
  std::memcpy(p, trailer.data(), TRAILER_LEN);
  return out;
}

namespace {

// Builds the message part in place: header, `prefix_len` bytes written by `write_prefix`, then the
// payload's length; signs over header and timestamp without reading the payload.
template <class WritePrefix>
std::expected<PayloadMessage, ProtoError> build_payload_message(const AuthKey& key, MessageType type,
                                                                std::uint64_t request_id, std::size_t prefix_len,
                                                                WritePrefix&& write_prefix, Payload&& payload) {
  // The clock is read before anything is built, so a clock failure costs no allocation.
  const auto now = now_ns();
  if (!now) return std::unexpected(ProtoError::auth(now.error()));  // the payload is released on return
  PayloadMessage m;
  // The last 8 bytes hold the payload's length. `prefix_len` must be exactly what `write_prefix`
  // writes: more would run into the length field, less would leave zero bytes inside the body.
  m.message.resize(HEADER_LEN + prefix_len + 8);
  std::uint8_t* p = m.message.data();
  write_header(p, type, request_id);
  write_prefix(p + HEADER_LEN);
  // Taken before the payload is moved below, because a moved-from Payload has size 0.
  const std::uint64_t len = payload.size();
  std::memcpy(p + HEADER_LEN + prefix_len, &len, 8);
  const std::uint64_t ts = *now;
  std::memcpy(m.trailer.data(), &ts, 8);
  // The MAC must use the same timestamp that was stored in the trailer, or the receiver could not
  // recompute it.
  const Mac mac = key.mac(p, ts);
  std::memcpy(m.trailer.data() + 8, mac.data(), MAC_LEN);
  m.payload = std::move(payload);
  return m;
}

}  // namespace

std::expected<PayloadMessage, ProtoError> encode_message_with_payload(const AuthKey& key, MessageType type,
                                                                      std::uint64_t request_id, ByteView body_prefix,
                                                                      Payload payload) {
  return build_payload_message(
      key, type, request_id, body_prefix.size(),
      [&](std::uint8_t* out) {
        if (!body_prefix.empty()) std::memcpy(out, body_prefix.data(), body_prefix.size());
      },
      std::move(payload));
}

// With a 3-byte key and a 5-byte value, the message part is 14 + 11 + 8 = 33 bytes and the whole
// message 33 + 5 + 40 = 78.
std::expected<PayloadMessage, ProtoError> encode_tcp_put(const AuthKey& key, std::uint64_t request_id, Key k,
                                                         Payload value) {
  // Body before the value: the key as a byte string.
  return build_payload_message(
      key, MessageType::TcpPut, request_id, bytes_size(k.size()), [&](std::uint8_t* out) { BodyWriter(out).bytes(k); },
      std::move(value));
}

std::expected<PayloadMessage, ProtoError> encode_tcp_get_ok(const AuthKey& key, std::uint64_t request_id,
                                                            std::uint64_t block_id, Payload value) {
  // The block id is the whole prefix, so the message part is always 14 + 8 + 8 = 30 bytes.
  return build_payload_message(
      key, MessageType::TcpGetOk, request_id, 8, [&](std::uint8_t* out) { std::memcpy(out, &block_id, 8); },
      std::move(value));
}

std::expected<PayloadMessage, ProtoError> encode_tcp_get_chunk_ok(const AuthKey& key, std::uint64_t request_id,
                                                                  Payload data) {
  // The data is the only field, so the prefix is empty and its length directly follows the header.
  return encode_message_with_payload(key, MessageType::TcpGetChunkOk, request_id, {}, std::move(data));
}

std::size_t wire_size(const WireMessage& m) noexcept {
  if (const auto* plain = std::get_if<Bytes>(&m)) return plain->size();
  return std::get<PayloadMessage>(m).wire_size();
}

std::optional<std::size_t> copy_wire(const WireMessage& m, std::span<std::uint8_t> out) noexcept {
  const std::size_t n = wire_size(m);
  // The whole size is tested before the first copy, so a refusal leaves `out` untouched. An exact
  // fit is accepted.
  if (n > out.size()) return std::nullopt;
  std::uint8_t* p = out.data();
  // Copies one part and moves `p` past it, so the order of the calls is the order on the wire.
  auto put = [&p](ByteView b) {
    if (!b.empty()) std::memcpy(p, b.data(), b.size());
    p += b.size();
  };
  if (const auto* plain = std::get_if<Bytes>(&m)) {
    put(*plain);
  } else {
    const auto& pm = std::get<PayloadMessage>(m);
    put(pm.message);
    put(pm.payload.bytes());
    put(pm.trailer);
  }
  return n;
}

Bytes flatten(WireMessage&& m) {
  // The plain form gives up its buffer and leaves `m` with a moved-from vector. The payload form
  // has to be copied into a new one.
  if (auto* plain = std::get_if<Bytes>(&m)) return std::move(*plain);
  return std::get<PayloadMessage>(m).flatten();
}

}  // namespace vantu_proto
