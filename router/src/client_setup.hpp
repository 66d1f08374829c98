// The store client of the hand-off and the hand-off store over it.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/src/error.hpp"
#include "router/src/app.hpp"
#include "router/src/warn_limit.hpp"

#include "client/src/engine/config.hpp"

namespace vantu_client::engine {
class Engine;
}

namespace vantu_router {

// Blocking: the client settings (defaults, VANTU_CONFIG, VANTU_* variables) and one engine. When
// nothing names an RDMA device, the engine uses the first local device on a server's subnet.
vantu::Result<std::shared_ptr<vantu_client::engine::Engine>> build_router_client();

// Blocking: unless `env` (VANTU_RDMA_DEVICES, VANTU_RDMA_DEVICE, or the VANTU_CONFIG file's
// `rdma_devices`) names devices, makes the configuration's devices the first local RDMA device
// (in name order) with an interface on the subnet of a configured server. Leaves them as they are
// when none is.
void choose_rdma_device(vantu_client::engine::PluginConfig& config, const vantu_client::engine::PluginConfig::EnvLookup& env);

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
  vantu::Result<Probe> probe(const std::vector<std::string>& keys) override;
  vantu::Result<std::optional<std::string>> get(const std::string& key) override;
  vantu::Status del(const std::string& key) override;

  // Asks every configured server once whether it answers; the address and error of each that
  // does not. Blocking.
  std::vector<std::pair<std::string, std::string>> unreachable();

 private:
  std::shared_ptr<vantu_client::engine::Engine> engine_;
  WarnLimiter warns_;  // per server
};

// Blocking: warns "hand-off store cannot be reached" once for each store server that does not
// answer a probe.
void warn_unreachable_store(ClientHandoffStore& store);

// The batches of one server's keys (positions into `keys`): each holds keys while their lengths
// sum to at most kExistsBatchBytes; the first key of a batch is always taken.
std::vector<std::vector<std::size_t>> exists_batches(const std::vector<std::string>& keys,
                                                     const std::vector<std::size_t>& positions);

}  // namespace vantu_router
