#include "server/src/main_linux/start.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "common/src/log.hpp"
#include "common/src/prometheus_test_parser.hpp"
#include "server/src/admin/admin.hpp"
#include "server/src/crypto/crypto_backend.hpp"
#include "server/src/main_linux/start_rails.hpp"
#include "server/src/main_linux/start_storage.hpp"
#include "server/src/storage/file_store.hpp"
#include "server/src/storage/jbof/manager.hpp"
#include "server/src/storage/mem_store.hpp"

namespace vantu::main_linux {
namespace {

namespace fs = std::filesystem;

struct LogCapture {
  LogCapture() : sink(std::make_shared<log::CaptureSink>()) { log::replace_for_test(sink); }
  ~LogCapture() { log::replace_for_test(nullptr); }
  std::vector<log::CaptureSink::Record> find(std::string_view message) const {
    std::vector<log::CaptureSink::Record> out;
    for (auto& r : sink->records())
      if (r.message == message) out.push_back(r);
    return out;
  }
  static std::string field(const log::CaptureSink::Record& r, std::string_view name) {
    for (auto& [k, v] : r.fields)
      if (k == name) return v;
    return "<absent>";
  }
  std::shared_ptr<log::CaptureSink> sink;
};

// ---- rails ----

struct FakeHandler : rails::RailHandler {
  std::string started_for;
};

// Devices named "bad-<stage>" fail at that stage; "nohandler" comes up but its handler fails.
class FakeProvider final : public rails::RailProvider {
 public:
  std::expected<std::shared_ptr<rails::Rail>, rails::RailFailure> bring_up(
      const std::string& device, std::size_t rail_index, const config::RdmaConfig&,
      const std::shared_ptr<rdma::memory::SharedRegion>&) override {
    using S = rails::RailFailure::Stage;
    if (device == "bad-context") return std::unexpected(rails::RailFailure{S::Context, "RDMA device 'bad-context' not found"});
    if (device == "bad-mr") return std::unexpected(rails::RailFailure{S::Registration, "mr failed"});
    if (device == "bad-server") return std::unexpected(rails::RailFailure{S::Server, "server failed"});
    indexes_seen[device] = rail_index;
    auto r = std::make_shared<rails::Rail>();
    r->addresses = {"10.0.0." + std::to_string(rail_index + 1)};
    return r;
  }
  Result<std::shared_ptr<rails::RailHandler>> start_handler(rails::Rail& rail, std::size_t workers,
                                                            std::size_t responders) override {
    workers_seen = workers;
    responders_seen = responders;
    if (rail.device == "nohandler") return fail("thread start failed");
    auto h = std::make_shared<FakeHandler>();
    h->started_for = rail.device;
    return h;
  }
  Result<std::shared_ptr<memory::pool::MemoryPool>> shared_pool(
      const std::vector<std::shared_ptr<rails::Rail>>&, const std::shared_ptr<rdma::memory::SharedRegion>&) override {
    return fail("unused");
  }
  std::shared_ptr<handler::RailFabric> fabric(const std::vector<std::shared_ptr<rails::Rail>>&,
                                              const config::SocketAddress&) override {
    return nullptr;
  }
  std::map<std::string, std::size_t> indexes_seen;
  std::size_t workers_seen = 0, responders_seen = 0;
};

TEST(StartRails, SkippedDevicesKeepRailIndexesDenseAndWarnWithTheRailsUpSoFar) {
  LogCapture logs;
  FakeProvider p;
  config::RdmaConfig rdma;
  auto rails = rails::bring_up_rails(p, {"bad-context", "mlx5_1", "bad-mr", "bad-server", "mlx5_2"}, rdma, nullptr);
  ASSERT_EQ(rails.size(), 2u);
  EXPECT_EQ(rails[0]->device, "mlx5_1");
  EXPECT_EQ(rails[0]->index, 0u);
  EXPECT_EQ(rails[1]->device, "mlx5_2");
  EXPECT_EQ(rails[1]->index, 1u);
  EXPECT_EQ(p.indexes_seen["mlx5_1"], 0u);
  EXPECT_EQ(p.indexes_seen["mlx5_2"], 1u);

  struct Want {
    const char* message;
    const char* device;
    const char* rail;
  };
  // `rail` is the number of rails already up when the device was tried, not its list position.
  for (const Want& w : {Want{"RDMA context failed; skipping rail", "bad-context", "0"},
                        Want{"RDMA memory registration failed; skipping rail", "bad-mr", "1"},
                        Want{"RDMA server failed; skipping rail", "bad-server", "1"}}) {
    auto got = logs.find(w.message);
    ASSERT_EQ(got.size(), 1u) << w.message;
    EXPECT_EQ(got[0].level, log::Level::Warn);
    EXPECT_EQ(got[0].target, "vantu::rdma");
    EXPECT_EQ(LogCapture::field(got[0], "device"), w.device);
    EXPECT_EQ(LogCapture::field(got[0], "rail"), w.rail);
  }
}

TEST(StartRails, FailedHandlerDoesNotShiftOthersOntoWrongRails) {
  LogCapture logs;
  FakeProvider p;
  config::RdmaConfig rdma;
  rdma.num_worker_threads = 0;
  rdma.num_responder_threads = 0;
  auto rails = rails::bring_up_rails(p, {"mlx5_0", "nohandler", "mlx5_2"}, rdma, nullptr);
  ASSERT_EQ(rails.size(), 3u);
  EXPECT_EQ(rails::start_rail_handlers(p, rails, rdma), 2u);
  EXPECT_EQ(p.workers_seen, 1u);
  EXPECT_EQ(p.responders_seen, 1u);
  ASSERT_TRUE(rails[0]->handler());
  EXPECT_EQ(static_cast<FakeHandler&>(*rails[0]->handler()).started_for, "mlx5_0");
  EXPECT_FALSE(rails[1]->handler());
  ASSERT_TRUE(rails[2]->handler());
  EXPECT_EQ(static_cast<FakeHandler&>(*rails[2]->handler()).started_for, "mlx5_2");

  auto err = logs.find("Failed to start RDMA handler");
  ASSERT_EQ(err.size(), 1u);
  EXPECT_EQ(LogCapture::field(err[0], "rail"), "1");
  auto done = logs.find("RDMA messaging handlers started");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(LogCapture::field(done[0], "rails"), "2");
}

TEST(StartRails, DevicesPastTheConnectionIdSpaceAreSkipped) {
  LogCapture logs;
  FakeProvider p;
  std::vector<std::string> names;
  for (int i = 0; i < 258; ++i) names.push_back(i == 3 ? "bad-context" : "dev" + std::to_string(i));
  auto rails = rails::bring_up_rails(p, names, {}, nullptr);
  ASSERT_EQ(rails.size(), 256u);
  EXPECT_EQ(rails.back()->device, "dev256");
  EXPECT_EQ(rails.back()->index, 255u);
  auto w = logs.find("more than 256 RDMA rails; the connection-id space holds 256, skipping device");
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(LogCapture::field(w[0], "device"), "dev257");
  EXPECT_EQ(LogCapture::field(w[0], "rail"), "257");
}

TEST(StartRails, HostWithoutDevicesFindsNone) {
  LogCapture logs;
  auto p = rails::default_provider(nullptr);
  auto rails = rails::bring_up_rails(*p, {"mlx5_0", "../etc"}, {}, nullptr);
  EXPECT_TRUE(rails.empty());
  auto w = logs.find("RDMA context failed; skipping rail");
  ASSERT_EQ(w.size(), 2u);
  EXPECT_EQ(LogCapture::field(w[0], "error"), "RDMA device 'mlx5_0' not found");
  EXPECT_EQ(LogCapture::field(w[1], "error"), "RDMA device '../etc' not found");
}

// ---- storage selection ----

struct TempDir {
  TempDir() {
    char tmpl[] = "/tmp/vantu-start-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path); }
  fs::path path;
};

config::EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

const std::string kMasterHex(64, 'a');

TEST(StartStorage, MemoryModeDefaultsToOneGiB) {
  LogCapture logs;
  config::Config c;
  c.storage.mode = config::StorageMode::Memory;
  c.storage.drives.push_back({"/dev/never-opened", std::nullopt});
  auto b = open_storage(c, env_of({}), nullptr);
  ASSERT_TRUE(b) << b.error().render();
  auto* mem = dynamic_cast<storage::memstore::MemStore*>(b->get());
  ASSERT_NE(mem, nullptr);
  EXPECT_EQ(mem->max_bytes(), 1ull << 30);
  auto ev = logs.find("Memory storage initialized");
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(LogCapture::field(ev[0], "capacity_gb"), "1");
}

TEST(StartStorage, FileModeOpensEachDriveWithItsSize) {
  TempDir dir;
  LogCapture logs;
  config::Config c;
  c.storage.mode = config::StorageMode::File;
  c.storage.block_size = 1 << 20;
  c.storage.drives.push_back({dir.path / "a.dat", 64ull << 20});
  c.storage.drives.push_back({dir.path / "b.dat", 32ull << 20});
  auto b = open_storage(c, env_of({}), nullptr);
  ASSERT_TRUE(b) << b.error().render();
  auto* fsb = dynamic_cast<storage::filestore::FileStore*>(b->get());
  ASSERT_NE(fsb, nullptr);
  EXPECT_EQ(fsb->shard_count(), 2u);
  EXPECT_EQ(fs::file_size(dir.path / "a.dat"), 64ull << 20);
  EXPECT_EQ(fs::file_size(dir.path / "b.dat"), 32ull << 20);
  auto ev = logs.find("FileStore (mmap) opened");
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(LogCapture::field(ev[0], "files"), "2");
  EXPECT_EQ(LogCapture::field(ev[0], "block_size"), "1.0 MB");
  EXPECT_EQ(LogCapture::field(ev[0], "blocks_recovered"), "0");
}

TEST(StartStorage, RefusalsTable) {
  TempDir dir;
  struct Case {
    const char* name;
    std::function<void(config::Config&)> set;
    std::map<std::string, std::string> env;
    std::string message;
  };
  const fs::path drive = dir.path / "drive.img";
  const std::vector<Case> cases = {
      {"file without drives", [](config::Config& c) { c.storage.mode = config::StorageMode::File; }, {},
       "storage.mode = file requires at least one entry in storage.drives (regular file paths)"},
      {"crypto without key", [](config::Config& c) { c.crypto.enabled = true; }, {},
       "crypto.master_key_hex is required when crypto is enabled"},
      {"crypto with doca",
       [&](config::Config& c) {
         c.crypto.enabled = true;
         c.crypto.doca_device = "mlx5_0";
         c.storage.drives.push_back({drive, std::nullopt});
       },
       {{"VANTU_MASTER_KEY", kMasterHex}},
       "crypto.doca_device is not supported: the DOCA path cannot yet bind the per-sector authenticated data the "
       "on-drive format requires; remove the setting to use software AES-256-GCM"},
      {"blank master key variable", [](config::Config& c) { c.crypto.enabled = true; }, {{"VANTU_MASTER_KEY", "  "}},
       "VANTU_MASTER_KEY is set but empty or not valid text; set it to the master key or unset it"},
  };
  for (const auto& c : cases) {
    config::Config cfg;
    c.set(cfg);
    auto b = open_storage(cfg, env_of(c.env), nullptr);
    ASSERT_FALSE(b) << c.name;
    EXPECT_EQ(b.error().message(), c.message) << c.name;
    EXPECT_FALSE(fs::exists(drive)) << c.name;
  }
}

TEST(StartStorage, DirectModeWithoutDrivesHasNoBackendAndWithDrivesTouchesNothing) {
  LogCapture logs;
  config::Config c;
  auto none = open_storage(c, env_of({}), nullptr);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, nullptr);
  EXPECT_EQ(logs.find("No storage configured").size(), 1u);

  TempDir dir;
  const fs::path drive = dir.path / "nvme.img";
  c.storage.drives.push_back({drive, std::nullopt});
  auto refused = open_storage(c, env_of({}), nullptr);
  ASSERT_FALSE(refused);
  // A drive that cannot be opened stops start-up without creating anything in its place.
  EXPECT_NE(refused.error().render().find(drive.string()), std::string::npos) << refused.error().render();
  EXPECT_FALSE(fs::exists(drive));
}

TEST(StartStorage, EncryptionWrapsMemoryStoreAndFileStoreRefusesOtherKey) {
  config::Config c;
  c.storage.mode = config::StorageMode::Memory;
  c.crypto.enabled = true;
  c.crypto.master_key_hex = std::string(64, '0');
  auto b = open_storage(c, env_of({{"VANTU_MASTER_KEY", " " + kMasterHex + "\n"}}), nullptr);
  ASSERT_TRUE(b) << b.error().render();
  EXPECT_NE(dynamic_cast<storage::crypto_backend::CryptoBackend*>(b->get()), nullptr);
  EXPECT_EQ(c.crypto.master_key_hex, kMasterHex);

  TempDir dir;
  config::Config f;
  f.storage.mode = config::StorageMode::File;
  f.storage.block_size = 1 << 20;
  f.storage.drives.push_back({dir.path / "s.dat", 16ull << 20});
  f.crypto.enabled = true;
  f.crypto.master_key_hex = kMasterHex;
  ASSERT_TRUE(open_storage(f, env_of({}), nullptr));
  f.crypto.master_key_hex = std::string(64, 'b');
  auto other = open_storage(f, env_of({}), nullptr);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message(), "failed to open FileStore backing files");
  f.crypto.enabled = false;
  EXPECT_FALSE(open_storage(f, env_of({}), nullptr));
}

// A real drive set on image files, seen by the admin API the way `vantu start` wires it: its
// figures come from the set, and an online reset keeps the drive's journal, which the admin and
// history readers use throughout, with its metric hooks.
TEST(StartStorage, DriveSetFiguresAndAnOnlineResetUnderReaders) {
  TempDir dir;
  const fs::path image = dir.path / "reset-under-readers.img";  // drive claims last for the process
  std::ofstream(image).close();
  ASSERT_EQ(::truncate(image.c_str(), 64 << 20), 0);
  auto metrics = metrics::Metrics::create();
  config::Config c;
  c.storage.mode = config::StorageMode::Direct;
  c.storage.block_size = 1 << 20;
  c.storage.sync_journal = true;  // every write waits for its journal flush
  c.storage.drives.push_back({image, std::nullopt});
  auto b = open_storage(c, env_of({}), metrics);
  ASSERT_TRUE(b) << b.error().render();
  auto* set = storage::backend_as<storage::jbof::JbofManager>(**b);
  ASSERT_NE(set, nullptr);
  auto state = std::make_shared<admin::AdminState>();
  state->metrics = metrics;
  state->storage = *b;
  state->drives = admin::resolve_drive_set(*b);
  ASSERT_NE(state->drives, nullptr);

  std::uint64_t next_id = 1;
  auto put = [&](int n) {
    const std::vector<std::uint8_t> value(64 << 10, 0x5a);
    for (int i = 0; i < n; ++i, ++next_id) {
      const std::string key = "reset-key-" + std::to_string(next_id);
      const std::span<const std::uint8_t> k(reinterpret_cast<const std::uint8_t*>(key.data()), key.size());
      ASSERT_TRUE((*b)->write(next_id, value)) << next_id;
      ASSERT_TRUE((*b)->register_key(next_id, k, value.size())) << next_id;
    }
  };
  auto scraped = [&](std::string_view family) {
    const std::string doc = admin::handle_request(*state, "GET", "/v1/metrics", false);
    const auto parsed = prometheus::testing::parse_text(doc.substr(doc.find("\r\n\r\n") + 4));
    const auto* f = parsed.family(std::string(family));
    return f && !f->samples.empty() ? f->samples.front().value : -1.0;
  };
  put(20);
  // Allocations and journal flushes are timed.
  EXPECT_GT(metrics->allocate_duration_us->snapshot().count, 0u);
  EXPECT_GT(metrics->journal_flush_duration_us->snapshot().count, 0u);
  // The dirty-queue depth is the extent updates waiting for a checkpoint, in the scrape and in the
  // history; read between two stable readings of the set, as a checkpoint may run meanwhile.
  std::uint64_t queued = 0;
  double scrape = -1;
  std::uint64_t sampled = 0;
  for (int i = 0; i < 100; ++i) {
    const std::uint64_t before = set->dirty_queue_depth();
    scrape = scraped("vantu_dirty_queue_depth");
    sampled = admin::read_history_sources(*state).point.dirty_queue_depth;
    if (before == set->dirty_queue_depth()) {
      queued = before;
      break;
    }
  }
  EXPECT_GT(queued, 0u);
  EXPECT_EQ(scrape, static_cast<double>(queued));
  EXPECT_EQ(sampled, queued);

  // The reset, with the admin scrape and the history sampler reading all along.
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> reads{0};
  std::thread readers([&] {
    while (!stop.load()) {
      (void)admin::handle_request(*state, "GET", "/v1/metrics", false);
      (void)admin::read_history_sources(*state);
      (void)state->drives->journal_pending_entries();
      reads.fetch_add(1);
    }
  });
  while (reads.load() == 0) std::this_thread::yield();
  (*set->failed)[0].store(true);
  auto reset = state->drives->reset_drive(0, false);
  stop.store(true);
  readers.join();
  ASSERT_TRUE(reset) << reset.error().message;

  // The drive's journal still feeds its metrics: writes after the reset are flushed and timed.
  const std::uint64_t flushes = metrics->journal_flush_duration_us->snapshot().count;
  put(20);
  EXPECT_GT(metrics->journal_flush_duration_us->snapshot().count, flushes);
  EXPECT_TRUE((*b)->shutdown());
}

// Start-up lifts the soft open-file limit to the hard one: a few thousand peers need that many
// descriptors.
TEST(StartRules, OpenFileLimitIsRaisedToTheHardLimit) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  if (saved.rlim_max != RLIM_INFINITY && saved.rlim_max < 64) GTEST_SKIP() << "hard open-file limit below 64";
  rlimit lowered = saved;
  lowered.rlim_cur = 32;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  const OpenFileLimit got = raise_open_file_limit();
  rlimit now{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &now), 0);
  ::setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_GT(now.rlim_cur, 32u);
  if (saved.rlim_max != RLIM_INFINITY) {
    EXPECT_EQ(now.rlim_cur, saved.rlim_max);
  }
  EXPECT_EQ(got.soft, now.rlim_cur);
}

// ---- small rules ----

TEST(StartRules, JemallocProfilingTable) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"prof_active:true", true},          {"prof:true", true},
      {"prof:true,prof_active:false", false}, {" prof:true , lg_prof_sample:19", true},
      {"prof:false", false},               {"prof_active:true,prof_active:false", true},
      {"", false},                         {"prof:trueish", false},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(jemalloc_profiling_active(text), want) << text;
}

// The lease is the default when unset and the value when it is a whole number of milliseconds in
// range; anything else is refused with the variable, the range and the value seen.
TEST(StartRules, UploadLeaseSetting) {
  struct Case {
    std::optional<std::string_view> value;
    std::optional<long long> ms;  // none: refused
  };
  const Case cases[] = {{std::nullopt, 30000}, {"2000", 2000},   {"1", 1},     {"86400000", 86400000},
                        {"0", {}},             {"86400001", {}}, {"abc", {}},  {"", {}},
                        {"-5", {}},            {" 100", {}},     {"1e3", {}},  {"2000ms", {}}};
  for (const auto& c : cases) {
    const std::string shown = c.value ? std::string(*c.value) : "(unset)";
    auto got = upload_lease_setting(c.value);
    if (c.ms) {
      ASSERT_TRUE(got) << shown << ": " << got.error().one_line();
      EXPECT_EQ(got->count(), *c.ms) << shown;
    } else {
      ASSERT_FALSE(got) << shown;
      EXPECT_EQ(got.error().message(),
                "VANTU_UPLOAD_LEASE_MS must be a whole number of milliseconds from 1 to 86400000, not \"" + shown +
                    "\"; unset it for the default lease of 30000 ms");
    }
  }
}

TEST(StartRules, AdminAddressAndWriteTiming) {
  EXPECT_EQ(admin_address(*config::SocketAddress::parse("127.0.0.1:9900")).to_string(), "127.0.0.1:9901");
  EXPECT_EQ(admin_address(*config::SocketAddress::parse("[::1]:65535")).to_string(), "[::1]:65535");
  EXPECT_EQ(write_timing_interval_ns(3), 3'000'000'000u);
  EXPECT_EQ(write_timing_interval_ns(~0ull / 1'000'000'000 + 1), ~0ull);
}

}  // namespace
}  // namespace vantu::main_linux
