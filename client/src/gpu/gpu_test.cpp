// Runs over the fake runtimes of tests/fakes/gpu; each suite is registered with the library
// directory it needs (gpu.cmake), so the test name's suite says which libraries the loader sees.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>

#include "client/src/gpu/memory.hpp"
#include "client/src/gpu/mod.hpp"
#include "common/src/log.hpp"

namespace {

namespace gpu = vantu_client::gpu;
using gpu::MemoryKind;
using gpu::memory::GpuRuntimeApi;

// Upper-case letters, a leading space and a trailing newline are there for the bus id clean-up to
// deal with; 268435456 bytes is 256 MiB per device.
constexpr const char* kTwoGpus =
    R"({"devices": [{"pci_bus_id": "0000:3B:00.0", "memory": 268435456},
                    {"pci_bus_id": " 0000:AF:00.0\n", "memory": 268435456}]})";

// Swaps the log's sink for a capturing one on construction, so it must exist before the call whose
// messages are checked.
struct Logs {
  std::shared_ptr<vantu::log::CaptureSink> sink = std::make_shared<vantu::log::CaptureSink>();
  Logs() { vantu::log::replace_for_test(sink); }
  // The `field` of the first event whose message is `message`; empty when there is none.
  std::string field(const std::string& message, const std::string& field) const {
    for (const auto& r : sink->records())
      if (r.message == message)
        for (const auto& [k, v] : r.fields)
          if (k == field) return v;
    return {};
  }
  std::size_t count(const std::string& message) const { return sink->count(message); }
};

// The 1 overwrites an earlier value, so each test gets its own devices and failures; call it
// before loading or selecting a runtime.
void describe(const char* json) { ::setenv("VANTU_FAKE_GPU", json, 1); }

TEST(PciBusIdTest, Normalise) {
  // Builds the fixed 32-byte field: shorter text is padded with zeros, and text of 32 characters
  // leaves no terminator at all.
  auto buf = [](std::string_view s) {
    std::array<char, 32> b{};
    std::copy(s.begin(), s.begin() + std::min<std::size_t>(s.size(), 32), b.begin());
    return b;
  };
  EXPECT_EQ(gpu::normalise_pci_bus_id(buf("0000:3B:00.0")), "0000:3b:00.0");
  EXPECT_EQ(gpu::normalise_pci_bus_id(buf(" \t0000:AF:00.0\n")), "0000:af:00.0");
  EXPECT_EQ(gpu::normalise_pci_bus_id(buf(std::string(32, 'A'))), std::string(32, 'a'));  // no zero byte
  // A stray 0xff byte rejects the whole id; lossy_utf8 below would replace it instead.
  EXPECT_EQ(gpu::normalise_pci_bus_id(buf("0000:3b\xff:00.0")), std::nullopt);
  EXPECT_EQ(gpu::normalise_pci_bus_id(buf("0000:3b:00.0\0garbage")), "0000:3b:00.0");
  EXPECT_EQ(gpu::normalise_pci_bus_id(buf("")), "");
  // The cut-off sequence e2 82 becomes a single replacement character, the lone ff another, and
  // the valid pair c3 a9 stays.
  EXPECT_EQ(gpu::detail::lossy_utf8("a\xe2\x82z\xff\xc3\xa9"), "a\xEF\xBF\xBDz\xEF\xBF\xBD\xc3\xa9");
}

TEST(HipCandidatesTest, RocmPathThenOptRocm) {
  ::unsetenv("ROCM_PATH");
  const std::vector<std::string> bare{"libamdhip64.so.7", "libamdhip64.so.6", "libamdhip64.so"};
  EXPECT_EQ(gpu::hip_library_candidates(false), bare);
  auto unset = gpu::hip_library_candidates(true);
  // Three file names in three places make 9: bare for the loader's own search, then under the two
  // /opt/rocm directories.
  ASSERT_EQ(unset.size(), 9u);
  EXPECT_EQ(unset[3], "/opt/rocm/core/lib/libamdhip64.so.7");
  EXPECT_EQ(unset[8], "/opt/rocm/lib/libamdhip64.so");
  ::setenv("ROCM_PATH", "/srv/rocm-6.2", 1);
  auto set = gpu::hip_library_candidates(true);
  // ROCM_PATH adds its own three between the bare names and /opt/rocm: 4 x 3 = 12.
  ASSERT_EQ(set.size(), 12u);
  EXPECT_EQ(set[3], "/srv/rocm-6.2/lib/libamdhip64.so.7");
  EXPECT_EQ(set[5], "/srv/rocm-6.2/lib/libamdhip64.so");
  EXPECT_EQ(set[6], "/opt/rocm/core/lib/libamdhip64.so.7");
  EXPECT_EQ(gpu::hip_library_candidates(false), bare);
  ::unsetenv("ROCM_PATH");
}

// Without any runtime on the library path (this host has no CUDA driver and no ROCm).
TEST(GpuNoneTest, EverythingIsHostMemory) {
  const auto& rt = gpu::select_runtime();
  EXPECT_TRUE(rt.none());
  EXPECT_EQ(rt.name(), "");
  int x = 0;
  EXPECT_EQ(gpu::classify_memory(reinterpret_cast<std::uint64_t>(&x)), MemoryKind::UnregisteredHost);
  EXPECT_EQ(rt.pci_bus_id(0), std::nullopt);
  EXPECT_EQ(GpuRuntimeApi::get(), nullptr);
}

TEST(GpuFakeTest, CudaClassifiesAndNamesDevices) {
  describe(kTwoGpus);
  Logs logs;
  // Selects afresh, where select_runtime hands back the one process-wide record, so this test's
  // own description counts.
  const auto rt = gpu::detail::select_runtime_now();
  ASSERT_EQ(rt.name(), "cuda");
  EXPECT_NE(rt.cuda()->mem_get_handle_for_address_range, nullptr);
  EXPECT_EQ(rt.pci_bus_id(0), "0000:3b:00.0");
  EXPECT_EQ(rt.pci_bus_id(1), "0000:af:00.0");
  EXPECT_EQ(rt.pci_bus_id(2), std::nullopt);
  EXPECT_EQ(rt.pci_bus_id(-1), std::nullopt);

  auto api = GpuRuntimeApi::load_for("cuda");
  ASSERT_NE(api, nullptr);
  EXPECT_EQ(api->runtime(), "cuda");
  ASSERT_TRUE(api->set_device(1));
  auto p = api->malloc(1 << 20);
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(rt.classify_memory(*p), MemoryKind::Device);
  // An address inside the allocation counts as device memory too, not just its start.
  EXPECT_EQ(rt.classify_memory(*p + 4096), MemoryKind::Device);
  int host = 0;
  EXPECT_EQ(rt.classify_memory(reinterpret_cast<std::uint64_t>(&host)), MemoryKind::UnregisteredHost);
  auto info = api->mem_get_info();
  ASSERT_TRUE(info);
  // The pair is free then total: total stays at 268435456 while free drops by the 1048576 bytes
  // just allocated, to 267386880.
  EXPECT_EQ(info->second, 268435456u);
  EXPECT_EQ(info->first, 268435456u - (1 << 20));

  // Fill on the device, copy to the host and count: all 1048576 bytes must hold 0x5a.
  ASSERT_TRUE(api->memset_sync(*p, 0x5a, 1 << 20));
  std::vector<unsigned char> back(1 << 20);
  ASSERT_EQ(api->Memcpy(back.data(), reinterpret_cast<void*>(*p), back.size(), GpuRuntimeApi::kMemcpyDeviceToHost), 0);
  EXPECT_EQ(std::count(back.begin(), back.end(), 0x5a), 1 << 20);
  ASSERT_TRUE(api->free(*p));
  // The freed address is only classified, not read, and no longer belongs to a device.
  EXPECT_EQ(rt.classify_memory(*p), MemoryKind::UnregisteredHost);
}

TEST(GpuFakeTest, RuntimeApiErrors) {
  describe(R"({"devices": [{"pci_bus_id": "0000:3b:00.0", "memory": 1048576}],
               "fail": {"cudaMemGetInfo": 999, "cudaDeviceSynchronize": 2}})");
  auto api = GpuRuntimeApi::load_for("cuda");
  ASSERT_NE(api, nullptr);
  // One byte more than the device's 1048576, so the allocation has to fail.
  auto big = api->malloc(1048577);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message(), "cudaMalloc(1048577): out of memory");
  EXPECT_EQ(api->GetLastError(), 0) << "the error path clears the runtime's last error";
  auto info = api->mem_get_info();
  ASSERT_FALSE(info);
  // Code 999 is shown as a bare number, while code 2 further down comes out as text.
  EXPECT_EQ(info.error().message(), "cudaMemGetInfo: error 999");
  auto bad_dev = api->set_device(4);
  ASSERT_FALSE(bad_dev);
  EXPECT_EQ(bad_dev.error().message(), "cudaSetDevice(4): invalid device ordinal");
  auto p = api->malloc(4096);
  ASSERT_TRUE(p);
  // The fill itself fits the 4096 bytes; the forced code 2 of cudaDeviceSynchronize is what makes
  // the call fail.
  auto sync = api->memset_sync(*p, 1, 4096);
  ASSERT_FALSE(sync);
  EXPECT_EQ(sync.error().message(), "cudaDeviceSynchronize: out of memory");
  // A failed Memset stops before DeviceSynchronize: the Memset error is the answer.
  auto past = api->memset_sync(*p, 1, 8192);
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().message(), "cudaMemset(8192): invalid argument");
  EXPECT_TRUE(api->free(*p));
  auto again = api->free(*p);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "cudaFree: invalid argument");
}

TEST(GpuFakeTest, CudaInitFailureFallsToHip) {
  // With cuInit failing, the search must go on to HIP and not end without a GPU.
  describe(R"({"devices": [{"pci_bus_id": "0000:3b:00.0"}], "fail": {"cuInit": 3}})");
  Logs logs;
  const auto rt = gpu::detail::select_runtime_now();
  EXPECT_EQ(rt.name(), "hip");
  EXPECT_EQ(logs.field("cuInit failed; GPU memory classification falls back to host-only", "rc"), "3");
  ASSERT_NE(rt.hip()->export_dmabuf, nullptr);
  EXPECT_NE(rt.hip()->mem_get_address_range, nullptr);
  EXPECT_EQ(rt.pci_bus_id(0), "0000:3b:00.0");
  EXPECT_EQ(rt.pci_bus_id(3), std::nullopt);
  EXPECT_EQ(rt.hip()->get_last_error(), 0) << "a rejected ordinal leaves no error behind";

  auto api = GpuRuntimeApi::load_for("hip");
  ASSERT_NE(api, nullptr);
  auto p = api->malloc(8192);
  ASSERT_TRUE(p);
  EXPECT_EQ(rt.classify_memory(*p), MemoryKind::Device);
  int host = 0;
  EXPECT_EQ(rt.classify_memory(reinterpret_cast<std::uint64_t>(&host)), MemoryKind::UnregisteredHost);
  // Classifying a host address must not leave a HIP error behind for the application to find.
  EXPECT_EQ(rt.hip()->get_last_error(), 0);
  EXPECT_TRUE(api->free(*p));
}

TEST(GpuFakeTest, HipVersionAndDeviceCountChecks) {
  // Each description makes cuInit fail with 100, so selection gets as far as HIP, where the
  // version, a second failure or the empty device list decides the outcome.
  struct Case {
    const char* description;
    const char* warning;  // nullptr: no warning
    std::string field, value;
  } cases[] = {
      {R"({"devices": [{}], "fail": {"cuInit": 100}, "hip_version": 50700000})",
       "HIP runtime older than ROCm 6 or unreadable; AMD GPU support disabled", "version", "50700000"},
      {R"({"devices": [{}], "fail": {"cuInit": 100, "hipRuntimeGetVersion": 1}})",
       "HIP runtime older than ROCm 6 or unreadable; AMD GPU support disabled", "rc", "1"},
      {R"({"devices": [], "fail": {"cuInit": 100}})", nullptr, "", ""},
      {R"({"devices": [{}], "fail": {"cuInit": 100, "hipGetDeviceCount": 101}})",
       "hipGetDeviceCount failed; GPU memory classification falls back to host-only", "rc", "101"},
  };
  for (const Case& c : cases) {
    describe(c.description);
    // A new sink per case, so that the record count below starts from zero.
    Logs logs;
    EXPECT_TRUE(gpu::detail::select_runtime_now().none()) << c.description;
    if (c.warning) {
      EXPECT_EQ(logs.field(c.warning, c.field), c.value) << c.description;
    } else {
      EXPECT_EQ(logs.sink->records().size(), 1u) << "only cuInit's warning: no GPU is not worth one";
    }
  }
}

TEST(GpuFakeTest, LoadedHipWinsOverLoadableCuda) {
  describe(kTwoGpus);
  // With the same two devices cuda is chosen elsewhere; a HIP library already in the process turns
  // that round, so it stays open until selection is done.
  void* hip = ::dlopen("libamdhip64.so.6", RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(hip, nullptr);
  EXPECT_EQ(gpu::detail::select_runtime_now().name(), "hip");
  ::dlclose(hip);
}

TEST(GpuFakeTest, LoadedCudart13IsUsed) {
  describe(kTwoGpus);
  void* rt13 = ::dlopen(VANTU_FAKE_GPU_DIR "/lib13/libcudart.so.13", RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(rt13, nullptr);
  auto api = GpuRuntimeApi::load_for("cuda");
  ASSERT_NE(api, nullptr);
  // Equal addresses prove that the table was bound to the copy opened here and not to another
  // libcudart on the path.
  EXPECT_EQ(reinterpret_cast<void*>(api->Malloc), ::dlsym(rt13, "cudaMalloc"));
}

TEST(GpuFakeTest, ProcessWideRecordsAreSelectedOnce) {
  // The process-wide records are made on first use, so the devices must be described before get
  // runs.
  describe(kTwoGpus);
  const GpuRuntimeApi* api = GpuRuntimeApi::get();
  ASSERT_NE(api, nullptr);
  EXPECT_EQ(api, GpuRuntimeApi::get());
  EXPECT_EQ(gpu::select_runtime().name(), "cuda");
  // Comparing addresses shows that both calls return one object, not two equal ones.
  EXPECT_EQ(&gpu::select_runtime(), &gpu::select_runtime());
}

// lib-cuda-nodmabuf first on the path.
TEST(GpuCudaNoDmabufTest, StillClassifies) {
  describe(kTwoGpus);
  Logs logs;
  const auto rt = gpu::detail::select_runtime_now();
  ASSERT_EQ(rt.name(), "cuda");
  // The export function is optional: its absence costs one warning and leaves a null pointer, and
  // classification goes on working.
  EXPECT_EQ(rt.cuda()->mem_get_handle_for_address_range, nullptr);
  EXPECT_EQ(logs.count("cuMemGetHandleForAddressRange missing from libcuda; dma-buf export unavailable, GPU memory "
                       "registers through nvidia-peermem"),
            1u);
  auto api = GpuRuntimeApi::load_for("cuda");
  ASSERT_NE(api, nullptr);
  auto p = api->malloc(4096);
  ASSERT_TRUE(p);
  EXPECT_EQ(rt.classify_memory(*p), MemoryKind::Device);
}

// lib-cudart-partial and lib-hip-partial first on the path.
TEST(GpuPartialTest, MissingEntryPoints) {
  // Code 100 from cuInit rules out the CUDA driver, so the incomplete HIP library is tried and
  // refused as well.
  describe(R"({"devices": [{}], "fail": {"cuInit": 100}})");
  Logs logs;
  // An incomplete library gives no table at all, rather than one with null entries.
  EXPECT_EQ(GpuRuntimeApi::load_for("cuda"), nullptr);
  EXPECT_TRUE(gpu::detail::select_runtime_now().none());
  EXPECT_EQ(logs.field("libamdhip64 lacks a required symbol; GPU support disabled", "symbol"), "hipGetLastError");
  EXPECT_EQ(logs.count("GPU runtime API loaded"), 0u);
}

// Nothing on the library path; ROCM_PATH names the fake's rocm directory, which has no HSA runtime.
TEST(GpuRocmPathTest, LoadsThroughRocmPathWithoutHsa) {
  describe(R"({"devices": [{"pci_bus_id": "0000:3b:00.0"}]})");
  Logs logs;
  const auto rt = gpu::detail::select_runtime_now();
  ASSERT_EQ(rt.name(), "hip");
  // Without the HSA export both dma-buf pointers are null, yet HIP is still selected and names its
  // device.
  EXPECT_EQ(rt.hip()->export_dmabuf, nullptr);
  EXPECT_EQ(rt.hip()->close_dmabuf, nullptr);
  EXPECT_EQ(logs.count("HSA runtime lacks hsa_amd_portable_export_dmabuf; AMD GPU memory cannot be exported as a "
                       "dma-buf for RDMA registration"),
            1u);
  EXPECT_EQ(rt.pci_bus_id(0), "0000:3b:00.0");
}

}  // namespace
