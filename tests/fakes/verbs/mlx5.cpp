// The software libmlx5.so.1: the mlx5 direct-verbs entry points over the software libibverbs.
#include <cerrno>
#include <cstring>

#include "tests/fakes/verbs/provider.hpp"

// Answers direct-verbs calls by checking the device's described capabilities, then handing queue
// pair work to the software libibverbs; no state is kept here. Queue pair creation needs an mlx5
// device, and the DC kinds also need DC capability. Functions returning a pointer report failure
// as null plus errno, while those returning int return the error code itself.
#define EXPORT extern "C" __attribute__((visibility("default")))

using vantu_fake_verbs::kIsDc;
using vantu_fake_verbs::kIsMlx5;

EXPORT bool mlx5dv_is_supported(ibv_device* dev) { return vantu_fake_verbs_device_is(dev, kIsMlx5) == 1; }

// Answers only for devices described as DC-capable mlx5 devices.
EXPORT int mlx5dv_query_device(ibv_context* ctx, mlx5dv_context* out) {
  if (!ctx || !out) return EINVAL;
  if (vantu_fake_verbs_context_is(ctx, kIsDc) != 1) return EOPNOTSUPP;
  // comp_mask is both request and answer, so it must be saved before the memset clears it.
  const std::uint64_t asked = out->comp_mask;
  std::memset(out, 0, sizeof *out);
  out->version = 1;
  out->flags = MLX5DV_CONTEXT_FLAGS_CQE_V1;
  // Unsupported request bits are dropped, not refused; the fields behind a granted bit stay zero.
  out->comp_mask = asked & (MLX5DV_CONTEXT_MASK_DC_ODP_CAPS | MLX5DV_CONTEXT_MASK_DCI_STREAMS);
  return 0;
}

EXPORT ibv_qp* mlx5dv_create_qp(ibv_context* ctx, ibv_qp_init_attr_ex* attr, mlx5dv_qp_init_attr* dv) {
  if (!ctx || !attr) {
    errno = EINVAL;
    return nullptr;
  }
  if (vantu_fake_verbs_context_is(ctx, kIsMlx5) != 1) {
    errno = EOPNOTSUPP;
    return nullptr;
  }
  // Without the DC bit, a null dv or a mask holding at most SEND_OPS_FLAGS gives an ordinary queue
  // pair (kind 0, key 0).
  if (!dv || !(dv->comp_mask & MLX5DV_QP_INIT_ATTR_MASK_DC))
    return dv && (dv->comp_mask & ~static_cast<std::uint64_t>(MLX5DV_QP_INIT_ATTR_MASK_SEND_OPS_FLAGS))
               ? (errno = EOPNOTSUPP, nullptr)
               : vantu_fake_verbs_create_qp(ctx, attr, 0, 0);
  if (dv->comp_mask & ~static_cast<std::uint64_t>(MLX5DV_QP_INIT_ATTR_MASK_DC | MLX5DV_QP_INIT_ATTR_MASK_SEND_OPS_FLAGS)) {
    errno = EOPNOTSUPP;
    return nullptr;
  }
  if (vantu_fake_verbs_context_is(ctx, kIsDc) != 1) {
    errno = EOPNOTSUPP;
    return nullptr;
  }
  // Kinds 1 and 2 match kDci and kDct in wire::QpKind; only a DCT carries an access key.
  switch (dv->dc_init_attr.dc_type) {
    case MLX5DV_DCTYPE_DCI: return vantu_fake_verbs_create_qp(ctx, attr, 1, 0);
    case MLX5DV_DCTYPE_DCT: return vantu_fake_verbs_create_qp(ctx, attr, 2, dv->dc_init_attr.dct_access_key);
    default: errno = EINVAL; return nullptr;
  }
}

EXPORT mlx5dv_qp_ex* mlx5dv_qp_ex_from_ibv_qp_ex(ibv_qp_ex* qp) { return vantu_fake_verbs_dv_qp(qp); }

EXPORT ibv_context* mlx5dv_open_device(ibv_device*, mlx5dv_context_attr*) {
  errno = EOPNOTSUPP;
  return nullptr;
}

EXPORT int mlx5dv_init_obj(mlx5dv_obj*, std::uint64_t) { return EOPNOTSUPP; }
