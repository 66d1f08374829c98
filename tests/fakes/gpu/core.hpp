// Shared state of the fake GPU runtimes: the device description, the allocations and the
// per-thread error state. The facade libraries (libcuda, libcudart, libamdhip64, libhsa-runtime64)
// call these; all of them live in one process's copy of libvantu_fake_gpu.so.
//
// The description is JSON, given in VANTU_FAKE_GPU either inline (text starting with '{') or as a
// file path. It is read again whenever a runtime is initialised (cuInit, hipRuntimeGetVersion):
//   devices       [{"pci_bus_id": "0000:3B:00.0", "memory": bytes}]   default: none
//   hip_version   HIP runtime version                                  default 60200000
//   peer_memory   true: device pointers are reachable through a host mapping, so a plain
//                 memory registration of them works (as with a kernel peer-memory client)
//   fail          {"<entry point>": status}: that call answers the status
//   migrate       "<path of a mem_info_gtt_used file>": each HIP dma-buf export adds the
//                 allocation's size to the number in that file, as a driver that moves the
//                 allocation into system memory does
// Device memory is a memfd per allocation: the device pointer is one mapping of it (no access
// unless peer_memory is on), the runtimes reach it through a second, host mapping, and a dma-buf
// export hands out a duplicate of the memfd.
#pragma once

#include <cstddef>
#include <cstdint>

#define FGPU_API extern "C" __attribute__((visibility("default")))

struct FgpuAlloc {
  std::uintptr_t base;
  std::size_t size;
  int device;
  int memfd;
  unsigned char* host;
};

FGPU_API void fgpu_reload();
// True (and *status set) when the description makes `call` fail.
FGPU_API bool fgpu_fail(const char* call, int* status);
FGPU_API int fgpu_device_count();
// The description's bus id text of `device`, or null.
FGPU_API const char* fgpu_bus_id(int device);
FGPU_API long long fgpu_int(const char* key, long long fallback);
// 0, or 2 when the device has not that much memory left.
FGPU_API int fgpu_malloc(int device, std::size_t size, void** out);
// 0, or 1 when `p` is not the start of an allocation.
FGPU_API int fgpu_free(void* p);
// The allocation holding p, when there is one.
FGPU_API bool fgpu_find(std::uintptr_t p, FgpuAlloc* out);
// The host address of [p, p + n): the host mapping for device memory, p itself for memory the
// fake does not own; null when the range starts in an allocation and runs past it.
FGPU_API void* fgpu_host(const void* p, std::size_t n);
FGPU_API void fgpu_mem_info(int device, std::size_t* free_bytes, std::size_t* total);
// Adds `bytes` to the description's migration counter file, when it names one.
FGPU_API void fgpu_migrate(std::size_t bytes);

