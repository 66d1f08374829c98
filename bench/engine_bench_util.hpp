// What the client engine benchmarks share: a TCP engine on one server, the one-key put and get
// loops over per-thread key sets, and the real `vantu start` child some of them run against.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/src/engine/engine.hpp"

namespace vantu::bench {

inline vantu_proto::ByteView view(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// A TCP-only engine on `address`; the program ends with the reason when it cannot be built.
inline std::shared_ptr<vantu_client::engine::Engine> tcp_engine(const std::string& address,
                                                                std::optional<std::string> auth_key_hex,
                                                                std::uint64_t connections) {
  vantu_client::engine::PluginConfig c;
  c.servers = {address};
  c.bind_addresses = {std::nullopt};
  c.rdma_devices = {};
  c.transport = vantu_client::engine::TransportMode::Tcp;
  c.num_connections = connections;
  if (auth_key_hex) c.auth_key = *auth_key_hex;
  auto e = vantu_client::engine::Engine::create(c);
  if (!e) {
    std::fprintf(stderr, "%s\n", e.error().render().c_str());
    std::exit(1);
  }
  return *e;
}

// "{prefix}{thread}-{k}" for k below `count`: the keys one benchmark thread cycles through.
inline std::vector<std::string> thread_keys(const std::string& prefix, int thread, int count) {
  std::vector<std::string> keys;
  for (int k = 0; k < count; ++k) keys.push_back(prefix + std::to_string(thread) + "-" + std::to_string(k));
  return keys;
}

// Puts the read set of `threads` benchmark threads, "bench-{thread}-{k}".
inline void put_read_set(vantu_client::engine::Engine& engine, const std::vector<std::uint8_t>& value, int threads,
                         int keys_per_thread) {
  for (int t = 0; t < threads; ++t)
    for (const auto& key : thread_keys("bench-", t, keys_per_thread)) (void)engine.put(view(key), value);
}

inline void put_loop(benchmark::State& state, vantu_client::engine::Engine& engine, const std::vector<std::uint8_t>& value,
                     int keys_per_thread) {
  const auto keys = thread_keys("put-", state.thread_index(), keys_per_thread);
  std::size_t i = 0;
  for (auto _ : state) {
    auto r = engine.put(view(keys[i++ % keys.size()]), value);
    if (!r) state.SkipWithError(r.error().message().c_str());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * value.size()));
}

// Reads the set `put_read_set` stored, checking each value's length.
inline void get_loop(benchmark::State& state, vantu_client::engine::Engine& engine, std::size_t value_len,
                     int keys_per_thread) {
  const auto keys = thread_keys("bench-", state.thread_index(), keys_per_thread);
  std::size_t i = 0;
  for (auto _ : state) {
    auto r = engine.get(view(keys[i++ % keys.size()]));
    if (!r || !r->has_value() || (*r)->size() != value_len) state.SkipWithError("get failed");
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * value_len));
}

}  // namespace vantu::bench
