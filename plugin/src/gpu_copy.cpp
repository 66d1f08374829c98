#include "plugin/src/gpu_copy.hpp"

#include <atomic>

#include <fmt/format.h>

namespace vantu_nixl::gpu {

namespace {
std::atomic<const Runtime*> g_test_runtime{nullptr};
}

const Runtime* runtime() { return g_test_runtime.load(std::memory_order_acquire); }

void set_runtime_for_test(const Runtime* rt) { g_test_runtime.store(rt, std::memory_order_release); }

std::string copy(const Runtime& rt, void* dst, const void* src, std::size_t n) {
  const int code = rt.memcpy(dst, src, n, kMemcpyDefault);
  if (code == 0) return {};
  const char* text = rt.error_string(code);
  const std::string err = text ? std::string(text) : fmt::format("error {}", code);
  (void)rt.last_error();
  return fmt::format("{}Memcpy({}): {}", rt.prefix(), n, err);
}

}  // namespace vantu_nixl::gpu
