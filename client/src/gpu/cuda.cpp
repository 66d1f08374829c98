// The CUDA driver: libcuda.so.1 (else libcuda.so), bound by name.
#include <dlfcn.h>

#include "client/src/gpu/mod.hpp"
#include "common/src/log.hpp"

namespace vantu_client::gpu::cuda {

namespace {
constexpr std::string_view kTarget = "vantu_client::gpu::cuda";

// Leaves out as it was when the symbol is missing or resolves to null, so an optional entry point
// keeps its initial value.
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

std::optional<Runtime> load(bool load) {
  void* lib = open_library("libcuda.so.1", load);
  if (!lib) lib = open_library("libcuda.so", load);
  if (!lib) return std::nullopt;
  Runtime r;
  r.lib.handle = lib;
  int (*init)(unsigned) = nullptr;
  // Both binds run while the list is built, before the first check; without either function the
  // load is given up.
  for (auto [name, ok] : {std::pair{"cuInit", bind(lib, "cuInit", init)},
                          std::pair{"cuPointerGetAttribute", bind(lib, "cuPointerGetAttribute", r.pointer_get_attribute)}}) {
    if (!ok) {
      vantu::log::warn(kTarget, "libcuda lacks a required symbol; GPU support disabled", {{"symbol", name}});
      ::dlclose(lib);
      return std::nullopt;
    }
  }
  if (!bind(lib, "cuMemGetHandleForAddressRange", r.mem_get_handle_for_address_range))
    vantu::log::warn(kTarget,
                     "cuMemGetHandleForAddressRange missing from libcuda; dma-buf export unavailable, GPU memory "
                     "registers through nvidia-peermem");
  // The results are ignored: unlike the two symbols above, these may be missing and the load still
  // goes on.
  bind(lib, "cuDeviceGet", r.device_get);
  bind(lib, "cuDeviceGetPCIBusId", r.device_get_pci_bus_id);
  // The CUDA driver requires cuInit before its other calls, so a runtime is returned only after it
  // has succeeded.
  if (const int rc = init(0); rc != 0) {
    vantu::log::warn(kTarget, "cuInit failed; GPU memory classification falls back to host-only", {{"rc", rc}});
    ::dlclose(lib);
    return std::nullopt;
  }
  return r;
}

}  // namespace vantu_client::gpu::cuda
