// The history's two background tasks: the 1-second sampler and the 300-second saver.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "server/src/admin/admin.hpp"
#include "server/src/history/history.hpp"
#include "server/src/main_linux/runtime.hpp"

namespace vantu::main_linux::history {

// A task ticking on a period: the first tick is due at once; a late tick is taken as soon as
// possible and the next one is due a period after it (missed ticks are not made up).
class PeriodicTask : public std::enable_shared_from_this<PeriodicTask> {
 public:
  struct Impl;
  explicit PeriodicTask(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  // Ends the task before its next tick; a tick body already running finishes first. Thread-safe.
  void stop();
  // Completes once the task has ended.
  boost::asio::awaitable<void> wait();
  // stop() then wait().
  boost::asio::awaitable<void> stop_and_wait();

 private:
  std::shared_ptr<Impl> impl_;
};

// Starts the sampler; start-up may drop the handle (the task then runs until the runtime stops).
std::shared_ptr<PeriodicTask> spawn_history_sampler(runtime::Runtime& rt, std::shared_ptr<MetricsHistory> history,
                                                    std::shared_ptr<const admin::AdminState> state,
                                                    std::chrono::milliseconds period = std::chrono::seconds(1));

// Starts the saver when a path is set; none for the path "none" (persistence off). Stopping the
// handle is the shutdown notification: the task ends without saving.
std::shared_ptr<PeriodicTask> spawn_history_save(runtime::Runtime& rt, std::optional<std::string> path,
                                                 std::shared_ptr<MetricsHistory> history,
                                                 std::chrono::milliseconds period = std::chrono::seconds(300));

// The history path of the `start` option: none for exactly "none".
std::optional<std::string> history_path_option(const std::string& value);

// At shutdown: ends the save task, waits for it, then saves once more when a path is set.
boost::asio::awaitable<void> shutdown_history(runtime::Runtime& rt, std::shared_ptr<PeriodicTask> saver,
                                              std::optional<std::string> path, std::shared_ptr<MetricsHistory> history);

}  // namespace vantu::main_linux::history
