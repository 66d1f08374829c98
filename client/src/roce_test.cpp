#include "client/src/roce.hpp"

#include <arpa/inet.h>
#include <linux/dcbnl.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/src/log.hpp"

namespace roce = vantu_client::roce;
namespace fs = std::filesystem;
using ::testing::HasSubstr;

namespace {

struct TempRoot {
  TempRoot() {
    char t[] = "/tmp/vantu-roce-XXXXXX";
    path = ::mkdtemp(t);
  }
  ~TempRoot() { fs::remove_all(path); }
  void write(const std::string& rel, const std::string& text) const {
    fs::create_directories(fs::path(path + "/" + rel).parent_path());
    std::ofstream(path + "/" + rel) << text;
  }
  std::string path;
};

struct Capture {
  Capture() : sink(std::make_shared<vantu::log::CaptureSink>()) { vantu::log::replace_for_test(sink); }
  ~Capture() { vantu::log::replace_for_test(nullptr); }
  std::shared_ptr<vantu::log::CaptureSink> sink;
};

TEST(VerbsLoader, ResolvesEveryNameFromTheInstalledRdmaCore) {
  const auto& t = vantu_client::verbs::table();
  if (!t.ibverbs || !t.mlx5) GTEST_SKIP() << "rdma-core is not installed";
  const void* entries[] = {
      reinterpret_cast<const void*>(t.get_device_list), reinterpret_cast<const void*>(t.free_device_list),
      reinterpret_cast<const void*>(t.get_device_name), reinterpret_cast<const void*>(t.open_device),
      reinterpret_cast<const void*>(t.close_device),    reinterpret_cast<const void*>(t.query_device),
      reinterpret_cast<const void*>(t.query_port),      reinterpret_cast<const void*>(t.query_gid),
      reinterpret_cast<const void*>(t.query_gid_type),  reinterpret_cast<const void*>(t.query_gid_table),
      reinterpret_cast<const void*>(t.query_pkey),      reinterpret_cast<const void*>(t.alloc_pd),
      reinterpret_cast<const void*>(t.dealloc_pd),      reinterpret_cast<const void*>(t.reg_mr),
      reinterpret_cast<const void*>(t.reg_mr_iova2),    reinterpret_cast<const void*>(t.dereg_mr),
      reinterpret_cast<const void*>(t.create_cq),       reinterpret_cast<const void*>(t.destroy_cq),
      reinterpret_cast<const void*>(t.create_srq),      reinterpret_cast<const void*>(t.destroy_srq),
      reinterpret_cast<const void*>(t.create_qp),       reinterpret_cast<const void*>(t.modify_qp),
      reinterpret_cast<const void*>(t.query_qp),        reinterpret_cast<const void*>(t.destroy_qp),
      reinterpret_cast<const void*>(t.qp_to_qp_ex),     reinterpret_cast<const void*>(t.create_ah),
      reinterpret_cast<const void*>(t.destroy_ah),      reinterpret_cast<const void*>(t.get_async_event),
      reinterpret_cast<const void*>(t.ack_async_event), reinterpret_cast<const void*>(t.dv_is_supported),
      reinterpret_cast<const void*>(t.dv_query_device), reinterpret_cast<const void*>(t.dv_create_qp),
      reinterpret_cast<const void*>(t.dv_qp_ex_from_ibv_qp_ex)};
  for (std::size_t i = 0; i < std::size(entries); ++i) EXPECT_NE(entries[i], nullptr) << "entry " << i;
  // Loaded once: the same table every time.
  EXPECT_EQ(&vantu_client::verbs::table(), &t);
}

TEST(RoceMtu, ConfiguredAgainstActive) {
  struct Case {
    std::uint32_t configured;
    int active;
    int code;  // 0: error
    const char* error;
  } cases[] = {
      {4096, 3, 0, "configured RDMA path MTU 4096 exceeds the port's active MTU 1024; every RDMA data packet"},
      {1024, 3, 3, nullptr},
      {4096, 5, 5, nullptr},
      {256, 1, 1, nullptr},
      {256, 5, 1, nullptr},
      {256, 0, 1, nullptr},
      {1500, 5, 0, "invalid RDMA mtu 1500: must be one of 256, 512, 1024, 2048, 4096"},
      {0, 5, 0, "invalid RDMA mtu 0: must be one of 256, 512, 1024, 2048, 4096"},
      {8192, 5, 0, "invalid RDMA mtu 8192: must be one of 256, 512, 1024, 2048, 4096"},
      {3000, 5, 0, "invalid RDMA mtu 3000"},
  };
  for (const Case& c : cases) {
    auto r = roce::check_path_mtu(c.configured, c.active);
    if (c.code) {
      ASSERT_TRUE(r) << c.configured;
      EXPECT_EQ(*r, c.code) << c.configured;
    } else {
      ASSERT_FALSE(r) << c.configured;
      EXPECT_THAT(r.error().message(), HasSubstr(c.error));
    }
  }
  auto r = roce::check_path_mtu(4096, 3);
  EXPECT_THAT(r.error().message(), HasSubstr("so the port negotiates 4096, or set the MTU to 1024 or lower."));
}

TEST(RocePkey, FileContents) {
  TempRoot root;
  const std::string dir = "class/infiniband/mlx5_0/ports/1/pkeys/";
  struct Case {
    const char* text;  // null: no file
    const char* result;
    const char* error;
  } cases[] = {
      {"0xffff\n", "full", nullptr},
      {"0x7fff", "limited", nullptr},
      {"0x0000\n", nullptr, "P_Key index 0 on mlx5_0 port 1 is empty (0x0000); this node is not a member"},
      {"0x0x8001", "full", nullptr},
      {" +8001 ", "full", nullptr},
      {"zz\n", nullptr, "parse P_Key \"zz\" from "},
      {nullptr, nullptr, "P_Key index 0 is not in this port's table, so no queue pair can join that partition"},
  };
  for (const Case& c : cases) {
    fs::remove_all(root.path + "/class");
    if (c.text) root.write(dir + "0", c.text);
    Capture cap;
    auto r = roce::select_pkey("mlx5_0", 1, 0, root.path);
    if (c.result) {
      ASSERT_TRUE(r) << c.text << r.error().one_line();
      EXPECT_EQ(*r, c.result);
      auto recs = cap.sink->records();
      ASSERT_EQ(recs.size(), 1u);
      EXPECT_EQ(recs[0].message, "InfiniBand partition selected");
      EXPECT_EQ(recs[0].target, "vantu_client::roce");
    } else {
      ASSERT_FALSE(r) << (c.text ? c.text : "missing");
      EXPECT_THAT(r.error().message(), HasSubstr(c.error));
    }
  }
  root.write(dir + "0", "0xffff\n");
  Capture cap;
  ASSERT_TRUE(roce::select_pkey("mlx5_0", 1, 0, root.path));
  const auto f = cap.sink->records()[0].fields;
  EXPECT_THAT(f, ::testing::Contains(std::pair<std::string, std::string>("pkey", "0xffff")));
  EXPECT_THAT(f, ::testing::Contains(std::pair<std::string, std::string>("membership", "full")));
  root.write(dir + "0", "zz\n");
  auto bad = roce::select_pkey("mlx5_0", 1, 0, root.path);
  EXPECT_EQ(bad.error().message(), "parse P_Key \"zz\" from " + root.path + "/" + dir + "0");
  EXPECT_EQ(bad.error().causes().at(0), "invalid digit found in string");
  auto missing = roce::select_pkey("mlx5_0", 1, 9, root.path);
  EXPECT_THAT(missing.error().message(), HasSubstr("read " + root.path + "/" + dir + "9; P_Key index 9"));
  EXPECT_FALSE(missing.error().causes().empty());
}

roce::GidEntry gid(const char* text, std::uint32_t index, std::uint32_t type = 2, std::uint32_t port = 1) {
  roce::GidEntry e;
  ::inet_pton(AF_INET6, text, e.gid);
  e.index = index;
  e.type = type;
  e.port = port;
  return e;
}

TEST(RoceGid, ChoosesByCategory) {
  const auto ll = gid("fe80::1", 1), v4 = gid("::ffff:10.0.0.5", 3), global = gid("2001:db8::5", 5);
  struct Case {
    std::vector<roce::GidEntry> entries;
    std::optional<std::uint32_t> want;
  } cases[] = {
      {{ll, v4, global}, 3},
      {{ll, global}, 5},
      {{ll}, 1},
      {{gid("::ffff:10.0.0.5", 0, 1), gid("fe80::1", 2, 0)}, std::nullopt},  // RoCE v1 only
      {{gid("::ffff:10.0.0.5", 0, 2, 2)}, std::nullopt},                       // another port
      {{gid("::", 0), ll}, 1},                                                  // zero GID ignored
      {{gid("::ffff:10.0.0.9", 7), gid("::ffff:10.0.0.5", 4)}, 4},              // lowest index of the category
      {{}, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(roce::choose_gid(c.entries, 1), c.want);
}

// A netlink answer: header, dcbmsg, then the given DCB_ATTR_IEEE payload.
struct NlBuilder {
  std::vector<std::uint8_t> b;
  void put16(std::size_t at, std::uint16_t v) {
    b[at] = v & 0xff;
    b[at + 1] = v >> 8;
  }
  std::size_t open(std::uint16_t type) {
    const std::size_t at = b.size();
    b.resize(at + 4);
    put16(at + 2, type);
    return at;
  }
  void close(std::size_t at) {
    put16(at, static_cast<std::uint16_t>(b.size() - at));
    while (b.size() % 4) b.push_back(0);
  }
  void attr(std::uint16_t type, std::vector<std::uint8_t> payload) {
    auto at = open(type);
    b.insert(b.end(), payload.begin(), payload.end());
    close(at);
  }
};

std::vector<std::uint8_t> dcb_reply(std::optional<std::uint8_t> pfc, std::vector<std::pair<int, int>> apps,
                                    std::uint16_t msg_type = RTM_GETDCB, bool flag_bits = false) {
  NlBuilder n;
  n.b.resize(20, 0);
  n.put16(4, msg_type);
  n.b[16] = AF_UNSPEC;
  n.b[17] = DCB_CMD_IEEE_GET;
  n.attr(DCB_ATTR_IFNAME, {'e', 't', 'h', '0', 0});
  auto ieee = n.open(DCB_ATTR_IEEE | (flag_bits ? NLA_F_NESTED : 0));
  n.attr(DCB_ATTR_IEEE_ETS, std::vector<std::uint8_t>(16, 0));
  if (pfc) {
    std::vector<std::uint8_t> p(sizeof(ieee_pfc), 0);
    p[1] = *pfc;
    n.attr(DCB_ATTR_IEEE_PFC, p);
  }
  auto table = n.open(DCB_ATTR_IEEE_APP_TABLE);
  for (auto [dscp, prio] : apps) n.attr(DCB_ATTR_IEEE_APP, {5, static_cast<std::uint8_t>(prio), static_cast<std::uint8_t>(dscp), 0});
  n.attr(DCB_ATTR_IEEE_APP, {1, 3, 0x06, 0x89});  // an ethertype entry, not DSCP
  n.close(table);
  n.close(ieee);
  const auto len = static_cast<std::uint32_t>(n.b.size());
  std::memcpy(n.b.data(), &len, 4);
  return n.b;
}

TEST(RoceDcb, AnswersToTrafficClass) {
  using TcSl = std::optional<std::pair<std::uint8_t, std::uint8_t>>;
  struct Case {
    std::optional<std::uint8_t> pfc;
    std::vector<std::pair<int, int>> apps;
    TcSl want;
  } cases[] = {
      {0x08, {{46, 5}, {26, 3}, {24, 3}}, TcSl{{104, 3}}},
      {0x08, {{24, 3}, {30, 3}}, TcSl{{96, 3}}},
      {0x00, {{26, 3}}, std::nullopt},
      {std::nullopt, {{26, 3}}, std::nullopt},
      {0x28, {{26, 5}, {26, 3}}, TcSl{{104, 3}}},
      {0xff, {{10, 9}}, std::nullopt},  // priority above 7
  };
  for (const Case& c : cases) {
    auto info = roce::parse_dcb_reply(dcb_reply(c.pfc, c.apps));
    ASSERT_TRUE(info);
    EXPECT_EQ(roce::choose_traffic_class(*info), c.want);
  }
  // Flag bits on the attribute type are masked off.
  auto flagged = roce::parse_dcb_reply(dcb_reply(0x08, {{26, 3}}, RTM_GETDCB, true));
  ASSERT_TRUE(flagged);
  EXPECT_EQ(roce::choose_traffic_class(*flagged), (TcSl{{104, 3}}));
  // Wrong message type (an error answer), short buffers, a truncated attribute.
  EXPECT_FALSE(roce::parse_dcb_reply(dcb_reply(0x08, {{26, 3}}, NLMSG_ERROR)));
  auto full = dcb_reply(0x08, {{26, 3}});
  EXPECT_FALSE(roce::parse_dcb_reply(std::span(full.data(), 19)));
  auto cut = roce::parse_dcb_reply(std::span(full.data(), full.size() - 6));
  ASSERT_TRUE(cut);
  EXPECT_FALSE(cut->pfc_mask) << "the IEEE attribute runs past the end and stops the walk";
}

TEST(RoceDcb, RequestLayout) {
  auto req = roce::build_dcb_request("eth12");
  ASSERT_EQ(req.size() % 4, 0u);
  auto* nh = reinterpret_cast<const nlmsghdr*>(req.data());
  EXPECT_EQ(nh->nlmsg_len, req.size());
  EXPECT_EQ(nh->nlmsg_type, RTM_GETDCB);
  EXPECT_EQ(nh->nlmsg_flags, NLM_F_REQUEST);
  EXPECT_EQ(nh->nlmsg_seq, 1u);
  EXPECT_EQ(req[16], AF_UNSPEC);
  EXPECT_EQ(req[17], DCB_CMD_IEEE_GET);
  EXPECT_EQ(req[20] | (req[21] << 8), 4 + 6);  // header + "eth12\0"
  EXPECT_EQ(req[22] | (req[23] << 8), DCB_ATTR_IFNAME);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&req[24])), "eth12");
  EXPECT_EQ(req.size(), 20u + 12u);
}

TEST(RoceDcb, PortInterface) {
  TempRoot root;
  const std::string net = "class/infiniband/mlx5_0/device/net/";
  EXPECT_EQ(roce::port_netdev("mlx5_0", 1, root.path), std::nullopt);
  root.write(net + "ethA/x", "");
  EXPECT_EQ(roce::port_netdev("mlx5_0", 2, root.path), "ethA");
  root.write(net + "ethB/x", "");
  root.write("class/net/ethA/dev_port", "0\n");
  root.write("class/net/ethB/dev_port", "1\n");
  EXPECT_EQ(roce::port_netdev("mlx5_0", 2, root.path), "ethB");
  EXPECT_EQ(roce::port_netdev("mlx5_0", 1, root.path), "ethA");
  auto first = roce::port_netdev("mlx5_0", 7, root.path);
  ASSERT_TRUE(first);  // no match: the first listed one
}

TEST(RoceDcb, KernelWithoutDcbOnTheInterfaceFallsBack) {
  // Loopback has no DCB: the kernel's answer is an error message (or none within the time-out).
  EXPECT_FALSE(roce::query_dcb("lo"));
}

TEST(RoceDcb, RealRequestOnAVethInItsOwnNetworkNamespace) {
  // A child in a fresh network namespace (gone when it exits) asks the kernel about a veth, which
  // has no DCB: the request fails and the caller falls back.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::unshare(CLONE_NEWNET) != 0) ::_exit(77);
    if (std::system("ip link add vrails0 type veth peer name vrails1 >/dev/null 2>&1") != 0) ::_exit(77);
    (void)std::system("ip link set vrails0 up >/dev/null 2>&1");
    ::_exit(roce::query_dcb("vrails0") ? 1 : 0);
  }
  int st = 0;
  ASSERT_EQ(::waitpid(pid, &st, 0), pid);
  ASSERT_TRUE(WIFEXITED(st));
  if (WEXITSTATUS(st) == 77) GTEST_SKIP() << "no network namespace or veth here";
  EXPECT_EQ(WEXITSTATUS(st), 0);
}

TEST(RoceAddresses, DeviceInterfacesInHostOrder) {
  TempRoot root;
  root.write("class/infiniband/mlx5_0/device/net/lo/x", "");
  auto a = vantu_client::topology::rdma_device_addresses("mlx5_0", root.path + "/class/infiniband");
  EXPECT_THAT(a, ::testing::Contains("127.0.0.1"));
  EXPECT_TRUE(vantu_client::topology::rdma_device_addresses("mlx5_9", root.path + "/class/infiniband").empty());
}

TEST(RoceTrafficClass, ConfiguredAndInfiniBand) {
  Capture cap;
  EXPECT_EQ(roce::select_traffic_class("ib0", 1, 106, 4, true), (std::pair<std::uint8_t, std::uint8_t>{0, 4}));
  auto recs = cap.sink->records();
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].level, vantu::log::Level::Warn);
  EXPECT_THAT(recs[1].message, HasSubstr("InfiniBand port; DCB traffic-class detection does not apply"));
  EXPECT_EQ(roce::select_traffic_class("r0", 1, 96, 2, false), (std::pair<std::uint8_t, std::uint8_t>{96, 2}));
  TempRoot empty;
  EXPECT_EQ(roce::select_traffic_class("r0", 1, 0, 2, false, empty.path), (std::pair<std::uint8_t, std::uint8_t>{0, 2}));
  EXPECT_EQ(cap.sink->count("could not auto-detect RoCE traffic class"), 1u);
}

TEST(RoceLid, LinkLayers) {
  Capture cap;
  EXPECT_EQ(roce::check_ib_lid(17, IBV_LINK_LAYER_INFINIBAND, "ib0", 1), 17);
  EXPECT_EQ(roce::check_ib_lid(5, IBV_LINK_LAYER_ETHERNET, "r0", 1), 0);
  EXPECT_EQ(cap.sink->records().size(), 0u);
  EXPECT_EQ(roce::check_ib_lid(0, IBV_LINK_LAYER_INFINIBAND, "ib0", 1), 0);
  EXPECT_EQ(cap.sink->count("InfiniBand port has no LID yet"), 1u);
}

TEST(RoceWatcher, EventsAndTheLidCell) {
  struct Case {
    int code;
    std::uint32_t event_port;
    bool clears;
    const char* line;  // null: nothing logged at info or above
  } cases[] = {
      {IBV_EVENT_LID_CHANGE, 2, false, nullptr},
      {IBV_EVENT_DEVICE_FATAL, 0, false, "RDMA device reported a fatal error"},
      {IBV_EVENT_PORT_ACTIVE, 1, true, "RDMA port is active"},
      {IBV_EVENT_LID_CHANGE, 1, true, "the subnet manager reassigned this port's LID"},
      {IBV_EVENT_SM_CHANGE, 1, true, "subnet manager change; re-reading this port's LID"},
      {IBV_EVENT_CLIENT_REREGISTER, 1, true, "subnet manager change; re-reading this port's LID"},
      {IBV_EVENT_PORT_ERR, 1, false, "RDMA port left the active state"},
      {IBV_EVENT_PKEY_CHANGE, 1, false, nullptr},
  };
  for (const Case& c : cases) {
    Capture cap;
    std::atomic<std::uint16_t> lid{33};
    roce::handle_async_event(c.code, c.event_port, 1, "ib0", lid);
    EXPECT_EQ(lid.load(), c.clears ? 0 : 33) << c.code;
    auto recs = cap.sink->records();
    if (c.line) {
      ASSERT_EQ(recs.size(), 1u) << c.code;
      EXPECT_THAT(recs[0].message, HasSubstr(c.line));
    } else {
      EXPECT_TRUE(recs.empty()) << c.code;
    }
  }
  EXPECT_EQ(roce::event_name(17), "ClientReregister");
  EXPECT_EQ(roce::event_name(20), "DeviceSpeedChange");
  EXPECT_EQ(roce::event_name(23), "Unknown(23)");
}

}  // namespace
