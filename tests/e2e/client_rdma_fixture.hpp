// What the client RDMA suites share: the software provider's devices for one suite (a client
// device c0 and a server device per server), `vantu start` memory servers over it, engine
// configurations and the small helpers their cases use. Each suite names its own fabric (device
// names, addresses, PCI slots) so that suites running side by side never share a device.
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "client/src/engine/engine.hpp"
#include "tests/e2e/start_child.hpp"
#include "tests/fakes/verbs/fake_rdma.hpp"

namespace vantu::e2e::client_rdma {

inline bool provider_loaded() {
  const char* ld = std::getenv("LD_LIBRARY_PATH");
  return ld && std::string(ld).find(vantu_fake_verbs::FakeRdma::library_dir()) != std::string::npos;
}
#define REQUIRE_PROVIDER()                                       \
  if (!::vantu::e2e::client_rdma::provider_loaded()) GTEST_SKIP() \
      << "run with LD_LIBRARY_PATH=" << vantu_fake_verbs::FakeRdma::library_dir()

template <class F>
bool eventually(F&& f, std::chrono::milliseconds bound) {
  const auto end = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return f();
}

// One suite's devices: c0 for the client, r0-r2 one per server. Device n has the address
// 10.<subnet>.0.<n+1>, the interface <netdev_prefix><n> and the PCI slot <bus_base + n>:00.0.
struct Fabric {
  std::string name;  // the provider's environment name, also the servers' node-id prefix
  int subnet;
  std::string netdev_prefix;
  int bus_base;
  std::string key_hex;  // the deployment key of the suite's servers and engines
};

// The provider's environment for the suite, made and exported on first use. One suite a program.
inline vantu_fake_verbs::FakeRdma& fake(const Fabric& f) {
  static vantu_fake_verbs::FakeRdma fr = [&] {
    auto roce = [&](const std::string& name, int n) {
      return vantu_fake_verbs::roce_device(name, fmt::format("10.{}.0.{}", f.subnet, n + 1),
                                           fmt::format("{}{}", f.netdev_prefix, n),
                                           fmt::format("0000:{:02x}:00.0", f.bus_base + n));
    };
    return vantu_fake_verbs::FakeRdma(f.name, {roce("c0", 0), roce("r0", 1), roce("r1", 2), roce("r2", 3)});
  }();
  static const bool exported = (fr.export_env(), true);
  (void)exported;
  return fr;
}

// A memory server with its own node id serving `device` over the provider; `device` empty: a
// server without RDMA.
class Server : public StartChild {
 public:
  // `store` is the memory store's budget (storage.max_size).
  Server(const Fabric& f, const std::string& device, const std::string& store = "1 GiB")
      : StartChild({.config =
                        [name = f.name, device, store](std::uint16_t port) {
                          const std::string rdma =
                              device.empty() ? ""
                                             : fmt::format("rdma:\n  devices: [{}]\n  num_dcis: 4\n  dc_key: "
                                                           "7340958237452910231\n  num_worker_threads: 8\n"
                                                           "  num_responder_threads: 4\n",
                                                           device);
                          return fmt::format(
                              "network:\n  address: \"127.0.0.1:{}\"\n  node_id: \"{}-{}\"\nstorage:\n"
                              "  mode: memory\n  block_size: 64 MiB\n  max_size: {}\nlogging:\n  format: json\n"
                              "crypto:\n  enabled: false\n{}",
                              port, name, port, store, rdma);
                        },
                    .env = server_env(f)}) {}

 private:
  static std::vector<std::string> server_env(const Fabric& f) {
    auto env = fake(f).env();
    env.push_back("VANTU_AUTH_KEY=" + f.key_hex);
    return env;
  }
};

// n servers, server i on device r<i> (or none without RDMA), all ready.
struct Servers {
  Servers(const Fabric& f, std::size_t n, bool rdma = true) : fabric(f) {
    for (std::size_t i = 0; i < n; ++i) list.push_back(std::make_unique<Server>(f, rdma ? fmt::format("r{}", i) : ""));
    for (auto& s : list) EXPECT_TRUE(s->ready()) << s->text();
  }
  std::vector<std::string> addrs() const {
    std::vector<std::string> v;
    for (auto& s : list) v.push_back(s->address());
    return v;
  }
  // Stale-registration uses the servers' provider saw (transfers aimed at pages a registration
  // no longer covers).
  long long stale() const {
    long long n = 0;
    for (auto& s : list) n += fake(fabric).counters(s->pid())["stale_registrations"];
    return n;
  }
  // The servers' warnings, to explain a failed entry.
  std::string warnings() const {
    std::string out;
    for (auto& s : list) {
      std::istringstream in(s->text());
      for (std::string line; std::getline(in, line);)
        if (line.find("\"WARN\"") != std::string::npos || line.find("\"ERROR\"") != std::string::npos) out += line + "\n";
    }
    return out;
  }
  const Fabric& fabric;
  std::vector<std::unique_ptr<Server>> list;
};

inline vantu_client::engine::PluginConfig config(const Fabric& f, const std::vector<std::string>& servers,
                                                 vantu_client::engine::TransportMode mode,
                                                 std::vector<std::string> devices, std::uint64_t conns) {
  vantu_client::engine::PluginConfig c;
  c.servers = servers;
  c.bind_addresses.assign(servers.size(), std::nullopt);
  c.rdma_devices = std::move(devices);
  c.transport = mode;
  c.auth_key = f.key_hex;
  c.num_connections = conns;
  return c;
}

inline std::shared_ptr<vantu_client::engine::Engine> engine(vantu_client::engine::PluginConfig c) {
  auto e = vantu_client::engine::Engine::create(
      std::move(c), vantu_client::engine::EngineOptions{.identity_wait = std::chrono::seconds(5)});
  EXPECT_TRUE(e) << e.error().render();
  return e ? *e : nullptr;
}

inline vantu_proto::Bytes pattern(std::size_t n, std::uint32_t seed) {
  vantu_proto::Bytes b(n);
  std::mt19937_64 g(seed);
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const std::uint64_t v = g();
    std::memcpy(b.data() + i, &v, 8);
  }
  for (; i < n; ++i) b[i] = static_cast<std::uint8_t>(g());
  return b;
}
inline vantu_proto::ByteView view(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
// This process's provider counters.
inline std::map<std::string, long long> counters(const Fabric& f) { return fake(f).counters(::getpid()); }

}  // namespace vantu::e2e::client_rdma
