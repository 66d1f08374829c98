// What the client engine's RDMA benchmarks share: the provider's two devices (c0 for the engines
// and the raw lanes, r0 for the server and the peer), one raw lane a thread to the peer, one
// `vantu start` child serving r0 and the engines' configuration over it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bench/rdma_bench_setup.hpp"
#include "client/src/engine/engine.hpp"
#include "tests/e2e/e2e_ports.hpp"

namespace vantu_bench::rdma {

struct ClientRdmaSetup {
  RawPeer raw;
  std::vector<RawLane> lanes;
  ServerChild server;
  std::string key_hex;
  std::string error;

  // `name` names the provider's environment and the server's directory; one lane of `size` bytes
  // for each of `threads` threads. False with `error` set when any part did not come up.
  bool start(const std::string& name, int threads, std::size_t size, const std::string& key, const std::string& vantu_bin,
             const std::string& peer_bin) {
    key_hex = key;
    lanes.resize(static_cast<std::size_t>(threads));
    auto env = std::make_unique<vantu_fake_verbs::FakeRdma>(
        name, std::vector<vantu_fake_verbs::DeviceSpec>{
                  vantu_fake_verbs::roce_device("c0", "10.7.0.1", "fakebc0", "0000:a0:00.0"),
                  vantu_fake_verbs::roce_device("r0", "10.7.0.2", "fakebr0", "0000:a1:00.0")});
    bool ok = raw.open(std::move(env), peer_bin, "r0", "c0");
    for (auto& l : lanes) ok = ok && raw.add_lane(l, size, /*peer_huge=*/true, /*local_huge=*/false);
    if (!ok) {
      error = raw.error;
      return false;
    }
    if (!server.start(vantu_bin, "/tmp/vantu-" + name + "-XXXXXX", vantu::e2e::free_port_pair(), "r0", raw.env->env(),
                      key_hex)) {
      error = "vantu start did not come up";
      return false;
    }
    return true;
  }

  // An engine's configuration for the server: `connections` connections, RDMA over c0 unless TCP.
  vantu_client::engine::PluginConfig config(vantu_client::engine::TransportMode mode, std::uint64_t connections) const {
    vantu_client::engine::PluginConfig c;
    c.servers = {server.address};
    c.bind_addresses = {std::nullopt};
    c.rdma_devices = mode == vantu_client::engine::TransportMode::Tcp ? std::vector<std::string>{}
                                                                      : std::vector<std::string>{"c0"};
    c.transport = mode;
    c.auth_key = key_hex;
    c.num_connections = connections;
    return c;
  }

  // Ends the server, then the peer.
  void stop() {
    server.stop();
    raw.close();
  }
};

}  // namespace vantu_bench::rdma
