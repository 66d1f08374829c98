// The size-only lookup behind the preload library's stat calls: whether a key exists and how
// long its value is, without moving the value.
#include "client/src/engine/engine.hpp"

#include "proto/src/reply.hpp"

namespace vantu_client::engine {

namespace {

// The server's answer to TcpGetBegin for a key that holds an empty value: it has no memory run
// to hand out, so it reports a server error (or, without a storage layer, not found).
bool may_be_empty_value(const vantu::Error& e) {
  vantu_proto::ReplyError r;
  r.kind = vantu_proto::ReplyError::Kind::ErrorReply;
  r.request = vantu_proto::MessageType::TcpGetBegin;
  r.reply = vantu_proto::MessageType::ServerError;
  return e.chain().size() == 1 && e.message() == r.tcp_message();
}

}  // namespace

vantu::Result<std::optional<std::uint64_t>> Engine::lookup(ByteView key) {
  if (auto k = check_key_length(key); !k) return vantu::fail(std::move(k.error()));
  if (!use_rdma()) return tcp_lookup(key);
  auto ranked = ranked_servers(key);
  if (ranked.empty()) return vantu::fail("no servers configured");
  // RDMA failures are per-candidate misses here: they neither downgrade the engine nor end the
  // lookup, since a stat must not change how later reads travel.
  for (const auto& entry : ranked) {
    auto r = lookup_rdma_attempt(entry.address, key);
    switch (r.kind) {
      case RdmaLookup::Kind::Found: return std::optional<std::uint64_t>(r.len);
      case RdmaLookup::Kind::NoSpace: return tcp_lookup(key);
      case RdmaLookup::Kind::Miss: break;
    }
  }
  return std::optional<std::uint64_t>();
}

vantu::Result<std::optional<std::uint64_t>> Engine::tcp_lookup(ByteView key) {
  for (const auto& entry : ranked_servers(key)) {
    auto conn = tcp_connection(entry.address);
    auto r = tcp::tcp_get_begin(conn, key);
    if (r && *r) return std::optional<std::uint64_t>((*r)->second);
    const bool not_found = r.has_value();
    if (!not_found && !may_be_empty_value(r.error())) return vantu::fail(std::move(r.error()));
    // Not found, or the server's answer for an empty value: the whole-value get tells an empty
    // value from a missing key, and moves no bytes for either.
    auto whole = tcp::tcp_get(conn, key);
    if (whole && *whole) return std::optional<std::uint64_t>((*whole)->value.size());
    if (!whole && !not_found) return vantu::fail(std::move(r.error()));
  }
  return std::optional<std::uint64_t>();
}

}  // namespace vantu_client::engine
