// The store client of the hand-off.
#pragma once

#include <memory>

#include "common/src/error.hpp"
#include "router/src/app.hpp"

namespace vantu_client::engine {
class Engine;
}

namespace vantu_router {

// Blocking: the client settings (defaults, VANTU_CONFIG, VANTU_* variables) and one engine.
vantu::Result<std::shared_ptr<vantu_client::engine::Engine>> build_router_client();

// The hand-off store over one client engine.
class ClientHandoffStore final : public HandoffStore {
 public:
  explicit ClientHandoffStore(std::shared_ptr<vantu_client::engine::Engine> engine) : engine_(std::move(engine)) {}
  const std::shared_ptr<vantu_client::engine::Engine>& engine() const { return engine_; }

 private:
  std::shared_ptr<vantu_client::engine::Engine> engine_;
};

}  // namespace vantu_router
