// GPU memory registration over the software verbs provider and the fake GPU runtimes: the route
// order of each runtime, the joined causes when every route fails, and the migration watch with
// its process-wide refusals. One runtime per process: each suite runs with its own library set.
#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "client/src/gpu/memory.hpp"
#include "client/src/gpu/mod.hpp"
#include "client/src/rdma/rdma.hpp"
#include "tests/fakes/gpu/harness.hpp"
#include "tests/fakes/verbs/fake_rdma.hpp"

namespace vantu_client::rdma {
namespace {

namespace fs = std::filesystem;
namespace fv = vantu_fake_verbs;
using ::testing::HasSubstr;
using vantu_fake_gpu::Capture;
using vantu_fake_gpu::describe;

constexpr std::uint64_t kMiB = 1ull << 20;
constexpr const char* kBus = "0000:3b:00.0";

bool provider_loaded() {
  const char* ld = std::getenv("LD_LIBRARY_PATH");
  return ld && std::string(ld).find(fv::FakeRdma::library_dir()) != std::string::npos;
}
#define REQUIRE_PROVIDER() \
  if (!provider_loaded()) GTEST_SKIP() << "run with LD_LIBRARY_PATH=" << fv::FakeRdma::library_dir()

std::vector<fv::DeviceSpec> fake_devices() {
  return {fv::roce_device("g0", "10.11.0.1", "fakegpu0", "0000:3c:00.0"),
          fv::roce_device("g1", "10.11.0.2", "fakegpu1", "0000:3d:00.0")};
}

fv::FakeRdma& fake() {
  static fv::FakeRdma f("gpu-registration", fake_devices());
  static const bool exported = (f.export_env(), true);
  (void)exported;
  return f;
}

std::shared_ptr<const AuthKey> test_key() {
  std::array<std::uint8_t, 32> k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(0x51 + i);
  return std::make_shared<const AuthKey>(AuthKey::from_bytes(k));
}

std::shared_ptr<RdmaContext> context(const std::string& device) {
  auto d = DeviceContext::open({.device = device});
  EXPECT_TRUE(d) << (d ? "" : d.error().message());
  return d ? RdmaContext::init_dc(*d, test_key(), 1) : nullptr;
}

std::string gtt_file() { return fake().sysfs_root() + "/bus/pci/devices/" + kBus + "/mem_info_gtt_used"; }

// HIP suites run beside the fake CUDA driver, whose failing cuInit leaves the choice to HIP.
bool hip_mode = false;

// `fail`: entries of the description's "fail" object; `extra`: further keys.
std::string description(bool peer, const std::string& fail = "", const std::string& extra = "") {
  std::string f = hip_mode ? R"("cuInit": 100)" : "";
  if (!fail.empty()) f += (f.empty() ? "" : ", ") + fail;
  return fmt::format(R"({{"devices": [{{"pci_bus_id": "{}", "memory": 4294967296}}], "peer_memory": {}, "fail": {{{}}}{}}})",
                     kBus, peer ? "true" : "false", f, extra);
}

void set_amdkfd(bool present) {
  const fs::path p = fs::path(fake().sysfs_root()) / "kernel/mm/memory_peers/amdkfd";
  fs::create_directories(p.parent_path());
  if (present)
    fs::create_directories(p);
  else
    fs::remove_all(p);
}

const gpu::memory::GpuRuntimeApi& api() {
  const auto* a = gpu::memory::GpuRuntimeApi::get();
  if (!a) throw std::runtime_error("no GPU runtime API");
  return *a;
}

struct DeviceBuffer {
  explicit DeviceBuffer(std::uint64_t n) : len(n) {
    auto a = api().malloc(n);
    if (!a) throw std::runtime_error(a.error().message());
    addr = *a;
  }
  ~DeviceBuffer() { (void)api().free(addr); }
  std::uint64_t addr = 0;
  std::uint64_t len = 0;
};

// Selection happens once, with the description in place first.
void select(const std::string& json) {
  fake();
  describe(json);
  ASSERT_FALSE(gpu::select_runtime().none()) << "no fake GPU runtime on LD_LIBRARY_PATH";
}

// ---- CUDA ----------------------------------------------------------------------------------------

TEST(GpuRegistrationCuda, DmabufFirstThenPeerMemoryWithJoinedCauses) {
  REQUIRE_PROVIDER();
  select(description(false));
  ASSERT_EQ(gpu::select_runtime().name(), "cuda");
  auto ctx = context("g0");
  ASSERT_TRUE(ctx);

  {  // No peer-memory client: only the dma-buf route can register it. Containment reuses it.
    DeviceBuffer buf(64 * kMiB);
    auto reg = ctx->register_memory(buf.addr, buf.len);
    ASSERT_TRUE(reg) << reg.error().message;
    auto again = ctx->register_memory(buf.addr + kMiB, kMiB);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->lkey, reg->lkey);
    EXPECT_EQ(ctx->registered_regions(), 1u);
    ctx->deregister_memory(buf.addr, buf.len);
    EXPECT_EQ(ctx->registered_regions(), 0u);
  }

  // A failing export falls back to peer memory, which registers when a peer-memory client exists.
  describe(description(true, R"("cuMemGetHandleForAddressRange": 2)"));
  {
    DeviceBuffer buf(2 * kMiB);
    auto reg = ctx->register_memory(buf.addr, buf.len);
    ASSERT_TRUE(reg) << reg.error().message;
    ctx->deregister_memory(buf.addr, buf.len);
  }

  // Without a peer-memory client both routes fail: one error naming both causes, dma-buf first,
  // and nothing recorded.
  describe(description(false, R"("cuMemGetHandleForAddressRange": 2)"));
  {
    DeviceBuffer buf(2 * kMiB);
    auto reg = ctx->register_memory(buf.addr, buf.len);
    ASSERT_FALSE(reg);
    EXPECT_EQ(reg.error().message,
              fmt::format("cannot register {} bytes of cuda GPU memory at {:#x} with g0: dma-buf route: "
                          "cuMemGetHandleForAddressRange returned 2; peer-memory route: failed to register memory "
                          "region. NVIDIA GPU memory registers as a dma-buf (CUDA 12+, Linux 5.15+, rdma-core 34+) "
                          "or through the nvidia_peermem module",
                          buf.len, buf.addr));
    EXPECT_EQ(ctx->registered_regions(), 0u);
  }
  describe(description(false));

  // Host memory of the same process stays on the host route.
  std::vector<std::uint8_t> host(4096);
  const auto h = reinterpret_cast<std::uintptr_t>(host.data());
  ASSERT_TRUE(ctx->register_memory(h, host.size()));
  ctx->deregister_memory(h, host.size());
}

TEST(GpuRegistrationCudaNoDmabuf, MissingExportCallStillTriesPeerMemory) {
  REQUIRE_PROVIDER();
  select(description(false));
  auto ctx = context("g0");
  ASSERT_TRUE(ctx);
  DeviceBuffer buf(kMiB);
  auto reg = ctx->register_memory(buf.addr, buf.len);
  ASSERT_FALSE(reg);
  EXPECT_THAT(reg.error().message,
              HasSubstr("dma-buf route: libcuda has no cuMemGetHandleForAddressRange; peer-memory route: failed to "
                        "register memory region."));
}

// ---- HIP -----------------------------------------------------------------------------------------

class GpuRegistrationHip : public ::testing::Test {
 protected:
  void SetUp() override { hip_mode = true; }
};

std::uint64_t gtt_counter() {
  std::uint64_t v = 0;
  std::ifstream(gtt_file()) >> v;
  return v;
}

TEST_F(GpuRegistrationHip, AmdkfdPutsPeerMemoryFirst) {
  REQUIRE_PROVIDER();
  // Every export grows the counter, so an export that ran shows (and is refused).
  fs::create_directories(fs::path(gtt_file()).parent_path());
  std::ofstream(gtt_file()) << "0\n";
  const std::string migrate = fmt::format(R"(, "migrate": "{}")", gtt_file());
  select(description(true, "", migrate));
  ASSERT_EQ(gpu::select_runtime().name(), "hip");
  auto ctx = context("g0");
  ASSERT_TRUE(ctx);
  set_amdkfd(true);
  {
    DeviceBuffer buf(4 * kMiB);
    ASSERT_TRUE(ctx->register_memory(buf.addr, buf.len));
    EXPECT_EQ(gtt_counter(), 0u) << "peer memory went first: nothing was exported";
    ctx->deregister_memory(buf.addr, buf.len);
  }
  // Both failing show the order in the joined causes.
  describe(description(false, R"("hsa_amd_portable_export_dmabuf": 4097)"));
  {
    DeviceBuffer buf(4 * kMiB);
    auto reg = ctx->register_memory(buf.addr, buf.len);
    ASSERT_FALSE(reg);
    EXPECT_THAT(reg.error().message,
                HasSubstr("with g0: peer-memory route: failed to register memory region; dma-buf route: "
                          "hsa_amd_portable_export_dmabuf returned 0x1001. AMD GPU memory registers"));
  }
  set_amdkfd(false);
  {
    DeviceBuffer buf(4 * kMiB);
    auto reg = ctx->register_memory(buf.addr, buf.len);
    ASSERT_FALSE(reg);
    EXPECT_THAT(reg.error().message,
                HasSubstr("with g0: dma-buf route: hsa_amd_portable_export_dmabuf returned 0x1001; peer-memory "
                          "route: failed to register memory region."));
  }
  // With amdkfd but no working peer client, the dma-buf route follows and registers.
  describe(description(false));
  set_amdkfd(true);
  {
    DeviceBuffer buf(4 * kMiB);
    auto reg = ctx->register_memory(buf.addr, buf.len);
    EXPECT_TRUE(reg) << reg.error().message;
    ctx->deregister_memory(buf.addr, buf.len);
  }
  set_amdkfd(false);
}

TEST_F(GpuRegistrationHip, RangePastItsAllocationAndFailingExport) {
  REQUIRE_PROVIDER();
  select(description(false));
  auto ctx = context("g0");
  ASSERT_TRUE(ctx);
  DeviceBuffer buf(2 * kMiB);
  auto past = ctx->register_memory(buf.addr + kMiB, 2 * kMiB);
  ASSERT_FALSE(past);
  EXPECT_THAT(past.error().message,
              HasSubstr(fmt::format("dma-buf route: [{:#x}, +{:#x}) runs past its HIP allocation [{:#x}, {:#x}); "
                                    "register each allocation separately; peer-memory route: failed to register",
                                    buf.addr + kMiB, 2 * kMiB, buf.addr, buf.addr + 2 * kMiB)));
  EXPECT_THAT(past.error().message, HasSubstr("AMD GPU memory registers through amdgpu's peer-memory client"));

  describe(description(false, R"("hsa_amd_portable_export_dmabuf": 4097)"));
  auto failing = ctx->register_memory(buf.addr, buf.len);
  ASSERT_FALSE(failing);
  EXPECT_THAT(failing.error().message, HasSubstr("dma-buf route: hsa_amd_portable_export_dmabuf returned 0x1001"));
  describe(description(false));

  // A sub-range at a page offset of its allocation registers as a dma-buf at that offset.
  auto sub = ctx->register_memory(buf.addr + kMiB, kMiB);
  ASSERT_TRUE(sub) << sub.error().message;
  ctx->deregister_memory(buf.addr + kMiB, kMiB);
}

TEST_F(GpuRegistrationHip, MigratedAllocationIsRefusedOnEveryContextUntilDeregistered) {
  REQUIRE_PROVIDER();
  select(description(false));
  // The NIC's attachment of the dma-buf makes the driver move the allocation (as on a host whose
  // kernel allows no peer-to-peer path), which the GPU's counter shows. (The new device list
  // rewrites the sysfs tree, so the counter file comes after it.)
  auto devices = fake_devices();
  devices[0].faults = {{"dmabuf_migrate", gtt_file()}};
  fake().set_devices(devices);
  fs::create_directories(fs::path(gtt_file()).parent_path());
  std::ofstream(gtt_file()) << "1000\n";
  auto ctx = context("g0");
  auto other = context("g1");
  ASSERT_TRUE(ctx && other);

  Capture logs;
  DeviceBuffer buf(8 * kMiB);
  auto reg = ctx->register_memory(buf.addr, buf.len);
  ASSERT_FALSE(reg);
  const std::string moved =
      "the GPU driver moved the allocation into system memory to export it, as it does when the kernel finds no PCIe "
      "peer-to-peer path from the GPU to g0; the allocation stays in system memory until it is freed";
  // The refusal stops the routes: peer memory is not tried after it.
  EXPECT_THAT(reg.error().message, HasSubstr("dma-buf route: " + moved + ". AMD GPU memory"));
  EXPECT_THAT(reg.error().message, ::testing::Not(HasSubstr("peer-memory route")));
  EXPECT_EQ(logs.sink->named("the GPU driver moved a device allocation into system memory to export it as a dma-buf; "
                             "it stays there until freed")
                .size(),
            1u);
  EXPECT_EQ(ctx->registered_regions(), 0u) << "the migrated registration is dropped at once";

  // Overlapping requests fail fast on any context, eager ones too, without another export.
  std::ifstream in(gtt_file());
  std::uint64_t counter = 0;
  in >> counter;
  const std::string refused = fmt::format(
      "GPU memory at {:#x} was refused earlier and stays refused until deregistered: {}", buf.addr + 4096, moved);
  for (auto* c : {ctx.get(), other.get()}) {
    auto r = c->register_memory(buf.addr + 4096, 4096);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, refused);
    auto e = c->register_memory_eager(buf.addr + 4096, 4096);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().message, refused);
  }
  std::uint64_t after = 0;
  std::ifstream(gtt_file()) >> after;
  EXPECT_EQ(after, counter) << "a refused allocation is never exported again";
  EXPECT_TRUE(refused_region_error(buf.addr + buf.len - 1, 1));
  EXPECT_FALSE(refused_region_error(buf.addr + buf.len, 4096)) << "the end is exclusive";

  // A differing length keeps the refusal; the exact one lifts it for every context.
  other->deregister_memory(buf.addr, 4096);
  EXPECT_TRUE(refused_region_error(buf.addr, buf.len));
  other->deregister_memory(buf.addr, buf.len);
  EXPECT_FALSE(refused_region_error(buf.addr, buf.len));

  // Without the counter's growth the same allocation registers.
  devices[0].faults = {{"dmabuf_migrate", ""}};
  fake().set_devices(devices);
  fs::create_directories(fs::path(gtt_file()).parent_path());
  std::ofstream(gtt_file()) << "1000\n";
  auto fresh = context("g0");
  ASSERT_TRUE(fresh);
  auto fine = fresh->register_memory(buf.addr, buf.len);
  ASSERT_TRUE(fine) << fine.error().message;
  fresh->deregister_memory(buf.addr, buf.len);
}

TEST_F(GpuRegistrationHip, UnreadableCounterBeforeMeansNoWatch) {
  REQUIRE_PROVIDER();
  select(description(false));
  // The registration writes the counter file, so only the after value can be read.
  auto devices = fake_devices();
  devices[0].faults = {{"dmabuf_migrate", gtt_file()}};
  fake().set_devices(devices);
  fs::create_directories(fs::path(gtt_file()).parent_path());
  auto ctx = context("g0");
  ASSERT_TRUE(ctx);
  DeviceBuffer buf(kMiB);
  auto reg = ctx->register_memory(buf.addr, buf.len);
  EXPECT_TRUE(reg) << reg.error().message;
  EXPECT_EQ(gtt_counter(), kMiB);
  ctx->deregister_memory(buf.addr, buf.len);
}

// ---- refusal bookkeeping, no runtime needed -----------------------------------------------------

TEST(RefusedRegions, OverlapAndTextReplacement) {
  EXPECT_FALSE(refused_region_error(0x10000, 0x1000));
  const std::string t = refuse_migrated("d0", 0x10000, 0x1000, std::string("ibv_reg_dmabuf_mr: Bad address"));
  EXPECT_THAT(t, HasSubstr("path from the GPU to d0;"));
  EXPECT_THAT(t, ::testing::EndsWith("; the registration failed as well: ibv_reg_dmabuf_mr: Bad address"));
  struct Case {
    std::uint64_t a, n;
    bool refused;
  } cases[] = {{0x10000, 1, true},       {0x10fff, 1, true},          {0xf000, 0x1001, true},
               {0xf000, 0x1000, false},  {0x11000, 0x1000, false},    {0, ~0ull, true},
               {0x10800, ~0ull - 0x10800, true}};
  for (const auto& c : cases)
    EXPECT_EQ(refused_region_error(c.a, c.n).has_value(), c.refused) << std::hex << c.a << "+" << c.n;
  // The same key replaces its text without counting twice.
  refuse_migrated("d1", 0x10000, 0x1000, std::nullopt);
  EXPECT_THAT(*refused_region_error(0x10000, 1), ::testing::EndsWith("until it is freed"));
}

}  // namespace
}  // namespace vantu_client::rdma
