// Fake HSA runtime (libhsa-runtime64.so.1): the dma-buf export of device memory as a memfd.
#include <fcntl.h>
#include <unistd.h>

#include "tests/fakes/gpu/core.hpp"

namespace {
constexpr int kInvalidArgument = 0x1001;
}

FGPU_API int hsa_amd_portable_export_dmabuf(const void* ptr, std::size_t size, int* fd, std::uint64_t* offset) {
  int rc = 0;
  if (fgpu_fail("hsa_amd_portable_export_dmabuf", &rc)) return rc;
  FgpuAlloc a;
  const auto p = reinterpret_cast<std::uintptr_t>(ptr);
  // The order matters: fgpu_find fills `a` before its size is used. The range must end inside the
  // allocation: 1024 bytes into one of 4096, at most 3072 can be exported.
  if (size == 0 || !fgpu_find(p, &a) || size > a.size - (p - a.base)) return kInvalidArgument;
  // The caller gets its own descriptor, so closing it leaves the allocation's memfd open.
  const int dup = ::fcntl(a.memfd, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return kInvalidArgument;
  *fd = dup;
  *offset = p - a.base;
  fgpu_migrate(a.size);
  return 0;
}

FGPU_API int hsa_amd_portable_close_dmabuf(int fd) {
  int rc = 0;
  if (fgpu_fail("hsa_amd_portable_close_dmabuf", &rc)) {
    ::close(fd);
    return rc;
  }
  return ::close(fd) == 0 ? 0 : kInvalidArgument;
}
