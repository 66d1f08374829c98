#include "server/src/rdma/fabric.hpp"

#include <arpa/inet.h>

#include <cstring>

#include <fmt/format.h>

#include "common/src/log.hpp"
#include "server/src/codec/codec.hpp"
#include "server/src/index/entry.hpp"
#include "server/src/rdma/handler.hpp"
#include "server/src/rdma/write_keys.hpp"

namespace vantu::rdma::fabric {

namespace {

constexpr std::string_view kTarget = "vantu::rdma::fabric";

namespace entry_ns = vantu::index::entry;

struct Ip {
  int family = 0;
  std::uint8_t bytes[16]{};
};

std::optional<Ip> parse_ip(const std::string& text) {
  Ip ip;
  if (::inet_pton(AF_INET, text.c_str(), ip.bytes) == 1) {
    ip.family = AF_INET;
    return ip;
  }
  if (::inet_pton(AF_INET6, text.c_str(), ip.bytes) == 1) {
    ip.family = AF_INET6;
    return ip;
  }
  return std::nullopt;
}

std::string bracketed(const std::vector<std::string>& v) {
  std::string s = "[";
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i) s += ", ";
    s += v[i];
  }
  return s + "]";
}

}  // namespace

const std::shared_ptr<Rail>& Fabric::rail_for(const vantu::handler::RequestOrigin& origin) const {
  if (origin.rail_index) return *origin.rail_index < rails_.size() ? rails_[*origin.rail_index] : rails_[0];
  if (origin.address) {
    if (auto want = parse_ip(*origin.address)) {
      const std::size_t n = want->family == AF_INET ? 4 : 16;
      for (const auto& rail : rails_)
        for (const std::string& a : rail->addresses) {
          auto have = parse_ip(a);
          if (have && have->family == want->family && std::memcmp(have->bytes, want->bytes, n) == 0) return rail;
        }
    }
  }
  return rails_[0];
}

std::shared_ptr<Rail> rail_for(const Fabric* fabric, const vantu::handler::RequestOrigin& origin) {
  if (!fabric || fabric->rails().empty()) return nullptr;
  return fabric->rail_for(origin);
}

std::uint32_t Fabric::region_rkey(const vantu::handler::RequestOrigin& origin) const {
  return rail_for(origin)->registration->rkey();
}

vantu::handler::ReadKey Fabric::read_rkey(const vantu::handler::RequestOrigin& origin, entry_ns::BlockEntry& entry) {
  using vantu::handler::ReadKey;
  const Rail& rail = *rail_for(origin);
  std::lock_guard state(entry.state_lock);
  std::lock_guard regs(entry.registrations_mu);
  const auto st = entry.load_state();
  if (st == entry_ns::BlockState::Evicted || st == entry_ns::BlockState::Retired ||
      entry.run_slab_index.load(std::memory_order_acquire) == entry_ns::kNoSlab)
    return {ReadKey::Kind::NotResident, 0, {}};
  // Each rail is one device: its index names the device the registration was made on.
  const std::uint64_t device_id = rail.index;
  for (const auto& [id, reg] : entry.registrations)
    if (id == device_id) return {ReadKey::Kind::Key, reg->rkey(), {}};
  const std::uint64_t offset = entry.run_offset.load(std::memory_order_acquire);
  const std::uint64_t len = entry.run_len.load(std::memory_order_acquire);
  const std::uint64_t region_len = rail.registration->region()->len();
  if (offset + len < offset || offset + len > region_len)
    return {ReadKey::Kind::Failed, 0, fmt::format("run {}+{} is outside the pool", offset, len)};
  auto& pd = *rail.server->context->pd;
  auto mr = pd.register_memory(rail.registration->region()->base() + offset, len, memory::kRunReadAccess);
  if (!mr) return {ReadKey::Kind::Failed, 0, mr.error().one_line()};
  const std::uint32_t rkey = (*mr)->rkey();
  // Read-only, kept on the entry until its run goes back to the pool.
  entry.registrations.emplace_back(device_id, keys::run_registration_key(std::move(*mr)));
  return {ReadKey::Kind::Key, rkey, {}};
}

vantu::handler::ReadKey Fabric::write_rkey(const vantu::handler::RequestOrigin& origin, entry_ns::BlockEntry& entry) {
  using vantu::handler::ReadKey;
  const Rail& rail = *rail_for(origin);
  const std::uint64_t offset = entry.run_offset.load(std::memory_order_acquire);
  const std::uint64_t len = entry.run_len.load(std::memory_order_acquire);
  const std::uint64_t region_len = rail.registration->region()->len();
  if (offset + len < offset || offset + len > region_len)
    return {ReadKey::Kind::Failed, 0, fmt::format("run {}+{} is outside the pool", offset, len)};
  // Made outside the entry's locks (a bind waits for its completion, a registration for the
  // adapter), then attached only while the upload is still open: a key attached after its end
  // would outlive it, and dropping it here revokes it.
  auto granted = rail.server->write_keys->grant(offset, len);
  if (!granted) return {ReadKey::Kind::Failed, 0, granted.error().one_line()};
  std::unique_ptr<entry_ns::RunRegistration> key = std::move(*granted);
  const std::uint32_t rkey = key->rkey();
  if (!entry.attach_write_key(key)) return {ReadKey::Kind::NotResident, 0, {}};
  return {ReadKey::Kind::Key, rkey, {}};
}

void Fabric::remove_connection(std::uint64_t conn_id, bool) {
  const std::uint64_t rail = conn_id >> 40;
  if (rail >= rails_.size()) return;
  // Detached or gone, its uploads' write keys are revoked either way: nothing needs the lease.
  server::remove_one(*rails_[rail], conn_id);
}

vantu::handler::Reply Fabric::rdma_request(vantu::handler::MessageType, vantu::handler::ByteView,
                                           std::uint64_t request_id, const vantu::handler::RequestOrigin&,
                                           vantu::handler::SessionContext*) {
  // Without the request-handling context no data path can run.
  if (!auth_key_) return {};
  return vantu::codec::encode_message(*auth_key_, vantu::handler::MessageType::ServerError, request_id, {});
}

std::shared_ptr<Fabric> build_rails(std::vector<std::shared_ptr<Rail>> rails, const config::SocketAddress& bind,
                                    std::shared_ptr<const vantu_proto::AuthKey> auth_key) {
  for (const auto& r : rails)
    log::info(kTarget, "RDMA rail ready",
              {{"rail", r->index},
               {"device", r->device},
               {"rkey", r->registration->rkey()},
               {"addresses", bracketed(r->addresses)}});
  if (rails.size() > 1) {
    const auto& ip = bind.ip_bytes();
    const bool unspecified = std::all_of(ip.begin(), ip.begin() + (bind.is_v6() ? 16 : 4), [](auto b) { return b == 0; });
    if (!unspecified)
      log::warn(kTarget,
                "multi-rail RDMA is configured but the data port is bound to one address, so clients can only reach "
                "the rail that owns it; bind 0.0.0.0 to serve every rail",
                {{"bind", bind.to_string()}, {"rails", rails.size()}});
    for (const auto& r : rails)
      if (r->addresses.empty())
        log::warn(kTarget,
                  "rail has no IP address, so no inbound connection can be matched to it; clients arriving for this "
                  "NIC are served on rail 0 instead",
                  {{"rail", r->index}, {"device", r->device}});
  }
  return std::make_shared<Fabric>(std::move(rails), std::move(auth_key));
}

}  // namespace vantu::rdma::fabric
