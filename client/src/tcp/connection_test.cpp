// The TCP transport and its operations against a scripted peer that misbehaves on purpose.
#include "client/src/tcp/connection.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <future>
#include <map>
#include <random>
#include <thread>

#include <fmt/format.h>

#include "client/src/tcp/fake_server.hpp"
#include "client/src/tcp/ops.hpp"

namespace vantu_client::tcp {
namespace {

using namespace std::chrono_literals;
using testing::FakeConn;
using testing::FakeServer;
using testing::Request;
using vantu_proto::MessageType;

constexpr auto kShort = 400ms;

ByteView view(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

TcpConnection connect_to(const FakeServer& s, std::optional<std::string> bind = std::nullopt) {
  return TcpConnection(s.address(), std::move(bind), testing::fake_key(), kShort);
}

Bytes reply(MessageType t, std::uint64_t id) { return *vantu_proto::encode_empty(*testing::fake_key(), t, id); }
Bytes get_ok(std::uint64_t id, const Bytes& v) {
  return vantu_proto::encode_tcp_get_ok(*testing::fake_key(), id, 7, vantu_proto::Payload(Bytes(v))).value().flatten();
}
template <class R>
Bytes rec(MessageType t, std::uint64_t id, const R& r) {
  return *vantu_proto::encode(*testing::fake_key(), t, id, r);
}

// A store that speaks every single-value request, recording the request types it saw.
struct Store {
  std::mutex mu;
  std::map<Bytes, Bytes> values;
  std::map<std::uint64_t, std::pair<Bytes, Bytes>> uploads;
  std::vector<MessageType> seen;
  std::uint64_t next_upload = 100;

  void operator()(FakeConn& c, const Request& r) {
    namespace p = vantu_proto;
    std::lock_guard lock(mu);
    const auto id = r.header.request_id;
    seen.push_back(r.header.msg_type);
    switch (r.header.msg_type) {
      case MessageType::TcpPut: {
        auto q = p::decode<p::TcpPutRequest>(r.message(), p::BODY_CAP_TCP).value();
        values[Bytes(q.key.begin(), q.key.end())] = Bytes(q.value.begin(), q.value.end());
        return c.send(rec(MessageType::TcpPutOk, id, p::TcpPutResponse{1, q.value.size()}));
      }
      case MessageType::TcpGet: {
        auto q = p::decode<p::TcpGetRequest>(r.message(), p::BODY_CAP_TCP).value();
        auto it = values.find(Bytes(q.key.begin(), q.key.end()));
        if (it == values.end()) return c.send(reply(MessageType::NotFound, id));
        if (it->second.size() > p::TCP_VALUE_MAX) return c.send(reply(MessageType::PayloadTooLarge, id));
        return c.send(get_ok(id, it->second));
      }
      case MessageType::TcpGetBegin: {
        auto q = p::decode<p::TcpGetBeginRequest>(r.message(), p::BODY_CAP_TCP).value();
        auto it = values.find(Bytes(q.key.begin(), q.key.end()));
        if (it == values.end()) return c.send(reply(MessageType::NotFound, id));
        uploads[next_upload] = {it->first, it->second};
        return c.send(rec(MessageType::TcpGetBeginOk, id, p::TcpGetBeginResponse{next_upload++, it->second.size()}));
      }
      case MessageType::TcpGetChunk: {
        auto q = p::decode<p::TcpGetChunkRequest>(r.message(), p::BODY_CAP_TCP).value();
        const Bytes& v = uploads.at(q.block_id).second;
        Bytes part(v.begin() + q.offset, v.begin() + q.offset + q.len);
        return c.send(vantu_proto::encode_tcp_get_chunk_ok(*testing::fake_key(), id, p::Payload(std::move(part)))
                          .value()
                          .flatten());
      }
      case MessageType::TcpPutBegin: {
        auto q = p::decode<p::TcpPutBeginRequest>(r.message(), p::BODY_CAP_TCP).value();
        uploads[next_upload] = {Bytes(q.key.begin(), q.key.end()), {}};
        return c.send(rec(MessageType::TcpPutBeginOk, id, p::TcpPutBeginResponse{next_upload++}));
      }
      case MessageType::TcpPutChunk: {
        auto q = p::decode<p::TcpPutChunkRequest>(r.message(), p::BODY_CAP_TCP).value();
        auto& u = uploads.at(q.block_id).second;
        EXPECT_EQ(q.offset, u.size());
        u.insert(u.end(), q.data.begin(), q.data.end());
        return c.send(rec(MessageType::TcpPutChunkOk, id, p::TcpPutChunkResponse{q.data.size()}));
      }
      case MessageType::TcpPutCommit: {
        auto q = p::decode<p::TcpPutCommitRequest>(r.message(), p::BODY_CAP_TCP).value();
        auto& u = uploads.at(q.block_id);
        values[u.first] = u.second;
        return c.send(rec(MessageType::TcpPutCommitOk, id, p::TcpPutCommitResponse{q.block_id, u.second.size()}));
      }
      case MessageType::TcpDelete: {
        auto q = p::decode<p::TcpDeleteRequest>(r.message(), p::BODY_CAP_TCP).value();
        auto n = values.erase(Bytes(q.key.begin(), q.key.end()));
        if (!n) return c.send(reply(MessageType::NotFound, id));
        return c.send(rec(MessageType::TcpDeleteOk, id, p::TcpDeleteResponse{42}));
      }
      default: return c.send(reply(MessageType::InvalidRequest, id));
    }
  }
};

Bytes pattern(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 131 + (i >> 13));
  return b;
}

TEST(TcpTransport, ChunkedPutAndGetAroundSixteenMiB) {
  auto store = std::make_shared<Store>();
  FakeServer srv([store](FakeConn& c, const Request& r) { (*store)(c, r); });
  TcpConnection conn(srv.address(), std::nullopt, testing::fake_key());
  using T = MessageType;
  struct Case {
    std::size_t size;
    std::vector<T> put_types, get_types;
  };
  const Case cases[] = {
      {0, {T::TcpPut}, {T::TcpGet}},
      {16u << 20, {T::TcpPut}, {T::TcpGet}},
      {(16u << 20) + 1,
       {T::TcpPutBegin, T::TcpPutChunk, T::TcpPutChunk, T::TcpPutChunk, T::TcpPutCommit},
       {T::TcpGet, T::TcpGetBegin, T::TcpGetChunk, T::TcpGetChunk, T::TcpGetChunk}},
      {20u << 20,
       {T::TcpPutBegin, T::TcpPutChunk, T::TcpPutChunk, T::TcpPutChunk, T::TcpPutCommit},
       {T::TcpGet, T::TcpGetBegin, T::TcpGetChunk, T::TcpGetChunk, T::TcpGetChunk}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    const std::string key = "v" + std::to_string(c.size);
    const Bytes value = pattern(c.size);
    store->seen.clear();
    auto put = tcp_put(conn, view(key), value);
    ASSERT_TRUE(put) << put.error().render();
    EXPECT_EQ(put->bytes, c.size);
    EXPECT_EQ(store->seen, c.put_types);
    store->seen.clear();
    auto got = tcp_get(conn, view(key));
    ASSERT_TRUE(got) << got.error().render();
    ASSERT_TRUE(got->has_value());
    EXPECT_EQ((*got)->value.to_vector(), value);
    EXPECT_EQ(store->seen, c.get_types);
  }
  // Misses are not errors, neither on the get nor on the delete.
  auto miss = tcp_get(conn, view("absent"));
  ASSERT_TRUE(miss);
  EXPECT_FALSE(miss->has_value());
  auto begin_miss = tcp_get_chunked(conn, view("absent"));
  ASSERT_TRUE(begin_miss);
  EXPECT_FALSE(begin_miss->has_value());
  auto del = tcp_delete(conn, view("v0"));
  ASSERT_TRUE(del);
  EXPECT_EQ(*del, std::optional<std::uint64_t>(42));
  auto del2 = tcp_delete(conn, view("v0"));
  ASSERT_TRUE(del2);
  EXPECT_FALSE(del2->has_value());
  EXPECT_EQ(srv.accepted(), 1);  // every request rode the one socket
}

// Replies the script gets wrong, and the text each caller must see within the deadline.
TEST(TcpTransport, MisbehavingPeerTexts) {
  struct Case {
    const char* name;
    std::function<void(FakeConn&, const Request&)> script;
    std::string error;  // prefix of the caller's error
  };
  const auto key = testing::fake_key();
  const Case cases[] = {
      {"server error", [](FakeConn& c, const Request& r) { c.send(reply(MessageType::ServerError, r.header.request_id)); },
       "TcpGet: server error ServerError"},
      {"unexpected type",
       [](FakeConn& c, const Request& r) {
         c.send(rec(MessageType::TcpPutOk, r.header.request_id, vantu_proto::TcpPutResponse{1, 2}));
       },
       "TcpGet: unexpected response TcpPutOk"},
      {"bad MAC",
       [](FakeConn& c, const Request& r) {
         Bytes m = get_ok(r.header.request_id, Bytes{1, 2, 3});
         m[m.size() - 1] ^= 0xFF;
         c.send(m);
       },
       vantu_proto::ProtoError::auth(vantu_proto::AuthError::bad_mac()).message()},
      {"trailing byte in the body",
       [key](FakeConn& c, const Request& r) {
         Bytes body(8 + 8 + 3 + 1, 0);
         body[8] = 3;
         c.send(*vantu_proto::encode_raw(*key, MessageType::TcpGetOk, r.header.request_id, body));
       },
       "Slice had bytes remaining after deserialization"},
      {"wrong request id",
       [](FakeConn& c, const Request& r) { c.send(get_ok(r.header.request_id + 1000, Bytes{1})); },
       "TCP request timed out after 400ms"},
      {"silence", [](FakeConn&, const Request&) {}, "TCP request timed out after 400ms"},
      {"close", [](FakeConn& c, const Request&) { c.close(); }, "connection closed"},
      {"reply cut mid-frame, then close",
       [](FakeConn& c, const Request& r) {
         Bytes m = get_ok(r.header.request_id, Bytes(100, 7));
         auto prefix = vantu_proto::tcp::frame_prefix(m.size()).value();
         Bytes cut(4 + 30);
         std::memcpy(cut.data(), prefix.data(), 4);
         std::memcpy(cut.data() + 4, m.data(), 30);
         c.raw(cut);
         c.close();
       },
       "connection closed"},
      {"zero-length frame",
       [](FakeConn& c, const Request&) { c.raw(Bytes{0, 0, 0, 0}); },
       "connection closed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> calls{0};
    auto store = std::make_shared<Store>();
    // The first request of each connection misbehaves; later ones are served properly.
    FakeServer srv([&, store](FakeConn& conn, const Request& r) {
      if (calls++ == 0) return c.script(conn, r);
      (*store)(conn, r);
    });
    auto conn = connect_to(srv);
    const auto t0 = std::chrono::steady_clock::now();
    auto r = tcp_get(conn, view("k"));
    const auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find(c.error), std::string::npos) << r.error().message();
    EXPECT_LT(took, kShort + 1s);
    // Later requests work, over a new socket when the old one died.
    auto later = tcp_put(conn, view("k"), Bytes{9});
    ASSERT_TRUE(later) << later.error().render();
    auto again = tcp_get(conn, view("k"));
    ASSERT_TRUE(again && again->has_value()) << (again ? "" : again.error().message());
  }
}

TEST(TcpTransport, ReorderedRepliesReachTheirCallers) {
  // Holds the first four requests, then answers them newest first.
  std::mutex mu;
  std::vector<Request> held;
  FakeServer srv([&](FakeConn& c, const Request& r) {
    std::lock_guard lock(mu);
    held.push_back(r);
    if (held.size() < 4) return;
    for (auto it = held.rbegin(); it != held.rend(); ++it) {
      auto q = vantu_proto::decode<vantu_proto::TcpGetRequest>(it->message(), vantu_proto::BODY_CAP_TCP).value();
      c.send(get_ok(it->header.request_id, Bytes(q.key.begin(), q.key.end())));
    }
    held.clear();
  });
  TcpConnection conn(srv.address(), std::nullopt, testing::fake_key(), 5s);
  std::vector<std::future<vantu::Result<std::optional<GetResult>>>> f;
  for (int i = 0; i < 4; ++i) {
    f.push_back(std::async(std::launch::async, [&conn, i] {
      std::string k = "key-" + std::to_string(i);
      return tcp_get(conn, view(k));
    }));
  }
  for (int i = 0; i < 4; ++i) {
    auto r = f[i].get();
    ASSERT_TRUE(r && r->has_value());
    std::string want = "key-" + std::to_string(i);
    EXPECT_EQ((*r)->value.to_vector(), Bytes(want.begin(), want.end()));
  }
  EXPECT_EQ(srv.accepted(), 1);  // four first requests at once made one socket
}

// The reader takes replies from the stream however the bytes arrive: several in one read, a
// length or a message cut between reads, a message longer than one read's buffer, a long frame
// after a short one in the same read.
TEST(TcpTransport, RepliesCutAnywhereInTheStreamReachTheirCallers) {
  const std::vector<std::size_t> sizes = {100, 5000, 300 * 1024, 70 * 1024, 0, 4096};
  std::mutex mu;
  std::vector<Request> held;
  FakeServer srv([&](FakeConn& c, const Request& r) {
    std::lock_guard lock(mu);
    held.push_back(r);
    if (held.size() < sizes.size()) return;
    Bytes stream;
    for (const auto& q : held) {
      auto g = vantu_proto::decode<vantu_proto::TcpGetRequest>(q.message(), vantu_proto::BODY_CAP_TCP).value();
      const std::size_t i = std::stoul(std::string(g.key.begin() + 4, g.key.end()));
      Bytes value = pattern(sizes[i]);
      const Bytes frame = get_ok(q.header.request_id, value);
      const auto prefix = vantu_proto::tcp::frame_prefix(frame.size()).value();
      stream.insert(stream.end(), prefix.begin(), prefix.end());
      stream.insert(stream.end(), frame.begin(), frame.end());
    }
    held.clear();
    const std::size_t cuts[] = {1, 3, 2, 7, 4093, 65537, 11};
    for (std::size_t at = 0, k = 0; at < stream.size(); ++k) {
      const std::size_t n = std::min(cuts[k % std::size(cuts)], stream.size() - at);
      c.raw(Bytes(stream.begin() + at, stream.begin() + at + n));
      at += n;
    }
  });
  TcpConnection conn(srv.address(), std::nullopt, testing::fake_key(), 10s);
  std::vector<std::future<vantu::Result<std::optional<GetResult>>>> f;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    f.push_back(std::async(std::launch::async, [&conn, i] {
      std::string k = "key-" + std::to_string(i);
      return tcp_get(conn, view(k));
    }));
  }
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    auto r = f[i].get();
    ASSERT_TRUE(r && r->has_value()) << "value " << i << ": " << (r ? "miss" : r.error().message());
    EXPECT_EQ((*r)->value.to_vector(), pattern(sizes[i])) << "value " << i;
  }
  EXPECT_EQ(srv.accepted(), 1);
}

// Callers take turns reading the one socket: with many threads, single requests and pipelines
// mixed, replies shuffled and a few requests never answered, every answered caller gets its own
// reply and the unanswered ones time out on their own.
TEST(TcpTransport, SharedReadingLosesAndMixesUpNoReply) {
  // Requests are answered by a responder of their own, a shuffled handful at a time.
  std::mutex mu;
  std::vector<std::pair<Request, FakeConn*>> held;
  std::atomic<int> dropped{0};
  std::atomic<bool> stop{false};
  FakeServer srv([&](FakeConn& c, const Request& r) {
    std::lock_guard lock(mu);
    held.push_back({r, &c});
  });
  std::thread responder([&] {
    std::mt19937 rng(7);
    while (!stop) {
      std::vector<std::pair<Request, FakeConn*>> batch;
      {
        std::lock_guard lock(mu);
        batch.swap(held);
      }
      std::shuffle(batch.begin(), batch.end(), rng);
      for (auto& [q, c] : batch) {
        auto g = vantu_proto::decode<vantu_proto::TcpGetRequest>(q.message(), vantu_proto::BODY_CAP_TCP).value();
        const std::string key(g.key.begin(), g.key.end());
        if (key.ends_with("-silent")) {
          ++dropped;
          continue;
        }
        c->send(get_ok(q.header.request_id, Bytes(g.key.begin(), g.key.end())));
      }
      std::this_thread::sleep_for(std::chrono::microseconds(100 + rng() % 400));
    }
  });
  TcpConnection conn(srv.address(), std::nullopt, testing::fake_key(), 1s);
  std::atomic<int> wrong{0}, timeouts{0}, answered{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < 16; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < 60; ++i) {
        if (t % 4 == 0) {
          std::vector<std::string> keys;
          for (int k = 0; k < 24; ++k) keys.push_back(fmt::format("t{}-{}-{}", t, i, k));
          std::vector<ByteView> kv;
          for (auto& k : keys) kv.push_back(view(k));
          auto slots = tcp_batch_get_pipelined(conn, kv);
          for (std::size_t k = 0; k < keys.size(); ++k) {
            if (!std::holds_alternative<Value>(slots[k]) ||
                std::get<Value>(slots[k]).to_vector() != Bytes(keys[k].begin(), keys[k].end()))
              ++wrong;
            else
              ++answered;
          }
          continue;
        }
        const bool silent = i % 29 == 5;
        const std::string key = fmt::format("t{}-{}{}", t, i, silent ? "-silent" : "");
        auto r = tcp_get(conn, view(key));
        if (silent) {
          if (!r && r.error().message() == conn.timeout_message())
            ++timeouts;
          else
            ++wrong;
        } else if (!r || !r->has_value() || (*r)->value.to_vector() != Bytes(key.begin(), key.end())) {
          ++wrong;
        } else {
          ++answered;
        }
      }
    });
  }
  for (auto& th : ts) th.join();
  stop = true;
  responder.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(timeouts.load(), dropped.load());
  EXPECT_EQ(answered.load(), 4 * 60 * 24 + 12 * 58);
  EXPECT_EQ(srv.accepted(), 1);
}

// Eight callers wait at once and their replies come in one burst: whoever reads and finds its own
// reply first must leave the rest to another waiter, or they sit unread until the timeout.
TEST(TcpTransport, AReaderThatIsAnsweredHandsTheReadingOn) {
  std::mutex mu;
  std::vector<std::pair<Request, FakeConn*>> held;
  std::mt19937 rng(11);
  FakeServer srv([&](FakeConn& c, const Request& r) {
    std::lock_guard lock(mu);
    held.push_back({r, &c});
    if (held.size() < 8) return;
    std::shuffle(held.begin(), held.end(), rng);
    for (auto& [q, conn] : held) {
      auto g = vantu_proto::decode<vantu_proto::TcpGetRequest>(q.message(), vantu_proto::BODY_CAP_TCP).value();
      conn->send(get_ok(q.header.request_id, Bytes(g.key.begin(), g.key.end())));
    }
    held.clear();
  });
  TcpConnection conn(srv.address(), std::nullopt, testing::fake_key(), 5s);
  const auto t0 = std::chrono::steady_clock::now();
  for (int round = 0; round < 20; ++round) {
    std::vector<std::future<bool>> f;
    for (int i = 0; i < 8; ++i)
      f.push_back(std::async(std::launch::async, [&conn, round, i] {
        const std::string key = fmt::format("r{}-{}", round, i);
        auto r = tcp_get(conn, view(key));
        return r && r->has_value() && (*r)->value.to_vector() == Bytes(key.begin(), key.end());
      }));
    for (auto& x : f) EXPECT_TRUE(x.get()) << round;
  }
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);  // nobody waited out the timeout
}

// Long frames in reception are charged to the budget: two that do not fit in it together are read
// one after the other, and a reader that gets no budget gives up at its deadline.
TEST(TcpTransport, LongFramesInReceptionStayWithinTheBudget) {
  constexpr std::size_t kLen = 12u << 20;
  FrameBudget budget(16u << 20);
  int a[2], b[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, a), 0);
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, b), 0);
  const Bytes m1 = pattern(kLen);
  Bytes m2 = m1;
  m2[0] ^= 0xff;
  std::thread w1([&] { (void)vantu_proto::tcp::write_frame(a[1], m1); });
  std::thread w2([&] { (void)vantu_proto::tcp::write_frame(b[1], m2); });
  std::atomic<bool> done{false};
  std::atomic<std::uint64_t> peak{0};
  std::thread watch([&] {
    while (!done) {
      const std::uint64_t u = budget.used();
      if (u > peak) peak = u;
      std::this_thread::yield();
    }
  });
  auto deadline = std::chrono::steady_clock::now() + 20s;
  auto r2 = std::async(std::launch::async, [&] { return read_frame_within(b[0], budget, deadline); });
  auto r1 = read_frame_within(a[0], budget, deadline);
  auto got2 = r2.get();
  done = true;
  watch.join();
  w1.join();
  w2.join();
  ASSERT_TRUE(r1) << r1.error().message();
  ASSERT_TRUE(got2) << got2.error().message();
  EXPECT_EQ(*r1, m1);
  EXPECT_EQ(*got2, m2);
  EXPECT_LE(peak.load(), 16u << 20);
  EXPECT_EQ(budget.used(), 0u);

  // Nothing left for a long frame: the reader stops at its deadline and refunds what it took.
  ASSERT_TRUE(budget.try_take(15u << 20));
  std::thread w3([&] { (void)vantu_proto::tcp::write_frame(a[1], m1); });
  auto r3 = read_frame_within(a[0], budget, std::chrono::steady_clock::now() + 200ms);
  ASSERT_FALSE(r3);
  EXPECT_EQ(r3.error().message(), "frame budget exhausted");
  EXPECT_EQ(budget.used(), 15u << 20);
  budget.give(15u << 20);
  ::shutdown(a[0], SHUT_RDWR);
  w3.join();
  for (int fd : {a[0], a[1], b[0], b[1]}) ::close(fd);
}

TEST(TcpTransport, ClosedPeerFailsEveryWaiterAtOnce) {
  std::atomic<int> seen{0};
  FakeServer srv([&](FakeConn& c, const Request& r) {
    const int n = ++seen;
    if (n == 3) c.close();
    if (n > 3) c.send(reply(MessageType::NotFound, r.header.request_id));
  });
  TcpConnection conn(srv.address(), std::nullopt, testing::fake_key(), 20s);
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<std::future<std::string>> f;
  for (int i = 0; i < 3; ++i)
    f.push_back(std::async(std::launch::async, [&] {
      auto r = tcp_get(conn, view("k"));
      return r ? std::string("ok") : r.error().message();
    }));
  for (auto& x : f) EXPECT_EQ(x.get(), "connection closed");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  // The next request does not wait out the timeout on the dead socket: it reconnects.
  const auto t1 = std::chrono::steady_clock::now();
  auto r = tcp_get(conn, view("k"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(r->has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - t1, 5s);
  EXPECT_EQ(srv.accepted(), 2);
}

TEST(TcpTransport, PeerThatAnswersInHttpIsNamedAsAnHttpPort) {
  struct Case {
    const char* name;
    std::string answer;  // the peer's first bytes, in place of a frame
    bool http;           // whether the error names an HTTP port
  };
  const Case cases[] = {
      {"an admin port's refusal", "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", true},
      {"the status line alone", "HTTP", true},
      {"another length over the cap", std::string("\xff\xff\xff\x7f", 4), false},
      {"lower-case letters", "http/1.1 400 Bad Request\r\n\r\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer srv([&](FakeConn& conn, const Request&) {
      conn.raw(Bytes(c.answer.begin(), c.answer.end()));
      conn.close();
    });
    auto conn = connect_to(srv);
    auto r = tcp_get(conn, view("k"));
    ASSERT_FALSE(r);
    const auto port = srv.address().substr(srv.address().rfind(':') + 1);
    const std::string hint = fmt::format(
        "{} answered in HTTP: it looks like an HTTP port, such as a vantu server's admin port; the data port is the "
        "admin port minus one (127.0.0.1:{})",
        srv.address(), std::stoi(port) - 1);
    EXPECT_EQ(r.error().message(), c.http ? "connection closed\n" + hint : std::string("connection closed"));
  }
}

TEST(TcpTransport, HttpAnswerHintNamesTheDataPortWhenThePortReads) {
  const std::pair<const char*, const char*> cases[] = {
      {"10.0.0.7:9901", "(10.0.0.7:9900)"},
      {"[::1]:9901", "([::1]:9900)"},
      {"admin.example:80", "(admin.example:79)"},
      {"host:1", nullptr},
      {"host:70000", nullptr},
      {"host", nullptr},
  };
  for (const auto& [addr, data] : cases) {
    SCOPED_TRACE(addr);
    const std::string hint = http_answer_hint(addr);
    EXPECT_TRUE(hint.starts_with(std::string(addr) + " answered in HTTP: ")) << hint;
    if (data) EXPECT_TRUE(hint.ends_with(std::string("minus one ") + data)) << hint;
    else EXPECT_TRUE(hint.ends_with("minus one")) << hint;
  }
}

TEST(TcpTransport, UnverifiableRequestFailsEveryWaiterOnTheLinkAtOnce) {
  // The first socket holds three requests, then answers as a server that could not verify them
  // (InvalidRequest under id 0); a later socket answers normally.
  std::mutex mu;
  int held = 0;
  FakeServer srv([&](FakeConn& c, const Request& r) {
    std::lock_guard lock(mu);
    if (srv.accepted() == 1) {
      if (++held == 3) c.send(reply(MessageType::InvalidRequest, 0));
      return;
    }
    c.send(reply(MessageType::NotFound, r.header.request_id));
  });
  TcpConnection conn(srv.address(), std::nullopt, testing::fake_key(), 20s);
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<std::future<std::string>> f;
  for (int i = 0; i < 3; ++i)
    f.push_back(std::async(std::launch::async, [&] {
      auto r = tcp_get(conn, view("k"));
      return r ? std::string("ok") : r.error().message();
    }));
  for (auto& x : f) EXPECT_EQ(x.get(), kRequestRejected);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  // The link was dropped: the next request opens a new socket instead of writing into the old one.
  auto r = tcp_get(conn, view("k"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(r->has_value());
  EXPECT_EQ(srv.accepted(), 2);
  EXPECT_EQ(conn.generation(), 2u);
}

TEST(TcpTransport, RejectionOfTheDevelopmentKeySaysWhereBothSidesTakeIt) {
  FakeServer srv([&](FakeConn& c, const Request&) { c.send(reply(MessageType::InvalidRequest, 0)); });
  const std::string with_hint = std::string(kRequestRejected) + "\n" + std::string(kDevelopmentKeyHint);
  const std::pair<std::shared_ptr<const vantu_proto::AuthKey>, std::string> cases[] = {
      {std::make_shared<const vantu_proto::AuthKey>(vantu_proto::AuthKey::development()), with_hint},
      {testing::fake_key(), std::string(kRequestRejected)},
  };
  for (const auto& [key, text] : cases) {
    TcpConnection conn(srv.address(), std::nullopt, key, 5s);
    auto get = tcp_get(conn, view("k"));
    ASSERT_FALSE(get);
    EXPECT_EQ(get.error().message(), text);
    // A request after the link closed learns the same from the closed link or the next one.
    auto again = tcp_get(conn, view("k"));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), text);
  }
}

TEST(TcpTransport, OversizedMessageRefusedAndMalformedFramesSkipped) {
  std::atomic<int> n{0};
  FakeServer srv([&](FakeConn& c, const Request& r) {
    // A frame whose header is not a message comes first; the reader skips it.
    if (n++ == 0) c.send(Bytes(20, 0xEE));
    c.send(get_ok(r.header.request_id, Bytes{5}));
  });
  auto conn = connect_to(srv);
  auto ok = tcp_get(conn, view("k"));
  ASSERT_TRUE(ok && ok->has_value()) << (ok ? "" : ok.error().message());
  Bytes huge(vantu_proto::TCP_FRAME_CAP + 1);
  auto r = conn.request(ByteView(huge), conn.next_request_id());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "tcp message 16785409 exceeds cap 16785408");
  EXPECT_TRUE(tcp_get(conn, view("k")));
  EXPECT_EQ(srv.accepted(), 2);
}

TEST(TcpTransport, BindAddresses) {
  auto store = std::make_shared<Store>();
  FakeServer srv([store](FakeConn& c, const Request& r) { (*store)(c, r); });
  for (const char* bind : {"127.0.0.1", "127.0.0.1:0"}) {
    auto conn = connect_to(srv, bind);
    EXPECT_TRUE(tcp_get(conn, view("k"))) << bind;
  }
  auto v6 = tcp_get(connect_to(srv, "::1"), view("k"));
  ASSERT_FALSE(v6);
  EXPECT_TRUE(v6.error().message().starts_with("invalid bind address ::1")) << v6.error().message();
  auto fam = tcp_get(connect_to(srv, "[::1]:0"), view("k"));
  ASSERT_FALSE(fam);
  EXPECT_EQ(fam.error().message(), "bind [::1]:0 and target " + srv.address() + " have different address families");
  auto unresolved = tcp_get(TcpConnection("no-port-here", std::nullopt, testing::fake_key()), view("k"));
  ASSERT_FALSE(unresolved);
  EXPECT_EQ(unresolved.error().message(), "no socket addr resolved for no-port-here");
}

TEST(TcpTransport, ExistsEncodingAndDecoding) {
  const auto key = testing::fake_key();
  FakeServer srv([key](FakeConn& c, const Request& r) {
    auto q = vantu_proto::decode<vantu_proto::ExistsRequest>(r.message(), vantu_proto::BODY_CAP_TCP).value();
    vantu_proto::ExistsResponse resp;
    for (auto k : q.keys) resp.present.push_back(k.size() % 2 == 1);
    c.send(rec(MessageType::ExistsOk, r.header.request_id, resp));
  });
  auto conn = connect_to(srv);
  const ByteView keys[] = {view("a"), view("bb"), view("ccc")};
  auto r = tcp_exists(conn, keys);
  ASSERT_TRUE(r) << r.error().render();
  EXPECT_EQ(*r, (std::vector<bool>{true, false, true}));
  // A flag byte of 2 and leftover bytes are refused.
  Bytes bad = *vantu_proto::encode_raw(*key, MessageType::ExistsOk, 1, Bytes{1, 0, 0, 0, 0, 0, 0, 0, 2});
  EXPECT_FALSE(decode_exists_reply(ByteView(bad.data(), bad.size() - 40), 65536));
  Bytes extra = *vantu_proto::encode_raw(*key, MessageType::ExistsOk, 1, Bytes{1, 0, 0, 0, 0, 0, 0, 0, 1, 0});
  auto e = decode_exists_reply(ByteView(extra.data(), extra.size() - 40), 65536);
  ASSERT_FALSE(e);
  EXPECT_NE(e.error().message().find("Slice had bytes remaining"), std::string::npos) << e.error().message();
  Bytes big(8 + 70000, 0);
  std::uint64_t cnt = 70000;
  std::memcpy(big.data(), &cnt, 8);
  Bytes bigmsg = *vantu_proto::encode_raw(*key, MessageType::ExistsOk, 1, big);
  EXPECT_FALSE(decode_exists_reply(ByteView(bigmsg.data(), bigmsg.size() - 40), 65536));
  EXPECT_TRUE(decode_exists_reply(ByteView(bigmsg.data(), bigmsg.size() - 40), vantu_proto::BODY_CAP_TCP));
}

TEST(TcpTransport, BatchRpcsOfTheDcSession) {
  FakeServer srv([](FakeConn& c, const Request& r) {
    auto q = vantu_proto::decode<vantu_proto::BatchRequest>(r.message(), vantu_proto::BODY_CAP_TCP).value();
    if (r.header.msg_type == MessageType::TcpBatchWrite) return c.send(reply(MessageType::ServerError, r.header.request_id));
    vantu_proto::BatchResponse resp;
    for (const auto& e : q.entries) resp.results.push_back({e.len != 0, e.len, std::nullopt});
    resp.total_bytes = q.conn_id;  // echo the session id back so the test sees it travelled
    c.send(rec(MessageType::TcpBatchReadOk, r.header.request_id, resp));
  });
  auto conn = connect_to(srv);
  const std::string k = "key";
  std::vector<vantu_proto::BatchEntry> entries = {{vantu_proto::Key(view(k)), 0x1000, 7, 64, 0},
                                                  {vantu_proto::Key(view(k)), 0x2000, 7, 0, 0}};
  auto r = tcp_batch_read(conn, 77, entries);
  ASSERT_TRUE(r) << r.error().render();
  ASSERT_EQ(r->results.size(), 2u);
  EXPECT_TRUE(r->results[0].success);
  EXPECT_FALSE(r->results[1].success);
  EXPECT_EQ(r->total_bytes, 77u);
  auto w = tcp_batch_write(conn, 77, entries);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message(), "TcpBatchWrite: server error ServerError");
}

TEST(TcpPipeline, AtMostSixteenInFlightAndChunkedSecondPass) {
  auto store = std::make_shared<Store>();
  std::atomic<int> outstanding{0}, peak{0};
  std::mutex mu;
  std::vector<std::pair<Request, FakeConn*>> held;
  // Replies are released only once the client stops sending, so the peak is what it keeps in flight.
  FakeServer srv([&](FakeConn& c, const Request& r) {
    if (r.header.msg_type != MessageType::TcpGet) return (*store)(c, r);
    int now = ++outstanding;
    int p = peak.load();
    while (now > p && !peak.compare_exchange_weak(p, now)) {
    }
    std::lock_guard lock(mu);
    held.push_back({r, &c});
    if (outstanding.load() >= 16 || held.size() >= 8) {
      for (auto& [req, conn] : held) {
        --outstanding;
        (*store)(*conn, req);
      }
      held.clear();
    }
  });
  // Every held reply is released by the fortieth get, so no deadline is reached on purpose here:
  // the default one, since the 17 MiB value's chunks take longer than a short one on a busy machine.
  TcpConnection conn(srv.address(), std::nullopt, testing::fake_key());
  std::vector<std::string> keys;
  for (int i = 0; i < 40; ++i) {
    keys.push_back("p" + std::to_string(i));
    if (i % 3 != 0) {
      auto put = tcp_put(conn, view(keys.back()), pattern(i == 20 ? (17u << 20) : 100 + i));
      ASSERT_TRUE(put) << put.error().one_line();
    }
  }
  std::vector<ByteView> kv;
  for (auto& k : keys) kv.push_back(view(k));
  auto slots = tcp_batch_get_pipelined(conn, kv);
  ASSERT_EQ(slots.size(), 40u);
  for (int i = 0; i < 40; ++i) {
    SCOPED_TRACE(i);
    if (i % 3 == 0) {
      EXPECT_TRUE(std::holds_alternative<Miss>(slots[i]));
    } else {
      ASSERT_TRUE(std::holds_alternative<Value>(slots[i]));
      EXPECT_EQ(std::get<Value>(slots[i]).to_vector(), pattern(i == 20 ? (17u << 20) : 100 + i));
    }
  }
  EXPECT_LE(peak.load(), 16);
  EXPECT_GE(peak.load(), 8);
}

// Each request waits the whole timeout from the start of the wait for it: against a silent server
// the requests time out one after the other.
TEST(TcpPipeline, SilentServerTimesOutEachRequestInTurn) {
  FakeServer srv([](FakeConn&, const Request&) {});
  auto conn = connect_to(srv);
  std::vector<std::string> keys(3, "k");
  std::vector<ByteView> kv;
  for (auto& k : keys) kv.push_back(view(k));
  const auto t0 = std::chrono::steady_clock::now();
  auto slots = tcp_batch_get_pipelined(conn, kv);
  const auto took = std::chrono::steady_clock::now() - t0;
  for (auto& s : slots) EXPECT_EQ(std::get<std::string>(s), "TCP batch: request timed out after 400ms");
  EXPECT_GE(took, 3 * kShort);
}

// A reply that comes later than the timeout after its send, but within it from the start of the
// wait for it (the reply before it took most of a timeout), still fills its slot.
TEST(TcpPipeline, TheTimeoutCountsFromTheStartOfEachWait) {
  constexpr std::chrono::milliseconds kTimeout = 2s;
  std::mutex mu;
  std::vector<std::thread> late;
  int seen = 0;
  FakeServer srv([&](FakeConn& c, const Request& r) {
    std::lock_guard lock(mu);
    const auto delay = ++seen == 1 ? kTimeout * 7 / 10 : kTimeout * 14 / 10;
    late.emplace_back([&c, id = r.header.request_id, delay] {
      std::this_thread::sleep_for(delay);
      c.send(get_ok(id, Bytes{static_cast<std::uint8_t>(id)}));
    });
  });
  TcpConnection conn(srv.address(), std::nullopt, testing::fake_key(), kTimeout);
  std::vector<std::string> keys = {"a", "b"};
  std::vector<ByteView> kv;
  for (auto& k : keys) kv.push_back(view(k));
  auto slots = tcp_batch_get_pipelined(conn, kv);
  EXPECT_EQ(slots.size(), 2u);
  for (auto& s : slots)
    EXPECT_TRUE(std::holds_alternative<Value>(s)) << std::get<std::string>(s);
  // The late answers reach the server's connection, which lives as long as the server: join them
  // before it goes (no assertion above returns early).
  std::lock_guard lock(mu);
  for (auto& t : late) t.join();
}

TEST(TcpPipeline, CloseAfterFifthReply) {
  std::atomic<int> n{0};
  std::mutex mu;
  FakeServer srv([&](FakeConn& c, const Request& r) {
    std::lock_guard lock(mu);
    int i = n++;
    if (i < 5) c.send(get_ok(r.header.request_id, Bytes{1}));
    else if (i == 5) c.close();
  });
  TcpConnection conn(srv.address(), std::nullopt, testing::fake_key(), 5s);
  std::vector<std::string> keys(30, "k");
  std::vector<ByteView> kv;
  for (auto& k : keys) kv.push_back(view(k));
  auto slots = tcp_batch_get_pipelined(conn, kv);
  // The close reaches the client either through its reader ("connection closed") or through a
  // send into the dead socket; whichever comes first aborts the items never sent.
  int ok = 0, closed = 0, send_failed = 0, aborted = 0;
  for (auto& s : slots) {
    if (std::holds_alternative<Value>(s)) {
      ++ok;
      continue;
    }
    const std::string& t = std::get<std::string>(s);
    if (t == "connection closed") ++closed;
    else if (t.starts_with("TCP batch send failed: ")) ++send_failed;
    else if (t.starts_with("TCP batch aborted by an earlier failure: ")) ++aborted;
  }
  EXPECT_EQ(ok, 5);
  EXPECT_GE(closed, 1);
  EXPECT_LE(send_failed, 1);
  EXPECT_EQ(ok + closed + send_failed + aborted, 30);
  EXPECT_GT(aborted, 0);
}

TEST(TcpPipeline, PutsPipelinedUnlessAValueNeedsChunks) {
  auto store = std::make_shared<Store>();
  FakeServer srv([store](FakeConn& c, const Request& r) { (*store)(c, r); });
  // The 16 MiB value travels in chunks through the fake server: the default deadline, since a
  // sanitized build on a busy machine can take longer than the short one per chunk.
  TcpConnection conn(srv.address(), std::nullopt, testing::fake_key());
  // Room for the fourth item up front: the views below must not move with a reallocation.
  std::vector<std::string> keys = {"a", "b", "c"};
  std::vector<Bytes> vals = {pattern(10), pattern(0), pattern(1000)};
  keys.reserve(4);
  vals.reserve(4);
  std::vector<std::pair<ByteView, ByteView>> items;
  for (int i = 0; i < 3; ++i) items.emplace_back(view(keys[i]), vals[i]);
  auto slots = tcp_batch_put_pipelined(conn, items);
  for (auto& s : slots) EXPECT_TRUE(std::holds_alternative<PutResult>(s));
  vals.push_back(pattern((16u << 20) + 5));
  keys.push_back("big");
  items.emplace_back(view(keys[3]), vals[3]);
  store->seen.clear();
  slots = tcp_batch_put_pipelined(conn, items);
  for (auto& s : slots)
    EXPECT_TRUE(std::holds_alternative<PutResult>(s)) << std::get<std::string>(s);
  EXPECT_EQ(store->values.at(Bytes{'b', 'i', 'g'}), vals[3]);
  EXPECT_EQ(std::count(store->seen.begin(), store->seen.end(), MessageType::TcpPutCommit), 1);
  EXPECT_TRUE(tcp_batch_put_pipelined(conn, {}).empty());
}

// The sink form hands each value over as it arrives, the chunked one included, and buffers kept
// from earlier frames never show their old bytes in a later, shorter value.
TEST(TcpPipeline, SinkTakesEveryValueOnceWithItsOwnBytes) {
  auto store = std::make_shared<Store>();
  FakeServer srv([store](FakeConn& c, const Request& r) { (*store)(c, r); });
  TcpConnection conn(srv.address(), std::nullopt, testing::fake_key());
  auto filled = [](std::size_t n, std::uint8_t seed) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 7);
    return b;
  };
  struct Round {
    std::vector<std::optional<std::size_t>> sizes;  // nullopt: never stored
    std::uint8_t seed;
  };
  const std::vector<Round> rounds = {
      {{std::size_t{100}, std::nullopt, std::size_t{2u << 20}, std::size_t{1u << 20}, std::size_t{17u << 20},
        std::size_t{0}},
       1},
      {{std::size_t{(1u << 20) - 3}, std::size_t{300u << 10}, std::nullopt, std::size_t{5}, std::size_t{2u << 20}}, 9},
  };
  for (std::size_t r = 0; r < rounds.size(); ++r) {
    SCOPED_TRACE(r);
    const auto& round = rounds[r];
    std::vector<std::string> keys;
    std::vector<Bytes> want(round.sizes.size());
    for (std::size_t i = 0; i < round.sizes.size(); ++i) {
      keys.push_back("s" + std::to_string(r) + "_" + std::to_string(i));
      if (!round.sizes[i]) continue;
      want[i] = filled(*round.sizes[i], static_cast<std::uint8_t>(round.seed + i));
      auto put = tcp_put(conn, view(keys.back()), want[i]);
      ASSERT_TRUE(put) << put.error().one_line();
    }
    std::vector<ByteView> kv;
    for (auto& k : keys) kv.push_back(view(k));
    std::vector<std::optional<Bytes>> got(keys.size());
    std::vector<int> calls(keys.size(), 0);
    auto slots = tcp_batch_get_pipelined(conn, kv, [&](std::size_t i, ByteView v) {
      ASSERT_LT(i, keys.size());
      ++calls[i];
      got[i] = Bytes(v.begin(), v.end());
    });
    ASSERT_EQ(slots.size(), keys.size());
    for (std::size_t i = 0; i < keys.size(); ++i) {
      SCOPED_TRACE(i);
      if (!round.sizes[i]) {
        EXPECT_TRUE(std::holds_alternative<Miss>(slots[i]));
        EXPECT_EQ(calls[i], 0);
        continue;
      }
      ASSERT_TRUE(std::holds_alternative<Value>(slots[i]));
      EXPECT_EQ(calls[i], 1);
      ASSERT_TRUE(got[i]);
      EXPECT_EQ(got[i]->size(), want[i].size());
      EXPECT_TRUE(*got[i] == want[i]);
    }
  }
  EXPECT_LE(process_frame_pool().kept(), FramePool::kKeptBytes);
}

}  // namespace
}  // namespace vantu_client::tcp
