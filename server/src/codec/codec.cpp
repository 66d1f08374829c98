#include "server/src/codec/codec.hpp"

#include <cstdlib>
#include <cstring>

#include "common/src/log.hpp"

namespace vantu::codec {

Bytes encode_message(const vantu_proto::AuthKey& key, MessageType type, std::uint64_t request_id, ByteView body) {
  Bytes out(vantu_proto::HEADER_LEN + body.size() + vantu_proto::TRAILER_LEN);
  vantu_proto::write_header(out.data(), type, request_id);
  if (!body.empty()) std::memcpy(out.data() + vantu_proto::HEADER_LEN, body.data(), body.size());
  if (auto s = vantu_proto::sign_message(key, out); !s) {
    log::error("vantu::codec", "system clock before unix epoch; cannot sign a reply");
    std::abort();
  }
  return out;
}

std::optional<std::size_t> body_cap(MessageType type) noexcept {
  using T = MessageType;
  switch (type) {
    case T::BatchRead:
    case T::BatchWrite:
      return vantu_proto::BODY_CAP_BATCH;
    case T::Exists:
    case T::TcpPut:
    case T::TcpGet:
    case T::TcpDelete:
    case T::TcpPutChunk:
    case T::TcpBatchRead:
    case T::TcpBatchWrite:
      return vantu_proto::BODY_CAP_TCP;
    case T::NodeInfo:
      return std::nullopt;
    default:
      return vantu_proto::BODY_CAP_CTRL;
  }
}

}  // namespace vantu::codec
