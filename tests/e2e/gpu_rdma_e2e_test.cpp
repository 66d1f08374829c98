// GPU buffers through the client engine's single-key RDMA roads against a real `vantu start`
// child, over the software verbs provider and the fake CUDA or HIP runtime (one per process: the
// runtime is chosen once). Device memory is reachable by the NIC only as a dma-buf here, so a
// transfer that moves the right bytes went the GPU route.
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "client/src/engine/engine.hpp"
#include "client/src/gpu/memory.hpp"
#include "client/src/gpu/mod.hpp"
#include "client/src/rdma/rdma.hpp"
#include "tests/e2e/e2e_rdma_server.hpp"
#include "tests/fakes/verbs/fake_rdma.hpp"

namespace {

namespace fv = vantu_fake_verbs;
using vantu::e2e::RdmaServer;
using vantu_client::engine::Engine;
using vantu_client::engine::PluginConfig;
using vantu_client::engine::TransportMode;
using vantu_proto::ByteView;

constexpr std::uint64_t kMiB = 1ull << 20;
const std::string kKey = "6b0e2f61a3c9d85e7f1029384756abcdef0123456789fedcba98765432100f1e";

bool provider_loaded() {
  const char* ld = std::getenv("LD_LIBRARY_PATH");
  return ld && std::string(ld).find(fv::FakeRdma::library_dir()) != std::string::npos;
}
#define REQUIRE_PROVIDER() \
  if (!provider_loaded()) GTEST_SKIP() << "run with LD_LIBRARY_PATH=" << fv::FakeRdma::library_dir()

fv::FakeRdma& fake() {
  static fv::FakeRdma f("gpu-rdma-e2e", {fv::roce_device("c0", "10.13.0.1", "fakegp0", "0000:44:00.0"),
                                         fv::roce_device("r0", "10.13.0.2", "fakegp1", "0000:45:00.0")});
  static const bool exported = (f.export_env(), true);
  (void)exported;
  return f;
}

std::vector<std::uint8_t> pattern(std::size_t n, std::uint32_t seed) {
  std::vector<std::uint8_t> b(n);
  std::mt19937_64 g(seed);
  for (std::size_t i = 0; i + 8 <= n; i += 8) {
    const std::uint64_t v = g();
    std::memcpy(b.data() + i, &v, 8);
  }
  return b;
}

ByteView view(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

// `runtime`: "cuda" or "hip" (the fake CUDA driver then fails its cuInit and HIP is chosen).
void round_trip(const std::string& runtime) {
  ::setenv("VANTU_FAKE_GPU",
           fmt::format(R"({{"devices": [{{"pci_bus_id": "0000:3b:00.0", "memory": 1073741824}}], "fail": {{{}}}}})",
                       runtime == "hip" ? R"("cuInit": 100)" : "")
               .c_str(),
           1);
  fake();
  ASSERT_EQ(vantu_client::gpu::select_runtime().name(), runtime);
  const auto* api = vantu_client::gpu::memory::GpuRuntimeApi::get();
  ASSERT_NE(api, nullptr);

  RdmaServer server(fake().env(), "r0", kKey);
  ASSERT_TRUE(server.ready()) << server.log();
  PluginConfig c;
  c.servers = {server.address()};
  c.bind_addresses = {std::nullopt};
  c.rdma_devices = {"c0"};
  c.transport = TransportMode::Rdma;
  c.auth_key = kKey;
  c.num_connections = 2;
  auto created = Engine::create(std::move(c), vantu_client::engine::EngineOptions{.identity_wait = std::chrono::seconds(5)});
  ASSERT_TRUE(created) << created.error().render();
  auto engine = *created;

  const std::uint64_t len = 64 * kMiB;
  auto src = api->malloc(len);
  auto dst = api->malloc(len);
  ASSERT_TRUE(src && dst);
  const auto bytes = pattern(len, 27);
  ASSERT_EQ(api->Memcpy(reinterpret_cast<void*>(*src), bytes.data(), len, 1), 0);

  // Put: the RDMA WRITE reads the device buffer in place.
  const std::string key = "gpu-" + runtime;
  auto put = engine->put(view(key), ByteView(reinterpret_cast<const std::uint8_t*>(*src), len));
  ASSERT_TRUE(put) << put.error().render();
  // The host road sees the same bytes.
  auto host = engine->get(view(key));
  ASSERT_TRUE(host && host->has_value());
  ASSERT_EQ((*host)->size(), len);
  EXPECT_EQ(std::memcmp((*host)->data(), bytes.data(), len), 0);

  // Get into device memory: the single-key RDMA read of the server's rail.
  ASSERT_TRUE(engine->ensure_connection(server.address()));
  auto rail = engine->connection_pool(server.address());
  ASSERT_TRUE(rail);
  auto got = rail->read(server.address(), view(key), *dst, len);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(*got, len);
  std::vector<std::uint8_t> back(len);
  ASSERT_EQ(api->Memcpy(back.data(), reinterpret_cast<void*>(*dst), len, 2), 0);
  EXPECT_TRUE(back == bytes) << "the value read into device memory differs";
  rail->deregister_memory(*dst, len);

  // A sub-range of an allocation (HIP exports it at its offset; CUDA hands out whole allocations).
  if (runtime == "hip") {
    const std::uint64_t off = 4 * kMiB, part = 8 * kMiB;
    const std::string small = "gpu-small";
    ASSERT_TRUE(engine->put(view(small), ByteView(bytes.data(), part)));
    ASSERT_TRUE(api->memset_sync(*dst, 0, len));
    auto s = rail->read(server.address(), view(small), *dst + off, part);
    ASSERT_TRUE(s) << s.error().message;
    ASSERT_EQ(api->Memcpy(back.data(), reinterpret_cast<void*>(*dst), len, 2), 0);
    EXPECT_TRUE(std::equal(back.begin() + off, back.begin() + off + part, bytes.begin()));
    EXPECT_TRUE(std::all_of(back.begin(), back.begin() + off, [](std::uint8_t b) { return b == 0; }));
    rail->deregister_memory(*dst + off, part);
  }

  ASSERT_TRUE(engine->remove(view(key)));
  auto gone = engine->get(view(key));
  ASSERT_TRUE(gone);
  EXPECT_FALSE(gone->has_value());
  EXPECT_TRUE(api->free(*src));
  EXPECT_TRUE(api->free(*dst));
}

TEST(GpuRdmaE2eCuda, SixtyFourMebibytesPutAndGetFromDeviceMemory) {
  REQUIRE_PROVIDER();
  round_trip("cuda");
}

TEST(GpuRdmaE2eHip, SixtyFourMebibytesPutAndGetFromDeviceMemory) {
  REQUIRE_PROVIDER();
  round_trip("hip");
}

}  // namespace
