#include "client/src/roce.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <ifaddrs.h>
#include <linux/dcbnl.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "client/src/topology.hpp"
#include "common/src/log.hpp"
#include "common/src/text.hpp"

namespace vantu_client::roce {

namespace {

constexpr std::string_view kTarget = "vantu_client::roce";
// ibv_query_gid_type answers in the sysfs numbering: 0 IB/RoCE v1, 1 RoCE v2.
constexpr int kSysfsRoceV2 = 1;

std::string trim(std::string_view s) {
  const auto b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(" \t\r\n\v\f");
  return std::string(s.substr(b, e - b + 1));
}

std::string rtrim(std::string s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
  return s;
}

std::optional<std::string> read_text(const std::string& path, int& err) {
  std::ifstream f(path);
  if (!f) {
    err = errno ? errno : ENOENT;
    return std::nullopt;
  }
  std::stringstream ss;
  ss << f.rdbuf();
  if (f.bad()) {
    err = EIO;
    return std::nullopt;
  }
  return ss.str();
}

bool all_zero(const std::uint8_t* g) {
  return std::all_of(g, g + 16, [](std::uint8_t b) { return b == 0; });
}

}  // namespace

DeviceHandle open_device_handle(ibv_device* dev) {
  ibv_context* ctx = verbs::open_device(dev);
  if (!ctx) return nullptr;
  return DeviceHandle(ctx, [](ibv_context* c) { verbs::close_device(c); });
}

std::uint32_t mtu_bytes(int code) { return code >= 1 && code <= 5 ? 256u << (code - 1) : 0; }

Result<std::uint8_t> check_path_mtu(std::uint32_t configured, int active_code) {
  std::uint8_t code = 0;
  for (std::uint8_t c = 1; c <= 5; ++c)
    if (mtu_bytes(c) == configured) code = c;
  if (code == 0)
    return vantu::fail(fmt::format("invalid RDMA mtu {}: must be one of 256, 512, 1024, 2048, 4096", configured));
  // 256 bytes fits every link, whatever the port reports.
  if (code > 1 && code > active_code) {
    const std::uint32_t active = mtu_bytes(active_code);
    return vantu::fail(fmt::format(
        "configured RDMA path MTU {} exceeds the port's active MTU {}; every RDMA data packet would overflow the link "
        "frame and be dropped, stalling the data path. Enable jumbo frames end-to-end (HCA + switch + peer) so the "
        "port negotiates {}, or set the MTU to {} or lower. See the RoCEv2 set-up runbook in the vantu "
        "documentation (docs/rocev2-setup.md).",
        configured, active, configured, active));
  }
  return code;
}

Result<std::string> select_pkey(const std::string& device, std::uint8_t port, std::uint16_t pkey_index,
                                const std::string& root) {
  const std::string path = fmt::format("{}/class/infiniband/{}/ports/{}/pkeys/{}", root, device, port, pkey_index);
  int err = 0;
  auto text = read_text(path, err);
  if (!text)
    return vantu::fail(vantu::Error::os(err, fmt::format("read {}; P_Key index {} is not in this port's table, so no "
                                                         "queue pair can join that partition",
                                                         path, pkey_index)));
  const std::string trimmed = trim(*text);
  std::string_view digits = trimmed;
  while (digits.starts_with("0x")) digits.remove_prefix(2);
  if (digits.starts_with("+")) digits.remove_prefix(1);
  std::uint32_t value = 0;
  const char* cause = nullptr;
  if (digits.empty()) {
    cause = "cannot parse integer from empty string";
  } else {
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, 16);
    if (ec == std::errc::result_out_of_range || (ec == std::errc{} && value > 0xffff && p == digits.data() + digits.size()))
      cause = "number too large to fit in target type";
    else if (ec != std::errc{} || p != digits.data() + digits.size())
      cause = "invalid digit found in string";
  }
  if (cause) {
    vantu::Error e(cause);
    return vantu::fail(std::move(e).context(fmt::format("parse P_Key {} from {}", vantu::text::debug_quote(trimmed), path)));
  }
  if (value == 0)
    return vantu::fail(fmt::format("P_Key index {} on {} port {} is empty (0x0000); this node is not a member of that "
                                   "partition, so every queue pair would come up unable to reach its peer",
                                   pkey_index, device, port));
  const std::string membership = (value & 0x8000) ? "full" : "limited";
  vantu::log::info(kTarget, "InfiniBand partition selected",
                   {{"device", device}, {"port", port}, {"pkey_index", pkey_index},
                    {"pkey", fmt::format("0x{:04x}", value)}, {"membership", membership}});
  return membership;
}

std::optional<std::uint32_t> choose_gid(std::span<const GidEntry> entries, std::uint32_t port) {
  std::optional<std::uint32_t> v4, other, link_local;
  auto keep = [](std::optional<std::uint32_t>& slot, std::uint32_t i) {
    if (!slot || i < *slot) slot = i;
  };
  for (const GidEntry& e : entries) {
    if (e.port != port || e.type != IBV_GID_TYPE_ROCE_V2 || all_zero(e.gid)) continue;
    const bool mapped = std::all_of(e.gid, e.gid + 10, [](std::uint8_t b) { return b == 0; }) && e.gid[10] == 0xff &&
                        e.gid[11] == 0xff;
    if (mapped) keep(v4, e.index);
    else if (e.gid[0] == 0xfe && e.gid[1] >= 0x80 && e.gid[1] <= 0xbf) keep(link_local, e.index);
    else keep(other, e.index);
  }
  if (v4) return v4;
  if (other) return other;
  return link_local;
}

std::optional<std::vector<GidEntry>> read_gid_table(ibv_context* ctx, const std::string& device,
                                                    const std::string& root) {
  ibv_device_attr_ex dev{};
  if (verbs::query_device_ex(ctx, &dev) != 0) return std::nullopt;
  const unsigned ports = dev.orig_attr.phys_port_cnt;
  std::vector<int> lens;
  std::size_t room = 0;
  for (unsigned p = 1; p <= ports; ++p) {
    ibv_port_attr pa{};
    // A port that cannot be queried leaves the table unsized: no GID is found.
    if (verbs::query_port(ctx, static_cast<std::uint8_t>(p), &pa) != 0) return std::nullopt;
    lens.push_back(pa.gid_tbl_len);
    room += static_cast<std::size_t>(std::max(pa.gid_tbl_len, 0));
  }
  std::vector<GidEntry> out;
  std::vector<ibv_gid_entry> raw(room);
  const ssize_t n = room == 0 ? 0 : verbs::query_gid_table(ctx, raw.data(), room);
  if (n >= 0) {
    const std::size_t count = std::min(static_cast<std::size_t>(n), room);
    for (std::size_t i = 0; i < count; ++i) {
      GidEntry e;
      std::memcpy(e.gid, raw[i].gid.raw, 16);
      e.index = raw[i].gid_index;
      e.port = raw[i].port_num;
      e.type = raw[i].gid_type;
      e.ifindex = raw[i].ndev_ifindex;
      out.push_back(e);
    }
    return out;
  }
  if (n != -EOPNOTSUPP) return std::nullopt;
  for (unsigned p = 1; p <= ports; ++p) {
    ibv_port_attr pa{};
    verbs::query_port(ctx, static_cast<std::uint8_t>(p), &pa);
    const bool ethernet = pa.link_layer == IBV_LINK_LAYER_ETHERNET;
    for (int i = 0; i < lens[p - 1]; ++i) {
      ibv_gid gid{};
      if (verbs::query_gid(ctx, static_cast<std::uint8_t>(p), i, &gid) != 0) return std::nullopt;
      if (all_zero(gid.raw)) continue;
      int type = 0;
      if (verbs::query_gid_type(ctx, static_cast<std::uint8_t>(p), static_cast<unsigned>(i), &type) != 0)
        return std::nullopt;
      GidEntry e;
      std::memcpy(e.gid, gid.raw, 16);
      e.index = static_cast<std::uint32_t>(i);
      e.port = p;
      // The per-entry query numbers types as sysfs does (0 IB/RoCE v1, 1 RoCE v2).
      e.type = type == kSysfsRoceV2 ? IBV_GID_TYPE_ROCE_V2
                                                  : (ethernet ? IBV_GID_TYPE_ROCE_V1 : IBV_GID_TYPE_IB);
      int err = 0;
      if (auto nd = read_text(fmt::format("{}/class/infiniband/{}/ports/{}/gid_attrs/ndevs/{}", root, device, p, i), err))
        e.ifindex = ::if_nametoindex(rtrim(*nd).c_str());
      out.push_back(e);
    }
  }
  return out;
}

std::uint8_t select_gid(ibv_context* ctx, const std::string& device, std::uint8_t port, std::uint8_t gid_index,
                        bool infiniband, const std::string& root) {
  if (infiniband) {
    vantu::log::info(kTarget, "InfiniBand port; RoCE GID selection does not apply", {{"device", device}});
    return 0;
  }
  if (gid_index != 0) {
    vantu::log::info(kTarget, "RoCE GID index set by config", {{"device", device}, {"gid_index", gid_index}});
    return gid_index;
  }
  std::optional<std::uint32_t> found;
  if (auto table = read_gid_table(ctx, device, root)) found = choose_gid(*table, port);
  if (found) {
    const auto idx = static_cast<std::uint8_t>(*found & 0xff);
    vantu::log::info(kTarget, "RoCEv2 GID index auto-detected", {{"device", device}, {"gid_index", idx}});
    return idx;
  }
  vantu::log::warn(kTarget,
                   "no RoCEv2 GID found; using gid_index 0 (RoCEv1, best-effort \xe2\x80\x94 no DSCP on the wire, RDMA "
                   "cannot reach the lossless queue). Set rdma.gid_index to a RoCEv2 entry to enable lossless RoCE",
                   {{"device", device}});
  return 0;
}

std::vector<std::uint8_t> build_dcb_request(const std::string& ifname) {
  const std::size_t attr_len = NLA_HDRLEN + ifname.size() + 1;
  const std::size_t total = NLMSG_HDRLEN + NLMSG_ALIGN(sizeof(dcbmsg)) + NLA_ALIGN(attr_len);
  std::vector<std::uint8_t> buf(total, 0);
  auto* nh = reinterpret_cast<nlmsghdr*>(buf.data());
  nh->nlmsg_len = static_cast<std::uint32_t>(total);
  nh->nlmsg_type = RTM_GETDCB;
  nh->nlmsg_flags = NLM_F_REQUEST;
  nh->nlmsg_seq = 1;
  nh->nlmsg_pid = 0;
  auto* dm = reinterpret_cast<dcbmsg*>(buf.data() + NLMSG_HDRLEN);
  dm->dcb_family = AF_UNSPEC;
  dm->cmd = DCB_CMD_IEEE_GET;
  auto* na = reinterpret_cast<nlattr*>(buf.data() + NLMSG_HDRLEN + NLMSG_ALIGN(sizeof(dcbmsg)));
  na->nla_len = static_cast<std::uint16_t>(attr_len);
  na->nla_type = DCB_ATTR_IFNAME;
  std::memcpy(reinterpret_cast<std::uint8_t*>(na) + NLA_HDRLEN, ifname.data(), ifname.size());
  return buf;
}

namespace {

// Walks netlink attributes in [p, end): calls f(type, payload) for each; a short or overlong
// attribute ends the walk.
template <class F>
void walk_attrs(const std::uint8_t* p, const std::uint8_t* end, F&& f) {
  while (end - p >= 4) {
    const std::uint16_t len = static_cast<std::uint16_t>(p[0] | (p[1] << 8));
    const std::uint16_t type = static_cast<std::uint16_t>((p[2] | (p[3] << 8)) & NLA_TYPE_MASK);
    if (len < 4 || len > end - p) return;
    f(type, std::span<const std::uint8_t>(p + 4, len - 4));
    const std::size_t step = (static_cast<std::size_t>(len) + 3) & ~std::size_t{3};
    if (step >= static_cast<std::size_t>(end - p)) return;
    p += step;
  }
}

}  // namespace

std::optional<DcbInfo> parse_dcb_reply(std::span<const std::uint8_t> buf) {
  if (buf.size() < 20) return std::nullopt;
  const std::uint32_t msg_len = buf[0] | (buf[1] << 8) | (buf[2] << 16) | (static_cast<std::uint32_t>(buf[3]) << 24);
  const std::uint16_t msg_type = static_cast<std::uint16_t>(buf[4] | (buf[5] << 8));
  if (msg_type != RTM_GETDCB) return std::nullopt;
  const std::size_t used = std::min<std::size_t>(buf.size(), msg_len);
  if (used < 20) return std::nullopt;
  DcbInfo info;
  walk_attrs(buf.data() + 20, buf.data() + used, [&](std::uint16_t type, std::span<const std::uint8_t> payload) {
    if (type != DCB_ATTR_IEEE) return;
    walk_attrs(payload.data(), payload.data() + payload.size(), [&](std::uint16_t t, std::span<const std::uint8_t> pl) {
      if (t == DCB_ATTR_IEEE_PFC && pl.size() >= 2) {
        info.pfc_mask = pl[1];
      } else if (t == DCB_ATTR_IEEE_APP_TABLE) {
        walk_attrs(pl.data(), pl.data() + pl.size(), [&](std::uint16_t, std::span<const std::uint8_t> app) {
          if (app.size() >= 4) info.apps.push_back({app[0], app[1], app[2]});
        });
      }
    });
  });
  return info;
}

std::optional<std::pair<std::uint8_t, std::uint8_t>> choose_traffic_class(const DcbInfo& info) {
  if (!info.pfc_mask) return std::nullopt;
  std::vector<std::pair<std::uint8_t, std::uint8_t>> cands;  // (dscp, priority)
  for (const DcbApp& a : info.apps)
    if (a.selector == 5 && a.priority <= 7 && ((*info.pfc_mask >> a.priority) & 1)) cands.push_back({a.protocol, a.priority});
  if (cands.empty()) return std::nullopt;
  std::sort(cands.begin(), cands.end());
  for (auto [dscp, prio] : cands)
    if (dscp == 26) return std::pair<std::uint8_t, std::uint8_t>{104, prio};
  return std::pair<std::uint8_t, std::uint8_t>{static_cast<std::uint8_t>(cands[0].first << 2), cands[0].second};
}

std::optional<std::string> port_netdev(const std::string& device, std::uint8_t port, const std::string& root) {
  DIR* d = ::opendir(fmt::format("{}/class/infiniband/{}/device/net", root, device).c_str());
  if (!d) return std::nullopt;
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    const std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    names.push_back(n);
  }
  ::closedir(d);
  if (names.empty()) return std::nullopt;
  if (names.size() == 1) return names[0];
  const int want = port == 0 ? 0 : port - 1;
  for (const std::string& n : names) {
    int err = 0;
    auto t = read_text(fmt::format("{}/class/net/{}/dev_port", root, n), err);
    if (!t) continue;
    const std::string v = trim(*t);
    unsigned value = 0;
    auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), value, 10);
    if (ec != std::errc{} || p != v.data() + v.size() || v.empty() || value > 255) continue;
    if (static_cast<int>(value) == want) return n;
  }
  return names[0];
}

std::optional<DcbInfo> query_dcb(const std::string& ifname) {
  int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return std::nullopt;
  timeval tv{1, 0};
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  const std::vector<std::uint8_t> req = build_dcb_request(ifname);
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  std::optional<DcbInfo> out;
  if (::sendto(fd, req.data(), req.size(), 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) ==
      static_cast<ssize_t>(req.size())) {
    std::vector<std::uint8_t> buf(16384);
    const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n > 0) out = parse_dcb_reply(std::span<const std::uint8_t>(buf.data(), static_cast<std::size_t>(n)));
  }
  ::close(fd);
  return out;
}

std::pair<std::uint8_t, std::uint8_t> select_traffic_class(const std::string& device, std::uint8_t port,
                                                           std::uint8_t traffic_class, std::uint8_t service_level,
                                                           bool infiniband, const std::string& root) {
  if (infiniband) {
    if (traffic_class != 0)
      vantu::log::warn(kTarget,
                       "rdma.traffic_class is set but this is an InfiniBand port; it applies to the RoCE global route "
                       "header only and is ignored here",
                       {{"device", device}, {"traffic_class", traffic_class}});
    vantu::log::info(kTarget,
                     "InfiniBand port; DCB traffic-class detection does not apply. The service level selects a virtual "
                     "lane via the fabric's SL-to-VL map",
                     {{"device", device}, {"service_level", service_level}});
    return {0, service_level};
  }
  if (traffic_class != 0) {
    vantu::log::info(kTarget, "RoCE traffic class set by config",
                     {{"device", device}, {"traffic_class", traffic_class}, {"service_level", service_level}});
    return {traffic_class, service_level};
  }
  std::optional<std::pair<std::uint8_t, std::uint8_t>> chosen;
  if (auto ifname = port_netdev(device, port, root))
    if (auto info = query_dcb(*ifname)) chosen = choose_traffic_class(*info);
  if (chosen) {
    vantu::log::info(kTarget, "RoCE traffic class auto-detected from DCB config",
                     {{"device", device}, {"traffic_class", chosen->first}, {"service_level", chosen->second}});
    return *chosen;
  }
  vantu::log::warn(kTarget,
                   "could not auto-detect RoCE traffic class; RDMA traffic stays best-effort (traffic_class=0). Set "
                   "rdma.traffic_class / VANTU_RDMA_TRAFFIC_CLASS to pin it to the fabric's lossless DSCP",
                   {{"device", device}});
  return {0, service_level};
}

std::uint16_t check_ib_lid(std::uint16_t lid, std::uint8_t link_layer, const std::string& device, std::uint8_t port) {
  if (link_layer == IBV_LINK_LAYER_ETHERNET) return 0;
  if (lid != 0) return lid;
  vantu::log::warn(kTarget,
                   "InfiniBand port has no LID yet; the subnet manager has not reached it. Will re-read on first use",
                   {{"device", device}, {"port", port}});
  return 0;
}

// One LID refresh for the client's rails and the server's: re-read only while the cell holds 0.
std::uint16_t refresh_ib_lid(const LidCell& lid, ibv_context* ctx, const std::string& device, std::uint8_t port,
                             bool infiniband) {
  const std::uint16_t cur = lid ? lid->load(std::memory_order_acquire) : 0;
  if (cur != 0 || !infiniband) return cur;
  ibv_port_attr attr{};
  if (int rc = verbs::query_port(ctx, port, &attr); rc != 0) {
    vantu::log::warn(kTarget, "could not query the InfiniBand LID",
                     {{"device", device}, {"port", port}, {"error", vantu::os_error_text(rc)}});
    return 0;
  }
  if (attr.lid == 0) return 0;
  vantu::log::info(kTarget, "InfiniBand LID now assigned by the subnet manager",
                   {{"device", device}, {"port", port}, {"lid", attr.lid}});
  if (lid) lid->store(attr.lid, std::memory_order_release);
  return attr.lid;
}

}  // namespace vantu_client::roce

namespace vantu_client::topology {

std::vector<std::string> rdma_device_addresses(const std::string& device, const std::string& root) {
  std::vector<std::string> out;
  const std::vector<std::string> names = rdma_device_netdevs(device, root);
  if (names.empty()) return out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    if (!a->ifa_addr || !a->ifa_name) continue;
    if (std::find(names.begin(), names.end(), a->ifa_name) == names.end()) continue;
    char text[INET6_ADDRSTRLEN] = {};
    if (a->ifa_addr->sa_family == AF_INET) {
      ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, text, sizeof text);
      out.emplace_back(text);
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(a->ifa_addr)->sin6_addr, text, sizeof text);
      out.emplace_back(text);
    }
  }
  ::freeifaddrs(list);
  return out;
}

}  // namespace vantu_client::topology
