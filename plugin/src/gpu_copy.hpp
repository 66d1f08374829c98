// The narrow seam through which the plugin copies to and from GPU memory: the runtime's Memcpy
// (kind 4, direction inferred from the pointers), its error strings and its last-error reset.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vantu_nixl::gpu {

inline constexpr int kMemcpyDefault = 4;

class Runtime {
 public:
  virtual ~Runtime() = default;
  // "cuda" or "hip".
  virtual std::string_view prefix() const = 0;
  virtual int memcpy(void* dst, const void* src, std::size_t n, int kind) const = 0;
  // Null when the runtime has no text for the code.
  virtual const char* error_string(int code) const = 0;
  // Reading it clears it.
  virtual int last_error() const = 0;
};

// The process's GPU runtime (the client's runtime API, chosen once), or null when none is usable;
// GPU memory on the TCP road is then refused with a warning.
const Runtime* runtime();

// Copies n bytes with the runtime (kind 4). On failure returns the message
// "{prefix}Memcpy({n}): {error}" with the runtime's last error cleared; empty on success.
std::string copy(const Runtime& rt, void* dst, const void* src, std::size_t n);

// Tests put a stand-in runtime in place (null restores the process's runtime).
void set_runtime_for_test(const Runtime* rt);

}  // namespace vantu_nixl::gpu
