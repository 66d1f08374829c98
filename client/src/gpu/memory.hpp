// Device memory that the client itself allocates, fills and inspects (the benchmark's GPU
// buffers): the CUDA or HIP runtime's entry points, loaded once per process from the runtime of
// the GPU family that select_runtime found.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "common/src/error.hpp"

namespace vantu_client::gpu::memory {

class GpuRuntimeApi {
 public:
  // The process-wide record; null when no GPU runtime (or no complete runtime API) is available.
  static const GpuRuntimeApi* get();
  // The loading itself, for tests: `family` "cuda" or "hip"; null when nothing usable opens. The
  // library stays open whatever happens to the record.
  static std::unique_ptr<GpuRuntimeApi> load_for(const std::string& family);

  const std::string& runtime() const { return runtime_; }

  vantu::Status set_device(std::int32_t device) const;
  vantu::Result<std::pair<std::uint64_t, std::uint64_t>> mem_get_info() const;
  vantu::Result<std::uint64_t> malloc(std::uint64_t size) const;
  vantu::Status free(std::uint64_t address) const;
  // Memset, then DeviceSynchronize when the memset succeeded.
  vantu::Status memset_sync(std::uint64_t address, std::int32_t value, std::uint64_t size) const;

  // The entries, called directly by callers that need them (the benchmark's device-to-host copy).
  int (*SetDevice)(int) = nullptr;
  int (*Malloc)(void**, std::size_t) = nullptr;
  int (*Free)(void*) = nullptr;
  int (*Memset)(void*, int, std::size_t) = nullptr;
  int (*DeviceSynchronize)() = nullptr;
  int (*MemGetInfo)(std::size_t*, std::size_t*) = nullptr;
  int (*Memcpy)(void*, const void*, std::size_t, int) = nullptr;
  int (*GetLastError)() = nullptr;
  const char* (*GetErrorString)(int) = nullptr;

  // Copy kind 2 (device to host) in both runtimes.
  static constexpr int kMemcpyDeviceToHost = 2;

 private:
  vantu::Error error(std::string call, int status) const;
  std::string runtime_;
  void* lib_ = nullptr;
};

}  // namespace vantu_client::gpu::memory
