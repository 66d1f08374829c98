/*
 * Opens libibverbs and libmlx5 at run time, fills one table with their function addresses, and
 * forwards calls through it. The first call to any wrapper triggers the load, and later calls read
 * the same constant table. A wrapper tests its entry before calling it, so an absent library or
 * symbol becomes an error return instead of a jump through null. The form of that error follows
 * the wrapped call: null with errno, a positive code, -1 with errno, or a negative code.
 */
#include "client/src/rdma/verbs_loader.hpp"

#include <dlfcn.h>

#include <cerrno>
#include <cstring>

namespace vantu_client::verbs {

namespace {

// F is deduced from the table member, so the cast takes that member's signature. Nothing checks
// the signature against the symbol name, so the two must be kept in step by hand.
template <class F>
void resolve(void* lib, F& f, const char* name) {
  // The null test matters because glibc treats a null handle as RTLD_DEFAULT and would search the
  // whole process instead of failing.
  f = lib ? reinterpret_cast<F>(::dlsym(lib, name)) : nullptr;
}

Table load() {
  Table t;
  // RTLD_LOCAL keeps the provider's names out of the process; libmlx5 finds libibverbs by its
  // own dependency.
  t.ibverbs = ::dlopen("libibverbs.so.1", RTLD_NOW | RTLD_LOCAL);
  // Each handle may be null independently: without libmlx5 only the dv entries stay null, and the
  // plain verbs remain usable.
  t.mlx5 = ::dlopen("libmlx5.so.1", RTLD_NOW | RTLD_LOCAL);
  void* ib = t.ibverbs;
  resolve(ib, t.get_device_list, "ibv_get_device_list");
  resolve(ib, t.free_device_list, "ibv_free_device_list");
  resolve(ib, t.get_device_name, "ibv_get_device_name");
  resolve(ib, t.open_device, "ibv_open_device");
  resolve(ib, t.close_device, "ibv_close_device");
  resolve(ib, t.query_device, "ibv_query_device");
  resolve(ib, t.query_port, "ibv_query_port");
  resolve(ib, t.query_gid, "ibv_query_gid");
  resolve(ib, t.query_gid_type, "ibv_query_gid_type");
  // The exported symbol has a leading underscore; the public name is an inline header wrapper that
  // adds the entry size.
  resolve(ib, t.query_gid_table, "_ibv_query_gid_table");
  resolve(ib, t.query_pkey, "ibv_query_pkey");
  resolve(ib, t.alloc_pd, "ibv_alloc_pd");
  resolve(ib, t.dealloc_pd, "ibv_dealloc_pd");
  resolve(ib, t.reg_mr, "ibv_reg_mr");
  resolve(ib, t.reg_mr_iova2, "ibv_reg_mr_iova2");
  resolve(ib, t.dereg_mr, "ibv_dereg_mr");
  resolve(ib, t.reg_dmabuf_mr, "ibv_reg_dmabuf_mr");
  resolve(ib, t.create_cq, "ibv_create_cq");
  resolve(ib, t.destroy_cq, "ibv_destroy_cq");
  resolve(ib, t.create_srq, "ibv_create_srq");
  resolve(ib, t.destroy_srq, "ibv_destroy_srq");
  resolve(ib, t.create_qp, "ibv_create_qp");
  resolve(ib, t.modify_qp, "ibv_modify_qp");
  resolve(ib, t.query_qp, "ibv_query_qp");
  resolve(ib, t.destroy_qp, "ibv_destroy_qp");
  resolve(ib, t.qp_to_qp_ex, "ibv_qp_to_qp_ex");
  resolve(ib, t.create_ah, "ibv_create_ah");
  resolve(ib, t.destroy_ah, "ibv_destroy_ah");
  resolve(ib, t.get_async_event, "ibv_get_async_event");
  resolve(ib, t.ack_async_event, "ibv_ack_async_event");
  void* dv = t.mlx5;
  resolve(dv, t.dv_is_supported, "mlx5dv_is_supported");
  resolve(dv, t.dv_query_device, "mlx5dv_query_device");
  resolve(dv, t.dv_create_qp, "mlx5dv_create_qp");
  resolve(dv, t.dv_qp_ex_from_ibv_qp_ex, "mlx5dv_qp_ex_from_ibv_qp_ex");
  return t;
}

// P is the pointee, so a function returning ibv_device** uses missing_ptr<ibv_device*>.
template <class P>
P* missing_ptr() {
  errno = EOPNOTSUPP;
  return nullptr;
}

}  // namespace

const Table& table() {
  // A failed load is kept as well: installing the libraries later has no effect until the process
  // restarts.
  static const Table t = load();
  return t;
}

ibv_device** get_device_list(int* num) {
  if (!table().get_device_list) {
    // A caller that loops over the count without testing the pointer then sees zero devices.
    if (num) *num = 0;
    return missing_ptr<ibv_device*>();
  }
  return table().get_device_list(num);
}

void free_device_list(ibv_device** list) {
  if (list && table().free_device_list) table().free_device_list(list);
}

const char* get_device_name(ibv_device* dev) {
  return table().get_device_name ? table().get_device_name(dev) : missing_ptr<const char>();
}

ibv_context* open_device(ibv_device* dev) {
  return table().open_device ? table().open_device(dev) : missing_ptr<ibv_context>();
}

int close_device(ibv_context* ctx) { return table().close_device ? table().close_device(ctx) : EOPNOTSUPP; }

int query_device_ex(ibv_context* ctx, ibv_device_attr_ex* attr) {
  // The macro yields null when the context has no extended operations or the provider leaves this
  // one unset.
  if (verbs_context* vctx = verbs_get_ctx_op(ctx, query_device_ex)) {
    int rc = vctx->query_device_ex(ctx, nullptr, attr, sizeof *attr);
    // Only "not supported" answers fall through to the plain query. Success (0) or a real failure
    // such as EINVAL is returned as it is.
    if (rc != EOPNOTSUPP && rc != ENOSYS) return rc;
  }
  // The plain query fills only orig_attr, so clearing first makes the extended fields read as
  // zero, not as stale data.
  std::memset(attr, 0, sizeof *attr);
  return table().query_device ? table().query_device(ctx, &attr->orig_attr) : EOPNOTSUPP;
}

int query_port(ibv_context* ctx, std::uint8_t port, ibv_port_attr* attr) {
  // Passing the size tells the provider how much of the caller's structure it may fill.
  if (verbs_context* vctx = verbs_get_ctx_op(ctx, query_port)) return vctx->query_port(ctx, port, attr, sizeof *attr);
  // The compatibility entry point knows a shorter structure, so fields added later would otherwise
  // stay uninitialised. The clearing also happens when EOPNOTSUPP follows.
  std::memset(attr, 0, sizeof *attr);
  if (!table().query_port) return EOPNOTSUPP;
  return table().query_port(ctx, port, reinterpret_cast<struct _compat_ibv_port_attr*>(attr));
}

int query_gid(ibv_context* ctx, std::uint8_t port, int index, ibv_gid* gid) {
  if (!table().query_gid) {
    errno = EOPNOTSUPP;
    return -1;
  }
  return table().query_gid(ctx, port, index, gid);
}

int query_gid_type(ibv_context* ctx, std::uint8_t port, unsigned index, int* type) {
  return table().query_gid_type ? table().query_gid_type(ctx, port, index, type) : EOPNOTSUPP;
}

ssize_t query_gid_table(ibv_context* ctx, ibv_gid_entry* entries, std::size_t max) {
  if (!table().query_gid_table) return -EOPNOTSUPP;
  // The 0 is the flags argument; the entry size tells the library which structure layout the
  // caller was built with.
  return table().query_gid_table(ctx, entries, max, 0, sizeof(ibv_gid_entry));
}

ibv_pd* alloc_pd(ibv_context* ctx) { return table().alloc_pd ? table().alloc_pd(ctx) : missing_ptr<ibv_pd>(); }

int dealloc_pd(ibv_pd* pd) { return table().dealloc_pd ? table().dealloc_pd(pd) : EOPNOTSUPP; }

ibv_mr* reg_mr(ibv_pd* pd, void* addr, std::size_t len, int access) {
  // Optional bits, such as IBV_ACCESS_RELAXED_ORDERING, are hints that a provider may ignore, but
  // plain ibv_reg_mr is not the route for them. Without the iova2 entry the registration fails
  // here; the bits are not silently dropped.
  if ((access & IBV_ACCESS_OPTIONAL_RANGE) != 0) {
    if (!table().reg_mr_iova2) return missing_ptr<ibv_mr>();
    // The iova equals the buffer address, so memory at 0x10000 is addressed by peers as 0x10000,
    // just as with the plain call.
    return table().reg_mr_iova2(pd, addr, len, reinterpret_cast<std::uintptr_t>(addr), static_cast<unsigned>(access));
  }
  return table().reg_mr ? table().reg_mr(pd, addr, len, access) : missing_ptr<ibv_mr>();
}

int dereg_mr(ibv_mr* mr) { return table().dereg_mr ? table().dereg_mr(mr) : EOPNOTSUPP; }

ibv_mr* reg_dmabuf_mr(ibv_pd* pd, std::uint64_t offset, std::size_t len, std::uint64_t iova, int fd, int access) {
  return table().reg_dmabuf_mr ? table().reg_dmabuf_mr(pd, offset, len, iova, fd, access) : missing_ptr<ibv_mr>();
}

ibv_cq* create_cq(ibv_context* ctx, int cqe, void* cq_context, ibv_comp_channel* channel, int vector) {
  return table().create_cq ? table().create_cq(ctx, cqe, cq_context, channel, vector) : missing_ptr<ibv_cq>();
}

int destroy_cq(ibv_cq* cq) { return table().destroy_cq ? table().destroy_cq(cq) : EOPNOTSUPP; }

ibv_srq* create_srq(ibv_pd* pd, ibv_srq_init_attr* attr) {
  return table().create_srq ? table().create_srq(pd, attr) : missing_ptr<ibv_srq>();
}

int destroy_srq(ibv_srq* srq) { return table().destroy_srq ? table().destroy_srq(srq) : EOPNOTSUPP; }

ibv_qp* create_qp(ibv_pd* pd, ibv_qp_init_attr* attr) {
  return table().create_qp ? table().create_qp(pd, attr) : missing_ptr<ibv_qp>();
}

int modify_qp(ibv_qp* qp, ibv_qp_attr* attr, int mask) {
  return table().modify_qp ? table().modify_qp(qp, attr, mask) : EOPNOTSUPP;
}

int destroy_qp(ibv_qp* qp) { return table().destroy_qp ? table().destroy_qp(qp) : EOPNOTSUPP; }

ibv_qp_ex* qp_to_qp_ex(ibv_qp* qp) {
  return table().qp_to_qp_ex ? table().qp_to_qp_ex(qp) : missing_ptr<ibv_qp_ex>();
}

ibv_ah* create_ah(ibv_pd* pd, ibv_ah_attr* attr) {
  return table().create_ah ? table().create_ah(pd, attr) : missing_ptr<ibv_ah>();
}

int destroy_ah(ibv_ah* ah) { return table().destroy_ah ? table().destroy_ah(ah) : EOPNOTSUPP; }

int get_async_event(ibv_context* ctx, ibv_async_event* event) {
  // Follows the verbs convention for this call, so callers test for -1 and read errno, unlike the
  // calls that return the code directly.
  if (!table().get_async_event) {
    errno = EOPNOTSUPP;
    return -1;
  }
  return table().get_async_event(ctx, event);
}

void ack_async_event(ibv_async_event* event) {
  // Each event obtained from get_async_event must be acknowledged, because destroying the object
  // it refers to waits for that.
  if (table().ack_async_event) table().ack_async_event(event);
}

int dv_query_device(ibv_context* ctx, mlx5dv_context* attr) {
  return table().dv_query_device ? table().dv_query_device(ctx, attr) : EOPNOTSUPP;
}

// To post extended mlx5 work requests, pass the resulting queue pair to qp_to_qp_ex, then that
// result to dv_qp_ex_from_ibv_qp_ex.
ibv_qp* dv_create_qp(ibv_context* ctx, ibv_qp_init_attr_ex* attr, mlx5dv_qp_init_attr* dv_attr) {
  return table().dv_create_qp ? table().dv_create_qp(ctx, attr, dv_attr) : missing_ptr<ibv_qp>();
}

mlx5dv_qp_ex* dv_qp_ex_from_ibv_qp_ex(ibv_qp_ex* qp) {
  return table().dv_qp_ex_from_ibv_qp_ex ? table().dv_qp_ex_from_ibv_qp_ex(qp) : missing_ptr<mlx5dv_qp_ex>();
}

}  // namespace vantu_client::verbs
