// Test fixture of request handling: a context over a heap slab pool (optionally a memory store as
// storage), request builders and reply readers.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "common/src/log.hpp"
#include "proto/src/auth.hpp"
#include "proto/src/messages.hpp"
#include "server/src/handler/handler.hpp"
#include "server/src/storage/mem_store.hpp"

namespace vantu::handler::testing {

namespace proto = vantu_proto;
using proto::Bytes;
using proto::MessageType;

inline constexpr std::uint64_t kMiB = 1ull << 20;

// Bytes are k[i] = i * 7 + 3, running 3, 10, 17 up to 220 at i = 31. Every call yields the same
// key, so requests signed here, the key in make_context and the check in parse agree without
// sharing an object.
inline std::shared_ptr<const proto::AuthKey> test_key() {
  std::array<std::uint8_t, 32> k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(i * 7 + 3);
  return std::make_shared<const proto::AuthKey>(proto::AuthKey::from_bytes(k));
}

struct ContextOptions {
  std::uint64_t pool_bytes = 16 * kMiB;
  std::uint64_t slab_bytes = 1 * kMiB;
  bool storage = false;
  std::uint64_t storage_bytes = 256 * kMiB;
};

inline std::shared_ptr<HandlerContext> make_context(const ContextOptions& o = {}) {
  auto pool = memory::pool::SlabPool::create(o.pool_bytes, o.slab_bytes);
  if (!pool) ADD_FAILURE() << "slab pool: " << pool.error().render();
  // Stays null unless o.storage is set, so by default the block manager is created with no
  // backend.
  std::shared_ptr<storage::StorageBackend> backend;
  if (o.storage) backend = std::make_shared<storage::memstore::MemStore>(o.storage_bytes, 4 * kMiB);
  auto ctx = std::make_shared<HandlerContext>();
  ctx->block_manager = block::manager::BlockManager::create(*pool, backend);
  ctx->metrics = metrics::Metrics::create();
  ctx->auth_key = test_key();
  return ctx;
}

inline Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Same n and seed give the same bytes, so a test can rebuild the expected payload instead of
// keeping it. Each draw fills four bytes and the last copy is cut to what remains: n = 10 copies
// 4, 4 and 2.
inline Bytes pattern(std::size_t n, std::uint32_t seed) {
  Bytes b(n);
  std::mt19937 g(seed);
  for (std::size_t i = 0; i < n; i += 4) {
    const std::uint32_t v = g();
    std::memcpy(b.data() + i, &v, std::min<std::size_t>(4, n - i));
  }
  return b;
}

// A signed request with a raw body.
inline Bytes raw_request(MessageType type, std::uint64_t id, proto::ByteView body) {
  return *proto::encode_raw(*test_key(), type, id, body);
}
template <class R>
Bytes request(MessageType type, std::uint64_t id, const R& rec) {
  return *proto::encode(*test_key(), type, id, rec);
}

inline Bytes flat(Reply r) { return proto::flatten(std::move(r)); }

// message keeps the header, and body() is a view into it, so the view must not outlive this
// object. After a failed parse message is empty and there is no body to ask for.
struct ParsedReply {
  MessageType type = MessageType::InvalidRequest;
  std::uint64_t id = 0;
  Bytes message;  // without trailer
  proto::ByteView body() const { return proto::ByteView(message).subspan(proto::HEADER_LEN); }
};

// Verifies the trailer as a client would and splits header and body.
inline ParsedReply parse(const Bytes& wire) {
  ParsedReply p;
  auto v = proto::verify_message(*test_key(), wire);
  if (!v) {
    // ADD_FAILURE marks the test failed without leaving the function, which a fatal assertion
    // cannot do where a value is returned. The caller then gets the defaults: InvalidRequest and
    // id 0.
    ADD_FAILURE() << "reply does not verify: " << v.error().message();
    return p;
  }
  auto h = proto::parse_message_header(*v);
  if (!h) {
    ADD_FAILURE() << "reply header: " << h.error().message();
    return p;
  }
  p.type = h->msg_type;
  p.id = h->request_id;
  p.message.assign(v->begin(), v->end());
  return p;
}

template <class R>
R decode_reply(const ParsedReply& p) {
  // Takes the whole message, header included, not body().
  auto r = proto::decode<R>(p.message, 1ull << 30);
  if (!r) ADD_FAILURE() << "reply body: " << r.error().message();
  // A default R lets the test run on after the recorded failure.
  return r ? *r : R{};
}

// Records log events for the life of the object.
struct LogCapture {
  // The earlier sink is not remembered and the destructor installs null, so two captures must not
  // overlap.
  LogCapture() : sink(std::make_shared<log::CaptureSink>()) { log::replace_for_test(sink); }
  ~LogCapture() { log::replace_for_test(nullptr); }
  std::size_t count(std::string_view needle) const { return sink->count(needle); }
  std::shared_ptr<log::CaptureSink> sink;
};

}  // namespace vantu::handler::testing
