// The plugin engine record behind the opaque handle of the C interface, the transfer request
// records, and the per-post context the batch workers share.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "client/src/engine/engine.hpp"
#include "plugin/src/gpu_copy.hpp"
#include "plugin/src/sharded_map.hpp"
#include "plugin/src/vantu_nixl.h"

inline constexpr const char* kNixlTarget = "vantu_nixl";

struct PluginMd {
  std::uint64_t addr = 0;
  std::uint64_t len = 0;
  std::uint32_t mem_type = 0;
  bool remote = false;
  std::optional<std::uint64_t> remote_dev_id;
  // Made by vantu_register_mem for DRAM or VRAM: one reference on the region's registration.
  bool holds_registration = false;
};

inline constexpr std::uint32_t kHandleMagic = 0x56414E54;

struct alignas(8) XferHandle {
  std::uint64_t handle_id = 0;
  std::uint32_t magic = kHandleMagic;
};

struct vantu_engine;

namespace vantu_nixl {

// A handle given out and not yet released, with the engine that made it.
struct LiveHandle {
  XferHandle* handle = nullptr;
  const vantu_engine* owner = nullptr;
};
// Every live handle of the process, by address: nothing is read through a pointer that is not
// here. Process-wide, so that a release without its engine can still tell a live handle from
// freed memory.
ShardedMap<std::uintptr_t, LiveHandle>& live_handles();
// Frees the live handles `engine` made (its destruction).
void forget_handles_of(const vantu_engine* engine);

enum class State : std::uint8_t { Prepared = 0, Posted = 1, Done = 2, Failed = 3 };

struct XferRequest {
  XferRequest(std::uint64_t id, std::int32_t op_) : request_id(id), op(op_) {}

  void set_failed(std::string text) {
    {
      std::lock_guard lock(error_mu);
      error = std::move(text);
    }
    set_state(State::Failed);
  }
  void set_complete() { set_state(State::Done); }
  void set_state(State s) {
    std::lock_guard lock(state_mu);
    state_ = s;
  }
  State state() const {
    std::lock_guard lock(state_mu);
    return state_;
  }
  std::optional<std::string> error_text() const {
    std::lock_guard lock(error_mu);
    return error;
  }

  mutable std::mutex error_mu;
  std::optional<std::string> error;
  const std::uint64_t request_id;
  std::atomic<std::uint64_t> descriptor_count{0};
  std::atomic<std::uint64_t> credited{0};
  const std::int32_t op;
  mutable std::mutex state_mu;
  State state_ = State::Prepared;
};

using vantu_client::engine::BatchOutcome;
using BatchDesc = vantu_client::engine::BatchXferEntry;

// Moves one batch against one server, one outcome per descriptor in order.
using BatchXferFn =
    std::function<std::vector<BatchOutcome>(const std::string& server, std::span<const BatchDesc> descs, bool is_write)>;

// The client engine's RDMA entry points as the worker uses them (tests put a stand-in here).
struct RdmaRoad {
  std::function<bool()> ready;
  BatchXferFn batch_xfer;
};
RdmaRoad default_rdma_road(vantu_client::engine::Engine& engine);

}  // namespace vantu_nixl

struct vantu_engine {
  vantu_engine() = default;
  vantu_engine(const vantu_engine&) = delete;
  vantu_engine& operator=(const vantu_engine&) = delete;
  // Handles the host never released can no longer be released once the engine is gone.
  ~vantu_engine() { vantu_nixl::forget_handles_of(this); }

  std::shared_ptr<vantu_client::engine::Engine> client;
  vantu_nixl::RdmaRoad rdma;

  vantu_nixl::ShardedMap<std::uint64_t, std::shared_ptr<vantu_nixl::XferRequest>> handles;
  vantu_nixl::ShardedMap<std::uint64_t, std::shared_ptr<vantu_nixl::XferRequest>> requests;
  std::atomic<std::uint64_t> next_request_id{1};
  std::atomic<std::uint64_t> next_handle_id{1};

  // Live registration records per region. The region stays registered with the NIC while any
  // is held: a freed and reused address must never reach the NIC through its old pages.
  std::mutex registrations_mu;
  std::map<std::pair<std::uint64_t, std::uint64_t>, std::uint64_t> registrations;

  mutable std::shared_mutex conn_mu;
  std::optional<std::string> conn_info;
};

namespace vantu_nixl {

// Builds a record around an existing client engine (the C entry point resolves the
// configuration itself; tests build engines of their own).
vantu_engine* make_engine_record(std::shared_ptr<vantu_client::engine::Engine> client);

// The request behind a live handle, or null.
std::shared_ptr<XferRequest> lookup_request(vantu_engine* engine, XferHandle* handle);

}  // namespace vantu_nixl
