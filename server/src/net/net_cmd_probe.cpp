// `vantu net probe`: a NIC's priority, pause, PFC and discard counters through `ethtool -S`.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <filesystem>

#include "client/src/gpu/mod.hpp"
#include "common/src/sysfs_root.hpp"
#include "server/src/net/net_cmd.hpp"

extern char** environ;

namespace vantu::main_linux::net {

namespace {

struct Output {
  int status = 0;  // wait status
  std::string out, err;
};

// Runs `ethtool -S <ifname>` with an argument vector (no shell), collecting both streams.
vantu::Result<Output> run_ethtool(const std::string& ifname) {
  int out_pipe[2], err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return vantu::fail(vantu::Error::os(errno));
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    const int e = errno;
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    return vantu::fail(vantu::Error::os(e));
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err_pipe[1], 2);
  std::string prog = "ethtool", opt = "-S", name = ifname;
  char* argv[] = {prog.data(), opt.data(), name.data(), nullptr};
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, "ethtool", &fa, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (rc != 0) {
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    return vantu::fail(vantu::Error::os(rc));
  }
  Output o;
  std::array<pollfd, 2> fds{pollfd{out_pipe[0], POLLIN, 0}, pollfd{err_pipe[0], POLLIN, 0}};
  std::string* sinks[] = {&o.out, &o.err};
  int open = 2;
  char buf[65536];
  while (open > 0) {
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  for (auto& f : fds)
    if (f.fd >= 0) ::close(f.fd);
  while (::waitpid(pid, &o.status, 0) < 0 && errno == EINTR) {
  }
  return o;
}

}  // namespace

vantu::Status check_interface_name(const std::string& name) {
  const bool bad = name.empty() || name.size() > 15 || name.front() == '-' ||
                   std::any_of(name.begin(), name.end(), [](char ch) {
                     const auto c = static_cast<unsigned char>(ch);
                     return c == '/' || c == ' ' || (c >= '\t' && c <= '\r') || c < 0x20 || c == 0x7f;
                   });
  if (bad) return vantu::fail(fmt::format("invalid interface name '{}'", name));
  return {};
}

std::vector<std::string> counter_lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) nl = text.size();
    std::string line = text.substr(pos, nl - pos);
    pos = nl + 1;
    if (!line.empty() && line.back() == '\r' && nl < text.size()) line.pop_back();
    std::string lower = line;
    for (char& c : lower)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (lower.find("prio") == std::string::npos && lower.find("pause") == std::string::npos &&
        lower.find("pfc") == std::string::npos && lower.find("discard") == std::string::npos)
      continue;
    constexpr std::string_view ws = " \t\n\r\f\v";
    const auto b = line.find_first_not_of(ws);
    out.push_back(b == std::string::npos ? std::string() : line.substr(b, line.find_last_not_of(ws) - b + 1));
  }
  return out;
}

vantu::Status probe(const Probe& args) {
  namespace fs = std::filesystem;
  std::string ifname, label;
  if (args.netdev) {
    ifname = *args.netdev;
    label = fmt::format("netdev {} (explicit --netdev override)", ifname);
  } else {
    const std::string dir = vantu::sysfs::path(fmt::format("class/infiniband/{}/device/net", args.device));
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return vantu::fail(vantu::Error::os(ec.value(), fmt::format("reading {}", dir)));
    std::vector<std::string> names;
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
      if (ec) break;
      names.push_back(it->path().filename().string());
    }
    if (ec) return vantu::fail(vantu::Error::os(ec.value(), fmt::format("reading an entry in {}", dir)));
    std::sort(names.begin(), names.end());
    if (names.empty()) return vantu::fail(fmt::format("no netdev found for {}", args.device));
    if (names.size() > 1)
      fmt::print(stderr, "warning: {} exposes multiple netdevs ({}); probing {}\n", args.device,
                 fmt::join(names, ", "), names.front());
    ifname = names.front();
    label = fmt::format("device {} -> netdev {}", args.device, ifname);
  }
  // The name becomes an argument of ethtool: it must never read as an option.
  if (auto ok = check_interface_name(ifname); !ok) return ok;
  fmt::print("{}\n\n", label);
  std::fflush(stdout);

  auto run = run_ethtool(ifname);
  if (!run) return vantu::fail(std::move(run.error()).context("running `ethtool -S` (is ethtool installed?)"));
  if (!WIFEXITED(run->status) || WEXITSTATUS(run->status) != 0) {
    // ethtool's own words, as it wrote them (its closing newline included).
    return vantu::fail(fmt::format("ethtool -S {} failed: {}", ifname, vantu_client::gpu::detail::lossy_utf8(run->err)));
  }
  const auto lines = counter_lines(vantu_client::gpu::detail::lossy_utf8(run->out));
  for (const auto& l : lines) fmt::print("{}\n", l);
  if (lines.empty()) fmt::print("(no prio/pause/pfc/discard counters exposed by {})\n", ifname);
  fmt::print(
      "\nRun this before and after a load burst and diff the counters: the PFC/\n"
      "pause counters on the RoCE priority should move, and discards should not.\n");
  std::fflush(stdout);
  return {};
}

}  // namespace vantu::main_linux::net
