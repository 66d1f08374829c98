/*
 * Both public checks run one shared routine that verifies the message, parses its header, compares
 * request ids and then judges the type, stopping at the first failure. A failure carries whatever
 * was known by then, and the two text methods word it for one transport each.
 */
#include "proto/src/reply.hpp"

#include <fmt/format.h>

namespace vantu_proto {

std::string ReplyError::tcp_message() const {
  switch (kind) {
    // A default-built error has this kind and no `proto`, so its text is empty.
    case Kind::Proto: return proto ? proto->message() : std::string();
    case Kind::IdMismatch:
      return fmt::format("{}: request id mismatch, sent {} got {}", message_type_name(request), sent_id, got_id);
    case Kind::ErrorReply: return fmt::format("{}: server error {}", message_type_name(request), message_type_name(reply));
    case Kind::UnexpectedType:
      return fmt::format("{}: unexpected response {}", message_type_name(request), message_type_name(reply));
  }
  return {};
}

std::string ReplyError::ctrl_message() const {
  switch (kind) {
    case Kind::Proto: return proto ? proto->message() : std::string();
    case Kind::IdMismatch: return "Request ID mismatch";
    case Kind::ErrorReply:
    case Kind::UnexpectedType: return fmt::format("Server error: {}", message_type_name(reply));
  }
  return {};
}

namespace {

std::expected<CheckedReply, ReplyError> check(const AuthKey& key, ByteView message, MessageType request,
                                              std::uint64_t sent_id, bool exact_type) noexcept {
  // `kind` starts as Proto, so the two early returns below only fill in `proto`.
  ReplyError e;
  e.request = request;
  e.sent_id = sent_id;
  auto v = verify_message(key, message);
  if (!v) {
    e.proto = std::move(v.error());
    return std::unexpected(std::move(e));
  }
  auto h = parse_message_header(*v);
  if (!h) {
    e.proto = std::move(h.error());
    return std::unexpected(std::move(e));
  }
  e.got_id = h->request_id;
  e.reply = h->msg_type;
  // The id is compared before the type: an error reply with id 0 to request 5 is an IdMismatch,
  // not an ErrorReply.
  if (h->request_id != sent_id) {
    e.kind = ReplyError::Kind::IdMismatch;
    return std::unexpected(std::move(e));
  }
  // This must precede the exact-type test, which would otherwise report TCP error replies as
  // UnexpectedType.
  if (is_error_reply(h->msg_type)) {
    e.kind = ReplyError::Kind::ErrorReply;
    return std::unexpected(std::move(e));
  }
  if (exact_type && h->msg_type != reply_type(request)) {
    e.kind = ReplyError::Kind::UnexpectedType;
    return std::unexpected(std::move(e));
  }
  // The result holds a view, so the caller's buffer must outlive it.
  return CheckedReply{*h, *v};
}

}  // namespace

std::expected<CheckedReply, ReplyError> check_tcp_reply(const AuthKey& key, ByteView frame, MessageType request,
                                                        std::uint64_t sent_id) noexcept {
  return check(key, frame, request, sent_id, true);
}

std::expected<CheckedReply, ReplyError> check_ctrl_reply(const AuthKey& key, ByteView message, MessageType request,
                                                         std::uint64_t sent_id) noexcept {
  return check(key, message, request, sent_id, false);
}

}  // namespace vantu_proto
