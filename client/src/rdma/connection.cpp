// RC connections: set-up over the TCP control connection, health, completion waits, control
// exchanges, one-sided transfers and the single-key and batch operations over them.
#include <sys/prctl.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <random>
#include <utility>

#include <fmt/format.h>

#include "client/src/rdma/rdma.hpp"
#include "client/src/tcp/ops.hpp"
#include "common/src/log.hpp"

namespace vantu_client::rdma {

namespace {

// Log target shared by the messages of this translation unit.
constexpr std::string_view kTarget = "vantu_client::rdma";
using Clock = std::chrono::steady_clock;

std::string os_err(int e) { return vantu::os_error_text(e); }

// A GID as eight colon-separated groups of four hexadecimal digits.
std::string gid_text(const ibv_gid& g) {
  std::string out;
  for (int i = 0; i < 16; i += 2) {
    if (i) out += ':';
    out += fmt::format("{:02x}{:02x}", g.raw[i], g.raw[i + 1]);
  }
  return out;
}

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// An unset, malformed or too large value gives the default; a number above max is not clamped to
// it.
std::uint64_t env_number(const char* name, std::uint64_t def, std::uint64_t max) {
  auto v = parse_env_number(std::getenv(name), max);
  return v ? *v : def;
}

// The caller's timer slack (50 us by default) would stretch each short pause of a wait several
// times over; a wait that pauses narrows it for its own duration and puts it back at the end.
class SlackGuard {
 public:
  void narrow() {
    // A second call does nothing once the old slack is saved, so a wait may call this before each
    // pause. Saving again would record the narrowed value and lose the caller's.
    if (saved_ >= 0) return;
    saved_ = ::prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0);
    if (saved_ > 1000) (void)::prctl(PR_SET_TIMERSLACK, 1000UL, 0, 0, 0);
  }
  // The same test as in narrow(), so the slack is put back exactly when it was lowered: 50000 ns
  // is lowered to 1000 and restored, while a thread already at 1000 or less is left alone.
  ~SlackGuard() {
    if (saved_ > 1000) (void)::prctl(PR_SET_TIMERSLACK, static_cast<unsigned long>(saved_), 0, 0, 0);
  }

 private:
  long saved_ = -1;
};

void sleep_ns(std::uint64_t ns) {
  timespec ts{static_cast<time_t>(ns / 1000000000ULL), static_cast<long>(ns % 1000000000ULL)};
  // An interrupted relative sleep writes the time left into the same timespec, so the loop goes on
  // with the remainder and a signal neither shortens the pause nor restarts it. clock_nanosleep
  // returns its error code directly and does not set errno.
  while (::clock_nanosleep(CLOCK_MONOTONIC, 0, &ts, &ts) == EINTR) {
  }
}


}  // namespace

// ---- errors ------------------------------------------------------------------------------------------

RdmaError unhealthy_connection_error(const std::string& server) {
  return RdmaError(fmt::format(
      "RDMA connection to {} was marked unhealthy by an earlier failure; its QP is in ERROR and cannot carry further "
      "work requests",
      server));
}
RdmaError post_read_error(int err) { return RdmaError(fmt::format("Failed to post RDMA read: {}", os_err(err))); }
RdmaError post_write_error(int err) { return RdmaError(fmt::format("Failed to post RDMA write: {}", os_err(err))); }
RdmaError no_connection_error(const std::string& server) { return RdmaError(fmt::format("No connection to {}", server)); }
RdmaError no_connection_at_index_error(std::size_t index) {
  return RdmaError(fmt::format("No connection at index {}", index));
}
// A remote access error becomes the read-key kind here because this function does not know the
// direction of the transfer. one_sided passes its errors through transfer_error, which turns that
// kind into the write-key one for writes.
RdmaError completion_status_error(std::uint32_t status) {
  if (status == IBV_WC_REM_ACCESS_ERR) return RdmaError::read_key_revoked();
  return RdmaError(fmt::format("RDMA send failed: status={}", status));
}

// ---- settings ----------------------------------------------------------------------------------------

std::optional<std::uint64_t> parse_env_number(const char* text, std::uint64_t max) {
  // Accepts decimal digits with at most one leading plus sign. An empty text, a lone "+", a minus
  // sign, a space or any other character gives nullopt, as does a value above max.
  if (!text) return std::nullopt;
  std::string_view s(text);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before it can happen: v * 10 + d <= max holds exactly when v <= (max - d)
    // / 10. With max 255, "255" reaches v = 25, d = 5 and the limit is 25, so it passes; "256" has
    // the limit 249 / 10 = 24 and is refused. The subtraction is unsigned, so max must be at least
    // 9.
    if (v > (max - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// Read from the environment at each wait, unlike the two polling settings below, which keep the
// value of their first use for the life of the process.
std::chrono::seconds rdma_timeout() {
  return std::chrono::seconds(env_number("VANTU_RDMA_TIMEOUT_SECS", 30, std::numeric_limits<std::uint64_t>::max()));
}

std::uint32_t cq_batch_spins() {
  static const std::uint32_t v =
      static_cast<std::uint32_t>(env_number("VANTU_CQ_BATCH_SPINS", 64, std::numeric_limits<std::uint32_t>::max()));
  return v;
}

std::uint64_t cq_poll_delay_ns() {
  static const std::uint64_t v =
      env_number("VANTU_CQ_POLL_DELAY_NS", 5000, std::numeric_limits<std::uint64_t>::max());
  return v;
}

// Zero is written in nanoseconds; other values are whole seconds, so 30 gives "30s".
std::string timeout_text(std::chrono::seconds t) {
  if (t.count() == 0) return "0ns";
  return fmt::format("{}s", static_cast<std::uint64_t>(t.count()));
}

// ---- completion waits ------------------------------------------------------------------------------

namespace {

// One poll loop for both waits: one completion at a time, so no other completion is consumed.
RResult<std::uint32_t> wait_completion(ibv_cq* cq, std::uint64_t wr_id, bool recv) {
  // Polls in batches: up to `spins` polls back to back, then one look at the clock, then a pause.
  // With the defaults that is 64 polls and a sleep of 5 us. The deadline is tested after a batch,
  // so even a time-out of 0 polls at least once and can still pick up a completion that is already
  // there.
  const auto timeout = rdma_timeout();
  const auto start = Clock::now();
  // A time-out beyond what the clock can hold means no deadline.
  const bool bounded = timeout < std::chrono::duration_cast<std::chrono::seconds>(Clock::time_point::max() - start);
  const auto deadline = bounded ? start + timeout : Clock::time_point::max();
  // A batch of 0 would never poll; one poll per batch is the least that can see a completion.
  const std::uint32_t spins = std::max<std::uint32_t>(1, cq_batch_spins());
  const std::uint64_t delay = cq_poll_delay_ns();
  SlackGuard slack;
  for (;;) {
    for (std::uint32_t i = 0; i < spins; ++i) {
      ibv_wc wc{};
      const int n = ibv_poll_cq(cq, 1, &wc);
      if (n > 0) {
        // Each queue carries one signalled request at a time; another id is a leftover of an
        // operation that timed out earlier.
        if (wc.wr_id != wr_id) continue;
        // byte_len is meaningful for a receive; the send side reports 0, which
        // wait_send_completion discards.
        if (wc.status == IBV_WC_SUCCESS) return recv ? wc.byte_len : 0u;
        // A failed receive keeps its plain status text. completion_status_error would turn a
        // remote access error into a revoked key, which is a verdict about a transfer we posted.
        if (recv) return rfail(fmt::format("RDMA recv failed: status={}", static_cast<unsigned>(wc.status)));
        return rfail(completion_status_error(wc.status));
      }
      cpu_relax();
    }
    if (Clock::now() > deadline)
      return rfail(fmt::format("RDMA {} completion timeout after {}", recv ? "recv" : "send", timeout_text(timeout)));
    if (delay) {
      // The slack is narrowed at the first pause, so a completion found in the first batch costs
      // no prctl call.
      slack.narrow();
      sleep_ns(delay);
    }
  }
}

}  // namespace

RResult<void> wait_send_completion(ibv_cq* cq, std::uint64_t wr_id) {
  auto r = wait_completion(cq, wr_id, false);
  if (!r) return std::unexpected(std::move(r.error()));
  return {};
}

RResult<std::uint32_t> wait_recv_completion(ibv_cq* cq, std::uint64_t wr_id) { return wait_completion(cq, wr_id, true); }

// ---- connection index -----------------------------------------------------------------------------

namespace {
// Given to the thread once and then used for every server and every context, so a thread stays on
// the same place in each connection list.
thread_local std::optional<std::size_t> t_connection_index;

// One remembered look-up per thread. It counts as a hit when the context, the server name and the
// pool generation all match; switching between two servers therefore replaces the entry each time.
struct ThreadCache {
  std::uint64_t context_id = 0;
  std::string server;
  std::weak_ptr<RdmaConnection> conn;  // weak: a thread never keeps a connection alive
  std::uint64_t generation = 0;
};
thread_local ThreadCache t_cache;

}  // namespace

// Hands out places round robin: with a pool of 4, the thread that draws counter value 5 gets place
// 1. A pool size of 0 counts as 1 to avoid a division by zero. Once the thread has its place,
// later calls ignore both arguments, so a different pool size does not move it.
std::size_t thread_connection_index(std::atomic<std::uint64_t>& counter, std::uint64_t pool_size) {
  if (!t_connection_index)
    t_connection_index = static_cast<std::size_t>(counter.fetch_add(1, std::memory_order_relaxed) %
                                                  std::max<std::uint64_t>(1, pool_size));
  return *t_connection_index;
}

std::optional<std::size_t> current_thread_connection_index() { return t_connection_index; }

// ---- connection records ---------------------------------------------------------------------------

DcPath::~DcPath() {
  // Slots may be null: connect_one stops at the first handle it cannot create and lets the partly
  // filled path go.
  for (ibv_ah* ah : ahs)
    if (ah) verbs::destroy_ah(ah);
}

RdmaConnection::~RdmaConnection() {
  // The queue pair is null when set-up failed before creating it. Otherwise it is destroyed here,
  // in the destructor body, and so before the members are: a completion queue cannot be destroyed
  // while a queue pair still uses it. Moving to the error state first flushes outstanding work; if
  // that fails it is reported and the destruction goes on.
  if (!qp) return;
  ibv_qp_attr a{};
  a.qp_state = IBV_QPS_ERR;
  if (int rc = verbs::modify_qp(qp, &a, IBV_QP_STATE); rc != 0)
    std::fprintf(stderr, "vantu-client: failed to transition QP conn_id=%llu to Error state during cleanup: %s\n",
                 static_cast<unsigned long long>(conn_id), os_err(rc).c_str());
  verbs::destroy_qp(qp);
  qp = nullptr;
}

// Callers here hold the connection's mutex. Nothing here sets the flag back to true, and the
// connection keeps its place in the list until get_connection or begin_op meets it there and puts
// a new one in its place.
void RdmaConnection::mark_unhealthy() {
  healthy = false;
  vantu::log::warn(kTarget, "Connection marked unhealthy", {{"conn_id", conn_id}});
}

// uses_ packs a count of current uses together with the kRetiring and kDetached flags, so a flag
// test and a count change are one atomic step. A failed exchange reloads v and the test runs
// again, so a use cannot slip in after the connection began to retire.
bool RdmaConnection::try_begin() {
  std::uint64_t v = uses_.load(std::memory_order_acquire);
  do {
    if (v & kRetiring) return false;
  } while (!uses_.compare_exchange_weak(v, v + 1, std::memory_order_acq_rel));
  return true;
}

// Weaker than try_begin: a batch may still join a retiring connection as long as the server has
// not been told to drop it. The added use then holds the detach off.
bool RdmaConnection::try_join() {
  std::uint64_t v = uses_.load(std::memory_order_acquire);
  do {
    if (v & kDetached) return false;
  } while (!uses_.compare_exchange_weak(v, v + 1, std::memory_order_acq_rel));
  return true;
}

// Succeeds when the connection is retiring, has no use left and is not yet detached, which is the
// exact value kRetiring. Setting kDetached changes that value, so of several threads that reach
// this point one gets true and sends the detach.
bool RdmaConnection::claim_detach() {
  std::uint64_t v = uses_.load(std::memory_order_acquire);
  do {
    if (v != kRetiring) return false;
  } while (!uses_.compare_exchange_weak(v, v | kDetached, std::memory_order_acq_rel));
  return true;
}

// True means that the caller must send the detach. With two uses on a retiring connection the
// first end leaves a count of 1 and returns false, and the second leaves bare kRetiring and claims
// it. If a batch joins between the subtraction and the claim, the claim fails and the duty passes
// to that batch's own end_use.
bool RdmaConnection::end_use() {
  const std::uint64_t left = uses_.fetch_sub(1, std::memory_order_acq_rel) - 1;
  return left == kRetiring && claim_detach();
}

// Sets the flag and reports through `first` whether this call was the one to set it. The return
// value is a separate matter: true means that no use was running and this caller must send the
// detach. With uses still running it is false, and the last end_use takes over.
bool RdmaConnection::retire(bool& first) {
  const std::uint64_t was = uses_.fetch_or(kRetiring, std::memory_order_acq_rel);
  first = (was & kRetiring) == 0;
  return (was & kCount) == 0 && claim_detach();
}

// Any size not listed, such as 0 or 9000, falls back to 1024.
std::uint8_t mtu_code_of(std::uint32_t bytes) {
  switch (bytes) {
    case 256: return IBV_MTU_256;
    case 512: return IBV_MTU_512;
    case 1024: return IBV_MTU_1024;
    case 2048: return IBV_MTU_2048;
    case 4096: return IBV_MTU_4096;
    default: return IBV_MTU_1024;
  }
}

// Derives labels from the server's GID alone, so the same server gets the same labels each time.
// They lie in 1 to 16383 and are never 0; steps of 2048 keep them apart. If h % 16383 is 16000,
// the first label is 16001 and the second is (16000 + 2048) % 16383 + 1 = 1666.
std::array<std::uint32_t, kDcAhs> dc_flow_labels(const ibv_gid& server_gid) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (std::uint8_t b : server_gid.raw) {
    h ^= b;
    h *= 0x100000001b3ULL;
  }
  std::array<std::uint32_t, kDcAhs> out{};
  for (std::size_t i = 0; i < kDcAhs; ++i)
    out[i] = static_cast<std::uint32_t>(((h % 16383) + 2048 * i) % 16383 + 1);
  return out;
}

// ---- connection set-up ------------------------------------------------------------------------------

RResult<ConnHandle> RdmaContext::connect_one(const std::string& server, const tcp::TcpConnection& tcp) {
  // Creates the local queue pair, trades its details with the server over TCP, brings it to the
  // ready-to-send state and posts the first receive. The result is in no list yet; storing it is
  // the caller's job. On an early return the half-built connection is released, and its destructor
  // destroys the queue pair if there is one.
  const DeviceContext& d = *dev_;
  auto c = std::make_shared<RdmaConnection>();
  c->server = server;
  c->dev = dev_;
  // Sends and receives get separate queues because wait_completion discards completions with a
  // foreign id: on a shared queue, a wait for the send could swallow the reply's completion.
  c->send_cq = d.create_cq(256);
  if (!c->send_cq) return rfail(fmt::format("failed to create completion queue: {}", os_err(errno)));
  c->recv_cq = d.create_cq(256);
  if (!c->recv_cq) return rfail(fmt::format("failed to create completion queue: {}", os_err(errno)));
  ibv_qp_init_attr qa{};
  qa.send_cq = c->send_cq.get();
  qa.recv_cq = c->recv_cq.get();
  qa.qp_type = IBV_QPT_RC;
  qa.cap.max_send_wr = 256;
  qa.cap.max_recv_wr = 256;
  qa.cap.max_send_sge = 1;
  qa.cap.max_recv_sge = 1;
  qa.cap.max_inline_data = 0;
  c->qp = verbs::create_qp(d.pd.get(), &qa);
  // Falls back to EOPNOTSUPP when errno is 0, so a failure is not reported with the text for
  // success.
  if (!c->qp) return rfail(fmt::format("failed to create queue pair: {}", os_err(errno ? errno : EOPNOTSUPP)));

  thread_local std::mt19937 rng{std::random_device{}()};
  // Packet sequence numbers are 24 bits wide, hence the mask. The same value goes to the server in
  // the request and into sq_psn below; if the two differed, the server would not accept our
  // packets in sequence.
  const std::uint32_t psn = static_cast<std::uint32_t>(rng()) & 0xFFFFFF;
  auto gid = d.query_gid();
  if (!gid) return std::unexpected(std::move(gid.error()));
  const std::uint16_t lid = d.refresh_lid();
  if (vantu::log::enabled(vantu::log::Level::Debug, kTarget))
    vantu::log::write(vantu::log::Level::Debug, kTarget, "Created QP",
                      {{"local_qp_num", c->qp->qp_num}, {"local_psn", psn}, {"local_gid", gid_text(*gid)}});

  vantu_proto::ConnectRequest req;
  req.qp_num = c->qp->qp_num;
  req.psn = psn;
  std::memcpy(req.gid.data(), gid->raw, 16);
  req.lid = lid;
  // Without a DC target the two fields after this flag are sent as 0.
  req.has_dct = has_dc();
  req.dctn = has_dc() ? dc_target_->qp->qp_num : 0;
  req.dc_key = has_dc() ? dc_target_->key : 0;
  const std::uint64_t id = tcp.next_request_id();
  auto msg = vantu_proto::encode(tcp.auth_key(), MessageType::Connect, id, req);
  if (!msg) return rfail(msg.error().message());
  auto frame = tcp.request(ByteView(*msg), id);
  if (!frame) return rfail(frame.error().one_line());
  auto checked = vantu_proto::check_tcp_reply(tcp.auth_key(), ByteView(*frame), MessageType::Connect, id);
  if (!checked) return rfail(checked.error().tcp_message());
  auto resp = vantu_proto::decode<vantu_proto::ConnectResponse>(checked->message, vantu_proto::BODY_CAP_TCP);
  if (!resp) return rfail(resp.error().message());
  c->conn_id = resp->conn_id;
  // Kept with the connection so that send_detach can later reach the server about this conn_id.
  c->session = tcp;
  vantu::log::write(vantu::log::Level::Debug, kTarget, "Received server connection info",
                    {{"conn_id", resp->conn_id},
                     {"server_qp", resp->server_qp},
                     {"server_rkey", resp->server_rkey},
                     {"server_base", resp->server_base},
                     {"is_dc", resp->is_dc},
                     {"server_dctn", resp->server_dctn}});
  ibv_gid server_gid{};
  std::memcpy(server_gid.raw, resp->server_gid.data(), 16);

  ibv_qp_attr a{};
  a.qp_state = IBV_QPS_INIT;
  // Remote read and write must be allowed because control requests hand the server an address and
  // an rkey in our memory for it to move data through.
  a.qp_access_flags = IBV_ACCESS_LOCAL_WRITE | IBV_ACCESS_REMOTE_WRITE | IBV_ACCESS_REMOTE_READ;
  a.pkey_index = d.pkey_index;
  a.port_num = d.port;
  // The mask tells the call which fields of the attribute structure to apply. A field set above
  // but missing from the mask would be ignored, so the two must be changed together.
  if (int rc = verbs::modify_qp(c->qp, &a, 0x39); rc != 0) return rfail(os_err(rc));
  auto local_gid = d.query_gid();
  if (!local_gid) return std::unexpected(std::move(local_gid.error()));
  roce::RouteParams route;
  route.local_gid = &*local_gid;
  route.peer_gid = &server_gid;
  route.peer_lid = resp->server_lid;
  route.gid_index = d.gid_index;
  route.port = d.port;
  route.service_level = d.service_level;
  route.traffic_class = d.traffic_class;
  route.infiniband = d.infiniband;
  if (auto ok = roce::check_ib_peer_route(route); !ok) return rfail(ok.error().message());
  a = {};
  a.qp_state = IBV_QPS_RTR;
  a.path_mtu = static_cast<ibv_mtu>(mtu_code_of(resp->mtu));
  // The peer's queue pair number and starting sequence number come from its reply. Receiving must
  // expect the server's number here, while sending starts from our own psn in the next step.
  a.dest_qp_num = resp->server_qp;
  a.rq_psn = resp->server_psn;
  a.ah_attr = d.address_vector(server_gid, resp->server_lid, 0);
  a.max_dest_rd_atomic = 16;
  a.min_rnr_timer = 12;
  if (int rc = verbs::modify_qp(c->qp, &a, 0x129181); rc != 0) return rfail(os_err(rc));
  a = {};
  a.qp_state = IBV_QPS_RTS;
  a.sq_psn = psn;
  a.timeout = 14;
  a.retry_cnt = 7;
  // For this field 7 means retrying without limit while the peer has no receive posted, so such a
  // stall ends through the deadline in wait_completion and not through this counter.
  a.rnr_retry = 7;
  a.max_rd_atomic = 16;
  if (int rc = verbs::modify_qp(c->qp, &a, 0x12E01); rc != 0) return rfail(os_err(rc));

  c->recv_buf = std::make_unique<std::uint8_t[]>(CTRL_MSG_SIZE);
  c->send_buf = std::make_unique<std::uint8_t[]>(CTRL_MSG_SIZE);
  auto reg = [&](std::uint8_t* p) -> MrHandle {
    ibv_mr* mr = verbs::reg_mr(d.pd.get(), p, CTRL_MSG_SIZE, IBV_ACCESS_LOCAL_WRITE);
    if (!mr) return nullptr;
    // The deleter holds its own handle on the protection domain, so the domain cannot go before
    // the regions registered in it.
    PdHandle keep = d.pd;
    return MrHandle(mr, [keep](ibv_mr* m) { verbs::dereg_mr(m); });
  };
  c->recv_mr = reg(c->recv_buf.get());
  if (!c->recv_mr) return rfail(fmt::format("failed to register memory region: {}", os_err(errno)));
  c->send_mr = reg(c->send_buf.get());
  if (!c->send_mr) return rfail(fmt::format("failed to register memory region: {}", os_err(errno)));
  ibv_sge sge{reinterpret_cast<std::uintptr_t>(c->recv_buf.get()), static_cast<std::uint32_t>(CTRL_MSG_SIZE),
              c->recv_mr->lkey};
  ibv_recv_wr rwr{};
  // finish_exchange waits for the receive whose id is next_wr_id, and each repost uses the id
  // after it. The first id must therefore equal the value that the counter starts with.
  rwr.wr_id = 1;
  rwr.sg_list = &sge;
  rwr.num_sge = 1;
  ibv_recv_wr* bad = nullptr;
  // Has to be posted before the first control message is sent, since the reply needs a buffer
  // waiting for it.
  if (int rc = ibv_post_recv(c->qp, &rwr, &bad); rc != 0) return rfail(os_err(rc));
  vantu::log::write(vantu::log::Level::Debug, kTarget, "RDMA connection established",
                    {{"server", server}, {"conn_id", c->conn_id}});

  // The DC path needs both sides: the server must offer it and this context must have a target of
  // its own. Control messages stay on the RC queue pair either way.
  if (resp->is_dc && has_dc()) {
    auto path = std::make_shared<DcPath>();
    path->dev = dev_;
    path->dctn = resp->server_dctn;
    path->key = resp->server_dc_key;
    auto g2 = d.query_gid();
    if (!g2) return std::unexpected(std::move(g2.error()));
    const auto labels = dc_flow_labels(server_gid);
    bool all = true;
    for (std::size_t i = 0; i < kDcAhs; ++i) {
      route.local_gid = &*g2;
      route.flow_label = labels[i];
      if (auto ok = roce::check_ib_peer_route(route); !ok) return rfail(ok.error().message());
      ibv_ah_attr av = d.address_vector(server_gid, resp->server_lid, labels[i]);
      path->ahs[i] = verbs::create_ah(d.pd.get(), &av);
      // A handle that cannot be created costs only the DC path: the handles made so far go with
      // `path`, and one_sided uses RC. A failed GID query or route check, by contrast, fails the
      // whole connection.
      if (!path->ahs[i]) {
        all = false;
        break;
      }
    }
    if (all)
      c->dc_path = std::move(path);
    else
      vantu::log::warn(kTarget, "Failed to create AH for DC server, using RC for data ops");
  }
  return c;
}

// Looks up under the shared lock first, so the common case does not block other readers. The entry
// may appear between the two locks, which is why the exclusive part looks again through operator[]
// and fills the entry only when it is null.
std::shared_ptr<RdmaContext::ServerConns> RdmaContext::server_entry(const std::string& server, bool create) {
  {
    std::shared_lock lock(pool_mu_);
    if (auto it = pool_.find(server); it != pool_.end()) return it->second;
  }
  if (!create) return nullptr;
  std::unique_lock lock(pool_mu_);
  auto& e = pool_[server];
  if (!e) e = std::make_shared<ServerConns>();
  return e;
}

std::shared_ptr<RdmaContext::ServerConns> RdmaContext::server_entry(const std::string& server) const {
  std::shared_lock lock(pool_mu_);
  if (auto it = pool_.find(server); it != pool_.end()) return it->second;
  return nullptr;
}

void RdmaContext::remove_connections(const std::string& server) {
  // Connections that end with this entry destroy their queue pairs, which need not happen while
  // other servers' look-ups wait on the lock. An operation that still holds a handle keeps its
  // connection until it is done.
  std::shared_ptr<ServerConns> dropped;  // released after the lock
  {
    std::unique_lock lock(pool_mu_);
    if (auto it = pool_.find(server); it != pool_.end()) {
      dropped = std::move(it->second);
      pool_.erase(it);
    }
  }
  // Makes each thread's cached look-up stale, so the next thread_connection goes back to the pool.
  pool_generation_.fetch_add(1, std::memory_order_acq_rel);
}

std::size_t RdmaContext::connection_count(const std::string& server) const {
  auto e = server_entry(server);
  if (!e) return 0;
  std::shared_lock lock(e->mu);
  return e->list.size();
}

RResult<void> RdmaContext::create_connections(const std::string& server, const tcp::TcpConnection& tcp,
                                              std::size_t count) {
  const auto start = Clock::now();
  auto e = server_entry(server, true);
  // Held across the TCP exchanges, so two threads that want the same connections do not both
  // create them: the second finds the list already filled. Look-ups for this server wait
  // meanwhile, those for other servers do not. `count` is a target and not an addition: with 2
  // present and a count of 4, two are created. After a failure the ones already added stay.
  std::unique_lock lock(e->mu);
  const std::size_t existing = e->list.size();
  while (e->list.size() < count) {
    auto c = connect_one(server, tcp);
    if (!c) return std::unexpected(std::move(c.error()));
    e->list.push_back(std::move(*c));
  }
  if (e->list.size() > existing)
    vantu::log::info(kTarget, "connections created",
                     {{"server", server},
                      {"existing", existing},
                      {"created", e->list.size() - existing},
                      {"total", e->list.size()},
                      {"elapsed_ms", static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                                    Clock::now() - start)
                                                                    .count())}});
  return {};
}

// Hands out a copy of the handle, so the connection outlives its removal from the list. An index
// past the end is an error here, where connection_for wraps it round.
RResult<ConnHandle> RdmaContext::connection_at(const std::string& server, std::size_t index) const {
  auto e = server_entry(server);
  if (!e) return rfail(no_connection_error(server));
  std::shared_lock lock(e->mu);
  if (index >= e->list.size()) return rfail(no_connection_at_index_error(index));
  return e->list[index];
}

RResult<ConnHandle> RdmaContext::get_connection(const std::string& server, const tcp::TcpConnection& tcp) {
  const std::size_t i = connection_index();
  if (auto at = connection_at(server, i)) {
    bool healthy;
    {
      std::lock_guard lock((*at)->mu);
      // A retiring connection counts as unfit as well, since it takes no new operations and will
      // be dropped by the server once idle.
      healthy = (*at)->healthy && !(*at)->retiring();
    }
    if (healthy) return *at;
    // The list is not locked during this exchange, so it may shrink or vanish meanwhile. If this
    // thread's place is 3 and the list was removed, the new connection lands at place 0, the
    // second look-up fails and the new handle is returned directly.
    auto fresh = connect_one(server, tcp);
    if (!fresh) return std::unexpected(std::move(fresh.error()));
    auto e = server_entry(server, true);
    {
      std::unique_lock lock(e->mu);
      if (i < e->list.size())
        e->list[i] = *fresh;
      else
        e->list.push_back(*fresh);
    }
    pool_generation_.fetch_add(1, std::memory_order_acq_rel);
    vantu::log::info(kTarget, "Replaced unhealthy connection", {{"server", server}, {"conn_index", i}});
    auto again = connection_at(server, i);
    if (!again) return *fresh;  // the list lost the place: the new connection still serves this thread
    return again;
  }
  // Fills the list up to this thread's place: a thread with place 3 that arrives first creates the
  // connections 0 to 3.
  if (auto r = create_connections(server, tcp, i + 1); !r) return std::unexpected(std::move(r.error()));
  auto e = server_entry(server);
  if (!e) return rfail(fmt::format("Failed to get connection for {}", server));
  return connection_at(server, i);
}

RResult<ConnHandle> RdmaContext::thread_connection(const std::string& server) {
  const std::uint64_t cid = id_;
  // Read before the look-up on purpose. If a connection is replaced in between, the entry is
  // stored under the old generation and the next call looks again; read afterwards, the new
  // generation could vouch for a replaced connection.
  const std::uint64_t gen = pool_generation();
  if (t_cache.context_id == cid && t_cache.generation == gen && t_cache.server == server) {
    if (auto c = t_cache.conn.lock()) {
      std::lock_guard lock(c->mu);
      // A cached connection that went bad clears the cache and fails the call. There is no TCP
      // session here to build another one with; replacement is left to get_connection and
      // begin_op.
      if (c->healthy) return c;
      t_cache = {};
      return rfail(unhealthy_connection_error(server));
    }
  }
  const std::size_t i = connection_index();
  auto c = connection_at(server, i);
  if (!c) return c;
  {
    std::lock_guard lock((*c)->mu);
    if (!(*c)->healthy) return rfail(unhealthy_connection_error(server));
  }
  t_cache = ThreadCache{cid, server, *c, gen};
  return c;
}

// False also covers a missing or unhealthy connection, so it does not by itself mean that the
// server lacks DC.
bool RdmaContext::thread_connection_is_dc(const std::string& server) {
  auto c = thread_connection(server);
  if (!c) return false;
  std::lock_guard lock((*c)->mu);
  return (*c)->dc_path != nullptr;
}

// The index wraps round the list, so 5 on a list of 3 picks place 2. The list lock is released
// before the connection's mutex is taken: that mutex may be held for a whole exchange, and the
// list would be blocked as long.
RResult<ConnHandle> RdmaContext::connection_for(const std::string& server, std::size_t index) const {
  auto e = server_entry(server);
  if (!e) return rfail(fmt::format("No connections to {}", server));
  ConnHandle c;
  {
    std::shared_lock lock(e->mu);
    if (e->list.empty()) return rfail(fmt::format("Empty connection list for {}", server));
    c = e->list[index % e->list.size()];
  }
  std::lock_guard lock(c->mu);
  if (!c->healthy) return rfail(unhealthy_connection_error(server));
  return c;
}

// ---- control exchange ------------------------------------------------------------------------------

namespace detail {

namespace {
// Reposts the whole receive buffer under the next receive id.
int repost_recv(RdmaConnection& c) {
  ibv_sge sge{reinterpret_cast<std::uintptr_t>(c.recv_buf.get()), static_cast<std::uint32_t>(CTRL_MSG_SIZE),
              c.recv_mr->lkey};
  ibv_recv_wr wr{};
  wr.wr_id = c.next_wr_id + 1;
  wr.sg_list = &sge;
  wr.num_sge = 1;
  ibv_recv_wr* bad = nullptr;
  const int rc = ibv_post_recv(c.qp, &wr, &bad);
  // Advances only when the post succeeded, so next_wr_id keeps naming a receive that was really
  // posted.
  if (rc == 0) ++c.next_wr_id;
  return rc;
}
}  // namespace

RResult<CtrlReply> finish_exchange(const DeviceContext&, const AuthKey& key, RdmaConnection& c, MessageType type,
                                   std::size_t len, std::uint64_t id) {
  // Expects the encoded request in the first `len` bytes of send_buf and the connection's mutex
  // held by the caller, as there is one send and one receive buffer per connection. The same id
  // serves as message id and work request id.
  ibv_sge sge{reinterpret_cast<std::uintptr_t>(c.send_buf.get()), static_cast<std::uint32_t>(len), c.send_mr->lkey};
  ibv_send_wr wr{};
  wr.wr_id = id;
  wr.sg_list = &sge;
  wr.num_sge = 1;
  wr.opcode = IBV_WR_SEND;
  wr.send_flags = IBV_SEND_SIGNALED;
  ibv_send_wr* bad = nullptr;
  if (int rc = ibv_post_send(c.qp, &wr, &bad); rc != 0) return rfail(fmt::format("Post send error: {}", os_err(rc)));
  if (auto s = wait_send_completion(c.send_cq.get(), id); !s) {
    // After a failed wait the reply may still arrive later. Marking the connection keeps the next
    // request from being paired with it.
    c.mark_unhealthy();
    return std::unexpected(std::move(s.error()));
  }
  auto got = wait_recv_completion(c.recv_cq.get(), c.next_wr_id);
  if (!got) {
    c.mark_unhealthy();
    return std::unexpected(std::move(got.error()));
  }
  if (int rc = repost_recv(c); rc != 0) {
    c.mark_unhealthy();
    return rfail(fmt::format("Failed to repost receive: {}", os_err(rc)));
  }
  const std::size_t n = std::min<std::size_t>(*got, CTRL_MSG_SIZE);
  auto checked = vantu_proto::check_ctrl_reply(key, ByteView(c.recv_buf.get(), n), type, id);
  if (!checked) {
    // An error reply is still a completed exchange: it comes back as a value with its type and an
    // empty body, and callers test is_error(). The failure path is for transport faults and
    // replies that do not check out.
    if (checked.error().kind == vantu_proto::ReplyError::Kind::ErrorReply) return CtrlReply{checked.error().reply, {}};
    return rfail(checked.error().ctrl_message());
  }
  return CtrlReply{checked->header.msg_type, Bytes(checked->message.begin(), checked->message.end())};
}

}  // namespace detail

// ---- single-key operations --------------------------------------------------------------------------

RResult<ConnHandle> RdmaContext::begin_op(const std::string& server, const tcp::TcpConnection& tcp) {
  const std::size_t i = connection_index();
  // Two rounds at most: the first may have to create the missing connections, the second looks
  // them up again. A connection that is unhealthy or refuses the use leaves the loop for the
  // replacement below. Each handle returned carries one counted use, which the caller must give
  // back through end_op.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto at = connection_at(server, i);
    if (!at) {
      if (attempt != 0) break;
      if (auto r = create_connections(server, tcp, i + 1); !r) return std::unexpected(std::move(r.error()));
      continue;
    }
    bool healthy;
    {
      std::lock_guard lock((*at)->mu);
      healthy = (*at)->healthy;
    }
    // Retired since the look-up, it is refused here and replaced below.
    if (healthy && (*at)->try_begin()) return *at;
    break;
  }
  // A fresh connection is this operation's before anyone else can see it, so it cannot be
  // retired between its creation and the use taken here.
  auto fresh = connect_one(server, tcp);
  if (!fresh) return std::unexpected(std::move(fresh.error()));
  (void)(*fresh)->try_begin();
  // Receives the old handle under the lock and is dealt with after it: retiring may send a detach
  // over TCP, which must not hold up the list.
  ConnHandle displaced;
  {
    auto e = server_entry(server, true);
    std::unique_lock lock(e->mu);
    if (i < e->list.size())
      displaced = std::exchange(e->list[i], *fresh);
    else
      e->list.push_back(*fresh);  // the list lost the place: the connection still serves this thread
  }
  pool_generation_.fetch_add(1, std::memory_order_acq_rel);
  vantu::log::info(kTarget, "Replaced unhealthy connection", {{"server", server}, {"conn_index", i}});
  if (displaced) {
    // One that another thread put there meanwhile serves what it carries; the server is told to
    // drop it once that is done. A broken one has nothing left to end.
    bool healthy;
    {
      std::lock_guard lock(displaced->mu);
      healthy = displaced->healthy;
    }
    if (healthy) retire(displaced);
  }
  return *fresh;
}

namespace {
void send_detach(RdmaConnection& conn) {
  // Reached by whoever won claim_detach, so it runs at most once per connection. A failure is
  // logged and not retried.
  if (!conn.session) return;
  // The server ends the connection's open uploads and gives their runs back after the grace: no
  // put of ours writes through this connection any more. Not told, it ends them with the session
  // or at their lease.
  if (auto r = tcp::tcp_detach(*conn.session, conn.conn_id); !r)
    vantu::log::warn(kTarget, "could not ask the server to drop a retired connection; its uploads end at their lease",
                     {{"server", conn.server}, {"conn_id", conn.conn_id}, {"error", r.error().one_line()}});
}
// A use by a batch: it holds the connection's detach off until the batch's exchange is over.
class Joined {
 public:
  // Must be tested before use: it is false when the connection was already detached, and the
  // destructor then gives nothing back. It keeps a plain pointer, so the caller's handle has to
  // outlive it.
  explicit Joined(RdmaConnection& c) : c_(c.try_join() ? &c : nullptr) {}
  ~Joined() {
    if (c_ && c_->end_use()) send_detach(*c_);
  }
  Joined(const Joined&) = delete;
  Joined& operator=(const Joined&) = delete;
  explicit operator bool() const { return c_ != nullptr; }

 private:
  RdmaConnection* c_;
};

}  // namespace

// Sends the detach at once if the connection is idle. Otherwise the end of its last use does, so
// this does not wait.
void RdmaContext::retire(const ConnHandle& conn) {
  bool first = false;
  if (conn->retire(first)) send_detach(*conn);
}

// Counterpart of begin_op. Suppose two operations run and one ends with left_open: the flag is set
// while the count is 2, its own end leaves 1, and the other operation's end leaves 0 and sends the
// detach. New operations are refused from the first step on.
void RdmaContext::end_op(const ConnHandle& conn, bool left_open) {
  if (left_open) {
    // Our own use is still counted, so the detach can only follow from the end of the last use.
    bool first = false;
    (void)conn->retire(first);
    if (first)
      vantu::log::info(kTarget, "a put left its upload open; retiring the connection",
                       {{"server", conn->server}, {"conn_id", conn->conn_id}});
  }
  if (conn->end_use()) send_detach(*conn);
}

// ---- one-sided transfers ------------------------------------------------------------------------------

namespace {
// A WRITE that meets a remote access error was refused by the responder: its key is gone.
RdmaError transfer_error(bool write, RdmaError e) {
  if (write && e.is(RdmaError::Kind::ReadKeyRevoked)) return RdmaError::write_key_revoked();
  return e;
}
}  // namespace

RResult<void> RdmaContext::one_sided(const ConnHandle& conn, bool write, std::uint64_t wr_id, std::uint64_t local,
                                     std::uint64_t len, const Registration& reg, std::uint64_t remote,
                                     std::uint32_t rkey, const PostGate* gate) {
  // The length field of a scatter entry is 32 bits wide; a larger value would be cut silently by
  // the cast below, so 4294967295 bytes is the most that passes.
  if (len > std::numeric_limits<std::uint32_t>::max())
    return rfail(fmt::format("a single RDMA {} moves at most 4 GiB, not {} bytes", write ? "write" : "read", len));
  // The deadline is read after everything the post waits for is held, so no wait can carry the
  // post past it.
  auto passed = [gate] { return gate && Clock::now() >= gate->deadline; };
  if (gate && gate->before_wait) (*gate->before_wait)();
  std::unique_lock lock(conn->mu);
  if (!conn->healthy) return rfail(unhealthy_connection_error(conn->server));
  if (conn->dc_path && dci_pool_) {
    // The path is copied and the mutex released, so DC transfers of several threads do not queue
    // up behind one connection, and the address handles stay alive until the transfer is over even
    // if the connection goes.
    std::shared_ptr<DcPath> path = conn->dc_path;
    lock.unlock();
    auto lease = dci_pool_->acquire();
    if (passed()) return rfail(RdmaError::deadline_passed());
    // The flag tells the hook which way the post goes: true for DC, false for RC. It runs after
    // the deadline check, so a transfer that is refused for lateness does not reach it.
    if (gate && gate->before_post) (*gate->before_post)(true);
    ibv_qp_ex* qx = lease.dci->qpx;
    ibv_wr_start(qx);
    qx->wr_id = wr_id;
    qx->wr_flags = IBV_SEND_SIGNALED;
    if (write)
      ibv_wr_rdma_write(qx, rkey, remote);
    else
      ibv_wr_rdma_read(qx, rkey, remote);
    // The place of the leased queue pair picks the address handle, so different ones send under
    // different flow labels.
    mlx5dv_wr_set_dc_addr(lease.dci->dv, path->ahs[lease.index % kDcAhs], path->dctn, path->key);
    ibv_wr_set_sge(qx, reg.lkey, local, static_cast<std::uint32_t>(len));
    // The calls since ibv_wr_start return nothing; an error in any of them shows up here.
    if (int rc = ibv_wr_complete(qx); rc != 0) {
      dci_pool_->recover(*lease.dci);
      return rfail(fmt::format("DC {} ibv_wr_complete failed: {}", write ? "WRITE" : "READ", rc));
    }
    if (auto w = wait_send_completion(lease.dci->send_cq.get(), wr_id); !w) {
      // A failed transfer breaks the leased queue pair and not the connection, so that one is
      // recovered and the connection stays healthy. On the RC path below it is the connection's
      // own queue pair, hence mark_unhealthy there.
      dci_pool_->recover(*lease.dci);
      return rfail(transfer_error(write, std::move(w.error())));
    }
    return {};
  }
  if (passed()) return rfail(RdmaError::deadline_passed());
  if (gate && gate->before_post) (*gate->before_post)(false);
  ibv_sge sge{local, static_cast<std::uint32_t>(len), reg.lkey};
  ibv_send_wr wr{};
  wr.wr_id = wr_id;
  wr.sg_list = &sge;
  wr.num_sge = 1;
  wr.opcode = write ? IBV_WR_RDMA_WRITE : IBV_WR_RDMA_READ;
  wr.send_flags = IBV_SEND_SIGNALED;
  wr.wr.rdma.remote_addr = remote;
  wr.wr.rdma.rkey = rkey;
  ibv_send_wr* bad = nullptr;
  if (int rc = ibv_post_send(conn->qp, &wr, &bad); rc != 0) {
    if (write) {
      conn->mark_unhealthy();
      return rfail(post_write_error(rc));
    }
    return rfail(post_read_error(rc));
  }
  // The mutex is still held during this wait. Two waiters on one queue would discard each other's
  // completions, since wait_completion skips any id that is not its own.
  if (auto w = wait_send_completion(conn->send_cq.get(), wr_id); !w) {
    conn->mark_unhealthy();
    return rfail(transfer_error(write, std::move(w.error())));
  }
  return {};
}

// ---- single-key control operations ---------------------------------------------------------------------

RResult<std::uint64_t> RdmaContext::transfer_one(const ConnHandle& conn, const BatchOp& op, bool is_write,
                                                 const Registration& reg) {
  // Held from filling the request to decoding the answer, because the exchange uses the
  // connection's single pair of buffers.
  std::lock_guard lock(conn->mu);
  vantu_proto::TransferRequest req;
  req.key = vantu_proto::Key(op.key);
  req.conn_id = conn->conn_id;
  req.remote_addr = op.addr;
  req.rkey = reg.rkey;
  req.len = op.len;
  req.offset = op.offset;
  auto r = control_exchange(*conn, is_write ? MessageType::Write : MessageType::Read, req);
  if (!r) return std::unexpected(std::move(r.error()));
  if (r->is_error()) {
    // A missing key on a read has its own wording; other error replies are named by their message
    // type.
    if (!is_write && r->type == MessageType::NotFound) return rfail(std::string("Key not found"));
    return rfail(fmt::format("{} failed: {}", is_write ? "Write" : "Read", vantu_proto::message_type_name(r->type)));
  }
  if (is_write) {
    auto d = vantu_proto::decode<vantu_proto::WriteResponse>(r->view(), kCtrlBodyLimit);
    if (!d) return rfail(d.error().message());
    return d->bytes_written;
  }
  auto d = vantu_proto::decode<vantu_proto::ReadResponse>(r->view(), kCtrlBodyLimit);
  if (!d) return rfail(d.error().message());
  return d->bytes_read;
}

RResult<std::uint64_t> RdmaContext::read(const std::string& server, ByteView key, std::uint64_t buf, std::uint64_t len) {
  auto reg = register_memory(buf, len);
  if (!reg) return std::unexpected(std::move(reg.error()));
  // Uses the calling thread's existing connection and fails if there is none; it does not connect.
  auto c = thread_connection(server);
  if (!c) return std::unexpected(std::move(c.error()));
  return transfer_one(*c, BatchOp{key, buf, 0, len}, false, *reg);
}

RResult<std::pair<std::uint64_t, std::uint64_t>> RdmaContext::write(const std::string& server, ByteView key,
                                                                    std::uint64_t buf, std::uint64_t len) {
  auto reg = register_memory(buf, len);
  if (!reg) return std::unexpected(std::move(reg.error()));
  auto c = thread_connection(server);
  if (!c) return std::unexpected(std::move(c.error()));
  std::lock_guard lock((*c)->mu);
  vantu_proto::TransferRequest req;
  req.key = vantu_proto::Key(key);
  req.conn_id = (*c)->conn_id;
  req.remote_addr = buf;
  req.rkey = reg->rkey;
  req.len = len;
  // Runs the exchange itself, without transfer_one, because the block id in the answer is wanted
  // too and transfer_one returns the byte count alone.
  auto r = control_exchange(**c, MessageType::Write, req);
  if (!r) return std::unexpected(std::move(r.error()));
  if (r->is_error()) return rfail(fmt::format("Write failed: {}", vantu_proto::message_type_name(r->type)));
  auto d = vantu_proto::decode<vantu_proto::WriteResponse>(r->view(), kCtrlBodyLimit);
  if (!d) return rfail(d.error().message());
  return std::pair{d->block_id, d->bytes_written};
}

RResult<std::uint64_t> RdmaContext::remove(const std::string& server, ByteView key) {
  // Only the connection's own lock is held across the exchange: the server's list stays free for
  // other threads to grow or to replace a connection in, however long the peer takes to answer.
  auto conn = connection_at(server, connection_index());
  if (!conn) return std::unexpected(std::move(conn.error()));
  RdmaConnection& c = **conn;
  std::lock_guard lock(c.mu);
  // The healthy flag is not consulted: a connection marked after a timeout may still carry this.
  auto r = control_exchange(c, MessageType::Delete, vantu_proto::DeleteRequest{vantu_proto::Key(key)});
  if (!r) return std::unexpected(std::move(r.error()));
  if (r->is_error()) return rfail(fmt::format("Server error: {}", vantu_proto::message_type_name(r->type)));
  auto d = vantu_proto::decode<vantu_proto::DeleteResponse>(r->view(), kCtrlBodyLimit);
  if (!d) return rfail(d.error().message());
  return d->freed_bytes;
}

// ---- batches ---------------------------------------------------------------------------------------------

namespace {
BatchOpResult failed(std::uint64_t i, std::string e) { return BatchOpResult{i, false, 0, std::move(e)}; }
// fmt_text is formatted at run time with err as its single argument, so it may hold one {} at
// most; "Connection error: {}" is typical. The results carry the indexes 0 to n - 1, covering each
// op of the batch.
std::vector<BatchOpResult> all_failed(std::size_t n, const std::string& fmt_text, const std::string& err) {
  std::vector<BatchOpResult> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) out.push_back(failed(i, fmt::format(fmt::runtime(fmt_text), err)));
  return out;
}
}  // namespace

std::vector<BatchOpResult> RdmaContext::transfer_per_op(const std::string& server, std::span<const BatchOp> ops,
                                                        bool is_write, std::size_t connection_index) {
  // Runs the ops one after another, each with its own exchange. One that fails becomes a failed
  // result and the rest still run, so the output has one entry per op, in order.
  std::vector<BatchOpResult> out;
  out.reserve(ops.size());
  for (std::size_t i = 0; i < ops.size(); ++i) {
    bool created = false;
    auto reg = register_for_transfer(ops[i].addr, ops[i].len, created);
    if (!reg) {
      out.push_back(failed(i, reg.error().message));
      continue;
    }
    // Looked up anew for each op, so if the connection breaks or is replaced midway, the ops that
    // follow see the new state.
    auto c = connection_for(server, connection_index);
    std::optional<Joined> joined;
    if (c) joined.emplace(**c);
    if (!c) {
      out.push_back(failed(i, c.error().message));
    } else if (!*joined) {
      out.push_back(failed(i, unhealthy_connection_error(server).message));
    } else if (auto r = transfer_one(*c, ops[i], is_write, *reg); !r) {
      out.push_back(failed(i, r.error().message));
    } else {
      out.push_back(BatchOpResult{i, true, *r, std::nullopt});
    }
    // Comes after the exchange, because the server may use the rkey until it has answered. A
    // region that existed before this op is left alone.
    if (created) release_transient(*reg);
  }
  return out;
}

std::vector<BatchOpResult> RdmaContext::batch_transfer(const std::string& server, std::span<const BatchOp> ops,
                                                       bool is_write, std::size_t connection_index) {
  if (ops.empty()) return {};
  // Results are matched through their index and are not in the order of ops: registration failures
  // come first. If op 2 of 0 to 3 cannot be registered, `sent` is {0, 1, 3}, the server's third
  // result belongs to op 3, and the output order is 2, 0, 1, 3.
  std::vector<BatchOpResult> early;
  std::vector<std::size_t> sent;
  std::vector<Registration> held;  // keeps each sent op's region registered until the reply
  // Registrations this batch made for undeclared memory go once the server has answered: a
  // buffer freed and mapped again at the same address must never be reached through them.
  std::vector<Registration> made;
  struct Release {
    RdmaContext& ctx;
    std::vector<Registration>& regs;
    ~Release() {
      for (const auto& r : regs) ctx.release_transient(r);
    }
  } release{*this, made};
  vantu_proto::BatchRequest req;
  for (std::size_t i = 0; i < ops.size(); ++i) {
    bool created = false;
    auto reg = register_for_transfer(ops[i].addr, ops[i].len, created);
    if (!reg) {
      vantu::log::warn(kTarget, "Batch MR registration failed, skipping entry",
                       {{"addr", ops[i].addr}, {"size", ops[i].len}, {"error", reg.error().message}});
      early.push_back(failed(i, fmt::format("MR registration failed: {}", reg.error().message)));
      continue;
    }
    req.entries.push_back(vantu_proto::BatchEntry{vantu_proto::Key(ops[i].key), ops[i].addr, reg->rkey, ops[i].len,
                                                  ops[i].offset});
    if (created) made.push_back(*reg);
    held.push_back(std::move(*reg));
    sent.push_back(i);
  }
  // With nothing left to send, `early` already holds a failure for each op.
  if (sent.empty()) return early;
  auto conn = connection_for(server, connection_index);
  if (!conn) return all_failed(ops.size(), "Connection error: {}", conn.error().message);
  RdmaConnection& c = **conn;
  // Declared before the lock, so it is destroyed after the unlock: if this was the last use of a
  // retiring connection, the detach over TCP does not run under the connection's mutex.
  Joined joined(c);
  if (!joined) return all_failed(ops.size(), "Connection error: {}", unhealthy_connection_error(server).message);
  std::unique_lock lock(c.mu);
  req.conn_id = c.conn_id;
  const MessageType type = is_write ? MessageType::BatchWrite : MessageType::BatchRead;
  const std::size_t total = vantu_proto::message_size(req);
  if (total > CTRL_MSG_SIZE) {
    vantu::log::warn(kTarget, "Batch too large for control buffer, falling back to per-op",
                     {{"encoded_len", total}, {"max", CTRL_MSG_SIZE}, {"ops", ops.size()}});
    // transfer_per_op takes the same mutex for each op, so keeping it here would deadlock. The use
    // taken above is still counted, so the connection cannot be detached during the fallback.
    lock.unlock();
    return transfer_per_op(server, ops, is_write, connection_index);
  }
  const std::uint64_t id = ++c.next_request_id;
  auto len = vantu_proto::encode_into(std::span<std::uint8_t>(c.send_buf.get(), CTRL_MSG_SIZE), *key_, type, id, req);
  if (!len) {
    vantu::log::warn(kTarget, "Batch encode failed, falling back to per-op",
                     {{"error", len.error().message()}, {"ops", ops.size()}});
    lock.unlock();
    return transfer_per_op(server, ops, is_write, connection_index);
  }
  ibv_sge sge{reinterpret_cast<std::uintptr_t>(c.send_buf.get()), static_cast<std::uint32_t>(*len), c.send_mr->lkey};
  ibv_send_wr wr{};
  wr.wr_id = id;
  wr.sg_list = &sge;
  wr.num_sge = 1;
  wr.opcode = IBV_WR_SEND;
  wr.send_flags = IBV_SEND_SIGNALED;
  ibv_send_wr* bad = nullptr;
  if (int rc = ibv_post_send(c.qp, &wr, &bad); rc != 0) {
    c.mark_unhealthy();
    return all_failed(ops.size(), "Post send error: {}", os_err(rc));
  }
  if (auto s = wait_send_completion(c.send_cq.get(), id); !s) {
    c.mark_unhealthy();
    return all_failed(ops.size(), "Send CQ error: {}", s.error().message);
  }
  auto got = wait_recv_completion(c.recv_cq.get(), c.next_wr_id);
  if (!got) {
    // Whether the server carried out the entries is unknown at this point, so all are reported
    // failed and nothing is sent again. The mark keeps a late reply from being read as the answer
    // to another request.
    c.mark_unhealthy();
    return all_failed(ops.size(), "Recv CQ error: {}", got.error().message);
  }
  const std::size_t n = std::min<std::size_t>(*got, CTRL_MSG_SIZE);
  // Decode before the repost: the reply lives in the receive buffer the repost hands back.
  std::expected<vantu_proto::BatchResponse, std::string> decoded;
  {
    auto checked = vantu_proto::check_ctrl_reply(*key_, ByteView(c.recv_buf.get(), n), type, id);
    if (!checked) {
      decoded = std::unexpected(checked.error().kind == vantu_proto::ReplyError::Kind::ErrorReply
                                    ? fmt::format("Batch transfer failed: {}",
                                                  vantu_proto::message_type_name(checked.error().reply))
                                    : checked.error().ctrl_message());
    } else {
      auto d = vantu_proto::decode<vantu_proto::BatchResponse>(checked->message, vantu_proto::BODY_CAP_BATCH);
      if (!d)
        decoded = std::unexpected(d.error().message());
      else
        decoded = std::move(*d);
    }
  }
  {
    // A receive that cannot be reposted leaves the connection unable to take its next reply.
    ibv_sge rsge{reinterpret_cast<std::uintptr_t>(c.recv_buf.get()), static_cast<std::uint32_t>(CTRL_MSG_SIZE),
                 c.recv_mr->lkey};
    ibv_recv_wr rwr{};
    rwr.wr_id = c.next_wr_id + 1;
    rwr.sg_list = &rsge;
    rwr.num_sge = 1;
    ibv_recv_wr* rbad = nullptr;
    // A failed repost does not spoil the reply already decoded: the results are still returned and
    // only later requests find the connection unhealthy. If the fallback below is needed after
    // such a failure, connection_for refuses the marked connection.
    if (int rc = ibv_post_recv(c.qp, &rwr, &rbad); rc != 0)
      c.mark_unhealthy();
    else
      ++c.next_wr_id;
  }
  if (!decoded) {
    vantu::log::warn(kTarget, "Batch response decode failed, falling back to per-op", {{"error", decoded.error()}});
    lock.unlock();
    return transfer_per_op(server, ops, is_write, connection_index);
  }
  const auto& results = decoded->results;
  if (results.size() != sent.size())
    vantu::log::warn(kTarget, "Batch response length mismatch; unmatched entries reported failed",
                     {{"sent", sent.size()}, {"got", results.size()}});
  std::vector<BatchOpResult> out = std::move(early);
  // Results are matched to entries by position. The smaller of the two sizes is the limit, so
  // surplus results are ignored and missing ones are filled in as failures afterwards: 3 sent and
  // 2 received leaves the third entry failed.
  for (std::size_t k = 0; k < std::min(results.size(), sent.size()); ++k) {
    const auto& r = results[k];
    out.push_back(BatchOpResult{sent[k], r.success, r.success ? r.bytes : 0, r.error});
  }
  for (std::size_t k = results.size(); k < sent.size(); ++k)
    out.push_back(failed(sent[k], "the batch response carried no result for this entry"));
  return out;
}

// ---- transient registrations -----------------------------------------------------------------------

RResult<Registration> RdmaContext::register_for_transfer(std::uint64_t addr, std::uint64_t len, bool& created) {
  // `created` tells the caller whether it must hand the registration to release_transient later.
  // For a range found in the table it stays false, since others may rely on that region. As an
  // example of wrapping, an address 4096 below 2^64 with a length of 8192 would end at 4096.
  created = false;
  // A range that wraps must not be matched against the table (its end would look small).
  if (len > std::numeric_limits<std::uint64_t>::max() - addr) return register_memory(addr, len);
  if (auto hit = find_region(addr, len)) return *hit;
  auto r = register_memory(addr, len);
  created = r.has_value();
  return r;
}

void RdmaContext::release_transient(const Registration& reg) {
  if (!reg.region) return;
  IndexEntry dropped;  // released after the lock, and only once its last holder lets go
  std::unique_lock wl(regions_mu_);
  const RegisteredRegion& region = *reg.region;
  // A region in tracked_ stays registered even when a transfer asks for its release.
  if (tracked_.count({region.start, region.len})) return;
  auto it = region_index_.find(region.start);
  // The start address alone is not enough: another registration may have taken this place in the
  // index since. Comparing the region itself keeps that one from being dropped in its stead.
  if (it == region_index_.end() || it->second.reg.region != reg.region) return;
  // Moved out before the erase, so the entry is destroyed when `dropped` goes out of scope, after
  // the lock declared below it has been released.
  dropped = std::move(it->second);
  region_index_.erase(it);
}

}  // namespace vantu_client::rdma
