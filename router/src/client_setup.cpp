#include "router/src/client_setup.hpp"

#include "client/src/engine/config.hpp"
#include "client/src/engine/engine.hpp"

namespace vantu_router {

vantu::Result<std::shared_ptr<vantu_client::engine::Engine>> build_router_client() {
  auto config = vantu_client::engine::PluginConfig::resolve();
  if (!config) return std::unexpected(std::move(config.error()));
  return vantu_client::engine::Engine::create(std::move(*config));
}

}  // namespace vantu_router
