// The async-event watcher of an InfiniBand device context.
#include <poll.h>
#include <pthread.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "client/src/roce.hpp"
#include "common/src/log.hpp"

namespace vantu_client::roce {

namespace {

constexpr std::string_view kTarget = "vantu_client::roce";

bool is_port_event(int code) {
  switch (code) {
    case IBV_EVENT_PORT_ACTIVE:
    case IBV_EVENT_PORT_ERR:
    case IBV_EVENT_LID_CHANGE:
    case IBV_EVENT_PKEY_CHANGE:
    case IBV_EVENT_SM_CHANGE:
    case IBV_EVENT_CLIENT_REREGISTER:
    case IBV_EVENT_GID_CHANGE:
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string event_name(int code) {
  static constexpr const char* kNames[] = {"CqError",
                                           "QpFatal",
                                           "QpRequestError",
                                           "QpAccessError",
                                           "CommunicationEstablished",
                                           "SendQueueDrained",
                                           "PathMigrated",
                                           "PathMigrationError",
                                           "DeviceFatal",
                                           "PortActive",
                                           "PortError",
                                           "LidChange",
                                           "PkeyChange",
                                           "SmChange",
                                           "SrqError",
                                           "SrqLimitReached",
                                           "QpLastWqeReached",
                                           "ClientReregister",
                                           "GidChange",
                                           "WqFatal",
                                           "DeviceSpeedChange"};
  if (code >= 0 && code < static_cast<int>(std::size(kNames))) return kNames[code];
  return fmt::format("Unknown({})", code);
}

void handle_async_event(int code, std::uint32_t event_port, std::uint8_t port, const std::string& device,
                        std::atomic<std::uint16_t>& lid) {
  if (is_port_event(code) && event_port != port) return;
  switch (code) {
    case IBV_EVENT_DEVICE_FATAL:
      vantu::log::error(kTarget, "RDMA device reported a fatal error; transfers on it will not recover",
                        {{"device", device}});
      break;
    case IBV_EVENT_PORT_ACTIVE:
      vantu::log::info(kTarget, "RDMA port is active", {{"device", device}, {"port", port}});
      lid.store(0, std::memory_order_relaxed);
      break;
    case IBV_EVENT_PORT_ERR:
      vantu::log::warn(kTarget, "RDMA port left the active state", {{"device", device}, {"port", port}});
      break;
    case IBV_EVENT_LID_CHANGE:
      vantu::log::warn(kTarget,
                       "the subnet manager reassigned this port's LID; new connections will use the new one, but "
                       "sessions established under the old one will fail and must reconnect",
                       {{"device", device}, {"port", port}});
      lid.store(0, std::memory_order_relaxed);
      break;
    case IBV_EVENT_SM_CHANGE:
    case IBV_EVENT_CLIENT_REREGISTER:
      vantu::log::info(kTarget, "subnet manager change; re-reading this port's LID",
                       {{"device", device}, {"port", port}, {"event", event_name(code)}});
      lid.store(0, std::memory_order_relaxed);
      break;
    default:
      vantu::log::write(vantu::log::Level::Debug, kTarget, "RDMA async event",
                        {{"device", device}, {"port", port}, {"event", event_name(code)}});
  }
}

void async_event_loop(DeviceHandle ctx, LidCell lid, std::shared_ptr<std::atomic<bool>> stop, std::string device,
                      std::uint8_t port) {
  while (!stop->load(std::memory_order_relaxed)) {
    pollfd p{ctx->async_fd, POLLIN, 0};
    const int r = ::poll(&p, 1, 500);
    if (r < 0) {
      if (errno == EINTR) continue;
      vantu::log::warn(kTarget, "RDMA async-event poll failed; stopping watcher",
                       {{"device", device}, {"error", vantu::os_error_text(errno)}});
      return;
    }
    if (r == 0) continue;
    ibv_async_event ev{};
    if (verbs::get_async_event(ctx.get(), &ev) != 0) {
      vantu::log::warn(kTarget, "could not read an RDMA async event",
                       {{"device", device}, {"error", "failed to get async event"}});
      continue;
    }
    const int code = ev.event_type;
    const std::uint32_t event_port = is_port_event(code) ? static_cast<std::uint32_t>(ev.element.port_num) : 0;
    verbs::ack_async_event(&ev);
    handle_async_event(code, event_port, port, device, *lid);
  }
}

AsyncEventWatcher::~AsyncEventWatcher() {
  if (stop_) stop_->store(true, std::memory_order_relaxed);
  if (thread_.joinable()) thread_.join();
}

std::unique_ptr<AsyncEventWatcher> spawn_async_event_watcher(DeviceHandle ctx, LidCell lid, const std::string& device,
                                                             std::uint8_t port) {
  auto stop = std::make_shared<std::atomic<bool>>(false);
  std::thread t;
  try {
    t = std::thread([ctx, lid, stop, device, port] {
      // Thread names hold 15 characters.
      const std::string name = fmt::format("rdma-async-{}", device).substr(0, 15);
      ::pthread_setname_np(::pthread_self(), name.c_str());
      async_event_loop(ctx, lid, stop, device, port);
    });
  } catch (const std::system_error&) {
    vantu::log::warn(kTarget,
                     "could not start the RDMA async-event watcher; a reassigned LID will go unnoticed until this "
                     "process restarts",
                     {{"device", device}});
  }
  return std::make_unique<AsyncEventWatcher>(std::move(stop), std::move(t));
}

}  // namespace vantu_client::roce
