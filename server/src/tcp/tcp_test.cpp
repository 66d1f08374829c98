// The TCP data server against raw client sockets on 127.0.0.1:0.
#include "server/src/tcp/tcp.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include <condition_variable>
#include <cstdio>
#include <future>
#include <set>
#include <thread>

#include "proto/src/tcp.hpp"
#include "common/src/log.hpp"
#include "server/src/handler/handler_test_util.hpp"

namespace vantu::tcp {
namespace {

using namespace handler::testing;
using handler::HandlerContext;
using handler::Reply;
using handler::RequestOrigin;
using handler::SessionContext;
namespace asio = boost::asio;
using namespace std::chrono_literals;

// Rails whose Connect blocks until the test releases its request id, so requests can be held in
// flight and finished in any order.
class GateRails final : public handler::RailFabric {
 public:
  explicit GateRails(std::shared_ptr<const proto::AuthKey> key) : key_(std::move(key)) {}
  std::size_t rail_count() const override { return 1; }
  std::uint32_t region_rkey(const RequestOrigin&) const override { return 0; }
  handler::ReadKey read_rkey(const RequestOrigin&, index::entry::BlockEntry&) override { return {}; }
  void remove_connection(std::uint64_t id, bool) override {
    std::lock_guard lk(mu_);
    removed_.push_back(id);
    cv_.notify_all();
  }
  Reply rdma_request(MessageType, proto::ByteView, std::uint64_t id, const RequestOrigin&,
                     SessionContext* session) override {
    std::unique_lock lk(mu_);
    ++entered_;
    cv_.notify_all();
    cv_.wait_for(lk, 20s, [&] { return released_.contains(id); });
    if (session) session->connections.insert(id);
    proto::ConnectResponse r{};
    r.conn_id = id;
    return *proto::encode(*key_, MessageType::ConnectOk, id, r);
  }

  void release(std::uint64_t id) {
    std::lock_guard lk(mu_);
    released_.insert(id);
    cv_.notify_all();
  }
  void release_all() {
    std::lock_guard lk(mu_);
    for (std::uint64_t i = 0; i < 1000; ++i) released_.insert(i);
    cv_.notify_all();
  }
  bool wait_entered(std::size_t n, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return entered_ >= n; });
  }
  std::size_t entered() {
    std::lock_guard lk(mu_);
    return entered_;
  }
  std::vector<std::uint64_t> wait_removed(std::size_t n) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, 10s, [&] { return removed_.size() >= n; });
    return removed_;
  }

 private:
  std::shared_ptr<const proto::AuthKey> key_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::size_t entered_ = 0;
  std::set<std::uint64_t> released_;
  std::vector<std::uint64_t> removed_;
};

class Server {
 public:
  explicit Server(std::shared_ptr<HandlerContext> ctx, ServeOptions options = {}, std::size_t loops = 2)
      : ctx_(std::move(ctx)) {
    auto rt = runtime::Runtime::build(2);
    if (!rt) throw std::runtime_error(rt.error().render());
    rt_ = std::move(*rt);
    acceptor_.emplace(rt_->io(), asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    port_ = acceptor_->local_endpoint().port();
    // Sessions on connection loops, as the program serves them.
    if (!options.loops) options.loops = &rt_->add_loops(loops, "tcp-test");
    asio::co_spawn(rt_->io(), serve_on(*acceptor_, ctx_, *rt_, std::move(options)), asio::detached);
  }
  ~Server() {
    std::promise<void> closed;
    asio::post(rt_->io(), [&] {
      boost::system::error_code ec;
      acceptor_->close(ec);
      closed.set_value();
    });
    closed.get_future().wait_for(5s);
    rt_->shutdown();
  }
  std::uint16_t port() const { return port_; }
  HandlerContext& ctx() { return *ctx_; }

 private:
  std::shared_ptr<HandlerContext> ctx_;
  std::unique_ptr<runtime::Runtime> rt_;
  std::optional<asio::ip::tcp::acceptor> acceptor_;
  std::uint16_t port_ = 0;
};

// A blocking client socket; every read waits at most 20 s.
class Client {
 public:
  explicit Client(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval tv{20, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ADD_FAILURE() << "connect failed";
  }
  ~Client() { close(); }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  void send(const Bytes& msg) { ASSERT_TRUE(proto::tcp::write_frame(fd_, msg).has_value()); }
  void send_raw(const void* p, std::size_t n) { ASSERT_EQ(::send(fd_, p, n, MSG_NOSIGNAL), static_cast<ssize_t>(n)); }
  // Sends what the socket takes at once; the rest is dropped.
  std::size_t send_some(const void* p, std::size_t n) {
    const ssize_t k = ::send(fd_, p, n, MSG_NOSIGNAL | MSG_DONTWAIT);
    return k < 0 ? 0 : static_cast<std::size_t>(k);
  }
  void shutdown_send() { ::shutdown(fd_, SHUT_WR); }
  ParsedReply recv() {
    auto f = proto::tcp::read_frame(fd_);
    if (!f) {
      ADD_FAILURE() << "read_frame: " << f.error().message;
      return {};
    }
    return parse(*f);
  }
  // True when the server closed the connection (no further frame).
  bool at_eof() {
    std::uint8_t b;
    return ::recv(fd_, &b, 1, 0) == 0;
  }
  ParsedReply call(const Bytes& msg) {
    send(msg);
    return recv();
  }

 private:
  int fd_;
};

Bytes connect_request(std::uint64_t id) { return request(MessageType::Connect, id, proto::ConnectRequest{}); }

TEST(TcpServer, ValuesOfEverySizeRoundTrip) {
  Server srv(make_context({.pool_bytes = 256 * kMiB, .slab_bytes = 4 * kMiB, .storage = true}));
  Client c(srv.port());
  std::uint64_t id = 100;
  for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{4 * kMiB}, std::size_t{4 * kMiB + 1},
                        std::size_t{proto::TCP_VALUE_MAX}}) {
    SCOPED_TRACE(n);
    const std::string key = "key-" + std::to_string(n);
    const Bytes value = pattern(n, static_cast<std::uint32_t>(n + 1));
    auto r = c.call(request(MessageType::TcpPut, ++id, proto::TcpPutRequest{proto::Key(key), value}));
    ASSERT_EQ(r.type, MessageType::TcpPutOk);
    EXPECT_EQ(r.id, id);
    r = c.call(request(MessageType::TcpGet, ++id, proto::TcpGetRequest{proto::Key(key)}));
    ASSERT_EQ(r.type, MessageType::TcpGetOk);
    auto got = decode_reply<proto::TcpGetResponse>(r).value;
    EXPECT_TRUE(std::equal(got.begin(), got.end(), value.begin(), value.end()));
    r = c.call(request(MessageType::Exists, ++id, proto::ExistsRequest{{proto::Key(key), proto::Key("nope")}}));
    EXPECT_EQ(decode_reply<proto::ExistsResponse>(r).present, (std::vector<bool>{true, false}));
    r = c.call(request(MessageType::TcpDelete, ++id, proto::TcpDeleteRequest{proto::Key(key)}));
    EXPECT_EQ(r.type, MessageType::TcpDeleteOk);
    r = c.call(request(MessageType::TcpGet, ++id, proto::TcpGetRequest{proto::Key(key)}));
    EXPECT_EQ(r.type, MessageType::NotFound);
  }

  // 40 MiB: chunked both ways; the whole-value get refuses it.
  const Bytes big = pattern(40 * kMiB, 99);
  auto r = c.call(request(MessageType::TcpPutBegin, ++id, proto::TcpPutBeginRequest{proto::Key("big"), big.size()}));
  ASSERT_EQ(r.type, MessageType::TcpPutBeginOk);
  const std::uint64_t block = decode_reply<proto::TcpPutBeginResponse>(r).block_id;
  for (std::uint64_t off = 0; off < big.size(); off += proto::TCP_CHUNK_LEN) {
    const std::uint64_t n = std::min<std::uint64_t>(proto::TCP_CHUNK_LEN, big.size() - off);
    r = c.call(request(MessageType::TcpPutChunk, ++id,
                       proto::TcpPutChunkRequest{block, off, proto::ByteView(big).subspan(off, n)}));
    ASSERT_EQ(r.type, MessageType::TcpPutChunkOk);
  }
  ASSERT_EQ(c.call(request(MessageType::TcpPutCommit, ++id, proto::TcpPutCommitRequest{block, big.size()})).type,
            MessageType::TcpPutCommitOk);
  EXPECT_EQ(c.call(request(MessageType::TcpGet, ++id, proto::TcpGetRequest{proto::Key("big")})).type,
            MessageType::PayloadTooLarge);
  r = c.call(request(MessageType::TcpGetBegin, ++id, proto::TcpGetBeginRequest{proto::Key("big")}));
  ASSERT_EQ(r.type, MessageType::TcpGetBeginOk);
  auto begin = decode_reply<proto::TcpGetBeginResponse>(r);
  ASSERT_EQ(begin.data_len, big.size());
  Bytes back;
  for (std::uint64_t off = 0; off < begin.data_len; off += proto::TCP_CHUNK_LEN) {
    const std::uint64_t n = std::min<std::uint64_t>(proto::TCP_CHUNK_LEN, begin.data_len - off);
    r = c.call(request(MessageType::TcpGetChunk, ++id, proto::TcpGetChunkRequest{begin.block_id, off, n}));
    ASSERT_EQ(r.type, MessageType::TcpGetChunkOk);
    auto d = decode_reply<proto::TcpGetChunkResponse>(r).data;
    back.insert(back.end(), d.begin(), d.end());
  }
  EXPECT_TRUE(back == big);
}

TEST(TcpServer, MemoryOnlyRefusesMoreThanOneSlab) {
  Server srv(make_context());  // 1 MiB slabs
  Client c(srv.port());
  EXPECT_EQ(c.call(request(MessageType::TcpPut, 1, proto::TcpPutRequest{proto::Key("a"), Bytes(kMiB, 1)})).type,
            MessageType::TcpPutOk);
  EXPECT_EQ(c.call(request(MessageType::TcpPut, 2, proto::TcpPutRequest{proto::Key("b"), Bytes(kMiB + 1, 1)})).type,
            MessageType::NoSpace);
  EXPECT_EQ(c.call(request(MessageType::TcpPutBegin, 3, proto::TcpPutBeginRequest{proto::Key("c"), 40 * kMiB})).type,
            MessageType::NoSpace);
  EXPECT_EQ(srv.ctx().metrics->no_space_total->get(), 0);
}

TEST(TcpServer, UnauthenticatedFramesAreAnsweredWithIdZero) {
  Server srv(make_context());
  Client c(srv.port());
  Bytes good = request(MessageType::TcpGet, 5, proto::TcpGetRequest{proto::Key("x")});
  Bytes flipped = good;
  flipped[good.size() - 3] ^= 0x10;
  for (const Bytes& m : {Bytes(good.begin(), good.begin() + 53), flipped}) {
    auto r = c.call(m);
    EXPECT_EQ(r.type, MessageType::InvalidRequest);
    EXPECT_EQ(r.id, 0u);
  }
  auto r = c.call(raw_request(MessageType::TcpGetOk, 6, {}));
  EXPECT_EQ(r.type, MessageType::InvalidRequest);
  EXPECT_EQ(r.id, 6u);
  EXPECT_EQ(c.call(good).type, MessageType::NotFound);  // the session goes on
  EXPECT_EQ(srv.ctx().metrics->invalid_requests_total->get(), 2);
}

TEST(TcpServer, SixtyFifthRequestWaitsForAReplySlot) {
  auto ctx = make_context();
  auto rails = std::make_shared<GateRails>(ctx->auth_key);
  ctx->rails = rails;
  Server srv(ctx);
  Client c(srv.port());
  for (std::uint64_t id = 1; id <= 65; ++id) c.send(connect_request(id));
  ASSERT_TRUE(rails->wait_entered(64));
  EXPECT_FALSE(rails->wait_entered(65, 300ms)) << "the 65th frame was dispatched with every permit out";
  // Finishing request 40 frees one slot; its reply comes first, then the 65th is dispatched.
  rails->release(40);
  auto r = c.recv();
  EXPECT_EQ(r.type, MessageType::ConnectOk);
  EXPECT_EQ(r.id, 40u);
  EXPECT_TRUE(rails->wait_entered(65));
  // Replies in completion order.
  for (std::uint64_t id : {65, 3, 64, 1}) {
    rails->release(id);
    EXPECT_EQ(c.recv().id, id);
  }
  rails->release_all();
  std::set<std::uint64_t> rest;
  for (int i = 0; i < 60; ++i) rest.insert(c.recv().id);
  EXPECT_EQ(rest.size(), 60u);
}

TEST(TcpServer, ZeroLengthFrameEndsTheSessionAfterPendingReplies) {
  auto ctx = make_context();
  auto rails = std::make_shared<GateRails>(ctx->auth_key);
  ctx->rails = rails;
  Server srv(ctx);
  Client c(srv.port());
  c.send(connect_request(1));
  c.send(connect_request(2));
  ASSERT_TRUE(rails->wait_entered(2));
  const std::uint32_t zero = 0;
  c.send_raw(&zero, 4);
  std::this_thread::sleep_for(50ms);
  rails->release(2);
  EXPECT_EQ(c.recv().id, 2u);
  rails->release(1);
  EXPECT_EQ(c.recv().id, 1u);
  EXPECT_TRUE(c.at_eof());
  // Both connections the session attached are released with it.
  auto removed = rails->wait_removed(2);
  EXPECT_EQ(std::set<std::uint64_t>(removed.begin(), removed.end()), (std::set<std::uint64_t>{1, 2}));
}

TEST(TcpServer, ClientHalfCloseStillGetsItsReplies) {
  Server srv(make_context());
  Client c(srv.port());
  for (std::uint64_t id = 1; id <= 3; ++id)
    c.send(request(MessageType::TcpPut, id, proto::TcpPutRequest{proto::Key("k"), Bytes(10, 1)}));
  c.shutdown_send();
  std::set<std::uint64_t> ids;
  for (int i = 0; i < 3; ++i) ids.insert(c.recv().id);
  EXPECT_EQ(ids, (std::set<std::uint64_t>{1, 2, 3}));
  EXPECT_TRUE(c.at_eof());
}

TEST(TcpServer, FrameCapIsEnforcedBeforeReadingTheBody) {
  Server srv(make_context());
  {
    // Exactly the cap is read and dispatched (it does not verify: 242 with id 0).
    Client c(srv.port());
    const std::uint32_t len = proto::TCP_FRAME_CAP;
    c.send_raw(&len, 4);
    Bytes body(len, 0x5A);
    c.send_raw(body.data(), body.size());
    auto r = c.recv();
    EXPECT_EQ(r.type, MessageType::InvalidRequest);
    EXPECT_EQ(r.id, 0u);
  }
  {
    // One more ends the session at once; the announced bytes are never awaited.
    Client c(srv.port());
    const std::uint32_t len = proto::TCP_FRAME_CAP + 1;
    c.send_raw(&len, 4);
    EXPECT_TRUE(c.at_eof());
  }
}

TEST(TcpServer, IdsOfAnotherSessionAreRefused) {
  auto ctx = make_context({.pool_bytes = 64 * kMiB, .slab_bytes = 4 * kMiB, .storage = true});
  auto rails = std::make_shared<GateRails>(ctx->auth_key);
  rails->release_all();
  ctx->rails = rails;
  Server srv(ctx);
  Client a(srv.port()), b(srv.port());
  ASSERT_EQ(a.call(connect_request(7)).type, MessageType::ConnectOk);  // session A holds conn id 7
  EXPECT_EQ(b.call(request(MessageType::TcpDetach, 1, proto::TcpDetachRequest{7})).type, MessageType::TcpDetachOk);

  auto r = a.call(request(MessageType::TcpPutBegin, 2, proto::TcpPutBeginRequest{proto::Key("u"), 8}));
  ASSERT_EQ(r.type, MessageType::TcpPutBeginOk);
  const std::uint64_t block = decode_reply<proto::TcpPutBeginResponse>(r).block_id;
  const Bytes evil(8, 0xEE), good = pattern(8, 8);
  EXPECT_EQ(b.call(request(MessageType::TcpPutChunk, 3, proto::TcpPutChunkRequest{block, 0, evil})).type,
            MessageType::ServerError);
  EXPECT_EQ(b.call(request(MessageType::TcpPutCommit, 4, proto::TcpPutCommitRequest{block, 8})).type,
            MessageType::ServerError);
  ASSERT_EQ(a.call(request(MessageType::TcpPutChunk, 5, proto::TcpPutChunkRequest{block, 0, good})).type,
            MessageType::TcpPutChunkOk);
  ASSERT_EQ(a.call(request(MessageType::TcpPutCommit, 6, proto::TcpPutCommitRequest{block, 8})).type,
            MessageType::TcpPutCommitOk);
  r = b.call(request(MessageType::TcpGet, 7, proto::TcpGetRequest{proto::Key("u")}));
  ASSERT_EQ(r.type, MessageType::TcpGetOk);
  auto v = decode_reply<proto::TcpGetResponse>(r).value;
  EXPECT_TRUE(std::equal(v.begin(), v.end(), good.begin(), good.end()));

  // Nothing was detached by B; A's id goes when A's session ends.
  b.close();
  a.close();
  EXPECT_EQ(rails->wait_removed(1), (std::vector<std::uint64_t>{7}));
}

// Handlers that block (here: 64 held on the blocking pool) leave the other sessions served, and
// the memory-resident requests of the blocked session's peers never wait behind them.
// Also when both sessions share one connection loop: the blocked requests wait on the blocking
// pool, not on the loop.
TEST(TcpServer, BlockedHandlersLeaveOtherSessionsServed) {
  for (std::size_t loops : {1, 2}) {
    SCOPED_TRACE(::testing::Message() << loops << " loops");
    auto ctx = make_context();
    auto rails = std::make_shared<GateRails>(ctx->auth_key);
    ctx->rails = rails;
    Server srv(ctx, {}, loops);
    Client blocked(srv.port());
    for (std::uint64_t id = 1; id <= 64; ++id) blocked.send(connect_request(id));
    ASSERT_TRUE(rails->wait_entered(64));
    Client other(srv.port());
    const Bytes value = pattern(4096, 9);
    for (std::uint64_t i = 0; i < 200; ++i) {
      const std::string key = "k" + std::to_string(i % 7);
      ASSERT_EQ(other.call(request(MessageType::TcpPut, 1000 + 2 * i, proto::TcpPutRequest{proto::Key(key), value})).type,
                MessageType::TcpPutOk);
      auto r = other.call(request(MessageType::TcpGet, 1001 + 2 * i, proto::TcpGetRequest{proto::Key(key)}));
      ASSERT_EQ(r.type, MessageType::TcpGetOk);
      EXPECT_EQ(r.id, 1001 + 2 * i);
    }
    EXPECT_EQ(rails->entered(), 64u);
    rails->release_all();
    std::set<std::uint64_t> ids;
    for (int i = 0; i < 64; ++i) ids.insert(blocked.recv().id);
    EXPECT_EQ(ids.size(), 64u);
  }
}

// A peer that asks for far more than the socket buffers hold and does not read holds back only
// its own replies: another session on the same loop is served meanwhile, and the backlog is
// delivered whole and in order once the peer reads.
TEST(TcpServer, APeerThatDoesNotReadHoldsBackOnlyItsOwnSession) {
  Server srv(make_context({.pool_bytes = 256 * kMiB, .slab_bytes = 4 * kMiB, .storage = true}), {}, 1);
  Client slow(srv.port());
  const Bytes value = pattern(kMiB, 5);
  ASSERT_EQ(slow.call(request(MessageType::TcpPut, 1, proto::TcpPutRequest{proto::Key("v"), value})).type,
            MessageType::TcpPutOk);
  for (std::uint64_t id = 2; id < 2 + kSessionPermits; ++id)
    slow.send(request(MessageType::TcpGet, id, proto::TcpGetRequest{proto::Key("v")}));
  Client other(srv.port());
  for (std::uint64_t i = 0; i < 20; ++i) {
    auto r = other.call(request(MessageType::Exists, 100 + i, proto::ExistsRequest{{proto::Key("v")}}));
    ASSERT_EQ(r.type, MessageType::ExistsOk);
    EXPECT_EQ(r.id, 100 + i);
  }
  for (std::uint64_t id = 2; id < 2 + kSessionPermits; ++id) {
    auto r = slow.recv();
    ASSERT_EQ(r.type, MessageType::TcpGetOk);
    EXPECT_EQ(r.id, id);
    auto got = decode_reply<proto::TcpGetResponse>(r).value;
    EXPECT_TRUE(std::equal(got.begin(), got.end(), value.begin(), value.end()));
  }
}

std::uint64_t resident_bytes() {
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  unsigned long size = 0, resident = 0;
  if (f) {
    if (std::fscanf(f, "%lu %lu", &size, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return static_cast<std::uint64_t>(resident) * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 20s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kMeasuresMemory = false;  // shadow memory and quarantine make RSS meaningless
#else
constexpr bool kMeasuresMemory = true;
#endif

// Peers that announce long frames and then send little or nothing hold no more than the frame
// budget (plus each session's own buffer), others are served meanwhile, and the stalled ones are
// closed with a warning once their frame has not moved for the deadline.
TEST(TcpServer, FramesInReceptionStayWithinTheBudget) {
  auto capture = std::make_shared<log::CaptureSink>();
  log::replace_for_test(capture);
  constexpr std::uint64_t kBudget = 32 * kMiB;
  auto budget = std::make_shared<FrameBudget>(kBudget);
  Server srv(make_context(), ServeOptions{.reaper = {}, .frame_budget = budget, .frame_deadline = 1500ms});
  const std::uint64_t before = resident_bytes();

  std::vector<std::unique_ptr<Client>> silent, stalling;
  const std::uint32_t announced = 16 * kMiB;
  for (int i = 0; i < 100; ++i) {
    silent.push_back(std::make_unique<Client>(srv.port()));
    silent.back()->send_raw(&announced, 4);
  }
  const std::uint32_t cap = proto::TCP_FRAME_CAP;
  const Bytes part(4 * kMiB, 0x5A);
  std::uint64_t offered = 0;
  for (int i = 0; i < 64; ++i) {
    stalling.push_back(std::make_unique<Client>(srv.port()));
    stalling.back()->send_raw(&cap, 4);
    offered += stalling.back()->send_some(part.data(), part.size());
  }
  EXPECT_GT(offered, 4 * kBudget) << "the stalling peers must offer far more than the budget";
  ASSERT_TRUE(eventually([&] { return budget->used() + 2 * proto::tcp::FRAME_GROW_STEP > kBudget; }))
      << "used " << budget->used();

  // A fresh connection is served while the budget is taken.
  {
    Client fresh(srv.port());
    const Bytes value = pattern(4096, 4);
    ASSERT_EQ(fresh.call(request(MessageType::TcpPut, 1, proto::TcpPutRequest{proto::Key("fresh"), value})).type,
              MessageType::TcpPutOk);
    auto r = fresh.call(request(MessageType::TcpGet, 2, proto::TcpGetRequest{proto::Key("fresh")}));
    ASSERT_EQ(r.type, MessageType::TcpGetOk);
    auto got = decode_reply<proto::TcpGetResponse>(r).value;
    EXPECT_TRUE(std::equal(got.begin(), got.end(), value.begin(), value.end()));
  }
  EXPECT_LE(budget->used(), kBudget);
  if (kMeasuresMemory) {
    const std::uint64_t grown = resident_bytes() - std::min(before, resident_bytes());
    const std::uint64_t per_session = (silent.size() + stalling.size() + 1) * kSessionBuffer;
    EXPECT_LE(grown, kBudget + per_session + 16 * kMiB) << "RSS grew by " << grown / kMiB << " MiB";
  }

  // Every stalled peer is closed at its deadline, and what they held goes back.
  for (auto& c : stalling) EXPECT_TRUE(c->at_eof());
  for (auto& c : silent) EXPECT_TRUE(c->at_eof());
  EXPECT_TRUE(eventually([&] { return budget->used() == 0; }));
  EXPECT_EQ(capture->count("TCP frame stalled past the deadline; closing the connection"), 164u);
  log::replace_for_test(nullptr);
}

}  // namespace
}  // namespace vantu::tcp
