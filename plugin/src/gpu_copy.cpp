#include "plugin/src/gpu_copy.hpp"

#include <atomic>

#include <fmt/format.h>

#include "client/src/gpu/memory.hpp"

namespace vantu_nixl::gpu {

namespace {

using vantu_client::gpu::memory::GpuRuntimeApi;

// The client's runtime API behind the plugin's copy seam.
class ClientRuntime final : public Runtime {
 public:
  explicit ClientRuntime(const GpuRuntimeApi& api) : api_(api) {}
  std::string_view prefix() const override { return api_.runtime(); }
  int memcpy(void* dst, const void* src, std::size_t n, int kind) const override { return api_.Memcpy(dst, src, n, kind); }
  const char* error_string(int code) const override { return api_.GetErrorString ? api_.GetErrorString(code) : nullptr; }
  int last_error() const override { return api_.GetLastError ? api_.GetLastError() : 0; }

 private:
  const GpuRuntimeApi& api_;
};

std::atomic<const Runtime*> g_test_runtime{nullptr};
std::atomic<bool> g_test_override{false};

const Runtime* process_runtime() {
  // Chosen once: the client's API record lives for the life of the process.
  static const Runtime* const rt = []() -> const Runtime* {
    const GpuRuntimeApi* api = GpuRuntimeApi::get();
    if (!api || !api->Memcpy) return nullptr;
    return new ClientRuntime(*api);
  }();
  return rt;
}

}  // namespace

const Runtime* runtime() {
  if (g_test_override.load(std::memory_order_acquire)) return g_test_runtime.load(std::memory_order_acquire);
  return process_runtime();
}

void set_runtime_for_test(const Runtime* rt) {
  g_test_runtime.store(rt, std::memory_order_release);
  g_test_override.store(rt != nullptr, std::memory_order_release);
}

std::string copy(const Runtime& rt, void* dst, const void* src, std::size_t n) {
  const int code = rt.memcpy(dst, src, n, kMemcpyDefault);
  if (code == 0) return {};
  const char* text = rt.error_string(code);
  const std::string err = text ? std::string(text) : fmt::format("error {}", code);
  (void)rt.last_error();
  return fmt::format("{}Memcpy({}): {}", rt.prefix(), n, err);
}

}  // namespace vantu_nixl::gpu
