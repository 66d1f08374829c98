// What a transfer host does with a backend plugin: dlopen the library, resolve the entry points,
// create engines through the plugin record and call the engine's operations through its vtable.
#pragma once

#include <dlfcn.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "plugin/src/host/nixl_host_api.hpp"
#include "plugin/src/vantu_nixl.h"

namespace vantu::nixl_host {

namespace h = vantu_nixl::hostapi;

struct Library {
  void* dl = nullptr;
  h::Record* (*init)() = nullptr;
  void (*fini)() = nullptr;
  FlatDescList* (*extract)(const h::MetaDescList*) = nullptr;
  void (*free_list)(FlatDescList*) = nullptr;
  h::Record* record = nullptr;

  // Loads the library and calls its entry point; null with the reason in `why`.
  static std::unique_ptr<Library> open(const std::string& path, std::string* why) {
    auto lib = std::make_unique<Library>();
    lib->dl = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!lib->dl) {
      if (why) *why = ::dlerror();
      return nullptr;
    }
    lib->init = reinterpret_cast<h::Record* (*)()>(::dlsym(lib->dl, "nixl_plugin_init"));
    lib->fini = reinterpret_cast<void (*)()>(::dlsym(lib->dl, "nixl_plugin_fini"));
    lib->extract = reinterpret_cast<FlatDescList* (*)(const h::MetaDescList*)>(::dlsym(lib->dl, "nixl_extract_desc_list"));
    lib->free_list = reinterpret_cast<void (*)(FlatDescList*)>(::dlsym(lib->dl, "nixl_free_desc_list"));
    if (!lib->init || !lib->fini || !lib->extract || !lib->free_list) {
      if (why) *why = "an entry point is missing";
      return nullptr;
    }
    lib->record = lib->init();
    return lib;
  }

  template <class F>
  F sym(const char* name) const {
    return reinterpret_cast<F>(::dlsym(dl, name));
  }
};

// One engine object of the plugin, destroyed through the record.
class HostEngine {
 public:
  HostEngine(const Library& lib, h::Params custom, std::string agent = "host-agent")
      : lib_(lib), params_(std::move(custom)) {
    h::InitParams init;
    init.localAgent = std::move(agent);
    init.type = "VANTU";
    init.customParams = &params_;
    engine_ = lib_.record->create_engine(&init);
  }
  ~HostEngine() {
    if (engine_) lib_.record->destroy_engine(engine_);
  }
  HostEngine(const HostEngine&) = delete;
  HostEngine& operator=(const HostEngine&) = delete;

  h::Engine* get() const { return engine_; }
  h::Engine* operator->() const { return engine_; }
  explicit operator bool() const { return engine_ != nullptr; }

 private:
  const Library& lib_;
  h::Params params_;
  h::Engine* engine_ = nullptr;
};

inline std::uint64_t addr_of(const void* p) { return reinterpret_cast<std::uintptr_t>(p); }

// One prepared, posted, checked and released transfer, as a host runs it. `check` receives the
// check status after the post.
inline int transfer(h::Engine* e, h::XferOp op, const h::MetaDescList& local, const h::MetaDescList& remote,
                    int* check = nullptr) {
  h::ReqH* req = nullptr;
  int rc = e->prepXfer(op, local, remote, "remote-agent", req);
  if (rc != 0) return rc;
  rc = e->postXfer(op, local, remote, "remote-agent", req);
  if (check) *check = e->checkXfer(req);
  (void)e->releaseReqH(req);
  return rc;
}

// An object list naming the blocks `first` .. `first + n - 1`, each at offset 0.
inline h::MetaDescList objects(std::uint64_t first, const std::vector<std::uint64_t>& lens) {
  h::MetaDescList l;
  l.type = OBJ_SEG;
  for (std::size_t i = 0; i < lens.size(); ++i) l.descs.push_back({0, lens[i], first + i, nullptr});
  return l;
}

}  // namespace vantu::nixl_host
