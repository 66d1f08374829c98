/*
 * Builds a throwaway sysfs tree in the temporary directory and runs the topology functions against
 * it, so the results do not depend on the machine's own hardware. Host fills the tree when
 * constructed and keeps the PCI directory of each device as a string. The tests use these strings
 * both as input and as expected output. Tests that look devices up by name first register them
 * with the tree and then pass its class/infiniband path in place of the default root. Address
 * parsing and subnet matching work on plain values and touch no files.
 */
#include "client/src/topology.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "tests/fakes/gpu/pci_tree.hpp"

namespace {

using vantu_client::topology::PciDistance;
namespace topo = vantu_client::topology;
namespace fs = std::filesystem;

struct TempRoot {
  fs::path dir;
  TempRoot() {
    // The process id separates test processes running at the same time, the counter separates
    // roots within one process. A directory left by an earlier process with the same id is removed
    // first, so each root starts empty.
    dir = fs::temp_directory_path() / fmt::format("vantu-topo-{}-{}", ::getpid(), counter()++);
    fs::remove_all(dir);
    fs::create_directories(dir / "sys");
  }
  // The error_code overload keeps a failed removal from throwing, which would end the process
  // because destructors are noexcept.
  ~TempRoot() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  static int& counter() {
    static int n = 0;
    return n;
  }
};

// A host with two sockets: host bridge pci0000:00 on node 0 holds a PCIe switch with two GPUs and
// two NICs, one GPU one bridge level deeper, and a NIC on a second root port; host bridge
// pci0000:80 on node 1 holds another NIC.
struct Host {
  // Must stay declared before tree, whose initialiser reads root.dir. Destruction runs in reverse,
  // so the directory is removed last.
  TempRoot root;
  vantu_fake_gpu::PciTree tree{root.dir / "sys"};
  std::string gpu0, gpu1, deep_gpu, nic0, nic1, root_port_nic, far_nic, unknown_node_nic;
  Host() {
    const std::string rp = "0000:00:01.0", up = "0000:01:00.0";
    // The shared prefix of two chains decides their distance. gpu0 and nic0 have everything up to
    // 0000:01:00.0 in common and part at the ports 0000:02:00.0 and 0000:02:02.0.
    gpu0 = tree.device({"pci0000:00", rp, up, "0000:02:00.0", "0000:03:00.0"}, 0);
    gpu1 = tree.device({"pci0000:00", rp, up, "0000:02:01.0", "0000:04:00.0"}, 0);
    nic0 = tree.device({"pci0000:00", rp, up, "0000:02:02.0", "0000:05:00.0"}, 0);
    nic1 = tree.device({"pci0000:00", rp, up, "0000:02:03.0", "0000:06:00.0"}, 0);
    // The extra bridge 0000:07:00.0 between the switch port and the device is what turns PIX into
    // PXB against nic0.
    deep_gpu = tree.device({"pci0000:00", rp, up, "0000:02:04.0", "0000:07:00.0", "0000:08:00.0"}, 0);
    root_port_nic = tree.device({"pci0000:00", "0000:00:02.0", "0000:09:00.0"}, 0);
    far_nic = tree.device({"pci0000:80", "0000:80:01.0", "0000:81:00.0"}, 1);
    unknown_node_nic = tree.device({"pci0000:40", "0000:40:01.0", "0000:41:00.0"}, -1);
  }
};

TEST(PciDistanceTest, TableOfPlacements) {
  Host h;
  struct Case {
    const char* what;
    std::string a, b;
    PciDistance want;
  } cases[] = {
      {"two downstream ports of one switch", h.gpu0, h.nic0, PciDistance::Pix},
      {"symmetric", h.nic1, h.gpu1, PciDistance::Pix},
      {"one more bridge under the GPU", h.deep_gpu, h.nic0, PciDistance::Pxb},
      {"two root ports of one host bridge", h.gpu0, h.root_port_nic, PciDistance::Phb},
      {"host bridges on two known nodes", h.gpu0, h.far_nic, PciDistance::Sys},
      {"host bridges, one node unknown (-1)", h.gpu0, h.unknown_node_nic, PciDistance::Node},
      {"no PCI directory", h.gpu0, "/nonexistent", PciDistance::Unknown},
      {"a path outside the PCI tree", (h.root.dir / "sys" / "class").string(), h.nic0, PciDistance::Unknown},
  };
  for (const Case& c : cases) EXPECT_EQ(topo::pci_distance(c.a, c.b), c.want) << c.what;
  // Same node on different host bridges: NODE.
  vantu_fake_gpu::PciTree::put(fs::path(h.unknown_node_nic) / "numa_node", "0\n");
  // The file held -1 until now and gave NODE as well, so SYS needs two nodes that are both known
  // and different.
  EXPECT_EQ(topo::pci_distance(h.gpu0, h.unknown_node_nic), PciDistance::Node);
  for (auto [d, label] : {std::pair{PciDistance::Pix, "PIX"}, {PciDistance::Pxb, "PXB"}, {PciDistance::Phb, "PHB"},
                          {PciDistance::Node, "NODE"}, {PciDistance::Sys, "SYS"}, {PciDistance::Unknown, "UNKNOWN"}})
    EXPECT_EQ(topo::pci_distance_label(d), label);
}

TEST(PciDistanceTest, ChainAndNumaNode) {
  EXPECT_EQ(topo::pci_chain("/sys/devices/pci0000:00/0000:00:01.0/0000:01:00.0"),
            (std::vector<std::string>{"pci0000:00", "0000:00:01.0", "0000:01:00.0"}));
  EXPECT_TRUE(topo::pci_chain("/sys/devices/platform/serial8250").empty());
  EXPECT_TRUE(topo::pci_chain("/sys/devices/pci/x").empty());  // no colon: not a host bridge
  TempRoot r;
  // A plus sign and surrounding blanks are accepted. 99999999999 exceeds the int32 maximum of
  // 2147483647 and must come out as unknown, not as a truncated number.
  struct Case {
    const char* text;
    std::optional<std::int32_t> want;
  } cases[] = {{"1\n", 1}, {" +3 \n", 3}, {"-1\n", std::nullopt}, {"x\n", std::nullopt}, {"", std::nullopt},
               {"99999999999\n", std::nullopt}};
  for (const Case& c : cases) {
    vantu_fake_gpu::PciTree::put(r.dir / "numa_node", c.text);
    EXPECT_EQ(topo::read_numa_node(r.dir.string()), c.want) << c.text;
  }
  fs::remove(r.dir / "numa_node");
  EXPECT_EQ(topo::read_numa_node(r.dir.string()), std::nullopt);
}

TEST(TopologyTest, NetdevsFromDeviceNetAndGidEntries) {
  Host h;
  // A bond named only in the GID table, twice, next to empty entries; a second device whose two
  // ports name the interface its device/net already lists.
  h.tree.rdma("mlx5_bond_0", h.nic0, {}, {{"bond0", "", "bond0", "  \n"}});
  // ens2f1 appears three times across device/net and the two ports but is expected once.
  h.tree.rdma("mlx5_1", h.nic1, {"ens2f1"}, {{"ens2f1"}, {"ens2f1", "vlan5"}});
  const std::string ib = (h.root.dir / "sys" / "class" / "infiniband").string();
  EXPECT_EQ(topo::rdma_device_netdevs("mlx5_bond_0", ib), std::vector<std::string>{"bond0"});
  EXPECT_EQ(topo::rdma_device_netdevs("mlx5_1", ib), (std::vector<std::string>{"ens2f1", "vlan5"}));
  EXPECT_TRUE(topo::rdma_device_netdevs("mlx5_9", ib).empty());
  // The order is that of the names, not of creation: '1' sorts before 'b', although mlx5_bond_0
  // was registered first.
  EXPECT_EQ(topo::list_rdma_devices(ib), (std::vector<std::string>{"mlx5_1", "mlx5_bond_0"}));
  EXPECT_EQ(topo::rdma_device_pci_dir("mlx5_1", ib), h.nic1);
  EXPECT_EQ(topo::rdma_device_pci_dir("mlx5_9", ib), std::nullopt);
}

TEST(TopologyTest, NicLocalityAndRanking) {
  Host h;
  h.tree.rdma("mlx5_far", h.far_nic);
  h.tree.rdma("mlx5_0", h.nic0);
  h.tree.rdma("mlx5_1", h.nic1);
  h.tree.rdma("mlx5_rp", h.root_port_nic);
  const std::string ib = (h.root.dir / "sys" / "class" / "infiniband").string();
  // Takes the place of the GPU runtime and resolves index 0 only.
  auto gpu = [&](std::int32_t i) -> std::optional<std::string> {
    if (i == 0) return h.gpu0;
    return std::nullopt;
  };
  // The farthest device comes first, and mlx5_1 stands before mlx5_0 at the same distance, so the
  // expected result shows both the sorting and its stability. mlx5_none is not registered; its
  // distance stays unknown, which has the highest value and sorts last.
  const std::vector<std::string> devices{"mlx5_far", "mlx5_1", "mlx5_rp", "mlx5_0", "mlx5_none"};
  using L = topo::NicLocality;
  EXPECT_EQ(topo::nic_locality(0, devices, gpu, ib),
            (std::vector<L>{{"mlx5_1", PciDistance::Pix},
                            {"mlx5_0", PciDistance::Pix},
                            {"mlx5_rp", PciDistance::Phb},
                            {"mlx5_far", PciDistance::Sys},
                            {"mlx5_none", PciDistance::Unknown}}));
  // Index 7 has no directory, so no distance can be worked out for the devices.
  for (const L& l : topo::nic_locality(7, devices, gpu, ib)) EXPECT_EQ(l.distance, PciDistance::Unknown) << l.device;
  const std::vector<std::pair<std::string, std::string>> dirs{
      {"mlx5_far", h.far_nic}, {"mlx5_1", h.nic1}, {"mlx5_0", h.nic0}, {"mlx5_rp", h.root_port_nic}};
  // Only the devices at the smallest distance are returned: two are at PIX from gpu1, so the PHB
  // and SYS ones drop out.
  EXPECT_EQ(topo::rank_by_pci_distance(dirs, h.gpu1), (std::vector<std::string>{"mlx5_1", "mlx5_0"}));
  // Nearest is relative to the list: a lone device is returned even at SYS.
  EXPECT_EQ(topo::rank_by_pci_distance({{"mlx5_far", h.far_nic}}, h.gpu1), std::vector<std::string>{"mlx5_far"});
  EXPECT_TRUE(topo::rank_by_pci_distance({}, h.gpu1).empty());
}

TEST(TopologyTest, ListGpusNvidiaAndKfdFilteredAmd) {
  Host h;
  // Both roots lie in the temporary directory, so GPU drivers on the real host have no influence.
  topo::HostRoots roots{(h.root.dir / "sys").string(), (h.root.dir / "proc").string()};
  // Without GPU drivers: an empty list, not a failure.
  ASSERT_TRUE(topo::list_gpus(roots).has_value());
  EXPECT_TRUE(topo::list_gpus(roots)->empty());

  // gpu1 is added before gpu0, so the expected order shows that the NVIDIA and AMD results are
  // sorted together by address.
  h.tree.nvidia_gpu("0000:04:00.0");
  h.tree.amd_gpu("0000:03:00.0", 1);
  h.tree.amd_gpu("0000:08:00.0", -1);  // amdgpu-bound, no KFD compute node
  h.tree.kfd(0, "cpu_cores_count 16\nsimd_count 0\nlocation_id 0\n");  // the CPU node
  h.tree.kfd(2, "simd_count 104\n");  // a node without location: not a GPU
  auto gpus = topo::list_gpus(roots);
  ASSERT_TRUE(gpus.has_value());
  EXPECT_EQ(*gpus, (std::vector<std::string>{h.gpu0, h.gpu1}));

  // A KFD node whose properties cannot be read fails the listing; so does an unresolvable GPU.
  fs::create_directories(h.root.dir / "sys" / "class" / "kfd" / "kfd" / "topology" / "nodes" / "3");
  EXPECT_EQ(topo::list_gpus(roots), std::nullopt);
  // Without this removal the next check would fail the listing because of node 3 and say nothing
  // about the GPU.
  fs::remove_all(h.root.dir / "sys" / "class" / "kfd" / "kfd" / "topology" / "nodes" / "3");
  // Host creates no device at this address, so the driver's entry has no directory to resolve to.
  h.tree.nvidia_gpu("0000:aa:00.0");
  EXPECT_EQ(topo::list_gpus(roots), std::nullopt);
}

TEST(TopologyTest, PciAddressAndKfdProperty) {
  using P = std::optional<std::pair<std::uint32_t, std::uint32_t>>;
  // The result holds domain and bus only: 00AB:C1:1F.7 gives 0xab and 0xc1. Device and function
  // must still be well formed, so a missing or two-digit function, a non-hex digit, an extra
  // field, a short domain or a sign rejects the whole text.
  struct Case {
    const char* text;
    P want;
  } cases[] = {{"0000:3b:00.0", P{{0, 0x3b}}}, {"00AB:C1:1F.7", P{{0xab, 0xc1}}}, {"new_id", std::nullopt},
               {"0000:3b:00", std::nullopt},   {"000:3b:00.0", std::nullopt},    {"0000:3b:00.0.1", std::nullopt},
               {"0000:3b:0g.0", std::nullopt}, {"0000:3b:00.10", std::nullopt}, {"0000:3b:00:00.0", std::nullopt},
               {"+000:3b:00.0", std::nullopt}};
  for (const Case& c : cases) EXPECT_EQ(topo::parse_pci_address(c.text), c.want) << c.text;
  // The first two simd_count lines have no usable number, and the search is expected to go on to
  // the third. The last line has no newline and must still be read.
  const std::string props = "simd_count\nsimd_count x\nsimd_count  104 \nlocation_id 15104\ndomain 1";
  EXPECT_EQ(topo::kfd_property(props, "simd_count"), 104u);
  EXPECT_EQ(topo::kfd_property(props, "location_id"), 15104u);
  EXPECT_EQ(topo::kfd_property(props, "domain"), 1u);
  // The key has to match the whole word; simd is only a prefix of simd_count.
  EXPECT_EQ(topo::kfd_property(props, "simd"), std::nullopt);
}

TEST(TopologyTest, MatchRdmaDevicesBySubnet) {
  // Dereferences without a check, so it is only for literals that parse.
  auto ip = [](const char* t) { return *topo::IpAddress::parse(t); };
  const std::vector<topo::InterfaceRecord> records{
      {"mlx5_0", ip("10.0.0.20"), ip("255.255.255.0")},
      {"mlx5_1", ip("10.0.1.20"), ip("255.255.255.0")},
      {"mlx5_2", ip("fd00::20"), ip("ffff:ffff:ffff:ffff::")},
      {"mlx5_3", ip("10.0.1.21"), ip("ffff:ffff:ffff:ffff::")},  // families differ: never matches
  };
  // mlx5_1 is listed twice to show that a name is reported once, and the order differs from that
  // of the records because the names decide the order of the result.
  const std::vector<std::string> names{"mlx5_3", "mlx5_2", "mlx5_1", "mlx5_0", "mlx5_1"};
  EXPECT_EQ(topo::match_rdma_devices(names, records, {ip("10.0.1.5")}), std::vector<std::string>{"mlx5_1"});
  EXPECT_EQ(topo::match_rdma_devices(names, records, {ip("fd00::1:5"), ip("10.0.0.9")}),
            (std::vector<std::string>{"mlx5_2", "mlx5_0"}));
  // An IPv6 server never matches an IPv4 record, not even its mapped form.
  EXPECT_TRUE(topo::match_rdma_devices(names, records, {ip("::ffff:10.0.1.5")}).empty());
  EXPECT_TRUE(topo::match_rdma_devices(names, {}, {ip("10.0.1.5")}).empty());
  EXPECT_TRUE(topo::match_rdma_devices(names, records, {}).empty());
  // The three-part shorthand that inet_aton accepts is not an address here.
  EXPECT_FALSE(topo::IpAddress::parse("10.0.1").has_value());
}

}  // namespace
