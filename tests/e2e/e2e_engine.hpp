// A client engine over TCP for the e2e suites: the given servers and auth key, no RDMA device.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/src/engine/engine.hpp"

namespace vantu::e2e {

inline std::shared_ptr<vantu_client::engine::Engine> tcp_engine(
    std::vector<std::string> servers, const std::string& auth_key,
    std::uint64_t connections = vantu_client::engine::PluginConfig::defaults().num_connections) {
  auto c = vantu_client::engine::PluginConfig::defaults();
  c.servers = std::move(servers);
  c.bind_addresses.assign(c.servers.size(), std::nullopt);
  c.rdma_devices = {};
  c.transport = vantu_client::engine::TransportMode::Tcp;
  c.auth_key = auth_key;
  c.num_connections = connections;
  auto e = vantu_client::engine::Engine::create(c);
  EXPECT_TRUE(e) << (e ? "" : e.error().render());
  return e ? *e : nullptr;
}

}  // namespace vantu::e2e
