// The GPU runtime of the process: the NVIDIA CUDA driver or the AMD HIP runtime, found once at run
// time with the dynamic loader (nothing is linked against either). It says what kind of memory a
// pointer addresses, exports device memory as a dma-buf and names a GPU's PCI device. Without a
// usable runtime every pointer counts as host memory.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vantu_client::gpu {

// What classify_memory answers; the numbers are the runtimes' own memory types.
enum class MemoryKind : std::uint8_t { UnregisteredHost = 0, Host = 1, Device = 2, Unknown = 3 };

// A library handle kept open for the life of the process.
struct Library {
  void* handle = nullptr;
};

namespace cuda {
// The driver entry points the client binds; optional ones may be null.
struct Runtime {
  Library lib;
  int (*pointer_get_attribute)(void* data, int attribute, std::uint64_t ptr) = nullptr;
  int (*mem_get_handle_for_address_range)(void* handle, std::uint64_t dptr, std::size_t size, int handle_type,
                                          unsigned long long flags) = nullptr;
  int (*device_get)(int* device, int ordinal) = nullptr;
  int (*device_get_pci_bus_id)(char* buf, int len, int device) = nullptr;
};
// Opens libcuda.so.1 (else libcuda.so); `load` false accepts only a library already in the process.
std::optional<Runtime> load(bool load);
}  // namespace cuda

namespace hip {
struct Runtime {
  Library lib;
  int (*pointer_get_attribute)(void* data, int attribute, void* ptr) = nullptr;
  int (*device_get_pci_bus_id)(char* buf, int len, int device) = nullptr;
  int (*get_last_error)() = nullptr;
  int (*mem_get_address_range)(void** base, std::size_t* size, void* ptr) = nullptr;  // optional
  // Both present, or both null: the dma-buf export of the HSA runtime.
  Library hsa;
  int (*export_dmabuf)(const void* ptr, std::size_t size, int* fd, std::uint64_t* offset) = nullptr;
  int (*close_dmabuf)(int fd) = nullptr;
};
std::optional<Runtime> load(bool load);
}  // namespace hip

// The process's runtime, chosen once.
class GpuRuntime {
 public:
  GpuRuntime() = default;
  explicit GpuRuntime(cuda::Runtime c) : r_(std::move(c)) {}
  explicit GpuRuntime(hip::Runtime h) : r_(std::move(h)) {}

  bool none() const { return std::holds_alternative<std::monostate>(r_); }
  const cuda::Runtime* cuda() const { return std::get_if<cuda::Runtime>(&r_); }
  const hip::Runtime* hip() const { return std::get_if<hip::Runtime>(&r_); }
  // "cuda", "hip", or empty without a runtime.
  std::string_view name() const;

  MemoryKind classify_memory(std::uint64_t address) const;
  // The normalised PCI bus id of device `ordinal`; none without a runtime or when it is rejected.
  std::optional<std::string> pci_bus_id(std::int32_t ordinal) const;

 private:
  std::variant<std::monostate, cuda::Runtime, hip::Runtime> r_;
};

// Selects the runtime on first use (once per process; other threads wait) and returns it.
const GpuRuntime& select_runtime();
// classify_memory of the selected runtime.
MemoryKind classify_memory(std::uint64_t address);

// The bytes before the first zero byte (all 32 without one), valid UTF-8, white space trimmed,
// ASCII letters lowered; none for invalid UTF-8.
std::optional<std::string> normalise_pci_bus_id(const std::array<char, 32>& buffer);

// Where the HIP runtime is looked for; `load` adds the ROCm directories after the bare names.
std::vector<std::string> hip_library_candidates(bool load);

// Opens `name` with lazy binding (and no-load when `load` is false); null when it does not open.
void* open_library(const std::string& name, bool load);
// The address of `symbol` in `handle`, or the loader's error text. The loader's error state is
// cleared first; a zero address without a loader error is returned as zero.
std::variant<void*, std::string> lookup_symbol(void* handle, const char* symbol);

namespace detail {
// `s` with each maximal invalid UTF-8 subsequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view s);
// The selection itself, without the once-per-process guard; for tests.
GpuRuntime select_runtime_now();
}  // namespace detail

}  // namespace vantu_client::gpu
