// Test side of the software RDMA provider: describe devices, write the matching sysfs tree, run
// the broker, spawn processes that use the provider, read their counters and inject faults.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace vantu_fake_verbs {

struct GidSpec {
  std::string gid;   // textual IPv6 form
  int type = 2;      // 0 InfiniBand / RoCE v1 ("IB/RoCE v1"), 1 RoCE v1, 2 RoCE v2
  std::string ndev;  // network interface the GID belongs to (RoCE)
};

struct PortSpec {
  bool infiniband = false;
  std::string state = "active";  // down, init, armed, active, active_defer
  std::uint32_t active_mtu = 4096;
  std::uint32_t max_mtu = 4096;
  std::uint16_t lid = 0;
  std::vector<GidSpec> gids;
  std::vector<std::uint16_t> pkeys{0xffff};
};

struct DeviceSpec {
  std::string name;
  bool mlx5 = true;
  bool dc = true;
  bool mem_windows = true;  // type 1 memory windows
  int numa_node = 0;
  std::string pci = "0000:3b:00.0";
  std::string vendor = "0x15b3";
  std::string device_id = "0x1017";
  std::string driver = "mlx5_core";
  std::vector<std::string> netdevs;  // device/net entries, one per port in order
  std::vector<PortSpec> ports;
  nlohmann::json faults = nlohmann::json::object();  // see apply_faults in verbs.cpp
};

// A RoCE device with one Ethernet port: link-local and IPv4-mapped GIDs, each as RoCE v1 and v2.
DeviceSpec roce_device(const std::string& name, const std::string& ipv4 = "10.0.0.1",
                       const std::string& netdev = "fakeeth0", const std::string& pci = "0000:3b:00.0");
// An InfiniBand device with one port holding `lid`.
DeviceSpec infiniband_device(const std::string& name, std::uint16_t lid = 7, const std::string& pci = "0000:5e:00.0");

// Writes <root>/class/infiniband/<dev> (a link into <root>/devices/...), the ports' gids,
// gid_attrs/types, gid_attrs/ndevs and pkeys, device/net, vendor, numa_node, the driver link,
// <root>/class/net/<if> with dev_port and <root>/devices/system/node/node<N>/cpulist.
void write_sysfs(const std::string& root, const std::vector<DeviceSpec>& devices);

// The description file the software libibverbs reads (VANTU_FAKE_VERBS_DEVICES).
nlohmann::json description(const std::vector<DeviceSpec>& devices);

struct Child {
  pid_t pid = -1;
  int in = -1;   // its standard input
  int out = -1;  // its standard output
};

// Starts `path` with `args` and the environment `env` (NAME=value), stdin and stdout piped.
Child spawn(const std::string& path, const std::vector<std::string>& args, const std::vector<std::string>& env);
// Reads one line from a child within `timeout_ms`; nullopt on timeout or end of file.
std::optional<std::string> read_line(int fd, int timeout_ms);
bool write_line(int fd, const std::string& line);
// Waits for a child to end within `timeout_ms` (then kills it); its wait status.
int reap(Child& c, int timeout_ms);

class FakeRdma {
 public:
  // Makes a directory named after `name` under the temporary directory, writes the description
  // and the sysfs tree, and starts the broker there.
  explicit FakeRdma(const std::string& name, std::vector<DeviceSpec> devices = {roce_device("mlx5_0")});
  ~FakeRdma();
  FakeRdma(const FakeRdma&) = delete;
  FakeRdma& operator=(const FakeRdma&) = delete;

  const std::string& dir() const { return dir_; }
  std::string sysfs_root() const { return dir_ + "/sys"; }
  std::string broker_socket() const { return dir_ + "/broker.sock"; }
  std::string devices_file() const { return dir_ + "/devices.json"; }
  static std::string library_dir();

  // Rewrites the description and the sysfs tree; processes see it at their next device listing.
  void set_devices(std::vector<DeviceSpec> devices);
  // NAME=value entries a process using the provider needs, LD_LIBRARY_PATH first.
  std::vector<std::string> env() const;
  // The same variables (except LD_LIBRARY_PATH, fixed at start-up) set in this process.
  void export_env() const;

  // Live counters of a process that uses the provider, read through the broker.
  std::map<std::string, long long> counters(pid_t pid) const;
  // The counters a process wrote when it exited normally; nullopt when there is no such file.
  std::optional<std::map<std::string, long long>> exit_counters(pid_t pid) const;
  // Sends a fault to every process using the provider (pid 0) or to one; how many it reached.
  unsigned inject(const nlohmann::json& fault, pid_t pid = 0) const;

 private:
  std::string dir_;
  std::vector<DeviceSpec> devices_;
  Child broker_;
};

std::map<std::string, long long> parse_counters(const std::string& text);

}  // namespace vantu_fake_verbs
