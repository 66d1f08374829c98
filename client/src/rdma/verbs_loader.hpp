// rdma-core opened at run time: libibverbs.so.1 and libmlx5.so.1 are loaded once per process and
// every exported function is looked up by name, so no deliverable links rdma-core and a host
// without it runs without RDMA. A missing library or function makes its call fail with
// EOPNOTSUPP. Calls that rdma-core's headers implement inline through the provider's tables
// (post, poll, the extended work-request calls, mlx5dv_wr_set_dc_addr) use the header directly.
#pragma once

#include <infiniband/mlx5dv.h>
#include <infiniband/verbs.h>

#include <cstddef>
#include <cstdint>

namespace vantu_client::verbs {

// The resolved entry points; a null entry is a function the loaded libraries do not have.
struct Table {
  void* ibverbs = nullptr;
  void* mlx5 = nullptr;
  ibv_device** (*get_device_list)(int*) = nullptr;
  void (*free_device_list)(ibv_device**) = nullptr;
  const char* (*get_device_name)(ibv_device*) = nullptr;
  ibv_context* (*open_device)(ibv_device*) = nullptr;
  int (*close_device)(ibv_context*) = nullptr;
  int (*query_device)(ibv_context*, ibv_device_attr*) = nullptr;
  int (*query_port)(ibv_context*, std::uint8_t, struct _compat_ibv_port_attr*) = nullptr;
  int (*query_gid)(ibv_context*, std::uint8_t, int, ibv_gid*) = nullptr;
  int (*query_gid_type)(ibv_context*, std::uint8_t, unsigned, int*) = nullptr;
  ssize_t (*query_gid_table)(ibv_context*, ibv_gid_entry*, std::size_t, std::uint32_t, std::size_t) = nullptr;
  int (*query_pkey)(ibv_context*, std::uint8_t, int, __be16*) = nullptr;
  ibv_pd* (*alloc_pd)(ibv_context*) = nullptr;
  int (*dealloc_pd)(ibv_pd*) = nullptr;
  ibv_mr* (*reg_mr)(ibv_pd*, void*, std::size_t, int) = nullptr;
  ibv_mr* (*reg_mr_iova2)(ibv_pd*, void*, std::size_t, std::uint64_t, unsigned) = nullptr;
  int (*dereg_mr)(ibv_mr*) = nullptr;
  ibv_mr* (*reg_dmabuf_mr)(ibv_pd*, std::uint64_t, std::size_t, std::uint64_t, int, int) = nullptr;  // rdma-core 34+
  ibv_cq* (*create_cq)(ibv_context*, int, void*, ibv_comp_channel*, int) = nullptr;
  int (*destroy_cq)(ibv_cq*) = nullptr;
  ibv_srq* (*create_srq)(ibv_pd*, ibv_srq_init_attr*) = nullptr;
  int (*destroy_srq)(ibv_srq*) = nullptr;
  ibv_qp* (*create_qp)(ibv_pd*, ibv_qp_init_attr*) = nullptr;
  int (*modify_qp)(ibv_qp*, ibv_qp_attr*, int) = nullptr;
  int (*query_qp)(ibv_qp*, ibv_qp_attr*, int, ibv_qp_init_attr*) = nullptr;
  int (*destroy_qp)(ibv_qp*) = nullptr;
  ibv_qp_ex* (*qp_to_qp_ex)(ibv_qp*) = nullptr;
  ibv_ah* (*create_ah)(ibv_pd*, ibv_ah_attr*) = nullptr;
  int (*destroy_ah)(ibv_ah*) = nullptr;
  int (*get_async_event)(ibv_context*, ibv_async_event*) = nullptr;
  void (*ack_async_event)(ibv_async_event*) = nullptr;
  bool (*dv_is_supported)(ibv_device*) = nullptr;
  int (*dv_query_device)(ibv_context*, mlx5dv_context*) = nullptr;
  ibv_qp* (*dv_create_qp)(ibv_context*, ibv_qp_init_attr_ex*, mlx5dv_qp_init_attr*) = nullptr;
  mlx5dv_qp_ex* (*dv_qp_ex_from_ibv_qp_ex)(ibv_qp_ex*) = nullptr;
};

// Loads the libraries on first use (thread-safe, once per process).
const Table& table();

// Thin calls over the table. Pointer results are null with errno EOPNOTSUPP when the function is
// missing; int results are EOPNOTSUPP (the verbs convention of a positive errno) or, where the
// verbs call answers -1 and sets errno, -1 with errno EOPNOTSUPP.
ibv_device** get_device_list(int* num);
void free_device_list(ibv_device** list);
const char* get_device_name(ibv_device* dev);
ibv_context* open_device(ibv_device* dev);
int close_device(ibv_context* ctx);
// The extended query through the provider's table, the plain query where it has none.
int query_device_ex(ibv_context* ctx, ibv_device_attr_ex* attr);
// The provider's sized port query, or the compatibility entry point.
int query_port(ibv_context* ctx, std::uint8_t port, ibv_port_attr* attr);
int query_gid(ibv_context* ctx, std::uint8_t port, int index, ibv_gid* gid);
int query_gid_type(ibv_context* ctx, std::uint8_t port, unsigned index, int* type);
// Entries read, or a negative errno (-EOPNOTSUPP when the call is missing).
ssize_t query_gid_table(ibv_context* ctx, ibv_gid_entry* entries, std::size_t max);
ibv_pd* alloc_pd(ibv_context* ctx);
int dealloc_pd(ibv_pd* pd);
// As the header's ibv_reg_mr: optional access bits go through the iova form.
ibv_mr* reg_mr(ibv_pd* pd, void* addr, std::size_t len, int access);
int dereg_mr(ibv_mr* mr);
// A dma-buf registration; null with errno EOPNOTSUPP when libibverbs predates it.
ibv_mr* reg_dmabuf_mr(ibv_pd* pd, std::uint64_t offset, std::size_t len, std::uint64_t iova, int fd, int access);
ibv_cq* create_cq(ibv_context* ctx, int cqe, void* cq_context, ibv_comp_channel* channel, int vector);
int destroy_cq(ibv_cq* cq);
ibv_srq* create_srq(ibv_pd* pd, ibv_srq_init_attr* attr);
int destroy_srq(ibv_srq* srq);
ibv_qp* create_qp(ibv_pd* pd, ibv_qp_init_attr* attr);
int modify_qp(ibv_qp* qp, ibv_qp_attr* attr, int mask);
int destroy_qp(ibv_qp* qp);
ibv_qp_ex* qp_to_qp_ex(ibv_qp* qp);
ibv_ah* create_ah(ibv_pd* pd, ibv_ah_attr* attr);
int destroy_ah(ibv_ah* ah);
int get_async_event(ibv_context* ctx, ibv_async_event* event);
void ack_async_event(ibv_async_event* event);
int dv_query_device(ibv_context* ctx, mlx5dv_context* attr);
ibv_qp* dv_create_qp(ibv_context* ctx, ibv_qp_init_attr_ex* attr, mlx5dv_qp_init_attr* dv_attr);
mlx5dv_qp_ex* dv_qp_ex_from_ibv_qp_ex(ibv_qp_ex* qp);

}  // namespace vantu_client::verbs
