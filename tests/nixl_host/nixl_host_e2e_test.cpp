// libvantu_nixl loaded as a transfer host loads it, against real `vantu start` servers on
// loopback: the plugin record, every engine operation, transfers over TCP with one and three
// servers, many host threads, and the bad input a host can pass.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "client/src/engine/placement.hpp"
#include "tests/e2e/e2e_server.hpp"
#include "tests/nixl_host/host.hpp"

namespace vantu::nixl_host {
namespace {

using e2e::E2eServer;

std::vector<std::uint8_t> pattern(std::size_t n, std::uint32_t seed) {
  std::vector<std::uint8_t> b(n);
  std::mt19937 g(seed);
  for (auto& c : b) c = static_cast<std::uint8_t>(g());
  return b;
}

std::string run(const std::string& cmd, int* status) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  const int ws = ::pclose(p);
  *status = WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
  return out;
}

// The client configuration every engine of the process reads at creation.
void configure(const std::vector<std::string>& servers, const char* transport) {
  ::setenv("VANTU_SERVERS", fmt::format("{}", fmt::join(servers, ",")).c_str(), 1);
  ::setenv("VANTU_TRANSPORT", transport, 1);
  ::unsetenv("VANTU_CONFIG");
  ::unsetenv("VANTU_AUTH_KEY");
  ::unsetenv("VANTU_RDMA_DEVICES");
}

class NixlHost : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    for (const char* id : {"nixl-node-a", "nixl-node-b", "nixl-node-c"}) {
      std::string why;
      e2e::ServerOptions opts;
      opts.node_id = id;
      auto s = E2eServer::start(opts, &why);
      ASSERT_TRUE(s) << why;
      servers_.push_back(std::move(s));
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
    static const char* ids[] = {"nixl-node-a", "nixl-node-b", "nixl-node-c"};
    std::vector<vantu_client::engine::ServerEntry> list;
    for (std::size_t i = 0; i < n; ++i) list.push_back({ids[i], servers_[i]->address()});
    const std::string seed = fmt::format("block_{}", dev_id);
    return vantu_client::engine::primary_of(list, {reinterpret_cast<const std::uint8_t*>(seed.data()), seed.size()})
        ->address;
  }

  static inline std::vector<std::unique_ptr<E2eServer>> servers_;
  static inline std::unique_ptr<Library> lib_;
  static inline std::atomic<std::uint64_t> next_block_{1};
};

TEST(NixlLibrary, ExportsExactlyTheEntryPoints) {
  int status = -1;
  const std::string out = run(fmt::format("{} -D --defined-only {}", NM_BIN, NIXL_LIB), &status);
  ASSERT_EQ(status, 0) << out;
  std::set<std::string> got;
  std::size_t pos = 0;
  while (pos < out.size()) {
    const std::size_t eol = out.find('\n', pos);
    const std::string line = out.substr(pos, eol == std::string::npos ? std::string::npos : eol - pos);
    pos = eol == std::string::npos ? out.size() : eol + 1;
    const std::size_t sp = line.rfind(' ');
    if (sp != std::string::npos) got.insert(line.substr(sp + 1));
  }
  const std::set<std::string> want = {
      "nixl_plugin_init", "nixl_plugin_fini", "nixl_extract_desc_list", "nixl_free_desc_list",
      "vantu_engine_create", "vantu_engine_destroy", "vantu_register_mem", "vantu_deregister_mem", "vantu_unload_md",
      "vantu_load_remote_md", "vantu_load_local_md", "vantu_load_remote_conn_info", "vantu_get_public_data",
      "vantu_get_conn_info", "vantu_connect", "vantu_disconnect", "vantu_query_mem", "vantu_supports_local",
      "vantu_supports_remote", "vantu_supports_notif", "vantu_prep_xfer", "vantu_post_xfer_with_descs",
      "vantu_check_xfer", "vantu_release_req", "vantu_drain_pending"};
  EXPECT_EQ(got, want) << out;
}

TEST(NixlLibrary, StaysMappedAfterTheHostUnloadsIt) {
  void* dl = ::dlopen(NIXL_LIB, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(dl, nullptr) << ::dlerror();
  auto init = reinterpret_cast<h::Record* (*)()>(::dlsym(dl, "nixl_plugin_init"));
  ASSERT_NE(init, nullptr);
  h::Record* a = init();
  EXPECT_EQ(init(), a);
  ::dlclose(dl);
  void* again = ::dlopen(NIXL_LIB, RTLD_NOW | RTLD_NOLOAD);
  EXPECT_NE(again, nullptr) << "the library was unmapped";
  if (again) ::dlclose(again);
}

TEST_F(NixlHost, HostProgramDrivesEverySlot) {
  configure(addrs(1), "tcp");
  int status = -1;
  const std::string out =
      run(fmt::format("{} {} {} 2>/dev/null", NIXL_HOST_BIN, NIXL_LIB, servers_[0]->address()), &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("all slots passed"), std::string::npos) << out;
}

TEST_F(NixlHost, TransfersBetweenHostMemoryAndTheStore) {
  struct Row {
    std::size_t servers;
    const char* transport;
    bool contiguous;
  };
  for (const Row& r : {Row{1, "tcp", true}, Row{1, "tcp", false}, Row{3, "tcp", false}, Row{3, "tcp", true}}) {
    SCOPED_TRACE(fmt::format("{} servers, {}, {}", r.servers, r.transport, r.contiguous ? "contiguous" : "scattered"));
    configure(addrs(r.servers), r.transport);
    constexpr std::size_t n = 64;
    const std::uint64_t base = next_block_.fetch_add(n + 1000);
    // The present key of the query lives on the first server.
    std::uint64_t probe = base + n + 1;  // past the other descriptors' blocks
    while (holder(r.servers, probe) != servers_[0]->address()) ++probe;
    const std::uint64_t present = probe;
    HostEngine e(*lib_, {{"servers", servers_[0]->address()}});
    ASSERT_TRUE(e);

    std::vector<std::uint64_t> lens;
    for (std::size_t i = 0; i < n; ++i) lens.push_back(4096 + i * (((1u << 20) - 4096) / (n - 1)));
    std::size_t total = 0;
    for (auto l : lens) total += l;
    std::vector<std::uint8_t> region = pattern(total, static_cast<std::uint32_t>(base));
    std::vector<std::vector<std::uint8_t>> pieces;
    h::MetaDescList local, back;
    local.type = back.type = DRAM_SEG;
    h::MD* md = nullptr;
    ASSERT_EQ(e->registerMem({addr_of(region.data()), region.size(), 0, ""}, DRAM_SEG, md), 0);
    std::size_t at = 0;
    for (auto l : lens) {
      if (r.contiguous) {
        local.descs.push_back({addr_of(region.data() + at), l, 0, md});
      } else {
        pieces.emplace_back(region.begin() + static_cast<std::ptrdiff_t>(at),
                            region.begin() + static_cast<std::ptrdiff_t>(at + l));
        local.descs.push_back({addr_of(pieces.back().data()), l, 0, nullptr});
      }
      at += l;
    }
    // Object list in an order of its own so placement spreads the descriptors over the servers.
    std::vector<std::uint64_t> ids(n);
    for (std::size_t i = 0; i < n; ++i) ids[i] = i == 0 ? present : base + 1 + i;
    h::MetaDescList remote;
    remote.type = OBJ_SEG;
    for (std::size_t i = 0; i < n; ++i) remote.descs.push_back({0, lens[i], ids[i], nullptr});
    if (r.servers == 3) {
      std::set<std::string> used;
      for (auto id : ids) used.insert(holder(3, id));
      EXPECT_EQ(used.size(), 3u) << "the descriptors should reach every server";
    }
    int check = 9;
    ASSERT_EQ(transfer(e.get(), h::kWrite, local, remote, &check), 0);
    EXPECT_EQ(check, 0);

    std::vector<std::vector<std::uint8_t>> dst;
    for (auto l : lens) dst.emplace_back(l, 0);
    for (auto& d : dst) back.descs.push_back({addr_of(d.data()), d.size(), 0, nullptr});
    ASSERT_EQ(transfer(e.get(), h::kRead, back, remote, &check), 0);
    EXPECT_EQ(check, 0);
    at = 0;
    for (std::size_t i = 0; i < n; ++i) {
      ASSERT_EQ(0, std::memcmp(dst[i].data(), region.data() + at, lens[i])) << "descriptor " << i;
      at += lens[i];
    }

    const std::string absent = fmt::format("nixl_{}", base + n + 100000), there = fmt::format("nixl_{}", present);
    h::QueryResp resp(1);  // an entry already there stays in front
    ASSERT_EQ(e->queryMem({{addr_of(absent.data()), absent.size(), 0, ""},
                           {addr_of(there.data()), there.size(), 0, ""},
                           {addr_of(absent.data()), absent.size(), 0, ""}},
                          resp),
              0);
    ASSERT_EQ(resp.size(), 4u);
    EXPECT_FALSE(resp[1]);
    EXPECT_TRUE(resp[2] && resp[2]->empty());
    EXPECT_FALSE(resp[3]);
    EXPECT_EQ(e->deregisterMem(md), 0);
  }
}

TEST_F(NixlHost, SixteenHostThreadsPostOnOneEngine) {
  configure(addrs(3), "tcp");
  HostEngine e(*lib_, {{"servers", servers_[0]->address()}});
  ASSERT_TRUE(e);
  constexpr int kThreads = 16, kRounds = 6, kDescs = 16;
  constexpr std::size_t kLen = 64 * 1024;
  std::atomic<int> bad{0};
  const std::uint64_t base = next_block_.fetch_add(kThreads * kDescs);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      std::vector<std::uint8_t> src(kDescs * kLen), dst(kDescs * kLen);
      for (int round = 0; round < kRounds; ++round) {
        src = pattern(src.size(), static_cast<std::uint32_t>(t * 100 + round));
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
}

TEST_F(NixlHost, BadInputIsRefused) {
  configure(addrs(1), "tcp");
  HostEngine e(*lib_, {{"servers", servers_[0]->address()}});
  ASSERT_TRUE(e);
  std::vector<std::uint8_t> buf(4096, 1);
  for (std::uint32_t type : {2u, 4u, 0xFFFFFFFFu}) {
    h::MD* md = nullptr;
    EXPECT_EQ(e->registerMem({addr_of(buf.data()), buf.size(), 0, ""}, type, md), -9) << type;
    EXPECT_EQ(md, nullptr);
  }
  h::MetaDescList l, o;
  l.type = DRAM_SEG;
  o.type = OBJ_SEG;
  l.descs.push_back({addr_of(buf.data()), buf.size(), 0, nullptr});
  o.descs.push_back({0, buf.size(), next_block_.fetch_add(1) + 900000000, nullptr});
  h::ReqH* null_req = nullptr;
  EXPECT_EQ(e->postXfer(h::kWrite, l, o, "", null_req), -2);
  int check = 9;
  EXPECT_EQ(transfer(e.get(), h::kRead, l, o, &check), -3) << "a read of a missing key";
  EXPECT_EQ(check, 0) << "a failed request has ended; only its post reports the failure";
  {
    // Transport auto on a host without RDMA: refused, nothing moved over TCP.
    configure(addrs(1), "auto");
    HostEngine a(*lib_, {{"servers", servers_[0]->address()}});
    ASSERT_TRUE(a);
    check = 9;
    EXPECT_EQ(transfer(a.get(), h::kWrite, l, o, &check), -3);
    EXPECT_EQ(check, 0);
    configure(addrs(1), "tcp");
    EXPECT_EQ(transfer(e.get(), h::kRead, l, o, &check), -3) << "the refused write stored nothing";
  }

  // The C interface with a released handle: refused without reading freed memory.
  auto create = lib_->sym<vantu_engine* (*)(const void*)>("vantu_engine_create");
  auto destroy = lib_->sym<void (*)(vantu_engine*)>("vantu_engine_destroy");
  auto prep = lib_->sym<int (*)(vantu_engine*, int, const void*, const void*, const char*, XferHandle**, const void*)>(
      "vantu_prep_xfer");
  auto post = lib_->sym<int (*)(vantu_engine*, XferHandle*, int, const FlatDescList*, const FlatDescList*)>(
      "vantu_post_xfer_with_descs");
  auto check_c = lib_->sym<int (*)(vantu_engine*, XferHandle*)>("vantu_check_xfer");
  auto release = lib_->sym<int (*)(vantu_engine*, XferHandle*)>("vantu_release_req");
  vantu_engine* ce = create(nullptr);
  ASSERT_NE(ce, nullptr);
  XferHandle* xh = nullptr;
  ASSERT_EQ(prep(ce, 1, nullptr, nullptr, nullptr, &xh, nullptr), 0);
  ASSERT_EQ(release(ce, xh), 0);
  FlatDesc fd{addr_of(buf.data()), buf.size(), 0, nullptr};
  FlatDescList fl{0, 1, &fd}, fo{3, 1, &fd};
  EXPECT_EQ(post(ce, xh, 1, &fl, &fo), -2);
  EXPECT_EQ(check_c(ce, xh), -2);
  EXPECT_EQ(post(ce, nullptr, 1, &fl, &fo), -2);
  destroy(ce);

  h::RegDescList q = {{0, 5, 0, ""}};
  h::QueryResp resp;
  EXPECT_EQ(e->queryMem(q, resp), -2) << "a null key address with a length";
  EXPECT_TRUE(resp.empty());
  HostEngine no_servers(*lib_, {});
  ASSERT_TRUE(no_servers);
  const std::string k = "nixl_1";
  EXPECT_EQ(no_servers->queryMem({{addr_of(k.data()), k.size(), 0, ""}}, resp), -2);
  EXPECT_TRUE(resp.empty());
}

TEST_F(NixlHost, DestroyWaitsForPreparedRequests) {
  configure(addrs(1), "tcp");
  for (bool pending : {false, true}) {
    h::ReqH* req = nullptr;
    const auto t0 = std::chrono::steady_clock::now();
    {
      HostEngine e(*lib_, {});
      ASSERT_TRUE(e);
      if (pending) {
        h::MetaDescList none;
        ASSERT_EQ(e->prepXfer(h::kWrite, none, none, "", req), 0);
        ASSERT_NE(req, nullptr);
      }
    }
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (pending) {
      EXPECT_GE(s, 4.9);
      EXPECT_LT(s, 15.0);
      delete req;  // the host's wrapper; the plugin freed its handle with the engine
    } else {
      EXPECT_LT(s, 4.0);
    }
  }
}

}  // namespace
}  // namespace vantu::nixl_host
