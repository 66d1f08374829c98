#include "plugin/src/worker.hpp"

#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "common/src/log.hpp"

namespace vantu_nixl {

namespace {

using vantu_client::engine::TransportMode;
namespace log = vantu::log;

void* ptr(std::uint64_t a) { return reinterpret_cast<void*>(static_cast<std::uintptr_t>(a)); }
const std::uint8_t* cptr(std::uint64_t a) { return reinterpret_cast<const std::uint8_t*>(static_cast<std::uintptr_t>(a)); }
vantu_proto::ByteView key_view(const std::string& k) { return {reinterpret_cast<const std::uint8_t*>(k.data()), k.size()}; }

void credit(PostContext& ctx, std::uint64_t n) { ctx.request->credited.fetch_add(n, std::memory_order_acq_rel); }
void fail(PostContext& ctx, std::uint64_t n) { ctx.failed.fetch_add(n, std::memory_order_acq_rel); }

bool use_rdma(PostContext& ctx) {
  switch (ctx.transport) {
    case TransportMode::Rdma:
    case TransportMode::RdmaRc: return true;
    case TransportMode::Auto:
      return !(ctx.engine && ctx.engine->downgraded()) && ctx.rdma && ctx.rdma->ready && ctx.rdma->ready();
    case TransportMode::Tcp: return false;
  }
  return false;
}

// Copies the extra pieces out of the primary; false when a GPU copy failed (logged).
bool scatter_copy(PostContext& ctx, const WireOp& w) {
  for (const auto& p : w.extra) {
    if (p.len == 0) continue;
    if (ctx.gpu_memory && ctx.gpu) {
      std::string err = gpu::copy(*ctx.gpu, ptr(p.local), cptr(w.local + p.offset), p.len);
      if (!err.empty()) {
        log::warn(kNixlTarget, "GPU scatter copy failed", {{"error", err}});
        log::warn(kNixlTarget, "Batch op completed but scatter failed; descriptors not credited",
                  {{"is_write", ctx.is_write}, {"dropped", w.count}});
        return false;
      }
    } else {
      std::memmove(ptr(p.local), cptr(w.local + p.offset), p.len);
    }
  }
  return true;
}

void run_rdma(PostContext& ctx, const std::string& server, std::span<const XferOp> ops) {
  std::vector<WireOp> wire = ctx.is_write ? optimize_writes(ops) : optimize_reads(ops, ctx.scatter);
  const std::size_t chunk = static_cast<std::size_t>(std::max<std::uint64_t>(1, ctx.chunk));
  for (std::size_t at = 0; at < wire.size(); at += chunk) {
    const std::size_t end = std::min(wire.size(), at + chunk);
    std::vector<BatchDesc> descs;
    descs.reserve(end - at);
    for (std::size_t i = at; i < end; ++i) descs.push_back({key_view(wire[i].key), wire[i].local, wire[i].offset, wire[i].len});
    ctx.wire_ops.fetch_add(descs.size(), std::memory_order_relaxed);
    std::vector<BatchOutcome> outcomes;
    if (ctx.rdma && ctx.rdma->batch_xfer) outcomes = ctx.rdma->batch_xfer(server, descs, ctx.is_write);
    for (std::size_t i = at; i < end; ++i) {
      const WireOp& w = wire[i];
      if (i - at >= outcomes.size()) {
        // No answer is no transfer: these descriptors were not moved.
        log::warn(kNixlTarget, "Batch op failed",
                  {{"is_write", ctx.is_write}, {"dropped", w.count},
                   {"outcome", fmt::format("transport: {}: batch returned no result for this entry", server)}});
        fail(ctx, w.count);
        continue;
      }
      const BatchOutcome& o = outcomes[i - at];
      if (!o.is_ok()) {
        log::warn(kNixlTarget, "Batch op failed", {{"is_write", ctx.is_write}, {"dropped", w.count}, {"outcome", o.text()}});
        fail(ctx, w.count);
        continue;
      }
      if (ctx.is_write || w.extra.empty() || scatter_copy(ctx, w))
        credit(ctx, w.count);
      else
        fail(ctx, w.count);
    }
  }
}

// GPU memory reached from the TCP road only through the runtime; without one the op is refused.
bool gpu_unreachable(PostContext& ctx, const std::string& server, const char* what) {
  if (ctx.local_mem_type != 1 || ctx.gpu) return false;
  log::warn(kNixlTarget, fmt::format("TCP fallback cannot reach GPU memory without a GPU runtime; skipping {}", what),
            {{"server", server}});
  fail(ctx, 1);
  return true;
}

void tcp_read(PostContext& ctx, const std::string& server, std::span<const XferOp> ops) {
  std::vector<const XferOp*> sent;
  std::vector<vantu_proto::ByteView> keys;
  for (const auto& op : ops) {
    if (op.offset != 0) {
      log::warn(kNixlTarget, "TCP fallback cannot honor a non-zero object offset; skipping read",
                {{"server", server}, {"offset", op.offset}});
      fail(ctx, 1);
      continue;
    }
    if (gpu_unreachable(ctx, server, "read")) continue;
    sent.push_back(&op);
    keys.push_back(key_view(op.key));
  }
  if (keys.empty()) return;
  auto results = vantu_client::tcp::tcp_batch_get_pipelined(ctx.engine->tcp_connection(server), keys);
  for (std::size_t i = 0; i < sent.size(); ++i) {
    const XferOp& op = *sent[i];
    if (i >= results.size()) {
      log::warn(kNixlTarget, "TCP batch_get op failed", {{"error", "no result for this key"}});
      fail(ctx, 1);
      continue;
    }
    auto& r = results[i];
    if (auto* v = std::get_if<vantu_client::tcp::Value>(&r)) {
      // A value that does not fill the local range exactly would leave stale bytes behind.
      if (v->size() != op.len) {
        log::warn(kNixlTarget, "TCP batch_get: stored value length differs from the local range; not credited",
                  {{"server", server}, {"got", static_cast<std::uint64_t>(v->size())}, {"want", op.len}});
        fail(ctx, 1);
        continue;
      }
      if (op.len != 0) {
        if (ctx.local_mem_type == 1 && ctx.gpu) {
          std::string err = gpu::copy(*ctx.gpu, ptr(op.local), v->data(), op.len);
          if (!err.empty()) {
            log::warn(kNixlTarget, "GPU scatter copy failed", {{"error", err}});
            fail(ctx, 1);
            continue;
          }
        } else {
          std::memcpy(ptr(op.local), v->data(), op.len);
        }
      }
      credit(ctx, 1);
    } else if (std::holds_alternative<vantu_client::tcp::Miss>(r)) {
      log::warn(kNixlTarget, "TCP batch_get: key not found", {{"server", server}});
      fail(ctx, 1);
    } else {
      log::warn(kNixlTarget, "TCP batch_get op failed", {{"error", std::get<std::string>(r)}});
      fail(ctx, 1);
    }
  }
}

void tcp_write(PostContext& ctx, const std::string& server, std::span<const XferOp> ops) {
  std::vector<std::vector<std::uint8_t>> staging;
  auto items = tcp_fallback_write(ctx, server, ops, staging);
  if (items.empty()) return;
  auto results = vantu_client::tcp::tcp_batch_put_pipelined(ctx.engine->tcp_connection(server), items);
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i >= results.size()) {
      log::warn(kNixlTarget, "TCP batch_put op failed", {{"error", "no result for this item"}});
      fail(ctx, 1);
    } else if (auto* e = std::get_if<std::string>(&results[i])) {
      log::warn(kNixlTarget, "TCP batch_put op failed", {{"error", *e}});
      fail(ctx, 1);
    } else {
      credit(ctx, 1);
    }
  }
}

}  // namespace

std::vector<std::pair<vantu_proto::ByteView, vantu_proto::ByteView>> tcp_fallback_write(
    PostContext& ctx, const std::string& server, std::span<const XferOp> ops,
    std::vector<std::vector<std::uint8_t>>& staging) {
  std::vector<std::pair<vantu_proto::ByteView, vantu_proto::ByteView>> items;
  staging.reserve(ops.size());
  for (const auto& op : ops) {
    if (op.offset != 0) {
      log::warn(kNixlTarget, "TCP fallback cannot honor a non-zero object offset; skipping write",
                {{"server", server}, {"offset", op.offset}});
      fail(ctx, 1);
      continue;
    }
    if (gpu_unreachable(ctx, server, "write")) continue;
    if (ctx.local_mem_type == 1 && op.len != 0) {
      auto& buf = staging.emplace_back(op.len);
      std::string err = gpu::copy(*ctx.gpu, buf.data(), cptr(op.local), op.len);
      if (!err.empty()) {
        log::warn(kNixlTarget, "GPU scatter copy failed", {{"error", err}});
        fail(ctx, 1);
        continue;
      }
      items.emplace_back(key_view(op.key), vantu_proto::ByteView(buf.data(), buf.size()));
      continue;
    }
    items.emplace_back(key_view(op.key), vantu_proto::ByteView(cptr(op.local), op.len));
  }
  return items;
}

void run_server_batch(PostContext& ctx, const std::string& server, std::span<const XferOp> ops) {
  if (use_rdma(ctx))
    run_rdma(ctx, server, ops);
  else if (ctx.is_write)
    tcp_write(ctx, server, ops);
  else
    tcp_read(ctx, server, ops);
}

void run_batches_scoped(std::vector<Group>& groups, PostContext& ctx) {
  std::vector<std::thread> threads;
  std::vector<Group*> inline_groups;
  threads.reserve(groups.size());
  for (auto& g : groups) {
    try {
      threads.emplace_back([&ctx, &g] { run_server_batch(ctx, g.first, g.second); });
    } catch (const std::system_error& e) {
      log::warn(kNixlTarget, "cannot start a batch thread; running the group on the posting thread",
                {{"server", g.first}, {"error", e.what()}});
      inline_groups.push_back(&g);
    }
  }
  for (Group* g : inline_groups) run_server_batch(ctx, g->first, g->second);
  for (auto& t : threads) t.join();
}

}  // namespace vantu_nixl
