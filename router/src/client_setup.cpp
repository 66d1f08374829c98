/*
 * Builds the client engine of the router and carries out the hand-off store's calls on it. Before
 * the engine is created, its configuration may be pointed at an RDMA device that shares a subnet
 * with a server. A probe groups key positions by owning server, cuts each group into batches and
 * writes the answers back by position, so the flags line up with the caller's keys whatever order
 * the servers are asked in. Reads and deletes pass the same key length check and then go straight
 * to the engine.
 */
#include "router/src/client_setup.hpp"

#include <fmt/format.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include "client/src/engine/config.hpp"
#include "client/src/engine/engine.hpp"
#include "client/src/topology.hpp"
#include "common/src/yaml.hpp"
#include "common/src/log.hpp"
#include "proto/src/message.hpp"

namespace vantu_router {

namespace {

namespace engine = vantu_client::engine;
namespace topology = vantu_client::topology;

// Whether the file VANTU_CONFIG names lists a device; any failure to read or parse it means not.
bool config_file_names_devices(const engine::PluginConfig::EnvLookup& env) {
  auto path = env("VANTU_CONFIG");
  if (!path || !vantu::yaml::is_valid_utf8(*path)) return false;
  std::ifstream in(*path, std::ios::binary);
  if (!in) return false;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad() || !vantu::yaml::is_valid_utf8(text.str())) return false;
  auto file = engine::ConfigFile::parse(text.str());
  return file && file->rdma_devices && !file->rdma_devices->empty();
}

// Copies the address bytes in network order: the first 4 for IPv4, all 16 with `v6` set for IPv6.
// Another family gives nothing, and the callers skip that entry.
std::optional<topology::IpAddress> ip_of(const sockaddr_storage& ss) {
  topology::IpAddress ip;
  if (ss.ss_family == AF_INET) {
    std::memcpy(ip.bytes.data(), &reinterpret_cast<const sockaddr_in*>(&ss)->sin_addr, 4);
    return ip;
  }
  if (ss.ss_family == AF_INET6) {
    ip.v6 = true;
    std::memcpy(ip.bytes.data(), &reinterpret_cast<const sockaddr_in6*>(&ss)->sin6_addr, 16);
    return ip;
  }
  return std::nullopt;
}

}  // namespace

void choose_rdma_device(engine::PluginConfig& config, const engine::PluginConfig::EnvLookup& env) {
  // Being set is what counts, not the value: an empty VANTU_RDMA_DEVICES still stops the
  // discovery.
  if (env("VANTU_RDMA_DEVICES") || env("VANTU_RDMA_DEVICE") || config_file_names_devices(env)) return;
  const std::vector<std::string> devices = topology::list_rdma_devices();
  std::vector<topology::IpAddress> servers;
  for (const auto& s : config.servers)
    if (auto ss = engine::resolve_host_ip(s))
      if (auto ip = ip_of(*ss)) servers.push_back(*ip);
  // Servers that did not resolve were skipped above. With none left, or no local device, the
  // configuration keeps its devices.
  if (servers.empty() || devices.empty()) return;
  std::vector<topology::InterfaceRecord> records;
  for (const auto& subnet : engine::local_rail_subnets(devices)) {
    auto addr = ip_of(subnet.addr);
    auto mask = ip_of(subnet.netmask);
    if (addr && mask) records.push_back({subnet.device, *addr, *mask});
  }
  auto matched = topology::match_rdma_devices(devices, records, servers);
  if (!matched.empty()) config.rdma_devices = {matched.front()};
}

// The device must be chosen between resolving and creating, because the engine takes the
// configuration over by move.
vantu::Result<std::shared_ptr<vantu_client::engine::Engine>> build_router_client() {
  auto config = vantu_client::engine::PluginConfig::resolve();
  if (!config) return std::unexpected(std::move(config.error()));
  choose_rdma_device(*config, [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
  });
  return vantu_client::engine::Engine::create(std::move(*config));
}

namespace {

// The view owns nothing, so the string must outlive each use of it.
vantu_proto::ByteView bytes_of(const std::string& s) {
  return vantu_proto::ByteView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

// Counts bytes, not characters: 512 pass, 513 are refused.
vantu::Status check_key(const std::string& key) {
  if (key.size() > kMaxHandoffKeyLen)
    return vantu::fail(vantu_proto::ProtoError::key_too_long(key.size()).message());
  return {};
}

}  // namespace

std::vector<std::vector<std::size_t>> exists_batches(const std::vector<std::string>& keys,
                                                     const std::vector<std::size_t>& positions) {
  std::vector<std::vector<std::size_t>> out;
  std::size_t total = 0;
  for (std::size_t p : positions) {
    const std::size_t len = keys[p].size();
    // The limit is inclusive. Keys of 512 bytes fill a batch at 48 (48 * 512 = 24576), and the
    // 49th opens the next one. Testing `out.empty()` first makes sure `back()` has a batch to
    // refer to.
    if (out.empty() || total + len > kExistsBatchBytes) {
      out.emplace_back();
      total = 0;
    }
    out.back().push_back(p);
    total += len;
  }
  return out;
}

// Drops the per-key errors of the probe, so a key whose server failed looks the same here as an
// absent one.
vantu::Result<std::vector<bool>> ClientHandoffStore::exists_many(const std::vector<std::string>& keys) {
  auto p = probe(keys);
  if (!p) return std::unexpected(std::move(p.error()));
  return std::move(p->flags);
}

// One key over the length limit fails the whole call before a server is asked. After that, an
// error is returned only when every batch failed; a partial failure is a success with `errors`
// filled in.
vantu::Result<HandoffStore::Probe> ClientHandoffStore::probe(const std::vector<std::string>& keys) {
  for (const auto& k : keys)
    if (auto ok = check_key(k); !ok) return std::unexpected(std::move(ok.error()));
  Probe out;
  out.flags.assign(keys.size(), false);
  if (keys.empty()) return out;

  const auto& configured = engine_->config().servers;
  const std::string fallback = configured.empty() ? std::string("127.0.0.1:9900") : configured.front();
  std::map<std::string, std::vector<std::size_t>> groups;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    auto primary = engine_->primary_server(bytes_of(keys[i]));
    // Groups hold positions rather than keys, so a key given twice gets a flag at both places.
    // Keys without a primary server go to the fallback address.
    groups[primary ? primary->address : fallback].push_back(i);
  }

  std::size_t probed = 0, failed = 0;
  vantu::Error last;
  for (const auto& [address, positions] : groups) {
    for (const auto& batch : exists_batches(keys, positions)) {
      ++probed;
      std::vector<vantu_proto::ByteView> views;
      views.reserve(batch.size());
      for (std::size_t p : batch) views.push_back(bytes_of(keys[p]));
      auto flags = engine_->exists(address, views);
      vantu::Error err;
      bool ok = false;
      // A wrong number of results counts as a failure too, since the flags could not be matched to
      // the keys of the batch.
      if (!flags) err = std::move(flags.error());
      else if (flags->size() != batch.size())
        err = vantu::Error(fmt::format("exists: {} returned {} results for {} keys", address, flags->size(), batch.size()));
      else ok = true;
      if (ok) {
        // Answer j belongs to position batch[j]: for the batch {4, 7}, the answers {true, false}
        // set flag 4 and leave flag 7 unset.
        for (std::size_t j = 0; j < batch.size(); ++j) out.flags[batch[j]] = (*flags)[j];
        continue;
      }
      // Taken now because `err` is moved into `last` below.
      const std::string text = err.one_line();
      // A server that is down fails every pass, every few milliseconds: not a line each time.
      if (auto held = warns_.admit(address)) {
        if (*held > 0)
          vantu::log::warn(kVantuTarget, "hand-off probe failed on one server",
                           {{"server", address}, {"error", text}, {"repeated", *held}});
        else
          vantu::log::warn(kVantuTarget, "hand-off probe failed on one server", {{"server", address}, {"error", text}});
      }
      // Sized at the first failure only, so an empty `errors` means that no batch failed. Once
      // sized, the keys of batches that succeeded keep an empty string.
      if (out.errors.empty()) out.errors.resize(keys.size());
      for (std::size_t p : batch) out.errors[p] = fmt::format("{}: {}", address, text);
      ++failed;
      last = std::move(err);
    }
  }
  // Here `last` is the error of the last batch asked. One good batch out of several is enough to
  // return the flags instead.
  if (probed > 0 && failed == probed) return std::unexpected(std::move(last));
  return out;
}

std::vector<std::pair<std::string, std::string>> ClientHandoffStore::unreachable() {
  // Any key will do: a server is asked only about the keys it is sent.
  static const std::string kProbeKey = "vantu-router-reachability";
  const vantu_proto::ByteView key = bytes_of(kProbeKey);
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& server : engine_->config().servers) {
    // The answer itself is ignored: a server that reports the key absent has still been reached.
    auto r = engine_->exists(server, std::span<const vantu_proto::ByteView>(&key, 1));
    if (!r) out.emplace_back(server, r.error().one_line());
  }
  return out;
}

void warn_unreachable_store(ClientHandoffStore& store) {
  for (const auto& [server, error] : store.unreachable())
    vantu::log::warn(kVantuTarget, "hand-off store cannot be reached", {{"server", server}, {"error", error}});
}

// Three results: an error, an empty optional when the engine has no value for the key, or the
// value.
vantu::Result<std::optional<std::string>> ClientHandoffStore::get(const std::string& key) {
  if (auto ok = check_key(key); !ok) return std::unexpected(std::move(ok.error()));
  auto v = engine_->get(bytes_of(key));
  if (!v) return std::unexpected(std::move(v.error()));
  if (!*v) return std::optional<std::string>();
  // The bytes are copied into a string of their own, so the result does not refer to the engine's
  // value.
  auto b = (*v)->bytes();
  return std::optional<std::string>(std::string(reinterpret_cast<const char*>(b.data()), b.size()));
}

// A key over the limit is refused without a call to the engine.
vantu::Status ClientHandoffStore::del(const std::string& key) {
  if (auto ok = check_key(key); !ok) return ok;
  return engine_->remove(bytes_of(key));
}

}  // namespace vantu_router
