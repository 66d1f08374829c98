// The store client of the hand-off and the hand-off store over it.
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

inline constexpr std::size_t kMaxHandoffKeyLen = 512;
// Key bytes per exists request to one server.
inline constexpr std::size_t kExistsBatchBytes = 24576;
inline constexpr std::string_view kVantuTarget = "vantu_router::vantu";

// The hand-off store over one client engine: probes are grouped by the server owning each key
// and cut into bounded batches; a failing server only makes its keys read absent.
class ClientHandoffStore final : public HandoffStore {
 public:
  explicit ClientHandoffStore(std::shared_ptr<vantu_client::engine::Engine> engine) : engine_(std::move(engine)) {}
  const std::shared_ptr<vantu_client::engine::Engine>& engine() const { return engine_; }

  vantu::Result<std::vector<bool>> exists_many(const std::vector<std::string>& keys) override;
  vantu::Result<std::optional<std::string>> get(const std::string& key) override;
  vantu::Status del(const std::string& key) override;

 private:
  std::shared_ptr<vantu_client::engine::Engine> engine_;
};

// The batches of one server's keys (positions into `keys`): each holds keys while their lengths
// sum to at most kExistsBatchBytes; the first key of a batch is always taken.
std::vector<std::vector<std::size_t>> exists_batches(const std::vector<std::string>& keys,
                                                     const std::vector<std::size_t>& positions);

}  // namespace vantu_router
