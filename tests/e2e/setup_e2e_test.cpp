// `vantu setup` and `vantu drive` as real processes on loop devices over image files in /tmp (regular
// files where no loop device can be made), and a real `vantu start` on the configuration printed.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "server/src/config/config.hpp"
#include "server/src/storage/jbof/superblock.hpp"
#include "server/src/storage/jbof/test_util.hpp"
#include "tests/e2e/e2e_ports.hpp"
#include "tests/e2e/e2e_spawn.hpp"

namespace {

namespace fs = std::filesystem;
namespace jb = vantu::storage::jbof;
namespace jt = vantu::storage::jbof::testing;
using namespace std::chrono_literals;

constexpr std::uint64_t kImage = 64ull << 20;
// A key of digits only: the document must quote it so the reader keeps it text.
const std::string kDigitKey(64, '7');

using vantu::e2e::has;
using vantu::e2e::Proc;
using vantu::e2e::slurp;
using vantu::e2e::spawn;
using vantu::e2e::wait_bounded;

class E2e : public ::testing::Test {
 protected:
  // `vantu ARGS`; standard output into `out_file` when given, else a scratch file.
  Proc vantu(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {},
             fs::path out_file = {}) {
    std::vector<std::string> a = {VANTU_BIN};
    a.insert(a.end(), args.begin(), args.end());
    if (out_file.empty()) out_file = dir.file("stdout.txt");
    const fs::path err = dir.file("stderr.txt");
    const pid_t pid = spawn(a, env, out_file, err);
    if (pid < 0) return {};
    Proc p;
    p.status = wait_bounded(pid, 120s);
    p.out = slurp(out_file);
    p.err = slurp(err);
    return p;
  }

  // Drives for a case: loop devices over images when root can make them, else the images.
  std::vector<std::string> drives(int n, const std::string& prefix) {
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) {
      const std::string img = dir.image(fmt::format("{}{}.img", prefix, i), kImage);
      loops.push_back(std::make_unique<jt::LoopDevice>(img));
      out.push_back(loops.back()->path().empty() ? img : loops.back()->path());
    }
    return out;
  }

  jt::TempDir dir;
  std::vector<std::unique_ptr<jt::LoopDevice>> loops;  // detached before the images go
};

// The whole first-hour path: setup into a file, read it back, start a server on it.
TEST_F(E2e, SetupDocumentReadsBackAndServes) {
  const auto d = drives(2, "L");
  const fs::path cfg = dir.file("c.yaml");
  Proc p = vantu({"setup", "--drives", d[0], d[1]}, {{"VANTU_AUTH_KEY", kDigitKey}}, cfg);
  ASSERT_EQ(p.status, 0) << p.err;
  EXPECT_TRUE(has(p.err, "Setup complete. Redirect stdout to save config:\n  vantu setup ... > config.yaml\n"
                         "  vantu start --config config.yaml\n"))
      << p.err;
  EXPECT_TRUE(has(p.err, "in clear"));
  struct stat st {};
  ASSERT_EQ(::stat(cfg.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(has(p.err, "Checking 2 drives..."));
  EXPECT_TRUE(has(p.err, "Initializing 2 drives in direct mode with 4.2 MB block size..."));

  const std::string text = slurp(cfg);
  auto c = vantu::config::load_file(cfg);
  ASSERT_TRUE(c) << c.error().render();
  EXPECT_EQ(c->network.auth_key, kDigitKey);
  ASSERT_EQ(c->storage.drives.size(), 2u);
  EXPECT_EQ(c->storage.drives[0].media, d[0]);
  EXPECT_EQ(c->storage.drives[1].media, d[1]);
  EXPECT_EQ(c->to_yaml() + "\n", text);  // what was written is what the reader got

  // The server on a free loopback port with a modest pool.
  const std::uint16_t port = vantu::e2e::free_port_pair();
  ASSERT_NE(port, 0);
  std::string served = std::regex_replace(text, std::regex("address: \"0\\.0\\.0\\.0:9900\""),
                                          fmt::format("address: \"127.0.0.1:{}\"", port));
  served = std::regex_replace(served, std::regex("(memory:\n  block_size: 2097152\n  max_size: )[0-9]+"), "$011073741824");
  served = std::regex_replace(served, std::regex("format: json"), "format: text");
  const fs::path scfg = dir.file("served.yaml");
  std::ofstream(scfg) << served;

  auto start = [&](const std::string& tag) -> std::pair<pid_t, fs::path> {
    const fs::path err = dir.file("start-" + tag + ".txt");
    const pid_t pid = spawn({VANTU_BIN, "start", "--config", scfg.string(), "--log-file", "none",
                             "--metrics-history-path", "none"},
                            {}, dir.file("start-out.txt"), err);
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
      int ws = 0;
      if (::waitpid(pid, &ws, WNOHANG) == pid) return {-1, err};
      if (has(slurp(err), "TCP server listening")) return {pid, err};
      std::this_thread::sleep_for(20ms);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return {-1, err};
  };
  auto stop = [](pid_t pid) {
    ::kill(pid, SIGTERM);
    return wait_bounded(pid, 30s);
  };
  auto kv = [&](const std::vector<std::string>& args) {
    std::vector<std::string> a = {VANTU_KV_BIN, "--addr", fmt::format("127.0.0.1:{}", port)};
    a.insert(a.end(), args.begin(), args.end());
    const pid_t pid = spawn(a, {{"VANTU_AUTH_KEY", kDigitKey}}, dir.file("kv-out.txt"), dir.file("kv-err.txt"));
    Proc r;
    r.status = wait_bounded(pid, 30s);
    r.out = slurp(dir.file("kv-out.txt"));
    r.err = slurp(dir.file("kv-err.txt"));
    return r;
  };

  auto [pid, err] = start("1");
  if (pid < 0) FAIL() << "vantu start on the generated configuration did not serve:\n" << slurp(err);
  {
    // A writer refuses a drive the running server holds.
    Proc held = vantu({"drive", "fsck", d[0], "--repair"});
    EXPECT_EQ(held.status, 1);
    EXPECT_TRUE(has(held.err, " is in use")) << held.err;
  }
  Proc put = kv({"put", "k1", "across a restart"});
  EXPECT_EQ(put.status, 0) << put.err;
  EXPECT_EQ(stop(pid), 0);
  auto [pid2, err2] = start("2");
  ASSERT_GT(pid2, 0) << slurp(err2);
  Proc get = kv({"get", "k1"});
  EXPECT_EQ(get.status, 0) << get.err;
  EXPECT_TRUE(has(get.out, "across a restart")) << get.out;
  EXPECT_EQ(stop(pid2), 0);
}

TEST_F(E2e, RerunsByTheDecisionTable) {
  const auto d = drives(3, "R");
  const std::map<std::string, std::string> key = {{"VANTU_AUTH_KEY", kDigitKey}};
  ASSERT_EQ(vantu({"setup", "--drives", d[1]}).status, 0);  // only the middle drive initialised
  Proc mixed = vantu({"setup", "--idempotent", "--drives", d[0], d[1], d[2]});
  EXPECT_EQ(mixed.status, 1);
  EXPECT_TRUE(has(mixed.err, "Error: drives are in mixed state (1/3 already initialised)."));
  EXPECT_TRUE(has(mixed.err, fmt::format("\n  vantu drive reset {} --peer {} --position 0\n  vantu drive reset {} --peer {} "
                                         "--position 2\n--force instead reformats every drive and erases all stored data.",
                                         d[0], d[1], d[2], d[1])))
      << mixed.err;

  const fs::path first = dir.file("first.yaml");
  ASSERT_EQ(vantu({"setup", "--force", "--drives", d[0], d[1]}, key, first).status, 0);
  Proc plain = vantu({"setup", "--drives", d[0], d[1]});
  EXPECT_EQ(plain.status, 1);
  EXPECT_TRUE(has(plain.err, fmt::format("Error: drive {} has existing data. Use --force to overwrite.", d[0])));
  // --idempotent on the complete set: success, nothing written and nothing printed, with or
  // without a key in the environment.
  std::vector<std::uint64_t> before;
  for (const auto& p : d) before.push_back(jt::file_hash(p));
  for (const auto& env : {key, std::map<std::string, std::string>{}}) {
    const fs::path again = dir.file("again.yaml");
    Proc idem = vantu({"setup", "--idempotent", "--drives", d[0], d[1]}, env, again);
    EXPECT_EQ(idem.status, 0) << idem.err;
    EXPECT_TRUE(has(idem.err, "All 2 drives already initialised — nothing to do.\n")) << idem.err;
    EXPECT_TRUE(has(idem.err, "\nNote: nothing is printed for drives that are already initialised")) << idem.err;
    EXPECT_EQ(idem.out, "");
    EXPECT_EQ(fs::file_size(again), 0u);
  }
  for (std::size_t i = 0; i < d.size(); ++i) EXPECT_EQ(jt::file_hash(d[i]), before[i]) << d[i];

  // A missing second drive is found before any decision; VANTU_AUTH_KEY goes into the document as
  // given.
  Proc missing = vantu({"setup", "--force", "--drives", d[0], dir.file("nope")});
  EXPECT_EQ(missing.status, 1);
  EXPECT_TRUE(has(missing.err, fmt::format("Error: drive does not exist: {}", dir.file("nope"))));
  const fs::path word = dir.file("word.yaml");
  Proc badkey = vantu({"setup", "--force", "--drives", d[0], d[1], d[2]}, {{"VANTU_AUTH_KEY", " not-hex "}}, word);
  EXPECT_EQ(badkey.status, 0) << badkey.err;
  auto with_word = vantu::config::load_file(word);
  ASSERT_TRUE(with_word) << with_word.error().render();
  EXPECT_EQ(with_word->network.auth_key, "not-hex");

  // Block size from --shard-size.
  const std::pair<const char*, std::uint64_t> shards[] = {{"64", 4 << 20}, {"1023", 4 << 20}, {"1024", 1 << 20}, {"3000", 2 << 20}};
  for (auto [kib, want] : shards) {
    const fs::path out = dir.file("shard.yaml");
    ASSERT_EQ(vantu({"setup", "--force", "--shard-size", kib, "--drives", d[2]}, key, out).status, 0);
    auto c = vantu::config::load_file(out);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->storage.block_size, want) << kib;
    auto sb = jt::read_file_bytes(d[2], 0, 4096);
    EXPECT_EQ(jb::Superblock::decode(sb.data(), sb.size())->block_size, want) << kib;
  }
}

// A drive with a file system holds data, which --idempotent leaves alone, and a mounted one is in
// use.
TEST_F(E2e, FileSystemsAreNotDriveSets) {
  if (::system("command -v mkfs.ext4 >/dev/null 2>&1") != 0) GTEST_SKIP() << "mkfs.ext4 is not installed";
  const std::string img = dir.image("fs.img", kImage);
  ASSERT_EQ(::system(fmt::format("mkfs.ext4 -q -F '{}' >/dev/null 2>&1", img).c_str()), 0);
  jt::LoopDevice loop(img);
  const std::string dev = loop.path().empty() ? img : loop.path();
  const auto hash = jt::file_hash(dev);
  Proc idem = vantu({"setup", "--idempotent", "--drives", dev});
  EXPECT_EQ(idem.status, 0) << idem.err;
  EXPECT_TRUE(has(idem.err, "All 1 drives already initialised — nothing to do.")) << idem.err;
  EXPECT_EQ(idem.out, "");
  Proc plain = vantu({"setup", "--drives", dev});
  EXPECT_EQ(plain.status, 1);
  EXPECT_TRUE(has(plain.err, fmt::format("Error: drive {} has existing data. Use --force to overwrite.", dev))) << plain.err;
  EXPECT_EQ(jt::file_hash(dev), hash);
  if (loop.path().empty()) GTEST_SKIP() << "no loop device for the mount case: " << loop.reason();

  const std::string mnt = dir.file("mnt");
  fs::create_directory(mnt);
  if (::mount(dev.c_str(), mnt.c_str(), "ext4", MS_RDONLY, nullptr) != 0)
    GTEST_SKIP() << "cannot mount here: " << std::strerror(errno);
  struct Unmount {
    std::string at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{mnt};
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"setup", "--force", "--drives", dev}, {"drive", "reset", dev}, {"drive", "fsck", dev, "--repair"}}) {
    Proc p = vantu(args);
    EXPECT_EQ(p.status, 1) << args[0];
    EXPECT_TRUE(has(p.err, fmt::format("Error: {} is in use (mounted", dev))) << p.err;
  }
}

TEST_F(E2e, DriveMaintenance) {
  const auto d = drives(2, "M");
  Proc made = vantu({"setup", "--drives", d[0], d[1]});
  ASSERT_EQ(made.status, 0) << made.err;
  Proc health = vantu({"drive", "health", d[1]});
  EXPECT_EQ(health.status, 0) << health.err;
  EXPECT_TRUE(has(health.out, "Device:         id=1 of 2 drives\n"));
  EXPECT_TRUE(has(health.out, "Failures:       none recorded\n"));

  // A damaged primary is restored from the mirror.
  auto sb = jt::read_file_bytes(d[1], 0, 4096);
  const auto before = *jb::Superblock::decode(sb.data(), sb.size());
  std::vector<std::uint8_t> zeros(4096, 0);
  jt::write_file_bytes(d[1], 0, zeros.data(), zeros.size());
  Proc reset = vantu({"drive", "reset", d[1], "--secure"});
  EXPECT_EQ(reset.status, 0) << reset.err;
  EXPECT_TRUE(has(reset.err, fmt::format("Resetting {} (device_id=1, num_devices=2, block_size=4194304B, secure=true)", d[1])));
  EXPECT_TRUE(has(reset.err, fmt::format("Drive {} reset complete", d[1])));
  sb = jt::read_file_bytes(d[1], 0, 4096);
  auto after = jb::Superblock::decode(sb.data(), sb.size());
  ASSERT_TRUE(after);
  EXPECT_EQ(after->set_id, before.set_id);
  EXPECT_EQ(after->device_id, 1u);

  // A corrupted tree page: verify fails with the hint, --json prints the whole document first.
  const std::uint8_t flip = 0x99;
  jt::write_file_bytes(d[0], before.key_tree_offset() + 4096 + 40, &flip, 1);
  Proc verify = vantu({"drive", "verify", d[0]});
  EXPECT_EQ(verify.status, 1);
  EXPECT_TRUE(has(verify.err, fmt::format("Error: {}: integrity errors remain (run with --repair to fix)", d[0])));
  EXPECT_TRUE(has(verify.out, "KEY_BTREE_PAGE_CORRUPT"));
  Proc json = vantu({"drive", "fsck", d[0], "--json"});
  EXPECT_EQ(json.status, 1);
  EXPECT_TRUE(json.out.starts_with("{\n  \"path\": ") && json.out.ends_with("]\n}\n")) << json.out;
  EXPECT_FALSE(has(json.out, "integrity errors remain"));
  Proc repair = vantu({"drive", "fsck", d[0], "--repair"});
  EXPECT_EQ(repair.status, 0) << repair.out << repair.err;
  EXPECT_TRUE(has(repair.out, "✓ repairs applied"));
  Proc recheck = vantu({"drive", "verify", d[0]});
  EXPECT_EQ(recheck.status, 0) << recheck.out;
  EXPECT_TRUE(has(recheck.out, "✓ clean — no issues found"));

  // A blank replacement joins the set at its position.
  const auto repl = drives(1, "N");
  Proc own = vantu({"drive", "reset", repl[0], "--peer", d[0], "--position", "0"});
  EXPECT_EQ(own.status, 1);
  EXPECT_TRUE(has(own.err, "Error: position 0 is the peer's own; give the replacement's position"));
  Proc outside = vantu({"drive", "reset", repl[0], "--peer", d[0], "--position", "2"});
  EXPECT_EQ(outside.status, 1);
  EXPECT_TRUE(has(outside.err, "Error: position 2 is outside the peer's set of 2 drives"));
  Proc join = vantu({"drive", "reset", repl[0], "--peer", d[0], "--position", "1"});
  EXPECT_EQ(join.status, 0) << join.err;
  Proc joined = vantu({"drive", "verify", repl[0]});
  EXPECT_EQ(joined.status, 0);
  EXPECT_TRUE(has(joined.out, "Device:         id=1 of 2 drives"));

  // A writer refuses a drive that a running `vantu start` holds (here a file store's backing file).
  const std::uint16_t port = vantu::e2e::free_port_pair();
  ASSERT_NE(port, 0);
  const std::string held = dir.file("held.img");
  std::ofstream(dir.file("file.yaml")) << fmt::format(
      "network:\n  address: \"127.0.0.1:{}\"\nmemory:\n  max_size: 1073741824\nstorage:\n  mode: file\n  block_size: 1048576\n"
      "  drives:\n  - media: {}\n    max_size: 67108864\nlogging:\n  format: text\n",
      port, held);
  const fs::path err = dir.file("file-server.txt");
  const pid_t pid = spawn({VANTU_BIN, "start", "--config", dir.file("file.yaml"), "--log-file", "none",
                           "--metrics-history-path", "none"},
                          {}, dir.file("file-out.txt"), err);
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!has(slurp(err), "TCP server listening") && std::chrono::steady_clock::now() < deadline &&
         ::waitpid(pid, nullptr, WNOHANG) == 0)
    std::this_thread::sleep_for(20ms);
  if (has(slurp(err), "TCP server listening")) {
    Proc p = vantu({"drive", "fsck", held, "--repair"});
    EXPECT_EQ(p.status, 1);
    EXPECT_TRUE(has(p.err, fmt::format("Error: {} is in use by process {} (vantu)", held, pid))) << p.err;
  } else {
    ADD_FAILURE() << "the file-store server did not start:\n" << slurp(err);
  }
  ::kill(pid, SIGTERM);
  wait_bounded(pid, 30s);
}

}  // namespace
