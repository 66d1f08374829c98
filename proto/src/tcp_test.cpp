/*
 * Raw socket helpers feed and drain one end of a socket pair while the framing code works on the
 * other, so expectations are set against exact wire bytes. The cursor and the write loop are
 * tested first without sockets, then the blocking reader and writer, then the coroutine forms
 * driven by an io_context. Frames too big for the kernel's buffers need a second thread, or a
 * second coroutine, on the opposite end, or both sides would stall.
 */
#include "proto/src/tcp.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include <future>
#include <numeric>
#include <thread>

#include "proto/src/frame_async.hpp"

namespace vantu_proto::tcp {
namespace {

// Owns both descriptors. A value of -1 means closed or handed over, and the destructor skips it,
// which prevents a double close.
struct SocketPair {
  int a = -1, b = -1;
  SocketPair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) std::abort();
    a = fds[0];
    b = fds[1];
  }
  ~SocketPair() {
    if (a >= 0) ::close(a);
    if (b >= 0) ::close(b);
  }
  // Asks for 4096-byte buffers; the kernel may adjust the figure. A large frame then passes only
  // as fast as the other end reads.
  void small_buffers() const {
    int sz = 4096;
    ::setsockopt(a, SOL_SOCKET, SO_SNDBUF, &sz, sizeof sz);
    ::setsockopt(b, SOL_SOCKET, SO_RCVBUF, &sz, sizeof sz);
  }
  void close_a() {
    ::close(a);
    a = -1;
  }
  void close_b() {
    ::close(b);
    b = -1;
  }
};

// Loops because send may take only part of the bytes. A failed ASSERT returns from this helper
// alone, so the calling test carries on.
void put_all(int fd, ByteView bytes) {
  std::size_t off = 0;
  while (off < bytes.size()) {
    const ssize_t k = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    ASSERT_GT(k, 0);
    off += static_cast<std::size_t>(k);
  }
}

// Stops early on end of stream or error and returns what arrived, so callers compare the size to
// notice a short read.
Bytes read_n(int fd, std::size_t n) {
  Bytes out(n);
  std::size_t off = 0;
  while (off < n) {
    const ssize_t k = ::read(fd, out.data() + off, n - off);
    if (k <= 0) break;
    off += static_cast<std::size_t>(k);
  }
  out.resize(off);
  return out;
}

Bytes le32(std::uint32_t v) {
  Bytes b(4);
  std::memcpy(b.data(), &v, 4);
  return b;
}

// True only when the peer is still open and has sent nothing: end of stream makes recv return 0. A
// pending byte is consumed by the probe.
bool nothing_pending(int fd) {
  std::uint8_t c;
  return ::recv(fd, &c, 1, MSG_DONTWAIT) < 0 && errno == EAGAIN;
}

AuthKey key() { return *AuthKey::from_hex(std::string(64, 'c')); }

// The four sizes add up to 174, the single write of the last row. Each row lists successive
// accepted byte counts and where they leave every piece.
TEST(ProtoGatherCursor, CreditsAcrossPiecesInOrder) {
  const Bytes len(4), msg(30), pay(100), tr(40);
  struct Case {
    std::vector<std::size_t> writes;
    std::array<std::size_t, 4> sent;
  };
  const std::vector<Case> cases = {
      {{4 + 25}, {4, 25, 0, 0}},              // ends inside message
      {{4 + 25, 5}, {4, 30, 0, 0}},           // continues with the last 5 bytes of message
      {{4 + 30 + 100 + 3}, {4, 30, 100, 3}},  // finishes two pieces and starts the trailer
      {{2, 2, 30, 100, 40}, {4, 30, 100, 40}},
      {{174}, {4, 30, 100, 40}},
  };
  for (const auto& c : cases) {
    GatherCursor cur;
    cur.add(len), cur.add(msg), cur.add(pay), cur.add(tr);
    for (auto w : c.writes) cur.credit(w);
    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(cur.sent(i), c.sent[i]) << i;
    EXPECT_EQ(cur.done(), cur.remaining() == 0);
  }
  // The next gathered write offers exactly what is left, complete pieces with length 0.
  GatherCursor cur;
  cur.add(len), cur.add(msg), cur.add(pay), cur.add(tr);
  cur.credit(4 + 30 + 100 + 3);
  std::array<iovec, 4> iov{};
  ASSERT_EQ(cur.fill(iov), 4);
  EXPECT_EQ(iov[0].iov_len, 0u);
  EXPECT_EQ(iov[2].iov_len, 0u);
  EXPECT_EQ(iov[3].iov_len, 37u);
  // Three trailer bytes are already credited, so the offer starts at offset 3 and covers the other
  // 37.
  EXPECT_EQ(iov[3].iov_base, tr.data() + 3);
}

// The fake writer accepts at most `step` bytes per call, so small steps end inside pieces and at
// their edges.
TEST(ProtoWriteAll, PartialWritesProduceTheExactStreamAndZeroIsAnError) {
  Bytes a(30), b(1000), c(40);
  std::iota(a.begin(), a.end(), 1);
  std::iota(b.begin(), b.end(), 50);
  std::iota(c.begin(), c.end(), 200);
  for (std::size_t step : {1u, 3u, 7u, 29u, 4096u}) {
    GatherCursor cur;
    cur.add(a), cur.add(b), cur.add(c);
    Bytes wire;
    int interrupted = 0;
    auto r = write_all(cur, [&](iovec* iov, int n) -> long {
      // The second call fails, after the first has made progress, so a retry must resume without
      // repeating or dropping bytes. With step 4096 all 1070 bytes go in the first call and this
      // branch is not reached.
      if (interrupted++ == 1) {  // one interrupted call is retried
        errno = EINTR;
        return -1;
      }
      // One budget is spent across the entries in order, as a real gathered write does;
      // zero-length entries cost nothing.
      std::size_t budget = step, took = 0;
      for (int i = 0; i < n && budget > 0; ++i) {
        const std::size_t t = std::min(budget, iov[i].iov_len);
        auto* p = static_cast<const std::uint8_t*>(iov[i].iov_base);
        wire.insert(wire.end(), p, p + t);
        budget -= t;
        took += t;
      }
      return static_cast<long>(took);
    });
    ASSERT_TRUE(r) << step;
    Bytes want = a;
    want.insert(want.end(), b.begin(), b.end());
    want.insert(want.end(), c.begin(), c.end());
    EXPECT_EQ(wire, want) << step;
  }
  GatherCursor cur;
  cur.add(a);
  auto zero = write_all(cur, [](iovec*, int) -> long { return 0; });
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().kind, IoError::Kind::WriteZero);
  // The cursor can be reused because the zero-length write returned before any credit, leaving all
  // of `a` unsent.
  auto err = write_all(cur, [](iovec*, int) -> long {
    errno = ECONNRESET;
    return -1;
  });
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().kind, IoError::Kind::Os);
  EXPECT_EQ(err.error().os_errno, ECONNRESET);
}

// The rejected length must be the only thing read: waiting for a body that was never sent would
// hang the second case.
TEST(ProtoReadFrame, LengthChecksComeBeforeTheBody) {
  {
    SocketPair sp;
    put_all(sp.a, le32(0));
    put_all(sp.a, Bytes{1, 2, 3});
    auto r = read_frame(sp.b);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, IoError::Kind::InvalidData);
    EXPECT_EQ(r.error().message, "tcp frame length is zero");
    EXPECT_EQ(read_n(sp.b, 3), (Bytes{1, 2, 3}));  // nothing after the length was consumed
  }
  {
    SocketPair sp;
    put_all(sp.a, le32(TCP_FRAME_CAP + 1));  // no body follows: the reader must not wait for one
    auto r = read_frame(sp.b);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "tcp frame 16785409 exceeds cap 16785408");
  }
}

TEST(ProtoReadFrame, ReturnsShortAndCapSizedMessages) {
  SocketPair sp;
  Bytes ten(10, 0x5A);
  // The cap-sized frame can outgrow the socket buffer, so sending it from the reading thread would
  // block before read_frame starts.
  std::thread writer([&] {
    put_all(sp.a, le32(10));
    put_all(sp.a, ten);
    Bytes big(TCP_FRAME_CAP, 0x33);
    big.back() = 0x44;
    put_all(sp.a, le32(TCP_FRAME_CAP));
    put_all(sp.a, big);
  });
  // The first frame has to stop exactly after its 10 bytes, or the next length would be read from
  // the wrong place.
  auto r = read_frame(sp.b);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, ten);  // too short for a message, but framing does not look inside
  auto big = read_frame(sp.b);
  writer.join();
  ASSERT_TRUE(big);
  EXPECT_EQ(big->size(), TCP_FRAME_CAP);
  EXPECT_EQ(big->back(), 0x44);
}

// The buffer grows in steps as bytes arrive; every step boundary keeps the bytes exact, and a
// peer that announces a long frame and stops early leaves only an error.
TEST(ProtoReadFrame, GrowsInStepsAcrossEveryBoundary) {
  const std::size_t step = FRAME_GROW_STEP, slack = 64 << 10;
  // With 1 MiB steps and 64 KiB of slack, a frame of exactly their sum is taken at once. One byte
  // more falls back to a single step, and a 3 MiB frame with 1 MiB received grows to 2 MiB.
  EXPECT_EQ(next_frame_size(0, step + slack), step + slack);
  EXPECT_EQ(next_frame_size(0, step + slack + 1), step);
  EXPECT_EQ(next_frame_size(step, 3 * step), 2 * step);
  for (std::size_t len : {std::size_t{1}, step, step + slack, step + slack + 1, 3 * step + 5}) {
    SCOPED_TRACE(len);
    SocketPair sp;
    Bytes msg(len);
    // `i * 31` alone repeats every 256 bytes; the slower second term breaks that repetition, so
    // misplaced chunks can show up in the comparison.
    for (std::size_t i = 0; i < len; ++i) msg[i] = static_cast<std::uint8_t>(i * 31 + i / 4099);
    std::thread writer([&] {
      put_all(sp.a, le32(static_cast<std::uint32_t>(len)));
      put_all(sp.a, msg);
    });
    // Reading comes before the join because the writer may be blocked until its bytes are drained.
    auto r = read_frame(sp.b);
    writer.join();
    ASSERT_TRUE(r);
    EXPECT_TRUE(*r == msg);
  }
  SocketPair sp;
  std::thread writer([&] {
    put_all(sp.a, le32(TCP_FRAME_CAP));
    // The first step fills completely, the buffer grows to 2 MiB, and the stream ends 7 bytes into
    // the second step.
    put_all(sp.a, Bytes(step + 7, 1));
    sp.close_a();
  });
  auto r = read_frame(sp.b);
  writer.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, IoError::Kind::UnexpectedEof);
}

// The first case ends after two of the four length bytes, the second after 3 of 100 announced body
// bytes. Both give the same kind.
TEST(ProtoReadFrame, EndOfStreamInsideLengthOrMessage) {
  {
    SocketPair sp;
    put_all(sp.a, Bytes{5, 0});
    sp.close_a();
    auto r = read_frame(sp.b);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, IoError::Kind::UnexpectedEof);
  }
  {
    SocketPair sp;
    put_all(sp.a, le32(100));
    put_all(sp.a, Bytes{1, 2, 3});
    sp.close_a();
    auto r = read_frame(sp.b);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, IoError::Kind::UnexpectedEof);
  }
}

TEST(ProtoWriteFrame, CapIsCheckedBeforeAnyByteIsWritten) {
  SocketPair sp;
  Bytes over(TCP_FRAME_CAP + 1);
  auto r = write_frame(sp.a, over);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, IoError::Kind::InvalidInput);
  EXPECT_EQ(r.error().message, "tcp message 16785409 exceeds cap 16785408");
  EXPECT_TRUE(nothing_pending(sp.b));

  // message 30 bytes + payload + 40: cap - 69 of payload is one over, cap - 70 exactly the cap.
  PayloadMessage pm;
  pm.message = Bytes(30, 1);
  pm.payload = Payload(Bytes(TCP_FRAME_CAP - 69, 2));
  auto over_pm = write_tcp_frame(sp.a, pm);
  ASSERT_FALSE(over_pm);
  EXPECT_EQ(over_pm.error().message, "tcp message 16785409 exceeds cap 16785408");
  EXPECT_TRUE(nothing_pending(sp.b));

  // 30 + (cap - 70) + 40 is exactly the cap, so this frame must go through.
  pm.payload = Payload(Bytes(TCP_FRAME_CAP - 70, 2));
  // The reader has to run alongside: the blocking write cannot finish until most of the 16 MiB is
  // drained.
  std::future<Bytes> got = std::async(std::launch::async, [&] { return read_n(sp.b, 4 + TCP_FRAME_CAP); });
  ASSERT_TRUE(write_tcp_frame(sp.a, pm));
  const Bytes wire = got.get();
  ASSERT_EQ(wire.size(), 4 + TCP_FRAME_CAP);
  EXPECT_EQ(Bytes(wire.begin(), wire.begin() + 4), le32(TCP_FRAME_CAP));
}

// A SIGPIPE would kill the whole test process, so reaching the assertions already shows that the
// signal was suppressed.
TEST(ProtoWriteFrame, ClosedPeerIsAnErrorNotASignal) {
  SocketPair sp;
  sp.close_b();
  Bytes m(100);
  auto r = write_frame(sp.a, m);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, IoError::Kind::Os);
  EXPECT_EQ(r.error().os_errno, EPIPE);
  PayloadMessage pm;
  pm.message = Bytes(22);
  pm.payload = Payload(Bytes(1000));
  EXPECT_FALSE(write_tcp_frame(sp.a, pm));
}

// A 16 MiB value is 16777216 bytes, which leaves 8192 bytes under the cap for the header and
// trailer. The `i >> 12` term changes every 4096 bytes, so blocks are not all alike.
PayloadMessage big_payload_message() {
  Bytes value(16 * 1024 * 1024);
  for (std::size_t i = 0; i < value.size(); ++i) value[i] = static_cast<std::uint8_t>(i * 131 + (i >> 12));
  return *encode_tcp_get_ok(key(), 12, 99, Payload(std::move(value)));
}

// The gathered pieces are compared with `flatten()`, which puts the same message in one buffer, so
// a lost, repeated or reordered piece shows up.
TEST(ProtoWriteFrame, SixteenMiBPayloadMessageOverASmallSendBufferEqualsItsOneBufferEncoding) {
  SocketPair sp;
  sp.small_buffers();
  const PayloadMessage pm = big_payload_message();
  const Bytes flat = pm.flatten();
  std::future<Bytes> got = std::async(std::launch::async, [&] { return read_n(sp.b, 4 + flat.size()); });
  ASSERT_TRUE(write_frame(sp.a, pm));
  const Bytes wire = got.get();
  ASSERT_EQ(wire.size(), 4 + flat.size());
  EXPECT_EQ(Bytes(wire.begin(), wire.begin() + 4), le32(static_cast<std::uint32_t>(flat.size())));
  EXPECT_TRUE(std::equal(flat.begin(), flat.end(), wire.begin() + 4));

  // And the reader gets back exactly the one-buffer message.
  std::thread w([&] { (void)write_frame(sp.a, WireMessage(Bytes(flat))); });
  auto back = read_frame(sp.b);
  w.join();
  ASSERT_TRUE(back);
  EXPECT_TRUE(*back == flat);
}

// ---- Asio forms ------------------------------------------------------------------------------

namespace asio = boost::asio;
using local_socket = asio::local::stream_protocol::socket;

// Runs one coroutine to completion and returns its value. `f` and the promise are captured by
// reference, which holds because io.run() blocks here until the work is finished.
template <class F>
auto run_coro(asio::io_context& io, F&& f) {
  using T = typename decltype(f())::value_type;
  std::promise<T> p;
  auto fut = p.get_future();
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { p.set_value(co_await f()); }, asio::detached);
  io.run();
  // Once run() has returned for lack of work the context counts as stopped; without the restart,
  // the next call's run() would return at once and the future would never be filled.
  io.restart();
  return fut.get();
}

TEST(ProtoAsyncFrame, WritesPayloadMessagesThroughPartialWrites) {
  SocketPair sp;
  sp.small_buffers();
  asio::io_context io;
  local_socket s(io, asio::local::stream_protocol(), sp.a);
  sp.a = -1;  // owned by the Asio socket now
  // In this mode a send takes what fits instead of waiting for the reader, so the large frame can
  // be accepted in parts.
  s.non_blocking(true);
  const PayloadMessage pm = big_payload_message();
  const Bytes flat = pm.flatten();
  std::future<Bytes> got = std::async(std::launch::async, [&] { return read_n(sp.b, 4 + flat.size()); });
  auto r = run_coro(io, [&]() { return write_frame(s, pm); });
  ASSERT_TRUE(r) << r.error().message;
  const Bytes wire = got.get();
  ASSERT_EQ(wire.size(), 4 + flat.size());
  EXPECT_TRUE(std::equal(flat.begin(), flat.end(), wire.begin() + 4));

  // The earlier read took exactly one frame, so any byte pending afterwards would have come from
  // this refused message.
  const Bytes too_big(TCP_FRAME_CAP + 1);
  auto over = run_coro(io, [&]() { return write_frame(s, too_big); });
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message, "tcp message 16785409 exceeds cap 16785408");
  EXPECT_TRUE(nothing_pending(sp.b));
}

TEST(ProtoAsyncFrame, ReadsFramesAndRefusesBadLengths) {
  SocketPair sp;
  asio::io_context io;
  local_socket s(io, asio::local::stream_protocol(), sp.b);
  sp.b = -1;
  const Bytes msg(54, 7);
  put_all(sp.a, le32(54));
  put_all(sp.a, msg);
  // This bad length is queued right behind a good frame, so the first read must leave it untouched
  // for the second.
  put_all(sp.a, le32(TCP_FRAME_CAP + 1));
  auto ok = run_coro(io, [&]() { return read_frame(s); });
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, msg);
  auto over = run_coro(io, [&]() { return read_frame(s); });
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message, "tcp frame 16785409 exceeds cap 16785408");

  // No body followed the refused length, so the stream again stands at the start of a frame and
  // the same socket can be reused.
  put_all(sp.a, le32(0));
  auto zero = run_coro(io, [&]() { return read_frame(s); });
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().message, "tcp frame length is zero");

  put_all(sp.a, le32(100));
  put_all(sp.a, Bytes{1, 2, 3});
  sp.close_a();
  auto eof = run_coro(io, [&]() { return read_frame(s); });
  ASSERT_FALSE(eof);
  EXPECT_EQ(eof.error().kind, IoError::Kind::UnexpectedEof);
}

// Only the kind is asserted, not the errno value.
TEST(ProtoAsyncFrame, ClosedPeerIsAnError) {
  SocketPair sp;
  asio::io_context io;
  local_socket s(io, asio::local::stream_protocol(), sp.a);
  sp.a = -1;
  sp.close_b();
  const WireMessage m(Bytes(64));
  auto r = run_coro(io, [&]() { return write_frame(s, m); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, IoError::Kind::Os);
}

TEST(ProtoAsyncFrame, TcpSocketsOnLoopbackCarryBothForms) {
  asio::io_context io;
  // Port 0 lets the system pick a free port, which the client takes from local_endpoint(). The
  // connect can complete before accept because the listening socket queues it.
  asio::ip::tcp::acceptor acc(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  asio::ip::tcp::socket client(io), server(io);
  client.connect(acc.local_endpoint());
  acc.accept(server);

  Bytes value(1 << 20);
  std::iota(value.begin(), value.end(), 3);
  const PayloadMessage pm = *encode_tcp_get_ok(key(), 1, 2, Payload(std::move(value)));
  const Bytes plain = *encode_empty(key(), MessageType::NodeInfo, 9);
  std::vector<Bytes> got;
  // Errors are stored and asserted after the run, since an ASSERT macro contains a plain return,
  // which a coroutine does not allow.
  std::optional<IoError> failure;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    if (auto r = co_await write_frame(server, pm); !r) failure = r.error();
    if (auto r = co_await write_frame(server, plain); !r) failure = r.error();
    // Closing ends the reader's loop, whose only exit is a failed read; otherwise io.run() would
    // not return.
    server.close();
  }, asio::detached);
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    for (;;) {
      auto r = co_await read_frame(client);
      if (!r) {
        EXPECT_EQ(r.error().kind, IoError::Kind::UnexpectedEof);
        co_return;
      }
      got.push_back(std::move(*r));
    }
  }, asio::detached);
  // One thread drives both coroutines, each giving way while its socket is not ready.
  io.run();
  ASSERT_FALSE(failure) << failure->message;
  ASSERT_EQ(got.size(), 2u);
  EXPECT_TRUE(got[0] == pm.flatten());
  EXPECT_EQ(got[1], plain);
  // The received bytes still verify, so the trailer sent as its own piece matches the message and
  // payload sent before it.
  EXPECT_TRUE(verify_message(key(), got[0]));
}

}  // namespace
}  // namespace vantu_proto::tcp
