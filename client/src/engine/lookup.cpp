// The size-only lookup behind the preload library's stat calls: whether a key exists and how
// long its value is, without moving the value.
#include "client/src/engine/engine.hpp"

namespace vantu_client::engine {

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
  // One TcpGetBegin per candidate: it names the length (0 for an empty value) without moving any.
  for (const auto& entry : ranked_servers(key)) {
    auto r = tcp::tcp_get_begin(tcp_connection(entry.address), key);
    if (!r) return vantu::fail(std::move(r.error()));
    if (*r) return std::optional<std::uint64_t>((*r)->second);
  }
  return std::optional<std::uint64_t>();
}

}  // namespace vantu_client::engine
