// Fake HIP runtime (libamdhip64.so.6): the entry points the client binds and the device-memory
// entry points.
#define FGPU_PREFIX hip
#include <cstring>

#include "tests/fakes/gpu/runtime_api.hpp"

FGPU_API int hipRuntimeGetVersion(int* version) {
  // The description is read again before the failure check, so a failure that a new description
  // asks of this very call already takes effect here.
  fgpu_reload();
  FGPU_FAIL_IF_ASKED(RuntimeGetVersion);
  *version = static_cast<int>(fgpu_int("hip_version", 60'200'000));
  return kSuccess;
}

FGPU_API int hipGetDeviceCount(int* count) {
  FGPU_FAIL_IF_ASKED(GetDeviceCount);
  *count = fgpu_device_count();
  // The count is stored even when it is 0, so a caller gets both the number and the no-device
  // code, which record() also keeps for hipGetLastError.
  return *count > 0 ? kSuccess : record(kNoDevice);
}

FGPU_API int hipPointerGetAttribute(void* data, int attribute, void* ptr) {
  FGPU_FAIL_IF_ASKED(PointerGetAttribute);
  FgpuAlloc a;
  if (!fgpu_find(reinterpret_cast<std::uintptr_t>(ptr), &a)) return record(kInvalidValue);
  switch (attribute) {
    case 2:  // memory type: device
      *static_cast<int*>(data) = 2;
      return kSuccess;
    case 9:  // device ordinal
      *static_cast<int*>(data) = a.device;
      return kSuccess;
    default:
      return record(kInvalidValue);
  }
}

FGPU_API int hipDeviceGetPCIBusId(char* buf, int len, int device) {
  FGPU_FAIL_IF_ASKED(DeviceGetPCIBusId);
  const char* id = fgpu_bus_id(device);
  if (!id) return record(kInvalidDevice);
  if (len <= 0) return record(kInvalidValue);
  std::strncpy(buf, id, static_cast<std::size_t>(len));
  // strncpy leaves the buffer unterminated when the id has len or more characters. With len 8 it
  // copies eight characters and this turns the last into the terminator, leaving seven.
  buf[len - 1] = '\0';
  return kSuccess;
}

FGPU_API int hipMemGetAddressRange(void** base, std::size_t* size, void* ptr) {
  FGPU_FAIL_IF_ASKED(MemGetAddressRange);
  FgpuAlloc a;
  if (!fgpu_find(reinterpret_cast<std::uintptr_t>(ptr), &a)) return record(kInvalidValue);
  *base = reinterpret_cast<void*>(a.base);
  *size = a.size;
  return kSuccess;
}
