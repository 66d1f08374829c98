// The verbs entry points as a program without a link-time rdma-core gets them: opened by name
// with dlopen, resolved with dlsym, the header's inline functions used for the rest.
#pragma once

#include <infiniband/mlx5dv.h>
#include <infiniband/verbs.h>

#include <cstdint>
#include <string>

namespace vantu_fake_verbs {

struct Api {
  void* ib = nullptr;
  void* mlx5 = nullptr;
  decltype(&::ibv_get_device_list) get_device_list = nullptr;
  decltype(&::ibv_free_device_list) free_device_list = nullptr;
  decltype(&::ibv_get_device_name) get_device_name = nullptr;
  decltype(&::ibv_open_device) open_device = nullptr;
  decltype(&::ibv_close_device) close_device = nullptr;
  decltype(&::ibv_query_device) query_device = nullptr;
  int (*query_port_compat)(ibv_context*, std::uint8_t, struct _compat_ibv_port_attr*) = nullptr;
  decltype(&::ibv_query_gid) query_gid = nullptr;
  decltype(&::_ibv_query_gid_ex) query_gid_ex = nullptr;
  decltype(&::_ibv_query_gid_table) query_gid_table = nullptr;
  decltype(&::ibv_query_pkey) query_pkey = nullptr;
  decltype(&::ibv_alloc_pd) alloc_pd = nullptr;
  decltype(&::ibv_dealloc_pd) dealloc_pd = nullptr;
  decltype(&::ibv_reg_mr) reg_mr = nullptr;
  decltype(&::ibv_reg_mr_iova2) reg_mr_iova2 = nullptr;
  decltype(&::ibv_reg_dmabuf_mr) reg_dmabuf_mr = nullptr;
  decltype(&::ibv_dereg_mr) dereg_mr = nullptr;
  decltype(&::ibv_create_comp_channel) create_comp_channel = nullptr;
  decltype(&::ibv_destroy_comp_channel) destroy_comp_channel = nullptr;
  decltype(&::ibv_create_cq) create_cq = nullptr;
  decltype(&::ibv_destroy_cq) destroy_cq = nullptr;
  decltype(&::ibv_get_cq_event) get_cq_event = nullptr;
  decltype(&::ibv_ack_cq_events) ack_cq_events = nullptr;
  decltype(&::ibv_create_srq) create_srq = nullptr;
  decltype(&::ibv_destroy_srq) destroy_srq = nullptr;
  decltype(&::ibv_create_qp) create_qp = nullptr;
  decltype(&::ibv_modify_qp) modify_qp = nullptr;
  decltype(&::ibv_query_qp) query_qp = nullptr;
  decltype(&::ibv_destroy_qp) destroy_qp = nullptr;
  decltype(&::ibv_qp_to_qp_ex) qp_to_qp_ex = nullptr;
  decltype(&::ibv_create_ah) create_ah = nullptr;
  decltype(&::ibv_destroy_ah) destroy_ah = nullptr;
  decltype(&::ibv_get_async_event) get_async_event = nullptr;
  decltype(&::ibv_ack_async_event) ack_async_event = nullptr;
  decltype(&::mlx5dv_is_supported) dv_is_supported = nullptr;
  decltype(&::mlx5dv_query_device) dv_query_device = nullptr;
  decltype(&::mlx5dv_create_qp) dv_create_qp = nullptr;
  decltype(&::mlx5dv_qp_ex_from_ibv_qp_ex) dv_qp_ex_from_ibv_qp_ex = nullptr;
  int (*pinning_enabled)() = nullptr;
};

// Loads libibverbs.so.1 and libmlx5.so.1 once; aborts with a message when a name is missing.
Api& api();

// One opened device with what a queue pair needs.
struct Node {
  ibv_context* ctx = nullptr;
  ibv_pd* pd = nullptr;
  ibv_cq* scq = nullptr;
  ibv_cq* rcq = nullptr;
  bool ethernet = true;
  int gid_index = 0;
  ibv_gid gid{};
  std::uint16_t lid = 0;
};

Node open_node(const std::string& device);
void close_node(Node& n);
ibv_qp* make_rc(Node& n, std::uint32_t max_send_wr = 64, std::uint32_t max_recv_wr = 64);
// RESET -> INIT -> RTR -> RTS towards a peer's queue pair; the first failing verbs error or 0.
int connect_rc(Node& n, ibv_qp* qp, std::uint32_t remote_qpn, const ibv_gid& remote_gid, std::uint16_t remote_lid,
               std::uint8_t rnr_retry = 7, std::uint8_t min_rnr_timer = 1, int access = 7, std::uint32_t sq_psn = 0,
               std::uint32_t rq_psn = 0);
// Two queue pairs of one node connected to each other with the defaults above; the first failing
// verbs error or 0.
int connect_pair(Node& n, ibv_qp* a, ibv_qp* b);
ibv_ah_attr address_of(Node& n, const ibv_gid& gid, std::uint16_t lid);
// Waits for one completion within `timeout_ms`.
bool wait_wc(ibv_cq* cq, ibv_wc& wc, int timeout_ms);
// As a client engine waits: batches of 64 polls with 5 us of sleep between them.
bool spin_wait_wc(ibv_cq* cq, ibv_wc& wc, int timeout_ms);
std::string gid_hex(const ibv_gid& g);
ibv_gid gid_from_hex(const std::string& s);
// A one-entry work request.
int post(ibv_qp* qp, ibv_wr_opcode op, std::uint64_t wr_id, void* addr, std::uint32_t len, std::uint32_t lkey,
         std::uint64_t raddr = 0, std::uint32_t rkey = 0, unsigned flags = IBV_SEND_SIGNALED);
int post_recv(ibv_qp* qp, std::uint64_t wr_id, void* addr, std::uint32_t len, std::uint32_t lkey);
// Anonymous memory on a 2 MiB boundary with transparent huge pages asked for, like a huge-page pool.
void* huge_alloc(std::size_t len);

}  // namespace vantu_fake_verbs
