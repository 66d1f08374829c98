// `vantu drive bench` as a real process: each subcommand with small settings on test files in
// /tmp (ext4) and on two loop devices, the result files, clean-up, and the refusals.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "server/src/storage/jbof/test_util.hpp"
#include "tests/e2e/e2e_spawn.hpp"


namespace {

namespace fs = std::filesystem;
namespace jt = vantu::storage::jbof::testing;
using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

using vantu::e2e::has;

std::vector<std::string> keys_of(const Json& j) {
  std::vector<std::string> k;
  for (auto it = j.begin(); it != j.end(); ++it) k.push_back(it.key());
  return k;
}

using vantu::e2e::Proc;
using vantu::e2e::slurp;

class DriveBenchE2e : public ::testing::Test {
 protected:
  Proc vantu(std::vector<std::string> args) {
    args.insert(args.begin(), VANTU_BIN);
    return vantu::e2e::run_to_files(std::move(args), vantu::e2e::own_env(), dir.file("stdout.txt"), dir.file("stderr.txt"),
                                    240s);
  }

  bool test_files_gone(const std::string& d) {
    for (int i = 0; i < 4; ++i)
      if (fs::exists(fmt::format("{}/drive_{}.dat", d, i))) return false;
    return true;
  }

  jt::TempDir dir;
};

TEST_F(DriveBenchE2e, EachSubcommandOnTestFiles) {
  const std::string files = dir.file("bench");
  {
    Proc p = vantu({"drive", "bench", "throughput", "--dir", files, "--data-sizes", "4096,1048576", "--iterations",
                    "50", "--threads", "2", "--output", dir.file("t.json")});
    ASSERT_EQ(p.status, 0) << p.err;
    EXPECT_TRUE(has(p.out, "Using 4 devices:\n")) << p.out;
    EXPECT_TRUE(has(p.out, "\nTesting data_size=1024KB...\n  Write: ")) << p.out;
    EXPECT_TRUE(has(p.out, "Results saved to: " + dir.file("t.json") + "\n")) << p.out;
    EXPECT_TRUE(test_files_gone(files));
    const Json j = Json::parse(slurp(dir.file("t.json")));
    EXPECT_EQ(keys_of(j), (std::vector<std::string>{"benchmark", "config", "results"}));
    EXPECT_EQ(j["results"].size(), 2u);
    EXPECT_EQ(j["results"][0]["threads"], 2u);
  }
  {
    Proc p = vantu({"drive", "bench", "latency", "--dir", files, "--num-drives", "2", "--block-size", "65536",
                    "--data-size", "4096", "--iterations", "30", "--output", dir.file("l.json")});
    ASSERT_EQ(p.status, 0) << p.err;
    EXPECT_TRUE(has(p.out, "Latency Results (4KB data, 30 iterations):")) << p.out;
    EXPECT_TRUE(test_files_gone(files));
    const Json j = Json::parse(slurp(dir.file("l.json")));
    EXPECT_EQ(keys_of(j["result"]["write"]).front(), "op");
  }
  {
    Proc p = vantu({"drive", "bench", "scalability", "--dir", files, "--drive-counts", "1,2", "--thread-counts", "1,2",
                    "--key-counts", "100", "--block-size", "65536", "--data-size", "4096", "--iterations", "10",
                    "--output", dir.file("s.json")});
    ASSERT_EQ(p.status, 0) << p.err;
    EXPECT_TRUE(has(p.out, "Testing 100 keys... ")) << p.out;
    EXPECT_TRUE(has(p.out, " lookups/s, ~48.0 bytes/key\n")) << p.out;
    EXPECT_TRUE(test_files_gone(files));
    const Json j = Json::parse(slurp(dir.file("s.json")));
    EXPECT_EQ(j["results"]["drive_scaling"].size(), 2u);
  }
  {
    Proc p = vantu({"drive", "bench", "recovery", "--dir", files, "--block-size", "65536", "--key-counts",
                    "100,1000", "--output", dir.file("r.json")});
    ASSERT_EQ(p.status, 0) << p.err;
    EXPECT_TRUE(has(p.out, "Testing 1000 keys... clean: ")) << p.out;
    EXPECT_TRUE(has(p.out, "\nRecovery Performance Summary:\n")) << p.out;
    EXPECT_TRUE(test_files_gone(files));
    const Json j = Json::parse(slurp(dir.file("r.json")));
    ASSERT_EQ(j["results"].size(), 2u);
    EXPECT_EQ(j["results"][1]["key_count"], 1000u);
  }
  // A failing run keeps its test files and exits 1.
  Proc bad = vantu({"drive", "bench", "throughput", "--dir", files, "--num-drives", "1", "--block-size", "1000",
                    "--data-sizes", "4096", "--iterations", "2", "--threads", "1"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_TRUE(has(bad.err, "Error: I/O error: block size 1000 is not a positive multiple of 4096")) << bad.err;
  EXPECT_TRUE(fs::exists(files + "/drive_0.dat"));
}

TEST_F(DriveBenchE2e, TwoLoopDevices) {
  std::vector<std::unique_ptr<jt::LoopDevice>> loops;
  std::string devices;
  for (int i = 0; i < 2; ++i) {
    loops.push_back(std::make_unique<jt::LoopDevice>(dir.image(fmt::format("loop{}.img", i), 600ull << 20)));
    if (loops.back()->path().empty()) GTEST_SKIP() << loops.back()->reason();
    devices += (i ? "," : "") + loops.back()->path();
  }
  Proc t = vantu({"drive", "bench", "throughput", "--devices", devices, "--data-sizes", "4096,1048576", "--iterations",
                  "50", "--threads", "2"});
  ASSERT_EQ(t.status, 0) << t.err;
  EXPECT_TRUE(has(t.out, "Using 2 devices:\n  [0] " + loops[0]->path() + " (0.63 GB)\n")) << t.out;
  EXPECT_FALSE(has(t.out, "Results saved")) << t.out;
  Proc r = vantu({"drive", "bench", "recovery", "--devices", devices, "--block-size", "65536", "--key-counts", "100,1000"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(has(r.out, "Using 2 devices\n\n")) << r.out;
}

TEST_F(DriveBenchE2e, Refusals) {
  const std::string victim = dir.image("victim.img", 4 << 20);
  const std::uint8_t mark[4096] = {0x77};
  jt::write_file_bytes(victim, 0, mark, sizeof mark);
  const std::uint64_t before = jt::file_hash(victim);
  const std::string planted = dir.file("planted");
  fs::create_directory(planted);
  fs::create_symlink(victim, planted + "/drive_0.dat");
  const std::string plain = dir.image("plain", 4096);

  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"drive", "bench", "throughput", "--devices", "", "--dir", dir.file("never")}, "Error: No devices specified\n"},
      {{"drive", "bench", "recovery", "--devices", ""}, "Error: No devices specified\n"},
      {{"drive", "bench", "latency", "--dir", planted, "--num-drives", "1"},
       "Error: Failed to create " + planted + "/drive_0.dat: I/O error: Too many levels of symbolic links (os error 40)\n"},
      {{"drive", "bench", "full", "--dir", dir.file("f"), "--output", plain + "/sub"}, "Error: Not a directory (os error 20)\n"},
  };
  for (const Case& c : cases) {
    Proc p = vantu(c.args);
    EXPECT_EQ(p.status, 1) << c.args[2];
    EXPECT_EQ(p.err, c.err) << c.args[2];
    EXPECT_EQ(p.out, "") << c.args[2];
  }
  EXPECT_FALSE(fs::exists(dir.file("never")));
  EXPECT_FALSE(fs::exists(dir.file("f")));
  EXPECT_EQ(jt::file_hash(victim), before);
}

}  // namespace
