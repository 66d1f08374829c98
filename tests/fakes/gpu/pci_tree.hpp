// Test side: writes a host's PCI tree the way Linux lays it out (device directories nested under
// their bridges in devices/, bus/pci/devices and class/infiniband as symbolic links into it, NUMA
// files, the GPU drivers' listings and KFD nodes), so code that resolves links sees real paths.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace vantu_fake_gpu {

class PciTree {
 public:
  // `root` is the directory standing in for /sys; procfs goes to `root`/../proc.
  explicit PciTree(std::filesystem::path root) : root_(std::move(root)) {
    std::filesystem::create_directories(root_);
  }
  const std::filesystem::path& sys() const { return root_; }
  std::filesystem::path proc() const { return root_.parent_path() / "proc"; }

  // Creates devices/<chain...>; every component after the host bridge gets its bus/pci/devices
  // link. `numa` is written to the last component (and to components created on the way).
  // Returns the device's real directory.
  std::string device(std::initializer_list<std::string> chain, int numa = -1) {
    std::filesystem::path p = root_ / "devices";
    std::filesystem::path rel = "../../../devices";
    bool first = true;
    for (const std::string& c : chain) {
      p /= c;
      rel /= c;
      if (!std::filesystem::exists(p)) {
        std::filesystem::create_directories(p);
        put(p / "numa_node", fmt::format("{}\n", numa));
      }
      if (!first) link(rel, root_ / "bus" / "pci" / "devices" / c);
      first = false;
    }
    put(p / "numa_node", fmt::format("{}\n", numa));
    return std::filesystem::canonical(p).string();
  }

  // An RDMA device on PCI directory `dir`: class/infiniband/<name> -> <dir>/infiniband/<name>,
  // whose device link points back at <dir>; `netdevs` under <dir>/net; `ndevs[port][gid]` the
  // GID entries' interface names (empty text: an unused entry).
  void rdma(const std::string& name, const std::string& dir, const std::vector<std::string>& netdevs = {},
            const std::vector<std::vector<std::string>>& ndevs = {}) {
    const std::filesystem::path ib = std::filesystem::path(dir) / "infiniband" / name;
    std::filesystem::create_directories(ib);
    link("../..", ib / "device");
    for (const auto& n : netdevs) std::filesystem::create_directories(std::filesystem::path(dir) / "net" / n);
    for (std::size_t p = 0; p < ndevs.size(); ++p)
      for (std::size_t g = 0; g < ndevs[p].size(); ++g)
        put(ib / "ports" / std::to_string(p + 1) / "gid_attrs" / "ndevs" / std::to_string(g), ndevs[p][g] + "\n");
    link(std::filesystem::relative(ib, root_ / "class" / "infiniband"), root_ / "class" / "infiniband" / name);
  }

  void nvidia_gpu(const std::string& address) {
    std::filesystem::create_directories(proc() / "driver" / "nvidia" / "gpus" / address);
  }
  // An amdgpu-bound device; with `kfd_node` >= 0 a KFD compute node reports it.
  void amd_gpu(const std::string& address, int kfd_node, std::uint64_t simd_count = 104) {
    const std::filesystem::path drv = root_ / "bus" / "pci" / "drivers" / "amdgpu";
    std::filesystem::create_directories(drv);
    put(drv / "new_id", "");
    link(std::filesystem::path("../../../../bus/pci/devices") / address, drv / address);
    if (kfd_node < 0) return;
    unsigned domain = 0, bus = 0, dev = 0, fn = 0;
    std::sscanf(address.c_str(), "%x:%x:%x.%x", &domain, &bus, &dev, &fn);
    const std::uint64_t location = (bus << 8) | (dev << 3) | fn;
    kfd(kfd_node, fmt::format("cpu_cores_count 0\nsimd_count {}\nlocation_id {}\ndomain {}\n", simd_count, location,
                              domain));
  }
  void kfd(int node, const std::string& properties) {
    put(root_ / "class" / "kfd" / "kfd" / "topology" / "nodes" / std::to_string(node) / "properties", properties);
  }

  static void put(const std::filesystem::path& p, const std::string& text) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p) << text;
  }
  static void link(const std::filesystem::path& target, const std::filesystem::path& at) {
    std::filesystem::create_directories(at.parent_path());
    std::error_code ec;
    std::filesystem::remove(at, ec);
    std::filesystem::create_symlink(target, at);
  }

 private:
  std::filesystem::path root_;
};

}  // namespace vantu_fake_gpu
