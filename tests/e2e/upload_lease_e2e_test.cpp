// No upload outlives its writer, end to end against real `vantu start` children over the software
// RDMA provider, with a short upload lease (VANTU_UPLOAD_LEASE_MS, 1500 ms): uploads abandoned by
// the sessions that began them come back to the pool, in memory, file and direct mode, whether the
// sessions close or stay open past the lease; an engine whose RDMA write fails puts over TCP and
// leaves nothing held, also when every tenth write of 10,000 puts fails; a writer stalled past its
// lease never changes a committed value and its Commit is refused; a chunked upload begun over the
// RDMA control channel, which has no session, is refused and reserves nothing; one session or
// connection cannot hold more than half of the pool or of the store in open uploads. No key a
// client holds writes where it may not: a closed session's, a lapsed upload's and a committed
// upload's key and the pool's own key all meet a remote access error, over RC and DC. A chunked
// upload whose chunks keep coming outlives its lease; a lease that does not parse stops the start;
// values read back whole while open uploads hold the whole pool.
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "client/src/engine/engine.hpp"
#include "proto/src/auth.hpp"
#include "proto/src/message.hpp"
#include "proto/src/messages.hpp"
#include "server/src/storage/jbof/test_util.hpp"
#include "tests/e2e/client_rdma_fixture.hpp"
#include "tests/e2e/e2e_engine.hpp"
#include "tests/e2e/e2e_metrics.hpp"
#include "tests/e2e/e2e_raw_rdma.hpp"
#include "tests/e2e/e2e_raw_session.hpp"
#include "tests/e2e/e2e_rdma_server.hpp"
#include "tests/e2e/start_child.hpp"
#include "tests/fakes/verbs/fake_rdma.hpp"

namespace {

namespace fv = vantu_fake_verbs;
namespace proto = vantu_proto;
using namespace std::chrono_literals;
using proto::ByteView;
using proto::Bytes;
using proto::MessageType;
using vantu::e2e::PoolFigures;
using vantu::e2e::RawRc;
using vantu::e2e::RawSession;
using vantu::e2e::client_rdma::pattern;
using vantu::e2e::client_rdma::provider_loaded;
using vantu_client::engine::Engine;
using vantu_client::engine::PluginConfig;
using vantu_client::engine::TransportMode;

constexpr std::uint64_t KiB = 1024;
constexpr std::uint64_t MiB = 1024 * KiB;
constexpr std::uint64_t GiB = 1024 * MiB;
constexpr std::uint64_t kSlab = 2 * MiB;  // memory.block_size
constexpr std::uint64_t kPool = 1 * GiB;  // memory.max_size
const std::string kAuthHex = "6a1f0e9d8c7b6a5948372615f4e3d2c1b0a99887766554433221100ffeeddccb";

constexpr std::chrono::milliseconds kLease{1500};
// The server's sweep under that lease, and the grace of a run it let go.
constexpr std::chrono::milliseconds kSweep{kLease / 4};
constexpr std::chrono::milliseconds kGrace{500};

ByteView view(const std::string& s) { return RawSession::view(s); }
std::string name(MessageType t) { return std::string(proto::message_type_name(t)); }
std::string name(const std::optional<MessageType>& t) { return t ? name(*t) : "no answer (link failed)"; }

bool same(const vantu_client::tcp::Value& v, const Bytes& want) {
  return v.size() == want.size() && std::memcmp(v.data(), want.data(), want.size()) == 0;
}

// c0: the clients' device; c1: an RC-only device whose faults reach the one engine that uses it;
// r0: the server's rail; r1: a rail without memory windows, whose write keys are registrations.
fv::FakeRdma& fake() {
  static fv::FakeRdma f("upload-lease", [] {
    auto c1 = fv::roce_device("c1", "10.12.0.3", "fakeul2", "0000:b2:00.0");
    c1.dc = false;
    auto r1 = fv::roce_device("r1", "10.12.0.4", "fakeul3", "0000:b3:00.0");
    r1.mem_windows = false;
    return std::vector<fv::DeviceSpec>{fv::roce_device("c0", "10.12.0.1", "fakeul0", "0000:b0:00.0"),
                                       fv::roce_device("r0", "10.12.0.2", "fakeul1", "0000:b1:00.0"), c1, r1};
  }());
  static const bool exported = (f.export_env(), true);
  (void)exported;
  return f;
}

enum class Store { Memory, File, Direct };
const char* store_name(Store s) { return s == Store::Memory ? "memory" : s == Store::File ? "file" : "direct"; }
void PrintTo(Store s, std::ostream* os) { *os << store_name(s); }

// A server with a 1 GiB pool of 2 MiB slabs on the rail r0, the evictor off, the short lease, and
// a store of 1 GiB: the memory store, two files of 512 MiB, or two loop devices of 512 MiB.
class LeaseServer {
 public:
  LeaseServer(Store store, std::string& skip, std::chrono::milliseconds lease = kLease, std::string rail = "r0") {
    std::string storage;
    switch (store) {
      case Store::Memory: storage = "  mode: memory\n  max_size: 1 GiB\n"; break;
      case Store::File:
        storage = fmt::format("  mode: file\n  drives:\n    - media: \"{}\"\n      max_size: 512 MiB\n"
                              "    - media: \"{}\"\n      max_size: 512 MiB\n",
                              dir_.file("shard0.dat"), dir_.file("shard1.dat"));
        break;
      case Store::Direct:
        storage = "  mode: direct\n  block_size: 1 MiB\n  drives:\n";
        for (int i = 0; i < 2; ++i) {
          loops_.push_back(std::make_unique<vantu::storage::jbof::testing::LoopDevice>(
              dir_.image(fmt::format("drive{}.img", i), 512 * MiB)));
          if (loops_.back()->path().empty()) {
            skip = loops_.back()->reason();
            return;
          }
          storage += fmt::format("    - media: \"{}\"\n", loops_.back()->path());
        }
        break;
    }
    auto env = vantu::e2e::RdmaServer::server_env(fake().env(), kAuthHex);
    env.push_back(fmt::format("VANTU_UPLOAD_LEASE_MS={}", lease.count()));
    child_ = std::make_unique<vantu::e2e::StartChild>(vantu::e2e::StartOptions{
        .config =
            [storage, rail](std::uint16_t port) {
              return fmt::format(
                  "network:\n  address: \"127.0.0.1:{}\"\n  node_id: \"lease-{}\"\nmemory:\n  max_size: 1 GiB\n"
                  "storage:\n{}  eviction:\n    enabled: false\ncrypto:\n  enabled: false\nrdma:\n  devices: [{}]\n"
                  "  num_dcis: 4\n  dc_key: 7340958237452910231\n  num_worker_threads: 4\n"
                  "  num_responder_threads: 2\nlogging:\n  format: json\n",
                  port, port, storage, rail);
            },
        .env = std::move(env),
        .expect_clean_exit = true});
  }
  vantu::e2e::StartChild& child() const { return *child_; }
  std::optional<PoolFigures> figures() const { return PoolFigures::read(child_->admin_port()); }

 private:
  vantu::storage::jbof::testing::TempDir dir_;
  std::vector<std::unique_ptr<vantu::storage::jbof::testing::LoopDevice>> loops_;
  std::unique_ptr<vantu::e2e::StartChild> child_;
};

std::shared_ptr<Engine> rdma_engine(const std::string& address, TransportMode mode, const std::string& device) {
  PluginConfig c;
  c.servers = {address};
  c.bind_addresses = {std::nullopt};
  c.rdma_devices = {device};
  c.transport = mode;
  c.auth_key = kAuthHex;
  c.num_connections = 1;
  c.staging_size_mb = 4;
  c.staging_slot_mb = 2;
  auto e = Engine::create(std::move(c), vantu_client::engine::EngineOptions{.identity_wait = 5s});
  EXPECT_TRUE(e) << e.error().render();
  return e ? *e : nullptr;
}

class UploadLease : public ::testing::Test {
 protected:
  // Starts the server; the caller returns when the case was skipped or the start failed.
  void start(Store store, std::chrono::milliseconds lease = kLease, const std::string& rail = "r0") {
    if (!provider_loaded()) GTEST_SKIP() << "run with LD_LIBRARY_PATH=" << fv::FakeRdma::library_dir();
    ::setenv("VANTU_UPLOAD_LEASE_MS", std::to_string(kLease.count()).c_str(), 1);
    ::setenv("VANTU_CQ_POLL_DELAY_NS", "50000", 0);
    fake();
    std::string skip;
    server_.reset();
    server_ = std::make_unique<LeaseServer>(store, skip, lease, rail);
    if (!skip.empty()) GTEST_SKIP() << "direct mode: " << skip;
    ASSERT_TRUE(server_->child().ready()) << server_->child().text();
    auto k = proto::AuthKey::from_hex(kAuthHex);
    ASSERT_TRUE(k);
    key_ = std::make_shared<proto::AuthKey>(*k);
    tcp_ = vantu::e2e::tcp_engine({address()}, kAuthHex);
    ASSERT_TRUE(tcp_);
    store_ = store;
  }
  void TearDown() override {
    tcp_.reset();
    reader_.reset();
    server_.reset();
  }
  std::string address() const { return server_->child().address(); }
  std::uint16_t port() const { return server_->child().port(); }

  // An engine over DC on c0 whose reads make values resident.
  Engine& reader() {
    if (!reader_) reader_ = rdma_engine(address(), TransportMode::Rdma, "c0");
    return *reader_;
  }

  // What one value of `len` bytes takes in the store.
  std::uint64_t stored(std::uint64_t len) const {
    switch (store_) {
      // A memory store reports no storage figures: its gauge stays 0.
      case Store::Memory: return 0;
      case Store::File: return std::max<std::uint64_t>(1, (len + 4 * MiB - 545) / (4 * MiB - 544)) * 4 * MiB;
      case Store::Direct: return std::max<std::uint64_t>(1, (len + MiB - 1) / MiB) * MiB;
    }
    return len;
  }

  // Waits, within `bound`, until the server holds exactly `values` keyed values taking `slabs`
  // slabs and `bytes` of store, besides the probes, and nothing is allocated. Each round first
  // puts a probe, a fresh one-byte key, and reads it over DC: its reload takes a run, and with it
  // the server returns every run whose grace has passed. Probes stay, and are counted as what they
  // hold (a slab, a value's bytes). Whether the figures came to agree; the last ones in `seen`.
  bool settle(std::uint64_t values, std::uint64_t slabs, std::uint64_t bytes, std::chrono::milliseconds bound,
              std::string& seen) {
    const auto end = std::chrono::steady_clock::now() + bound;
    for (;;) {
      const std::string probe = fmt::format("probe-{}", probes_);
      const Bytes one{0x42};
      if (tcp_->put(view(probe), ByteView(one))) {
        ++probes_;
        (void)reader().get(view(probe));
      }
      const std::uint64_t v = values + probes_, sl = slabs + probes_, by = bytes + probes_ * stored(1);
      auto f = server_->figures();
      seen = fmt::format("want {} values ({} of them probes), {} slabs, {} bytes stored, none allocated; the server has {}",
                         v, probes_, sl, by, f ? f->text() : std::string("no metrics"));
      if (f && f->allocated == 0 && f->keyed == static_cast<long long>(v) && f->slabs == static_cast<long long>(sl) &&
          f->storage_used == static_cast<long long>(by))
        return true;
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(200ms);
    }
  }

  std::unique_ptr<LeaseServer> server_;
  std::shared_ptr<proto::AuthKey> key_;
  std::shared_ptr<Engine> tcp_;
  std::shared_ptr<Engine> reader_;
  Store store_ = Store::Memory;
  std::uint64_t probes_ = 0;
};

#define START(store)                         \
  start(store);                              \
  if (IsSkipped() || HasFatalFailure()) return

// ---- abandoned uploads --------------------------------------------------------------------------------

struct EightCase {
  Store store;
  bool sessions_stay;  // the sessions that allocated stay open past the lease
};
std::string eight_name(const ::testing::TestParamInfo<EightCase>& i) {
  return fmt::format("{}_{}", store_name(i.param.store), i.param.sessions_stay ? "sessions_open" : "sessions_closed");
}

void PrintTo(const EightCase& c, std::ostream* os) {
  *os << store_name(c.store) << (c.sessions_stay ? ", sessions open" : ", sessions closed");
}

class EightUploads : public UploadLease, public ::testing::WithParamInterface<EightCase> {};

// Eight sessions each Allocate an eighth of the pool and leave the upload (closing, or staying
// past the lease); each key is then put over TCP from another session, as an engine does when its
// RDMA put fails. The pool comes back: no block stays allocated, and an Allocate of an eighth of
// the pool and a put of a quarter of that succeed.
TEST_P(EightUploads, OfAnEighthOfThePoolEachComeBack) {
  const EightCase p = GetParam();
  START(p.store);
  constexpr int kUploads = 8;
  constexpr std::uint64_t kEach = kPool / kUploads;
  std::vector<std::unique_ptr<RawSession>> sessions;
  std::vector<Bytes> values;
  for (int i = 0; i < kUploads; ++i) {
    sessions.push_back(std::make_unique<RawSession>(port(), *key_));
    std::optional<MessageType> reply;
    ASSERT_TRUE(sessions.back()->allocate(fmt::format("eighth-{}", i), kEach, &reply))
        << "Allocate " << i << ": " << name(reply);
    if (!p.sessions_stay) sessions.back()->close();
    values.push_back(pattern(1 * MiB, static_cast<std::uint32_t>(i)));
    auto st = tcp_->put(view(fmt::format("eighth-{}", i)), ByteView(values.back()));
    ASSERT_TRUE(st) << st.error().one_line();
  }
  // A closed session ends its uploads at once; an open one's end when the lease runs out.
  const auto bound = p.sessions_stay ? kLease + kSweep + kGrace + 3s : kGrace + 3s;
  const auto seen = vantu::e2e::await_figures(server_->child().admin_port(), bound,
                                              [](const PoolFigures& f) { return f.allocated == 0; });
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->allocated, 0) << "no block may stay allocated " << bound.count() << " ms after the "
                                << (p.sessions_stay ? "last Allocate" : "last session closed") << ": "
                                << seen->text();
  // A fresh Allocate of the same size, once the runs' grace has passed.
  RawSession fresh(port(), *key_);
  std::optional<MessageType> reply;
  std::optional<std::uint64_t> granted;
  const auto end = std::chrono::steady_clock::now() + kGrace + 2s;
  do {
    granted = fresh.allocate("eighth-fresh", kEach, &reply);
  } while (!granted && reply == MessageType::NoSpace && std::chrono::steady_clock::now() < end &&
           (std::this_thread::sleep_for(100ms), true));
  EXPECT_TRUE(granted) << "a fresh Allocate of " << kEach << " bytes: " << name(reply) << "; "
                       << (server_->figures() ? server_->figures()->text() : "");
  fresh.close();
  const Bytes quarter = pattern(kEach / 4, 99);
  auto st = tcp_->put(view("eighth-after"), ByteView(quarter));
  EXPECT_TRUE(st) << "a put of " << quarter.size() << " bytes: " << (st ? "" : st.error().one_line());
  for (int i = 0; i < kUploads; ++i) {
    auto got = tcp_->get(view(fmt::format("eighth-{}", i)));
    ASSERT_TRUE(got && got->has_value()) << i;
    EXPECT_TRUE(same(**got, values[static_cast<std::size_t>(i)])) << "the value put over TCP after upload " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, EightUploads,
                         ::testing::Values(EightCase{Store::Memory, false}, EightCase{Store::Memory, true},
                                           EightCase{Store::File, false}, EightCase{Store::File, true},
                                           EightCase{Store::Direct, false}, EightCase{Store::Direct, true}),
                         eight_name);

// ---- engines whose RDMA write fails ---------------------------------------------------------------------

// The provider fails the RDMA WRITE of this process's next put on c1: the engine (transport auto)
// puts the value over TCP, and once the lease has passed the server holds the value and nothing
// else: no block allocated, no slab but the probes'.
TEST_F(UploadLease, EngineWhoseRdmaWriteFailsPutsOverTcpAndLeavesNothingHeld) {
  START(Store::Memory);
  auto e = rdma_engine(address(), TransportMode::Auto, "c1");
  ASSERT_TRUE(e);
  ASSERT_TRUE(e->ensure_connection(address()));
  const long long errors = fake().counters(::getpid())["error_completions"];
  ASSERT_EQ(fake().inject({{"device", "c1"}, {"fail_op", {{"op", "write"}, {"count", 1}}}}, ::getpid()), 1u);
  const Bytes v = pattern(4 * MiB, 7);
  auto st = e->put(view("fails-then-tcp"), ByteView(v));
  ASSERT_TRUE(st) << st.error().one_line();
  EXPECT_GT(fake().counters(::getpid())["error_completions"], errors) << "the engine's RDMA write did not fail";
  auto got = tcp_->get(view("fails-then-tcp"));
  ASSERT_TRUE(got && got->has_value());
  EXPECT_TRUE(same(**got, v));
  std::string seen;
  EXPECT_TRUE(settle(1, 0, stored(v.size()), kLease + kSweep + kGrace + 3s, seen)) << seen;
}

// 10,000 puts of 16 keys through one engine over DC (a strict transport, so that every failure
// shows: under transport auto the first one would send the engine to TCP for good), every tenth
// with its RDMA WRITE failed by the provider: each such put fails and is put again. Once the keys
// are deleted and the lease has passed, the pool and the store are where they started.
TEST_F(UploadLease, TenThousandPutsWithEveryTenthWriteFailingLeaveThePoolWhereItStarted) {
  START(Store::Memory);
  auto e = rdma_engine(address(), TransportMode::Rdma, "c0");
  ASSERT_TRUE(e);
  auto before = server_->figures();
  ASSERT_TRUE(before);
  constexpr int kPuts = 10000, kKeys = 16;
  std::vector<Bytes> values;
  for (int k = 0; k < kKeys; ++k) values.push_back(pattern(64 * KiB, 1000 + static_cast<std::uint32_t>(k)));
  int failed_as_meant = 0;
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < kPuts; ++i) {
    const int k = i % kKeys;
    const std::string key = fmt::format("many-{}", k);
    const bool fail = i % 10 == 9;
    if (fail) fake().inject({{"device", "c0"}, {"fail_op", {{"op", "write"}, {"count", 1}}}}, ::getpid());
    auto st = e->put(view(key), ByteView(values[static_cast<std::size_t>(k)]));
    if (fail && !st) {
      ++failed_as_meant;
      st = e->put(view(key), ByteView(values[static_cast<std::size_t>(k)]));
    }
    if (!st) {
      ADD_FAILURE() << "put " << i << " of " << key << ": " << st.error().one_line() << "; "
                    << (server_->figures() ? server_->figures()->text() : "");
      break;
    }
  }
  std::cout << fmt::format("{} puts ({} failed by the provider and put again) in {:.1f} s\n", kPuts, failed_as_meant,
                           std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  EXPECT_EQ(failed_as_meant, kPuts / 10) << "every tenth put's write was failed";
  for (int k = 0; k < kKeys; ++k) {
    auto got = tcp_->get(view(fmt::format("many-{}", k)));
    ASSERT_TRUE(got && got->has_value()) << k;
    EXPECT_TRUE(same(**got, values[static_cast<std::size_t>(k)])) << k;
    EXPECT_TRUE(tcp_->remove(view(fmt::format("many-{}", k))));
  }
  std::string seen;
  EXPECT_TRUE(settle(static_cast<std::uint64_t>(before->keyed), static_cast<std::uint64_t>(before->slabs),
                     static_cast<std::uint64_t>(before->storage_used), kLease + kSweep + kGrace + 3s, seen))
      << "where it started: " << before->text() << "\n" << seen;
}

// ---- writers stalled past the lease ---------------------------------------------------------------------

// While a writer stalls, other clients put values and read them (which makes them resident, in
// runs the pool hands out again): `churn` runs until `stop` and returns the values it committed.
std::vector<std::pair<std::string, Bytes>> churn(Engine& e, const std::atomic<bool>& stop, const std::string& prefix) {
  std::vector<std::pair<std::string, Bytes>> out;
  for (std::uint64_t j = 0; !stop.load() && j < 64; ++j) {
    const std::string key = fmt::format("{}-{}", prefix, j);
    Bytes v = pattern(4 * MiB, static_cast<std::uint32_t>(5000 + j));
    if (!e.put(view(key), ByteView(v))) continue;
    (void)e.get(view(key));
    out.emplace_back(key, std::move(v));
  }
  return out;
}

TEST_F(UploadLease, WriterStalledPastTheLeaseNeverChangesACommittedValue) {
  START(Store::Memory);
  auto dev = vantu::e2e::open_rc_device("c0");
  ASSERT_TRUE(dev) << dev.error().one_line();
  const std::uint64_t len = 4 * MiB;
  const auto stall = kLease + kSweep + kGrace + 300ms;

  // A writer on its own RC connection: its Allocate, then nothing past the lease; following the
  // client's rule it does not write, and its Commit is refused.
  {
    RawRc w(*dev, address(), key_);
    ASSERT_TRUE(w.connected()) << w.why();
    const auto sent = std::chrono::steady_clock::now();
    auto grant = w.allocate("stalled-raw", len);
    ASSERT_TRUE(grant);
    std::atomic<bool> stop{false};
    std::vector<std::pair<std::string, Bytes>> committed;
    std::thread others([&] { committed = churn(reader(), stop, "around-raw"); });
    std::this_thread::sleep_until(sent + stall);
    const MessageType r = w.commit(grant->block_id, len);
    stop = true;
    others.join();
    EXPECT_TRUE(proto::is_error_reply(r)) << "a Commit " << stall.count() << " ms after its Allocate (lease "
                                          << kLease.count() << " ms) was answered " << name(r);
    auto got = tcp_->get(view("stalled-raw"));
    EXPECT_TRUE(got && !got->has_value()) << "the stalled upload became a value";
    for (const auto& [key, v] : committed) {
      auto g = reader().get(view(key));
      ASSERT_TRUE(g && g->has_value()) << key;
      EXPECT_TRUE(same(**g, v)) << key << " changed";
    }
  }

  // An engine whose Allocate's answer the provider holds back past the lease: it must not write,
  // and its put (over a strict transport) fails; what others committed meanwhile is unchanged.
  {
    auto e = rdma_engine(address(), TransportMode::RdmaRc, "c1");
    ASSERT_TRUE(e);
    ASSERT_TRUE(e->ensure_connection(address()));
    std::atomic<bool> stop{false};
    std::vector<std::pair<std::string, Bytes>> committed;
    ASSERT_EQ(fake().inject({{"device", "c1"}, {"stall", {{"ms", stall.count()}, {"count", 1}}}}, ::getpid()), 1u);
    std::thread others([&] { committed = churn(reader(), stop, "around-engine"); });
    const Bytes v = pattern(len, 77);
    auto st = e->put(view("stalled-engine"), ByteView(v));
    stop = true;
    others.join();
    EXPECT_FALSE(st) << "a put whose Allocate was answered past the lease went on and was acknowledged";
    for (const auto& [key, want] : committed) {
      auto g = reader().get(view(key));
      ASSERT_TRUE(g && g->has_value()) << key;
      EXPECT_TRUE(same(**g, want)) << key << " changed";
    }
  }

  // A writer that stalls well inside the lease writes and commits as usual.
  {
    RawRc w(*dev, address(), key_);
    ASSERT_TRUE(w.connected()) << w.why();
    const auto sent = std::chrono::steady_clock::now();
    auto grant = w.allocate("stalled-little", len);
    ASSERT_TRUE(grant);
    const Bytes v = pattern(len, 78);
    std::this_thread::sleep_until(sent + kLease / 2);
    EXPECT_FALSE(w.write(*grant, v.data(), len));
    const MessageType r = w.commit(grant->block_id, len);
    EXPECT_TRUE(r == MessageType::CommitOk) << "a Commit half the lease after its Allocate was answered " << name(r);
    auto got = tcp_->get(view("stalled-little"));
    ASSERT_TRUE(got && got->has_value());
    EXPECT_TRUE(same(**got, v));
  }
}

// ---- uploads without a session ---------------------------------------------------------------------------

// The RDMA control channel has no session: the chunked-upload messages are refused with
// InvalidRequest and reserve nothing.
TEST_F(UploadLease, ChunkedUploadOverTheRdmaControlChannelIsRefusedAndReservesNothing) {
  START(Store::File);
  auto dev = vantu::e2e::open_rc_device("c0");
  ASSERT_TRUE(dev) << dev.error().one_line();
  RawRc rc(*dev, address(), key_);
  ASSERT_TRUE(rc.connected()) << rc.why();
  auto before = server_->figures();
  ASSERT_TRUE(before);
  const std::uint64_t total = 8 * MiB;
  auto begin = rc.call(MessageType::TcpPutBegin, proto::TcpPutBeginRequest{proto::Key(view("no-session")), total});
  ASSERT_TRUE(begin) << rc.why();
  EXPECT_TRUE(begin->type == MessageType::InvalidRequest) << "TcpPutBegin answered " << name(begin->type);
  std::uint64_t block = 1;
  if (begin->type == MessageType::TcpPutBeginOk)
    if (auto d = proto::decode<proto::TcpPutBeginResponse>(ByteView(begin->message), proto::BODY_CAP_TCP)) block = d->block_id;
  const Bytes chunk = pattern(64 * KiB, 3);
  auto put = rc.call(MessageType::TcpPutChunk, proto::TcpPutChunkRequest{block, 0, ByteView(chunk)});
  ASSERT_TRUE(put) << rc.why();
  // A chunk or commit that names no upload of a session is a failed write: ServerError.
  EXPECT_TRUE(put->type == MessageType::ServerError) << "TcpPutChunk answered " << name(put->type);
  auto commit = rc.call(MessageType::TcpPutCommit, proto::TcpPutCommitRequest{block, total});
  ASSERT_TRUE(commit) << rc.why();
  EXPECT_TRUE(commit->type == MessageType::ServerError) << "TcpPutCommit answered " << name(commit->type);
  auto after = server_->figures();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->allocated, 0) << after->text();
  EXPECT_EQ(after->storage_used, before->storage_used) << "before: " << before->text() << "\nafter: " << after->text();
}

// ---- one origin cannot hold the pool --------------------------------------------------------------------

// One session (or one RC connection) Allocates 64 MiB uploads and never commits: past half of the
// pool it is answered NoSpace, and another session can still Allocate.
TEST_F(UploadLease, OneOriginCannotHoldMoreThanHalfThePool) {
  START(Store::Memory);
  auto dev = vantu::e2e::open_rc_device("c0");
  ASSERT_TRUE(dev) << dev.error().one_line();
  constexpr std::uint64_t kEach = 64 * MiB;
  struct Origin {
    const char* name;
    std::function<std::optional<MessageType>(const std::string&)> allocate;
  };
  RawSession s(port(), *key_);
  RawRc rc(*dev, address(), key_);
  ASSERT_TRUE(rc.connected()) << rc.why();
  const Origin origins[] = {
      {"a TCP session",
       [&](const std::string& k) {
         std::optional<MessageType> reply;
         (void)s.allocate(k, kEach, &reply);
         return reply;
       }},
      {"an RC connection",
       [&](const std::string& k) {
         MessageType reply = MessageType::ServerError;
         (void)rc.allocate(k, kEach, &reply);
         return std::optional(reply);
       }},
  };
  int n = 0;
  for (const auto& o : origins) {
    SCOPED_TRACE(o.name);
    std::uint64_t held = 0;
    std::optional<MessageType> last;
    for (int i = 0; i <= static_cast<int>(kPool / kEach); ++i) {
      last = o.allocate(fmt::format("origin-{}-{}", n, i));
      if (last != MessageType::AllocateOk) break;
      held += kEach;
    }
    EXPECT_LE(held, kPool / 2) << "one origin holds " << held << " bytes of a " << kPool << "-byte pool in open uploads";
    EXPECT_TRUE(last == MessageType::NoSpace) << "the refusal: " << name(last);
    RawSession other(port(), *key_);
    std::optional<MessageType> reply;
    EXPECT_TRUE(other.allocate(fmt::format("origin-{}-other", n), kEach, &reply))
        << "another session's Allocate: " << name(reply);
    // The uploads end with the origin, and their runs come back after the grace: the next origin
    // starts from an empty pool.
    if (n == 0) s.close();
    else rc.close();
    other.close();
    std::string seen;
    ASSERT_TRUE(settle(0, 0, 0, kGrace + 3s, seen)) << seen;
    ++n;
  }
}

// The same for chunked uploads and the store: one session's open uploads take at most half of it.
TEST_F(UploadLease, OneSessionCannotHoldMoreThanHalfTheStore) {
  START(Store::File);
  auto before = server_->figures();
  ASSERT_TRUE(before && before->storage_usable > 0) << (before ? before->text() : "no metrics");
  const std::uint64_t capacity = static_cast<std::uint64_t>(before->storage_usable);
  constexpr std::uint64_t kEach = 64 * MiB;
  RawSession s(port(), *key_);
  std::uint64_t held = 0;
  std::optional<MessageType> last;
  for (std::uint64_t i = 0; i <= capacity / kEach; ++i) {
    if (!s.put_begin(fmt::format("half-store-{}", i), kEach, &last)) break;
    held += kEach;
  }
  EXPECT_LE(held, capacity / 2) << "one session holds " << held << " bytes of a " << capacity << "-byte store in open uploads";
  EXPECT_TRUE(last == MessageType::NoSpace) << "the refusal: " << name(last);
  RawSession other(port(), *key_);
  std::optional<MessageType> reply;
  EXPECT_TRUE(other.put_begin("half-store-other", kEach, &reply)) << "another session's TcpPutBegin: " << name(reply);
}

// ---- no key a client holds writes where it may not ---------------------------------------------------

// Every key an Allocate answers lets its holder write that upload's run alone, and only while the
// upload is open; the rail's registration of the pool (ConnectOk's server_rkey) opens nothing. Each
// stray WRITE below, over RC or DC, must complete with a remote access error and change no byte
// of any committed value.
enum class Path { Rc, Dc };
// What the server's rail makes write keys of: memory windows (r0), or registrations (r1).
enum class Keys { Windows, Registrations };
struct StrayCase {
  Store store;
  Path path;
  Keys keys = Keys::Windows;
};
std::string stray_name(const ::testing::TestParamInfo<StrayCase>& i) {
  return fmt::format("{}_{}{}", store_name(i.param.store), i.param.path == Path::Rc ? "rc" : "dc",
                     i.param.keys == Keys::Windows ? "" : "_registrations");
}
void PrintTo(const StrayCase& c, std::ostream* os) {
  *os << store_name(c.store) << (c.path == Path::Rc ? ", RC" : ", DC")
      << (c.keys == Keys::Windows ? ", windows" : ", registrations");
}

class StrayWrites : public UploadLease, public ::testing::WithParamInterface<StrayCase> {
 protected:
  // A client on its own connection, whose one-sided data goes over the case's transport.
  std::unique_ptr<RawRc> writer() {
    auto dev = vantu::e2e::open_rc_device("c0", GetParam().path == Path::Rc);
    EXPECT_TRUE(dev) << dev.error().one_line();
    if (!dev) return nullptr;
    auto w = std::make_unique<RawRc>(*dev, address(), key_);
    EXPECT_TRUE(w->connected()) << w->why();
    EXPECT_EQ(w->dc(), GetParam().path == Path::Dc) << "the data path is not the case's";
    return w;
  }
  std::optional<proto::LookupResponse> lookup(RawRc& via, const std::string& key) {
    auto a = via.call(MessageType::Lookup, proto::LookupRequest{proto::Key(view(key))});
    if (!a || a->type != MessageType::LookupOk) return std::nullopt;
    auto d = proto::decode<proto::LookupResponse>(ByteView(a->message), vantu_client::rdma::kCtrlBodyLimit);
    if (!d) return std::nullopt;
    return *d;
  }
  // Puts fresh values and makes each resident until one is read from `addr` (a run an upload
  // held): that value's key; every value put is kept to be compared at the end.
  std::optional<std::string> value_at(RawRc& via, std::uint64_t addr, const std::string& prefix) {
    const auto end = std::chrono::steady_clock::now() + 5s;
    for (int i = 0; std::chrono::steady_clock::now() < end; ++i) {
      const std::string key = fmt::format("{}-{}", prefix, i);
      Bytes v = pattern(1 * MiB, static_cast<std::uint32_t>(committed_.size() + 300));
      auto st = tcp_->put(view(key), ByteView(v));
      EXPECT_TRUE(st) << (st ? "" : st.error().one_line());
      committed_.emplace_back(key, std::move(v));
      auto look = lookup(via, key);
      if (look && look->remote_addr == addr) return key;
      std::this_thread::sleep_for(100ms);
    }
    return std::nullopt;
  }
  // One 4 KiB WRITE of junk with `rkey` at `addr`: it must be refused at the responder.
  void expect_refused(RawRc& w, std::uint64_t addr, std::uint32_t rkey, const std::string& what) {
    const Bytes junk(4 * KiB, 0xEE);
    auto err = w.write(RawRc::Grant{0, addr, 4 * KiB, rkey}, junk.data(), junk.size());
    ASSERT_TRUE(err) << what << ": the WRITE completed and landed";
    EXPECT_EQ(*err, vantu_client::rdma::RdmaError::write_key_revoked().message)
        << what << ": not a remote access error";
  }
  void expect_committed_unchanged() {
    for (const auto& [key, v] : committed_) {
      auto got = tcp_->get(view(key));
      ASSERT_TRUE(got && got->has_value()) << key;
      EXPECT_TRUE(same(**got, v)) << key << " changed";
    }
  }
  std::vector<std::pair<std::string, Bytes>> committed_;
};

TEST_P(StrayWrites, NoKeyAClientHoldsWritesIntoARunItMayNot) {
  start(GetParam().store, kLease, GetParam().keys == Keys::Windows ? "r0" : "r1");
  if (IsSkipped() || HasFatalFailure()) return;
  EXPECT_TRUE(server_->child().first(GetParam().keys == Keys::Windows
                                         ? "Upload write keys are memory windows bound to each run"
                                         : "Upload write keys are registrations of each run (the device has no memory windows)"))
      << "the rail's write keys are not the case's";
  const auto region = server_->child().first("Memory region registered with PD");
  ASSERT_TRUE(region) << server_->child().text();
  const auto server_rkey = (*region)["rkey"].get<std::uint32_t>();

  {
    SCOPED_TRACE("the key of a session that Allocated and closed, on a run another value now holds");
    RawSession s1(port(), *key_);
    auto a = s1.call(MessageType::Allocate, proto::AllocateRequest{proto::Key(view("s1-upload")), 1 * MiB, 0});
    ASSERT_TRUE(a && a->type == MessageType::AllocateOk);
    auto grant = proto::decode<proto::AllocateResponse>(ByteView(a->message), proto::BODY_CAP_TCP);
    ASSERT_TRUE(grant);
    EXPECT_NE(grant->rkey, server_rkey) << "an Allocate answered the pool's key";
    s1.close();
    auto w = writer();
    ASSERT_TRUE(w);
    auto landed_in = value_at(*w, grant->remote_addr, "after-s1");
    ASSERT_TRUE(landed_in) << "no value came to be read from the closed session's run";
    expect_refused(*w, grant->remote_addr, grant->rkey, "S1's key");
  }
  {
    SCOPED_TRACE("ConnectOk's server_rkey, onto a stored value's run");
    auto w = writer();
    ASSERT_TRUE(w);
    const Bytes v = pattern(1 * MiB, 17);
    ASSERT_TRUE(tcp_->put(view("stored"), ByteView(v)));
    committed_.emplace_back("stored", v);
    auto look = lookup(*w, "stored");
    ASSERT_TRUE(look);
    expect_refused(*w, look->remote_addr, server_rkey, "the pool's key");
  }
  {
    SCOPED_TRACE("the key of an upload whose lease ran out, by its own holder");
    auto w = writer();
    ASSERT_TRUE(w);
    auto grant = w->allocate("lapsed", 1 * MiB);
    ASSERT_TRUE(grant);
    ASSERT_TRUE(vantu::e2e::await_figures(server_->child().admin_port(), kLease + kSweep + 3s,
                                          [](const PoolFigures& f) { return f.allocated == 0; }))
        << "the upload did not lapse";
    auto landed_in = value_at(*w, grant->remote_addr, "after-lapse");
    ASSERT_TRUE(landed_in) << "no value came to be read from the lapsed upload's run";
    expect_refused(*w, grant->remote_addr, grant->rkey, "the lapsed upload's key");
    auto got = tcp_->get(view("lapsed"));
    EXPECT_TRUE(got && !got->has_value()) << "the lapsed upload became a value";
  }
  {
    SCOPED_TRACE("the upload's own key after its commit, onto the value's resident copy");
    auto w = writer();
    ASSERT_TRUE(w);
    auto grant = w->allocate("committed", 1 * MiB);
    ASSERT_TRUE(grant);
    const Bytes v = pattern(1 * MiB, 23);
    ASSERT_FALSE(w->write(*grant, v.data(), v.size()));
    ASSERT_EQ(w->commit(grant->block_id, v.size()), MessageType::CommitOk);
    committed_.emplace_back("committed", v);
    auto look = lookup(*w, "committed");
    ASSERT_TRUE(look);
    EXPECT_EQ(look->remote_addr, grant->remote_addr) << "the value is read from another run than it was written";
    expect_refused(*w, grant->remote_addr, grant->rkey, "the committed upload's key");
  }
  expect_committed_unchanged();
}

INSTANTIATE_TEST_SUITE_P(Modes, StrayWrites,
                         ::testing::Values(StrayCase{Store::Memory, Path::Rc}, StrayCase{Store::Memory, Path::Dc},
                                           StrayCase{Store::File, Path::Rc}, StrayCase{Store::File, Path::Dc},
                                           StrayCase{Store::Memory, Path::Rc, Keys::Registrations},
                                           StrayCase{Store::Memory, Path::Dc, Keys::Registrations}),
                         stray_name);

// ---- a chunked upload that keeps moving ----------------------------------------------------------------

// Its lease counts from its last chunk: an upload far longer than its lease, whose chunks keep
// coming, commits and reads back byte for byte. The server logs the lease it runs with.
TEST_F(UploadLease, AChunkedUploadThatKeepsMovingOutlivesItsLease) {
  struct Case {
    const char* name;
    std::chrono::milliseconds lease;
    std::vector<std::uint64_t> chunks;
    std::chrono::milliseconds gap;  // before each chunk
  };
  const Case cases[] = {
      {"16 MiB + 1 in three chunks a second apart, under a 2 s lease", 2000ms, {8 * MiB, 8 * MiB, 1}, 1s},
      {"20 chunks 250 ms apart, five seconds under a 400 ms lease", 400ms, std::vector<std::uint64_t>(20, 256 * KiB),
       250ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start(Store::Memory, c.lease);
    if (IsSkipped() || HasFatalFailure()) return;
    const auto logged = server_->child().first("Upload lease");
    EXPECT_TRUE(logged) << "the server does not log the lease it runs with";
    if (logged) {
      EXPECT_EQ((*logged)["lease_ms"], c.lease.count());
    }
    std::uint64_t total = 0;
    for (auto n : c.chunks) total += n;
    const Bytes v = pattern(total, 41);
    RawSession s(port(), *key_);
    std::optional<MessageType> reply;
    const auto began = std::chrono::steady_clock::now();
    auto block = s.put_begin("slow", total, &reply);
    ASSERT_TRUE(block) << "TcpPutBegin: " << name(reply);
    std::uint64_t off = 0;
    for (auto n : c.chunks) {
      std::this_thread::sleep_for(c.gap);  // the slow sender
      ASSERT_TRUE(s.put_chunk(*block, off, ByteView(v).subspan(off, n)))
          << "the chunk at offset " << off << ", "
          << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began).count()
          << " ms into the upload";
      off += n;
    }
    EXPECT_EQ(s.put_commit(*block, total), MessageType::TcpPutCommitOk);
    auto got = tcp_->get(view("slow"));
    ASSERT_TRUE(got && got->has_value());
    EXPECT_TRUE(same(**got, v));
  }
}

// A lease that does not parse, or lies out of range, stops the start with a message that names
// the variable and the range.
TEST_F(UploadLease, ALeaseThatDoesNotParseIsRefusedAtStart) {
  for (const char* value : {"abc", "0", "86400001", "30s"}) {
    SCOPED_TRACE(value);
    auto env = vantu::e2e::RdmaServer::server_env({}, kAuthHex);
    env.push_back(fmt::format("VANTU_UPLOAD_LEASE_MS={}", value));
    vantu::e2e::StartChild child({.config =
                                      [](std::uint16_t port) {
                                        return fmt::format("network:\n  address: \"127.0.0.1:{}\"\nstorage:\n  mode: memory\n"
                                                           "  max_size: 1 GiB\nlogging:\n  format: json\n",
                                                           port);
                                      },
                                  .env = std::move(env)});
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (child.alive() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(20ms);
    const int st = child.stop();
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 1) << "status " << st << "\n" << child.text();
    EXPECT_NE(child.text().find(fmt::format(
                  "VANTU_UPLOAD_LEASE_MS must be a whole number of milliseconds from 1 to 86400000, not \"{}\"", value)),
              std::string::npos)
        << child.text();
  }
}

// ---- readers are not starved by uploads ---------------------------------------------------------------

// Values of 1, 16 and 20 MiB (the last put in chunks) read back whole while four sessions each
// hold an Allocate of a quarter of the pool: what cannot be loaded into the pool streams from
// storage. (A 1 GiB pool with four uploads of 256 MiB stands for a 2 GiB pool with four of 512.)
class StarvedReaders : public UploadLease, public ::testing::WithParamInterface<Store> {};

TEST_P(StarvedReaders, ValuesReadBackWholeWhileUploadsHoldThePool) {
  start(GetParam(), 60s);  // the uploads stay open for the whole case
  if (IsSkipped() || HasFatalFailure()) return;
  std::vector<std::pair<std::string, Bytes>> values;
  for (std::uint64_t mib : {1, 16, 20}) {
    values.emplace_back(fmt::format("v{}", mib), pattern(mib * MiB, static_cast<std::uint32_t>(mib)));
    auto st = tcp_->put(view(values.back().first), ByteView(values.back().second));
    ASSERT_TRUE(st) << st.error().one_line();
  }
  std::vector<std::unique_ptr<RawSession>> holders;
  for (int i = 0; i < 4; ++i) {
    holders.push_back(std::make_unique<RawSession>(port(), *key_));
    std::optional<MessageType> reply;
    ASSERT_TRUE(holders.back()->allocate(fmt::format("holder-{}", i), kPool / 4, &reply))
        << "Allocate " << i << ": " << name(reply);
  }
  auto f = server_->figures();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->allocated, 4) << f->text();
  RawSession reader(port(), *key_);
  auto begin = reader.call(MessageType::TcpGetBegin, proto::TcpGetBeginRequest{proto::Key(view("v20"))});
  ASSERT_TRUE(begin);
  EXPECT_EQ(name(begin->type), name(MessageType::TcpGetBeginOk));
  for (const auto& [key, v] : values) {
    auto got = tcp_->get(view(key));
    ASSERT_TRUE(got) << key << ": " << got.error().one_line();
    ASSERT_TRUE(got->has_value()) << key << " missed";
    EXPECT_TRUE(same(**got, v)) << key;
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, StarvedReaders, ::testing::Values(Store::Memory, Store::File, Store::Direct),
                         [](const ::testing::TestParamInfo<Store>& i) { return std::string(store_name(i.param)); });

}  // namespace
