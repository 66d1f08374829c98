/*
 * Plays the client's side of a server test, one blocking request at a time. The constructor opens
 * the device, registers the data buffer and connects the TCP session; the later calls build on all
 * three, so error() must be empty first. When DC is wanted, make_dct comes before connect_rc or
 * attach, which advertise its target. connect_rc trades queue-pair details over TCP, and rdma then
 * sends on that link. Replies from both transports pass through verify.
 */
#include "tests/fakes/verbs/scripted_peer.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <random>

#include "proto/src/tcp.hpp"

namespace vantu_fake_verbs {

namespace proto = vantu_proto;

namespace {

constexpr std::size_t kCtrl = 1u << 20;
// Room for the largest reply the server may send, and some more to see one that is too long.
constexpr std::size_t kRecvSlot = 2 * kCtrl;

std::string errno_text(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

}  // namespace

// Stops at the first step that fails and leaves its message in error_. Members not reached keep
// their null or -1, which the destructor tests.
ScriptedPeer::ScriptedPeer(const std::string& device, std::uint16_t port, proto::AuthKey key, std::size_t buf_len)
    : key_(key), buf_len_(buf_len) {
  node_ = open_node(device);
  if (!node_.ctx) {
    error_ = errno_text("open device");
    return;
  }
  buf_ = static_cast<std::uint8_t*>(huge_alloc(buf_len));
  if (!buf_) {
    error_ = errno_text("buffer");
    return;
  }
  mr_ = api().reg_mr(node_.pd, buf_, buf_len,
                     IBV_ACCESS_LOCAL_WRITE | IBV_ACCESS_REMOTE_WRITE | IBV_ACCESS_REMOTE_READ);
  if (!mr_) {
    error_ = errno_text("reg_mr");
    return;
  }
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Bounds each blocking send and receive to 20 seconds, so a server that never answers fails the
  // call instead of hanging the test.
  timeval tv{20, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) error_ = errno_text("connect");
}

// Destroys users before what they use: a completion queue or shared receive queue answers EBUSY
// while a queue pair still refers to it, and memory is deregistered before it is unmapped. The
// node goes last because the objects above were made from it.
ScriptedPeer::~ScriptedPeer() {
  if (fd_ >= 0) ::close(fd_);
  for (Link& l : links_) {
    if (l.qp) api().destroy_qp(l.qp);
    if (l.ctrl_mr) api().dereg_mr(l.ctrl_mr);
    if (l.ctrl) ::munmap(l.ctrl, kCtrl + kRecvSlot);
    if (l.scq) api().destroy_cq(l.scq);
    if (l.rcq) api().destroy_cq(l.rcq);
  }
  if (dct_) api().destroy_qp(dct_);
  if (srq_) api().destroy_srq(srq_);
  if (dct_cq_) api().destroy_cq(dct_cq_);
  if (mr_) api().dereg_mr(mr_);
  // munmap of a huge-page mapping needs a multiple of the page size, so the length is rounded up
  // to whole 2 MiB units: a 3 MiB buffer unmaps 4 MiB.
  if (buf_) ::munmap(buf_, (buf_len_ + (2u << 20) - 1) / (2u << 20) * (2u << 20));
  close_node(node_);
}

// Checks the signature before parsing the header. The type is not judged here: an error reply that
// verifies still counts as a result, and callers compare the type.
PeerResult<PeerReply> ScriptedPeer::verify(std::vector<std::uint8_t> bytes) {
  auto v = proto::verify_message(key_, bytes);
  if (!v) return std::unexpected("reply not verified: " + v.error().message());
  auto h = proto::parse_message_header(*v);
  if (!h) return std::unexpected("bad reply header: " + h.error().message());
  PeerReply r;
  r.type = h->msg_type;
  r.request_id = h->request_id;
  r.wire_len = bytes.size();
  r.message.assign(v->begin(), v->end());
  return r;
}

PeerResult<PeerReply> ScriptedPeer::tcp(proto::MessageType type, const std::vector<std::uint8_t>& body) {
  // Ids start at 1 and the counter is shared with rdma, so requests on both transports draw from
  // one sequence.
  const std::uint64_t id = next_id_++;
  auto msg = proto::encode_raw(key_, type, id, body);
  if (!msg) return std::unexpected(msg.error().message());
  if (auto w = proto::tcp::write_frame(fd_, *msg); !w) return std::unexpected("write: " + w.error().message);
  auto frame = proto::tcp::read_frame(fd_);
  if (!frame) return std::unexpected("read: " + frame.error().message);
  return verify(std::move(*frame));
}

// Takes the target only as far as RTR: it answers the server's transfers and never sends, so it
// has no RTS step.
PeerResult<std::uint32_t> ScriptedPeer::make_dct(std::uint64_t dc_key) {
  ibv_srq_init_attr sa{};
  sa.attr.max_wr = 1024;
  sa.attr.max_sge = 1;
  srq_ = api().create_srq(node_.pd, &sa);
  dct_cq_ = api().create_cq(node_.ctx, 4096, nullptr, nullptr, 0);
  if (!srq_ || !dct_cq_) return std::unexpected(errno_text("dct queues"));
  ibv_qp_init_attr_ex a{};
  a.comp_mask = IBV_QP_INIT_ATTR_PD;
  a.pd = node_.pd;
  a.qp_type = IBV_QPT_DRIVER;
  // The provider refuses a DC target that lacks a shared receive queue or either completion queue,
  // so a send queue is named although nothing is sent.
  a.send_cq = node_.scq;
  a.recv_cq = dct_cq_;
  a.srq = srq_;
  a.cap.max_recv_sge = 1;
  mlx5dv_qp_init_attr dv{};
  dv.comp_mask = MLX5DV_QP_INIT_ATTR_MASK_DC;
  dv.dc_init_attr.dc_type = MLX5DV_DCTYPE_DCT;
  dv.dc_init_attr.dct_access_key = dc_key;
  dct_ = api().dv_create_qp(node_.ctx, &a, &dv);
  if (!dct_) return std::unexpected(errno_text("create dct"));
  ibv_qp_attr q{};
  q.qp_state = IBV_QPS_INIT;
  q.port_num = 1;
  q.qp_access_flags = IBV_ACCESS_LOCAL_WRITE | IBV_ACCESS_REMOTE_WRITE | IBV_ACCESS_REMOTE_READ;
  int e = api().modify_qp(dct_, &q, IBV_QP_STATE | IBV_QP_ACCESS_FLAGS | IBV_QP_PKEY_INDEX | IBV_QP_PORT);
  q = {};
  q.qp_state = IBV_QPS_RTR;
  q.path_mtu = IBV_MTU_4096;
  q.min_rnr_timer = 12;
  q.ah_attr = address_of(node_, node_.gid, node_.lid);
  // modify_qp returns the error number, so the message below uses e and not errno. A failed INIT
  // step skips this one.
  if (!e) e = api().modify_qp(dct_, &q, IBV_QP_STATE | IBV_QP_AV | IBV_QP_PATH_MTU | IBV_QP_MIN_RNR_TIMER);
  if (e) return std::unexpected("dct transition: " + std::string(std::strerror(e)));
  dc_key_ = dc_key;
  return dct_->qp_num;
}

// The queue pair is created first because Connect carries its number and starting PSN; the
// server's answer supplies the other half. The link is stored before that exchange so the
// destructor frees it even when the exchange fails. Such a link keeps its index: after one refused
// Connect, the next success returns 1.
PeerResult<std::size_t> ScriptedPeer::connect_rc(bool offer_dc) {
  Link l;
  l.scq = api().create_cq(node_.ctx, 256, nullptr, nullptr, 0);
  l.rcq = api().create_cq(node_.ctx, 256, nullptr, nullptr, 0);
  if (!l.scq || !l.rcq) return std::unexpected(errno_text("create cq"));
  void* ctrl = ::mmap(nullptr, kCtrl + kRecvSlot, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (ctrl == MAP_FAILED) return std::unexpected(errno_text("ctrl buffer"));
  l.ctrl = static_cast<std::uint8_t*>(ctrl);
  // Local write is enough: replies arrive as SENDs into receives posted here, and the server is
  // never given this region's key.
  l.ctrl_mr = api().reg_mr(node_.pd, l.ctrl, kCtrl + kRecvSlot, IBV_ACCESS_LOCAL_WRITE);
  ibv_qp_init_attr a{};
  a.send_cq = l.scq;
  a.recv_cq = l.rcq;
  a.cap.max_send_wr = 64;
  a.cap.max_recv_wr = 64;
  a.cap.max_send_sge = 1;
  a.cap.max_recv_sge = 1;
  a.qp_type = IBV_QPT_RC;
  l.qp = api().create_qp(node_.pd, &a);
  if (!l.qp || !l.ctrl_mr) {
    links_.push_back(l);
    return std::unexpected(errno_text("create qp"));
  }
  links_.push_back(l);
  Link& link = links_.back();
  thread_local std::mt19937 gen{std::random_device{}()};
  // PSNs are 24 bits wide: 0x12345678 becomes 0x345678.
  const std::uint32_t psn = static_cast<std::uint32_t>(gen()) & 0xFFFFFF;
  proto::ConnectRequest req;
  req.qp_num = link.qp->qp_num;
  req.psn = psn;
  std::memcpy(req.gid.data(), node_.gid.raw, 16);
  req.lid = node_.lid;
  req.has_dct = offer_dc && dct_;
  req.dctn = dct_ ? dct_->qp_num : 0;
  req.dc_key = dct_ ? dc_key_ : 0;
  auto r = tcp(proto::MessageType::Connect, req);
  if (!r) return std::unexpected(r.error());
  if (r->type != proto::MessageType::ConnectOk)
    return std::unexpected("Connect answered " + std::to_string(static_cast<int>(r->type)));
  auto ok = proto::decode<proto::ConnectResponse>(r->message, proto::BODY_CAP_CTRL);
  if (!ok) return std::unexpected(ok.error().message());
  link.server = *ok;
  ibv_gid sg{};
  std::memcpy(sg.raw, ok->server_gid.data(), 16);
  // The namespace is spelled out because the member of the same name hides the free function. Both
  // PSNs are passed since a responder accepts messages only when the PSN it expects is the one the
  // sender starts from.
  if (int e = vantu_fake_verbs::connect_rc(node_, link.qp, ok->server_qp, sg, ok->server_lid, 7, 12, 7, psn, ok->server_psn))
    return std::unexpected("connect_rc: " + std::string(std::strerror(e)));
  return links_.size() - 1;
}

// Makes no queue pair, so the DC target is the only path to the buffer offered here. Without one,
// has_dct is false and the number and key are 0.
PeerResult<proto::TcpAttachResponse> ScriptedPeer::attach() {
  proto::TcpAttachRequest req;
  std::memcpy(req.gid.data(), node_.gid.raw, 16);
  req.lid = node_.lid;
  req.has_dct = dct_ != nullptr;
  req.dctn = dct_ ? dct_->qp_num : 0;
  req.dc_key = dc_key_;
  auto r = tcp(proto::MessageType::TcpAttach, req);
  if (!r) return std::unexpected(r.error());
  if (r->type != proto::MessageType::TcpAttachOk)
    return std::unexpected("TcpAttach answered " + std::to_string(static_cast<int>(r->type)));
  auto ok = proto::decode<proto::TcpAttachResponse>(r->message, proto::BODY_CAP_CTRL);
  if (!ok) return std::unexpected(ok.error().message());
  return *ok;
}

PeerResult<PeerReply> ScriptedPeer::rdma(std::size_t i, proto::MessageType type, const std::vector<std::uint8_t>& body,
                                         int timeout_ms) {
  Link& l = links_.at(i);
  const std::uint64_t id = next_id_++;
  auto msg = proto::encode_raw(key_, type, id, body);
  if (!msg) return std::unexpected(msg.error().message());
  if (msg->size() > kCtrl) return std::unexpected("request exceeds the control-message size");
  // Posted before the SEND: a quick reply would otherwise find no receive waiting.
  if (int e = post_recv(l.qp, id, l.ctrl + kCtrl, static_cast<std::uint32_t>(kRecvSlot), l.ctrl_mr->lkey))
    return std::unexpected("post_recv: " + std::string(std::strerror(e)));
  std::memcpy(l.ctrl, msg->data(), msg->size());
  if (int e = post(l.qp, IBV_WR_SEND, id, l.ctrl, static_cast<std::uint32_t>(msg->size()), l.ctrl_mr->lkey))
    return std::unexpected("post_send: " + std::string(std::strerror(e)));
  ibv_wc wc{};
  // The limit applies to each wait separately, so with the default 10000 ms a call can take about
  // 20 s to report a missing reply.
  auto wait = [&](ibv_cq* cq) { return client_wait_ ? spin_wait_wc(cq, wc, timeout_ms) : wait_wc(cq, wc, timeout_ms); };
  if (!wait(l.scq)) return std::unexpected("no send completion");
  if (wc.status != IBV_WC_SUCCESS) return std::unexpected("send failed: status=" + std::to_string(wc.status));
  if (!wait(l.rcq)) return std::unexpected("no reply");
  if (wc.status != IBV_WC_SUCCESS) return std::unexpected("receive failed: status=" + std::to_string(wc.status));
  // wc now holds the receive's completion, so byte_len is the reply's length. The bytes are copied
  // out because the next call on this link reuses the same memory.
  return verify(std::vector<std::uint8_t>(l.ctrl + kCtrl, l.ctrl + kCtrl + wc.byte_len));
}

// Address and rkey come from the same registration. With the buffer at 0x200000, a buf_off of 4096
// gives remote_addr 0x201000; the range goes out as given, without a comparison to buf_len_.
proto::TransferRequest ScriptedPeer::transfer(std::string_view key, std::uint64_t conn_id, std::uint64_t buf_off,
                                              std::uint64_t len, std::uint64_t offset) const {
  proto::TransferRequest r;
  r.key = proto::Key(key);
  r.conn_id = conn_id;
  r.remote_addr = buf_addr() + buf_off;
  r.rkey = rkey();
  r.len = len;
  r.offset = offset;
  return r;
}

}  // namespace vantu_fake_verbs
