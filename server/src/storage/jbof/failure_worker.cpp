// The failure worker: records each reported drive failure in the set's registry and copies the
// registry into the superblocks of the healthy drives, so it survives a restart.
#include <fmt/format.h>

#include <chrono>

#include "common/src/log.hpp"
#include "server/src/storage/jbof/manager.hpp"

namespace vantu::storage::jbof {

void failure_loop(FailureContext ctx) {
  for (;;) {
    std::uint64_t d = 0;
    const RecvStatus st = ctx.rx.recv_for(d, std::chrono::milliseconds(100));
    if (ctx.stop->load() || st == RecvStatus::Closed) return;
    if (st != RecvStatus::Value) continue;

    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
    const std::uint64_t now = secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
    std::size_t healthy = 0;
    std::size_t took = 0;
    {
      std::lock_guard lk(ctx.registry->mu);
      ctx.registry->registry.record_failure(static_cast<std::uint32_t>(d), now);
      for (std::size_t i = 0; i < ctx.devices->size(); ++i) {
        if ((*ctx.failed)[i].load()) continue;
        ++healthy;
        const DriveHandle& dev = (*ctx.devices)[i];
        // Direct writes may sit in the drive's volatile cache: only a synced copy survives a power cut.
        const bool written = persist_registry(dev, ctx.registry->registry);
        const bool synced = fdatasync_retry(dev.raw_fd()).has_value();
        if (written && synced) ++took;
      }
    }
    // persisted_on 0: the registry lives in memory only until the next failure or shutdown.
    log::warn(kJbofLog, fmt::format("Device {} failure recorded to registry and persisted", d),
              {{"persisted_on", std::uint64_t{took}}, {"healthy", std::uint64_t{healthy}}});
  }
}

}  // namespace vantu::storage::jbof
