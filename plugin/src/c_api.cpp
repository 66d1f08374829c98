// The exported C interface: engine life cycle, registration, metadata, connection information,
// connections and the existence query.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include <fmt/format.h>

#include "common/src/log.hpp"
#include "client/src/rdma/rdma.hpp"
#include "plugin/src/engine_record.hpp"
#include "common/src/text.hpp"

namespace {

namespace log = vantu::log;
using vantu_client::engine::Engine;
using vantu_client::engine::PluginConfig;

// Longest key, in bytes, that vantu_query_mem sends to a server; a key of exactly 512 bytes still
// goes out.
constexpr std::size_t kMaxKey = 512;

std::string debug_list(const std::vector<std::string>& v) {
  std::string s = "[";
  for (std::size_t i = 0; i < v.size(); ++i) s += fmt::format("{}\"{}\"", i ? ", " : "", v[i]);
  return s + "]";
}

// Everything below the C boundary runs inside this: no exception leaves the library.
template <class R, class F>
R guarded(R on_throw, F&& f) noexcept {
  // The handler order matters: std::bad_alloc derives from std::exception, so behind the general
  // handler it would never be reached. An exception of another type runs into noexcept and ends
  // the process.
  try {
    return f();
  } catch (const std::bad_alloc&) {
    std::abort();
  } catch (const std::exception& e) {
    log::error(kNixlTarget, "unexpected failure inside the plugin", {{"error", e.what()}});
    return on_throw;
  }
}

// The servers `address` may name: the configured list and the addresses placement resolved.
bool configured_server(const Engine& client, const std::string& address) {
  // Addresses are compared as exact text, so another spelling of the same host does not match.
  const auto& cfg = client.config().servers;
  if (std::find(cfg.begin(), cfg.end(), address) != cfg.end()) return true;
  for (const auto& s : client.servers())
    if (s.address == address) return true;
  return false;
}

bool tcp_only(const Engine& client) { return client.config().transport == vantu_client::engine::TransportMode::Tcp; }

}  // namespace

namespace vantu_nixl {

// The lambdas capture the engine by reference, so the result must not be used after that engine is
// gone.
RdmaRoad default_rdma_road(Engine& engine) {
  RdmaRoad road;
  road.ready = [&engine] { return engine.rdma_ready(); };
  road.batch_xfer = [&engine](const std::string& server, std::span<const BatchDesc> descs, bool is_write) {
    return engine.batch_xfer_for_server(server, descs, is_write);
  };
  return road;
}

vantu_engine* make_engine_record(std::shared_ptr<Engine> client) {
  auto* e = new vantu_engine();
  e->client = std::move(client);
  // Built from *e->client, the object this record keeps alive, so the captured references hold as
  // long as the record has its client. client must not be null.
  e->rdma = default_rdma_road(*e->client);
  return e;
}

}  // namespace vantu_nixl

extern "C" {

// The argument is ignored; the configuration comes from PluginConfig::resolve. If that or
// Engine::create fails, the reason is logged and the caller gets null.
vantu_engine* vantu_engine_create(const void*) noexcept {
  return guarded<vantu_engine*>(nullptr, [&]() -> vantu_engine* {
    auto cfg = PluginConfig::resolve();
    if (!cfg) {
      log::error(kNixlTarget, fmt::format("Failed to resolve plugin config: {}", cfg.error().one_line()));
      return nullptr;
    }
    log::info(kNixlTarget, "Creating engine with config",
              {{"servers", debug_list(cfg->servers)}, {"rdma_devices", debug_list(cfg->rdma_devices)},
               {"cache_size_mb", cfg->cache_size_mb}});
    // cfg is moved away here, so the log entry above has to read it first.
    auto client = Engine::create(std::move(*cfg));
    if (!client) {
      log::error(kNixlTarget, fmt::format("Failed to create engine: {}", client.error().one_line()));
      return nullptr;
    }
    return vantu_nixl::make_engine_record(std::move(*client));
  });
}

void vantu_engine_destroy(vantu_engine* engine) noexcept {
  // Requests still held by a running call live on through their own references.
  delete engine;
}

// On success the caller owns *out and returns it through vantu_deregister_mem or vantu_unload_md.
// Null arguments give -2, an exception gives -3.
int vantu_register_mem(vantu_engine* engine, const MemRegDesc* desc, PluginMd** out) noexcept {
  if (!engine || !desc || !out) return -2;
  return guarded(-3, [&] {
    // Held by a unique_ptr until the end, so an exception from the map or the client frees the
    // record.
    auto md = std::make_unique<PluginMd>(PluginMd{desc->addr, desc->len, desc->mem_type, false, std::nullopt});
    if (desc->mem_type < 2) {
      // Intent only: each thread registers recorded regions on its rails when it next uses RDMA.
      std::lock_guard lock(engine->registrations_mu);
      // Counts registrations per pair of address and length. Registering one region twice brings
      // the count to 2 but calls track_register once; the same address with another length is
      // counted separately.
      if (engine->registrations[{desc->addr, desc->len}]++ == 0) engine->client->track_register(desc->addr, desc->len);
      md->holds_registration = true;
    }
    *out = md.release();
    return 0;
  });
}

int vantu_deregister_mem(vantu_engine* engine, PluginMd* md) noexcept {
  // Takes ownership at once, so md is freed on each return path, including a null engine and a
  // record without a registration.
  std::unique_ptr<PluginMd> owned(md);
  if (!engine || !md || !md->holds_registration) return 0;
  return guarded(0, [&] {
    // The last record of a region ends its registration: the host may free the memory now.
    std::lock_guard lock(engine->registrations_mu);
    auto it = engine->registrations.find({md->addr, md->len});
    // With a count of 2, the first call lowers it to 1 and returns; the second reaches 0 and goes
    // on to deregister.
    if (it == engine->registrations.end() || --it->second != 0) return 0;
    engine->registrations.erase(it);
    // Still under the lock, so another thread cannot register the same region between the erase
    // and this call.
    engine->client->deregister_memory(md->addr, md->len);
    return 0;
  });
}

// Frees the record without touching the registration counts; giving up a registration takes
// vantu_deregister_mem.
int vantu_unload_md(vantu_engine*, PluginMd* md) noexcept {
  delete md;
  return 0;
}

// Only dev_id is kept: the descriptor, type and agent are not read, and address and length are
// recorded as 0.
int vantu_load_remote_md(vantu_engine*, const void*, const uint32_t*, const char*, uint64_t dev_id, PluginMd** out) noexcept {
  if (!out) return -2;
  return guarded(-3, [&] {
    *out = new PluginMd{0, 0, 0, true, dev_id};
    return 0;
  });
}

int vantu_load_local_md(vantu_engine*, const PluginMd*, PluginMd** out) noexcept {
  if (!out) return -2;
  return guarded(-3, [&] {
    *out = new PluginMd{};
    return 0;
  });
}

int vantu_load_remote_conn_info(vantu_engine*, const char*, const char*, size_t) noexcept { return 0; }

int vantu_get_public_data(vantu_engine*, const PluginMd*, char*, size_t*) noexcept { return -9; }

// The text is built from the configured devices on first use and kept in the record, so later
// calls need only the shared lock. *len is the buffer size on entry and the length without the
// closing zero on return. Without devices the result is -9.
int vantu_get_conn_info(vantu_engine* engine, char* buf, size_t* len) noexcept {
  if (!engine || !buf || !len) return -2;
  return guarded(-3, [&] {
    std::string text;
    {
      std::shared_lock lock(engine->conn_mu);
      if (engine->conn_info) text = *engine->conn_info;
    }
    if (text.empty()) {
      const auto& devices = engine->client->config().rdma_devices;
      if (devices.empty()) return -9;
      // Devices mlx5_0 and mlx5_1 give "devices=mlx5_0,mlx5_1;rails=2".
      text = fmt::format("devices={};rails={}", fmt::join(devices, ","), devices.size());
      // The shared lock was dropped above, so two threads may both get here; each stores text
      // built from the same engine's device list.
      std::unique_lock lock(engine->conn_mu);
      engine->conn_info = text;
    }
    const std::size_t cap = *len;
    if (cap == 0) return -2;
    // One byte is reserved for the closing zero: a buffer of 8 takes at most 7 characters, and
    // longer text is cut without an error.
    const std::size_t n = std::min(text.size(), cap - 1);
    std::memcpy(buf, text.data(), n);
    buf[n] = '\0';
    *len = n;
    return 0;
  });
}

// A name with a colon is taken as a server address and must be a configured one, else the result
// is -2. Any other name is an alias for all configured servers. A failed RDMA setup is only
// logged, so 0 means the name was accepted, not that each connection was made.
int vantu_connect(vantu_engine* engine, const char* remote_agent) noexcept {
  if (!remote_agent || !vantu::text::valid_utf8(remote_agent)) return -2;
  if (!engine) return -2;
  return guarded(-3, [&] {
    const std::string agent = remote_agent;
    std::vector<std::string> targets;
    if (agent.find(':') != std::string::npos) {
      // An address from a peer could point the client anywhere; only configured servers count.
      if (!configured_server(*engine->client, agent)) {
        log::warn(kNixlTarget, "Refusing to connect to an address that is not a configured server", {{"remote", agent}});
        return -2;
      }
      targets.push_back(agent);
    } else {
      const auto& servers = engine->client->config().servers;
      log::info(kNixlTarget, "Resolving agent alias to configured servers",
                {{"alias", agent}, {"servers", debug_list(servers)}});
      targets = servers;
      if (targets.empty()) return 0;
    }
    const std::uint64_t conns = engine->client->config().num_connections;
    for (const auto& t : targets) {
      // A TCP-only engine never opens its devices, and one without an RDMA rail has nothing to open.
      auto rail = tcp_only(*engine->client) ? nullptr : engine->client->connection_pool(t);
      if (!rail) continue;
      auto made = rail->create_connections(t, engine->client->tcp_connection(t), static_cast<std::size_t>(conns));
      if (made)
        log::info(kNixlTarget, "RDMA connections established", {{"remote", t}, {"alias", agent}, {"conns", conns}});
      else
        log::warn(kNixlTarget, "Failed to establish RDMA connection", {{"remote", t}, {"error", made.error().message}});
    }
    return 0;
  });
}

int vantu_disconnect(vantu_engine* engine, const char* remote_agent) noexcept {
  if (!remote_agent || !vantu::text::valid_utf8(remote_agent)) return -2;
  // With no engine there is nothing to remove, so this counts as success, while vantu_connect
  // returns -2.
  if (!engine) return 0;
  return guarded(0, [&] {
    const std::string server = remote_agent;
    auto rail = tcp_only(*engine->client) ? nullptr : engine->client->connection_pool(server);
    if (!rail) return 0;
    rail->remove_connections(server);
    log::info(kNixlTarget, "Removed connections and invalidated caches", {{"server", server}});
    return 0;
  });
}

int vantu_query_mem(vantu_engine* engine, const char* server, const char** keys, size_t count, int* found) noexcept {
  if (!engine || !keys || !found || !server || count == 0) return -2;
  if (!vantu::text::valid_utf8(server)) return -2;
  return guarded(-3, [&] {
    // probe holds the keys to send and index their places in the caller's array. If the second of
    // three keys is null, the third becomes probe[1] with index[1] = 2. The views point at the
    // caller's strings, which must stay alive during the call.
    std::vector<vantu_proto::ByteView> probe;
    std::vector<std::size_t> index;
    std::size_t valid = 0;
    std::string first;
    for (std::size_t i = 0; i < count; ++i) {
      if (!keys[i] || !vantu::text::valid_utf8(keys[i])) continue;
      const std::size_t n = std::strlen(keys[i]);
      // Overlong keys count as valid too, though they are not sent. first only feeds the log line
      // below.
      if (valid++ == 0) first.assign(keys[i], std::min(n, kMaxKey));
      if (n > kMaxKey) {
        // Its first 512 bytes are another key, which could answer for it; no stored key is this long.
        log::warn(kNixlTarget, "queryMem: key longer than 512 bytes is reported absent",
                  {{"index", static_cast<std::uint64_t>(i)}, {"len", static_cast<std::uint64_t>(n)}});
        continue;
      }
      probe.emplace_back(reinterpret_cast<const std::uint8_t*>(keys[i]), n);
      index.push_back(i);
    }
    // Reached when each key was null or not UTF-8; found has not been written yet. A query of only
    // overlong keys goes on and reports them all absent.
    if (valid == 0) return -2;
    std::fprintf(stderr, "[VANTU] query_mem: server=%s keys=%zu first_key=%s\n", server, valid, first.c_str());
    // Skipped keys are never written again, so this is what makes them read as absent. A failed
    // request below also leaves zeros, so the caller must check the status before trusting found.
    std::fill(found, found + count, 0);
    std::size_t yes = 0;
    if (!probe.empty()) {
      auto answers = engine->client->exists(server, probe);
      if (!answers) {
        log::warn(kNixlTarget, "queryMem failed", {{"error", answers.error().one_line()}});
        return -3;
      }
      // Answers are matched to keys by position alone, so with a different count none of them can
      // be assigned.
      if (answers->size() != probe.size()) {
        log::warn(kNixlTarget, "queryMem: server returned wrong result count",
                  {{"got", static_cast<std::uint64_t>(answers->size())}, {"want", static_cast<std::uint64_t>(probe.size())}});
        return -3;
      }
      for (std::size_t k = 0; k < probe.size(); ++k)
        if ((*answers)[k]) {
          found[index[k]] = 1;
          ++yes;
        }
    }
    std::fprintf(stderr, "[VANTU] query_mem: %zu/%zu found on %s\n", yes, valid, server);
    return 0;
  });
}

bool vantu_supports_local(void) noexcept { return true; }

bool vantu_supports_remote(void) noexcept { return false; }

// Another name for the code of vantu_supports_remote, so changing that function's answer changes
// this one too. The alias target must be defined in this same source file.
bool vantu_supports_notif(void) noexcept __attribute__((alias("vantu_supports_remote")));

}  // extern "C"
