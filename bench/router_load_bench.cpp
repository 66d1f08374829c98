// Load tool of the router's completion road, in one run against the same fake vLLM server:
//   open-loop load (default 1,000 requests/s for 20 s over keep-alive connections) straight to
//   the fake and through a `vantu router --no-handoff` child in front of it, latency measured from
//   each request's scheduled send time (no coordinated omission);
//   closed-loop saturation with 64 connections on both paths;
//   one large streamed answer on both paths: rate, first byte, and the router's RSS growth.
//
//   router_load_bench [--rate N] [--seconds S] [--connections C] [--saturate-seconds S]
//                     [--saturate-connections C] [--stream-mib M] [--compare-bin PATH] [--rounds R]
//                     [--handoff-runs N]
//
// Last, N split runs (default 200; 0 skips them) against a real store time the hand-off wait.
//
// Each measurement runs in R rounds that take the paths in turn (direct, router, compared), the
// order rotated from round to round, so that a change in the machine's load touches every path
// alike and no path always runs first; latencies are pooled over the rounds, rates and first bytes
// are the rounds' medians.
//
// --compare-bin runs a second `vantu` build's router beside this build's, in front of the same
// fake and in the same run, so that a change is measured against its predecessor under the same
// machine load.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/e2e/e2e_server.hpp"
#include "tests/fakes/fake_vllm/fake_vllm.hpp"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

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
  Result exchange(const std::string& request) {
    Result r;
    if (!send_all(request)) return r;
    std::size_t head_end;
    while ((head_end = buf_.find("\r\n\r\n")) == std::string::npos)
      if (!fill(&r)) return r;
    std::string head = buf_.substr(0, head_end);
    buf_.erase(0, head_end + 4);
    if (head.size() < 12) return r;
    r.status = static_cast<unsigned>(std::atoi(head.c_str() + 9));
    std::string lower = head;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower.find("transfer-encoding: chunked") != std::string::npos) {
      while (true) {
        std::size_t eol;
        while ((eol = buf_.find("\r\n")) == std::string::npos)
          if (!fill(&r)) return r;
        const std::uint64_t n = std::strtoull(buf_.c_str(), nullptr, 16);
        buf_.erase(0, eol + 2);
        if (n == 0) {
          while (buf_.find("\r\n") == std::string::npos)
            if (!fill(&r)) return r;
          buf_.erase(0, buf_.find("\r\n") + 2);
          break;
        }
        std::uint64_t left = n + 2;
        while (left > 0) {
          if (buf_.empty() && !fill(&r)) return r;
          const std::uint64_t take = std::min<std::uint64_t>(left, buf_.size());
          buf_.erase(0, take);
          left -= take;
        }
        r.body_bytes += n;
      }
    } else {
      auto p = lower.find("content-length:");
      std::uint64_t left = p == std::string::npos ? 0 : std::strtoull(lower.c_str() + p + 15, nullptr, 10);
      r.body_bytes = left;
      while (left > 0) {
        if (buf_.empty() && !fill(&r)) return r;
        const std::uint64_t take = std::min<std::uint64_t>(left, buf_.size());
        buf_.erase(0, take);
        left -= take;
      }
    }
    r.ok = true;
    return r;
  }

 private:
  bool send_all(const std::string& s) {
    std::size_t off = 0;
    while (off < s.size()) {
      ssize_t n = ::send(fd_, s.data() + off, s.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += static_cast<std::size_t>(n);
    }
    return true;
  }
  bool fill(Result* r) {
    char tmp[1 << 16];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    if (r->first_byte == Clock::time_point{}) r->first_byte = Clock::now();
    buf_.append(tmp, static_cast<std::size_t>(n));
    return true;
  }
  int fd_ = -1;
  std::string buf_;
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

double saturate(std::uint16_t port, double seconds, int conns, const std::string& req) {
  std::atomic<std::uint64_t> done{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int c = 0; c < conns; ++c)
    threads.emplace_back([&] {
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
                                   const std::string& probe_body) {
  Router r;
  r.label = label;
  r.port = free_port();
  std::vector<std::string> args = {bin, "router", "--listen", "127.0.0.1:" + std::to_string(r.port), "--no-handoff",
                                   "--server", upstream};
  std::vector<char*> av;
  for (auto& a : args) av.push_back(a.data());
  av.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  const int rc = posix_spawn(&r.pid, bin.c_str(), &fa, nullptr, av.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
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
  }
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

  std::vector<std::vector<double>> sat(np);
  for (int round = 0; round < rounds; ++round)
    for (std::size_t i = 0; i < np; ++i) {
      const std::size_t p = path_at(round, i);
      sat[p].push_back(saturate(paths[p].second, sat_seconds / rounds, sat_conns, req));
    }
  std::printf("saturation, %d connections for %.0f s (%d rounds, medians)\n", sat_conns, sat_seconds, rounds);
  const double ds = pct(sat[0], 0.5);
  std::printf("  direct %.0f req/s\n", ds);
  for (std::size_t p = 1; p < np; ++p) {
    const double rs = pct(sat[p], 0.5);
    std::printf("  %s %.0f req/s  ratio %.2f (target at least 0.7)\n", paths[p].first.c_str(), rs, rs / ds);
  }

  fake.script([&](vantu_fakes::VllmScript& s) { s.stream_bytes = stream_mib << 20; });
  const std::string stream_req = request(R"({"model":"m","prompt":"Say hello","stream":true})");
  std::vector<std::vector<double>> rate_mb(np), first_ms(np);
  std::vector<double> rss_growth(np, 0);
  std::vector<std::uint64_t> bytes(np, 0);
  for (int round = 0; round < rounds; ++round)
    for (std::size_t i = 0; i < np; ++i) {
      const std::size_t p = path_at(round, i);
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
