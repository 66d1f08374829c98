// What the software libmlx5 needs from the software libibverbs it is loaded with.
#pragma once

#include <infiniband/mlx5dv.h>
#include <infiniband/verbs.h>

#include <cstdint>

extern "C" {
// Creates an RC queue pair (kind 0), a DC initiator (1) or a DC target (2).
__attribute__((visibility("default"))) ibv_qp* vantu_fake_verbs_create_qp(ibv_context* ctx, ibv_qp_init_attr_ex* attr,
                                                                          int kind, std::uint64_t dct_key);
// The mlx5 interface of a queue pair made here; null for anything else.
__attribute__((visibility("default"))) mlx5dv_qp_ex* vantu_fake_verbs_dv_qp(ibv_qp_ex* qp);
// 1 when the device (or the context's device) is described as mlx5 / as DC-capable; -1 when not ours.
__attribute__((visibility("default"))) int vantu_fake_verbs_device_is(ibv_device* dev, int what);
__attribute__((visibility("default"))) int vantu_fake_verbs_context_is(ibv_context* ctx, int what);
// 1 when registrations record their page frames (so stale registrations are caught), else 0.
__attribute__((visibility("default"))) int vantu_fake_verbs_pinning_enabled(void);
}

namespace vantu_fake_verbs {
constexpr int kIsMlx5 = 0;
constexpr int kIsDc = 1;
}  // namespace vantu_fake_verbs
