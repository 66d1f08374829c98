#include "server/src/main_linux/start_rails.hpp"

#include <sys/random.h>

#include <fmt/format.h>

#include "client/src/roce.hpp"
#include "common/src/log.hpp"
#include "server/src/rdma/context.hpp"
#include "server/src/rdma/fabric.hpp"
#include "server/src/rdma/handler.hpp"
#include "server/src/rdma/server.hpp"

namespace vantu::main_linux::rails {

namespace {

constexpr std::string_view kTarget = "vantu::main_linux";
// The rails' own events (a device skipped at start-up) belong to the RDMA module.
constexpr std::string_view kRailTarget = "vantu::rdma";
constexpr std::size_t kMaxRails = 256;

// Rails over the verbs layer (rdma-core opened at run time).
class VerbsRail final : public Rail {
 public:
  explicit VerbsRail(std::shared_ptr<rdma::fabric::Rail> r) : rail(std::move(r)) {}
  std::uint64_t connection_count() const override {
    return rail->server->connections.size() + rail->data_path->connections.size() +
           rail->data_path->dc_attachments.size();
  }
  std::shared_ptr<rdma::fabric::Rail> rail;
};

// A rail's running request handler; Connect registers with it while it lives.
class VerbsRailHandler final : public RailHandler {
 public:
  VerbsRailHandler(std::shared_ptr<rdma::fabric::Rail> rail, std::unique_ptr<rdma::handler::RdmaRequestHandler> h)
      : rail_(std::move(rail)), handler_(std::move(h)) {
    rail_->handler_running.store(true, std::memory_order_release);
  }
  ~VerbsRailHandler() override {
    rail_->handler_running.store(false, std::memory_order_release);
    handler_.reset();
  }

 private:
  std::shared_ptr<rdma::fabric::Rail> rail_;
  std::unique_ptr<rdma::handler::RdmaRequestHandler> handler_;
};

std::uint64_t random_dc_key() {
  for (;;) {
    std::uint64_t k = 0;
    if (::getrandom(&k, sizeof k, 0) == static_cast<ssize_t>(sizeof k) && k != 0) return k;
  }
}

class VerbsProvider final : public RailProvider {
 public:
  explicit VerbsProvider(std::shared_ptr<const vantu_proto::AuthKey> auth_key) : auth_key_(std::move(auth_key)) {}

  std::expected<std::shared_ptr<Rail>, RailFailure> bring_up(
      const std::string& device, std::size_t rail_index, const config::RdmaConfig& rdma,
      const std::shared_ptr<rdma::memory::SharedRegion>& region) override {
    auto ctx = rdma::context::RdmaContext::open(device, rdma::context::ContextSettings::from(rdma));
    if (!ctx) return std::unexpected(RailFailure{RailFailure::Stage::Context, ctx.error().one_line()});
    if (!region)
      return std::unexpected(RailFailure{RailFailure::Stage::Registration, "no shared memory region to register"});
    auto reg = rdma::memory::register_pool(**ctx, region);
    if (!reg) return std::unexpected(RailFailure{RailFailure::Stage::Registration, reg.error().one_line()});
    // 0 asks for a key of this start's own; it is handed to clients, never logged.
    if (dc_key_ == 0) dc_key_ = rdma.dc_key != 0 ? rdma.dc_key : random_dc_key();
    auto server = rdma::server::RdmaServer::create(*ctx, *reg, rail_index, rdma, dc_key_);
    if (!server) return std::unexpected(RailFailure{RailFailure::Stage::Server, server.error().one_line()});
    auto fr = std::make_shared<rdma::fabric::Rail>();
    fr->device = device;
    fr->addresses = vantu_client::topology::rdma_device_addresses(device);
    fr->registration = *reg;
    fr->server = *server;
    fr->index = rail_index;
    auto dp = std::make_shared<rdma::handler::RdmaDataPath>();
    dp->registration = *reg;
    dp->metrics = metrics_;
    dp->max_inflight_reads = rdma.max_inflight_reads;
    dp->dci_pool = (*server)->dci_pool;
    dp->throttle = throttle_;
    fr->data_path = std::move(dp);
    auto rail = std::make_shared<VerbsRail>(fr);
    rail->addresses = fr->addresses;
    return rail;
  }
  Result<std::shared_ptr<RailHandler>> start_handler(Rail& r, std::size_t workers, std::size_t responders) override {
    if (!ctx_) return fail("no request-handling context for the RDMA request handler");
    auto& rail = static_cast<VerbsRail&>(r).rail;
    rail->data_path->connection_ended = [bm = std::weak_ptr(ctx_->block_manager)](std::uint64_t conn_id) {
      if (auto m = bm.lock()) m->end_uploads_of(conn_id);
    };
    auto h = rdma::handler::RdmaRequestHandler::start(rail->server->context->recv_cq, rail->data_path, rail->index, ctx_,
                                                      workers, responders);
    if (!h) return fail(std::move(h.error()));
    return std::make_shared<VerbsRailHandler>(rail, std::move(*h));
  }
  void set_handler_context(std::shared_ptr<const handler::HandlerContext> ctx) override { ctx_ = std::move(ctx); }
  Result<std::shared_ptr<vantu::memory::pool::MemoryPool>> shared_pool(
      const std::vector<std::shared_ptr<Rail>>& rails, const std::shared_ptr<rdma::memory::SharedRegion>&) override {
    if (rails.empty()) return fail("no rail came up");
    return std::static_pointer_cast<vantu::memory::pool::MemoryPool>(
        static_cast<VerbsRail&>(*rails.front()).rail->registration);
  }
  std::shared_ptr<handler::RailFabric> fabric(const std::vector<std::shared_ptr<Rail>>& rails,
                                              const config::SocketAddress& address) override {
    std::vector<std::shared_ptr<rdma::fabric::Rail>> list;
    for (const auto& r : rails) {
      auto& vr = static_cast<VerbsRail&>(*r);
      vr.rail->index = r->index;
      list.push_back(vr.rail);
    }
    return rdma::fabric::build_rails(std::move(list), address, auth_key_);
  }
  void set_services(std::shared_ptr<metrics::Metrics> m, std::shared_ptr<throttle::Throttle> t) override {
    metrics_ = std::move(m);
    throttle_ = std::move(t);
  }

 private:
  std::shared_ptr<const vantu_proto::AuthKey> auth_key_;
  std::shared_ptr<metrics::Metrics> metrics_;
  std::shared_ptr<throttle::Throttle> throttle_;
  std::uint64_t dc_key_ = 0;
  std::shared_ptr<const handler::HandlerContext> ctx_;
};

}  // namespace

bool Rail::attach(std::shared_ptr<RailHandler> handler) {
  if (handler_) return false;
  handler_ = std::move(handler);
  return true;
}

std::shared_ptr<RailProvider> default_provider(std::shared_ptr<const vantu_proto::AuthKey> auth_key) {
  return std::make_shared<VerbsProvider>(std::move(auth_key));
}

std::vector<std::shared_ptr<Rail>> bring_up_rails(RailProvider& provider, const std::vector<std::string>& devices,
                                                  const config::RdmaConfig& rdma,
                                                  const std::shared_ptr<rdma::memory::SharedRegion>& region) {
  std::vector<std::shared_ptr<Rail>> rails;
  for (std::size_t pos = 0; pos < devices.size(); ++pos) {
    const std::string& name = devices[pos];
    if (rails.size() >= kMaxRails) {
      // Connection ids carry the rail in 8 bits above a 40-bit sequence.
      log::warn(kTarget, "more than 256 RDMA rails; the connection-id space holds 256, skipping device",
                {{"device", name}, {"rail", pos}});
      continue;
    }
    auto rail = provider.bring_up(name, rails.size(), rdma, region);
    if (!rail) {
      const char* what = "RDMA context failed; skipping rail";
      if (rail.error().stage == RailFailure::Stage::Registration) what = "RDMA memory registration failed; skipping rail";
      if (rail.error().stage == RailFailure::Stage::Server) what = "RDMA server failed; skipping rail";
      // The index the rail would have had: a skipped device takes none, so later rails stay dense.
      log::warn(kRailTarget, what, {{"device", name}, {"rail", rails.size()}, {"error", rail.error().error}});
      continue;
    }
    (*rail)->index = rails.size();
    (*rail)->device = name;
    rails.push_back(std::move(*rail));
  }
  return rails;
}

std::size_t start_rail_handlers(RailProvider& provider, const std::vector<std::shared_ptr<Rail>>& rails,
                                const config::RdmaConfig& rdma, std::shared_ptr<const handler::HandlerContext> ctx) {
  if (ctx) provider.set_handler_context(std::move(ctx));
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
  for (auto& [rail, handler] : started) rail->attach(std::move(handler));
  return started.size();
}

}  // namespace vantu::main_linux::rails
