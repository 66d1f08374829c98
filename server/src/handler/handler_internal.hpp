// Helpers the handler sources share: error replies, the decoding prologue, elapsed microseconds.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "common/src/log.hpp"
#include "server/src/codec/codec.hpp"
#include "server/src/block/manager.hpp"
#include "server/src/handler/handler.hpp"

namespace vantu::handler::detail {

inline constexpr std::string_view kTarget = "vantu::handler";

inline Reply error_reply(const HandlerContext& ctx, MessageType type, std::uint64_t id) {
  return codec::encode_message(*ctx.auth_key, type, id, {});
}

// Common prologue: cap, then the body; on failure the handler's warning and 242 in `out`.
template <class R>
std::optional<R> decode_or_reply(const HandlerContext& ctx, ByteView message, std::uint64_t id, MessageType type,
                                 std::string_view name, Reply& out) {
  auto rec = vantu_proto::decode<R>(message, codec::body_cap(type).value_or(vantu_proto::BODY_CAP_CTRL));
  if (rec) return std::move(*rec);
  log::warn(kTarget, fmt::format("failed to decode {} request: {}", name, rec.error().message()));
  out = error_reply(ctx, MessageType::InvalidRequest, id);
  return std::nullopt;
}

// Delete and TcpDelete differ only in their records and reply code: decode, delete by key, answer
// the freed length, NotFound (counted) or ServerError.
template <class Request, class Response>
Reply delete_by_key(const HandlerContext& ctx, ByteView message, std::uint64_t id, MessageType type,
                    MessageType ok_type, std::string_view name) {
  Reply out;
  auto req = decode_or_reply<Request>(ctx, message, id, type, name, out);
  if (!req) return out;
  ctx.metrics->delete_total->inc();
  auto freed = ctx.block_manager->delete_key(req->key);
  if (!freed) {
    if (freed.error().template is<block::manager::NotFound>()) {
      ctx.metrics->not_found_total->inc();
      return error_reply(ctx, MessageType::NotFound, id);
    }
    return error_reply(ctx, MessageType::ServerError, id);
  }
  return codec::encode_reply(*ctx.auth_key, ok_type, id, Response{*freed});
}

// Whole microseconds between two monotonic readings, 0 when the clock went backwards.
inline double elapsed_us(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to) {
  if (to < from) return 0.0;
  return static_cast<double>(std::chrono::duration_cast<std::chrono::microseconds>(to - from).count());
}

inline std::uint64_t slab_size_of(const memory::pool::MemoryPool& pool) {
  const std::uint64_t slabs = pool.total_slabs();
  return pool.total_bytes() / (slabs == 0 ? 1 : slabs);
}

}  // namespace vantu::handler::detail
