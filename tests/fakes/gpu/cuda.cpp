// Fake CUDA driver (libcuda.so.1): the entry points the client binds, over the fake's devices.
#include <fcntl.h>

#include <cstring>

#include "tests/fakes/gpu/core.hpp"

namespace {
// The driver's status codes the fake answers.
constexpr int kInvalidValue = 1, kNoDevice = 100, kInvalidDevice = 101;
#define FAIL_IF_ASKED(name)            \
  do {                                 \
    int rc_ = 0;                       \
    if (fgpu_fail(name, &rc_)) return rc_; \
  } while (0)
}  // namespace

FGPU_API int cuInit(unsigned flags) {
  fgpu_reload();
  FAIL_IF_ASKED("cuInit");
  if (flags != 0) return kInvalidValue;
  return fgpu_device_count() > 0 ? 0 : kNoDevice;
}

FGPU_API int cuPointerGetAttribute(void* data, int attribute, unsigned long long ptr) {
  FAIL_IF_ASKED("cuPointerGetAttribute");
  FgpuAlloc a;
  if (!fgpu_find(ptr, &a)) return kInvalidValue;
  switch (attribute) {
    case 2:  // memory type: device
      *static_cast<unsigned*>(data) = 2;
      return 0;
    case 9:  // device ordinal
      *static_cast<int*>(data) = a.device;
      return 0;
    default:
      return kInvalidValue;
  }
}

// The fake hands out the allocation's own memfd, so a range must start at its allocation.
FGPU_API int cuMemGetHandleForAddressRange(void* handle, unsigned long long dptr, std::size_t size, int type,
                                           unsigned long long flags) {
  FAIL_IF_ASKED("cuMemGetHandleForAddressRange");
  FgpuAlloc a;
  if (type != 1 || flags != 0 || size == 0 || !fgpu_find(dptr, &a) || dptr != a.base || size > a.size)
    return kInvalidValue;
  const int fd = ::fcntl(a.memfd, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return kInvalidValue;
  *static_cast<int*>(handle) = fd;
  return 0;
}

FGPU_API int cuDeviceGet(int* device, int ordinal) {
  FAIL_IF_ASKED("cuDeviceGet");
  if (ordinal < 0 || ordinal >= fgpu_device_count()) return kInvalidDevice;
  *device = ordinal;
  return 0;
}

FGPU_API int cuDeviceGetPCIBusId(char* buf, int len, int device) {
  FAIL_IF_ASKED("cuDeviceGetPCIBusId");
  const char* id = fgpu_bus_id(device);
  if (!id || len <= 0) return kInvalidDevice;
  std::strncpy(buf, id, static_cast<std::size_t>(len));
  buf[len - 1] = '\0';
  return 0;
}
