// Where start-up hands over to the admin API (port = data port + 1) and its metrics history.
//
// ADMIN HOOK: `prepare_admin` is the one place start-up calls into the admin API. The build
// without it serves no admin port and keeps no history; the admin library replaces the body in
// start_admin.cpp. Start-up's serving race and shutdown order hold either way.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/src/error.hpp"
#include "server/src/block/manager.hpp"
#include "server/src/config/config.hpp"
#include "server/src/metrics/metrics.hpp"
#include "server/src/main_linux/start_rails.hpp"
#include "server/src/storage/backend.hpp"

namespace vantu::main_linux::admin_hook {

// Everything start-up built that the admin API reads.
struct AdminInputs {
  std::chrono::system_clock::time_point start_time;
  std::shared_ptr<metrics::Metrics> metrics;
  std::shared_ptr<block::manager::BlockManager> block_manager;
  std::shared_ptr<block::manager::BlockIndex> index;
  std::shared_ptr<storage::StorageBackend> storage;    // null: none
  std::vector<std::shared_ptr<rails::Rail>> rails;     // empty: TCP only
  std::string history_path;                            // exactly "none": in memory only
  config::SocketAddress addr;                          // the admin address
  std::optional<std::filesystem::path> tls_cert;
  std::optional<std::filesystem::path> tls_key;
};

// The prepared admin API: history tasks running, TLS loaded, listener not yet bound. Destroying it
// aborts the history tasks.
class AdminService {
 public:
  virtual ~AdminService() = default;
  // Binds the admin address and serves until cancelled (success) or until binding or accepting
  // fails (the error names the address). Runs on start-up's executor; connection tasks go to the
  // runtime's io_context.
  virtual boost::asio::awaitable<Status> serve() = 0;
  // Shutdown: sends the stop notice to the history save task and waits for it to end.
  virtual boost::asio::awaitable<void> stop_history_saver() = 0;
  // Shutdown: writes the history to its file (only called when the path is not "none").
  virtual Status persist_history() = 0;
};

// Start step 26: history, admin state, history tasks, then the TLS settings
// ("network.tls_cert and network.tls_key must be set together", "failed to load admin TLS
// certificates"); the history tasks are aborted before either fatal return.
Result<std::unique_ptr<AdminService>> prepare_admin(AdminInputs inputs);

}  // namespace vantu::main_linux::admin_hook
