// A model-based concurrency checker: client threads over a few shared keys put, rewrite (longer
// and shorter), delete and read, whole and in chunks, over TCP and over RDMA (the software provider,
// RC and DC), with raw TCP sessions that drop their uploads half-way or write a chunk after another
// session committed, against a real `vantu start` child in memory, file and direct mode, plain and
// encrypted. Every value is derived from its key, version and length (concurrency_model.hpp), so each
// read is checked byte for byte against the versions ever written and judged whole, wrong, mixed
// or lost. Fixed sequences run before the random phase: two uploads of one key meeting in one
// block, a short put beside an upload left open, a value shrunk from 1 MiB to 100 KiB to 1 byte
// through the batch and Write paths (and through `vantu bench`), and writers that walk away.
//
// Writers that walk away: sessions and RC connections that Allocate (or begin a chunked upload)
// and close or detach, some after writing part of the value; writer processes killed mid-put;
// writers that stall past the upload lease between their Allocate and their WRITE (their Commit
// must fail, and the WRITE they send after it must get an error completion) and writers that
// stall a little and commit; engines whose RDMA write fails and that put over TCP instead.
//
// Writers that must never land: engines whose put a hook holds between its last deadline check
// and its post until the upload is over (the WRITE must be refused: an auto engine then puts over
// TCP, a strict one fails), and stray WRITEs from fresh connections with the pool's key (from
// ConnectOk), a Lookup's read key and the keys of uploads that closed, were detached, lapsed or
// committed, aimed at committed values (found by Lookup), at the stale key's own run (once another
// value lives there) and at another client's open upload; each one that completes is a breach.
// Chunked uploads whose chunks come more slowly than the lease in all, each well within the lease
// of the one before, must commit.
//
// The server children and this process run with a short lease (VANTU_UPLOAD_LEASE_MS, 2 s unless
// set). After the quiet phase, with every writer gone and the lease passed, an audit compares the
// server's accounting with what the model holds: no block left allocated, slabs held only by the
// live values (each made resident by a read), storage used equal to what the live values take (a
// store with devices); then every key is deleted and the pool and the store must be empty again.
//
// VANTU_CHECKER_SECONDS sets the random phase's length (default 3), VANTU_CHECKER_SEED its seed
// (default: drawn and printed), VANTU_CHECKER_REPORT a file that each case appends its counts to as
// one JSON line. The checker never stops at the first fault: it counts every one for the whole run.
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "client/src/engine/engine.hpp"
#include "client/src/rdma/rdma.hpp"
#include "proto/src/auth.hpp"
#include "proto/src/messages.hpp"
#include "proto/src/tcp.hpp"
#include "server/src/storage/jbof/test_util.hpp"
#include "tests/e2e/concurrency_model.hpp"
#include "tests/e2e/e2e_metrics.hpp"
#include "tests/e2e/e2e_ports.hpp"
#include "tests/e2e/e2e_raw_rdma.hpp"
#include "tests/e2e/e2e_raw_session.hpp"
#include "tests/e2e/e2e_rdma_server.hpp"
#include "tests/e2e/e2e_spawn.hpp"
#include "tests/e2e/start_child.hpp"
#include "tests/fakes/verbs/fake_rdma.hpp"

namespace {

namespace fs = std::filesystem;
namespace fv = vantu_fake_verbs;
namespace ck = vantu::e2e::checker;
namespace proto = vantu_proto;
using namespace std::chrono_literals;
using ck::Fault;
using ck::KeyHistory;
using ck::Outcome;
using ck::ValueId;
using proto::ByteView;
using proto::Bytes;
using proto::MessageType;
using vantu_client::engine::BatchOutcome;
using vantu_client::engine::BatchPutEntry;
using vantu_client::engine::BatchXferEntry;
using vantu_client::engine::Engine;
using vantu_client::engine::PluginConfig;
using vantu_client::engine::TransportMode;

constexpr std::uint64_t KiB = 1024;
constexpr std::uint64_t MiB = 1024 * KiB;
// The server's slab (memory.block_size) and the largest value of one TCP frame.
constexpr std::uint64_t kSlab = 2 * MiB;
constexpr std::uint64_t kFrame = proto::TCP_VALUE_MAX;
// Room for the largest value of the mix (a frame and a byte) in one client buffer.
constexpr std::uint64_t kArena = 18 * MiB;

const std::string kAuthHex = "3b91c2d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f60718293a4b5c6d7e8f90";
const std::string kMasterHex = "d1e2f30415263748596a7b8c9dae0f1021324354657687980a1b2c3d4e5f6071";

ByteView view(const std::string& s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

// ---- settings -----------------------------------------------------------------------------------------

struct Settings {
  double seconds = 3.0;
  std::uint64_t seed = 0;
  std::string report;
};

Settings settings() {
  Settings s;
  if (const char* v = std::getenv("VANTU_CHECKER_SECONDS"); v && *v) s.seconds = std::max(0.0, std::atof(v));
  if (const char* v = std::getenv("VANTU_CHECKER_SEED"); v && *v)
    s.seed = std::strtoull(v, nullptr, 0);
  else
    s.seed = std::random_device{}() ^ (static_cast<std::uint64_t>(::getpid()) << 32);
  if (const char* v = std::getenv("VANTU_CHECKER_REPORT")) s.report = v;
  return s;
}

// The upload lease of the server children and of this process's engines, set in the environment
// before either starts (VANTU_UPLOAD_LEASE_MS given by the caller wins). Short, so that writers
// that stall past it cost little, yet long enough for one RDMA put or one chunk of 8 MiB on a
// loaded machine, under the sanitizers too (a chunked upload's lease counts from its last chunk).
#if defined(__SANITIZE_ADDRESS__)
constexpr const char* kLeaseMs = "4000";
#else
constexpr const char* kLeaseMs = "2000";
#endif
std::chrono::milliseconds lease() {
  static const std::chrono::milliseconds l = [] {
    ::setenv("VANTU_UPLOAD_LEASE_MS", kLeaseMs, 0);
    const long long v = std::atoll(std::getenv("VANTU_UPLOAD_LEASE_MS"));
    return std::chrono::milliseconds(v > 0 ? v : std::atoll(kLeaseMs));
  }();
  return l;
}
// How often the server looks for lapsed uploads under that lease, and how long a run it let go
// waits before it is handed out again.
std::chrono::milliseconds sweep_period() { return std::min(std::chrono::milliseconds(1000), lease() / 4); }
constexpr std::chrono::milliseconds kGrace{500};
// A writer that stalls this long after its Allocate is past its lease on any server that keeps it:
// the lease, a sweep and some room for a loaded machine.
std::chrono::milliseconds long_stall() { return lease() + sweep_period() + std::chrono::milliseconds(250); }
// How long an engine's put that stalls at its post until its upload is over takes, at most, on a
// machine that keeps up: the lease, a Commit that ends the upload, the grace and a put beside it.
std::chrono::milliseconds engine_stall() { return lease() + kGrace + std::chrono::milliseconds(1350); }
// A client never posts its WRITE later than this after it sent the Allocate.
std::chrono::milliseconds write_deadline() { return lease() - lease() / 6; }

bool provider_loaded() {
  const char* ld = std::getenv("LD_LIBRARY_PATH");
  return ld && std::string(ld).find(fv::FakeRdma::library_dir()) != std::string::npos;
}

// c0: the clients' device; r0: the server's rail; c1: the device of the engines whose RDMA writes
// the checker makes fail (an RC-only device: such an engine is made for one put).
fv::FakeRdma& fake() {
  static fv::FakeRdma f("concurrency-checker", [] {
    auto c1 = fv::roce_device("c1", "10.11.0.3", "fakecc2", "0000:a2:00.0");
    c1.dc = false;
    return std::vector<fv::DeviceSpec>{fv::roce_device("c0", "10.11.0.1", "fakecc0", "0000:a0:00.0"),
                                       fv::roce_device("r0", "10.11.0.2", "fakecc1", "0000:a1:00.0"), c1};
  }());
  static const bool exported = (f.export_env(), true);
  (void)exported;
  return f;
}

// ---- the server under test -------------------------------------------------------------------------------

enum class Store { Memory, File, Direct };
struct ModeCase {
  const char* name;
  Store store;
  bool crypto;
};

// A `vantu start` child with one rail over the software provider, the evictor off and storage
// sized well above what the checker keeps, so that nothing but a delete or a write can take a
// value away.
class CheckedServer {
 public:
  CheckedServer(const ModeCase& mode, std::string& skip) {
    std::string storage;
    switch (mode.store) {
      case Store::Memory: storage = "  mode: memory\n  max_size: 768 MiB\n"; break;
      case Store::File:
        storage = fmt::format("  mode: file\n  drives:\n    - media: \"{}\"\n      max_size: 512 MiB\n"
                              "    - media: \"{}\"\n      max_size: 512 MiB\n",
                              dir_.file("shard0.dat"), dir_.file("shard1.dat"));
        break;
      case Store::Direct:
        storage = "  mode: direct\n  block_size: 1 MiB\n  drives:\n";
        for (int i = 0; i < 2; ++i) {
          loops_.push_back(std::make_unique<vantu::storage::jbof::testing::LoopDevice>(
              dir_.image(fmt::format("drive{}.img", i), 1024 * MiB)));
          if (loops_.back()->path().empty()) {
            skip = loops_.back()->reason();
            return;
          }
          storage += fmt::format("    - media: \"{}\"\n", loops_.back()->path());
        }
        break;
    }
    auto env = vantu::e2e::RdmaServer::server_env(fake().env(), kAuthHex);
    env.push_back(fmt::format("VANTU_UPLOAD_LEASE_MS={}", lease().count()));
    if (mode.crypto) env.push_back("VANTU_MASTER_KEY=" + kMasterHex);
    const bool crypto = mode.crypto;
    child_ = std::make_unique<vantu::e2e::StartChild>(vantu::e2e::StartOptions{
        .config =
            [storage, crypto](std::uint16_t port) {
              return fmt::format(
                  "network:\n  address: \"127.0.0.1:{}\"\n  node_id: \"checker-{}\"\nmemory:\n  max_size: 1 GiB\n"
                  "storage:\n{}  eviction:\n    enabled: false\ncrypto:\n  enabled: {}\nrdma:\n  devices: [r0]\n"
                  "  num_dcis: 4\n  dc_key: 7340958237452910231\n  num_worker_threads: 4\n"
                  "  num_responder_threads: 2\nlogging:\n  format: json\n",
                  port, port, storage, crypto ? "true" : "false");
            },
        .env = std::move(env),
        .expect_clean_exit = true});
  }
  vantu::e2e::StartChild* child() const { return child_.get(); }

 private:
  vantu::storage::jbof::testing::TempDir dir_;
  std::vector<std::unique_ptr<vantu::storage::jbof::testing::LoopDevice>> loops_;
  std::unique_ptr<vantu::e2e::StartChild> child_;
};

// What a live value of `len` bytes holds of the server's pool once a read made it resident (a run of
// whole slabs, at least one) and of its store: the memory store keeps the bytes it is given, the
// file store whole slots of 4 MiB whose first 544 bytes are the slot's header, a drive set whole
// blocks of 1 MiB; encryption adds 28 bytes (nonce and tag) to every started 64 KiB sector first.
std::uint64_t resident_slabs(std::uint64_t len) { return std::max<std::uint64_t>(1, (len + kSlab - 1) / kSlab); }
std::uint64_t stored_bytes(const ModeCase& mode, std::uint64_t len) {
  constexpr std::uint64_t kSector = 64 * KiB, kSealing = 28;
  const std::uint64_t sealed = mode.crypto ? len + kSealing * ((len + kSector - 1) / kSector) : len;
  auto whole = [&](std::uint64_t unit, std::uint64_t payload) {
    return std::max<std::uint64_t>(1, (sealed + payload - 1) / payload) * unit;
  };
  switch (mode.store) {
    // A memory store reports no storage figures: its gauge stays 0.
    case Store::Memory: return 0;
    case Store::File: return whole(4 * MiB, 4 * MiB - 544);
    case Store::Direct: return whole(1 * MiB, 1 * MiB);
  }
  return sealed;
}

// ---- a raw TCP session, for uploads the client library would never make ------------------------------

using vantu::e2e::RawSession;

// A TcpPutCommit's outcome: acknowledged, refused by the server, or unknown (the link failed).
Outcome commit_outcome(const std::optional<MessageType>& reply) {
  if (!reply) return Outcome::Failed;
  return *reply == MessageType::TcpPutCommitOk ? Outcome::Acked : Outcome::Dropped;
}

// ---- what the checker saw --------------------------------------------------------------------------------

// A mode's writers by kind, for the table across modes: how many ran and how each ended.
struct Tally {
  std::string mode;
  double seconds = 0;
  std::uint64_t random_ops = 0;
  std::uint64_t killed = 0;            // writer processes killed mid-put
  std::uint64_t stalled_raw = 0;       // raw writers stalled past the lease before their WRITE
  std::uint64_t rdma_failed = 0;       // auto puts whose RDMA write failed, then over TCP
  std::uint64_t walked_away = 0;       // uploads left open, closed or detached without a commit
  std::uint64_t held = 0, held_refused = 0, held_over_tcp = 0;  // engine puts held at the post past the lease
  std::uint64_t slow = 0, slow_committed = 0;                   // chunked uploads slower than the lease in all
  std::uint64_t stray_refused = 0, stray_landed = 0, stray_failed = 0;
  std::uint64_t faults = 0, breaches = 0;
};

std::string tally_table(const std::vector<Tally>& rows) {
  std::string out = fmt::format(
      "{:<14} {:>5} {:>7} {:>6} {:>7} {:>7} {:>7} {:>17} {:>9} {:>20} {:>6} {:>8}\n", "mode", "s", "random", "killed",
      "stalled", "rdma", "walked", "held at post", "slow", "stray writes", "faults", "breaches");
  out += fmt::format("{:<14} {:>5} {:>7} {:>6} {:>7} {:>7} {:>7} {:>17} {:>9} {:>20} {:>6} {:>8}\n", "", "", "ops", "",
                     "raw", "failed", "away", "all/refused/tcp", "all/done", "refused/landed/fail", "", "");
  for (const Tally& t : rows)
    out += fmt::format("{:<14} {:>5.0f} {:>7} {:>6} {:>7} {:>7} {:>7} {:>17} {:>9} {:>20} {:>6} {:>8}\n", t.mode,
                       t.seconds, t.random_ops, t.killed, t.stalled_raw, t.rdma_failed, t.walked_away,
                       fmt::format("{}/{}/{}", t.held, t.held_refused, t.held_over_tcp),
                       fmt::format("{}/{}", t.slow, t.slow_committed),
                       fmt::format("{}/{}/{}", t.stray_refused, t.stray_landed, t.stray_failed), t.faults, t.breaches);
  return out;
}

class Report {
 public:
  void count_read(const std::string& path, const char* outcome) {
    std::lock_guard lk(mu_);
    ++reads_[path][outcome];
  }
  void count_write(const std::string& path, Outcome o) {
    std::lock_guard lk(mu_);
    ++writes_[path][o == Outcome::Acked ? "acked" : o == Outcome::Failed ? "failed" : "dropped"];
  }
  void fault(const std::string& path, Fault f, const std::string& key, const std::string& detail) {
    std::lock_guard lk(mu_);
    auto& slot = faults_[path][ck::fault_name(f)];
    ++slot.count;
    // The first few distinct examples: a fault that stays is seen by every later read alike.
    std::string e = fmt::format("{}: {}", key, detail);
    if (slot.examples.size() < 3 && std::find(slot.examples.begin(), slot.examples.end(), e) == slot.examples.end())
      slot.examples.push_back(std::move(e));
    // The detail with its numbers left out, counted: what kinds of one fault a long run met.
    std::string shape;
    for (char ch : detail)
      if (!(ch >= '0' && ch <= '9')) shape += ch;
      else if (shape.empty() || shape.back() != '#') shape += '#';
    if (slot.shapes.size() < 32 || slot.shapes.count(shape)) ++slot.shapes[shape];
  }
  // The first few distinct failure texts of a path, so a run shows why operations failed.
  void failure(const std::string& path, const std::string& text) {
    std::lock_guard lk(mu_);
    auto& texts = failure_texts_[path];
    if (texts.size() < 3) texts.insert(text);
  }
  std::uint64_t faults() const {
    std::lock_guard lk(mu_);
    std::uint64_t n = 0;
    for (const auto& [p, kinds] : faults_)
      for (const auto& [k, s] : kinds) n += s.count;
    return n;
  }
  // What the server did that no read shows: a commit it should have refused, figures of the pool
  // or the store that the model does not explain. Every one is kept.
  void breach(const std::string& where, const std::string& what) {
    std::lock_guard lk(mu_);
    breaches_.push_back(fmt::format("{}: {}", where, what));
  }
  std::uint64_t breaches() const {
    std::lock_guard lk(mu_);
    return breaches_.size();
  }
  // A WRITE that a client may not make (`what`: the key it used, where it aimed and over which
  // path): "refused" with an error completion, "landed" (a breach, recorded as one too) or
  // "failed" before it reached the server.
  void count_stray(const std::string& what, const char* result) {
    std::lock_guard lk(mu_);
    ++strays_[what][result];
  }

  // The writers by kind, from the write paths' names ("phase: path") and the stray WRITEs.
  Tally tally() const {
    std::lock_guard lk(mu_);
    Tally t;
    auto has = [](const std::string& p, std::string_view part) { return p.find(part) != std::string::npos; };
    auto all = [](const std::map<std::string, std::uint64_t>& m) {
      std::uint64_t n = 0;
      for (const auto& [k, v] : m) n += v;
      return n;
    };
    auto of = [](const std::map<std::string, std::uint64_t>& m, const char* k) {
      auto it = m.find(k);
      return it == m.end() ? std::uint64_t{0} : it->second;
    };
    for (const auto& [p, m] : writes_) {
      if (has(p, "killed writer")) t.killed += all(m);
      if (has(p, "rc stalled past the lease")) t.stalled_raw += all(m);
      if (has(p, "RDMA write failed")) t.rdma_failed += all(m);
      if (has(p, "allocate, leave") || has(p, "allocate, write, leave") || has(p, "allocate, detach") ||
          has(p, "allocate, write, detach") || has(p, "raw dropped"))
        t.walked_away += all(m);
      if (has(p, "put stalled past the lease at its post")) {
        t.held += all(m);
        // A strict engine's refused put is dropped; an auto one's is acknowledged over TCP.
        t.held_refused += of(m, "dropped");
        t.held_over_tcp += of(m, "acked");
      }
      if (has(p, "slow chunked upload")) {
        t.slow += all(m);
        t.slow_committed += of(m, "acked");
      }
    }
    for (const auto& [p, m] : strays_) {
      t.stray_refused += of(m, "refused");
      t.stray_landed += of(m, "landed");
      t.stray_failed += of(m, "failed");
    }
    for (const auto& [p, kinds] : faults_)
      for (const auto& [k, s] : kinds) t.faults += s.count;
    t.breaches = breaches_.size();
    return t;
  }

  std::string text() const {
    std::lock_guard lk(mu_);
    std::string out = "  reads by path:\n";
    for (const auto& [p, m] : reads_) {
      out += fmt::format("    {:<30}", p);
      for (const auto& [k, n] : m) out += fmt::format(" {} {}", k, n);
      out += "\n";
    }
    out += "  writes by path:\n";
    for (const auto& [p, m] : writes_) {
      out += fmt::format("    {:<38}", p);
      for (const auto& [k, n] : m) out += fmt::format(" {} {}", k, n);
      out += "\n";
    }
    if (!strays_.empty()) out += "  stray writes by key and target:\n";
    for (const auto& [p, m] : strays_) {
      out += fmt::format("    {:<70}", p);
      for (const auto& [k, n] : m) out += fmt::format(" {} {}", k, n);
      out += "\n";
    }
    for (const auto& [p, texts] : failure_texts_)
      for (const auto& t : texts) out += fmt::format("  failed {}: {}\n", p, t);
    if (breaches_.empty())
      out += "  breaches: none\n";
    for (const auto& b : breaches_) out += fmt::format("  breach {}\n", b);
    if (faults_.empty()) return out + "  faults: none\n";
    out += "  faults by read path and kind:\n";
    for (const auto& [p, kinds] : faults_)
      for (const auto& [k, s] : kinds) {
        out += fmt::format("    {:<30} {:<6} {}\n", p, k, s.count);
        for (const auto& e : s.examples) out += fmt::format("      e.g. {}\n", e);
      }
    return out;
  }

  nlohmann::json json() const {
    std::lock_guard lk(mu_);
    nlohmann::json j = nlohmann::json::object();
    for (const auto& [p, m] : reads_)
      for (const auto& [k, n] : m) j["reads"][p][k] = n;
    for (const auto& [p, m] : writes_)
      for (const auto& [k, n] : m) j["writes"][p][k] = n;
    for (const auto& [p, kinds] : faults_)
      for (const auto& [k, s] : kinds) {
        j["faults"][p][k]["count"] = s.count;
        j["faults"][p][k]["examples"] = s.examples;
        j["faults"][p][k]["shapes"] = s.shapes;
      }
    for (const auto& [p, m] : strays_)
      for (const auto& [k, n] : m) j["strays"][p][k] = n;
    j["breaches"] = breaches_;
    return j;
  }

 private:
  struct Slot {
    std::uint64_t count = 0;
    std::vector<std::string> examples;
    std::map<std::string, std::uint64_t> shapes;
  };
  mutable std::mutex mu_;
  std::map<std::string, std::map<std::string, std::uint64_t>> reads_, writes_, strays_;
  std::map<std::string, std::map<std::string, Slot>> faults_;
  std::map<std::string, std::set<std::string>> failure_texts_;
  std::vector<std::string> breaches_;
};

// ---- a killed writer's connections, seen from the server --------------------------------------------------
//
// A writer killed mid-put may have handed the kernel its whole value and its commit already: the
// server reads them after the writer is gone, and the put may take effect until the server has
// ended the writer's session. So the checker waits for that before it calls the put ended.

// The inodes of the sockets process `pid` holds.
std::set<std::uint64_t> socket_inodes(pid_t pid) {
  std::set<std::uint64_t> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(fmt::format("/proc/{}/fd", pid), ec)) {
    std::error_code le;
    const std::string to = fs::read_symlink(e.path(), le).string();
    if (!le && to.rfind("socket:[", 0) == 0) out.insert(std::strtoull(to.c_str() + 8, nullptr, 10));
  }
  return out;
}

struct TcpEnd {
  std::uint16_t local_port = 0, remote_port = 0;
  std::uint64_t inode = 0;  // 0 while the connection waits in its listener's queue
};

// The TCP connections of this network namespace, each end as a line of /proc/net/tcp{,6}.
std::vector<TcpEnd> tcp_ends() {
  std::vector<TcpEnd> out;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the header
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      if (!(f >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode)) continue;
      auto port = [](const std::string& a) {
        const auto colon = a.rfind(':');
        return static_cast<std::uint16_t>(colon == std::string::npos ? 0 : std::strtoul(a.c_str() + colon + 1, nullptr, 16));
      };
      out.push_back({port(local), port(remote), std::strtoull(inode.c_str(), nullptr, 10)});
    }
  }
  return out;
}

// The server's ends (their inodes) of the connections that the stopped process `writer` holds to
// `server_port`; nullopt while one of them still waits to be accepted.
std::optional<std::set<std::uint64_t>> server_ends_of(pid_t writer, std::uint16_t server_port) {
  const auto mine = socket_inodes(writer);
  const auto ends = tcp_ends();
  std::set<std::uint16_t> ports;
  for (const TcpEnd& t : ends)
    if (t.remote_port == server_port && mine.contains(t.inode)) ports.insert(t.local_port);
  std::set<std::uint64_t> out;
  for (const TcpEnd& t : ends) {
    if (t.local_port != server_port || !ports.contains(t.remote_port)) continue;
    if (t.inode == 0) return std::nullopt;
    out.insert(t.inode);
  }
  return out;
}

// ---- the checker -------------------------------------------------------------------------------------------

constexpr int kMaxLanes = 32;

// A write key that no longer names an open upload: its upload's session closed, its connection
// went or was detached, it lapsed, or it committed. `how` names which, `addr` and `len` the run it
// was granted. `answered`: the server said the upload was over (a Commit's or TcpDetach's answer);
// else it ends when the server sees the session or the connection go, a moment after `ended`.
struct StaleKey {
  std::string how;
  std::uint32_t rkey = 0;
  std::uint64_t addr = 0, len = 0;
  bool answered = false;
  std::chrono::steady_clock::time_point ended = std::chrono::steady_clock::now();
};

class Checker {
 public:
  Checker(std::string address, std::uint16_t port, pid_t server_pid)
      : address_(std::move(address)), port_(port), server_pid_(server_pid) {
    for (auto& s : read_starts_) s.store(ck::kOpen);
  }

  KeyHistory& add_key(const std::string& name) {
    std::lock_guard lk(keys_mu_);
    keys_.push_back(std::make_unique<KeyHistory>(static_cast<std::uint32_t>(keys_.size() + 1), name));
    return *keys_.back();
  }

  std::vector<KeyHistory*> keys() {
    std::lock_guard lk(keys_mu_);
    std::vector<KeyHistory*> out;
    for (auto& k : keys_) out.push_back(k.get());
    return out;
  }

  // The oldest start of a read not yet judged: history older than that can be pruned.
  std::uint64_t horizon() const {
    std::uint64_t h = clock_.now();
    for (const auto& s : read_starts_) h = std::min(h, s.load());
    return h;
  }

  // A read's interval on the clock, held open (against pruning) until it is judged.
  class ReadSpan {
   public:
    ReadSpan(Checker& c, int lane) : c_(c), lane_(lane) {
      c_.read_starts_[lane_].store(c_.clock_.now());
      start = c_.clock_.tick();
    }
    ~ReadSpan() { c_.read_starts_[lane_].store(ck::kOpen); }
    void finish() { end = c_.clock_.tick(); }
    std::uint64_t start = 0, end = 0;

   private:
    Checker& c_;
    int lane_;
  };

  // A read that returned `n` bytes at `b` (whole: the value itself; else a window from offset 0).
  void judge_bytes(KeyHistory& k, const std::string& path, const ReadSpan& span, const std::uint8_t* b, std::uint64_t n,
                   bool whole) {
    const ck::Shape s = ck::classify(
        b, n, k.id(), whole, [&](const ValueId& id) { return k.known(id); }, k.candidates());
    switch (s.kind) {
      case ck::Shape::Kind::Whole:
      case ck::Shape::Kind::Window: {
        // Allowed when any version the bytes could be may be visible.
        ck::ReadVerdict v;
        for (const auto& id : s.alternatives) {
          v = k.judge_version(id.version, span.start, span.end);
          if (!v.fault) break;
        }
        if (v.fault) {
          report_.fault(where(path), *v.fault, k.name(), v.detail);
          report_.count_read(where(path), "faulty");
        } else {
          report_.count_read(where(path), s.kind == ck::Shape::Kind::Whole ? "whole" : "window");
        }
        return;
      }
      case ck::Shape::Kind::Mixed:
        report_.fault(where(path), Fault::Mixed, k.name(), s.detail);
        break;
      case ck::Shape::Kind::Wrong:
        report_.fault(where(path), Fault::Wrong, k.name(), s.detail);
        break;
    }
    report_.count_read(where(path), "faulty");
  }
  void judge_miss(KeyHistory& k, const std::string& path, const ReadSpan& span) {
    const ck::ReadVerdict v = k.judge_miss(span.start, span.end);
    if (v.fault) {
      report_.fault(where(path), *v.fault, k.name(), v.detail);
      report_.count_read(where(path), "faulty");
    } else {
      report_.count_read(where(path), "miss");
    }
  }
  void read_failed(const std::string& path, const std::string& text) {
    report_.count_read(where(path), "failed");
    report_.failure(where(path), text);
  }

  ValueId begin_put(KeyHistory& k, std::uint64_t len, const std::string& path, bool droppable = false) {
    return k.begin_put(clock_, versions_, len, path, droppable);
  }
  void end_put(KeyHistory& k, const ValueId& id, const std::string& path, Outcome o, const std::string& why = {}) {
    k.end_put(clock_, id.version, o, horizon());
    report_.count_write(where(path), o);
    if (o == Outcome::Failed && !why.empty()) report_.failure(where(path), why);
  }
  std::uint64_t begin_delete(KeyHistory& k, const std::string& path) { return k.begin_delete(clock_, path); }
  void end_delete(KeyHistory& k, std::uint64_t handle, const std::string& path, Outcome o, const std::string& why = {}) {
    k.end_delete(clock_, handle, o, horizon());
    report_.count_write(where(path), o);
    if (o == Outcome::Failed && !why.empty()) report_.failure(where(path), why);
  }

  // The keys of ended uploads that stray writers try again, the newest few of each kind.
  void keep_stale(StaleKey k) {
    std::lock_guard lk(stale_mu_);
    auto& list = stale_[k.how];
    list.push_back(std::move(k));
    if (list.size() > 16) list.pop_front();
  }
  // The newest stale key of kind `how`, or (empty `how`) one picked by `pick`. `settled`: only keys
  // whose upload is over for sure by now (answered, or ended longer ago than `settle`), for WRITEs
  // aimed at their own run.
  template <class Pick>
  std::optional<StaleKey> stale(const std::string& how, Pick&& pick, bool settled = false,
                                std::chrono::milliseconds settle = {}) {
    std::lock_guard lk(stale_mu_);
    const auto now = std::chrono::steady_clock::now();
    std::vector<const StaleKey*> fit;
    for (const auto& [h, list] : stale_)
      if (how.empty() || h == how)
        for (const auto& k : list)
          if (!settled || k.answered || now - k.ended >= settle) fit.push_back(&k);
    if (fit.empty()) return std::nullopt;
    return how.empty() ? *fit[pick(fit.size())] : *fit.back();
  }
  // The key of the pool's registration that ConnectOk tells every client.
  void set_pool_rkey(std::uint32_t k) { pool_rkey_ = k; }
  std::optional<std::uint32_t> pool_rkey() const { return pool_rkey_; }
  // The key whose versions stray writers write: stamped pages that name it, which no read of
  // another key may ever show.
  KeyHistory& stray_key() {
    std::call_once(stray_once_, [&] { stray_key_ = &add_key("stray-writes"); });
    return *stray_key_;
  }

  const std::string& address() const { return address_; }
  std::uint16_t port() const { return port_; }
  pid_t server_pid() const { return server_pid_; }
  Report& report() { return report_; }
  // Set between phases, while no operation runs: counts and faults are kept per phase.
  // Set between phases; only the writer that stalls past its lease runs across a change.
  void set_phase(std::string phase) {
    std::lock_guard lk(phase_mu_);
    phase_ = std::move(phase);
  }
  std::string where(const std::string& path) const {
    std::lock_guard lk(phase_mu_);
    return fmt::format("{}: {}", phase_, path);
  }

 private:
  std::string address_;
  std::uint16_t port_;
  pid_t server_pid_;
  ck::Clock clock_;
  std::atomic<std::uint64_t> versions_{0};
  std::array<std::atomic<std::uint64_t>, kMaxLanes> read_starts_;
  std::mutex keys_mu_;
  std::vector<std::unique_ptr<KeyHistory>> keys_;
  Report report_;
  std::mutex stale_mu_;
  std::map<std::string, std::deque<StaleKey>> stale_;
  std::optional<std::uint32_t> pool_rkey_;
  std::once_flag stray_once_;
  KeyHistory* stray_key_ = nullptr;
  mutable std::mutex phase_mu_;
  std::string phase_ = "setup";
};

// An engine whose put can be held between its last deadline check and the post of its WRITE: the
// putting thread arms it with what to do there, and the hook runs that once. One put at a time.
struct StallingEngine {
  const char* name;
  TransportMode mode;
  std::shared_ptr<Engine> engine;
  std::mutex busy;
  std::function<void(const vantu_client::engine::WritePost&)> armed;
  bool strict() const { return mode != TransportMode::Auto; }
};

// The client side: one engine per transport, each thread's buffers registered with the RDMA ones;
// and the engines whose puts stall before their post: auto and strict over DC, strict over RC.
struct Clients {
  std::shared_ptr<Engine> tcp, dc, rc;
  std::shared_ptr<proto::AuthKey> key;
  std::vector<std::unique_ptr<StallingEngine>> stalling;

  void make_stalling(const std::string& address) {
    for (auto [name, mode] : {std::pair{"auto (dc)", TransportMode::Auto}, std::pair{"rdma (dc)", TransportMode::Rdma},
                              std::pair{"rdma-rc (rc)", TransportMode::RdmaRc}}) {
      auto s = std::make_unique<StallingEngine>();
      s->name = name;
      s->mode = mode;
      vantu_client::engine::EngineOptions o{.identity_wait = 5s};
      o.before_write_post = [e = s.get()](const vantu_client::engine::WritePost& p) {
        if (auto run = std::exchange(e->armed, nullptr)) run(p);
      };
      s->engine = make(address, mode, "c0", std::move(o), 1);
      stalling.push_back(std::move(s));
    }
  }

  static std::shared_ptr<Engine> make(const std::string& address, TransportMode mode, const std::string& device = "c0",
                                      vantu_client::engine::EngineOptions options = {.identity_wait = 5s},
                                      int connections = 0) {
    PluginConfig c;
    c.servers = {address};
    c.bind_addresses = {std::nullopt};
    c.rdma_devices = mode == TransportMode::Tcp ? std::vector<std::string>{} : std::vector<std::string>{device};
    c.transport = mode;
    c.auth_key = kAuthHex;
    c.num_connections = connections ? connections : device == "c0" ? 4 : 1;
    c.max_batch_size = 8;
    // Two staging slots a thread, each large enough for a frame and a byte.
    c.staging_size_mb = 34;
    c.staging_slot_mb = 17;
    auto e = Engine::create(std::move(c), std::move(options));
    EXPECT_TRUE(e) << e.error().render();
    return e ? *e : nullptr;
  }
};

// One client thread's tools: its random source, a value buffer for the engines' puts, and a
// registered buffer for the RDMA paths that move bytes in place.
class Lane {
 public:
  Lane(int index, std::uint64_t seed, Clients& clients, const std::string& address)
      : index(index), rng(seed), clients_(clients), address_(address) {
    void* p = ::mmap(nullptr, kArena, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    arena = p == MAP_FAILED ? nullptr : static_cast<std::uint8_t*>(p);
    for (auto* e : {clients_.dc.get(), clients_.rc.get()}) {
      if (!arena || !e || !e->rdma_ready() || !e->ensure_connection(address_)) continue;
      if (auto ctx = e->connection_pool(address_))
        if (ctx->register_memory_eager(reinterpret_cast<std::uint64_t>(arena), kArena)) registered_.push_back(ctx);
    }
  }
  ~Lane() {
    for (auto& ctx : registered_) ctx->deregister_memory(reinterpret_cast<std::uint64_t>(arena), kArena);
    if (arena) ::munmap(arena, kArena);
  }
  Lane(const Lane&) = delete;
  Lane& operator=(const Lane&) = delete;

  std::uint64_t pick(std::uint64_t n) { return std::uniform_int_distribution<std::uint64_t>(0, n - 1)(rng); }
  // Marks the first `len` bytes of the buffer so that bytes a read did not fill show as foreign:
  // every page's stamp and the last bytes (a whole memset of 16 MiB per read would cost more than
  // the read).
  void poison(std::uint64_t len) {
    for (std::uint64_t p = 0; p < len; p += ck::kPage) std::memset(arena + p, 0xA5, std::min(ck::kStamp, len - p));
    const std::uint64_t tail = std::min<std::uint64_t>(len, 64);
    std::memset(arena + len - tail, 0xA5, tail);
  }
  const Bytes& value(const ValueId& id) {
    buf.resize(id.len);
    ck::fill_value(id, buf.data());
    return buf;
  }
  // The device of the lane's hand-made RC connections (c0), opened on first use.
  std::shared_ptr<vantu_client::rdma::DeviceContext> rc_device() {
    if (!rc_device_)
      if (auto d = vantu::e2e::open_rc_device("c0")) rc_device_ = *d;
    return rc_device_;
  }
  // The same device with its one-sided data over DC.
  std::shared_ptr<vantu_client::rdma::DeviceContext> dc_device() {
    if (!dc_device_)
      if (auto d = vantu::e2e::open_rc_device("c0", false)) dc_device_ = *d;
    return dc_device_;
  }

  int index;
  std::mt19937_64 rng;
  Bytes buf;
  std::uint8_t* arena = nullptr;

 private:
  Clients& clients_;
  std::string address_;
  std::vector<std::shared_ptr<vantu_client::rdma::RdmaContext>> registered_;
  std::shared_ptr<vantu_client::rdma::DeviceContext> rc_device_, dc_device_;
};

// ---- operations ---------------------------------------------------------------------------------------------

enum class Via { Tcp, Dc, Rc };

// A size of the mix (defined with the mix below).
std::uint64_t pick_size(Lane& lane);

// What a client reads when the responder refuses its WRITE with a remote access error.
std::string refused_write_text() { return vantu_client::rdma::RdmaError::write_key_revoked().message; }
const char* via_name(Via v) { return v == Via::Tcp ? "tcp" : v == Via::Dc ? "dc" : "rc"; }

class Ops {
 public:
  Ops(Checker& c, Clients& clients) : c_(c), cl_(clients) {}

  Engine& engine(Via v) const { return v == Via::Tcp ? *cl_.tcp : v == Via::Dc ? *cl_.dc : *cl_.rc; }

  // Engine get: TcpGet (chunked above a frame) over TCP, Lookup and a one-sided read over RDMA.
  void get(Lane& lane, KeyHistory& k, Via via) {
    const std::string path = fmt::format("{} get", via_name(via));
    Checker::ReadSpan span(c_, lane.index);
    auto got = engine(via).get(view(k.name()));
    span.finish();
    if (!got) return c_.read_failed(path, got.error().one_line());
    if (!got->has_value()) return c_.judge_miss(k, path, span);
    c_.judge_bytes(k, path, span, (*got)->data(), (*got)->size(), true);
  }

  // The length a read that must name one asks for: mostly the newest acknowledged value's.
  std::uint64_t read_len(Lane& lane, KeyHistory& k) {
    auto newest = k.newest_len();
    auto recent = k.recent();
    if (newest && (recent.empty() || lane.pick(5) != 0)) return *newest;
    if (!recent.empty()) return recent[lane.pick(recent.size())].len;
    return 1;
  }

  // A server-issued RDMA read of `len` bytes into the lane's buffer: the batch transfer
  // (TcpBatchRead over DC, BatchRead over RC) or the Read message.
  void read_into(Lane& lane, KeyHistory& k, Via via, bool batch, std::uint64_t len) {
    const std::string path = fmt::format("{} {}", via_name(via), batch ? "batch read" : "read");
    if (!lane.arena) return;
    lane.poison(len);
    Checker::ReadSpan span(c_, lane.index);
    if (batch) {
      const BatchXferEntry e{view(k.name()), reinterpret_cast<std::uint64_t>(lane.arena), 0, len};
      auto out = engine(via).batch_xfer_for_server(c_.address(), std::span(&e, 1), false);
      span.finish();
      if (out.size() != 1) return c_.read_failed(path, "no outcome");
      if (out[0].kind == BatchOutcome::Kind::Miss) return c_.judge_miss(k, path, span);
      if (!out[0].is_ok()) return c_.read_failed(path, out[0].text());
    } else {
      Engine& e = engine(via);
      auto st = e.ensure_connection(c_.address());
      auto ctx = st ? e.connection_pool(c_.address()) : nullptr;
      if (!ctx) {
        span.finish();
        return c_.read_failed(path, st ? "no rail" : st.error().one_line());
      }
      auto r = ctx->read(c_.address(), view(k.name()), reinterpret_cast<std::uint64_t>(lane.arena), len);
      span.finish();
      if (!r && r.error().message == "Key not found") return c_.judge_miss(k, path, span);
      if (!r) return c_.read_failed(path, r.error().message);
      if (*r != len) return c_.read_failed(path, fmt::format("read {} of {} bytes", *r, len));
    }
    c_.judge_bytes(k, path, span, lane.arena, len, false);
  }

  // Engine put: TcpPut (a chunked upload above a frame) over TCP; Allocate, a one-sided write
  // and Commit over RDMA.
  Outcome put(Lane& lane, KeyHistory& k, Via via, std::uint64_t len) {
    const std::string path = fmt::format("{} put", via_name(via));
    const ValueId id = c_.begin_put(k, len, path);
    const Bytes& v = lane.value(id);
    auto st = engine(via).put(view(k.name()), ByteView(v));
    const Outcome o = st ? Outcome::Acked : Outcome::Failed;
    c_.end_put(k, id, path, o, st ? "" : st.error().one_line());
    return o;
  }

  // Engine batch put of one value per key: pipelined TcpPuts over TCP, the staging pool and
  // TcpBatchWrite (DC) or BatchWrite (RC) over RDMA.
  // The outcome of the first entry.
  Outcome batch_put(std::vector<KeyHistory*> keys, Via via, const std::vector<std::uint64_t>& lens) {
    const std::string path = fmt::format("{} batch put", via_name(via));
    std::vector<ValueId> ids;
    std::vector<Bytes> values;
    std::vector<BatchPutEntry> entries;
    for (std::size_t i = 0; i < keys.size(); ++i) {
      ids.push_back(c_.begin_put(*keys[i], lens[i], path));
      values.push_back(ck::make_value(ids.back()));
    }
    for (std::size_t i = 0; i < keys.size(); ++i) entries.push_back({view(keys[i]->name()), ByteView(values[i])});
    const std::vector<bool> stored = engine(via).batch_put(entries);
    Outcome first = Outcome::Failed;
    for (std::size_t i = 0; i < keys.size(); ++i) {
      const Outcome o = i < stored.size() && stored[i] ? Outcome::Acked : Outcome::Failed;
      c_.end_put(*keys[i], ids[i], path, o, "batch entry not stored");
      if (i == 0) first = o;
    }
    return first;
  }

  // The Write message: the server pulls the value from the lane's buffer.
  Outcome rdma_write(Lane& lane, KeyHistory& k, Via via, std::uint64_t len) {
    const std::string path = fmt::format("{} write", via_name(via));
    if (!lane.arena) return Outcome::Failed;
    const ValueId id = c_.begin_put(k, len, path);
    ck::fill_value(id, lane.arena);
    Engine& e = engine(via);
    std::string why;
    bool ok = false;
    if (auto st = e.ensure_connection(c_.address()); !st) {
      why = st.error().one_line();
    } else if (auto ctx = e.connection_pool(c_.address())) {
      auto r = ctx->write(c_.address(), view(k.name()), reinterpret_cast<std::uint64_t>(lane.arena), len);
      ok = r && r->second == len;
      if (!r) why = r.error().message;
    }
    c_.end_put(k, id, path, ok ? Outcome::Acked : Outcome::Failed, why);
    return ok ? Outcome::Acked : Outcome::Failed;
  }

  void remove(Lane& lane, KeyHistory& k, Via via) {
    (void)lane;
    const std::string path = fmt::format("{} delete", via_name(via));
    const std::uint64_t h = c_.begin_delete(k, path);
    auto st = engine(via).remove(view(k.name()));
    // A delete of a key already gone leaves it gone: acknowledged all the same.
    const bool gone = st || st.error().message().find("NotFound") != std::string::npos;
    c_.end_delete(k, h, path, gone ? Outcome::Acked : Outcome::Failed, gone ? "" : st.error().one_line());
  }

  // A chunked upload over a raw session: TcpPutBegin, the chunks, TcpPutCommit; `keep` chunks
  // only and a dropped session when `drop` is set.
  void raw_upload(Lane& lane, KeyHistory& k, std::uint64_t len, std::uint64_t chunk, bool drop) {
    const std::string path = drop ? "raw dropped upload" : "raw upload";
    const ValueId id = c_.begin_put(k, len, path, drop);
    const Bytes& v = lane.value(id);
    RawSession s(c_.port(), *cl_.key);
    const std::uint64_t n = (len + chunk - 1) / chunk;
    const std::uint64_t keep = drop ? lane.pick(n) : n;  // a dropped upload sends fewer than all
    auto block = s.put_begin(k.name(), len);
    Outcome o = Outcome::Dropped;
    if (block) {
      bool sent = true;
      for (std::uint64_t i = 0; i < keep && sent; ++i) {
        const std::uint64_t at = i * chunk;
        sent = s.put_chunk(*block, at, ByteView(v).subspan(at, std::min(chunk, len - at)));
      }
      if (!drop && sent) o = commit_outcome(s.put_commit(*block, len));
    }
    s.close();
    c_.end_put(k, id, path, drop ? Outcome::Dropped : o);
  }

  // Two sessions begin an upload of one key; the first uploads everything and commits, then the
  // second writes one chunk and either drops its session or finishes and commits. `between(0)`
  // runs after the first commit, `between(1)` after the second session's chunk.
  // The first upload's outcome.
  template <class Between>
  Outcome two_uploads(Lane& lane, KeyHistory& k, std::uint64_t len, std::uint64_t chunk, bool complete, Between&& between) {
    const ValueId a = c_.begin_put(k, len, "raw upload");
    const ValueId b = c_.begin_put(k, len, complete ? "raw second upload" : "raw dropped second upload", !complete);
    const Bytes va = ck::make_value(a), vb = ck::make_value(b);
    RawSession sa(c_.port(), *cl_.key), sb(c_.port(), *cl_.key);
    const std::uint64_t n = (len + chunk - 1) / chunk;
    auto piece = [&](const Bytes& v, std::uint64_t i) {
      const std::uint64_t at = i * chunk;
      return ByteView(v).subspan(at, std::min(chunk, len - at));
    };
    auto ba = sa.put_begin(k.name(), len);
    auto bb = sb.put_begin(k.name(), len);
    Outcome oa = Outcome::Dropped;
    if (ba) {
      bool sent = true;
      for (std::uint64_t i = 0; i < n && sent; ++i) sent = sa.put_chunk(*ba, i * chunk, piece(va, i));
      if (sent) oa = commit_outcome(sa.put_commit(*ba, len));
    }
    c_.end_put(k, a, "raw upload", oa);
    between(0);
    // The second session's chunk lands after the first commit: the last one, or a random one.
    const std::uint64_t late = n == 1 ? 0 : (lane.pick(2) == 0 ? n - 1 : lane.pick(n));
    bool sent = bb && sb.put_chunk(*bb, late * chunk, piece(vb, late));
    between(1);
    Outcome ob = Outcome::Dropped;
    if (complete && bb) {
      for (std::uint64_t i = 0; i < n && sent; ++i)
        if (i != late) sent = sb.put_chunk(*bb, i * chunk, piece(vb, i));
      if (sent) ob = commit_outcome(sb.put_commit(*bb, len));
    }
    sb.close();
    c_.end_put(k, b, complete ? "raw second upload" : "raw dropped second upload", ob);
    return oa;
  }

  // ---- writers that walk away ----

  // An Allocate that nobody commits: over a raw TCP session (`rc` clear) or a hand-made RC
  // connection, which first writes `written` bytes of the value into the run; then the session or
  // the connection goes away (`detach`: the connection is detached over its session first, as an
  // engine drops an upload it cannot finish). The value must never be seen; the grant's key is
  // kept for the stray writers.
  void allocate_and_leave(Lane& lane, KeyHistory& k, std::uint64_t len, bool rc, std::uint64_t written,
                          bool detach = false) {
    const std::string path = !rc      ? "raw allocate, leave"
                             : detach ? (written ? "rc allocate, write, detach" : "rc allocate, detach")
                                      : (written ? "rc allocate, write, leave" : "rc allocate, leave");
    const ValueId id = c_.begin_put(k, len, path, true);
    std::optional<StaleKey> stale;
    if (!rc) {
      RawSession s(c_.port(), *cl_.key);
      if (auto g = s.allocate_grant(k.name(), len))
        stale = StaleKey{"a closed session's", g->rkey, g->remote_addr, g->run_len, false};
      s.close();
      if (stale) stale->ended = std::chrono::steady_clock::now();
    } else if (auto dev = lane.rc_device()) {
      vantu::e2e::RawRc conn(dev, c_.address(), cl_.key);
      if (auto g = conn.allocate(k.name(), len)) {
        if (written) (void)conn.write(*g, lane.value(id).data(), std::min(written, len));
        stale = StaleKey{detach ? "a detached connection's" : "a closed connection's", g->rkey, g->remote_addr, g->run_len,
                         false};
      }
      if (detach && conn.connected()) {
        const bool detached = conn.detach();
        if (!detached) c_.report().failure(c_.where(path), "TcpDetach: " + conn.why());
        if (stale) stale->answered = detached;
      }
      conn.close();
      if (stale) stale->ended = std::chrono::steady_clock::now();
    }
    if (stale) c_.keep_stale(std::move(*stale));
    c_.end_put(k, id, path, Outcome::Dropped);
  }

  // A writer that stalls between its Allocate and its WRITE on a hand-made RC connection. Past the
  // lease it sends Commit, which must be refused (the model holds no version for it), and then
  // writes all the same, as a client whose deadline check came before its stall would: that WRITE
  // must get an error completion, wherever its run has gone meanwhile. Well inside the lease it
  // writes and commits. The commit's reply.
  MessageType stalled_writer(Lane& lane, KeyHistory& k, std::uint64_t len, std::chrono::milliseconds stall) {
    const bool late = stall >= write_deadline();
    const std::string path = late ? "rc stalled past the lease" : "rc stalled a little";
    const ValueId id = c_.begin_put(k, len, path, late);
    auto dev = lane.rc_device();
    if (!dev) {
      c_.end_put(k, id, path, late ? Outcome::Dropped : Outcome::Failed, "no device");
      return MessageType::ServerError;
    }
    vantu::e2e::RawRc conn(dev, c_.address(), cl_.key);
    const auto sent = std::chrono::steady_clock::now();
    MessageType refused = MessageType::ServerError;
    auto g = conn.allocate(k.name(), len, &refused);
    if (!g) {
      c_.end_put(k, id, path, late ? Outcome::Dropped : Outcome::Failed,
                 fmt::format("Allocate: {}", proto::message_type_name(refused)));
      return refused;
    }
    std::this_thread::sleep_until(sent + stall);
    std::optional<std::string> wrote;
    if (!late) wrote = conn.write(*g, lane.value(id).data(), len);
    const MessageType r = conn.commit(g->block_id, len);
    if (late) {
      if (r == MessageType::CommitOk)
        c_.report().breach(c_.where(path),
                           fmt::format("{}: a Commit sent {} ms after its Allocate, past the {} ms lease, was "
                                       "acknowledged (block {}, {} bytes, nothing written)",
                                       k.name(), stall.count(), lease().count(), g->block_id, len));
      // NotFound: the upload is over (by the lease or by that Commit) and its key a stale one.
      if (r == MessageType::NotFound) {
        const auto after = std::chrono::steady_clock::now() - sent;
        const auto wrote_late = conn.write(*g, lane.value(id).data(), len);
        judge_stray(wrote_late, "a lapsed upload's key, by its own writer over rc", "its own run",
                    fmt::format("{}: the WRITE of an upload stalled {} ms past its Allocate (lease {} ms), after its "
                                "Commit was answered NotFound, completed ({} bytes at {:#x})",
                                k.name(), std::chrono::duration_cast<std::chrono::milliseconds>(after).count(),
                                lease().count(), len, g->remote_addr));
        c_.keep_stale(StaleKey{"a lapsed upload's", g->rkey, g->remote_addr, g->run_len, true});
      }
      c_.end_put(k, id, path, Outcome::Dropped);
    } else {
      const Outcome o = !wrote && r == MessageType::CommitOk ? Outcome::Acked : Outcome::Failed;
      c_.end_put(k, id, path, o, wrote ? *wrote : fmt::format("Commit: {}", proto::message_type_name(r)));
    }
    return r;
  }

  // A writer process killed by SIGKILL: after its Allocate ("allocated"), after writing half or
  // all of the value into the run ("partial", "written"), or at once after an engine put over RC or
  // TCP began ("engine-rc", "engine-tcp"), whose value may then be stored or not.
  void killed_writer(KeyHistory& k, std::uint64_t len, const std::string& how) {
    const bool engine = how.rfind("engine", 0) == 0;
    const std::string path = fmt::format("killed writer ({})", how);
    const ValueId id = c_.begin_put(k, len, path, !engine);
    std::vector<std::string> env = fake().env();
    for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "VANTU_UPLOAD_LEASE_MS", "VANTU_CQ_POLL_DELAY_NS"})
      if (const char* v = std::getenv(keep)) env.push_back(std::string(keep) + "=" + v);
    env.push_back("VANTU_LOG=error");
    fv::Child child;
    try {
      child = fv::spawn(CHECKER_WRITER_BIN,
                        {c_.address(), kAuthHex, "c0", how, k.name(), std::to_string(id.key), std::to_string(id.version),
                         std::to_string(id.len)},
                        env);
    } catch (const std::exception& e) {
      c_.end_put(k, id, path, engine ? Outcome::Failed : Outcome::Dropped, e.what());
      return;
    }
    const std::string want = engine ? "putting" : how;
    std::string seen;
    for (;;) {
      auto line = fv::read_line(child.out, 30000);
      if (!line) break;
      seen = *line;
      if (seen == want || seen.rfind("failed", 0) == 0) break;
    }
    // An engine's put may be whole in the server's socket buffers by now (a value and its commit):
    // stopped, the writer opens no more connections, and those it has are the ones to wait for.
    std::set<std::uint64_t> server_ends;
    if (engine && ::kill(child.pid, SIGSTOP) == 0) {
      int st = 0;
      if (::waitpid(child.pid, &st, WUNTRACED) == child.pid && !WIFSTOPPED(st)) {
        ::close(child.in);
        ::close(child.out);
        child = fv::Child{};  // it ended on its own; nothing left to reap
      }
      const auto deadline = std::chrono::steady_clock::now() + 10s;
      for (std::optional<std::set<std::uint64_t>> e; child.pid > 0;) {
        if ((e = server_ends_of(child.pid, c_.port()))) {
          server_ends = std::move(*e);
          break;
        }
        if (std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(2ms);  // the server has yet to accept one of them
      }
    }
    if (child.pid > 0) {
      ::kill(child.pid, SIGKILL);
      fv::reap(child, 10000);
    }
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    auto held = [&] {
      const auto now = socket_inodes(c_.server_pid());
      return std::ranges::any_of(server_ends, [&](std::uint64_t i) { return now.contains(i); });
    };
    while (held() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(2ms);
    if (held())  // what it holds for that session, the audit finds
      c_.report().failure(c_.where(path), "the server still holds a connection of a writer killed 30 s ago");
    const bool reached = seen == want;
    c_.end_put(k, id, path, engine ? Outcome::Failed : Outcome::Dropped, reached ? "killed" : "writer: " + seen);
    if (!reached) c_.report().failure(c_.where(path), seen.empty() ? "no word from the writer" : seen);
  }

  // An engine (transport auto, on the device c1) whose RDMA write fails: it must put the value over
  // TCP instead. Each is a new engine, as a client process would be: the first RDMA failure
  // downgrades an engine for good.
  Outcome failing_engine_put(Lane& lane, KeyHistory& k, std::uint64_t len) {
    const std::string path = "auto put, RDMA write failed";
    auto e = Clients::make(c_.address(), TransportMode::Auto, "c1");
    if (!e) return Outcome::Failed;
    const ValueId id = c_.begin_put(k, len, path);
    fake().inject({{"device", "c1"}, {"fail_op", {{"op", "write"}, {"count", 1}}}}, ::getpid());
    auto st = e->put(view(k.name()), ByteView(lane.value(id)));
    const Outcome o = st ? Outcome::Acked : Outcome::Failed;
    c_.end_put(k, id, path, o, st ? "" : st.error().one_line());
    return o;
  }

  // What an engine does when its RDMA put fails, made by hand: an Allocate over a session that
  // closes, then a TCP put of the same key.
  Outcome allocate_then_tcp_put(Lane& lane, KeyHistory& k, std::uint64_t len) {
    allocate_and_leave(lane, k, len, false, 0);
    return put(lane, k, Via::Tcp, len);
  }

  // ---- writers that must never land ----

  // Learns the pool's registration key as any client does, from ConnectOk; the connection made
  // for it goes with the session.
  void learn_pool_rkey(Lane& lane) {
    auto dev = lane.rc_device();
    ASSERT_TRUE(dev) << "no device c0";
    auto gid = dev->query_gid();
    if (!gid) {
      ADD_FAILURE() << "no GID on c0 to connect with: " << gid.error().message;
      return;
    }
    proto::ConnectRequest req;
    req.qp_num = 0x1234;  // a queue pair that never talks: only the answer matters
    req.psn = 1;
    std::memcpy(req.gid.data(), gid->raw, req.gid.size());
    req.lid = dev->refresh_lid();
    RawSession s(c_.port(), *cl_.key);
    auto ok = s.connect(req);
    ASSERT_TRUE(ok) << "no ConnectOk to learn the pool's key from";
    c_.set_pool_rkey(ok->server_rkey);
  }

  // A fresh hand-made connection for one stray WRITE (a refused WRITE breaks its queue pair), its
  // one-sided data over DC or RC.
  std::unique_ptr<vantu::e2e::RawRc> raw_writer(Lane& lane, bool dc) {
    auto dev = dc ? lane.dc_device() : lane.rc_device();
    if (!dev) return nullptr;
    auto w = std::make_unique<vantu::e2e::RawRc>(dev, c_.address(), cl_.key);
    if (!w->connected()) {
      c_.report().failure(c_.where("stray writer"), "connect: " + w->why());
      return nullptr;
    }
    return w;
  }

  // The verdict on a WRITE that must end in an error completion (`err`: RawRc::write's answer):
  // refused, landed (a breach, `landed` says what happened) or failed before it reached the server.
  void judge_stray(const std::optional<std::string>& err, const std::string& key, const std::string& target,
                   const std::string& landed) {
    const std::string what = c_.where(fmt::format("{} onto {}", key, target));
    if (!err) {
      c_.report().count_stray(what, "landed");
      c_.report().breach(what, landed);
    } else if (*err == refused_write_text()) {
      c_.report().count_stray(what, "refused");
    } else {
      c_.report().count_stray(what, "failed");
      c_.report().failure(what, *err);
    }
  }

  // One stray WRITE over `w`: the first page of a new version of the stray key, with `rkey` at
  // `addr`. Any read of another key that shows its stamp names it.
  std::optional<std::string> stray_page(vantu::e2e::RawRc& w, std::uint32_t rkey, std::uint64_t addr) {
    KeyHistory& sk = c_.stray_key();
    const ValueId id = c_.begin_put(sk, ck::kPage, "stray write", true);
    const Bytes page = ck::make_value(id);
    auto err = w.write(vantu::e2e::RawRc::Grant{0, addr, ck::kPage, rkey}, page.data(), page.size());
    c_.end_put(sk, id, "stray write", Outcome::Dropped);
    return err;
  }

  // A stray WRITE onto the run that Lookup answers for `k`'s value, with `rkey` (`key` names it;
  // none: the Lookup's own read key). The value's next reads show whether a byte changed.
  void stray_onto_value(Lane& lane, KeyHistory& k, bool dc, const std::string& key, std::optional<std::uint32_t> rkey) {
    auto w = raw_writer(lane, dc);
    if (!w) return;
    auto look = w->lookup(k.name());
    if (!look) return;  // a miss or a refusal: nothing to aim at
    const std::uint32_t used = rkey ? *rkey : look->rkey;
    const std::string via = w->dc() ? "dc" : "rc";
    judge_stray(stray_page(*w, used, look->remote_addr), fmt::format("{} over {}", key, via), "a committed value",
                fmt::format("{}: a WRITE with {} ({:#x}) onto the run Lookup answered for the value ({:#x}, {} bytes) "
                            "completed",
                            k.name(), key, used, look->remote_addr, look->data_len));
    w.reset();
    get(lane, k, Via::Dc);
    get(lane, k, Via::Tcp);
  }

  // Where each of the model's values is served from now, by the address its Lookup answers.
  std::map<std::uint64_t, KeyHistory*> served_runs(Lane& lane) {
    std::map<std::uint64_t, KeyHistory*> out;
    auto w = raw_writer(lane, false);
    if (!w) return out;
    for (KeyHistory* k : c_.keys())
      if (auto look = w->lookup(k->name())) out[look->remote_addr] = k;
    return out;
  }

  // Fresh values as long as the run at `addr`, put until a Lookup answers that address for one (a
  // few tries): that value's key, or none.
  KeyHistory* refill_run(Lane& lane, vantu::e2e::RawRc& w, std::uint64_t addr, std::uint64_t run_len) {
    for (int i = 0; i < 6; ++i) {
      KeyHistory& k = c_.add_key(fmt::format("{}-refill-{}", prefix_, refills_++));
      if (put(lane, k, Via::Dc, run_len) != Outcome::Acked) continue;
      if (auto look = w.lookup(k.name()); look && look->remote_addr == addr) return &k;
    }
    return nullptr;
  }

  // A stray WRITE with a stale key onto the run it was granted, wherever that run has gone; with
  // `refill` and no `holder` (the key whose value the run is known to hold), once another value
  // was made to live there when that could be arranged.
  void stray_onto_own_run(Lane& lane, const StaleKey& sk, bool dc, bool refill, KeyHistory* holder = nullptr) {
    auto w = raw_writer(lane, dc);
    if (!w) return;
    if (refill && !holder) holder = refill_run(lane, *w, sk.addr, sk.len);
    const std::string via = w->dc() ? "dc" : "rc";
    const std::string target = holder ? "its own run, now a committed value's" : "its own run";
    judge_stray(stray_page(*w, sk.rkey, sk.addr), fmt::format("{} key over {}", sk.how, via), target,
                fmt::format("a WRITE with {} key ({:#x}) onto its own run ({:#x}, {} bytes{}) completed", sk.how,
                            sk.rkey, sk.addr, sk.len, holder ? ", where " + holder->name() + " is served from" : ""));
    w.reset();
    if (holder) {
      get(lane, *holder, Via::Dc);
      get(lane, *holder, Via::Tcp);
    }
  }

  // Another client's upload, open while stray WRITEs with `keys` aim at its run: it writes its
  // value first and commits after them, and that value must read back whole.
  void stray_onto_upload(Lane& lane, KeyHistory& k, std::uint64_t len, bool dc,
                         const std::vector<std::pair<std::string, std::uint32_t>>& keys) {
    const std::string path = "rc upload under stray writes";
    auto dev = lane.rc_device();
    if (!dev) return;
    vantu::e2e::RawRc owner(dev, c_.address(), cl_.key);
    const ValueId id = c_.begin_put(k, len, path);
    MessageType refused = MessageType::ServerError;
    auto g = owner.allocate(k.name(), len, &refused);
    if (!g) {
      c_.end_put(k, id, path, Outcome::Dropped);
      return;
    }
    const Bytes v = ck::make_value(id);
    const auto wrote = owner.write(*g, v.data(), len);
    for (const auto& [name, rkey] : keys) {
      auto w = raw_writer(lane, dc);
      if (!w) continue;
      const std::string via = w->dc() ? "dc" : "rc";
      judge_stray(stray_page(*w, rkey, g->remote_addr), fmt::format("{} over {}", name, via),
                  "another client's open upload",
                  fmt::format("{}: a WRITE with {} ({:#x}) onto another client's open upload ({:#x}, {} bytes) completed",
                              k.name(), name, rkey, g->remote_addr, g->run_len));
    }
    const MessageType r = wrote ? MessageType::ServerError : owner.commit(g->block_id, len);
    const Outcome o = wrote ? Outcome::Dropped : r == MessageType::CommitOk ? Outcome::Acked : Outcome::Failed;
    c_.end_put(k, id, path, o, wrote ? *wrote : fmt::format("Commit: {}", proto::message_type_name(r)));
    owner.close();
    read_all(lane, k, len);
  }

  // An upload written and committed by hand; then another client writes with its key onto its run
  // (the value's home in a memory store, a run let go with a store behind it): refused.
  void committed_then_stray(Lane& lane, KeyHistory& k, std::uint64_t len, bool dc) {
    const std::string path = "rc put by hand";
    auto dev = lane.rc_device();
    if (!dev) return;
    std::optional<StaleKey> stale;
    {
      vantu::e2e::RawRc owner(dev, c_.address(), cl_.key);
      const ValueId id = c_.begin_put(k, len, path);
      MessageType refused = MessageType::ServerError;
      auto g = owner.allocate(k.name(), len, &refused);
      if (!g) {
        c_.end_put(k, id, path, Outcome::Dropped);
        return;
      }
      const auto wrote = owner.write(*g, lane.value(id).data(), len);
      const MessageType r = wrote ? MessageType::ServerError : owner.commit(g->block_id, len);
      const Outcome o = wrote ? Outcome::Dropped : r == MessageType::CommitOk ? Outcome::Acked : Outcome::Failed;
      c_.end_put(k, id, path, o, wrote ? *wrote : fmt::format("Commit: {}", proto::message_type_name(r)));
      if (o != Outcome::Acked) return;
      stale = StaleKey{"a committed upload's", g->rkey, g->remote_addr, g->run_len, true};
    }
    c_.keep_stale(*stale);
    stray_onto_own_run(lane, *stale, dc, false, &k);
  }

  // One stray WRITE of a kind picked at random: the pool's key, a Lookup's read key or a stale key,
  // onto a committed value, a stale key's own run or another client's open upload.
  void random_stray(Lane& lane, KeyHistory& k) {
    const bool dc = lane.pick(2) == 0;
    auto pick = [&](std::size_t n) { return static_cast<std::size_t>(lane.pick(n)); };
    auto stale = c_.stale("", pick);
    // A key aimed at its own run: only once its upload is over for sure.
    auto settled = c_.stale("", pick, true, lease() + sweep_period() + kGrace + 1s);
    switch (lane.pick(5)) {
      case 0:
        if (c_.pool_rkey()) return stray_onto_value(lane, k, dc, "the pool's key", c_.pool_rkey());
        break;
      case 1: return stray_onto_value(lane, k, dc, "a Lookup's read key", std::nullopt);
      case 2:
        if (stale) return stray_onto_value(lane, k, dc, stale->how + " key", stale->rkey);
        break;
      case 3:
        if (settled) return stray_onto_own_run(lane, *settled, dc, false);
        break;
      default: {
        std::vector<std::pair<std::string, std::uint32_t>> keys;
        if (c_.pool_rkey()) keys.emplace_back("the pool's key", *c_.pool_rkey());
        if (stale) keys.emplace_back(stale->how + " key", stale->rkey);
        return stray_onto_upload(lane, k, pick_size(lane), dc, keys);
      }
    }
    stray_onto_value(lane, k, dc, "a Lookup's read key", std::nullopt);
  }

  // A put through an engine whose hook holds it between its last deadline check and the post of
  // its WRITE. `past`: until its upload is over for sure (the lease from the hook on, then a Commit
  // of its block from another session, which the server must refuse and which ends the upload at
  // once, or else a sweep) and a value of its size was put in the meantime (`victim`, to take the
  // run the upload had); its WRITE must then get an error completion, so the put goes over TCP
  // (auto) or fails (strict). Else a pause that keeps the post inside the write deadline: the put
  // goes over RDMA as usual. Nothing when the engine is busy with another put.
  void stalled_engine_put(Lane& lane, KeyHistory& k, StallingEngine& se, std::uint64_t len, bool past,
                          KeyHistory* victim) {
    std::unique_lock busy(se.busy, std::try_to_lock);
    if (!busy || !se.engine) return;
    const std::string path = fmt::format("{} put stalled {}", se.name, past ? "past the lease at its post" : "a little at its post");
    // A strict put stalled past its lease stores nothing: none of it may ever be read.
    const ValueId id = c_.begin_put(k, len, path, past && se.strict());
    const Bytes v = ck::make_value(id);  // the lane's buffer serves the victim's put meanwhile
    bool hooked = false;
    std::chrono::milliseconds held{0};
    se.armed = [&](const vantu_client::engine::WritePost& p) {
      hooked = true;
      const auto entry = std::chrono::steady_clock::now();
      if (!past) {
        const auto room = p.write_by - entry;
        if (room > std::chrono::milliseconds(2)) std::this_thread::sleep_for(room / 2);
        held = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - entry);
        return;
      }
      // The server took the Allocate before its answer came, so before this hook ran.
      std::this_thread::sleep_until(entry + lease() + 250ms);
      RawSession probe(c_.port(), *cl_.key);
      const auto r = probe.commit(p.block_id, p.len);
      probe.close();
      if (r == MessageType::CommitOk)
        c_.report().breach(c_.where(path), fmt::format("{}: a Commit of a stalled put's block {}, sent {} ms after its "
                                                       "Allocate was answered (lease {} ms), was acknowledged",
                                                       k.name(), p.block_id, (lease() + 250ms).count(), lease().count()));
      if (r != MessageType::NotFound) std::this_thread::sleep_until(entry + lease() + 2 * sweep_period() + 500ms);
      // A server that holds an ended upload's run for a grace hands it out after that.
      std::this_thread::sleep_for(kGrace + 100ms);
      if (victim) put(lane, *victim, Via::Dc, p.len);
      held = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - entry);
    };
    auto st = se.engine->put(view(k.name()), ByteView(v));
    se.armed = nullptr;
    const std::string text = st ? std::string() : st.error().one_line();
    Outcome o = st ? Outcome::Acked : Outcome::Failed;
    if (!hooked) {
      if (!st) c_.report().failure(c_.where(path), "before its post: " + text);
    } else if (past && se.strict()) {
      // Its WRITE was refused, or it completed and only the Commit failed: the bytes landed in a
      // run that was no longer the upload's.
      if (st)
        c_.report().breach(c_.where(path), fmt::format("{}: a put whose WRITE was posted {} ms after its hook began, "
                                                       "after its upload ended, was acknowledged",
                                                       k.name(), held.count()));
      else if (text.find(refused_write_text()) != std::string::npos)
        o = Outcome::Dropped;
      else if (text.find("Server error") != std::string::npos)
        c_.report().breach(c_.where(path), fmt::format("{}: a WRITE posted {} ms after its hook began, after its "
                                                       "upload ended, completed; the put failed only at: {}",
                                                       k.name(), held.count(), text));
    } else if (past) {
      if (!st)
        c_.report().breach(c_.where(path), fmt::format("{}: an auto put whose WRITE came after its upload ended "
                                                       "did not go over TCP: {}",
                                                       k.name(), text));
      if (se.engine->downgraded())
        c_.report().breach(c_.where(path), fmt::format("{}: a refused WRITE moved the auto engine to TCP for good",
                                                       k.name()));
    }
    c_.end_put(k, id, path, o, text);
    if (victim) read_all(lane, *victim, 0);
    read_all(lane, k, len);
  }

  // A chunked upload over a raw session whose `n` chunks come `gap` apart, so that it lasts longer
  // than its lease in all though no chunk comes later than the lease after the one before: it
  // must commit and read back whole.
  void slow_upload(Lane& lane, KeyHistory& k, std::uint64_t len, std::uint64_t n, std::chrono::milliseconds gap) {
    const std::string path = "slow chunked upload";
    const ValueId id = c_.begin_put(k, len, path);
    const Bytes v = ck::make_value(id);
    const std::uint64_t chunk = std::min<std::uint64_t>(proto::TCP_CHUNK_LEN, ((len + n - 1) / n + 4095) / 4096 * 4096);
    RawSession s(c_.port(), *cl_.key);
    std::optional<MessageType> begun;
    const auto start = std::chrono::steady_clock::now();
    auto block = s.put_begin(k.name(), len, &begun);
    if (!block) {
      c_.end_put(k, id, path, Outcome::Dropped);
      c_.report().failure(c_.where(path), fmt::format("TcpPutBegin: {}", begun ? proto::message_type_name(*begun) : "no answer"));
      return;
    }
    auto since = [&] {
      return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    };
    Outcome o = Outcome::Dropped;
    bool sent = true;
    std::uint64_t i = 0;
    for (std::uint64_t at = 0; at < len && sent; at += chunk, ++i) {
      std::this_thread::sleep_until(start + gap * (i + 1));
      sent = s.put_chunk(*block, at, ByteView(v).subspan(at, std::min(chunk, len - at)));
      if (!sent)
        c_.report().breach(c_.where(path),
                           fmt::format("{}: chunk {} of a {}-byte upload, {} ms after its TcpPutBegin and {} ms after "
                                       "the chunk before (lease {} ms), was refused",
                                       k.name(), i, len, since(), gap.count(), lease().count()));
    }
    if (sent) {
      const auto r = s.put_commit(*block, len);
      o = commit_outcome(r);
      if (o != Outcome::Acked)
        c_.report().breach(c_.where(path), fmt::format("{}: the TcpPutCommit of a {}-byte upload whose chunks kept "
                                                       "coming, {} ms after its TcpPutBegin (lease {} ms), was answered {}",
                                                       k.name(), len, since(), lease().count(),
                                                       r ? proto::message_type_name(*r) : "nothing"));
    }
    s.close();
    c_.end_put(k, id, path, o);
    read_all(lane, k, len);
  }

  void set_prefix(std::string p) { prefix_ = std::move(p); }

  // Every read path once, each length-naming read asking for `len` (the newest value's when 0).
  void read_all(Lane& lane, KeyHistory& k, std::uint64_t len = 0) {
    for (Via v : {Via::Tcp, Via::Dc, Via::Rc}) get(lane, k, v);
    const std::uint64_t n = len ? len : read_len(lane, k);
    for (Via v : {Via::Dc, Via::Rc})
      for (bool batch : {true, false}) read_into(lane, k, v, batch, n);
  }

 private:
  Checker& c_;
  Clients& cl_;
  std::string prefix_ = "cc";
  std::atomic<int> refills_{0};
};

// ---- the audit of the server's accounting ---------------------------------------------------------------

// What the live values hold: how many, their resident slabs and their bytes in the store.
struct Holding {
  std::uint64_t values = 0, slabs = 0, stored = 0;
  std::uint64_t unread = 0;  // reads that failed: what those keys hold is not known
  std::string text() const {
    return fmt::format("{} values, {} slabs, {} bytes stored{}", values, slabs, stored,
                       unread ? fmt::format(" ({} keys unread)", unread) : std::string());
  }
};

class Auditor {
 public:
  Auditor(Checker& c, Ops& ops, const ModeCase& mode, std::uint16_t admin_port, std::string prefix)
      : c_(c), ops_(ops), mode_(mode), admin_(admin_port), prefix_(std::move(prefix)) {}

  // One read of every key over DC, which leaves each live value resident; `judge`: each read is
  // judged by the model too. What the values read hold is added to `h`.
  void read_live(Lane& lane, const std::vector<KeyHistory*>& keys, bool judge, Holding& h) {
    const std::string path = "dc get";
    for (KeyHistory* k : keys) {
      Checker::ReadSpan span(c_, lane.index);
      auto got = ops_.engine(Via::Dc).get(view(k->name()));
      span.finish();
      if (!got) {
        ++h.unread;
        c_.read_failed(path, got.error().one_line());
        continue;
      }
      if (!got->has_value()) {
        if (judge) c_.judge_miss(*k, path, span);
        continue;
      }
      const std::uint64_t n = (*got)->size();
      if (judge) c_.judge_bytes(*k, path, span, (*got)->data(), n, true);
      ++h.values;
      h.slabs += resident_slabs(n);
      h.stored += stored_bytes(mode_, n);
    }
  }

  // A server lets a run go back to its pool when its grace has passed and a run is next taken
  // (at the latest): a probe, a fresh key of one byte put over TCP (straight into the store) and
  // read once over DC, takes one for its reload. It stays, a live value like any other; no probe
  // is ever rewritten or deleted before the audit ends, so none leaves a run or a slot behind.
  void probe(Lane& lane, Holding& h) {
    KeyHistory& k = c_.add_key(fmt::format("{}-probe-{}", prefix_, probes_++));
    if (ops_.put(lane, k, Via::Tcp, 1) != Outcome::Acked) ++h.unread;
    read_live(lane, {&k}, true, h);
  }

  // A drive set counts the slots it freed as used until its next TRIM pass (one every 5 s), and
  // publishes how many those are.
  bool holds(const vantu::e2e::PoolFigures& f, const Holding& h) const {
    const long long awaiting_trim = mode_.store == Store::Direct ? f.trim_pending * static_cast<long long>(MiB) : 0;
    return h.unread == 0 && f.allocated == 0 && f.retired == 0 && f.keyed == static_cast<long long>(h.values) &&
           f.slabs == static_cast<long long>(h.slabs) &&
           f.storage_used == static_cast<long long>(h.stored) + awaiting_trim;
  }

  // Until the server's figures are what the live values (`keys`, each read once, and the probes)
  // hold, within `bound`, a probe and a scrape of the metrics every 200 ms. Whether they came to
  // agree; the last figures and holding in `seen`.
  bool settle(Lane& lane, const std::vector<KeyHistory*>& keys, std::chrono::milliseconds bound, std::string& seen) {
    const auto end = std::chrono::steady_clock::now() + bound;
    Holding h;
    read_live(lane, keys, true, h);
    for (int round = 1;; ++round) {
      probe(lane, h);
      auto f = vantu::e2e::PoolFigures::read(admin_);
      seen = fmt::format("the live values hold {}; the server has {} (round {})", h.text(),
                         f ? f->text() : std::string("no metrics"), round);
      if (f && holds(*f, h)) return true;
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  }

 private:
  Checker& c_;
  Ops& ops_;
  const ModeCase& mode_;
  std::uint16_t admin_;
  std::string prefix_;
  int probes_ = 0;
};

// Sizes on both sides of the slab and of one frame, weighted towards the cheap ones.
struct SizeChoice {
  std::uint64_t len;
  int weight;
};
const std::vector<SizeChoice> kSizes = {{1, 2},         {100 * KiB, 3},  {1 * MiB, 2},   {kSlab - 1, 2},
                                        {kSlab, 2},     {kSlab + 1, 2},  {kFrame, 1},    {kFrame + 1, 1}};

std::uint64_t pick_size(Lane& lane) {
  int total = 0;
  for (const auto& s : kSizes) total += s.weight;
  int at = static_cast<int>(lane.pick(static_cast<std::uint64_t>(total)));
  for (const auto& s : kSizes) {
    if (at < s.weight) return s.len;
    at -= s.weight;
  }
  return 1;
}

// Chunks of raw uploads: the client's 8 MiB, or smaller so that a value has several.
std::uint64_t pick_chunk(Lane& lane, std::uint64_t len) {
  static constexpr std::uint64_t kChunks[] = {proto::TCP_CHUNK_LEN, 4 * MiB, 1 * MiB, 64 * KiB};
  std::uint64_t c = kChunks[lane.pick(std::size(kChunks))];
  while ((len + c - 1) / c > 32 && c < proto::TCP_CHUNK_LEN) c *= 2;  // never a flood of tiny chunks
  return c;
}

// ---- the model's own verdicts --------------------------------------------------------------------------

// Reads made up by hand from values of known versions: the verdicts the checker must reach.
TEST(ConcurrencyModel, TakesReadsApartIntoWholeWindowMixedAndWrong) {
  ck::Clock clock;
  std::atomic<std::uint64_t> versions{0};
  KeyHistory k(7, "model-key"), other(8, "other-key");
  const ValueId big = k.begin_put(clock, versions, 1 * MiB, "test");
  const ValueId mid = k.begin_put(clock, versions, 100 * KiB, "test");
  const ValueId one = k.begin_put(clock, versions, 1, "test");
  const ValueId foreign = other.begin_put(clock, versions, 1 * MiB, "test");
  auto bytes = [](const ValueId& id) { return ck::make_value(id); };
  auto splice = [](Bytes head, const Bytes& tail) {
    if (head.size() < tail.size()) head.insert(head.end(), tail.begin() + static_cast<std::ptrdiff_t>(head.size()), tail.end());
    return head;
  };
  using K = ck::Shape::Kind;
  struct Case {
    const char* what;
    Bytes read;
    bool whole;
    K want;
    std::uint64_t version;  // Whole and Window
    const char* names = "";  // a part of the detail of a Wrong or Mixed verdict
  };
  Bytes zero_tail = bytes(mid);
  zero_tail.resize(200 * KiB, 0);
  Bytes truncated = bytes(big);
  truncated.resize(512 * KiB);
  Bytes half_foreign = bytes(big);
  const Bytes f = bytes(foreign);
  std::copy(f.begin() + 512 * KiB, f.end(), half_foreign.begin() + 512 * KiB);
  const Bytes one_then_zeros = splice(bytes(one), Bytes(100 * KiB, 0));
  const Case cases[] = {
      {"a whole value", bytes(big), true, K::Whole, big.version},
      {"a one-byte value", bytes(one), true, K::Whole, one.version},
      {"a prefix read as a window", truncated, false, K::Window, big.version},
      {"a prefix read as the whole value", truncated, true, K::Wrong, 0},
      {"100 KiB over 1 MiB, old tail kept", splice(bytes(mid), bytes(big)), true, K::Mixed, 0},
      {"1 byte over 100 KiB, old tail kept", splice(bytes(one), bytes(mid)), true, K::Mixed, 0},
      {"a value padded with zeros", zero_tail, true, K::Wrong, 0, "zeros"},
      {"one byte, then zeros that name no key", one_then_zeros, true, K::Wrong, 0, "[1, 102400) zeros"},
      {"half of it another key's", half_foreign, true, K::Wrong, 0, "of key 8"},
      {"another key's value", f, true, K::Wrong, 0, "of key 8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const ck::Shape s = ck::classify(c.read.data(), c.read.size(), k.id(), c.whole,
                                     [&](const ValueId& id) { return k.known(id); }, k.recent());
    EXPECT_EQ(s.kind, c.want) << s.detail;
    EXPECT_NE(s.detail.find(c.names), std::string::npos) << s.detail;
    if (c.want == K::Whole || c.want == K::Window) {
      ASSERT_TRUE(s.id);
      EXPECT_EQ(s.id->version, c.version);
    }
  }

  // A one-byte value whose byte also begins a longer version listed before it is that value.
  KeyHistory shorts(9, "short-key");
  std::optional<ValueId> one_byte;
  for (int i = 0; i < 20000 && !one_byte; ++i) {
    const ValueId longer = shorts.begin_put(clock, versions, 4 * KiB, "test");
    const ValueId s = shorts.begin_put(clock, versions, 1, "test");
    if (bytes(longer)[0] == bytes(s)[0]) one_byte = s;
  }
  ASSERT_TRUE(one_byte);
  const Bytes read = bytes(*one_byte);
  const ck::Shape s = ck::classify(read.data(), read.size(), shorts.id(), true,
                                   [&](const ValueId& id) { return shorts.known(id); }, shorts.recent());
  EXPECT_EQ(s.kind, K::Whole) << s.detail;
  ASSERT_TRUE(s.id);
  EXPECT_EQ(s.id->version, one_byte->version);
}

// Which versions a read may see, and which misses something explains, from the history alone.
TEST(ConcurrencyModel, JudgesVisibilityAndMissesFromTheHistory) {
  ck::Clock clock;
  std::atomic<std::uint64_t> versions{0};
  KeyHistory k(1, "history-key");
  // v1 acknowledged, then v2 acknowledged after it.
  const ValueId v1 = k.begin_put(clock, versions, 10, "test");
  k.end_put(clock, v1.version, Outcome::Acked, 0);
  const std::uint64_t after_v1 = clock.tick();
  const ValueId v2 = k.begin_put(clock, versions, 20, "test");
  k.end_put(clock, v2.version, Outcome::Acked, 0);
  // A dropped upload, and a failed write still counted as possible.
  const ValueId dropped = k.begin_put(clock, versions, 30, "test", true);
  k.end_put(clock, dropped.version, Outcome::Dropped, 0);
  const std::uint64_t rs = clock.tick(), re = clock.tick();
  EXPECT_FALSE(k.judge_version(v2.version, rs, re).fault);
  EXPECT_EQ(k.judge_version(v1.version, rs, re).fault, Fault::Wrong) << "superseded by v2 before the read";
  EXPECT_FALSE(k.judge_version(v1.version, after_v1 - 1, re).fault) << "a read that began before v2 was sent";
  EXPECT_EQ(k.judge_version(dropped.version, rs, re).fault, Fault::Wrong);
  // Nothing but a dropped upload after v2: a miss is lost.
  EXPECT_EQ(k.judge_miss(rs, re).fault, Fault::Lost);
  // A read overlapping a delete may miss; so may every read after it.
  const std::uint64_t d = k.begin_delete(clock, "test");
  const std::uint64_t during = clock.tick();
  EXPECT_FALSE(k.judge_miss(during, clock.tick()).fault);
  k.end_delete(clock, d, Outcome::Acked, 0);
  const std::uint64_t later = clock.tick();
  EXPECT_FALSE(k.judge_miss(later, clock.tick()).fault);
  EXPECT_EQ(k.judge_version(v2.version, later, clock.tick()).fault, Fault::Wrong) << "deleted before the read";
  // Pruning keeps the verdicts: old writes superseded before every open read are dropped.
  for (int i = 0; i < 200; ++i) {
    const ValueId v = k.begin_put(clock, versions, 40, "test");
    k.end_put(clock, v.version, Outcome::Acked, clock.now());
  }
  EXPECT_EQ(k.judge_version(v2.version, clock.tick(), clock.tick()).fault, Fault::Wrong);
  EXPECT_EQ(k.judge_miss(clock.tick(), clock.tick()).fault, Fault::Lost);
}

// ---- the test -----------------------------------------------------------------------------------------------

class ConcurrencyChecker : public ::testing::TestWithParam<ModeCase> {
 protected:
  void SetUp() override {
    if (!provider_loaded()) GTEST_SKIP() << "run with LD_LIBRARY_PATH=" << fv::FakeRdma::library_dir();
    // The clients wait for completions with sleeps of 50 us between polls instead of 5: the
    // software provider takes that long anyway, and the checker's threads then leave the CPU to
    // the server.
    ::setenv("VANTU_CQ_POLL_DELAY_NS", "50000", 0);
    (void)lease();
    fake();
    std::string skip;
    server_ = std::make_unique<CheckedServer>(GetParam(), skip);
    if (!skip.empty()) GTEST_SKIP() << "direct mode: " << skip;
    ASSERT_TRUE(server_->child()->ready()) << server_->child()->text();
    checker_ =
        std::make_unique<Checker>(server_->child()->address(), server_->child()->port(), server_->child()->pid());
    clients_.tcp = Clients::make(checker_->address(), TransportMode::Tcp);
    clients_.dc = Clients::make(checker_->address(), TransportMode::Rdma);
    clients_.rc = Clients::make(checker_->address(), TransportMode::RdmaRc);
    ASSERT_TRUE(clients_.tcp && clients_.dc && clients_.rc);
    clients_.make_stalling(checker_->address());
    for (const auto& s : clients_.stalling) ASSERT_TRUE(s->engine) << s->name;
    auto key = proto::AuthKey::from_hex(kAuthHex);
    ASSERT_TRUE(key);
    clients_.key = std::make_shared<proto::AuthKey>(*key);
    ops_ = std::make_unique<Ops>(*checker_, clients_);
  }
  void TearDown() override {
    ops_.reset();
    clients_ = {};
    checker_.reset();
    server_.reset();
  }

  // Every mode that ran in this process, in one table at the end.
  static void TearDownTestSuite() {
    if (tallies_.size() > 1) std::cout << "concurrency checker, every mode:\n" << tally_table(tallies_);
    tallies_.clear();
  }

  std::unique_ptr<CheckedServer> server_;
  std::unique_ptr<Checker> checker_;
  Clients clients_;
  std::unique_ptr<Ops> ops_;
  static inline std::vector<Tally> tallies_;
};

TEST_P(ConcurrencyChecker, EveryReadIsOneWrittenVersionOrAnExplainedMiss) {
  const Settings cfg = settings();
  const std::string mode = GetParam().name;
  std::cout << fmt::format("concurrency checker [{}]: seed {}, random phase {} s\n", mode, cfg.seed, cfg.seconds);
  Checker& c = *checker_;
  Ops& ops = *ops_;
  const std::string prefix = fmt::format("cc-{:x}", cfg.seed & 0xffffffffull);
  auto phase_start = std::chrono::steady_clock::now();
  auto phase = [&](const char* name) {
    const auto now = std::chrono::steady_clock::now();
    std::cout << fmt::format("  {:.1f} s, then phase \"{}\"\n", std::chrono::duration<double>(now - phase_start).count(), name);
    phase_start = now;
    c.set_phase(name);
  };

  Auditor audit(c, ops, GetParam(), server_->child()->admin_port(), prefix);
  ops.set_prefix(prefix);
  {
    Lane lane(0, cfg.seed, clients_, c.address());
    ops.learn_pool_rkey(lane);
  }
  // The rule of what a value holds, checked on the quiet server: one value of every size of the
  // mix, each read once (resident), then all deleted again.
  phase("calibration");
  {
    Lane lane(0, cfg.seed, clients_, c.address());
    std::vector<KeyHistory*> cal;
    // One size of each rounding: the least, sectors, both sides of a slab, a chunked upload.
    for (std::uint64_t len : {std::uint64_t{1}, 100 * KiB, kSlab - 1, kSlab + 1, kFrame + 1}) {
      cal.push_back(&c.add_key(fmt::format("{}-cal-{}", prefix, len)));
      EXPECT_EQ(ops.put(lane, *cal.back(), Via::Tcp, len), Outcome::Acked) << len << " bytes";
    }
    std::string seen;
    if (!audit.settle(lane, cal, kGrace + sweep_period() + 3s, seen))
      c.report().breach(c.where("quiet server"), "the figures do not follow the rule: " + seen);
    std::cout << fmt::format("  quiet server: {}\n", seen);
    for (KeyHistory* k : cal) ops.remove(lane, *k, Via::Tcp);
  }

  {
    Lane lane(0, cfg.seed, clients_, c.address());
    // Two uploads of one key meet: the second session writes a chunk after the first committed,
    // then drops its session or finishes. Readers must see all of one value throughout.
    // The first row is the sequence as first seen: a frame of 16 MiB in two 8 MiB chunks, the
    // second session's chunk the last half. The others take a smaller value in two chunks, which
    // shows the same sharing at a fraction of the cost; a stored key is one that the file and
    // memory stores rewrite into a new block and a drive set in place.
    struct TwoUploads {
      const char* name;
      bool existing;  // the key holds a committed value before the uploads
      bool complete;
      std::uint64_t len, chunk;
    };
    const TwoUploads rows[] = {{"new key, second dropped", false, false, kFrame, proto::TCP_CHUNK_LEN},
                               {"new key, second completes", false, true, kSlab, kSlab / 2},
                               {"stored key, second dropped", true, false, kSlab, kSlab / 2},
                               {"stored key, second completes", true, true, kSlab, kSlab / 2}};
    phase("two uploads");
    int row = 0;
    for (const auto& r : rows) {
      SCOPED_TRACE(r.name);
      KeyHistory& k = c.add_key(fmt::format("{}-two-{}", prefix, row++));
      if (r.existing) {
        EXPECT_EQ(ops.put(lane, k, Via::Tcp, r.len), Outcome::Acked);
      }
      // After the first commit one read; while the second upload's chunk sits in storage, one read
      // of each kind; at the end every path.
      auto between = [&](int step) {
        if (step == 0) return ops.get(lane, k, Via::Tcp);
        ops.get(lane, k, Via::Tcp);
        ops.get(lane, k, Via::Dc);
        ops.read_into(lane, k, Via::Dc, true, r.len);
        ops.read_into(lane, k, Via::Rc, false, r.len);
      };
      EXPECT_EQ(ops.two_uploads(lane, k, r.len, r.chunk, r.complete, between), Outcome::Acked);
      ops.read_all(lane, k);
    }

    // A put beside an upload left open: a session begins a longer upload of a new key and sends
    // one chunk; another client puts a short value. The store may refuse the put while the upload
    // is open; once it acknowledged it readers must see exactly that value, before and after the
    // open session drops.
    struct Beside {
      const char* name;
      Via via;
      int how;  // 0 put, 1 batch put, 2 Write
    };
    const Beside besides[] = {{"tcp put", Via::Tcp, 0},       {"dc batch put", Via::Dc, 1}, {"rc batch put", Via::Rc, 1},
                              {"dc write", Via::Dc, 2},       {"rc write", Via::Rc, 2}};
    phase("beside an open upload");
    for (const auto& b : besides) {
      SCOPED_TRACE(b.name);
      KeyHistory& k = c.add_key(fmt::format("{}-beside-{}", prefix, row++));
      const std::uint64_t len = kSlab + 1, chunk = kSlab / 2;
      const ValueId open = c.begin_put(k, len, "raw dropped upload", true);
      const Bytes v = ck::make_value(open);
      RawSession s(c.port(), *clients_.key);
      auto block = s.put_begin(k.name(), len);
      ASSERT_TRUE(block);
      EXPECT_TRUE(s.put_chunk(*block, chunk, ByteView(v).subspan(chunk, chunk)));
      const std::uint64_t small = 100 * KiB;
      if (b.how == 0)
        ops.put(lane, k, b.via, small);
      else if (b.how == 1)
        ops.batch_put({&k}, b.via, {small});
      else
        ops.rdma_write(lane, k, b.via, small);
      ops.read_all(lane, k, small);
      s.close();
      c.end_put(k, open, "raw dropped upload", Outcome::Dropped);
      ops.read_all(lane, k, small);
    }

    // One key shrunk from 1 MiB to 100 KiB to 1 byte through each direct-write path: every read
    // returns exactly the last value; a read of the old, longer length must not return bytes.
    struct Shrink {
      const char* name;
      Via via;
      bool batch;
    };
    const Shrink shrinks[] = {{"batch put over DC", Via::Dc, true},
                              {"batch put over RC", Via::Rc, true},
                              {"Write over DC", Via::Dc, false},
                              {"Write over RC", Via::Rc, false}};
    phase("shrink");
    for (const auto& s : shrinks) {
      SCOPED_TRACE(s.name);
      KeyHistory& k = c.add_key(fmt::format("{}-shrink-{}", prefix, via_name(s.via) + std::string(s.batch ? "b" : "w")));
      std::uint64_t before = 0;
      for (std::uint64_t len : {1 * MiB, 100 * KiB, std::uint64_t{1}}) {
        const Outcome o = s.batch ? ops.batch_put({&k}, s.via, {len}) : ops.rdma_write(lane, k, s.via, len);
        EXPECT_EQ(o, Outcome::Acked) << len << " bytes";
        ops.read_all(lane, k, len);
        if (before)
          for (Via v : {Via::Dc, Via::Rc})
            for (bool batch : {true, false}) ops.read_into(lane, k, v, batch, before);
        before = len;
      }
    }
  }

  // A writer that stalls past its lease, from here to the end of the walk-away phase: its stall
  // costs no time of its own.
  Lane late_lane(kMaxLanes - 1, cfg.seed ^ 0x5eed, clients_, c.address());
  KeyHistory& late = c.add_key(fmt::format("{}-away-late", prefix));
  std::jthread staller([&] {
    const MessageType r = ops.stalled_writer(late_lane, late, kSlab + 1, long_stall());
    EXPECT_TRUE(r != MessageType::CommitOk) << "a Commit past the lease was answered " << proto::message_type_name(r);
  });
  // Beside it, each engine whose put stalls at its post until its upload is over (a key of its
  // own takes the run meanwhile), and a chunked upload whose chunks come slowly.
  std::vector<std::unique_ptr<Lane>> side_lanes;
  std::vector<KeyHistory*> side_keys;
  std::vector<std::jthread> side;
  for (std::size_t i = 0; i < clients_.stalling.size(); ++i) {
    Lane* l = side_lanes
                  .emplace_back(std::make_unique<Lane>(kMaxLanes - 2 - static_cast<int>(i), cfg.seed ^ (0x57a11 + i),
                                                       clients_, c.address()))
                  .get();
    KeyHistory* k = &c.add_key(fmt::format("{}-away-engine-{}", prefix, i));
    KeyHistory* victim = &c.add_key(fmt::format("{}-away-engine-{}-victim", prefix, i));
    side_keys.insert(side_keys.end(), {k, victim});
    side.emplace_back([&ops, l, k, victim, se = clients_.stalling[i].get()] {
      ops.stalled_engine_put(*l, *k, *se, kSlab + 1, true, victim);
    });
  }
  {
    Lane* l = side_lanes.emplace_back(std::make_unique<Lane>(kMaxLanes - 5, cfg.seed ^ 0x510e, clients_, c.address())).get();
    KeyHistory* k = &c.add_key(fmt::format("{}-away-slow", prefix));
    side_keys.push_back(k);
    // 16 MiB and a byte in four chunks, each 2/5 of the lease after the one before: 8/5 of the
    // lease in all.
    side.emplace_back([&ops, l, k] { ops.slow_upload(*l, *k, kFrame + 1, 4, lease() * 2 / 5); });
  }

  // The benchmark's own sequence: engine batch puts of 1 MiB and then 100 KiB values under the
  // same keys; a TCP read then returns 100 KiB.
  phase("bench");
  {
    auto bench = [&](const char* block) {
      const fs::path dir = fake().dir();
      std::vector<std::string> args = {VANTU_BIN,    "bench",        "--auth-key",     kAuthHex,  "--servers",
                                       c.address(),  "--devices",    "c0",             "--engine-batch",
                                       "--write-only", "--iterations", "1",            "--warmup",  "0",
                                       "--batch-size", "4",          "--block-size",   block,     "--threads",
                                       "1",          "--engine-staging-mb", "8",       "--engine-slot-mb", "2"};
      return vantu::e2e::run_to_files(std::move(args), vantu::e2e::child_env({}), dir / "bench.out", dir / "bench.err",
                                      120s);
    };
    // The bench's bytes are its own: the first value is kept as read back, and a longer second
    // read that ends in its bytes is a mix of the two.
    std::string first;
    for (const char* block : {"1048576", "102400"}) {
      const auto run = bench(block);
      EXPECT_EQ(run.status, 0) << run.out << run.err;
      if (first.empty())
        if (auto got = ops.engine(Via::Tcp).get(view("eb-t0-bench-0-0")); got && got->has_value())
          first.assign(reinterpret_cast<const char*>((*got)->data()), (*got)->size());
    }
    for (Via v : {Via::Tcp, Via::Dc}) {
      auto got = ops.engine(v).get(view("eb-t0-bench-0-0"));
      EXPECT_TRUE(got && got->has_value()) << via_name(v) << " get of the bench key";
      if (!got || !got->has_value() || (*got)->size() == 100 * KiB) continue;
      const auto* b = reinterpret_cast<const char*>((*got)->data());
      const std::size_t n = (*got)->size();
      const bool tail_of_first =
          n == first.size() && std::equal(b + 100 * KiB, b + n, first.begin() + static_cast<std::ptrdiff_t>(100 * KiB));
      if (tail_of_first)
        c.report().fault(c.where(fmt::format("{} get", via_name(v))), Fault::Mixed, "eb-t0-bench-0-0",
                         fmt::format("{} bytes after a 102400-byte batch put: [102400, {}) of the {}-byte value before it",
                                     n, n, first.size()));
      else
        c.report().fault(c.where(fmt::format("{} get", via_name(v))), Fault::Wrong, "eb-t0-bench-0-0",
                         fmt::format("{} bytes after a 102400-byte batch put over a {}-byte value", n, first.size()));
    }
    // The bench's keys are outside the model: they go before the audit counts what is held.
    for (int i = 0; i < 4; ++i) (void)ops.engine(Via::Tcp).remove(view(fmt::format("eb-t0-bench-0-{}", i)));
  }

  // Writers that walk away, each on a key of its own, and the reads after them; the writer that
  // stalls past its lease runs beside them.
  phase("walk away");
  {
    Lane lane(0, cfg.seed, clients_, c.address());
    struct Away {
      const char* name;
      std::function<void(KeyHistory&)> run;
    };
    const std::uint64_t len = kSlab + 1;
    const Away aways[] = {
        {"tcp session allocates and closes", [&](KeyHistory& k) { ops.allocate_and_leave(lane, k, len, false, 0); }},
        {"then a tcp put of the key",
         [&](KeyHistory& k) { EXPECT_EQ(ops.allocate_then_tcp_put(lane, k, len), Outcome::Acked); }},
        {"rc connection allocates and goes", [&](KeyHistory& k) { ops.allocate_and_leave(lane, k, len, true, 0); }},
        {"rc connection writes half and goes",
         [&](KeyHistory& k) { ops.allocate_and_leave(lane, k, len, true, len / 2); }},
        {"writer killed after its allocate", [&](KeyHistory& k) { ops.killed_writer(k, len, "allocated"); }},
        {"writer killed after half its write", [&](KeyHistory& k) { ops.killed_writer(k, len, "partial"); }},
        {"writer killed before its commit", [&](KeyHistory& k) { ops.killed_writer(k, len, "written"); }},
        {"engine killed in an rc put", [&](KeyHistory& k) { ops.killed_writer(k, kFrame, "engine-rc"); }},
        {"engine killed in a tcp put", [&](KeyHistory& k) { ops.killed_writer(k, kFrame + 1, "engine-tcp"); }},
        {"writer stalls a little",
         [&](KeyHistory& k) {
           const MessageType r = ops.stalled_writer(lane, k, len, lease() / 8);
           EXPECT_TRUE(r == MessageType::CommitOk)
               << "a Commit well inside the lease was answered " << proto::message_type_name(r);
         }},
        {"rdma write fails, tcp put", [&](KeyHistory& k) { EXPECT_EQ(ops.failing_engine_put(lane, k, len), Outcome::Acked); }},
    };
    int row = 0;
    for (const auto& a : aways) {
      SCOPED_TRACE(a.name);
      KeyHistory& k = c.add_key(fmt::format("{}-away-{}", prefix, row++));
      a.run(k);
      ops.read_all(lane, k, len);
    }
    staller.join();
    ops.read_all(lane, late, kSlab + 1);
    for (auto& t : side) t.join();
    for (KeyHistory* k : side_keys) ops.read_all(lane, *k);
  }
  side_lanes.clear();

  // Stray writes, each from a fresh connection over RC and over DC: the pool's key, a Lookup's
  // read key and the key of every kind of ended upload, onto a committed value, onto another
  // client's open upload and (a stale key) onto its own run, once another value lives there.
  phase("stray writes");
  {
    Lane lane(0, cfg.seed, clients_, c.address());
    // Runs of two slabs: the pool hands a freed run of more than one slab to the next value of its
    // size, which then lives where the stale key points.
    const std::uint64_t len = kSlab + 1;
    KeyHistory& gone = c.add_key(fmt::format("{}-stray-gone", prefix));
    ops.allocate_and_leave(lane, gone, len, false, 0);
    ops.allocate_and_leave(lane, gone, len, true, 0);
    ops.allocate_and_leave(lane, gone, len, true, len, true);
    KeyHistory& committed = c.add_key(fmt::format("{}-stray-committed", prefix));
    ops.committed_then_stray(lane, committed, len, true);
    KeyHistory& value = c.add_key(fmt::format("{}-stray-value", prefix));
    EXPECT_EQ(ops.put(lane, value, Via::Dc, len), Outcome::Acked);
    // Nothing else runs now: once no block is allocated, every upload above has ended.
    const auto ended = vantu::e2e::await_figures(server_->child()->admin_port(), lease() + sweep_period() + 3s,
                                                 [](const vantu::e2e::PoolFigures& f) { return f.allocated == 0; });
    EXPECT_TRUE(ended && ended->allocated == 0) << "uploads still open: " << (ended ? ended->text() : "no metrics");
    std::vector<std::pair<std::string, std::uint32_t>> keys;
    if (c.pool_rkey()) keys.emplace_back("the pool's key", *c.pool_rkey());
    std::vector<StaleKey> stale;
    auto newest = [](std::size_t n) { return n - 1; };
    for (const char* how : {"a closed session's", "a closed connection's", "a detached connection's", "a lapsed upload's",
                            "a committed upload's"}) {
      auto sk = c.stale(how, newest);
      EXPECT_TRUE(sk) << "no key of " << how << " upload to write with";
      if (!sk) continue;
      stale.push_back(*sk);
      keys.emplace_back(sk->how + " key", sk->rkey);
    }
    int row = 0;
    for (bool dc : {false, true}) {
      ops.stray_onto_value(lane, value, dc, "a Lookup's read key", std::nullopt);
      for (const auto& [name, rkey] : keys) ops.stray_onto_value(lane, value, dc, name, rkey);
      auto served = ops.served_runs(lane);
      for (const StaleKey& sk : stale) {
        auto at = served.find(sk.addr);
        ops.stray_onto_own_run(lane, sk, dc, true, at == served.end() ? nullptr : at->second);
      }
      ops.stray_onto_upload(lane, c.add_key(fmt::format("{}-stray-upload-{}", prefix, row++)), len, dc, keys);
    }
    ops.read_all(lane, value, len);
    ops.read_all(lane, committed, len);
  }

  // The random phase: every thread picks a key and an operation until the time is up.
  constexpr int kThreads = 6;
  constexpr int kKeys = 4;
  std::vector<KeyHistory*> keys;
  for (int i = 0; i < kKeys; ++i) keys.push_back(&c.add_key(fmt::format("{}-k{}", prefix, i)));
  struct Op {
    int weight;
    std::function<void(Lane&, KeyHistory&)> run;
  };
  std::vector<Op> table;
  for (Via v : {Via::Tcp, Via::Dc, Via::Rc}) {
    table.push_back({v == Via::Tcp ? 12 : 8, [&, v](Lane& l, KeyHistory& k) { ops.get(l, k, v); }});
    table.push_back({v == Via::Tcp ? 8 : 5, [&, v](Lane& l, KeyHistory& k) { ops.put(l, k, v, pick_size(l)); }});
    table.push_back({1, [&, v](Lane& l, KeyHistory& k) { ops.remove(l, k, v); }});
    table.push_back({v == Via::Tcp ? 2 : 5, [&, v, keys](Lane& l, KeyHistory& k) {
                       std::vector<KeyHistory*> ks = {&k};
                       std::vector<std::uint64_t> lens = {pick_size(l)};
                       KeyHistory* other = keys[l.pick(keys.size())];
                       if (other != &k && l.pick(2) == 0) {
                         ks.push_back(other);
                         lens.push_back(pick_size(l));
                       }
                       ops.batch_put(ks, v, lens);
                     }});
    if (v == Via::Tcp) continue;
    table.push_back({4, [&, v](Lane& l, KeyHistory& k) { ops.rdma_write(l, k, v, pick_size(l)); }});
    table.push_back({6, [&, v](Lane& l, KeyHistory& k) { ops.read_into(l, k, v, true, ops.read_len(l, k)); }});
    table.push_back({5, [&, v](Lane& l, KeyHistory& k) { ops.read_into(l, k, v, false, ops.read_len(l, k)); }});
  }
  table.push_back({3, [&](Lane& l, KeyHistory& k) {
                     const std::uint64_t n = pick_size(l);
                     ops.raw_upload(l, k, n, pick_chunk(l, n), false);
                   }});
  table.push_back({3, [&](Lane& l, KeyHistory& k) {
                     const std::uint64_t n = pick_size(l);
                     ops.raw_upload(l, k, n, pick_chunk(l, n), true);
                   }});
  table.push_back({2, [&](Lane& l, KeyHistory& k) {
                     const std::uint64_t n = pick_size(l);
                     ops.two_uploads(l, k, n, pick_chunk(l, n), l.pick(2) == 0, [](int) {});
                   }});
  // The writers that walk away, among the others. One writer at a time stalls past the lease, so
  // that the lanes go on writing and reading around it, and only while the phase lasts that long.
  std::atomic<bool> stalling{false};
  std::chrono::steady_clock::time_point random_end;
  table.push_back({2, [&](Lane& l, KeyHistory& k) { ops.allocate_and_leave(l, k, pick_size(l), false, 0); }});
  table.push_back({2, [&](Lane& l, KeyHistory& k) {
                     const std::uint64_t n = pick_size(l);
                     ops.allocate_and_leave(l, k, n, true, l.pick(2) == 0 ? 0 : 1 + l.pick(n));
                   }});
  table.push_back({2, [&](Lane& l, KeyHistory& k) { ops.allocate_then_tcp_put(l, k, pick_size(l)); }});
  table.push_back({1, [&](Lane& l, KeyHistory& k) {
                     static const char* const kHow[] = {"allocated", "partial", "written", "engine-rc", "engine-tcp"};
                     ops.killed_writer(k, pick_size(l), kHow[l.pick(std::size(kHow))]);
                   }});
  table.push_back({3, [&](Lane& l, KeyHistory& k) {
                     const std::uint64_t n = pick_size(l);
                     if (std::chrono::steady_clock::now() + long_stall() < random_end && !stalling.exchange(true)) {
                       ops.stalled_writer(l, k, n, long_stall());
                       stalling.store(false);
                     } else {
                       ops.stalled_writer(l, k, n, lease() / 20 + std::chrono::milliseconds(l.pick(lease().count() / 4)));
                     }
                   }});
  table.push_back({1, [&](Lane& l, KeyHistory& k) { ops.failing_engine_put(l, k, pick_size(l)); }});
  table.push_back({1, [&](Lane& l, KeyHistory& k) {
                     const std::uint64_t n = pick_size(l);
                     ops.allocate_and_leave(l, k, n, true, l.pick(2) == 0 ? 0 : 1 + l.pick(n), true);
                   }});
  // The writers that must never land, and the uploads that must outlive their lease. One engine
  // put at a time stalls until its upload is over and one slow upload runs, each only while the
  // phase lasts that long; the others pause a little or upload at full speed.
  std::atomic<bool> engine_stalling{false}, slow_uploading{false};
  table.push_back({3, [&, keys](Lane& l, KeyHistory& k) {
                     StallingEngine& se = *clients_.stalling[l.pick(clients_.stalling.size())];
                     const std::uint64_t n = pick_size(l);
                     if (std::chrono::steady_clock::now() + engine_stall() < random_end && !engine_stalling.exchange(true)) {
                       KeyHistory* victim = keys[l.pick(keys.size())];
                       ops.stalled_engine_put(l, k, se, n, true, victim == &k ? nullptr : victim);
                       engine_stalling.store(false);
                     } else {
                       ops.stalled_engine_put(l, k, se, n, false, nullptr);
                     }
                   }});
  table.push_back({1, [&](Lane& l, KeyHistory& k) {
                     const std::uint64_t n = std::max<std::uint64_t>(100 * KiB, pick_size(l));
                     const std::uint64_t chunks = 3 + l.pick(3);
                     const auto gap = lease() * static_cast<int>(2 + l.pick(2)) / 5;
                     if (std::chrono::steady_clock::now() + gap * static_cast<int>(chunks) + 1s < random_end &&
                         !slow_uploading.exchange(true)) {
                       ops.slow_upload(l, k, n, chunks, gap);
                       slow_uploading.store(false);
                     } else {
                       ops.raw_upload(l, k, n, pick_chunk(l, n), false);
                     }
                   }});
  table.push_back({3, [&](Lane& l, KeyHistory& k) { ops.random_stray(l, k); }});
  table.push_back({1, [&](Lane& l, KeyHistory& k) { ops.committed_then_stray(l, k, pick_size(l), l.pick(2) == 0); }});
  phase("random");
  int total_weight = 0;
  for (const auto& o : table) total_weight += o.weight;

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(cfg.seconds);
  random_end = std::chrono::time_point_cast<std::chrono::steady_clock::duration>(deadline);
  std::atomic<std::uint64_t> done_ops{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      Lane lane(t + 1, cfg.seed + 1 + static_cast<std::uint64_t>(t), clients_, c.address());
      while (std::chrono::steady_clock::now() < deadline) {
        KeyHistory& k = *keys[lane.pick(keys.size())];
        int at = static_cast<int>(lane.pick(static_cast<std::uint64_t>(total_weight)));
        for (const auto& o : table) {
          if (at < o.weight) {
            o.run(lane, k);
            break;
          }
          at -= o.weight;
        }
        done_ops.fetch_add(1);
      }
    });
  for (auto& t : threads) t.join();

  // Quiet again: every key reads back as its last acknowledged value, or a miss after a delete,
  // over TCP, the RDMA get and a batch read.
  phase("quiet");
  {
    Lane lane(0, cfg.seed, clients_, c.address());
    for (KeyHistory* k : keys) {
      ops.get(lane, *k, Via::Tcp);
      ops.get(lane, *k, Via::Dc);
      ops.read_into(lane, *k, Via::Rc, true, ops.read_len(lane, *k));
    }
  }

  // The audit: every writer is gone. Once the lease, a sweep and the grace have passed, the server
  // holds exactly the live values: none allocated, their slabs (each read once, so resident) and
  // their bytes in the store. Then every key goes, and with it everything.
  phase("audit");
  {
    Lane lane(0, cfg.seed, clients_, c.address());
    const auto bound = lease() + sweep_period() + kGrace + 3s;
    std::string seen;
    const bool held = audit.settle(lane, c.keys(), bound, seen);
    std::cout << fmt::format("  audit: {}\n", seen);
    if (!held)
      c.report().breach(c.where("accounting"),
                        fmt::format("{} ms after the last writer left: {}", bound.count(), seen));
    for (KeyHistory* k : c.keys()) ops.remove(lane, *k, Via::Tcp);
    const bool empty = audit.settle(lane, {}, kGrace + sweep_period() + 3s, seen);
    std::cout << fmt::format("  after deleting every key: {}\n", seen);
    if (!empty) c.report().breach(c.where("accounting"), "after deleting every key: " + seen);
  }

  phase("done");
  const std::string summary = c.report().text();
  std::string peak;
  {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
      if (line.rfind("VmHWM:", 0) == 0) peak = line.substr(6);
  }
  std::cout << fmt::format("concurrency checker [{}]: {} random operations, client peak resident{}\n{}", mode,
                           done_ops.load(), peak, summary);
  Tally row = c.report().tally();
  row.mode = mode;
  row.seconds = cfg.seconds;
  row.random_ops = done_ops.load();
  std::cout << tally_table({row});
  tallies_.push_back(row);
  if (!cfg.report.empty()) {
    nlohmann::json j = c.report().json();
    j["mode"] = mode;
    j["seed"] = cfg.seed;
    j["seconds"] = cfg.seconds;
    j["random_ops"] = done_ops.load();
    j["tally"] = {{"killed", row.killed},
                  {"stalled_raw", row.stalled_raw},
                  {"rdma_failed", row.rdma_failed},
                  {"walked_away", row.walked_away},
                  {"held_at_post", {{"all", row.held}, {"refused", row.held_refused}, {"over_tcp", row.held_over_tcp}}},
                  {"slow_chunked", {{"all", row.slow}, {"committed", row.slow_committed}}},
                  {"stray_writes",
                   {{"refused", row.stray_refused}, {"landed", row.stray_landed}, {"failed", row.stray_failed}}},
                  {"faults", row.faults},
                  {"breaches", row.breaches}};
    std::ofstream(cfg.report, std::ios::app) << j.dump() << "\n";
  }
  EXPECT_EQ(c.report().faults(), 0u) << "wrong, mixed or lost reads (seed " << cfg.seed << "): the summary above has them";
  EXPECT_EQ(c.report().breaches(), 0u) << "commits past the lease or accounting the model does not explain (seed "
                                       << cfg.seed << "): the summary above has them";
}

void PrintTo(const ModeCase& m, std::ostream* os) { *os << m.name; }

INSTANTIATE_TEST_SUITE_P(Modes, ConcurrencyChecker,
                         ::testing::Values(ModeCase{"memory", Store::Memory, false},
                                           ModeCase{"memory_crypto", Store::Memory, true},
                                           ModeCase{"file", Store::File, false},
                                           ModeCase{"file_crypto", Store::File, true},
                                           ModeCase{"direct", Store::Direct, false},
                                           ModeCase{"direct_crypto", Store::Direct, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
