// Shared-memory objects of the software verbs provider: what a sender needs to deliver a message
// without the broker. Every queue pair that can answer (RC, DC target) publishes a responder record
// in a file of its own; the record holds the receive queue too unless the queue pair takes its
// receives from a shared receive queue, whose file holds just the queue. Every process has an inbox
// that senders append receive completions to and wake it through a futex. Files live in a tmpfs
// directory named after the broker's directory; the broker marks a process's files dead when the
// process ends, so a sender never waits on a queue nobody will serve.
#pragma once

#include <linux/futex.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <ctime>
#include <string>

#include "tests/fakes/verbs/protocol.hpp"

namespace vantu_fake_verbs::shm {

constexpr std::uint64_t kRecordMagic = 0x7666'7671'7072'6563ULL;
constexpr std::uint64_t kInboxMagic = 0x7666'7669'6e62'6f78ULL;
constexpr std::uint32_t kInboxCap = 1u << 16;

// A responder record with its receive queue (entries follow the header at `entries_off`).
struct Record {
  std::uint64_t magic;
  pthread_mutex_t mu;  // robust and process-shared: a holder may be killed
  std::uint32_t dead;  // set once: the queue pair or its process is gone
  std::int32_t owner_pid;
  // What a responder's hardware checks before it accepts a message (queue-pair records only).
  std::uint32_t qpn, kind, state, dest_qpn, rq_psn, min_rnr_timer;
  std::uint32_t srqn;  // receives come from this shared queue; 0: from this record
  std::uint32_t pd;      // the protection domain a window key must belong to
  std::uint32_t access;  // the queue pair's remote access flags
  std::uint32_t pad0;
  std::uint64_t dct_key;
  wire::PortAddr port;
  // The queue: head is the next receive a message takes, tail the next one posted.
  std::uint32_t cap, max_sge;
  std::uint64_t head, tail;
  std::uint64_t entries_off;
};

// A posted receive; its record's max_sge scatter entries follow it (see sges()).
struct Slot {
  std::uint64_t wr_id;
  std::int32_t status;  // what the receive completes with when a message arrives (0: takes it)
  std::uint32_t nsge;
};

inline wire::Sge* sges(Slot* s) { return reinterpret_cast<wire::Sge*>(s + 1); }
inline const wire::Sge* sges(const Slot* s) { return reinterpret_cast<const wire::Sge*>(s + 1); }

inline std::size_t slot_size(std::uint32_t max_sge) {
  return sizeof(Slot) + sizeof(wire::Sge) * (max_sge ? max_sge : 1);
}

inline std::size_t record_size(std::uint32_t cap, std::uint32_t max_sge) {
  const std::size_t off = (sizeof(Record) + 63) / 64 * 64;
  return off + std::size_t{cap} * slot_size(max_sge);
}

inline Slot* slot_at(Record* r, std::uint64_t i) {
  return reinterpret_cast<Slot*>(reinterpret_cast<char*>(r) + r->entries_off +
                                 (i & (r->cap - 1)) * slot_size(r->max_sge));
}

struct Inbox {
  std::uint64_t magic;
  pthread_mutex_t mu;
  std::uint32_t seq;       // futex word: moves on every append and every take
  std::uint32_t sleeping;  // the owner waits for an append
  std::uint32_t full_waiters;
  std::uint32_t dead;
  std::int32_t owner_pid;
  std::uint32_t cap;
  std::uint64_t head, tail;
  wire::Complete recs[1];  // cap of them
};

inline std::size_t inbox_size() { return offsetof(Inbox, recs) + sizeof(wire::Complete) * kInboxCap; }

inline void init_mutex(pthread_mutex_t* m) {
  pthread_mutexattr_t a;
  pthread_mutexattr_init(&a);
  pthread_mutexattr_setpshared(&a, PTHREAD_PROCESS_SHARED);
  pthread_mutexattr_setrobust(&a, PTHREAD_MUTEX_ROBUST);
  pthread_mutex_init(m, &a);
  pthread_mutexattr_destroy(&a);
}

// A holder that died leaves the lock to the next taker; what it guarded is consistent enough for
// a test provider (indices only ever move forward after the slot is read or written).
inline void lock(pthread_mutex_t* m) {
  if (pthread_mutex_lock(m) == EOWNERDEAD) pthread_mutex_consistent(m);
}
inline void unlock(pthread_mutex_t* m) { pthread_mutex_unlock(m); }

inline std::uint32_t load(const std::uint32_t& v) { return __atomic_load_n(&v, __ATOMIC_ACQUIRE); }
inline std::uint64_t load(const std::uint64_t& v) { return __atomic_load_n(&v, __ATOMIC_ACQUIRE); }
inline void store(std::uint32_t& v, std::uint32_t x) { __atomic_store_n(&v, x, __ATOMIC_RELEASE); }
inline void store(std::uint64_t& v, std::uint64_t x) { __atomic_store_n(&v, x, __ATOMIC_RELEASE); }

// Shared (not private) futexes: the word is in a file mapping of several processes.
inline void futex_wait(std::uint32_t* w, std::uint32_t seen, const timespec* timeout) {
  (void)::syscall(SYS_futex, w, FUTEX_WAIT, seen, timeout, nullptr, 0);
}
inline void futex_wake_all(std::uint32_t* w) { (void)::syscall(SYS_futex, w, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0); }

// Where the shared files of the broker at `dir` live: tmpfs when there is one, so pages that
// change all the time are never written back to a disk.
inline std::string dir_for(const std::string& dir) {
  struct stat st{};
  if (::stat("/dev/shm", &st) != 0 || !S_ISDIR(st.st_mode)) return dir + "/shm";
  const std::size_t slash = dir.find_last_of('/');
  return "/dev/shm/" + (slash == std::string::npos ? dir : dir.substr(slash + 1));
}

inline std::string qp_file(const std::string& sdir, std::uint32_t qpn) { return sdir + "/q" + std::to_string(qpn); }
inline std::string srq_file(const std::string& sdir, std::uint32_t srqn) { return sdir + "/s" + std::to_string(srqn); }
inline std::string inbox_file(const std::string& sdir, int pid) { return sdir + "/i" + std::to_string(pid); }

}  // namespace vantu_fake_verbs::shm
