// What sysfs says about the host's RDMA devices.
#pragma once

#include <string>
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

}  // namespace vantu_client::topology
