#include "router/src/client_setup.hpp"

#include <fmt/format.h>

#include <map>

#include "client/src/engine/config.hpp"
#include "client/src/engine/engine.hpp"
#include "common/src/log.hpp"
#include "proto/src/message.hpp"

namespace vantu_router {

vantu::Result<std::shared_ptr<vantu_client::engine::Engine>> build_router_client() {
  auto config = vantu_client::engine::PluginConfig::resolve();
  if (!config) return std::unexpected(std::move(config.error()));
  return vantu_client::engine::Engine::create(std::move(*config));
}

namespace {

vantu_proto::ByteView bytes_of(const std::string& s) {
  return vantu_proto::ByteView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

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
    if (out.empty() || total + len > kExistsBatchBytes) {
      out.emplace_back();
      total = 0;
    }
    out.back().push_back(p);
    total += len;
  }
  return out;
}

vantu::Result<std::vector<bool>> ClientHandoffStore::exists_many(const std::vector<std::string>& keys) {
  for (const auto& k : keys)
    if (auto ok = check_key(k); !ok) return std::unexpected(std::move(ok.error()));
  std::vector<bool> result(keys.size(), false);
  if (keys.empty()) return result;

  const auto& configured = engine_->config().servers;
  const std::string fallback = configured.empty() ? std::string("127.0.0.1:9900") : configured.front();
  std::map<std::string, std::vector<std::size_t>> groups;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    auto primary = engine_->primary_server(bytes_of(keys[i]));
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
      if (!flags) err = std::move(flags.error());
      else if (flags->size() != batch.size())
        err = vantu::Error(fmt::format("exists: {} returned {} results for {} keys", address, flags->size(), batch.size()));
      else ok = true;
      if (ok) {
        for (std::size_t j = 0; j < batch.size(); ++j) result[batch[j]] = (*flags)[j];
        continue;
      }
      vantu::log::warn(kVantuTarget, "hand-off probe failed on one server",
                         {{"server", address}, {"error", err.one_line()}});
      ++failed;
      last = std::move(err);
    }
  }
  if (probed > 0 && failed == probed) return std::unexpected(std::move(last));
  return result;
}

vantu::Result<std::optional<std::string>> ClientHandoffStore::get(const std::string& key) {
  if (auto ok = check_key(key); !ok) return std::unexpected(std::move(ok.error()));
  auto v = engine_->get(bytes_of(key));
  if (!v) return std::unexpected(std::move(v.error()));
  if (!*v) return std::optional<std::string>();
  auto b = (*v)->bytes();
  return std::optional<std::string>(std::string(reinterpret_cast<const char*>(b.data()), b.size()));
}

vantu::Status ClientHandoffStore::del(const std::string& key) {
  if (auto ok = check_key(key); !ok) return ok;
  return engine_->remove(bytes_of(key));
}

}  // namespace vantu_router
