// `vantu start` in direct mode on loop devices: a blank set is initialised, values survive a
// restart, and a drive holding a file system is refused without a byte written.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "server/src/storage/jbof/registry.hpp"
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

std::uint64_t hash_file(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  std::uint64_t h = 1469598103934665603ull;
  std::vector<char> buf(1 << 20);
  while (f) {
    f.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    for (std::streamsize i = 0; i < f.gcount(); ++i) h = (h ^ static_cast<std::uint8_t>(buf[i])) * 1099511628211ull;
  }
  return h;
}

class DirectE2e : public ::testing::Test {
 protected:
  std::vector<std::string> drives(int n, const std::string& prefix) {
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) {
      images.push_back(dir.image(fmt::format("{}{}.img", prefix, i), kImage));
      loops.push_back(std::make_unique<jt::LoopDevice>(images.back()));
      if (loops.back()->path().empty()) return {};
      out.push_back(loops.back()->path());
    }
    return out;
  }

  // A config on a fresh port; `mode` direct (drives) or file (shard files of 64 MiB).
  fs::path config(const std::vector<std::string>& d, const std::string& mode = "direct", const std::string& name = "direct.yaml") {
    port = vantu::e2e::free_port_pair();
    std::string y = fmt::format(
        "network:\n  address: \"127.0.0.1:{}\"\n  auth_key: \"{}\"\nmemory:\n  max_size: 1073741824\n"
        "storage:\n  mode: {}\n  block_size: 1048576\n  drives:\n",
        port, kDigitKey, mode);
    for (const auto& p : d) {
      y += fmt::format("    - media: \"{}\"\n", p);
      if (mode == "file") y += "      max_size: 67108864\n";
    }
    y += "logging:\n  format: text\n";
    const fs::path p = dir.file(name);
    std::ofstream(p) << y;
    return p;
  }

  // `vantu drive …`, its exit status and output.
  Proc drive(const std::vector<std::string>& args) {
    std::vector<std::string> a = {VANTU_BIN, "drive"};
    a.insert(a.end(), args.begin(), args.end());
    const pid_t pid = spawn(a, {}, dir.file("drive-out.txt"), dir.file("drive-err.txt"));
    Proc r;
    r.status = wait_bounded(pid, 60s);
    r.out = slurp(dir.file("drive-out.txt"));
    r.err = slurp(dir.file("drive-err.txt"));
    return r;
  }

  // A server that serves, or -1 with its stderr in the returned path.
  std::pair<pid_t, fs::path> start(const fs::path& cfg, const std::string& tag) {
    const fs::path err = dir.file("start-" + tag + ".txt");
    const pid_t pid = spawn({VANTU_BIN, "start", "--config", cfg.string(), "--log-file", "none",
                             "--metrics-history-path", "none"},
                            {}, dir.file("start-out.txt"), err);
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
      int ws = 0;
      if (::waitpid(pid, &ws, WNOHANG) == pid) {
        exit_status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
        return {-1, err};
      }
      if (has(slurp(err), "TCP server listening")) return {pid, err};
      std::this_thread::sleep_for(20ms);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return {-1, err};
  }

  Proc kv(const std::vector<std::string>& args) {
    std::vector<std::string> a = {VANTU_KV_BIN, "--addr", fmt::format("127.0.0.1:{}", port)};
    a.insert(a.end(), args.begin(), args.end());
    const pid_t pid = spawn(a, {{"VANTU_AUTH_KEY", kDigitKey}}, dir.file("kv-out.txt"), dir.file("kv-err.txt"));
    Proc r;
    r.status = wait_bounded(pid, 30s);
    r.out = slurp(dir.file("kv-out.txt"));
    r.err = slurp(dir.file("kv-err.txt"));
    return r;
  }

  jt::TempDir dir;
  std::vector<std::string> images;
  std::vector<std::unique_ptr<jt::LoopDevice>> loops;
  std::uint16_t port = 0;
  int exit_status = -1;
};

TEST_F(DirectE2e, ValuesSurviveARestart) {
  const auto d = drives(2, "R");
  if (d.empty()) GTEST_SKIP() << "needs root and loop devices";
  const fs::path cfg = config(d);
  auto [pid, err] = start(cfg, "1");
  ASSERT_GT(pid, 0) << slurp(err);
  EXPECT_TRUE(has(slurp(err), "no Vantu layout on the drives; initializing them")) << slurp(err);
  EXPECT_TRUE(has(slurp(err), "JBOF storage created (fresh initialization)"));
  for (int i = 0; i < 5; ++i) {
    Proc put = kv({"put", fmt::format("k{}", i), fmt::format("value number {} across a restart", i)});
    EXPECT_EQ(put.status, 0) << put.err;
  }
  ::kill(pid, SIGTERM);
  EXPECT_EQ(wait_bounded(pid, 30s), 0) << slurp(err);
  auto [pid2, err2] = start(cfg, "2");
  ASSERT_GT(pid2, 0) << slurp(err2);
  EXPECT_TRUE(has(slurp(err2), "JBOF storage opened (recovered existing data)")) << slurp(err2);
  EXPECT_FALSE(has(slurp(err2), "replaying")) << "a clean stop replays nothing";
  for (int i = 0; i < 5; ++i) {
    Proc get = kv({"get", fmt::format("k{}", i)});
    EXPECT_EQ(get.status, 0) << get.err;
    EXPECT_TRUE(has(get.out, fmt::format("value number {} across a restart", i))) << get.out;
  }
  ::kill(pid2, SIGTERM);
  EXPECT_EQ(wait_bounded(pid2, 30s), 0) << slurp(err2);
}

// A failure written into the drives' registry while the server is down: the restarted server
// reports the drive failed, and the admin API resets it.
TEST_F(DirectE2e, AdminListsAndResetsAFailedDrive) {
  const auto d = drives(2, "A");
  if (d.empty()) GTEST_SKIP() << "needs root and loop devices";
  const fs::path cfg = config(d);
  {
    auto [pid, err] = start(cfg, "1");
    ASSERT_GT(pid, 0) << slurp(err);
    ::kill(pid, SIGTERM);
    ASSERT_EQ(wait_bounded(pid, 30s), 0) << slurp(err);
  }
  vantu::storage::jbof::FailureRegistry reg;
  reg.record_failure(1, 1700000000);
  for (const auto& p : d) {
    auto h = vantu::storage::jbof::DriveHandle::open(p);
    ASSERT_TRUE(h);
    ASSERT_TRUE(vantu::storage::jbof::persist_registry(*h, reg));
  }
  auto [pid, err] = start(cfg, "2");
  ASSERT_GT(pid, 0) << slurp(err);
  EXPECT_TRUE(has(slurp(err), "Device 1 marked as failed from persistent registry")) << slurp(err);
  auto curl = [&](const std::string& method, const std::string& path) {
    const fs::path out = dir.file("curl.txt");
    const std::string cmd = fmt::format(
        "curl -s -o '{}' -w '%{{http_code}}' -X {} -H 'X-Requested-With: test' 'http://127.0.0.1:{}{}' > '{}.code'",
        out.string(), method, port + 1, path, out.string());
    (void)std::system(cmd.c_str());
    return std::pair<std::string, std::string>(slurp(out.string() + ".code"), slurp(out));
  };
  auto [code, body] = curl("GET", "/v1/drives/failed");
  EXPECT_EQ(code, "200");
  EXPECT_TRUE(has(body, "\"device_id\":1")) << body;
  EXPECT_EQ(curl("POST", "/v1/drives/0/reset").first, "409");
  EXPECT_EQ(curl("POST", "/v1/drives/7/reset").first, "404");
  auto [rc, rbody] = curl("POST", "/v1/drives/1/reset");
  EXPECT_EQ(rc, "200") << rbody;
  EXPECT_FALSE(has(curl("GET", "/v1/drives/failed").second, "\"device_id\":1"));
  ::kill(pid, SIGTERM);
  EXPECT_EQ(wait_bounded(pid, 30s), 0) << slurp(err);
}

TEST_F(DirectE2e, FileSystemOnADriveIsRefusedUntouched) {
  if (::access("/sbin/mkfs.ext4", X_OK) != 0 && ::access("/usr/sbin/mkfs.ext4", X_OK) != 0)
    GTEST_SKIP() << "needs mkfs.ext4";
  const auto d = drives(2, "X");
  if (d.empty()) GTEST_SKIP() << "needs root and loop devices";
  const int rc = std::system(fmt::format("mkfs.ext4 -q -F '{}' >/dev/null 2>&1", d[1]).c_str());
  ASSERT_EQ(rc, 0);
  ::sync();
  const std::uint64_t h0 = hash_file(images[0]), h1 = hash_file(images[1]);
  auto [pid, err] = start(config(d), "x");
  ASSERT_LT(pid, 0) << "a server started over a file system";
  EXPECT_EQ(exit_status, 1);
  const std::string text = slurp(err);
  EXPECT_TRUE(has(text, d[1])) << text;
  EXPECT_TRUE(has(text, "vantu setup --force")) << text;
  EXPECT_EQ(hash_file(images[0]), h0);
  EXPECT_EQ(hash_file(images[1]), h1);
}

TEST_F(DirectE2e, DriveListedTwiceIsRefused) {
  const auto d = drives(1, "T");
  if (d.empty()) GTEST_SKIP() << "needs root and loop devices";
  const std::uint64_t h0 = hash_file(images[0]);
  auto [pid, err] = start(config({d[0], d[0]}), "t");
  ASSERT_LT(pid, 0);
  EXPECT_TRUE(has(slurp(err), "twice")) << slurp(err);
  EXPECT_EQ(hash_file(images[0]), h0);
}

// Drives a running server holds: the read-only drive commands say so instead of reading metadata
// under the server, and a second server is refused naming the drive.
TEST_F(DirectE2e, HeldDrivesAreInUseToReadersAndToASecondServer) {
  const auto d = drives(2, "H");
  if (d.empty()) GTEST_SKIP() << "needs root and loop devices";
  const fs::path cfg = config(d);
  auto [pid, err] = start(cfg, "1");
  ASSERT_GT(pid, 0) << slurp(err);
  Proc put = kv({"put", "held", "a value the server holds"});
  ASSERT_EQ(put.status, 0) << put.err;
  for (const std::vector<std::string>& cmd : {std::vector<std::string>{"verify", d[0]}, {"health", d[0]}, {"fsck", d[1]}}) {
    Proc r = drive(cmd);
    EXPECT_NE(r.status, 0) << cmd[0] << ": " << r.out;
    EXPECT_TRUE(has(r.err, d[0 + (cmd[0] == "fsck")] + " is in use")) << cmd[0] << ": " << r.err << r.out;
    EXPECT_FALSE(has(r.out, "clean")) << cmd[0] << ": " << r.out;
  }
  const std::uint16_t first_port = port;
  auto [pid2, err2] = start(config(d, "direct", "second.yaml"), "2");
  EXPECT_LT(pid2, 0) << "a second server started on held drives";
  EXPECT_EQ(exit_status, 1);
  EXPECT_TRUE(has(slurp(err2), d[0])) << slurp(err2);
  port = first_port;
  Proc get = kv({"get", "held"});
  EXPECT_TRUE(has(get.out, "a value the server holds")) << get.err;
  ::kill(pid, SIGTERM);
  EXPECT_EQ(wait_bounded(pid, 30s), 0) << slurp(err);
  // Released, the drive reads as what it holds.
  Proc v = drive({"verify", d[0]});
  EXPECT_EQ(v.status, 0) << v.out << v.err;
  EXPECT_FALSE(has(v.err, "in use")) << v.err;
}

// Shard files of a running file-mode server: a second server on them exits naming the file and
// leaves them untouched, and the first keeps its values across its own restart.
TEST_F(DirectE2e, ASecondServerOnTheSameShardFilesIsRefused) {
  const std::vector<std::string> shards = {dir.file("shard0.dat"), dir.file("shard1.dat")};
  const fs::path cfg = config(shards, "file");
  auto [pid, err] = start(cfg, "1");
  ASSERT_GT(pid, 0) << slurp(err);
  for (int i = 0; i < 5; ++i) {
    Proc put = kv({"put", fmt::format("s{}", i), fmt::format("shard value {}", i)});
    ASSERT_EQ(put.status, 0) << put.err;
  }
  const std::uint16_t first_port = port;
  auto [pid2, err2] = start(config(shards, "file", "second.yaml"), "2");
  if (pid2 > 0) {
    ::kill(pid2, SIGTERM);
    wait_bounded(pid2, 30s);
  }
  EXPECT_LT(pid2, 0) << "a second server started on the same shard files";
  EXPECT_NE(exit_status, 0);
  EXPECT_TRUE(has(slurp(err2), shards[0] + ": the file is in use by another running server")) << slurp(err2);
  port = first_port;
  ::kill(pid, SIGTERM);
  ASSERT_EQ(wait_bounded(pid, 30s), 0) << slurp(err);

  auto [pid3, err3] = start(cfg, "3");
  ASSERT_GT(pid3, 0) << slurp(err3);
  EXPECT_FALSE(has(slurp(err3), "dropping a broken chain")) << slurp(err3);
  for (int i = 0; i < 5; ++i) {
    Proc get = kv({"get", fmt::format("s{}", i)});
    EXPECT_EQ(get.status, 0) << get.err;
    EXPECT_TRUE(has(get.out, fmt::format("shard value {}", i))) << get.out;
  }
  ::kill(pid3, SIGTERM);
  EXPECT_EQ(wait_bounded(pid3, 30s), 0) << slurp(err3);
}

}  // namespace
