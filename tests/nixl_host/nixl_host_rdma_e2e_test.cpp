// libvantu_nixl loaded as a transfer host loads it, moving host and GPU memory over RDMA: real
// `vantu start` children with rails over the software verbs provider, DC (`auto`) and RC
// (`rdma-rc`), GPU buffers of the fake CUDA runtime, and the provider's counters to show which
// road the bytes took and how many operations carried them.
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "client/src/engine/placement.hpp"
#include "client/src/gpu/memory.hpp"
#include "client/src/gpu/mod.hpp"
#include "tests/e2e/e2e_rdma_server.hpp"
#include "tests/fakes/verbs/fake_rdma.hpp"
#include "tests/nixl_host/host.hpp"

namespace vantu::nixl_host {
namespace {

namespace fv = vantu_fake_verbs;
using e2e::RdmaServer;
using vantu_client::gpu::memory::GpuRuntimeApi;
using Counters = std::map<std::string, long long>;

const std::string kKeyHex = "5c1e2f61a3c9d85e7f1029384756abcdef0123456789fedcba98765432100f2a";
constexpr std::uint64_t kMiB = 1ull << 20;

bool provider_loaded() {
  const char* ld = std::getenv("LD_LIBRARY_PATH");
  return ld && std::string(ld).find(fv::FakeRdma::library_dir()) != std::string::npos;
}
#define REQUIRE_PROVIDER() \
  if (!provider_loaded()) GTEST_SKIP() << "run with LD_LIBRARY_PATH=" << fv::FakeRdma::library_dir()

// c0: the host's device; r0-r2: one per server.
fv::FakeRdma& fake() {
  static fv::FakeRdma f("nixl-rdma-e2e", {fv::roce_device("c0", "10.28.0.1", "fakenx0", "0000:58:00.0"),
                                          fv::roce_device("r0", "10.28.0.2", "fakenx1", "0000:59:00.0"),
                                          fv::roce_device("r1", "10.28.0.3", "fakenx2", "0000:5a:00.0"),
                                          fv::roce_device("r2", "10.28.0.4", "fakenx3", "0000:5b:00.0")});
  static const bool exported = (f.export_env(), true);
  (void)exported;
  return f;
}

std::vector<std::uint8_t> pattern(std::size_t n, std::uint32_t seed) {
  std::vector<std::uint8_t> b(n);
  std::mt19937_64 g(seed);
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const std::uint64_t v = g();
    std::memcpy(b.data() + i, &v, 8);
  }
  for (; i < n; ++i) b[i] = static_cast<std::uint8_t>(g());
  return b;
}

// The client configuration every engine of the process reads at creation.
void configure(const std::vector<std::string>& servers, const char* transport) {
  ::setenv("VANTU_SERVERS", fmt::format("{}", fmt::join(servers, ",")).c_str(), 1);
  ::setenv("VANTU_TRANSPORT", transport, 1);
  ::setenv("VANTU_RDMA_DEVICES", "c0", 1);
  ::setenv("VANTU_AUTH_KEY", kKeyHex.c_str(), 1);
  ::setenv("VANTU_NUM_CONNECTIONS", "2", 1);
  ::unsetenv("VANTU_CONFIG");
}

long long delta(const Counters& after, const Counters& before, const char* k) {
  auto a = after.find(k), b = before.find(k);
  return (a == after.end() ? 0 : a->second) - (b == before.end() ? 0 : b->second);
}

class NixlRdma : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!provider_loaded()) return;
    // One fake GPU; the runtime is chosen once per process, by the plugin's client copy as well.
    ::setenv("VANTU_FAKE_GPU", R"({"devices": [{"pci_bus_id": "0000:3b:00.0", "memory": 1073741824}]})", 1);
    fake();
    for (const char* dev : {"r0", "r1", "r2"}) {
      servers_.push_back(std::make_unique<RdmaServer>(fake().env(), dev, kKeyHex));
      ASSERT_TRUE(servers_.back()->ready()) << servers_.back()->log();
    }
    std::string why;
    lib_ = Library::open(NIXL_LIB, &why);
    ASSERT_TRUE(lib_) << why;
  }
  static void TearDownTestSuite() { servers_.clear(); }

  static std::vector<std::string> addrs(std::size_t n) {
    std::vector<std::string> v;
    for (std::size_t i = 0; i < n; ++i) v.push_back(servers_[i]->address());
    return v;
  }
  // The server that placement by the block number gives `dev_id` among the first n servers.
  static std::string holder(std::size_t n, std::uint64_t dev_id) {
    std::vector<vantu_client::engine::ServerEntry> list;
    for (std::size_t i = 0; i < n; ++i)
      list.push_back({fmt::format("rdma-e2e-{}", servers_[i]->port()), servers_[i]->address()});
    const std::string seed = fmt::format("block_{}", dev_id);
    return vantu_client::engine::primary_of(list, {reinterpret_cast<const std::uint8_t*>(seed.data()), seed.size()})
        ->address;
  }
  // One-sided operations the servers posted (the store reads a host's writes and writes its reads).
  static Counters server_counters() {
    Counters sum;
    for (auto& s : servers_)
      for (const auto& [k, v] : fake().counters(s->pid())) sum[k] += v;
    return sum;
  }
  static Counters host_counters() { return fake().counters(::getpid()); }

  static inline std::vector<std::unique_ptr<RdmaServer>> servers_;
  static inline std::unique_ptr<Library> lib_;
  static inline std::atomic<std::uint64_t> next_block_{1};
};

struct Road {
  std::size_t servers;
  const char* transport;
  bool dc;
};
constexpr Road kRoads[] = {{1, "auto", true}, {3, "auto", true}, {1, "rdma-rc", false}, {3, "rdma-rc", false}};

// The host program, a separate process with the provider's environment, over DC and RC.
TEST_F(NixlRdma, HostProgramDrivesEverySlot) {
  REQUIRE_PROVIDER();
  for (const char* transport : {"auto", "rdma-rc"}) {
    SCOPED_TRACE(transport);
    configure(addrs(1), transport);
    const Counters s0 = server_counters();
    const std::string cmd = fmt::format("{} {} {} 2>/dev/null", NIXL_HOST_BIN, NIXL_LIB, servers_[0]->address());
    std::string out;
    FILE* p = ::popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char buf[4096];
    while (std::size_t got = std::fread(buf, 1, sizeof buf, p)) out.append(buf, got);
    const int ws = ::pclose(p);
    EXPECT_TRUE(WIFEXITED(ws) && WEXITSTATUS(ws) == 0) << out;
    EXPECT_NE(out.find("all slots passed"), std::string::npos) << out;
    EXPECT_GT(delta(server_counters(), s0, "read_bytes"), 0) << "the program's writes went over the rail";
  }
}

TEST_F(NixlRdma, HostMemoryOverDcAndRc) {
  REQUIRE_PROVIDER();
  for (const Road& r : kRoads) {
    SCOPED_TRACE(fmt::format("{} servers, {}", r.servers, r.transport));
    configure(addrs(r.servers), r.transport);
    constexpr std::size_t n = 64;
    const std::uint64_t base = next_block_.fetch_add(n + 1000);
    std::uint64_t present = base + n + 1;  // past the other descriptors' blocks
    while (holder(r.servers, present) != servers_[0]->address()) ++present;
    HostEngine e(*lib_, {{"servers", servers_[0]->address()}});
    ASSERT_TRUE(e);

    // 64 values of 4 KiB to 1 MiB from one registered region, read back into buffers of their own.
    std::vector<std::uint64_t> lens;
    for (std::size_t i = 0; i < n; ++i) lens.push_back(4096 + i * ((kMiB - 4096) / (n - 1)));
    std::size_t total = 0;
    for (auto l : lens) total += l;
    const std::vector<std::uint8_t> region = pattern(total, static_cast<std::uint32_t>(base));
    h::MD* md = nullptr;
    ASSERT_EQ(e->registerMem({addr_of(region.data()), region.size(), 0, ""}, DRAM_SEG, md), 0);
    h::MetaDescList local, back, remote;
    local.type = back.type = DRAM_SEG;
    remote.type = OBJ_SEG;
    std::vector<std::vector<std::uint8_t>> dst;
    std::size_t at = 0;
    for (std::size_t i = 0; i < n; ++i) {
      local.descs.push_back({addr_of(region.data() + at), lens[i], 0, md});
      dst.emplace_back(lens[i], 0);
      back.descs.push_back({addr_of(dst.back().data()), lens[i], 0, nullptr});
      remote.descs.push_back({0, lens[i], i == 0 ? present : base + 1 + i, nullptr});
      at += lens[i];
    }
    const Counters h0 = host_counters(), s0 = server_counters();
    int check = 9;
    ASSERT_EQ(transfer(e.get(), h::kWrite, local, remote, &check), 0);
    EXPECT_EQ(check, 0);
    ASSERT_EQ(transfer(e.get(), h::kRead, back, remote, &check), 0);
    EXPECT_EQ(check, 0);
    const Counters h1 = host_counters(), s1 = server_counters();
    at = 0;
    for (std::size_t i = 0; i < n; ++i) {
      ASSERT_EQ(0, std::memcmp(dst[i].data(), region.data() + at, lens[i])) << "descriptor " << i;
      at += lens[i];
    }
    // The bytes went over the rails: the store read the host's values and wrote them back.
    EXPECT_EQ(delta(s1, s0, "read_bytes"), static_cast<long long>(total));
    EXPECT_EQ(delta(s1, s0, "write_bytes"), static_cast<long long>(total));
    // DC batches ride the TCP control connection; RC batches are requests on the host's QPs.
    if (r.dc)
      EXPECT_EQ(delta(h1, h0, "sends"), 0);
    else
      EXPECT_GT(delta(h1, h0, "sends"), 0);

    const std::string absent = fmt::format("nixl_{}", base + n + 100000), there = fmt::format("nixl_{}", present);
    h::QueryResp resp;
    ASSERT_EQ(e->queryMem({{addr_of(absent.data()), absent.size(), 0, ""},
                           {addr_of(there.data()), there.size(), 0, ""},
                           {addr_of(absent.data()), absent.size(), 0, ""}},
                          resp),
              0);
    ASSERT_EQ(resp.size(), 3u);
    EXPECT_FALSE(resp[0]);
    EXPECT_TRUE(resp[1]);
    EXPECT_FALSE(resp[2]);

    // A missing value fails the read (the post); the request has ended all the same.
    h::MetaDescList miss;
    miss.type = OBJ_SEG;
    miss.descs.push_back({0, lens[0], base + n + 200000, nullptr});
    h::MetaDescList one;
    one.type = DRAM_SEG;
    one.descs.push_back(back.descs[0]);
    EXPECT_EQ(transfer(e.get(), h::kRead, one, miss, &check), -3);
    EXPECT_EQ(check, 0);
    EXPECT_EQ(e->deregisterMem(md), 0);
  }
}

TEST_F(NixlRdma, ContiguousDescriptorsTravelAsOneOperation) {
  REQUIRE_PROVIDER();
  for (const Road& r : {kRoads[0], kRoads[2]}) {
    SCOPED_TRACE(r.transport);
    configure(addrs(1), r.transport);
    HostEngine e(*lib_, {});
    ASSERT_TRUE(e);
    // 64 descriptors of 4 KiB: adjacent in host memory and in one object.
    constexpr std::size_t n = 64, len = 4096;
    const std::uint64_t block = next_block_.fetch_add(1);
    const std::vector<std::uint8_t> src = pattern(n * len, static_cast<std::uint32_t>(block));
    std::vector<std::uint8_t> dst(n * len, 0);
    h::MetaDescList local, back, remote;
    local.type = back.type = DRAM_SEG;
    remote.type = OBJ_SEG;
    for (std::size_t i = 0; i < n; ++i) {
      local.descs.push_back({addr_of(src.data() + i * len), len, 0, nullptr});
      back.descs.push_back({addr_of(dst.data() + i * len), len, 0, nullptr});
      remote.descs.push_back({i * len, len, block, nullptr});
    }
    const Counters s0 = server_counters();
    int check = 9;
    ASSERT_EQ(transfer(e.get(), h::kWrite, local, remote, &check), 0);
    const Counters s1 = server_counters();
    ASSERT_EQ(transfer(e.get(), h::kRead, back, remote, &check), 0);
    EXPECT_EQ(check, 0);
    const Counters s2 = server_counters();
    EXPECT_EQ(delta(s1, s0, "reads"), 1) << "the write reached the store as one RDMA READ";
    EXPECT_EQ(delta(s1, s0, "read_bytes"), static_cast<long long>(n * len));
    EXPECT_EQ(delta(s2, s1, "writes"), 1) << "the read came back as one RDMA WRITE";
    EXPECT_EQ(dst, src);

    // One descriptor over the whole object and 64 pieces of it in buffers of their own: one
    // RDMA WRITE into the whole range, the pieces copied out of it by the host.
    std::fill(dst.begin(), dst.end(), 0);
    std::vector<std::vector<std::uint8_t>> pieces(n, std::vector<std::uint8_t>(len, 0));
    h::MetaDescList scatter_l, scatter_o;
    scatter_l.type = DRAM_SEG;
    scatter_o.type = OBJ_SEG;
    for (std::size_t i = 0; i < n; ++i) {
      scatter_l.descs.push_back({addr_of(pieces[n - 1 - i].data()), len, 0, nullptr});
      scatter_o.descs.push_back({i * len, len, block, nullptr});
    }
    scatter_l.descs.push_back({addr_of(dst.data()), n * len, 0, nullptr});
    scatter_o.descs.push_back({0, n * len, block, nullptr});
    ASSERT_EQ(transfer(e.get(), h::kRead, scatter_l, scatter_o, &check), 0);
    EXPECT_EQ(check, 0);
    EXPECT_EQ(delta(server_counters(), s2, "writes"), 1);
    EXPECT_EQ(dst, src);
    for (std::size_t i = 0; i < n; ++i)
      ASSERT_EQ(0, std::memcmp(pieces[n - 1 - i].data(), src.data() + i * len, len)) << "piece " << i;
  }
}

TEST_F(NixlRdma, SixteenHostThreadsOverDc) {
  REQUIRE_PROVIDER();
  configure(addrs(3), "auto");
  HostEngine e(*lib_, {});
  ASSERT_TRUE(e);
  constexpr int kThreads = 16, kRounds = 4, kDescs = 16;
  constexpr std::size_t kLen = 64 * 1024;
  std::atomic<int> bad{0};
  const std::uint64_t base = next_block_.fetch_add(kThreads * kDescs);
  const Counters s0 = server_counters();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      std::vector<std::uint8_t> dst(kDescs * kLen);
      for (int round = 0; round < kRounds; ++round) {
        const auto src = pattern(kDescs * kLen, static_cast<std::uint32_t>(t * 100 + round));
        h::MetaDescList l, b, o;
        l.type = b.type = DRAM_SEG;
        o.type = OBJ_SEG;
        for (int i = 0; i < kDescs; ++i) {
          l.descs.push_back({addr_of(src.data() + i * kLen), kLen, 0, nullptr});
          b.descs.push_back({addr_of(dst.data() + (kDescs - 1 - i) * kLen), kLen, 0, nullptr});
          o.descs.push_back({0, kLen, base + static_cast<std::uint64_t>(t * kDescs + i), nullptr});
        }
        int c1 = 9, c2 = 9;
        if (transfer(e.get(), h::kWrite, l, o, &c1) != 0 || c1 != 0) ++bad;
        if (transfer(e.get(), h::kRead, b, o, &c2) != 0 || c2 != 0) ++bad;
        for (int i = 0; i < kDescs; ++i)
          if (std::memcmp(dst.data() + (kDescs - 1 - i) * kLen, src.data() + i * kLen, kLen) != 0) ++bad;
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad.load(), 0);
  const long long moved = static_cast<long long>(kThreads) * kRounds * kDescs * kLen;
  EXPECT_EQ(delta(server_counters(), s0, "read_bytes"), moved);
}

// GPU buffers of the fake CUDA runtime: over DC and RC the NIC reaches them as dma-bufs; over
// TCP the plugin copies through the runtime. Reads scatter pieces of one object into GPU memory.
TEST_F(NixlRdma, GpuMemoryOnEveryRoad) {
  REQUIRE_PROVIDER();
  ASSERT_EQ(vantu_client::gpu::select_runtime().name(), "cuda");
  const GpuRuntimeApi* api = GpuRuntimeApi::get();
  ASSERT_NE(api, nullptr);
  constexpr std::size_t n = 16, len = 256 * 1024;
  auto src = api->malloc(n * len);
  auto dst = api->malloc(n * len);
  auto scatter = api->malloc(n * len);
  ASSERT_TRUE(src && dst && scatter);
  for (const char* transport : {"auto", "rdma-rc", "tcp"}) {
    SCOPED_TRACE(transport);
    configure(addrs(3), transport);
    HostEngine e(*lib_, {});
    ASSERT_TRUE(e);
    const std::uint64_t base = next_block_.fetch_add(n + 1);
    const auto bytes = pattern(n * len, static_cast<std::uint32_t>(base));
    ASSERT_EQ(api->Memcpy(reinterpret_cast<void*>(*src), bytes.data(), bytes.size(), 1), 0);
    ASSERT_TRUE(api->memset_sync(*dst, 0, n * len));
    h::MD* md = nullptr;
    // A host registers what it moves: the NIC reaches whole GPU allocations only.
    h::MD* dst_md = nullptr;
    ASSERT_EQ(e->registerMem({*src, n * len, 0, ""}, VRAM_SEG, md), 0);
    ASSERT_EQ(e->registerMem({*dst, n * len, 0, ""}, VRAM_SEG, dst_md), 0);

    // One object per descriptor, then one object split over descriptors in reverse order.
    h::MetaDescList local, back, remote;
    local.type = back.type = VRAM_SEG;
    remote.type = OBJ_SEG;
    for (std::size_t i = 0; i < n; ++i) {
      local.descs.push_back({*src + i * len, len, 0, md});
      back.descs.push_back({*dst + (n - 1 - i) * len, len, 0, nullptr});
      remote.descs.push_back({0, len, base + i, nullptr});
    }
    const Counters s0 = server_counters();
    int check = 9;
    ASSERT_EQ(transfer(e.get(), h::kWrite, local, remote, &check), 0);
    EXPECT_EQ(check, 0);
    ASSERT_EQ(transfer(e.get(), h::kRead, back, remote, &check), 0);
    EXPECT_EQ(check, 0);
    const Counters s1 = server_counters();
    std::vector<std::uint8_t> host(n * len);
    ASSERT_EQ(api->Memcpy(host.data(), reinterpret_cast<void*>(*dst), host.size(), 2), 0);
    for (std::size_t i = 0; i < n; ++i)
      ASSERT_EQ(0, std::memcmp(host.data() + (n - 1 - i) * len, bytes.data() + i * len, len)) << "descriptor " << i;
    const bool rdma = std::string(transport) != "tcp";
    EXPECT_EQ(delta(s1, s0, "read_bytes"), rdma ? static_cast<long long>(n * len) : 0);

    if (rdma) {
      // The whole region under one object, read back whole and as pieces into scattered GPU
      // ranges: one RDMA WRITE, the pieces copied by the runtime.
      h::MetaDescList whole_l, whole_o;
      whole_l.type = VRAM_SEG;
      whole_o.type = OBJ_SEG;
      whole_l.descs.push_back({*src, n * len, 0, md});
      whole_o.descs.push_back({0, n * len, base + n, nullptr});
      ASSERT_EQ(transfer(e.get(), h::kWrite, whole_l, whole_o, &check), 0);
      // What reading the object whole costs the store, against the same read with pieces.
      h::MetaDescList whole_back;
      whole_back.type = VRAM_SEG;
      whole_back.descs.push_back({*dst, n * len, 0, dst_md});
      const Counters w0 = server_counters();
      ASSERT_EQ(transfer(e.get(), h::kRead, whole_back, whole_o, &check), 0);
      const long long whole_writes = delta(server_counters(), w0, "writes");
      EXPECT_GE(whole_writes, 1);
      ASSERT_TRUE(api->memset_sync(*dst, 0, n * len));
      ASSERT_TRUE(api->memset_sync(*scatter, 0, n * len));
      h::MetaDescList pieces_l, pieces_o;
      pieces_l.type = VRAM_SEG;
      pieces_o.type = OBJ_SEG;
      for (std::size_t i = 0; i < n; ++i) {
        pieces_l.descs.push_back({*scatter + (n - 1 - i) * len, len, 0, nullptr});
        pieces_o.descs.push_back({i * len, len, base + n, nullptr});
      }
      pieces_l.descs.push_back({*dst, n * len, 0, dst_md});
      pieces_o.descs.push_back({0, n * len, base + n, nullptr});
      const Counters s2 = server_counters();
      ASSERT_EQ(transfer(e.get(), h::kRead, pieces_l, pieces_o, &check), 0);
      EXPECT_EQ(check, 0);
      EXPECT_EQ(delta(server_counters(), s2, "writes"), whole_writes) << "the pieces cost the store nothing more";
      ASSERT_EQ(api->Memcpy(host.data(), reinterpret_cast<void*>(*dst), host.size(), 2), 0);
      EXPECT_TRUE(host == bytes);
      ASSERT_EQ(api->Memcpy(host.data(), reinterpret_cast<void*>(*scatter), host.size(), 2), 0);
      for (std::size_t i = 0; i < n; ++i)
        ASSERT_EQ(0, std::memcmp(host.data() + (n - 1 - i) * len, bytes.data() + i * len, len)) << "piece " << i;
    }
    EXPECT_EQ(e->deregisterMem(dst_md), 0);
    EXPECT_EQ(e->deregisterMem(md), 0);
  }
  EXPECT_TRUE(api->free(*src));
  EXPECT_TRUE(api->free(*dst));
  EXPECT_TRUE(api->free(*scatter));
}

// A registered region stays registered with the NIC until its last record is deregistered; then
// the host may free and reuse the memory without the NIC reaching its old pages.
TEST_F(NixlRdma, LastDeregistrationReleasesTheRegion) {
  REQUIRE_PROVIDER();
  configure(addrs(1), "auto");
  HostEngine e(*lib_, {});
  ASSERT_TRUE(e);
  constexpr std::size_t len = 1 * kMiB;
  const std::vector<std::uint8_t> mem = pattern(len, 77);
  h::MD *a = nullptr, *b = nullptr;
  ASSERT_EQ(e->registerMem({addr_of(mem.data()), len, 0, ""}, DRAM_SEG, a), 0);
  ASSERT_EQ(e->registerMem({addr_of(mem.data()), len, 0, ""}, DRAM_SEG, b), 0);
  h::MetaDescList local, remote;
  local.type = DRAM_SEG;
  remote.type = OBJ_SEG;
  local.descs.push_back({addr_of(mem.data()), len, 0, a});
  remote.descs.push_back({0, len, next_block_.fetch_add(1), nullptr});
  const long long m0 = host_counters()["mrs"];
  int check = 9;
  ASSERT_EQ(transfer(e.get(), h::kWrite, local, remote, &check), 0);
  const long long m1 = host_counters()["mrs"];
  EXPECT_GT(m1, m0) << "the region was registered at the first RDMA use";
  EXPECT_EQ(e->deregisterMem(a), 0);
  EXPECT_EQ(host_counters()["mrs"], m1) << "another record still holds the region";
  EXPECT_EQ(e->deregisterMem(b), 0);
  EXPECT_EQ(host_counters()["mrs"], m1 - 1);
}

// Connections opened and dropped through the C interface show as the host's live QPs.
TEST_F(NixlRdma, ConnectAndDisconnectOverRc) {
  REQUIRE_PROVIDER();
  auto create = lib_->sym<vantu_engine* (*)(const void*)>("vantu_engine_create");
  auto destroy = lib_->sym<void (*)(vantu_engine*)>("vantu_engine_destroy");
  auto connect = lib_->sym<int (*)(vantu_engine*, const char*)>("vantu_connect");
  auto disconnect = lib_->sym<int (*)(vantu_engine*, const char*)>("vantu_disconnect");
  // A TCP-only engine opens nothing, although a device is configured.
  configure(addrs(3), "tcp");
  vantu_engine* te = create(nullptr);
  ASSERT_NE(te, nullptr);
  const long long before = host_counters()["qps"];
  EXPECT_EQ(connect(te, "peer-agent"), 0);
  EXPECT_EQ(host_counters()["qps"], before);
  destroy(te);

  configure(addrs(3), "rdma-rc");
  vantu_engine* ce = create(nullptr);
  ASSERT_NE(ce, nullptr);
  const long long q0 = host_counters()["qps"];
  EXPECT_EQ(connect(ce, "peer-agent"), 0);
  const long long q1 = host_counters()["qps"];
  EXPECT_EQ(q1 - q0, 3 * 2) << "two connections to each configured server";
  EXPECT_EQ(disconnect(ce, servers_[1]->address().c_str()), 0);
  EXPECT_EQ(host_counters()["qps"], q1 - 2) << "the server's connections closed";
  EXPECT_EQ(connect(ce, servers_[1]->address().c_str()), 0);
  EXPECT_EQ(host_counters()["qps"], q1);
  EXPECT_EQ(connect(ce, "10.9.9.9:1"), -2);
  EXPECT_EQ(disconnect(ce, "peer-agent"), 0);
  destroy(ce);
  EXPECT_EQ(host_counters()["qps"], q0);
}

}  // namespace
}  // namespace vantu::nixl_host
