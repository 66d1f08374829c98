/*
 * Pins the message header, the type codes and the error texts to literal bytes, numbers and
 * strings, so that a change to the magic, the version, the order of the checks or a listed text
 * fails a comparison. The header tests feed bytes from write_header, whole or damaged, to
 * parse_message_header. The type tests walk the whole code space against hand-written sets rather
 * than the enum. The error test builds errors through their factories and compares the texts they
 * give. The tests share no state, so they can run in any order.
 */
#include "proto/src/message.hpp"

#include <gtest/gtest.h>

#include <set>

namespace vantu_proto {
namespace {

// Returns a header that parses as it stands, with Allocate as the default type. The cast also
// accepts codes outside the enum, because its underlying type is fixed.
Bytes good_header(std::uint8_t type = 0x01, std::uint64_t id = 0x1122334455667788ULL) {
  // The buffer has its full size before the call, since write_header stores 14 bytes through a raw
  // pointer and cannot check the room.
  Bytes b(HEADER_LEN);
  write_header(b.data(), static_cast<MessageType>(type), id);
  return b;
}

TEST(ProtoMessageHeader, WritesMagicVersionTypeAndIdLittleEndian) {
  const Bytes b = good_header(0x20, 0x0102030405060708ULL);
  // MAGIC 0x4B565354 goes out low byte first as 54 53 56 4B. Then come version 02, type 20 and the
  // id, whose last byte 08 leads. Literal bytes catch an error that the writer and the parser
  // would share, which a round trip alone would miss.
  const Bytes want = {0x54, 0x53, 0x56, 0x4B, 0x02, 0x20, 0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01};
  EXPECT_EQ(b, want);
  auto h = parse_message_header(b);
  ASSERT_TRUE(h) << h.error().message();
  EXPECT_EQ(h->magic, MAGIC);
  EXPECT_EQ(h->version, 2);
  EXPECT_EQ(h->msg_type, MessageType::TcpPut);
  EXPECT_EQ(h->request_id, 0x0102030405060708ULL);
}

TEST(ProtoMessageHeader, RejectionsInOrderWithExactTexts) {
  struct Case {
    const char* name;
    Bytes bytes;
    ProtoError::Kind kind;
    std::uint64_t value;
    std::string text;
  };
  // Each call starts from a fresh valid header and overwrites one byte, so the rejection can come
  // from that field alone.
  auto with = [](std::size_t at, std::uint8_t v) {
    Bytes b = good_header();
    b[at] = v;
    return b;
  };
  Bytes swapped = good_header();
  // Reversing the four magic bytes to 4B 56 53 54 makes a little-endian load yield 0x5453564B, the
  // value the error must report.
  swapped[0] = 0x4B, swapped[1] = 0x56, swapped[2] = 0x53, swapped[3] = 0x54;
  Bytes magic_and_version = swapped;
  Bytes short13 = good_header();
  // One byte short of HEADER_LEN, with the fields before the cut still valid, so length is the
  // sole reason to refuse it.
  short13.resize(13);
  // Magic and version are now both wrong. The case expects InvalidMagic, which shows that the
  // magic is checked first.
  magic_and_version[4] = 9;
  // The type cases sit in gaps of the enum: 4 lies between Delete and Commit, 0x84 would be its
  // reply, and 0xF5 is one past PayloadTooLarge. The hexadecimal texts keep leading zeros, as in
  // 0x00565354.
  const std::vector<Case> cases = {
      {"13 bytes", short13, ProtoError::Kind::MessageTooShort, 13,
       "message too short: 13 bytes"},
      {"10 bytes of garbage", Bytes(10, 0xFF), ProtoError::Kind::MessageTooShort, 10, "message too short: 10 bytes"},
      {"empty", Bytes{}, ProtoError::Kind::MessageTooShort, 0, "message too short: 0 bytes"},
      {"magic big-endian", swapped, ProtoError::Kind::InvalidMagic, 0x5453564B, "invalid magic: 0x5453564B"},
      {"magic zero", with(3, 0) /* 0x00565354 */, ProtoError::Kind::InvalidMagic, 0x00565354,
       "invalid magic: 0x00565354"},
      {"magic before version", magic_and_version, ProtoError::Kind::InvalidMagic, 0x5453564B,
       "invalid magic: 0x5453564B"},
      {"version 1", with(4, 1), ProtoError::Kind::UnsupportedVersion, 1, "unsupported version: 1"},
      {"version 3", with(4, 3), ProtoError::Kind::UnsupportedVersion, 3, "unsupported version: 3"},
      {"type 0", with(5, 0x00), ProtoError::Kind::InvalidMessageType, 0, "invalid message type: 0x00"},
      {"type 4", with(5, 0x04), ProtoError::Kind::InvalidMessageType, 4, "invalid message type: 0x04"},
      {"type 0x84", with(5, 0x84), ProtoError::Kind::InvalidMessageType, 0x84, "invalid message type: 0x84"},
      {"type 0xF5", with(5, 0xF5), ProtoError::Kind::InvalidMessageType, 0xF5, "invalid message type: 0xF5"},
  };
  for (const auto& c : cases) {
    auto h = parse_message_header(c.bytes);
    // An assertion, not an expectation: error() may not be read when parsing succeeded, so the
    // test has to stop here.
    ASSERT_FALSE(h) << c.name;
    EXPECT_EQ(h.error().kind(), c.kind) << c.name;
    EXPECT_EQ(h.error().value(), c.value) << c.name;
    EXPECT_EQ(h.error().message(), c.text) << c.name;
  }
}

TEST(ProtoMessageHeader, ReadsOnlyTheFirst14Bytes) {
  Bytes b = good_header(0x81, 7);
  // Adds 86 filler bytes after the header. Parsing must neither refuse the longer message nor let
  // the filler reach the fields.
  b.resize(100, 0xEE);
  auto h = parse_message_header(b);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->msg_type, MessageType::AllocateOk);  // a reply code passes header parsing
  EXPECT_EQ(h->request_id, 7u);
}

TEST(ProtoMessageType, ExactlyTheListedCodesConvertAndRepliesAreRequestPlus128) {
  const std::set<int> requests = {1, 2, 3, 5, 6, 7, 8, 9, 10, 11, 18, 32, 33, 34, 35, 36, 37, 38, 39, 48, 49, 50, 51};
  const std::set<int> errors = {240, 241, 242, 243, 244};
  int valid = 0;
  for (int code = 0; code < 256; ++code) {
    // A reply counts as listed when clearing its high bit gives a request: 0x92 - 0x80 = 18,
    // Exists. The error codes need their own set, since 240 - 128 = 112 is no request.
    const bool listed = requests.count(code) || errors.count(code) || (code >= 0x80 && requests.count(code - 0x80));
    const auto t = message_type_from_u8(static_cast<std::uint8_t>(code));
    EXPECT_EQ(t.has_value(), listed) << code;
    if (t) {
      ++valid;
      EXPECT_EQ(to_u8(*t), code);
    }
  }
  // There are 23 requests, their 23 replies and 5 errors, 51 codes in total. A new message type
  // has to be added to the sets and to this count.
  EXPECT_EQ(valid, 23 * 2 + 5);
  for (int r : requests) {
    const auto req = *message_type_from_u8(static_cast<std::uint8_t>(r));
    const auto rep = reply_type(req);
    EXPECT_EQ(to_u8(rep), r + 128);
    // Ties the two names together without fixing either one. The literal spellings are sampled in
    // the DebugNames test.
    EXPECT_EQ(std::string(message_type_name(rep)), std::string(message_type_name(req)) + "Ok");
  }
}

TEST(ProtoMessageType, DebugNames) {
  // The five error replies are listed in full because they have no request partner, so the pairing
  // test above never looks at their names.
  const std::vector<std::pair<MessageType, std::string_view>> names = {
      {MessageType::Allocate, "Allocate"},         {MessageType::Exists, "Exists"},
      {MessageType::ExistsOk, "ExistsOk"},         {MessageType::TcpBatchWriteOk, "TcpBatchWriteOk"},
      {MessageType::NotFound, "NotFound"},         {MessageType::NoSpace, "NoSpace"},
      {MessageType::InvalidRequest, "InvalidRequest"}, {MessageType::ServerError, "ServerError"},
      {MessageType::PayloadTooLarge, "PayloadTooLarge"},
  };
  for (const auto& [t, n] : names) EXPECT_EQ(message_type_name(t), n);
}

TEST(ProtoErrors, TextsDebugFormsAndSources) {
  struct Case {
    ProtoError e;
    std::string text, debug;
    std::optional<std::string> source;
  };
  // Several values sit one step past a limit: 513 against MAX_KEY_LEN, 53 against MIN_MESSAGE_LEN,
  // 16781313 against BODY_CAP_TCP, and a drift 1 ns over its window. A source is expected just for
  // the kinds that wrap another error, and it is the inner text without the outer prefix.
  const std::vector<Case> cases = {
      {ProtoError::key_too_long(513), "key too long: 513 bytes (max 512)", "KeyTooLong(513)", std::nullopt},
      {ProtoError::message_too_short(53), "message too short: 53 bytes", "MessageTooShort(53)", std::nullopt},
      // The maximum shown is 65536 whatever limit was applied.
      {ProtoError::payload_too_large(16781313), "payload too large: 16781313 bytes (max 65536)",
       "PayloadTooLarge(16781313)", std::nullopt},
      {ProtoError::unsupported_version(3), "unsupported version: 3", "UnsupportedVersion(3)", std::nullopt},
      {ProtoError::auth(AuthError::bad_mac()), "auth: hmac verification failed", "Auth(BadMac)",
       "hmac verification failed"},
      {ProtoError::auth(AuthError::clock_drift(5, 60000000001ULL, 60000000000ULL)),
       "auth: clock drift 60000000001ns exceeds window 60000000000ns (ts_ns=5)",
       "Auth(ClockDrift { ts_ns: 5, drift_ns: 60000000001, window_ns: 60000000000 })",
       "clock drift 60000000001ns exceeds window 60000000000ns (ts_ns=5)"},
      {ProtoError::auth(AuthError::bad_clock()), "auth: system clock before unix epoch", "Auth(BadClock)",
       "system clock before unix epoch"},
      {ProtoError::serialization("unexpected end of input"), "serialization error: unexpected end of input",
       "Serialization(\"unexpected end of input\")", "unexpected end of input"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.e.message(), c.text);
    EXPECT_EQ(c.e.debug(), c.debug);
    EXPECT_EQ(c.e.source(), c.source);
  }
}

}  // namespace
}  // namespace vantu_proto
