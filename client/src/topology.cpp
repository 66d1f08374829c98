#include "client/src/topology.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>

namespace vantu_client::topology {

namespace fs = std::filesystem;

std::vector<std::string> rdma_device_netdevs(const std::string& device, const std::string& root) {
  std::vector<std::string> out;
  std::error_code ec;
  const fs::path dev = fs::path(root) / device;
  for (fs::directory_iterator it(dev / "device" / "net", ec), end; !ec && it != end; it.increment(ec))
    out.push_back(it->path().filename().string());
  ec.clear();
  for (fs::directory_iterator port(dev / "ports", ec), end; !ec && port != end; port.increment(ec)) {
    std::error_code ec2;
    for (fs::directory_iterator nd(port->path() / "gid_attrs" / "ndevs", ec2), e2; !ec2 && nd != e2; nd.increment(ec2)) {
      std::ifstream f(nd->path());
      std::string name;
      if (f && std::getline(f, name)) {
        while (!name.empty() && (name.back() == '\n' || name.back() == ' ')) name.pop_back();
        if (!name.empty()) out.push_back(name);
      }
    }
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::vector<std::string> list_rdma_devices(const std::string& root) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec))
    out.push_back(it->path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace vantu_client::topology
