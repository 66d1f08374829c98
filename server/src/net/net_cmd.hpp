// `vantu net`: what a NIC would negotiate (show), a proof of the data plane against a server
// (verify), a NIC's lossless-priority counters (probe) and GPU-to-NIC PCIe affinity (topo).
//
// This folder, net/: the `vantu net` command. It includes common/, proto/, the client library's
// RDMA, RoCE, GPU and topology parts and, of main_linux/, the command records only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "client/src/topology.hpp"
#include "common/src/error.hpp"
#include "server/src/main_linux/cli_args.hpp"

namespace vantu::main_linux::net {

// What the port query settles for one device and port.
struct PortReport {
  std::string partition;  // InfiniBand: "full", "limited", or the text of the P_Key error
  bool partition_usable = true;
  bool has_lid = false;
  std::uint16_t lid = 0;
  std::uint32_t path_mtu = 0;
  bool infiniband = false;
  bool dc_capable = false;
  std::uint8_t gid_index = 0;
  std::uint8_t traffic_class = 0;
  std::uint8_t service_level = 0;
};

vantu::Error device_not_found(const std::string& device);
vantu::Result<PortReport> query_port(const RoceArgs& args);
// The verbs layer reports link layers 0-2 and active MTU codes 1-5; anything else fails the query.
vantu::Status check_port_codes(const std::string& device, std::uint8_t port, int link_layer, int active_mtu);
// "mlx5_core (NVIDIA Mellanox)": the kernel driver and the PCI vendor of an RDMA device.
std::string driver_description(const std::string& device);
// The link-layer line(s) and the parameter lines of a port, each ending in "\n".
std::string link_layer_lines(const PortReport& r);
std::string parameter_lines(const RoceArgs& args, const PortReport& r);
// The whole `show` report.
vantu::Result<std::string> show_report(const RoceArgs& args);

// A name `ethtool` takes as an interface and never as an option: 1-15 bytes, no leading '-', no
// '/', white space or control bytes. Error: "invalid interface name '{}'".
vantu::Status check_interface_name(const std::string& name);
// The counter lines of `ethtool -S` output worth showing, trimmed, in output order.
std::vector<std::string> counter_lines(const std::string& ethtool_stdout);
vantu::Status probe(const Probe& args);

// Where `topo` looks: sysfs and procfs roots, the GPU runtime's answers.
struct TopoHost {
  std::string sys = vantu::sysfs::root();
  std::string proc = "/proc";
  vantu_client::topology::GpuDirFn gpu_dir;  // empty: the GPU runtime (pci_device_dir)
  // "cuda", "hip", or empty without one; unset: asked of the GPU runtime when the report needs it.
  std::optional<std::string> runtime;
};
// "invalid GPU index '{}': {}" for an item that is not a signed 32-bit decimal.
vantu::Result<std::vector<std::int32_t>> parse_gpu_list(const std::string& text);
vantu::Result<std::string> topo_report(const Topo& args, const TopoHost& host);

}  // namespace vantu::main_linux::net
