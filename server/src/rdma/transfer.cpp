// Server-issued one-sided READ and WRITE between slabs of the pool and a client's buffer: over a
// DC initiator when the connection id names a DC attachment, else over its RC queue pair.
#include <chrono>

#include <fmt/format.h>

#include "common/src/log.hpp"
#include "server/src/rdma/handler.hpp"

namespace vantu::rdma::server {

namespace verbs = vantu_client::verbs;

namespace {

constexpr std::string_view kTarget = "vantu::rdma::server";

// The initiator's one-byte lock: bit 0 owned, bit 1 someone waits.
bool try_lock(Dci& d) {
  // A failed exchange reloads v, so the loop looks at bit 0 again: a spurious failure is retried,
  // while a lock taken meanwhile ends the loop with false. Or-ing in 1 keeps a waiter bit that is
  // already set.
  std::uint8_t v = d.lock.load(std::memory_order_relaxed);
  while (!(v & 1))
    if (d.lock.compare_exchange_weak(v, static_cast<std::uint8_t>(v | 1), std::memory_order_acquire)) return true;
  return false;
}

void lock(Dci& d) {
  for (;;) {
    std::uint8_t v = d.lock.load(std::memory_order_relaxed);
    if (!(v & 1)) {
      if (d.lock.compare_exchange_weak(v, static_cast<std::uint8_t>(v | 1), std::memory_order_acquire)) return;
      continue;
    }
    // Bit 1 has to be in place before sleeping, because unlock notifies only when it finds that
    // bit. An owned lock goes from 1 to 3, the waiter sleeps on 3, and unlock swaps in 0, sees the
    // 2 and wakes it. If the byte changes before the wait begins, the wait returns at once and the
    // loop starts over.
    if (!(v & 2) && !d.lock.compare_exchange_weak(v, static_cast<std::uint8_t>(v | 2), std::memory_order_relaxed))
      continue;
    d.lock.wait(static_cast<std::uint8_t>(v | 2), std::memory_order_relaxed);
  }
}

void unlock(Dci& d) {
  // A woken waiter sets bit 1 again if it has to wait once more.
  if (d.lock.exchange(0, std::memory_order_release) & 2) d.lock.notify_all();
}

}  // namespace

// Returns an initiator with its lock held, which the caller must give back, and sets idx to its
// position. Null means the pool is empty or no live initiator was found. With 4 initiators and a
// counter of 6 the search starts at 2 and goes on to 3, 0 and 1, so successive calls spread over
// the pool.
Dci* acquire_dci(DciPool& pool, std::size_t& idx) {
  const std::size_t n = pool.initiators.size();
  if (n == 0) return nullptr;
  const std::size_t start = pool.round_robin.fetch_add(1, std::memory_order_relaxed) % n;
  for (std::size_t i = 0; i < n; ++i) {
    idx = (start + i) % n;
    Dci& d = *pool.initiators[idx];
    if (d.dead.load(std::memory_order_acquire)) continue;
    if (!try_lock(d)) continue;
    // The previous owner may have marked it dead between the first check and our taking the lock,
    // so the flag is read again under the lock.
    if (!d.dead.load(std::memory_order_acquire)) return &d;
    unlock(d);
  }
  // Everything live was busy, so this pass blocks on the first live initiator in the same order.
  // It moves on to the next one only if that one turns out dead once locked.
  for (std::size_t i = 0; i < n; ++i) {
    idx = (start + i) % n;
    Dci& d = *pool.initiators[idx];
    if (d.dead.load(std::memory_order_acquire)) continue;
    lock(d);
    if (!d.dead.load(std::memory_order_acquire)) return &d;
    unlock(d);
  }
  return nullptr;
}

void release_dci(Dci& d) { unlock(d); }

namespace {

int set_state(ibv_qp* qp, ibv_qp_state st) {
  ibv_qp_attr a{};
  a.qp_state = st;
  return verbs::modify_qp(qp, &a, IBV_QP_STATE);
}

// Codes that are zero or negative carry no errno value and are reported as EIO.
std::string os_text(int err) { return os_error_text(err > 0 ? err : EIO); }

}  // namespace

// Keeps the initiator locked from building the request until its completion has been handled, so
// callers cannot interleave requests on one queue pair and recovery has it to itself. A failed
// transfer is returned as failed even when the initiator was brought back successfully.
Status dc_transfer(DciPool& pool, const handler::DcAttachment& att, DcDirection dir, std::uint64_t local_addr,
                   std::uint32_t lkey, std::uint64_t remote_addr, std::uint32_t rkey, std::uint32_t len,
                   std::uint64_t wr_id) {
  std::size_t idx = 0;
  Dci* d = acquire_dci(pool, idx);
  if (!d) return fail("no live DCI available");
  ibv_qp_ex* qx = d->qpx;
  ibv_wr_start(qx);
  // The id and flags are picked up by the operation call that follows, so they must be set before
  // it; the DC address and the local buffer then complete that same request.
  qx->wr_id = wr_id;
  qx->wr_flags = IBV_SEND_SIGNALED;
  if (dir == DcDirection::Read) ibv_wr_rdma_read(qx, rkey, remote_addr);
  else ibv_wr_rdma_write(qx, rkey, remote_addr);
  mlx5dv_wr_set_dc_addr(d->dvqp, att.peer->ah[idx % handler::AhSet::kSlots], att.dctn, att.dc_key);
  ibv_wr_set_sge(qx, lkey, local_addr, len);
  if (int rc = ibv_wr_complete(qx); rc != 0) {
    unlock(*d);
    return fail(fmt::format("ibv_wr_complete failed: {}", rc));
  }
  auto st = handler::wait_completion(*d->send_cq, wr_id, dir == DcDirection::Read ? "DC READ" : "DC WRITE");
  // After a failed completion the queue pair is taken through ERROR, a flush of its send queue,
  // RESET and arm_dci, so that leftovers of this request do not meet the next one. If a step fails
  // the initiator is marked dead while still locked, so a caller waiting in acquire_dci sees the
  // flag as soon as it gets the lock.
  if (!st) {
    ibv_qp* qp = d->qp->qp;
    if (int rc = set_state(qp, IBV_QPS_ERR); rc != 0) {
      log::warn(kTarget, "DCI flush to ERROR failed; marking dead", {{"idx", idx}, {"error", os_text(rc)}});
      d->dead.store(true, std::memory_order_release);
    } else {
      handler::flush_cq(*d->send_cq);
      if (int rc2 = set_state(qp, IBV_QPS_RESET); rc2 != 0) {
        log::warn(kTarget, "DCI reset failed; marking dead", {{"idx", idx}, {"error", os_text(rc2)}});
        d->dead.store(true, std::memory_order_release);
      } else if (auto armed = arm_dci(qp, *pool.context, pool.gid, pool.timeout, pool.retry_count, pool.max_rd_atomic);
                 !armed) {
        log::warn(kTarget, "DCI re-arm failed; marking dead", {{"idx", idx}, {"error", armed.error().message()}});
        d->dead.store(true, std::memory_order_release);
      }
    }
  }
  unlock(*d);
  return st;
}

}  // namespace vantu::rdma::server

namespace vantu::rdma::handler {

namespace verbs = vantu_client::verbs;

namespace {

constexpr std::string_view kTarget = "vantu::rdma::handler";

double elapsed_us(std::chrono::steady_clock::time_point since) {
  return static_cast<double>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - since).count());
}

// One read-window slot and the in-flight gauge, given back whatever the transfer did.
class ReadSlot {
 public:
  // Blocks while the window is full; a limit of 0 means no window, and then only the gauge is
  // kept. The gauge rises after the wait, so queued reads are not counted as in flight.
  explicit ReadSlot(RdmaDataPath& dp) : dp_(dp) {
    if (dp_.max_inflight_reads != 0) {
      std::unique_lock lk(dp_.read_mu);
      dp_.read_cv.wait(lk, [&] { return dp_.reads_in_flight < dp_.max_inflight_reads; });
      ++dp_.reads_in_flight;
    }
    if (dp_.metrics) dp_.metrics->rdma_reads_in_flight->inc();
  }
  ~ReadSlot() {
    if (dp_.metrics) dp_.metrics->rdma_reads_in_flight->dec();
    if (dp_.max_inflight_reads != 0) {
      {
        std::lock_guard lk(dp_.read_mu);
        --dp_.reads_in_flight;
      }
      // One slot came free, so one waiter is enough to wake; it is notified after the mutex is
      // released so that it does not wake straight into a held lock.
      dp_.read_cv.notify_one();
    }
  }
  ReadSlot(const ReadSlot&) = delete;
  ReadSlot& operator=(const ReadSlot&) = delete;

 private:
  RdmaDataPath& dp_;
};

Status transfer(RdmaDataPath& dp, bool is_read, std::uint64_t conn_id, std::uint64_t slab, std::uint64_t len,
                std::uint64_t remote_addr, std::uint32_t rkey) {
  // The length is narrowed to 32 bits further down, and those casts rely on this bound.
  if (len > kMaxTransferLen) return fail(fmt::format("local_len {} exceeds max RDMA transfer size", len));
  const auto& region = *dp.registration->region();
  const std::uint64_t slab_size = region.slab_size();
  std::uint64_t offset = 0;
  // The start is the slab number times the slab size: slab 3 with slabs of 4096 bytes begins at
  // 12288. In a region of 16384 bytes that leaves room for 4096 bytes. The range check subtracts
  // instead of adding offset and len, since that sum could wrap.
  if (__builtin_mul_overflow(slab, slab_size, &offset)) return fail("slab offset overflow");
  // The run must lie inside the registered region: an address past it would reach memory the
  // registration does not cover.
  if (offset > region.len() || len > region.len() - offset)
    return fail(fmt::format("local range {}+{} is outside the registered region of {} bytes", offset, len, region.len()));
  if (dp.throttle) dp.throttle->wait(len);
  // The clock starts after the throttle, so throttling is left out of the latency, while waiting
  // for a read slot, an initiator or the connection's lock is included.
  const auto start = std::chrono::steady_clock::now();
  const std::uint64_t local = reinterpret_cast<std::uint64_t>(region.base()) + offset;
  const std::uint32_t lkey = dp.registration->lkey();
  const std::uint64_t wr_id = next_wr_id().fetch_add(1, std::memory_order_relaxed);
  // The directions are named from the client's side: a put is the server reading the client's
  // buffer, a get is the server writing to it.
  auto observe = [&](bool ok) {
    if (!dp.metrics) return;
    (is_read ? dp.metrics->rdma_put_latency_us : dp.metrics->rdma_get_latency_us)->observe(elapsed_us(start));
    if (!ok) dp.metrics->rdma_errors_total->inc();
  };

  if (dp.dci_pool) {
    // Once an attachment is found its result is final: a failed DC transfer is not tried again
    // over RC. Ids without an attachment go on to the RC lookup.
    if (auto att = dp.dc_attachments.get(conn_id); att && *att) {
      Status st;
      if (is_read) {
        ReadSlot slot(dp);
        st = server::dc_transfer(*dp.dci_pool, **att, server::DcDirection::Read, local, lkey, remote_addr, rkey,
                                 static_cast<std::uint32_t>(len), wr_id);
        observe(st.has_value());
      } else {
        st = server::dc_transfer(*dp.dci_pool, **att, server::DcDirection::Write, local, lkey, remote_addr, rkey,
                                 static_cast<std::uint32_t>(len), wr_id);
        observe(st.has_value());
      }
      return st;
    }
  }

  auto found = dp.connections.get(conn_id);
  if (!found || !*found) return fail("connection not found");
  // The mutex is held through its own shared pointer, because recovery may drop the connection
  // record while this call still has the mutex locked.
  std::shared_ptr<std::mutex> lock = (*found)->lock;
  std::unique_lock lk(*lock);
  // Looked up again under the lock: a transfer that held it before us may have failed and removed
  // the connection, and its queue pair must not be posted to any more.
  auto conn = dp.connections.get(conn_id);
  if (!conn || !*conn) return fail("connection not found");
  RcConnection& c = **conn;
  ibv_sge sge{};
  sge.addr = local;
  sge.length = static_cast<std::uint32_t>(len);
  sge.lkey = lkey;
  ibv_send_wr wr{};
  wr.wr_id = wr_id;
  wr.opcode = is_read ? IBV_WR_RDMA_READ : IBV_WR_RDMA_WRITE;
  wr.send_flags = IBV_SEND_SIGNALED;
  wr.sg_list = &sge;
  wr.num_sge = 1;
  wr.wr.rdma.remote_addr = remote_addr;
  wr.wr.rdma.rkey = rkey;
  ibv_send_wr* bad = nullptr;
  if (int rc = ibv_post_send(c.qp->qp, &wr, &bad); rc != 0)
    return fail(fmt::format("post send failed: {}", os_error_text(rc > 0 ? rc : EIO)));
  auto st = wait_completion(*c.send_cq, wr_id, is_read ? "RDMA read" : "RDMA write");
  observe(st.has_value());
  // Unlike a DC initiator, a failed RC connection is torn down, not re-armed, and this happens
  // with its lock still held. Callers queued on the lock then fail their second lookup. The
  // reference c must not be used past the reset.
  if (!st) {
    conn->reset();
    recover_rc_connection(dp, conn_id, st.error().message());
  }
  return st;
}

}  // namespace

// Copies from the client's buffer into the pool, starting at the given slab; returns once the
// transfer has completed or failed.
Status post_rdma_read(RdmaDataPath& dp, std::uint64_t conn_id, std::uint64_t slab, std::uint64_t len,
                      std::uint64_t remote_addr, std::uint32_t rkey) {
  return transfer(dp, true, conn_id, slab, len, remote_addr, rkey);
}

// The opposite direction: copies from the pool into the client's buffer.
Status post_rdma_write(RdmaDataPath& dp, std::uint64_t conn_id, std::uint64_t slab, std::uint64_t len,
                       std::uint64_t remote_addr, std::uint32_t rkey) {
  return transfer(dp, false, conn_id, slab, len, remote_addr, rkey);
}

// Taking the record out of the map first makes the teardown happen once: a second call for the
// same id finds nothing and returns.
void recover_rc_connection(RdmaDataPath& dp, std::uint64_t conn_id, const std::string& reason) {
  auto c = dp.connections.remove(conn_id);
  if (!c || !*c) return;
  ibv_qp_attr a{};
  a.qp_state = IBV_QPS_ERR;
  // A failure here is only logged, and the teardown goes on. The move to ERROR comes before
  // flush_cq because it makes outstanding requests complete with a flush error.
  if (int rc = verbs::modify_qp((*c)->qp->qp, &a, IBV_QP_STATE); rc != 0)
    log::warn(kTarget, "RC flush to ERROR failed during recovery",
              {{"conn_id", conn_id}, {"error", os_error_text(rc > 0 ? rc : EIO)}});
  flush_cq(*(*c)->send_cq);
  remove_connection(dp, conn_id);
  log::warn(kTarget, "RC connection torn down after RDMA failure", {{"conn_id", conn_id}, {"reason", reason}});
  // The record goes now; its lock lives on with the caller that holds it.
  c->reset();
}

}  // namespace vantu::rdma::handler
