// The product's sysfs readers pointed at the tree the software provider's test utility writes,
// through the one root setting (VANTU_SYSFS_ROOT).
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/src/topology.hpp"
#include "server/src/bench_linux/bench_linux.hpp"
#include "server/src/main_linux/start_rails.hpp"
#include "tests/fakes/verbs/fake_rdma.hpp"

namespace {

using namespace vantu_fake_verbs;

TEST(FakeSysfs, ProductReadersFollowTheRootSetting) {
  DeviceSpec two = roce_device("mlx5_1", "10.0.0.7", "fakeeth7", "0000:af:00.0");
  two.numa_node = 1;
  two.netdevs = {"fakeeth7", "fakeeth8"};
  two.ports[0].gids.push_back({"::ffff:10.0.0.8", 2, "fakeeth8"});
  FakeRdma env("sysfs", {roce_device("mlx5_0"), two, infiniband_device("mlx5_2")});
  ::setenv("VANTU_SYSFS_ROOT", env.sysfs_root().c_str(), 1);

  EXPECT_EQ(vantu_client::topology::list_rdma_devices(),
            (std::vector<std::string>{"mlx5_0", "mlx5_1", "mlx5_2"}));
  EXPECT_EQ(vantu_client::topology::rdma_device_netdevs("mlx5_0"), std::vector<std::string>{"fakeeth0"});
  EXPECT_EQ(vantu_client::topology::rdma_device_netdevs("mlx5_1"),
            (std::vector<std::string>{"fakeeth7", "fakeeth8"}));
  EXPECT_TRUE(vantu_client::topology::rdma_device_netdevs("mlx5_2").empty());
  EXPECT_EQ(vantu::main_linux::bench_linux::device_numa_node("mlx5_1"), 1);
  EXPECT_EQ(vantu::main_linux::bench_linux::device_numa_node("mlx5_7"), std::nullopt);

  // The server's rails come from the verbs library, not from sysfs: without the software provider
  // first on the library path no device is found (the rails e2e tests run it over the provider).
  auto provider = vantu::main_linux::rails::default_provider();
  auto missing = provider->bring_up("mlx5_7", 0, {}, nullptr);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().error, "RDMA device 'mlx5_7' not found");

  ::unsetenv("VANTU_SYSFS_ROOT");
  EXPECT_EQ(vantu_client::topology::list_rdma_devices(),
            vantu_client::topology::list_rdma_devices("/sys/class/infiniband"));
}

}  // namespace
