/*
 * Brings up one rail for each configured RDMA device through a `RailProvider`, then starts a
 * message handler for each rail. `bring_up_rails` runs first, and its result is the input of
 * `start_rail_handlers`. A device or handler that fails is logged and skipped, so both functions
 * report what succeeded instead of returning an error. The provider defined here has no verbs
 * support: its `bring_up` ends in a Context failure for every device, so with it the rail list is
 * empty and no handler is started.
 */
#include "server/src/start_rails.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include "common/src/log.hpp"

namespace vantu::main_linux::rails {

namespace {

constexpr std::string_view kTarget = "vantu::main_linux";

class SysfsProvider final : public RailProvider {
 public:
  explicit SysfsProvider(std::string root) : root_(std::move(root)) {}

  std::expected<std::shared_ptr<Rail>, RailFailure> bring_up(const std::string& device, std::size_t,
                                                             const config::RdmaConfig&,
                                                             const std::shared_ptr<rdma::memory::SharedRegion>&) override {
    log::info("vantu::rdma::context", "Opening RDMA device", {{"device", device}});
    struct stat st{};
    // A name with a path separator could escape the sysfs directory; no device is named so.
    if (device.empty() || device.find('/') != std::string::npos || device == "." || device == ".." ||
        ::stat(fmt::format("{}/{}", root_, device).c_str(), &st) != 0)
      return std::unexpected(RailFailure{RailFailure::Stage::Context, fmt::format("RDMA device '{}' not found", device)});
    // Reached only when the device has an entry under `root_`. The separate message lets an
    // operator tell a device that is present from a name that does not exist.
    return std::unexpected(
        RailFailure{RailFailure::Stage::Context, "RDMA verbs support is not built into this server"});
  }
  Result<std::shared_ptr<RailHandler>> start_handler(Rail&, std::size_t, std::size_t) override {
    return fail("RDMA verbs support is not built into this server");
  }
  Result<std::shared_ptr<vantu::memory::pool::MemoryPool>> shared_pool(
      const std::vector<std::shared_ptr<Rail>>&, const std::shared_ptr<rdma::memory::SharedRegion>&) override {
    return fail("RDMA verbs support is not built into this server");
  }
  std::shared_ptr<handler::RailFabric> fabric(const std::vector<std::shared_ptr<Rail>>&,
                                              const config::SocketAddress&) override {
    return nullptr;
  }

 private:
  std::string root_;
};

}  // namespace

// The first handler stays: a later call returns false, keeps the attached one and drops its
// argument.
bool Rail::attach(std::shared_ptr<RailHandler> handler) {
  if (handler_) return false;
  handler_ = std::move(handler);
  return true;
}

std::shared_ptr<RailProvider> default_provider(std::string sysfs_root) {
  return std::make_shared<SysfsProvider>(std::move(sysfs_root));
}

std::vector<std::shared_ptr<Rail>> bring_up_rails(RailProvider& provider, const std::vector<std::string>& devices,
                                                  const config::RdmaConfig& rdma,
                                                  const std::shared_ptr<rdma::memory::SharedRegion>& region) {
  std::vector<std::shared_ptr<Rail>> rails;
  for (std::size_t pos = 0; pos < devices.size(); ++pos) {
    const std::string& name = devices[pos];
    // The provider gets the index the rail will have if it comes up, not its place in `devices`.
    // With three devices of which the second fails, the third is brought up as index 1, while a
    // failure of its own would be logged as rail 2. Indexes therefore have no gaps and match
    // positions in the returned vector.
    auto rail = provider.bring_up(name, rails.size(), rdma, region);
    if (!rail) {
      const char* what = "RDMA context failed; skipping rail";
      if (rail.error().stage == RailFailure::Stage::Registration) what = "RDMA memory registration failed; skipping rail";
      if (rail.error().stage == RailFailure::Stage::Server) what = "RDMA server failed; skipping rail";
      log::warn(kTarget, what, {{"device", name}, {"rail", pos}, {"error", rail.error().error}});
      continue;
    }
    (*rail)->index = rails.size();
    (*rail)->device = name;
    rails.push_back(std::move(*rail));
  }
  return rails;
}

std::size_t start_rail_handlers(RailProvider& provider, const std::vector<std::shared_ptr<Rail>>& rails,
                                const config::RdmaConfig& rdma) {
  // A configured count of zero means one thread, for workers here and for responders below.
  const std::size_t workers = rdma.num_worker_threads == 0 ? 1 : rdma.num_worker_threads;
  const std::size_t responders = rdma.num_responder_threads == 0 ? 1 : rdma.num_responder_threads;
  // Each handler stays paired with the rail it was started for: a failure in the middle must not
  // move later handlers onto earlier rails.
  std::vector<std::pair<Rail*, std::shared_ptr<RailHandler>>> started;
  for (const auto& rail : rails) {
    auto h = provider.start_handler(*rail, workers, responders);
    if (!h) {
      log::error(kTarget, "Failed to start RDMA handler",
                 {{"rail", rail->index}, {"device", rail->device}, {"error", h.error().one_line()}});
      continue;
    }
    started.emplace_back(rail.get(), std::move(*h));
  }
  log::info(kTarget, "RDMA messaging handlers started", {{"rails", started.size()}});
  // The raw `Rail` pointers stay valid because `rails` holds its shared pointers for the whole
  // call.
  for (auto& [rail, handler] : started) rail->attach(std::move(handler));
  return started.size();
}

}  // namespace vantu::main_linux::rails
