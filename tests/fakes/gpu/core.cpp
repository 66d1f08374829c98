/*
 * Keeps one process-wide table of fake device allocations and a parsed device description, and
 * answers the runtimes' requests from both under a single mutex. The description is loaded on
 * first use or on a reload, which replaces the description but leaves the allocations and usage
 * counts alone. An allocation puts two shared mappings over one memfd and is recorded by its
 * device address, which later lookups, host translations and frees use to find it.
 */
#include "tests/fakes/gpu/core.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

namespace {

std::mutex mu;
nlohmann::json desc = nlohmann::json::object();
bool loaded = false;
std::map<std::uintptr_t, FgpuAlloc> allocs;
std::map<int, std::size_t> used;

// Needs mu held. Text that does not parse, an unreadable file or JSON that is not an object all
// end as an empty description, so the process then has no devices.
void load_locked() {
  const char* env = std::getenv("VANTU_FAKE_GPU");
  std::string text = env ? env : "";
  if (!text.empty() && text.front() != '{') {
    std::ifstream f(text);
    std::stringstream ss;
    ss << f.rdbuf();
    text = ss.str();
  }
  desc = nlohmann::json::parse(text.empty() ? "{}" : text, nullptr, false);
  if (!desc.is_object()) desc = nlohmann::json::object();
  loaded = true;
}

const nlohmann::json& d() {
  if (!loaded) load_locked();
  return desc;
}

// Needs mu held. value() yields a copy, good enough for the bounds check, but the returned pointer
// must lead into desc itself because the copy dies with this call.
const nlohmann::json* device(int i) {
  const auto& devs = d().value("devices", nlohmann::json::array());
  if (!devs.is_array() || i < 0 || static_cast<std::size_t>(i) >= devs.size()) return nullptr;
  return &d()["devices"][static_cast<std::size_t>(i)];
}

}  // namespace

FGPU_API void fgpu_reload() {
  std::lock_guard l(mu);
  load_locked();
}

FGPU_API bool fgpu_fail(const char* call, int* status) {
  std::lock_guard l(mu);
  const auto& f = d().value("fail", nlohmann::json::object());
  if (!f.is_object() || !f.contains(call)) return false;
  *status = f[call].get<int>();
  return true;
}

FGPU_API int fgpu_device_count() {
  std::lock_guard l(mu);
  const auto& devs = d().value("devices", nlohmann::json::array());
  return devs.is_array() ? static_cast<int>(devs.size()) : 0;
}

FGPU_API const char* fgpu_bus_id(int i) {
  std::lock_guard l(mu);
  const nlohmann::json* dev = device(i);
  if (!dev || !dev->contains("pci_bus_id")) return nullptr;
  // The description outlives every call that reads it (it is replaced only on reload).
  return (*dev)["pci_bus_id"].get_ref<const std::string&>().c_str();
}

FGPU_API long long fgpu_int(const char* key, long long fallback) {
  std::lock_guard l(mu);
  const auto& v = d().value(key, nlohmann::json());
  return v.is_number_integer() ? v.get<long long>() : fallback;
}

FGPU_API int fgpu_malloc(int dev, std::size_t size, void** out) {
  std::lock_guard l(mu);
  const nlohmann::json* spec = device(dev);
  if (!spec) return 101;
  const std::size_t total = spec->value("memory", std::size_t{1} << 30);
  if (size > total - used[dev]) return 2;
  if (size == 0) {
    *out = nullptr;
    return 0;
  }
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  // Rounds up to whole pages: with 4096-byte pages, 5000 bytes map 8192. The record and the usage
  // count keep the requested 5000, so fgpu_free must repeat this rounding to unmap everything.
  const std::size_t len = (size + page - 1) / page * page;
  int fd = ::memfd_create("vantu-fake-gpu", MFD_CLOEXEC);
  if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(len)) != 0) {
    if (fd >= 0) ::close(fd);
    return 2;
  }
  const bool peer = d().value("peer_memory", false);
  // Without peer memory the device address has no access rights, so touching it directly faults as
  // real device memory would; the bytes are reached through the second mapping of the same file.
  void* dv = ::mmap(nullptr, len, peer ? PROT_READ | PROT_WRITE : PROT_NONE, MAP_SHARED, fd, 0);
  void* host = ::mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (dv == MAP_FAILED || host == MAP_FAILED) {
    if (dv != MAP_FAILED) ::munmap(dv, len);
    if (host != MAP_FAILED) ::munmap(host, len);
    ::close(fd);
    return 2;
  }
  const auto base = reinterpret_cast<std::uintptr_t>(dv);
  allocs[base] = FgpuAlloc{base, size, dev, fd, static_cast<unsigned char*>(host)};
  used[dev] += size;
  *out = dv;
  return 0;
}

FGPU_API int fgpu_free(void* p) {
  std::lock_guard l(mu);
  if (!p) return 0;
  auto it = allocs.find(reinterpret_cast<std::uintptr_t>(p));
  if (it == allocs.end()) return 1;
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  const std::size_t len = (it->second.size + page - 1) / page * page;
  ::munmap(p, len);
  ::munmap(it->second.host, len);
  ::close(it->second.memfd);
  used[it->second.device] -= it->second.size;
  allocs.erase(it);
  return 0;
}

FGPU_API bool fgpu_find(std::uintptr_t p, FgpuAlloc* out) {
  std::lock_guard l(mu);
  // upper_bound finds the first base above p, so the entry before it is the only one that can hold
  // p. The size check then rejects addresses in the gap behind that allocation.
  auto it = allocs.upper_bound(p);
  if (it == allocs.begin()) return false;
  --it;
  if (p >= it->second.base + it->second.size) return false;
  *out = it->second;
  return true;
}

// Takes no lock itself, because fgpu_find locks the non-recursive mu.
FGPU_API void* fgpu_host(const void* p, std::size_t n) {
  FgpuAlloc a;
  const auto addr = reinterpret_cast<std::uintptr_t>(p);
  if (!fgpu_find(addr, &a)) return const_cast<void*>(p);
  // Compares with the bytes left instead of adding n to the address, which could wrap: 1 MiB into
  // an 8 MiB allocation, n may be at most 7 MiB.
  if (n > a.size - (addr - a.base)) return nullptr;
  return a.host + (addr - a.base);
}

FGPU_API void fgpu_mem_info(int dev, std::size_t* free_bytes, std::size_t* total) {
  std::lock_guard l(mu);
  const nlohmann::json* spec = device(dev);
  const std::size_t t = spec ? spec->value("memory", std::size_t{1} << 30) : 0;
  *total = t;
  *free_bytes = t - std::min(t, used[dev]);
}

FGPU_API void fgpu_migrate(std::size_t bytes) {
  std::string path;
  {
    std::lock_guard l(mu);
    path = d().value("migrate", std::string());
  }
  if (path.empty()) return;
  unsigned long long now = 0;
  {
    std::ifstream f(path);
    f >> now;
  }
  // The reader above is closed before this truncates the file; a missing or unreadable number
  // counts as 0.
  std::ofstream(path, std::ios::trunc) << (now + bytes) << "\n";
}
