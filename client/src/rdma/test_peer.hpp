// A small storage peer for the client RDMA tests, in the test process on its own provider
// device: a TCP listener on 127.0.0.1 that answers Connect, NodeInfo and the TCP single-key
// requests, an RC queue pair per connection whose poller serves the control messages, and a
// registered region that holds the values (and a DC target over it when DC is offered).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "client/src/rdma/rdma.hpp"
#include "client/src/rdma/verbs_loader.hpp"
#include "client/src/roce.hpp"
#include "proto/src/auth.hpp"
#include "proto/src/messages.hpp"
#include "proto/src/tcp.hpp"

namespace vantu_client::rdma::testing {

namespace vp = vantu_proto;

class RdmaPeer {
 public:
  struct Stored {
    std::uint64_t off = 0;
    std::uint64_t len = 0;
    std::uint64_t block_id = 0;
    bool committed = false;
  };

  RdmaPeer(std::string device, std::shared_ptr<const vp::AuthKey> key, bool offer_dc,
           std::size_t region_bytes = 512ull << 20)
      : device_(std::move(device)), key_(std::move(key)), offer_dc_(offer_dc), region_len_(region_bytes) {
    int n = 0;
    ibv_device** list = verbs::get_device_list(&n);
    for (int i = 0; list && i < n; ++i)
      if (device_ == verbs::get_device_name(list[i])) ctx_ = verbs::open_device(list[i]);
    if (list) verbs::free_device_list(list);
    if (!ctx_) return;
    pd_ = verbs::alloc_pd(ctx_);
    gid_index_ = roce::select_gid(ctx_, device_, 1, 0, false);
    verbs::query_gid(ctx_, 1, gid_index_, &gid_);
    region_ = static_cast<std::uint8_t*>(
        ::mmap(nullptr, region_len_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0));
    mr_ = verbs::reg_mr(pd_, region_, region_len_, 7);
    if (offer_dc_) make_dct();
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listen_fd_, 64);
    socklen_t len = sizeof a;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    accept_thread_ = std::thread([this] { accept_loop(); });
  }

  ~RdmaPeer() {
    hold_deletes(false);
    hold_allocates(false);
    hold_lookups(false);
    stop_ = true;
    if (listen_fd_ >= 0) ::shutdown(listen_fd_, SHUT_RDWR);
    if (accept_thread_.joinable()) accept_thread_.join();
    {
      std::lock_guard lock(mu_);
      for (int fd : client_fds_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : threads_) t.join();
    for (auto& c : conns_) c->stop = true;
    for (auto& c : conns_)
      if (c->poller.joinable()) c->poller.join();
    for (auto& c : conns_) {
      verbs::destroy_qp(c->qp);
      verbs::dereg_mr(c->send_mr);
      verbs::dereg_mr(c->recv_mr);
      verbs::destroy_cq(c->scq);
      verbs::destroy_cq(c->rcq);
    }
    if (dct_) verbs::destroy_qp(dct_);
    if (srq_) verbs::destroy_srq(srq_);
    if (dct_cq_) verbs::destroy_cq(dct_cq_);
    if (mr_) verbs::dereg_mr(mr_);
    if (region_) ::munmap(region_, region_len_);
    if (listen_fd_ >= 0) ::close(listen_fd_);
    if (pd_) verbs::dealloc_pd(pd_);
    if (ctx_) verbs::close_device(ctx_);
  }

  bool ok() const { return ctx_ && pd_ && mr_ && listen_fd_ >= 0 && (!offer_dc_ || dct_); }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  std::uint32_t rkey() const { return mr_->rkey; }

  std::optional<vp::Bytes> value(const std::string& key) {
    std::lock_guard lock(mu_);
    auto it = store_.find(key);
    if (it == store_.end() || !it->second.committed) return std::nullopt;
    return vp::Bytes(region_ + it->second.off, region_ + it->second.off + it->second.len);
  }
  void put_value(const std::string& key, vp::ByteView v) {
    std::lock_guard lock(mu_);
    Stored s = alloc_locked(v.size());
    std::memcpy(region_ + s.off, v.data(), v.size());
    s.committed = true;
    store_[key] = s;
  }

  // While held, Delete requests wait unanswered (the poller of their connection with them).
  void hold_deletes(bool on) {
    std::lock_guard lock(hold_mu_);
    holding_deletes_ = on;
    hold_cv_.notify_all();
  }
  // Waits (bounded) until `n` Delete requests have arrived in all.
  bool wait_deletes(int n, std::chrono::milliseconds bound) {
    std::unique_lock lock(hold_mu_);
    return hold_cv_.wait_for(lock, bound, [&] { return deletes_seen_ >= n; });
  }

  // While held, Allocate requests wait unanswered (the poller of their connection with them).
  void hold_allocates(bool on) {
    std::lock_guard lock(hold_mu_);
    holding_allocates_ = on;
    hold_cv_.notify_all();
  }
  // Waits (bounded) until `n` Allocate requests have arrived in all.
  bool wait_allocates(int n, std::chrono::milliseconds bound) {
    std::unique_lock lock(hold_mu_);
    return hold_cv_.wait_for(lock, bound, [&] { return allocates_seen_ >= n; });
  }
  // While held, Lookup requests wait unanswered.
  void hold_lookups(bool on) {
    std::lock_guard lock(hold_mu_);
    holding_lookups_ = on;
    hold_cv_.notify_all();
  }
  bool wait_lookups(int n, std::chrono::milliseconds bound) {
    std::unique_lock lock(hold_mu_);
    return hold_cv_.wait_for(lock, bound, [&] { return lookups_seen_ >= n; });
  }
  // Waits (bounded) until `n` TcpDetach requests have been answered in all.
  bool wait_detaches(int n, std::chrono::milliseconds bound) {
    std::unique_lock lock(hold_mu_);
    return hold_cv_.wait_for(lock, bound, [&] { return tcp_detaches.load() >= n; });
  }

  // Test hooks.
  std::atomic<int> revoke_lookups{0};      // next lookups answer a key the region was never registered with
  std::atomic<int> revoke_allocates{0};    // next Allocates answer a write key the region was never registered with
  std::atomic<bool> detach_drops{false};   // a TcpDetach moves the connection's queue pair to ERR, as a server drops it
  // Control messages that arrived on a connection after its TcpDetach was answered.
  std::atomic<int> after_detach{0};
  std::atomic<std::uint64_t> last_block{0};  // the block id of the last Allocate answered
  std::atomic<bool> lookup_no_space{false};
  std::atomic<bool> tcp_get_fail{false};   // TcpGet answers ServerError
  std::atomic<bool> allocate_no_space{false};
  std::atomic<int> wrong_batch_ids{0};     // next batch replies carry another request id
  std::atomic<int> batch_drop_results{0};  // next batch replies omit this many results
  std::atomic<int> connects{0};
  std::atomic<int> batch_messages{0};
  std::atomic<int> per_op_messages{0};
  std::atomic<int> tcp_gets{0};
  std::atomic<int> tcp_puts{0};
  std::atomic<int> tcp_exists{0};
  std::atomic<int> rdma_exists{0};
  std::atomic<int> tcp_attaches{0};
  std::atomic<int> tcp_detaches{0};
  std::atomic<std::uint64_t> last_detached{0};
  std::atomic<int> tcp_batch_messages{0};
  std::atomic<int> tcp_batch_fail{0};          // next TcpBatchRead/TcpBatchWrite answer ServerError
  std::atomic<int> tcp_batch_drop_results{0};  // the next one omits this many results
  std::atomic<int> tcp_batch_short{0};         // the next one reports one byte fewer for its first entry

 private:
  struct Conn {
    ibv_qp* qp = nullptr;
    ibv_cq* scq = nullptr;
    ibv_cq* rcq = nullptr;
    std::vector<std::uint8_t> send_buf = std::vector<std::uint8_t>(CTRL_MSG_SIZE);
    std::vector<std::uint8_t> recv_buf = std::vector<std::uint8_t>(CTRL_MSG_SIZE);
    ibv_mr* send_mr = nullptr;
    ibv_mr* recv_mr = nullptr;
    std::uint64_t id = 0;
    std::atomic<bool> stop{false};
    std::atomic<bool> detached{false};
    std::thread poller;
    std::uint64_t wr = 1;
  };

  Stored alloc_locked(std::uint64_t len) {
    const std::uint64_t aligned = (len + 4095) & ~std::uint64_t{4095};
    if (bump_ + aligned > region_len_) bump_ = 0;  // tests never keep more than the region holds
    Stored s{bump_, len, ++next_block_, false};
    bump_ += aligned;
    return s;
  }

  void make_dct() {
    ibv_srq_init_attr sa{};
    sa.attr.max_wr = 16;
    sa.attr.max_sge = 1;
    srq_ = verbs::create_srq(pd_, &sa);
    dct_cq_ = verbs::create_cq(ctx_, 16, nullptr, nullptr, 0);
    ibv_qp_init_attr_ex a{};
    a.comp_mask = IBV_QP_INIT_ATTR_PD;
    a.pd = pd_;
    a.qp_type = IBV_QPT_DRIVER;
    a.send_cq = dct_cq_;
    a.recv_cq = dct_cq_;
    a.srq = srq_;
    mlx5dv_qp_init_attr dv{};
    dv.comp_mask = MLX5DV_QP_INIT_ATTR_MASK_DC;
    dv.dc_init_attr.dc_type = MLX5DV_DCTYPE_DCT;
    dv.dc_init_attr.dct_access_key = dc_key_;
    dct_ = verbs::dv_create_qp(ctx_, &a, &dv);
    if (!dct_) return;
    ibv_qp_attr q{};
    q.qp_state = IBV_QPS_INIT;
    q.qp_access_flags = 7;
    q.port_num = 1;
    verbs::modify_qp(dct_, &q, IBV_QP_STATE | IBV_QP_ACCESS_FLAGS | IBV_QP_PKEY_INDEX | IBV_QP_PORT);
    q = {};
    q.qp_state = IBV_QPS_RTR;
    q.path_mtu = IBV_MTU_4096;
    q.min_rnr_timer = 12;
    q.ah_attr.is_global = 1;
    q.ah_attr.grh.dgid = gid_;
    q.ah_attr.grh.sgid_index = gid_index_;
    q.ah_attr.grh.hop_limit = 64;
    q.ah_attr.port_num = 1;
    verbs::modify_qp(dct_, &q, IBV_QP_STATE | IBV_QP_AV | IBV_QP_PATH_MTU | IBV_QP_MIN_RNR_TIMER);
  }

  void accept_loop() {
    while (!stop_) {
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      std::lock_guard lock(mu_);
      client_fds_.push_back(fd);
      threads_.emplace_back([this, fd] {
        session(fd);
        ::close(fd);
      });
    }
  }

  void session(int fd) {
    for (;;) {
      auto frame = vp::tcp::read_frame(fd);
      if (!frame) return;
      auto msg = vp::verify_message(*key_, vp::ByteView(*frame));
      if (!msg) return;
      auto h = vp::parse_message_header(*msg);
      if (!h) return;
      const auto id = h->request_id;
      switch (h->msg_type) {
        case vp::MessageType::NodeInfo: {
          auto r = vp::encode(*key_, vp::MessageType::NodeInfoOk, id, vp::NodeInfoResponse{});
          (void)vp::tcp::write_frame(fd, *r);
          break;
        }
        case vp::MessageType::Connect: {
          auto req = vp::decode<vp::ConnectRequest>(*msg, vp::BODY_CAP_CTRL);
          if (!req) return;
          (void)vp::tcp::write_frame(fd, connect(*req, id));
          break;
        }
        case vp::MessageType::TcpGet: {
          ++tcp_gets;
          if (tcp_get_fail) {
            (void)vp::tcp::write_frame(fd, *vp::encode_empty(*key_, vp::MessageType::ServerError, id));
            break;
          }
          auto req = vp::decode<vp::KeyRequest>(*msg, vp::BODY_CAP_TCP);
          auto v = value(std::string(req->key.begin(), req->key.end()));
          if (!v) {
            (void)vp::tcp::write_frame(fd, *vp::encode_empty(*key_, vp::MessageType::NotFound, id));
            break;
          }
          auto r = vp::encode_tcp_get_ok(*key_, id, 1, vp::Payload(std::move(*v)));
          (void)vp::tcp::write_frame(fd, *r);
          break;
        }
        case vp::MessageType::TcpPut: {
          ++tcp_puts;
          auto req = vp::decode<vp::TcpPutRequest>(*msg, vp::BODY_CAP_TCP);
          put_value(std::string(req->key.begin(), req->key.end()), req->value);
          auto r = vp::encode(*key_, vp::MessageType::TcpPutOk, id, vp::TcpPutResponse{1, req->value.size()});
          (void)vp::tcp::write_frame(fd, *r);
          break;
        }
        case vp::MessageType::Exists: {
          ++tcp_exists;
          auto req = vp::decode<vp::ExistsRequest>(*msg, vp::BODY_CAP_TCP);
          if (!req) {
            (void)vp::tcp::write_frame(fd, *vp::encode_empty(*key_, vp::MessageType::InvalidRequest, id));
            break;
          }
          auto r = vp::encode(*key_, vp::MessageType::ExistsOk, id, exists(req->keys));
          (void)vp::tcp::write_frame(fd, *r);
          break;
        }
        case vp::MessageType::TcpAttach: {
          ++tcp_attaches;
          auto req = vp::decode<vp::TcpAttachRequest>(*msg, vp::BODY_CAP_TCP);
          if (!req || !req->has_dct) {
            (void)vp::tcp::write_frame(fd, *vp::encode_empty(*key_, vp::MessageType::InvalidRequest, id));
            break;
          }
          vp::TcpAttachResponse resp;
          {
            std::lock_guard lock(mu_);
            resp.conn_id = ++next_conn_;
          }
          resp.server_rkey = mr_->rkey;
          resp.server_base = reinterpret_cast<std::uintptr_t>(region_);
          resp.mtu = 4096;
          resp.server_dctn = dct_ ? dct_->qp_num : 0;
          resp.server_dc_key = dc_key_;
          (void)vp::tcp::write_frame(fd, *vp::encode(*key_, vp::MessageType::TcpAttachOk, id, resp));
          break;
        }
        case vp::MessageType::TcpDetach: {
          auto req = vp::decode<vp::TcpDetachRequest>(*msg, vp::BODY_CAP_TCP);
          if (!req) return;
          last_detached = req->conn_id;
          {
            std::lock_guard lock(mu_);
            for (auto& c : conns_) {
              if (c->id != req->conn_id) continue;
              c->detached = true;
              if (detach_drops) {
                ibv_qp_attr a{};
                a.qp_state = IBV_QPS_ERR;
                verbs::modify_qp(c->qp, &a, IBV_QP_STATE);
              }
            }
          }
          {
            std::lock_guard lock(hold_mu_);
            ++tcp_detaches;
            hold_cv_.notify_all();
          }
          (void)vp::tcp::write_frame(fd, *vp::encode_empty(*key_, vp::MessageType::TcpDetachOk, id));
          break;
        }
        case vp::MessageType::TcpBatchRead:
        case vp::MessageType::TcpBatchWrite: {
          ++tcp_batch_messages;
          auto req = vp::decode<vp::BatchRequest>(*msg, vp::BODY_CAP_TCP);
          if (!req || tcp_batch_fail.load() > 0) {
            if (req) --tcp_batch_fail;
            (void)vp::tcp::write_frame(fd, *vp::encode_empty(*key_, vp::MessageType::ServerError, id));
            break;
          }
          const bool is_write = h->msg_type == vp::MessageType::TcpBatchWrite;
          vp::BatchResponse resp;
          for (const auto& e : req->entries) {
            resp.results.push_back(local_transfer(is_write, e));
            resp.total_bytes += resp.results.back().bytes;
          }
          for (int d = tcp_batch_drop_results.exchange(0); d > 0 && !resp.results.empty(); --d) resp.results.pop_back();
          if (tcp_batch_short.exchange(0) && !resp.results.empty() && resp.results[0].bytes > 0) --resp.results[0].bytes;
          auto type = is_write ? vp::MessageType::TcpBatchWriteOk : vp::MessageType::TcpBatchReadOk;
          (void)vp::tcp::write_frame(fd, *vp::encode(*key_, type, id, resp));
          break;
        }
        default: (void)vp::tcp::write_frame(fd, *vp::encode_empty(*key_, vp::MessageType::InvalidRequest, id)); break;
      }
    }
  }

  // A DC session's transfer, done by copying: the peer shares the client's address space. Keys
  // starting with "reject-" fail with a message, "silent-" without one; a missing key is "not found".
  vp::BatchResult local_transfer(bool is_write, const vp::BatchEntry& e) {
    const std::string k(e.key.begin(), e.key.end());
    if (k.rfind("reject-", 0) == 0) return {false, 0, std::string("rejected by the peer")};
    if (k.rfind("silent-", 0) == 0) return {false, 0, std::nullopt};
    auto* local = reinterpret_cast<std::uint8_t*>(static_cast<std::uintptr_t>(e.remote_addr));
    std::lock_guard lock(mu_);
    if (is_write) {
      Stored s = alloc_locked(e.len);
      std::memcpy(region_ + s.off, local, e.len);
      s.committed = true;
      store_[k] = s;
      return {true, e.len, std::nullopt};
    }
    auto it = store_.find(k);
    if (it == store_.end() || !it->second.committed) return {false, 0, std::string("not found")};
    if (e.offset > it->second.len) return {false, 0, std::string("offset past the value")};
    const std::uint64_t n = std::min(e.len, it->second.len - e.offset);
    std::memcpy(local, region_ + it->second.off + e.offset, n);
    return {true, n, std::nullopt};
  }

  vp::ExistsResponse exists(const std::vector<vp::Key>& keys) {
    vp::ExistsResponse out;
    std::lock_guard lock(mu_);
    for (const auto& k : keys) {
      auto it = store_.find(std::string(k.begin(), k.end()));
      out.present.push_back(it != store_.end() && it->second.committed);
    }
    return out;
  }

  vp::Bytes connect(const vp::ConnectRequest& req, std::uint64_t id) {
    ++connects;
    auto c = std::make_unique<Conn>();
    c->scq = verbs::create_cq(ctx_, 256, nullptr, nullptr, 0);
    c->rcq = verbs::create_cq(ctx_, 256, nullptr, nullptr, 0);
    ibv_qp_init_attr qa{};
    qa.send_cq = c->scq;
    qa.recv_cq = c->rcq;
    qa.qp_type = IBV_QPT_RC;
    qa.cap.max_send_wr = 256;
    qa.cap.max_recv_wr = 256;
    qa.cap.max_send_sge = 1;
    qa.cap.max_recv_sge = 1;
    c->qp = verbs::create_qp(pd_, &qa);
    c->send_mr = verbs::reg_mr(pd_, c->send_buf.data(), CTRL_MSG_SIZE, 7);
    c->recv_mr = verbs::reg_mr(pd_, c->recv_buf.data(), CTRL_MSG_SIZE, 7);
    const std::uint32_t psn = static_cast<std::uint32_t>(rng_()) & 0xFFFFFF;
    ibv_qp_attr a{};
    a.qp_state = IBV_QPS_INIT;
    a.qp_access_flags = 7;
    a.port_num = 1;
    verbs::modify_qp(c->qp, &a, IBV_QP_STATE | IBV_QP_ACCESS_FLAGS | IBV_QP_PKEY_INDEX | IBV_QP_PORT);
    a = {};
    a.qp_state = IBV_QPS_RTR;
    a.path_mtu = IBV_MTU_4096;
    a.dest_qp_num = req.qp_num;
    a.rq_psn = req.psn;
    a.max_dest_rd_atomic = 16;
    a.min_rnr_timer = 12;
    a.ah_attr.is_global = 1;
    std::memcpy(a.ah_attr.grh.dgid.raw, req.gid.data(), 16);
    a.ah_attr.grh.sgid_index = gid_index_;
    a.ah_attr.grh.hop_limit = 64;
    a.ah_attr.port_num = 1;
    verbs::modify_qp(c->qp, &a, 0x129181);
    a = {};
    a.qp_state = IBV_QPS_RTS;
    a.sq_psn = psn;
    a.timeout = 14;
    a.retry_cnt = 7;
    a.rnr_retry = 7;
    a.max_rd_atomic = 16;
    verbs::modify_qp(c->qp, &a, 0x12E01);
    post_recv(*c);
    vp::ConnectResponse resp;
    {
      std::lock_guard lock(mu_);
      c->id = ++next_conn_;
    }
    resp.conn_id = c->id;
    resp.server_qp = c->qp->qp_num;
    resp.server_psn = psn;
    std::memcpy(resp.server_gid.data(), gid_.raw, 16);
    resp.server_rkey = mr_->rkey;
    resp.server_base = reinterpret_cast<std::uintptr_t>(region_);
    resp.mtu = 4096;
    resp.is_dc = offer_dc_ && dct_;
    resp.server_dctn = dct_ ? dct_->qp_num : 0;
    resp.server_dc_key = dc_key_;
    Conn* raw = c.get();
    c->poller = std::thread([this, raw] { poll(*raw); });
    {
      std::lock_guard lock(mu_);
      conns_.push_back(std::move(c));
    }
    return *vp::encode(*key_, vp::MessageType::ConnectOk, id, resp);
  }

  void post_recv(Conn& c) {
    ibv_sge s{reinterpret_cast<std::uintptr_t>(c.recv_buf.data()), static_cast<std::uint32_t>(CTRL_MSG_SIZE),
              c.recv_mr->lkey};
    ibv_recv_wr w{};
    w.wr_id = ++c.wr;
    w.sg_list = &s;
    w.num_sge = 1;
    ibv_recv_wr* bad = nullptr;
    ibv_post_recv(c.qp, &w, &bad);
  }

  bool wait(ibv_cq* cq, const Conn& c, ibv_wc& wc) {
    while (!c.stop) {
      if (ibv_poll_cq(cq, 1, &wc) > 0) return true;
      std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
    return false;
  }

  // One one-sided move between the region and the client's memory; true on success.
  bool move(Conn& c, bool write_to_client, std::uint64_t off, std::uint64_t len, std::uint64_t raddr,
            std::uint32_t rkey) {
    if (len == 0) return true;
    ibv_sge s{reinterpret_cast<std::uintptr_t>(region_ + off), static_cast<std::uint32_t>(len), mr_->lkey};
    ibv_send_wr w{};
    w.wr_id = 0x7000;
    w.sg_list = &s;
    w.num_sge = 1;
    w.opcode = write_to_client ? IBV_WR_RDMA_WRITE : IBV_WR_RDMA_READ;
    w.send_flags = IBV_SEND_SIGNALED;
    w.wr.rdma.remote_addr = raddr;
    w.wr.rdma.rkey = rkey;
    ibv_send_wr* bad = nullptr;
    if (ibv_post_send(c.qp, &w, &bad) != 0) return false;
    ibv_wc wc{};
    return wait(c.scq, c, wc) && wc.status == IBV_WC_SUCCESS;
  }

  template <class R>
  vp::Bytes reply(vp::MessageType t, std::uint64_t id, const R& rec) {
    return *vp::encode(*key_, t, id, rec);
  }
  vp::Bytes error(vp::MessageType t, std::uint64_t id) { return *vp::encode_empty(*key_, t, id); }

  vp::Bytes handle(Conn& c, vp::ByteView msg) {
    if (c.detached) ++after_detach;
    auto h = vp::parse_message_header(msg);
    const std::uint64_t id = h->request_id;
    using T = vp::MessageType;
    switch (h->msg_type) {
      case T::Lookup: {
        {
          std::unique_lock hold(hold_mu_);
          ++lookups_seen_;
          hold_cv_.notify_all();
          hold_cv_.wait(hold, [&] { return !holding_lookups_; });
        }
        auto req = vp::decode<vp::KeyRequest>(msg, vp::BODY_CAP_CTRL);
        const std::string k(req->key.begin(), req->key.end());
        if (lookup_no_space) return error(T::NoSpace, id);
        std::lock_guard lock(mu_);
        auto it = store_.find(k);
        if (it == store_.end() || !it->second.committed) return error(T::NotFound, id);
        std::uint32_t rk = mr_->rkey;
        if (revoke_lookups.load() > 0) {
          --revoke_lookups;
          rk ^= 0x5A5A00;
        }
        return reply(T::LookupOk, id,
                     vp::LookupResponse{rk, reinterpret_cast<std::uintptr_t>(region_) + it->second.off, it->second.len,
                                        it->second.block_id});
      }
      case T::Allocate: {
        {
          std::unique_lock hold(hold_mu_);
          ++allocates_seen_;
          hold_cv_.notify_all();
          hold_cv_.wait(hold, [&] { return !holding_allocates_; });
        }
        auto req = vp::decode<vp::AllocateRequest>(msg, vp::BODY_CAP_CTRL);
        if (allocate_no_space) return error(T::NoSpace, id);
        std::lock_guard lock(mu_);
        Stored s = alloc_locked(req->data_len);
        pending_[s.block_id] = {std::string(req->key.begin(), req->key.end()), s};
        last_block = s.block_id;
        std::uint32_t rk = mr_->rkey;
        if (revoke_allocates.load() > 0) {
          --revoke_allocates;
          rk ^= 0x5A5A00;
        }
        return reply(T::AllocateOk, id,
                     vp::AllocateResponse{rk, reinterpret_cast<std::uintptr_t>(region_) + s.off, s.len, s.block_id});
      }
      case T::Commit: {
        auto req = vp::decode<vp::CommitRequest>(msg, vp::BODY_CAP_CTRL);
        std::lock_guard lock(mu_);
        auto it = pending_.find(req->block_id);
        if (it == pending_.end()) return error(T::InvalidRequest, id);
        Stored s = it->second.second;
        s.committed = true;
        store_[it->second.first] = s;
        pending_.erase(it);
        return reply(T::CommitOk, id, vp::CommitResponse{false});
      }
      case T::Delete: {
        {
          std::unique_lock hold(hold_mu_);
          ++deletes_seen_;
          hold_cv_.notify_all();
          hold_cv_.wait(hold, [&] { return !holding_deletes_; });
        }
        auto req = vp::decode<vp::KeyRequest>(msg, vp::BODY_CAP_CTRL);
        std::lock_guard lock(mu_);
        auto it = store_.find(std::string(req->key.begin(), req->key.end()));
        if (it == store_.end()) return error(T::NotFound, id);
        const std::uint64_t len = it->second.len;
        store_.erase(it);
        return reply(T::DeleteOk, id, vp::DeleteResponse{len});
      }
      case T::Exists: {
        ++rdma_exists;
        auto req = vp::decode<vp::ExistsRequest>(msg, vp::BODY_CAP_TCP);
        if (!req) return error(T::InvalidRequest, id);
        return reply(T::ExistsOk, id, exists(req->keys));
      }
      case T::Read:
      case T::Write: {
        ++per_op_messages;
        auto req = vp::decode<vp::TransferRequest>(msg, vp::BODY_CAP_CTRL);
        const bool is_write = h->msg_type == T::Write;
        auto r = transfer(c, is_write, req->key, req->remote_addr, req->rkey, req->len, req->offset);
        if (!r.success) return error(r.error == "missing" ? T::NotFound : T::ServerError, id);
        if (is_write) return reply(T::WriteOk, id, vp::WriteResponse{1, r.bytes});
        return reply(T::ReadOk, id, vp::ReadResponse{r.bytes});
      }
      case T::BatchRead:
      case T::BatchWrite: {
        ++batch_messages;
        auto req = vp::decode<vp::BatchRequest>(msg, vp::BODY_CAP_BATCH);
        const bool is_write = h->msg_type == T::BatchWrite;
        vp::BatchResponse resp;
        for (const auto& e : req->entries) {
          resp.results.push_back(transfer(c, is_write, e.key, e.remote_addr, e.rkey, e.len, e.offset));
          resp.total_bytes += resp.results.back().bytes;
        }
        for (int d = batch_drop_results.exchange(0); d > 0 && !resp.results.empty(); --d) resp.results.pop_back();
        std::uint64_t rid = id;
        if (wrong_batch_ids.load() > 0) {
          --wrong_batch_ids;
          rid = id + 1000;
        }
        return reply(is_write ? T::BatchWriteOk : T::BatchReadOk, rid, resp);
      }
      default: return error(T::InvalidRequest, id);
    }
  }

  vp::BatchResult transfer(Conn& c, bool is_write, vp::ByteView key, std::uint64_t raddr, std::uint32_t rkey,
                           std::uint64_t len, std::uint64_t offset) {
    const std::string k(key.begin(), key.end());
    if (is_write) {
      Stored s;
      {
        std::lock_guard lock(mu_);
        s = alloc_locked(len);
      }
      if (!move(c, false, s.off, len, raddr, rkey)) return {false, 0, std::string("rdma read failed")};
      s.committed = true;
      std::lock_guard lock(mu_);
      store_[k] = s;
      return {true, len, std::nullopt};
    }
    Stored s;
    {
      std::lock_guard lock(mu_);
      auto it = store_.find(k);
      if (it == store_.end() || !it->second.committed) return {false, 0, std::string("missing")};
      s = it->second;
    }
    if (offset > s.len) return {false, 0, std::string("offset past the value")};
    const std::uint64_t n = std::min(len, s.len - offset);
    if (!move(c, true, s.off + offset, n, raddr, rkey)) return {false, 0, std::string("rdma write failed")};
    return {true, n, std::nullopt};
  }

  void poll(Conn& c) {
    for (;;) {
      ibv_wc wc{};
      if (!wait(c.rcq, c, wc)) return;
      if (wc.status != IBV_WC_SUCCESS) return;
      auto verified = vp::verify_message(*key_, vp::ByteView(c.recv_buf.data(), wc.byte_len));
      vp::Bytes out = verified ? handle(c, *verified) : error(vp::MessageType::InvalidRequest, 0);
      post_recv(c);
      std::memcpy(c.send_buf.data(), out.data(), out.size());
      ibv_sge s{reinterpret_cast<std::uintptr_t>(c.send_buf.data()), static_cast<std::uint32_t>(out.size()),
                c.send_mr->lkey};
      ibv_send_wr w{};
      w.wr_id = 0x5000;
      w.sg_list = &s;
      w.num_sge = 1;
      w.opcode = IBV_WR_SEND;
      w.send_flags = IBV_SEND_SIGNALED;
      ibv_send_wr* bad = nullptr;
      if (ibv_post_send(c.qp, &w, &bad) != 0) return;
      ibv_wc sw{};
      if (!wait(c.scq, c, sw) || sw.status != IBV_WC_SUCCESS) return;
    }
  }

  std::string device_;
  std::shared_ptr<const vp::AuthKey> key_;
  bool offer_dc_;
  std::size_t region_len_;
  ibv_context* ctx_ = nullptr;
  ibv_pd* pd_ = nullptr;
  ibv_mr* mr_ = nullptr;
  std::uint8_t* region_ = nullptr;
  std::uint8_t gid_index_ = 0;
  ibv_gid gid_{};
  ibv_qp* dct_ = nullptr;
  ibv_srq* srq_ = nullptr;
  ibv_cq* dct_cq_ = nullptr;
  std::uint64_t dc_key_ = 0xD00DFEED;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread accept_thread_;
  std::mutex hold_mu_;
  std::condition_variable hold_cv_;
  bool holding_deletes_ = false;
  int deletes_seen_ = 0;
  bool holding_allocates_ = false;
  int allocates_seen_ = 0;
  bool holding_lookups_ = false;
  int lookups_seen_ = 0;
  std::mutex mu_;
  std::vector<int> client_fds_;
  std::vector<std::thread> threads_;
  std::vector<std::unique_ptr<Conn>> conns_;
  std::map<std::string, Stored> store_;
  std::map<std::uint64_t, std::pair<std::string, Stored>> pending_;
  std::uint64_t bump_ = 0;
  std::uint64_t next_block_ = 0;
  std::uint64_t next_conn_ = 0;
  std::mt19937 rng_{12345};
};

}  // namespace vantu_client::rdma::testing
