#include "server/src/net/net_cmd.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>

#include "tests/fakes/gpu/pci_tree.hpp"

namespace {

namespace net = vantu::main_linux::net;
namespace fs = std::filesystem;
using vantu::main_linux::RoceArgs;

struct TempDir {
  fs::path dir;
  TempDir() {
    static int n = 0;
    dir = fs::temp_directory_path() / fmt::format("vantu-net-{}-{}", ::getpid(), n++);
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

TEST(NetProbeTest, InterfaceNames) {
  for (const char* ok : {"eth0", "ens1f0np0", "bond0.100", "a", "abcdefghijklmno", "veth-x_y:1"})
    EXPECT_TRUE(net::check_interface_name(ok)) << ok;
  for (std::string bad : {std::string(), std::string("abcdefghijklmnop"), std::string("-S"), std::string("--help"),
                          std::string("a/b"), std::string("eth 0"), std::string("eth\t0"), std::string("eth\n"),
                          std::string("e\x1b[2J"), std::string("a\0b", 3), std::string("e\x7f")}) {
    auto r = net::check_interface_name(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(), "invalid interface name '" + bad + "'");
  }
}

TEST(NetProbeTest, CounterLines) {
  const std::string out =
      "NIC statistics:\n"
      "     rx_packets: 10\n"
      "     rx_prio3_bytes: 7\r\n"
      "     tx_pause_ctrl_phy: 0\n"
      "     RX_PFC_ERRORS: 1\n"
      "\trx_discards_phy: 2   \n"
      "     tx_bytes: 5\n"
      "     rx_out_of_buffer_discard: 3";
  EXPECT_EQ(net::counter_lines(out),
            (std::vector<std::string>{"rx_prio3_bytes: 7", "tx_pause_ctrl_phy: 0", "RX_PFC_ERRORS: 1",
                                      "rx_discards_phy: 2", "rx_out_of_buffer_discard: 3"}));
  EXPECT_TRUE(net::counter_lines("NIC statistics:\n     peer_ifindex: 4\n").empty());
}

TEST(NetTopoTest, GpuListParsing) {
  EXPECT_EQ(net::parse_gpu_list(" 1, ,+2,-3,"), (std::vector<std::int32_t>{1, 2, -3}));
  EXPECT_TRUE(net::parse_gpu_list(",")->empty());
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"0,x", "invalid GPU index 'x': invalid digit found in string"},
      {"1.5", "invalid GPU index '1.5': invalid digit found in string"},
      {"-", "invalid GPU index '-': invalid digit found in string"},
      {"2147483648", "invalid GPU index '2147483648': number too large to fit in target type"},
      {"99999999999x", "invalid GPU index '99999999999x': number too large to fit in target type"},
      {"-2147483649", "invalid GPU index '-2147483649': number too small to fit in target type"},
  };
  for (const Case& c : cases) {
    auto r = net::parse_gpu_list(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message(), c.error);
  }
  EXPECT_EQ(net::parse_gpu_list("-2147483648,2147483647"), (std::vector<std::int32_t>{INT32_MIN, INT32_MAX}));
}

TEST(NetShowTest, DriverDescription) {
  TempDir t;
  ::setenv("VANTU_SYSFS_ROOT", (t.dir / "sys").c_str(), 1);
  vantu_fake_gpu::PciTree tree(t.dir / "sys");
  const std::string nic = tree.device({"pci0000:00", "0000:00:01.0", "0000:01:00.0"}, 0);
  tree.rdma("mlx5_0", nic);
  vantu_fake_gpu::PciTree::put(fs::path(nic) / "vendor", "0x15b3\n");
  fs::create_directories(t.dir / "sys" / "bus" / "pci" / "drivers" / "mlx5_core");
  vantu_fake_gpu::PciTree::link(fs::relative(t.dir / "sys" / "bus" / "pci" / "drivers" / "mlx5_core", nic),
                                fs::path(nic) / "driver");
  EXPECT_EQ(net::driver_description("mlx5_0"), "mlx5_core (NVIDIA Mellanox)");
  struct Case {
    const char* vendor;  // nullptr: no file
    const char* want;
  } cases[] = {{"0x14e4", "mlx5_core (Broadcom)"},       {"0x1dd8\n", "mlx5_core (AMD Pensando)"},
               {"0x8086", "mlx5_core (vendor 0x8086)"},   {"0x00aB", "mlx5_core (vendor 0x00ab)"},
               {"8086", "mlx5_core (vendor unknown)"},    {"0x18086", "mlx5_core (vendor unknown)"},
               {"0x", "mlx5_core (vendor unknown)"},      {nullptr, "mlx5_core (vendor unknown)"}};
  for (const Case& c : cases) {
    if (c.vendor) vantu_fake_gpu::PciTree::put(fs::path(nic) / "vendor", c.vendor);
    else fs::remove(fs::path(nic) / "vendor");
    EXPECT_EQ(net::driver_description("mlx5_0"), c.want) << (c.vendor ? c.vendor : "(none)");
  }
  fs::remove(fs::path(nic) / "driver");
  EXPECT_EQ(net::driver_description("mlx5_0"), "unknown (vendor unknown)");
  EXPECT_EQ(net::driver_description("mlx5_9"), "unknown (vendor unknown)");
  ::unsetenv("VANTU_SYSFS_ROOT");
}

TEST(NetShowTest, PortLines) {
  TempDir t;
  ::setenv("VANTU_SYSFS_ROOT", t.dir.c_str(), 1);
  vantu_fake_gpu::PciTree::put(t.dir / "class/infiniband/mlx5_0/ports/1/gid_attrs/types/3", "RoCE v2\n");
  RoceArgs args;
  net::PortReport roce;
  roce.gid_index = 3;
  roce.traffic_class = 106;
  roce.service_level = 3;
  roce.path_mtu = 4096;
  EXPECT_EQ(net::link_layer_lines(roce), "link layer        : Ethernet / RoCE\n");
  EXPECT_EQ(net::parameter_lines(args, roce),
            "gid_index         : 3   (RoCE v2)\n"
            "traffic_class     : 106  ->  DSCP 26\n"
            "service_level     : 3   (802.1p priority)\n");
  roce.gid_index = 1;
  roce.traffic_class = 0;
  EXPECT_EQ(net::parameter_lines(args, roce),
            "gid_index         : 1   (unknown)\n"
            "traffic_class     : 0  ->  DSCP 0   (best-effort — no DCB/PFC mapping detected)\n"
            "service_level     : 3   (802.1p priority)\n");

  net::PortReport ib;
  ib.infiniband = true;
  ib.partition = "full";
  ib.has_lid = true;
  ib.lid = 7;
  ib.service_level = 2;
  EXPECT_EQ(net::link_layer_lines(ib), "link layer        : InfiniBand   (LID 7)\n");
  args.pkey_index = 1;
  EXPECT_EQ(net::parameter_lines(args, ib),
            "pkey_index        : 1   (full membership)\n"
            "service_level     : 2   (virtual lane, via the SM's SL-to-VL map)\n");
  ib.has_lid = false;
  ib.lid = 0;
  ib.partition_usable = false;
  ib.partition = "P_Key index 1 is empty";
  EXPECT_EQ(net::link_layer_lines(ib),
            "link layer        : InfiniBand   (NO LID — the subnet manager has not\n"
            "                    configured this port; vantu cannot address peers yet)\n");
  EXPECT_EQ(net::parameter_lines(args, ib),
            "pkey_index        : 1   (UNUSABLE — P_Key index 1 is empty)\n"
            "service_level     : 2   (virtual lane, via the SM's SL-to-VL map)\n");
  ::unsetenv("VANTU_SYSFS_ROOT");
}

TEST(NetShowTest, PortCodesOutsideTheVerbsRanges) {
  for (int ll : {0, 1, 2})
    for (int mtu : {1, 3, 5}) EXPECT_TRUE(net::check_port_codes("mlx5_0", 1, ll, mtu)) << ll << " " << mtu;
  struct Case {
    int link_layer, mtu;
    const char* error;
  } cases[] = {{3, 5, "port 1 of mlx5_0 reports link layer 3, outside the verbs range 0-2"},
               {255, 5, "port 1 of mlx5_0 reports link layer 255, outside the verbs range 0-2"},
               {2, 0, "port 1 of mlx5_0 reports active MTU code 0, outside the verbs range 1-5"},
               {1, 6, "port 1 of mlx5_0 reports active MTU code 6, outside the verbs range 1-5"}};
  for (const Case& c : cases) {
    auto r = net::check_port_codes("mlx5_0", 1, c.link_layer, c.mtu);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
  }
}

// Two GPUs and two NICs behind one PCIe switch on node 0; a GPU under another host bridge on
// node 1, with no NIC near it.
struct TopoHost {
  TempDir t;
  vantu_fake_gpu::PciTree tree{t.dir / "sys"};
  std::string gpu0, gpu1, far_gpu;
  net::TopoHost host;
  TopoHost() {
    const std::string rp = "0000:00:01.0", up = "0000:01:00.0";
    gpu0 = tree.device({"pci0000:00", rp, up, "0000:02:00.0", "0000:03:00.0"}, 0);
    gpu1 = tree.device({"pci0000:00", rp, up, "0000:02:01.0", "0000:04:00.0"}, 0);
    tree.rdma("mlx5_0", tree.device({"pci0000:00", rp, up, "0000:02:02.0", "0000:05:00.0"}, 0), {"ens1f0"});
    tree.rdma("mlx5_1", tree.device({"pci0000:00", rp, up, "0000:02:03.0", "0000:06:00.0"}, 0), {"ens1f1"});
    far_gpu = tree.device({"pci0000:80", "0000:80:01.0", "0000:81:00.0"}, 1);
    tree.nvidia_gpu("0000:03:00.0");
    tree.nvidia_gpu("0000:04:00.0");
    host.sys = tree.sys().string();
    host.proc = tree.proc().string();
    host.runtime = "cuda";
    host.gpu_dir = [this](std::int32_t i) -> std::optional<std::string> {
      if (i == 0) return gpu0;
      if (i == 1) return gpu1;
      if (i == 2) return far_gpu;
      return std::nullopt;
    };
  }
  std::string report(std::optional<std::string> devices, std::optional<std::string> gpus) {
    auto r = net::topo_report(vantu::main_linux::net::Topo{std::move(devices), std::move(gpus)}, host);
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : std::string();
  }
};

constexpr const char* kDevices =
    "RDMA devices\n"
    "  mlx5_0   ens1f0\n"
    "  mlx5_1   ens1f1\n"
    "\n";
constexpr const char* kFirstVerdict =
    "At least one GPU has no PIX NIC. Peer-to-peer from that GPU leaves its\n"
    "PCIe switch, which costs most of the link, and the loss is\n"
    "all-or-nothing: one such GPU drags down every rank staging in HBM,\n"
    "including the ones with a local NIC. vantu_scratch_medium=auto will\n"
    "stage every rank in host memory here.\n";
constexpr const char* kHbmVerdict =
    "Every GPU has a PIX NIC: GPUDirect can reach line rate on this host,\n"
    "so vantu_scratch_medium=auto will stage in HBM.\n";

TEST(NetTopoTest, TwoGpusSpreadOverTwoSwitchLocalNics) {
  TopoHost h;
  // The runtime resolves indexes 0 and 1 only: the default list stops at 2.
  h.host.gpu_dir = [&](std::int32_t i) -> std::optional<std::string> {
    if (i == 0) return h.gpu0;
    if (i == 1) return h.gpu1;
    return std::nullopt;
  };
  EXPECT_EQ(h.report(std::nullopt, std::nullopt),
            std::string(kDevices) +
                "GPU runtime: cuda\n"
                "GPU   mlx5_0   mlx5_1   best rail\n"
                "GPU0  PIX      PIX      mlx5_0\n"
                "GPU1  PIX      PIX      mlx5_1\n"
                "\n" +
                kHbmVerdict);
  // Listed alone, GPU1 still counts GPU0 before it.
  EXPECT_EQ(h.report("mlx5_0, mlx5_1", "1"),
            std::string(kDevices) +
                "GPU runtime: cuda\n"
                "GPU   mlx5_0   mlx5_1   best rail\n"
                "GPU1  PIX      PIX      mlx5_1\n"
                "\n" +
                kHbmVerdict);
  // Tie order follows the device list.
  const std::string swapped = h.report("mlx5_1,mlx5_0", "0,1");
  EXPECT_NE(swapped.find("GPU0  PIX      PIX      mlx5_1\nGPU1  PIX      PIX      mlx5_0\n"), std::string::npos)
      << swapped;
}

TEST(NetTopoTest, VerdictsAndDegradedCells) {
  TopoHost h;
  // A GPU whose nearest NIC is SYS still gets a rail.
  EXPECT_EQ(h.report(std::nullopt, "2"),
            std::string(kDevices) +
                "GPU runtime: cuda\n"
                "GPU   mlx5_0   mlx5_1   best rail\n"
                "GPU2  SYS      SYS      mlx5_0\n"
                "\n" +
                kFirstVerdict);
  // An index the runtime does not know: UNKNOWN cells, the first device as rail.
  EXPECT_EQ(h.report(std::nullopt, "-1"),
            std::string(kDevices) +
                "GPU runtime: cuda\n"
                "GPU    mlx5_0   mlx5_1   best rail\n"
                "GPU-1  UNKNOWN  UNKNOWN  mlx5_0\n"
                "\n" +
                kFirstVerdict);
  // Every listed GPU has a PIX NIC, but another GPU of the host has none.
  h.tree.nvidia_gpu("0000:81:00.0");
  EXPECT_EQ(h.report(std::nullopt, "0,1").substr(std::string(kDevices).size()),
            "GPU runtime: cuda\n"
            "GPU   mlx5_0   mlx5_1   best rail\n"
            "GPU0  PIX      PIX      mlx5_0\n"
            "GPU1  PIX      PIX      mlx5_1\n"
            "\n" +
                std::string(kFirstVerdict) +
                "\n"
                "Note: every GPU listed above has a PIX NIC, but some GPU on this host\n"
                "does not. The plugin judges the whole host, so it will stage in host\n"
                "memory. Re-run without --gpu-devices to see the full picture.\n");
  // A host listing that fails: the Note verdict too, and ties fall to the first device.
  fs::remove_all(h.tree.proc() / "driver" / "nvidia" / "gpus" / "0000:81:00.0");
  h.tree.nvidia_gpu("0000:99:00.0");  // does not resolve under bus/pci/devices
  const std::string failed = h.report(std::nullopt, "1");
  EXPECT_NE(failed.find("GPU1  PIX      PIX      mlx5_0\n"), std::string::npos) << failed;
  EXPECT_NE(failed.find("Note: every GPU listed above"), std::string::npos);
}

TEST(NetTopoTest, NoGpusNoDevicesAndWideNames) {
  TopoHost h;
  const std::string no_gpus =
      "No GPUs visible to CUDA or HIP. GPU-to-NIC affinity is what decides\n"
      "whether vantu_scratch_medium=gpu is worth setting, so run this on the\n"
      "inference host with the GPU driver and runtime installed.\n";
  EXPECT_EQ(h.report(std::nullopt, ","), std::string(kDevices) + no_gpus);
  h.host.gpu_dir = [](std::int32_t) { return std::optional<std::string>(); };
  h.host.runtime = "";
  EXPECT_EQ(h.report(std::nullopt, std::nullopt), std::string(kDevices) + no_gpus);
  // Without a runtime the GPU runtime line is left out.
  EXPECT_EQ(h.report("mlx5_bond_0", "0"),
            "RDMA devices\n"
            "  mlx5_bond_0  (no netdev)\n"
            "\n"
            "GPU   mlx5_bond_0  best rail\n"
            "GPU0  UNKNOWN      mlx5_bond_0\n"
            "\n" +
                std::string(kFirstVerdict));
  auto bad = net::topo_report(vantu::main_linux::net::Topo{std::nullopt, "0,zero"}, h.host);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "invalid GPU index 'zero': invalid digit found in string");
  auto none = net::topo_report(vantu::main_linux::net::Topo{" , ", std::nullopt}, h.host);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "no RDMA devices found under /sys/class/infiniband; pass --devices to name them");
  fs::remove_all(h.tree.sys() / "class" / "infiniband");
  EXPECT_FALSE(net::topo_report(vantu::main_linux::net::Topo{std::nullopt, std::nullopt}, h.host));
}

}  // namespace
