// Client RDMA batches against real `vantu start` children over the software provider: batch put
// and get of many keys over DC and RC read back by a TCP-only engine, their round trips, buffer
// reuse, registrations kept or dropped, staging pools released with their thread, control
// sessions and the per-server batch transfer.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "client/src/engine/engine.hpp"
#include "client/src/rdma/rdma.hpp"
#include "common/src/log.hpp"
#include "tests/e2e/client_rdma_fixture.hpp"
#include "tests/e2e/e2e_ports.hpp"
#include "tests/fakes/verbs/fake_rdma.hpp"

namespace {

namespace fs = std::filesystem;
namespace fv = vantu_fake_verbs;
using vantu_client::engine::BatchGetEntry;
using vantu_client::engine::BatchOutcome;
using vantu_client::engine::BatchPutEntry;
using vantu_client::engine::BatchXferEntry;
using vantu_client::engine::Engine;
using vantu_client::engine::PluginConfig;
using vantu_client::engine::TransportMode;
using vantu_proto::Bytes;
using vantu_proto::ByteView;

constexpr std::uint64_t kMiB = 1ull << 20;

namespace cr = vantu::e2e::client_rdma;
using cr::engine;
using cr::eventually;
using cr::pattern;
using cr::view;

const std::string kKeyHex = "5c1f3e72b4dae96f80213a4958bcdef1234567890abcdef0fedcba9876543210";
// c0: the client's device; r0-r2: one per server.
const cr::Fabric kFabric{"client-rdma-batch-e2e", 9, "fakebe", 0x90, kKeyHex};

fv::FakeRdma& fake() { return cr::fake(kFabric); }

struct Servers : cr::Servers {
  explicit Servers(std::size_t n) : cr::Servers(kFabric, n) {}
};

PluginConfig config(const std::vector<std::string>& servers, TransportMode mode, std::vector<std::string> devices = {"c0"}) {
  return cr::config(kFabric, servers, mode, std::move(devices), 4);
}

std::map<std::string, long long> counters() { return cr::counters(kFabric); }
std::uint64_t addr_of(const void* p) { return reinterpret_cast<std::uintptr_t>(p); }

// Every event, debug included, for the tests that look at events.
class Capture : public vantu::log::Sink {
 public:
  struct Record {
    vantu::log::Level level;
    std::string message;
    std::map<std::string, std::string> fields;
  };
  Capture() { vantu::log::replace_for_test(std::shared_ptr<vantu::log::Sink>(this, [](auto*) {})); }
  ~Capture() override { vantu::log::replace_for_test(nullptr); }
  bool enabled(vantu::log::Level, std::string_view) const override { return true; }
  void write(const vantu::log::Event& e) override {
    Record r{e.level, std::string(e.message), {}};
    for (const auto& f : e.fields) r.fields[std::string(f.name)] = f.text;
    std::lock_guard lock(mu_);
    records_.push_back(std::move(r));
  }
  std::vector<Record> find(std::string_view message) const {
    std::lock_guard lock(mu_);
    std::vector<Record> out;
    for (const auto& r : records_)
      if (r.message == message) out.push_back(r);
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Record> records_;
};

struct Case {
  std::size_t servers;
  TransportMode mode;
};
std::string case_name(const ::testing::TestParamInfo<Case>& info) {
  return fmt::format("{}servers_{}", info.param.servers, info.param.mode == TransportMode::Rdma ? "dc" : "rc");
}
class BatchE2e : public ::testing::TestWithParam<Case> {};

// 10,000 keys, one in a hundred 1 MiB and the rest 4 KiB, put and read back in one batch each.
TEST_P(BatchE2e, TenThousandKeysPutGetAndTcpReadBack) {
  REQUIRE_PROVIDER();
  fake();
  Servers servers(GetParam().servers);
  const bool dc = GetParam().mode == TransportMode::Rdma;
  auto base = counters();
  {
    auto cfg = config(servers.addrs(), GetParam().mode);
    // 64 slots of 1 MiB: every chunk of 64 is staged whole.
    cfg.staging_size_mb = 64;
    cfg.staging_slot_mb = 1;
    auto e = engine(cfg);
    ASSERT_TRUE(e);
    ASSERT_EQ(e->servers().size(), GetParam().servers);
    auto tcp = engine(config(servers.addrs(), TransportMode::Tcp, {}));
    constexpr std::size_t n = 10000;
    std::vector<std::string> keys;
    std::vector<Bytes> values;
    std::map<std::string, std::size_t> per_server;
    for (std::size_t i = 0; i < n; ++i) {
      keys.push_back(fmt::format("batch-{}-{}-{}", GetParam().servers, dc ? "dc" : "rc", i));
      values.push_back(pattern(i % 100 == 7 ? kMiB : 4096, static_cast<std::uint32_t>(i)));
      ++per_server[e->primary_server(view(keys.back()))->address];
    }
    EXPECT_EQ(per_server.size(), GetParam().servers);
    long long chunks = 0;
    for (auto& [s, k] : per_server) {
      chunks += static_cast<long long>((k + 63) / 64);
      ASSERT_TRUE(e->ensure_connection(s));
    }
    std::vector<BatchPutEntry> puts;
    for (std::size_t i = 0; i < n; ++i) puts.push_back({view(keys[i]), ByteView(values[i])});
    auto c0 = counters();
    const auto stored = e->batch_put(puts);
    auto c1 = counters();
    ASSERT_EQ(stored.size(), n);
    EXPECT_EQ(std::count(stored.begin(), stored.end(), false), 0) << servers.warnings();
    // One batch message per chunk: over DC on the TCP control session (no SEND of the client's),
    // over RC one SEND each; the values move by the servers' READs, never the client's.
    EXPECT_EQ(c1["sends"] - c0["sends"], dc ? 0 : chunks);
    EXPECT_EQ(c1["writes"] - c0["writes"], 0);
    EXPECT_EQ(c1["reads"] - c0["reads"], 0);

    std::vector<Bytes> out(n);
    std::vector<BatchGetEntry> gets;
    for (std::size_t i = 0; i < n; ++i) {
      out[i].assign(values[i].size(), 0xEE);
      gets.push_back({view(keys[i]), addr_of(out[i].data()), out[i].size()});
    }
    const auto regions = e->connection_pool(servers.addrs()[0])->registered_regions();
    auto c2 = counters();
    auto hits = e->batch_get_into(gets);
    auto c3 = counters();
    ASSERT_EQ(hits.size(), n);
    std::size_t wrong = 0;
    for (std::size_t i = 0; i < n; ++i) {
      EXPECT_TRUE(hits[i]) << i;
      if (hits[i] && out[i] != values[i]) ++wrong;
    }
    EXPECT_EQ(wrong, 0u);
    EXPECT_EQ(c3["sends"] - c2["sends"], dc ? 0 : chunks);
    EXPECT_EQ(c3["reads"] - c2["reads"], 0);
    // The destinations were nobody's declared memory: their registrations are gone again.
    EXPECT_EQ(e->connection_pool(servers.addrs()[0])->registered_regions(), regions);

    // A TCP-only engine reads the same bytes.
    std::vector<Bytes> back(n);
    std::vector<BatchGetEntry> tgets;
    for (std::size_t i = 0; i < n; ++i) {
      back[i].assign(values[i].size(), 0);
      tgets.push_back({view(keys[i]), addr_of(back[i].data()), back[i].size()});
    }
    auto thits = tcp->batch_get_into(tgets);
    wrong = 0;
    for (std::size_t i = 0; i < n; ++i)
      if (!thits[i] || back[i] != values[i]) ++wrong;
    EXPECT_EQ(wrong, 0u);
    EXPECT_EQ(servers.stale(), 0);
  }
  auto after = counters();
  for (const char* k : {"qps", "mrs", "mr_bytes", "ahs", "dcis", "dcts", "cqs", "srqs", "pds", "contexts"})
    EXPECT_EQ(after[k], base[k]) << k;
}

// Buffers freed and mapped again at the same addresses: a batch get fills the new pages, while a
// declared range stays registered until it is withdrawn.
TEST_P(BatchE2e, BufferReuseAndDeclaredRanges) {
  REQUIRE_PROVIDER();
  fake();
  Servers servers(GetParam().servers);
  auto e = engine(config(servers.addrs(), GetParam().mode));
  ASSERT_TRUE(e);
  constexpr std::size_t n = 32, len = 16384;
  std::vector<std::string> keys;
  std::vector<Bytes> values;
  std::vector<BatchPutEntry> puts;
  for (std::size_t i = 0; i < n; ++i) {
    keys.push_back(fmt::format("reuse-{}-{}", static_cast<int>(GetParam().mode), i));
    values.push_back(pattern(len, static_cast<std::uint32_t>(500 + i)));
  }
  for (std::size_t i = 0; i < n; ++i) puts.push_back({view(keys[i]), ByteView(values[i])});
  auto stored = e->batch_put(puts);
  ASSERT_EQ(std::count(stored.begin(), stored.end(), true), static_cast<long>(n));

  auto ctx = e->connection_pool(servers.addrs()[0]);
  const std::size_t regions = ctx->registered_regions();
  void* area = ::mmap(nullptr, n * len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(area, MAP_FAILED);
  auto* base = static_cast<std::uint8_t*>(area);
  auto gets = [&] {
    std::vector<BatchGetEntry> g;
    for (std::size_t i = 0; i < n; ++i) g.push_back({view(keys[i]), addr_of(base + i * len), len});
    return g;
  };
  auto check = [&](const char* round) {
    auto hits = e->batch_get_into(gets());
    for (std::size_t i = 0; i < n; ++i) {
      EXPECT_TRUE(hits[i]) << round << " " << i;
      EXPECT_TRUE(std::equal(values[i].begin(), values[i].end(), base + i * len)) << round << " " << i;
    }
  };
  check("first");
  EXPECT_EQ(ctx->registered_regions(), regions);
  // Same addresses, new pages.
  ASSERT_EQ(::munmap(area, n * len), 0);
  void* again = ::mmap(area, n * len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
  ASSERT_EQ(again, area);
  std::memset(base, 0x5A, n * len);
  check("re-mapped");
  EXPECT_EQ(servers.stale(), 0);

  // Declared: registered at the next readiness check and kept after the batch.
  e->track_register(addr_of(base), n * len);
  e->track_register(addr_of(base), n * len);
  ASSERT_TRUE(e->rdma_ready());
  EXPECT_EQ(ctx->registered_regions(), regions + 1);
  auto connections = [&] {
    long long c = 0;
    for (auto& s : servers.addrs()) c += static_cast<long long>(ctx->connection_count(s));
    return c;
  };
  const auto mrs = counters()["mrs"];
  const auto conns = connections();
  check("declared");
  EXPECT_EQ(ctx->registered_regions(), regions + 1);
  // A worker thread may open an RC connection of its own (two control MRs); nothing else registers.
  EXPECT_EQ(counters()["mrs"] - mrs, 2 * (connections() - conns)) << "the declared range serves every entry";
  e->deregister_memory(addr_of(base), n * len);
  EXPECT_EQ(ctx->registered_regions(), regions);
  ::munmap(base, n * len);
}

// The staging pool of a thread that ran batch puts goes with the thread, registrations included.
TEST_P(BatchE2e, StagingPoolEndsWithItsThread) {
  REQUIRE_PROVIDER();
  fake();
  Servers servers(GetParam().servers);
  auto base = counters();
  {
    auto cfg = config(servers.addrs(), GetParam().mode);
    cfg.staging_size_mb = 8;
    cfg.staging_slot_mb = 1;
    auto e = engine(cfg);
    ASSERT_TRUE(e);
    for (auto& s : servers.addrs()) ASSERT_TRUE(e->ensure_connection(s));
    auto ctx = e->connection_pool(servers.addrs()[0]);
    auto connections = [&] {
      long long c = 0;
      for (auto& s : servers.addrs()) c += static_cast<long long>(ctx->connection_count(s));
      return c;
    };
    const long long conns = connections();
    auto before = counters();
    std::vector<std::string> keys;
    std::vector<Bytes> values;
    for (int i = 0; i < 20; ++i) {
      keys.push_back(fmt::format("thread-{}-{}", static_cast<int>(GetParam().mode), i));
      values.push_back(pattern(100000, static_cast<std::uint32_t>(i)));
    }
    std::vector<bool> stored;
    std::map<std::string, long long> during;
    std::thread t([&] {
      std::vector<BatchPutEntry> puts;
      for (int i = 0; i < 20; ++i) puts.push_back({view(keys[i]), ByteView(values[i])});
      stored = e->batch_put(puts);
      stored = e->batch_put(puts);  // the same pool again
      during = counters();
    });
    t.join();
    EXPECT_EQ(std::count(stored.begin(), stored.end(), true), 20);
    EXPECT_GE(during["mr_bytes"] - before["mr_bytes"], static_cast<long long>(8 * kMiB)) << "the pool was registered";
    auto after = counters();
    // What stays is the thread's own RC connections (two 1 MiB control MRs each), nothing of its pool.
    const long long opened = connections() - conns;
    EXPECT_EQ(after["mrs"] - before["mrs"], 2 * opened);
    EXPECT_EQ(after["mr_bytes"] - before["mr_bytes"], opened * 2 * static_cast<long long>(kMiB));
    std::vector<Bytes> out(20, Bytes(100000));
    std::vector<BatchGetEntry> gets;
    for (int i = 0; i < 20; ++i) gets.push_back({view(keys[i]), addr_of(out[i].data()), out[i].size()});
    auto hits = e->batch_get_into(gets);
    for (int i = 0; i < 20; ++i) EXPECT_TRUE(hits[i] && out[i] == values[i]) << i;
    // This thread's pool lives until the engine goes.
    std::vector<BatchPutEntry> puts;
    for (int i = 0; i < 20; ++i) puts.push_back({view(keys[i]), ByteView(values[i])});
    auto again = e->batch_put(puts);
    EXPECT_EQ(std::count(again.begin(), again.end(), true), 20);
  }
  auto after = counters();
  for (const char* k : {"qps", "mrs", "mr_bytes", "ahs", "dcis", "dcts", "cqs", "srqs", "pds", "contexts"})
    EXPECT_EQ(after[k], base[k]) << k;
}

INSTANTIATE_TEST_SUITE_P(Shapes, BatchE2e,
                         ::testing::Values(Case{1, TransportMode::Rdma}, Case{1, TransportMode::RdmaRc},
                                           Case{3, TransportMode::Rdma}, Case{3, TransportMode::RdmaRc}),
                         case_name);

// With the defaults (64 per chunk, 16 slots) a batch of 64 stages 16 and puts 48 one by one.
TEST(BatchE2eShared, DefaultShortfallStoresAll) {
  REQUIRE_PROVIDER();
  fake();
  Servers servers(1);
  auto e = engine(config(servers.addrs(), TransportMode::Rdma));
  Capture logs;
  std::vector<std::string> keys;
  std::vector<Bytes> values;
  std::vector<BatchPutEntry> puts;
  for (int i = 0; i < 64; ++i) {
    keys.push_back(fmt::format("short-{}", i));
    values.push_back(pattern(8192, static_cast<std::uint32_t>(900 + i)));
  }
  for (int i = 0; i < 64; ++i) puts.push_back({view(keys[i]), ByteView(values[i])});
  ASSERT_TRUE(e->ensure_connection(servers.addrs()[0]));
  auto c0 = counters();
  auto stored = e->batch_put(puts);
  auto c1 = counters();
  EXPECT_EQ(std::count(stored.begin(), stored.end(), true), 64) << servers.warnings();
  // Debug events are never written, so the shortfall shows in the round trips: 16 staged
  // entries in one TcpBatchWrite (no SEND of the client's), 48 single-key puts of an Allocate and
  // a Commit SEND and one WRITE each.
  EXPECT_EQ(c1["sends"] - c0["sends"], 96);
  EXPECT_EQ(c1["writes"] - c0["writes"], 48);
  EXPECT_EQ(logs.find("Staging pool ready").size(), 1u);
  (void)e->batch_put(puts);
  EXPECT_EQ(logs.find("Staging pool ready").size(), 1u) << "one pool per thread and engine";
  std::vector<Bytes> out(64, Bytes(8192));
  std::vector<BatchGetEntry> gets;
  for (int i = 0; i < 64; ++i) gets.push_back({view(keys[i]), addr_of(out[i].data()), out[i].size()});
  auto hits = e->batch_get_into(gets);
  for (int i = 0; i < 64; ++i) EXPECT_TRUE(hits[i] && out[i] == values[i]) << i;
}

// A control connection that reconnects gets a new TcpAttach; RC rails log their notice once.
TEST(BatchE2eShared, ControlSessionsAndRcNotice) {
  REQUIRE_PROVIDER();
  fake();
  Servers servers(1);
  const std::string s = servers.addrs()[0];
  const Bytes v = pattern(4096, 3);
  std::vector<BatchPutEntry> puts{{view("session-key"), ByteView(v)}};
  Bytes out(4096);
  std::vector<BatchGetEntry> gets{{view("session-key"), addr_of(out.data()), out.size()}};
  {
    auto e = engine(config({s}, TransportMode::Rdma));
    Capture logs;
    ASSERT_EQ(e->batch_put(puts), std::vector<bool>{true});
    ASSERT_EQ(e->batch_get_into(gets), std::vector<bool>{true});
    auto attached = logs.find("TCP control session attached");
    ASSERT_EQ(attached.size(), 1u) << "cached for the connection's generation";
    auto g1 = attached[0].fields["generation"];
    e->tcp_control_connection(s).close();
    ASSERT_EQ(e->batch_get_into(gets), std::vector<bool>{true});
    EXPECT_EQ(out, v);
    attached = logs.find("TCP control session attached");
    ASSERT_EQ(attached.size(), 2u);
    EXPECT_NE(attached[1].fields["generation"], g1);
    EXPECT_NE(attached[1].fields["session_id"], attached[0].fields["session_id"]);
    EXPECT_TRUE(logs.find("no DC session, using RC control-channel batch").empty());
  }
  {
    auto e = engine(config({s}, TransportMode::RdmaRc));
    Capture logs;
    ASSERT_EQ(e->batch_get_into(gets), std::vector<bool>{true});
    ASSERT_EQ(e->batch_put(puts), std::vector<bool>{true});
    ASSERT_EQ(e->batch_get_into(gets), std::vector<bool>{true});
    auto notes = logs.find("no DC session, using RC control-channel batch");
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0].fields["server"], s);
    EXPECT_EQ(notes[0].fields["error"], fmt::format("TcpAttach requires DC support but the rail for {} has no DCI pool", s));
  }
}

// The per-server batch transfer of declared memory, over DC and RC, with offsets, and without a rail.
TEST(BatchE2eShared, BatchXferForServer) {
  REQUIRE_PROVIDER();
  fake();
  Servers servers(1);
  const std::string s = servers.addrs()[0];
  for (auto mode : {TransportMode::Rdma, TransportMode::RdmaRc}) {
    SCOPED_TRACE(mode == TransportMode::Rdma ? "dc" : "rc");
    auto e = engine(config({s}, mode));
    const std::size_t n = 8, len = 65536;
    Bytes src(n * len), dst(n * len, 0);
    for (std::size_t i = 0; i < src.size(); ++i) src[i] = static_cast<std::uint8_t>(i * 13 + (mode == TransportMode::Rdma));
    e->track_register(addr_of(src.data()), src.size());
    e->track_register(addr_of(dst.data()), dst.size());
    std::vector<std::string> keys;
    for (std::size_t i = 0; i < n; ++i) keys.push_back(fmt::format("xfer-{}-{}", static_cast<int>(mode), i));
    std::vector<BatchXferEntry> w, r;
    for (std::size_t i = 0; i < n; ++i) w.push_back({view(keys[i]), addr_of(src.data() + i * len), 0, len});
    auto wo = e->batch_xfer_for_server(s, w, true);
    ASSERT_EQ(wo.size(), n);
    for (auto& o : wo) EXPECT_EQ(o.text(), "ok");
    // The second half of each value into the first half of its destination.
    for (std::size_t i = 0; i < n; ++i) r.push_back({view(keys[i]), addr_of(dst.data() + i * len), len / 2, len / 2});
    r.push_back({view("xfer-never-stored"), addr_of(dst.data() + len / 2), 0, 16});
    auto ro = e->batch_xfer_for_server(s, r, false);
    ASSERT_EQ(ro.size(), n + 1);
    for (std::size_t i = 0; i < n; ++i) {
      EXPECT_EQ(ro[i].text(), "ok") << i;
      EXPECT_TRUE(std::equal(src.begin() + static_cast<long>(i * len + len / 2), src.begin() + static_cast<long>((i + 1) * len),
                             dst.begin() + static_cast<long>(i * len)))
          << i;
    }
    EXPECT_NE(ro[n].kind, BatchOutcome::Kind::Ok) << ro[n].text();
    auto tcp = engine(config({s}, TransportMode::Tcp, {}));
    auto g = tcp->get(view(keys[3]));
    ASSERT_TRUE(g && *g);
    EXPECT_TRUE(std::equal(src.begin() + 3 * len, src.begin() + 4 * len, (*g)->data()));
  }
  {
    Capture logs;
    auto e = engine(config({s}, TransportMode::Tcp, {"nosuch"}));
    Bytes b(64);
    std::vector<BatchXferEntry> three(3, BatchXferEntry{view("k"), addr_of(b.data()), 0, 16});
    auto o = e->batch_xfer_for_server(s, three, false);
    ASSERT_EQ(o.size(), 3u);
    for (auto& x : o) EXPECT_EQ(x.text(), fmt::format("transport: {}: no RDMA rail", s));
    EXPECT_EQ(logs.find("batch_xfer: no RDMA rail").size(), 1u);
    EXPECT_TRUE(e->batch_xfer_for_server(s, {}, true).empty());
  }
}

}  // namespace
