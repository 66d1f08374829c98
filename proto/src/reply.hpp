// The checks a client runs on a reply before decoding its body: trailer, header, request id, error
// replies and (in TCP frames only) the exact expected type.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "proto/src/auth.hpp"
#include "proto/src/message.hpp"

namespace vantu_proto {

struct ReplyError {
  enum class Kind : std::uint8_t {
    Proto,           // trailer or header failed: `proto` holds the error
    IdMismatch,      // the reply answers another request
    ErrorReply,      // type 240 and up: `reply` names it (NotFound is a miss where the operation has one)
    UnexpectedType,  // TCP only: a success code other than the expected one
  };
  Kind kind = Kind::Proto;
  std::optional<ProtoError> proto;
  MessageType request = MessageType::InvalidRequest;
  MessageType reply = MessageType::InvalidRequest;
  std::uint64_t sent_id = 0;
  std::uint64_t got_id = 0;

  bool is(MessageType error_reply) const noexcept { return kind == Kind::ErrorReply && reply == error_reply; }
  // Wording of the TCP transports: "{request}: request id mismatch, sent {} got {}",
  // "{request}: server error {reply}", "{request}: unexpected response {reply}".
  std::string tcp_message() const;
  // Wording of the RDMA control channel: "Request ID mismatch", "Server error: {reply}".
  std::string ctrl_message() const;
};

struct CheckedReply {
  MessageHeader header;
  ByteView message;  // without the trailer, ready for decode<>()
};

// A reply that arrived in a TCP frame to `request` sent with `sent_id`: the type must be exactly
// the request's success code.
std::expected<CheckedReply, ReplyError> check_tcp_reply(const AuthKey& key, ByteView frame, MessageType request,
                                                        std::uint64_t sent_id) noexcept;
// A reply on the RDMA control channel: the success type is not compared; any type below 240 is
// decoded as the expected reply.
std::expected<CheckedReply, ReplyError> check_ctrl_reply(const AuthKey& key, ByteView message, MessageType request,
                                                         std::uint64_t sent_id) noexcept;

}  // namespace vantu_proto
