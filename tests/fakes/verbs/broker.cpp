// The broker of the software verbs provider: one process per test directory that knows every
// queue pair, shared receive queue and memory region of the processes using the provider, hands
// out their numbers and keys and checks remote access the way a responder's hardware does.
// Messages (SENDs and their receives) do not pass through it: senders take posted receives from
// the receiver's shared queue files directly (see shared_queues.hpp); the broker marks those
// files dead when their process ends.
//
// Usage: fake_verbs_broker <socket path>. Prints "ready" once listening; exits when its standard
// input closes (the test that started it is gone) or on SIGTERM.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <infiniband/verbs.h>

#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

#include "tests/fakes/verbs/protocol.hpp"
#include "tests/fakes/verbs/shared_queues.hpp"

namespace {

using namespace vantu_fake_verbs::wire;

// What the broker knows of one queue pair. Identity is fixed at kQpCreate; state, addressing and
// sequence numbers hold what the owner last sent with kQpUpdate, and responder() decides from
// these records alone whether two ends can talk.
struct QpRec {
  std::uint32_t qpn = 0;
  int pid = 0;
  QpKind kind = kRc;
  std::uint32_t pd = 0;
  std::uint32_t srqn = 0;
  std::uint64_t dct_key = 0;
  PortAddr port{};
  std::uint32_t state = IBV_QPS_RESET;
  std::uint32_t dest_qpn = 0;
  std::uint32_t access = 0;
  bool is_global = false;
  std::uint8_t min_rnr_timer = 0;
  std::uint16_t dlid = 0;
  std::uint8_t dgid[16]{};
  std::uint32_t sq_psn = 0, rq_psn = 0;
};

struct SrqRec {
  int pid = 0;
  std::uint32_t pd = 0;
};

// Remote requests name addresses within addr and len; base is where that range starts for the
// resolved target address. The slot indexes key_slots, where the region's key stays published
// while it is registered.
struct MrRec {
  std::uint32_t slot = 0;
  int pid = 0;
  std::uint32_t pd = 0;
  std::uint32_t access = 0;
  std::uint64_t addr = 0, len = 0, base = 0;
  std::uint32_t frames = 0;
};

// The pid and role come from kHello. Role 1 marks the event connection, which receives pushed
// injections and whose end counts as the end of the process.
struct Conn {
  int fd;
  int pid = 0;
  std::uint32_t role = 0;
};

std::map<std::uint32_t, QpRec> qps;
std::map<std::uint32_t, SrqRec> srqs;
std::map<std::uint32_t, MrRec> mrs;
std::map<int, int> event_fd_of;  // pid -> event connection
std::mt19937_64 rng{std::random_device{}()};
std::string dir;
std::string shm_dir;
// Points into a file mapped shared. It moves when queue pairs change or a process ends, and each
// resolve answer carries its value.
volatile std::uint64_t* generation = nullptr;
std::uint32_t* key_slots = nullptr;
WindowEntry* windows = nullptr;
std::map<std::uint32_t, int> window_owner;  // window slot -> owner pid
std::vector<std::uint32_t> free_windows;

// Injections waiting for their processes to apply them: the requester hears back only then, so a
// fault is in place before its test goes on.
struct PendingInject {
  int requester_fd;
  // Counts the event connections addressed, including those the push could not be sent to.
  std::uint32_t reached;
  std::set<int> waiting;  // pids
};
std::map<std::uint64_t, PendingInject> injects;
std::uint64_t next_inject = 1;

void settle_inject(std::map<std::uint64_t, PendingInject>::iterator it) {
  // The requester is answered once, when the last awaited pid is gone from the set; an injection
  // that nobody has to apply is answered at once.
  if (!it->second.waiting.empty()) return;
  (void)send_msg(it->second.requester_fd, 0, &it->second.reached, sizeof it->second.reached);
  injects.erase(it);
}

void inject_applied(std::uint64_t id, int pid) {
  auto it = injects.find(id);
  // The id can be unknown because its requester disconnected first, which drops the entry.
  if (it == injects.end()) return;
  it->second.waiting.erase(pid);
  settle_inject(it);
}
std::vector<std::uint32_t> free_slots;

void release_slot(const MrRec& m, std::uint32_t key) {
  std::uint32_t k = key;
  // Clears the slot only if it still holds this key. The builtin overwrites its expected value on
  // a mismatch, hence the local copy.
  __atomic_compare_exchange_n(&key_slots[m.slot], &k, 0u, false, __ATOMIC_RELEASE, __ATOMIC_RELAXED);
  free_slots.push_back(m.slot);
}

void bump() { __atomic_add_fetch(generation, 1, __ATOMIC_RELEASE); }

std::uint32_t fresh_24bit(auto& used) {
  for (;;) {
    // Drawn again until unused. 0 and 1 are never handed out, so 0 can serve as the failure answer
    // of kQpCreate.
    std::uint32_t n = static_cast<std::uint32_t>(rng() & 0xFFFFFF);
    if (n > 1 && !used.contains(n)) return n;
  }
}

std::uint32_t fresh_key() {
  for (;;) {
    std::uint32_t k = static_cast<std::uint32_t>(rng());
    // 0 means an empty slot in key_slots, and window keys have a range of their own, so a region's
    // key must be neither.
    if (k != 0 && !is_window_key(k) && !mrs.contains(k)) return k;
  }
}

// A window's slot goes back once nobody can use its key: owner and key cleared.
void release_window(std::uint32_t slot) {
  WindowEntry& e = windows[slot];
  __atomic_store_n(&e.key, 0u, __ATOMIC_SEQ_CST);
  __atomic_store_n(&e.owner_pid, 0, __ATOMIC_RELEASE);
  window_owner.erase(slot);
  free_windows.push_back(slot);
}

// Marks a shared file of an ended process dead (its first word after the magic and the lock) and
// removes it, so senders holding it mapped fail over to "gone" instead of queueing into it.
template <class T>
void mark_dead(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return;
  void* m = ::mmap(nullptr, sizeof(T), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ::close(fd);
  if (m != MAP_FAILED) {
    T* t = static_cast<T*>(m);
    // A process may be asleep on the inbox's sequence word. The dead mark is stored before the
    // word changes and the sleepers are woken, so a woken one finds the mark.
    if constexpr (std::is_same_v<T, vantu_fake_verbs::shm::Inbox>) {
      vantu_fake_verbs::shm::store(t->dead, 1);
      __atomic_add_fetch(&t->seq, 1, __ATOMIC_RELEASE);
      vantu_fake_verbs::shm::futex_wake_all(&t->seq);
    } else {
      vantu_fake_verbs::shm::store(t->dead, 1);
    }
    ::munmap(m, sizeof(T));
  }
  ::unlink(path.c_str());
}

// Forgets all that an ended process owned. The shared files are marked first, since their names
// come from the numbers in qps and srqs, which are erased further down.
void drop_process(int pid) {
  bump();
  namespace s = vantu_fake_verbs::shm;
  // A kDci pair is passed over; responder() never picks one as the receiving end either.
  for (auto& [n, q] : qps)
    if (q.pid == pid && q.kind != kDci) mark_dead<s::Record>(s::qp_file(shm_dir, n));
  for (auto& [n, r] : srqs)
    if (r.pid == pid) mark_dead<s::Record>(s::srq_file(shm_dir, n));
  mark_dead<s::Inbox>(s::inbox_file(shm_dir, pid));
  // Ids are collected first because inject_applied can erase the entry it settles, which would
  // invalidate the iterator of a loop over injects.
  std::vector<std::uint64_t> ids;
  for (auto& [id, p] : injects)
    if (p.waiting.contains(pid)) ids.push_back(id);
  for (std::uint64_t id : ids) inject_applied(id, pid);
  for (auto it = qps.begin(); it != qps.end();) it = it->second.pid == pid ? qps.erase(it) : std::next(it);
  for (auto it = srqs.begin(); it != srqs.end();) it = it->second.pid == pid ? srqs.erase(it) : std::next(it);
  for (auto it = mrs.begin(); it != mrs.end();) {
    if (it->second.pid != pid) {
      ++it;
      continue;
    }
    release_slot(it->second, it->first);
    // The frames it published for its peers (the provider's pfn_path): gone with it, so that the
    // peers' cached descriptors of them can go too.
    ::unlink((dir + "/pfn-" + std::to_string(pid) + "-" + std::to_string(it->first)).c_str());
    it = mrs.erase(it);
  }
  // Collected first for the same reason: release_window erases from window_owner.
  std::vector<std::uint32_t> gone;
  for (auto& [slot, owner] : window_owner)
    if (owner == pid) gone.push_back(slot);
  for (std::uint32_t slot : gone) release_window(slot);
  event_fd_of.erase(pid);
}

// An Ethernet port is reached by one of its GIDs and only with a global address; another port by
// its LID, where 0 never matches.
bool addresses(const std::uint8_t* dgid, std::uint16_t dlid, bool is_global, const PortAddr& port) {
  if (port.ethernet) {
    if (!is_global) return false;
    for (std::uint32_t i = 0; i < port.ngids && i < kMaxGids; ++i)
      if (std::memcmp(port.gids[i], dgid, 16) == 0) return true;
    return false;
  }
  return dlid != 0 && dlid == port.lid;
}

// Finds the responder of a request: the connected RC peer, or the addressed DC target. A peer that
// is gone, not ready or not reachable this way is what a requester sees as retries exhausted.
QpRec* responder(const Target& t, int pid, std::int32_t& status) {
  // Starts as the failure, so each early return below reports it; only the two successful paths
  // reset it to 0.
  status = IBV_WC_RETRY_EXC_ERR;
  auto s = qps.find(t.src_qpn);
  // A process can resolve only through a queue pair it owns.
  if (s == qps.end() || s->second.pid != pid) return nullptr;
  QpRec& src = s->second;
  if (t.is_dc) {
    auto d = qps.find(t.dctn);
    // By the order of the verbs states, this admits RTR, RTS and SQD, and refuses RESET and INIT
    // below them and SQE and ERR above.
    if (d == qps.end() || d->second.kind != kDct || d->second.state < IBV_QPS_RTR || d->second.state > IBV_QPS_SQD)
      return nullptr;
    if (!addresses(t.dgid, t.dlid, t.is_global, d->second.port)) return nullptr;
    if (d->second.dct_key != t.dc_key) return nullptr;  // a DC target drops requests with a wrong key
    status = 0;
    return &d->second;
  }
  auto d = qps.find(src.dest_qpn);
  if (d == qps.end() || d->second.kind != kRc) return nullptr;
  QpRec& dst = d->second;
  if (dst.state != IBV_QPS_RTR && dst.state != IBV_QPS_RTS) return nullptr;
  // Both ends must name each other: if A points at B while B points at C, A gets no responder.
  if (dst.dest_qpn != src.qpn) return nullptr;
  // A responder expecting another packet sequence number never acknowledges the requester.
  if (dst.rq_psn != src.sq_psn) return nullptr;
  if (!addresses(src.dgid, src.dlid, src.is_global, dst.port)) return nullptr;
  status = 0;
  return &dst;
}

void reply(int fd, const void* p, std::size_t n, const void* extra = nullptr, std::size_t extra_len = 0) {
  (void)send_msg(fd, 0, p, n, extra, extra_len);
}

void reply_i32(int fd, std::int32_t v) { reply(fd, &v, sizeof v); }

template <class T>
bool body_as(const std::vector<char>& b, T& out, std::size_t at = 0) {
  // A short body leaves `out` untouched, so callers that ignore the result go on with the value
  // they initialised. The copy avoids reading a struct from an unaligned place in the buffer.
  if (b.size() < at + sizeof(T)) return false;
  std::memcpy(&out, b.data() + at, sizeof(T));
  return true;
}

// Serves one message. Ownership is checked against the pid the connection gave in kHello, so that
// has to come first. kHello, kMrDereg, kMwDealloc, kInjectDone and unknown types get no answer,
// and a client must not wait for one; kInject is answered later, through settle_inject.
void handle(Conn& c, const Header& h, const std::vector<char>& b) {
  switch (h.type) {
    case kHello: {
      Hello hello{};
      if (!body_as(b, hello)) return;
      c.pid = hello.pid;
      c.role = hello.role;
      if (c.role == 1) event_fd_of[c.pid] = c.fd;
      return;
    }
    case kQpCreate: {
      QpCreate q{};
      if (!body_as(b, q)) return reply_i32(c.fd, 0);
      QpRec r;
      r.qpn = fresh_24bit(qps);
      r.pid = c.pid;
      r.kind = static_cast<QpKind>(q.kind);
      r.pd = q.pd;
      r.srqn = q.srqn;
      r.dct_key = q.dct_key;
      r.port = q.port;
      std::uint32_t qpn = r.qpn;
      qps.emplace(qpn, std::move(r));
      return reply(c.fd, &qpn, sizeof qpn);
    }
    case kQpUpdate: {
      QpUpdate u{};
      if (!body_as(b, u)) return reply_i32(c.fd, EINVAL);
      auto it = qps.find(u.qpn);
      if (it == qps.end() || it->second.pid != c.pid) return reply_i32(c.fd, EINVAL);
      QpRec& q = it->second;
      // The update is answered only after the generation has moved, so a process that hears back
      // can rely on the change being visible to others.
      bump();
      q.state = u.state;
      q.dest_qpn = u.dest_qpn;
      q.access = u.access;
      q.is_global = u.is_global;
      q.min_rnr_timer = u.min_rnr_timer;
      q.dlid = u.dlid;
      std::memcpy(q.dgid, u.dgid, 16);
      q.port = u.port;
      q.sq_psn = u.sq_psn;
      q.rq_psn = u.rq_psn;
      return reply_i32(c.fd, 0);
    }
    case kQpDestroy: {
      std::uint32_t qpn = 0;
      // A short request leaves 0, a number never handed out, so nothing is erased.
      body_as(b, qpn);
      auto it = qps.find(qpn);
      if (it != qps.end() && it->second.pid == c.pid) qps.erase(it);
      bump();
      return reply_i32(c.fd, 0);
    }
    case kSrqCreate: {
      std::uint32_t pd = 0;
      body_as(b, pd);
      std::uint32_t n = fresh_24bit(srqs);
      srqs[n] = SrqRec{c.pid, pd};
      return reply(c.fd, &n, sizeof n);
    }
    case kSrqDestroy: {
      std::uint32_t n = 0;
      body_as(b, n);
      auto it = srqs.find(n);
      if (it != srqs.end() && it->second.pid == c.pid) srqs.erase(it);
      return reply_i32(c.fd, 0);
    }
    case kMrReg: {
      MrReg m{};
      MrRegReply r{};
      // On failure the reply goes out zeroed; key 0 is never given to a region, so it tells the
      // client that registration failed.
      if (!body_as(b, m) || free_slots.empty()) return reply(c.fd, &r, sizeof r);
      r.key = fresh_key();
      r.slot = free_slots.back();
      free_slots.pop_back();
      mrs[r.key] = MrRec{r.slot, c.pid, m.pd, m.access, m.addr, m.len, m.base, m.frames};
      // Published last, once the record is in place; the slot came off the free list, so no other
      // region uses it.
      __atomic_store_n(&key_slots[r.slot], r.key, __ATOMIC_RELEASE);
      return reply(c.fd, &r, sizeof r);
    }
    case kMrDereg: {
      std::uint32_t key = 0;
      body_as(b, key);
      auto it = mrs.find(key);
      if (it != mrs.end() && it->second.pid == c.pid) {
        release_slot(it->second, key);
        mrs.erase(it);
      }
      return;
    }
    case kMwAlloc: {
      std::uint32_t pd = 0;
      // The failure answer: kWindowSlots is one past the last valid slot.
      MwAllocReply r{kWindowSlots, 0};
      if (!body_as(b, pd) || free_windows.empty()) return reply(c.fd, &r, sizeof r);
      r.slot = free_windows.back();
      free_windows.pop_back();
      WindowEntry& e = windows[r.slot];
      e.key = 0;
      e.pd = pd;
      e.access = 0;
      e.len = 0;
      // Stored last with release order, so a process that reads this owner also sees the cleared
      // key and the new domain.
      __atomic_store_n(&e.owner_pid, c.pid, __ATOMIC_RELEASE);
      window_owner[r.slot] = c.pid;
      // The slot's index sits above a random low byte: slot 5 gives (kWindowIndexBase + 5) << 8
      // plus a tag of 0 to 255. The key is only returned here; the table entry keeps 0.
      r.key = ((kWindowIndexBase + r.slot) << 8) | static_cast<std::uint32_t>(rng() & 0xff);
      return reply(c.fd, &r, sizeof r);
    }
    case kMwDealloc: {
      std::uint32_t slot = 0;
      body_as(b, slot);
      auto it = window_owner.find(slot);
      if (it != window_owner.end() && it->second == c.pid) release_window(slot);
      return;
    }
    case kResolve: {
      Target t{};
      ResolveReply r{};
      if (!body_as(b, t)) {
        r.status = IBV_WC_GENERAL_ERR;
        return reply(c.fd, &r, sizeof r);
      }
      r.generation = __atomic_load_n(generation, __ATOMIC_ACQUIRE);
      QpRec* d = responder(t, c.pid, r.status);
      // A responder that ended and is not cleaned up yet answers nothing, as a dead node.
      if (d && process_gone(d->pid)) {
        r.status = IBV_WC_RETRY_EXC_ERR;
        d = nullptr;
      }
      if (d) {
        auto m = mrs.find(t.rkey);
        // The length is compared before the subtraction so that it cannot wrap. For a region at
        // 1000 of length 100, a request at 1050 may take 50 bytes; 51 fails, since the offset 50
        // exceeds 100 - 51 = 49.
        const bool bounds = m != mrs.end() && t.addr >= m->second.addr && t.len <= m->second.len &&
                            t.addr - m->second.addr <= m->second.len - t.len;
        // The key must belong to the responder's own process and protection domain, and both the
        // region and the queue pair must grant every access bit asked for.
        if (m == mrs.end() || m->second.pid != d->pid || m->second.pd != d->pd || !bounds ||
            (m->second.access & t.access) != t.access || (d->access & t.access) != t.access) {
          r.status = IBV_WC_REM_ACCESS_ERR;
        } else {
          r.pid = d->pid;
          r.dest_qpn = d->qpn;
          // Keeps the offset and swaps the start: with addr 0x1000 and base 0x20000, a request for
          // 0x1040 resolves to 0x20040.
          r.target_addr = t.addr - m->second.addr + m->second.base;
          r.mr_addr = m->second.addr;
          r.mr_len = m->second.len;
          r.mr_base = m->second.base;
          r.slot = m->second.slot;
          r.frames = m->second.frames;
        }
      }
      return reply(c.fd, &r, sizeof r);
    }
    case kCounters: {
      std::int32_t pid = 0;
      body_as(b, pid);
      std::string text;
      std::ifstream f(dir + "/counters-" + std::to_string(pid), std::ios::binary);
      Counters cs{};
      // A counters file that is absent, short or has another magic yields an empty text, so the
      // requester still gets an answer.
      if (f.read(reinterpret_cast<char*>(&cs), sizeof cs) && cs.magic == kCountersMagic) text = format_counters(cs);
      return reply(c.fd, text.data(), text.size());
    }
    case kInject: {
      std::int32_t pid = 0;
      body_as(b, pid);
      const char* json = b.data() + sizeof pid;
      const std::size_t n = b.size() >= sizeof pid ? b.size() - sizeof pid : 0;
      const std::uint64_t id = next_inject++;
      PendingInject pi{c.fd, 0, {}};
      // Pid 0 addresses every process with an event connection; the bytes after the pid are
      // forwarded unread.
      for (auto& [p, fd] : event_fd_of)
        if (pid == 0 || p == pid) {
          // A process the push did not reach is not waited for, or the requester might never hear
          // back. With three addressed and one send failing, two are awaited and the answer is 3.
          if (send_msg(fd, kPushInject, &id, sizeof id, json, n)) pi.waiting.insert(p);
          ++pi.reached;
        }
      settle_inject(injects.emplace(id, std::move(pi)).first);
      return;
    }
    case kInjectDone: {
      std::uint64_t id = 0;
      if (body_as(b, id)) inject_applied(id, c.pid);
      return;
    }
    default:
      return;
  }
}

volatile sig_atomic_t stop = 0;

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: fake_verbs_broker <socket path>\n");
    return 2;
  }
  const std::string path = argv[1];
  dir = std::filesystem::path(path).parent_path().string();
  // Writing to a peer that has gone must fail as an ordinary error instead of ending the broker.
  signal(SIGPIPE, SIG_IGN);
  struct sigaction sa{};
  sa.sa_handler = [](int) { stop = 1; };
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);

  int ls = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path needs one byte to spare for its terminator, which the copy below includes.
  if (path.size() >= sizeof addr.sun_path) {
    std::fprintf(stderr, "socket path too long: %s\n", path.c_str());
    return 1;
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  ::unlink(path.c_str());
  if (::bind(ls, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(ls, 256) != 0) {
    std::perror("fake_verbs_broker: bind");
    return 1;
  }
  {
    const std::string gpath = dir + "/" + kGenerationFile;
    int gfd = ::open(gpath.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    // The new file is empty, so it is sized before mapping; touching a page beyond its end would
    // raise SIGBUS. The mapping outlives the descriptor closed below.
    void* m = gfd >= 0 && ::ftruncate(gfd, 4096) == 0
                  ? ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, gfd, 0)
                  : MAP_FAILED;
    if (m == MAP_FAILED) {
      std::perror("fake_verbs_broker: generation file");
      return 1;
    }
    ::close(gfd);
    generation = static_cast<volatile std::uint64_t*>(m);
    *generation = 1;
  }
  shm_dir = vantu_fake_verbs::shm::dir_for(dir);
  {
    std::error_code ec;
    // What an earlier run left goes first: create_directories returns false for a directory that
    // already exists, which would be taken as a failure here.
    std::filesystem::remove_all(shm_dir, ec);
    if (!std::filesystem::create_directories(shm_dir, ec)) {
      std::fprintf(stderr, "fake_verbs_broker: cannot create %s: %s\n", shm_dir.c_str(), ec.message().c_str());
      return 1;
    }
  }
  {
    const std::string kpath = shm_dir + "/" + kKeysFile;
    const std::size_t len = kKeysFileLen;
    int kfd = ::open(kpath.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    void* m = kfd >= 0 && ::ftruncate(kfd, static_cast<off_t>(len)) == 0
                  ? ::mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_SHARED, kfd, 0)
                  : MAP_FAILED;
    if (kfd >= 0) ::close(kfd);
    if (m == MAP_FAILED) {
      std::perror("fake_verbs_broker: keys file");
      return 1;
    }
    key_slots = static_cast<std::uint32_t*>(m);
    free_slots.reserve(kKeySlots);
    // Pushed from the top down, so pop_back hands out slot 1 first.
    for (std::uint32_t i = kKeySlots; i-- > 1;) free_slots.push_back(i);  // slot 0 stays unused
  }
  {
    const std::string wpath = shm_dir + "/" + kWindowsFile;
    int wfd = ::open(wpath.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    void* m = wfd >= 0 && ::ftruncate(wfd, static_cast<off_t>(kWindowsFileLen)) == 0
                  ? ::mmap(nullptr, kWindowsFileLen, PROT_READ | PROT_WRITE, MAP_SHARED, wfd, 0)
                  : MAP_FAILED;
    if (wfd >= 0) ::close(wfd);
    if (m == MAP_FAILED) {
      std::perror("fake_verbs_broker: windows file");
      return 1;
    }
    windows = static_cast<WindowEntry*>(m);
    free_windows.reserve(kWindowSlots);
    // Handed out lowest first, as an adapter's index allocator tends to.
    for (std::uint32_t i = kWindowSlots; i-- > 0;) free_windows.push_back(i);
  }
  std::printf("ready\n");
  // A pipe is block-buffered, so without the flush the waiting parent would not see the line. By
  // now the socket listens and all three shared files are mapped.
  std::fflush(stdout);

  std::vector<Conn> conns;
  std::vector<char> body;
  while (!stop) {
    // Rebuilt each round so that entry i belongs to conns[i - 2], after standard input and the
    // listening socket.
    std::vector<pollfd> fds;
    fds.push_back({0, POLLIN, 0});
    fds.push_back({ls, POLLIN, 0});
    for (const Conn& c : conns) fds.push_back({c.fd, POLLIN, 0});
    // The timeout bounds how long a stop signal that arrives just before the call can go
    // unnoticed.
    int n = ::poll(fds.data(), fds.size(), 1000);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      char ch;
      // Input bytes are discarded; only end of file or an error ends the loop.
      if (::read(0, &ch, 1) <= 0) break;
    }
    if (fds[1].revents & POLLIN) {
      int fd = ::accept4(ls, nullptr, nullptr, SOCK_CLOEXEC);
      // Appended after fds was built, so the indices below still match and the new connection is
      // first polled in the next round.
      if (fd >= 0) conns.push_back(Conn{fd});
    }
    // Closing waits until the scan is over, because erasing from conns would shift the pairing
    // with fds.
    std::vector<int> closed;
    for (std::size_t i = 2; i < fds.size(); ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      Conn& c = conns[i - 2];
      Header h{};
      if (!recv_msg(c.fd, h, body)) {
        closed.push_back(c.fd);
        continue;
      }
      handle(c, h, body);
    }
    for (int fd : closed) {
      for (auto it = conns.begin(); it != conns.end(); ++it) {
        if (it->fd != fd) continue;
        // The event connection lives as long as the process: its end is the process's end.
        if (it->role == 1) {
          auto e = event_fd_of.find(it->pid);
          // Only when the map still names this descriptor: if the process has since opened a newer
          // event connection, its state is kept.
          if (e != event_fd_of.end() && e->second == fd) drop_process(it->pid);
        }
        // Nobody to answer any more (and the descriptor number may be reused).
        for (auto p = injects.begin(); p != injects.end();)
          p = p->second.requester_fd == fd ? injects.erase(p) : std::next(p);
        conns.erase(it);
        break;
      }
      ::close(fd);
    }
  }
  ::unlink(path.c_str());
  std::error_code ec;
  std::filesystem::remove_all(shm_dir, ec);
  return 0;
}
