// The server's data path end to end: the client engine against real `vantu start` children in
// memory mode, file mode, file mode with encryption and direct mode on two loop devices. Values around every size boundary of the
// path (frame limit, chunking, pool slab, storage slot) are checked byte for byte; rewrites,
// restarts, a wrong master key, a full pool and many concurrent writers must never bring back
// bytes other than the ones last stored.
#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client/src/engine/engine.hpp"
#include "server/src/storage/jbof/test_util.hpp"
#include "tests/e2e/e2e_engine.hpp"
#include "tests/e2e/e2e_pattern.hpp"
#include "tests/e2e/e2e_server.hpp"
#include "tests/e2e/start_kv_client.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using vantu_client::engine::Engine;
using vantu_proto::ByteView;
using Bytes = std::vector<std::uint8_t>;
using vantu::e2e::pattern;

constexpr std::size_t KiB = 1024;
constexpr std::size_t MiB = 1024 * KiB;
const std::string kAuthHex = "9c0ffee1d2c3b4a5968778695a4b3c2d1e0f00112233445566778899aabbccdd";
const std::string kMasterA = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
const std::string kMasterB = "ffeeddccbbaa99887766554433221100ffeeddccbbaa99887766554433221100";

ByteView view(const std::string& s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

// A `vantu start` child with a configuration of its own and a data directory that outlives the
// process, so a restart on the same port finds what the last run persisted. (The shared fixture
// serves memory mode only and keeps no state between runs.)
class StorageServer {
 public:
  StorageServer(std::string storage_yaml, std::optional<std::string> master_key)
      : storage_yaml_(std::move(storage_yaml)), master_key_(std::move(master_key)) {
    char tmpl[] = "/tmp/vantu-storage-e2e-XXXXXX";
    if (::mkdtemp(tmpl) != nullptr) dir_ = tmpl;
  }
  StorageServer(const StorageServer&) = delete;
  StorageServer& operator=(const StorageServer&) = delete;
  ~StorageServer() {
    stop(10s);
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }

  const fs::path& dir() const { return dir_; }
  std::string address() const { return fmt::format("127.0.0.1:{}", port_); }
  std::uint16_t port() const { return port_; }
  void set_master_key(std::optional<std::string> key) { master_key_ = std::move(key); }
  void signal(int sig) const {
    if (pid_ > 0) ::kill(pid_, sig);
  }

  // Spawns the server (on the port of the previous run, if any) and waits until it accepts.
  // False with the reason when it exits first or does not serve in time.
  bool start(std::string& why) {
    if (dir_.empty()) {
      why = "no temporary directory";
      return false;
    }
    for (int attempt = 0; attempt < 3; ++attempt) {
      if (port_ == 0 || attempt > 0) port_ = vantu::e2e::free_port_pair();
      if (port_ == 0) {
        why = "no free port pair";
        return false;
      }
      write_config();
      spawn();
      if (serving(60s, why)) return true;
      if (log().find("in use") == std::string::npos) return false;
    }
    return false;
  }

  // SIGTERM, then SIGKILL after `bound`; the exit status, 128 + signal, or -1 when killed.
  int stop(std::chrono::seconds bound = 30s) {
    if (pid_ <= 0) return status_;
    if (!reaped()) {
      ::kill(pid_, SIGTERM);
      const auto end = std::chrono::steady_clock::now() + bound;
      while (!reaped() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(20ms);
      if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        int ws = 0;
        ::waitpid(pid_, &ws, 0);
        pid_ = -1;
        status_ = -1;
      }
    }
    return status_;
  }

  // Runs until exit (bounded) and returns its status: for servers expected to refuse start-up.
  int wait_exit(std::chrono::seconds bound) {
    const auto end = std::chrono::steady_clock::now() + bound;
    while (!reaped() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(20ms);
    return pid_ > 0 ? stop(5s) : status_;
  }

  std::string log() const {
    std::ifstream in(dir_ / "stderr.txt");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

 private:
  void write_config() {
    std::ofstream(dir_ / "config.yaml") << fmt::format(
        "network:\n  address: \"{}\"\n  node_id: \"storage-e2e\"\n  auth_key: \"{}\"\n"
        "{}"
        "logging:\n  format: text\n",
        address(), kAuthHex, storage_yaml_);
  }

  void spawn() {
    std::vector<std::string> args = {VANTU_BIN,    "start", "--config", (dir_ / "config.yaml").string(),
                                     "--log-file", "none",  "--metrics-history-path", "none"};
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      const std::string entry = *e;
      const std::string name = entry.substr(0, entry.find('='));
      if (name.rfind("VANTU_", 0) != 0 && name != "MALLOC_CONF") env.push_back(entry);
    }
    if (master_key_) env.push_back("VANTU_MASTER_KEY=" + *master_key_);
    pid_ = vantu::e2e::spawn_with_env(std::move(args), std::move(env), "/dev/null", dir_ / "stderr.txt");
  }

  bool serving(std::chrono::seconds bound, std::string& why) {
    if (pid_ <= 0) {
      why = "cannot spawn " + std::string(VANTU_BIN);
      return false;
    }
    const auto end = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < end) {
      if (reaped()) {
        why = fmt::format("vantu start exited with status {}:\n{}", status_, log());
        return false;
      }
      if (log().find("TCP server listening") != std::string::npos && vantu::e2e::connects(port_)) return true;
      std::this_thread::sleep_for(20ms);
    }
    why = "vantu start did not serve in time:\n" + log();
    stop(5s);
    return false;
  }

  bool reaped() {
    if (pid_ <= 0) return true;
    int ws = 0;
    if (::waitpid(pid_, &ws, WNOHANG) != pid_) return false;
    status_ = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
    pid_ = -1;
    return true;
  }

  std::string storage_yaml_;
  std::optional<std::string> master_key_;
  fs::path dir_;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
  int status_ = -1;
};

std::shared_ptr<Engine> engine_for(const std::string& address) { return vantu::e2e::tcp_engine({address}, kAuthHex); }

// A read that must return exactly `want`.
::testing::AssertionResult reads_back(Engine& engine, const std::string& key, const Bytes& want) {
  auto got = engine.get(view(key));
  if (!got) return ::testing::AssertionFailure() << key << ": " << got.error().render();
  if (!got->has_value()) return ::testing::AssertionFailure() << key << ": miss";
  const auto& v = **got;
  if (v.size() != want.size())
    return ::testing::AssertionFailure() << key << ": " << v.size() << " bytes, stored " << want.size();
  if (want.empty() || std::memcmp(v.data(), want.data(), want.size()) == 0) return ::testing::AssertionSuccess();
  std::size_t at = 0;
  while (v.data()[at] == want[at]) ++at;
  return ::testing::AssertionFailure() << key << ": bytes differ from offset " << at;
}

// A read that may miss or fail but must never return bytes.
::testing::AssertionResult serves_nothing(Engine& engine, const std::string& key) {
  auto got = engine.get(view(key));
  if (got && got->has_value())
    return ::testing::AssertionFailure() << key << ": served " << (*got)->size() << " bytes";
  return ::testing::AssertionSuccess();
}

// FileInMemory: file mode with its shards on a tmpfs, whose reads the server serves on the session's
// own thread instead of the blocking pool.
enum class Mode { Memory, File, FileInMemory, FileCrypto, Direct };

struct ModeCase {
  const char* name;
  Mode mode;
};

std::string storage_yaml(Mode mode, const fs::path& dir, const std::vector<std::string>& devices = {}) {
  if (mode == Mode::Memory) return "storage:\n  mode: memory\n  max_size: 1 GiB\n";
  if (mode == Mode::Direct) {
    std::string y = "memory:\n  max_size: 1073741824\nstorage:\n  mode: direct\n  block_size: 1048576\n  drives:\n";
    for (const auto& d : devices) y += fmt::format("    - media: \"{}\"\n", d);
    return y;
  }
  // Two shards of 127 slots: the largest test here holds about 110 slots, below the eviction
  // watermark, and a smaller file costs less to create and to sync on each start.
  std::string y = fmt::format(
      "storage:\n  mode: file\n  drives:\n    - media: \"{}\"\n      max_size: 512 MiB\n"
      "    - media: \"{}\"\n      max_size: 512 MiB\n",
      (dir / "shard0.dat").string(), (dir / "shard1.dat").string());
  if (mode == Mode::FileCrypto) y += "crypto:\n  enabled: true\n";
  return y;
}

// Boundaries of the path: 64 KiB, the pool slab (2 MiB), the storage slot (4 MiB), the largest
// single frame (16 MiB, one more byte goes chunked) and a value of many slots and chunks (three
// whole 8 MiB chunks and a short tail, six slots and a part of one).
constexpr std::size_t kManyChunks = 24 * MiB + 5;
const std::vector<std::size_t>& sizes() {
  static const std::vector<std::size_t> s = {0,           1,           64 * KiB - 1, 64 * KiB,     64 * KiB + 1,
                                             2 * MiB - 1, 2 * MiB,     2 * MiB + 1,  4 * MiB - 1,  4 * MiB,
                                             4 * MiB + 1, 16 * MiB,    16 * MiB + 1, kManyChunks};
  return s;
}

std::string size_key(std::size_t size) { return "value-" + std::to_string(size); }

class StorageModes : public ::testing::TestWithParam<ModeCase> {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vantu-storage-e2e-data-XXXXXX";
    char shm_tmpl[] = "/dev/shm/vantu-storage-e2e-data-XXXXXX";
    const bool in_memory = GetParam().mode == Mode::FileInMemory;
    if (in_memory && ::mkdtemp(shm_tmpl) == nullptr) GTEST_SKIP() << "no /dev/shm here";
    if (!in_memory) {
      ASSERT_NE(::mkdtemp(tmpl), nullptr);
    }
    data_ = in_memory ? shm_tmpl : tmpl;
    const bool crypto = GetParam().mode == Mode::FileCrypto;
    std::vector<std::string> devices;
    if (GetParam().mode == Mode::Direct) {
      for (int i = 0; i < 2; ++i) {
        const fs::path image = data_ / fmt::format("drive{}.img", i);
        { std::ofstream(image.string()); }
        fs::resize_file(image, 2048 * MiB);  // sparse
        loops_.push_back(std::make_unique<vantu::storage::jbof::testing::LoopDevice>(image.string()));
        if (loops_.back()->path().empty()) GTEST_SKIP() << loops_.back()->reason();
        devices.push_back(loops_.back()->path());
      }
    }
    server_ = std::make_unique<StorageServer>(storage_yaml(GetParam().mode, data_, devices),
                                              crypto ? std::optional<std::string>(kMasterA) : std::nullopt);
    std::string why;
    ASSERT_TRUE(server_->start(why)) << why;
  }
  void TearDown() override {
    if (server_) {
      const int status = server_->stop();
      EXPECT_EQ(status, 0) << server_->log();
      if (HasFailure()) std::cerr << "--- server log ---\n" << server_->log();
    }
    server_.reset();
    loops_.clear();
    std::error_code ec;
    fs::remove_all(data_, ec);
  }
  bool persistent() const { return GetParam().mode != Mode::Memory; }

  fs::path data_;
  std::vector<std::unique_ptr<vantu::storage::jbof::testing::LoopDevice>> loops_;
  std::unique_ptr<StorageServer> server_;
};

TEST_P(StorageModes, ValuesAroundEveryBoundaryRoundTripAndRewrite) {
  auto engine = engine_for(server_->address());
  ASSERT_TRUE(engine);
  std::vector<Bytes> values;
  for (std::size_t size : sizes()) {
    values.push_back(pattern(size, size + 1));
    auto put = engine->put(view(size_key(size)), values.back());
    ASSERT_TRUE(put) << size << " bytes: " << put.error().render();
  }
  // Everything is read after everything is written, so a slot reused by a later value shows.
  std::vector<ByteView> keys_v;
  std::vector<std::string> keys;
  for (std::size_t i = 0; i < sizes().size(); ++i) {
    keys.push_back(size_key(sizes()[i]));
    EXPECT_TRUE(reads_back(*engine, keys.back(), values[i]));
  }
  for (const auto& k : keys) keys_v.push_back(view(k));
  const std::string absent = "never-stored";
  keys_v.push_back(view(absent));
  auto ex = engine->exists(server_->address(), keys_v);
  ASSERT_TRUE(ex) << ex.error().render();
  std::vector<bool> want(keys.size(), true);
  want.push_back(false);
  EXPECT_EQ(*ex, want);

  // Rewrites with a shorter and then a longer value: exactly the newest bytes, no tail of the old.
  struct Rewrite {
    std::size_t from, shorter, longer;
  };
  const Rewrite rewrites[] = {{1, 0, 64 * KiB + 1},
                              {64 * KiB, 1, 4 * MiB + 1},
                              {4 * MiB, 64 * KiB - 1, 16 * MiB + 1},
                              {16 * MiB + 1, 2 * MiB + 1, kManyChunks},
                              {kManyChunks, 16 * MiB, kManyChunks + 4091}};
  for (const auto& r : rewrites) {
    const std::string key = size_key(r.from);
    SCOPED_TRACE(key);
    for (std::size_t n : {r.shorter, r.longer}) {
      const Bytes v = pattern(n, n * 31 + r.from);
      auto put = engine->put(view(key), v);
      ASSERT_TRUE(put) << n << " bytes: " << put.error().render();
      EXPECT_TRUE(reads_back(*engine, key, v)) << "after rewrite to " << n << " bytes";
    }
  }

  for (const auto& k : keys) {
    auto del = engine->remove(view(k));
    ASSERT_TRUE(del) << k << ": " << del.error().render();
    EXPECT_TRUE(serves_nothing(*engine, k)) << "after delete";
  }
  ex = engine->exists(server_->address(), keys_v);
  ASSERT_TRUE(ex) << ex.error().render();
  EXPECT_EQ(*ex, std::vector<bool>(keys_v.size(), false));
  // A deleted key takes a new value like a fresh one.
  const Bytes again = pattern(3 * MiB, 77);
  ASSERT_TRUE(engine->put(view(keys[5]), again));
  EXPECT_TRUE(reads_back(*engine, keys[5], again));
}

TEST_P(StorageModes, SixteenThreadsWriteAndReadDistinctKeys) {
  auto engine = engine_for(server_->address());
  ASSERT_TRUE(engine);
  constexpr int kThreads = 16;
  // A mix of small, slab-crossing and slot-crossing values; each thread writes every size once,
  // the threads starting at different points of the mix.
  const std::size_t mix[] = {1000, 64 * KiB + 1, 2 * MiB + 3, 300 * KiB, 4 * MiB + 7, 17};
  constexpr int kPerThread = static_cast<int>(std::size(mix));
  auto size_of = [&](int t, int i) { return mix[(t + i) % std::size(mix)]; };
  auto key_of = [](int t, int i) { return fmt::format("thread-{}-key-{}", t, i); };
  auto seed_of = [](int t, int i) { return static_cast<std::uint64_t>(t * 1000 + i); };

  std::atomic<int> failures{0};
  std::vector<std::string> errors(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        const Bytes v = pattern(size_of(t, i), seed_of(t, i));
        auto put = engine->put(view(key_of(t, i)), v);
        if (!put) {
          errors[t] = put.error().render();
          ++failures;
          return;
        }
        // Read back a key written earlier by this thread while the others keep writing.
        const int j = i / 2;
        auto got = engine->get(view(key_of(t, j)));
        const Bytes w = pattern(size_of(t, j), seed_of(t, j));
        if (!got || !got->has_value() || (*got)->size() != w.size() ||
            (!w.empty() && std::memcmp((*got)->data(), w.data(), w.size()) != 0)) {
          errors[t] = "concurrent read of " + key_of(t, j) + " wrong";
          ++failures;
          return;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_TRUE(errors[t].empty()) << "thread " << t << ": " << errors[t];
  ASSERT_EQ(failures.load(), 0);

  auto verify = [&](Engine& e) {
    for (int t = 0; t < kThreads; ++t)
      for (int i = 0; i < kPerThread; ++i)
        EXPECT_TRUE(reads_back(e, key_of(t, i), pattern(size_of(t, i), seed_of(t, i))));
  };
  verify(*engine);
  if (!persistent()) return;
  // The same set after an orderly restart.
  engine.reset();
  ASSERT_EQ(server_->stop(), 0) << server_->log();
  std::string why;
  ASSERT_TRUE(server_->start(why)) << why;
  engine = engine_for(server_->address());
  ASSERT_TRUE(engine);
  verify(*engine);
}

// One key rewritten over and over, between sizes on both sides of the slot and frame limits,
// while readers read it: each read is one whole version, never a mix or a torn tail.
// Values above 16 MiB come back in chunks named by block id: a rewrite in place between
// TcpGetBegin and a later chunk must not hand the reader the old length over new bytes.
TEST_P(StorageModes, ReadersOfAKeyBeingRewrittenSeeWholeVersions) {
  auto engine = engine_for(server_->address());
  ASSERT_TRUE(engine);
  const std::size_t version_sizes[] = {3 * KiB, 4 * MiB + 1, 64 * KiB, 16 * MiB + 1, 2 * MiB - 1};
  std::vector<Bytes> versions;
  for (std::size_t i = 0; i < std::size(version_sizes); ++i) versions.push_back(pattern(version_sizes[i], 500 + i));
  const std::string key = "contended";
  ASSERT_TRUE(engine->put(view(key), versions[0]));

  std::atomic<bool> done{false};
  std::atomic<int> torn{0}, reads{0};
  std::vector<std::string> errors(4);
  std::vector<std::thread> readers;
  for (int r = 0; r < 4; ++r) {
    readers.emplace_back([&, r] {
      while (!done.load()) {
        auto got = engine->get(view(key));
        if (!got || !got->has_value()) continue;  // a failed or missed read is allowed, wrong bytes are not
        ++reads;
        const auto& v = **got;
        const bool whole = std::any_of(versions.begin(), versions.end(), [&](const Bytes& want) {
          return v.size() == want.size() && std::memcmp(v.data(), want.data(), want.size()) == 0;
        });
        if (!whole) {
          ++torn;
          // Name the version whose bytes it starts with, and where it stops matching.
          std::string from = "none";
          for (std::size_t k = 0; k < versions.size(); ++k) {
            const std::size_t n = std::min(v.size(), versions[k].size());
            std::size_t at = 0;
            while (at < n && v.data()[at] == versions[k][at]) ++at;
            if (at > 0) from = fmt::format("version {} up to offset {}", k, at);
          }
          errors[r] = fmt::format("read {} bytes matching no version (prefix of {})", v.size(), from);
        }
      }
    });
  }
  for (int round = 0; round < 6; ++round)
    for (const auto& v : versions) {
      auto put = engine->put(view(key), v);
      EXPECT_TRUE(put) << put.error().render();
    }
  done = true;
  for (auto& t : readers) t.join();
  for (const auto& e : errors) EXPECT_TRUE(e.empty()) << e;
  EXPECT_EQ(torn.load(), 0);
  EXPECT_GT(reads.load(), 0);
  EXPECT_TRUE(reads_back(*engine, key, versions.back()));
}

// Two sessions upload one key in chunks at once. The second writes a chunk after the first has
// committed, then either drops its session or completes: each upload has a block of its own, so
// every read is all of one value, the first until the second commits and the second after.
TEST_P(StorageModes, TwoChunkedUploadsOfOneKeyNeverMixTheirValues) {
  constexpr std::uint64_t kChunk = 8 * MiB;
  constexpr std::uint64_t kTotal = 2 * kChunk + 3;
  auto text = [](const Bytes& b) { return std::string(b.begin(), b.end()); };
  const Bytes first = pattern(kTotal, 71), second = pattern(kTotal, 72);
  auto engine = engine_for(server_->address());
  ASSERT_TRUE(engine);
  const auto auth = vantu_proto::AuthKey::from_hex(kAuthHex);
  ASSERT_TRUE(auth);
  for (const bool completes : {false, true}) {
    const std::string key = completes ? "two-uploads-complete" : "two-uploads-abort";
    SCOPED_TRACE(key);
    vantu::e2e::KvClient a(*auth), b(*auth);
    ASSERT_TRUE(a.connect("127.0.0.1", server_->port()));
    ASSERT_TRUE(b.connect("127.0.0.1", server_->port()));
    auto up_a = a.put_begin(key, kTotal);
    ASSERT_TRUE(up_a) << up_a.error();
    auto up_b = b.put_begin(key, kTotal);
    ASSERT_TRUE(up_b) << up_b.error();
    EXPECT_NE(*up_a, *up_b) << "two uploads share a block";
    auto chunks = [&](vantu::e2e::KvClient& c, std::uint64_t upload, const Bytes& v, std::uint64_t from,
                      std::uint64_t to) {
      const std::string all = text(v);
      for (std::uint64_t off = from; off < to; off += kChunk) {
        auto st = c.put_chunk(upload, off, std::string_view(all).substr(off, std::min(kChunk, kTotal - off)));
        if (!st) return st;
      }
      return std::expected<void, std::string>{};
    };
    auto st = chunks(a, *up_a, first, 0, kTotal);
    ASSERT_TRUE(st) << st.error();
    auto done = a.put_commit(*up_a, kTotal);
    ASSERT_TRUE(done) << done.error();
    EXPECT_TRUE(reads_back(*engine, key, first));

    st = chunks(b, *up_b, second, kChunk, 2 * kChunk);
    ASSERT_TRUE(st) << st.error();
    EXPECT_TRUE(reads_back(*engine, key, first)) << "while the second upload is open";
    if (!completes) {
      b.close();
      EXPECT_TRUE(reads_back(*engine, key, first)) << "after the second session dropped";
      continue;
    }
    st = chunks(b, *up_b, second, 0, kChunk);
    ASSERT_TRUE(st) << st.error();
    st = chunks(b, *up_b, second, 2 * kChunk, kTotal);
    ASSERT_TRUE(st) << st.error();
    EXPECT_TRUE(reads_back(*engine, key, first)) << "before the second commit";
    done = b.put_commit(*up_b, kTotal);
    ASSERT_TRUE(done) << done.error();
    EXPECT_TRUE(reads_back(*engine, key, second)) << "after the second commit";
  }
}

// Memory mode keeps nothing across a restart; the file and direct modes keep everything.
class PersistentModes : public StorageModes {};

TEST_P(PersistentModes, RestartKeepsEveryValueAndAWrongKeyServesNone) {
  auto engine = engine_for(server_->address());
  ASSERT_TRUE(engine);
  for (std::size_t size : sizes()) ASSERT_TRUE(engine->put(view(size_key(size)), pattern(size, size + 1)));
  // One key rewritten shorter and one deleted before the restart: the restart must not revive the
  // older versions.
  const Bytes shorter = pattern(5000, 4242);
  ASSERT_TRUE(engine->put(view(size_key(16 * MiB + 1)), shorter));
  ASSERT_TRUE(engine->remove(view(size_key(4 * MiB))));
  engine.reset();

  auto check_all = [&](Engine& e) {
    for (std::size_t size : sizes()) {
      const std::string key = size_key(size);
      if (size == 4 * MiB)
        EXPECT_TRUE(serves_nothing(e, key)) << "deleted before the restart";
      else
        EXPECT_TRUE(reads_back(e, key, size == 16 * MiB + 1 ? shorter : pattern(size, size + 1)));
    }
  };
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(::testing::Message() << "restart " << round + 1);
    ASSERT_EQ(server_->stop(), 0) << server_->log();
    std::string why;
    ASSERT_TRUE(server_->start(why)) << why;
    engine = engine_for(server_->address());
    ASSERT_TRUE(engine);
    check_all(*engine);
    engine.reset();
  }

  if (GetParam().mode != Mode::FileCrypto) return;
  // Another master key: start-up may refuse the files, or serve misses, but never bytes.
  ASSERT_EQ(server_->stop(), 0) << server_->log();
  server_->set_master_key(kMasterB);
  std::string why;
  if (server_->start(why)) {
    engine = engine_for(server_->address());
    ASSERT_TRUE(engine);
    for (std::size_t size : sizes()) EXPECT_TRUE(serves_nothing(*engine, size_key(size)));
    engine.reset();
  } else {
    EXPECT_NE(server_->wait_exit(5s), 0) << why;
  }
  server_->stop();
  // Encryption switched off over encrypted files must not serve ciphertext as values either.
  // TearDown expects a clean stop, so a refusal here ends the test's server for good.
  server_ = std::make_unique<StorageServer>(storage_yaml(Mode::File, data_), std::nullopt);
  if (server_->start(why)) {
    engine = engine_for(server_->address());
    ASSERT_TRUE(engine);
    for (std::size_t size : sizes()) EXPECT_TRUE(serves_nothing(*engine, size_key(size)));
  } else {
    server_.reset();
  }
}

// A server killed outright loses at most what it had not made durable: after the restart each key
// is a miss or its exact last bytes.
TEST_P(PersistentModes, AKilledServerServesMissesOrExactValues) {
  auto engine = engine_for(server_->address());
  ASSERT_TRUE(engine);
  constexpr int kKeys = 20;
  const std::size_t mix[] = {100, 4 * MiB, 64 * KiB + 1, 16 * MiB + 1, 2 * MiB};
  auto value_of = [&](int i, int gen) { return pattern(mix[(i + gen) % std::size(mix)], i * 10 + gen); };
  for (int i = 0; i < kKeys; ++i) ASSERT_TRUE(engine->put(view("k" + std::to_string(i)), value_of(i, 0)));
  // A second generation, killed once a few of its writes are acknowledged, so the kill lands
  // between acknowledged rewrites and ones in flight however fast the machine is.
  std::mutex mu;
  std::condition_variable cv;
  int answered = 0;
  std::thread writer([&] {
    for (int i = 0; i < kKeys; ++i) {
      (void)engine->put(view("k" + std::to_string(i)), value_of(i, 1));
      std::lock_guard lock(mu);
      ++answered;
      cv.notify_all();
    }
  });
  {
    std::unique_lock lock(mu);
    cv.wait_for(lock, 60s, [&] { return answered >= 3; });
  }
  server_->signal(SIGKILL);
  writer.join();
  engine.reset();
  EXPECT_EQ(server_->stop(), 128 + SIGKILL);
  std::string why;
  ASSERT_TRUE(server_->start(why)) << why;
  engine = engine_for(server_->address());
  ASSERT_TRUE(engine);
  int hits = 0;
  for (int i = 0; i < kKeys; ++i) {
    const std::string key = "k" + std::to_string(i);
    auto got = engine->get(view(key));
    if (!got || !got->has_value()) continue;
    ++hits;
    const auto& v = **got;
    const Bytes a = value_of(i, 0), b = value_of(i, 1);
    const bool exact = (v.size() == a.size() && std::memcmp(v.data(), a.data(), a.size()) == 0) ||
                       (v.size() == b.size() && std::memcmp(v.data(), b.data(), b.size()) == 0);
    EXPECT_TRUE(exact) << key << ": " << v.size() << " bytes matching neither version";
  }
  RecordProperty("hits_after_kill", hits);
  // Still a working store after the crash.
  const Bytes fresh = pattern(5 * MiB, 1234);
  ASSERT_TRUE(engine->put(view("after-kill"), fresh));
  EXPECT_TRUE(reads_back(*engine, "after-kill", fresh));
}

INSTANTIATE_TEST_SUITE_P(Modes, StorageModes,
                         ::testing::Values(ModeCase{"memory", Mode::Memory}, ModeCase{"file", Mode::File},
                                           ModeCase{"file_in_memory", Mode::FileInMemory},
                                           ModeCase{"file_crypto", Mode::FileCrypto}, ModeCase{"direct", Mode::Direct}),
                         [](const auto& info) { return std::string(info.param.name); });
INSTANTIATE_TEST_SUITE_P(Modes, PersistentModes,
                         ::testing::Values(ModeCase{"file", Mode::File}, ModeCase{"file_in_memory", Mode::FileInMemory},
                                           ModeCase{"file_crypto", Mode::FileCrypto},
                                           ModeCase{"direct", Mode::Direct}),
                         [](const auto& info) { return std::string(info.param.name); });

// A pool much smaller than what is written: each put is stored or refused, never hangs, and every
// read is a miss or the exact last bytes of its key.
TEST(StorageSmallPool, FillingPastCapacityNeverServesWrongBytes) {
  StorageServer server("storage:\n  mode: memory\n  max_size: 32 MiB\n", std::nullopt);
  std::string why;
  ASSERT_TRUE(server.start(why)) << why;
  auto engine = engine_for(server.address());
  ASSERT_TRUE(engine);

  constexpr int kKeys = 48;
  const std::size_t mix[] = {MiB, 3 * MiB + 1, 100 * KiB, 5 * MiB};
  std::vector<bool> stored(kKeys, false);
  int refused = 0;
  for (int i = 0; i < kKeys; ++i) {
    const Bytes v = pattern(mix[i % 4], i + 1);
    stored[i] = static_cast<bool>(engine->put(view("fill-" + std::to_string(i)), v));
    if (!stored[i]) ++refused;
  }
  // Larger than the whole store: refused cleanly (or dropped), the server keeps serving.
  const Bytes huge = pattern(40 * MiB, 999);
  const bool huge_stored = static_cast<bool>(engine->put(view("huge"), huge));
  if (huge_stored) {
    auto got = engine->get(view("huge"));
    ASSERT_TRUE(got) << got.error().render();
    if (got->has_value()) {
      EXPECT_TRUE(reads_back(*engine, "huge", huge));
    }
  } else {
    EXPECT_TRUE(serves_nothing(*engine, "huge"));
  }

  int hits = 0;
  for (int i = 0; i < kKeys; ++i) {
    const std::string key = "fill-" + std::to_string(i);
    auto got = engine->get(view(key));
    ASSERT_TRUE(got) << key << ": " << got.error().render();
    if (!got->has_value()) continue;
    EXPECT_TRUE(stored[i]) << key << " was refused but is served";
    EXPECT_TRUE(reads_back(*engine, key, pattern(mix[i % 4], i + 1)));
    ++hits;
  }
  EXPECT_GT(hits, 0) << "nothing left in the pool (" << refused << " puts refused)";
  EXPECT_LT(hits, kKeys) << "a 32 MiB store held far more than 32 MiB";

  // Still a working store: the evictor (a pass a second) makes room, then a fresh value goes in
  // and comes back.
  const Bytes fresh = pattern(2 * MiB, 5);
  auto put = engine->put(view("after-fill"), fresh);
  for (int i = 0; !put && i < 100; ++i) {
    std::this_thread::sleep_for(100ms);
    put = engine->put(view("after-fill"), fresh);
  }
  ASSERT_TRUE(put) << put.error().render() << "\n" << server.log();
  EXPECT_TRUE(reads_back(*engine, "after-fill", fresh));
  engine.reset();
  EXPECT_EQ(server.stop(), 0) << server.log();
}

// The shared fixture's default memory server holds the same sizes.
TEST(StorageFixtureServer, DefaultMemoryServerRoundTripsBoundarySizes) {
  std::string why;
  vantu::e2e::ServerOptions opts;
  opts.node_id = "storage-e2e-default";
  opts.auth_key_hex = kAuthHex;
  auto server = vantu::e2e::E2eServer::start(opts, &why);
  ASSERT_TRUE(server) << why;
  auto engine = engine_for(server->address());
  ASSERT_TRUE(engine);
  for (std::size_t size : sizes()) {
    const Bytes v = pattern(size, size * 3);
    ASSERT_TRUE(engine->put(view(size_key(size)), v)) << size;
    EXPECT_TRUE(reads_back(*engine, size_key(size), v));
  }
  engine.reset();
  EXPECT_EQ(server->stop(), 0) << server->stderr_text();
}

}  // namespace
