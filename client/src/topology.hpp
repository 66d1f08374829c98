// What sysfs and procfs say about the host: the RDMA devices and their network interfaces, where
// NICs and GPUs sit in the PCI tree and how far apart they are, the host's GPUs, and which RDMA
// devices share a subnet with a server. Every read is best effort: a missing or unreadable file
// gives an empty list, an unknown value or no answer, never an error.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/src/sysfs_root.hpp"

namespace vantu_client::topology {

// The network interfaces of one RDMA device (device/net and each port's gid_attrs/ndevs), sorted,
// without duplicates; parts that cannot be read add nothing. `root` is class/infiniband under the
// sysfs root.
std::vector<std::string> rdma_device_netdevs(const std::string& device,
                                             const std::string& root = vantu::sysfs::path("class/infiniband"));
// The entries under `root` in ascending order; empty when it cannot be read.
std::vector<std::string> list_rdma_devices(const std::string& root = vantu::sysfs::path("class/infiniband"));

// How two PCI devices are connected, nearest first; the numeric order is the sort order.
enum class PciDistance : std::uint8_t { Pix = 0, Pxb = 1, Phb = 2, Node = 3, Sys = 4, Unknown = 5 };
// "PIX", "PXB", "PHB", "NODE", "SYS", "UNKNOWN".
std::string_view pci_distance_label(PciDistance d);

struct NicLocality {
  std::string device;
  PciDistance distance = PciDistance::Unknown;
  bool operator==(const NicLocality&) const = default;
};

// The canonical PCI directory of an RDMA device (class/infiniband/<device>/device resolved).
std::optional<std::string> rdma_device_pci_dir(const std::string& device,
                                               const std::string& root = vantu::sysfs::path("class/infiniband"));
// The canonical PCI directory of GPU `index` as the process's GPU runtime numbers devices: its PCI
// bus id looked up under bus/pci/devices. None without a runtime or for an index it rejects.
std::optional<std::string> pci_device_dir(std::int32_t index);
// The directory of PCI address `bus_id` under <root>/bus/pci/devices, canonical; none when absent.
std::optional<std::string> pci_bus_dir(const std::string& bus_id, const std::string& root = vantu::sysfs::root());

// <dir>/numa_node as a non-negative node; unknown for -1, a missing file or other text.
std::optional<std::int32_t> read_numa_node(const std::string& pci_dir);
// The components from the host bridge ("pci0000:00") to the device; empty outside the PCI tree.
std::vector<std::string> pci_chain(const std::string& path);
PciDistance pci_distance(const std::string& a, const std::string& b);

// What a GPU index resolves to; the default asks the GPU runtime (pci_device_dir).
using GpuDirFn = std::function<std::optional<std::string>(std::int32_t)>;
// One record per device, sorted by distance to the GPU (stable: ties keep the given order).
std::vector<NicLocality> nic_locality(std::int32_t gpu, const std::vector<std::string>& devices,
                                      const GpuDirFn& gpu_dir = {},
                                      const std::string& root = vantu::sysfs::path("class/infiniband"));
// The names of the devices nearest to `target`, in the given order.
std::vector<std::string> rank_by_pci_distance(const std::vector<std::pair<std::string, std::string>>& devices,
                                              const std::string& target);

// Where list_gpus looks: the sysfs root and the procfs root.
struct HostRoots {
  std::string sys = vantu::sysfs::root();
  std::string proc = "/proc";
};
// The host's GPUs (NVIDIA from the driver's proc listing, amdgpu devices that KFD reports as
// compute nodes) as canonical PCI directories, in ascending PCI address order. None when a listing
// that exists cannot be read or a GPU's directory does not resolve.
std::optional<std::vector<std::string>> list_gpus(const HostRoots& roots = {});

// Helpers of list_gpus, exposed for their tests.
std::optional<std::pair<std::uint32_t, std::uint32_t>> parse_pci_address(std::string_view text);
std::optional<std::uint64_t> kfd_property(std::string_view text, std::string_view key);

// An IPv4 or IPv6 address.
struct IpAddress {
  bool v6 = false;
  std::array<std::uint8_t, 16> bytes{};  // IPv4 in the first four
  static std::optional<IpAddress> parse(const std::string& text);
  bool operator==(const IpAddress&) const = default;
};
// One address of one interface of an RDMA device, with that interface's netmask.
struct InterfaceRecord {
  std::string device;
  IpAddress address;
  IpAddress netmask;
};
// In the order of `names`, each name once: the devices with an interface whose subnet covers one
// of `servers` (same family on all three).
std::vector<std::string> match_rdma_devices(const std::vector<std::string>& names,
                                            const std::vector<InterfaceRecord>& records,
                                            const std::vector<IpAddress>& servers);

}  // namespace vantu_client::topology
