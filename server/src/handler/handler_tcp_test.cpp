// TCP single-key and chunked handlers, with the upload access rules.
#include <functional>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "server/src/handler/handler.hpp"
#include "server/src/handler/handler_test_util.hpp"

namespace vantu::handler {
namespace {

using namespace testing;

ParsedReply call(const HandlerContext& ctx, const Bytes& msg, SessionContext* session = nullptr) {
  return parse(flat(dispatch_request(ctx, msg, session, RequestOrigin::tcp("127.0.0.1"))));
}

Bytes put(std::uint64_t id, std::string_view key, const Bytes& value) {
  return request(MessageType::TcpPut, id, proto::TcpPutRequest{proto::Key(key), value});
}
Bytes get(std::uint64_t id, std::string_view key) {
  return request(MessageType::TcpGet, id, proto::TcpGetRequest{proto::Key(key)});
}

// The value a TcpGetOk carries: block id then the payload as a byte string.
Bytes got_value(const ParsedReply& r) { return Bytes(decode_reply<proto::TcpGetResponse>(r).value.begin(),
                                                     decode_reply<proto::TcpGetResponse>(r).value.end()); }

TEST(TcpHandlers, MemoryOnlyRoundTripsUpToOneSlab) {
  auto ctx = make_context();  // 1 MiB slabs
  for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{kMiB}}) {
    SCOPED_TRACE(n);
    const Bytes value = pattern(n, static_cast<std::uint32_t>(n));
    auto r = call(*ctx, put(1, "v", value));
    ASSERT_EQ(r.type, MessageType::TcpPutOk);
    EXPECT_EQ(decode_reply<proto::TcpPutResponse>(r).data_len, n);
    r = call(*ctx, get(2, "v"));
    ASSERT_EQ(r.type, MessageType::TcpGetOk);
    EXPECT_EQ(r.id, 2u);
    EXPECT_EQ(got_value(r), value);
  }
  LogCapture logs;
  const double no_space = ctx->metrics->no_space_total->get();
  EXPECT_EQ(call(*ctx, put(3, "w", Bytes(kMiB + 1, 1))).type, MessageType::NoSpace);
  EXPECT_EQ(ctx->metrics->no_space_total->get(), no_space);
  EXPECT_EQ(logs.count("TcpPut payload exceeds memory slab size in memory-only mode"), 1u);
  // The earlier value under "v" is untouched, and "w" was never created.
  EXPECT_EQ(call(*ctx, get(4, "w")).type, MessageType::NotFound);
  const auto& m = *ctx->metrics;
  EXPECT_EQ(m.tcp_put_total->get(), 3);
  EXPECT_EQ(m.tcp_put_bytes_total->get(), 1 + kMiB);
  EXPECT_EQ(m.tcp_get_total->get(), 3);

  auto del = call(*ctx, request(MessageType::TcpDelete, 5, proto::TcpDeleteRequest{proto::Key("v")}));
  ASSERT_EQ(del.type, MessageType::TcpDeleteOk);
  EXPECT_EQ(call(*ctx, request(MessageType::TcpDelete, 6, proto::TcpDeleteRequest{proto::Key("v")})).type,
            MessageType::NotFound);
  EXPECT_EQ(call(*ctx, get(7, "v")).type, MessageType::NotFound);
}

TEST(TcpHandlers, TcpGetOfAnAllocatedBlockIsNotFound) {
  auto ctx = make_context();
  ASSERT_EQ(call(*ctx, request(MessageType::Allocate, 1, proto::AllocateRequest{proto::Key("a"), 5, 0})).type,
            MessageType::AllocateOk);
  EXPECT_EQ(call(*ctx, get(2, "a")).type, MessageType::NotFound);
}

TEST(TcpHandlers, StorageServesSixteenMiBInOneFrameAndRefusesMore) {
  auto ctx = make_context({.pool_bytes = 256 * kMiB, .slab_bytes = 4 * kMiB, .storage = true});
  const Bytes max = pattern(proto::TCP_VALUE_MAX, 1);
  ASSERT_EQ(call(*ctx, put(1, "max", max)).type, MessageType::TcpPutOk);
  auto r = call(*ctx, get(2, "max"));
  ASSERT_EQ(r.type, MessageType::TcpGetOk);
  EXPECT_EQ(got_value(r), max);

  const Bytes over = pattern(proto::TCP_VALUE_MAX + 1, 2);
  ASSERT_EQ(call(*ctx, put(3, "over", over)).type, MessageType::TcpPutOk);
  const double nf = ctx->metrics->not_found_total->get();
  EXPECT_EQ(call(*ctx, get(4, "over")).type, MessageType::PayloadTooLarge);
  EXPECT_EQ(ctx->metrics->not_found_total->get(), nf);
}

// A memory store with no room for a rewrite's second copy: the put answers NoSpace and the
// stored value stays readable.
TEST(TcpHandlers, RewriteIntoAFullMemoryStoreIsNoSpace) {
  auto ctx = make_context({.storage = true, .storage_bytes = 3 * kMiB});
  const Bytes first = pattern(kMiB, 1);
  ASSERT_EQ(call(*ctx, put(1, "a", first)).type, MessageType::TcpPutOk);
  ASSERT_EQ(call(*ctx, put(2, "b", pattern(kMiB, 2))).type, MessageType::TcpPutOk);
  ASSERT_EQ(call(*ctx, put(3, "a", pattern(kMiB, 3))).type, MessageType::TcpPutOk);  // 3 MiB at the peak
  ASSERT_EQ(call(*ctx, put(4, "c", Bytes(kMiB / 2, 4))).type, MessageType::TcpPutOk);
  LogCapture logs;
  const double no_space = ctx->metrics->no_space_total->get();
  EXPECT_EQ(call(*ctx, put(5, "a", first)).type, MessageType::NoSpace);
  EXPECT_EQ(ctx->metrics->no_space_total->get(), no_space + 1);
  EXPECT_EQ(logs.count("TcpPut persist_full failed"), 0u);
  auto r = call(*ctx, get(6, "a"));
  ASSERT_EQ(r.type, MessageType::TcpGetOk);
  EXPECT_EQ(got_value(r), pattern(kMiB, 3));
  ASSERT_EQ(call(*ctx, request(MessageType::TcpDelete, 7, proto::TcpDeleteRequest{proto::Key("c")})).type,
            MessageType::TcpDeleteOk);
  EXPECT_EQ(call(*ctx, put(8, "a", first)).type, MessageType::TcpPutOk);
}

// Long replies are read into pooled buffers that are not cleared: a reply still waiting to be
// written keeps its buffer, and a buffer that held a longer value carries only the new one's bytes.
TEST(TcpHandlers, RepliesInReusedBuffersCarryOnlyTheirOwnValue) {
  struct Case {
    const char* name;
    ContextOptions options;
  };
  for (const Case& c : {Case{"memory only", {}}, Case{"with storage", {.storage = true}}}) {
    SCOPED_TRACE(c.name);
    auto ctx = make_context(c.options);
    const Bytes longest = pattern(kMiB, 1), shortest = pattern(100 * 1024 + 3, 2), middle = pattern(kMiB - 4095, 3);
    ASSERT_EQ(call(*ctx, put(1, "long", longest)).type, MessageType::TcpPutOk);
    ASSERT_EQ(call(*ctx, put(2, "short", shortest)).type, MessageType::TcpPutOk);
    ASSERT_EQ(call(*ctx, put(3, "mid", middle)).type, MessageType::TcpPutOk);
    EXPECT_EQ(got_value(call(*ctx, get(4, "long"))), longest);
    ASSERT_EQ(ctx->reply_buffers->kept_bytes(), kMiB) << "the reply's buffer did not go back: nothing is reused";

    // Held like replies queued behind a slow socket, then written in turn.
    const auto origin = RequestOrigin::tcp("127.0.0.1");
    Reply held_short = dispatch_request(*ctx, get(5, "short"), nullptr, origin);
    Reply held_mid = dispatch_request(*ctx, get(6, "mid"), nullptr, origin);
    Reply held_long = dispatch_request(*ctx, get(7, "long"), nullptr, origin);
    EXPECT_EQ(got_value(parse(flat(std::move(held_short)))), shortest);
    EXPECT_EQ(got_value(parse(flat(std::move(held_mid)))), middle);
    EXPECT_EQ(got_value(parse(flat(std::move(held_long)))), longest);
    EXPECT_EQ(got_value(call(*ctx, get(8, "short"))), shortest);
  }
}

struct Upload {
  const HandlerContext& ctx;
  SessionContext& session;
  std::uint64_t block_id = 0;

  MessageType begin(std::string_view key, std::uint64_t total) {
    auto r = call(ctx, request(MessageType::TcpPutBegin, 1, proto::TcpPutBeginRequest{proto::Key(key), total}),
                  &session);
    if (r.type == MessageType::TcpPutBeginOk) block_id = decode_reply<proto::TcpPutBeginResponse>(r).block_id;
    return r.type;
  }
  MessageType chunk(std::uint64_t offset, proto::ByteView data, SessionContext* s = nullptr, std::uint64_t id = 0) {
    return call(ctx, request(MessageType::TcpPutChunk, 2, proto::TcpPutChunkRequest{id ? id : block_id, offset, data}),
                s ? s : &session)
        .type;
  }
  MessageType commit(std::uint64_t total, SessionContext* s = nullptr) {
    return call(ctx, request(MessageType::TcpPutCommit, 3, proto::TcpPutCommitRequest{block_id, total}),
                s ? s : &session)
        .type;
  }
};

Bytes chunked_get(const HandlerContext& ctx, std::string_view key) {
  auto r = call(ctx, request(MessageType::TcpGetBegin, 1, proto::TcpGetBeginRequest{proto::Key(key)}));
  EXPECT_EQ(r.type, MessageType::TcpGetBeginOk);
  auto begin = decode_reply<proto::TcpGetBeginResponse>(r);
  Bytes out;
  for (std::uint64_t off = 0; off < begin.data_len; off += proto::TCP_CHUNK_LEN) {
    const std::uint64_t n = std::min<std::uint64_t>(proto::TCP_CHUNK_LEN, begin.data_len - off);
    auto c = call(ctx, request(MessageType::TcpGetChunk, 2, proto::TcpGetChunkRequest{begin.block_id, off, n}));
    EXPECT_EQ(c.type, MessageType::TcpGetChunkOk);
    auto data = decode_reply<proto::TcpGetChunkResponse>(c).data;
    out.insert(out.end(), data.begin(), data.end());
  }
  return out;
}

TEST(ChunkedTransfers, FortyMiBUploadAndDownloadAreIdentical) {
  auto ctx = make_context({.pool_bytes = 256 * kMiB, .slab_bytes = 4 * kMiB, .storage = true});
  const Bytes value = pattern(40 * kMiB, 40);
  SessionContext session;
  Upload up{*ctx, session};
  ASSERT_EQ(up.begin("big", value.size()), MessageType::TcpPutBeginOk);
  // Chunks in descending order: the handlers do not depend on the order.
  for (std::uint64_t off = (value.size() - 1) / proto::TCP_CHUNK_LEN * proto::TCP_CHUNK_LEN;; off -= proto::TCP_CHUNK_LEN) {
    const std::uint64_t n = std::min<std::uint64_t>(proto::TCP_CHUNK_LEN, value.size() - off);
    ASSERT_EQ(up.chunk(off, proto::ByteView(value).subspan(off, n)), MessageType::TcpPutChunkOk);
    if (off == 0) break;
  }
  ASSERT_EQ(up.commit(value.size()), MessageType::TcpPutCommitOk);
  EXPECT_EQ(session.uploads.size(), 0u);
  EXPECT_EQ(call(*ctx, get(9, "big")).type, MessageType::PayloadTooLarge);
  EXPECT_EQ(chunked_get(*ctx, "big"), value);
}

// A stored value that cannot be loaded into the pool while open uploads hold all of it is streamed
// from storage: TcpGetBegin answers, and the chunks read it back whole.
TEST(ChunkedTransfers, AValueStreamsFromStorageWhileUploadsHoldThePool) {
  auto ctx = make_context({.pool_bytes = 128 * kMiB, .slab_bytes = 4 * kMiB, .storage = true});
  const Bytes value = pattern(20 * kMiB, 20);
  SessionContext writer;
  Upload up{*ctx, writer};
  ASSERT_EQ(up.begin("big", value.size()), MessageType::TcpPutBeginOk);
  for (std::uint64_t off = 0; off < value.size(); off += proto::TCP_CHUNK_LEN) {
    const std::uint64_t n = std::min<std::uint64_t>(proto::TCP_CHUNK_LEN, value.size() - off);
    ASSERT_EQ(up.chunk(off, proto::ByteView(value).subspan(off, n)), MessageType::TcpPutChunkOk);
  }
  ASSERT_EQ(up.commit(value.size()), MessageType::TcpPutCommitOk);
  std::vector<SessionContext> holders(4);
  for (std::size_t i = 0; i < holders.size(); ++i)
    ASSERT_EQ(call(*ctx, request(MessageType::Allocate, 10 + i,
                                 proto::AllocateRequest{proto::Key(fmt::format("held-{}", i)), 32 * kMiB, 0}),
                   &holders[i])
                  .type,
              MessageType::AllocateOk);
  ASSERT_EQ(ctx->block_manager->pool()->allocated_slabs(), ctx->block_manager->pool()->total_slabs());
  EXPECT_EQ(chunked_get(*ctx, "big"), value);
}

TEST(ChunkedTransfers, UploadIdsAndBoundsAreCheckedPerSession) {
  auto ctx = make_context({.pool_bytes = 64 * kMiB, .slab_bytes = 4 * kMiB, .storage = true});
  SessionContext owner, intruder;
  Upload up{*ctx, owner};
  ASSERT_EQ(up.begin("k", 100), MessageType::TcpPutBeginOk);
  const Bytes data = pattern(100, 5);
  const Bytes junk(100, 0xEE);
  // A chunk or commit that names no upload of this session, or lies outside it, writes nothing and
  // is answered as a failed write: ServerError, with the warning of a failed chunk write or commit.
  LogCapture logs;
  const char* const chunk_failed = "TcpPutChunk persist_chunk failed";
  const char* const commit_failed = "TcpPutCommit failed";
  struct Case {
    const char* name;
    std::function<MessageType()> send;
    const char* warning;
    const char* field;  // besides `error`
  };
  const std::vector<Case> refused = {
      {"another session's chunk", [&] { return up.chunk(0, junk, &intruder); }, chunk_failed, "offset"},
      {"chunk with no session",
       [&] {
         return call(*ctx, request(MessageType::TcpPutChunk, 5, proto::TcpPutChunkRequest{up.block_id, 0, junk})).type;
       },
       chunk_failed, "offset"},
      {"chunk of an unknown block", [&] { return up.chunk(0, junk, nullptr, up.block_id + 1000); }, chunk_failed, "offset"},
      {"chunk past the total", [&] { return up.chunk(1, junk); }, chunk_failed, "offset"},
      {"offset past the total", [&] { return up.chunk(101, {}); }, chunk_failed, "offset"},
      {"offset wrapping", [&] { return up.chunk(~0ull, Bytes(2, 0)); }, chunk_failed, "offset"},
      {"another session's commit", [&] { return up.commit(100, &intruder); }, commit_failed, "block_id"},
      {"commit of another length", [&] { return up.commit(99); }, commit_failed, "block_id"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    logs.sink->clear();
    EXPECT_EQ(c.send(), MessageType::ServerError);
    const auto recs = logs.sink->records();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].level, log::Level::Warn);
    EXPECT_EQ(recs[0].target, "vantu::handler");
    EXPECT_EQ(recs[0].message, c.warning);
    std::vector<std::string> names;
    for (const auto& [k, v] : recs[0].fields) names.push_back(k);
    EXPECT_EQ(names, (std::vector<std::string>{"error", c.field}));
  }
  ASSERT_EQ(up.chunk(0, data), MessageType::TcpPutChunkOk);
  ASSERT_EQ(up.commit(100), MessageType::TcpPutCommitOk);
  auto r = call(*ctx, get(6, "k"));
  ASSERT_EQ(r.type, MessageType::TcpGetOk);
  EXPECT_EQ(got_value(r), data);
  // A committed upload is no longer the session's: a replayed commit is refused.
  EXPECT_EQ(up.commit(100), MessageType::ServerError);
}

TEST(ChunkedTransfers, AnUncommittedUploadIsReclaimedWithItsSession) {
  auto ctx = make_context({.pool_bytes = 64 * kMiB, .slab_bytes = 4 * kMiB, .storage = true});
  SessionContext session;
  Upload up{*ctx, session};
  ASSERT_EQ(up.begin("gone", 64), MessageType::TcpPutBeginOk);
  ASSERT_EQ(up.chunk(0, pattern(64, 1)), MessageType::TcpPutChunkOk);
  ASSERT_NE(ctx->block_manager->find_by_id(up.block_id), nullptr);
  reclaim_uploads(*ctx, session);
  EXPECT_EQ(ctx->block_manager->find_by_id(up.block_id), nullptr);
  EXPECT_FALSE(ctx->block_manager->storage()->contains(up.block_id));
  EXPECT_EQ(call(*ctx, get(1, "gone")).type, MessageType::NotFound);
}

// Whatever a session leaves open ends with it, Allocates included, and a chunked upload needs a
// session to begin at all.
TEST(ChunkedTransfers, OpenUploadsEndWithTheirSessionOrConnection) {
  auto ctx = make_context({.pool_bytes = 64 * kMiB, .slab_bytes = 4 * kMiB, .storage = true});
  auto& bm = *ctx->block_manager;
  const auto used = [&] { return ctx->block_manager->storage()->capacity()->used_bytes; };
  const std::uint64_t used_before = used();
  auto allocate = [&](std::string_view key, SessionContext* s, const RequestOrigin& origin) {
    auto r = parse(flat(dispatch_request(
        *ctx, request(MessageType::Allocate, 9, proto::AllocateRequest{proto::Key(key), 5 * kMiB, 0}), s, origin)));
    EXPECT_EQ(r.type, MessageType::AllocateOk);
    return r.type == MessageType::AllocateOk ? decode_reply<proto::AllocateResponse>(r).block_id : 0;
  };
  // Over the RDMA control channel: refused, and nothing is reserved.
  RequestOrigin rdma = RequestOrigin::rdma(0);
  rdma.conn_id = 7;
  auto refused = parse(flat(dispatch_request(
      *ctx, request(MessageType::TcpPutBegin, 1, proto::TcpPutBeginRequest{proto::Key("k"), 100}), nullptr, rdma)));
  EXPECT_EQ(refused.type, MessageType::InvalidRequest);
  EXPECT_EQ(bm.index()->id_count(), 0u);
  EXPECT_EQ(used(), used_before);

  SessionContext session, other;
  Upload up{*ctx, session};
  ASSERT_EQ(up.begin("chunked", 64), MessageType::TcpPutBeginOk);
  const std::uint64_t mine = allocate("mine", &session, RequestOrigin::tcp("127.0.0.1"));
  const std::uint64_t theirs = allocate("theirs", &other, RequestOrigin::tcp("127.0.0.1"));
  EXPECT_EQ(bm.open_uploads(), 3u);
  EXPECT_GT(bm.pool()->allocated_slabs(), 0u);

  reclaim_uploads(*ctx, session);
  for (std::uint64_t id : {up.block_id, mine}) EXPECT_EQ(bm.find_by_id(id), nullptr) << id;
  EXPECT_FALSE(bm.storage()->contains(up.block_id));
  EXPECT_NE(bm.find_by_id(theirs), nullptr);
  EXPECT_EQ(bm.open_uploads(), 1u);
  reclaim_uploads(*ctx, other);
  EXPECT_EQ(bm.find_by_id(theirs), nullptr);
  EXPECT_EQ(bm.open_uploads(), 0u);
  EXPECT_EQ(call(*ctx, request(MessageType::Commit, 4, proto::CommitRequest{theirs, 5})).type, MessageType::NotFound);
  EXPECT_EQ(used(), used_before);
}

// Two sessions begin a chunked upload of the same new key (two workers storing one prefix block):
// the second writes a chunk after the first has committed, then drops its session or completes.
// Every read returns all of one value; an upload in progress serves nothing, even named by its id.
TEST(ChunkedTransfers, TwoSessionsUploadingOneKeyNeverMixTheirValues) {
  for (bool second_completes : {false, true}) {
    SCOPED_TRACE(second_completes ? "second completes" : "second drops its session");
    auto ctx = make_context({.pool_bytes = 64 * kMiB, .slab_bytes = 4 * kMiB, .storage = true});
    const std::uint64_t total = 2 * proto::TCP_CHUNK_LEN;
    const Bytes first = pattern(total, 1), second = pattern(total, 2);
    SessionContext s1, s2;
    Upload u1{*ctx, s1}, u2{*ctx, s2};
    ASSERT_EQ(u1.begin("k", total), MessageType::TcpPutBeginOk);
    ASSERT_EQ(u2.begin("k", total), MessageType::TcpPutBeginOk);
    EXPECT_NE(u1.block_id, u2.block_id);
    const auto half = [&](const Bytes& v, int i) {
      return proto::ByteView(v).subspan(i * proto::TCP_CHUNK_LEN, proto::TCP_CHUNK_LEN);
    };
    ASSERT_EQ(u1.chunk(0, half(first, 0)), MessageType::TcpPutChunkOk);
    ASSERT_EQ(u1.chunk(proto::TCP_CHUNK_LEN, half(first, 1)), MessageType::TcpPutChunkOk);
    ASSERT_EQ(u1.commit(total), MessageType::TcpPutCommitOk);
    auto reads = [&](const Bytes& want) {
      EXPECT_EQ(got_value(call(*ctx, get(7, "k"))), want);
      EXPECT_EQ(chunked_get(*ctx, "k"), want);
    };
    reads(first);
    ASSERT_EQ(u2.chunk(0, half(second, 0)), MessageType::TcpPutChunkOk);
    reads(first);
    EXPECT_EQ(call(*ctx, request(MessageType::TcpGetChunk, 8, proto::TcpGetChunkRequest{u2.block_id, 0, 16})).type,
              MessageType::ServerError);
    if (second_completes) {
      ASSERT_EQ(u2.chunk(proto::TCP_CHUNK_LEN, half(second, 1)), MessageType::TcpPutChunkOk);
      ASSERT_EQ(u2.commit(total), MessageType::TcpPutCommitOk);
      reads(second);
    } else {
      reclaim_uploads(*ctx, s2);
      reads(first);
    }
  }
}

TEST(ChunkedTransfers, RefusalsWithoutStorageAndOutsideTheValue) {
  auto mem = make_context();
  LogCapture logs;
  const double no_space = mem->metrics->no_space_total->get();
  SessionContext session;
  Upload mem_up{*mem, session};
  EXPECT_EQ(mem_up.begin("k", 10), MessageType::NoSpace);
  EXPECT_EQ(mem->metrics->no_space_total->get(), no_space);
  EXPECT_EQ(logs.count("TcpPutBegin requires a storage backend"), 1u);
  EXPECT_EQ(call(*mem, request(MessageType::TcpPutChunk, 1, proto::TcpPutChunkRequest{1, 0, Bytes(4, 0)})).type,
            MessageType::ServerError);

  auto ctx = make_context({.pool_bytes = 64 * kMiB, .slab_bytes = 4 * kMiB, .storage = true});
  ASSERT_EQ(call(*ctx, put(1, "v", pattern(1000, 3))).type, MessageType::TcpPutOk);
  auto begin = decode_reply<proto::TcpGetBeginResponse>(
      call(*ctx, request(MessageType::TcpGetBegin, 2, proto::TcpGetBeginRequest{proto::Key("v")})));
  ASSERT_EQ(begin.data_len, 1000u);
  auto chunk = [&](std::uint64_t off, std::uint64_t len) {
    return call(*ctx, request(MessageType::TcpGetChunk, 3, proto::TcpGetChunkRequest{begin.block_id, off, len})).type;
  };
  EXPECT_EQ(chunk(0, 1000), MessageType::TcpGetChunkOk);
  EXPECT_EQ(chunk(999, 1), MessageType::TcpGetChunkOk);
  EXPECT_EQ(chunk(999, 2), MessageType::ServerError);
  EXPECT_EQ(chunk(~0ull, 2), MessageType::ServerError);
  EXPECT_EQ(chunk(0, proto::BODY_CAP_TCP + 1), MessageType::InvalidRequest);
  EXPECT_EQ(logs.count("TcpGetChunk len exceeds the frame cap"), 1u);
  EXPECT_EQ(call(*ctx, request(MessageType::TcpGetChunk, 4, proto::TcpGetChunkRequest{424242, 0, 1})).type,
            MessageType::ServerError);
  EXPECT_EQ(call(*ctx, request(MessageType::TcpGetBegin, 5, proto::TcpGetBeginRequest{proto::Key("none")})).type,
            MessageType::NotFound);
}

}  // namespace
}  // namespace vantu::handler
