/*
 * Checks the address type from outside: text goes through the parser and is compared with what the
 * object prints, and the filled socket structures are read back field by field. A table drives the
 * accepted and refused spellings. The second test dereferences parse results without checking
 * them, so its address literals must be valid.
 */
#include "common/src/yaml_net.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

using vantu::yaml::SocketAddress;

TEST(SocketAddress, ParsesNumericFormsOnly) {
  struct Case {
    const char* text;
    const char* shown;  // nullptr: refused
  };
  // Where the two texts differ, printing has normalised the input: FD00:0:0::1 comes back as
  // fd00::1, and port 009 as 9.
  const Case cases[] = {
      {"0.0.0.0:9900", "0.0.0.0:9900"},
      {"127.0.0.1:0", "127.0.0.1:0"},
      {"10.1.2.3:65535", "10.1.2.3:65535"},
      {"[::1]:9900", "[::1]:9900"},
      {"[FD00:0:0::1]:80", "[fd00::1]:80"},
      {"[::ffff:1.2.3.4]:1", "[::ffff:1.2.3.4]:1"},
      {"1.2.3.4:009", "1.2.3.4:9"},
      {"", nullptr},
      {"localhost:9900", nullptr},
      {"1.2.3.4", nullptr},
      {"1.2.3.4:", nullptr},
      {"1.2.3.4:65536", nullptr},
      {"1.2.3.4:+80", nullptr},
      {"1.2.3.4:80 ", nullptr},
      {" 1.2.3.4:80", nullptr},
      {"01.2.3.4:80", nullptr},
      {"1.2.3:80", nullptr},
      {"256.1.1.1:80", nullptr},
      {"::1:9900", nullptr},
      {"[::1]", nullptr},
      {"[::1]:", nullptr},
      {"[::1]x:80", nullptr},
      {"[fe80::1%eth0]:80", nullptr},
      {"[1.2.3.4]:80", nullptr},
  };
  for (const Case& c : cases) {
    auto a = SocketAddress::parse(c.text);
    if (c.shown) {
      // ASSERT leaves the test here, before the next line would dereference an empty optional.
      ASSERT_TRUE(a.has_value()) << c.text;
      EXPECT_EQ(a->to_string(), c.shown);
    } else {
      EXPECT_FALSE(a.has_value()) << c.text;
    }
  }
}

TEST(SocketAddress, LoopbackPortAndSockaddr) {
  EXPECT_TRUE(SocketAddress::parse("127.9.9.9:1")->is_loopback());
  EXPECT_TRUE(SocketAddress::parse("[::1]:1")->is_loopback());
  EXPECT_FALSE(SocketAddress::parse("0.0.0.0:1")->is_loopback());
  EXPECT_FALSE(SocketAddress::parse("[::ffff:127.0.0.1]:1")->is_loopback());
  EXPECT_FALSE(SocketAddress::parse("[::]:1")->is_loopback());

  auto a = SocketAddress::parse("10.0.0.7:9900")->with_port(9901);
  EXPECT_EQ(a.to_string(), "10.0.0.7:9901");
  EXPECT_EQ(a.ip_string(), "10.0.0.7");

  sockaddr_storage ss;
  EXPECT_EQ(a.to_sockaddr(ss), sizeof(sockaddr_in));
  auto* in = reinterpret_cast<sockaddr_in*>(&ss);
  EXPECT_EQ(in->sin_family, AF_INET);
  EXPECT_EQ(ntohs(in->sin_port), 9901);
  EXPECT_EQ(ntohl(in->sin_addr.s_addr), 0x0a000007u);

  auto b = *SocketAddress::parse("[::1]:5");
  EXPECT_EQ(b.to_sockaddr(ss), sizeof(sockaddr_in6));
  EXPECT_EQ(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_family, AF_INET6);
  EXPECT_EQ(b, SocketAddress::v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 5));

  // A link-local address keeps its interface: in its text and in the socket address.
  auto link = SocketAddress::parse("[fe80::1]:8000")->with_scope_id(3);
  EXPECT_EQ(link.to_string(), "[fe80::1%3]:8000");
  EXPECT_EQ(link.to_sockaddr(ss), sizeof(sockaddr_in6));
  EXPECT_EQ(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_scope_id, 3u);
  // Equality includes the scope: same IP and port, but scope 3 against 0.
  EXPECT_NE(link, *SocketAddress::parse("[fe80::1]:8000"));
  EXPECT_EQ(a.with_scope_id(3).scope_id(), 0u);  // IPv4 has none
}
