// RDMA rail bring-up at start: one rail per configured device that comes up, dense rail indexes,
// and the fallback to a TCP-only server when none does. The verbs layer plugs in through
// `RailProvider`; a build without one finds no device and falls back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/src/error.hpp"
#include "server/src/config/config.hpp"
#include "server/src/handler/handler.hpp"
#include "server/src/rdma/memory.hpp"

namespace vantu::main_linux::rails {

// Handlers of a rail's RDMA requests (workers, responders, poller); released with the rail.
class RailHandler {
 public:
  virtual ~RailHandler() = default;
};

// A rail as start-up keeps it. The verbs layer derives from it to hold its context, registration
// and RDMA server.
class Rail {
 public:
  virtual ~Rail() = default;
  std::size_t index = 0;  // dense: the number of rails that came up before this one
  std::string device;
  std::vector<std::string> addresses;  // IPs of the device's network interfaces
  // Set once; a filled slot keeps its handler.
  bool attach(std::shared_ptr<RailHandler> handler);
  const std::shared_ptr<RailHandler>& handler() const { return handler_; }
  // Live RDMA connections and DC attachments of the rail (admin status).
  virtual std::uint64_t connection_count() const { return 0; }

 private:
  std::shared_ptr<RailHandler> handler_;
};

// Which bring-up stage failed; each is reported with its own warning.
struct RailFailure {
  enum class Stage { Context, Registration, Server } stage = Stage::Context;
  std::string error;
};

class RailProvider {
 public:
  virtual ~RailProvider() = default;
  // Opens the device, registers the whole region and creates the rail's RDMA server.
  virtual std::expected<std::shared_ptr<Rail>, RailFailure> bring_up(const std::string& device, std::size_t rail_index,
                                                                     const config::RdmaConfig& rdma,
                                                                     const std::shared_ptr<rdma::memory::SharedRegion>& region) = 0;
  // Starts the request handler of one rail with `workers` and `responders` threads (each at least 1).
  virtual Result<std::shared_ptr<RailHandler>> start_handler(Rail& rail, std::size_t workers, std::size_t responders) = 0;
  // The registered pool over the region once at least one rail came up.
  virtual Result<std::shared_ptr<vantu::memory::pool::MemoryPool>> shared_pool(
      const std::vector<std::shared_ptr<Rail>>& rails, const std::shared_ptr<rdma::memory::SharedRegion>& region) = 0;
  // The multi-rail fabric the request-handling contexts share.
  virtual std::shared_ptr<handler::RailFabric> fabric(const std::vector<std::shared_ptr<Rail>>& rails,
                                                      const config::SocketAddress& address) = 0;
  // The metrics registry and the optional throttle the rails' data paths use.
  virtual void set_services(std::shared_ptr<metrics::Metrics>, std::shared_ptr<throttle::Throttle>) {}
  // The request-handling context the rails' request handlers run requests with.
  virtual void set_handler_context(std::shared_ptr<const handler::HandlerContext>) {}
};

// The verbs provider: rdma-core opened at run time (absent: every device fails and start-up falls
// back). `auth_key` signs the replies of the rail paths; without one they answer nothing.
std::shared_ptr<RailProvider> default_provider(std::shared_ptr<const vantu_proto::AuthKey> auth_key = nullptr);

// Brings up every device in order, skipping (with a warning naming `rail` = list position) each
// one that fails at any stage.
std::vector<std::shared_ptr<Rail>> bring_up_rails(RailProvider& provider, const std::vector<std::string>& devices,
                                                  const config::RdmaConfig& rdma,
                                                  const std::shared_ptr<rdma::memory::SharedRegion>& region);

// Starts one handler per rail and attaches each to the rail it was started for; a rail whose
// handler failed stays without one (logged), so no handler lands on another rail. Returns the
// number of handlers kept.
std::size_t start_rail_handlers(RailProvider& provider, const std::vector<std::shared_ptr<Rail>>& rails,
                                const config::RdmaConfig& rdma,
                                std::shared_ptr<const handler::HandlerContext> ctx = nullptr);

}  // namespace vantu::main_linux::rails
