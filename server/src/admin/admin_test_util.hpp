// A small admin-API world for tests: real metrics, pool, block manager and memory store, with
// a drive set and rails of the test's choosing.
#pragma once

#include <memory>
#include <mutex>
#include <optional>

#include "server/src/admin/admin.hpp"
#include "server/src/memory/pool.hpp"
#include "server/src/storage/mem_store.hpp"

namespace vantu::main_linux::admin::fixture {

// Forwards every operation to a memory store, but reports the device status it is given.
class StatusBackend final : public storage::StorageBackend {
 public:
  // The status is set once here and has no setter, so a test that needs a different one builds
  // another backend. Passing nullopt makes device_status() report no status at all.
  explicit StatusBackend(std::optional<storage::StorageStatus> status)
      : inner_(std::make_shared<storage::memstore::MemStore>(1 << 20, 4096)), status_(std::move(status)) {}
  // Hands out the wrapper rather than inner_, so a caller that inspects the concrete type finds
  // StatusBackend and not MemStore.
  StorageBackend& as_any() override { return *this; }
  storage::BackendStatus persist_with(std::uint64_t id, std::uint64_t len, storage::PersistFill f) override {
    // The fill callback arrives by value and is moved on, so it must not be used here after this
    // call.
    return inner_->persist_with(id, len, std::move(f));
  }
  storage::BackendStatus write(std::uint64_t id, std::span<const std::uint8_t> d) override { return inner_->write(id, d); }
  storage::BackendStatus write_at(std::uint64_t id, std::uint64_t o, std::span<const std::uint8_t> d) override {
    return inner_->write_at(id, o, d);
  }
  storage::BackendResult<std::uint64_t> allocate(std::uint64_t id, std::span<const std::uint8_t> k, std::uint64_t l) override {
    return inner_->allocate(id, k, l);
  }
  storage::BackendStatus write_at_with_hint(std::uint64_t id, std::uint64_t h, std::uint64_t o,
                                            std::span<const std::uint8_t> d) override {
    return inner_->write_at_with_hint(id, h, o, d);
  }
  bool prefers_direct_write() override { return inner_->prefers_direct_write(); }
  // Fixed answer, not asked of the inner store.
  bool is_jbof() override { return false; }
  storage::BackendStatus register_key(std::uint64_t id, std::span<const std::uint8_t> k, std::uint64_t l) override {
    return inner_->register_key(id, k, l);
  }
  std::optional<std::uint64_t> max_block_id() override { return inner_->max_block_id(); }
  std::optional<storage::ResolvedKey> resolve_key(std::span<const std::uint8_t> k) override { return inner_->resolve_key(k); }
  storage::BackendResult<std::vector<std::uint8_t>> read(std::uint64_t id, std::uint64_t l) override { return inner_->read(id, l); }
  storage::BackendStatus read_into(std::uint64_t id, std::span<std::uint8_t> d) override { return inner_->read_into(id, d); }
  storage::BackendStatus read_at(std::uint64_t id, std::uint64_t o, std::span<std::uint8_t> d) override {
    return inner_->read_at(id, o, d);
  }
  storage::BackendResult<bool> free(std::uint64_t id) override { return inner_->free(id); }
  bool contains(std::uint64_t id) override { return inner_->contains(id); }
  // Comes from the public field, not from the inner store: after three writes it still returns 0
  // unless the test has set blocks itself.
  std::uint64_t block_count() override { return blocks; }
  storage::BackendResult<std::vector<storage::RecoveredBlock>> recovered_blocks() override { return inner_->recovered_blocks(); }
  storage::BackendStatus shutdown() override { return inner_->shutdown(); }
  std::optional<storage::StorageStatus> device_status() override { return status_; }
  std::optional<storage::Capacity> capacity() override { return inner_->capacity(); }
  std::optional<std::uint64_t> block_size() override { return inner_->block_size(); }
  // Does nothing and does not reach the inner store.
  void flush_trims() override {}
  std::vector<storage::DurableBlock> durable_blocks(std::uint64_t l) override { return inner_->durable_blocks(l); }

  std::uint64_t blocks = 0;

 private:
  std::shared_ptr<storage::memstore::MemStore> inner_;
  std::optional<storage::StorageStatus> status_;
};

// Answers from public fields that the test fills in beforehand. Nothing is computed, and the
// fields are independent: changing registry, for example, leaves report as it was.
class FakeDriveSet final : public DriveSet {
 public:
  // The returned copy is made before the lock is released, so the caller can read it without
  // holding mu.
  DriveReport device_report() override {
    std::lock_guard l(mu);
    return report;
  }
  std::uint64_t dirty_queue_depth() override { return queue_depth; }
  std::uint64_t journal_pending_entries() override { return journal_pending; }
  std::vector<FailedDrive> failed_drives() override {
    std::lock_guard l(mu);
    return registry;
  }
  std::expected<void, ResetError> reset_drive(std::uint32_t id, bool secure) override {
    std::lock_guard l(mu);
    // Recorded before the error check, so a refused reset shows up too: with reset_error set,
    // reset_drive(3, true) returns the error and still leaves last_reset at {3, true}.
    last_reset = std::pair{id, secure};
    // The error is not consumed; each later reset fails the same way until the test clears
    // reset_error.
    if (reset_error) return std::unexpected(*reset_error);
    // Success changes neither report nor registry, so a drive listed in failed_drives() stays
    // listed after its reset.
    return {};
  }

  // Held while report, registry, reset_error and last_reset are used. It is not recursive: a test
  // must release it before calling a method that locks it on the same thread.
  std::mutex mu;
  DriveReport report;
  std::uint64_t queue_depth = 0;
  std::uint64_t journal_pending = 0;
  std::vector<FailedDrive> registry;
  std::optional<ResetError> reset_error;
  // Holds the latest call only, as drive id and secure flag; empty means no reset was requested
  // yet.
  std::optional<std::pair<std::uint32_t, bool>> last_reset;
};

// Returns the values given at construction. The fields are public, so a test can change one, such
// as connections, between two queries.
class FakeRail final : public AdminRail {
 public:
  FakeRail(std::uint64_t i, std::string d, std::vector<std::string> a, std::uint64_t c)
      : index_(i), device_(std::move(d)), addresses_(std::move(a)), connections(c) {}
  std::uint64_t index() const override { return index_; }
  std::string device() const override { return device_; }
  std::vector<std::string> addresses() const override { return addresses_; }
  std::uint64_t connection_count() const override { return connections; }

  std::uint64_t index_;
  std::string device_;
  std::vector<std::string> addresses_;
  std::uint64_t connections;
};

// A state over a 16-slab memory pool and a memory store.
inline std::shared_ptr<AdminState> make_state(std::shared_ptr<storage::StorageBackend> backend = nullptr) {
  auto state = std::make_shared<AdminState>();
  state->metrics = metrics::Metrics::create();
  // 16 MiB in slabs of 1 MiB gives the 16 slabs.
  auto pool = memory::pool::SlabPool::create(16 << 20, 1 << 20);
  // Stops the test process here, because *pool is dereferenced below without another check.
  if (!pool) std::abort();
  // A backend passed in is shared, not copied, so a test that keeps its pointer can go on
  // adjusting it after the state is built.
  state->storage = backend ? backend : std::make_shared<storage::memstore::MemStore>(64 << 20, 1 << 20);
  block::manager::ManagerOptions opts;
  // The state's metrics must exist by now, since the manager's options take them from there.
  opts.metrics = state->metrics;
  // Needs the pool and state->storage from the steps above; state and manager are given the same
  // backend.
  state->blocks = block::manager::BlockManager::create(*pool, state->storage, opts);
  // Taken from the manager, so this must follow its creation.
  state->index = state->blocks->index();
  state->history = history::MetricsHistory::create();
  return state;
}

}  // namespace vantu::main_linux::admin::fixture
