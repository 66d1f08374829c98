#include "server/src/block/sweeper.hpp"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "common/src/log.hpp"
#include "server/src/block/thread_name.hpp"

namespace vantu::block::sweeper {

namespace {
constexpr std::string_view kTarget = "vantu::block::manager";
}

std::chrono::milliseconds sweep_period(std::chrono::milliseconds lease) {
  return std::clamp(lease / 4, std::chrono::milliseconds(10), std::chrono::milliseconds(1000));
}

SweeperHandle::SweeperHandle(std::shared_ptr<std::atomic<bool>> stop, std::shared_ptr<eviction::Parker> parker,
                             std::thread thread)
    : stop_(std::move(stop)), parker_(std::move(parker)), thread_(std::move(thread)) {}

SweeperHandle::~SweeperHandle() { stop(); }

void SweeperHandle::stop() {
  stop_->store(true, std::memory_order_release);
  parker_->unpark();
  if (thread_.joinable()) thread_.join();
}

Result<std::unique_ptr<SweeperHandle>> start_upload_sweeper(std::shared_ptr<manager::BlockManager> mgr,
                                                            const ThreadStarter& start) {
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto parker = std::make_shared<eviction::Parker>();
  const auto period = sweep_period(mgr->upload_lease());
  std::thread thread;
  try {
    std::function<void()> body = [mgr, stop, parker, period] {
      set_current_thread_name("vantu-uploads");
      while (true) {
        parker->park_for(period);
        if (stop->load(std::memory_order_acquire)) break;
        if (const std::size_t n = mgr->sweep_expired_uploads(); n != 0)
          log::info(kTarget, "uploads whose lease ran out were ended", {{"count", n}});
        // Runs whose grace is over go back even when no allocation comes to take them, so the
        // pool's figures show what is really held.
        mgr->drain_deferred();
      }
    };
    thread = start ? start(std::move(body)) : std::thread(std::move(body));
  } catch (const std::system_error& e) {
    log::error(kTarget, "Failed to spawn the upload sweeper", {{"error", e.what()}});
    return fail(fmt::format("cannot start thread vantu-uploads: {}", e.what()));
  }
  return std::make_unique<SweeperHandle>(std::move(stop), std::move(parker), std::move(thread));
}

}  // namespace vantu::block::sweeper
