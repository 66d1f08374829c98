// The class face of the plugin: the entry points the host resolves, the plugin record, the
// engine class over the C interface and the two wrapper classes that carry plugin objects.
#include <dlfcn.h>

#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "plugin/src/host/nixl_host_api.hpp"
#include "plugin/src/vantu_nixl.h"

namespace {

namespace h = vantu_nixl::hostapi;

// Carries a PluginMd through the host's metadata type, together with its device id. The destructor
// does not free md: deregisterMem and unloadMD first hand it to the C interface, which deletes it,
// and then delete the wrapper.
class VantuBackendMD final : public h::MD {
 public:
  VantuBackendMD(bool is_private, std::uint64_t dev_id, PluginMd* md_) : h::MD(is_private), devId(dev_id), md(md_) {}
  ~VantuBackendMD() noexcept override {}
  std::uint64_t devId;
  PluginMd* md;
};

// Carries a transfer handle through the host's request type. Deleting the wrapper leaves the
// handle alone, so releaseReqH passes it to vantu_release_req first.
class VantuReqH final : public h::ReqH {
 public:
  explicit VantuReqH(XferHandle* h_) : handle(h_) {}
  ~VantuReqH() noexcept override {}
  XferHandle* handle;
};

// The cast is unchecked, so a non-null m must be a VantuBackendMD. Null is passed on as null,
// which is what registerMem leaves behind for host memory it could not register.
PluginMd* md_of(const h::MD* m) { return m ? static_cast<const VantuBackendMD*>(m)->md : nullptr; }

// The flat form of a host list, built into caller-owned storage.
void flatten(const h::MetaDescList& list, FlatDescList& out, std::vector<FlatDesc>& storage) {
  out.mem_type = static_cast<std::uint32_t>(list.getType());
  out.count = static_cast<std::uint32_t>(list.descCount());
  storage.resize(out.count);
  for (std::uint32_t i = 0; i < out.count; ++i) {
    const auto& d = list[i];
    storage[i] = FlatDesc{d.addr, d.len, d.devId, md_of(d.metadataP)};
  }
  // Points into storage, so storage must outlive out and keep its size while out is in use.
  out.descs = out.count ? storage.data() : nullptr;
}

// Adapts the host's engine class to the C functions. It owns one vantu_engine for its whole life,
// unwraps the host's metadata and request objects before each call, wraps the new ones that come
// back, and mostly returns the C status codes as they are.
class StoreBackendEngine final : public h::Engine {
 public:
  // vantu_engine_create does not read init; it resolves the configuration itself. A null result
  // sets initErr here, and the factory function then discards the object.
  explicit StoreBackendEngine(const h::InitParams* init) : h::Engine(init), engine(vantu_engine_create(init)) {
    if (!engine) initErr = true;
  }
  ~StoreBackendEngine() noexcept override {
    // Draining needs the record that vantu_engine_destroy deletes, so it comes first. Both are
    // skipped when creation failed.
    if (engine) {
      (void)vantu_drain_pending(engine, 5000);
      vantu_engine_destroy(engine);
    }
  }

  bool supportsRemote() const noexcept override { return false; }
  bool supportsLocal() const noexcept override { return true; }
  bool supportsNotif() const noexcept override { return false; }
  h::MemList getSupportedMems() const noexcept override { return {0, 1, 3}; }

  h::Status registerMem(const h::RegDesc& mem, const h::MemType& type, h::MD*& out) noexcept override {
    const auto t = static_cast<std::uint32_t>(type);
    // Lets 0, 1 and 3 through, the types getSupportedMems lists; 2 and everything from 4 up gets
    // -9.
    if (t != 3 && t >= 2) return -9;
    MemRegDesc desc{mem.addr, mem.len, mem.devId, t};
    PluginMd* md = nullptr;
    const int rc = vantu_register_mem(engine, &desc, &md);
    // For type 3 a failure goes back to the host and out is left untouched, while the path below
    // turns a failure into status 0 with a null out.
    if (t == 3) {
      if (rc != 0) return rc;
      out = new VantuBackendMD(true, mem.devId, md);
      return 0;
    }
    // Host memory whose registration failed is registered on demand by the transfers instead.
    out = (rc != 0 || !md) ? nullptr : new VantuBackendMD(true, mem.devId, md);
    return 0;
  }

  h::Status deregisterMem(h::MD* meta) noexcept override {
    // Null is a normal value here: registerMem gives it for host memory whose registration failed,
    // and there is nothing to undo.
    if (!meta) return 0;
    (void)vantu_deregister_mem(engine, md_of(meta));
    delete meta;
    return 0;
  }

  h::Status connect(const std::string& remote_agent) noexcept override { return vantu_connect(engine, remote_agent.c_str()); }
  h::Status disconnect(const std::string& remote_agent) noexcept override {
    return vantu_disconnect(engine, remote_agent.c_str());
  }

  h::Status unloadMD(h::MD* input) noexcept override {
    if (!input) return 0;
    (void)vantu_unload_md(engine, md_of(input));
    delete input;
    return 0;
  }

  h::Status prepXfer(const h::XferOp& op, const h::MetaDescList&, const h::MetaDescList&,
                     const std::string& remote_agent, h::ReqH*& handle, const h::OptArgs* opt_args) const noexcept override {
    // The descriptor lists are not used at this stage, hence the two null arguments; postXfer
    // passes them with each post. handle is set only when a transfer handle came back.
    XferHandle* xh = nullptr;
    const int rc = vantu_prep_xfer(engine, static_cast<int>(op), nullptr, nullptr, remote_agent.c_str(), &xh, opt_args);
    if (rc == 0 && xh) handle = new VantuReqH(xh);
    return rc;
  }

  h::Status postXfer(const h::XferOp& op, const h::MetaDescList& local, const h::MetaDescList& remote,
                     const std::string&, h::ReqH*& handle, const h::OptArgs*) const noexcept override {
    if (!handle || !static_cast<VantuReqH*>(handle)->handle) return -2;
    // l and r point into ls and rs, which end with this call, so the callee cannot keep the
    // descriptor pointers after it returns.
    FlatDescList l{}, r{};
    std::vector<FlatDesc> ls, rs;
    flatten(local, l, ls);
    flatten(remote, r, rs);
    return vantu_post_xfer_with_descs(engine, static_cast<VantuReqH*>(handle)->handle, static_cast<int>(op), &l, &r);
  }

  h::Status checkXfer(h::ReqH* handle) const noexcept override {
    return vantu_check_xfer(engine, handle ? static_cast<VantuReqH*>(handle)->handle : nullptr);
  }

  h::Status releaseReqH(h::ReqH* handle) const noexcept override {
    const int rc = vantu_release_req(engine, handle ? static_cast<VantuReqH*>(handle)->handle : nullptr);
    // The wrapper goes whatever the status says, so the host must not use the handle again even
    // after an error.
    delete handle;
    return rc;
  }

  h::Status getPublicData(const h::MD* meta, std::string& str) const noexcept override {
    char buf[4096];
    std::size_t len = sizeof buf;
    // The C function answers -9 for any input, so str keeps its old content.
    const int rc = vantu_get_public_data(engine, md_of(meta), buf, &len);
    if (rc == 0) str.assign(buf, len);
    return rc;
  }

  h::Status getConnInfo(std::string& str) const noexcept override {
    char buf[4096];
    std::size_t len = sizeof buf;
    // len goes in as the buffer size and comes back as the text length. One byte is kept for the
    // closing zero, so at most 4095 characters reach str.
    const int rc = vantu_get_conn_info(engine, buf, &len);
    if (rc == 0) str.assign(buf, len);
    return rc;
  }

  h::Status loadRemoteConnInfo(const std::string& remote_agent, const std::string& conn_info) noexcept override {
    return vantu_load_remote_conn_info(engine, remote_agent.c_str(), conn_info.data(), conn_info.size());
  }

  h::Status loadRemoteMD(const h::RegDesc& input, const h::MemType& type, const std::string& remote_agent,
                         h::MD*& output) noexcept override {
    PluginMd* md = nullptr;
    const auto t = static_cast<std::uint32_t>(type);
    const int rc = vantu_load_remote_md(engine, &input, &t, remote_agent.c_str(), input.devId, &md);
    if (rc == 0 && md) output = new VantuBackendMD(false, input.devId, md);
    return rc;
  }

  h::Status loadLocalMD(h::MD* input, h::MD*& output) noexcept override {
    // The registered object itself serves as the local metadata. Both pointers name one object, so
    // it may be deleted only once.
    output = input;
    return 0;
  }

  // Here a descriptor's addr and len locate the bytes of a key, not memory to transfer. Answers
  // are appended to resp in the order of descs: an empty Params for a key that exists, nullopt for
  // one that does not.
  h::Status queryMem(const h::RegDescList& descs, h::QueryResp& resp) const noexcept override {
    const std::size_t count = descs.size();
    if (count == 0) return 0;
    std::vector<std::string> keys;
    std::vector<const char*> ptrs;
    keys.reserve(count);
    ptrs.reserve(count);
    for (const auto& d : descs) {
      // A null address carries no key bytes to read.
      if (d.addr == 0 && d.len != 0) return -2;
      keys.emplace_back(reinterpret_cast<const char*>(static_cast<std::uintptr_t>(d.addr)), d.addr ? d.len : 0);
    }
    // Pointers are taken in a second pass, once keys has stopped growing, so no reallocation can
    // move the strings they point into.
    for (const auto& k : keys) ptrs.push_back(k.c_str());
    const char* server = nullptr;
    // Without a servers parameter server stays null, and vantu_query_mem answers -2.
    if (auto it = customParams.find("servers"); it != customParams.end() && !it->second.empty())
      server = it->second.c_str();
    std::vector<int> found(count, 0);
    const int rc = vantu_query_mem(engine, server, ptrs.data(), count, found.data());
    if (rc != 0) return rc;
    // resp is changed only after the query succeeded, so on an error the caller's list is as it
    // was.
    resp.reserve(resp.size() + count);
    for (std::size_t i = 0; i < count; ++i) {
      if (found[i])
        resp.emplace_back(h::Params{});
      else
        resp.emplace_back(std::nullopt);
    }
    return 0;
  }

  vantu_engine* engine;
};

// Failures become a null pointer, because the host calls this through the plugin record and
// expects no exception. Running out of memory aborts the process instead.
h::Engine* vantu_nixl_create_engine(const h::InitParams* init) {
  try {
    auto* e = new StoreBackendEngine(init);
    if (!e->engine) {
      delete e;
      return nullptr;
    }
    return e;
  } catch (const std::bad_alloc&) {
    std::abort();
  } catch (...) {
    return nullptr;
  }
}

void vantu_nixl_destroy_engine(h::Engine* engine) { delete engine; }
const char* vantu_nixl_get_plugin_name() { return "VANTU"; }
const char* vantu_nixl_get_plugin_version() { return "1.0.0"; }
h::Params vantu_nixl_get_backend_options() {
  h::Params p;
  p.emplace("servers", "127.0.0.1:9900");
  p.emplace("rdma_device", "mlx5_0");
  return p;
}
h::MemList vantu_nixl_get_backend_mems() { return {0, 1, 3}; }

// The initializers are positional and must follow the field order of h::Record. The record is
// static, so the pointer the host receives stays valid while the library is mapped.
h::Record g_record = {1,
                      vantu_nixl_create_engine,
                      vantu_nixl_destroy_engine,
                      vantu_nixl_get_plugin_name,
                      vantu_nixl_get_plugin_version,
                      vantu_nixl_get_backend_options,
                      vantu_nixl_get_backend_mems};

}  // namespace

extern "C" {

VANTU_NIXL_API h::Record* nixl_plugin_init() noexcept {
  // The host may unload the library while objects of it are still alive: keep it mapped.
  Dl_info info{};
  // dladdr finds the path this code was loaded from. RTLD_NOLOAD makes dlopen refer to the library
  // already in memory, and RTLD_NODELETE keeps it there after the last dlclose. If either call
  // fails, the record is returned all the same.
  if (::dladdr(reinterpret_cast<void*>(&nixl_plugin_init), &info) != 0 && info.dli_fname)
    (void)::dlopen(info.dli_fname, RTLD_LAZY | RTLD_NOLOAD | RTLD_NODELETE);
  return &g_record;
}

VANTU_NIXL_API void nixl_plugin_fini() noexcept {}

// Allocates the list and its array, which the caller gives back through nixl_free_desc_list. A
// null list gives null; an empty one gives a header whose descs is null. The md pointers in the
// entries are borrowed from the host's metadata objects.
VANTU_NIXL_API FlatDescList* nixl_extract_desc_list(const h::MetaDescList* list) noexcept {
  if (!list) return nullptr;
  try {
    auto* out = new FlatDescList{static_cast<std::uint32_t>(list->getType()), static_cast<std::uint32_t>(list->descCount()),
                                 nullptr};
    if (out->count == 0) return out;
    out->descs = new FlatDesc[out->count];
    for (std::uint32_t i = 0; i < out->count; ++i) {
      const auto& d = (*list)[i];
      out->descs[i] = FlatDesc{d.addr, d.len, d.devId, md_of(d.metadataP)};
    }
    return out;
  } catch (const std::bad_alloc&) {
    std::abort();
  }
}

VANTU_NIXL_API void nixl_free_desc_list(FlatDescList* list) noexcept {
  if (!list) return;
  // Frees the array and the header but not the PluginMd records the entries point to. descs may be
  // null, as it is for an empty list.
  delete[] list->descs;
  delete list;
}

}  // extern "C"
