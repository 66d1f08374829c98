// The nine device-memory entry points both runtimes share, written once for the two facades:
// PREFIX is cuda or hip.
#pragma once

#include <cstring>

#include "tests/fakes/gpu/core.hpp"

// Two levels are needed because ## pastes its operands unexpanded: the outer macro first turns
// FGPU_PREFIX into its value, so FGPU_NAME(Malloc) becomes hipMalloc rather than
// FGPU_PREFIXMalloc.
#define FGPU_CAT2(a, b) a##b
#define FGPU_CAT(a, b) FGPU_CAT2(a, b)
#define FGPU_NAME(entry) FGPU_CAT(FGPU_PREFIX, entry)
#define FGPU_STR2(x) #x
#define FGPU_STR(x) FGPU_STR2(x)

namespace {

constexpr int kSuccess = 0, kInvalidValue = 1, kOutOfMemory = 2, kNoDevice = 100, kInvalidDevice = 101;
// Each thread has its own selected device, starting at 0, so SetDevice on one thread does not
// redirect Malloc or MemGetInfo on another.
thread_local int current_device = 0;
thread_local int last_error = 0;

// Success leaves an earlier error in place, so a failure followed by good calls is still reported
// by the next GetLastError on the same thread.
int record(int rc) {
  if (rc != 0) last_error = rc;
  return rc;
}

// Returns from the entry point that uses it, so it stands first, before arguments are checked or
// state changes. The lookup name is the full one, such as "hipMalloc".
#define FGPU_FAIL_IF_ASKED(entry)                                   \
  do {                                                              \
    int rc_ = 0;                                                    \
    if (fgpu_fail(FGPU_STR(FGPU_NAME(entry)), &rc_)) return record(rc_); \
  } while (0)

}  // namespace

FGPU_API int FGPU_NAME(SetDevice)(int device) {
  FGPU_FAIL_IF_ASKED(SetDevice);
  const int n = fgpu_device_count();
  if (n == 0) return record(kNoDevice);
  if (device < 0 || device >= n) return record(kInvalidDevice);
  current_device = device;
  return kSuccess;
}

FGPU_API int FGPU_NAME(Malloc)(void** ptr, std::size_t size) {
  FGPU_FAIL_IF_ASKED(Malloc);
  if (!ptr) return record(kInvalidValue);
  if (fgpu_device_count() == 0) return record(kNoDevice);
  return record(fgpu_malloc(current_device, size, ptr));
}

FGPU_API int FGPU_NAME(Free)(void* ptr) {
  FGPU_FAIL_IF_ASKED(Free);
  return record(fgpu_free(ptr));
}

FGPU_API int FGPU_NAME(Memset)(void* ptr, int value, std::size_t size) {
  FGPU_FAIL_IF_ASKED(Memset);
  FgpuAlloc a;
  // The start must lie in a known allocation; fgpu_host then has to accept the whole range before
  // a byte is written.
  if (!fgpu_find(reinterpret_cast<std::uintptr_t>(ptr), &a)) return record(kInvalidValue);
  void* host = fgpu_host(ptr, size);
  if (!host) return record(kInvalidValue);
  std::memset(host, value, size);
  return kSuccess;
}

FGPU_API int FGPU_NAME(DeviceSynchronize)() {
  FGPU_FAIL_IF_ASKED(DeviceSynchronize);
  return kSuccess;
}

FGPU_API int FGPU_NAME(MemGetInfo)(std::size_t* free_bytes, std::size_t* total) {
  FGPU_FAIL_IF_ASKED(MemGetInfo);
  if (fgpu_device_count() == 0) return record(kNoDevice);
  fgpu_mem_info(current_device, free_bytes, total);
  return kSuccess;
}

// Any direction: device pointers are reached through their host mapping.
FGPU_API int FGPU_NAME(Memcpy)(void* dst, const void* src, std::size_t size, int kind) {
  FGPU_FAIL_IF_ASKED(Memcpy);
  // The kind is only range-checked; the copy itself runs the same way for each of 0 to 4.
  if (kind < 0 || kind > 4) return record(kInvalidValue);
  void* d = fgpu_host(dst, size);
  void* s = fgpu_host(src, size);
  if (!d || !s) return record(kInvalidValue);
  std::memmove(d, s, size);
  return kSuccess;
}

FGPU_API int FGPU_NAME(GetLastError)() {
  // Reading clears the error, so a second call in a row answers 0.
  const int rc = last_error;
  last_error = 0;
  return rc;
}

// Texts for the codes the fake answers; null for any other, as some runtime builds do.
FGPU_API const char* FGPU_NAME(GetErrorString)(int status) {
  switch (status) {
    case kSuccess: return "no error";
    case kInvalidValue: return "invalid argument";
    case kOutOfMemory: return "out of memory";
    case kNoDevice: return "no GPU device is detected";
    case kInvalidDevice: return "invalid device ordinal";
    default: return nullptr;
  }
}
