// The fake GPU runtimes with the software RDMA provider: dma-buf exports register with
// ibv_reg_dmabuf_mr and carry one-sided RDMA into and out of "device" memory; a plain registration
// of a device pointer works only when the description turns peer memory on; HIP's export reports
// the migration the description asks for.
#include <dlfcn.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

#include <gtest/gtest.h>

#include "tests/fakes/verbs/fake_rdma.hpp"
#include "tests/fakes/verbs/verbs_api.hpp"

namespace {

namespace fv = vantu_fake_verbs;
namespace fs = std::filesystem;

constexpr std::size_t kMiB = 1 << 20;

// Builds the software RDMA device once for the whole test process. The second static exports its
// environment exactly once, after the device exists; each test calls this before it opens a node.
fv::FakeRdma& rdma() {
  static fv::FakeRdma e("gpu-test", {fv::roce_device("mlx5_0")});
  static bool exported = (e.export_env(), true);
  (void)exported;
  return e;
}

template <class F>
F sym(void* lib, const char* name) {
  void* p = ::dlsym(lib, name);
  EXPECT_NE(p, nullptr) << name;
  return reinterpret_cast<F>(p);
}

// The nine runtime entries the tests use, from one facade (prefix "cuda" or "hip").
struct Runtime {
  void* lib = nullptr;
  int (*malloc)(void**, std::size_t) = nullptr;
  int (*free)(void*) = nullptr;
  int (*memset)(void*, int, std::size_t) = nullptr;
  int (*memcpy)(void*, const void*, std::size_t, int) = nullptr;
  explicit Runtime(const std::string& file, const std::string& prefix) {
    lib = ::dlopen((std::string(VANTU_FAKE_GPU_LIBDIR) + "/" + file).c_str(), RTLD_NOW | RTLD_LOCAL);
    EXPECT_NE(lib, nullptr) << ::dlerror();
    malloc = sym<decltype(malloc)>(lib, (prefix + "Malloc").c_str());
    free = sym<decltype(free)>(lib, (prefix + "Free").c_str());
    memset = sym<decltype(memset)>(lib, (prefix + "Memset").c_str());
    memcpy = sym<decltype(memcpy)>(lib, (prefix + "Memcpy").c_str());
  }
};

void* open_lib(const char* file) {
  void* l = ::dlopen((std::string(VANTU_FAKE_GPU_LIBDIR) + "/" + file).c_str(), RTLD_NOW | RTLD_LOCAL);
  EXPECT_NE(l, nullptr) << ::dlerror();
  return l;
}

// A loopback pair of RC queue pairs on one device: what one writes lands in the other's regions.
struct Loop {
  fv::Node n = fv::open_node("mlx5_0");
  ibv_qp* a = nullptr;
  ibv_qp* b = nullptr;
  // Both queue pairs belong to the one node, so the destructor destroys them before it closes that
  // node.
  Loop() {
    a = fv::make_rc(n);
    b = fv::make_rc(n);
    EXPECT_EQ(fv::connect_pair(n, a, b), 0);
  }
  ~Loop() {
    fv::api().destroy_qp(a);
    fv::api().destroy_qp(b);
    fv::close_node(n);
  }
  // Posts one work request on a and waits for its completion. Returns -1 when posting fails, -2
  // when no completion arrives in time, and otherwise the completion status, so comparing with
  // IBV_WC_SUCCESS covers all three outcomes.
  int transfer(ibv_wr_opcode op, void* local, std::size_t len, std::uint32_t lkey, std::uint64_t raddr,
               std::uint32_t rkey) {
    if (fv::post(a, op, 1, local, static_cast<std::uint32_t>(len), lkey, raddr, rkey) != 0) return -1;
    ibv_wc wc{};
    if (!fv::wait_wc(n.scq, wc, 20000)) return -2;
    return wc.status;
  }
};

// Only changes the environment. The fake keeps its parsed description until a runtime is
// initialised, so a test must call cuInit or hipRuntimeGetVersion afterwards for the new text to
// take effect.
void describe(const std::string& json) {
  ::setenv("VANTU_FAKE_GPU", json.c_str(), 1);
}

TEST(FakeGpuRdma, CudaDmabufCarriesRdmaBothWays) {
  rdma();
  describe(R"({"devices": [{"pci_bus_id": "0000:3b:00.0", "memory": 1073741824}]})");
  void* drv = open_lib("libcuda.so.1");
  ASSERT_EQ(sym<int (*)(unsigned)>(drv, "cuInit")(0), 0);
  auto export_range = sym<int (*)(void*, unsigned long long, std::size_t, int, unsigned long long)>(
      drv, "cuMemGetHandleForAddressRange");
  // A separate library from the driver, yet both work on the same allocation table, so a pointer
  // allocated here can be exported through the driver.
  Runtime rt("libcudart.so.12", "cuda");

  const std::size_t len = 64 * kMiB;
  void* dev = nullptr;
  ASSERT_EQ(rt.malloc(&dev, len), 0);
  int fd = -1;
  ASSERT_EQ(export_range(&fd, reinterpret_cast<std::uintptr_t>(dev), len, 1, 0), 0);
  ASSERT_GE(fd, 0);
  // A range that does not start at its allocation cannot be handed out as the allocation's memfd.
  int other = -1;
  EXPECT_EQ(export_range(&other, reinterpret_cast<std::uintptr_t>(dev) + 4096, 4096, 1, 0), 1);

  Loop loop;
  // The device address serves as the region's I/O virtual address, which lets the transfers below
  // use the device pointer itself as their remote address.
  ibv_mr* gpu_mr = fv::api().reg_dmabuf_mr(loop.n.pd, 0, len, reinterpret_cast<std::uintptr_t>(dev), fd, 7);
  ASSERT_NE(gpu_mr, nullptr) << std::strerror(errno);
  ::close(fd);  // the registration keeps its own reference

  std::vector<unsigned char> host(len);
  // The i * 7 part alone repeats every 256 bytes. Adding the MiB index makes the 64 blocks differ:
  // byte 0 is 0 and byte 1048576 is 1, so data landing in the wrong MiB is noticed.
  for (std::size_t i = 0; i < len; ++i) host[i] = static_cast<unsigned char>(i * 7 + (i >> 20));
  ibv_mr* host_mr = fv::api().reg_mr(loop.n.pd, host.data(), len, 7);
  ASSERT_NE(host_mr, nullptr);
  ASSERT_EQ(loop.transfer(IBV_WR_RDMA_WRITE, host.data(), len, host_mr->lkey, reinterpret_cast<std::uintptr_t>(dev),
                          gpu_mr->rkey),
            IBV_WC_SUCCESS);
  // Peer memory is off here, so the test cannot read dev directly and fetches the bytes through
  // the runtime's copy.
  std::vector<unsigned char> back(len);
  ASSERT_EQ(rt.memcpy(back.data(), dev, len, 2), 0);
  EXPECT_TRUE(back == host) << "the RDMA WRITE into device memory did not land";

  // Overwrites the pattern in device memory while host still holds it, so finding 0x3c in all 64
  // MiB afterwards proves that the RDMA READ replaced every byte.
  ASSERT_EQ(rt.memset(dev, 0x3c, len), 0);
  ASSERT_EQ(loop.transfer(IBV_WR_RDMA_READ, host.data(), len, host_mr->lkey, reinterpret_cast<std::uintptr_t>(dev),
                          gpu_mr->rkey),
            IBV_WC_SUCCESS);
  EXPECT_EQ(std::count(host.begin(), host.end(), 0x3c), static_cast<std::ptrdiff_t>(len));

  EXPECT_EQ(fv::api().dereg_mr(gpu_mr), 0);
  EXPECT_EQ(fv::api().dereg_mr(host_mr), 0);
  EXPECT_EQ(rt.free(dev), 0);
}

TEST(FakeGpuRdma, PeerMemoryOnlyWhenDescribed) {
  rdma();
  Runtime rt("libcudart.so.12", "cuda");
  void* drv = open_lib("libcuda.so.1");
  auto init = sym<int (*)(unsigned)>(drv, "cuInit");
  fv::Node n = fv::open_node("mlx5_0");
  // The access rights of a device mapping are fixed when it is allocated, so each round describes,
  // initialises and only then allocates. The plain registration must fail in the first round and
  // succeed in the second.
  for (bool peer : {false, true}) {
    describe(std::string(R"({"devices": [{"pci_bus_id": "0000:3b:00.0"}], "peer_memory": )") +
             (peer ? "true}" : "false}"));
    ASSERT_EQ(init(0), 0);
    void* dev = nullptr;
    ASSERT_EQ(rt.malloc(&dev, 2 * kMiB), 0);
    ibv_mr* mr = fv::api().reg_mr(n.pd, dev, 2 * kMiB, 7);
    EXPECT_EQ(mr != nullptr, peer) << "peer_memory " << peer;
    if (mr) fv::api().dereg_mr(mr);
    EXPECT_EQ(rt.free(dev), 0);
  }
  fv::close_node(n);
}

TEST(FakeGpuRdma, HipExportAtAnOffsetAndTheMigrationCounter) {
  rdma();
  // The process id in the name keeps test processes running at the same time from sharing a
  // counter file.
  const fs::path gtt = fs::temp_directory_path() / ("vantu-fake-gtt-" + std::to_string(::getpid()));
  std::ofstream(gtt) << "1000\n";
  describe(R"({"devices": [{"pci_bus_id": "0000:3b:00.0"}], "migrate": ")" + gtt.string() + "\"}");
  void* hip = open_lib("libamdhip64.so.6");
  int version = 0;
  // This call also makes the fake read the description set above, so it must come before the
  // allocation. The description names no version, hence the default checked next.
  ASSERT_EQ(sym<int (*)(int*)>(hip, "hipRuntimeGetVersion")(&version), 0);
  EXPECT_EQ(version, 60200000);
  Runtime rt("libamdhip64.so.6", "hip");
  void* hsa = open_lib("libhsa-runtime64.so.1");
  auto export_dmabuf = sym<int (*)(const void*, std::size_t, int*, std::uint64_t*)>(hsa, "hsa_amd_portable_export_dmabuf");
  auto close_dmabuf = sym<int (*)(int)>(hsa, "hsa_amd_portable_close_dmabuf");

  const std::size_t len = 8 * kMiB;
  void* dev = nullptr;
  ASSERT_EQ(rt.malloc(&dev, len), 0);
  auto* sub = static_cast<char*>(dev) + kMiB;
  int fd = -1;
  std::uint64_t offset = 0;
  ASSERT_EQ(export_dmabuf(sub, 2 * kMiB, &fd, &offset), 0);
  // The exported descriptor covers the whole allocation, so the offset tells where the requested
  // range begins: sub lies 1 MiB in.
  EXPECT_EQ(offset, kMiB);
  // From 1 MiB in, only 7 of the 8 MiB remain, so asking for 8 is refused. The registration below
  // still uses fd and offset from the first export, so it relies on this call leaving them
  // unchanged.
  EXPECT_EQ(export_dmabuf(sub, len, &fd, &offset), 0x1001) << "a range past its allocation";
  {
    std::ifstream f(gtt);
    unsigned long long v = 0;
    f >> v;
    // Only the successful export counts, and with the full 8 MiB rather than the 2 MiB asked for:
    // 1000 + 8388608 = 8389608.
    EXPECT_EQ(v, 1000 + len) << "one migrated export counts the whole allocation";
  }

  Loop loop;
  // The offset selects the range inside the descriptor, while sub is the address remote peers use;
  // the two must describe the same byte.
  ibv_mr* mr = fv::api().reg_dmabuf_mr(loop.n.pd, offset, 2 * kMiB, reinterpret_cast<std::uintptr_t>(sub), fd, 7);
  ASSERT_NE(mr, nullptr) << std::strerror(errno);
  EXPECT_EQ(close_dmabuf(fd), 0);
  std::vector<unsigned char> host(2 * kMiB, 0xa7);
  ibv_mr* host_mr = fv::api().reg_mr(loop.n.pd, host.data(), host.size(), 7);
  ASSERT_NE(host_mr, nullptr);
  ASSERT_EQ(loop.transfer(IBV_WR_RDMA_WRITE, host.data(), host.size(), host_mr->lkey,
                          reinterpret_cast<std::uintptr_t>(sub), mr->rkey),
            IBV_WC_SUCCESS);
  std::vector<unsigned char> back(len);
  ASSERT_EQ(rt.memcpy(back.data(), dev, len, 2), 0);
  // A new memfd reads as zeros, so the three counts show that the write stayed in its range: 1 MiB
  // untouched, 2 MiB of 0xa7, then 5 MiB untouched, together the whole 8 MiB.
  EXPECT_EQ(std::count(back.begin(), back.begin() + kMiB, 0), static_cast<std::ptrdiff_t>(kMiB));
  EXPECT_EQ(std::count(back.begin() + kMiB, back.begin() + 3 * kMiB, 0xa7), static_cast<std::ptrdiff_t>(2 * kMiB));
  EXPECT_EQ(std::count(back.begin() + 3 * kMiB, back.end(), 0), static_cast<std::ptrdiff_t>(5 * kMiB));
  fv::api().dereg_mr(mr);
  fv::api().dereg_mr(host_mr);
  EXPECT_EQ(rt.free(dev), 0);
  fs::remove(gtt);
}

}  // namespace
