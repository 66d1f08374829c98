// Storage backend selection at start: memory, file or direct mode, wrapped in encryption at rest
// when it is on.
#pragma once

#include <memory>

#include "common/src/error.hpp"
#include "server/src/config/config.hpp"
#include "server/src/metrics/metrics.hpp"
#include "server/src/storage/backend.hpp"

namespace vantu::main_linux {

// Applies VANTU_MASTER_KEY, checks the master key, opens or creates the backend chosen by
// `storage.mode` and wraps it when `crypto.enabled`. Null means no backend (direct mode without
// drives). `crypto` is updated with the override.
Result<std::shared_ptr<storage::StorageBackend>> open_storage(config::Config& config, const config::EnvLookup& env,
                                                              const std::shared_ptr<metrics::Metrics>& metrics);

}  // namespace vantu::main_linux
