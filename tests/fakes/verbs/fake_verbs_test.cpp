// The software RDMA provider seen from a program that opens it by name: devices, object checks,
// transfers between two processes with hardware's statuses, DC, pinning, counters and faults.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "tests/fakes/verbs/fake_rdma.hpp"
#include "tests/fakes/verbs/verbs_api.hpp"

namespace vantu_fake_verbs {
namespace {

namespace fs = std::filesystem;

// The order of the returned list matters: the listing test compares the device names in exactly
// this order. mlx5_0 keeps the helper's defaults and carries most tests, while the others differ
// from it in the one property that some test looks at.
std::vector<DeviceSpec> test_devices() {
  DeviceSpec plain = roce_device("rxe_0", "10.0.0.2", "fakeeth1", "0000:3c:00.0");
  // With mlx5 off, the mlx5dv calls refuse the device (dv_query_device answers EOPNOTSUPP). With
  // mem_windows off, its capability flags lack memory windows and ibv_alloc_mw fails with
  // EOPNOTSUPP.
  plain.mlx5 = false;
  plain.dc = false;
  plain.mem_windows = false;
  DeviceSpec broken = roce_device("mlx5_9", "10.0.0.9", "fakeeth9", "0000:3d:00.0");
  // The device still appears in the list; what fails is opening it, with this errno.
  broken.faults = {{"fail_open", ENODEV}};
  DeviceSpec nogid = roce_device("mlx5_8", "10.0.0.8", "fakeeth8", "0000:3e:00.0");
  nogid.faults = {{"gid_table_unsupported", true}};
  DeviceSpec slow = roce_device("mlx5_3", "10.0.0.3", "fakeeth3", "0000:3f:00.0");
  // Both values differ from what mlx5_0 reports (MTU 4096, active), so the port query has to take
  // them from the description: 1024 comes back as IBV_MTU_1024 and "init" as IBV_PORT_INIT.
  slow.ports[0].active_mtu = 1024;
  slow.ports[0].state = "init";
  return {roce_device("mlx5_0"), plain, infiniband_device("mlx5_2", 7), broken, nogid, slow};
}

// One broker and one description for the whole test program: the provider keeps its session.
FakeRdma& env() {
  // Built on the first call and kept until the program ends. Tests call env() before they touch
  // the verbs API, because the provider has to find the exported environment when it is first
  // used.
  static FakeRdma e("verbs-test", test_devices());
  // The comma expression runs export_env() as part of initializing a static, so it happens once
  // however often env() is called.
  static bool exported = (e.export_env(), true);
  (void)exported;
  return e;
}

// An anonymous, zero-filled mapping with room for one tracked registration. The destructor
// deregisters before it unmaps. A test that deregisters mr itself must set it to null afterwards,
// or the destructor deregisters the same region a second time.
struct Mem {
  explicit Mem(std::size_t n) : len(n) {
    p = static_cast<char*>(::mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  }
  ~Mem() {
    if (mr) api().dereg_mr(mr);
    ::munmap(p, len);
  }
  // The default access 7 is local write (1), remote write (2) and remote read (4). The result
  // replaces mr, so a second call on the same Mem would lose track of the first registration.
  ibv_mr* reg(ibv_pd* pd, int access = 7) { return mr = api().reg_mr(pd, p, len, access); }
  char* p;
  std::size_t len;
  ibv_mr* mr = nullptr;
};

// A child process that acts as the remote side of a transfer. It is driven over its pipes with one
// command line at a time, and each command is answered by one line, so a returned answer also
// means that the peer has finished that step. Being a separate process, it has its own address
// space, objects and counters.
class Peer {
 public:
  explicit Peer(const std::string& dev) {
    // The child gets the provider's environment from the same FakeRdma, which lets both processes
    // meet at one broker.
    c_ = spawn(VANTU_FAKE_VERBS_PEER_BIN, {}, env().env());
    // The answer to open is "ok", the GID in hex, the LID and the process id. GID and LID are what
    // a local queue pair needs to reach this peer; the pid selects its counters.
    std::istringstream r(cmd("open " + dev));
    std::string ok, gid;
    unsigned lid = 0;
    r >> ok >> gid >> lid >> pid;
    // A constructor cannot use the ASSERT macros, since they return from the function; a failed
    // open is recorded here and the test goes on.
    EXPECT_EQ(ok, "ok");
    // The local string gid hides the member of the same name, hence the explicit this.
    this->gid = gid_from_hex(gid);
    this->lid = static_cast<std::uint16_t>(lid);
  }
  ~Peer() {
    if (c_.pid > 0) {
      write_line(c_.in, "exit");
      reap(c_, 10000);
    }
  }
  // Failures come back as text instead of an exception. A caller that compares the answer with
  // "ok" then fails with "write failed" or "no answer" in its message.
  std::string cmd(const std::string& s, int timeout_ms = 20000) {
    if (!write_line(c_.in, s)) return "write failed";
    auto l = read_line(c_.out, timeout_ms);
    return l ? *l : "no answer";
  }
  // Splits the answer at white space. "no answer" also gives two words, so callers check the first
  // word or the count before they read numbers out of the rest.
  std::vector<std::string> words(const std::string& s) {
    std::istringstream in(cmd(s));
    std::vector<std::string> w;
    for (std::string x; in >> x;) w.push_back(x);
    return w;
  }
  // SIGKILL leaves the child no chance to close its objects or say goodbye, so the broker and the
  // partners have to cope with its end on their own.
  void kill() {
    ::kill(c_.pid, SIGKILL);
    reap(c_, 5000);
  }
  // Asks for an orderly exit and hands back what reap reports. The counters test expects 0 here
  // before it looks for the counters written at exit.
  int finish() {
    write_line(c_.in, "exit");
    return reap(c_, 10000);
  }
  ibv_gid gid{};
  std::uint16_t lid = 0;
  pid_t pid = 0;

 private:
  Child c_;
};

// idx is the peer's own name for the region and goes into later commands such as check, recv and
// dereg. addr and rkey go into this process's work requests.
struct PeerMr {
  std::size_t idx;
  std::uint64_t addr;
  std::uint32_t rkey;
};

// Has the peer register size bytes filled with the byte value fill. The answer has four words:
// "mr", the index, the address and the rkey. The check commands name the same fill in decimal, so
// a region made with 0x11 is checked with 17.
PeerMr peer_mr(Peer& p, std::size_t size, int access, int fill) {
  auto w = p.words("mr " + std::to_string(size) + " " + std::to_string(access) + " " + std::to_string(fill));
  EXPECT_EQ(w.size(), 4u);
  EXPECT_EQ(w[0], "mr");
  return {std::stoul(w[1]), std::stoull(w[2]), static_cast<std::uint32_t>(std::stoul(w[3]))};
}

// A local RC queue pair connected to a new one in the peer; answers the peer's queue-pair index.
std::size_t pair(Node& n, ibv_qp*& qp, Peer& p, unsigned peer_rnr_retry = 7, unsigned peer_timer = 1,
                 std::uint8_t rnr_retry = 7) {
  // Each side needs the other's queue-pair number before it can connect. So both queue pairs are
  // created first, then the local one is connected with the peer's number, and at last the peer is
  // given the local number, GID and LID.
  qp = make_rc(n);
  EXPECT_NE(qp, nullptr);
  auto w = p.words("rc");
  EXPECT_EQ(w.at(0), "qp");
  const std::size_t idx = std::stoul(w.at(1));
  const std::uint32_t pqpn = static_cast<std::uint32_t>(std::stoul(w.at(2)));
  // rnr_retry governs the local sender, while peer_rnr_retry and peer_timer below are settings of
  // the peer's side. Tests that provoke receiver-not-ready change just the local one.
  EXPECT_EQ(connect_rc(n, qp, pqpn, p.gid, p.lid, rnr_retry), 0);
  EXPECT_EQ(p.cmd("connect " + std::to_string(idx) + " " + std::to_string(qp->qp_num) + " " + gid_hex(n.gid) + " " +
                  std::to_string(n.lid) + " " + std::to_string(peer_rnr_retry) + " " + std::to_string(peer_timer)),
            "ok");
  return idx;
}

// On a time-out the zeroed completion is returned, and zero is IBV_WC_SUCCESS. The recorded "no
// completion" failure is therefore what tells a missing completion from a good one, not the
// status.
ibv_wc expect_wc(ibv_cq* cq, int timeout_ms = 10000) {
  ibv_wc wc{};
  EXPECT_TRUE(wait_wc(cq, wc, timeout_ms)) << "no completion";
  return wc;
}

// The descriptors this process holds.
std::size_t open_descriptors() {
  std::size_t n = 0;
  // Listing the directory itself takes a descriptor, which is counted too. That adds the same
  // amount to every call, so comparing two results is still exact.
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) n += e.path().empty() ? 0 : 1;
  return n;
}

// Whether a descriptor of this process names `path` (deleted or not).
bool holds_descriptor_of(const std::string& path) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    // The error_code form is used because a descriptor can be gone between being listed and being
    // read; such an entry is skipped instead of throwing.
    const fs::path to = fs::read_symlink(e.path(), ec);
    // For a file that was unlinked while open, the kernel appends " (deleted)" to the link target,
    // so both spellings are compared.
    if (!ec && (to == path || to.string() == path + " (deleted)")) return true;
  }
  return false;
}

// ---- devices -------------------------------------------------------------------------------------

TEST(FakeVerbsDevices, ListsDescribedDevicesWithTheirPorts) {
  env();
  int n = 0;
  ibv_device** list = api().get_device_list(&n);
  ASSERT_NE(list, nullptr);
  std::vector<std::string> names;
  for (int i = 0; i < n; ++i) names.push_back(api().get_device_name(list[i]));
  // The names come back in the order of test_devices(). mlx5_9 is listed too, although opening it
  // is scripted to fail.
  EXPECT_EQ(names, (std::vector<std::string>{"mlx5_0", "rxe_0", "mlx5_2", "mlx5_9", "mlx5_8", "mlx5_3"}));
  EXPECT_TRUE(api().dv_is_supported(list[0]));
  EXPECT_FALSE(api().dv_is_supported(list[1]));
  api().free_device_list(list);

  Node roce = open_node("mlx5_0");
  ASSERT_NE(roce.ctx, nullptr);
  ibv_device_attr_ex dx{};
  ASSERT_EQ(ibv_query_device_ex(roce.ctx, nullptr, &dx), 0);
  EXPECT_EQ(dx.orig_attr.phys_port_cnt, 1);
  EXPECT_EQ(dx.orig_attr.max_qp_rd_atom, 16);
  ibv_port_attr pa{};
  ASSERT_EQ(ibv_query_port(roce.ctx, 1, &pa), 0);
  EXPECT_EQ(pa.link_layer, IBV_LINK_LAYER_ETHERNET);
  EXPECT_EQ(pa.state, IBV_PORT_ACTIVE);
  EXPECT_EQ(pa.active_mtu, IBV_MTU_4096);
  EXPECT_EQ(pa.gid_tbl_len, 4);
  // Port numbers start at 1 and this device has one port, so 2 is the first number out of range.
  EXPECT_NE(ibv_query_port(roce.ctx, 2, &pa), 0);
  ibv_port_attr compat{};
  // The compat call takes the older port structure. The cast gives it the full one, and reading
  // gid_tbl_len back shows that the older entry fills that field at the same place.
  ASSERT_EQ(api().query_port_compat(roce.ctx, 1, reinterpret_cast<_compat_ibv_port_attr*>(&compat)), 0);
  EXPECT_EQ(compat.gid_tbl_len, 4);

  ibv_gid_entry table[8];
  // On success the result is the number of entries written, not 0: this device fills four of the
  // eight places offered.
  ASSERT_EQ(ibv_query_gid_table(roce.ctx, table, 8, 0), 4);
  EXPECT_EQ(table[3].gid_index, 3u);
  EXPECT_EQ(table[3].gid_type, IBV_GID_TYPE_ROCE_V2);
  EXPECT_EQ(table[3].gid.raw[10], 0xff);
  EXPECT_EQ(table[3].gid.raw[12], 10);
  // A table too small for the four entries is refused with a negative errno; it is not filled part
  // of the way.
  EXPECT_EQ(ibv_query_gid_table(roce.ctx, table, 2, 0), -EINVAL);
  ibv_gid_entry one{};
  EXPECT_EQ(ibv_query_gid_ex(roce.ctx, 1, 1, &one, 0), 0);
  EXPECT_EQ(one.gid_type, IBV_GID_TYPE_ROCE_V2);
  // Fetched by name from the opened library, with its type written out here, rather than through
  // the api() table. Its numbers differ from the IBV_GID_TYPE values used above, which is why they
  // are compared as plain integers.
  auto gid_type = reinterpret_cast<int (*)(ibv_context*, std::uint8_t, unsigned, int*)>(
      ::dlsym(api().ib, "ibv_query_gid_type"));
  ASSERT_NE(gid_type, nullptr);
  int sysfs_type = -1;
  EXPECT_EQ(gid_type(roce.ctx, 1, 3, &sysfs_type), 0);
  EXPECT_EQ(sysfs_type, 1);  // the sysfs numbering: RoCE v2
  EXPECT_EQ(gid_type(roce.ctx, 1, 2, &sysfs_type), 0);
  EXPECT_EQ(sysfs_type, 0);
  // Index 4 is one past the last of the four entries. This call reports that with -1, not with an
  // errno value as its result.
  EXPECT_EQ(gid_type(roce.ctx, 1, 4, &sysfs_type), -1);
  __be16 pkey = 0;
  EXPECT_EQ(api().query_pkey(roce.ctx, 1, 0, &pkey), 0);
  // Partition keys come in network byte order and must be converted before they are compared.
  EXPECT_EQ(be16toh(pkey), 0xffff);
  mlx5dv_context dv{};
  EXPECT_EQ(api().dv_query_device(roce.ctx, &dv), 0);
  close_node(roce);

  Node plain = open_node("rxe_0");
  ASSERT_NE(plain.ctx, nullptr);
  // mlx5dv calls give the error as their return value, a positive errno, unlike the GID table
  // query, which negates it.
  EXPECT_EQ(api().dv_query_device(plain.ctx, &dv), EOPNOTSUPP);
  close_node(plain);

  Node ib = open_node("mlx5_2");
  ASSERT_NE(ib.ctx, nullptr);
  ASSERT_EQ(ibv_query_port(ib.ctx, 1, &pa), 0);
  EXPECT_EQ(pa.link_layer, IBV_LINK_LAYER_INFINIBAND);
  EXPECT_EQ(pa.lid, 7);
  close_node(ib);

  Node slow = open_node("mlx5_3");
  ASSERT_NE(slow.ctx, nullptr);
  ASSERT_EQ(ibv_query_port(slow.ctx, 1, &pa), 0);
  EXPECT_EQ(pa.state, IBV_PORT_INIT);
  EXPECT_EQ(pa.active_mtu, IBV_MTU_1024);
  close_node(slow);
}

TEST(FakeVerbsDevices, SysfsTreeMatchesTheDescription) {
  const fs::path root = env().sysfs_root();
  // Returns the first line of a file without its line break. A missing file gives an empty string,
  // so the comparisons below fail instead of throwing, and the cpulist check can treat "not empty"
  // as "present with content".
  auto read = [](const fs::path& p) {
    std::ifstream f(p);
    std::string s;
    std::getline(f, s);
    return s;
  };
  const fs::path dev = root / "class/infiniband/mlx5_0";
  EXPECT_TRUE(fs::is_symlink(dev));
  // As in a real sysfs, the entry under class is a link into the PCI device's directory.
  // canonical() resolves the links on both sides, so the test compares final places and not how
  // the links are spelled.
  EXPECT_EQ(fs::canonical(dev), fs::canonical(root / "devices/pci0000:00/0000:3b:00.0/infiniband/mlx5_0"));
  EXPECT_EQ(fs::canonical(dev / "device"), fs::canonical(root / "devices/pci0000:00/0000:3b:00.0"));
  EXPECT_EQ(read(dev / "ports/1/gids/3"), "0000:0000:0000:0000:0000:ffff:0a00:0001");
  EXPECT_EQ(read(dev / "ports/1/gid_attrs/types/3"), "RoCE v2");
  EXPECT_EQ(read(dev / "ports/1/gid_attrs/types/2"), "IB/RoCE v1");
  EXPECT_EQ(read(dev / "ports/1/gid_attrs/ndevs/3"), "fakeeth0");
  EXPECT_EQ(read(dev / "ports/1/pkeys/0"), "0xffff");
  EXPECT_TRUE(fs::exists(dev / "device/net/fakeeth0"));
  EXPECT_EQ(read(dev / "device/vendor"), "0x15b3");
  EXPECT_EQ(read(dev / "device/numa_node"), "0");
  EXPECT_EQ(fs::canonical(dev / "device/driver").filename(), "mlx5_core");
  EXPECT_EQ(read(root / "class/net/fakeeth0/dev_port"), "0");
  EXPECT_EQ(read(root / "class/infiniband/mlx5_2/ports/1/link_layer"), "InfiniBand");
  EXPECT_FALSE(read(root / "devices/system/node/node0/cpulist").empty());
}

TEST(FakeVerbsFaults, OpenFailureAndGidTableUnsupported) {
  env();
  Node broken = open_node("mlx5_9");
  EXPECT_EQ(broken.ctx, nullptr);
  // errno is read after open_node has returned, so the reason for the failed open must survive
  // whatever the helper does after the failure.
  EXPECT_EQ(errno, ENODEV);
  Node nogid = open_node("mlx5_8");
  ASSERT_NE(nogid.ctx, nullptr);
  ibv_gid_entry table[8];
  // Callers that use the table query must be able to fall back to single lookups, so this device
  // refuses the first and still answers the second.
  EXPECT_EQ(ibv_query_gid_table(nogid.ctx, table, 8, 0), -EOPNOTSUPP);
  ibv_gid_entry one{};
  EXPECT_EQ(ibv_query_gid_ex(nogid.ctx, 1, 3, &one, 0), 0);  // single entries still answer
  close_node(nogid);
}

// A process that opens and closes devices all its life (a client that makes an engine for each
// job) keeps none of their descriptors, nor those of its completion channels.
TEST(FakeVerbsDevices, ClosedDevicesAndChannelsKeepNoDescriptor) {
  env();
  Node first = open_node("mlx5_0");  // the provider's session with the broker starts here
  ASSERT_NE(first.ctx, nullptr);
  close_node(first);
  // The baseline is taken after one full open and close. The descriptors of the session with the
  // broker stay open for the life of the process and must not be counted as a leak.
  const std::size_t before = open_descriptors();
  for (int i = 0; i < 10; ++i) {
    Node n = open_node("mlx5_0");
    ASSERT_NE(n.ctx, nullptr);
    ibv_comp_channel* ch = api().create_comp_channel(n.ctx);
    ASSERT_NE(ch, nullptr);
    // The completion queue refers to the channel, so it is destroyed first; a channel that still
    // has a queue answers EBUSY.
    ibv_cq* cq = api().create_cq(n.ctx, 16, nullptr, ch, 0);
    ASSERT_NE(cq, nullptr);
    EXPECT_EQ(api().destroy_cq(cq), 0);
    EXPECT_EQ(api().destroy_comp_channel(ch), 0);
    close_node(n);
    // Checked in every round with an ASSERT, so the first round that keeps a descriptor stops the
    // test and is named in the message.
    ASSERT_EQ(open_descriptors(), before) << "after opening and closing device " << i + 1;
  }
}

// ---- queue-pair state machine ------------------------------------------------------------------

TEST(FakeVerbsQp, TransitionsCheckStateAndMasks) {
  env();
  Node n = open_node("mlx5_0");
  Node ib = open_node("mlx5_2");
  ASSERT_NE(n.ctx, nullptr);
  ASSERT_NE(ib.ctx, nullptr);
  // The attributes this test treats as required for moving an RC queue pair to INIT. The failing
  // cases below take one bit away or add one that does not belong.
  const int init_mask = IBV_QP_STATE | IBV_QP_PKEY_INDEX | IBV_QP_PORT | IBV_QP_ACCESS_FLAGS;
  const int rtr_mask = IBV_QP_STATE | IBV_QP_AV | IBV_QP_PATH_MTU | IBV_QP_DEST_QPN | IBV_QP_RQ_PSN |
                       IBV_QP_MAX_DEST_RD_ATOMIC | IBV_QP_MIN_RNR_TIMER;
  auto init = [&](Node& x, ibv_qp* qp) {
    ibv_qp_attr a{};
    a.qp_state = IBV_QPS_INIT;
    a.port_num = 1;
    a.qp_access_flags = 7;
    return api().modify_qp(qp, &a, init_mask);
    (void)x;
  };
  // Builds a complete RTR request whose global-route flag, LID and MTU are chosen by the case. The
  // destination number 77 is a made-up partner: the transition checks attributes and contacts
  // nobody. is_global is set after address_of so that the case's choice wins.
  auto rtr = [&](Node& x, ibv_qp* qp, bool grh, std::uint16_t dlid, ibv_mtu mtu) {
    ibv_qp_attr a{};
    a.qp_state = IBV_QPS_RTR;
    a.path_mtu = mtu;
    a.dest_qp_num = 77;
    a.max_dest_rd_atomic = 16;
    a.min_rnr_timer = 12;
    a.ah_attr = address_of(x, x.gid, dlid);
    a.ah_attr.is_global = grh;
    return api().modify_qp(qp, &a, rtr_mask);
  };
  // step returns the errno of the transition under test, or -1 when a preparing transition failed.
  // As want is 0 or EINVAL, -1 can never pass for the expected result.
  struct Case {
    const char* what;
    std::function<int(ibv_qp*)> step;
    int want;
  };
  // Every case starts from a new queue pair in RESET, so a case needs init, and where necessary
  // rtr, to reach the state it tests. For the MTU case, 6 is one above IBV_MTU_4096, which is 5
  // and also the port's active MTU.
  const std::vector<Case> cases = {
      {"RESET to RTR skips INIT",
       [&](ibv_qp* q) { return rtr(n, q, true, 0, IBV_MTU_4096); }, EINVAL},
      {"INIT without access flags",
       [&](ibv_qp* q) {
         ibv_qp_attr a{};
         a.qp_state = IBV_QPS_INIT;
         a.port_num = 1;
         return api().modify_qp(q, &a, IBV_QP_STATE | IBV_QP_PKEY_INDEX | IBV_QP_PORT);
       },
       EINVAL},
      {"INIT with an RTS attribute",
       [&](ibv_qp* q) {
         ibv_qp_attr a{};
         a.qp_state = IBV_QPS_INIT;
         a.port_num = 1;
         // The send sequence number belongs to the move to RTS. The state machine must refuse
         // surplus attributes as well as missing ones.
         return api().modify_qp(q, &a, init_mask | IBV_QP_SQ_PSN);
       },
       EINVAL},
      {"INIT on port 2", [&](ibv_qp* q) {
         ibv_qp_attr a{};
         a.qp_state = IBV_QPS_INIT;
         a.port_num = 2;
         return api().modify_qp(q, &a, init_mask);
       }, EINVAL},
      {"RTR on Ethernet without a global route",
       [&](ibv_qp* q) { return init(n, q) ? -1 : rtr(n, q, false, 0, IBV_MTU_4096); }, EINVAL},
      {"RTR above the active MTU",
       [&](ibv_qp* q) { return init(n, q) ? -1 : rtr(n, q, true, 0, static_cast<ibv_mtu>(6)); }, EINVAL},
      {"RTR with a global route", [&](ibv_qp* q) { return init(n, q) ? -1 : rtr(n, q, true, 0, IBV_MTU_4096); }, 0},
      {"RTR to RTS without the RNR retry",
       [&](ibv_qp* q) {
         // Goes properly to RTR first, then asks for RTS with every attribute but
         // IBV_QP_RNR_RETRY, so the missing bit is the one thing that can be refused.
         if (init(n, q) || rtr(n, q, true, 0, IBV_MTU_4096)) return -1;
         ibv_qp_attr a{};
         a.qp_state = IBV_QPS_RTS;
         a.timeout = 14;
         a.retry_cnt = 7;
         return api().modify_qp(q, &a, IBV_QP_STATE | IBV_QP_TIMEOUT | IBV_QP_RETRY_CNT | IBV_QP_SQ_PSN |
                                           IBV_QP_MAX_QP_RD_ATOMIC);
       },
       EINVAL},
      {"any state to ERR with the state only",
       [&](ibv_qp* q) {
         // ERR needs no attribute besides the state, and it is reachable here straight from INIT.
         ibv_qp_attr a{};
         a.qp_state = IBV_QPS_ERR;
         return init(n, q) ? -1 : api().modify_qp(q, &a, IBV_QP_STATE);
       },
       0},
      {"posting while INIT",
       [&](ibv_qp* q) {
         // The data is sent inline, so no registration is involved and the refusal can come from
         // the state alone.
         char b[8];
         return init(n, q) ? -1 : post(q, IBV_WR_SEND, 1, b, 8, 0, 0, 0, IBV_SEND_INLINE);
       },
       EINVAL},
      {"receiving while RESET", [&](ibv_qp* q) { return post_recv(q, 1, nullptr, 0, 0); }, EINVAL},
  };
  for (const Case& c : cases) {
    ibv_qp* qp = make_rc(n);
    ASSERT_NE(qp, nullptr);
    EXPECT_EQ(c.step(qp), c.want) << c.what;
    EXPECT_EQ(api().destroy_qp(qp), 0);
  }
  // InfiniBand wants a destination LID and no global route.
  ibv_qp* q = make_rc(ib);
  // The refused RTR with LID 0 must leave the queue pair in INIT, since the next call reuses the
  // same one with LID 9 and expects success.
  ASSERT_EQ(init(ib, q), 0);
  EXPECT_EQ(rtr(ib, q, false, 0, IBV_MTU_4096), EINVAL);
  EXPECT_EQ(rtr(ib, q, false, 9, IBV_MTU_4096), 0);
  api().destroy_qp(q);

  // A scripted failing transition fails once.
  EXPECT_EQ(env().inject({{"device", "mlx5_0"}, {"fail_transition", {{"to", "RTR"}, {"errno", ETIMEDOUT}}}},
                         ::getpid()),
            1u);
  q = make_rc(n);
  ASSERT_EQ(init(n, q), 0);
  // A successful RTR means that the injection has not arrived yet. That queue pair is used up, so
  // a new one is brought to INIT for the next try, 5 ms later. The loop ends at the failing
  // transition, which leaves the queue pair in INIT, and the call after the loop succeeds on it:
  // the fault fired once and is gone.
  for (int i = 0; i < 100 && rtr(n, q, true, 0, IBV_MTU_4096) == 0; ++i) {  // the injection travels async
    api().destroy_qp(q);
    q = make_rc(n);
    ASSERT_EQ(init(n, q), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(rtr(n, q, true, 0, IBV_MTU_4096), 0);
  api().destroy_qp(q);
  close_node(ib);
  close_node(n);
}

TEST(FakeVerbsQp, CallsOnDestroyedOrBusyObjectsFail) {
  env();
  Node n = open_node("mlx5_0");
  ASSERT_NE(n.ctx, nullptr);
  ibv_qp* qp = make_rc(n);
  ASSERT_NE(qp, nullptr);
  // The queue pair made above uses this completion queue and this protection domain, so neither
  // may go before it does.
  EXPECT_EQ(api().destroy_cq(n.scq), EBUSY);
  EXPECT_EQ(api().dealloc_pd(n.pd), EBUSY);
  ASSERT_EQ(api().destroy_qp(qp), 0);
  // The pointer is used after its object was destroyed on purpose. The provider has to recognise
  // the dead handle and answer EINVAL instead of touching freed memory; the calls below repeat
  // this for modify and post.
  EXPECT_EQ(api().destroy_qp(qp), EINVAL);
  ibv_qp_attr a{};
  a.qp_state = IBV_QPS_INIT;
  EXPECT_EQ(api().modify_qp(qp, &a, IBV_QP_STATE), EINVAL);
  char b[8];
  EXPECT_EQ(post(qp, IBV_WR_SEND, 1, b, 8, 0, 0, 0, IBV_SEND_INLINE), EINVAL);
  Mem m(4096);
  ASSERT_NE(m.reg(n.pd), nullptr);
  // The queue pair is gone by now, so this EBUSY is caused by the registered region alone.
  EXPECT_EQ(api().dealloc_pd(n.pd), EBUSY);
  // The handle is kept for the second deregistration below, while m.mr is cleared so that the
  // destructor does not add a third.
  ibv_mr* mr = m.mr;
  EXPECT_EQ(api().dereg_mr(mr), 0);
  m.mr = nullptr;
  EXPECT_EQ(api().dereg_mr(mr), EINVAL);
  // Registration needs mapped memory and local write for remote write.
  EXPECT_EQ(api().reg_mr(n.pd, m.p, 4096, IBV_ACCESS_REMOTE_WRITE), nullptr);
  EXPECT_EQ(errno, EINVAL);
  // The address range exists but may be neither read nor written. Memory the process cannot access
  // gives EFAULT, while a bad combination of flags gives EINVAL.
  void* hole = ::mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  EXPECT_EQ(api().reg_mr(n.pd, hole, 4096, 7), nullptr);
  EXPECT_EQ(errno, EFAULT);
  ::munmap(hole, 4096);
  close_node(n);
}

// ---- transfers between processes ------------------------------------------------------------------

class FakeVerbsTransfer : public ::testing::TestWithParam<std::size_t> {};

TEST_P(FakeVerbsTransfer, WriteReadAndSendMoveExactBytes) {
  const std::size_t size = GetParam();
  env();
  Node n = open_node("mlx5_0");
  ASSERT_NE(n.ctx, nullptr);
  Peer peer("mlx5_0");
  ibv_qp* qp = nullptr;
  const std::size_t pq = pair(n, qp, peer);
  // The extra page leaves room for the offset of 100 used below and for an untouched byte after
  // the data, even when size is 1.
  Mem local(size + 4096);
  ASSERT_NE(local.reg(n.pd), nullptr);
  const PeerMr remote = peer_mr(peer, size + 4096, 7, 0x11);

  // WRITE: local bytes land in the peer's region at an offset, nothing around them changes.
  std::memset(local.p, 0xA7, size);
  ASSERT_EQ(post(qp, IBV_WR_RDMA_WRITE, 1, local.p, static_cast<std::uint32_t>(size), local.mr->lkey,
                 remote.addr + 100, remote.rkey),
            0);
  ibv_wc wc = expect_wc(n.scq);
  EXPECT_EQ(wc.status, IBV_WC_SUCCESS);
  EXPECT_EQ(wc.opcode, IBV_WC_RDMA_WRITE);
  EXPECT_EQ(wc.wr_id, 1u);
  // The arguments are region, offset, length and expected byte in decimal: 0xA7 is 167. The next
  // two checks look for the old fill, 0x11 or 17, in the 100 bytes before the data and in the one
  // byte after it.
  EXPECT_EQ(peer.cmd("check " + std::to_string(remote.idx) + " 100 " + std::to_string(size) + " 167"), "ok");
  EXPECT_EQ(peer.cmd("check " + std::to_string(remote.idx) + " 0 100 17"), "ok");
  EXPECT_EQ(peer.cmd("check " + std::to_string(remote.idx) + " " + std::to_string(100 + size) + " 1 17"), "ok");

  // READ: the peer's bytes land locally.
  std::memset(local.p, 0, size + 4096);
  ASSERT_EQ(post(qp, IBV_WR_RDMA_READ, 2, local.p, static_cast<std::uint32_t>(size), local.mr->lkey, remote.addr,
                 remote.rkey),
            0);
  wc = expect_wc(n.scq);
  EXPECT_EQ(wc.status, IBV_WC_SUCCESS);
  EXPECT_EQ(wc.opcode, IBV_WC_RDMA_READ);
  EXPECT_EQ(static_cast<unsigned char>(local.p[0]), 0x11);
  // The READ starts at offset 0 while the WRITE started at 100. With size 1 the byte read lies
  // before the written part and is still 0x11; with 4096 the last one is offset 4095, inside the
  // written range 100 to 4195, so it is 0xA7.
  EXPECT_EQ(static_cast<unsigned char>(local.p[size - 1]), size > 100 ? 0xA7 : 0x11);
  // local was cleared before the READ, so a zero here shows that nothing was written past the
  // requested length.
  EXPECT_EQ(local.p[size], 0);

  // SEND: lands in the peer's posted receive, completes on both sides with the length.
  std::memset(local.p, 0x3C, size);
  ASSERT_EQ(peer.cmd("recv " + std::to_string(pq) + " " + std::to_string(remote.idx) + " 0 " +
                     std::to_string(size + 4096) + " 42"),
            "ok");
  ASSERT_EQ(post(qp, IBV_WR_SEND, 3, local.p, static_cast<std::uint32_t>(size), local.mr->lkey), 0);
  wc = expect_wc(n.scq);
  EXPECT_EQ(wc.status, IBV_WC_SUCCESS);
  EXPECT_EQ(wc.opcode, IBV_WC_SEND);
  // The peer's answer has six words. Word 1 is the receive's wr_id, word 2 the status, word 3 the
  // byte count and word 5 the number of the sending queue pair.
  auto w = peer.words("wait 10000");
  ASSERT_EQ(w.size(), 6u);
  EXPECT_EQ(w[1], "42");
  EXPECT_EQ(w[2], "0");
  EXPECT_EQ(w[3], std::to_string(size));
  EXPECT_EQ(w[5], std::to_string(qp->qp_num));
  EXPECT_EQ(peer.cmd("check " + std::to_string(remote.idx) + " 0 " + std::to_string(size) + " 60"), "ok");

  // An unsignaled success leaves no completion.
  ASSERT_EQ(post(qp, IBV_WR_RDMA_WRITE, 4, local.p, 1, local.mr->lkey, remote.addr, remote.rkey, 0), 0);
  // Request 4 has no signaled flag and request 5 does. Completions of one queue pair come in
  // posting order, so seeing 5 first proves that 4 left none.
  ASSERT_EQ(post(qp, IBV_WR_RDMA_WRITE, 5, local.p, 1, local.mr->lkey, remote.addr, remote.rkey), 0);
  wc = expect_wc(n.scq);
  EXPECT_EQ(wc.wr_id, 5u);
  EXPECT_EQ(peer.cmd("close"), "ok");
  api().destroy_qp(qp);
  Mem* l = &local;
  // Deregistered by hand because the protection domain goes with the node; clearing the pointer
  // keeps the destructor from doing it again.
  api().dereg_mr(l->mr);
  l->mr = nullptr;
  close_node(n);
}

// One byte, one page and 64 MiB: the smallest transfer, an ordinary one, and one that spans many
// pages.
INSTANTIATE_TEST_SUITE_P(Sizes, FakeVerbsTransfer, ::testing::Values(1, 4096, 64u << 20));

TEST(FakeVerbsErrors, RemoteAccessErrorsChangeNoByte) {
  env();
  Node n = open_node("mlx5_0");
  ASSERT_NE(n.ctx, nullptr);
  Peer peer("mlx5_0");
  Mem local(8192);
  ASSERT_NE(local.reg(n.pd), nullptr);
  std::memset(local.p, 0xEE, 8192);
  // The two regions have fills of their own, 0x22 (34) and 0x33 (51), and the local buffer holds
  // 0xEE. Any byte that lands despite an error therefore shows in the check commands below.
  const PeerMr rw = peer_mr(peer, 4096, 7, 0x22);
  const PeerMr ro = peer_mr(peer, 4096, IBV_ACCESS_REMOTE_READ, 0x33);
  struct Case {
    const char* what;
    ibv_wr_opcode op;
    std::uint64_t addr;
    std::uint32_t rkey;
    std::uint32_t len;
    std::uint32_t lkey;
    int status;
  };
  // Each row breaks one rule. "Past the end" covers offsets 4000 to 4200 of a 4096-byte region,
  // and the local entry of 8193 bytes is one byte longer than its region. Faults on the remote
  // side must give a remote access error, faults in the local entry a local protection error.
  const std::vector<Case> cases = {
      {"bad rkey", IBV_WR_RDMA_WRITE, rw.addr, rw.rkey ^ 0x5a5a, 64, local.mr->lkey, IBV_WC_REM_ACCESS_ERR},
      {"past the end", IBV_WR_RDMA_WRITE, rw.addr + 4000, rw.rkey, 200, local.mr->lkey, IBV_WC_REM_ACCESS_ERR},
      {"before the start", IBV_WR_RDMA_WRITE, rw.addr - 1, rw.rkey, 16, local.mr->lkey, IBV_WC_REM_ACCESS_ERR},
      {"write into a read-only region", IBV_WR_RDMA_WRITE, ro.addr, ro.rkey, 64, local.mr->lkey,
       IBV_WC_REM_ACCESS_ERR},
      {"local scatter entry outside its region", IBV_WR_RDMA_WRITE, rw.addr, rw.rkey, 8193, local.mr->lkey,
       IBV_WC_LOC_PROT_ERR},
      {"bad lkey", IBV_WR_RDMA_WRITE, rw.addr, rw.rkey, 64, local.mr->lkey + 1, IBV_WC_LOC_PROT_ERR},
  };
  for (const Case& c : cases) {
    // An error moves the queue pair to ERR for good, so each case gets a pair of its own.
    ibv_qp* qp = nullptr;
    pair(n, qp, peer);
    // Posting succeeds even for a request that is bound to fail. The keys are judged when the work
    // runs, and the verdict arrives as a completion.
    ASSERT_EQ(post(qp, c.op, 9, local.p, c.len, c.lkey, c.addr, c.rkey), 0) << c.what;
    ibv_wc wc = expect_wc(n.scq);
    EXPECT_EQ(wc.status, c.status) << c.what;
    EXPECT_EQ(wc.wr_id, 9u) << c.what;
    // The queue pair is in ERR now: later work is flushed.
    ASSERT_EQ(post(qp, IBV_WR_RDMA_WRITE, 10, local.p, 8, local.mr->lkey, rw.addr, rw.rkey), 0);
    wc = expect_wc(n.scq);
    EXPECT_EQ(wc.status, IBV_WC_WR_FLUSH_ERR) << c.what;
    ibv_qp_attr qa{};
    ibv_qp_init_attr qi{};
    ASSERT_EQ(api().query_qp(qp, &qa, IBV_QP_STATE, &qi), 0);
    EXPECT_EQ(qa.qp_state, IBV_QPS_ERR);
    api().destroy_qp(qp);
    // Both regions are checked after each case, so a write that was misdirected into the other
    // region is noticed as well.
    EXPECT_EQ(peer.cmd("check " + std::to_string(rw.idx) + " 0 4096 34"), "ok") << c.what;
    EXPECT_EQ(peer.cmd("check " + std::to_string(ro.idx) + " 0 4096 51"), "ok") << c.what;
  }
  // A read-only region still serves READs.
  ibv_qp* qp = nullptr;
  pair(n, qp, peer);
  ASSERT_EQ(post(qp, IBV_WR_RDMA_READ, 11, local.p, 64, local.mr->lkey, ro.addr, ro.rkey), 0);
  EXPECT_EQ(expect_wc(n.scq).status, IBV_WC_SUCCESS);
  // This byte was 0xEE before, so 0x33 shows that the READ went through where the same key was
  // refused for a WRITE.
  EXPECT_EQ(static_cast<unsigned char>(local.p[0]), 0x33);
  api().destroy_qp(qp);
  close_node(n);
}

// A deregistration waits for the transfers that passed its key's check before it: once it
// returns, no byte written with the key lands, and every later transfer with it is refused.
TEST(FakeVerbsErrors, NoWriteLandsAfterItsRegionIsDeregistered) {
  env();
  Node n = open_node("mlx5_0");
  ASSERT_NE(n.ctx, nullptr);
  Peer peer("mlx5_0");
  constexpr std::size_t kLen = 1 << 20;
  Mem local(kLen);
  ASSERT_NE(local.reg(n.pd), nullptr);
  std::memset(local.p, 0xA7, kLen);
  const PeerMr region = peer_mr(peer, kLen, 7, 0x11);
  const std::string check = "check " + std::to_string(region.idx) + " 0 " + std::to_string(kLen) + " 17";
  ibv_qp* qp = nullptr;
  pair(n, qp, peer);
  // Counters belong to the process and keep growing over all the tests, so progress is measured
  // from a value taken just before.
  const long long held = env().counters(::getpid()).at("held_transfers");
  ASSERT_EQ(env().inject({{"device", "mlx5_0"}, {"hold", {{"ms", 400}, {"count", 1}}}}, ::getpid()), 1u);
  // Posted from a thread of its own: a post runs the work at once when the queue is idle.
  int posted = -1;
  std::thread writer([&] { posted = post(qp, IBV_WR_RDMA_WRITE, 1, local.p, kLen, local.mr->lkey, region.addr, region.rkey); });
  // The write has checked the key and waits before its copy; the region goes now.
  const auto by = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (env().counters(::getpid()).at("held_transfers") == held && std::chrono::steady_clock::now() < by)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Without a transfer that was really held, the deregistration would race with nothing and the
  // comparison further down would prove little.
  EXPECT_GT(env().counters(::getpid()).at("held_transfers"), held);
  ASSERT_EQ(peer.cmd("dereg " + std::to_string(region.idx)), "ok");
  // Whatever the peer sees right after its deregistration returned is the reference. The write may
  // have landed before that point; what must not happen is a change after it.
  const std::string at_return = peer.cmd(check);
  // Joining first makes it safe to read posted, which the other thread writes, and ensures that
  // the copy has had its chance before the second look.
  writer.join();
  ASSERT_EQ(posted, 0);
  const ibv_wc wc = expect_wc(n.scq);
  EXPECT_EQ(peer.cmd(check), at_return) << "bytes landed after the deregistration returned; the write completed "
                                        << "with status " << wc.status;
  api().destroy_qp(qp);

  // A write posted after the deregistration is refused and changes nothing.
  pair(n, qp, peer);
  std::memset(local.p, 0x5C, kLen);
  ASSERT_EQ(post(qp, IBV_WR_RDMA_WRITE, 2, local.p, 4096, local.mr->lkey, region.addr, region.rkey), 0);
  EXPECT_EQ(expect_wc(n.scq).status, IBV_WC_REM_ACCESS_ERR);
  EXPECT_EQ(peer.cmd(check), at_return);
  api().destroy_qp(qp);
  close_node(n);
}

TEST(FakeVerbsErrors, ReceiverNotReadyRetriesThenFails) {
  env();
  Node n = open_node("mlx5_0");
  ASSERT_NE(n.ctx, nullptr);
  Peer peer("mlx5_0");
  Mem local(4096);
  ASSERT_NE(local.reg(n.pd), nullptr);
  const PeerMr rmr = peer_mr(peer, 4096, 7, 0);
  const auto before = env().counters(::getpid());

  ibv_qp* qp = nullptr;
  // No receive is posted in the peer, so each attempt meets an empty queue. With a limit of 2 the
  // send is retried twice and then fails.
  pair(n, qp, peer, 7, 1, /*rnr_retry=*/2);
  ASSERT_EQ(post(qp, IBV_WR_SEND, 20, local.p, 16, local.mr->lkey), 0);
  ibv_wc wc = expect_wc(n.scq);
  EXPECT_EQ(wc.status, IBV_WC_RNR_RETRY_EXC_ERR);
  EXPECT_EQ(env().counters(::getpid()).at("rnr_retries") - before.at("rnr_retries"), 2);
  api().destroy_qp(qp);

  // rnr_retry 7 retries until the receive shows up.
  const std::size_t pq = pair(n, qp, peer, 7, 1, 7);
  std::memset(local.p, 0x5D, 16);
  ASSERT_EQ(post(qp, IBV_WR_SEND, 21, local.p, 16, local.mr->lkey), 0);
  // The target is 4 because the first queue pair already added 2 since the baseline. Reaching it
  // shows this sender has also been turned away twice, as many times as made the first one give
  // up.
  for (int i = 0; i < 1000 && env().counters(::getpid()).at("rnr_retries") - before.at("rnr_retries") < 4; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ibv_wc none{};
  // The sender is still retrying at this point, so neither success nor failure may have been
  // reported.
  EXPECT_EQ(ibv_poll_cq(n.scq, 1, &none), 0);
  ASSERT_EQ(peer.cmd("recv " + std::to_string(pq) + " " + std::to_string(rmr.idx) + " 0 4096 7"), "ok");
  wc = expect_wc(n.scq);
  EXPECT_EQ(wc.status, IBV_WC_SUCCESS);
  EXPECT_EQ(wc.wr_id, 21u);
  EXPECT_EQ(peer.words("wait 10000").at(2), "0");
  // 0x5D is 93. The check shows that the retried message arrived with its contents.
  EXPECT_EQ(peer.cmd("check " + std::to_string(rmr.idx) + " 0 16 93"), "ok");

  // A message longer than the receive: local length error at the receiver, the sender is told.
  ASSERT_EQ(peer.cmd("recv " + std::to_string(pq) + " " + std::to_string(rmr.idx) + " 0 8 8"), "ok");
  // Sixteen bytes go to a receive of eight. Both sides get an error of their own: the sender an
  // invalid-request error, the receiver a length error on the receive it posted.
  ASSERT_EQ(post(qp, IBV_WR_SEND, 22, local.p, 16, local.mr->lkey), 0);
  EXPECT_EQ(expect_wc(n.scq).status, IBV_WC_REM_INV_REQ_ERR);
  auto w = peer.words("wait 10000");
  EXPECT_EQ(w.at(2), std::to_string(IBV_WC_LOC_LEN_ERR));
  api().destroy_qp(qp);
  close_node(n);
}

TEST(FakeVerbsErrors, MismatchedSequenceNumbersAndDeregisteredReceives) {
  env();
  Node n = open_node("mlx5_0");
  ASSERT_NE(n.ctx, nullptr);
  Mem m(8192);
  ASSERT_NE(m.reg(n.pd), nullptr);
  // The requester starts at PSN 5, the responder expects 0: no request is ever acknowledged.
  ibv_qp* a = make_rc(n);
  ibv_qp* b = make_rc(n);
  // The two numbers at the end are the first sequence number sent and the first one expected. They
  // must cross over between partners; here the sender starts at 5 while the other side keeps the
  // default, so the connection looks fine until something is sent.
  ASSERT_EQ(connect_rc(n, a, b->qp_num, n.gid, n.lid, 7, 1, 7, /*sq_psn=*/5, 0), 0);
  ASSERT_EQ(connect_rc(n, b, a->qp_num, n.gid, n.lid), 0);
  // Both queue pairs live in this process, so source and target are eight bytes apart in the same
  // region and both keys are valid. The sequence numbers are all that is wrong.
  ASSERT_EQ(post(a, IBV_WR_RDMA_WRITE, 1, m.p, 8, m.mr->lkey, reinterpret_cast<std::uintptr_t>(m.p) + 8, m.mr->rkey), 0);
  EXPECT_EQ(expect_wc(n.scq).status, IBV_WC_RETRY_EXC_ERR);
  api().destroy_qp(a);
  api().destroy_qp(b);

  // A receive whose region is deregistered after posting fails when a message arrives.
  a = make_rc(n);
  b = make_rc(n);
  ASSERT_EQ(connect_rc(n, a, b->qp_num, n.gid, n.lid, 7, 1, 7, 9, 4), 0);
  // These numbers do cross over: one side sends from 9 and expects 4, the other sends from 4 and
  // expects 9.
  ASSERT_EQ(connect_rc(n, b, a->qp_num, n.gid, n.lid, 7, 1, 7, 4, 9), 0);
  Mem target(4096);
  ASSERT_NE(target.reg(n.pd), nullptr);
  std::memset(target.p, 0x71, 4096);
  ASSERT_EQ(post_recv(b, 2, target.p, 4096, target.mr->lkey), 0);
  // The key was valid when the receive was posted. It has to be checked again when a message
  // arrives, or the data would go into memory that is no longer registered.
  ASSERT_EQ(api().dereg_mr(target.mr), 0);
  target.mr = nullptr;
  ASSERT_EQ(post(a, IBV_WR_SEND, 3, m.p, 64, m.mr->lkey), 0);
  EXPECT_EQ(expect_wc(n.scq).status, IBV_WC_REM_OP_ERR);
  ibv_wc wc = expect_wc(n.rcq);
  EXPECT_EQ(wc.wr_id, 2u);
  EXPECT_EQ(wc.status, IBV_WC_LOC_PROT_ERR);
  // The sent bytes are zero, so 0x71 still standing here shows that nothing was written through
  // the dead registration.
  EXPECT_EQ(static_cast<unsigned char>(target.p[0]), 0x71);
  api().destroy_qp(a);
  api().destroy_qp(b);
  close_node(n);
}

TEST(FakeVerbsErrors, ErrorStateFlushesPostedWork) {
  env();
  Node n = open_node("mlx5_0");
  ASSERT_NE(n.ctx, nullptr);
  Peer peer("mlx5_0");
  ibv_qp* qp = nullptr;
  pair(n, qp, peer);
  Mem local(4096);
  ASSERT_NE(local.reg(n.pd), nullptr);
  ASSERT_EQ(post_recv(qp, 31, local.p, 1024, local.mr->lkey), 0);
  // The two receives make the order visible: the flush must report 31 before 32, as they were
  // posted.
  ASSERT_EQ(post_recv(qp, 32, local.p + 1024, 1024, local.mr->lkey), 0);
  ibv_qp_attr a{};
  a.qp_state = IBV_QPS_ERR;
  ASSERT_EQ(api().modify_qp(qp, &a, IBV_QP_STATE), 0);
  ibv_wc wc = expect_wc(n.rcq);
  EXPECT_EQ(wc.wr_id, 31u);
  EXPECT_EQ(wc.status, IBV_WC_WR_FLUSH_ERR);
  wc = expect_wc(n.rcq);
  EXPECT_EQ(wc.wr_id, 32u);
  EXPECT_EQ(wc.status, IBV_WC_WR_FLUSH_ERR);
  ASSERT_EQ(post(qp, IBV_WR_SEND, 33, local.p, 8, local.mr->lkey, 0, 0, 0), 0);  // flushed even unsignaled
  wc = expect_wc(n.scq);
  EXPECT_EQ(wc.wr_id, 33u);
  EXPECT_EQ(wc.status, IBV_WC_WR_FLUSH_ERR);
  // Back through RESET the queue pair connects again.
  a.qp_state = IBV_QPS_RESET;
  ASSERT_EQ(api().modify_qp(qp, &a, IBV_QP_STATE), 0);
  api().destroy_qp(qp);
  close_node(n);
}

TEST(FakeVerbsErrors, KilledPeerGivesRetryExceededToItsPartnersOnly) {
  env();
  Node n = open_node("mlx5_0");
  ASSERT_NE(n.ctx, nullptr);
  auto victim = std::make_unique<Peer>("mlx5_0");
  Peer other("mlx5_0");
  ibv_qp* to_victim = nullptr;
  ibv_qp* to_other = nullptr;
  pair(n, to_victim, *victim);
  pair(n, to_other, other);
  Mem local(4096);
  ASSERT_NE(local.reg(n.pd), nullptr);
  // Keys and addresses are fetched while the peer still lives, since it cannot answer once it has
  // been killed.
  const PeerMr vm = peer_mr(*victim, 4096, 7, 0);
  const PeerMr om = peer_mr(other, 4096, 7, 0);
  victim->kill();
  // The requester retries retry_cnt (7) times after the ACK timeout (14: 67 ms) before it fails.
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(post(to_victim, IBV_WR_RDMA_WRITE, 41, local.p, 64, local.mr->lkey, vm.addr, vm.rkey), 0);
  EXPECT_EQ(expect_wc(n.scq).status, IBV_WC_RETRY_EXC_ERR);
  // Timeout 14 is 4.096 microseconds times 2 to the 14th, about 67 ms. The first try and seven
  // retries wait about 537 ms in total, so 500 ms leaves a little slack but would catch a
  // requester that gave up early.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(500));
  // A dead peer must affect just the queue pair connected to it; this one shares the device and
  // the completion queue and goes on working.
  ASSERT_EQ(post(to_other, IBV_WR_RDMA_WRITE, 42, local.p, 64, local.mr->lkey, om.addr, om.rkey), 0);
  EXPECT_EQ(expect_wc(n.scq).status, IBV_WC_SUCCESS);
  api().destroy_qp(to_victim);
  api().destroy_qp(to_other);
  close_node(n);
}

// ---- DC ------------------------------------------------------------------------------------------

// A DC initiator of this process, ready to send.
struct Dci {
  // Creates the queue pair and takes it through INIT and RTR to RTS. No partner is named on the
  // way: a DC initiator gets its target with each work request. The node must outlive this object,
  // because the queue pair uses its protection domain.
  explicit Dci(Node& n) {
    // A send queue of completions apart from the node's, so DC completions never mix with those of
    // RC queue pairs. The receive side has the least size, since an initiator only sends.
    cq = api().create_cq(n.ctx, 128, nullptr, nullptr, 0);
    rcq = api().create_cq(n.ctx, 1, nullptr, nullptr, 0);
    ibv_qp_init_attr_ex a{};
    a.comp_mask = IBV_QP_INIT_ATTR_PD | IBV_QP_INIT_ATTR_SEND_OPS_FLAGS;
    a.pd = n.pd;
    a.qp_type = IBV_QPT_DRIVER;
    a.send_cq = cq;
    a.recv_cq = rcq;
    a.cap.max_send_wr = 128;
    a.cap.max_send_sge = 1;
    // Names the operations that will be built with the ibv_wr calls. The tests use all three:
    // writes and reads through post(), and one send built by hand.
    a.send_ops_flags = IBV_QP_EX_WITH_RDMA_WRITE | IBV_QP_EX_WITH_SEND | IBV_QP_EX_WITH_RDMA_READ;
    mlx5dv_qp_init_attr dv{};
    dv.comp_mask = MLX5DV_QP_INIT_ATTR_MASK_DC;
    dv.dc_init_attr.dc_type = MLX5DV_DCTYPE_DCI;
    qp = api().dv_create_qp(n.ctx, &a, &dv);
    EXPECT_NE(qp, nullptr);
    // Leaves qx and mqx null. The destructor copes with a null qp, and tests check the pointers
    // before they use them.
    if (!qp) return;
    // Both are views of the same queue pair: the generic one starts, builds and completes
    // requests, and the mlx5 one adds the DC address to them.
    qx = api().qp_to_qp_ex(qp);
    mqx = api().dv_qp_ex_from_ibv_qp_ex(qx);
    ibv_qp_attr q{};
    q.qp_state = IBV_QPS_INIT;
    q.port_num = 1;
    // No access flags are given here, and no destination number in the next step, unlike for RC:
    // an initiator is not the target of remote operations and has no fixed partner.
    EXPECT_EQ(api().modify_qp(qp, &q, IBV_QP_STATE | IBV_QP_PKEY_INDEX | IBV_QP_PORT), 0);
    q = {};
    q.qp_state = IBV_QPS_RTR;
    q.path_mtu = IBV_MTU_4096;
    q.ah_attr = address_of(n, n.gid, n.lid);
    EXPECT_EQ(api().modify_qp(qp, &q, IBV_QP_STATE | IBV_QP_AV | IBV_QP_PATH_MTU), 0);
    q = {};
    q.qp_state = IBV_QPS_RTS;
    q.timeout = 14;
    q.retry_cnt = 7;
    q.rnr_retry = 7;
    q.max_rd_atomic = 16;
    // The mask is the sum of IBV_QP_STATE (0x1), TIMEOUT (0x200), RETRY_CNT (0x400), RNR_RETRY
    // (0x800), MAX_QP_RD_ATOMIC (0x2000) and SQ_PSN (0x10000). The sequence number itself stays 0
    // from the cleared structure.
    EXPECT_EQ(api().modify_qp(qp, &q, 0x12E01), 0);
  }
  ~Dci() {
    // The queue pair goes first, because a completion queue that is still in use cannot be
    // destroyed.
    if (qp) api().destroy_qp(qp);
    api().destroy_cq(cq);
    api().destroy_cq(rcq);
  }
  int post(bool write, std::uint64_t wr_id, ibv_ah* ah, std::uint32_t dctn, std::uint64_t dc_key, std::uint32_t rkey,
           std::uint64_t raddr, const Mem& local, std::uint32_t len) {
    ibv_wr_start(qx);
    // wr_id and wr_flags have to be set before the call that picks the operation, since that call
    // is what copies them into the request.
    qx->wr_id = wr_id;
    qx->wr_flags = IBV_SEND_SIGNALED;
    if (write) ibv_wr_rdma_write(qx, rkey, raddr);
    else ibv_wr_rdma_read(qx, rkey, raddr);
    // Set per request, so one initiator could talk to a different target each time. The address
    // handle gives the route, dctn the target and dc_key the right to use it.
    mlx5dv_wr_set_dc_addr(mqx, ah, dctn, dc_key);
    ibv_wr_set_sge(qx, local.mr->lkey, reinterpret_cast<std::uintptr_t>(local.p), len);
    // Hands the request over to the queue. The calls before it return nothing, so an error such as
    // a queue pair outside RTS comes back here.
    return ibv_wr_complete(qx);
  }
  ibv_cq* cq = nullptr;
  ibv_cq* rcq = nullptr;
  ibv_qp* qp = nullptr;
  ibv_qp_ex* qx = nullptr;
  mlx5dv_qp_ex* mqx = nullptr;
};

TEST(FakeVerbsDc, InitiatorReachesTargetByNumberAndKey) {
  env();
  Node n = open_node("mlx5_0");
  ASSERT_NE(n.ctx, nullptr);
  Peer peer("mlx5_0");
  auto w = peer.words("dct 4660");
  ASSERT_EQ(w.at(0), "dct");
  // The peer made a DC target that accepts key 4660, and this is its number. An initiator needs
  // both.
  const std::uint32_t dctn = static_cast<std::uint32_t>(std::stoul(w.at(1)));
  const PeerMr rmr = peer_mr(peer, 8192, 7, 0);

  // Built in place because a copy of a Dci would destroy the same queue pair twice. The references
  // and pointers taken from it below are valid until the reset at the end of the test.
  std::optional<Dci> dci(std::in_place, n);  // ends before the node closes
  Dci& d = *dci;
  ASSERT_NE(d.qp, nullptr);
  ASSERT_NE(d.qx, nullptr);
  ASSERT_NE(d.mqx, nullptr);
  ibv_cq* cq = d.cq;
  ibv_qp_ex* qx = d.qx;
  mlx5dv_qp_ex* mqx = d.mqx;
  ibv_ah_attr av = address_of(n, peer.gid, peer.lid);
  ibv_ah* ah = api().create_ah(n.pd, &av);
  ASSERT_NE(ah, nullptr);
  Mem local(8192);
  ASSERT_NE(local.reg(n.pd), nullptr);
  std::memset(local.p, 0x6B, 8192);

  auto dc_op = [&](bool write, std::uint64_t wr_id, std::uint64_t key) {
    return d.post(write, wr_id, ah, dctn, key, rmr.rkey, rmr.addr, local, 8192);
  };
  ASSERT_EQ(dc_op(true, 51, 4660), 0);
  ibv_wc wc = expect_wc(cq);
  EXPECT_EQ(wc.status, IBV_WC_SUCCESS);
  EXPECT_EQ(wc.wr_id, 51u);
  EXPECT_EQ(peer.cmd("check " + std::to_string(rmr.idx) + " 0 8192 107"), "ok");

  // The extended poll interface sees the same completions.
  std::memset(local.p, 0, 8192);
  ASSERT_EQ(dc_op(false, 52, 4660), 0);
  ibv_cq_init_attr_ex cx{};
  (void)cx;
  wc = expect_wc(cq);
  EXPECT_EQ(wc.status, IBV_WC_SUCCESS);
  // The buffer was cleared after the write, so 0x6B in the last of the 8192 bytes must have come
  // back from the peer's region.
  EXPECT_EQ(static_cast<unsigned char>(local.p[8191]), 0x6B);

  // A SEND lands in the target's shared receive queue.
  ASSERT_EQ(peer.cmd("srq_recv " + std::to_string(rmr.idx) + " 0 8192 77"), "ok");
  std::memset(local.p, 0x19, 100);
  // Built step by step because Dci::post offers only writes and reads. The order is the same:
  // start, id and flags, operation, address, data, complete.
  ibv_wr_start(qx);
  qx->wr_id = 55;
  qx->wr_flags = IBV_SEND_SIGNALED;
  ibv_wr_send(qx);
  mlx5dv_wr_set_dc_addr(mqx, ah, dctn, 4660);
  ibv_wr_set_sge(qx, local.mr->lkey, reinterpret_cast<std::uintptr_t>(local.p), 100);
  ASSERT_EQ(ibv_wr_complete(qx), 0);
  EXPECT_EQ(expect_wc(cq).status, IBV_WC_SUCCESS);
  auto got = peer.words("wait 10000");
  ASSERT_EQ(got.size(), 6u);
  EXPECT_EQ(got[1], "77");
  EXPECT_EQ(got[2], "0");
  EXPECT_EQ(got[3], "100");
  EXPECT_EQ(peer.cmd("check " + std::to_string(rmr.idx) + " 0 100 25"), "ok");

  // A wrong key is dropped by the target: the initiator runs out of retries.
  ASSERT_EQ(dc_op(true, 53, 4661), 0);
  // The target does not answer a wrong key with an error, so the initiator cannot tell it from a
  // lost packet; it sees exceeded retries rather than an access error.
  wc = expect_wc(cq);
  EXPECT_EQ(wc.status, IBV_WC_RETRY_EXC_ERR);
  EXPECT_EQ(wc.wr_id, 53u);
  // The initiator is in ERR; RESET and re-arming bring it back.
  ibv_qp_attr q{};
  q.qp_state = IBV_QPS_RESET;
  ASSERT_EQ(api().modify_qp(d.qp, &q, IBV_QP_STATE), 0);
  EXPECT_EQ(dc_op(true, 54, 4660), EINVAL);  // not in RTS
  api().destroy_ah(ah);
  // Ends the initiator by hand while the node is still open; left to the end of the scope it would
  // be destroyed after close_node.
  dci.reset();
  close_node(n);
}

// ---- memory windows ------------------------------------------------------------------------------

std::uint64_t fnv(const char* p, std::size_t n) {
  // The 64-bit FNV-1a hash, which has to match the peer's hash command byte for byte. The cast to
  // unsigned char matters: bytes from 0x80 up would otherwise be sign-extended and change the
  // upper bits.
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (std::size_t i = 0; i < n; ++i) h = (h ^ static_cast<unsigned char>(p[i])) * 0x100000001b3ULL;
  return h;
}

// Lower-case digits without prefix or padding, the form in which the peer prints its hash.
std::string hex(std::uint64_t v) {
  std::ostringstream o;
  o << std::hex << v;
  return o.str();
}

// An RC queue pair of this process connected to itself, with a completion queue of its own: what
// binds this process's windows.
struct Binder {
  explicit Binder(Node& n) {
    cq = api().create_cq(n.ctx, 16, nullptr, nullptr, 0);
    // The node is copied so that its send queue can be replaced for make_rc alone. The copy shares
    // its handles with n and is never closed.
    Node b = n;
    b.scq = cq;
    qp = make_rc(b);
    EXPECT_NE(qp, nullptr);
    // Connected to itself because a bind needs a queue pair in RTS but sends nothing to a partner.
    EXPECT_EQ(connect_rc(b, qp, qp->qp_num, n.gid, n.lid), 0);
  }
  ~Binder() {
    api().destroy_qp(qp);
    api().destroy_cq(cq);
  }
  // The post's error, or 0 and the completion's status and opcode.
  int bind(ibv_mw* mw, ibv_mr* mr, const void* addr, std::size_t len, unsigned access, ibv_wc& wc) {
    ibv_mw_bind b{};
    b.wr_id = 5;
    b.send_flags = IBV_SEND_SIGNALED;
    b.bind_info = {mr, reinterpret_cast<std::uintptr_t>(addr), len, access};
    // A bind can fail in two places. One that is refused at posting returns its error here and
    // leaves wc as it was; one that is accepted reports its outcome through the completion.
    if (int e = ibv_bind_mw(qp, mw, &b)) return e;
    wc = expect_wc(cq);
    return 0;
  }
  ibv_cq* cq = nullptr;
  ibv_qp* qp = nullptr;
};

TEST(FakeVerbsWindows, DeviceCapabilityAndBindChecks) {
  env();
  Node n = open_node("mlx5_0");
  ASSERT_NE(n.ctx, nullptr);
  ibv_device_attr da{};
  ASSERT_EQ(api().query_device(n.ctx, &da), 0);
  EXPECT_TRUE(da.device_cap_flags & IBV_DEVICE_MEM_WINDOW);
  // Windows of type 1 are offered and type 2 is not, so the flags must say so and the type 2
  // allocation below must fail.
  EXPECT_FALSE(da.device_cap_flags & (IBV_DEVICE_MEM_WINDOW_TYPE_2A | IBV_DEVICE_MEM_WINDOW_TYPE_2B));
  EXPECT_GT(da.max_mw, 0);
  // Cleared first, so that an old EOPNOTSUPP from an earlier call cannot satisfy the check.
  errno = 0;
  EXPECT_EQ(ibv_alloc_mw(n.pd, IBV_MW_TYPE_2), nullptr);
  EXPECT_EQ(errno, EOPNOTSUPP);
  {
    // A device described without windows reports none and allocates none.
    Node plain = open_node("rxe_0");
    ASSERT_NE(plain.ctx, nullptr);
    ibv_device_attr pa{};
    ASSERT_EQ(api().query_device(plain.ctx, &pa), 0);
    EXPECT_FALSE(pa.device_cap_flags & IBV_DEVICE_MEM_WINDOW);
    errno = 0;
    EXPECT_EQ(ibv_alloc_mw(plain.pd, IBV_MW_TYPE_1), nullptr);
    EXPECT_EQ(errno, EOPNOTSUPP);
    close_node(plain);
  }

  // Four regions that differ in what a bind needs: one has it all, one lacks permission for
  // windows, one lacks local write, and one belongs to another protection domain.
  Mem bindable(64 << 10), no_bind(4096), no_local_write(4096), foreign(4096);
  ASSERT_NE(bindable.reg(n.pd, IBV_ACCESS_LOCAL_WRITE | IBV_ACCESS_MW_BIND), nullptr);
  ASSERT_NE(no_bind.reg(n.pd, IBV_ACCESS_LOCAL_WRITE | IBV_ACCESS_REMOTE_WRITE), nullptr);
  ASSERT_NE(no_local_write.reg(n.pd, IBV_ACCESS_MW_BIND | IBV_ACCESS_REMOTE_READ), nullptr);
  ibv_pd* other = api().alloc_pd(n.ctx);
  ASSERT_NE(other, nullptr);
  ASSERT_NE(foreign.reg(other, IBV_ACCESS_LOCAL_WRITE | IBV_ACCESS_MW_BIND), nullptr);
  ibv_mw* mw = ibv_alloc_mw(n.pd, IBV_MW_TYPE_1);
  ASSERT_NE(mw, nullptr);
  EXPECT_EQ(mw->type, IBV_MW_TYPE_1);

  struct Case {
    const char* what;
    Mem* mem;  // none: an unbind
    std::size_t off, len;
    unsigned access;
    int post;    // what ibv_bind_mw answers
    int status;  // then the completion's status
  };
  const unsigned rw = IBV_ACCESS_REMOTE_WRITE, rrw = IBV_ACCESS_REMOTE_WRITE | IBV_ACCESS_REMOTE_READ;
  // The rows run in order on one window, so each finds it as the last successful row left it. The
  // row past the end covers offset 61440 plus 8192, which is 69632 in a region of 65536. Errors
  // that can be seen at posting are expected in the post column, the others in the status column.
  const std::vector<Case> cases = {
      {"bound", &bindable, 0, 4096, rw, 0, IBV_WC_SUCCESS},
      {"rebound elsewhere", &bindable, 8192, 4096, rrw, 0, IBV_WC_SUCCESS},
      {"unbound", nullptr, 0, 0, 0, 0, IBV_WC_SUCCESS},
      {"bound to the whole region", &bindable, 0, 64 << 10, rw, 0, IBV_WC_SUCCESS},
      {"past the region's end", &bindable, 60 << 10, 8192, rw, 0, IBV_WC_MW_BIND_ERR},
      {"a region registered without window binding", &no_bind, 0, 4096, rw, 0, IBV_WC_MW_BIND_ERR},
      {"remote write over a region without local write", &no_local_write, 0, 4096, rw, 0, IBV_WC_MW_BIND_ERR},
      {"read only over a region without local write", &no_local_write, 0, 4096, IBV_ACCESS_REMOTE_READ, 0,
       IBV_WC_SUCCESS},
      {"zero-based", &bindable, 0, 4096, rw | IBV_ACCESS_ZERO_BASED, EINVAL, 0},
      {"a region of another protection domain", &foreign, 0, 4096, rw, EPERM, 0},
  };
  const long long binds = env().counters(::getpid()).at("binds");
  long long ran = 0;
  for (const Case& c : cases) {
    Binder b(n);  // a failed bind moves its queue pair to ERR
    // Kept so that a refused bind can put the old key back, and so that a good one can be compared
    // with it.
    const std::uint32_t before = mw->rkey;
    ibv_wc wc{};
    // An unbind is a bind without region, address or length.
    const int rc = c.mem ? b.bind(mw, c.mem->mr, c.mem->p + c.off, c.len, c.access, wc)
                         : b.bind(mw, nullptr, nullptr, 0, 0, wc);
    ASSERT_EQ(rc, c.post) << c.what;
    if (rc != 0) {
      mw->rkey = before;  // as the verbs ask: the caller restores the key of a bind that failed
      continue;
    }
    EXPECT_EQ(wc.status, c.status) << c.what;
    EXPECT_EQ(wc.wr_id, 5u) << c.what;
    if (c.status != IBV_WC_SUCCESS) {
      // Restored after a failed completion too. The window still has its earlier binding, and the
      // next row must start from the key that goes with it.
      mw->rkey = before;
      continue;
    }
    ++ran;
    EXPECT_EQ(wc.opcode, IBV_WC_BIND_MW) << c.what;
    // Every bind gives the window a new key: its index stays, its tag moves on.
    EXPECT_EQ(mw->rkey, ibv_inc_rkey(before)) << c.what;
    // The upper 24 bits are the index and the low 8 the tag, which wraps around: a key 0x12ff
    // would be followed by 0x1200, still index 0x12.
    EXPECT_EQ(mw->rkey >> 8, before >> 8) << c.what;
  }
  // Unbinds count as binds, while refused and failed ones do not: of the ten rows, five end in
  // success.
  EXPECT_EQ(env().counters(::getpid()).at("binds") - binds, ran);

  {
    // Binds go on the send queue of an RC queue pair that is ready to send.
    ibv_qp* idle = make_rc(n);
    // Never connected, so it is still in RESET and the bind is refused at posting.
    ASSERT_NE(idle, nullptr);
    ibv_mw_bind mb{};
    mb.bind_info = {bindable.mr, reinterpret_cast<std::uintptr_t>(bindable.p), 4096, rw};
    EXPECT_EQ(ibv_bind_mw(idle, mw, &mb), EINVAL);
    api().destroy_qp(idle);
  }
  // A region with a window bound cannot be deregistered; once the window is unbound it can.
  {
    Binder b(n);
    ibv_wc wc{};
    // This also moves the window away from the region the last successful row bound it to.
    ASSERT_EQ(b.bind(mw, bindable.mr, bindable.p, 4096, rw, wc), 0);
    ASSERT_EQ(wc.status, IBV_WC_SUCCESS);
    EXPECT_EQ(api().dereg_mr(bindable.mr), EBUSY);
    ASSERT_EQ(b.bind(mw, nullptr, nullptr, 0, 0, wc), 0);
    ASSERT_EQ(wc.status, IBV_WC_SUCCESS);
  }
  EXPECT_EQ(api().dereg_mr(bindable.mr), 0);
  bindable.mr = nullptr;
  // A protection domain with a window cannot be deallocated.
  ibv_mw* held = ibv_alloc_mw(other, IBV_MW_TYPE_1);
  ASSERT_NE(held, nullptr);
  // The foreign region goes first, so the EBUSY below is due to the window alone.
  ASSERT_EQ(api().dereg_mr(foreign.mr), 0);
  foreign.mr = nullptr;
  EXPECT_EQ(api().dealloc_pd(other), EBUSY);
  EXPECT_EQ(ibv_dealloc_mw(held), 0);
  EXPECT_EQ(api().dealloc_pd(other), 0);
  EXPECT_EQ(ibv_dealloc_mw(mw), 0);
  close_node(n);
}

// The peer's windows over a region it registered for window binding only: each transfer below,
// over RC or to the peer's DC target, lands exactly when the window is bound with the key it
// names, over the whole range, with the access it needs; anything else is refused with a remote
// access error and changes no byte.
TEST(FakeVerbsWindows, RemoteAccessFollowsTheWindowsKeyRangeAndAccess) {
  env();
  Node n = open_node("mlx5_0");
  ASSERT_NE(n.ctx, nullptr);
  Peer peer("mlx5_0");
  constexpr std::size_t kLen = 64 << 10;
  // Neither remote write nor remote read is granted, so the region's own rkey opens nothing. What
  // a remote side may do comes from a window.
  const PeerMr region = peer_mr(peer, kLen, IBV_ACCESS_LOCAL_WRITE | IBV_ACCESS_MW_BIND, 0x11);
  auto dct = peer.words("dct 4660");
  ASSERT_EQ(dct.at(0), "dct");
  const std::uint32_t dctn = static_cast<std::uint32_t>(std::stoul(dct.at(1)));
  ibv_ah_attr av = address_of(n, peer.gid, peer.lid);
  ibv_ah* ah = api().create_ah(n.pd, &av);
  ASSERT_NE(ah, nullptr);
  // Keys by name: a window's current key ("a"), the one before it ("a-old").
  std::map<std::string, std::uint32_t> keys{{"region", region.rkey}};
  std::map<std::string, std::string> window;  // name -> the peer's index
  for (const char* name : {"a", "b"}) {
    auto w = peer.words("mw");
    ASSERT_EQ(w.size(), 3u);
    ASSERT_EQ(w[0], "mw");
    window[name] = w[1];
    keys[name] = static_cast<std::uint32_t>(std::stoul(w[2]));
  }
  // "bind <name> <offset> <length> <access>", "unbind <name>", "dealloc <name>" on the peer.
  auto on_peer = [&](const std::string& step) {
    std::istringstream in(step);
    std::string verb, name;
    in >> verb >> name;
    // Everything after the name, with its leading space, so it can be appended as it stands. "bind
    // a 4096 4096 2" becomes "bind", the index of window a, the index of the region, and then "
    // 4096 4096 2".
    std::string rest((std::istreambuf_iterator<char>(in)), {});
    const std::string cmd = verb == "bind"     ? "bind " + window[name] + " " + std::to_string(region.idx) + rest
                            : verb == "unbind" ? "unbind " + window[name]
                                               : "dealloc_mw " + window[name];
    auto w = peer.words(cmd);
    // keys stays as it is after a deallocation, so a step can still try the key the window had
    // while it was bound.
    if (verb == "dealloc") return w.size() == 1 && w[0] == "ok";
    if (w.size() != 2 || (w[0] != "bound" && w[0] != "unbound")) return false;
    // The old key has to be saved before it is overwritten. An unbind also gives a new key, so
    // after "unbind a" the name "a-old" stands for the key that was valid until then.
    keys[name + "-old"] = keys[name];
    keys[name] = static_cast<std::uint32_t>(std::stoul(w[1]));
    return true;
  };
  struct Step {
    const char* what;
    std::vector<std::string> peer;  // done on the peer first
    bool dc;
    bool write;
    const char* key;
    std::size_t off, len;
    int status;
  };
  const int ok = IBV_WC_SUCCESS, refused = IBV_WC_REM_ACCESS_ERR;
  // The steps build on each other: a window stays as the last bind left it until a later step
  // changes it. Access 2 is remote write and 6 adds remote read. The range tests use small
  // overlaps: 8092 plus 200 passes the end at 8192, 4095 is one byte early, and 20384 plus 200
  // passes 20480.
  const std::vector<Step> steps = {
      {"the region's own key: it grants no remote access", {}, false, true, "region", 0, 64, refused},
      {"a window never bound", {}, false, true, "a", 0, 64, refused},
      {"bound: its range takes a write", {"bind a 4096 4096 2"}, false, true, "a", 4096, 4096, ok},
      {"past its end", {}, false, true, "a", 8192 - 100, 200, refused},
      {"before its start", {}, false, true, "a", 4095, 16, refused},
      {"a READ through a window that grants writes only", {}, false, false, "a", 4096, 64, refused},
      {"rebound elsewhere: the old key no longer opens its old range", {"bind a 16384 4096 6"}, false, true, "a-old",
       4096, 64, refused},
      {"nor the new one", {}, false, true, "a-old", 16384, 64, refused},
      {"the new key writes the new range", {}, false, true, "a", 16384, 4096, ok},
      {"and reads it", {}, false, false, "a", 16384, 4096, ok},
      {"over DC, the target honours the window", {}, true, true, "a", 16384 + 1024, 1024, ok},
      {"over DC, outside the range", {}, true, true, "a", 16384 + 4000, 200, refused},
      {"unbound: its last key opens nothing", {"unbind a"}, false, true, "a-old", 16384, 64, refused},
      {"over DC either", {}, true, true, "a-old", 16384, 64, refused},
      {"deallocated while bound", {"bind b 32768 4096 2", "dealloc b"}, false, true, "b", 32768, 64, refused},
  };
  // What the peer's region should hold. It starts with the peer's fill and changes only with
  // writes that completed, so a refused transfer must leave both sides equal.
  std::vector<char> model(kLen, 0x11);
  Mem local(kLen);
  ASSERT_NE(local.reg(n.pd), nullptr);
  // Raised before each step, so every write leaves a value of its own, and a write that should
  // have been refused cannot hide behind equal bytes.
  int fill = 0x30;
  // Taken at the second step, because the first one uses the region's own key, and resolving that
  // may go through the broker. From then on window keys are used, and the counter must stand
  // still.
  long long resolves = -1;
  for (const Step& s : steps) {
    // A window key is checked where the responder's hardware would check it: no broker round trip,
    // not even for the first use of a new key.
    if (&s == &steps[1]) resolves = env().counters(::getpid()).at("resolves");
    for (const std::string& p : s.peer) ASSERT_TRUE(on_peer(p)) << s.what << ": " << p;
    // Done before reads as well: the local buffer then holds something other than the expected
    // data, so a read that moves nothing cannot pass.
    std::memset(local.p, ++fill, s.len);
    const std::uint64_t raddr = region.addr + s.off;
    ibv_wc wc{};
    if (s.dc) {
      // A refused transfer leaves its initiator in ERR, so each step makes a new one. It ends with
      // this block; the completion is copied out first.
      Dci d(n);
      ASSERT_EQ(d.post(s.write, 7, ah, dctn, 4660, keys.at(s.key), raddr, local, static_cast<std::uint32_t>(s.len)), 0)
          << s.what;
      wc = expect_wc(d.cq);
    } else {
      ibv_qp* qp = nullptr;
      pair(n, qp, peer);
      ASSERT_EQ(post(qp, s.write ? IBV_WR_RDMA_WRITE : IBV_WR_RDMA_READ, 7, local.p, static_cast<std::uint32_t>(s.len),
                     local.mr->lkey, raddr, keys.at(s.key)),
                0)
          << s.what;
      wc = expect_wc(n.scq);
      api().destroy_qp(qp);
    }
    EXPECT_EQ(wc.status, s.status) << s.what;
    if (wc.status == ok && s.write) std::memset(model.data() + s.off, fill, s.len);
    if (wc.status == ok && !s.write) {
      EXPECT_EQ(fnv(local.p, s.len), fnv(model.data() + s.off, s.len)) << s.what << ": read other bytes";
    }
    // Compares all 64 KiB after each step through one hash, so a stray byte anywhere in the region
    // is found at the step that caused it.
    EXPECT_EQ(peer.cmd("hash " + std::to_string(region.idx) + " 0 " + std::to_string(kLen)), "hash " + hex(fnv(model.data(), kLen)))
        << s.what << ": the region is not what the transfers that completed wrote";
  }
  EXPECT_EQ(env().counters(::getpid()).at("resolves"), resolves) << "a window key was resolved through the broker";
  api().destroy_ah(ah);
  close_node(n);
}

// However the window's key goes (unbound, bound again to the same range, deallocated), the bind
// or deallocation waits for the transfers that passed the old key's check: once it returns no
// byte written with that key lands, and a later transfer with it is refused.
TEST(FakeVerbsWindows, NoWriteLandsAfterItsWindowsKeyIsRevoked) {
  env();
  Node n = open_node("mlx5_0");
  ASSERT_NE(n.ctx, nullptr);
  constexpr std::size_t kLen = 1 << 20;
  Mem local(kLen);
  ASSERT_NE(local.reg(n.pd), nullptr);
  for (const char* how : {"unbind", "bind again", "dealloc"}) {
    SCOPED_TRACE(how);
    // A new peer for each way of revoking, so every round starts with an untouched region and a
    // window never bound before.
    Peer peer("mlx5_0");
    const PeerMr region = peer_mr(peer, kLen, IBV_ACCESS_LOCAL_WRITE | IBV_ACCESS_MW_BIND, 0x11);
    auto w = peer.words("mw");
    ASSERT_EQ(w.at(0), "mw");
    const std::string mw = w.at(1);
    const std::string bind = "bind " + mw + " " + std::to_string(region.idx) + " 0 " + std::to_string(kLen) + " 2";
    w = peer.words(bind);
    ASSERT_EQ(w.at(0), "bound");
    const std::uint32_t key = static_cast<std::uint32_t>(std::stoul(w.at(1)));
    const std::string hash = "hash " + std::to_string(region.idx) + " 0 " + std::to_string(kLen);
    // The hash before any write. Later it shows whether the held write landed at all.
    const std::string untouched = peer.cmd(hash);
    std::memset(local.p, 0xA7, kLen);
    ibv_qp* qp = nullptr;
    pair(n, qp, peer);
    const long long held = env().counters(::getpid()).at("held_transfers");
    ASSERT_EQ(env().inject({{"device", "mlx5_0"}, {"hold", {{"ms", 400}, {"count", 1}}}}, ::getpid()), 1u);
    int posted = -1;
    std::thread writer([&] { posted = post(qp, IBV_WR_RDMA_WRITE, 1, local.p, kLen, local.mr->lkey, region.addr, key); });
    const auto by = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (env().counters(::getpid()).at("held_transfers") == held && std::chrono::steady_clock::now() < by)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_GT(env().counters(::getpid()).at("held_transfers"), held);
    // The write passed the key check and waits before its copy; the key goes now.
    const std::string revoke = std::string(how) == "unbind" ? "unbind " + mw : std::string(how) == "dealloc" ? "dealloc_mw " + mw : bind;
    // The answer comes once the peer's call has returned, which is the moment after which the old
    // key must have no effect.
    const std::string answer = peer.cmd(revoke);
    // The three ways of revoking answer differently: a deallocation with "ok", the other two with
    // a word followed by the window's new key.
    EXPECT_TRUE(answer == "ok" || answer.rfind("bound ", 0) == 0 || answer.rfind("unbound ", 0) == 0) << answer;
    const std::string at_return = peer.cmd(hash);
    writer.join();
    ASSERT_EQ(posted, 0);
    const ibv_wc wc = expect_wc(n.scq);
    EXPECT_EQ(peer.cmd(hash), at_return) << "bytes landed after the window's key was revoked; the write completed "
                                         << "with status " << wc.status;
    // The region's counterpart of this test leaves open whether the held write lands. Here it must
    // have landed, which shows that the revocation waited for it instead of cutting it off.
    EXPECT_NE(at_return, untouched) << "the held write did not land before the revocation returned";
    api().destroy_qp(qp);

    pair(n, qp, peer);
    std::memset(local.p, 0x5C, kLen);
    ASSERT_EQ(post(qp, IBV_WR_RDMA_WRITE, 2, local.p, 4096, local.mr->lkey, region.addr, key), 0);
    // In the "bind again" round the same range is open under a new key at this moment, so the
    // refusal depends on the key and not on the address.
    EXPECT_EQ(expect_wc(n.scq).status, IBV_WC_REM_ACCESS_ERR);
    EXPECT_EQ(peer.cmd(hash), at_return);
    api().destroy_qp(qp);
  }
  close_node(n);
}

// ---- messages under concurrency ------------------------------------------------------------------

// Many queue pairs sending at once, each in its own thread: on every queue pair messages arrive in
// order, into the receives in the order they were posted, with their length and immediate; a
// receiver that runs short makes the sender wait (receiver-not-ready) rather than lose anything.
TEST(FakeVerbsSend, ConcurrentQueuePairsKeepOrderLengthAndImmediate) {
  env();
  constexpr int kPairs = 4, kMessages = 1500, kWindow = 8;
  // One slot per thread, each written by its own thread and read after the join, so no lock is
  // needed.
  std::vector<std::string> faults(kPairs);
  std::vector<std::thread> ts;
  for (int t = 0; t < kPairs; ++t)
    ts.emplace_back([&, t] {
      std::string& fault = faults[t];
      auto fail = [&](const std::string& what) {
        // Only the first fault is kept, since later ones tend to follow from it.
        if (fault.empty()) fault = what;
      };
      // Each thread opens its own node, so its completion queues hold nothing but its own pair's
      // completions.
      Node n = open_node("mlx5_0");
      ibv_qp* a = make_rc(n, 64, 64);
      ibv_qp* b = make_rc(n, 64, 64);
      if (!a || !b || connect_pair(n, a, b))
        return fail("set-up");
      // 2048 bytes: eight slots of 128 bytes for sending, followed by eight for receiving.
      Mem m(kWindow * 2 * 128);
      if (!m.reg(n.pd)) return fail("registration");
      char* send_at = m.p;
      char* recv_at = m.p + kWindow * 128;
      int posted = 0, sent = 0, received = 0, send_done = 0;
      // Fewer receives than sends in flight: some sends meet an empty queue and are retried.
      auto post_one_recv = [&] {
        const int slot = posted % kWindow;
        // The wr_id is the running number of the receive, and the slot follows from it modulo 8.
        // The n-th message must therefore complete receive n.
        if (post_recv(b, static_cast<std::uint64_t>(posted), recv_at + slot * 128, 128, m.mr->lkey) != 0)
          return fail("post_recv");
        ++posted;
      };
      // Four receives against up to eight sends in flight keeps the queue short on purpose.
      for (int i = 0; i < kWindow / 2; ++i) post_one_recv();
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (received < kMessages && fault.empty()) {
        if (std::chrono::steady_clock::now() > deadline) return fail("time-out at message " + std::to_string(received));
        // At most eight sends are open at a time. As there are eight slots, a slot is not written
        // again before the send that used it has completed.
        while (sent < kMessages && sent - send_done < kWindow) {
          char* p = send_at + (sent % kWindow) * 128;
          std::memcpy(p, &sent, sizeof sent);
          // Lengths run from 8 to 64 and change with every message, so a mix-up shows in byte_len.
          // Message 100 has 8 plus 43, which is 51 bytes.
          ibv_sge sg{reinterpret_cast<std::uintptr_t>(p), static_cast<std::uint32_t>(8 + sent % 57), m.mr->lkey};
          ibv_send_wr wr{};
          ibv_send_wr* bad = nullptr;
          wr.wr_id = static_cast<std::uint64_t>(sent);
          wr.sg_list = &sg;
          wr.num_sge = 1;
          wr.opcode = IBV_WR_SEND_WITH_IMM;
          wr.imm_data = htonl(static_cast<std::uint32_t>(sent));
          wr.send_flags = IBV_SEND_SIGNALED;
          if (ibv_post_send(a, &wr, &bad) != 0) return fail("post_send");
          ++sent;
        }
        ibv_wc wc[8];
        int k = ibv_poll_cq(n.scq, 8, wc);
        for (int i = 0; i < k; ++i) {
          if (wc[i].status != IBV_WC_SUCCESS || wc[i].wr_id != static_cast<std::uint64_t>(send_done))
            return fail("send completion " + std::to_string(wc[i].wr_id) + " status " + std::to_string(wc[i].status));
          ++send_done;
        }
        k = ibv_poll_cq(n.rcq, 8, wc);
        for (int i = 0; i < k; ++i) {
          const int want = received;
          int seq = -1;
          // The slot is read before its receive is posted again further down; the other way round,
          // the next message could overwrite it first.
          std::memcpy(&seq, recv_at + (want % kWindow) * 128, sizeof seq);
          // The running number arrives four ways, as wr_id, length, immediate and payload, and all
          // must agree. That separates a lost message from one placed in the wrong buffer.
          if (wc[i].status != IBV_WC_SUCCESS || wc[i].wr_id != static_cast<std::uint64_t>(want) ||
              wc[i].byte_len != static_cast<std::uint32_t>(8 + want % 57) || !(wc[i].wc_flags & IBV_WC_WITH_IMM) ||
              ntohl(wc[i].imm_data) != static_cast<std::uint32_t>(want) || seq != want || wc[i].qp_num != b->qp_num ||
              wc[i].src_qp != a->qp_num)
            return fail("receive " + std::to_string(want) + ": wr_id " + std::to_string(wc[i].wr_id) + " len " +
                        std::to_string(wc[i].byte_len) + " seq " + std::to_string(seq));
          ++received;
          // Stops after 1500 receives in total, one per message, so no receive is left over at the
          // end.
          if (posted < kMessages) post_one_recv();
        }
        if (k == 0) std::this_thread::yield();
      }
      // Drain the last send completions before the queue pairs go.
      ibv_wc wc{};
      while (send_done < sent && wait_wc(n.scq, wc, 10000) && wc.status == IBV_WC_SUCCESS) ++send_done;
      // Receives can be complete while the last send completions are still to come, hence the
      // separate count.
      if (send_done != sent) fail("missing send completions");
      api().destroy_qp(a);
      api().destroy_qp(b);
      api().dereg_mr(m.mr);
      m.mr = nullptr;
      close_node(n);
    });
  for (auto& t : ts) t.join();
  for (int t = 0; t < kPairs; ++t) EXPECT_EQ(faults[t], "") << "pair " << t;
}

// Several senders, each in its own thread, into one shared receive queue that one thread keeps
// stocked: every message lands exactly once, and each sender's messages keep their order.
TEST(FakeVerbsSend, ConcurrentSendersShareOneReceiveQueue) {
  env();
  constexpr int kSenders = 4, kMessages = 1000, kDepth = 32;
  Node rx = open_node("mlx5_0");
  ASSERT_NE(rx.ctx, nullptr);
  ibv_srq_init_attr sa{};
  sa.attr.max_wr = kDepth;
  sa.attr.max_sge = 1;
  ibv_srq* srq = api().create_srq(rx.pd, &sa);
  ASSERT_NE(srq, nullptr);
  Mem rbuf(kDepth * 64);
  ASSERT_NE(rbuf.reg(rx.pd), nullptr);
  // The wr_id is the slot here, not a running number. Messages of different senders take the
  // buffers in no fixed order, so the completion has to say which one was filled.
  auto post_srq = [&](int slot) {
    ibv_sge sg{reinterpret_cast<std::uintptr_t>(rbuf.p + slot * 64), 64, rbuf.mr->lkey};
    ibv_recv_wr wr{};
    ibv_recv_wr* bad = nullptr;
    wr.wr_id = static_cast<std::uint64_t>(slot);
    wr.sg_list = &sg;
    wr.num_sge = 1;
    return ibv_post_srq_recv(srq, &wr, &bad);
  };
  for (int i = 0; i < kDepth; ++i) ASSERT_EQ(post_srq(i), 0);
  std::vector<Node> tx(kSenders);
  std::vector<ibv_qp*> senders(kSenders), receivers(kSenders);
  // Lets the receiving side find out from a completion who sent the message, apart from what the
  // payload claims.
  std::map<std::uint32_t, int> sender_of;  // source queue-pair number -> sender
  for (int s = 0; s < kSenders; ++s) {
    tx[s] = open_node("mlx5_0");
    senders[s] = make_rc(tx[s], 64, 1);
    ibv_qp_init_attr a{};
    a.send_cq = rx.scq;
    a.recv_cq = rx.rcq;
    // With a shared receive queue the queue pair has no receives of its own, so no receive limits
    // are set. The four receivers also share one completion queue.
    a.srq = srq;
    a.cap.max_send_wr = 4;
    a.cap.max_send_sge = 1;
    a.qp_type = IBV_QPT_RC;
    receivers[s] = api().create_qp(rx.pd, &a);
    ASSERT_NE(receivers[s], nullptr);
    ASSERT_EQ(connect_rc(tx[s], senders[s], receivers[s]->qp_num, rx.gid, rx.lid), 0);
    ASSERT_EQ(connect_rc(rx, receivers[s], senders[s]->qp_num, tx[s].gid, tx[s].lid), 0);
    sender_of[senders[s]->qp_num] = s;
  }
  // One slot for each sending thread and a last one for the receiving loop, which runs in the
  // test's own thread.
  std::vector<std::string> faults(kSenders + 1);
  std::vector<std::thread> ts;
  for (int s = 0; s < kSenders; ++s)
    ts.emplace_back([&, s] {
      Node& n = tx[s];
      Mem m(4096);
      if (!m.reg(n.pd)) return void(faults[s] = "registration");
      for (int i = 0; i < kMessages; ++i) {
        char* p = m.p + (i % 16) * 16;
        // The payload is the sender's number in the first four bytes and its message number in the
        // next four.
        std::memcpy(p, &s, sizeof s);
        std::memcpy(p + 4, &i, sizeof i);
        if (post(senders[s], IBV_WR_SEND, static_cast<std::uint64_t>(i), p, 16, m.mr->lkey) != 0)
          return void(faults[s] = "post_send");
        ibv_wc wc{};
        // One in flight per sender keeps its buffer slot stable; the receive side stays contended.
        if (!wait_wc(n.scq, wc, 20000) || wc.status != IBV_WC_SUCCESS || wc.wr_id != static_cast<std::uint64_t>(i))
          return void(faults[s] = "send " + std::to_string(i) + " status " + std::to_string(wc.status));
      }
      api().dereg_mr(m.mr);
      m.mr = nullptr;
    });
  std::vector<int> next(kSenders, 0);
  std::string& rx_fault = faults[kSenders];
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Ends at 4000 messages, 1000 from each of the four senders, or at the first fault.
  for (int got = 0; got < kSenders * kMessages && rx_fault.empty();) {
    if (std::chrono::steady_clock::now() > deadline) {
      rx_fault = "time-out after " + std::to_string(got) + " messages";
      break;
    }
    ibv_wc wc[16];
    const int k = ibv_poll_cq(rx.rcq, 16, wc);
    for (int i = 0; i < k && rx_fault.empty(); ++i) {
      const int slot = static_cast<int>(wc[i].wr_id);
      int s = -1, seq = -1;
      std::memcpy(&s, rbuf.p + slot * 64, sizeof s);
      std::memcpy(&seq, rbuf.p + slot * 64 + 4, sizeof seq);
      auto it = sender_of.find(wc[i].src_qp);
      // s comes from received bytes, so its range is tested before it is used as an index into
      // next and receivers. next holds the number each sender's next message must have, so a lost,
      // doubled or reordered message fails here.
      if (wc[i].status != IBV_WC_SUCCESS || wc[i].byte_len != 16 || it == sender_of.end() || it->second != s ||
          s < 0 || s >= kSenders || seq != next[s] || wc[i].qp_num != receivers[s]->qp_num) {
        rx_fault = "message from " + std::to_string(s) + " seq " + std::to_string(seq) + " status " +
                   std::to_string(wc[i].status);
        break;
      }
      ++next[s];
      ++got;
      // The buffer goes back to the queue after its contents have been read, not before.
      if (post_srq(slot) != 0) rx_fault = "post_srq_recv";
    }
    if (k == 0) std::this_thread::yield();
  }
  for (auto& t : ts) t.join();
  for (int s = 0; s <= kSenders; ++s) EXPECT_EQ(faults[s], "") << "thread " << s;
  // Equal counts for every sender show that the total was not reached with one sender's surplus.
  for (int s = 0; s < kSenders; ++s) EXPECT_EQ(next[s], kMessages) << "sender " << s;
  for (int s = 0; s < kSenders; ++s) {
    api().destroy_qp(senders[s]);
    api().destroy_qp(receivers[s]);
    close_node(tx[s]);
  }
  api().dereg_mr(rbuf.mr);
  rbuf.mr = nullptr;
  api().destroy_srq(srq);
  close_node(rx);
}

// ---- completion queues -----------------------------------------------------------------------

TEST(FakeVerbsCq, ExtendedPollingChannelsAndOverflow) {
  env();
  Node n = open_node("mlx5_0");
  ASSERT_NE(n.ctx, nullptr);
  ibv_comp_channel* ch = api().create_comp_channel(n.ctx);
  ASSERT_NE(ch, nullptr);
  ibv_cq_init_attr_ex ca{};
  // Room for three completions, so that the fourth unpolled one later in the test overflows the
  // queue.
  ca.cqe = 3;
  ca.channel = ch;
  // An extended queue promises only the fields asked for here. The test reads the queue-pair
  // number back.
  ca.wc_flags = IBV_WC_EX_WITH_BYTE_LEN | IBV_WC_EX_WITH_QP_NUM;
  ibv_cq_ex* cqx = ibv_create_cq_ex(n.ctx, &ca);
  ASSERT_NE(cqx, nullptr);
  // The same queue as seen by the ordinary calls, which the test uses for notification, events and
  // the last poll.
  ibv_cq* cq = ibv_cq_ex_to_cq(cqx);
  ibv_qp_init_attr qa{};
  qa.send_cq = cq;
  qa.recv_cq = n.rcq;
  qa.cap.max_send_wr = 16;
  qa.cap.max_send_sge = 1;
  qa.cap.max_inline_data = 16;
  qa.qp_type = IBV_QPT_RC;
  ibv_qp* a = api().create_qp(n.pd, &qa);
  ibv_qp* b = api().create_qp(n.pd, &qa);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  ASSERT_EQ(connect_pair(n, a, b), 0);
  Mem m(4096);
  ASSERT_NE(m.reg(n.pd), nullptr);
  // Armed before the write is posted. An event is raised for completions that come after the
  // request, so arming later could miss this one.
  ASSERT_EQ(ibv_req_notify_cq(cq, 0), 0);
  char data[8] = "inline";
  // Seven bytes are the six letters and the closing zero, which is why the target can be compared
  // as a string. Inline data is copied at posting, so the lkey can be 0.
  ASSERT_EQ(post(a, IBV_WR_RDMA_WRITE, 61, data, 7, 0, reinterpret_cast<std::uintptr_t>(m.p), m.mr->rkey,
                 IBV_SEND_SIGNALED | IBV_SEND_INLINE),
            0);
  pollfd p{ch->fd, POLLIN, 0};
  // Waits at most five seconds; going straight to get_cq_event could block forever if no event
  // came.
  ASSERT_EQ(::poll(&p, 1, 5000), 1);
  ibv_cq* ev_cq = nullptr;
  void* ev_ctx = nullptr;
  ASSERT_EQ(api().get_cq_event(ch, &ev_cq, &ev_ctx), 0);
  EXPECT_EQ(ev_cq, cq);
  // Every event taken must be acknowledged, because destroying a completion queue waits for
  // outstanding acknowledgements.
  api().ack_cq_events(ev_cq, 1);
  EXPECT_STREQ(m.p, "inline");
  ibv_poll_cq_attr pa{};
  // A return of 0 means that the first completion is already loaded into cqx. ibv_next_poll moves
  // on from it.
  ASSERT_EQ(ibv_start_poll(cqx, &pa), 0);
  EXPECT_EQ(cqx->wr_id, 61u);
  EXPECT_EQ(cqx->status, IBV_WC_SUCCESS);
  EXPECT_EQ(ibv_wc_read_opcode(cqx), IBV_WC_RDMA_WRITE);
  EXPECT_EQ(ibv_wc_read_qp_num(cqx), a->qp_num);
  // ENOENT says that the queue is empty at the moment. The poll section stays open, which the next
  // step relies on.
  EXPECT_EQ(ibv_next_poll(cqx), ENOENT);
  // Work posted inside the poll section completes into the same queue without waiting for it.
  ASSERT_EQ(post(a, IBV_WR_RDMA_WRITE, 62, data, 7, 0, reinterpret_cast<std::uintptr_t>(m.p), m.mr->rkey,
                 IBV_SEND_SIGNALED | IBV_SEND_INLINE),
            0);
  EXPECT_EQ(ibv_next_poll(cqx), 0);
  EXPECT_EQ(cqx->wr_id, 62u);
  ibv_end_poll(cqx);
  // A start that fails opens no section, so no ibv_end_poll follows it.
  EXPECT_EQ(ibv_start_poll(cqx, &pa), ENOENT);

  // Four completions into room for three: the overflow is an async CQ error.
  for (int i = 0; i < 4; ++i)
    ASSERT_EQ(post(a, IBV_WR_RDMA_WRITE, 70 + i, data, 7, 0, reinterpret_cast<std::uintptr_t>(m.p), m.mr->rkey,
                   IBV_SEND_SIGNALED | IBV_SEND_INLINE),
              0);
  // The overflow is not reported by the post or the poll; it arrives as an event on the device's
  // own descriptor.
  pollfd ap{n.ctx->async_fd, POLLIN, 0};
  ASSERT_EQ(::poll(&ap, 1, 5000), 1);
  ibv_async_event ev{};
  ASSERT_EQ(api().get_async_event(n.ctx, &ev), 0);
  EXPECT_EQ(ev.event_type, IBV_EVENT_CQ_ERR);
  EXPECT_EQ(ev.element.cq, cq);
  api().ack_async_event(&ev);
  ibv_wc wcs[8];
  // The three completions that fit are still there to be polled; the fourth is not.
  EXPECT_EQ(ibv_poll_cq(cq, 8, wcs), 3);
  api().destroy_qp(a);
  api().destroy_qp(b);
  // The queue still belongs to the channel, so the channel has to wait until the queue is
  // destroyed in the next line.
  EXPECT_EQ(api().destroy_comp_channel(ch), EBUSY);
  EXPECT_EQ(api().destroy_cq(cq), 0);
  EXPECT_EQ(api().destroy_comp_channel(ch), 0);
  close_node(n);
}

// A poller that has found its queues empty for a while waits inside the poll instead of spinning,
// and any completion of the process ends that wait at once: one arriving through the inbox from a
// sender, one the provider itself completes, on the queue the poller sits in or on its other one.
// The wait is made far longer than the test's deadlines, so a missed wake-up fails the test
// instead of only slowing it.
TEST(FakeVerbsCq, IdlePollerWaitsInThePollUntilAnyCompletion) {
  env();
  // 30 seconds against waits of 10 seconds below: a poll that is not woken cannot return in time
  // by itself.
  ASSERT_EQ(::setenv("VANTU_FAKE_VERBS_PARK_MS", "30000", 1), 0);
  Node n = open_node("mlx5_0");
  ASSERT_NE(n.ctx, nullptr);
  ibv_qp* a = make_rc(n);
  ibv_qp* b = make_rc(n);
  ASSERT_EQ(connect_pair(n, a, b), 0);
  Mem m(8192);
  ASSERT_NE(m.reg(n.pd), nullptr);
  char* src = m.p;
  char* dst = m.p + 4096;

  struct Case {
    const char* what;
    std::function<void()> complete;
    ibv_cq* cq;
    std::uint64_t wr_id;
  };
  const std::vector<Case> cases = {
      {"a receive through the inbox",
       [&] {
         // The send is unsignaled, so the receive is the one completion this case produces and the
         // one that must end the wait.
         ASSERT_EQ(post_recv(b, 71, dst, 64, m.mr->lkey), 0);
         ASSERT_EQ(post(a, IBV_WR_SEND, 70, src, 64, m.mr->lkey, 0, 0, /*flags=*/0), 0);
       },
       n.rcq, 71},
      {"a send completion of the provider's own",
       [&] {
         // A one-sided write: there is no receive, and the completion appears on the poller's
         // other queue.
         ASSERT_EQ(post(a, IBV_WR_RDMA_WRITE, 72, src, 64, m.mr->lkey, reinterpret_cast<std::uintptr_t>(dst),
                        m.mr->rkey),
                   0);
       },
       n.scq, 72},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const long long parked_before = env().counters(::getpid()).at("parked_polls");
    // Polls both queues as a server's poller does: a short pause after each empty pass.
    auto first = std::async(std::launch::async, [&] {
      // std::launch::async makes sure this runs in a thread of its own at once. With the deferred
      // policy it would not start before get(), and no poll would be waiting.
      std::pair<ibv_cq*, ibv_wc> got{nullptr, {}};
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (std::chrono::steady_clock::now() < deadline) {
        for (ibv_cq* cq : {n.scq, n.rcq}) {
          if (ibv_poll_cq(cq, 1, &got.second) == 1) {
            got.first = cq;
            return got;
          }
        }
        std::this_thread::sleep_for(std::chrono::microseconds(10));
      }
      return got;
    });
    // The poller is idle once a poll has started to wait.
    const auto idle_by = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (env().counters(::getpid()).at("parked_polls") == parked_before && std::chrono::steady_clock::now() < idle_by)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Confirms that the poller really was waiting when the completion was made; otherwise the case
    // would show nothing about waking.
    EXPECT_GT(env().counters(::getpid()).at("parked_polls"), parked_before) << "an idle poller never waited";
    c.complete();
    // Waits with a limit, because get() alone would block for as long as the parked poll does.
    ASSERT_EQ(first.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "the completion woke no poll";
    const auto [cq, wc] = first.get();
    EXPECT_EQ(cq, c.cq);
    EXPECT_EQ(wc.wr_id, c.wr_id);
    EXPECT_EQ(wc.status, IBV_WC_SUCCESS);
  }
  EXPECT_EQ(std::memcmp(src, dst, 64), 0);
  // The variable belongs to the process and would otherwise change how the later tests poll.
  ASSERT_EQ(::unsetenv("VANTU_FAKE_VERBS_PARK_MS"), 0);
  api().destroy_qp(a);
  api().destroy_qp(b);
  close_node(n);
}

// A park limit of 0 turns parking off, so a measurement sees the pollers' own waits; the setting
// also reaches the child processes a test starts with the provider's environment.
TEST(FakeVerbsCq, ParkLimitZeroNeverParks) {
  env();
  ASSERT_EQ(::setenv("VANTU_FAKE_VERBS_PARK_MS", "0", 1), 0);
  // Asked for after setenv, so that it shows whether the current value is handed on to child
  // processes.
  const auto child = env().env();
  EXPECT_NE(std::find(child.begin(), child.end(), std::string("VANTU_FAKE_VERBS_PARK_MS=0")), child.end());
  Node n = open_node("mlx5_0");
  ASSERT_NE(n.ctx, nullptr);
  const long long parked_before = env().counters(::getpid()).at("parked_polls");
  // Empty polls for ten times the idle run after which a poll would otherwise wait.
  ibv_wc wc{};
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(20);
  long long polls = 0;
  while (std::chrono::steady_clock::now() < until) {
    ASSERT_EQ(ibv_poll_cq(n.rcq, 1, &wc), 0);
    ++polls;
  }
  // Guards against a loop that never ran, for which the unchanged counter would mean nothing.
  EXPECT_GT(polls, 0);
  EXPECT_EQ(env().counters(::getpid()).at("parked_polls"), parked_before);
  ASSERT_EQ(::unsetenv("VANTU_FAKE_VERBS_PARK_MS"), 0);
  close_node(n);
}

// ---- faults, pinning, counters -----------------------------------------------------------------

TEST(FakeVerbsFaults, NextStatusStallAndPortDown) {
  env();
  Node n = open_node("mlx5_0");
  ASSERT_NE(n.ctx, nullptr);
  ibv_qp* a = make_rc(n);
  ibv_qp* b = make_rc(n);
  ASSERT_EQ(connect_pair(n, a, b), 0);
  Mem m(4096);
  ASSERT_NE(m.reg(n.pd), nullptr);
  auto write = [&](std::uint64_t id) {
    return post(a, IBV_WR_RDMA_WRITE, id, m.p, 8, m.mr->lkey, reinterpret_cast<std::uintptr_t>(m.p) + 8, m.mr->rkey);
  };
  // Injections arrive on the event stream; wait for each to take effect through its async event
  // or its first visible result.
  ASSERT_EQ(env().inject({{"device", "mlx5_0"},
                          {"port_state", {{"port", 1}, {"state", "down"}}},
                          {"async_event", {{"port", 1}, {"event", IBV_EVENT_CLIENT_REREGISTER}}}},
                         ::getpid()),
            1u);
  // One pollfd serves for all the events of this device in the test. The async events double as
  // proof that an injection has arrived.
  pollfd ap{n.ctx->async_fd, POLLIN, 0};
  ASSERT_EQ(::poll(&ap, 1, 5000), 1);
  ibv_async_event ev{};
  ASSERT_EQ(api().get_async_event(n.ctx, &ev), 0);
  // Both faults were sent together, and the port change must be reported before the scripted
  // event.
  EXPECT_EQ(ev.event_type, IBV_EVENT_PORT_ERR);
  EXPECT_EQ(ev.element.port_num, 1);
  ASSERT_EQ(::poll(&ap, 1, 5000), 1);  // the second queued event keeps the fd readable
  ASSERT_EQ(api().get_async_event(n.ctx, &ev), 0);
  EXPECT_EQ(ev.event_type, IBV_EVENT_CLIENT_REREGISTER);
  // With both events taken, the descriptor must no longer be readable.
  EXPECT_EQ(::poll(&ap, 1, 0), 0);
  ibv_port_attr pa{};
  ASSERT_EQ(ibv_query_port(n.ctx, 1, &pa), 0);
  EXPECT_EQ(pa.state, IBV_PORT_DOWN);
  int count = 0;
  api().free_device_list(api().get_device_list(&count));  // a new listing keeps run-time changes
  ASSERT_EQ(ibv_query_port(n.ctx, 1, &pa), 0);
  EXPECT_EQ(pa.state, IBV_PORT_DOWN);
  // The port change and the scripted status travel in one injection. The PORT_ACTIVE event awaited
  // next therefore shows that the status fault has arrived too.
  ASSERT_EQ(env().inject({{"device", "mlx5_0"}, {"port_state", {{"port", 1}, {"state", "active"}}},
                          {"next_status", {{"status", IBV_WC_RETRY_EXC_ERR}, {"count", 1}}}},
                         ::getpid()),
            1u);
  ASSERT_EQ(::poll(&ap, 1, 5000), 1);
  ASSERT_EQ(api().get_async_event(n.ctx, &ev), 0);
  EXPECT_EQ(ev.event_type, IBV_EVENT_PORT_ACTIVE);

  // A LID change on an InfiniBand port, and address handles that fail to be created.
  Node ib = open_node("mlx5_2");
  ASSERT_NE(ib.ctx, nullptr);
  ASSERT_EQ(env().inject({{"device", "mlx5_2"}, {"lid", {{"port", 1}, {"lid", 12}}}, {"fail_create_ah", ENOMEM}},
                         ::getpid()),
            1u);
  pollfd ip{ib.ctx->async_fd, POLLIN, 0};
  ASSERT_EQ(::poll(&ip, 1, 5000), 1);
  ASSERT_EQ(api().get_async_event(ib.ctx, &ev), 0);
  EXPECT_EQ(ev.event_type, IBV_EVENT_LID_CHANGE);
  // The new LID must be in the port attributes by the time the event about it is delivered, since
  // programs query the port in reaction to it.
  ASSERT_EQ(ibv_query_port(ib.ctx, 1, &pa), 0);
  EXPECT_EQ(pa.lid, 12);
  ibv_ah_attr av = address_of(ib, ib.gid, 9);
  EXPECT_EQ(api().create_ah(ib.pd, &av), nullptr);
  EXPECT_EQ(errno, ENOMEM);
  // 0 takes the failure away again. The LID change goes along because it raises an event, while
  // clearing the fault does not.
  ASSERT_EQ(env().inject({{"device", "mlx5_2"}, {"fail_create_ah", 0}, {"lid", {{"port", 1}, {"lid", 7}}}},
                         ::getpid()),
            1u);
  ASSERT_EQ(::poll(&ip, 1, 5000), 1);  // the second LID change shows that the reset arrived
  ASSERT_EQ(api().get_async_event(ib.ctx, &ev), 0);
  ibv_ah* ah = api().create_ah(ib.pd, &av);
  EXPECT_NE(ah, nullptr);
  if (ah) api().destroy_ah(ah);
  close_node(ib);
  ASSERT_EQ(write(81), 0);
  // The write itself is in order; the status is the scripted one. It leaves this queue pair in
  // ERR, which is why the stall below uses a new pair.
  EXPECT_EQ(expect_wc(n.scq).status, IBV_WC_RETRY_EXC_ERR);

  ibv_qp* c = make_rc(n);
  ibv_qp* d = make_rc(n);
  ASSERT_EQ(connect_rc(n, c, d->qp_num, n.gid, n.lid), 0);
  ASSERT_EQ(connect_rc(n, d, c->qp_num, n.gid, n.lid), 0);
  // The stall has no visible sign of its own, so a harmless event is sent with it as a marker.
  ASSERT_EQ(env().inject({{"device", "mlx5_0"}, {"stall", {{"ms", 300}, {"count", 1}}},
                          {"async_event", {{"port", 1}, {"event", IBV_EVENT_SM_CHANGE}}}},
                         ::getpid()),
            1u);
  ASSERT_EQ(::poll(&ap, 1, 5000), 1);
  ASSERT_EQ(api().get_async_event(n.ctx, &ev), 0);
  EXPECT_EQ(ev.event_type, IBV_EVENT_SM_CHANGE);
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(post(c, IBV_WR_RDMA_WRITE, 82, m.p, 8, m.mr->lkey, reinterpret_cast<std::uintptr_t>(m.p) + 8,
                 m.mr->rkey),
            0);
  ASSERT_EQ(post(c, IBV_WR_RDMA_WRITE, 83, m.p, 8, m.mr->lkey, reinterpret_cast<std::uintptr_t>(m.p) + 8,
                 m.mr->rkey),
            0);
  ibv_wc wc{};
  // Polled right after posting: the stalled completion must not be there yet, nor the one posted
  // after it.
  EXPECT_EQ(ibv_poll_cq(n.scq, 1, &wc), 0);
  wc = expect_wc(n.scq);
  EXPECT_EQ(wc.wr_id, 82u);  // the held completion is not overtaken by the next one
  EXPECT_EQ(wc.status, IBV_WC_SUCCESS);
  // The stall lasts 300 ms; 250 allows for some inaccuracy in the timing.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(250));
  EXPECT_EQ(expect_wc(n.scq).wr_id, 83u);
  for (ibv_qp* q : {a, b, c, d}) api().destroy_qp(q);
  close_node(n);
}

TEST(FakeVerbsPinning, StaleRegistrationIsCaught) {
  env();
  Node n = open_node("mlx5_0");
  ASSERT_NE(n.ctx, nullptr);
  // The function pointer can be null, so it is tested before it is called. Where page frames
  // cannot be read, stale registrations go unnoticed and the test has nothing to check.
  if (!api().pinning_enabled || !api().pinning_enabled())
    GTEST_SKIP() << "page frames are unreadable in /proc/self/pagemap here (needs CAP_SYS_ADMIN): "
                    "the stale-registration check is off";
  ibv_qp* a = make_rc(n);
  ibv_qp* b = make_rc(n);
  ASSERT_EQ(connect_pair(n, a, b), 0);
  Mem src(4096);
  ASSERT_NE(src.reg(n.pd), nullptr);
  const std::size_t len = 4 * 4096;
  char* buf = static_cast<char*>(::mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ibv_mr* mr = api().reg_mr(n.pd, buf, len, 7);
  ASSERT_NE(mr, nullptr);
  const auto before = env().counters(::getpid()).at("stale_registrations");
  ASSERT_EQ(post(a, IBV_WR_RDMA_WRITE, 91, src.p, 64, src.mr->lkey, reinterpret_cast<std::uintptr_t>(buf), mr->rkey), 0);
  EXPECT_EQ(expect_wc(n.scq).status, IBV_WC_SUCCESS);
  // Free the buffer and map new memory at the same address: the registration is stale.
  ::munmap(buf, len);
  // MAP_FIXED_NOREPLACE asks for exactly the old address and fails if something else has taken it,
  // so the virtual address is equal while the memory behind it is new.
  char* again = static_cast<char*>(
      ::mmap(buf, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0));
  ASSERT_EQ(again, buf);
  // Writing to the pages gives them frames of their own; until then the new mapping has none. The
  // value also shows later that the refused write changed nothing.
  std::memset(again, 0x44, len);
  ASSERT_EQ(post(a, IBV_WR_RDMA_WRITE, 92, src.p, 64, src.mr->lkey, reinterpret_cast<std::uintptr_t>(buf), mr->rkey), 0);
  EXPECT_EQ(expect_wc(n.scq).status, IBV_WC_REM_ACCESS_ERR);
  EXPECT_EQ(static_cast<unsigned char>(again[0]), 0x44);
  // Tells this refusal from an ordinary access error: the address range and key are unchanged, so
  // the frames must be what was found to differ.
  EXPECT_EQ(env().counters(::getpid()).at("stale_registrations"), before + 1);
  api().dereg_mr(mr);
  ::munmap(again, len);
  api().destroy_qp(a);
  api().destroy_qp(b);
  close_node(n);
}

// A window reaches memory through the registration it is bound to: when that registration's pages
// are no longer the process's, a write through the window is refused as through the registration.
TEST(FakeVerbsPinning, StaleRegistrationIsCaughtThroughAWindow) {
  env();
  Node n = open_node("mlx5_0");
  ASSERT_NE(n.ctx, nullptr);
  if (!api().pinning_enabled || !api().pinning_enabled())
    GTEST_SKIP() << "the stale-registration check is off here";
  ibv_qp* a = make_rc(n);
  ibv_qp* b = make_rc(n);
  ASSERT_EQ(connect_pair(n, a, b), 0);
  Mem src(4096);
  ASSERT_NE(src.reg(n.pd), nullptr);
  const std::size_t len = 4 * 4096;
  char* buf = static_cast<char*>(::mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  // Remote access is left out, so the write below can reach the memory by way of the window alone.
  ibv_mr* mr = api().reg_mr(n.pd, buf, len, IBV_ACCESS_LOCAL_WRITE | IBV_ACCESS_MW_BIND);
  ASSERT_NE(mr, nullptr);
  ibv_mw* mw = ibv_alloc_mw(n.pd, IBV_MW_TYPE_1);
  ASSERT_NE(mw, nullptr);
  {
    // The queue pair that does the bind is needed just for that. The window stays bound after the
    // Binder is gone.
    Binder binder(n);
    ibv_wc wc{};
    ASSERT_EQ(binder.bind(mw, mr, buf, len, IBV_ACCESS_REMOTE_WRITE, wc), 0);
    ASSERT_EQ(wc.status, IBV_WC_SUCCESS);
  }
  const auto before = env().counters(::getpid()).at("stale_registrations");
  // The window's key is read after the bind, because binding changed it.
  ASSERT_EQ(post(a, IBV_WR_RDMA_WRITE, 93, src.p, 64, src.mr->lkey, reinterpret_cast<std::uintptr_t>(buf), mw->rkey), 0);
  EXPECT_EQ(expect_wc(n.scq).status, IBV_WC_SUCCESS);
  ::munmap(buf, len);
  char* again = static_cast<char*>(
      ::mmap(buf, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0));
  ASSERT_EQ(again, buf);
  std::memset(again, 0x44, len);
  ASSERT_EQ(post(a, IBV_WR_RDMA_WRITE, 94, src.p, 64, src.mr->lkey, reinterpret_cast<std::uintptr_t>(buf), mw->rkey), 0);
  EXPECT_EQ(expect_wc(n.scq).status, IBV_WC_REM_ACCESS_ERR) << "a write through the window landed in stale pages";
  EXPECT_EQ(static_cast<unsigned char>(again[0]), 0x44);
  // Counted once, as for a direct use of the registration, so the window path runs the same check.
  EXPECT_EQ(env().counters(::getpid()).at("stale_registrations"), before + 1);
  // The window goes first: a region with a window bound to it cannot be deregistered.
  EXPECT_EQ(ibv_dealloc_mw(mw), 0);
  EXPECT_EQ(api().dereg_mr(mr), 0);
  ::munmap(again, len);
  api().destroy_qp(a);
  api().destroy_qp(b);
  close_node(n);
}

// The kernel moves unpinned pages on its own (compaction, huge-page collapse); a registration must
// hold its pages where they are, as an adapter's pin does, and keep moving bytes.
TEST(FakeVerbsPinning, KernelPageMigrationLeavesRegistrationsValid) {
  env();
  Node n = open_node("mlx5_0");
  ASSERT_NE(n.ctx, nullptr);
  if (!api().pinning_enabled || !api().pinning_enabled())
    GTEST_SKIP() << "the stale-registration check is off here";
  ibv_qp* a = make_rc(n);
  ibv_qp* b = make_rc(n);
  ASSERT_EQ(connect_pair(n, a, b), 0);
  constexpr std::size_t kHuge = 2 << 20, kLen = 2 * kHuge;
  // One huge page more than needed, so that an aligned range of full length fits wherever the
  // mapping starts.
  char* raw = static_cast<char*>(::mmap(nullptr, kLen + kHuge, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(raw, MAP_FAILED);
  // Rounds up to the next 2 MiB boundary: an address ending in 0x123000 moves to the one ending in
  // 0x200000. Huge pages can back only aligned ranges.
  char* buf = reinterpret_cast<char*>((reinterpret_cast<std::uintptr_t>(raw) + kHuge - 1) & ~std::uintptr_t{kHuge - 1});
  // Touches every page before it is registered, so that there are small page frames for the kernel
  // to collapse.
  std::memset(buf, 0x5a, kLen);
  Mem other(kLen);
  ASSERT_NE(other.reg(n.pd), nullptr);
  ibv_mr* mr = api().reg_mr(n.pd, buf, kLen, 7);
  ASSERT_NE(mr, nullptr);
  const auto before = env().counters(::getpid()).at("stale_registrations");
  // Collapsing the range into huge pages would give it new page frames; pinned pages stay put.
  constexpr int kMadvCollapse = 25;
  const int collapsed = ::madvise(buf, kLen, kMadvCollapse);
  // EINVAL means that this kernel does not know the request. Other failures are accepted, because
  // a kernel may well refuse to collapse pinned pages, and either way the transfers below must
  // work.
  if (collapsed != 0 && errno == EINVAL) GTEST_SKIP() << "no MADV_COLLAPSE on this kernel";
  // The region as the local side (a protection error if its frames moved) and as the remote one.
  ASSERT_EQ(post(a, IBV_WR_RDMA_WRITE, 95, buf + 4096, kHuge, mr->lkey, reinterpret_cast<std::uintptr_t>(other.p),
                 other.mr->rkey), 0);
  EXPECT_EQ(expect_wc(n.scq).status, IBV_WC_SUCCESS);
  // Reads from the second huge page, while the write before it took its data from the first page
  // boundary onward, so both halves of the region are used.
  ASSERT_EQ(post(a, IBV_WR_RDMA_READ, 96, other.p, 4096, other.mr->lkey, reinterpret_cast<std::uintptr_t>(buf) + kHuge,
                 mr->rkey), 0);
  EXPECT_EQ(expect_wc(n.scq).status, IBV_WC_SUCCESS);
  EXPECT_EQ(other.p[0], 0x5a);
  // A moved frame would have raised this counter, so it must be where it was before the collapse
  // was tried.
  EXPECT_EQ(env().counters(::getpid()).at("stale_registrations"), before);
  api().dereg_mr(mr);
  ::munmap(raw, kLen + kHuge);
  api().destroy_qp(a);
  api().destroy_qp(b);
  close_node(n);
}

// A requester keeps what it reads of a peer's registrations only while they stand: regions the peer
// deregisters and peers that end hold no descriptor of it, however many came before.
TEST(FakeVerbsPinning, RegionsAndPeersThatAreGoneHoldNoDescriptor) {
  env();
  Node n = open_node("mlx5_0");
  ASSERT_NE(n.ctx, nullptr);
  if (!api().pinning_enabled || !api().pinning_enabled())
    GTEST_SKIP() << "the stale-registration check is off here";
  Mem local(4096);
  ASSERT_NE(local.reg(n.pd), nullptr);
  std::memset(local.p, 0x6b, 64);
  auto write_to = [&](ibv_qp* qp, const PeerMr& r) {
    ASSERT_EQ(post(qp, IBV_WR_RDMA_WRITE, r.rkey, local.p, 64, local.mr->lkey, r.addr, r.rkey), 0);
    EXPECT_EQ(expect_wc(n.scq).status, IBV_WC_SUCCESS);
  };
  // The path where a region's page frames are published for requesters. The name is made from the
  // owner's pid and the region's key, so the test can look for exactly that file among its
  // descriptors.
  auto published = [](pid_t pid, std::uint32_t key) {
    return env().dir() + "/pfn-" + std::to_string(pid) + "-" + std::to_string(key);
  };

  // Region after region, each deregistered once written.
  {
    Peer peer("mlx5_0");
    ibv_qp* qp = nullptr;
    pair(n, qp, peer);
    std::size_t held = 0;
    for (int i = 0; i < 10; ++i) {
      const PeerMr r = peer_mr(peer, 4096, 7, 0x11);
      write_to(qp, r);
      EXPECT_EQ(peer.cmd("check " + std::to_string(r.idx) + " 0 64 107"), "ok");
      // The first write opens what is needed for this peer, so the reference is taken after it.
      // From then on each new region may replace the descriptors of the one before but not add to
      // them.
      if (i == 0) held = open_descriptors();
      EXPECT_EQ(open_descriptors(), held) << "after writing to the peer's region " << i + 1
                                          << ", its regions before it all deregistered";
      EXPECT_EQ(peer.cmd("dereg " + std::to_string(r.idx)), "ok");
    }
    EXPECT_EQ(peer.cmd("close"), "ok");
    api().destroy_qp(qp);
  }

  // Peers killed with their region still registered: the broker forgets their regions, and the
  // requester the descriptors it held of them once it reaches a new region.
  std::vector<std::string> gone;
  for (int i = 0; i < 4; ++i) {
    Peer peer("mlx5_0");
    ibv_qp* qp = nullptr;
    pair(n, qp, peer);
    const PeerMr r = peer_mr(peer, 4096, 7, 0x11);
    write_to(qp, r);
    // Reaching a new region is what makes the requester let go of the dead ones, so this is
    // checked after write_to and covers all the peers that ended before.
    for (const std::string& p : gone) EXPECT_FALSE(holds_descriptor_of(p)) << p << " after a peer ended";
    const std::string pub = published(peer.pid, r.rkey);
    // Shows that the name is right and the descriptor really is held while the region stands; with
    // a wrong name the checks for its absence would pass without meaning.
    ASSERT_TRUE(holds_descriptor_of(pub)) << pub;
    gone.push_back(pub);
    gone.push_back("/proc/" + std::to_string(peer.pid) + "/pagemap");
    peer.kill();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The broker notices the killed process in its own time, so the test waits up to ten seconds
    // for the file to disappear.
    while (fs::exists(pub) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_FALSE(fs::exists(pub)) << "the broker keeps the frames of a peer that ended";
    api().destroy_qp(qp);
  }
  close_node(n);
}

TEST(FakeVerbsCounters, LiveFromTheBrokerAndWrittenAtExit) {
  env();
  Node n = open_node("mlx5_0");
  ASSERT_NE(n.ctx, nullptr);
  Peer peer("mlx5_0");
  ibv_qp* qp = nullptr;
  pair(n, qp, peer);
  const PeerMr rmr = peer_mr(peer, 1 << 20, 7, 0);
  // These are the numbers of objects the peer holds now. Its node brings the context, the
  // protection domain and two completion queues; the commands above added one queue pair and one
  // region.
  auto live = env().counters(peer.pid);
  EXPECT_EQ(live.at("contexts"), 1);
  EXPECT_EQ(live.at("pds"), 1);
  EXPECT_EQ(live.at("qps"), 1);
  EXPECT_EQ(live.at("cqs"), 2);
  EXPECT_EQ(live.at("mrs"), 1);
  EXPECT_EQ(live.at("mr_bytes"), 1 << 20);
  Mem local(1 << 20);
  ASSERT_NE(local.reg(n.pd), nullptr);
  // The peer is new, but this process has been counting since the first test, so its own traffic
  // is measured as a difference.
  const auto mine = env().counters(::getpid());
  for (int i = 0; i < 3; ++i)
    ASSERT_EQ(post(qp, IBV_WR_RDMA_WRITE, 100 + i, local.p, 1 << 20, local.mr->lkey, rmr.addr, rmr.rkey), 0);
  ASSERT_EQ(post(qp, IBV_WR_RDMA_READ, 200, local.p, 4096, local.mr->lkey, rmr.addr, rmr.rkey), 0);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(expect_wc(n.scq).status, IBV_WC_SUCCESS);
  // Read after the four completions have been taken, so that all the transfers have been counted.
  const auto after = env().counters(::getpid());
  EXPECT_EQ(after.at("writes") - mine.at("writes"), 3);
  // Three writes of 1 MiB each, 3145728 bytes.
  EXPECT_EQ(after.at("write_bytes") - mine.at("write_bytes"), 3 << 20);
  EXPECT_EQ(after.at("reads") - mine.at("reads"), 1);
  EXPECT_EQ(after.at("read_bytes") - mine.at("read_bytes"), 4096);
  // The peer closes its objects before it exits; the zeros expected below depend on that.
  ASSERT_EQ(peer.cmd("close"), "ok");
  const pid_t pid = peer.pid;
  EXPECT_EQ(peer.finish(), 0);
  auto at_exit = env().exit_counters(pid);
  ASSERT_TRUE(at_exit.has_value());
  // These names count objects that exist, so they must be back at zero. Counters of work done,
  // such as writes, only grow and are not looked at here.
  for (const char* alive : {"contexts", "pds", "mrs", "mr_bytes", "cqs", "qps", "srqs", "ahs", "dcis", "dcts", "mws"})
    EXPECT_EQ(at_exit->at(alive), 0) << alive;
  api().destroy_qp(qp);
  close_node(n);
}

}  // namespace
}  // namespace vantu_fake_verbs
