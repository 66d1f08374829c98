// The router's engine build over the fake sysfs tree and the software RDMA provider (first on
// the library path of this test).
#include "router/src/client_setup.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "client/src/engine/engine.hpp"
#include "client/src/rdma/rdma.hpp"
#include "tests/fakes/verbs/fake_rdma.hpp"

namespace vantu_router {
namespace {

using namespace vantu_fake_verbs;
using vantu_client::engine::PluginConfig;

// mlx5_0 on an interface this host lacks, mlx5_1 on the loopback interface (127.0.0.0/8).
std::vector<DeviceSpec> two_devices() {
  return {roce_device("mlx5_0", "10.0.0.1", "fakeeth0", "0000:3b:00.0"), roce_device("mlx5_1", "127.0.0.1", "lo", "0000:af:00.0")};
}

struct SysfsRoot {
  explicit SysfsRoot(const FakeRdma& rdma) { ::setenv("VANTU_SYSFS_ROOT", rdma.sysfs_root().c_str(), 1); }
  ~SysfsRoot() { ::unsetenv("VANTU_SYSFS_ROOT"); }
};

std::string write_file(const FakeRdma& rdma, const std::string& name, const std::string& text) {
  const std::string path = rdma.dir() + "/" + name;
  std::ofstream(path) << text;
  return path;
}

// Which device the router's engine takes, by what the environment and the configuration file
// name and by where the servers are.
TEST(RouterEngineBuild, DeviceOnTheServersSubnetUnlessOneIsNamed) {
  FakeRdma rdma("router-devices", two_devices());
  SysfsRoot root(rdma);
  const std::string with_devices = write_file(rdma, "with.yaml", "rdma_devices: [mlx5_7]\n");
  const std::string without_devices = write_file(rdma, "without.yaml", "servers: ['127.0.0.1:9900']\n");
  const std::string empty_list = write_file(rdma, "empty.yaml", "rdma_devices: []\n");
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::vector<std::string> servers;
    std::vector<std::string> want;
  };
  const std::vector<std::string> configured{"mlx5_0"};  // as the configuration resolved them
  const std::vector<Case> cases = {
      {"nothing named", {}, {"127.0.0.1:9900"}, {"mlx5_1"}},
      {"a server by name", {}, {"localhost:9900"}, {"mlx5_1"}},
      {"no server on a device's subnet", {}, {"192.0.2.7:9900"}, configured},
      {"no server gives an address", {}, {"no-such-host.invalid:9900"}, configured},
      {"VANTU_RDMA_DEVICES empty", {{"VANTU_RDMA_DEVICES", ""}}, {"127.0.0.1:9900"}, configured},
      {"VANTU_RDMA_DEVICE", {{"VANTU_RDMA_DEVICE", "mlx5_0"}}, {"127.0.0.1:9900"}, configured},
      {"file lists devices", {{"VANTU_CONFIG", with_devices}}, {"127.0.0.1:9900"}, configured},
      {"file lists none", {{"VANTU_CONFIG", without_devices}}, {"127.0.0.1:9900"}, {"mlx5_1"}},
      {"file lists an empty list", {{"VANTU_CONFIG", empty_list}}, {"127.0.0.1:9900"}, {"mlx5_1"}},
      {"file unreadable", {{"VANTU_CONFIG", rdma.dir() + "/missing.yaml"}}, {"127.0.0.1:9900"}, {"mlx5_1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PluginConfig config;
    config.servers = c.servers;
    choose_rdma_device(config, [&](const char* name) -> std::optional<std::string> {
      auto it = c.env.find(name);
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    });
    EXPECT_EQ(config.rdma_devices, c.want);
  }

  // Both devices on a server's subnet: the first in name order.
  auto both = two_devices();
  both[0] = roce_device("mlx5_0", "127.0.0.1", "lo", "0000:3b:00.0");
  rdma.set_devices(both);
  PluginConfig config;
  config.servers = {"127.0.0.1:9900"};
  config.rdma_devices = {"mlx5_9"};
  choose_rdma_device(config, [](const char*) -> std::optional<std::string> { return std::nullopt; });
  EXPECT_EQ(config.rdma_devices, std::vector<std::string>{"mlx5_0"});
}

// The whole build from the process environment: the engine's one rail comes up on the device
// that shares the server's subnet.
TEST(RouterEngineBuild, EngineRailIsTheDiscoveredDevice) {
  FakeRdma rdma("router-engine", two_devices());
  rdma.export_env();
  ::setenv("VANTU_SERVERS", "127.0.0.1:9", 1);
  ::setenv("VANTU_TRANSPORT", "rdma", 1);
  ::unsetenv("VANTU_CONFIG");
  ::unsetenv("VANTU_RDMA_DEVICES");
  ::unsetenv("VANTU_RDMA_DEVICE");
  auto engine = build_router_client();
  ::unsetenv("VANTU_SERVERS");
  ::unsetenv("VANTU_TRANSPORT");
  ASSERT_TRUE(engine) << engine.error().render();
  EXPECT_EQ((*engine)->config().rdma_devices, std::vector<std::string>{"mlx5_1"});
  const auto& rails = (*engine)->rails();
  ASSERT_EQ(rails.size(), 1u);
  ASSERT_TRUE(rails[0].has_value());
  EXPECT_EQ(rails[0]->device->device, "mlx5_1");
  ::unsetenv("VANTU_SYSFS_ROOT");
}

}  // namespace
}  // namespace vantu_router
