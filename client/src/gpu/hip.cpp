// The HIP runtime (ROCm 6 or later) and the HSA runtime's dma-buf export, bound by name.
#include <dlfcn.h>

#include "client/src/gpu/mod.hpp"
#include "common/src/log.hpp"

namespace vantu_client::gpu::hip {

namespace {
constexpr std::string_view kTarget = "vantu_client::gpu::hip";

// On a loader error or a zero address `out` keeps its old value, so a null pointer stays null. The
// cast takes its type from `out`, so that declaration must match the library's signature.
template <class F>
bool bind(void* lib, const char* name, F& out) {
  auto r = lookup_symbol(lib, name);
  if (auto* p = std::get_if<void*>(&r); p && *p) {
    out = reinterpret_cast<F>(*p);
    return true;
  }
  return false;
}
}  // namespace

// The first candidate that opens is the only one judged: a later failure closes it and returns
// nothing instead of trying the next name.
std::optional<Runtime> load(bool load) {
  void* lib = nullptr;
  for (const std::string& c : hip_library_candidates(load))
    if ((lib = open_library(c, load))) break;
  if (!lib) return std::nullopt;
  Runtime r;
  r.lib.handle = lib;
  int (*runtime_version)(int*) = nullptr;
  int (*device_count)(int*) = nullptr;
  // All five lookups run before the loop looks at a result; the loop then reports the first one
  // missing.
  const std::pair<const char*, bool> required[] = {
      {"hipRuntimeGetVersion", bind(lib, "hipRuntimeGetVersion", runtime_version)},
      {"hipGetDeviceCount", bind(lib, "hipGetDeviceCount", device_count)},
      {"hipPointerGetAttribute", bind(lib, "hipPointerGetAttribute", r.pointer_get_attribute)},
      {"hipDeviceGetPCIBusId", bind(lib, "hipDeviceGetPCIBusId", r.device_get_pci_bus_id)},
      {"hipGetLastError", bind(lib, "hipGetLastError", r.get_last_error)},
  };
  for (auto [name, ok] : required) {
    if (!ok) {
      vantu::log::warn(kTarget, "libamdhip64 lacks a required symbol; GPU support disabled", {{"symbol", name}});
      ::dlclose(lib);
      return std::nullopt;
    }
  }
  // The result is ignored because this entry is optional; it stays null when absent.
  bind(lib, "hipMemGetAddressRange", r.mem_get_address_range);
  int version = 0;
  // The version counts only when the call succeeded: 59,999,999 is refused, 60,000,000 passes.
  if (const int rc = runtime_version(&version); rc != 0 || version < 60'000'000) {
    vantu::log::warn(kTarget, "HIP runtime older than ROCm 6 or unreadable; AMD GPU support disabled",
                     {{"rc", rc}, {"version", version}});
    ::dlclose(lib);
    return std::nullopt;
  }
  int count = 0;
  const int rc = device_count(&count);
  // No GPU is an ordinary state and logs at debug level. A code of 0 with count 0 ends here; a
  // code of 3 goes on to the warning.
  if (rc == 100 || (rc == 0 && count < 1)) {
    vantu::log::write(vantu::log::Level::Debug, kTarget, "HIP runtime loaded but sees no GPU", {{"rc", rc}});
    ::dlclose(lib);
    return std::nullopt;
  }
  if (rc != 0) {
    vantu::log::warn(kTarget, "hipGetDeviceCount failed; GPU memory classification falls back to host-only",
                     {{"rc", rc}});
    ::dlclose(lib);
    return std::nullopt;
  }
  void* hsa = open_library("libhsa-runtime64.so.1", true);
  if (hsa && bind(hsa, "hsa_amd_portable_export_dmabuf", r.export_dmabuf) &&
      bind(hsa, "hsa_amd_portable_close_dmabuf", r.close_dmabuf)) {
    r.hsa.handle = hsa;
  } else {
    // The first lookup may have succeeded before the second failed. Clearing both keeps the pair
    // both set or both null.
    r.export_dmabuf = nullptr;
    r.close_dmabuf = nullptr;
    // Kept open like every runtime library, even when it lacks the export.
    r.hsa.handle = hsa;
    vantu::log::warn(kTarget,
                     "HSA runtime lacks hsa_amd_portable_export_dmabuf; AMD GPU memory cannot be exported as a "
                     "dma-buf for RDMA registration");
  }
  return r;
}

}  // namespace vantu_client::gpu::hip
