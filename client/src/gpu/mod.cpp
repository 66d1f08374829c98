/*
 * Picks one GPU runtime for the process and answers questions about pointers and devices through
 * it. The selection tries the CUDA and HIP loaders in turn, and the result is cached on first use.
 * Queries then branch on which runtime the variant holds, since the two differ in signatures and
 * error handling. The loader helpers and UTF-8 conversion here are shared with the other GPU code.
 */
#include "client/src/gpu/mod.hpp"

#include <dlfcn.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "common/src/log.hpp"

namespace vantu_client::gpu {

namespace {

constexpr std::string_view kTarget = "vantu_client::gpu";

// The conversion always yields valid UTF-8, so it equals the input only when that was valid. A
// U+FFFD already in the input is copied and does not count as an error.
bool valid_utf8(std::string_view s) { return detail::lossy_utf8(s) == s; }

}  // namespace

namespace detail {

std::string lossy_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    // Length and the range allowed for the second byte (no overlong forms, no surrogates,
    // nothing above U+10FFFF).
    std::size_t n = 0;
    unsigned char lo = 0x80, hi = 0xbf;
    // Lead bytes 0x80 to 0xc1 and 0xf5 to 0xff match no branch, leave n at 0 and are replaced
    // singly. The narrow cases 0xe0, 0xed, 0xf0 and 0xf4 need their own bounds, and 0xed must be
    // tested before the wider range containing it.
    if (c >= 0xc2 && c <= 0xdf) n = 2;
    else if (c == 0xe0) n = 3, lo = 0xa0;
    else if (c == 0xed) n = 3, hi = 0x9f;
    else if (c >= 0xe1 && c <= 0xef) n = 3;
    else if (c == 0xf0) n = 4, lo = 0x90;
    else if (c == 0xf4) n = 4, hi = 0x8f;
    else if (c >= 0xf1 && c <= 0xf3) n = 4;
    // Counts accepted bytes, lead included, so the outer loop advances by at least one. For e2 82
    // 41, k stops at 2 with n at 3: one replacement is written, i moves by 2, and 41 is read
    // afresh.
    std::size_t k = 1;
    if (n != 0) {
      for (; k < n && i + k < s.size(); ++k) {
        const auto cc = static_cast<unsigned char>(s[i + k]);
        if (cc < (k == 1 ? lo : 0x80) || cc > (k == 1 ? hi : 0xbf)) break;
      }
    }
    if (n != 0 && k == n) {
      out.append(s.substr(i, n));
      i += n;
    } else {
      // One replacement for the maximal invalid subsequence.
      out += "\xEF\xBF\xBD";
      i += k;
    }
  }
  return out;
}

}  // namespace detail

std::string_view GpuRuntime::name() const {
  if (cuda()) return "cuda";
  if (hip()) return "hip";
  return {};
}

MemoryKind GpuRuntime::classify_memory(std::uint64_t address) const {
  if (const auto* c = cuda()) {
    std::uint32_t value = 0;
    const int rc = c->pointer_get_attribute(&value, 2, address);
    if (rc == 0) {
      if (value == 1) return MemoryKind::Host;
      if (value == 2) return MemoryKind::Device;
      return MemoryKind::Unknown;
    }
    // Code 1 is read as a pointer the driver does not know, hence plain host memory; other
    // failures leave the kind unknown.
    return rc == 1 ? MemoryKind::UnregisteredHost : MemoryKind::Unknown;
  }
  if (const auto* h = hip()) {
    std::int32_t value = -1;
    const int rc = h->pointer_get_attribute(&value, 2, reinterpret_cast<void*>(address));
    if (rc == 0) {
      // As unsigned, the initial -1 and other negative values become large, so one comparison
      // rejects them. Values 0 to 2 match the enum's numbers.
      const auto v = static_cast<std::uint32_t>(value);
      return v <= 2 ? static_cast<MemoryKind>(v) : MemoryKind::Unknown;
    }
    // Resets HIP's stored error, so a failed probe does not surface in a later query.
    h->get_last_error();
    return rc == 1 ? MemoryKind::UnregisteredHost : MemoryKind::Unknown;
  }
  return MemoryKind::UnregisteredHost;
}

std::optional<std::string> GpuRuntime::pci_bus_id(std::int32_t ordinal) const {
  std::array<char, 32> buf{};
  if (const auto* c = cuda()) {
    // Both entries are optional in the CUDA record. CUDA also needs the ordinal turned into a
    // device first, while HIP takes the ordinal directly.
    if (!c->device_get || !c->device_get_pci_bus_id) return std::nullopt;
    int device = 0;
    if (c->device_get(&device, ordinal) != 0) return std::nullopt;
    if (c->device_get_pci_bus_id(buf.data(), static_cast<int>(buf.size()), device) != 0) return std::nullopt;
  } else if (const auto* h = hip()) {
    if (h->device_get_pci_bus_id(buf.data(), static_cast<int>(buf.size()), ordinal) != 0) {
      h->get_last_error();
      return std::nullopt;
    }
  } else {
    return std::nullopt;
  }
  return normalise_pci_bus_id(buf);
}

std::optional<std::string> normalise_pci_bus_id(const std::array<char, 32>& buffer) {
  std::size_t n = 0;
  while (n < buffer.size() && buffer[n] != '\0') ++n;
  std::string_view s(buffer.data(), n);
  if (!valid_utf8(s)) return std::nullopt;
  // Unicode white space beyond ASCII does not occur in a bus id; ASCII trimming covers what
  // runtimes write.
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  const auto b = s.find_first_not_of(kSpace);
  // Blank input gives an empty string, not nullopt. Without this return, substr would throw on
  // npos.
  if (b == std::string_view::npos) return std::string();
  // For " 0000:3B:00.0\n", b is 1 and the last kept index is 12, so 12 characters remain; lowering
  // gives "0000:3b:00.0".
  s = s.substr(b, s.find_last_not_of(kSpace) - b + 1);
  std::string out(s);
  for (char& ch : out)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  return out;
}

std::vector<std::string> hip_library_candidates(bool load) {
  static constexpr const char* kNames[] = {"libamdhip64.so.7", "libamdhip64.so.6", "libamdhip64.so"};
  std::vector<std::string> out(std::begin(kNames), std::end(kNames));
  if (!load) return out;
  std::vector<std::filesystem::path> dirs;
  // ROCM_PATH goes ahead of the fixed directories, so its libraries are tried first. With it the
  // list has 12 entries, without it 9.
  if (const char* rocm = std::getenv("ROCM_PATH"); rocm && valid_utf8(rocm))
    dirs.push_back(std::filesystem::path(rocm) / "lib");
  dirs.emplace_back("/opt/rocm/core/lib");
  dirs.emplace_back("/opt/rocm/lib");
  for (const auto& d : dirs)
    for (const char* n : kNames) out.push_back((d / n).string());
  return out;
}

void* open_library(const std::string& name, bool load) {
  // c_str() would end at the embedded zero and open a different, shorter name.
  if (name.find('\0') != std::string::npos) return nullptr;
  return ::dlopen(name.c_str(), RTLD_LAZY | RTLD_LOCAL | (load ? 0 : RTLD_NOLOAD));
}

std::variant<void*, std::string> lookup_symbol(void* handle, const char* symbol) {
  ::dlerror();
  void* p = ::dlsym(handle, symbol);
  if (const char* err = ::dlerror()) return std::string(err);
  return p;
}

namespace detail {

GpuRuntime select_runtime_now() {
  GpuRuntime r;
  // A library already in the process beats one that must be loaded, and CUDA beats HIP within each
  // round. A process already using HIP thus keeps it even where a CUDA driver is installed.
  if (auto c = cuda::load(false)) {
    r = GpuRuntime(std::move(*c));
  } else if (auto h = hip::load(false)) {
    r = GpuRuntime(std::move(*h));
  } else if (auto c2 = cuda::load(true)) {
    r = GpuRuntime(std::move(*c2));
  } else if (auto h2 = hip::load(true)) {
    r = GpuRuntime(std::move(*h2));
  }
  if (!r.none()) vantu::log::write(vantu::log::Level::Debug, kTarget, "GPU runtime loaded", {{"runtime", std::string(r.name())}});
  return r;
}

}  // namespace detail

const GpuRuntime& select_runtime() {
  static const GpuRuntime runtime = detail::select_runtime_now();
  return runtime;
}

MemoryKind classify_memory(std::uint64_t address) { return select_runtime().classify_memory(address); }

}  // namespace vantu_client::gpu
