/*
 * Binds a CUDA or HIP runtime library by name and wraps its calls so that they return a Status or
 * Result. The shared record is built on first use: the selected GPU family decides which library
 * is opened, and the function pointers are filled from it. Each wrapper treats a nonzero code as
 * failure and turns it into an error carrying the runtime's own text. Addresses travel as 64-bit
 * integers and become pointers at the runtime calls.
 */
#include "client/src/gpu/memory.hpp"

#include <dlfcn.h>
#include <fmt/format.h>

#include <memory>
#include <mutex>

#include "client/src/gpu/mod.hpp"
#include "common/src/log.hpp"

namespace vantu_client::gpu::memory {

namespace {

template <class F>
bool bind(void* lib, const std::string& name, F& out) {
  auto r = lookup_symbol(lib, name.c_str());
  if (auto* p = std::get_if<void*>(&r); p && *p) {
    out = reinterpret_cast<F>(*p);
    return true;
  }
  return false;
}

}  // namespace

std::unique_ptr<GpuRuntimeApi> GpuRuntimeApi::load_for(const std::string& family) {
  void* lib = nullptr;
  if (family == "cuda") {
    // The first pass accepts only a library already in the process, under any of the three names;
    // the second loads one. A resident libcudart.so.13 therefore wins over loading libcudart.so.12
    // beside it.
    for (bool load : {false, true}) {
      for (const char* n : {"libcudart.so.12", "libcudart.so.13", "libcudart.so"})
        if ((lib = open_library(n, load))) break;
      if (lib) break;
    }
  } else if (family == "hip") {
    for (const std::string& c : hip_library_candidates(true))
      if ((lib = open_library(c, true))) break;
  }
  if (!lib) return nullptr;
  auto api = std::make_unique<GpuRuntimeApi>();
  api->runtime_ = family;
  api->lib_ = lib;
  // The two runtimes differ only in the prefix: "hip" + "Malloc" gives hipMalloc. All nine lookups
  // must succeed, so the wrappers can call the pointers without null checks.
  const bool ok = bind(lib, family + "SetDevice", api->SetDevice) && bind(lib, family + "Malloc", api->Malloc) &&
                  bind(lib, family + "Free", api->Free) && bind(lib, family + "Memset", api->Memset) &&
                  bind(lib, family + "DeviceSynchronize", api->DeviceSynchronize) &&
                  bind(lib, family + "MemGetInfo", api->MemGetInfo) && bind(lib, family + "Memcpy", api->Memcpy) &&
                  bind(lib, family + "GetLastError", api->GetLastError) &&
                  bind(lib, family + "GetErrorString", api->GetErrorString);
  if (!ok) {
    ::dlclose(lib);
    return nullptr;
  }
  vantu::log::write(vantu::log::Level::Debug, "vantu_client::gpu::memory", "GPU runtime API loaded",
                    {{"runtime", family}});
  return api;
}

const GpuRuntimeApi* GpuRuntimeApi::get() {
  // Concurrent first callers wait for one initialisation. A null result is kept as well, so a
  // failed load is not retried.
  static const GpuRuntimeApi* const api = [] {
    const GpuRuntime& rt = select_runtime();
    // Never released: the entries stay valid for the life of the process.
    return rt.none() ? nullptr : load_for(std::string(rt.name())).release();
  }();
  return api;
}

vantu::Error GpuRuntimeApi::error(std::string call, int status) const {
  const char* text = GetErrorString(status);
  std::string t = text ? detail::lossy_utf8(text) : fmt::format("error {}", status);
  // Called for its side effect: it resets the runtime's stored error, which would otherwise show
  // up in a later, unrelated query.
  GetLastError();
  return vantu::Error(fmt::format("{}{}: {}", runtime_, call, t));
}

vantu::Status GpuRuntimeApi::set_device(std::int32_t device) const {
  if (int rc = SetDevice(device); rc != 0) return vantu::fail(error(fmt::format("SetDevice({})", device), rc));
  return {};
}

vantu::Result<std::pair<std::uint64_t, std::uint64_t>> GpuRuntimeApi::mem_get_info() const {
  std::size_t free_b = 0, total = 0;
  if (int rc = MemGetInfo(&free_b, &total); rc != 0) return vantu::fail(error("MemGetInfo", rc));
  return std::pair<std::uint64_t, std::uint64_t>{free_b, total};
}

vantu::Result<std::uint64_t> GpuRuntimeApi::malloc(std::uint64_t size) const {
  void* p = nullptr;
  if (int rc = Malloc(&p, size); rc != 0) return vantu::fail(error(fmt::format("Malloc({})", size), rc));
  return reinterpret_cast<std::uint64_t>(p);
}

vantu::Status GpuRuntimeApi::free(std::uint64_t address) const {
  if (int rc = Free(reinterpret_cast<void*>(address)); rc != 0) return vantu::fail(error("Free", rc));
  return {};
}

vantu::Status GpuRuntimeApi::memset_sync(std::uint64_t address, std::int32_t value, std::uint64_t size) const {
  if (int rc = Memset(reinterpret_cast<void*>(address), value, size); rc != 0)
    return vantu::fail(error(fmt::format("Memset({})", size), rc));
  // The device may still be filling when Memset returns; the wait makes success mean that the
  // bytes are written.
  if (int rc = DeviceSynchronize(); rc != 0) return vantu::fail(error("DeviceSynchronize", rc));
  return {};
}

}  // namespace vantu_client::gpu::memory
