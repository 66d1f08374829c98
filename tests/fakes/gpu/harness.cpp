#include "tests/fakes/gpu/harness.hpp"

#include <dlfcn.h>

#include <cstdlib>

namespace vantu_fake_gpu {

void describe(const std::string& json) {
  ::setenv("VANTU_FAKE_GPU", json.c_str(), 1);
  // Every runtime of the set reads the one description of their common core, so one reload is
  // enough, through whichever runtime the process has loaded.
  for (const char* lib : {"libcuda.so.1", "libamdhip64.so.6"}) {
    void* h = ::dlopen(lib, RTLD_LAZY | RTLD_NOLOAD);
    if (!h) continue;
    auto reload = reinterpret_cast<void (*)()>(::dlsym(h, "fgpu_reload"));
    if (reload) reload();
    ::dlclose(h);
    if (reload) return;
  }
}

void Events::write(const vantu::log::Event& e) {
  Rec r{std::string(e.message), {}};
  for (const auto& f : e.fields) r.fields[std::string(f.name)] = f.text;
  std::lock_guard lk(mu_);
  recs_.push_back(std::move(r));
}

std::vector<Events::Rec> Events::named(std::string_view m) const {
  std::lock_guard lk(mu_);
  std::vector<Rec> out;
  for (const auto& r : recs_)
    if (r.message == m) out.push_back(r);
  return out;
}

}  // namespace vantu_fake_gpu
