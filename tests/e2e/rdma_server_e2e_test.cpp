// The server's RDMA data path over the software provider: a real `vantu start` child, and
// scripted peers that connect over TCP, send requests as RDMA SENDs and let the server move
// values into and out of their own registered buffers.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <latch>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "proto/src/auth.hpp"
#include "proto/src/messages.hpp"
#include "server/src/rdma/handler.hpp"
#include "server/src/main_linux/start_rails.hpp"
#include "server/src/storage/jbof/test_util.hpp"
#include "tests/e2e/e2e_ports.hpp"
#include "tests/e2e/start_child.hpp"
#include "tests/e2e/start_kv_client.hpp"
#include "tests/fakes/verbs/fake_rdma.hpp"
#include "tests/fakes/verbs/scripted_peer.hpp"

namespace {

namespace fs = std::filesystem;
namespace fv = vantu_fake_verbs;
namespace proto = vantu_proto;
using json = nlohmann::json;
using proto::MessageType;
using ::testing::HasSubstr;

constexpr std::uint64_t kDcKey = 7340958237452910231ull;
constexpr std::uint64_t kSlab = 2ull << 20;

bool provider_loaded() {
  const char* ld = std::getenv("LD_LIBRARY_PATH");
  return ld && std::string(ld).find(fv::FakeRdma::library_dir()) != std::string::npos;
}

#define REQUIRE_PROVIDER() \
  if (!provider_loaded()) GTEST_SKIP() << "run with LD_LIBRARY_PATH=" << fv::FakeRdma::library_dir()

template <class F>
bool eventually(F&& f, std::chrono::milliseconds bound = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return f();
}

fv::FakeRdma& fake() {
  static fv::FakeRdma f("rdma-server-e2e", {fv::roce_device("r0"), fv::infiniband_device("ib0", 7)});
  static const bool exported = (f.export_env(), true);
  (void)exported;
  return f;
}

// A server with one rail over the provider; `extra` lands in its rdma section. `storage`, when
// given, is the whole storage section in place of the memory store.
class Server : public vantu::e2e::StartChild {
 public:
  explicit Server(const std::string& extra = "", const std::string& storage_block = "64 MiB",
                  const std::string& device = "r0", const std::string& storage = "")
      : StartChild({.config =
                        [=](std::uint16_t port) {
                          const std::string section =
                              !storage.empty() ? storage
                                               : fmt::format("storage:\n  mode: memory\n  block_size: {}\n"
                                                             "  max_size: 2 GiB\n",
                                                             storage_block);
                          return fmt::format(
                              "network:\n  address: \"127.0.0.1:{}\"\n{}logging:\n  format: json\nrdma:\n"
                              "  devices: [{}]\n  num_dcis: 4\n"
                              "  dc_key: {}\n  num_worker_threads: 8\n  num_responder_threads: 4\n{}",
                              port, section, device, kDcKey, extra);
                        },
                    .env = fake().env(),
                    .expect_clean_exit = true}) {}
  std::map<std::string, long long> counters() const { return fake().counters(pid()); }
};

using vantu::e2e::http_get;

double metric(const Server& s, const std::string& name) {
  const std::string body = http_get(static_cast<std::uint16_t>(s.port() + 1), "/v1/metrics");
  const std::string at = "\n" + name + " ";
  const std::size_t p = body.find(at);
  if (p == std::string::npos) return -1;
  return std::strtod(body.c_str() + p + at.size(), nullptr);
}

void fill(std::uint8_t* p, std::size_t n, unsigned seed) {
  for (std::size_t i = 0; i < n; ++i) p[i] = static_cast<std::uint8_t>((i * 131 + seed * 7 + (i >> 12)) & 0xFF);
}
bool same(const std::uint8_t* p, std::size_t n, unsigned seed) {
  for (std::size_t i = 0; i < n; ++i)
    if (p[i] != static_cast<std::uint8_t>((i * 131 + seed * 7 + (i >> 12)) & 0xFF)) return false;
  return true;
}

std::unique_ptr<fv::ScriptedPeer> peer_of(const Server& s, std::size_t buf_len = 8u << 20,
                                          const std::string& device = "r0") {
  auto p = std::make_unique<fv::ScriptedPeer>(device, s.port(), proto::AuthKey::development(), buf_len);
  EXPECT_EQ(p->error(), "");
  return p;
}

// ---- control messages by SEND ----------------------------------------------------------------

TEST(RdmaServerE2e, ControlMessagesBySendAndAnOversizedReply) {
  REQUIRE_PROVIDER();
  Server s;
  ASSERT_TRUE(s.ready()) << s.text();
  auto peer = peer_of(s);
  const auto before = s.counters();
  auto link = peer->connect_rc();
  ASSERT_TRUE(link) << link.error();
  EXPECT_EQ(s.counters()["recvs_posted"], before.at("recvs_posted") + 4) << "four receive buffers";

  vantu::e2e::KvClient kv(proto::AuthKey::development());
  ASSERT_TRUE(kv.connect("127.0.0.1", s.port()));
  ASSERT_TRUE(kv.put("small", std::string(100, 's')));
  auto look = peer->rdma(*link, MessageType::Lookup, proto::LookupRequest{proto::Key(std::string_view("small"))});
  ASSERT_TRUE(look) << look.error();
  EXPECT_EQ(look->type, MessageType::LookupOk);
  auto lr = proto::decode<proto::LookupResponse>(look->message, proto::BODY_CAP_CTRL);
  ASSERT_TRUE(lr);
  EXPECT_EQ(lr->data_len, 100u);
  EXPECT_TRUE(eventually([&] { return s.counters()["recvs_posted"] == before.at("recvs_posted") + 5; }))
      << "the answered buffer is posted again";

  // A TcpGet reply of exactly one byte more than a control message: measure its frame over TCP
  // for one value length, then size the value so that the reply is 1,048,577 bytes.
  ASSERT_TRUE(kv.put("probe", std::string(1000, 'p')));
  auto probe = peer->tcp(MessageType::TcpGet, proto::TcpGetRequest{proto::Key(std::string_view("probe"))});
  ASSERT_TRUE(probe) << probe.error();
  const std::size_t big = 1000 + (1048577 - probe->wire_len);
  ASSERT_TRUE(kv.put("big", std::string(big, 'b')));
  auto over = peer->rdma(*link, MessageType::TcpGet, proto::TcpGetRequest{proto::Key(std::string_view("big"))});
  ASSERT_TRUE(over) << over.error();
  EXPECT_EQ(over->type, MessageType::ServerError) << "answered at once instead of a client time-out";
  EXPECT_TRUE(s.wait_for("response exceeds CTRL_MSG_SIZE, dropping response; client will time out"));
  // One byte less fits and is sent whole.
  ASSERT_TRUE(kv.put("fits", std::string(big - 1, 'f')));
  auto fits = peer->rdma(*link, MessageType::TcpGet, proto::TcpGetRequest{proto::Key(std::string_view("fits"))});
  ASSERT_TRUE(fits) << fits.error();
  EXPECT_EQ(fits->type, MessageType::TcpGetOk);
  EXPECT_EQ(fits->wire_len, 1048576u);
  // More requests than receive buffers: none was lost.
  for (int i = 0; i < 6; ++i) {
    auto again = peer->rdma(*link, MessageType::Lookup, proto::LookupRequest{proto::Key(std::string_view("small"))});
    ASSERT_TRUE(again) << i << ": " << again.error();
    EXPECT_EQ(again->type, MessageType::LookupOk);
  }
}

// ---- Read and Write --------------------------------------------------------------------------

struct Path {
  const char* name;
  bool dc;
};

void read_write_sizes(bool dc) {
  Server s;
  ASSERT_TRUE(s.ready()) << s.text();
  constexpr std::size_t kBig = 64ull << 20;
  auto peer = peer_of(s, kBig + kSlab);
  std::uint64_t conn = 0;
  std::optional<std::size_t> link;
  if (dc) {
    ASSERT_TRUE(peer->make_dct(kDcKey));
    auto a = peer->attach();
    ASSERT_TRUE(a) << a.error();
    EXPECT_TRUE(a->is_dc);
    conn = a->conn_id;
  } else {
    auto l = peer->connect_rc();
    ASSERT_TRUE(l) << l.error();
    link = *l;
    conn = peer->link(*l).server.conn_id;
  }
  vantu::e2e::KvClient kv(proto::AuthKey::development());
  ASSERT_TRUE(kv.connect("127.0.0.1", s.port()));
  // Over RC the requests go by SEND on the connection; over DC on the TCP session that attached.
  auto send = [&](MessageType t, const proto::TransferRequest& r) {
    return link ? peer->rdma(*link, t, r) : peer->tcp(t, r);
  };
  const struct {
    std::uint64_t len;
    long long transfers;
  } cases[] = {{1, 1}, {kSlab, 1}, {kSlab + 1, 2}, {kBig, 32}};
  unsigned seed = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.len);
    const std::string key = fmt::format("v{}", c.len);
    fill(peer->buf(), c.len, seed);
    auto before = s.counters();
    auto w = send(MessageType::Write, peer->transfer(key, conn, 0, c.len));
    ASSERT_TRUE(w) << w.error();
    ASSERT_EQ(w->type, MessageType::WriteOk) << s.text();
    auto wr = proto::decode<proto::WriteResponse>(w->message, proto::BODY_CAP_CTRL);
    ASSERT_TRUE(wr);
    EXPECT_EQ(wr->bytes_written, c.len);
    auto after = s.counters();
    EXPECT_EQ(after["reads"] - before["reads"], c.transfers) << "one server READ per chunk";
    EXPECT_EQ(after["read_bytes"] - before["read_bytes"], static_cast<long long>(c.len));

    std::memset(peer->buf(), 0, c.len + 16);
    before = s.counters();
    auto r = send(MessageType::Read, peer->transfer(key, conn, 0, c.len));
    ASSERT_TRUE(r) << r.error();
    ASSERT_EQ(r->type, MessageType::ReadOk) << s.text();
    auto rr = proto::decode<proto::ReadResponse>(r->message, proto::BODY_CAP_CTRL);
    ASSERT_TRUE(rr);
    EXPECT_EQ(rr->bytes_read, c.len);
    after = s.counters();
    EXPECT_EQ(after["writes"] - before["writes"], c.transfers) << "one server WRITE per chunk";
    EXPECT_TRUE(same(peer->buf(), c.len, seed)) << "bytes in the peer's buffer";
    EXPECT_EQ(peer->buf()[c.len], 0) << "nothing past the value";
    if (c.len <= kSlab + 1) {
      auto got = kv.get(key);
      ASSERT_TRUE(got && *got);
      EXPECT_TRUE(same(reinterpret_cast<const std::uint8_t*>((*got)->data()), c.len, seed)) << "and by a TCP get";
    }
    ++seed;
  }
  // A window past the value's end moves nothing.
  std::memset(peer->buf(), 0xEE, 16);
  auto past = send(MessageType::Read, peer->transfer("v1", conn, 0, 2));
  ASSERT_TRUE(past);
  EXPECT_EQ(past->type, MessageType::InvalidRequest);
  EXPECT_EQ(peer->buf()[0], 0xEE);
}

TEST(RdmaServerE2e, ReadAndWriteSizesOverRc) {
  REQUIRE_PROVIDER();
  read_write_sizes(false);
}

TEST(RdmaServerE2e, ReadAndWriteSizesOverDcAttachment) {
  REQUIRE_PROVIDER();
  read_write_sizes(true);
}

TEST(RdmaServerE2e, ConnectOfferingDcIsAddressedOverDc) {
  REQUIRE_PROVIDER();
  Server s("  max_inflight_reads: 1\n");
  ASSERT_TRUE(s.ready()) << s.text();
  auto peer = peer_of(s);
  ASSERT_TRUE(peer->make_dct(kDcKey));
  const auto base = s.counters();
  auto l = peer->connect_rc(true);
  ASSERT_TRUE(l) << l.error();
  const auto& ok = peer->link(*l).server;
  EXPECT_TRUE(ok.is_dc);
  EXPECT_NE(ok.server_dctn, 0u);
  EXPECT_EQ(ok.server_dc_key, kDcKey);
  EXPECT_EQ(s.counters()["ahs"] - base.at("ahs"), 8) << "the peer's eight address handles";
  // The id is both an RC connection and a DC attachment: its transfers go over DC, where the
  // read window applies.
  fill(peer->buf(), 5000, 9);
  auto w = peer->rdma(*l, MessageType::Write, peer->transfer("dc", ok.conn_id, 0, 5000));
  ASSERT_TRUE(w);
  EXPECT_EQ(w->type, MessageType::WriteOk);
  std::memset(peer->buf(), 0, 5000);
  auto r = peer->rdma(*l, MessageType::Read, peer->transfer("dc", ok.conn_id, 0, 5000));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->type, MessageType::ReadOk);
  EXPECT_TRUE(same(peer->buf(), 5000, 9));
  EXPECT_NE(http_get(static_cast<std::uint16_t>(s.port() + 1), "/v1/metrics").find("vantu_rdma_put_latency_us_count 1"),
            std::string::npos);
}

TEST(RdmaServerE2e, ReadWindowCapsConcurrentDcReads) {
  REQUIRE_PROVIDER();
  Server s("  max_inflight_reads: 2\n");
  ASSERT_TRUE(s.ready()) << s.text();
  std::vector<std::unique_ptr<fv::ScriptedPeer>> peers;
  std::vector<std::uint64_t> conns;
  for (int i = 0; i < 3; ++i) {
    peers.push_back(peer_of(s));
    ASSERT_TRUE(peers.back()->make_dct(kDcKey));
    auto a = peers.back()->attach();
    ASSERT_TRUE(a) << a.error();
    conns.push_back(a->conn_id);
    fill(peers.back()->buf(), 4096, static_cast<unsigned>(i));
  }
  // Every completion of the server's device is held back 600 ms (below the server's 1 s transfer
  // time-out), and the three requests leave together, so the READs overlap; a slow probe shows the
  // fault applies.
  ASSERT_EQ(fake().inject({{"stall", {{"ms", 600}, {"count", -1}}}}, s.pid()), 1u);
  bool stalled = false;
  const auto probe_end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!stalled && std::chrono::steady_clock::now() < probe_end) {
    const auto t0 = std::chrono::steady_clock::now();
    auto r = peers[0]->tcp(MessageType::Write, peers[0]->transfer("probe", conns[0], 0, 64));
    ASSERT_TRUE(r);
    stalled = std::chrono::steady_clock::now() - t0 > std::chrono::milliseconds(200);
  }
  ASSERT_TRUE(stalled);
  std::atomic<int> done{0};
  std::vector<std::thread> ts;
  std::vector<MessageType> types(3);
  std::vector<std::chrono::steady_clock::time_point> sent(3), answered(3);
  std::latch go(3);
  for (int i = 0; i < 3; ++i)
    ts.emplace_back([&, i] {
      const std::string key = fmt::format("w{}", i);  // the request views it
      const auto body = peers[i]->transfer(key, conns[i], 0, 4096);
      go.arrive_and_wait();
      sent[i] = std::chrono::steady_clock::now();
      auto r = peers[i]->tcp(MessageType::Write, body);
      answered[i] = std::chrono::steady_clock::now();
      types[i] = r ? r->type : MessageType::InvalidRequest;
      ++done;
    });
  // The gauge is sampled, and a loaded machine may sample past the moment two READs overlapped,
  // so it shows only that the window is never exceeded. The span of the three shows that one
  // waited for a slot: it cannot start its stalled READ before another's has ended, so the last
  // answer comes two stalls after the first request left at the earliest.
  double highest = 0;
  while (done.load() < 3) {
    highest = std::max(highest, metric(s, "vantu_rdma_reads_in_flight"));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  for (auto& t : ts) t.join();
  fake().inject({{"stall", {{"ms", 0}, {"count", 0}}}}, s.pid());
  for (auto t : types) EXPECT_EQ(t, MessageType::WriteOk);
  EXPECT_LE(highest, 2) << "more READs in flight than the window";
  EXPECT_GE(*std::max_element(answered.begin(), answered.end()) - *std::min_element(sent.begin(), sent.end()),
            std::chrono::milliseconds(1200))
      << "the third READ waits for a slot";
  EXPECT_EQ(metric(s, "vantu_rdma_reads_in_flight"), 0);
}

// ---- batches --------------------------------------------------------------------------------

void batches(bool dc) {
  Server s;
  ASSERT_TRUE(s.ready()) << s.text();
  auto peer = peer_of(s, 16u << 20);
  std::uint64_t conn = 0;
  std::optional<std::size_t> link;
  if (dc) {
    ASSERT_TRUE(peer->make_dct(kDcKey));
    auto a = peer->attach();
    ASSERT_TRUE(a) << a.error();
    conn = a->conn_id;
  } else {
    auto l = peer->connect_rc();
    ASSERT_TRUE(l) << l.error();
    link = *l;
    conn = peer->link(*l).server.conn_id;
  }
  auto send = [&](bool reads, const proto::BatchRequest& b) {
    if (link) return peer->rdma(*link, reads ? MessageType::BatchRead : MessageType::BatchWrite, b);
    return peer->tcp(reads ? MessageType::TcpBatchRead : MessageType::TcpBatchWrite, b);
  };
  const std::uint64_t lens[] = {1, kSlab, kSlab + 1};
  std::uint64_t at[3] = {0, 1u << 20, 4u << 20};
  proto::BatchRequest w{conn, {}};
  const std::string keys[] = {"b0", "b1", "b2"};  // keys are views
  for (int i = 0; i < 3; ++i) {
    fill(peer->buf() + at[i], lens[i], static_cast<unsigned>(10 + i));
    w.entries.push_back({proto::Key(keys[i]), peer->buf_addr() + at[i], peer->rkey(), lens[i], 0});
  }
  auto wr = send(false, w);
  ASSERT_TRUE(wr) << wr.error();
  ASSERT_EQ(wr->type, link ? MessageType::BatchWriteOk : MessageType::TcpBatchWriteOk) << s.text();
  auto wres = proto::decode<proto::BatchResponse>(wr->message, proto::BODY_CAP_TCP);
  ASSERT_TRUE(wres);
  ASSERT_EQ(wres->results.size(), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(wres->results[i].success) << i << " " << wres->results[i].error.value_or("");
  EXPECT_EQ(wres->total_bytes, 1 + kSlab + kSlab + 1);

  std::memset(peer->buf(), 0, 8u << 20);
  proto::BatchRequest r = w;
  r.entries[1].key = proto::Key(std::string_view("unknown"));
  auto rd = send(true, r);
  ASSERT_TRUE(rd) << rd.error();
  ASSERT_EQ(rd->type, link ? MessageType::BatchReadOk : MessageType::TcpBatchReadOk);
  auto rres = proto::decode<proto::BatchResponse>(rd->message, proto::BODY_CAP_TCP);
  ASSERT_TRUE(rres);
  ASSERT_EQ(rres->results.size(), 3u);
  EXPECT_TRUE(rres->results[0].success) << rres->results[0].error.value_or("");
  EXPECT_FALSE(rres->results[1].success);
  EXPECT_EQ(rres->results[1].error.value_or(""), "not found");
  EXPECT_TRUE(rres->results[2].success);
  EXPECT_EQ(rres->total_bytes, 1 + kSlab + 1);
  EXPECT_TRUE(same(peer->buf() + at[0], lens[0], 10));
  EXPECT_TRUE(same(peer->buf() + at[2], lens[2], 12));
  EXPECT_EQ(peer->buf()[at[1]], 0);
}

TEST(RdmaServerE2e, BatchesBySendOverRc) {
  REQUIRE_PROVIDER();
  batches(false);
}

TEST(RdmaServerE2e, TcpBatchesOverDcAttachment) {
  REQUIRE_PROVIDER();
  batches(true);
}

TEST(RdmaServerE2e, InfiniBandRailAddressesPeersByLid) {
  REQUIRE_PROVIDER();
  Server s("", "64 MiB", "ib0");
  ASSERT_TRUE(s.ready()) << s.text();
  auto peer = peer_of(s, 8u << 20, "ib0");
  auto l = peer->connect_rc();
  ASSERT_TRUE(l) << l.error();
  EXPECT_EQ(peer->link(*l).server.server_lid, 7);
  const std::uint64_t conn = peer->link(*l).server.conn_id;
  fill(peer->buf(), kSlab + 1, 21);
  ASSERT_EQ(peer->rdma(*l, MessageType::Write, peer->transfer("ib", conn, 0, kSlab + 1))->type, MessageType::WriteOk);
  std::memset(peer->buf(), 0, kSlab + 1);
  ASSERT_EQ(peer->rdma(*l, MessageType::Read, peer->transfer("ib", conn, 0, kSlab + 1))->type, MessageType::ReadOk);
  EXPECT_TRUE(same(peer->buf(), kSlab + 1, 21));
  // A peer advertising LID 0 cannot be reached: TcpAttach refuses it.
  ASSERT_TRUE(peer->make_dct(kDcKey));
  proto::TcpAttachRequest lid0;
  std::memcpy(lid0.gid.data(), peer->gid().raw, 16);
  lid0.lid = 0;
  lid0.has_dct = true;
  lid0.dctn = 1;
  lid0.dc_key = kDcKey;
  EXPECT_EQ(peer->tcp(MessageType::TcpAttach, lid0)->type, MessageType::InvalidRequest);
  EXPECT_TRUE(s.wait_for("TcpAttach from an InfiniBand peer advertising LID 0; it cannot be addressed over DC and "
                         "TcpAttach has no RC fallback"));
  auto a = peer->attach();
  ASSERT_TRUE(a) << a.error();
  fill(peer->buf(), 4096, 22);
  EXPECT_EQ(peer->tcp(MessageType::Write, peer->transfer("ibdc", a->conn_id, 0, 4096))->type, MessageType::WriteOk);
}

// ---- one value per key, in every storage mode ------------------------------------------------

enum class Store { Memory, File, Direct };

struct StoreCase {
  const char* name;
  Store store;
};

// A server over one storage mode: the memory store, a file shard, or a drive set on two loop
// devices (skipped without root).
class RdmaStores : public ::testing::TestWithParam<StoreCase> {
 protected:
  void SetUp() override {
    REQUIRE_PROVIDER();
    char tmpl[] = "/tmp/vantu-rdma-stores-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    std::string storage;
    switch (GetParam().store) {
      case Store::Memory: break;
      case Store::File:
        storage = fmt::format("storage:\n  mode: file\n  drives:\n    - media: \"{}\"\n      max_size: 512 MiB\n",
                              (dir_ / "shard0.dat").string());
        break;
      case Store::Direct:
        storage = "storage:\n  mode: direct\n  block_size: 1048576\n  drives:\n";
        for (int i = 0; i < 2; ++i) {
          const fs::path image = dir_ / fmt::format("drive{}.img", i);
          { std::ofstream(image.string()); }
          fs::resize_file(image, 1024ull << 20);  // sparse
          loops_.push_back(std::make_unique<vantu::storage::jbof::testing::LoopDevice>(image.string()));
          if (loops_.back()->path().empty()) GTEST_SKIP() << loops_.back()->reason();
          storage += fmt::format("    - media: \"{}\"\n", loops_.back()->path());
        }
        break;
    }
    server_ = std::make_unique<Server>("", "64 MiB", "r0", storage);
    ASSERT_TRUE(server_->ready()) << server_->text();
  }
  void TearDown() override {
    server_.reset();
    loops_.clear();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  fs::path dir_;
  std::vector<std::unique_ptr<vantu::storage::jbof::testing::LoopDevice>> loops_;
  std::unique_ptr<Server> server_;
};

// Values of three and of two slabs, then 1 MiB, then 100 KiB, then 1 byte over one key, by Write
// and by a BatchWrite entry, over RC and over DC: every read, over TCP and over RDMA, returns
// exactly the last value, length included. Before, a shorter value kept the longer one's length
// and tail.
TEST_P(RdmaStores, ShorterRewritesReadBackExactly) {
  Server& s = *server_;
  vantu::e2e::KvClient kv(proto::AuthKey::development());
  ASSERT_TRUE(kv.connect("127.0.0.1", s.port()));
  unsigned seed = 40;
  constexpr std::uint64_t kOut = 8u << 20;  // reads land in the second half of the buffer
  for (bool dc : {false, true}) {
    auto peer = peer_of(s, 2 * kOut);
    std::optional<std::size_t> link;
    std::uint64_t conn = 0;
    if (dc) {
      ASSERT_TRUE(peer->make_dct(kDcKey));
      auto a = peer->attach();
      ASSERT_TRUE(a) << a.error();
      conn = a->conn_id;
    } else {
      auto l = peer->connect_rc();
      ASSERT_TRUE(l) << l.error();
      link = *l;
      conn = peer->link(*l).server.conn_id;
    }
    // Over RC by SEND on the connection; over DC on the TCP session that attached.
    auto send = [&](MessageType type, const auto& body) {
      if (link) return peer->rdma(*link, type, body);
      if (type == MessageType::BatchWrite) type = MessageType::TcpBatchWrite;
      if (type == MessageType::BatchRead) type = MessageType::TcpBatchRead;
      return peer->tcp(type, body);
    };
    std::uint8_t* out = peer->buf() + kOut;
    for (bool batch : {false, true}) {
      const std::string key = fmt::format("{}-{}", dc ? "dc" : "rc", batch ? "by-batch-write" : "by-write");
      for (std::uint64_t len :
           {3 * kSlab + 1, 2 * kSlab + 1, std::uint64_t{1} << 20, std::uint64_t{100} << 10, std::uint64_t{1}}) {
        SCOPED_TRACE(::testing::Message() << key << ", " << len << " bytes");
        fill(peer->buf(), len, ++seed);
        if (batch) {
          proto::BatchRequest b{conn, {{proto::Key(key), peer->buf_addr(), peer->rkey(), len, 0}}};
          auto w = send(MessageType::BatchWrite, b);
          ASSERT_TRUE(w) << w.error();
          auto res = proto::decode<proto::BatchResponse>(w->message, proto::BODY_CAP_TCP);
          ASSERT_TRUE(res && res->results.size() == 1);
          ASSERT_TRUE(res->results[0].success) << res->results[0].error.value_or("");
        } else {
          auto w = send(MessageType::Write, peer->transfer(key, conn, 0, len));
          ASSERT_TRUE(w) << w.error();
          ASSERT_EQ(w->type, MessageType::WriteOk) << s.text();
        }
        auto got = kv.get(key);
        ASSERT_TRUE(got && *got) << "TCP get";
        ASSERT_EQ((*got)->size(), len) << "TCP get";
        EXPECT_TRUE(same(reinterpret_cast<const std::uint8_t*>((*got)->data()), len, seed)) << "TCP get";
        // By RDMA: the whole value reads back, one byte more is past its end.
        std::memset(out, 0, len);
        auto r = send(MessageType::Read, peer->transfer(key, conn, kOut, len));
        ASSERT_TRUE(r) << r.error();
        ASSERT_EQ(r->type, MessageType::ReadOk) << s.text();
        EXPECT_TRUE(same(out, len, seed)) << "RDMA read";
        EXPECT_EQ(send(MessageType::Read, peer->transfer(key, conn, kOut, len + 1))->type,
                  MessageType::InvalidRequest);
        std::memset(out, 0, len);
        proto::BatchRequest rb{conn, {{proto::Key(key), peer->buf_addr() + kOut, peer->rkey(), len, 0},
                                      {proto::Key(key), peer->buf_addr() + kOut, peer->rkey(), len + 1, 0}}};
        auto rd = send(MessageType::BatchRead, rb);
        ASSERT_TRUE(rd) << rd.error();
        auto rres = proto::decode<proto::BatchResponse>(rd->message, proto::BODY_CAP_TCP);
        ASSERT_TRUE(rres && rres->results.size() == 2);
        EXPECT_TRUE(rres->results[0].success) << rres->results[0].error.value_or("");
        EXPECT_EQ(rres->results[1].error.value_or(""),
                  fmt::format("read window 0+{} exceeds value length {}", len + 1, len));
        EXPECT_TRUE(same(out, len, seed)) << "RDMA batch read";
      }
    }
  }
}

// Write entries of one batch that name one key are the parts of one value: stored together, in
// one new block, so the value is exactly their concatenation (here over a longer older value);
// a later batch's part at an offset past 0 patches a copy of what the first one committed.
TEST_P(RdmaStores, PartsOfOneKeyInABatchMakeOneValue) {
  Server& s = *server_;
  auto peer = peer_of(s, 8u << 20);
  auto l = peer->connect_rc();
  ASSERT_TRUE(l) << l.error();
  const std::uint64_t conn = peer->link(*l).server.conn_id;
  vantu::e2e::KvClient kv(proto::AuthKey::development());
  ASSERT_TRUE(kv.connect("127.0.0.1", s.port()));
  const std::string key = "parts";
  // Longer than every value below, so none of it may show through.
  fill(peer->buf(), (3u << 20) + 5, 60);
  ASSERT_EQ(peer->rdma(*l, MessageType::Write, peer->transfer(key, conn, 0, (3u << 20) + 5))->type,
            MessageType::WriteOk);

  // Two parts from places of the buffer that do not follow each other, [0, A) and [A, A + B),
  // and from a later batch a third, [A + B, A + B + C).
  constexpr std::uint64_t A = 300u << 10, B = kSlab + 7, C = 100u << 10;
  const std::uint64_t at_a = 0, at_b = 1u << 20, at_c = 4u << 20;
  std::string want(A + B + C, '\0');
  auto place = [&](std::uint64_t buf_off, std::uint64_t value_off, std::uint64_t n, unsigned seed) {
    fill(peer->buf() + buf_off, n, seed);
    std::memcpy(want.data() + value_off, peer->buf() + buf_off, n);
  };
  place(at_a, 0, A, 61);
  place(at_b, A, B, 62);
  proto::BatchRequest b{conn,
                        {{proto::Key(key), peer->buf_addr() + at_b, peer->rkey(), B, A},
                         {proto::Key("other"), peer->buf_addr() + at_a, peer->rkey(), 10, 0},
                         {proto::Key(key), peer->buf_addr() + at_a, peer->rkey(), A, 0}}};
  // The part at offset 0 comes last, and still the value starts there and the other part follows.
  auto w = peer->rdma(*l, MessageType::BatchWrite, b);
  ASSERT_TRUE(w) << w.error();
  auto res = proto::decode<proto::BatchResponse>(w->message, proto::BODY_CAP_TCP);
  ASSERT_TRUE(res && res->results.size() == 3);
  for (const auto& r : res->results) EXPECT_TRUE(r.success) << r.error.value_or("");
  auto got = kv.get(key);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->size(), A + B);
  EXPECT_TRUE(**got == want.substr(0, A + B)) << "the two parts, and nothing of the older value";

  place(at_c, A + B, C, 63);
  proto::BatchRequest more{conn, {{proto::Key(key), peer->buf_addr() + at_c, peer->rkey(), C, A + B}}};
  auto w2 = peer->rdma(*l, MessageType::BatchWrite, more);
  ASSERT_TRUE(w2) << w2.error();
  auto res2 = proto::decode<proto::BatchResponse>(w2->message, proto::BODY_CAP_TCP);
  ASSERT_TRUE(res2 && res2->results.size() == 1);
  ASSERT_TRUE(res2->results[0].success) << res2->results[0].error.value_or("");
  got = kv.get(key);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->size(), want.size());
  EXPECT_TRUE(**got == want);
  std::memset(peer->buf(), 0, want.size());
  auto r = peer->rdma(*l, MessageType::Read, peer->transfer(key, conn, 0, want.size()));
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->type, MessageType::ReadOk);
  EXPECT_EQ(std::memcmp(peer->buf(), want.data(), want.size()), 0);
}

// A value `n` bytes long that differs from the bytes `fill` gives the parts.
std::string older_value(std::uint64_t n, char seed) {
  std::string v(n, '\0');
  for (std::uint64_t i = 0; i < n; ++i) v[i] = static_cast<char>(seed + (i >> 10) % 23);
  return v;
}

// Two parts of one key in one batch, [0, 1 MiB) and [8 MiB, 9 MiB), leave a gap that neither
// writes, as do [8 MiB, 9 MiB) and [9 MiB, 10 MiB) before their first byte. They patch the key's
// value: the gap keeps its bytes when the value reaches the gap's end, and otherwise both parts
// fail and the key keeps what it held, or stays absent. Before, the first two parts became a whole
// value of 9 MiB with the gap never written (zeros from a file, read errors from a drive).
TEST_P(RdmaStores, PartsWithAGapPatchTheValueOrFail) {
  Server& s = *server_;
  auto peer = peer_of(s, 8u << 20);
  auto l = peer->connect_rc();
  ASSERT_TRUE(l) << l.error();
  const std::uint64_t conn = peer->link(*l).server.conn_id;
  vantu::e2e::KvClient kv(proto::AuthKey::development());
  ASSERT_TRUE(kv.connect("127.0.0.1", s.port()));
  constexpr std::uint64_t MiB = 1u << 20;
  // Part i comes from [i MiB, i + 1 MiB) of the buffer.
  fill(peer->buf(), MiB, 70);
  fill(peer->buf() + MiB, MiB, 71);
  struct Case {
    const char* name;
    std::uint64_t at[2];                  // where the two parts go in the value
    std::optional<std::uint64_t> before;  // the key's value before the batch, if any
    bool patched;
  };
  // Either way the bytes before 8 MiB must come from the older value.
  constexpr std::uint64_t kKeep = 8 * MiB;
  const Case cases[] = {
      {"a gap, no value", {0, 8 * MiB}, std::nullopt, false},
      {"a gap, a value one byte short of its end", {0, 8 * MiB}, 8 * MiB - 1, false},
      {"a gap, a value that ends where it ends", {0, 8 * MiB}, 8 * MiB, true},
      {"a gap, a value past both parts", {0, 8 * MiB}, 10 * MiB, true},
      {"parts from 8 MiB, a value one byte short of them", {8 * MiB, 9 * MiB}, 8 * MiB - 1, false},
      {"parts from 8 MiB, a value that ends where they begin", {9 * MiB, 8 * MiB}, 8 * MiB, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string key = fmt::format("gap-{}", n++);
    std::string old;
    if (c.before) {
      old = older_value(*c.before, static_cast<char>('a' + n));
      ASSERT_TRUE(kv.put(key, old));
    }
    proto::BatchRequest b{conn,
                          {{proto::Key(key), peer->buf_addr(), peer->rkey(), MiB, c.at[0]},
                           {proto::Key(key), peer->buf_addr() + MiB, peer->rkey(), MiB, c.at[1]}}};
    auto w = peer->rdma(*l, MessageType::BatchWrite, b);
    ASSERT_TRUE(w) << w.error();
    ASSERT_EQ(w->type, MessageType::BatchWriteOk);
    auto res = proto::decode<proto::BatchResponse>(w->message, proto::BODY_CAP_TCP);
    ASSERT_TRUE(res && res->results.size() == 2);
    auto got = kv.get(key);
    if (!got) {
      ADD_FAILURE() << got.error();
      continue;
    }
    if (c.patched) {
      for (const auto& r : res->results) EXPECT_TRUE(r.success) << r.error.value_or("");
      EXPECT_EQ(res->total_bytes, 2 * MiB);
      std::string want = old;
      want.resize(std::max({want.size(), c.at[0] + MiB, c.at[1] + MiB}));
      std::memcpy(want.data() + c.at[0], peer->buf(), MiB);
      std::memcpy(want.data() + c.at[1], peer->buf() + MiB, MiB);
      ASSERT_TRUE(*got);
      EXPECT_EQ((*got)->size(), want.size());
      EXPECT_TRUE(**got == want) << "the parts over the older value, its bytes in the gap";
      continue;
    }
    const std::string refused =
        fmt::format("allocate: ReadWindow {{ offset: 0, len: {}, data_len: {} }}", kKeep, c.before.value_or(0));
    for (const auto& r : res->results) {
      EXPECT_FALSE(r.success);
      EXPECT_EQ(r.error.value_or(""), refused);
    }
    EXPECT_EQ(res->total_bytes, 0u);
    if (!c.before) {
      EXPECT_FALSE(*got) << "the key stays absent";
      EXPECT_EQ(peer->rdma(*l, MessageType::Read, peer->transfer(key, conn, 0, MiB))->type, MessageType::NotFound);
    } else {
      ASSERT_TRUE(*got);
      EXPECT_TRUE(**got == old) << "the key keeps its value";
    }
  }
}

// One part past where the key's value ends leaves the bytes between unwritten, by every path that
// writes a part: Write and a BatchWrite entry, each within one slab and over more. Such a part
// fails and the key keeps its value (or stays absent); a part that starts where the value ends
// extends it. Before, the part was stored over zeros or over unwritten drive blocks.
TEST_P(RdmaStores, APartPastTheValuesEndFails) {
  Server& s = *server_;
  auto peer = peer_of(s, 8u << 20);
  auto l = peer->connect_rc();
  ASSERT_TRUE(l) << l.error();
  const std::uint64_t conn = peer->link(*l).server.conn_id;
  vantu::e2e::KvClient kv(proto::AuthKey::development());
  ASSERT_TRUE(kv.connect("127.0.0.1", s.port()));
  constexpr std::uint64_t MiB = 1u << 20;
  struct Path {
    const char* name;
    bool batch;
    std::uint64_t len;
  };
  const Path paths[] = {{"Write in one slab", false, MiB},
                        {"Write over two slabs", false, kSlab + 1},
                        {"BatchWrite entry in one slab", true, MiB},
                        {"BatchWrite entry over two slabs", true, kSlab + 1}};
  struct Case {
    const char* name;
    std::optional<std::uint64_t> before;
    std::uint64_t offset;
    bool stored;
  };
  const Case cases[] = {{"no value, offset 1 MiB", std::nullopt, MiB, false},
                        {"a value of 1 MiB, offset one byte past it", MiB, MiB + 1, false},
                        {"a value of 1 MiB, offset at its end", MiB, MiB, true}};
  int n = 0;
  for (const Path& p : paths) {
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::Message() << p.name << ", " << c.name);
      const std::string key = fmt::format("past-{}", n++);
      std::string old;
      if (c.before) {
        old = older_value(*c.before, static_cast<char>('A' + n));
        ASSERT_TRUE(kv.put(key, old));
      }
      fill(peer->buf(), p.len, static_cast<unsigned>(80 + n));
      bool ok = false;
      if (p.batch) {
        proto::BatchRequest b{conn, {{proto::Key(key), peer->buf_addr(), peer->rkey(), p.len, c.offset}}};
        auto w = peer->rdma(*l, MessageType::BatchWrite, b);
        ASSERT_TRUE(w) << w.error();
        auto res = proto::decode<proto::BatchResponse>(w->message, proto::BODY_CAP_TCP);
        ASSERT_TRUE(res && res->results.size() == 1);
        ok = res->results[0].success;
        if (!c.stored) {
          EXPECT_EQ(res->results[0].error.value_or(""),
                    fmt::format("{}: ReadWindow {{ offset: 0, len: {}, data_len: {} }}",
                                p.len <= kSlab ? "persist" : "allocate", c.offset, c.before.value_or(0)));
        }
      } else {
        auto w = peer->rdma(*l, MessageType::Write, peer->transfer(key, conn, 0, p.len, c.offset));
        ASSERT_TRUE(w) << w.error();
        ok = w->type == MessageType::WriteOk;
        if (!c.stored) {
          EXPECT_EQ(w->type, MessageType::ServerError);
        }
      }
      EXPECT_EQ(ok, c.stored);
      auto got = kv.get(key);
      if (!got) {
        ADD_FAILURE() << got.error();
        continue;
      }
      if (!c.stored && !c.before) {
        EXPECT_FALSE(*got) << "the key stays absent";
        continue;
      }
      std::string want = old;
      if (c.stored) {
        want.resize(c.offset + p.len);
        std::memcpy(want.data() + c.offset, peer->buf(), p.len);
      }
      ASSERT_TRUE(*got);
      EXPECT_EQ((*got)->size(), want.size());
      EXPECT_TRUE(**got == want);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Stores, RdmaStores,
                         ::testing::Values(StoreCase{"memory", Store::Memory}, StoreCase{"file", Store::File},
                                           StoreCase{"direct", Store::Direct}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- ownership and bad input -----------------------------------------------------------------

TEST(RdmaServerE2e, ConnectionIdsActOnlyForTheirOwner) {
  REQUIRE_PROVIDER();
  Server s;
  ASSERT_TRUE(s.ready()) << s.text();
  auto mine = peer_of(s);
  auto other = peer_of(s);
  auto ml = mine->connect_rc();
  auto ol = other->connect_rc();
  ASSERT_TRUE(ml && ol);
  const std::uint64_t other_conn = other->link(*ol).server.conn_id;
  std::memset(other->buf(), 0x5A, 4096);
  vantu::e2e::KvClient kv(proto::AuthKey::development());
  ASSERT_TRUE(kv.connect("127.0.0.1", s.port()));
  fill(mine->buf(), 4096, 3);
  ASSERT_EQ(mine->rdma(*ml, MessageType::Write, mine->transfer("k", mine->link(*ml).server.conn_id, 0, 4096))->type,
            MessageType::WriteOk);
  // Aimed at the other peer's buffer through its connection: by SEND on my connection, and over
  // my TCP session, which never made that id.
  proto::TransferRequest r = mine->transfer("k", other_conn, 0, 4096);
  r.remote_addr = other->buf_addr();
  r.rkey = other->rkey();
  auto by_send = mine->rdma(*ml, MessageType::Read, r);
  ASSERT_TRUE(by_send);
  EXPECT_EQ(by_send->type, MessageType::InvalidRequest);
  auto by_tcp = mine->tcp(MessageType::Read, r);
  ASSERT_TRUE(by_tcp);
  EXPECT_EQ(by_tcp->type, MessageType::InvalidRequest);
  proto::BatchRequest b{other_conn, {proto::BatchEntry{proto::Key(std::string_view("k")), other->buf_addr(),
                                                       other->rkey(), 4096, 0}}};
  EXPECT_EQ(mine->tcp(MessageType::TcpBatchRead, b)->type, MessageType::InvalidRequest);
  EXPECT_EQ(mine->rdma(*ml, MessageType::BatchRead, b)->type, MessageType::InvalidRequest);
  for (int i = 0; i < 4096; ++i) ASSERT_EQ(other->buf()[i], 0x5A) << "the other peer's memory is unchanged";
  EXPECT_TRUE(s.wait_for("Read names a connection this client does not own", 2));
  // The owner itself reads it.
  r.conn_id = other_conn;
  EXPECT_EQ(other->rdma(*ol, MessageType::Read, r)->type, MessageType::ReadOk);
  EXPECT_TRUE(same(other->buf(), 4096, 3));
}

TEST(RdmaServerE2e, BadBodiesAnswerInvalidRequest) {
  REQUIRE_PROVIDER();
  Server s;
  ASSERT_TRUE(s.ready()) << s.text();
  auto peer = peer_of(s);
  const struct {
    MessageType type;
    std::size_t len;
  } cases[] = {{MessageType::Connect, 38},   {MessageType::Connect, 40},   {MessageType::TcpDetach, 7},
               {MessageType::TcpDetach, 9}, {MessageType::Read, 65537},   {MessageType::Write, 65537},
               {MessageType::TcpAttach, 38}};
  for (const auto& c : cases) {
    auto r = peer->tcp(c.type, std::vector<std::uint8_t>(c.len, 0));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->type, MessageType::InvalidRequest) << static_cast<int>(c.type) << " " << c.len;
  }
  proto::TcpAttachRequest no_dc;
  no_dc.has_dct = false;
  EXPECT_EQ(peer->tcp(MessageType::TcpAttach, no_dc)->type, MessageType::InvalidRequest);
  EXPECT_TRUE(s.wait_for("TcpAttach without DC support — server has no way to RDMA data back"));
}

TEST(RdmaServerE2e, FailedServerReadTearsTheConnectionDown) {
  REQUIRE_PROVIDER();
  Server s;
  ASSERT_TRUE(s.ready()) << s.text();
  auto peer = peer_of(s);
  auto l = peer->connect_rc();
  ASSERT_TRUE(l);
  const std::uint64_t conn = peer->link(*l).server.conn_id;
  // Requests over TCP: the connection whose transfer fails is the one being torn down.
  ASSERT_EQ(fake().inject({{"next_status", {{"status", 10}, {"count", 1}}}}, s.pid()), 1u);
  // The fault reaches the server through the broker, a little later than the answer above.
  bool failed = false;
  const auto fail_end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!failed && std::chrono::steady_clock::now() < fail_end) {
    auto r = peer->tcp(MessageType::Write, peer->transfer("k", conn, 0, 100));
    ASSERT_TRUE(r);
    failed = r->type == MessageType::ServerError;
    if (!failed) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(failed);
  EXPECT_TRUE(eventually([&] { return s.text().find("RDMA read failed: RDMA read failed: status=10") != std::string::npos; }));
  EXPECT_TRUE(s.wait_for("RC connection torn down after RDMA failure"));
  EXPECT_EQ(metric(s, "vantu_rdma_errors_total"), 1);
  auto next = peer->tcp(MessageType::Write, peer->transfer("k", conn, 0, 100));
  ASSERT_TRUE(next);
  EXPECT_EQ(next->type, MessageType::ServerError);
  EXPECT_TRUE(eventually([&] { return s.text().find("RDMA read failed: connection not found") != std::string::npos; }));
}

TEST(RdmaServerE2e, FailedDcTransferResetsItsInitiator) {
  REQUIRE_PROVIDER();
  Server s;
  ASSERT_TRUE(s.ready()) << s.text();
  auto peer = peer_of(s);
  ASSERT_TRUE(peer->make_dct(kDcKey));
  auto a = peer->attach();
  ASSERT_TRUE(a) << a.error();
  ASSERT_EQ(fake().inject({{"next_status", {{"status", 10}, {"count", 1}}}}, s.pid()), 1u);
  bool failed = false;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!failed && std::chrono::steady_clock::now() < end) {
    auto r = peer->tcp(MessageType::Write, peer->transfer("dc", a->conn_id, 0, 100));
    ASSERT_TRUE(r);
    failed = r->type == MessageType::ServerError;
    if (!failed) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(failed);
  EXPECT_TRUE(eventually([&] { return s.text().find("RDMA read failed: DC READ failed: status=10") != std::string::npos; }));
  // The attachment stays; every initiator is back in RTS, so each of the next transfers works.
  for (int i = 0; i < 8; ++i) {
    fill(peer->buf(), 100, static_cast<unsigned>(i));
    auto r = peer->tcp(MessageType::Write, peer->transfer("dc", a->conn_id, 0, 100));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->type, MessageType::WriteOk) << i;
  }
  EXPECT_EQ(s.count("DCI reset failed; marking dead") + s.count("DCI re-arm failed; marking dead"), 0u);
}

// ---- the end of a session --------------------------------------------------------------------

void expect_everything_freed(Server& s) {
  const pid_t pid = s.pid();
  EXPECT_TRUE(WIFEXITED(s.stop()));
  auto exit = fake().exit_counters(pid);
  ASSERT_TRUE(exit) << "no exit counters";
  for (const char* alive : {"mrs", "pds", "cqs", "qps", "srqs", "ahs", "dcis", "dcts"})
    EXPECT_EQ((*exit)[alive], 0) << alive;
}

TEST(RdmaServerE2e, ClosingSessionReapsItsConnections) {
  REQUIRE_PROVIDER();
  Server s;
  ASSERT_TRUE(s.ready()) << s.text();
  const auto base = s.counters();
  {
    auto peer = peer_of(s);
    ASSERT_TRUE(peer->make_dct(kDcKey));
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(peer->connect_rc());
    ASSERT_TRUE(peer->attach());
    auto live = s.counters();
    EXPECT_EQ(live["qps"] - base.at("qps"), 3);
    EXPECT_EQ(live["ahs"] - base.at("ahs"), 8) << "one address-handle set for the peer";
    EXPECT_EQ(live["mrs"] - base.at("mrs"), 6) << "receive and send areas of three connections";
  }
  EXPECT_TRUE(eventually([&] {
    auto c = s.counters();
    return c["qps"] == base.at("qps") && c["ahs"] == base.at("ahs") && c["mrs"] == base.at("mrs");
  })) << s.text();
  expect_everything_freed(s);
}

TEST(RdmaServerE2e, FailedReceiveReapsTheConnection) {
  REQUIRE_PROVIDER();
  Server s;
  ASSERT_TRUE(s.ready()) << s.text();
  auto peer = peer_of(s);
  const auto base = s.counters();
  auto l = peer->connect_rc();
  ASSERT_TRUE(l);
  // A SEND longer than the server's receive buffer fails that receive on the server.
  auto& link = peer->link(*l);
  ASSERT_EQ(fv::post(link.qp, IBV_WR_SEND, 99, peer->buf(), (1u << 20) + 1, peer->lkey()), 0);
  EXPECT_TRUE(s.wait_for("remote QP died; reaping connection state")) << s.text();
  EXPECT_TRUE(eventually([&] {
    auto c = s.counters();
    return c["qps"] == base.at("qps") && c["mrs"] == base.at("mrs");
  })) << "queue pair, registrations and areas went with the record";
  EXPECT_EQ(s.count("remote QP died; reaping connection state"), 1u) << "the flushed buffers log at debug only";
  // The session still holds the id; a transfer on it finds nothing.
  auto r = peer->tcp(MessageType::Write, peer->transfer("k", link.server.conn_id, 0, 10));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->type, MessageType::ServerError);
  EXPECT_TRUE(eventually([&] { return s.text().find("RDMA read failed: connection not found") != std::string::npos; }));
}

TEST(RdmaServerE2e, KilledPeerIsReaped) {
  REQUIRE_PROVIDER();
  Server s;
  ASSERT_TRUE(s.ready()) << s.text();
  const auto base = s.counters();
  fv::Child c = fv::spawn(SCRIPTED_PEER_BIN, {"r0", std::to_string(s.port()), "3", "1", std::to_string(kDcKey)},
                          fake().env());
  auto line = fv::read_line(c.out, 20000);
  ASSERT_TRUE(line);
  ASSERT_THAT(*line, ::testing::StartsWith("ready")) << *line;
  EXPECT_EQ(s.counters()["qps"] - base.at("qps"), 3);
  ::kill(c.pid, SIGKILL);
  fv::reap(c, 5000);
  EXPECT_TRUE(eventually([&] {
    auto n = s.counters();
    return n["qps"] == base.at("qps") && n["ahs"] == base.at("ahs") && n["mrs"] == base.at("mrs");
  })) << s.text();
  expect_everything_freed(s);
}

}  // namespace
