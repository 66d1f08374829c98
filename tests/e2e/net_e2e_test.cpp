// `vantu net` as a real process: show over the software RDMA provider and over the system's
// rdma-core, probe with the real ethtool on a veth pair in a network namespace and with a fake
// ethtool, topo over a prepared sysfs tree with the fake HIP runtime, and verify's key check (its
// data path against a server is in net_verify_e2e_test.cpp).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/fakes/gpu/pci_tree.hpp"
#include "tests/fakes/verbs/fake_rdma.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace fv = vantu_fake_verbs;

struct Proc {
  int status = -1;  // exit status; -1 when it did not exit normally in time
  std::string out, err;
};

// Runs `argv` with exactly `env`, collecting both streams; killed after 30 s.
Proc run(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  int o[2], e[2];
  if (::pipe2(o, O_CLOEXEC) != 0 || ::pipe2(e, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, o[1], 1);
  posix_spawn_file_actions_adddup2(&fa, e[1], 2);
  std::vector<char*> a, v;
  for (auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
  a.push_back(nullptr);
  for (auto& s : env) v.push_back(const_cast<char*>(s.c_str()));
  v.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, a[0], &fa, nullptr, a.data(), v.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(o[1]);
  ::close(e[1]);
  Proc p;
  if (rc != 0) {
    ::close(o[0]);
    ::close(e[0]);
    p.err = std::strerror(rc);
    return p;
  }
  pollfd fds[2] = {{o[0], POLLIN, 0}, {e[0], POLLIN, 0}};
  std::string* sinks[2] = {&p.out, &p.err};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  int open = 2;
  char buf[8192];
  while (open > 0) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0 || ::poll(fds, 2, static_cast<int>(left)) <= 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !fds[i].revents) continue;
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      } else {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  if (open > 0) ::kill(pid, SIGKILL);
  for (auto& f : fds)
    if (f.fd >= 0) ::close(f.fd);
  int st = 0;
  ::waitpid(pid, &st, 0);
  p.status = open == 0 && WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return p;
}

std::vector<std::string> base_env() {
  std::vector<std::string> env{"NO_COLOR=1"};
  for (const char* keep : {"PATH", "HOME", "ASAN_OPTIONS", "UBSAN_OPTIONS", "TMPDIR"})
    if (const char* v = std::getenv(keep)) env.push_back(std::string(keep) + "=" + v);
  return env;
}

std::vector<std::string> with(std::vector<std::string> env, const std::vector<std::string>& more) {
  for (const auto& m : more) {
    const std::string name = m.substr(0, m.find('='));
    std::erase_if(env, [&](const std::string& e) { return e.starts_with(name + "="); });
    env.push_back(m);
  }
  return env;
}

std::vector<std::string> vantu(std::vector<std::string> args) {
  args.insert(args.begin(), VANTU_BIN);
  return args;
}

// Standard error without the text logger's event lines (they start with the UTC time).
std::string without_logs(const std::string& err) {
  std::string out;
  std::size_t pos = 0;
  while (pos < err.size()) {
    std::size_t nl = err.find('\n', pos);
    nl = nl == std::string::npos ? err.size() : nl + 1;
    const std::string line = err.substr(pos, nl - pos);
    const bool event = line.size() > 20 && line[4] == '-' && line[7] == '-' && line[10] == 'T' &&
                       std::isdigit(static_cast<unsigned char>(line[0]));
    if (!event) out += line;
    pos = nl;
  }
  return out;
}

std::string lines_from(const std::string& text, const std::string& first) {
  const auto p = text.find(first);
  return p == std::string::npos ? std::string() : text.substr(p);
}

constexpr const char* kGpuDmabuf =
    "GPU memory        : dma-buf registration in libibverbs; the NIC driver accepts or refuses each one\n";

TEST(NetE2e, ShowRocePortWhole) {
  fv::FakeRdma rdma("net-e2e-show-roce");
  Proc p = run(vantu({"net", "show", "--traffic-class", "106", "--service-level", "3"}), with(base_env(), rdma.env()));
  ASSERT_EQ(p.status, 0) << p.err;
  EXPECT_EQ(p.out, std::string("device            : mlx5_0  port 1\n"
                               "NIC driver        : mlx5_core (NVIDIA Mellanox)\n"
                               "link layer        : Ethernet / RoCE\n"
                               "transport         : DC + RC (mlx5)\n"
                               "gid_index         : 3   (RoCE v2)\n"
                               "traffic_class     : 106  ->  DSCP 26\n"
                               "service_level     : 3   (802.1p priority)\n"
                               "path MTU          : 4096\n") +
                       kGpuDmabuf +
                       "peer memory       : none (only the MLNX_OFED or DOCA RDMA stack takes GPU drivers' clients)\n"
                       "\n"
                       "NOTE: this is what vantu WOULD negotiate; it does not prove the fabric\n"
                       "keeps the flow lossless. Use `vantu net probe --device mlx5_0` around a\n"
                       "load run and diff the PFC/pause counters.\n");

  // Peer-memory clients, sorted; an RC-only device; a path MTU below the port's.
  auto spec = fv::roce_device("mlx5_0");
  spec.dc = false;
  rdma.set_devices({spec});
  for (const char* peer : {"nv_mem", "amdkfd"})
    vantu_fake_gpu::PciTree::put(fs::path(rdma.sysfs_root()) / "kernel/mm/memory_peers" / peer / "version", "1\n");
  p = run(vantu({"net", "show", "--traffic-class", "106", "--mtu", "1024"}), with(base_env(), rdma.env()));
  ASSERT_EQ(p.status, 0) << p.err;
  EXPECT_NE(p.out.find("transport         : RC only\n"), std::string::npos) << p.out;
  EXPECT_NE(p.out.find("path MTU          : 1024\n"), std::string::npos) << p.out;
  EXPECT_NE(p.out.find("peer memory       : amdkfd, nv_mem\n"), std::string::npos) << p.out;

  p = run(vantu({"net", "show", "--mtu", "1000"}), with(base_env(), rdma.env()));
  EXPECT_EQ(p.status, 1);
  EXPECT_EQ(p.err, "Error: invalid RDMA mtu 1000: must be one of 256, 512, 1024, 2048, 4096\n");
  p = run(vantu({"net", "show", "--port", "2"}), with(base_env(), rdma.env()));
  EXPECT_EQ(p.status, 1);
  EXPECT_TRUE(p.err.starts_with("Error: failed to query port (port_num=2)\n")) << p.err;
}

TEST(NetE2e, ShowInfinibandWithoutLidAndUnusablePkey) {
  auto ib = fv::infiniband_device("mlx5_0", 0);
  ib.ports[0].pkeys = {0xffff, 0x0000};
  fv::FakeRdma rdma("net-e2e-show-ib", {ib});
  Proc p = run(vantu({"net", "show", "--pkey-index", "1", "--service-level", "2"}), with(base_env(), rdma.env()));
  ASSERT_EQ(p.status, 0) << p.err;
  EXPECT_EQ(p.out, std::string("device            : mlx5_0  port 1\n"
                               "NIC driver        : mlx5_core (NVIDIA Mellanox)\n"
                               "link layer        : InfiniBand   (NO LID — the subnet manager has not\n"
                               "                    configured this port; vantu cannot address peers yet)\n"
                               "transport         : DC + RC (mlx5)\n"
                               "pkey_index        : 1   (UNUSABLE — P_Key index 1 on mlx5_0 port 1 is empty "
                               "(0x0000); this node is not a member of that partition, so every queue pair would "
                               "come up unable to reach its peer)\n"
                               "service_level     : 2   (virtual lane, via the SM's SL-to-VL map)\n"
                               "path MTU          : 4096\n") +
                       kGpuDmabuf +
                       "peer memory       : none (only the MLNX_OFED or DOCA RDMA stack takes GPU drivers' clients)\n"
                       "\n"
                       "NOTE: this is what vantu WOULD negotiate. InfiniBand carries its own\n"
                       "lossless flow control, so there are no PFC counters to diff — use\n"
                       "`vantu net verify` against a running server to prove the data plane.\n");
  p = run(vantu({"net", "show"}), with(base_env(), rdma.env()));
  ASSERT_EQ(p.status, 0) << p.err;
  EXPECT_NE(p.out.find("pkey_index        : 0   (full membership)\n"), std::string::npos) << p.out;
}

TEST(NetE2e, SystemRdmaCoreHasNoDevice) {
  // No software provider on the path: the system's libibverbs on this device-less machine, whose
  // kernel has no RDMA subsystem, cannot list devices at all (ENOSYS).
  const std::string want =
      "Error: failed to get device list\n\nCaused by:\n    Function not implemented (os error 38)\n";
  Proc p = run(vantu({"net", "show"}), base_env());
  EXPECT_EQ(p.status, 1);
  EXPECT_EQ(p.err, want);
  p = run(vantu({"net", "verify", "--server", "127.0.0.1:9900", "--auth-key", std::string(64, 'a')}), base_env());
  EXPECT_EQ(p.status, 1);
  EXPECT_EQ(p.err, want);
}

TEST(NetE2e, VerifyRefusesABadAuthKeyBeforeConnecting) {
  fv::FakeRdma rdma("net-e2e-verify");
  Proc p = run(vantu({"net", "verify", "--server", "127.0.0.1:9900", "--auth-key", "xyz"}),
               with(base_env(), rdma.env()));
  EXPECT_EQ(p.status, 1);
  EXPECT_EQ(p.out, "");
  EXPECT_EQ(without_logs(p.err), "Error: parse --auth-key\n\nCaused by:\n    invalid hex in auth key: Odd number of digits\n");
}

struct FakeEthtool {
  fs::path dir;
  explicit FakeEthtool(const std::string& script) {
    dir = fs::temp_directory_path() / fmt::format("vantu-net-ethtool-{}", ::getpid());
    fs::create_directories(dir);
    std::ofstream(dir / "ethtool") << "#!/bin/sh\n" << script;
    fs::permissions(dir / "ethtool", fs::perms::owner_all);
    // Records its arguments, one per line, so the test sees exactly what it was given.
  }
  ~FakeEthtool() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  std::string path_env() const {
    const char* p = std::getenv("PATH");
    return "PATH=" + dir.string() + ":" + (p ? p : "/usr/bin:/bin");
  }
  std::string args() const {
    std::ifstream f(dir / "args");
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
};

TEST(NetE2e, ProbeWithAFakeEthtool) {
  auto dev = fv::roce_device("mlx5_0", "10.0.0.1", "ens1f1");
  dev.netdevs = {"ens1f1", "ens1f0"};
  fv::FakeRdma rdma("net-e2e-probe", {dev});
  const std::string trailer =
      "\nRun this before and after a load burst and diff the counters: the PFC/\n"
      "pause counters on the RoCE priority should move, and discards should not.\n";
  {
    FakeEthtool e(
        "for a in \"$@\"; do echo \"$a\" >> \"$(dirname \"$0\")/args\"; done\n"
        "printf 'NIC statistics:\\n     rx_packets: 9\\n     rx_prio3_pause: 4\\r\\n     tx_pfc_frames: 2\\n"
        "     rx_discards_phy: 1\\n     tx_bytes: 3\\n'\n");
    Proc p = run(vantu({"net", "probe"}), with(base_env(), with(rdma.env(), {e.path_env()})));
    ASSERT_EQ(p.status, 0) << p.err;
    EXPECT_EQ(e.args(), "-S\nens1f0\n");
    EXPECT_EQ(p.err, "warning: mlx5_0 exposes multiple netdevs (ens1f0, ens1f1); probing ens1f0\n");
    EXPECT_EQ(p.out, "device mlx5_0 -> netdev ens1f0\n\nrx_prio3_pause: 4\ntx_pfc_frames: 2\nrx_discards_phy: 1\n" +
                         trailer);
  }
  {
    FakeEthtool e("echo \"no stats for $2\" >&2\nexit 3\n");
    Proc p = run(vantu({"net", "probe", "--netdev", "eth7"}), with(base_env(), with(rdma.env(), {e.path_env()})));
    EXPECT_EQ(p.status, 1);
    EXPECT_EQ(p.out, "netdev eth7 (explicit --netdev override)\n\n");
    // ethtool's message as it wrote it, its newline included.
    EXPECT_EQ(p.err, "Error: ethtool -S eth7 failed: no stats for eth7\n\n");
  }
  {
    FakeEthtool e("kill -9 $$\n");
    Proc p = run(vantu({"net", "probe", "--netdev", "eth7"}), with(base_env(), with(rdma.env(), {e.path_env()})));
    EXPECT_EQ(p.status, 1);
    EXPECT_EQ(p.err, "Error: ethtool -S eth7 failed: \n");
  }
  // Names that ethtool could read as options, or that are no interface names, never reach it.
  for (const char* bad : {"--netdev=-S", "--netdev=--version", "--netdev=a/b", "--netdev=", "--netdev=abcdefghijklmnop"}) {
    FakeEthtool e("touch \"$(dirname \"$0\")/ran\"\n");
    Proc p = run(vantu({"net", "probe", bad}), with(base_env(), with(rdma.env(), {e.path_env()})));
    EXPECT_EQ(p.status, 1) << bad;
    EXPECT_EQ(p.err, fmt::format("Error: invalid interface name '{}'\n", std::string(bad).substr(9))) << bad;
    EXPECT_FALSE(fs::exists(e.dir / "ran")) << bad;
  }
  Proc missing = run(vantu({"net", "probe", "--netdev", "eth7"}), with(base_env(), with(rdma.env(), {"PATH=/nonexistent"})));
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err,
            "Error: running `ethtool -S` (is ethtool installed?)\n\nCaused by:\n    No such file or directory (os error "
            "2)\n");
  Proc unknown = run(vantu({"net", "probe", "--device", "mlx5_9"}), with(base_env(), rdma.env()));
  EXPECT_EQ(unknown.status, 1);
  EXPECT_TRUE(unknown.err.starts_with("Error: reading " + rdma.sysfs_root() + "/class/infiniband/mlx5_9/device/net\n"))
      << unknown.err;
  auto bare = fv::roce_device("mlx5_0");
  bare.netdevs.clear();
  rdma.set_devices({bare});
  const fs::path net_dir = fs::path(rdma.sysfs_root()) / "devices/pci0000:00/0000:3b:00.0/net";
  fs::remove_all(net_dir);
  fs::create_directories(net_dir);
  Proc none = run(vantu({"net", "probe"}), with(base_env(), rdma.env()));
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.err, "Error: no netdev found for mlx5_0\n");
}

// A network namespace with a veth pair, removed in every case.
struct Netns {
  std::string name = fmt::format("vantu-net-e2e-{}", ::getpid());
  bool ok = false;
  Netns() {
    if (::geteuid() != 0) return;
    ok = run({"ip", "netns", "add", name}, base_env()).status == 0 &&
         run({"ip", "netns", "exec", name, "ip", "link", "add", "vtest0", "type", "veth", "peer", "name", "vtest1"},
             base_env())
                 .status == 0;
  }
  ~Netns() { run({"ip", "netns", "del", name}, base_env()); }
};

TEST(NetE2e, ProbeVethWithTheRealEthtool) {
  if (run({"ethtool", "--version"}, base_env()).status != 0) GTEST_SKIP() << "ethtool is not installed";
  Netns ns;
  if (!ns.ok) GTEST_SKIP() << "cannot create a network namespace with a veth pair here (needs root)";
  // The RDMA device's interface is the veth end; ethtool runs inside the namespace that holds it.
  fv::FakeRdma rdma("net-e2e-veth", {fv::roce_device("mlx5_0", "10.0.0.1", "vtest0")});
  Proc p = run({"ip", "netns", "exec", ns.name, VANTU_BIN, "net", "probe"}, with(base_env(), rdma.env()));
  ASSERT_EQ(p.status, 0) << p.err;
  EXPECT_EQ(p.out,
            "device mlx5_0 -> netdev vtest0\n\n"
            "(no prio/pause/pfc/discard counters exposed by vtest0)\n"
            "\nRun this before and after a load burst and diff the counters: the PFC/\n"
            "pause counters on the RoCE priority should move, and discards should not.\n");
  Proc gone = run({"ip", "netns", "exec", ns.name, VANTU_BIN, "net", "probe", "--netdev", "vtest9"}, base_env());
  EXPECT_EQ(gone.status, 1);
  EXPECT_TRUE(gone.err.starts_with("Error: ethtool -S vtest9 failed: ")) << gone.err;
}

// Two AMD GPUs behind one PCIe switch with mlx5_0 and mlx5_1, seen through the fake HIP runtime
// found under ROCM_PATH; KFD reports both as compute nodes.
struct TopoHost {
  fs::path dir = fs::temp_directory_path() / fmt::format("vantu-net-topo-{}", ::getpid());
  vantu_fake_gpu::PciTree tree{dir / "sys"};
  std::vector<std::string> env;
  TopoHost() {
    const std::string rp = "0000:00:01.0", up = "0000:01:00.0";
    tree.device({"pci0000:00", rp, up, "0000:02:00.0", "0000:03:00.0"}, 0);
    tree.device({"pci0000:00", rp, up, "0000:02:01.0", "0000:04:00.0"}, 0);
    tree.rdma("mlx5_0", tree.device({"pci0000:00", rp, up, "0000:02:02.0", "0000:05:00.0"}, 0), {"ens1f0"});
    tree.rdma("mlx5_1", tree.device({"pci0000:00", rp, up, "0000:02:03.0", "0000:06:00.0"}, 0), {"ens1f1"});
    tree.device({"pci0000:80", "0000:80:01.0", "0000:81:00.0"}, 1);
    tree.amd_gpu("0000:03:00.0", 1);
    tree.amd_gpu("0000:04:00.0", 2);
    env = with(base_env(), {"VANTU_SYSFS_ROOT=" + tree.sys().string(), "ROCM_PATH=" VANTU_FAKE_GPU_DIR "/rocm",
                            R"(VANTU_FAKE_GPU={"devices": [{"pci_bus_id": "0000:03:00.0"}, {"pci_bus_id": "0000:04:00.0"}, {"pci_bus_id": "0000:81:00.0"}]})"});
  }
  ~TopoHost() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

constexpr const char* kTopoDevices =
    "RDMA devices\n"
    "  mlx5_0   ens1f0\n"
    "  mlx5_1   ens1f1\n"
    "\n";

TEST(NetE2e, TopoOverTheFakeHipRuntime) {
  TopoHost h;
  Proc p = run(vantu({"net", "topo", "--gpu-devices", "0,1"}), h.env);
  ASSERT_EQ(p.status, 0) << p.err;
  EXPECT_EQ(p.out, std::string(kTopoDevices) +
                       "GPU runtime: hip\n"
                       "GPU   mlx5_0   mlx5_1   best rail\n"
                       "GPU0  PIX      PIX      mlx5_0\n"
                       "GPU1  PIX      PIX      mlx5_1\n"
                       "\n"
                       "Every GPU has a PIX NIC: GPUDirect can reach line rate on this host,\n"
                       "so vantu_scratch_medium=auto will stage in HBM.\n");
  // The same host with only the two switch-local GPUs visible: the default list is GPU0 and GPU1.
  const auto two = with(h.env, {R"(VANTU_FAKE_GPU={"devices": [{"pci_bus_id": "0000:03:00.0"}, {"pci_bus_id": "0000:04:00.0"}]})"});
  Proc all = run(vantu({"net", "topo"}), two);
  ASSERT_EQ(all.status, 0) << all.err;
  EXPECT_EQ(all.out, p.out);
  p = run(vantu({"net", "topo", "--gpu-devices", "1"}), h.env);
  ASSERT_EQ(p.status, 0) << p.err;
  EXPECT_NE(p.out.find("GPU1  PIX      PIX      mlx5_1\n\nEvery GPU has a PIX NIC"), std::string::npos) << p.out;

  // Without --gpu-devices every index the runtime resolves is listed: GPU2 sits on the other
  // socket (SYS), which is not a KFD compute node here, so only the listed GPUs decide.
  p = run(vantu({"net", "topo"}), h.env);
  ASSERT_EQ(p.status, 0) << p.err;
  EXPECT_NE(p.out.find("GPU2  SYS      SYS      mlx5_0\n\nAt least one GPU has no PIX NIC."), std::string::npos)
      << p.out;

  p = run(vantu({"net", "topo", "--gpu-devices", ","}), h.env);
  EXPECT_EQ(p.status, 0);
  EXPECT_EQ(p.out, std::string(kTopoDevices) +
                       "No GPUs visible to CUDA or HIP. GPU-to-NIC affinity is what decides\n"
                       "whether vantu_scratch_medium=gpu is worth setting, so run this on the\n"
                       "inference host with the GPU driver and runtime installed.\n");
  p = run(vantu({"net", "topo", "--gpu-devices", "0,-1"}), h.env);
  ASSERT_EQ(p.status, 0) << p.err;
  EXPECT_NE(p.out.find("GPU-1  UNKNOWN  UNKNOWN  mlx5_0\n"), std::string::npos) << p.out;
  p = run(vantu({"net", "topo", "--gpu-devices", "0,one"}), h.env);
  EXPECT_EQ(p.status, 1);
  EXPECT_EQ(p.err, "Error: invalid GPU index 'one': invalid digit found in string\n");
  EXPECT_EQ(p.out, "");

  // No runtime at all: the default list is empty.
  auto no_gpu = with(h.env, {"ROCM_PATH=/nonexistent"});
  p = run(vantu({"net", "topo"}), no_gpu);
  EXPECT_EQ(p.status, 0);
  EXPECT_NE(p.out.find("No GPUs visible to CUDA or HIP."), std::string::npos) << p.out;
  p = run(vantu({"net", "topo", "--devices", "mlx5_1"}), with(base_env(), {"VANTU_SYSFS_ROOT=/nonexistent"}));
  EXPECT_EQ(p.status, 0) << p.err;
  EXPECT_EQ(lines_from(p.out, "RDMA devices"), "RDMA devices\n  mlx5_1   (no netdev)\n\n"
                                               "No GPUs visible to CUDA or HIP. GPU-to-NIC affinity is what decides\n"
                                               "whether vantu_scratch_medium=gpu is worth setting, so run this on the\n"
                                               "inference host with the GPU driver and runtime installed.\n");
  p = run(vantu({"net", "topo"}), with(base_env(), {"VANTU_SYSFS_ROOT=/nonexistent"}));
  EXPECT_EQ(p.status, 1);
  EXPECT_EQ(p.err, "Error: no RDMA devices found under /sys/class/infiniband; pass --devices to name them\n");
}

}  // namespace
