// Wire format between the software verbs libraries and their broker: a fixed header and a
// fixed-layout body per message; every participant runs on the same host and build.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

namespace vantu_fake_verbs::wire {

// Numbers of retired messages (9, 11, 12, 15: receives and completions, now in shared memory)
// stay unused.
enum Type : std::uint32_t {
  kHello = 1,         // Hello; no reply
  kQpCreate = 2,      // QpCreate -> u32 qpn
  kQpUpdate = 3,      // QpUpdate -> i32 0
  kQpDestroy = 4,     // u32 qpn -> i32 0
  kSrqCreate = 5,     // u32 pd -> u32 srqn
  kSrqDestroy = 6,    // u32 srqn -> i32 0
  kMrReg = 7,         // MrReg -> MrRegReply
  kMrDereg = 8,       // u32 key; no reply (the owner clears the key's slot first)
  kResolve = 10,      // Target -> ResolveReply
  kCounters = 13,     // i32 pid -> text
  kInject = 14,       // i32 pid + json text -> u32 processes reached, once each has applied it
  kPushInject = 16,   // broker -> process: u64 id + json text
  kInjectDone = 17,   // process -> broker on its event connection: u64 id, applied
  kMwAlloc = 18,      // u32 pd -> MwAllocReply
  kMwDealloc = 19,    // u32 window slot; no reply (the owner unbinds it first)
};

// A status beyond the verbs ones: no receive posted at the responder.
constexpr std::int32_t kRnr = 0x100;

struct Header {
  std::uint32_t type;
  std::uint32_t len;
};

struct Hello {
  std::int32_t pid;
  std::uint32_t role;  // 0 request connection, 1 event connection
};

constexpr int kMaxGids = 16;

struct PortAddr {
  std::uint8_t gids[kMaxGids][16];
  std::uint32_t ngids;
  std::uint16_t lid;
  std::uint8_t ethernet;
  std::uint8_t pad;
};

enum QpKind : std::uint32_t { kRc = 0, kDci = 1, kDct = 2 };

struct QpCreate {
  std::uint32_t kind;
  std::uint32_t pd;
  std::uint32_t srqn;  // 0: none
  std::uint32_t pad;
  std::uint64_t dct_key;
  PortAddr port;
};

struct QpUpdate {
  std::uint32_t qpn;
  std::uint32_t state;
  std::uint32_t dest_qpn;
  std::uint32_t access;
  std::uint8_t is_global;
  std::uint8_t min_rnr_timer;
  std::uint16_t dlid;
  std::uint8_t dgid[16];
  PortAddr port;  // the port the queue pair is bound to
  std::uint32_t sq_psn;
  std::uint32_t rq_psn;
};

struct MrReg {
  std::uint32_t pd;
  std::uint32_t access;
  std::uint64_t addr;  // the address work requests name (iova)
  std::uint64_t len;
  std::uint64_t base;  // where those bytes are in the owner's memory
  std::uint32_t frames;  // 1: the owner publishes the region's page frames for the stale check
  std::uint32_t pad;
};

struct Sge {
  std::uint64_t addr;
  std::uint32_t len;
  std::uint32_t lkey;
};

// Where a work request goes: an RC queue pair's connected peer, or a DC target by number and key.
struct Target {
  std::uint32_t src_qpn;
  std::uint32_t dctn;  // DC only
  std::uint64_t dc_key;
  std::uint8_t is_dc;
  std::uint8_t is_global;  // DC: the address handle's addressing
  std::uint16_t dlid;
  std::uint8_t dgid[16];
  std::uint32_t rkey;
  std::uint32_t access;  // remote access the operation needs
  std::uint64_t addr;
  std::uint64_t len;
};

struct MrRegReply {
  std::uint32_t key;   // 0: refused
  std::uint32_t slot;  // where the key stays written while the region lives
};

struct ResolveReply {
  std::int32_t status;
  std::int32_t pid;
  std::uint32_t dest_qpn;
  std::uint32_t slot;  // the region's key slot
  std::uint64_t target_addr;  // the target's own address of the first byte
  // The region and the broker's generation, so a requester can reuse the answer for other
  // ranges of the region until anything that could change it happens.
  std::uint64_t mr_addr, mr_len, mr_base, generation;
  std::uint32_t frames;  // the owner published the region's frames: check them before a copy
  std::uint32_t pad;
};

// The broker counts every change that can make an earlier resolution wrong (a queue pair going
// away or changing, a process ending) in this file, mapped by every process.
constexpr const char* kGenerationFile = "generation";

// A region's key stays in its slot of this file (in the shared-queue directory) while the region
// is registered; its owner clears it before deregistering, so a requester holding an earlier
// resolution sees at once that the region is gone, and deregistration changes nothing else.
constexpr const char* kKeysFile = "keys";
constexpr std::uint32_t kKeySlots = 1u << 20;
// After the keys, the same file holds one entry (process id << 32 | key slot, 0 when free) per
// transfer moving bytes into or out of a registered region of another process, from before it
// checks the key until its bytes have moved. A deregistration clears the key first and then waits
// for every entry naming its slot, so that once it returns no transfer with that key can land, as
// on an adapter.
// Each entry has a cache line of its own, so that transfers of different threads do not contend.
constexpr std::uint32_t kAccessEntries = 1024;
constexpr std::uint32_t kAccessStride = 8;  // 64-bit words per entry
constexpr std::size_t kKeysFileLen =
    std::size_t{kKeySlots} * sizeof(std::uint32_t) + std::size_t{kAccessEntries} * kAccessStride * sizeof(std::uint64_t);

// Memory windows (type 1) live in a table of their own in the shared-queue directory, one entry
// per window, written by the window's owner when a bind work request runs and read by requesters
// before each transfer that names a window key: no broker round trip, as a responder's hardware
// checks a window's key itself. A window key is (index << 8) | tag with the index in a range of
// its own, which memory registrations' keys never use; a bind changes the tag.
constexpr const char* kWindowsFile = "windows";
constexpr std::uint32_t kWindowSlots = 1u << 16;
constexpr std::uint32_t kWindowIndexBase = 0xFF0000;  // index of window slot 0
inline bool is_window_key(std::uint32_t key) { return (key >> 24) == 0xFF; }
inline std::uint32_t window_slot(std::uint32_t key) { return (key >> 8) - kWindowIndexBase; }
// The transfer entries name a window by this slot number, past every registration's key slot.
inline std::uint32_t window_transfer_slot(std::uint32_t slot) { return kKeySlots + slot; }

struct WindowEntry {
  std::uint32_t seq;       // odd while the owner changes the entry
  std::uint32_t key;       // the key that opens the window now; 0: not bound
  std::int32_t owner_pid;  // 0: the slot is free
  std::uint32_t pd;
  std::uint32_t access;    // remote access the window grants
  std::uint32_t mr_key;    // the registration it is bound to
  std::uint64_t addr, len;  // the range work requests name
  std::uint64_t base;       // where `addr` is in the owner's memory
  std::uint32_t frames;     // 1: the registration's page frames are published under `mr_key`
  std::uint32_t pad0;
  std::uint64_t pad1;
};
static_assert(sizeof(WindowEntry) == 64);
constexpr std::size_t kWindowsFileLen = std::size_t{kWindowSlots} * sizeof(WindowEntry);

struct MwAllocReply {
  std::uint32_t slot;  // kWindowSlots: refused
  std::uint32_t key;   // the window's first key (not bound)
};

// A receive completion as a sender appends it to the receiver's inbox.
struct Complete {
  std::int32_t pid;
  std::uint32_t qpn;
  std::uint64_t wr_id;
  std::uint32_t byte_len;
  std::uint32_t status;
  std::uint32_t src_qp;
  std::uint32_t opcode;
  std::uint32_t imm;
  std::uint32_t wc_flags;
  std::uint16_t slid;
  std::uint16_t pad;
};

// Counters a process keeps in a shared file, readable while it runs.
struct Counters {
  std::uint64_t magic;
  std::int64_t contexts, pds, mrs, mr_bytes, cqs, comp_channels, qps, srqs, ahs, dcis, dcts;
  std::uint64_t sends, send_bytes, writes, write_bytes, reads, read_bytes, recvs_posted;
  std::uint64_t error_completions, rnr_retries, stale_registrations;
  std::uint64_t parked_polls;  // polls that waited in the call for a completion (an idle poller)
  std::uint64_t held_transfers;  // transfers a scripted hold kept between their key check and their copy
  std::uint64_t registrations;   // memory registrations made, ever (mrs is those alive)
  std::int64_t mws;              // memory windows alive
  std::uint64_t binds;           // window bind work requests run (an unbind is one too)
  std::uint64_t resolves;        // round trips to the broker to resolve a remote key
};
constexpr std::uint64_t kCountersMagic = 0x7661'6e74'7576'6231ULL;

inline std::string format_counters(const Counters& c) {
  std::string s;
  auto add = [&](const char* n, long long v) { s += n; s += ' '; s += std::to_string(v); s += '\n'; };
  add("contexts", c.contexts); add("pds", c.pds); add("mrs", c.mrs); add("mr_bytes", c.mr_bytes);
  add("cqs", c.cqs); add("comp_channels", c.comp_channels); add("qps", c.qps); add("srqs", c.srqs);
  add("ahs", c.ahs); add("dcis", c.dcis); add("dcts", c.dcts);
  add("sends", (long long)c.sends); add("send_bytes", (long long)c.send_bytes);
  add("writes", (long long)c.writes); add("write_bytes", (long long)c.write_bytes);
  add("reads", (long long)c.reads); add("read_bytes", (long long)c.read_bytes);
  add("recvs_posted", (long long)c.recvs_posted); add("error_completions", (long long)c.error_completions);
  add("rnr_retries", (long long)c.rnr_retries); add("stale_registrations", (long long)c.stale_registrations);
  add("parked_polls", (long long)c.parked_polls); add("held_transfers", (long long)c.held_transfers);
  add("registrations", (long long)c.registrations);
  add("mws", c.mws); add("binds", (long long)c.binds); add("resolves", (long long)c.resolves);
  return s;
}

// True when process `pid` is gone: its node sends no ACK any more, so a requester must see the
// retries run out, whatever the broker still holds of it. One system call: fit for every lookup.
inline bool process_gone(int pid) { return pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH; }

// Gone, or a zombie its parent has not reaped yet: for the failure paths, where a read of its
// state costs nothing that matters.
inline bool process_ended(int pid) {
  if (pid <= 0) return false;
  if (process_gone(pid)) return true;
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return true;
  char buf[512];
  const ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return true;
  buf[n] = '\0';
  const char* paren = std::strrchr(buf, ')');  // the state follows the command name
  return paren != nullptr && paren[1] == ' ' && paren[2] == 'Z';
}

inline bool write_all(int fd, const void* p, std::size_t n) {
  const char* c = static_cast<const char*>(p);
  while (n > 0) {
    ssize_t w = ::send(fd, c, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    c += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

inline bool read_all(int fd, void* p, std::size_t n) {
  char* c = static_cast<char*>(p);
  while (n > 0) {
    ssize_t r = ::recv(fd, c, n, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    c += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

inline bool send_msg(int fd, std::uint32_t type, const void* body, std::size_t len, const void* extra = nullptr,
                     std::size_t extra_len = 0) {
  Header h{type, static_cast<std::uint32_t>(len + extra_len)};
  iovec iov[3] = {{&h, sizeof h}, {const_cast<void*>(body), len}, {const_cast<void*>(extra), extra_len}};
  int cnt = 3;
  std::size_t left = sizeof h + len + extra_len;
  iovec* v = iov;
  while (left > 0) {
    msghdr m{};
    m.msg_iov = v;
    m.msg_iovlen = static_cast<std::size_t>(cnt);
    ssize_t w = ::sendmsg(fd, &m, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    left -= static_cast<std::size_t>(w);
    std::size_t k = static_cast<std::size_t>(w);
    while (cnt > 0 && k >= v->iov_len) {
      k -= v->iov_len;
      ++v;
      --cnt;
    }
    if (cnt > 0) {
      v->iov_base = static_cast<char*>(v->iov_base) + k;
      v->iov_len -= k;
    }
  }
  return true;
}

// Reads one message; bodies above 64 MiB are refused.
inline bool recv_msg(int fd, Header& h, std::vector<char>& body) {
  if (!read_all(fd, &h, sizeof h)) return false;
  if (h.len > (64u << 20)) return false;
  body.resize(h.len);
  return h.len == 0 || read_all(fd, body.data(), h.len);
}

}  // namespace vantu_fake_verbs::wire
