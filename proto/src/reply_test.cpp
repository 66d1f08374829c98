/*
 * One table of encoded replies goes through both the TCP and the control-channel check, and each
 * row states the expected outcome and error text for either. The last lines test the error
 * predicate and decode the body of an accepted reply.
 */
#include "proto/src/reply.hpp"

#include <gtest/gtest.h>

#include "proto/src/messages.hpp"

namespace vantu_proto {
namespace {

AuthKey key() { return *AuthKey::from_hex(std::string(64, 'e')); }

TEST(ProtoReplyChecks, TcpAndControlChannelRulesAndTexts) {
  const AuthKey k = key();
  const Bytes ok = *encode(k, MessageType::TcpPutOk, 5, BlockLenResponse{1, 2});
  const Bytes other_id = *encode(k, MessageType::TcpPutOk, 6, BlockLenResponse{1, 2});
  const Bytes not_found = *encode_empty(k, MessageType::NotFound, 5);
  const Bytes wrong_type = *encode(k, MessageType::TcpGetBeginOk, 5, BlockLenResponse{1, 2});
  // An error type with a foreign id shows which check wins: both channels report the mismatch.
  const Bytes invalid_id0 = *encode_empty(k, MessageType::InvalidRequest, 0);
  // Flipping one bit of the last byte damages only the trailer. Header and id 5 stay intact, so
  // the failure has to come from verification.
  Bytes forged = ok;
  forged.back() ^= 1;

  // `reply` points at the local buffers above, which outlive the table.
  struct Case {
    const char* name;
    const Bytes* reply;
    std::optional<ReplyError::Kind> tcp;  // nullopt: accepted
    std::string tcp_text;
    std::optional<ReplyError::Kind> ctrl;
    std::string ctrl_text;
  };
  const std::vector<Case> cases = {
      {"ok", &ok, std::nullopt, "", std::nullopt, ""},
      {"other id", &other_id, ReplyError::Kind::IdMismatch, "TcpPut: request id mismatch, sent 5 got 6",
       ReplyError::Kind::IdMismatch, "Request ID mismatch"},
      {"not found", &not_found, ReplyError::Kind::ErrorReply, "TcpPut: server error NotFound",
       ReplyError::Kind::ErrorReply, "Server error: NotFound"},
      // Only TCP compares the success type.
      {"wrong type", &wrong_type, ReplyError::Kind::UnexpectedType, "TcpPut: unexpected response TcpGetBeginOk",
       std::nullopt, ""},
      {"rejected with id 0", &invalid_id0, ReplyError::Kind::IdMismatch, "TcpPut: request id mismatch, sent 5 got 0",
       ReplyError::Kind::IdMismatch, "Request ID mismatch"},
      {"forged", &forged, ReplyError::Kind::Proto, "auth: hmac verification failed", ReplyError::Kind::Proto,
       "auth: hmac verification failed"},
  };
  for (const auto& c : cases) {
    auto t = check_tcp_reply(k, *c.reply, MessageType::TcpPut, 5);
    auto r = check_ctrl_reply(k, *c.reply, MessageType::TcpPut, 5);
    if (!c.tcp) {
      ASSERT_TRUE(t) << c.name;
      // An accepted message is shorter than the encoded one by exactly the trailer.
      EXPECT_EQ(t->message.size(), c.reply->size() - TRAILER_LEN);
    } else {
      ASSERT_FALSE(t) << c.name;
      EXPECT_EQ(t.error().kind, *c.tcp) << c.name;
      EXPECT_EQ(t.error().tcp_message(), c.tcp_text) << c.name;
    }
    if (!c.ctrl) {
      EXPECT_TRUE(r) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().kind, *c.ctrl) << c.name;
      EXPECT_EQ(r.error().ctrl_message(), c.ctrl_text) << c.name;
    }
  }
  // The same bytes checked against TcpGet still count as NotFound, since an error reply is
  // recognised without regard to the request type.
  EXPECT_TRUE(check_tcp_reply(k, not_found, MessageType::TcpGet, 5).error().is(MessageType::NotFound));
  auto ok_body = check_tcp_reply(k, ok, MessageType::TcpPut, 5);
  // `ok_body->message` is a view into `ok`, which must still be alive here. The 2 encoded through
  // BlockLenResponse comes back as `data_len`.
  auto d = decode<TcpPutResponse>(ok_body->message, BODY_CAP_TCP);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->data_len, 2u);
}

}  // namespace
}  // namespace vantu_proto
