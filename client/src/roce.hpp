// Port parameters of an RDMA port (path MTU, P_Key, GID index, traffic class and service level,
// LID) and the async-event watcher that forgets a LID the subnet manager may have changed. Shared
// by the server's rails, the client's device contexts and the network diagnostics.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "client/src/rdma/verbs_loader.hpp"
#include "common/src/error.hpp"
#include "common/src/sysfs_root.hpp"

namespace vantu_client::roce {

using vantu::Result;

// An opened verbs device, closed when the last holder lets go.
using DeviceHandle = std::shared_ptr<ibv_context>;
// The port's LID as last read; 0: query the port again before using it.
using LidCell = std::shared_ptr<std::atomic<std::uint16_t>>;

// Opens `dev` as a shared handle; null (errno set) when it cannot be opened.
DeviceHandle open_device_handle(ibv_device* dev);

// Bytes of a verbs MTU code (1 = 256 .. 5 = 4096); 0 for a code outside 1-5.
std::uint32_t mtu_bytes(int code);

// The path-MTU code for `configured` bytes on a port whose active MTU code is `active_code`.
Result<std::uint8_t> check_path_mtu(std::uint32_t configured, int active_code);

// Checks <root>/class/infiniband/{device}/ports/{port}/pkeys/{index}: "full" or "limited".
Result<std::string> select_pkey(const std::string& device, std::uint8_t port, std::uint16_t pkey_index,
                                const std::string& root = vantu::sysfs::root());

// One GID-table entry as the selection sees it (the verbs type numbering: 2 is RoCE v2).
struct GidEntry {
  std::uint8_t gid[16]{};
  std::uint32_t index = 0;
  std::uint32_t port = 0;
  std::uint32_t type = 0;
  std::uint32_t ifindex = 0;  // network interface of the GID; not used by the selection
};
// The preferred RoCE v2 index of `port` among `entries`: IPv4-mapped, else global, else link-local.
std::optional<std::uint32_t> choose_gid(std::span<const GidEntry> entries, std::uint32_t port);
// The device's GID table (all ports): the table query, or port by port where it is unsupported.
std::optional<std::vector<GidEntry>> read_gid_table(ibv_context* ctx, const std::string& device,
                                                    const std::string& root = vantu::sysfs::root());
std::uint8_t select_gid(ibv_context* ctx, const std::string& device, std::uint8_t port, std::uint8_t gid_index,
                        bool infiniband, const std::string& root = vantu::sysfs::root());

// What the kernel's IEEE DCB answer holds for the selection.
struct DcbApp {
  std::uint8_t selector = 0;
  std::uint8_t priority = 0;
  std::uint8_t protocol = 0;  // low byte of the protocol field
};
struct DcbInfo {
  std::optional<std::uint8_t> pfc_mask;  // absent: no PFC attribute seen
  std::vector<DcbApp> apps;
};
// The RTM_GETDCB / DCB_CMD_IEEE_GET request for `ifname`.
std::vector<std::uint8_t> build_dcb_request(const std::string& ifname);
// Parses one received answer (`len` bytes); nullopt when it is not a usable RTM_GETDCB message.
std::optional<DcbInfo> parse_dcb_reply(std::span<const std::uint8_t> buf);
// (traffic class, service level) from the answer; nullopt without PFC or without a candidate.
std::optional<std::pair<std::uint8_t, std::uint8_t>> choose_traffic_class(const DcbInfo& info);
// The network interface of `port` under <root>/class/infiniband/{device}/device/net.
std::optional<std::string> port_netdev(const std::string& device, std::uint8_t port,
                                       const std::string& root = vantu::sysfs::root());
// One rtnetlink exchange (1 s receive time-out, 16 KiB buffer); nullopt when it fails.
std::optional<DcbInfo> query_dcb(const std::string& ifname);
std::pair<std::uint8_t, std::uint8_t> select_traffic_class(const std::string& device, std::uint8_t port,
                                                           std::uint8_t traffic_class, std::uint8_t service_level,
                                                           bool infiniband,
                                                           const std::string& root = vantu::sysfs::root());

std::uint16_t check_ib_lid(std::uint16_t lid, std::uint8_t link_layer, const std::string& device, std::uint8_t port);
// The rail's LID, re-read from the port while it is still 0 on InfiniBand; 0 on RoCE. Logs a failed
// query (warn) and a LID the subnet manager assigned since (info); used by clients and servers.
std::uint16_t refresh_ib_lid(const LidCell& lid, ibv_context* ctx, const std::string& device, std::uint8_t port,
                             bool infiniband);

// The name of an async event code for the `event` field ("LidChange", "Unknown(23)").
std::string event_name(int code);
// What one event does: logs it and, for the events that may change the LID, clears `lid`.
// `event_port` is the event's port for port events; events of other ports are ignored.
void handle_async_event(int code, std::uint32_t event_port, std::uint8_t port, const std::string& device,
                        std::atomic<std::uint16_t>& lid);

// The watcher thread of one InfiniBand device context; releasing it stops and joins the thread.
class AsyncEventWatcher {
 public:
  AsyncEventWatcher() = default;
  AsyncEventWatcher(std::shared_ptr<std::atomic<bool>> stop, std::thread thread)
      : stop_(std::move(stop)), thread_(std::move(thread)) {}
  ~AsyncEventWatcher();
  AsyncEventWatcher(const AsyncEventWatcher&) = delete;
  AsyncEventWatcher& operator=(const AsyncEventWatcher&) = delete;
  bool running() const { return thread_.joinable(); }

 private:
  std::shared_ptr<std::atomic<bool>> stop_;
  std::thread thread_;
};

void async_event_loop(DeviceHandle ctx, LidCell lid, std::shared_ptr<std::atomic<bool>> stop, std::string device,
                      std::uint8_t port);
std::unique_ptr<AsyncEventWatcher> spawn_async_event_watcher(DeviceHandle ctx, LidCell lid, const std::string& device,
                                                             std::uint8_t port);

}  // namespace vantu_client::roce

namespace vantu_client::topology {
// IPv4 and IPv6 addresses of the device's network interfaces, in the host's listing order.
std::vector<std::string> rdma_device_addresses(const std::string& device,
                                               const std::string& root = vantu::sysfs::path("class/infiniband"));
}  // namespace vantu_client::topology
