// Load tool of the router's completion road, in one run against the same fake vLLM server:
//   open-loop load (default 1,000 requests/s for 20 s over keep-alive connections) straight to
//   the fake and through a `vantu router --no-handoff` child in front of it, latency measured from
//   each request's scheduled send time (no coordinated omission);
//   saturation with 64 connections on both paths, in two placements: everything sharing all CPUs,
//   and the router on CPUs of its own with the load tool and the fake on the rest, as separate
//   hosts would run them (on one box the first measures how the three processes share the CPUs
//   as much as the router), with the CPU time per request that wrk, the fake and the router
//   spent in those runs (with wrk);
//   one large streamed answer on both paths: rate, first byte, and the router's RSS growth.
//
//   router_load_bench [--rate N] [--seconds S] [--connections C] [--saturate-seconds S]
//                     [--saturate-connections C] [--stream-mib M] [--compare-bin PATH] [--rounds R]
//                     [--handoff-runs N] [--router-cpus LIST]
//
// Saturation load comes from `wrk -t4 -c<C>` when wrk is on PATH (a POST of the short completion
// body through a Lua script written to a temporary directory; any socket error or non-2xx answer
// fails the run), else from the bench's own closed loop of C blocking connections. wrk is a
// reference load tool that whoever runs the bench installs (Debian: `apt-get install wrk`); the
// build does not need it.
//
// --router-cpus takes a list such as "5-7" or "2,3,6" (default: the last 3 CPUs this process may
// run on); the fake's threads and the load tool run on the other CPUs of the process's mask.
//
// Last, N split runs (default 200; 0 skips them) against a real store time the hand-off wait.
//
// Each measurement runs in R rounds that take the paths in turn (direct, router, compared), the
// order rotated from round to round, so that a change in the machine's load touches every path
// alike and no path always runs first; latencies are pooled over the rounds, rates and first bytes
// are the rounds' medians. Saturation rounds take both placements, their order alternating.
//
// --compare-bin runs a second `vantu` build's router beside this build's, in front of the same
// fake and in the same run, so that a change is measured against its predecessor under the same
// machine load.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/e2e/e2e_server.hpp"
#include "tests/fakes/fake_vllm/fake_vllm.hpp"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// CPU numbers, ascending.
using Cpus = std::vector<int>;

Cpus own_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  Cpus out;
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return out;
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &set)) out.push_back(c);
  return out;
}

cpu_set_t to_set(const Cpus& cpus) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int c : cpus) CPU_SET(c, &set);
  return set;
}

// "5-7", "2,3,6" or a mix; none for a malformed list.
std::optional<Cpus> parse_cpus(const std::string& text) {
  Cpus out;
  std::stringstream in(text);
  std::string item;
  while (std::getline(in, item, ',')) {
    char* end = nullptr;
    const long lo = std::strtol(item.c_str(), &end, 10);
    long hi = lo;
    if (end == item.c_str()) return std::nullopt;
    if (*end == '-') {
      const char* from = end + 1;
      hi = std::strtol(from, &end, 10);
      if (end == from) return std::nullopt;
    }
    if (*end != '\0' || lo < 0 || hi < lo || hi >= CPU_SETSIZE) return std::nullopt;
    for (long c = lo; c <= hi; ++c) out.push_back(static_cast<int>(c));
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  if (out.empty()) return std::nullopt;
  return out;
}

std::string cpus_text(const Cpus& cpus) {
  std::string out;
  for (std::size_t i = 0; i < cpus.size();) {
    std::size_t j = i;
    while (j + 1 < cpus.size() && cpus[j + 1] == cpus[j] + 1) ++j;
    if (!out.empty()) out += ',';
    out += std::to_string(cpus[i]);
    if (j > i) out += '-' + std::to_string(cpus[j]);
    i = j + 1;
  }
  return out;
}

// Binds the calling thread to `cpus` (empty: left as it is).
void pin_self(const Cpus& cpus) {
  if (cpus.empty()) return;
  const cpu_set_t set = to_set(cpus);
  ::pthread_setaffinity_np(::pthread_self(), sizeof set, &set);
}

// Starts `args[0]` with standard output and error to the files named (opened for writing) and
// bound to `cpus` (empty: this process's own), set between fork and exec so that every thread the
// program starts inherits it; no other descriptor is passed on. Only async-signal-safe calls run
// in the child.
pid_t spawn_on(const std::vector<std::string>& args, char** env, const std::string& out, const std::string& err,
               const Cpus& cpus) {
  std::vector<char*> av;
  for (const auto& a : args) av.push_back(const_cast<char*>(a.c_str()));
  av.push_back(nullptr);
  const cpu_set_t set = to_set(cpus);
  const bool pin = !cpus.empty();
  const pid_t pid = ::fork();
  if (pid != 0) return pid;  // the parent, or -1
  if (pin && ::sched_setaffinity(0, sizeof set, &set) != 0) ::_exit(126);
  const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  const int e = out == err ? o : ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (o < 0 || e < 0 || ::dup2(o, 1) < 0 || ::dup2(e, 2) < 0) ::_exit(126);
  // The fake's sockets are not close-on-exec: a child holding them would keep connections open,
  // and wrk refuses descriptors numbered above its event table (a "connect" error).
  ::close_range(3, ~0u, 0);
  ::execve(av[0], av.data(), env);
  ::_exit(127);
}

// The first executable `name` on PATH, or none.
std::optional<std::string> on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  if (!path) return std::nullopt;
  std::stringstream in(path);
  std::string dir;
  while (std::getline(in, dir, ':')) {
    if (dir.empty()) continue;
    const std::string p = dir + "/" + name;
    struct stat st{};
    if (::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0) return p;
  }
  return std::nullopt;
}

// A blocking HTTP/1.1 client over one keep-alive connection to 127.0.0.1.
class Conn {
 public:
  explicit Conn(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd_);
      fd_ = -1;
      return;
    }
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    timeval tv{30, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~Conn() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }

  struct Result {
    bool ok = false;
    unsigned status = 0;
    std::uint64_t body_bytes = 0;
    Clock::time_point first_byte;
  };
  // Sends the request and reads the whole answer (Content-Length or chunked), counting the body.
  // Body bytes are received straight into a sink and dropped: the load tool copies each byte
  // once, as little as it can, so that it is not what limits a streamed answer's rate.
  Result exchange(const std::string& request) {
    Result r;
    if (!send_all(request)) return r;
    std::size_t head_end;
    while ((head_end = buffered().find("\r\n\r\n")) == std::string_view::npos)
      if (!fill(&r)) return r;
    std::string head(buffered().substr(0, head_end));
    pos_ += head_end + 4;
    if (head.size() < 12) return r;
    r.status = static_cast<unsigned>(std::atoi(head.c_str() + 9));
    std::string lower = head;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower.find("transfer-encoding: chunked") != std::string::npos) {
      while (true) {
        std::size_t eol;
        while ((eol = buffered().find("\r\n")) == std::string_view::npos)
          if (!fill(&r)) return r;
        const std::uint64_t n = std::strtoull(buf_.c_str() + pos_, nullptr, 16);
        pos_ += eol + 2;
        if (n == 0) {
          while (buffered().find("\r\n") == std::string_view::npos)
            if (!fill(&r)) return r;
          pos_ += buffered().find("\r\n") + 2;
          break;
        }
        if (!skip(n + 2, &r)) return r;
        r.body_bytes += n;
      }
    } else {
      auto p = lower.find("content-length:");
      const std::uint64_t left = p == std::string::npos ? 0 : std::strtoull(lower.c_str() + p + 15, nullptr, 10);
      if (!skip(left, &r)) return r;
      r.body_bytes = left;
    }
    r.ok = true;
    return r;
  }

 private:
  std::string_view buffered() const { return std::string_view(buf_).substr(pos_); }
  bool send_all(const std::string& s) {
    std::size_t off = 0;
    while (off < s.size()) {
      ssize_t n = ::send(fd_, s.data() + off, s.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += static_cast<std::size_t>(n);
    }
    return true;
  }
  void first_byte(Result* r) {
    if (r->first_byte == Clock::time_point{}) r->first_byte = Clock::now();
  }
  bool fill(Result* r) {
    if (pos_ == buf_.size()) {
      buf_.clear();
      pos_ = 0;
    }
    char tmp[1 << 16];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    first_byte(r);
    buf_.append(tmp, static_cast<std::size_t>(n));
    return true;
  }
  // Drops the next `n` bytes of the answer: first what is buffered, then received into the sink,
  // never past them.
  bool skip(std::uint64_t n, Result* r) {
    const std::uint64_t have = std::min<std::uint64_t>(n, buf_.size() - pos_);
    pos_ += have;
    n -= have;
    if (n > 0 && !sink_) sink_ = std::make_unique_for_overwrite<char[]>(kSink);
    while (n > 0) {
      ssize_t got = ::recv(fd_, sink_.get(), static_cast<std::size_t>(std::min<std::uint64_t>(n, kSink)), 0);
      if (got <= 0) return false;
      first_byte(r);
      n -= static_cast<std::uint64_t>(got);
    }
    return true;
  }
  static constexpr std::size_t kSink = 1 << 20;
  int fd_ = -1;
  std::string buf_;
  std::size_t pos_ = 0;  // where the bytes of buf_ not parsed yet begin
  std::unique_ptr<char[]> sink_;
};

std::string request(const std::string& body) {
  return "POST /v1/completions HTTP/1.1\r\nhost: 127.0.0.1\r\ncontent-type: application/json\r\ncontent-length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

double pct(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())))];
}

struct OpenLoop {
  std::vector<double> latencies_ms;
  std::size_t failed = 0;
};

// Request i is due at start + i / rate; connection i % C sends it.
OpenLoop open_loop(std::uint16_t port, double rate, double seconds, int conns, const std::string& req) {
  const std::size_t total = static_cast<std::size_t>(rate * seconds);
  const auto start = Clock::now() + 200ms;
  std::vector<std::vector<double>> lat(static_cast<std::size_t>(conns));
  std::atomic<std::size_t> failed{0};
  std::vector<std::thread> threads;
  for (int c = 0; c < conns; ++c) {
    threads.emplace_back([&, c] {
      Conn conn(port);
      if (!conn.ok()) {
        failed += total / static_cast<std::size_t>(conns);
        return;
      }
      for (std::size_t i = static_cast<std::size_t>(c); i < total; i += static_cast<std::size_t>(conns)) {
        const auto due = start + std::chrono::nanoseconds(static_cast<std::int64_t>(1e9 * static_cast<double>(i) / rate));
        std::this_thread::sleep_until(due);
        auto r = conn.exchange(req);
        const auto done = Clock::now();
        if (!r.ok || r.status != 200) {
          ++failed;
          continue;
        }
        lat[static_cast<std::size_t>(c)].push_back(std::chrono::duration<double, std::milli>(done - due).count());
      }
    });
  }
  for (auto& t : threads) t.join();
  OpenLoop out;
  out.failed = failed;
  for (auto& l : lat) out.latencies_ms.insert(out.latencies_ms.end(), l.begin(), l.end());
  return out;
}

// The bench's own closed loop, its connection threads on `cpus` (empty: anywhere).
double saturate(std::uint16_t port, double seconds, int conns, const std::string& req, const Cpus& cpus) {
  std::atomic<std::uint64_t> done{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int c = 0; c < conns; ++c)
    threads.emplace_back([&] {
      pin_self(cpus);
      Conn conn(port);
      while (conn.ok() && !stop.load()) {
        auto r = conn.exchange(req);
        if (!r.ok) break;
        done.fetch_add(1);
      }
    });
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const std::uint64_t n = done.load();
  const double el = std::chrono::duration<double>(Clock::now() - t0).count();
  stop = true;
  for (auto& t : threads) t.join();
  return static_cast<double>(n) / el;
}

// User and system CPU time of a resource usage record, in seconds.
double cpu_seconds(const rusage& ru) {
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return s(ru.ru_utime) + s(ru.ru_stime);
}

// CPU time, user and system, of this process (the fake's threads: the bench's own are idle while
// wrk runs).
double own_cpu_s() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return cpu_seconds(ru);
}

// CPU time, user and system, of process `pid` and all its threads so far; 0 when it cannot be read.
double process_cpu_s(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name is in parentheses and may hold spaces: the fields are counted after it.
  const auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string f;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> f; ++i) {
    if (i == 14) utime = std::strtoull(f.c_str(), nullptr, 10);
    if (i == 15) stime = std::strtoull(f.c_str(), nullptr, 10);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

struct WrkRun {
  double rps = 0;
  double requests = 0;
  double cpu_s = 0;  // wrk's own CPU time
};

// One saturation run of wrk against the short completion; none (with the reason in `why`) when
// wrk fails or reports a socket error or an answer that is not 2xx.
std::optional<WrkRun> saturate_wrk(const std::string& wrk, const std::string& dir, std::uint16_t port, int seconds,
                                   int conns, const Cpus& cpus, std::string* why) {
  const std::string out = dir + "/wrk.out";
  const std::vector<std::string> args = {wrk, "-t4", "-c" + std::to_string(conns), "-d" + std::to_string(seconds) + "s",
                                         "-s", dir + "/post.lua", "http://127.0.0.1:" + std::to_string(port) + "/v1/completions"};
  const pid_t pid = spawn_on(args, environ, out, out, cpus);
  int status = 0;
  rusage ru{};
  if (pid < 0 || ::wait4(pid, &status, 0, &ru) != pid) {
    *why = "cannot run wrk";
    return std::nullopt;
  }
  WrkRun run;
  run.cpu_s = cpu_seconds(ru);
  std::ifstream in(out);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto fail = [&](const std::string& what) {
    *why = what + "; wrk said:\n" + text;
    return std::nullopt;
  };
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return fail("wrk exited with status " + std::to_string(status));
  std::optional<double> rps;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    const auto at = line.find_first_not_of(' ');
    if (at == std::string::npos) continue;
    const std::string l = line.substr(at);
    if (l.rfind("Requests/sec:", 0) == 0) rps = std::strtod(l.c_str() + 13, nullptr);
    else if (l.find(" requests in ") != std::string::npos) run.requests = std::strtod(l.c_str(), nullptr);
    else if (l.rfind("Socket errors:", 0) == 0) {
      unsigned long connect = 0, read = 0, write = 0, timeout = 0;
      if (std::sscanf(l.c_str(), "Socket errors: connect %lu, read %lu, write %lu, timeout %lu", &connect, &read, &write,
                      &timeout) != 4 ||
          connect + read + write + timeout > 0)
        return fail("socket errors");
    } else if (l.rfind("Non-2xx or 3xx responses:", 0) == 0) {
      if (std::strtoull(l.c_str() + 25, nullptr, 10) > 0) return fail("answers that are not 2xx");
    }
  }
  if (!rps || *rps <= 0 || run.requests <= 0) return fail("no request rate in the output");
  run.rps = *rps;
  return run;
}

std::uint64_t rss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::strtoull(line.c_str() + 6, nullptr, 10);
  return 0;
}

struct Stream {
  double mb_per_s = 0;
  double first_byte_ms = 0;
  std::uint64_t bytes = 0;
};
Stream stream_once(std::uint16_t port, const std::string& req) {
  Conn conn(port);
  const auto t0 = Clock::now();
  auto r = conn.exchange(req);
  const auto t1 = Clock::now();
  Stream s;
  s.bytes = r.body_bytes;
  s.mb_per_s = static_cast<double>(r.body_bytes) / 1e6 / std::chrono::duration<double>(t1 - t0).count();
  s.first_byte_ms = std::chrono::duration<double, std::milli>(r.first_byte - t0).count();
  return s;
}

std::uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Split runs against a real store: the marker lands `delay` after the prefill answer; the wait
// beyond that delay is the hand-off's detection latency, against the poll interval.
void handoff_wait(int runs, std::chrono::milliseconds delay, unsigned poll_ms) {
  std::string why;
  auto store = vantu::e2e::E2eServer::start({}, &why);
  if (!store) {
    std::printf("hand-off wait: no store (%s)\n", why.c_str());
    return;
  }
  vantu_fakes::FakeVllm prefill("127.0.0.1", 0, store->address(), 2), decode("127.0.0.1", 0, store->address(), 2);
  prefill.script([&](vantu_fakes::VllmScript& s) { s.marker_delay = delay; });
  const std::string dir = std::filesystem::temp_directory_path() / ("router_load_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir + "/client.yaml") << "servers: [\"" << store->address() << "\"]\ntransport: tcp\n";
  const std::uint16_t port = free_port();
  std::vector<std::string> args = {VANTU_BIN, "router", "--listen", "127.0.0.1:" + std::to_string(port), "--server", prefill.url(),
                                   "--server", decode.url(), "--aggregate-below", "0", "--handoff-poll-ms",
                                   std::to_string(poll_ms)};
  std::vector<char*> av;
  for (auto& a : args) av.push_back(a.data());
  av.push_back(nullptr);
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e)
    if (std::string(*e).rfind("VANTU_", 0) != 0) env.push_back(*e);
  env.push_back("VANTU_CONFIG=" + dir + "/client.yaml");
  std::vector<char*> ev;
  for (auto& e : env) ev.push_back(e.data());
  ev.push_back(nullptr);
  const std::string log = dir + "/router.log";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = -1;
  posix_spawn(&pid, VANTU_BIN, &fa, nullptr, av.data(), ev.data());
  posix_spawn_file_actions_destroy(&fa);
  const std::string body = std::string(R"({"model":"m","prompt":")") + std::string(8192, 'a') + R"(","max_tokens":4})";
  bool up = false;
  for (int i = 0; i < 300 && !up; ++i) {
    std::this_thread::sleep_for(50ms);
    Conn c(port);
    if (c.ok()) up = c.exchange(request(R"({"prompt":"x"})")).status == 200;
  }
  if (up) {
    Conn c(port);
    for (int i = 0; i < runs; ++i) c.exchange(request(body));
  }
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  std::vector<double> extra_ms;
  std::size_t ok = 0;
  std::ifstream in(log);
  std::string line;
  while (std::getline(in, line)) {
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_discarded() || j.value("target", "") != "vantu_router::request") continue;
    const auto& f = j["fields"];
    if (f.value("decision", "") != "split") continue;
    if (f.value("handoff", "") == "ok") ++ok;
    if (f.contains("wait_s")) extra_ms.push_back(f["wait_s"].get<double>() * 1000.0 - static_cast<double>(delay.count()));
  }
  std::filesystem::remove_all(dir);
  std::printf("hand-off wait after the marker lands (%zu split runs, %zu ok, handoff_poll_ms %u)\n  p50 %.2f ms  p99 %.2f ms  (target p50 at most %u ms)\n",
              extra_ms.size(), ok, poll_ms, pct(extra_ms, 0.5), pct(extra_ms, 0.99), 2 * poll_ms);
}

// A `vantu router --no-handoff` child in front of the fake, with its output dropped.
struct Router {
  std::string label;
  std::uint16_t port = 0;
  pid_t pid = -1;
};

std::optional<Router> start_router(const std::string& label, const std::string& bin, const std::string& upstream,
                                   const std::string& probe_body, const Cpus& cpus = {}) {
  Router r;
  r.label = label;
  r.port = free_port();
  const std::vector<std::string> args = {bin, "router", "--listen", "127.0.0.1:" + std::to_string(r.port), "--no-handoff",
                                         "--server", upstream};
  r.pid = spawn_on(args, environ, "/dev/null", "/dev/null", cpus);
  if (r.pid < 0) {
    std::fprintf(stderr, "cannot start the router %s\n", bin.c_str());
    return std::nullopt;
  }
  bool up = false;
  for (int i = 0; i < 300 && !up; ++i) {
    std::this_thread::sleep_for(50ms);
    Conn c(r.port);
    if (c.ok()) up = c.exchange(request(probe_body)).status == 200;
  }
  if (!up) {
    std::fprintf(stderr, "the router %s did not come up\n", bin.c_str());
    ::kill(r.pid, SIGKILL);
    ::waitpid(r.pid, nullptr, 0);
    return std::nullopt;
  }
  return r;
}

void stop_router(const Router& r) {
  ::kill(r.pid, SIGTERM);
  ::waitpid(r.pid, nullptr, 0);
}

}  // namespace

int main(int argc, char** argv) {
  double rate = 1000, seconds = 20, sat_seconds = 10;
  int conns = 16, sat_conns = 64;
  std::uint64_t stream_mib = 1024;
  std::string compare_bin;
  int rounds = 3;
  int handoff_runs = 200;
  std::optional<std::string> router_cpus_arg;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    const std::string v = argv[i + 1];
    if (a == "--rate") rate = std::stod(v);
    else if (a == "--seconds") seconds = std::stod(v);
    else if (a == "--connections") conns = std::stoi(v);
    else if (a == "--saturate-seconds") sat_seconds = std::stod(v);
    else if (a == "--saturate-connections") sat_conns = std::stoi(v);
    else if (a == "--stream-mib") stream_mib = std::stoull(v);
    else if (a == "--compare-bin") compare_bin = v;
    else if (a == "--rounds") rounds = std::max(1, std::stoi(v));
    else if (a == "--handoff-runs") handoff_runs = std::max(0, std::stoi(v));
    else if (a == "--router-cpus") router_cpus_arg = v;
  }
  // The placements of the saturation step: all CPUs of this process shared, and (with four CPUs
  // or more, or a list given) the router's own CPUs apart from those of the fake and load tool.
  const Cpus all_cpus = own_cpus();
  Cpus router_cpus, rest_cpus;
  if (router_cpus_arg) {
    auto parsed = parse_cpus(*router_cpus_arg);
    if (!parsed) {
      std::fprintf(stderr, "--router-cpus: not a CPU list: %s\n", router_cpus_arg->c_str());
      return 2;
    }
    router_cpus = *parsed;
  } else if (all_cpus.size() >= 4) {
    router_cpus.assign(all_cpus.end() - 3, all_cpus.end());
  }
  for (int c : all_cpus)
    if (std::find(router_cpus.begin(), router_cpus.end(), c) == router_cpus.end()) rest_cpus.push_back(c);
  if (router_cpus_arg) {
    const bool inside = std::all_of(router_cpus.begin(), router_cpus.end(), [&](int c) {
      return std::find(all_cpus.begin(), all_cpus.end(), c) != all_cpus.end();
    });
    if (!inside || rest_cpus.empty()) {
      std::fprintf(stderr, "--router-cpus %s: must be CPUs of this process (%s) and leave some to the others\n",
                   router_cpus_arg->c_str(), cpus_text(all_cpus).c_str());
      return 2;
    }
  }
  // The fake keeps a record of every request it receives (for tests); each run starts with an
  // empty one, or millions of records held under its lock slow it down as the bench goes on.
  vantu_fakes::FakeVllm fake("127.0.0.1", 0, std::nullopt, 4);

  const std::string short_body = R"({"model":"m","prompt":"Say hello","max_tokens":8})";
  std::vector<Router> routers;
  if (auto r = start_router("router", VANTU_BIN, fake.url(), short_body)) routers.push_back(*r);
  else return 1;
  if (!compare_bin.empty()) {
    if (auto r = start_router("compared", compare_bin, fake.url(), short_body)) routers.push_back(*r);
    else {
      stop_router(routers[0]);
      return 1;
    }
  }
  double load[3] = {0, 0, 0};
  if (FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(f, "%lf %lf %lf", &load[0], &load[1], &load[2]) != 3) load[0] = -1;
    std::fclose(f);
  }
  std::printf("machine load average: %.2f %.2f %.2f on %u cores\n", load[0], load[1], load[2],
              std::thread::hardware_concurrency());
  if (!compare_bin.empty()) std::printf("compared: %s\n", compare_bin.c_str());

  const std::string req = request(short_body);
  // Path 0 is the fake itself, then the routers in front of it.
  std::vector<std::pair<std::string, std::uint16_t>> paths = {{"direct", fake.port()}};
  for (const auto& r : routers) paths.emplace_back(r.label, r.port);
  const std::size_t np = paths.size();

  // The path taken at step `i` of round `round`.
  auto path_at = [np](int round, std::size_t i) { return (i + static_cast<std::size_t>(round)) % np; };

  std::vector<OpenLoop> lat(np);
  for (int round = 0; round < rounds; ++round)
    for (std::size_t i = 0; i < np; ++i) {
      const std::size_t p = path_at(round, i);
      fake.clear_received();
      auto got = open_loop(paths[p].second, rate, seconds / rounds, conns, req);
      lat[p].failed += got.failed;
      lat[p].latencies_ms.insert(lat[p].latencies_ms.end(), got.latencies_ms.begin(), got.latencies_ms.end());
    }
  std::printf("open loop %.0f req/s for %.0f s over %d connections (%d rounds)\n", rate, seconds, conns, rounds);
  const double d50 = pct(lat[0].latencies_ms, 0.5);
  for (std::size_t p = 0; p < np; ++p) {
    const double p50 = pct(lat[p].latencies_ms, 0.5), p99 = pct(lat[p].latencies_ms, 0.99);
    std::printf("  %s: p50 %.3f ms  p99 %.3f ms  (%zu ok, %zu failed)\n", paths[p].first.c_str(), p50, p99,
                lat[p].latencies_ms.size(), lat[p].failed);
    if (p > 0) std::printf("  %s p50 - direct p50: %.3f ms (target below 1 ms)\n", paths[p].first.c_str(), p50 - d50);
  }

  const std::optional<std::string> wrk = on_path("wrk");
  std::string wrk_dir;
  if (wrk) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "router_load_wrk_XXXXXX").string();
    if (::mkdtemp(tmpl.data())) wrk_dir = tmpl;
    // A Lua long string: the body's quotes need no escaping.
    std::ofstream(wrk_dir + "/post.lua") << "wrk.method = \"POST\"\nwrk.headers[\"Content-Type\"] = \"application/json\"\n"
                                         << "wrk.body = [[" << short_body << "]]\n";
  }
  const bool use_wrk = wrk && !wrk_dir.empty();
  // wrk takes whole seconds.
  const int wrk_seconds = std::max(1, static_cast<int>(std::lround(sat_seconds / rounds)));

  struct Placement {
    std::string name;
    Cpus fake_cpus;  // the fake's threads and the load tool
    std::vector<Router> routers;  // in front of the fake; empty: the shared ones
    std::vector<std::uint16_t> ports;  // per path
    std::vector<std::vector<double>> rates;  // per path, one per round
    // Per path, over its rounds: requests answered and CPU seconds spent by the load tool, the
    // fake and the router; on one box the three share the CPUs, so these set the shared rates.
    struct Spent {
      double requests = 0, load_s = 0, fake_s = 0, router_s = 0;
    };
    std::vector<Spent> spent;
  };
  std::vector<Placement> placements;
  {
    Placement shared;
    shared.name = "all CPUs shared (" + cpus_text(all_cpus) + "): router, fake and load tool";
    shared.fake_cpus = all_cpus;
    for (const auto& path : paths) shared.ports.push_back(path.second);
    placements.push_back(std::move(shared));
  }
  bool failed = false;
  if (!router_cpus.empty() && !rest_cpus.empty()) {
    Placement apart;
    apart.name = "router on CPUs " + cpus_text(router_cpus) + ", fake and load tool on CPUs " + cpus_text(rest_cpus);
    apart.fake_cpus = rest_cpus;
    apart.ports.push_back(fake.port());
    for (const auto& r : routers) {
      auto started = start_router(r.label, r.label == "compared" ? compare_bin : std::string(VANTU_BIN), fake.url(),
                                  short_body, router_cpus);
      if (!started) {
        failed = true;
        break;
      }
      apart.routers.push_back(*started);
      apart.ports.push_back(started->port);
    }
    placements.push_back(std::move(apart));
  } else {
    std::printf("saturation: %zu CPUs, too few to give the router CPUs of its own\n", all_cpus.size());
  }
  for (auto& pl : placements) {
    pl.rates.resize(np);
    pl.spent.resize(np);
  }
  std::string why;
  for (int round = 0; round < rounds && !failed; ++round)
    for (std::size_t k = 0; k < placements.size() && !failed; ++k) {
      Placement& pl = placements[(k + static_cast<std::size_t>(round)) % placements.size()];
      if (!fake.pin_threads(pl.fake_cpus)) std::fprintf(stderr, "cannot bind the fake's threads to CPUs %s\n", cpus_text(pl.fake_cpus).c_str());
      for (std::size_t i = 0; i < np && !failed; ++i) {
        const std::size_t p = path_at(round, i);
        fake.clear_received();
        if (use_wrk) {
          const pid_t router = p == 0 ? -1 : (pl.routers.empty() ? routers[p - 1] : pl.routers[p - 1]).pid;
          const double fake_before = own_cpu_s(), router_before = router < 0 ? 0 : process_cpu_s(router);
          auto got = saturate_wrk(*wrk, wrk_dir, pl.ports[p], wrk_seconds, sat_conns, pl.fake_cpus, &why);
          if (!got) {
            std::fprintf(stderr, "saturation of %s (%s) failed: %s\n", paths[p].first.c_str(), pl.name.c_str(), why.c_str());
            failed = true;
            break;
          }
          pl.rates[p].push_back(got->rps);
          auto& sp = pl.spent[p];
          sp.requests += got->requests;
          sp.load_s += got->cpu_s;
          sp.fake_s += own_cpu_s() - fake_before;
          if (router >= 0) sp.router_s += process_cpu_s(router) - router_before;
        } else {
          pl.rates[p].push_back(saturate(pl.ports[p], sat_seconds / rounds, sat_conns, req, pl.fake_cpus));
        }
      }
    }
  fake.pin_threads(all_cpus);
  for (auto& pl : placements)
    for (const auto& r : pl.routers) stop_router(r);
  if (!wrk_dir.empty()) std::filesystem::remove_all(wrk_dir);
  if (failed) {
    for (const auto& r : routers) stop_router(r);
    return 1;
  }
  if (use_wrk)
    std::printf("saturation, wrk -t4 -c%d for %d s per run (%d rounds, medians)\n", sat_conns, wrk_seconds, rounds);
  else
    std::printf("saturation, own closed loop of %d connections (no wrk on PATH) for %.1f s per run (%d rounds, medians)\n",
                sat_conns, sat_seconds / rounds, rounds);
  for (const auto& pl : placements) {
    std::printf("  %s\n", pl.name.c_str());
    const double ds = pct(pl.rates[0], 0.5);
    std::printf("    direct %.0f req/s\n", ds);
    for (std::size_t p = 1; p < np; ++p) {
      const double rs = pct(pl.rates[p], 0.5);
      std::printf("    %s %.0f req/s  ratio %.2f (target at least 0.7)\n", paths[p].first.c_str(), rs, rs / ds);
    }
    if (use_wrk) {
      std::printf("    CPU time per request (user and system):\n");
      for (std::size_t p = 0; p < np; ++p) {
        const auto& sp = pl.spent[p];
        if (sp.requests <= 0) continue;
        const double us = 1e6 / sp.requests;
        std::printf("      %s: wrk %.1f us, fake %.1f us", paths[p].first.c_str(), sp.load_s * us, sp.fake_s * us);
        if (p > 0) std::printf(", router %.1f us", sp.router_s * us);
        std::printf("\n");
      }
    }
  }

  fake.script([&](vantu_fakes::VllmScript& s) { s.stream_bytes = stream_mib << 20; });
  const std::string stream_req = request(R"({"model":"m","prompt":"Say hello","stream":true})");
  std::vector<std::vector<double>> rate_mb(np), first_ms(np);
  std::vector<double> rss_growth(np, 0);
  std::vector<std::uint64_t> bytes(np, 0);
  for (int round = 0; round < rounds; ++round)
    for (std::size_t i = 0; i < np; ++i) {
      const std::size_t p = path_at(round, i);
      fake.clear_received();
      const pid_t pid = p == 0 ? -1 : routers[p - 1].pid;
      const std::uint64_t rss0 = pid > 0 ? rss_kib(pid) : 0;
      std::atomic<std::uint64_t> peak{rss0};
      std::atomic<bool> done{false};
      std::thread watch([&] {
        while (pid > 0 && !done.load()) {
          peak = std::max<std::uint64_t>(peak.load(), rss_kib(pid));
          std::this_thread::sleep_for(20ms);
        }
      });
      auto got = stream_once(paths[p].second, stream_req);
      done = true;
      watch.join();
      rate_mb[p].push_back(got.mb_per_s);
      first_ms[p].push_back(got.first_byte_ms);
      bytes[p] = got.bytes;
      if (pid > 0) rss_growth[p] = std::max(rss_growth[p], static_cast<double>(peak.load() - rss0) / 1024.0);
    }
  std::printf("streamed answer of %llu MiB (%d rounds, medians)\n", static_cast<unsigned long long>(stream_mib), rounds);
  const double dr = pct(rate_mb[0], 0.5), df = pct(first_ms[0], 0.5);
  std::printf("  direct %.0f MB/s first byte %.3f ms\n", dr, df);
  for (std::size_t p = 1; p < np; ++p) {
    const char* name = paths[p].first.c_str();
    std::printf("  %s %.0f MB/s first byte %.3f ms (%+.3f ms)  ratio %.2f (target at least 0.8)\n"
                "  %s RSS growth %.1f MiB at most (target under 32 MiB)\n",
                name, pct(rate_mb[p], 0.5), pct(first_ms[p], 0.5), pct(first_ms[p], 0.5) - df, pct(rate_mb[p], 0.5) / dr, name,
                rss_growth[p]);
    if (bytes[p] != bytes[0])
      std::printf("  byte counts differ: direct %llu %s %llu\n", static_cast<unsigned long long>(bytes[0]), name,
                  static_cast<unsigned long long>(bytes[p]));
  }
  for (const auto& r : routers) stop_router(r);
  if (handoff_runs > 0) handoff_wait(handoff_runs, 20ms, 5);
  return 0;
}
