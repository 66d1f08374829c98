/*
 * Pins the decisions and exact messages of the start-up probes by feeding them literal text, so
 * the outcome does not depend on the host running the tests. Tables cover kernel releases and
 * memory figures, with values placed on both sides of each limit. The identity tests go through
 * the small net helper, which builds just the configuration fields that build_node_identity reads.
 * The only file access is to a path meant not to exist, to see how a read failure is reported.
 */
#include "server/src/main_linux/probes.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace vantu::main_linux {
namespace {

TEST(StartProbes, KernelReleaseTable) {
  struct Case {
    std::string release;
    bool ok;
    std::string error;  // exact message when refused
  };
  // The accepted rows vary what follows the minor number: nothing, a patch level, or a suffix
  // after '-', '+' or '_'. The refused rows separate releases that parse but are too old from
  // those that do not parse, as the two carry different messages.
  const std::vector<Case> cases = {
      {"6.8.0-45-generic\n", true, ""},
      {"6.8", true, ""},
      {"6.10.2", true, ""},
      {"6.18.44-fc-v1", true, ""},
      {"6.8+", true, ""},
      {"  7.0_custom  ", true, ""},
      // '+' is a cut character, so a leading sign leaves nothing to read.
      {"+6.9", false, "unrecognized kernel version string: \"+6.9\""},
      {"6.7", false,
       "vantu requires Linux kernel 6.8+, found 6.7 (6.7). io_uring and RDMA features used by vantu are unstable on "
       "earlier kernels."},
      {"5.15.0-91-generic", false,
       "vantu requires Linux kernel 6.8+, found 5.15.0-91-generic (5.15). io_uring and RDMA features used by vantu are "
       "unstable on earlier kernels."},
      {"6-rc1", false, "unrecognized kernel version string: \"6-rc1\""},
      {"6", false, "unrecognized kernel version string: \"6\""},
      {"6.x", false, "unrecognized kernel version string: \"6.x\""},
      {"6.", false, "unrecognized kernel version string: \"6.\""},
      {"+.8", false, "unrecognized kernel version string: \"+.8\""},
      {"99999999999.1", false, "unrecognized kernel version string: \"99999999999.1\""},
      {"", false, "unrecognized kernel version string: \"\""},
      {"6.8\tx", false, "unrecognized kernel version string: \"6.8\\tx\""},
  };
  for (const auto& c : cases) {
    auto r = check_kernel_release(c.release);
    EXPECT_EQ(r.has_value(), c.ok) << c.release;
    // Both conditions are needed: if a release was wrongly accepted there is no error to read, and
    // the check above has already recorded the failure.
    if (!c.ok && !r) {
      EXPECT_EQ(r.error().message(), c.error) << c.release;
    }
  }
  // "6.18" must compare as the numbers 6 and 18; as a decimal fraction it would fall below 6.8.
  EXPECT_EQ(*check_kernel_release("6.18.44-fc-v1"), (KernelVersion{6, 18}));
}

// The context becomes the message and the OS error moves into the causes, where "os error 2" is
// ENOENT.
TEST(StartProbes, UnreadableOsReleaseIsFatalWithContext) {
  auto r = check_kernel_version("/nonexistent/osrelease");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "failed to read /proc/sys/kernel/osrelease; vantu targets Linux");
  ASSERT_EQ(r.error().causes().size(), 1u);
  EXPECT_NE(r.error().causes()[0].find("os error 2"), std::string::npos);
}

// Zero stands for several things here: a number with trailing letters, a key without a value, a
// negative number and a missing key. "+123" is accepted because parse_unsigned drops one leading
// plus.
TEST(StartProbes, MeminfoValueTable) {
  const std::string text =
      "MemTotal:       16000000 kB\n"
      "MemFree:         +123 kB\n"
      "HugePages_Free:      600\n"
      "Hugepagesize:       2048 kB\n"
      "Bad:            12x kB\n"
      "Lonely:\n"
      "Neg:            -5 kB\n";
  EXPECT_EQ(meminfo_value(text, "MemTotal"), 16000000u);
  EXPECT_EQ(meminfo_value(text, "MemFree"), 123u);
  EXPECT_EQ(meminfo_value(text, "HugePages_Free"), 600u);
  EXPECT_EQ(meminfo_value(text, "Hugepagesize"), 2048u);
  EXPECT_EQ(meminfo_value(text, "Bad"), 0u);
  EXPECT_EQ(meminfo_value(text, "Lonely"), 0u);
  EXPECT_EQ(meminfo_value(text, "Neg"), 0u);
  EXPECT_EQ(meminfo_value(text, "Missing"), 0u);
  // The key is a prefix match of the line: "Mem" finds the first line.
  EXPECT_EQ(meminfo_value(text, "Mem"), 16000000u);
}

TEST(StartProbes, MemoryCheckTable) {
  constexpr std::uint64_t GiB = 1ull << 30;
  struct Case {
    std::optional<std::string> meminfo;
    std::uint64_t max_size;
    std::string error;  // empty: passes
  };
  // The rows sit on the limits. 1310720 kB is 1280 MB, whose 80% is exactly the 1024 MB needed,
  // while 1309696 kB is one MB less and fails. In the row without MemAvailable the Shmem figure
  // cancels SReclaimable, which again leaves 1310720 kB. Where Shmem exceeds MemFree the result
  // must be 0, not a huge wrapped number.
  const std::vector<Case> cases = {
      // Enough free huge pages decide alone, however little ordinary memory there is.
      {"MemAvailable: 10 kB\nHugePages_Free: 600\nHugepagesize: 2048 kB\n", GiB, ""},
      {"HugePages_Free: 511\nHugepagesize: 2048 kB\nMemAvailable: 99999999 kB\n", GiB,
       "Insufficient hugepages: requires 1024MB, free: 1022MB (511 free hugepages × 2048KB)"},
      // 1.5 GiB requires 1024 MB.
      {"HugePages_Free: 512\nHugepagesize: 2048 kB\n", GiB + GiB / 2, ""},
      // No huge pages: 80% of available.
      {"MemAvailable: 1310720 kB\nHugePages_Free: 0\nHugepagesize: 2048 kB\n", GiB, ""},
      {"MemAvailable: 1309696 kB\n", GiB,
       "Insufficient memory: requires 1024MB, available: 1279MB (80% threshold: 1023MB). Consider configuring "
       "hugepages: sysctl -w vm.nr_hugepages=512"},
      // Without MemAvailable: MemFree + Buffers + Cached + SReclaimable - Shmem.
      {"MemFree: 1048576 kB\nBuffers: 131072 kB\nCached: 131072 kB\nSReclaimable: 65536 kB\nShmem: 65536 kB\n", GiB,
       ""},
      {"MemFree: 1048576 kB\nShmem: 2097152 kB\n", GiB,
       "Insufficient memory: requires 1024MB, available: 0MB (80% threshold: 0MB). Consider configuring hugepages: "
       "sysctl -w vm.nr_hugepages=512"},
      // Unreadable meminfo: nothing is available.
      {std::nullopt, GiB,
       "Insufficient memory: requires 1024MB, available: 0MB (80% threshold: 0MB). Consider configuring hugepages: "
       "sysctl -w vm.nr_hugepages=512"},
  };
  for (const auto& c : cases) {
    auto r = check_memory_text(c.meminfo, c.max_size);
    if (c.error.empty()) {
      // GoogleTest evaluates the streamed text only on failure, so r.error() is not called on a
      // passing result.
      EXPECT_TRUE(r) << c.meminfo.value_or("<none>") << ": " << r.error().message();
    } else {
      // ASSERT rather than EXPECT, because the next line reads the error. It leaves the whole
      // test, so later rows are not run after such a failure.
      ASSERT_FALSE(r) << c.meminfo.value_or("<none>");
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

// `addr` must be valid text with a port, as the parse result is dereferenced unchecked. Leaving
// out `node_id` means no configured name, which differs from passing "".
config::NetworkConfig net(std::string_view addr, std::optional<std::string> node_id = std::nullopt) {
  config::NetworkConfig n;
  n.address = *config::SocketAddress::parse(addr);
  n.node_id = std::move(node_id);
  return n;
}

// Walks down the order of names: the configured one, even if empty, then the trimmed host name,
// then the address with its port. A host name of only white space counts as absent.
TEST(StartProbes, NodeIdentityNameFallbacks) {
  const std::vector<RailAddresses> none;
  EXPECT_EQ(build_node_identity(net("10.0.0.1:9900", "given"), none, "host\n").node_id, "given");
  EXPECT_EQ(build_node_identity(net("10.0.0.1:9900", ""), none, "host").node_id, "");
  EXPECT_EQ(build_node_identity(net("10.0.0.1:9900"), none, "  host-a \n").node_id, "host-a");
  EXPECT_EQ(build_node_identity(net("10.0.0.1:9900"), none, " \n").node_id, "10.0.0.1:9900");
  EXPECT_EQ(build_node_identity(net("[::1]:9900"), none, std::nullopt).node_id, "[::1]:9900");

  // The wildcard address still serves as a name of last resort, though it is never published as an
  // endpoint.
  auto unspecified = build_node_identity(net("0.0.0.0:9900"), none, "");
  EXPECT_EQ(unspecified.node_id, "0.0.0.0:9900");
  EXPECT_TRUE(unspecified.endpoints.empty());
  EXPECT_TRUE(build_node_identity(net("[::]:9900"), none, "h").endpoints.empty());
}

TEST(StartProbes, NodeIdentityEndpointsSortedAndUnique) {
  const std::vector<RailAddresses> rails = {
      {{"10.0.0.9", "fe80::1", "10.0.0.10"}},
      {{"10.0.0.10", "192.168.1.1"}},
  };
  auto id = build_node_identity(net("192.168.1.1:7000"), rails, "h");
  EXPECT_EQ(id.endpoints, (std::vector<std::string>{"10.0.0.10:7000", "10.0.0.9:7000", "192.168.1.1:7000",
                                                     "[fe80::1]:7000"}));
  auto wild = build_node_identity(net("0.0.0.0:7000"), rails, "h");
  EXPECT_EQ(wild.endpoints.size(), 4u);
}

}  // namespace
}  // namespace vantu::main_linux
