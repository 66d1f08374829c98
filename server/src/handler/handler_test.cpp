// Dispatcher rules, control handlers and the connection handlers without rails.
#include <gtest/gtest.h>

#include <chrono>

#include "server/src/handler/handler.hpp"
#include "server/src/handler/handler_test_util.hpp"

namespace vantu::handler {
namespace {

using namespace testing;

// One request through the dispatcher as a TCP session would send it.
ParsedReply call(const HandlerContext& ctx, const Bytes& msg, SessionContext* session = nullptr) {
  return parse(flat(dispatch_request(ctx, msg, session, RequestOrigin::tcp("127.0.0.1"))));
}

Bytes key_body(std::size_t key_len) {
  Bytes body(8 + key_len, 'k');
  const std::uint64_t n = key_len;
  std::memcpy(body.data(), &n, 8);
  return body;
}

TEST(Dispatcher, MalformedMessagesGetTheirRepliesAndCounters) {
  auto ctx = make_context();
  const auto key = test_key();
  Bytes good = request(MessageType::TcpGet, 7, proto::TcpGetRequest{proto::Key("a")});

  Bytes flipped = good;
  flipped[flipped.size() - 1] ^= 0x01;
  Bytes stale = good;
  const std::uint64_t now = *proto::now_ns();
  proto::write_trailer(*key, stale, now - 61'000'000'000ull);
  Bytes unknown_type = raw_request(MessageType::Allocate, 9, Bytes{1});
  unknown_type[5] = 4;
  proto::write_trailer(*key, unknown_type, now);
  Bytes connect_body(39, 0);
  connect_body[26] = 2;  // the dc boolean

  struct Case {
    const char* name;
    Bytes msg;
    std::uint64_t want_id;
    double invalid_counted;
    const char* warning;
  };
  const std::vector<Case> cases = {
      {"53 bytes", Bytes(good.begin(), good.begin() + 53), 0, 1, "failed to decode request: message too short: 53 bytes"},
      {"flipped MAC bit", flipped, 0, 1, "failed to decode request: auth:"},
      {"timestamp 61 s old", stale, 0, 1, "failed to decode request: auth:"},
      {"unknown type 4", unknown_type, 0, 1, "failed to decode request: invalid message type: 0x04"},
      {"reply code as request", raw_request(MessageType::AllocateOk, 11, {}), 11, 0, "unexpected message type"},
      {"error code as request", raw_request(MessageType::NotFound, 12, {}), 12, 0, "unexpected message type"},
      {"513-byte key", raw_request(MessageType::TcpGet, 13, key_body(513)), 13, 0,
       "failed to decode TcpGet request: serialization error: key too long: 513 bytes (max 512)"},
      {"control cap + 1", raw_request(MessageType::Allocate, 14, Bytes(65537, 0)), 14, 0,
       "failed to decode allocate request: payload too large: 65537 bytes (max 65536)"},
      {"TCP cap + 1", raw_request(MessageType::TcpPut, 15, Bytes(16781313, 0)), 15, 0,
       "failed to decode TcpPut request: payload too large: 16781313 bytes (max 65536)"},
      {"trailing bytes", raw_request(MessageType::Commit, 16, Bytes(17, 0)), 16, 0,
       "failed to decode commit request: serialization error: Slice had bytes remaining after deserialization"},
      {"boolean 2", raw_request(MessageType::Connect, 17, connect_body), 17, 0, "failed to decode connect request:"},
      {"no body", raw_request(MessageType::TcpPut, 18, {}), 18, 0,
       "failed to decode TcpPut request: message too short: 14 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    const double before = ctx->metrics->invalid_requests_total->get();
    auto r = call(*ctx, c.msg);
    EXPECT_EQ(r.type, MessageType::InvalidRequest);
    EXPECT_EQ(r.id, c.want_id);
    EXPECT_EQ(r.message.size(), proto::HEADER_LEN);
    EXPECT_EQ(ctx->metrics->invalid_requests_total->get() - before, c.invalid_counted);
    EXPECT_EQ(logs.count(c.warning), 1u) << c.warning;
  }
}

TEST(Dispatcher, BodyCapsAcceptExactlyTheCap) {
  auto ctx = make_context();
  // A 512-byte key decodes; a 65,536-byte Allocate body is read (and then fails on its content).
  auto r = call(*ctx, raw_request(MessageType::TcpGet, 1, key_body(512)));
  EXPECT_EQ(r.type, MessageType::NotFound);
  LogCapture logs;
  r = call(*ctx, raw_request(MessageType::Allocate, 2, Bytes(65536, 0)));
  EXPECT_EQ(r.type, MessageType::InvalidRequest);
  EXPECT_EQ(logs.count("payload too large"), 0u);
}

TEST(ControlHandlers, AllocateCommitLookupDeleteInMemory) {
  auto ctx = make_context();
  auto r = call(*ctx, request(MessageType::Allocate, 1, proto::AllocateRequest{proto::Key("k"), 1, 0}));
  ASSERT_EQ(r.type, MessageType::AllocateOk);
  auto alloc = decode_reply<proto::AllocateResponse>(r);
  EXPECT_EQ(alloc.rkey, 0u);
  EXPECT_EQ(alloc.run_len, kMiB);  // a whole slab for one byte
  const auto base = reinterpret_cast<std::uint64_t>(ctx->block_manager->pool()->base());
  EXPECT_GE(alloc.remote_addr, base);
  EXPECT_LT(alloc.remote_addr, base + 16 * kMiB);
  EXPECT_EQ((alloc.remote_addr - base) % kMiB, 0u);

  // Allocated but not committed: not visible.
  EXPECT_EQ(call(*ctx, request(MessageType::Lookup, 2, proto::LookupRequest{proto::Key("k")})).type,
            MessageType::NotFound);
  auto ex = call(*ctx, request(MessageType::Exists, 3, proto::ExistsRequest{{proto::Key("k"), proto::Key("zz")}}));
  EXPECT_EQ(decode_reply<proto::ExistsResponse>(ex).present, (std::vector<bool>{false, false}));

  r = call(*ctx, request(MessageType::Commit, 4, proto::CommitRequest{alloc.block_id, 1}));
  ASSERT_EQ(r.type, MessageType::CommitOk);
  EXPECT_FALSE(decode_reply<proto::CommitResponse>(r).persisted);
  EXPECT_EQ(call(*ctx, request(MessageType::Commit, 5, proto::CommitRequest{alloc.block_id, 1})).type,
            MessageType::ServerError);
  EXPECT_EQ(call(*ctx, request(MessageType::Commit, 6, proto::CommitRequest{9999, 1})).type, MessageType::NotFound);

  r = call(*ctx, request(MessageType::Lookup, 7, proto::LookupRequest{proto::Key("k")}));
  ASSERT_EQ(r.type, MessageType::LookupOk);
  EXPECT_EQ(decode_reply<proto::LookupResponse>(r).data_len, 1u);
  ex = call(*ctx, request(MessageType::Exists, 8, proto::ExistsRequest{{proto::Key("k"), proto::Key("zz")}}));
  EXPECT_EQ(decode_reply<proto::ExistsResponse>(ex).present, (std::vector<bool>{true, false}));
  ex = call(*ctx, request(MessageType::Exists, 9, proto::ExistsRequest{}));
  EXPECT_TRUE(decode_reply<proto::ExistsResponse>(ex).present.empty());

  r = call(*ctx, request(MessageType::Delete, 10, proto::DeleteRequest{proto::Key("k")}));
  ASSERT_EQ(r.type, MessageType::DeleteOk);
  EXPECT_EQ(decode_reply<proto::DeleteResponse>(r).freed_bytes, kMiB);
  EXPECT_EQ(call(*ctx, request(MessageType::Delete, 11, proto::DeleteRequest{proto::Key("k")})).type,
            MessageType::NotFound);

  const auto& m = *ctx->metrics;
  EXPECT_EQ(m.allocate_total->get(), 1);
  EXPECT_EQ(m.commit_total->get(), 3);
  EXPECT_EQ(m.lookup_total->get(), 2);
  EXPECT_EQ(m.exists_total->get(), 3);
  EXPECT_EQ(m.delete_total->get(), 2);
  EXPECT_EQ(m.not_found_total->get(), 3);  // lookup, commit of 9999, second delete
}

TEST(ControlHandlers, CommitReportsDurabilityWithStorage) {
  auto ctx = make_context({.storage = true});
  auto alloc = decode_reply<proto::AllocateResponse>(
      call(*ctx, request(MessageType::Allocate, 1, proto::AllocateRequest{proto::Key("k"), 10, 0})));
  auto r = call(*ctx, request(MessageType::Commit, 2, proto::CommitRequest{alloc.block_id, 10}));
  ASSERT_EQ(r.type, MessageType::CommitOk);
  EXPECT_TRUE(decode_reply<proto::CommitResponse>(r).persisted);
}

TEST(ControlHandlers, AllocateWithoutRoomAnswersNoSpace) {
  auto ctx = make_context({.pool_bytes = 4 * kMiB});
  auto r = call(*ctx, request(MessageType::Allocate, 1, proto::AllocateRequest{proto::Key("big"), 64 * kMiB, 0}));
  EXPECT_EQ(r.type, MessageType::NoSpace);
  EXPECT_EQ(ctx->metrics->no_space_total->get(), 1);
}

TEST(ControlHandlers, NodeInfoWithAndWithoutIdentity) {
  auto ctx = make_context();
  EXPECT_EQ(call(*ctx, raw_request(MessageType::NodeInfo, 1, {})).type, MessageType::InvalidRequest);
  ctx->node_identity = NodeIdentityView{"node-a", {"10.0.0.1:9900", "[::1]:9900"}};
  auto r = call(*ctx, raw_request(MessageType::NodeInfo, 2, Bytes(100000, 9)));  // body never read
  ASSERT_EQ(r.type, MessageType::NodeInfoOk);
  EXPECT_EQ(r.id, 2u);
  auto info = decode_reply<proto::NodeInfoResponse>(r);
  EXPECT_EQ(info.node_id, "node-a");
  EXPECT_EQ(info.endpoints, (std::vector<std::string>{"10.0.0.1:9900", "[::1]:9900"}));
}

TEST(ConnectionHandlers, WithoutRailsAnswerAsNotAvailable) {
  auto ctx = make_context();
  proto::ConnectRequest conn{};
  conn.has_dct = true;
  proto::TransferRequest xfer{proto::Key("k"), 5, 0, 0, 10, 0};
  proto::BatchRequest batch{5, {}};
  struct Case {
    Bytes msg;
    MessageType want;
    const char* warning;
  };
  const std::vector<Case> cases = {
      {request(MessageType::Connect, 1, conn), MessageType::ServerError, "RDMA not available"},
      {request(MessageType::TcpAttach, 2, conn), MessageType::ServerError, "RDMA not available for TcpAttach"},
      {request(MessageType::Read, 3, xfer), MessageType::ServerError, "Direct IO not available for Read"},
      {request(MessageType::Write, 4, xfer), MessageType::ServerError, "Direct IO not available for Write"},
      {request(MessageType::BatchRead, 5, batch), MessageType::ServerError, "Direct IO not available for BatchRead"},
      {request(MessageType::BatchWrite, 6, batch), MessageType::ServerError, "Direct IO not available for BatchWrite"},
      {request(MessageType::TcpBatchRead, 7, batch), MessageType::ServerError, "Direct IO not available for BatchRead"},
      {request(MessageType::TcpBatchWrite, 8, batch), MessageType::ServerError,
       "Direct IO not available for BatchWrite"},
      {request(MessageType::TcpDetach, 9, proto::TcpDetachRequest{77}), MessageType::TcpDetachOk, nullptr},
  };
  for (const auto& c : cases) {
    LogCapture logs;
    SessionContext session;
    auto r = call(*ctx, c.msg, &session);
    EXPECT_EQ(r.type, c.want);
    if (c.warning) {
      EXPECT_EQ(logs.count(c.warning), 1u) << c.warning;
    }
  }
  EXPECT_EQ(ctx->metrics->connect_total->get(), 2);
  EXPECT_EQ(ctx->metrics->read_total->get(), 1);
  EXPECT_EQ(ctx->metrics->write_bytes_total->get(), 10);
  // TcpDetach bodies are exactly 8 bytes.
  EXPECT_EQ(call(*ctx, raw_request(MessageType::TcpDetach, 10, Bytes(7, 0))).type, MessageType::InvalidRequest);
  EXPECT_EQ(call(*ctx, raw_request(MessageType::TcpDetach, 11, Bytes(9, 0))).type, MessageType::InvalidRequest);
}

// Rails that remember which connections they were asked to remove, and grant write keys that
// count their revocations (or refuse them, as an adapter out of registrations would).
class RecordingRails final : public RailFabric {
 public:
  class CountedKey final : public index::entry::RunRegistration {
   public:
    explicit CountedKey(std::shared_ptr<int> revoked) : revoked_(std::move(revoked)) {}
    ~CountedKey() override { ++*revoked_; }
    std::uint32_t rkey() const override { return 0x4321; }

   private:
    std::shared_ptr<int> revoked_;
  };
  std::size_t rail_count() const override { return 1; }
  std::uint32_t region_rkey(const RequestOrigin&) const override { return 0x1234; }
  ReadKey read_rkey(const RequestOrigin&, index::entry::BlockEntry&) override { return {ReadKey::Kind::Key, 0x77, {}}; }
  ReadKey write_rkey(const RequestOrigin&, index::entry::BlockEntry& e) override {
    if (refuse_write_keys) return {ReadKey::Kind::Failed, 0, "out of registrations"};
    std::unique_ptr<index::entry::RunRegistration> key = std::make_unique<CountedKey>(revoked);
    if (!e.attach_write_key(key)) return {ReadKey::Kind::NotResident, 0, {}};
    return {ReadKey::Kind::Key, 0x4321, {}};
  }
  void remove_connection(std::uint64_t id, bool) override { removed.push_back(id); }
  Reply rdma_request(MessageType, ByteView, std::uint64_t, const RequestOrigin&, SessionContext*) override {
    return Bytes{};
  }
  std::vector<std::uint64_t> removed;
  std::shared_ptr<int> revoked = std::make_shared<int>(0);
  bool refuse_write_keys = false;
};

TEST(ConnectionHandlers, DetachActsOnlyOnTheSessionsOwnIds) {
  auto ctx = make_context();
  auto rails = std::make_shared<RecordingRails>();
  ctx->rails = rails;
  SessionContext owner, other;
  owner.connections.insert(5);
  EXPECT_EQ(call(*ctx, request(MessageType::TcpDetach, 1, proto::TcpDetachRequest{5}), &other).type,
            MessageType::TcpDetachOk);
  EXPECT_EQ(call(*ctx, request(MessageType::TcpDetach, 2, proto::TcpDetachRequest{5})).type,
            MessageType::TcpDetachOk);  // RDMA origin, no session
  EXPECT_TRUE(rails->removed.empty());
  EXPECT_TRUE(owner.connections.contains(5));
  EXPECT_EQ(call(*ctx, request(MessageType::TcpDetach, 3, proto::TcpDetachRequest{5}), &owner).type,
            MessageType::TcpDetachOk);
  EXPECT_EQ(rails->removed, (std::vector<std::uint64_t>{5}));
  EXPECT_FALSE(owner.connections.contains(5));
}

// An Allocate answers the upload's own write key, never the region's; its Commit revokes it. A
// write key that cannot be made is a NoSpace that holds nothing back.
TEST(ControlHandlers, RailKeysComeFromTheFabric) {
  auto ctx = make_context();
  auto rails = std::make_shared<RecordingRails>();
  ctx->rails = rails;
  auto alloc = decode_reply<proto::AllocateResponse>(
      call(*ctx, request(MessageType::Allocate, 1, proto::AllocateRequest{proto::Key("k"), 3, 0})));
  EXPECT_EQ(alloc.rkey, 0x4321u);
  EXPECT_EQ(*rails->revoked, 0);
  ASSERT_EQ(call(*ctx, request(MessageType::Commit, 2, proto::CommitRequest{alloc.block_id, 3})).type,
            MessageType::CommitOk);
  EXPECT_EQ(*rails->revoked, 1) << "the write key outlived the commit";
  auto look = call(*ctx, request(MessageType::Lookup, 3, proto::LookupRequest{proto::Key("k")}));
  ASSERT_EQ(look.type, MessageType::LookupOk);
  EXPECT_EQ(decode_reply<proto::LookupResponse>(look).rkey, 0x77u);

  rails->refuse_write_keys = true;
  const auto slabs = ctx->block_manager->pool()->allocated_slabs();
  const auto no_space = ctx->metrics->no_space_total->get();
  LogCapture logs;
  EXPECT_EQ(call(*ctx, request(MessageType::Allocate, 4, proto::AllocateRequest{proto::Key("j"), 3, 0})).type,
            MessageType::NoSpace);
  EXPECT_EQ(ctx->block_manager->pool()->allocated_slabs(), slabs);
  EXPECT_EQ(ctx->metrics->no_space_total->get(), no_space + 1);
  EXPECT_EQ(logs.count("cannot register a write key; Allocates answer NoSpace and clients put over TCP"), 1u);
}

// An empty value is a value: stored by either road, every road reads it back as a hit of length
// 0, while a block allocated and not yet committed stays invisible.
TEST(ControlHandlers, AnEmptyValueReadsTheSameOnEveryRoad) {
  for (const bool storage : {false, true}) {
    for (const bool rails : {false, true}) {
      SCOPED_TRACE(::testing::Message() << "storage " << storage << ", rails " << rails);
      auto ctx = make_context({.storage = storage});
      if (rails) ctx->rails = std::make_shared<RecordingRails>();
      std::uint64_t id = 1;
      // Over RDMA: Allocate and Commit of length 0, no write between them.
      auto alloc = decode_reply<proto::AllocateResponse>(
          call(*ctx, request(MessageType::Allocate, id++, proto::AllocateRequest{proto::Key("rdma"), 0, 0})));
      EXPECT_EQ(call(*ctx, request(MessageType::Lookup, id++, proto::LookupRequest{proto::Key("rdma")})).type,
                MessageType::NotFound);
      ASSERT_EQ(call(*ctx, request(MessageType::Commit, id++, proto::CommitRequest{alloc.block_id, 0})).type,
                MessageType::CommitOk);
      // Over TCP.
      ASSERT_EQ(call(*ctx, request(MessageType::TcpPut, id++, proto::TcpPutRequest{proto::Key("tcp"), Bytes{}})).type,
                MessageType::TcpPutOk);
      for (const char* key : {"rdma", "tcp"}) {
        SCOPED_TRACE(key);
        auto look = call(*ctx, request(MessageType::Lookup, id++, proto::LookupRequest{proto::Key(key)}));
        ASSERT_EQ(look.type, MessageType::LookupOk);
        EXPECT_EQ(decode_reply<proto::LookupResponse>(look).data_len, 0u);
        auto get = call(*ctx, request(MessageType::TcpGet, id++, proto::TcpGetRequest{proto::Key(key)}));
        ASSERT_EQ(get.type, MessageType::TcpGetOk);
        EXPECT_TRUE(decode_reply<proto::TcpGetResponse>(get).value.empty());
        auto begin = call(*ctx, request(MessageType::TcpGetBegin, id++, proto::TcpGetBeginRequest{proto::Key(key)}));
        ASSERT_EQ(begin.type, MessageType::TcpGetBeginOk);
        EXPECT_EQ(decode_reply<proto::TcpGetBeginResponse>(begin).data_len, 0u);
        auto ex = call(*ctx, request(MessageType::Exists, id++, proto::ExistsRequest{{proto::Key(key)}}));
        EXPECT_EQ(decode_reply<proto::ExistsResponse>(ex).present, std::vector<bool>{true});
      }
    }
  }
}

}  // namespace
}  // namespace vantu::handler
