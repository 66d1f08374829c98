// Batch reads over TCP into caller memory when that memory may be on a GPU: the TCP road copies the
// received bytes with the CPU, so it fills host destinations only; device destinations, and any
// the runtime cannot place, are misses that are never written. Runs over the fake CUDA and HIP
// runtimes, one runtime per process (each suite is registered with its own environment).
#include <cstring>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "client/src/engine/engine.hpp"
#include "client/src/gpu/memory.hpp"
#include "client/src/gpu/mod.hpp"
#include "tests/fakes/gpu/harness.hpp"
#include "tests/support/local_server.hpp"

namespace vantu_client::engine {
namespace {

using vantu_fake_gpu::Capture;
using vantu_fake_gpu::describe;
using vantu_proto::Bytes;

constexpr std::string_view kGpuWarning =
    "batch_get_into_tcp: destination is GPU (or unclassifiable) memory; TCP fallback cannot fill it - reporting miss";
constexpr std::uint64_t kLen = 256 * 1024;
constexpr std::uint8_t kDeviceFill = 0x5A;

ByteView view(const std::string& s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

Bytes pattern(std::size_t n, std::uint8_t seed) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 7);
  return b;
}

// One device; `hip` makes the CUDA driver refuse to start so that HIP is chosen; `fail` adds entry
// points that answer an error status.
std::string description(bool hip, const std::string& fail = "") {
  std::string f = hip ? R"("cuInit": 100)" : "";
  if (!fail.empty()) f += (f.empty() ? "" : ", ") + fail;
  return fmt::format(R"({{"devices": [{{"pci_bus_id": "0000:3b:00.0", "memory": 1073741824}}], "fail": {{{}}}}})", f);
}

struct DeviceBuffer {
  DeviceBuffer(const gpu::memory::GpuRuntimeApi& a, std::uint64_t n) : api(a), len(n) {
    auto r = api.malloc(n);
    if (!r) throw std::runtime_error(r.error().message());
    addr = *r;
    if (auto s = api.memset_sync(addr, kDeviceFill, n); !s) throw std::runtime_error(s.error().message());
  }
  ~DeviceBuffer() { (void)api.free(addr); }
  // The device bytes, read back through the runtime.
  Bytes read() const {
    Bytes out(len);
    EXPECT_EQ(api.Memcpy(out.data(), reinterpret_cast<const void*>(static_cast<std::uintptr_t>(addr)), len,
                         gpu::memory::GpuRuntimeApi::kMemcpyDeviceToHost),
              0);
    return out;
  }
  const gpu::memory::GpuRuntimeApi& api;
  std::uint64_t len;
  std::uint64_t addr = 0;
};

class GpuTcpBatch {
 public:
  // Selects the runtime of `family` (once per process) and starts a server with three values.
  explicit GpuTcpBatch(const std::string& family) : hip_(family == "hip") {
    describe(description(hip_));
    ok_ = gpu::select_runtime().name() == family && gpu::memory::GpuRuntimeApi::get();
    if (!ok_) return;
    PluginConfig c;
    c.servers = {server_.address()};
    c.bind_addresses = {std::nullopt};
    c.rdma_devices = {};
    c.transport = TransportMode::Tcp;
    c.auth_key = testing::test_key_hex();
    auto e = Engine::create(c, EngineOptions{.identity_wait = std::chrono::seconds(2)});
    EXPECT_TRUE(e) << e.error().render();
    if (!e) return;
    engine_ = *e;
    for (std::size_t i = 0; i < keys_.size(); ++i) {
      values_.push_back(pattern(kLen, static_cast<std::uint8_t>(0x11 * (i + 1))));
      EXPECT_TRUE(engine_->put(view(keys_[i]), values_[i])) << keys_[i];
    }
  }
  bool usable() const { return ok_ && engine_; }
  const gpu::memory::GpuRuntimeApi& api() const { return *gpu::memory::GpuRuntimeApi::get(); }

  // Host, device, host: the device entry misses untouched with one warning, and the host entries
  // around it are still filled.
  void device_destination_is_a_miss() {
    DeviceBuffer dev(api(), kLen);
    std::vector<Bytes> host(2, Bytes(kLen));
    const BatchGetEntry entries[] = {
        {view(keys_[0]), reinterpret_cast<std::uintptr_t>(host[0].data()), kLen},
        {view(keys_[1]), dev.addr, kLen},
        {view(keys_[2]), reinterpret_cast<std::uintptr_t>(host[1].data()), kLen},
    };
    Capture cap;
    EXPECT_EQ(engine_->batch_get_into(entries), (std::vector<bool>{true, false, true}));
    EXPECT_EQ(host[0], values_[0]);
    EXPECT_EQ(host[1], values_[2]);
    EXPECT_EQ(dev.read(), Bytes(kLen, kDeviceFill)) << "device memory was written";
    auto warned = cap.sink->named(kGpuWarning);
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].fields["addr"], std::to_string(dev.addr));
  }

  // A runtime that cannot say where a pointer lies: no destination is trusted, host ones included,
  // and every entry is warned about; once it answers again, host memory is filled as before.
  void unclassifiable_destination_is_a_miss() {
    Bytes host(kLen);
    const BatchGetEntry entries[] = {{view(keys_[0]), reinterpret_cast<std::uintptr_t>(host.data()), kLen},
                                     {view(keys_[2]), reinterpret_cast<std::uintptr_t>(host.data()), kLen}};
    {
      describe(description(hip_, hip_ ? R"("hipPointerGetAttribute": 999)" : R"("cuPointerGetAttribute": 999)"));
      Capture cap;
      EXPECT_EQ(engine_->batch_get_into(entries), (std::vector<bool>{false, false}));
      EXPECT_EQ(host, Bytes(kLen, 0));
      EXPECT_EQ(cap.sink->named(kGpuWarning).size(), 2u);
    }
    describe(description(hip_));
    Capture cap;
    EXPECT_EQ(engine_->batch_get_into(std::span(entries, 1)), std::vector<bool>{true});
    EXPECT_EQ(host, values_[0]);
    EXPECT_TRUE(cap.sink->named(kGpuWarning).empty());
  }

 private:
  bool hip_;
  bool ok_ = false;
  testing::LocalServer server_;
  std::shared_ptr<Engine> engine_;
  std::vector<std::string> keys_{"gpu-tcp-0", "gpu-tcp-1", "gpu-tcp-2"};
  std::vector<Bytes> values_;
};

#define REQUIRE_RUNTIME(f)                                                                            \
  if (!(f).usable())                                                                                  \
  GTEST_SKIP() << "the fake runtime is not the selected one (run each suite alone, with the fake GPU " \
                  "libraries on LD_LIBRARY_PATH)"

TEST(GpuTcpBatchCuda, DeviceDestinationIsAMissAndHostEntriesAreFilled) {
  GpuTcpBatch f("cuda");
  REQUIRE_RUNTIME(f);
  f.device_destination_is_a_miss();
}

TEST(GpuTcpBatchCuda, UnclassifiableDestinationIsAMiss) {
  GpuTcpBatch f("cuda");
  REQUIRE_RUNTIME(f);
  f.unclassifiable_destination_is_a_miss();
}

TEST(GpuTcpBatchHip, DeviceDestinationIsAMissAndHostEntriesAreFilled) {
  GpuTcpBatch f("hip");
  REQUIRE_RUNTIME(f);
  f.device_destination_is_a_miss();
}

TEST(GpuTcpBatchHip, UnclassifiableDestinationIsAMiss) {
  GpuTcpBatch f("hip");
  REQUIRE_RUNTIME(f);
  f.unclassifiable_destination_is_a_miss();
}

}  // namespace
}  // namespace vantu_client::engine
