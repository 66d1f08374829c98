// Loopback port helpers shared by the end-to-end tests that start `vantu` servers.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>

namespace vantu::e2e {

inline bool port_free(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

namespace detail {

// Test ports come from below the kernel's ephemeral range, which outgoing connections and
// bind-to-port-0 draw from: a port picked there can be taken by any socket between the pick
// and the child's bind. A lock file per port, held until this process exits, keeps test
// processes running side by side from picking the same one.
inline std::pair<unsigned, unsigned> pick_range() {
  unsigned lo = 32768, hi = 60999;
  if (FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
    if (std::fscanf(f, "%u %u", &lo, &hi) != 2) lo = 32768;
    std::fclose(f);
  }
  if (lo >= 12000) return {10000, lo};
  return {hi + 1 < 65000 ? hi + 1 : 10000, 65535};  // an unusual range: above it, or anywhere
}

inline bool claim(std::uint16_t port) {
  static const std::string dir = [] {
    std::string d = "/tmp/vantu-e2e-ports-" + std::to_string(::getuid());
    ::mkdir(d.c_str(), 0700);
    return d;
  }();
  const std::string path = dir + "/" + std::to_string(port);
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return true;  // no lock to be had: the bind check alone decides
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return false;
  }
  return true;  // the descriptor stays open: the claim lasts as long as the process
}

// A claimed, free port of `count` in a row on 127.0.0.1; 0 when none turned up.
inline std::uint16_t pick(unsigned count) {
  const auto [lo, hi] = pick_range();
  const unsigned span = hi - lo - count;
  static unsigned next = static_cast<unsigned>(::getpid()) * 7919u;
  for (unsigned tries = 0; tries < 4000; ++tries) {
    const auto p = static_cast<std::uint16_t>(lo + (next++ * 197u) % span);
    bool ok = true;
    for (unsigned k = 0; k < count && ok; ++k) ok = port_free(static_cast<std::uint16_t>(p + k));
    for (unsigned k = 0; k < count && ok; ++k) ok = claim(static_cast<std::uint16_t>(p + k));
    if (ok) return p;
  }
  return 0;
}

}  // namespace detail

// A free port on 127.0.0.1 that no other test process picks meanwhile; 0 when none turned up.
inline std::uint16_t free_port() { return detail::pick(1); }

// A free port on 127.0.0.1 whose neighbour (the admin port) is free too; 0 when none turned up.
inline std::uint16_t free_port_pair() { return detail::pick(2); }

inline bool connects(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// A connected loopback socket to `port` whose reads time out after 10 s; -1 when nothing accepts.
inline int connect_to(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace vantu::e2e
