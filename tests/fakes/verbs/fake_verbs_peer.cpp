// A second process for the two-process tests: reads one command per line on standard input and
// answers one line on standard output, driving the software provider through dlopen.
#include <sys/mman.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/fakes/verbs/verbs_api.hpp"

using namespace vantu_fake_verbs;

namespace {

// A mapped block and its registration. After "dereg" mr is null but the entry stays, so the
// indexes handed out for later regions do not shift.
struct Buf {
  char* p;
  std::size_t len;
  ibv_mr* mr;
};

}  // namespace

// The requester names objects by their index in bufs, qps and mws, as given in earlier replies;
// entries are set to null rather than erased until "close" empties the lists. Each command except
// "exit" is answered with one line, which keeps both sides in step. End of input ends the process
// just as "exit" does.
int main() {
  Node n;
  std::vector<Buf> bufs;
  // Holds RC queue pairs and DC targets alike. A "dct" reply gives no index but still uses one up,
  // so after rc, dct, rc the second RC pair is number 2.
  std::vector<ibv_qp*> qps;
  ibv_srq* srq = nullptr;
  ibv_cq* dct_cq = nullptr;
  std::vector<ibv_mw*> mws;
  // Window binds go through an RC queue pair connected to itself, with a completion queue of its own.
  ibv_qp* binder = nullptr;
  ibv_cq* bind_cq = nullptr;
  // Returns the window's key as decimal digits on success and otherwise text starting with a
  // letter ("err", "timeout" or "wc"). The callers tell the two apart by the first character.
  auto bind = [&](ibv_mw* mw, ibv_mr* mr, std::uint64_t addr, std::uint64_t len, unsigned access) -> std::string {
    if (!binder) {
      bind_cq = api().create_cq(n.ctx, 16, nullptr, nullptr, 0);
      // Works on a copy of the node whose send queue is bind_cq, so bind completions do not mix
      // with those on n.scq. The queue pair is connected to its own number, GID and lid, and later
      // binds use it again.
      Node b = n;
      b.scq = bind_cq;
      binder = bind_cq ? make_rc(b) : nullptr;
      if (!binder || connect_rc(b, binder, binder->qp_num, n.gid, n.lid) != 0) return "err binder";
    }
    ibv_mw_bind mb{};
    mb.wr_id = 77;
    // Without this flag a successful bind would leave no completion, and the wait below would run
    // into its timeout.
    mb.send_flags = IBV_SEND_SIGNALED;
    mb.bind_info = {mr, addr, len, access};
    if (int e = ibv_bind_mw(binder, mw, &mb); e != 0) return "err " + std::to_string(e);
    ibv_wc wc{};
    if (!wait_wc(bind_cq, wc, 10000)) return "timeout";
    if (wc.status != IBV_WC_SUCCESS || wc.opcode != IBV_WC_BIND_MW)
      return "wc " + std::to_string(wc.status) + " " + std::to_string(wc.opcode);
    // A type 1 bind changes the window's key, so it is read after the bind and passed to the
    // requester.
    return std::to_string(mw->rkey);
  };
  std::string line;
  auto say = [](const std::string& s) {
    // The flush of endl is needed: standard output is normally a pipe here, and the requester
    // waits for this line before it goes on.
    std::cout << s << std::endl;
  };
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    if (cmd == "open") {
      std::string dev;
      in >> dev;
      n = open_node(dev);
      if (!n.ctx) say("err " + std::to_string(errno));
      else say("ok " + gid_hex(n.gid) + " " + std::to_string(n.lid) + " " + std::to_string(::getpid()));
    } else if (cmd == "mr") {
      std::size_t size = 0;
      int access = 0, fill = 0;
      std::string huge;
      in >> size >> access >> fill >> huge;
      void* p = huge == "huge" ? huge_alloc(size) : ::mmap(nullptr, size, PROT_READ | PROT_WRITE,
                                                            MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      // memset keeps only the low byte of `fill`, and "check" narrows its own value in the same
      // way, so 300 stands for 44 in both.
      std::memset(p, fill, size);
      ibv_mr* mr = api().reg_mr(n.pd, p, size, access);
      if (!mr) {
        say("err " + std::to_string(errno));
        continue;
      }
      bufs.push_back({static_cast<char*>(p), size, mr});
      // The reply carries the index for later commands here, plus the address and rkey another
      // process needs for remote access.
      say("mr " + std::to_string(bufs.size() - 1) + " " + std::to_string(reinterpret_cast<std::uintptr_t>(p)) + " " +
          std::to_string(mr->rkey));
    } else if (cmd == "dereg") {
      std::size_t i = 0;
      in >> i;
      // Rejects an index past the end as well as a region that was already deregistered.
      if (i >= bufs.size() || !bufs[i].mr) {
        say("err no such region");
        continue;
      }
      const int e = api().dereg_mr(bufs[i].mr);
      bufs[i].mr = nullptr;
      say(e == 0 ? "ok" : "err " + std::to_string(e));
    } else if (cmd == "mw") {
      ibv_mw* mw = ibv_alloc_mw(n.pd, IBV_MW_TYPE_1);
      if (!mw) {
        say("err " + std::to_string(errno));
        continue;
      }
      mws.push_back(mw);
      say("mw " + std::to_string(mws.size() - 1) + " " + std::to_string(mw->rkey));
    } else if (cmd == "bind") {
      // bind <window> <region> <offset> <length> <access>: "bound <key>" once it completed.
      std::size_t mi = 0, bi = 0, off = 0, len = 0;
      unsigned access = 0;
      in >> mi >> bi >> off >> len >> access;
      const std::string r = bind(mws.at(mi), bufs.at(bi).mr, reinterpret_cast<std::uintptr_t>(bufs.at(bi).p) + off, len, access);
      say(std::isdigit(static_cast<unsigned char>(r[0])) ? "bound " + r : r);
    } else if (cmd == "unbind") {
      std::size_t mi = 0;
      in >> mi;
      // A bind of length zero with no region invalidates the window's earlier binding; the window
      // itself stays usable for another bind.
      const std::string r = bind(mws.at(mi), nullptr, 0, 0, 0);
      say(std::isdigit(static_cast<unsigned char>(r[0])) ? "unbound " + r : r);
    } else if (cmd == "dealloc_mw") {
      std::size_t mi = 0;
      in >> mi;
      const int e = ibv_dealloc_mw(mws.at(mi));
      mws.at(mi) = nullptr;
      say(e == 0 ? "ok" : "err " + std::to_string(e));
    } else if (cmd == "rc") {
      ibv_qp* qp = make_rc(n);
      if (!qp) {
        say("err " + std::to_string(errno));
        continue;
      }
      qps.push_back(qp);
      say("qp " + std::to_string(qps.size() - 1) + " " + std::to_string(qp->qp_num));
    } else if (cmd == "connect") {
      std::size_t qi = 0;
      // The last two arguments are optional: when the line ends after the lid, extraction fails
      // without changing them and these defaults stay.
      unsigned rqpn = 0, rlid = 0, rnr_retry = 7, timer = 1;
      std::string rgid;
      in >> qi >> rqpn >> rgid >> rlid >> rnr_retry >> timer;
      int e = connect_rc(n, qps.at(qi), rqpn, gid_from_hex(rgid), static_cast<std::uint16_t>(rlid),
                         static_cast<std::uint8_t>(rnr_retry), static_cast<std::uint8_t>(timer));
      say(e ? "err " + std::to_string(e) : "ok");
    } else if (cmd == "recv") {
      std::size_t qi = 0, bi = 0, off = 0, len = 0;
      std::uint64_t wr_id = 0;
      in >> qi >> bi >> off >> len >> wr_id;
      Buf& b = bufs.at(bi);
      int e = post_recv(qps.at(qi), wr_id, b.p + off, static_cast<std::uint32_t>(len), b.mr->lkey);
      say(e ? "err " + std::to_string(e) : "ok");
    } else if (cmd == "srq_recv") {
      std::size_t bi = 0, off = 0, len = 0;
      std::uint64_t wr_id = 0;
      in >> bi >> off >> len >> wr_id;
      Buf& b = bufs.at(bi);
      ibv_sge s{reinterpret_cast<std::uintptr_t>(b.p + off), static_cast<std::uint32_t>(len), b.mr->lkey};
      ibv_recv_wr wr{};
      wr.wr_id = wr_id;
      wr.sg_list = &s;
      wr.num_sge = 1;
      ibv_recv_wr* bad = nullptr;
      // srq is created by "dct", so that command has to come before this one.
      int e = ibv_post_srq_recv(srq, &wr, &bad);
      say(e ? "err " + std::to_string(e) : "ok");
    } else if (cmd == "wait") {
      int ms = 0;
      in >> ms;
      ibv_wc wc{};
      // Once a DC target exists its queue is polled first for the full time, and n.rcq gets 1 ms
      // after that. With "wait 500", an RC receive is therefore reported only after about 500 ms.
      ibv_cq* cq = dct_cq ? dct_cq : n.rcq;
      if (!wait_wc(cq, wc, ms) && !(dct_cq && wait_wc(n.rcq, wc, 1))) {
        say("timeout");
        continue;
      }
      say("wc " + std::to_string(wc.wr_id) + " " + std::to_string(wc.status) + " " + std::to_string(wc.byte_len) +
          " " + std::to_string(wc.opcode) + " " + std::to_string(wc.src_qp));
    } else if (cmd == "check") {
      std::size_t bi = 0, off = 0, len = 0;
      int fill = 0;
      in >> bi >> off >> len >> fill;
      Buf& b = bufs.at(bi);
      std::string r = "ok";
      // Stops at the first mismatch and reports its offset from the start of the region, not from
      // `off`, with the byte found. The casts matter because a signed char holding 0xff would not
      // equal 255.
      for (std::size_t i = off; i < off + len; ++i)
        if (static_cast<unsigned char>(b.p[i]) != static_cast<unsigned char>(fill)) {
          r = "bad " + std::to_string(i) + " " + std::to_string(static_cast<unsigned char>(b.p[i]));
          break;
        }
      say(r);
    } else if (cmd == "hash") {
      // hash <region> <offset> <length>: FNV-1a of the bytes, in hex.
      std::size_t bi = 0, off = 0, len = 0;
      in >> bi >> off >> len;
      // Lets two processes compare contents without sending the bytes. A length of 0 returns this
      // start value, cbf29ce484222325, and leading zeros are not printed.
      std::uint64_t h = 0xcbf29ce484222325ULL;
      for (std::size_t i = off; i < off + len; ++i) h = (h ^ static_cast<unsigned char>(bufs.at(bi).p[i])) * 0x100000001b3ULL;
      std::ostringstream o;
      o << std::hex << h;
      say("hash " + o.str());
    } else if (cmd == "dct") {
      std::uint64_t key = 0;
      in >> key;
      ibv_srq_init_attr sa{};
      sa.attr.max_wr = 1024;
      sa.attr.max_sge = 1;
      srq = api().create_srq(n.pd, &sa);
      dct_cq = api().create_cq(n.ctx, 4096, nullptr, nullptr, 0);
      ibv_qp_init_attr_ex a{};
      a.comp_mask = IBV_QP_INIT_ATTR_PD;
      a.pd = n.pd;
      // The verbs type only says that the driver decides; the mlx5 attributes below make it a DC
      // target. Such a target takes its receives from a shared receive queue, so srq is made
      // first.
      a.qp_type = IBV_QPT_DRIVER;
      a.send_cq = n.scq;
      a.recv_cq = dct_cq;
      a.srq = srq;
      a.cap.max_recv_sge = 1;
      mlx5dv_qp_init_attr dv{};
      dv.comp_mask = MLX5DV_QP_INIT_ATTR_MASK_DC;
      dv.dc_init_attr.dc_type = MLX5DV_DCTYPE_DCT;
      // Initiators must present this same key to reach the target.
      dv.dc_init_attr.dct_access_key = key;
      ibv_qp* dct = api().dv_create_qp(n.ctx, &a, &dv);
      if (!dct) {
        say("err " + std::to_string(errno));
        continue;
      }
      ibv_qp_attr q{};
      q.qp_state = IBV_QPS_INIT;
      q.port_num = 1;
      q.qp_access_flags = IBV_ACCESS_LOCAL_WRITE | IBV_ACCESS_REMOTE_WRITE | IBV_ACCESS_REMOTE_READ;
      int e = api().modify_qp(dct, &q, IBV_QP_STATE | IBV_QP_ACCESS_FLAGS | IBV_QP_PKEY_INDEX | IBV_QP_PORT);
      // Clears the INIT values before the next step; the mask passed to modify_qp names the fields
      // that count. RTR is the final state, since a DC target only responds and never sends
      // requests of its own.
      q = {};
      q.qp_state = IBV_QPS_RTR;
      q.path_mtu = IBV_MTU_4096;
      q.min_rnr_timer = 12;
      q.ah_attr = address_of(n, n.gid, n.lid);
      // Skipped when the move to INIT failed, so the reply carries the first error.
      if (!e) e = api().modify_qp(dct, &q, IBV_QP_STATE | IBV_QP_AV | IBV_QP_PATH_MTU | IBV_QP_MIN_RNR_TIMER);
      // Stored even when a transition failed, so that "close" still destroys it.
      qps.push_back(dct);
      say(e ? "err " + std::to_string(e) : "dct " + std::to_string(dct->qp_num));
    } else if (cmd == "close") {
      // Order matters because verbs objects refuse to go while others use them: windows before
      // regions, queue pairs before their completion queues and the shared receive queue, and the
      // node last.
      bool ok = true;
      // The call stands to the left of `&& ok`, so one failure is remembered without skipping the
      // remaining releases. Windows already freed by "dealloc_mw" are null and count as success.
      for (ibv_mw* m : mws) ok = (!m || ibv_dealloc_mw(m) == 0) && ok;
      mws.clear();
      if (binder) ok = api().destroy_qp(binder) == 0 && ok;
      if (bind_cq) ok = api().destroy_cq(bind_cq) == 0 && ok;
      binder = nullptr;
      bind_cq = nullptr;
      for (ibv_qp* q : qps) ok = api().destroy_qp(q) == 0 && ok;
      if (srq) ok = api().destroy_srq(srq) == 0 && ok;
      if (dct_cq) ok = api().destroy_cq(dct_cq) == 0 && ok;
      for (Buf& b : bufs) ok = (!b.mr || api().dereg_mr(b.mr) == 0) && ok;
      qps.clear();
      bufs.clear();
      // These handles are cleared so that a later "wait" or a second "close" does not touch
      // destroyed objects.
      srq = nullptr;
      dct_cq = nullptr;
      close_node(n);
      say(ok ? "ok" : "err");
    } else if (cmd == "exit") {
      return 0;
    } else {
      say("unknown " + cmd);
    }
  }
  return 0;
}
