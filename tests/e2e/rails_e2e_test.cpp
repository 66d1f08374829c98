// RDMA rails over the software provider: the rail code in this process, and real `vantu start`
// children whose verbs calls reach the provider through LD_LIBRARY_PATH.
#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "client/src/roce.hpp"
#include "common/src/log.hpp"
#include "proto/src/auth.hpp"
#include "proto/src/messages.hpp"
#include "proto/src/reply.hpp"
#include "proto/src/tcp.hpp"
#include "server/src/rdma/context.hpp"
#include "server/src/rdma/fabric.hpp"
#include "server/src/rdma/handler.hpp"
#include "server/src/main_linux/start_rails.hpp"
#include "tests/e2e/e2e_ports.hpp"
#include "tests/e2e/start_child.hpp"
#include "tests/e2e/start_kv_client.hpp"
#include "tests/fakes/verbs/fake_rdma.hpp"
#include "tests/fakes/verbs/verbs_api.hpp"

namespace {

namespace fs = std::filesystem;
namespace fv = vantu_fake_verbs;
namespace rails = vantu::main_linux::rails;
namespace ctxns = vantu::rdma::context;
using json = nlohmann::json;
using ::testing::HasSubstr;

bool provider_loaded() {
  const char* ld = std::getenv("LD_LIBRARY_PATH");
  return ld && std::string(ld).find(fv::FakeRdma::library_dir()) != std::string::npos;
}

#define REQUIRE_PROVIDER() \
  if (!provider_loaded()) GTEST_SKIP() << "run with LD_LIBRARY_PATH=" << fv::FakeRdma::library_dir()

struct Capture {
  Capture() : sink(std::make_shared<vantu::log::CaptureSink>()) { vantu::log::replace_for_test(sink); }
  ~Capture() { vantu::log::replace_for_test(nullptr); }
  std::vector<vantu::log::CaptureSink::Record> find(std::string_view msg) const {
    std::vector<vantu::log::CaptureSink::Record> out;
    for (auto& r : sink->records())
      if (r.message == msg) out.push_back(r);
    return out;
  }
  static std::string field(const vantu::log::CaptureSink::Record& r, const std::string& name) {
    for (auto& [k, v] : r.fields)
      if (k == name) return v;
    return "<none>";
  }
  std::shared_ptr<vantu::log::CaptureSink> sink;
};

template <class F>
bool eventually(F&& f, std::chrono::milliseconds bound = std::chrono::seconds(5)) {
  const auto end = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return f();
}

// One provider environment for the whole program: this process keeps its first broker session,
// so every test (and every child whose DC target this process addresses) shares it.
fv::DeviceSpec roce(const std::string& name, int n) {
  return fv::roce_device(name, fmt::format("10.0.0.{}", n + 1), fmt::format("fakeeth{}", n),
                         fmt::format("0000:{:02x}:00.0", 0x30 + n));
}

std::vector<fv::DeviceSpec> all_devices() {
  std::vector<fv::DeviceSpec> d;
  d.push_back(roce("r0", 0));
  d.push_back(roce("r1", 1));
  d.back().faults = {{"fail_open", EIO}};
  d.push_back(fv::infiniband_device("ib2", 9, "0000:52:00.0"));
  d.back().mlx5 = false;
  d.back().dc = false;
  d.push_back(roce("r3", 3));
  d.back().faults = {{"gid_table_unsupported", true}};
  d.push_back(fv::infiniband_device("ib4", 7, "0000:54:00.0"));
  d.push_back(roce("r5", 5));
  d.back().ports[0].active_mtu = 1024;
  d.push_back(roce("r6", 6));
  d.back().ports[0].state = "init";
  d.push_back(fv::infiniband_device("ib7", 3, "0000:57:00.0"));
  d.back().ports[0].pkeys = {0x0000};
  d.push_back(roce("r8", 8));
  d.back().faults = {{"stall", {{"ms", 650}, {"count", 1}}}};
  d.push_back(roce("r9", 9));
  d.back().faults = {{"stall", {{"ms", 3000}, {"count", 1}}}};
  d.push_back(fv::infiniband_device("ib10", 11, "0000:5a:00.0"));
  d.push_back(fv::infiniband_device("ib11", 0, "0000:5b:00.0"));
  return d;
}

// Destroyed at exit, which stops its broker.
fv::FakeRdma& fake() {
  static fv::FakeRdma f("rails-e2e", all_devices());
  static const bool exported = (f.export_env(), true);
  (void)exported;
  return f;
}

// ---- in this process -------------------------------------------------------------------------

TEST(RailsInProcess, ThreeDevicesSecondFailsToOpen) {
  REQUIRE_PROVIDER();
  fake();
  Capture logs;
  auto region = vantu::rdma::memory::allocate_shared_region(64ull << 20, 2ull << 20);
  ASSERT_TRUE(region);
  vantu::config::RdmaConfig rdma;
  rdma.num_dcis = 4;
  rdma.dc_key = 4660;
  {
    auto provider = rails::default_provider(std::make_shared<vantu_proto::AuthKey>(vantu_proto::AuthKey::development()));
    auto up = rails::bring_up_rails(*provider, {"r0", "r1", "ib2"}, rdma, *region);
    ASSERT_EQ(up.size(), 2u);
    EXPECT_EQ(up[0]->device, "r0");
    EXPECT_EQ(up[0]->index, 0u);
    EXPECT_EQ(up[1]->device, "ib2");
    EXPECT_EQ(up[1]->index, 1u);
    auto skipped = logs.find("RDMA context failed; skipping rail");
    ASSERT_EQ(skipped.size(), 1u);
    EXPECT_EQ(Capture::field(skipped[0], "rail"), "1");
    EXPECT_THAT(Capture::field(skipped[0], "error"), HasSubstr("failed to open device"));
    EXPECT_EQ(logs.find("RC transport only (DC not supported on this device)").size(), 1u);
    EXPECT_EQ(logs.find("DCI pool created").size(), 1u);

    auto fabric = provider->fabric(up, vantu::config::SocketAddress::v4({0, 0, 0, 0}, 9900));
    auto* f = dynamic_cast<vantu::rdma::fabric::Fabric*>(fabric.get());
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(f->rail_count(), 2u);
    EXPECT_EQ(f->rails()[0]->server->next_conn_id.load(), 1u);
    EXPECT_EQ(f->rails()[1]->server->next_conn_id.load(), (1ull << 40) + 1);
    EXPECT_TRUE(f->rails()[0]->server->dci_pool);
    EXPECT_EQ(f->rails()[0]->server->dci_pool->initiators.size(), 4u);
    EXPECT_TRUE(f->rails()[0]->server->dc_target);
    EXPECT_FALSE(f->rails()[1]->server->dci_pool);
    // Keys per rail, and the rail chosen for requests.
    const auto tcp = vantu::handler::RequestOrigin::tcp("192.0.2.1");
    EXPECT_EQ(f->region_rkey(tcp), f->rails()[0]->registration->rkey());
    EXPECT_EQ(f->region_rkey(vantu::handler::RequestOrigin::rdma(1)), f->rails()[1]->registration->rkey());
    EXPECT_NE(f->rails()[0]->registration->rkey(), f->rails()[1]->registration->rkey());
    EXPECT_EQ(f->rail_for(vantu::handler::RequestOrigin::rdma(5)).get(), f->rails()[0].get());
    EXPECT_EQ(vantu::rdma::fabric::rail_for(nullptr, tcp), nullptr);
    // Bound to every address, both rails without addresses: only the no-address warnings.
    EXPECT_EQ(logs.find("rail has no IP address, so no inbound connection can be matched to it; clients arriving for "
                        "this NIC are served on rail 0 instead")
                  .size(),
              2u);
    EXPECT_EQ(logs.sink->count("multi-rail RDMA is configured but the data port is bound to one address"), 0u);
    // A Lookup key of a run: made once per rail, read-only, cached on the entry.
    vantu::index::entry::BlockEntry entry({1, 2, 3}, vantu::block::Instant{}, 7);
    auto run = (*region)->allocator().allocate(1);
    ASSERT_TRUE(run);
    entry.set_run({*run, *run * (2ull << 20), 2ull << 20, 0});
    auto k0 = f->read_rkey(tcp, entry);
    ASSERT_EQ(k0.kind, vantu::handler::ReadKey::Kind::Key) << k0.error;
    EXPECT_NE(k0.rkey, f->rails()[0]->registration->rkey());
    EXPECT_EQ(f->read_rkey(tcp, entry).rkey, k0.rkey);
    auto k1 = f->read_rkey(vantu::handler::RequestOrigin::rdma(1), entry);
    EXPECT_NE(k1.rkey, k0.rkey);
    EXPECT_EQ(entry.registrations.size(), 2u);
    entry.run_offset.store((64ull << 20) - 4096);
    entry.registrations.clear();
    auto outside = f->read_rkey(tcp, entry);
    EXPECT_EQ(outside.kind, vantu::handler::ReadKey::Kind::Failed);
    EXPECT_THAT(outside.error, HasSubstr("is outside the pool"));
    auto counters = fake().counters(::getpid());
    EXPECT_EQ(counters["dcis"], 4);
    EXPECT_EQ(counters["dcts"], 1);
  }
  // Everything the rails made is gone with them.
  auto after = fake().counters(::getpid());
  for (const char* alive : {"mrs", "pds", "cqs", "qps", "srqs", "dcis", "dcts", "contexts"})
    EXPECT_EQ(after[alive], 0) << alive;
}

TEST(RailsInProcess, UnsetDcKeyIsRandomPerStartAndNeverLogged) {
  REQUIRE_PROVIDER();
  fake();
  Capture logs;
  auto region = vantu::rdma::memory::allocate_shared_region(8ull << 20, 2ull << 20);
  ASSERT_TRUE(region);
  vantu::config::RdmaConfig rdma;
  rdma.num_dcis = 1;
  std::vector<std::uint64_t> keys;
  for (int start = 0; start < 2; ++start) {
    auto provider = rails::default_provider(std::make_shared<vantu_proto::AuthKey>(vantu_proto::AuthKey::development()));
    auto up = rails::bring_up_rails(*provider, {"r0", "ib10"}, rdma, *region);
    ASSERT_EQ(up.size(), 2u);
    auto fabric = provider->fabric(up, vantu::config::SocketAddress::v4({0, 0, 0, 0}, 9900));
    auto& f = dynamic_cast<vantu::rdma::fabric::Fabric&>(*fabric);
    const std::uint64_t k = f.rails()[0]->server->dci_pool->dc_key;
    EXPECT_NE(k, 0u);
    EXPECT_EQ(f.rails()[1]->server->dci_pool->dc_key, k) << "one key per start, shared by its rails";
    keys.push_back(k);
    for (auto& r : logs.sink->records())
      for (auto& [name, v] : r.fields) EXPECT_NE(v, std::to_string(k)) << r.message << " logs the DC key";
  }
  EXPECT_NE(keys[0], keys[1]);
}

TEST(RailsInProcess, GidTableAndPerEntryFallback) {
  REQUIRE_PROVIDER();
  fake();
  for (const char* name : {"r0", "r3"}) {
    int n = 0;
    ibv_device** list = vantu_client::verbs::get_device_list(&n);
    ASSERT_NE(list, nullptr);
    vantu_client::roce::DeviceHandle dev;
    for (int i = 0; i < n; ++i)
      if (std::string(vantu_client::verbs::get_device_name(list[i])) == name)
        dev = vantu_client::roce::open_device_handle(list[i]);
    vantu_client::verbs::free_device_list(list);
    ASSERT_TRUE(dev) << name;
    auto table = vantu_client::roce::read_gid_table(dev.get(), name);
    ASSERT_TRUE(table) << name;
    ASSERT_EQ(table->size(), 4u) << name;
    // Both paths number types the same way: entries 1 and 3 are RoCE v2.
    EXPECT_EQ((*table)[1].type, 2u) << name;
    EXPECT_EQ((*table)[2].type, 1u) << name;
    EXPECT_EQ(vantu_client::roce::select_gid(dev.get(), name, 1, 0, false), 3) << name;
    EXPECT_EQ(vantu_client::roce::select_gid(dev.get(), name, 1, 2, false), 2) << name;
  }
}

TEST(RailsInProcess, WatcherClearsTheLidCellAndStopsOnRelease) {
  REQUIRE_PROVIDER();
  fake();
  Capture logs;
  auto ctx = ctxns::RdmaContext::open("ib4", {});
  ASSERT_TRUE(ctx) << ctx.error().one_line();
  ASSERT_TRUE((*ctx)->watcher && (*ctx)->watcher->running());
  EXPECT_TRUE((*ctx)->infiniband);
  EXPECT_EQ((*ctx)->lid->load(), 7);
  EXPECT_EQ(logs.find("InfiniBand partition selected").size(), 1u);
  // Events are handled in order: once the second one shows, the first was ignored.
  EXPECT_GE(fake().inject({{"device", "ib4"}, {"async_event", {{"port", 2}, {"event", IBV_EVENT_LID_CHANGE}}}}, ::getpid()), 1u);
  EXPECT_GE(fake().inject({{"device", "ib4"}, {"async_event", {{"port", 1}, {"event", IBV_EVENT_PORT_ACTIVE}}}}, ::getpid()), 1u);
  ASSERT_TRUE(eventually([&] { return (*ctx)->lid->load() == 0; }));
  EXPECT_EQ(logs.find("RDMA port is active").size(), 1u);
  EXPECT_EQ(logs.sink->count("reassigned this port's LID"), 0u);
  const auto t0 = std::chrono::steady_clock::now();
  ctx->reset();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(900));
}

// The server's own LID refresh is the one the clients use: a port the subnet manager has not yet
// reached stays 0 silently, and the first use after it assigns a LID reads it and says so.
TEST(RailsInProcess, TheServersLidRefreshReadsAndLogsALateLid) {
  REQUIRE_PROVIDER();
  fake();
  Capture logs;
  auto ctx = ctxns::RdmaContext::open("ib11", {});
  ASSERT_TRUE(ctx) << ctx.error().one_line();
  EXPECT_EQ((*ctx)->lid->load(), 0);
  EXPECT_EQ(vantu::rdma::server::current_lid(**ctx), 0);
  EXPECT_TRUE(logs.find("InfiniBand LID now assigned by the subnet manager").empty());
  ASSERT_GE(fake().inject({{"device", "ib11"}, {"lid", {{"port", 1}, {"lid", 23}}}}, ::getpid()), 1u);
  // The watcher clears the cell on the LID-change event; read only once it has.
  ASSERT_TRUE(eventually([&] {
    return logs.sink->count("the subnet manager reassigned this port's LID; new connections will use the new one, but "
                            "sessions established under the old one will fail and must reconnect") == 1;
  }));
  ASSERT_TRUE(eventually([&] { return vantu::rdma::server::current_lid(**ctx) == 23; }));
  auto assigned = logs.find("InfiniBand LID now assigned by the subnet manager");
  ASSERT_EQ(assigned.size(), 1u);
  EXPECT_EQ(assigned[0].target, "vantu_client::roce");
  EXPECT_EQ(assigned[0].fields, (std::vector<std::pair<std::string, std::string>>{
                                    {"device", "ib11"}, {"port", "1"}, {"lid", "23"}}));
  // Known now, it is not asked again.
  EXPECT_EQ(vantu::rdma::server::current_lid(**ctx), 23);
  EXPECT_EQ(logs.find("InfiniBand LID now assigned by the subnet manager").size(), 1u);
}

TEST(RailsInProcess, PortDefectsAreDeviceErrors) {
  REQUIRE_PROVIDER();
  fake();
  Capture logs;
  ctxns::ContextSettings s;
  auto r = ctxns::RdmaContext::open("r5", s);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), HasSubstr("configured RDMA path MTU 4096 exceeds the port's active MTU 1024"));
  s.mtu = 1024;
  EXPECT_TRUE(ctxns::RdmaContext::open("r5", s));
  auto d = ctxns::RdmaContext::open("r6", {});
  ASSERT_TRUE(d);
  EXPECT_EQ(logs.find("RDMA port is not yet carrying traffic; transfers will fail until the link reaches ACTIVE").size(),
            1u);
  auto p = ctxns::RdmaContext::open("ib7", {});
  ASSERT_FALSE(p);
  EXPECT_THAT(p.error().message(), HasSubstr("is empty (0x0000)"));
  auto none = ctxns::RdmaContext::open("mlx5_7", {});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "RDMA device 'mlx5_7' not found");
}

// Two RC queue pairs of one device connected to each other; the first completion is held back
// by the device description's stall.
struct Loopback {
  explicit Loopback(const std::string& device) {
    n = fv::open_node(device);
    if (!n.ctx) return;
    dev = vantu_client::roce::DeviceHandle(n.ctx, [](ibv_context*) {});
    cq = *vantu::rdma::server::create_cq(dev, 64);
    n.scq = cq->get();
    a = fv::make_rc(n);
    b = fv::make_rc(n);
    fv::connect_pair(n, a, b);
    buf = std::vector<char>(4096, 'x');
    mr = fv::api().reg_mr(n.pd, buf.data(), buf.size(), 7);
  }
  ~Loopback() {
    if (!n.ctx) return;
    fv::api().destroy_qp(a);
    fv::api().destroy_qp(b);
    fv::api().dereg_mr(mr);
    cq.reset();
    n.scq = fv::api().create_cq(n.ctx, 1, nullptr, nullptr, 0);
    fv::close_node(n);
  }
  int write(std::uint64_t wr_id) {
    return fv::post(a, IBV_WR_RDMA_WRITE, wr_id, buf.data(), 64, mr->lkey,
                    reinterpret_cast<std::uintptr_t>(buf.data()) + 1024, mr->rkey);
  }
  fv::Node n;
  vantu_client::roce::DeviceHandle dev;
  ctxns::CqHandle cq;
  ibv_qp* a = nullptr;
  ibv_qp* b = nullptr;
  std::vector<char> buf;
  ibv_mr* mr = nullptr;
};

TEST(RailsInProcess, WaitCompletionWarnsWhenSlowAndGivesUpAfterOneSecond) {
  REQUIRE_PROVIDER();
  fake();
  {
    Loopback lb("r8");
    ASSERT_TRUE(lb.n.ctx);
    Capture logs;
    // An older completion with another id is taken off and dropped.
    ASSERT_EQ(lb.write(0x10), 0);
    ASSERT_EQ(lb.write(0x11), 0);
    auto st = vantu::rdma::handler::wait_completion(*lb.cq, 0x11, "RDMA write");
    EXPECT_TRUE(st) << st.error().one_line();
    auto warn = logs.sink->records();
    ASSERT_EQ(warn.size(), 1u);
    EXPECT_THAT(warn[0].message, ::testing::MatchesRegex("RDMA write wr_id=0x11 slow completion \\([0-9]+ms\\)"));
  }
  {
    Loopback lb("r9");
    ASSERT_TRUE(lb.n.ctx);
    Capture logs;
    ASSERT_EQ(lb.write(0x20), 0);
    const auto t0 = std::chrono::steady_clock::now();
    auto st = vantu::rdma::handler::wait_completion(*lb.cq, 0x20, "DC READ");
    const auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "DC READ timeout after 1s");
    EXPECT_GE(took, std::chrono::milliseconds(1000));
    EXPECT_LT(took, std::chrono::milliseconds(1500));
    EXPECT_EQ(logs.sink->count("slow completion"), 1u);
    vantu::rdma::handler::flush_cq(*lb.cq);
  }
}

// ---- `vantu start` children --------------------------------------------------------------------

// A server whose configuration ends with `rdma_yaml`, over the provider the environment names.
class StartChild : public vantu::e2e::StartChild {
 public:
  StartChild(const std::string& rdma_yaml, std::vector<std::string> env)
      : vantu::e2e::StartChild({.config =
                                    [=](std::uint16_t port) {
                                      return fmt::format(
                                          "network:\n  address: \"127.0.0.1:{}\"\nstorage:\n  mode: memory\n"
                                          "logging:\n  format: json\n{}",
                                          port, rdma_yaml);
                                    },
                                .env = std::move(env)}) {}
};

using vantu::e2e::http_get;

namespace proto = vantu_proto;

// One signed request over a TCP connection and its checked reply body.
template <class Resp, class Req>
std::optional<Resp> call(int fd, const proto::AuthKey& key, proto::MessageType type, std::uint64_t id, const Req& req) {
  auto msg = proto::encode(key, type, id, req);
  if (!msg || !proto::tcp::write_frame(fd, *msg)) return std::nullopt;
  auto frame = proto::tcp::read_frame(fd);
  if (!frame) return std::nullopt;
  auto checked = proto::check_tcp_reply(key, *frame, type, id);
  if (!checked) return std::nullopt;
  auto body = proto::decode<Resp>(checked->message, frame->size());
  if (!body) return std::nullopt;
  return *body;
}

int connect_tcp(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A DC initiator of this process aimed at a server's DC target.
struct DcInitiator {
  explicit DcInitiator(const std::string& device) {
    n = fv::open_node(device);
    if (!n.ctx) return;
    cq = fv::api().create_cq(n.ctx, 16, nullptr, nullptr, 0);
    rcq = fv::api().create_cq(n.ctx, 1, nullptr, nullptr, 0);
    ibv_qp_init_attr_ex a{};
    a.comp_mask = IBV_QP_INIT_ATTR_PD | IBV_QP_INIT_ATTR_SEND_OPS_FLAGS;
    a.pd = n.pd;
    a.qp_type = IBV_QPT_DRIVER;
    a.send_cq = cq;
    a.recv_cq = rcq;
    a.cap.max_send_wr = 16;
    a.cap.max_send_sge = 1;
    a.send_ops_flags = IBV_QP_EX_WITH_RDMA_WRITE | IBV_QP_EX_WITH_RDMA_READ;
    mlx5dv_qp_init_attr dv{};
    dv.comp_mask = MLX5DV_QP_INIT_ATTR_MASK_DC;
    dv.dc_init_attr.dc_type = MLX5DV_DCTYPE_DCI;
    qp = fv::api().dv_create_qp(n.ctx, &a, &dv);
    qx = fv::api().qp_to_qp_ex(qp);
    mqx = fv::api().dv_qp_ex_from_ibv_qp_ex(qx);
    ibv_qp_attr q{};
    q.qp_state = IBV_QPS_INIT;
    q.port_num = 1;
    fv::api().modify_qp(qp, &q, IBV_QP_STATE | IBV_QP_PKEY_INDEX | IBV_QP_PORT);
    q = {};
    q.qp_state = IBV_QPS_RTR;
    q.path_mtu = IBV_MTU_4096;
    q.ah_attr = fv::address_of(n, n.gid, n.lid);
    fv::api().modify_qp(qp, &q, IBV_QP_STATE | IBV_QP_AV | IBV_QP_PATH_MTU);
    q = {};
    q.qp_state = IBV_QPS_RTS;
    q.timeout = 14;
    q.retry_cnt = 7;
    q.rnr_retry = 7;
    q.max_rd_atomic = 16;
    fv::api().modify_qp(qp, &q,
                        IBV_QP_STATE | IBV_QP_TIMEOUT | IBV_QP_RETRY_CNT | IBV_QP_RNR_RETRY | IBV_QP_SQ_PSN |
                            IBV_QP_MAX_QP_RD_ATOMIC);
    ibv_ah_attr av = fv::address_of(n, n.gid, n.lid);
    ah = fv::api().create_ah(n.pd, &av);
    local.assign(1 << 16, 0);
    mr = fv::api().reg_mr(n.pd, local.data(), local.size(), 7);
  }
  ~DcInitiator() {
    if (!n.ctx) return;
    fv::api().destroy_ah(ah);
    fv::api().destroy_qp(qp);
    fv::api().dereg_mr(mr);
    fv::api().destroy_cq(rcq);
    fv::api().destroy_cq(cq);
    fv::close_node(n);
  }
  // The completion status of one READ or WRITE of `len` bytes.
  int transfer(bool write, std::uint32_t dctn, std::uint64_t key, std::uint64_t raddr, std::uint32_t rkey,
               std::uint32_t len) {
    ibv_wr_start(qx);
    qx->wr_id = ++wr;
    qx->wr_flags = IBV_SEND_SIGNALED;
    if (write) ibv_wr_rdma_write(qx, rkey, raddr);
    else ibv_wr_rdma_read(qx, rkey, raddr);
    mlx5dv_wr_set_dc_addr(mqx, ah, dctn, key);
    ibv_wr_set_sge(qx, mr->lkey, reinterpret_cast<std::uintptr_t>(local.data()), len);
    if (ibv_wr_complete(qx) != 0) return -1;
    ibv_wc wc{};
    if (!fv::wait_wc(cq, wc, 10000)) return -2;
    return wc.status;
  }
  fv::Node n;
  ibv_cq* cq = nullptr;
  ibv_cq* rcq = nullptr;
  ibv_qp* qp = nullptr;
  ibv_qp_ex* qx = nullptr;
  mlx5dv_qp_ex* mqx = nullptr;
  ibv_ah* ah = nullptr;
  std::vector<char> local;
  ibv_mr* mr = nullptr;
  std::uint64_t wr = 0;
};

std::vector<std::string> child_env(const fv::FakeRdma& fake) {
  auto env = fake.env();
  env.push_back("VANTU_RDMA_TRAFFIC_CLASS=not-a-number");
  return env;
}

TEST(RailsStart, RoceAndInfiniBandRailsServeKeysAndReleaseEverything) {
  REQUIRE_PROVIDER();
  StartChild child("rdma:\n  devices: [r0, ib10]\n  num_dcis: 2\n  dc_key: 8212391827364581937\n", child_env(fake()));
  ASSERT_TRUE(child.wait_for("TCP server listening")) << child.text();

  // Start-up events in order, rail by rail.
  const std::vector<std::string> want = {
      "Opening RDMA device", "DC transport supported (mlx5 device detected)", "RDMA context initialized",
      "Memory region registered with PD", "DCI pool created", "DCT endpoint created", "DC transport enabled (primary)",
      "RDMA server initialized",
      "Opening RDMA device", "DC transport supported (mlx5 device detected)", "InfiniBand partition selected",
      "RDMA context initialized", "Memory region registered with PD", "DCI pool created", "DCT endpoint created",
      "DC transport enabled (primary)", "RDMA server initialized", "RDMA rail ready", "RDMA rail ready", "RDMA messaging handlers started"};
  std::vector<std::string> seen;
  for (auto& m : child.messages())
    if (std::find(want.begin(), want.end(), m) != want.end()) seen.push_back(m);
  EXPECT_EQ(seen, want) << child.text();
  EXPECT_EQ(child.text().find("no RDMA device came up"), std::string::npos);
  // A key of 19 digits cannot turn up by chance in a timestamp, port or address.
  EXPECT_EQ(child.text().find("8212391827364581937"), std::string::npos) << "the DC key is never logged";
  auto server0 = child.first("RDMA server initialized");
  ASSERT_TRUE(server0);
  EXPECT_EQ((*server0)["rail"], 0);
  EXPECT_EQ((*server0)["gid_index"], 3);
  EXPECT_EQ((*server0)["dc"], true);
  std::optional<json> server1;
  for (auto& e : child.events())
    if (e["fields"].value("message", "") == "RDMA server initialized" && e["fields"]["rail"] == 1) server1 = e["fields"];
  ASSERT_TRUE(server1);
  EXPECT_EQ((*server1)["device"], "ib10");
  auto ctx1 = child.first("RDMA context initialized");
  ASSERT_TRUE(ctx1);
  EXPECT_EQ((*ctx1)["link_layer"], "Ethernet/RoCE");
  EXPECT_EQ((*ctx1)["traffic_class"], 0) << "a non-numeric VANTU_RDMA_TRAFFIC_CLASS is ignored";
  auto handlers = child.first("RDMA messaging handlers started");
  ASSERT_TRUE(handlers);
  EXPECT_EQ((*handlers)["rails"], 2);

  // The gauge and the health answer.
  EXPECT_THAT(http_get(child.port() + 1, "/v1/metrics"), HasSubstr("vantu_rdma_active 1"));
  EXPECT_THAT(http_get(child.port() + 1, "/v1/health"), HasSubstr("\"rdma_active\":true"));

  // Allocate answers a write key of its run alone, never rail 0's region key (which grants no
  // remote access); a committed value's Lookup a read-only key of its run.
  const auto key = proto::AuthKey::development();
  auto region = child.first("Memory region registered with PD");
  ASSERT_TRUE(region);
  const std::uint32_t region_rkey = (*region)["rkey"].get<std::uint32_t>();
  int fd = connect_tcp(child.port());
  ASSERT_GE(fd, 0);
  auto alloc = call<proto::AllocateResponse>(fd, key, proto::MessageType::Allocate, 1,
                                             proto::AllocateRequest{proto::Key(std::string_view("a")), 100, 0});
  ASSERT_TRUE(alloc);
  EXPECT_NE(alloc->rkey, region_rkey);
  ::close(fd);
  vantu::e2e::KvClient kv(key);
  ASSERT_TRUE(kv.connect("127.0.0.1", child.port()));
  const std::string value(5000, 'v');
  ASSERT_TRUE(kv.put("hot", value));
  fd = connect_tcp(child.port());
  auto look = call<proto::LookupResponse>(fd, key, proto::MessageType::Lookup, 2,
                                          proto::LookupRequest{proto::Key(std::string_view("hot"))});
  ::close(fd);
  ASSERT_TRUE(look);
  EXPECT_EQ(look->data_len, value.size());
  EXPECT_NE(look->rkey, region_rkey);

  // A peer reads through the read key and is refused writing through it.
  auto dct = child.first("DCT endpoint created");
  ASSERT_TRUE(dct);
  const auto dctn = (*dct)["dctn"].get<std::uint32_t>();
  {
    DcInitiator peer("r0");
    ASSERT_TRUE(peer.n.ctx);
    EXPECT_EQ(peer.transfer(false, dctn, 8212391827364581937ull, look->remote_addr, look->rkey, 5000), IBV_WC_SUCCESS);
    EXPECT_EQ(std::string(peer.local.data(), 5000), value);
    EXPECT_EQ(peer.transfer(true, dctn, 8212391827364581937ull, look->remote_addr, look->rkey, 64), IBV_WC_REM_ACCESS_ERR);
  }
  // The region's key opens nothing, for reading or writing (a fresh initiator each: a refused
  // transfer leaves one in its error state).
  for (const bool write : {false, true}) {
    DcInitiator peer("r0");
    ASSERT_TRUE(peer.n.ctx);
    EXPECT_EQ(peer.transfer(write, dctn, 8212391827364581937ull, look->remote_addr, region_rkey, 64),
              IBV_WC_REM_ACCESS_ERR)
        << (write ? "write" : "read");
  }

  const pid_t pid = child.pid();
  const int st = child.stop();
  EXPECT_TRUE(WIFEXITED(st)) << st;
  auto exit = fake().exit_counters(pid);
  ASSERT_TRUE(exit) << "no exit counters";
  for (const char* alive : {"mrs", "pds", "cqs", "qps", "srqs", "dcis", "dcts"}) EXPECT_EQ((*exit)[alive], 0) << alive;
}

TEST(RailsStart, WithoutTheMlx5LibraryRailsAreRcOnly) {
  REQUIRE_PROVIDER();
  const std::string only = fake().dir() + "/ibverbs-only";
  fs::create_directories(only);
  if (!fs::exists(only + "/libibverbs.so.1"))
    fs::create_symlink(fv::FakeRdma::library_dir() + "/libibverbs.so.1", only + "/libibverbs.so.1");
  auto env = fake().env();
  for (auto& e : env)
    if (e.starts_with("LD_LIBRARY_PATH=")) e = "LD_LIBRARY_PATH=" + only;
  StartChild child("rdma:\n  devices: [r0]\n", env);
  ASSERT_TRUE(child.wait_for("TCP server listening")) << child.text();
  EXPECT_TRUE(child.first("DC transport not available, will use RC fallback")) << child.text();
  EXPECT_TRUE(child.first("RC transport only (DC not supported on this device)"));
  auto s = child.first("RDMA server initialized");
  ASSERT_TRUE(s);
  EXPECT_EQ((*s)["dc"], false);
  EXPECT_FALSE(child.first("DCI pool created"));
}

TEST(RailsStart, BadPkeyIndexOverrideStopsStartUp) {
  REQUIRE_PROVIDER();
  auto env = fake().env();
  env.push_back("VANTU_RDMA_PKEY_INDEX=zero");
  StartChild child("rdma:\n  devices: [r0]\n", env);
  ASSERT_TRUE(eventually([&] { return !child.alive(); }, std::chrono::seconds(30)));
  EXPECT_THAT(child.text(), HasSubstr("Error: VANTU_RDMA_PKEY_INDEX must be a P_Key table index, got \"zero\"")) << child.text();
  EXPECT_EQ(child.text().find("Opening RDMA device"), std::string::npos);
}

}  // namespace
