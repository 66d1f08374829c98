// `vantu net verify` as a real process against real `vantu start` children over the software
// verbs provider: the proof of the data plane, a server with another key, a fabric that flips a
// byte of the read-back, and a read-back that fails, which ends before the delete and leaves its
// one key; every other run leaves no key behind.
#include <chrono>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/e2e/e2e_rdma_server.hpp"
#include "tests/e2e/e2e_spawn.hpp"
#include "tests/fakes/verbs/fake_rdma.hpp"

namespace {

namespace fv = vantu_fake_verbs;
using vantu::e2e::Proc;
using vantu::e2e::RdmaServer;

const std::string kKey = "5a1c0e2f61a3c9d85e7f1029384756abcdef0123456789fedcba98765432100f";
const std::string kOtherKey = std::string(64, 'e');

fv::DeviceSpec roce(const std::string& name, int n) {
  return fv::roce_device(name, fmt::format("10.12.0.{}", n + 1), fmt::format("fakenv{}", n),
                         fmt::format("0000:{:02x}:00.0", 0x50 + n));
}

// c0: the command's device; s0: a sound server; flip: its read-back arrives with the first byte
// inverted; failing: its read-back transfer fails.
fv::FakeRdma& fake() {
  static fv::FakeRdma f("net-verify-e2e", [] {
    std::vector<fv::DeviceSpec> d = {roce("c0", 0), roce("s0", 1), roce("flip", 2), roce("failing", 3),
                                     fv::infiniband_device("ibx", 9, "0000:5a:00.0")};
    d[4].ports[0].pkeys = {0xffff, 0x0000};
    // The read-back is the server's RDMA WRITE into the command's buffer.
    d[2].faults = {{"flip_byte", {{"op", "write"}, {"count", -1}}}};
    d[3].faults = {{"fail_op", {{"op", "write"}, {"count", -1}}}};
    return d;
  }());
  return f;
}

std::vector<std::string> env() {
  std::vector<std::string> e = fake().env();
  e.push_back("NO_COLOR=1");
  for (const char* keep : {"PATH", "HOME", "ASAN_OPTIONS", "UBSAN_OPTIONS", "TMPDIR"})
    if (const char* v = std::getenv(keep)) e.push_back(std::string(keep) + "=" + v);
  return e;
}

Proc verify(const RdmaServer& s, const std::string& key) {
  return vantu::e2e::run_piped({VANTU_BIN, "net", "verify", "--device", "c0", "--server", s.address(), "--auth-key",
                                key},
                               env(), std::chrono::seconds(60));
}

std::string report(const RdmaServer& s, const std::string& verdict) {
  return fmt::format(
      "================ vantu net verify ================\n"
      "server            : {}\n"
      "device            : c0  port 1\n"
      "NIC driver        : mlx5_core (NVIDIA Mellanox)\n"
      "link layer        : Ethernet / RoCE\n"
      "transport         : RDMA DC\n"
      "gid_index         : 3   (RoCE v2)\n"
      "traffic_class     : 0  ->  DSCP 0   (best-effort — no DCB/PFC mapping detected)\n"
      "service_level     : 0   (802.1p priority)\n"
      "path MTU          : 4096\n"
      "local HCA DC      : true\n"
      "data plane        : {}\n"
      "==================================================\n",
      s.address(), verdict);
}

struct Started {
  explicit Started(const std::string& device, const std::string& key = kKey) : server(fake().env(), device, key) {}
  RdmaServer server;
};

TEST(NetVerifyE2e, ProvesTheDataPlaneAndLeavesNoKey) {
  Started st("s0");
  ASSERT_TRUE(st.server.ready()) << st.server.log();
  const auto before = st.server.blocks();
  ASSERT_TRUE(before);
  Proc p = verify(st.server, kKey);
  EXPECT_EQ(p.status, 0) << p.err;
  EXPECT_EQ(p.out, report(st.server, "VERIFIED — write/read round-trip matched"));
  EXPECT_EQ(st.server.blocks(), before) << "the verification key stays on the server";
  // Each run writes its own key; a second one proves the same.
  p = verify(st.server, kKey);
  EXPECT_EQ(p.status, 0) << p.err;
  EXPECT_EQ(st.server.blocks(), before);
}

TEST(NetVerifyE2e, AnotherKeyFailsInTheHandshakeWithoutAReport) {
  Started st("s0", kOtherKey);
  ASSERT_TRUE(st.server.ready()) << st.server.log();
  Proc p = verify(st.server, kKey);
  EXPECT_EQ(p.status, 1);
  EXPECT_EQ(p.out, "");
  EXPECT_TRUE(p.err.find(fmt::format("Error: RDMA handshake to {} failed\n", st.server.address())) !=
              std::string::npos)
      << p.err;
  EXPECT_EQ(st.server.blocks(), 0u);
}

TEST(NetVerifyE2e, FlippedReadBackPrintsTheMismatchAndFails) {
  Started st("flip");
  ASSERT_TRUE(st.server.ready()) << st.server.log();
  const auto before = st.server.blocks();
  Proc p = verify(st.server, kKey);
  EXPECT_EQ(p.status, 1);
  EXPECT_EQ(p.out, report(st.server, "FAILED — read-back mismatch"));
  EXPECT_TRUE(p.err.ends_with("Error: data-plane verification failed\n")) << p.err;
  EXPECT_EQ(st.server.blocks(), before);
}

TEST(NetVerifyE2e, FailedReadBackEndsBeforeTheDeleteAndLeavesTheKey) {
  Started st("failing");
  ASSERT_TRUE(st.server.ready()) << st.server.log();
  const auto before = st.server.blocks();
  ASSERT_TRUE(before);
  Proc p = verify(st.server, kKey);
  EXPECT_EQ(p.status, 1);
  EXPECT_EQ(p.out, "");
  EXPECT_TRUE(p.err.find("Error: RDMA read back from server failed\n") != std::string::npos) << p.err;
  EXPECT_EQ(p.err.find("warning: could not delete verification key"), std::string::npos) << p.err;
  EXPECT_EQ(st.server.blocks(), *before + 1) << "the key written before the failed read-back is left on the server";
}

TEST(NetVerifyE2e, UnusablePkeyEndsAtTheContextBeforeAnyReport) {
  // Nothing listens on the discard port: the command must end before it connects.
  Proc p = vantu::e2e::run_piped({VANTU_BIN, "net", "verify", "--device", "ibx", "--pkey-index", "1", "--server",
                                  "127.0.0.1:9", "--auth-key", kKey},
                                 env(), std::chrono::seconds(60));
  EXPECT_EQ(p.status, 1);
  EXPECT_EQ(p.out, "");
  EXPECT_NE(p.err.find("P_Key index 1 on ibx port 1 is empty (0x0000)"), std::string::npos) << p.err;
  EXPECT_EQ(p.err.find("handshake"), std::string::npos) << p.err;
}

}  // namespace
