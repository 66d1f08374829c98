// The drive-set crash checker: `vantu start` in direct mode on two loop devices (4 MiB slots, so
// values around 16 MiB span both drives and go as chunked uploads), killed with SIGKILL at random
// moments while writers put and delete values, then started again. A model of every key's
// acknowledged and in-flight operations decides what each key may read back: its last
// acknowledged value, the value of an operation in flight at the kill, or a clean miss (without
// `sync_journal`, or when the kill may have caught a rewrite between freeing the old block and
// keying the new one). An error, an older version or any other byte fails the round. Each case
// runs with `sync_journal` off or on, plain or encrypted; with it on, nothing acknowledged may be
// lost. The first round of each case is the sequence that used to break: four values of
// 16,777,217 bytes, then the kill.
//
// Before each restart `vantu drive fsck` checks both drives; a drive it does not find consistent
// it must repair (or, for a spanning write begun and never committed, leave to the server), and
// the restart then serves the set under the same model. After the last, clean stop both drives
// must check consistent.
//
// The CI pass runs two rounds per plain case and one (the reported sequence) per encrypted one;
// VANTU_DRIVE_CRASH_ROUNDS=n runs n, and VANTU_DRIVE_CRASH_REPORTED=1 makes every round the
// reported sequence. Each round prints the loss figures on one line (acknowledged values lost while
// nothing else was in flight on their keys, how long before the kill the oldest of them was
// acknowledged, and apart from them the misses of keys caught amid a later operation), and the
// case records their totals.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "client/src/engine/engine.hpp"
#include "server/src/storage/jbof/test_util.hpp"
#include "tests/e2e/e2e_engine.hpp"
#include "tests/e2e/e2e_pattern.hpp"
#include "tests/e2e/e2e_ports.hpp"
#include "tests/e2e/e2e_spawn.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using vantu_client::engine::Engine;
using vantu_proto::ByteView;
using Bytes = std::vector<std::uint8_t>;
using vantu::e2e::pattern;

constexpr std::uint64_t KiB = 1024;
constexpr std::uint64_t MiB = 1024 * KiB;
constexpr std::uint64_t kImage = 3072 * MiB;  // sparse
const std::string kAuthHex = "5e2d7a9c1b3f4e6d8a0c2e4f6a8b0d1c3e5f7a9b1d3f5e7c9a1b3d5f7e9c1a3b";
const std::string kMasterHex = "a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f60718293a4b5c6d7e8f90";

ByteView view(const std::string& s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

// Around the 4 MiB slot, the 16 MiB frame limit (one byte more goes chunked, in 8 MiB pieces whose
// last one may fit in one slot), both drives and the two sizes of the report.
const std::vector<std::size_t>& sizes() {
  static const std::vector<std::size_t> s = {100,          64 * KiB + 1, 4 * MiB - 1,      4 * MiB,
                                             4 * MiB + 1,  5'445'558,    8 * MiB + 1,      12 * MiB + 4097,
                                             16 * MiB - 1, 16 * MiB,     16 * MiB + 1,     16 * MiB + 65537,
                                             20 * MiB + 3, 25'000'000,   24 * MiB + 4 * MiB + 1};
  return s;
}

// A `vantu start` child on the drives of its case.
class DirectServer {
 public:
  DirectServer(const vantu::storage::jbof::testing::TempDir& dir, std::vector<std::string> drives, bool sync, bool encrypted)
      : dir_(dir), drives_(std::move(drives)), sync_(sync), encrypted_(encrypted) {}
  ~DirectServer() { stop(SIGKILL); }

  std::string address() const { return fmt::format("127.0.0.1:{}", port_); }
  std::string log() const { return vantu::e2e::slurp(err_path()); }
  // The log of the run before the current one.
  std::string previous_log() const { return starts_ > 1 ? vantu::e2e::slurp(dir_.file(fmt::format("start-{}.txt", starts_ - 1))) : ""; }

  ::testing::AssertionResult start() {
    const std::string cfg = dir_.file("config.yaml");
    for (int attempt = 0; attempt < 3; ++attempt) {
      port_ = vantu::e2e::free_port_pair();
      if (port_ == 0) return ::testing::AssertionFailure() << "no free port pair";
      std::string y = fmt::format(
          "network:\n  address: \"{}\"\n  auth_key: \"{}\"\nmemory:\n  max_size: 1073741824\n"
          "storage:\n  mode: direct\n  block_size: 4MiB\n  sync_journal: {}\n  drives:\n",
          address(), kAuthHex, sync_ ? "true" : "false");
      for (const auto& d : drives_) y += fmt::format("    - media: \"{}\"\n", d);
      if (encrypted_) y += "crypto:\n  enabled: true\n";
      y += "logging:\n  format: text\n";
      std::ofstream(cfg) << y;
      std::map<std::string, std::string> env;
      if (encrypted_) env["VANTU_MASTER_KEY"] = kMasterHex;
      ++starts_;
      pid_ = vantu::e2e::spawn({VANTU_BIN, "start", "--config", cfg, "--log-file", "none", "--metrics-history-path",
                                "none"},
                               env, "/dev/null", err_path());
      if (pid_ <= 0) return ::testing::AssertionFailure() << "cannot spawn " << VANTU_BIN;
      const auto end = Clock::now() + 90s;
      while (Clock::now() < end) {
        int ws = 0;
        if (::waitpid(pid_, &ws, WNOHANG) == pid_) {
          pid_ = -1;
          break;
        }
        if (vantu::e2e::has(log(), "TCP server listening") && vantu::e2e::connects(port_))
          return ::testing::AssertionSuccess();
        std::this_thread::sleep_for(20ms);
      }
      if (pid_ > 0) stop(SIGKILL);
      if (!vantu::e2e::has(log(), "in use")) break;
    }
    return ::testing::AssertionFailure() << "vantu start did not serve:\n" << log();
  }

  // Sends `sig` and reaps the child; the exit status, or 128 + the signal.
  int stop(int sig) {
    if (pid_ <= 0) return -1;
    ::kill(pid_, sig);
    const int status = vantu::e2e::wait_bounded(pid_, 60s);
    pid_ = -1;
    return status;
  }

 private:
  fs::path err_path() const { return dir_.file(fmt::format("start-{}.txt", starts_)); }

  const vantu::storage::jbof::testing::TempDir& dir_;
  std::vector<std::string> drives_;
  bool sync_;
  bool encrypted_;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
  int starts_ = 0;
};

std::shared_ptr<Engine> engine_for(const std::string& address) { return vantu::e2e::tcp_engine({address}, kAuthHex); }

// What the client did to one key: every operation in order, with the outcome it was told.
struct KeyModel {
  struct Op {
    std::optional<std::size_t> size;  // a put of pattern(size, seed); none for a delete
    std::uint64_t seed = 0;
    bool acked = false;
    Clock::time_point acked_at{};
  };
  std::string key;
  std::vector<Op> ops;
  std::vector<std::pair<std::size_t, std::uint64_t>> history;  // every put ever issued
};

struct RoundFigures {
  int acked_puts = 0;  // keys whose last acknowledged operation was a put
  int lost = 0;        // of those, misses after the restart
  int replaced = 0;    // misses of keys whose next operation was in flight at the kill
  std::chrono::milliseconds oldest_lost{0};
  int hits = 0;
  int errors = 0;
};

class DriveCrash : public ::testing::TestWithParam<std::tuple<bool, bool>> {
 protected:
  void SetUp() override {
    for (int i = 0; i < 2; ++i) {
      images_.push_back(dir_.image(fmt::format("drive{}.img", i), kImage));
      loops_.push_back(std::make_unique<vantu::storage::jbof::testing::LoopDevice>(images_.back()));
      if (loops_.back()->path().empty()) GTEST_SKIP() << loops_.back()->reason();
      drives_.push_back(loops_.back()->path());
    }
    const auto [sync, encrypted] = GetParam();
    server_ = std::make_unique<DirectServer>(dir_, drives_, sync, encrypted);
    ASSERT_TRUE(server_->start());
    keys_.resize(12);
    for (std::size_t i = 0; i < keys_.size(); ++i) keys_[i].key = fmt::format("crash-key-{}", i);
  }
  void TearDown() override {
    if (server_) {
      if (HasFailure()) std::cerr << "--- server log ---\n" << server_->log();
      server_->stop(SIGKILL);
    }
    server_.reset();
    loops_.clear();
    if (HasFailure()) keep("failed");
  }

  // With VANTU_DRIVE_CRASH_KEEP=dir, a copy of the drive images and of every server log goes to
  // dir/<case>/<what>: after a failure, and of the images before each fsck (the last one kept).
  void keep(const std::string& what) const {
    const char* base = std::getenv("VANTU_DRIVE_CRASH_KEEP");
    if (!base) return;
    const fs::path to = fs::path(base) / ::testing::UnitTest::GetInstance()->current_test_info()->name() / what;
    std::error_code ec;
    fs::remove_all(to, ec);
    fs::create_directories(to, ec);
    for (const auto& e : fs::directory_iterator(dir_.path(), ec)) {
      const std::string cmd = fmt::format("cp --sparse=always '{}' '{}'", e.path().string(), to.string());
      if (std::system(cmd.c_str()) != 0) std::cerr << "cannot keep " << e.path() << "\n";
    }
    std::cerr << "kept the drives and logs in " << to << "\n";
  }

  bool sync() const { return std::get<0>(GetParam()); }

  // Runs one operation on `m` and records it in the model before and after.
  void apply(Engine& engine, KeyModel& m, std::optional<std::size_t> size, std::uint64_t seed) {
    KeyModel::Op op{size, seed};
    {
      std::lock_guard lk(mu_);
      m.ops.push_back(op);
      if (size) m.history.emplace_back(*size, seed);
    }
    bool ok = false;
    if (size) {
      ok = static_cast<bool>(engine.put(view(m.key), pattern(*size, seed)));
    } else {
      ok = static_cast<bool>(engine.remove(view(m.key)));
    }
    std::lock_guard lk(mu_);
    if (ok) {
      m.ops.back().acked = true;
      m.ops.back().acked_at = Clock::now();
      ++acks_;
    }
    cv_.notify_all();
  }

  // Checks every key against its model after a restart; the figures of the round.
  RoundFigures verify(Engine& engine, Clock::time_point killed) {
    RoundFigures f;
    for (KeyModel& m : keys_) {
      SCOPED_TRACE(m.key);
      // The last acknowledged operation, and the operations issued after it (in flight at the kill).
      std::ptrdiff_t last = -1;
      for (std::size_t i = 0; i < m.ops.size(); ++i)
        if (m.ops[i].acked) last = static_cast<std::ptrdiff_t>(i);
      std::vector<const KeyModel::Op*> allowed;
      if (last >= 0) allowed.push_back(&m.ops[static_cast<std::size_t>(last)]);
      for (std::size_t i = static_cast<std::size_t>(last + 1); i < m.ops.size(); ++i) allowed.push_back(&m.ops[i]);
      const bool in_flight = static_cast<std::size_t>(last + 1) < m.ops.size();
      const bool last_is_put = last >= 0 && m.ops[static_cast<std::size_t>(last)].size.has_value();

      auto got = engine.get(view(m.key));
      if (!got) {
        ADD_FAILURE() << "answers an error instead of a value or a miss: " << got.error().render() << "\n"
                      << failures_logged();
        ++f.errors;
        m.ops.assign(1, KeyModel::Op{std::nullopt, 0, true});
        continue;
      }
      // What the key holds now is the state the next round starts from.
      KeyModel::Op now;
      if (!got->has_value()) {
        if (last_is_put) {
          ++f.acked_puts;
          if (in_flight) {
            ++f.replaced;
          } else {
            ++f.lost;
            f.oldest_lost = std::max(f.oldest_lost, std::chrono::duration_cast<std::chrono::milliseconds>(
                                                        killed - m.ops[static_cast<std::size_t>(last)].acked_at));
            EXPECT_FALSE(sync()) << "an acknowledged value was lost with sync_journal";
          }
        }
      } else {
        if (last_is_put) ++f.acked_puts;
        ++f.hits;
        const auto& v = **got;
        auto same = [&](const KeyModel::Op* op) {
          if (!op->size || *op->size != v.size()) return false;
          const Bytes want = pattern(*op->size, op->seed);
          return want.empty() || std::memcmp(want.data(), v.data(), want.size()) == 0;
        };
        auto it = std::find_if(allowed.begin(), allowed.end(), same);
        EXPECT_TRUE(it != allowed.end()) << v.size() << " bytes that are neither the acknowledged value nor one in flight"
                                         << describe(m, v) << "\n" << failures_logged();
        if (it != allowed.end()) now = **it;
      }
      now.acked = true;
      m.ops.assign(1, now);
    }
    return f;
  }

  // `vantu drive fsck` on each drive: it finds the drive consistent, or repairs it. A drive whose
  // journal holds a spanning write begun and never committed is one that only the server, opening
  // the whole set, can resolve: the repair refuses it, and the restart must then serve it. The
  // drives fsck repaired, and those it left to the server.
  struct Fsck {
    int repaired = 0;
    int left = 0;
  };
  Fsck fsck_drives(bool repair) {
    Fsck r;
    for (const std::string& d : drives_) {
      const auto check = vantu::e2e::run_piped({VANTU_BIN, "drive", "fsck", d}, vantu::e2e::own_env(), 120s);
      if (check.status == 0) continue;
      if (!repair) {
        ADD_FAILURE() << d << " is not consistent:\n" << check.out << check.err;
        continue;
      }
      if (vantu::e2e::has(check.out, "JOURNAL_TXN_UNCOMMITTED")) {
        ++r.left;
        continue;
      }
      const auto fix = vantu::e2e::run_piped({VANTU_BIN, "drive", "fsck", d, "--repair"}, vantu::e2e::own_env(), 120s);
      EXPECT_EQ(fix.status, 0) << d << " is not consistent after its repair:\n"
                               << check.out << check.err << fix.out << fix.err;
      ++r.repaired;
    }
    return r;
  }

  // The server's warnings and errors of the run that was killed and of the current one.
  std::string failures_logged() const {
    std::string out;
    for (const std::string& text : {server_->previous_log(), std::string("--- after the restart ---\n"), server_->log()}) {
      std::istringstream in(text);
      for (std::string line; std::getline(in, line);)
        if ((vantu::e2e::has(line, "WARN") || vantu::e2e::has(line, "ERROR") || vantu::e2e::has(line, "---")) &&
            !vantu::e2e::has(line, "RDMA"))
          out += line + "\n";
    }
    return out;
  }

  // Which value of the key's history, if any, the bytes are.
  std::string describe(const KeyModel& m, const vantu_client::engine::Value& v) {
    for (std::size_t i = m.history.size(); i-- > 0;) {
      const auto& [size, seed] = m.history[i];
      if (size != v.size()) continue;
      const Bytes want = pattern(size, seed);
      if (std::memcmp(want.data(), v.data(), size) == 0)
        return fmt::format(" (they are the value of put {} of {} in the key's history)", i, m.history.size());
    }
    return " (no value the key ever held)" + chunk_sources(v);
  }

  // Where each 4 MiB chunk of a wrong value came from: the first bytes of every chunk of every
  // value ever put, of any key.
  std::string chunk_sources(const vantu_client::engine::Value& v) const {
    constexpr std::size_t kChunk = 4 * MiB, kProbe = 16;
    std::map<std::string, std::string> starts;
    for (const KeyModel& k : keys_)
      for (std::size_t i = 0; i < k.history.size(); ++i) {
        const auto& [size, seed] = k.history[i];
        const Bytes b = pattern(size, seed);
        for (std::size_t c = 0; c * kChunk + kProbe <= size; ++c)
          starts.emplace(std::string(reinterpret_cast<const char*>(b.data() + c * kChunk), kProbe),
                         fmt::format("chunk {} of put {} of {} ({} bytes)", c, i, k.key, size));
      }
    std::string out;
    for (std::size_t c = 0; c * kChunk < v.size(); ++c) {
      const std::size_t n = std::min(kProbe, v.size() - c * kChunk);
      const std::string probe(reinterpret_cast<const char*>(v.data() + c * kChunk), n);
      auto it = n == kProbe ? starts.find(probe) : starts.end();
      out += fmt::format("\n  chunk {}: {}", c,
                         it != starts.end()                                      ? it->second
                         : std::all_of(probe.begin(), probe.end(), [](char x) { return x == 0; }) ? "zeros"
                                                                                  : "bytes of no value put");
    }
    return out;
  }

  vantu::storage::jbof::testing::TempDir dir_;
  std::vector<std::string> images_;
  std::vector<std::unique_ptr<vantu::storage::jbof::testing::LoopDevice>> loops_;
  std::vector<std::string> drives_;
  std::unique_ptr<DirectServer> server_;
  std::vector<KeyModel> keys_;
  std::mutex mu_;
  std::condition_variable cv_;
  int acks_ = 0;
};

TEST_P(DriveCrash, KilledServersServeWholeValuesOrCleanMisses) {
  const char* env_rounds = std::getenv("VANTU_DRIVE_CRASH_ROUNDS");
  // Encrypted values go to the drives sector by sector, several times slower: CI runs the reported
  // sequence alone for them.
  const int rounds = env_rounds ? std::max(1, std::atoi(env_rounds)) : std::get<1>(GetParam()) ? 1 : 2;
  const bool reported_only = std::getenv("VANTU_DRIVE_CRASH_REPORTED") != nullptr;
  std::mt19937_64 rng(std::random_device{}());
  RoundFigures total;
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE(::testing::Message() << "round " << round);
    auto engine = engine_for(server_->address());
    ASSERT_TRUE(engine);
    {
      std::lock_guard lk(mu_);
      acks_ = 0;
    }
    std::atomic<bool> stop{false};
    std::vector<std::thread> writers;
    if (round == 0 || reported_only) {
      // The reported sequence: four chunked uploads just past 16 MiB, then the kill.
      for (std::size_t i = 0; i < 4; ++i) apply(*engine, keys_[i], 16 * MiB + 1, rng());
    } else {
      // Two writers on disjoint keys, killed once a random number of answers has come back.
      for (std::size_t w = 0; w < 2; ++w)
        writers.emplace_back([&, w, wseed = rng()] {
          std::mt19937_64 g(wseed);
          while (!stop.load()) {
            KeyModel& m = keys_[w + 2 * (g() % (keys_.size() / 2))];
            if (g() % 8 == 0)
              apply(*engine, m, std::nullopt, 0);
            else
              apply(*engine, m, sizes()[g() % sizes().size()], g());
          }
        });
      std::unique_lock lk(mu_);
      const int want = 3 + static_cast<int>(rng() % 12);
      EXPECT_TRUE(cv_.wait_for(lk, 120s, [&] { return acks_ >= want; })) << "the writers got no answers";
    }
    // The kill lands anywhere in the next half second: amid writes, or after the last answer.
    std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 500));
    const Clock::time_point killed = Clock::now();
    EXPECT_EQ(server_->stop(SIGKILL), 128 + SIGKILL);
    stop = true;
    for (auto& t : writers) t.join();
    engine.reset();
    keep("before-fsck");
    const Fsck fsck = fsck_drives(true);
    ASSERT_TRUE(server_->start());
    engine = engine_for(server_->address());
    ASSERT_TRUE(engine);
    const RoundFigures f = verify(*engine, killed);
    std::cout << fmt::format(
        "round {}: {} acknowledged values, {} lost, the oldest lost acknowledged {} ms before the kill ({} more missed "
        "while a later operation on them was in flight); fsck repaired {} drives and left {} to the server\n",
        round, f.acked_puts, f.lost, f.oldest_lost.count(), f.replaced, fsck.repaired, fsck.left)
              << std::flush;
    total.acked_puts += f.acked_puts;
    total.lost += f.lost;
    total.oldest_lost = std::max(total.oldest_lost, f.oldest_lost);
    total.replaced += f.replaced;
    if (HasFatalFailure()) return;
    // Whatever a key recovered as, it takes a new value at once (the four keys in parallel).
    std::vector<std::thread> reputs;
    for (std::size_t i = 0; i < 4; ++i)
      reputs.emplace_back([&, i, seed = rng()] {
        KeyModel& m = keys_[i];
        const Bytes v = pattern(16 * MiB + 1, seed);
        auto put = engine->put(view(m.key), v);
        EXPECT_TRUE(put) << m.key << ": a later put fails: " << put.error().render() << "\n" << failures_logged();
        auto got = engine->get(view(m.key));
        EXPECT_TRUE(!put || (got && got->has_value())) << m.key << ": a later put does not read back";
        if (got && got->has_value()) {
          EXPECT_TRUE((**got).size() == v.size() && std::memcmp((**got).data(), v.data(), v.size()) == 0) << m.key;
        }
        std::lock_guard lk(mu_);
        m.ops.assign(1, KeyModel::Op{v.size(), seed, true, Clock::now()});
        m.history.emplace_back(v.size(), seed);
      });
    for (auto& t : reputs) t.join();
    if (HasFailure()) return;
  }
  RecordProperty("acknowledged_values", total.acked_puts);
  RecordProperty("lost_values", total.lost);
  RecordProperty("oldest_lost_ms", static_cast<int>(total.oldest_lost.count()));
  RecordProperty("missed_amid_a_later_operation", total.replaced);
  std::cout << fmt::format(
      "{} rounds: {} acknowledged values, {} lost, the oldest lost acknowledged {} ms before its kill ({} more missed "
      "while a later operation on them was in flight)\n",
      rounds, total.acked_puts, total.lost, total.oldest_lost.count(), total.replaced);
  EXPECT_EQ(server_->stop(SIGTERM), 0) << server_->log();
  // After the clean stop, whatever the crashes and repairs left behind, both drives check clean.
  fsck_drives(false);
}

INSTANTIATE_TEST_SUITE_P(Settings, DriveCrash, ::testing::Combine(::testing::Bool(), ::testing::Bool()),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param) ? "sync_journal" : "lazy_journal") +
                                  (std::get<1>(info.param) ? "_encrypted" : "_plain");
                         });

}  // namespace
