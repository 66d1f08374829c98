// A scriptable storage backend for the block manager's and the evictor's tests: values in a map,
// a settable capacity, and one-shot or standing failures per operation.
#pragma once

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "server/src/storage/backend.hpp"

namespace vantu::block::testing {

class ScriptedBackend final : public storage::StorageBackend {
 public:
  using Bytes = std::vector<std::uint8_t>;

  // Settings the tests change directly, under `mu`.
  mutable std::mutex mu;
  std::map<std::uint64_t, Bytes> blocks;
  std::map<Bytes, std::uint64_t> keys;  // registered key -> block id
  std::optional<storage::Capacity> cap = storage::Capacity{0, 1000};
  bool track_used = false;  // capacity.used = sum of stored bytes
  std::optional<std::uint64_t> bsize;
  bool jbof = false;
  bool direct = true;
  std::optional<std::uint64_t> max_id;
  std::vector<storage::RecoveredBlock> recovered;
  std::vector<storage::DurableBlock> durable;
  std::set<std::uint64_t> free_false;  // free answers false for these
  int fail_write = 0, fail_register = 0, fail_free = 0, fail_read = 0;  // >0: fail that many calls
  bool partial_write_on_fail = false;  // a failing write still changes the first byte
  std::vector<std::uint64_t> freed;
  // Runs at the start of every free, outside the lock (a test interleaves another call there).
  std::function<void(std::uint64_t)> before_free;
  // Runs at the start of every resolve_key, outside the lock (a slow key lookup on a drive).
  std::function<void(std::span<const std::uint8_t>)> before_resolve;
  int trims = 0;
  int reads = 0;

  static storage::BackendStatus failed(const char* what) { return storage::backend_error(what); }

  StorageBackend& as_any() override { return *this; }
  storage::BackendStatus persist_with(std::uint64_t id, std::uint64_t len, storage::PersistFill fill) override {
    Bytes buf(len);
    if (auto r = fill(buf); !r) return r;
    return write(id, buf);
  }
  storage::BackendStatus write(std::uint64_t id, std::span<const std::uint8_t> d) override {
    std::lock_guard lk(mu);
    if (fail_write > 0) {
      --fail_write;
      if (partial_write_on_fail && blocks.count(id) && !d.empty() && !blocks[id].empty()) blocks[id][0] = d[0];
      return failed("disk write failed");
    }
    blocks[id] = Bytes(d.begin(), d.end());
    return {};
  }
  storage::BackendStatus write_at(std::uint64_t id, std::uint64_t off, std::span<const std::uint8_t> d) override {
    std::lock_guard lk(mu);
    if (fail_write > 0) {
      --fail_write;
      return failed("disk write failed");
    }
    auto& b = blocks[id];
    if (b.size() < off + d.size()) b.resize(off + d.size());
    std::copy(d.begin(), d.end(), b.begin() + static_cast<std::ptrdiff_t>(off));
    return {};
  }
  storage::BackendResult<std::uint64_t> allocate(std::uint64_t id, std::span<const std::uint8_t>,
                                                 std::uint64_t len) override {
    std::lock_guard lk(mu);
    blocks[id].resize(len);
    return id;
  }
  storage::BackendStatus write_at_with_hint(std::uint64_t id, std::uint64_t, std::uint64_t off,
                                            std::span<const std::uint8_t> d) override {
    return write_at(id, off, d);
  }
  bool prefers_direct_write() override { return direct; }
  bool is_jbof() override { return jbof; }
  storage::BackendStatus register_key(std::uint64_t id, std::span<const std::uint8_t> key, std::uint64_t) override {
    std::lock_guard lk(mu);
    if (fail_register > 0) {
      --fail_register;
      return failed("key registration failed");
    }
    keys[Bytes(key.begin(), key.end())] = id;
    return {};
  }
  std::optional<std::uint64_t> max_block_id() override {
    std::lock_guard lk(mu);
    return max_id;
  }
  std::optional<storage::ResolvedKey> resolve_key(std::span<const std::uint8_t> key) override {
    if (before_resolve) before_resolve(key);
    std::lock_guard lk(mu);
    auto it = keys.find(Bytes(key.begin(), key.end()));
    if (it == keys.end() || !blocks.count(it->second)) return std::nullopt;
    return storage::ResolvedKey{it->second, blocks[it->second].size()};
  }
  storage::BackendResult<std::vector<std::uint8_t>> read(std::uint64_t id, std::uint64_t) override {
    std::lock_guard lk(mu);
    if (!blocks.count(id)) return storage::backend_error("no such block");
    return blocks[id];
  }
  storage::BackendStatus read_into(std::uint64_t id, std::span<std::uint8_t> dst) override {
    std::lock_guard lk(mu);
    ++reads;
    if (fail_read > 0) {
      --fail_read;
      return failed("disk read failed");
    }
    auto it = blocks.find(id);
    if (it == blocks.end()) return failed("no such block");
    const auto n = std::min<std::size_t>(dst.size(), it->second.size());
    if (n != 0) std::memcpy(dst.data(), it->second.data(), n);
    return {};
  }
  storage::BackendStatus read_at(std::uint64_t id, std::uint64_t off, std::span<std::uint8_t> dst) override {
    std::lock_guard lk(mu);
    auto it = blocks.find(id);
    if (it == blocks.end() || off + dst.size() > it->second.size()) return failed("out of range");
    std::memcpy(dst.data(), it->second.data() + off, dst.size());
    return {};
  }
  storage::BackendResult<bool> free(std::uint64_t id) override {
    if (before_free) before_free(id);
    std::lock_guard lk(mu);
    if (fail_free > 0) {
      --fail_free;
      return storage::backend_error("trim failed");
    }
    if (free_false.count(id)) return false;
    freed.push_back(id);
    const bool had = blocks.erase(id) > 0;
    return had || std::any_of(durable.begin(), durable.end(), [&](auto& d) { return d.block_id == id; });
  }
  bool contains(std::uint64_t id) override {
    std::lock_guard lk(mu);
    return blocks.count(id) > 0;
  }
  std::uint64_t block_count() override {
    std::lock_guard lk(mu);
    return blocks.size();
  }
  storage::BackendResult<std::vector<storage::RecoveredBlock>> recovered_blocks() override {
    std::lock_guard lk(mu);
    return recovered;
  }
  storage::BackendStatus shutdown() override { return {}; }
  std::optional<storage::StorageStatus> device_status() override { return std::nullopt; }
  std::optional<storage::Capacity> capacity() override {
    std::lock_guard lk(mu);
    if (cap && track_used) {
      std::uint64_t used = 0;
      for (auto& [id, b] : blocks) used += b.size();
      return storage::Capacity{used, cap->total_bytes};
    }
    return cap;
  }
  std::optional<std::uint64_t> block_size() override {
    std::lock_guard lk(mu);
    return bsize;
  }
  void flush_trims() override {
    std::lock_guard lk(mu);
    ++trims;
  }
  std::vector<storage::DurableBlock> durable_blocks(std::uint64_t limit) override {
    std::lock_guard lk(mu);
    std::vector<storage::DurableBlock> out(durable.begin(), durable.begin() + std::min<std::size_t>(limit, durable.size()));
    return out;
  }
};

}  // namespace vantu::block::testing
