#include "proto/src/messages.hpp"

#include <cstring>

namespace vantu_proto {

std::expected<ByteView, ProtoError> body_of(ByteView message, std::size_t cap) noexcept {
  if (message.size() <= HEADER_LEN) return std::unexpected(ProtoError::message_too_short(message.size()));
  const std::size_t body = message.size() - HEADER_LEN;
  if (body > cap) return std::unexpected(ProtoError::payload_too_large(body));
  return message.subspan(HEADER_LEN);
}

std::expected<Bytes, ProtoError> encode_raw(const AuthKey& key, MessageType type, std::uint64_t request_id,
                                            ByteView body) {
  Bytes out(HEADER_LEN + body.size() + TRAILER_LEN);
  write_header(out.data(), type, request_id);
  if (!body.empty()) std::memcpy(out.data() + HEADER_LEN, body.data(), body.size());
  if (auto s = sign_message(key, out); !s) return std::unexpected(std::move(s.error()));
  return out;
}

std::expected<Bytes, ProtoError> encode_empty(const AuthKey& key, MessageType type, std::uint64_t request_id) {
  return encode_raw(key, type, request_id, {});
}

Bytes PayloadMessage::flatten() const {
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

std::expected<PayloadMessage, ProtoError> encode_message_with_payload(const AuthKey& key, MessageType type,
                                                                      std::uint64_t request_id, ByteView body_prefix,
                                                                      Payload payload) {
  const auto now = now_ns();
  if (!now) return std::unexpected(ProtoError::auth(now.error()));  // `payload` released here
  PayloadMessage m;
  m.message.resize(HEADER_LEN + body_prefix.size() + 8);
  std::uint8_t* p = m.message.data();
  write_header(p, type, request_id);
  if (!body_prefix.empty()) std::memcpy(p + HEADER_LEN, body_prefix.data(), body_prefix.size());
  const std::uint64_t len = payload.size();
  std::memcpy(p + HEADER_LEN + body_prefix.size(), &len, 8);
  const std::uint64_t ts = *now;
  std::memcpy(m.trailer.data(), &ts, 8);
  const Mac mac = key.mac(p, ts);
  std::memcpy(m.trailer.data() + 8, mac.data(), MAC_LEN);
  m.payload = std::move(payload);
  return m;
}

std::expected<PayloadMessage, ProtoError> encode_tcp_put(const AuthKey& key, std::uint64_t request_id, Key k,
                                                         Payload value) {
  // Body prefix: the key as a byte string; the value's length and bytes follow.
  Bytes prefix(bytes_size(k.size()));
  BodyWriter(prefix.data()).bytes(k);
  return encode_message_with_payload(key, MessageType::TcpPut, request_id, prefix, std::move(value));
}

std::expected<PayloadMessage, ProtoError> encode_tcp_get_ok(const AuthKey& key, std::uint64_t request_id,
                                                            std::uint64_t block_id, Payload value) {
  std::uint8_t prefix[8];
  std::memcpy(prefix, &block_id, 8);
  return encode_message_with_payload(key, MessageType::TcpGetOk, request_id, ByteView(prefix, 8), std::move(value));
}

std::expected<PayloadMessage, ProtoError> encode_tcp_get_chunk_ok(const AuthKey& key, std::uint64_t request_id,
                                                                  Payload data) {
  return encode_message_with_payload(key, MessageType::TcpGetChunkOk, request_id, {}, std::move(data));
}

std::size_t wire_size(const WireMessage& m) noexcept {
  if (const auto* plain = std::get_if<Bytes>(&m)) return plain->size();
  return std::get<PayloadMessage>(m).wire_size();
}

Bytes flatten(WireMessage&& m) {
  if (auto* plain = std::get_if<Bytes>(&m)) return std::move(*plain);
  return std::get<PayloadMessage>(m).flatten();
}

}  // namespace vantu_proto
