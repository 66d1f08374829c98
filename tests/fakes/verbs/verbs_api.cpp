/*
 * Opens the verbs libraries at run time and gives small helpers for setting up reliable connected
 * queue pairs, posting work and waiting for completions. Functions the libraries export are called
 * through the table api() builds, while those the header defines inline, such as ibv_poll_cq and
 * ibv_post_send, dispatch through the opened context. A caller opens a Node, makes queue pairs on
 * it, connects them, posts and waits, and destroys its queue pairs before close_node. The C
 * functions at the end let the inline code link, and lead back into the same table.
 */
#include "tests/fakes/verbs/verbs_api.hpp"

#include <dlfcn.h>
#include <sys/mman.h>

#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace vantu_fake_verbs {

namespace {

// F is deduced from the Api field passed in, so the cast follows the field's type. A missing name
// aborts, so fields filled through here need no null check.
template <class F>
void load(void* h, F& f, const char* name) {
  f = reinterpret_cast<F>(::dlsym(h, name));
  if (!f) {
    std::fprintf(stderr, "verbs symbol %s missing\n", name);
    std::abort();
  }
}

}  // namespace

Api& api() {
  // A function-local static runs this once even when several threads call first; the rest wait for
  // it to finish.
  static Api a = [] {
    Api x;
    // RTLD_LOCAL keeps the library's names out of global lookup. dlsym on this handle finds the
    // library's own definitions, not the forwarders of the same name at the end, which would
    // otherwise call themselves.
    x.ib = ::dlopen("libibverbs.so.1", RTLD_NOW | RTLD_LOCAL);
    x.mlx5 = ::dlopen("libmlx5.so.1", RTLD_NOW | RTLD_LOCAL);
    if (!x.ib || !x.mlx5) {
      std::fprintf(stderr, "cannot open the verbs libraries: %s\n", ::dlerror());
      std::abort();
    }
    load(x.ib, x.get_device_list, "ibv_get_device_list");
    load(x.ib, x.free_device_list, "ibv_free_device_list");
    load(x.ib, x.get_device_name, "ibv_get_device_name");
    load(x.ib, x.open_device, "ibv_open_device");
    load(x.ib, x.close_device, "ibv_close_device");
    load(x.ib, x.query_device, "ibv_query_device");
    load(x.ib, x.query_port_compat, "ibv_query_port");
    load(x.ib, x.query_gid, "ibv_query_gid");
    load(x.ib, x.query_gid_ex, "_ibv_query_gid_ex");
    load(x.ib, x.query_gid_table, "_ibv_query_gid_table");
    load(x.ib, x.query_pkey, "ibv_query_pkey");
    load(x.ib, x.alloc_pd, "ibv_alloc_pd");
    load(x.ib, x.dealloc_pd, "ibv_dealloc_pd");
    load(x.ib, x.reg_mr, "ibv_reg_mr");
    load(x.ib, x.reg_mr_iova2, "ibv_reg_mr_iova2");
    load(x.ib, x.reg_dmabuf_mr, "ibv_reg_dmabuf_mr");
    load(x.ib, x.dereg_mr, "ibv_dereg_mr");
    load(x.ib, x.create_comp_channel, "ibv_create_comp_channel");
    load(x.ib, x.destroy_comp_channel, "ibv_destroy_comp_channel");
    load(x.ib, x.create_cq, "ibv_create_cq");
    load(x.ib, x.destroy_cq, "ibv_destroy_cq");
    load(x.ib, x.get_cq_event, "ibv_get_cq_event");
    load(x.ib, x.ack_cq_events, "ibv_ack_cq_events");
    load(x.ib, x.create_srq, "ibv_create_srq");
    load(x.ib, x.destroy_srq, "ibv_destroy_srq");
    load(x.ib, x.create_qp, "ibv_create_qp");
    load(x.ib, x.modify_qp, "ibv_modify_qp");
    load(x.ib, x.query_qp, "ibv_query_qp");
    load(x.ib, x.destroy_qp, "ibv_destroy_qp");
    load(x.ib, x.qp_to_qp_ex, "ibv_qp_to_qp_ex");
    load(x.ib, x.create_ah, "ibv_create_ah");
    load(x.ib, x.destroy_ah, "ibv_destroy_ah");
    load(x.ib, x.get_async_event, "ibv_get_async_event");
    load(x.ib, x.ack_async_event, "ibv_ack_async_event");
    load(x.mlx5, x.dv_is_supported, "mlx5dv_is_supported");
    load(x.mlx5, x.dv_query_device, "mlx5dv_query_device");
    load(x.mlx5, x.dv_create_qp, "mlx5dv_create_qp");
    load(x.mlx5, x.dv_qp_ex_from_ibv_qp_ex, "mlx5dv_qp_ex_from_ibv_qp_ex");
    // Optional, so it bypasses load: the pointer stays null when the library does not export the
    // name, and callers must test it.
    x.pinning_enabled = reinterpret_cast<int (*)()>(::dlsym(x.ib, "vantu_fake_verbs_pinning_enabled"));
    return x;
  }();
  return a;
}

Node open_node(const std::string& device) {
  Node n;
  int count = 0;
  ibv_device** list = api().get_device_list(&count);
  // The list may be null on failure. A match has to be opened before the list is freed, since the
  // ibv_device pointers are only guaranteed until then.
  for (int i = 0; list && i < count; ++i)
    if (device == api().get_device_name(list[i])) n.ctx = api().open_device(list[i]);
  if (list) api().free_device_list(list);
  // No such device, or it did not open: the caller sees a null ctx, which close_node accepts.
  if (!n.ctx) return n;
  n.pd = api().alloc_pd(n.ctx);
  // Each completion queue is shared by all queue pairs make_rc creates on this node, so the 256
  // entries are a common budget: four queue pairs with the default 64 send requests can fill scq.
  n.scq = api().create_cq(n.ctx, 256, nullptr, nullptr, 0);
  n.rcq = api().create_cq(n.ctx, 256, nullptr, nullptr, 0);
  ibv_port_attr pa{};
  ibv_query_port(n.ctx, 1, &pa);  // the header's macro, as the product uses it
  n.ethernet = pa.link_layer == IBV_LINK_LAYER_ETHERNET;
  n.lid = pa.lid;
  // address_of sends this index as the source GID, so gid must be read at the same index for peers
  // to be given the matching address.
  n.gid_index = n.ethernet ? 3 : 0;
  api().query_gid(n.ctx, 1, n.gid_index, &n.gid);
  return n;
}

// Children go before parents: the queues and the protection domain belong to the context. Queue
// pairs must already be gone, as a completion queue or domain still in use cannot be destroyed.
// The reset at the end makes a second call do nothing.
void close_node(Node& n) {
  if (!n.ctx) return;
  api().destroy_cq(n.scq);
  api().destroy_cq(n.rcq);
  api().dealloc_pd(n.pd);
  api().close_device(n.ctx);
  n = Node{};
}

// The new queue pair is in RESET and needs connect_rc before it can send; null means creation
// failed. sq_sig_all stays 0, so only requests posted with IBV_SEND_SIGNALED produce a success
// completion.
ibv_qp* make_rc(Node& n, std::uint32_t max_send_wr, std::uint32_t max_recv_wr) {
  ibv_qp_init_attr a{};
  a.send_cq = n.scq;
  a.recv_cq = n.rcq;
  a.cap.max_send_wr = max_send_wr;
  a.cap.max_recv_wr = max_recv_wr;
  a.cap.max_send_sge = 2;
  a.cap.max_recv_sge = 2;
  a.cap.max_inline_data = 64;
  a.qp_type = IBV_QPT_RC;
  return api().create_qp(n.pd, &a);
}

// Ethernet ports route by GID and need the global header, so lid is ignored there; InfiniBand
// ports use the LID alone and gid is ignored.
ibv_ah_attr address_of(Node& n, const ibv_gid& gid, std::uint16_t lid) {
  ibv_ah_attr av{};
  av.port_num = 1;
  if (n.ethernet) {
    av.is_global = 1;
    av.grh.dgid = gid;
    av.grh.sgid_index = static_cast<std::uint8_t>(n.gid_index);
    av.grh.hop_limit = 64;
  } else {
    av.dlid = lid;
  }
  return av;
}

// Each step needs the state before it, and the mask must name every attribute that transition
// requires. On an error the queue pair stays in the last state reached. The sequence numbers must
// cross over: if this side uses sq_psn 100 and rq_psn 200, the peer needs 200 and 100.
int connect_rc(Node& n, ibv_qp* qp, std::uint32_t remote_qpn, const ibv_gid& remote_gid, std::uint16_t remote_lid,
               std::uint8_t rnr_retry, std::uint8_t min_rnr_timer, int access, std::uint32_t sq_psn,
               std::uint32_t rq_psn) {
  ibv_qp_attr a{};
  a.qp_state = IBV_QPS_INIT;
  a.pkey_index = 0;
  a.port_num = 1;
  a.qp_access_flags = access;
  if (int e = api().modify_qp(qp, &a, IBV_QP_STATE | IBV_QP_PKEY_INDEX | IBV_QP_PORT | IBV_QP_ACCESS_FLAGS)) return e;
  a = {};
  a.qp_state = IBV_QPS_RTR;
  a.path_mtu = IBV_MTU_4096;
  a.dest_qp_num = remote_qpn;
  a.rq_psn = rq_psn;
  a.max_dest_rd_atomic = 16;
  a.min_rnr_timer = min_rnr_timer;
  a.ah_attr = address_of(n, remote_gid, remote_lid);
  if (int e = api().modify_qp(qp, &a,
                              IBV_QP_STATE | IBV_QP_AV | IBV_QP_PATH_MTU | IBV_QP_DEST_QPN | IBV_QP_RQ_PSN |
                                  IBV_QP_MAX_DEST_RD_ATOMIC | IBV_QP_MIN_RNR_TIMER))
    return e;
  a = {};
  a.qp_state = IBV_QPS_RTS;
  a.sq_psn = sq_psn;
  // An exponent, not a duration: 4.096 us * 2^14 is about 67 ms before an unacknowledged packet is
  // retried.
  a.timeout = 14;
  a.retry_cnt = 7;
  a.rnr_retry = rnr_retry;
  a.max_rd_atomic = 16;
  return api().modify_qp(qp, &a,
                         IBV_QP_STATE | IBV_QP_TIMEOUT | IBV_QP_RETRY_CNT | IBV_QP_RNR_RETRY | IBV_QP_SQ_PSN |
                             IBV_QP_MAX_QP_RD_ATOMIC);
}

// Both ends live on one port, so the node's own GID and LID serve as the remote address. If the
// second call fails, the first queue pair is already in RTS.
int connect_pair(Node& n, ibv_qp* a, ibv_qp* b) {
  if (int e = connect_rc(n, a, b->qp_num, n.gid, n.lid)) return e;
  return connect_rc(n, b, a->qp_num, n.gid, n.lid);
}

// True only means a completion arrived; the caller still has to check wc.status. False covers both
// a timeout and a poll error. The queue is polled before the clock is read, so a timeout of 0
// still polls once.
bool wait_wc(ibv_cq* cq, ibv_wc& wc, int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    int n = ibv_poll_cq(cq, 1, &wc);
    if (n == 1) return true;
    if (n < 0 || std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
}

bool spin_wait_wc(ibv_cq* cq, ibv_wc& wc, int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    // The clock is read once per batch, so an expired deadline is noticed only after up to 64
    // empty polls.
    for (int i = 0; i < 64; ++i) {
      const int n = ibv_poll_cq(cq, 1, &wc);
      if (n == 1) return true;
      if (n < 0) return false;
    }
    if (std::chrono::steady_clock::now() > deadline) return false;
    timespec ts{0, 5000};
    // clock_nanosleep returns the error itself instead of setting errno, and writes the time left
    // into ts, so a signal resumes the sleep without lengthening it.
    while (::clock_nanosleep(CLOCK_MONOTONIC, 0, &ts, &ts) == EINTR) {
    }
  }
}

std::string gid_hex(const ibv_gid& g) {
  char b[33];
  // Each call writes two digits and a terminator that the next call overwrites; the last one lands
  // in b[32].
  for (int i = 0; i < 16; ++i) std::snprintf(b + 2 * i, 3, "%02x", g.raw[i]);
  return b;
}

// Missing digits leave zero bytes and an odd last digit is dropped: "fe8" sets only raw[0], to
// 0xfe. Characters that are not hex make std::stoi throw.
ibv_gid gid_from_hex(const std::string& s) {
  ibv_gid g{};
  for (int i = 0; i < 16 && 2 * i + 1 < static_cast<int>(s.size()); ++i)
    g.raw[i] = static_cast<std::uint8_t>(std::stoi(s.substr(2 * i, 2), nullptr, 16));
  return g;
}

int post(ibv_qp* qp, ibv_wr_opcode op, std::uint64_t wr_id, void* addr, std::uint32_t len, std::uint32_t lkey,
         std::uint64_t raddr, std::uint32_t rkey, unsigned flags) {
  // The request and its entry can live on the stack because the provider reads them before the
  // call returns. The buffer at addr must stay valid until completion unless the data is sent
  // inline.
  ibv_sge s{reinterpret_cast<std::uintptr_t>(addr), len, lkey};
  ibv_send_wr wr{};
  wr.wr_id = wr_id;
  wr.sg_list = &s;
  wr.num_sge = 1;
  wr.opcode = op;
  wr.send_flags = flags;
  wr.wr.rdma.remote_addr = raddr;
  wr.wr.rdma.rkey = rkey;
  ibv_send_wr* bad = nullptr;
  return ibv_post_send(qp, &wr, &bad);
}

int post_recv(ibv_qp* qp, std::uint64_t wr_id, void* addr, std::uint32_t len, std::uint32_t lkey) {
  ibv_sge s{reinterpret_cast<std::uintptr_t>(addr), len, lkey};
  ibv_recv_wr wr{};
  wr.wr_id = wr_id;
  wr.sg_list = &s;
  wr.num_sge = 1;
  ibv_recv_wr* bad = nullptr;
  return ibv_post_recv(qp, &wr, &bad);
}

// Maps 2 MiB more than needed and trims both ends to reach the boundary. For 3 MiB, rounded is 4
// MiB and 6 MiB are mapped; if that begins 1 MiB past a boundary, 1 MiB is cut from each end. The
// caller owns the rounded length, not len, and must unmap that much.
void* huge_alloc(std::size_t len) {
  constexpr std::size_t k2M = 2u << 20;
  const std::size_t rounded = (len + k2M - 1) / k2M * k2M;
  void* m = ::mmap(nullptr, rounded + k2M, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (m == MAP_FAILED) return nullptr;
  auto a = reinterpret_cast<std::uintptr_t>(m);
  auto start = (a + k2M - 1) / k2M * k2M;
  if (start > a) ::munmap(m, start - a);
  const std::uintptr_t end = a + rounded + k2M;
  if (end > start + rounded) ::munmap(reinterpret_cast<void*>(start + rounded), end - (start + rounded));
  ::madvise(reinterpret_cast<void*>(start), rounded, MADV_HUGEPAGE);
  return reinterpret_cast<void*>(start);
}

}  // namespace vantu_fake_verbs

#undef ibv_query_port

// The few exported functions the header's inline functions call: forwarded to what dlsym found,
// so the inline code runs as it would against a linked rdma-core.
extern "C" {
int ibv_query_device(ibv_context* c, ibv_device_attr* a) { return vantu_fake_verbs::api().query_device(c, a); }
// The exported symbol takes the older, shorter port structure. The header's macro of this name had
// to be undefined first, or it would rewrite this definition.
int ibv_query_port(ibv_context* c, std::uint8_t p, struct _compat_ibv_port_attr* a) {
  return vantu_fake_verbs::api().query_port_compat(c, p, a);
}
ibv_qp* ibv_create_qp(ibv_pd* pd, ibv_qp_init_attr* a) { return vantu_fake_verbs::api().create_qp(pd, a); }
ibv_srq* ibv_create_srq(ibv_pd* pd, ibv_srq_init_attr* a) { return vantu_fake_verbs::api().create_srq(pd, a); }
// The last argument is the caller's size of ibv_gid_entry, passed on unchanged so the library
// knows which layout it fills.
int _ibv_query_gid_ex(ibv_context* c, std::uint32_t p, std::uint32_t i, ibv_gid_entry* e, std::uint32_t f,
                      std::size_t s) {
  return vantu_fake_verbs::api().query_gid_ex(c, p, i, e, f, s);
}
ssize_t _ibv_query_gid_table(ibv_context* c, ibv_gid_entry* e, std::size_t m, std::uint32_t f, std::size_t s) {
  return vantu_fake_verbs::api().query_gid_table(c, e, m, f, s);
}
}
