// Reply encoding and the per-type body caps shared by every handler.
//
// This folder, codec/: the replies' encoding, shared by the handlers and the RDMA rails. It
// includes common/ and proto/ only.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>

#include "proto/src/auth.hpp"
#include "proto/src/messages.hpp"

namespace vantu::codec {

using vantu_proto::ByteView;
using vantu_proto::Bytes;
using vantu_proto::MessageType;

// Header, body, timestamp and MAC in one buffer of exactly 54 + body bytes. A clock before the
// epoch cannot be answered at all and aborts.
Bytes encode_message(const vantu_proto::AuthKey& key, MessageType type, std::uint64_t request_id, ByteView body);

// The largest body a request type accepts; none for NodeInfo, whose body is never read.
std::optional<std::size_t> body_cap(MessageType type) noexcept;

// A record reply signed now; a clock before the epoch becomes ServerError (243).
template <class R>
Bytes encode_reply(const vantu_proto::AuthKey& key, MessageType type, std::uint64_t request_id, const R& rec) {
  auto m = vantu_proto::encode(key, type, request_id, rec);
  if (!m) return encode_message(key, MessageType::ServerError, request_id, {});
  return std::move(*m);
}

}  // namespace vantu::codec
