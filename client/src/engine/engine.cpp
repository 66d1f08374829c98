/*
 * Carries key-value operations from the client to its servers, over RDMA where it can and over TCP
 * otherwise. Engine::create() validates the settings, maps each server to a network rail and a
 * local bind address, builds TCP pools and then asks the servers which node they belong to, which
 * may replace the server list. Operations pick servers from that list and ask use_rdma() for the
 * transport; RDMA devices are opened on first need. In Auto mode a reported RDMA failure moves the
 * engine to TCP, while strict modes return an error. maps_mu_ guards the per-server maps, and
 * applied_mu_ is taken before intents_mu_ where both are needed.
 */
#include "client/src/engine/engine.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "client/src/engine/logging.hpp"
#include "client/src/gpu/mod.hpp"
#include "client/src/rdma/rdma.hpp"
#include "client/src/observability.hpp"
#include "client/src/topology.hpp"
#include "common/src/log.hpp"
#include "common/src/yaml.hpp"
#include "common/src/yaml_net.hpp"

namespace vantu_client::engine {

namespace {

using Clock = std::chrono::steady_clock;

// Shared by all engines of the process, so each gets its own number, starting at 1.
std::atomic<std::uint64_t> g_next_engine_id{1};

std::string debug_list(const std::vector<std::string>& v) {
  std::string s = "[";
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i) s += ", ";
    s += vantu::yaml::debug_quote(v[i]);
  }
  return s + "]";
}

// The buffer starts zeroed, so an address of another family gives an empty string.
std::string ip_text(const sockaddr_storage& a) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (a.ss_family == AF_INET)
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&a)->sin_addr, buf, sizeof buf);
  else if (a.ss_family == AF_INET6)
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&a)->sin6_addr, buf, sizeof buf);
  return buf;
}

// The span points into the caller's storage, in network byte order, and must not outlive it.
// Anything other than AF_INET is read as IPv6, so callers must rule out other families first.
std::span<const std::uint8_t> ip_bytes(const sockaddr_storage& a) {
  if (a.ss_family == AF_INET)
    return {reinterpret_cast<const std::uint8_t*>(&reinterpret_cast<const sockaddr_in*>(&a)->sin_addr), 4};
  return {reinterpret_cast<const std::uint8_t*>(&reinterpret_cast<const sockaddr_in6*>(&a)->sin6_addr), 16};
}

bool subnet_covers(const RailSubnet& s, const sockaddr_storage& ip) {
  if (s.addr.ss_family != ip.ss_family || s.netmask.ss_family != ip.ss_family) return false;
  auto a = ip_bytes(s.addr), m = ip_bytes(s.netmask), b = ip_bytes(ip);
  for (std::size_t i = 0; i < a.size(); ++i)
    if (((a[i] ^ b[i]) & m[i]) != 0) return false;
  return true;
}

// The items node-identity workers hand back; a late worker finds it closed and drops its item.
struct IdentityChannel {
  struct Item {
    std::string server;
    vantu::Result<vantu_proto::NodeInfoResponse> result;
  };
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Item> items;
  // Workers started but not yet reported. The waiter stops early when this is zero and no items
  // are left.
  std::size_t running = 0;
  bool closed = false;

  // The count drops and the waiter is woken even when the item is discarded, so a closed channel
  // still keeps a correct count.
  void push(Item item) {
    std::lock_guard lock(mu);
    if (!closed) items.push_back(std::move(item));
    --running;
    cv.notify_all();
  }
};

}  // namespace

// ---- helpers of construction ----------------------------------------------------------------

bool is_loopback_server(std::string_view server) {
  // The last colon separates the port, so "[::1]:9900" gives "[::1]" and then "::1" once the
  // brackets are stripped. Text without a colon is not accepted as a server and counts as not
  // loopback.
  auto colon = server.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view host = server.substr(0, colon);
  while (!host.empty() && host.front() == '[') host.remove_prefix(1);
  while (!host.empty() && host.back() == ']') host.remove_suffix(1);
  std::string low(host);
  for (char& c : low)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (low == "localhost") return true;
  in_addr a4{};
  std::string h(host);
  if (::inet_pton(AF_INET, h.c_str(), &a4) == 1) {
    // inet_pton accepts only the full dotted quad, the strict form wanted here.
    return (ntohl(a4.s_addr) >> 24) == 127;
  }
  in6_addr a6{};
  if (::inet_pton(AF_INET6, h.c_str(), &a6) == 1) return IN6_IS_ADDR_LOOPBACK(&a6);
  return false;
}

vantu::Error no_rail_error(const std::string& server) { return vantu::Error(fmt::format("no RDMA rail for {}", server)); }

// A null text means the variable is unset and gives the default. Text that does not parse is an
// error, not a fallback, and carries the variable's name as context.
vantu::Result<std::chrono::milliseconds> client_upload_lease(const char* text) {
  if (!text) return vantu_proto::kUploadLease;
  if (auto lease = vantu_proto::parse_upload_lease(text)) return *lease;
  return vantu::fail(vantu::Error(fmt::format(
                                      "VANTU_UPLOAD_LEASE_MS must be a whole number of milliseconds from 1 to "
                                      "86400000, not {}; set it to the servers' upload lease, or unset it for the "
                                      "default of {} ms",
                                      vantu::yaml::debug_quote(text), vantu_proto::kUploadLease.count()))
                         .context("parse VANTU_UPLOAD_LEASE_MS"));
}

// Lists the local IPv4 and IPv6 subnets of the network interfaces behind each RDMA device. The
// order follows the device list, and rail_for_server_subnet() takes the first match, so an earlier
// device wins when two share a subnet. If the interfaces cannot be read the list is empty, and
// servers fall back to their list position.
std::vector<RailSubnet> local_rail_subnets(const std::vector<std::string>& devices) {
  std::vector<RailSubnet> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (const auto& dev : devices) {
    auto netdevs = topology::rdma_device_netdevs(dev);
    for (ifaddrs* i = list; i; i = i->ifa_next) {
      // getifaddrs may report an interface with no address, so the pointers are tested before the
      // family is read.
      if (!i->ifa_addr || !i->ifa_netmask || !i->ifa_name) continue;
      const int fam = i->ifa_addr->sa_family;
      if (fam != AF_INET && fam != AF_INET6) continue;
      if (std::find(netdevs.begin(), netdevs.end(), i->ifa_name) == netdevs.end()) continue;
      RailSubnet s;
      s.device = dev;
      const std::size_t len = fam == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
      std::memcpy(&s.addr, i->ifa_addr, len);
      std::memcpy(&s.netmask, i->ifa_netmask, len);
      // subnet_covers() compares the netmask's family too, so it is set here explicitly instead of
      // relying on what the system filled in.
      s.netmask.ss_family = static_cast<sa_family_t>(fam);
      out.push_back(s);
    }
  }
  ::freeifaddrs(list);
  return out;
}

// A literal address is taken as it is; anything else goes through the system resolver, which can
// block on DNS, and the first answer is used. Failure gives nullopt, which callers treat as no
// subnet match.
std::optional<sockaddr_storage> resolve_host_ip(const std::string& server) {
  if (auto sa = vantu::yaml::SocketAddress::parse(server)) {
    sockaddr_storage ss{};
    sa->to_sockaddr(ss);
    return ss;
  }
  auto colon = server.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  std::string host = server.substr(0, colon), port = server.substr(colon + 1);
  // getaddrinfo expects an IPv6 address without the brackets that separate it from the port.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  // Asking for stream sockets keeps the resolver from listing the same address once per socket
  // type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &res) != 0 || !res) {
    if (res) ::freeaddrinfo(res);
    return std::nullopt;
  }
  sockaddr_storage ss{};
  // The result is copied out because the list it points into is freed next.
  std::memcpy(&ss, res->ai_addr, res->ai_addrlen);
  ::freeaddrinfo(res);
  return ss;
}

// Returns the rail index together with the local address on the matching subnet, which callers use
// as the bind address. For example, with devices [mlx5_0, mlx5_1] and a server inside mlx5_1's
// subnet, the result is 1 and mlx5_1's own address there.
std::optional<std::pair<std::size_t, std::string>> rail_for_server_subnet(const std::vector<RailSubnet>& subnets,
                                                                          const std::vector<std::string>& devices,
                                                                          const std::string& server) {
  // Returning before the address is resolved spares a host without RDMA subnets the possible DNS
  // wait.
  if (subnets.empty()) return std::nullopt;
  auto ip = resolve_host_ip(server);
  if (!ip) return std::nullopt;
  for (const auto& s : subnets) {
    if (!subnet_covers(s, *ip)) continue;
    auto it = std::find(devices.begin(), devices.end(), s.device);
    if (it == devices.end()) return std::nullopt;
    return std::pair{static_cast<std::size_t>(it - devices.begin()), ip_text(s.addr)};
  }
  return std::nullopt;
}

// ---- construction ---------------------------------------------------------------------------------

Engine::Engine(Private, PluginConfig config, std::shared_ptr<const vantu_proto::AuthKey> key, EngineOptions options)
    : config_(std::move(config)), options_(std::move(options)), auth_key_(std::move(key)) {}

// The destructor body runs before any member is destroyed, so the staging pools are retired while
// the rest of the engine still exists.
Engine::~Engine() { retire_staging_pools(); }

// Every check that can fail comes before the Engine object is made, so an error leaves no pools or
// threads behind. Once it exists, the order is rails and binds, TCP pools, the configured server
// list, then node identities, each step using the one before.
vantu::Result<std::shared_ptr<Engine>> Engine::create(PluginConfig config, EngineOptions options) {
  init_logging();
  observability::init();
  vantu::log::info(kEngineLogTarget, "Creating vantu engine", {{"config", config.debug()}});

  std::shared_ptr<const vantu_proto::AuthKey> key;
  // A view into config.auth_key, so the key must be parsed before config is moved into the engine.
  // Text that is blank after trimming counts as no key.
  std::string_view trimmed = config.auth_key ? vantu::yaml::trim(*config.auth_key) : std::string_view();
  if (!trimmed.empty()) {
    auto k = vantu_proto::AuthKey::from_hex(trimmed);
    if (!k) return vantu::fail(vantu::Error(k.error().message()).context("parse auth_key"));
    key = std::make_shared<const vantu_proto::AuthKey>(*k);
  } else if (!config.servers.empty() &&
             std::all_of(config.servers.begin(), config.servers.end(), [](const std::string& s) { return is_loopback_server(s); })) {
    // One server outside loopback is enough to rule this branch out. The emptiness test in the
    // condition matters because all_of is true for an empty list.
    key = std::make_shared<const vantu_proto::AuthKey>(vantu_proto::AuthKey::development());
    vantu::log::warn(kEngineLogTarget,
                     "no auth_key configured but every server is loopback; using deterministic dev key derived from "
                     "$HOME. Local-development convenience only \xE2\x80\x94 production must set VANTU_AUTH_KEY.",
                     {{"servers", debug_list(config.servers)}});
  } else {
    return vantu::fail(
        "no auth_key configured: set `auth_key` in VANTU_CONFIG or VANTU_AUTH_KEY (64 hex chars / 32 bytes); the "
        "server requires every request to be HMAC-SHA256 signed. Loopback-only deployments can omit the key \xE2\x80\x94 "
        "a deterministic dev key is derived from $HOME when every server in VANTU_SERVERS resolves to a loopback "
        "address.");
  }
  // Auto without devices is accepted and simply runs over TCP; the strict modes have nothing to
  // fall back on, so they are refused here.
  if ((config.transport == TransportMode::Rdma || config.transport == TransportMode::RdmaRc) &&
      config.rdma_devices.empty())
    return vantu::fail(
        "transport=rdma was requested but no rdma_devices are configured. Set VANTU_RDMA_DEVICES=mlx5_0 (or "
        "rdma_devices: in VANTU_CONFIG).");
  if (config.servers.empty()) return vantu::fail("No servers configured");
  // The wire carries no lease: a client that reads the variable differently from its servers
  // would post writes into runs the servers have already taken back, so a bad value stops here.
  std::chrono::milliseconds lease = vantu_proto::kUploadLease;
  const char* lease_source = "default";
  // An explicit option wins over the environment, and the variable is then not even read, so a
  // malformed value has no effect.
  if (options.upload_lease) {
    lease = *options.upload_lease;
    lease_source = "engine options";
  } else if (const char* text = std::getenv("VANTU_UPLOAD_LEASE_MS")) {
    auto parsed = client_upload_lease(text);
    if (!parsed) return vantu::fail(std::move(parsed.error()));
    lease = *parsed;
    lease_source = "VANTU_UPLOAD_LEASE_MS";
  }
  // Raised here as well as in the settings layers, because a caller can pass a PluginConfig that
  // never went through them. A connection count of zero would leave pools with no slots.
  config.num_connections = std::max<std::uint64_t>(config.num_connections, 1);
  config.max_batch_size = std::max<std::uint64_t>(config.max_batch_size, 1);

  std::vector<ServerEntry> initial;
  // Until the nodes have identified themselves, each server stands as its own node, with its
  // address as its id.
  for (const auto& s : config.servers) initial.push_back({s, s});

  auto engine = std::make_shared<Engine>(Private{}, std::move(config), std::move(key), std::move(options));
  // config, key and options have been moved from by now, so the settings are read through the
  // engine from here on.
  Engine& e = *engine;
  e.upload_lease_ = lease;
  vantu::log::info(kEngineLogTarget, "upload lease in effect",
                   {{"lease_ms", static_cast<std::uint64_t>(lease.count())},
                    {"writable_ms", static_cast<std::uint64_t>(vantu_proto::writable_part(lease).count())},
                    {"source", lease_source}});
  const auto& cfg = e.config_;
  // m is at least 1 so that the modulo below is defined when no device is configured.
  const std::size_t n = cfg.rdma_devices.size(), m = std::max<std::size_t>(1, n);
  const auto subnets = local_rail_subnets(cfg.rdma_devices);
  for (std::size_t i = 0; i < cfg.servers.size(); ++i) {
    const std::string& s = cfg.servers[i];
    // Round robin over the rails: with two devices, servers 0 to 4 fall on rails 0, 1, 0, 1, 0. A
    // subnet match takes precedence, since a rail on the server's own subnet is known to share a
    // network with it.
    const std::size_t by_list_order = i % m;
    auto subnet = rail_for_server_subnet(subnets, cfg.rdma_devices, s);
    const std::size_t rail = subnet ? subnet->first : by_list_order;
    e.server_rails_[s] = rail;
    if (subnet && n >= 2 && rail != by_list_order)
      vantu::log::info(kEngineLogTarget, "server reached over the rail sharing its subnet, not the one its list position implies",
                       {{"server", s}, {"rail", rail}, {"by_list_order", by_list_order}});
    std::optional<std::string> bind;
    // A configured bind for this position wins, then the rail's local address on the server's
    // subnet, then none. A null entry or a list shorter than the servers falls through to the
    // later choices.
    if (i < cfg.bind_addresses.size() && cfg.bind_addresses[i])
      bind = cfg.bind_addresses[i];
    else if (subnet)
      bind = subnet->second;
    e.server_binds_[s] = bind;
    if (n > 0)
      vantu::log::info(kEngineLogTarget, "Server mapped to rail",
                       {{"server", s}, {"rail", rail}, {"device", rail < n ? cfg.rdma_devices[rail] : std::string()},
                        {"bind", bind ? fmt::format("Some({})", vantu::yaml::debug_quote(*bind)) : std::string("None")}});
  }
  if (n > 0)
    vantu::log::info(kEngineLogTarget, "Multi-rail RDMA configured (per-thread pools materialize on first use)",
                     {{"num_rails", n}, {"num_servers", cfg.servers.size()}});
  else
    vantu::log::warn(kEngineLogTarget, "No RDMA devices configured, running in TCP-only mode");
  e.engine_id_ = g_next_engine_id.fetch_add(1);
  for (const auto& s : cfg.servers) {
    // A server listed twice gets one fresh pool, replacing the earlier one.
    std::unique_lock lock(e.maps_mu_);
    // The erase is needed because add_pool() leaves an existing pool alone.
    e.tcp_pools_.erase(s);
    // Released first because add_pool() takes the same mutex, which cannot be locked twice by one
    // thread.
    lock.unlock();
    e.add_pool(s);
  }
  // The configured list is published before the nodes are asked, because resolve_node_identities()
  // returns without replacing it when no node gives an id.
  e.servers_.replace(std::move(initial));
  e.resolve_node_identities();
  return engine;
}

// Does nothing when the server already has a pool. The bind address is copied into the slots as
// they are built, so server_binds_ must be filled in before this is called.
void Engine::add_pool(const std::string& server) {
  std::unique_lock lock(maps_mu_);
  if (tcp_pools_.count(server)) return;
  std::optional<std::string> bind;
  if (auto it = server_binds_.find(server); it != server_binds_.end()) bind = it->second;
  auto pool = std::make_shared<TcpPool>();
  const std::uint64_t slots = std::max<std::uint64_t>(1, config_.num_connections);
  pool->slots.reserve(slots);
  for (std::uint64_t i = 0; i < slots; ++i) pool->slots.emplace_back(server, bind, auth_key_, options_.tcp_timeout);
  tcp_pools_.emplace(server, std::move(pool));
}

// The usual case takes just the shared lock. When two threads both miss, add_pool() checks again
// under the exclusive lock, so they end up with the same pool.
std::shared_ptr<TcpPool> Engine::tcp_pool(const std::string& server) {
  {
    std::shared_lock lock(maps_mu_);
    if (auto it = tcp_pools_.find(server); it != tcp_pools_.end()) return it->second;
  }
  add_pool(server);
  std::shared_lock lock(maps_mu_);
  return tcp_pools_.at(server);
}

TcpConnection Engine::tcp_connection(const std::string& server) {
  auto pool = tcp_pool(server);
  // Spreads calls over the slots in turn: with 8 slots, a counter of 10 picks slot 2. Relaxed
  // order is enough because the counter guards no other data.
  const std::uint64_t i = pool->next.fetch_add(1, std::memory_order_relaxed) % pool->slots.size();
  return pool->slots[i];
}

// Slot 0 without advancing the counter. The slot is not reserved, as the rotation in
// tcp_connection() also reaches it.
TcpConnection Engine::tcp_control_connection(const std::string& server) { return tcp_pool(server)->slots[0]; }

std::optional<std::size_t> Engine::server_rail(const std::string& server) const {
  std::shared_lock lock(maps_mu_);
  auto it = server_rails_.find(server);
  if (it == server_rails_.end()) return std::nullopt;
  return it->second;
}

// nullopt stands both for an unknown server and for a known one with no bind address.
std::optional<std::string> Engine::server_bind(const std::string& server) const {
  std::shared_lock lock(maps_mu_);
  auto it = server_binds_.find(server);
  if (it == server_binds_.end()) return std::nullopt;
  return it->second;
}

// Asks every configured server for its node id in parallel, then merges addresses that belong to
// one node into a single entry with one chosen address. Servers that fail or stay silent are kept
// as nodes of their own, so a slow server does not disappear from the list.
void Engine::resolve_node_identities() {
  const auto& configured = config_.servers;
  auto ch = std::make_shared<IdentityChannel>();
  for (const auto& s : configured) {
    TcpConnection conn = tcp_connection(s);
    {
      std::lock_guard lock(ch->mu);
      // Counted before the thread starts, because push() decrements and a fast worker could
      // otherwise take the unsigned count below zero.
      ++ch->running;
    }
    try {
      // The worker owns copies of the channel, connection and name and does not touch the engine,
      // so it may outlive this call and even the engine.
      std::thread([ch, conn, s] { ch->push({s, tcp_node_info(conn)}); }).detach();
    } catch (const std::system_error& e) {
      // A server whose worker cannot start is treated as one that did not answer.
      std::lock_guard lock(ch->mu);
      --ch->running;
    }
  }
  std::vector<IdentityChannel::Item> received;
  {
    // One deadline covers all the servers together, so construction waits at most about
    // identity_wait here, not that long per server.
    const auto deadline = Clock::now() + options_.identity_wait;
    std::unique_lock lock(ch->mu);
    while (received.size() < configured.size()) {
      // No items and no workers means nothing more can arrive, so there is no point in waiting for
      // the deadline.
      if (ch->items.empty() && ch->running == 0) break;
      if (ch->items.empty() && !ch->cv.wait_until(lock, deadline, [&] { return !ch->items.empty() || ch->running == 0; }))
        break;
      while (!ch->items.empty() && received.size() < configured.size()) {
        received.push_back(std::move(ch->items.front()));
        ch->items.pop_front();
      }
    }
    // Closing and clearing happen under the lock push() takes, so a late answer is either dropped
    // here or refused there.
    ch->closed = true;
    ch->items.clear();
  }

  // An ordered map, so nodes are handled by id and the choices below do not depend on which server
  // answered first.
  std::map<std::string, std::vector<std::string>> by_node;
  std::set<std::string> answered;
  bool resolved = false;
  for (auto& item : received) {
    answered.insert(item.server);
    // Without a usable id, the server's address serves as its node id.
    if (!item.result || item.result->node_id.empty()) {
      by_node[item.server].push_back(item.server);
      continue;
    }
    auto& eps = by_node[item.result->node_id];
    for (auto& ep : item.result->endpoints) eps.push_back(ep);
    // The address that was just reached is added to the reported ones, so the node keeps a
    // configured address even if it reports no endpoints.
    eps.push_back(item.server);
    resolved = true;
  }
  for (const auto& s : configured)
    if (!answered.count(s) && !by_node.count(s)) by_node[s] = {s};
  // With no id from any server there is nothing to merge, and the configured list stays in force.
  if (!resolved) return;

  const auto& devices = config_.rdma_devices;
  const auto subnets = local_rail_subnets(devices);
  // Nodes assigned to each rail so far, used to spread nodes that can be reached over several
  // rails.
  std::vector<std::uint64_t> rail_load(std::max<std::size_t>(1, devices.size()), 0);
  std::map<std::string, std::string> claims;
  struct Record {
    std::string node, address;
    std::optional<std::size_t> rail;
    std::optional<std::string> bind;
  };
  std::vector<Record> records;
  for (auto& [d, eps] : by_node) {
    // Sorting brings duplicates together for unique(), which removes just adjacent ones, and fixes
    // the order in which ties are decided below.
    std::sort(eps.begin(), eps.end());
    eps.erase(std::unique(eps.begin(), eps.end()), eps.end());
    std::vector<std::string> kept;
    for (const auto& ep : eps) {
      if (auto it = claims.find(ep); it != claims.end()) {
        vantu::log::warn(kEngineLogTarget, "endpoint reported by two node identities; keeping the first",
                         {{"endpoint", ep}, {"first", it->second}, {"second", d}});
        continue;
      }
      claims.emplace(ep, d);
      kept.push_back(ep);
    }
    // Every endpoint already belongs to an earlier node, so this one has no address left and gets
    // no entry.
    if (kept.empty()) continue;
    std::optional<std::size_t> cand;
    std::optional<std::pair<std::size_t, std::string>> cand_rail;
    for (std::size_t i = 0; i < kept.size(); ++i) {
      auto r = rail_for_server_subnet(subnets, devices, kept[i]);
      if (!r) continue;
      // Chooses the endpoint whose rail carries the fewest nodes; the strict comparison keeps the
      // earlier endpoint on a tie. If two nodes each have an endpoint on rails 0 and 1, with rail
      // 0 sorting first, the first node takes rail 0 and the second then sees loads 1 and 0 and
      // takes rail 1.
      if (!cand || rail_load[r->first] < rail_load[cand_rail->first]) {
        cand = i;
        cand_rail = r;
      }
    }
    if (cand) {
      records.push_back({d, kept[*cand], cand_rail->first, cand_rail->second});
      ++rail_load[cand_rail->first];
    } else {
      // No endpoint shares a local subnet, so an address from the configuration is preferred over
      // one the node merely reported, and the first in sorted order is the last resort.
      std::string addr = kept[0];
      for (const auto& ep : kept)
        if (std::find(configured.begin(), configured.end(), ep) != configured.end()) {
          addr = ep;
          break;
        }
      // An empty rail and bind leave any mapping made in create() untouched.
      records.push_back({d, addr, std::nullopt, std::nullopt});
    }
  }
  std::vector<ServerEntry> list;
  for (const auto& r : records) {
    {
      std::unique_lock lock(maps_mu_);
      // Rail and bind are stored before add_pool(), which reads the bind, and the pool exists
      // before the address is published in the server list.
      if (r.rail) server_rails_[r.address] = *r.rail;
      if (r.bind) server_binds_[r.address] = r.bind;
    }
    add_pool(r.address);
    vantu::log::info(kEngineLogTarget, "node resolved", {{"node_id", r.node}, {"addr", r.address}});
    list.push_back({r.node, r.address});
  }
  if (!list.empty()) servers_.replace(std::move(list));
}

// ---- transport choice -------------------------------------------------------------------------------

const std::vector<std::optional<Rail>>& Engine::rails() {
  // The first caller opens the devices while concurrent callers wait; later calls return the
  // finished list. Positions match config_.rdma_devices, which is what the indexes in
  // server_rails_ refer to.
  std::call_once(rails_once_, [this] {
    // A failed device keeps its place, so a server mapped to it never reaches another NIC.
    for (const auto& dev : config_.rdma_devices) {
      rdma::DeviceParams p;
      p.device = dev;
      p.port = 1;
      p.mtu = config_.mtu;
      p.pkey_index = config_.pkey_index;
      p.gid_index = config_.gid_index;
      p.traffic_class = config_.traffic_class;
      p.service_level = config_.service_level;
      p.force_rc = config_.transport == TransportMode::RdmaRc;
      auto d = rdma::DeviceContext::open(p);
      if (!d) {
        vantu::log::warn(kEngineLogTarget, "RDMA initialization failed for device", {{"device", dev}, {"error", d.error().one_line()}});
        rails_.emplace_back(std::nullopt);
        continue;
      }
      auto ctx = rdma::RdmaContext::init_dc(*d, auth_key_, config_.num_connections);
      rails_.emplace_back(Rail{*d, std::move(ctx)});
      ++rails_up_;
    }
    // Pairs with the acquire in deregister_memory(): a thread that sees true also sees the
    // completed rails_.
    rails_built_.store(true, std::memory_order_release);
  });
  return rails_;
}

// Counts the devices that opened, not the ones configured, and opens them if that has not happened
// yet.
std::size_t Engine::rail_count() {
  (void)rails();
  return rails_up_;
}

// Registers the ranges recorded by track_register() on every rail that is up. It reads rails_
// directly, so callers must have run rails() first. When the generation has not moved, it returns
// without taking a lock.
void Engine::apply_intents() {
  // Read before the set is copied. A range added in between raises the counter past this value, so
  // the next call scans again and picks it up.
  const std::uint64_t gen = intents_generation_.load(std::memory_order_acquire);
  if (gen == applied_generation_.load(std::memory_order_acquire)) return;
  std::lock_guard lock(applied_mu_);
  std::vector<std::pair<std::uint64_t, std::uint64_t>> pending;
  {
    // The ranges are copied out so that the registrations below run without holding up
    // track_register().
    std::shared_lock rl(intents_mu_);
    for (const auto& i : intents_)
      if (!applied_intents_.count(i)) pending.push_back(i);
  }
  for (const auto& [addr, len] : pending) {
    for (const auto& rail : rails_) {
      if (!rail) continue;
      if (auto r = rail->context->register_memory_eager(addr, len); !r)
        vantu::log::warn(kEngineLogTarget, "Failed to register memory in shared pool",
                         {{"addr", addr}, {"size", len}, {"error", r.error().message}});
    }
    // Recorded even when a rail refused the registration, so a failing range is not retried, with
    // another warning, on each operation.
    applied_intents_.insert({addr, len});
  }
  applied_generation_.store(gen, std::memory_order_release);
}

// Records a range without registering it; the work is left to the next apply_intents(), so no
// device is opened here. The shared-lock check makes repeated calls for the same buffer cheap, and
// the insert decides again under the exclusive lock.
void Engine::track_register(std::uint64_t addr, std::uint64_t len) {
  {
    std::shared_lock rl(intents_mu_);
    if (intents_.count({addr, len})) return;
  }
  std::unique_lock wl(intents_mu_);
  if (intents_.insert({addr, len}).second) {
    wl.unlock();
    // Raised after the insert. The other way round, apply_intents() could store the new generation
    // without having seen the range.
    intents_generation_.fetch_add(1, std::memory_order_acq_rel);
  }
}

void Engine::deregister_memory(std::uint64_t addr, std::uint64_t len) {
  // Held to the end so that a running apply_intents() cannot register the range again from a list
  // it copied earlier.
  std::lock_guard lock(applied_mu_);
  {
    std::unique_lock wl(intents_mu_);
    intents_.erase({addr, len});
  }
  applied_intents_.erase({addr, len});
  // Without rails nothing has been registered, and asking for them through rails() would open the
  // devices just to remove a range.
  if (rails_built_.load(std::memory_order_acquire))
    for (const auto& rail : rails_)
      if (rail) rail->context->deregister_memory(addr, len);
}

// The first call may be slow, since it opens the devices. One working device is enough for a true
// result, even if others failed.
bool Engine::rdma_ready() {
  if (config_.rdma_devices.empty()) return false;
  (void)rails();
  apply_intents();
  return rails_up_ > 0;
}

std::shared_ptr<rdma::RdmaContext> Engine::connection_pool(const std::string& server) {
  const std::size_t i = server_rail(server).value_or(0);
  const auto& r = rails();
  apply_intents();
  // A null result means this server's own rail is missing or failed to open. Another rail is not
  // substituted, and callers turn the null into no_rail_error().
  if (i >= r.size() || !r[i]) return nullptr;
  return r[i]->context;
}

vantu::Status Engine::ensure_connection(const std::string& server) {
  auto ctx = connection_pool(server);
  if (!ctx) return vantu::fail(no_rail_error(server));
  const std::size_t i = ctx->connection_index();
  // A connection that is healthy and not retiring is kept. Otherwise the lock is released at the
  // end of this block before get_connection() runs.
  if (auto c = ctx->connection_at(server, i)) {
    std::lock_guard lock((*c)->mu);
    if ((*c)->healthy && !(*c)->retiring()) return {};
  }
  auto c = ctx->get_connection(server, tcp_connection(server));
  if (!c) return vantu::fail(c.error().to_error());
  return {};
}

// The strict modes answer true without looking at the devices, so a missing rail appears as an
// error instead of quiet TCP traffic. Auto tests the downgrade flag first, so a downgraded engine
// no longer asks for the rails here.
bool Engine::use_rdma() {
  switch (config_.transport) {
    case TransportMode::Rdma:
    case TransportMode::RdmaRc: return true;
    case TransportMode::Auto: return !downgraded_.load(std::memory_order_acquire) && rdma_ready();
    case TransportMode::Tcp: return false;
  }
  return false;
}

// A success result tells the caller to carry on over TCP; an error ends the operation.
vantu::Status Engine::on_rdma_failure(const std::string& reason) {
  switch (config_.transport) {
    case TransportMode::Auto:
      // exchange() returns the earlier value, so of several threads failing together just one logs
      // the downgrade.
      if (!downgraded_.exchange(true))
        vantu::log::warn(kEngineLogTarget, "RDMA failed; downgrading engine to inline-bulk TCP", {{"reason", reason}});
      return {};
    case TransportMode::Rdma:
    case TransportMode::RdmaRc: return vantu::fail(strict_rdma_error(reason));
    case TransportMode::Tcp: return {};
  }
  return {};
}

vantu::Error Engine::strict_rdma_error(const std::string& reason) {
  return vantu::Error(fmt::format(
      "a strict RDMA transport was requested but RDMA failed: {}. Configure transport=auto to allow inline-bulk "
      "TCP, or transport=tcp for a TCP-only client.",
      reason));
}

// ---- single-key operations over RDMA ---------------------------------------------------------------------

namespace {

using observability::record_step;
using observability::seconds_since;
using vantu_proto::MessageType;

constexpr std::size_t kExistsChunk = 983040;

// A use of one connection from an operation's first message to its last, so that the connection's
// detach (when the engine retires it) waits for the operation instead of cutting it short.
class OpUse {
 public:
  // Takes over the handle that begin_op() returned. The context is held by reference, so the
  // caller's shared_ptr must be declared before this object and thus be destroyed after it.
  OpUse(rdma::RdmaContext& ctx, rdma::ConnHandle conn) : ctx_(ctx), conn_(std::move(conn)) {}
  // Runs on every way out of the operation, including early error returns. Copying is disabled so
  // that end_op() runs once per begin_op().
  ~OpUse() { ctx_.end_op(conn_, left_open); }
  OpUse(const OpUse&) = delete;
  OpUse& operator=(const OpUse&) = delete;
  const rdma::ConnHandle& conn() const { return conn_; }
  // A put's upload may still be open on the server: the connection retires with the use.
  bool left_open = false;

 private:
  rdma::RdmaContext& ctx_;
  rdma::ConnHandle conn_;
};

// The Lookup exchange on `conn`: the value's place, LookupNoSpace, or an error (a miss for the
// caller).
rdma::RResult<vantu_proto::LookupResponse> rdma_lookup(rdma::RdmaContext& ctx, rdma::RdmaConnection& conn,
                                                       ByteView key) {
  // Held over the request and its reply, so that exchanges of two operations on one connection do
  // not mix.
  std::lock_guard lock(conn.mu);
  auto r = ctx.control_exchange(conn, MessageType::Lookup, vantu_proto::LookupRequest{vantu_proto::Key(key)});
  if (!r) return std::unexpected(std::move(r.error()));
  if (r->type == MessageType::NotFound) return rdma::rfail(std::string("Key not found"));
  // NoSpace has an error kind of its own because callers answer it with a TCP read, whereas the
  // plain errors around it end as a miss.
  if (r->type == MessageType::NoSpace) return rdma::rfail(rdma::RdmaError::lookup_no_space());
  if (r->is_error()) return rdma::rfail(fmt::format("Server error: {}", vantu_proto::message_type_name(r->type)));
  auto d = vantu_proto::decode<vantu_proto::LookupResponse>(r->view(), rdma::kCtrlBodyLimit);
  if (!d) return rdma::rfail(d.error().message());
  return *d;
}

}  // namespace

// Separates three outcomes: an error is an RDMA failure the caller may answer with a downgrade, an
// empty optional is a miss, and a value is a hit. A failure of the TCP side road goes into
// tcp_failure together with an empty result, so the caller must test that first.
vantu::Result<std::optional<Value>> Engine::get_rdma_attempt(const std::string& server, ByteView key,
                                                             std::optional<vantu::Error>& tcp_failure) {
  // Left when this returns: the downgrade and the TCP retry of a failed attempt run outside it.
  vantu::log::Span span("vantu.client.get", {{"server", server}, {"key_len", key.size()}});
  const auto start = Clock::now();
  auto ctx = connection_pool(server);
  if (!ctx) return vantu::fail(no_rail_error(server));
  auto conn = ctx->begin_op(server, tcp_connection(server));
  if (!conn) return vantu::fail(conn.error().to_error());
  OpUse use(*ctx, std::move(*conn));
  record_step("get", "ensure_conn", 0, seconds_since(start));
  const auto t_lookup = Clock::now();
  auto lk = rdma_lookup(*ctx, *use.conn(), key);
  record_step("get", "lookup", 0, seconds_since(t_lookup));
  if (!lk) {
    if (lk.error().is(rdma::RdmaError::Kind::LookupNoSpace)) {
      vantu::log::write(vantu::log::Level::Debug, kEngineLogTarget, "lookup: not resident-servable, streaming over TCP",
                        {{"server", server}});
      auto r = tcp::tcp_get(tcp_connection(server), key);
      if (!r) {
        tcp_failure = std::move(r.error());
        return std::optional<Value>();
      }
      if (*r) return std::optional<Value>(std::move((*r)->value));
      return std::optional<Value>();
    }
    // A miss on this road is common: the fields are only built when the event can be written.
    if (vantu::log::enabled(vantu::log::Level::Debug, kEngineLogTarget))
      vantu::log::write(vantu::log::Level::Debug, kEngineLogTarget, "lookup failed, treating as miss",
                        {{"server", server}, {"error", lk.error().message}});
    return std::optional<Value>();
  }
  vantu_proto::Bytes buf;
  try {
    // The length comes from the server, so a size that cannot be allocated becomes an error result
    // instead of an exception leaving the engine.
    buf.resize(lk->data_len);
  } catch (const std::exception&) {
    return vantu::fail(fmt::format("cannot allocate {} bytes for the value the server announced", lk->data_len));
  }
  LookupResult l{server, key, lk->rkey, lk->remote_addr, lk->data_len, lk->block_id};
  // The length passed as capacity is the announced one, so the size check in get_rdma() holds. A
  // false result means the value could not be delivered and counts as a miss.
  auto placed = get_rdma(l, buf.data(), buf.size(), ctx, use.conn(), tcp_failure);
  if (!placed) return vantu::fail(std::move(placed.error()));
  if (!*placed) return std::optional<Value>();
  record_step("get", "total", lk->data_len, seconds_since(start));
  return std::optional<Value>(Value(std::move(buf)));
}

// A candidate's RDMA failures are misses here; NoSpace sends the caller to the TCP lookup.
Engine::RdmaLookup Engine::lookup_rdma_attempt(const std::string& server, ByteView key) {
  auto ctx = connection_pool(server);
  if (!ctx) return {};
  auto conn = ctx->begin_op(server, tcp_connection(server));
  if (!conn) return {};
  OpUse use(*ctx, std::move(*conn));
  auto lk = rdma_lookup(*ctx, *use.conn(), key);
  // Reports the length from the Lookup alone; no value is transferred.
  if (lk) return {RdmaLookup::Kind::Found, lk->data_len};
  if (lk.error().is(rdma::RdmaError::Kind::LookupNoSpace)) return {RdmaLookup::Kind::NoSpace, 0};
  return {};
}

// Fills dst with the value found by a Lookup, by a one-sided read or, if the read key was revoked,
// over TCP. True means dst holds exactly l.len bytes, false is a miss, and an error is an RDMA
// failure or a buffer that is too small.
vantu::Result<bool> Engine::get_rdma(const LookupResult& l, std::uint8_t* dst, std::uint64_t capacity,
                                     const std::shared_ptr<rdma::RdmaContext>& ctx, const rdma::ConnHandle& conn,
                                     std::optional<vantu::Error>& tcp_failure) {
  if (capacity < l.len) return vantu::fail(fmt::format("dst buffer too small: {} < {}", capacity, l.len));
  // An empty value is complete already, and there is no memory to register for it.
  if (l.len == 0) return true;
  const std::uint64_t addr = reinterpret_cast<std::uintptr_t>(dst);
  const auto t_reg = Clock::now();
  auto reg = ctx->register_memory(addr, l.len);
  if (!reg) return vantu::fail(reg.error().to_error());
  record_step("get", "reg_mr", l.len, seconds_since(t_reg));
  const auto t_read = Clock::now();
  auto read = ctx->one_sided(conn, false, l.block_id, addr, l.len, *reg, l.addr, l.rkey);
  record_step("get", "rdma_read", l.len, seconds_since(t_read));
  const auto t_dereg = Clock::now();
  // Done before the result is examined, so success and failure both give the registration back.
  ctx->deregister_memory(addr, l.len);
  record_step("get", "dereg_mr", 0, seconds_since(t_dereg));
  if (read) return true;
  // A revoked key concerns this one value, so it is handled here; any other error goes back to the
  // caller as a transport failure.
  if (!read.error().is(rdma::RdmaError::Kind::ReadKeyRevoked)) return vantu::fail(read.error().to_error());
  vantu::log::write(vantu::log::Level::Debug, kEngineLogTarget, "read key revoked; reading the value over TCP",
                    {{"server", l.server}});
  // The rebuild prepares the connection for later operations. Its failure is just logged, because
  // the read below goes over TCP.
  if (auto rebuilt = ctx->get_connection(l.server, tcp_connection(l.server)); !rebuilt)
    vantu::log::warn(kEngineLogTarget, "could not rebuild the RDMA connection", {{"server", l.server}, {"error", rebuilt.error().message}});
  // The TCP value arrives in host memory and is copied by the CPU, which device memory cannot take.
  const auto kind = gpu::classify_memory(addr);
  // Only the two host kinds pass. Memory that cannot be classified is treated like device memory,
  // since the memcpy below might not be able to write to it.
  if (kind != gpu::MemoryKind::UnregisteredHost && kind != gpu::MemoryKind::Host) {
    vantu::log::warn(kEngineLogTarget,
                     "get_rdma: destination is GPU (or unclassifiable) memory; TCP fallback cannot fill it - reporting "
                     "miss",
                     {{"server", l.server}, {"addr", addr}});
    return false;
  }
  auto r = tcp::tcp_get(tcp_connection(l.server), l.key);
  if (!r) {
    tcp_failure = std::move(r.error());
    return false;
  }
  // The value may have changed since the Lookup. If 4096 bytes were announced and TCP now returns
  // 8192, nothing is copied and the caller sees a miss, which keeps the copy within the announced
  // length.
  if (!*r || (*r)->value.size() != l.len) return false;
  std::memcpy(dst, (*r)->value.data(), l.len);
  return true;
}

// Runs Allocate, the one-sided write and Commit on one connection. A refusal or an expired lease
// comes back as a PutRdma kind, because it concerns this value alone; an error means the transport
// failed and may lead to a downgrade.
vantu::Result<Engine::PutRdma> Engine::put_rdma_attempt(const std::string& server, ByteView key, ByteView value) {
  vantu::log::Span span("vantu.client.put",
                        {{"server", server}, {"key_len", key.size()}, {"data_len", value.size()}});
  const auto start = Clock::now();
  auto ctx = connection_pool(server);
  if (!ctx) return vantu::fail(no_rail_error(server));
  // One connection from the Allocate to the Commit: the upload is the connection's, and a put
  // that leaves it open retires the connection, so that the server ends the upload with it.
  auto conn = ctx->begin_op(server, tcp_connection(server));
  if (!conn) return vantu::fail(conn.error().to_error());
  OpUse use(*ctx, std::move(*conn));
  rdma::RdmaConnection& c = *use.conn();
  record_step("put", "ensure_conn", 0, seconds_since(start));
  auto refused = [](std::string reason) { return PutRdma{PutRdma::Kind::Refused, std::move(reason)}; };
  // The lease counts from before the Allocate leaves: the server's own count starts later, so a
  // write posted inside the writable part lands in a run that is still this upload's.
  const auto t_alloc = Clock::now();
  const auto write_by = t_alloc + vantu_proto::writable_part(upload_lease_);
  vantu_proto::AllocateResponse alloc;
  {
    // The lock covers just the exchange and is released before the write, then taken again for the
    // Commit.
    std::lock_guard lock(c.mu);
    vantu_proto::AllocateRequest req{vantu_proto::Key(key), value.size(), 0};
    auto r = ctx->control_exchange(c, MessageType::Allocate, req);
    // Sent and unanswered, the Allocate may have been granted.
    if (!r) {
      use.left_open = true;
      return vantu::fail(r.error().to_error());
    }
    // NoSpace, the origin's share, or any other answer of a healthy server: nothing was granted.
    if (r->is_error()) return refused(fmt::format("Server error: {}", vantu_proto::message_type_name(r->type)));
    auto d = vantu_proto::decode<vantu_proto::AllocateResponse>(r->view(), rdma::kCtrlBodyLimit);
    if (!d) {
      // The reply was not an error message, so the server may have granted the space even though
      // its body cannot be read.
      use.left_open = true;
      return vantu::fail(d.error().message());
    }
    alloc = *d;
  }
  record_step("put", "allocate", 0, seconds_since(t_alloc));
  // Until the Commit is answered the upload is open; a failure leaves it to the connection's end.
  use.left_open = true;
  auto lease_ran_out = [&] {
    vantu::log::warn(kEngineLogTarget, "the put's upload lease ran out before its RDMA write; the value is not written there",
                     {{"server", server}, {"data_len", value.size()}});
    return PutRdma{PutRdma::Kind::LeaseRanOut, {}};
  };
  // An empty value needs no write and goes from the Allocate straight to the Commit.
  if (!value.empty()) {
    const std::uint64_t addr = reinterpret_cast<std::uintptr_t>(value.data());
    // An early check that avoids registering memory in vain. Registration itself takes time, so
    // the gate passed to one_sided() carries the same deadline.
    if (Clock::now() >= write_by) return lease_ran_out();
    const auto t_reg = Clock::now();
    auto reg = ctx->register_memory(addr, value.size());
    if (!reg) return vantu::fail(reg.error().to_error());
    record_step("put", "reg_mr", value.size(), seconds_since(t_reg));
    // The test hook is wrapped only when set, so the product's post pays one null test.
    std::function<void(bool)> hook;
    if (options_.before_write_post)
      hook = [&](bool over_dc) {
        options_.before_write_post(WritePost{server, alloc.block_id, value.size(), over_dc, write_by});
      };
    // The gate holds pointers to hook and to the option, and hook refers to local variables, so
    // all of them must live until one_sided() returns.
    const rdma::PostGate gate{write_by, hook ? &hook : nullptr,
                              options_.before_write_wait ? &options_.before_write_wait : nullptr};
    const auto t_write = Clock::now();
    auto w = ctx->one_sided(use.conn(), true, alloc.block_id, addr, value.size(), *reg, alloc.remote_addr, alloc.rkey,
                            &gate);
    record_step("put", "rdma_write", value.size(), seconds_since(t_write));
    const auto t_dereg = Clock::now();
    // The value's memory is unregistered before the write's result is examined, so the early
    // returns below leave no registration behind.
    ctx->deregister_memory(addr, value.size());
    record_step("put", "dereg_mr", 0, seconds_since(t_dereg));
    if (!w) {
      if (w.error().is(rdma::RdmaError::Kind::DeadlinePassed)) return lease_ran_out();
      // The responder refused the write: the server ended this upload and revoked its key.
      if (w.error().is(rdma::RdmaError::Kind::WriteKeyRevoked)) return refused(w.error().message);
      return vantu::fail(w.error().to_error());
    }
  }
  const auto t_commit = Clock::now();
  {
    std::lock_guard lock(c.mu);
    auto r = ctx->control_exchange(c, MessageType::Commit, vantu_proto::CommitRequest{alloc.block_id, value.size()});
    // Without an answer the outcome of the Commit is unknown, so left_open stays true and the
    // connection is retired.
    if (!r) return vantu::fail(r.error().to_error());
    // Answered, the upload is over either way: committed, or ended by the server.
    use.left_open = false;
    if (r->is_error()) return refused(fmt::format("Server error: {}", vantu_proto::message_type_name(r->type)));
    // Memory-only servers answer false; either answer is success.
    auto d = vantu_proto::decode<vantu_proto::CommitResponse>(r->view(), rdma::kCtrlBodyLimit);
    if (!d) return vantu::fail(d.error().message());
  }
  record_step("put", "commit", 0, seconds_since(t_commit));
  record_step("put", "total", value.size(), seconds_since(start));
  return PutRdma{};
}

// Returns the flags in the order of the keys, probing in chunks so that a request stays within the
// control message limit. A chunk that fails over RDMA is asked again over TCP, and the next chunk
// tries RDMA once more.
vantu::Result<std::vector<bool>> Engine::exists_rdma(const std::string& server, std::span<const ByteView> keys) {
  auto ctx = connection_pool(server);
  if (!ctx) return vantu::fail(no_rail_error(server));
  auto conn = ctx->begin_op(server, tcp_connection(server));
  if (!conn) return vantu::fail(conn.error().to_error());
  OpUse use(*ctx, std::move(*conn));
  std::vector<bool> out;
  out.reserve(keys.size());
  std::size_t at = 0;
  while (at < keys.size()) {
    std::size_t end = at, sum = 0;
    while (end < keys.size()) {
      const std::size_t add = 8 + keys[end].size();
      // Each key counts as its length plus 8. Keys of 100 bytes count 108, so 9102 of them
      // (983016) fit and the next one starts a new chunk. The `end > at` test admits at least one
      // key of any size, without which the outer loop would not advance.
      if (end > at && sum + add > kExistsChunk) break;
      sum += add;
      ++end;
    }
    auto chunk = keys.subspan(at, end - at);
    auto flags = [&]() -> rdma::RResult<std::vector<bool>> {
      vantu_proto::ExistsRequest req;
      req.keys.reserve(chunk.size());
      for (ByteView k : chunk) req.keys.emplace_back(k);
      // The real encoded size is checked before the connection is locked, because the chunk limit
      // above is only an estimate. Too large a request takes the same TCP fallback as a failed
      // exchange.
      const std::size_t len = vantu_proto::message_size(req);
      if (len > rdma::CTRL_MSG_SIZE) {
        vantu::log::warn("vantu_client::rdma",
                         "Exists request exceeds CTRL_MSG_SIZE; caller must fall back to TCP or the lookup degrades to a miss",
                         {{"encoded_len", len}, {"max", rdma::CTRL_MSG_SIZE}, {"keys", chunk.size()}});
        return rdma::rfail(fmt::format("Exists encoded {} bytes exceeds CTRL_MSG_SIZE ({}); use TCP fallback", len,
                                       rdma::CTRL_MSG_SIZE));
      }
      rdma::RdmaConnection& c = *use.conn();
      // Locked per chunk, so other operations can use the connection between the chunks of a long
      // list.
      std::lock_guard lock(c.mu);
      auto r = ctx->control_exchange(c, MessageType::Exists, req);
      if (!r) return std::unexpected(std::move(r.error()));
      if (r->is_error()) return rdma::rfail(fmt::format("Server error: {}", vantu_proto::message_type_name(r->type)));
      auto d = tcp::decode_exists_reply(r->view(), rdma::kCtrlBodyLimit);
      if (!d) return rdma::rfail(d.error().message());
      return std::move(*d);
    }();
    if (!flags) {
      vantu::log::warn(kEngineLogTarget, "RDMA exists probe failed; falling back to TCP for this chunk",
                       {{"server", server}, {"keys", chunk.size()}, {"error", flags.error().message}});
      auto t = tcp::tcp_exists(tcp_connection(server), chunk);
      // With TCP failing too, the whole call fails and the flags gathered so far are dropped, so a
      // caller does not get a partial list.
      if (!t) return vantu::fail(std::move(t.error()));
      out.insert(out.end(), t->begin(), t->end());
    } else {
      out.insert(out.end(), flags->begin(), flags->end());
    }
    at = end;
  }
  return out;
}

// A key of exactly MAX_KEY_LEN bytes is accepted. The operations below call this first, so an
// oversized key is refused before a server is contacted.
vantu::Status check_key_length(ByteView key) {
  if (key.size() > vantu_proto::MAX_KEY_LEN)
    return vantu::fail(vantu_proto::ProtoError::key_too_long(key.size()).message());
  return {};
}

// Tries the servers in ranked order until one has the value. A miss moves on to the next server, a
// TCP error ends the get, and an empty result means that every ranked server missed.
vantu::Result<std::optional<Value>> Engine::get(ByteView key) {
  if (auto k = check_key_length(key); !k) return vantu::fail(std::move(k.error()));
  auto ranked = ranked_servers(key);
  if (ranked.empty()) return vantu::fail("no servers configured");
  for (const auto& entry : ranked) {
    const std::string& s = entry.address;
    // Asked anew for each server, so a downgrade caused by the first one sends the rest straight
    // to TCP.
    if (use_rdma()) {
      std::optional<vantu::Error> tcp_failure;
      auto a = get_rdma_attempt(s, key, tcp_failure);
      // The server answered over RDMA and its TCP road then failed: that ends the get, as any TCP
      // error does, and says nothing about RDMA.
      if (tcp_failure) return vantu::fail(std::move(*tcp_failure));
      if (a) {
        if (*a) return a;
        // The server has answered that it lacks the value, so it is not asked again over TCP.
        continue;
      }
      // When the failure is accepted, the same server is tried over TCP below, so the RDMA failure
      // does not count as a miss.
      if (auto f = on_rdma_failure(fmt::format("get_rdma {}: {}", s, a.error().one_line())); !f)
        return vantu::fail(std::move(f.error()));
    }
    auto r = tcp::tcp_get(tcp_connection(s), key);
    if (!r) return vantu::fail(std::move(r.error()));
    if (*r) return std::optional<Value>(std::move((*r)->value));
  }
  return std::optional<Value>();
}

// Writes to the key's primary server alone. Leaving the RDMA part without a return means the whole
// value is sent again over TCP.
vantu::Status Engine::put(ByteView key, ByteView value) {
  if (auto k = check_key_length(key); !k) return k;
  auto p = primary_server(key);
  if (!p) return vantu::fail("no servers configured");
  if (use_rdma()) {
    const bool strict = config_.transport == TransportMode::Rdma || config_.transport == TransportMode::RdmaRc;
    auto a = put_rdma_attempt(p->address, key, value);
    if (!a) {
      if (auto f = on_rdma_failure(fmt::format("put_rdma: {}", a.error().one_line())); !f) return f;
    } else {
      switch (a->kind) {
        case PutRdma::Kind::Stored: return {};
        case PutRdma::Kind::LeaseRanOut:
          // Outside the strict modes an expired lease leads to TCP for this value without calling
          // on_rdma_failure(), so the engine stays on RDMA for later ones.
          if (strict) return vantu::fail("the put's upload lease ran out before its RDMA write; nothing was stored");
          break;
        case PutRdma::Kind::Refused:
          // A refusal says nothing about the transport: only this value goes over TCP.
          if (strict) return vantu::fail(strict_rdma_error(fmt::format("put_rdma: {}", a->reason)));
          vantu::log::write(vantu::log::Level::Debug, kEngineLogTarget, "put refused over RDMA; this value goes over TCP",
                            {{"server", p->address}, {"reason", a->reason}});
          break;
      }
    }
  }
  auto r = tcp::tcp_put(tcp_connection(p->address), key, value);
  if (!r) return vantu::fail(std::move(r.error()));
  return {};
}

// Like put(), this contacts just the primary server.
vantu::Status Engine::remove(ByteView key) {
  if (auto k = check_key_length(key); !k) return k;
  auto p = primary_server(key);
  if (!p) return vantu::fail("no servers configured");
  if (use_rdma()) {
    auto ctx = connection_pool(p->address);
    if (!ctx) return vantu::fail(no_rail_error(p->address));
    auto conn = ctx->begin_op(p->address, tcp_connection(p->address));
    if (!conn) return vantu::fail(conn.error().to_error());
    // The delete runs on the thread's connection, which the use keeps from being detached.
    OpUse use(*ctx, std::move(*conn));
    auto r = ctx->remove(p->address, key);
    if (!r) return vantu::fail(r.error().to_error());
    return {};
  }
  auto r = tcp::tcp_delete(tcp_connection(p->address), key);
  if (!r) return vantu::fail(std::move(r.error()));
  return {};
}

// Asks the one server the caller names instead of ranking servers by key.
vantu::Result<std::vector<bool>> Engine::exists(const std::string& server, std::span<const ByteView> keys) {
  if (use_rdma()) return exists_rdma(server, keys);
  return tcp::tcp_exists(tcp_connection(server), keys);
}

}  // namespace vantu_client::engine
