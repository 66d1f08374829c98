// Transfer requests: prep, post, check, release and drain over the request and handle maps.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>
#include <unordered_map>

#include <fmt/format.h>

#include "common/src/log.hpp"
#include "plugin/src/worker.hpp"

namespace vantu_nixl {

namespace {

namespace log = vantu::log;
using vantu_client::engine::TransportMode;

constexpr std::size_t kMaxKey = 512;

std::string cut(std::string s) {
  if (s.size() > kMaxKey) s.resize(kMaxKey);
  return s;
}

vantu_proto::ByteView view(const std::string& s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

// Placement by the block number: the seed text "block_{devId}", highest score wins.
std::string route_block(const vantu_client::engine::Engine& client, std::uint64_t dev_id) {
  const std::string seed = cut(fmt::format("block_{}", dev_id));
  if (auto p = client.primary_server(view(seed))) return p->address;
  const auto& servers = client.config().servers;
  return servers.empty() ? std::string("127.0.0.1:9900") : servers.front();
}

}  // namespace

ShardedMap<std::uintptr_t, LiveHandle>& live_handles() {
  static auto* map = new ShardedMap<std::uintptr_t, LiveHandle>();  // outlives every engine
  return *map;
}

void forget_handles_of(const vantu_engine* engine) {
  std::vector<std::uintptr_t> mine;
  live_handles().for_each([&](std::uintptr_t addr, const LiveHandle& h) {
    if (h.owner == engine) mine.push_back(addr);
  });
  for (const std::uintptr_t addr : mine) {
    XferHandle* gone = nullptr;
    live_handles().erase_if(addr, [&](const LiveHandle& h) {
      if (h.owner != engine) return false;
      gone = h.handle;
      return true;
    });
    delete gone;
  }
}

std::shared_ptr<XferRequest> lookup_request(vantu_engine* engine, XferHandle* handle) {
  if (!engine || !handle) return nullptr;
  const auto addr = reinterpret_cast<std::uintptr_t>(handle);
  if (addr % 8 != 0) {
    log::warn(kNixlTarget, "Misaligned transfer handle pointer", {{"addr", fmt::format("{:#x}", addr)}});
    return nullptr;
  }
  // The handle is read only while it is known to be live, under its registry shard's lock, which
  // release takes exclusively before it frees the handle.
  std::optional<std::uint64_t> id;
  live_handles().with(addr, [&](const LiveHandle& h) {
    if (h.owner == engine && h.handle->magic == kHandleMagic) id = h.handle->handle_id;
  });
  if (!id) return nullptr;
  auto req = engine->handles.find(*id);
  return req ? *req : nullptr;
}

}  // namespace vantu_nixl

using namespace vantu_nixl;

extern "C" {

int vantu_prep_xfer(vantu_engine* engine, int op, const void*, const void*, const char*, XferHandle** out,
                    const void*) noexcept {
  if (!engine || !out) return -2;
  try {
    const std::uint64_t rid = engine->next_request_id.fetch_add(1, std::memory_order_relaxed);
    auto req = std::make_shared<XferRequest>(rid, op);
    const std::uint64_t hid = engine->next_handle_id.fetch_add(1, std::memory_order_relaxed);
    auto* h = new XferHandle{hid, kHandleMagic};
    engine->handles.insert(hid, req);
    engine->requests.insert(rid, req);
    live_handles().insert(reinterpret_cast<std::uintptr_t>(h), LiveHandle{h, engine});
    *out = h;
    return 0;
  } catch (const std::bad_alloc&) {
    std::abort();
  }
}

int vantu_post_xfer_with_descs(vantu_engine* engine, XferHandle* handle, int op, const FlatDescList* local,
                               const FlatDescList* object) noexcept {
  if (!engine || !handle) return -2;
  auto req = lookup_request(engine, handle);
  if (!req) return -2;
  try {
    req->set_state(State::Posted);
    if (!local || !object) {
      req->set_complete();
      return 0;
    }
    // Pairs are taken in order up to the shorter list.
    const std::uint32_t n = std::min(local->count, object->count);
    if (n == 0 || !local->descs || !object->descs) {
      req->set_complete();
      return 0;
    }
    // This backend moves local memory to and from objects only; other lists would have their
    // object offsets taken for local addresses.
    if (local->mem_type > 1 || object->mem_type != 3) {
      log::warn(kNixlTarget, "postXfer: the local list must be DRAM or VRAM and the remote list objects; nothing moved",
                {{"local", local->mem_type}, {"object", object->mem_type}});
      req->set_failed("unsupported memory types for a transfer");
      return -2;
    }
    auto& client = *engine->client;
    const TransportMode transport = client.config().transport;
    // Only a transport of tcp, chosen by the host, moves without RDMA on the posting thread.
    if (transport != TransportMode::Tcp && !(engine->rdma.ready && engine->rdma.ready())) {
      req->set_failed("RDMA not available");
      return -3;
    }
    req->descriptor_count.store(n, std::memory_order_release);

    std::vector<Group> groups;
    std::unordered_map<std::string, std::size_t> at;
    for (std::uint32_t i = 0; i < n; ++i) {
      const FlatDesc& l = local->descs[i];
      const FlatDesc& o = object->descs[i];
      std::string server = route_block(client, o.devId);
      auto [it, fresh] = at.try_emplace(server, groups.size());
      if (fresh) groups.emplace_back(std::move(server), std::vector<XferOp>{});
      groups[it->second].second.push_back({cut(fmt::format("nixl_{}", o.devId)), l.addr, o.addr, l.len});
    }

    PostContext ctx;
    ctx.engine = &client;
    ctx.rdma = &engine->rdma;
    ctx.transport = transport;
    ctx.is_write = op == 1;
    ctx.request = req.get();
    ctx.local_mem_type = local->mem_type;
    ctx.gpu = local->mem_type == 1 ? gpu::runtime() : nullptr;
    ctx.scatter = local->mem_type == 0 || (local->mem_type == 1 && ctx.gpu != nullptr);
    ctx.gpu_memory = local->mem_type == 1 && ctx.gpu != nullptr;
    ctx.chunk = std::max<std::uint64_t>(1, client.config().max_batch_size);
    if (groups.size() == 1)
      run_server_batch(ctx, groups[0].first, groups[0].second);
    else
      run_batches_scoped(groups, ctx);

    // A host reads the memory of a done request as valid: any descriptor not moved fails it.
    const std::uint64_t failed = ctx.failed.load(std::memory_order_acquire);
    if (failed != 0) {
      req->set_failed(fmt::format("{} of {} descriptors were not transferred", failed, n));
      return -3;
    }
    req->set_complete();
    return 0;
  } catch (const std::bad_alloc&) {
    std::abort();
  } catch (const std::exception& e) {
    log::error(kNixlTarget, "postXfer failed unexpectedly", {{"error", e.what()}});
    req->set_failed(e.what());
    return -3;
  }
}

int vantu_check_xfer(vantu_engine* engine, XferHandle* handle) noexcept {
  auto req = lookup_request(engine, handle);
  if (!req) return -2;
  switch (req->state()) {
    case State::Prepared:
    case State::Posted: return 1;
    case State::Done:
    case State::Failed: return 0;  // the post that failed reported it
  }
  return 0;
}

int vantu_release_req(vantu_engine* engine, XferHandle* handle) noexcept {
  if (!handle) return 0;
  const auto addr = reinterpret_cast<std::uintptr_t>(handle);
  // A pointer that is not a live handle (freed, or never given out) is not read: it is refused
  // as a handle whose magic does not match.
  bool foreign = false;
  std::optional<LiveHandle> taken;
  const bool present = live_handles().erase_if(addr, [&](const LiveHandle& h) {
    if (h.handle->magic != kHandleMagic) {
      foreign = true;
      return false;
    }
    taken = h;
    return true;
  });
  if (!present || foreign) return -2;
  // Another engine's maps do not hold this handle's ids, whatever numbers they hold.
  if (engine && engine == taken->owner)
    if (auto req = engine->handles.erase(taken->handle->handle_id)) engine->requests.erase((*req)->request_id);
  delete handle;
  return 0;
}

bool vantu_drain_pending(vantu_engine* engine, uint64_t timeout_ms) noexcept {
  if (!engine) return true;
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(std::min<std::uint64_t>(timeout_ms, 1ULL << 40));
  while (true) {
    const std::size_t pending = engine->requests.size();
    if (pending == 0) return true;
    if (Clock::now() >= deadline) {
      log::warn(kNixlTarget, "vantu_drain_pending: timeout with in-flight transfers",
                {{"pending", static_cast<std::uint64_t>(pending)}});
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // extern "C"
