// Objects of the software verbs provider. Every object starts with the rdma-core structure the
// header's inline functions read, so that they run exactly as against a hardware provider.
#pragma once

#include <infiniband/mlx5dv.h>
#include <infiniband/verbs.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tests/fakes/verbs/protocol.hpp"

namespace vantu_fake_verbs {

using Clock = std::chrono::steady_clock;

struct GidDesc {
  ibv_gid gid{};
  std::uint32_t type = 0;  // enum ibv_gid_type
  std::uint32_t ifindex = 0;
};

struct PortDesc {
  ibv_port_state state = IBV_PORT_ACTIVE;
  bool ethernet = true;
  ibv_mtu active_mtu = IBV_MTU_4096;
  ibv_mtu max_mtu = IBV_MTU_4096;
  std::uint16_t lid = 0;
  std::uint16_t sm_lid = 0;
  std::vector<GidDesc> gids;
  std::vector<std::uint16_t> pkeys;
};

// Faults a test can script, from the description file or at run time through the broker.
struct Faults {
  int fail_open = 0;              // errno of ibv_open_device
  bool gid_table_unsupported = false;
  int fail_transition_to = -1;    // ibv_qp_state whose transitions fail
  int fail_transition_errno = EINVAL;
  int fail_transition_count = 0;  // how many; -1 for all
  int next_status = -1;           // status of the next completions
  int next_status_count = 0;
  int stall_ms = 0;               // hold the next completions this long
  int stall_count = 0;
  int fail_create_ah = 0;         // errno of ibv_create_ah
  int fail_create_qp = 0;         // errno of queue-pair creation
  int flip_op = -1;               // ibv_wr_opcode (RDMA WRITE or READ) whose data gets one byte flipped
  int flip_count = 0;             // how many such transfers; -1 for all
  int fail_op = -1;               // ibv_wr_opcode whose next transfers complete with `fail_op_status`
  int fail_op_status = IBV_WC_REM_ACCESS_ERR;
  int fail_op_count = 0;          // -1 for all
  std::string dmabuf_migrate;     // file whose number grows by a dma-buf's size at its registration
  int hold_ms = 0;                // hold the next one-sided transfers this long between key check and copy
  int hold_count = 0;
  int fail_dealloc_mw = 0;        // how many window deallocations fail (the window stays); -1 for all
  int fail_dereg_mr = 0;          // how many deregistrations fail (the registration stays); -1 for all
};

struct DeviceRec {
  ibv_device dev{};  // first: handed out as ibv_device*
  std::uint32_t magic = 0;
  std::mutex mu;
  std::string name;
  bool mlx5 = true;
  bool dc = true;
  bool mem_windows = true;  // type 1 memory windows (IBV_DEVICE_MEM_WINDOW)
  std::uint32_t vendor_id = 0x02c9;
  std::uint32_t vendor_part_id = 4123;
  std::uint64_t guid = 0;
  std::size_t devices_index_hint = 0;
  std::string description;  // the JSON it was last filled from
  std::vector<PortDesc> ports;
  Faults faults;
};

struct Ctx;
struct Qp;

// A file of shared_queues.hpp mapped into this process; unmapped with its last holder.
struct Mapping {
  Mapping(void* b, std::size_t n) : base(b), len(n) {}
  ~Mapping();
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;
  template <class T>
  T* as() const {
    return static_cast<T*>(base);
  }
  void* base;
  std::size_t len;
};

struct Pd {
  ibv_pd pd{};
  std::uint32_t magic = 0;
  Ctx* ctx = nullptr;
  std::uint32_t id = 0;
  std::atomic<int> users{0};
  std::atomic<bool> dead{false};
};

struct PinSlot {
  int ring;
  std::uint32_t index;
};

struct Mr {
  ibv_mr mr{};
  std::uint32_t magic = 0;
  Pd* pd = nullptr;
  int access = 0;
  std::vector<std::uint64_t> pfns;  // page frames at registration, when pinning is emulated
  std::uint64_t page0 = 0;          // first page address of the range
  std::vector<PinSlot> pins;        // what holds the pages in place while registered
  std::uint32_t key_slot = 0;       // the key's slot in the broker's keys file
  bool dmabuf = false;
  bool frames_published = false;    // peers check its page frames (see pfn_path)
  std::atomic<int> bound_windows{0};  // windows bound to it: it cannot be deregistered
  std::atomic<bool> dead{false};
};

// A type 1 memory window: its key, range and access are in its entry of the shared windows table.
struct Mw {
  ibv_mw mw{};
  std::uint32_t magic = 0;
  Pd* pd = nullptr;
  std::uint32_t slot = 0;
  std::mutex mu;           // the binding below and the entry's writes
  Mr* bound = nullptr;     // the registration it is bound to; none when unbound
  std::atomic<bool> dead{false};
};

struct Channel {
  ibv_comp_channel ch{};
  std::uint32_t magic = 0;
  int wfd = -1;
  std::atomic<int> users{0};
  std::atomic<bool> dead{false};
};

struct Cq {
  ibv_cq_ex cq{};  // ibv_cq is its prefix
  std::uint32_t magic = 0;
  Ctx* ctx = nullptr;
  std::mutex mu;       // the queue
  std::mutex poll_mu;  // an extended poll section, start to end
  std::deque<ibv_wc> q;
  ibv_wc cur{};
  std::size_t cap = 0;
  bool overflowed = false;
  bool armed = false;
  Channel* channel = nullptr;
  bool extended = false;
  // The current run of empty polls (see poll_found_idle); under mu.
  Clock::time_point empty_since{}, last_empty{};
  std::atomic<int> users{0};
  std::atomic<bool> dead{false};
};

struct Srq {
  ibv_srq srq{};
  std::uint32_t magic = 0;
  Pd* pd = nullptr;
  std::uint32_t srqn = 0;
  std::uint32_t max_wr = 0, max_sge = 0, limit = 0;
  std::shared_ptr<Mapping> record;  // the queue senders take receives from
  std::atomic<int> users{0};
  std::atomic<bool> dead{false};
};

struct Ah {
  ibv_ah ah{};
  std::uint32_t magic = 0;
  Pd* pd = nullptr;
  ibv_ah_attr attr{};
  std::atomic<bool> dead{false};
};

struct Wr {
  std::uint64_t wr_id = 0;
  ibv_wr_opcode op = IBV_WR_SEND;
  unsigned flags = 0;
  std::vector<ibv_sge> sg;
  std::vector<char> inline_data;
  std::uint64_t raddr = 0;
  std::uint32_t rkey = 0;
  std::uint32_t imm = 0;
  Ah* ah = nullptr;  // DC
  std::uint32_t dctn = 0;
  std::uint64_t dc_key = 0;
  int rnr_tries = 0;
  int final_status = -1;  // decided, completing at `due`
  Clock::time_point due{};
  // A window bind: the window, the key it gets and what it is bound to (no registration, length 0:
  // an unbind).
  struct Bind {
    Mw* mw = nullptr;
    std::uint32_t rkey = 0;
    Mr* mr = nullptr;
    std::uint64_t addr = 0, len = 0;
    unsigned access = 0;
  } bind;
};

struct Qp {
  ibv_qp_ex qx{};  // ibv_qp is its prefix
  mlx5dv_qp_ex dv{};
  std::uint32_t magic = 0;
  Ctx* ctx = nullptr;
  Pd* pd = nullptr;
  Cq* scq = nullptr;
  Cq* rcq = nullptr;
  Srq* srq = nullptr;
  int kind = wire::kRc;
  std::uint64_t dct_key = 0;
  bool sq_sig_all = false;
  bool has_ex = false;
  ibv_qp_cap cap{};
  ibv_qp_attr attr{};  // what modify set
  std::mutex mu;
  std::deque<Wr> pending;  // send work waiting behind a receiver-not-ready
  std::vector<Wr> batch;   // ibv_wr_* work between start and complete
  struct Resolved {
    std::uint32_t rkey, access, dctn;
    std::uint64_t dc_key;
    std::uint8_t is_global;
    std::uint16_t dlid;
    std::uint8_t dgid[16];
    wire::ResolveReply reply;
  };
  std::vector<Resolved> resolved;  // recent remote-access answers of the broker
  std::shared_ptr<Mapping> record;  // RC and DC target: what senders check and take receives from
  // Responders this queue pair sent to lately: their records, shared queue and inbox, mapped.
  struct Peer {
    std::uint32_t qpn = 0;
    std::shared_ptr<Mapping> rec, srq, inbox;
    std::uint32_t srqn = 0;
    int pid = 0;
  };
  std::vector<Peer> peers;
  bool batch_bad = false;
  std::atomic<bool> dead{false};
};

struct Ctx {
  verbs_context v{};  // first; v.context is handed out
  std::uint32_t magic = 0;
  DeviceRec* dev = nullptr;
  int async_wfd = -1;
  std::mutex mu;
  std::deque<ibv_async_event> events;
  std::condition_variable cv;
  std::vector<Qp*> waiting;  // queue pairs with pending work
  std::vector<Qp*> to_fail;  // queue pairs a receive error moves to ERR
  struct Delayed {
    Clock::time_point due;
    Cq* cq;
    ibv_wc wc;
  };
  std::vector<Delayed> delayed;
  bool stop = false;
  std::atomic<int> users{0};
  std::atomic<bool> dead{false};
};

}  // namespace vantu_fake_verbs
