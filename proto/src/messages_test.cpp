/*
 * Pins the byte layout of the protocol messages and the rules for refusing them. Golden tests
 * compare encoded bytes with literal hex, round trips push records through encode, verify_message
 * and decode, and a table feeds hand-built bodies straight to the decoders. The last tests cover
 * payload messages, which keep their bulk bytes apart from the encoded prefix, and check them
 * against the one-buffer form. Two things recur throughout: the trailer carries a timestamp, so it
 * is cut off or rewritten before bytes are compared, and decoded byte strings can point into the
 * message, so its buffer has to outlive the record.
 */
#include "proto/src/messages.hpp"

#include <gtest/gtest.h>

#include <numeric>

namespace vantu_proto {
namespace {

// The 64 hex digits give a 32-byte key with each byte 0x77. It is the same on each call, so a
// message encoded in one helper verifies in another.
AuthKey key() { return *AuthKey::from_hex(std::string(64, '7')); }

// Two lowercase digits per byte, high nibble first, so 0x4b becomes "4b". The expected strings in
// the golden tests have to use lowercase for the same reason.
std::string hex(ByteView b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (auto c : b) s += {d[c >> 4], d[c & 15]};
  return s;
}

// A message without trailer: header + body, as verify_message hands it to a decoder.
Bytes unsigned_message(MessageType t, ByteView body, std::uint64_t id = 1) {
  // The buffer is sized for header and body together, so the copy below stays in bounds. An empty
  // body leaves a bare 14-byte header, which the decode table uses for its "message too short"
  // cases.
  Bytes m(HEADER_LEN + body.size());
  write_header(m.data(), t, id);
  std::copy(body.begin(), body.end(), m.begin() + HEADER_LEN);
  return m;
}

// Drops the last TRAILER_LEN bytes, because the trailer holds a timestamp and cannot be matched
// against fixed hex. The message must be at least that long or the subtraction wraps around. The
// result is a view into the argument, so the message must stay alive while it is used, and R has
// to be named by the caller since it cannot be deduced.
template <class R>
ByteView strip(const Bytes& signed_message) {
  return ByteView(signed_message).first(signed_message.size() - TRAILER_LEN);
}

// Copies the integer as it lies in memory, so the bytes come out in wire order on a little-endian
// host: 5 becomes 05 followed by seven zero bytes.
Bytes u64le(std::uint64_t v) {
  Bytes b(8);
  std::memcpy(b.data(), &v, 8);
  return b;
}

// Joins the parts in order with nothing between them, so a test that needs a length or count
// prefix has to pass it as its own part.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Field values have distinct bytes where possible, so a swapped field or a wrong byte order shows
// up in the hex. For example, server_qp 0x11223344 must appear as 44332211. The sixth header byte
// differs by message type (86, 81 and 30 here), and the eight bytes after it are the request id.
TEST(ProtoGolden, ConnectOkAllocateOkTcpAttach) {
  const AuthKey k = key();
  ConnectResponse c;
  // A value above 32 bits, so a conn_id cut to four bytes would lose the 01 in its sixth byte.
  c.conn_id = (1ULL << 40) + 1;
  c.server_qp = 0x11223344;
  c.server_psn = 0x00ABCDEF;
  for (int i = 0; i < 16; ++i) c.server_gid[i] = static_cast<std::uint8_t>(0xF0 + i);
  c.server_lid = 0x0102;
  c.server_rkey = 0xDEADBEEF;
  c.server_base = 0x00007F0000001000ULL;
  c.mtu = 4096;
  c.is_dc = true;
  c.server_dctn = 0x00654321;
  c.server_dc_key = 0x0123456789ABCDEFULL;
  auto m = encode(k, MessageType::ConnectOk, 9, c);
  ASSERT_TRUE(m);
  // 14 header bytes, 63 body bytes and 40 trailer bytes. The body is 8+4+4+16+2+4+8+4+1+4+8 = 63.
  EXPECT_EQ(m->size(), 14u + 63 + 40);
  EXPECT_EQ(hex(strip<ConnectResponse>(*m)),
            "5453564b0286" "0900000000000000"
            "0100000000010000" "44332211" "efcdab00" "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff" "0201" "efbeadde"
            "00100000007f0000" "00100000" "01" "21436500" "efcdab8967452301");

  AllocateResponse a{0x01020304, 0x1000, 8192, 77};
  auto am = encode(k, MessageType::AllocateOk, 3, a);
  ASSERT_TRUE(am);
  EXPECT_EQ(hex(strip<AllocateResponse>(*am)),
            "5453564b0281" "0300000000000000" "04030201" "0010000000000000" "0020000000000000" "4d00000000000000");

  // The two four-byte fields ahead of the gid are left at their defaults, and the expected hex
  // requires them to be sent as zeros rather than left out.
  TcpAttachRequest t;
  t.gid[15] = 0x01;
  t.lid = 7;
  t.has_dct = true;
  t.dctn = 0x1234;
  t.dc_key = 0xFFFF;
  auto tm = encode(k, MessageType::TcpAttach, 0, t);
  ASSERT_TRUE(tm);
  EXPECT_EQ(hex(strip<TcpAttachRequest>(*tm)),
            "5453564b0230" "0000000000000000" "00000000" "00000000" "00000000000000000000000000000001" "0700" "01"
            "34120000" "ffff000000000000");
  // Takes the whole message, trailer included, unlike the hex comparison above, which works on the
  // stripped view.
  EXPECT_TRUE(verify_message(k, *tm));
}

// Fixes the layout of variable-length parts: keys, lists and texts each begin with an eight-byte
// little-endian length or count. These bodies are written without header or trailer, into buffers
// that body_size must have sized exactly.
TEST(ProtoGolden, KeyedBodiesAndBatch) {
  AllocateRequest a{Key(std::string_view("ab")), 300, 0};
  Bytes body(body_size(a));
  write_body(body.data(), a);
  EXPECT_EQ(hex(body), "0200000000000000" "6162" "2c01000000000000" "00000000");
  // 8 bytes of key length, 2 of key, 8 for the value 300 (0x12c) and 4 for the last field make 22.
  EXPECT_EQ(body.size(), 20u + 2);

  BatchRequest br;
  br.conn_id = 5;
  // The hex below has two consecutive counts of 1 after conn_id: the first is the number of
  // entries, the second is the length of the key "k".
  br.entries.push_back({Key(std::string_view("k")), 0x10, 0x20, 0x30, 0x40});
  Bytes bb(body_size(br));
  write_body(bb.data(), br);
  EXPECT_EQ(hex(bb), "0500000000000000" "0100000000000000" "0100000000000000" "6b" "1000000000000000" "20000000"
                     "3000000000000000" "4000000000000000");

  BatchResponse resp;
  // An absent error costs one tag byte of 00. A present one is tag 01, then an eight-byte length
  // and the text, so the second result takes 1+8+1+8+9 = 27 bytes against 10 for the first.
  resp.results.push_back({true, 16, std::nullopt});
  resp.results.push_back({false, 0, std::string("not found")});
  resp.total_bytes = 16;
  Bytes rb(body_size(resp));
  write_body(rb.data(), resp);
  EXPECT_EQ(hex(rb), "0200000000000000" "01" "1000000000000000" "00" "00" "0000000000000000" "01"
                     "0900000000000000" "6e6f7420666f756e64" "1000000000000000");
}

// Compares re-encoded bodies instead of records, so the record types need no equality operator. A
// mistake made the same way in both writing and reading would pass here; the golden tests are what
// catch that. A failing ASSERT leaves only this helper, so the calling test goes on to its next
// record.
template <class R>
void expect_round_trip(const R& rec, MessageType t, std::size_t cap = BODY_CAP_TCP) {
  const AuthKey k = key();
  auto m = encode(k, t, 1234, rec);
  ASSERT_TRUE(m);
  auto v = verify_message(k, *m);
  ASSERT_TRUE(v);
  auto h = parse_message_header(*v);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->msg_type, t);
  EXPECT_EQ(h->request_id, 1234u);
  auto d = decode<R>(*v, cap);
  // The streamed message is evaluated only when the assertion fails, so error() is not called on a
  // result that holds a value.
  ASSERT_TRUE(d) << message_type_name(t) << ": " << d.error().message();
  // Re-encoding the decoded record gives the same body bytes.
  Bytes a(body_size(rec)), b(body_size(*d));
  write_body(a.data(), rec);
  write_body(b.data(), *d);
  EXPECT_EQ(a, b) << message_type_name(t);
  EXPECT_EQ(m->size(), HEADER_LEN + a.size() + TRAILER_LEN);
}

TEST(ProtoRecords, RoundTripEveryRecord) {
  // 512 bytes is the longest key the decoder accepts, so the records using it also test the upper
  // edge of the key limit.
  const std::string kk(512, 'k');
  const Key big(std::string_view{kk});
  const std::string val = "value bytes";
  expect_round_trip(AllocateRequest{big, 99, 0}, MessageType::Allocate);
  expect_round_trip(KeyRequest{Key(std::string_view(""))}, MessageType::Lookup);
  expect_round_trip(CommitRequest{1, 2}, MessageType::Commit);
  expect_round_trip(ConnectRequest{1, 2, Gid{1, 2, 3}, 4, true, 5, 6}, MessageType::Connect);
  expect_round_trip(TransferRequest{big, 1, 2, 3, 4, 5}, MessageType::Read);
  expect_round_trip(ExistsRequest{{big, Key(std::string_view("x")), Key()}}, MessageType::Exists);
  expect_round_trip(AllocateResponse{1, 2, 3, 4}, MessageType::AllocateOk);
  expect_round_trip(LookupResponse{1, 2, 3, 4}, MessageType::LookupOk);
  expect_round_trip(DeleteResponse{7}, MessageType::DeleteOk);
  expect_round_trip(CommitResponse{true}, MessageType::CommitOk);
  expect_round_trip(ConnectResponse{1, 2, 3, Gid{9}, 4, 5, 6, 1024, true, 7, 8}, MessageType::ConnectOk);
  // The name ends in a valid two-byte UTF-8 character, since the decoder checks text fields and
  // refuses malformed sequences.
  expect_round_trip(NodeInfoResponse{"node-\xc3\xa9", {"10.0.0.1:9900", "[fe80::1]:9900"}}, MessageType::NodeInfoOk);
  expect_round_trip(ReadResponse{5}, MessageType::ReadOk);
  expect_round_trip(WriteResponse{5, 6}, MessageType::WriteOk);
  expect_round_trip(ExistsResponse{{true, false, true}}, MessageType::ExistsOk);
  expect_round_trip(BatchRequest{3, {{big, 1, 2, 3, 4}, {Key(), 5, 6, 7, 8}}}, MessageType::BatchRead);
  // One result without an error text and one with it, so both option tags make the trip.
  expect_round_trip(BatchResponse{{{true, 3, std::nullopt}, {false, 0, "rdma: x"}}, 3}, MessageType::BatchWriteOk);
  expect_round_trip(TcpPutRequest{big, as_bytes(val)}, MessageType::TcpPut);
  expect_round_trip(BlockLenResponse{1, 2}, MessageType::TcpPutOk);
  expect_round_trip(TcpGetResponse{1, as_bytes(val)}, MessageType::TcpGetOk);
  expect_round_trip(TcpPutBeginRequest{big, 1ULL << 40}, MessageType::TcpPutBegin);
  expect_round_trip(TcpPutBeginResponse{3}, MessageType::TcpPutBeginOk);
  expect_round_trip(TcpPutChunkRequest{1, 2, as_bytes(val)}, MessageType::TcpPutChunk);
  expect_round_trip(TcpPutChunkResponse{11}, MessageType::TcpPutChunkOk);
  expect_round_trip(TcpPutCommitRequest{1, 2}, MessageType::TcpPutCommit);
  expect_round_trip(TcpGetChunkRequest{1, 2, 3}, MessageType::TcpGetChunk);
  expect_round_trip(TcpGetChunkResponse{as_bytes(val)}, MessageType::TcpGetChunkOk);
  expect_round_trip(TcpAttachResponse{1, 2, 3, 4096, true, 5, 6}, MessageType::TcpAttachOk);
  expect_round_trip(TcpDetachRequest{9}, MessageType::TcpDetach);
}

// encode_into writes into memory the caller supplies and reports how many bytes it used.
// message_size already counts header and trailer: here 14 + 8 + 2*(8+1) + 40 = 80 bytes.
TEST(ProtoRecords, EncodeIntoAPreparedBuffer) {
  const AuthKey k = key();
  const std::string name = "k";
  const ExistsRequest req{{Key(std::string_view{name}), Key(std::string_view{name})}};
  std::vector<std::uint8_t> area(message_size(req));
  auto n = encode_into(area, k, MessageType::Exists, 4, req);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, area.size());
  auto v = verify_message(k, ByteView(area).first(*n));
  ASSERT_TRUE(v);
  EXPECT_EQ(decode<ExistsRequest>(*v, BODY_CAP_TCP)->keys.size(), 2u);

  // One byte too short. The 0xEE fill shows that a refused encode leaves the buffer untouched
  // instead of writing part of a message.
  std::vector<std::uint8_t> small(area.size() - 1, 0xEE);
  auto refused = encode_into(small, k, MessageType::Exists, 4, req);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ProtoError::Kind::PayloadTooLarge);
  EXPECT_TRUE(std::all_of(small.begin(), small.end(), [](auto b) { return b == 0xEE; }));
}

// Each literal is the sum of the field widths, so adding or resizing a field fails here. For
// records with a key the first number includes its eight-byte length prefix, and the second is the
// key itself.
TEST(ProtoRecords, FixedSizesMatchTheirLayouts) {
  EXPECT_EQ(body_size(ConnectRequest{}), 39u);
  EXPECT_EQ(body_size(ConnectResponse{}), 63u);
  EXPECT_EQ(body_size(TcpAttachResponse{}), 37u);
  EXPECT_EQ(body_size(AllocateResponse{}), 28u);
  EXPECT_EQ(body_size(CommitRequest{}), 16u);
  EXPECT_EQ(body_size(TcpGetChunkRequest{}), 24u);
  EXPECT_EQ(body_size(TransferRequest{Key(std::string_view("abc"))}), 44u + 3);
  EXPECT_EQ(body_size(BatchEntry{Key(std::string_view("abc"))}), 36u + 3);
  EXPECT_EQ(body_size(BatchResult{true, 1, std::nullopt}), 10u);
  EXPECT_EQ(body_size(BatchResult{false, 0, std::string("abcd")}), 18u + 4);
}

// One row of the decode table. The decoder is type-erased so that rows for different record types
// fit in one vector, and error holds the complete expected message text, so rewording an error
// breaks the row.
struct DecodeCase {
  const char* name;
  Bytes message;  // without trailer
  std::function<std::expected<void, ProtoError>(ByteView)> decode;
  std::optional<std::string> error;  // nullopt: decodes
};

// Wraps decode for one record type and keeps only success or the error. The record is dropped
// inside the call, so no view into the message escapes. The cap is captured by value because the
// function runs long after dec returns.
template <class R>
std::function<std::expected<void, ProtoError>(ByteView)> dec(std::size_t cap) {
  return [cap](ByteView m) -> std::expected<void, ProtoError> {
    auto r = decode<R>(m, cap);
    if (!r) return std::unexpected(r.error());
    return {};
  };
}

TEST(ProtoDecode, RulesTable) {
  const std::string k512(512, 'a'), k513(513, 'a');
  // Builds a length-prefixed key followed by whatever fields come after it. The prefix is taken
  // from the real key size, so rows that need a false length build it by hand with u64le.
  auto keyed = [](std::string_view k, Bytes tail = {}) {
    return cat({u64le(k.size()), Bytes(k.begin(), k.end()), tail});
  };
  // The 16 bytes left free hold the two length prefixes, for the empty key and for the value, so
  // big_put lands exactly on the cap.
  const std::string tp_max = std::string(BODY_CAP_TCP - 16, 'v');
  Bytes big_put = cat({u64le(0), u64le(tp_max.size()), Bytes(tp_max.begin(), tp_max.end())});
  Bytes big_put_over = big_put;
  // The added byte would also count as trailing data, but the row expects the size error, so the
  // cap must be tested before the body is parsed.
  big_put_over.push_back(0);
  // Exactly at the cap, so the size check passes and the key length is what fails. The buffer
  // after it is one byte longer and must be refused for its size instead.
  Bytes alloc_64k(BODY_CAP_CTRL, 0);
  alloc_64k[1] = 0xF0;  // a key count (61440) far beyond 512
  Bytes alloc_64k_1(BODY_CAP_CTRL + 1, 0);
  Bytes connect = Bytes(39, 0);
  Bytes connect_bad_bool = connect;
  // Offset 26 is the boolean, after fields of 4, 4, 16 and 2 bytes. The other bytes are zero and
  // valid, so this one alone causes the error.
  connect_bad_bool[26] = 2;

  const std::string trailing = "serialization error: Slice had bytes remaining after deserialization";
  const std::string eof = "serialization error: unexpected end of input";
  // Rows sit in pairs or triples around a limit: commit with 15, 16 and 17 bytes gives end of
  // input, success and trailing bytes. A body with no bytes at all is reported as a too-short
  // message, not as end of input. For text, C3 28 is a lead byte without its continuation, and ED
  // A0 80 encodes a surrogate, which UTF-8 forbids.
  const std::vector<DecodeCase> cases = {
      {"lookup 512-byte key", unsigned_message(MessageType::Lookup, keyed(k512)), dec<LookupRequest>(BODY_CAP_CTRL),
       std::nullopt},
      {"lookup 513-byte key", unsigned_message(MessageType::Lookup, keyed(k513)), dec<LookupRequest>(BODY_CAP_CTRL),
       "serialization error: key too long: 513 bytes (max 512)"},
      {"tcp put 513-byte key", unsigned_message(MessageType::TcpPut, keyed(k513, u64le(0))),
       dec<TcpPutRequest>(BODY_CAP_TCP), "serialization error: key too long: 513 bytes (max 512)"},
      {"batch entry 513-byte key",
       unsigned_message(MessageType::BatchRead, cat({u64le(1), u64le(1), keyed(k513, Bytes(28, 0))})),
       dec<BatchRequest>(BODY_CAP_BATCH), "serialization error: key too long: 513 bytes (max 512)"},
      {"empty key", unsigned_message(MessageType::Lookup, keyed("")), dec<LookupRequest>(BODY_CAP_CTRL), std::nullopt},
      {"lookup one byte after key", unsigned_message(MessageType::Lookup, keyed("k", Bytes{0})),
       dec<LookupRequest>(BODY_CAP_CTRL), trailing},
      {"lookup ends inside count", unsigned_message(MessageType::Lookup, Bytes{5, 0, 0}),
       dec<LookupRequest>(BODY_CAP_CTRL), eof},
      {"lookup ends inside key", unsigned_message(MessageType::Lookup, cat({u64le(9), Bytes{1, 2}})),
       dec<LookupRequest>(BODY_CAP_CTRL), eof},
      {"commit 15", unsigned_message(MessageType::Commit, Bytes(15, 0)), dec<CommitRequest>(BODY_CAP_CTRL), eof},
      {"commit 16", unsigned_message(MessageType::Commit, Bytes(16, 0)), dec<CommitRequest>(BODY_CAP_CTRL),
       std::nullopt},
      {"commit 17", unsigned_message(MessageType::Commit, Bytes(17, 0)), dec<CommitRequest>(BODY_CAP_CTRL), trailing},
      {"empty body", unsigned_message(MessageType::Commit, {}), dec<CommitRequest>(BODY_CAP_CTRL),
       "message too short: 14 bytes"},
      {"connect has_dct 2", unsigned_message(MessageType::Connect, connect_bad_bool),
       dec<ConnectRequest>(BODY_CAP_CTRL), "serialization error: invalid value 2 for a boolean, expected 0 or 1"},
      {"allocate 65537 refused before reading", unsigned_message(MessageType::Allocate, alloc_64k_1),
       dec<AllocateRequest>(BODY_CAP_CTRL), "payload too large: 65537 bytes (max 65536)"},
      {"allocate 65536 fails on its key", unsigned_message(MessageType::Allocate, alloc_64k),
       dec<AllocateRequest>(BODY_CAP_CTRL), "serialization error: key too long: 61440 bytes (max 512)"},
      {"tcp put body at cap", unsigned_message(MessageType::TcpPut, big_put), dec<TcpPutRequest>(BODY_CAP_TCP),
       std::nullopt},
      {"tcp put body over cap", unsigned_message(MessageType::TcpPut, big_put_over), dec<TcpPutRequest>(BODY_CAP_TCP),
       "payload too large: 16781313 bytes (max 65536)"},
      {"tcp put begin 65537", unsigned_message(MessageType::TcpPutBegin, Bytes(65537, 0)),
       dec<TcpPutBeginRequest>(BODY_CAP_CTRL), "payload too large: 65537 bytes (max 65536)"},
      {"get chunk 23", unsigned_message(MessageType::TcpGetChunk, Bytes(23, 0)), dec<TcpGetChunkRequest>(BODY_CAP_CTRL),
       eof},
      {"get chunk 25", unsigned_message(MessageType::TcpGetChunk, Bytes(25, 0)), dec<TcpGetChunkRequest>(BODY_CAP_CTRL),
       trailing},
      {"detach 7", unsigned_message(MessageType::TcpDetach, Bytes(7, 0)), dec<TcpDetachRequest>(BODY_CAP_CTRL), eof},
      {"detach 9", unsigned_message(MessageType::TcpDetach, Bytes(9, 0)), dec<TcpDetachRequest>(BODY_CAP_CTRL),
       trailing},
      {"put commit 17", unsigned_message(MessageType::TcpPutCommit, Bytes(17, 0)),
       dec<TcpPutCommitRequest>(BODY_CAP_CTRL), trailing},
      {"exists no keys", unsigned_message(MessageType::Exists, u64le(0)), dec<ExistsRequest>(BODY_CAP_TCP),
       std::nullopt},
      {"exists count beyond body", unsigned_message(MessageType::Exists, cat({u64le(3), keyed("a")})),
       dec<ExistsRequest>(BODY_CAP_TCP), eof},
      {"commit ok 0", unsigned_message(MessageType::CommitOk, Bytes{0}), dec<CommitResponse>(BODY_CAP_CTRL),
       std::nullopt},
      {"commit ok 2", unsigned_message(MessageType::CommitOk, Bytes{2}), dec<CommitResponse>(BODY_CAP_CTRL),
       "serialization error: invalid value 2 for a boolean, expected 0 or 1"},
      {"commit ok empty", unsigned_message(MessageType::CommitOk, {}), dec<CommitResponse>(BODY_CAP_CTRL),
       "message too short: 14 bytes"},
      {"commit ok two bytes", unsigned_message(MessageType::CommitOk, Bytes{1, 0}), dec<CommitResponse>(BODY_CAP_CTRL),
       trailing},
      {"delete ok 9", unsigned_message(MessageType::DeleteOk, Bytes(9, 0)), dec<DeleteResponse>(BODY_CAP_CTRL),
       trailing},
      {"allocate ok 27", unsigned_message(MessageType::AllocateOk, Bytes(27, 0)), dec<AllocateResponse>(BODY_CAP_CTRL),
       eof},
      {"connect ok 64", unsigned_message(MessageType::ConnectOk, Bytes(64, 0)), dec<ConnectResponse>(BODY_CAP_TCP),
       trailing},
      {"batch result bool 2",
       unsigned_message(MessageType::BatchReadOk, cat({u64le(1), Bytes{2}, u64le(0), Bytes{0}, u64le(0)})),
       dec<BatchResponse>(BODY_CAP_BATCH), "serialization error: invalid value 2 for a boolean, expected 0 or 1"},
      {"batch result tag 2",
       unsigned_message(MessageType::BatchReadOk, cat({u64le(1), Bytes{1}, u64le(0), Bytes{2}, u64le(0)})),
       dec<BatchResponse>(BODY_CAP_BATCH), "serialization error: invalid option tag 2, expected 0 or 1"},
      {"batch request 1048577", unsigned_message(MessageType::BatchRead, Bytes(BODY_CAP_BATCH + 1, 0)),
       dec<BatchRequest>(BODY_CAP_BATCH), "payload too large: 1048577 bytes (max 65536)"},
      {"node info bad utf-8", unsigned_message(MessageType::NodeInfoOk, cat({u64le(2), Bytes{0xC3, 0x28}, u64le(0)})),
       dec<NodeInfoResponse>(BODY_CAP_TCP), "serialization error: invalid utf-8 in a text field"},
      {"node info surrogate", unsigned_message(MessageType::NodeInfoOk, cat({u64le(3), Bytes{0xED, 0xA0, 0x80}, u64le(0)})),
       dec<NodeInfoResponse>(BODY_CAP_TCP), "serialization error: invalid utf-8 in a text field"},
      {"get chunk ok over client cap",
       unsigned_message(MessageType::TcpGetChunkOk, cat({u64le(BODY_CAP_TCP), Bytes(BODY_CAP_TCP, 0)})),
       dec<TcpGetChunkResponse>(BODY_CAP_TCP), "payload too large: 16781320 bytes (max 65536)"},
  };
  for (const auto& c : cases) {
    auto r = c.decode(c.message);
    if (!c.error) {
      EXPECT_TRUE(r) << c.name << ": " << r.error().message();
    } else {
      // Stops the test on an unexpected success, since reading error() from a result that holds a
      // value is undefined. Rows after it are then not run.
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().message(), *c.error) << c.name;
    }
  }
}

// Shows that decoding does not copy byte strings: the key pointer must equal the message start
// plus 14 header bytes and 8 length bytes. A record must therefore not be used after its message
// buffer is freed or reallocated.
TEST(ProtoDecode, ByteStringsViewTheMessage) {
  const std::string k = "the-key", v = "the-value";
  auto m = encode(key(), MessageType::TcpPut, 1, TcpPutRequest{Key(std::string_view{k}), as_bytes(v)});
  ASSERT_TRUE(m);
  // The decoder expects no trailer and would see one as extra body bytes, so it is cut off here by
  // hand, without verify_message.
  auto d = decode<TcpPutRequest>(ByteView(*m).first(m->size() - TRAILER_LEN), BODY_CAP_TCP);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->key.data(), m->data() + 22);
  EXPECT_EQ(std::string(d->value.begin(), d->value.end()), v);
}

// The caps are written as plain numbers so that changing a constant fails the test. 16781312 is 16
// MiB plus 4096 bytes, which leaves room for a key and length prefixes beside a 16 MiB value.
// Types with nullopt have no request cap; AllocateOk, for one, is a reply.
TEST(ProtoCaps, RequestAndReplyCaps) {
  const std::vector<std::pair<MessageType, std::optional<std::size_t>>> requests = {
      {MessageType::Allocate, 65536},       {MessageType::Write, 65536},         {MessageType::Exists, 16781312},
      {MessageType::BatchRead, 1048576},    {MessageType::BatchWrite, 1048576},  {MessageType::TcpPut, 16781312},
      {MessageType::TcpPutChunk, 16781312}, {MessageType::TcpBatchRead, 16781312}, {MessageType::TcpPutBegin, 65536},
      {MessageType::TcpGetChunk, 65536},    {MessageType::TcpDetach, 65536},     {MessageType::NodeInfo, std::nullopt},
      {MessageType::AllocateOk, std::nullopt},
  };
  for (const auto& [t, cap] : requests) EXPECT_EQ(request_body_cap(t), cap) << message_type_name(t);
  // The cap of a reply can depend on the channel it arrives on: ExistsOk is held to 65536 on Ctrl
  // but gets the large cap on Tcp.
  EXPECT_EQ(reply_body_cap(MessageType::ExistsOk, Channel::Ctrl), 65536u);
  EXPECT_EQ(reply_body_cap(MessageType::ExistsOk, Channel::Tcp), 16781312u);
  EXPECT_EQ(reply_body_cap(MessageType::BatchReadOk, Channel::Ctrl), 1048576u);
  EXPECT_EQ(reply_body_cap(MessageType::TcpBatchWriteOk, Channel::Tcp), 16781312u);
}

TEST(ProtoMtu, UnlistedValuesCountAs1024) {
  for (std::uint32_t m : {256u, 512u, 1024u, 2048u, 4096u}) EXPECT_EQ(effective_path_mtu(m), m);
  // Other values are neither rounded nor clamped to a neighbour: 8192 gives 1024, not 4096.
  for (std::uint32_t m : {0u, 1500u, 8192u, 9000u}) EXPECT_EQ(effective_path_mtu(m), 1024u);
}

// ---- Payload messages --------------------------------------------------------------------------

std::uint64_t trailer_ts(const PayloadMessage& pm) {
  std::uint64_t ts;
  std::memcpy(&ts, pm.trailer.data(), 8);
  return ts;
}

TEST(ProtoPayloadMessage, ByteIdenticalToTheOneBufferForm) {
  const AuthKey k = key();
  Bytes value(16 * 1024 * 1024);
  std::iota(value.begin(), value.end(), 0);
  // Taken before the move, because moving a vector hands over its buffer. Finding the same address
  // in the payload later proves that the 16 MiB were not copied.
  const std::uint8_t* value_data = value.data();
  const std::string kk = "key-1";

  auto pm = encode_tcp_put(k, 77, Key(std::string_view{kk}), Payload(std::move(value)));
  ASSERT_TRUE(pm);
  EXPECT_EQ(pm->payload.bytes().data(), value_data);  // moved in, not copied
  // The message part stops after the value's length prefix, 14+8+5+8 = 35 bytes; the value itself
  // stays in payload.
  EXPECT_EQ(pm->message.size(), 14u + 8 + kk.size() + 8);

  // Uses the payload's bytes because value was moved from above and no longer holds them.
  auto plain = encode(k, MessageType::TcpPut, 77, TcpPutRequest{Key(std::string_view{kk}), pm->payload.bytes()});
  ASSERT_TRUE(plain);
  // encode stamped its own time, so the trailer is rewritten with the payload message's timestamp.
  // Without this the comparison below would depend on the clock.
  write_trailer(k, *plain, trailer_ts(*pm));
  EXPECT_TRUE(pm->flatten() == *plain);
  EXPECT_EQ(pm->wire_size(), plain->size());

  // Receivers decode it with the ordinary decoder.
  const Bytes flat = pm->flatten();
  auto v = verify_message(k, flat);
  ASSERT_TRUE(v);
  auto d = decode<TcpPutRequest>(*v, BODY_CAP_TCP);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->value.size(), 16u * 1024 * 1024);
}

TEST(ProtoPayloadMessage, GetOkAndChunkOkShapes) {
  const AuthKey k = key();
  const std::string v = "0123456789";
  auto get_ok = encode_tcp_get_ok(k, 5, 42, Payload(Bytes(v.begin(), v.end())));
  ASSERT_TRUE(get_ok);
  // 14 header bytes, 8 for the value 42 and 8 for the payload length.
  EXPECT_EQ(get_ok->message.size(), 30u);
  EXPECT_EQ(get_ok->wire_size(), 14u + 16 + v.size() + 40);
  auto plain = encode(k, MessageType::TcpGetOk, 5, TcpGetResponse{42, as_bytes(v)});
  write_trailer(k, *plain, trailer_ts(*get_ok));
  EXPECT_TRUE(get_ok->flatten() == *plain);

  auto chunk_ok = encode_tcp_get_chunk_ok(k, 6, Payload());
  ASSERT_TRUE(chunk_ok);
  EXPECT_EQ(chunk_ok->message.size(), 22u);
  // An empty payload still sends its length prefix, as eight zero bytes, so the decoder reads an
  // empty string and not a missing field.
  EXPECT_EQ(hex(ByteView(chunk_ok->message).subspan(14)), "0000000000000000");
  EXPECT_EQ(chunk_ok->wire_size(), 22u + 40);
  auto flat = chunk_ok->flatten();
  auto d = decode<TcpGetChunkResponse>(*verify_message(k, flat), BODY_CAP_TCP);
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->data.empty());

  // A payload borrowed from a buffer kept alive elsewhere, and one kept alive by an owner.
  auto owner = std::make_shared<Bytes>(Bytes{9, 8, 7});
  Payload shared(owner, ByteView(*owner));
  // Drops the test's own reference, leaving the payload's share as the one that keeps the three
  // bytes alive for the checks below.
  owner.reset();
  EXPECT_EQ(shared.bytes()[0], 9);
  auto pm = encode_tcp_get_chunk_ok(k, 7, std::move(shared));
  ASSERT_TRUE(pm);
  EXPECT_EQ(pm->payload.size(), 3u);
  const WireMessage wm(std::move(*pm));
  EXPECT_EQ(wire_size(wm), 22u + 3 + 40);
  const Bytes flat_wm = std::get<PayloadMessage>(wm).flatten();
  // Exactly 22+3+40 = 65 bytes, the smallest slot that fits. copy_wire returns the number of bytes
  // written, and with 64 bytes it returns an empty optional.
  std::vector<std::uint8_t> slot(65, 0);
  ASSERT_EQ(copy_wire(wm, slot), std::optional<std::size_t>(65));
  EXPECT_EQ(slot, flat_wm);
  std::vector<std::uint8_t> small(64, 0);
  EXPECT_FALSE(copy_wire(wm, small));
}

}  // namespace
}  // namespace vantu_proto
