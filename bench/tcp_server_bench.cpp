// TcpPut and TcpGet of 1 MiB values through an in-process TCP data server on loopback, one client
// connection per benchmark thread. Reports bytes per second and the p50/p99 round trip.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "proto/src/tcp.hpp"
#include "server/src/handler/handler.hpp"
#include "server/src/tcp/tcp.hpp"

namespace {

namespace proto = vantu_proto;
namespace asio = boost::asio;
using proto::Bytes;
using proto::MessageType;

constexpr std::size_t kValue = 1 << 20;
// 64-bit, so pool sizes are computed in that width: 1024 * kMiB is 2^30 bytes.
constexpr std::uint64_t kMiB = 1 << 20;

// The key is the fixed byte sequence 1, 2, ... 32. The clients encode their requests with the same
// key object the server context holds, so both ends agree.
std::shared_ptr<const proto::AuthKey> bench_key() {
  std::array<std::uint8_t, 32> k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(i + 1);
  return std::make_shared<const proto::AuthKey>(proto::AuthKey::from_bytes(k));
}

// One server for the whole program: memory-only, 2 MiB slabs so a 1 MiB value takes one slab.
struct BenchServer {
  // Order matters: the context is filled before serve_on receives it, and the acceptor needs the
  // runtime's io context.
  BenchServer() {
    auto pool = vantu::memory::pool::SlabPool::create(1024 * kMiB, 2 * kMiB);
    ctx = std::make_shared<vantu::handler::HandlerContext>();
    ctx->block_manager = vantu::block::manager::BlockManager::create(*pool, nullptr);
    ctx->metrics = vantu::metrics::Metrics::create();
    ctx->auth_key = bench_key();
    rt = std::move(*vantu::runtime::Runtime::build(0));
    // Port 0 lets the kernel pick a free port, so the real one is read back below. This
    // constructor also binds and listens, so a client may connect before serve_on first runs.
    acceptor.emplace(rt->io(), asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    port = acceptor->local_endpoint().port();
    asio::co_spawn(rt->io(), vantu::tcp::serve_on(*acceptor, ctx, *rt), asio::detached);
  }
  std::shared_ptr<vantu::handler::HandlerContext> ctx;
  std::unique_ptr<vantu::runtime::Runtime> rt;
  std::optional<asio::ip::tcp::acceptor> acceptor;
  std::uint16_t port = 0;
};

// Initialisation of a function-local static is thread-safe: the first benchmark thread to arrive
// builds the server and the others wait for it.
BenchServer& server() {
  static BenchServer* s = new BenchServer();  // lives to process exit: sessions may outlast main
  return *s;
}

int connect_client(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // 8 MiB socket buffers, requested before connect because TCP fixes its window scale during the
  // handshake.
  const int one = 1, buf = 8 << 20;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
  return fd;
}

void report(benchmark::State& state, std::vector<double>& us) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kValue);
  if (us.empty()) return;
  std::sort(us.begin(), us.end());
  // Sample at index floor(q * n), clamped to the last: with 200 samples p50 is us[100] and p99 is
  // us[198].
  auto at = [&](double q) { return us[std::min(us.size() - 1, static_cast<std::size_t>(q * us.size()))]; };
  // kAvgThreads divides the sum over threads by their number, so with 16 threads this is the mean
  // of 16 per-thread medians, not the median of the pooled samples.
  state.counters["p50_us"] = benchmark::Counter(at(0.50), benchmark::Counter::kAvgThreads);
  state.counters["p99_us"] = benchmark::Counter(at(0.99), benchmark::Counter::kAvgThreads);
}

// Sends one request and waits for its reply; false on any transport or reply failure.
bool round_trip(int fd, const proto::WireMessage& msg, MessageType want) {
  if (!proto::tcp::write_frame(fd, msg)) return false;
  auto reply = proto::tcp::read_frame(fd);
  // The length test comes first so that index 5, the message type, is within the frame.
  return reply && reply->size() > 6 && (*reply)[5] == proto::to_u8(want);
}

void BM_TcpPut1MiB(benchmark::State& state) {
  auto& srv = server();
  const int fd = connect_client(srv.port);
  // One key per thread, so threads never write each other's entry; each iteration puts to the same
  // key again.
  const std::string key = "put-" + std::to_string(state.thread_index());
  Bytes value(kValue, static_cast<std::uint8_t>(state.thread_index()));
  std::vector<double> us;
  // Room for 65536 samples, so push_back does not reallocate inside the measured loop before that.
  us.reserve(1 << 16);
  std::uint64_t id = 0;
  for (auto _ : state) {
    auto msg = *proto::encode_tcp_put(*srv.ctx->auth_key, ++id, proto::Key(key), proto::Payload::borrow(value));
    // Encoding is done before the clock starts: it stays out of the percentiles but still counts
    // towards bytes per second, which covers the whole iteration.
    const auto t0 = std::chrono::steady_clock::now();
    if (!round_trip(fd, proto::WireMessage(std::move(msg)), MessageType::TcpPutOk)) {
      state.SkipWithError("TcpPut failed");
      break;
    }
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  ::close(fd);
  report(state, us);
}

void BM_TcpGet1MiB(benchmark::State& state) {
  auto& srv = server();
  const int fd = connect_client(srv.port);
  const std::string key = "get-" + std::to_string(state.thread_index());
  Bytes value(kValue, 0x5A);
  auto put = *proto::encode_tcp_put(*srv.ctx->auth_key, 1, proto::Key(key), proto::Payload::borrow(value));
  // An error set before the loop makes it run zero iterations, so no samples are taken and report
  // leaves the percentiles out.
  if (!round_trip(fd, proto::WireMessage(std::move(put)), MessageType::TcpPutOk)) state.SkipWithError("setup put");
  std::vector<double> us;
  us.reserve(1 << 16);
  // The setup put used id 1, so the first get is sent with id 2.
  std::uint64_t id = 1;
  for (auto _ : state) {
    auto msg = *proto::encode(*srv.ctx->auth_key, MessageType::TcpGet, ++id, proto::TcpGetRequest{proto::Key(key)});
    const auto t0 = std::chrono::steady_clock::now();
    if (!round_trip(fd, proto::WireMessage(std::move(msg)), MessageType::TcpGetOk)) {
      state.SkipWithError("TcpGet failed");
      break;
    }
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  ::close(fd);
  report(state, us);
}

// Wall time, because the client thread mostly blocks on its socket while the server works, and its
// CPU time would overstate the throughput.
BENCHMARK(BM_TcpPut1MiB)->Threads(1)->Threads(16)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_TcpGet1MiB)->Threads(1)->Threads(16)->UseRealTime()->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
