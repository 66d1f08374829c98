#include "server/src/admin_cli/admin_cli.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <atomic>
#include <csignal>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/src/log.hpp"
#include "server/src/admin_cli/admin_cli_table.hpp"
#include "server/src/admin/admin_server.hpp"
#include "server/src/admin/admin_test_util.hpp"
#include "server/src/main_linux/commands.hpp"
#include "server/src/main_linux/runtime.hpp"

namespace {

using namespace vantu::main_linux::admin_cli;
namespace admin = vantu::main_linux::admin;
namespace cmd = vantu::main_linux::admin;
using namespace std::chrono_literals;

// A one-request-per-connection HTTP responder on 127.0.0.1 that answers from a script and keeps
// every request head it read.
class Responder {
 public:
  using Script = std::function<std::string(const std::string& request)>;
  // With reset set, each connection is reset after the request head instead of closed.
  explicit Responder(Script script, bool reset = false) : script_(std::move(script)), reset_(reset) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { loop(); });
  }
  ~Responder() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> requests() {
    std::lock_guard l(mu_);
    return requests_;
  }

 private:
  void loop() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      timeval tv{5, 0};
      ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      std::string req;
      char buf[4096];
      while (req.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        req.append(buf, static_cast<std::size_t>(n));
      }
      {
        std::lock_guard l(mu_);
        requests_.push_back(req);
      }
      const std::string resp = script_(req);
      std::size_t off = 0;
      while (off < resp.size()) {
        const ssize_t n = ::send(c, resp.data() + off, resp.size() - off, MSG_NOSIGNAL);
        if (n <= 0) break;
        off += static_cast<std::size_t>(n);
      }
      if (reset_) {
        const linger now{1, 0};
        ::setsockopt(c, SOL_SOCKET, SO_LINGER, &now, sizeof now);
      }
      ::close(c);
    }
  }
  Script script_;
  bool reset_ = false;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> requests_;
};

std::string response(unsigned code, const std::string& body, const std::string& type = "application/json") {
  return "HTTP/1.1 " + std::to_string(code) + " X\r\nContent-Type: " + type + "\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

// Output of `run_with` captured in temporary files.
struct Captured {
  vantu::Status status;
  std::string out, err;
};

std::string read_all(int fd) {
  std::string s;
  ::lseek(fd, 0, SEEK_SET);
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<std::size_t>(n));
  return s;
}

Captured run_captured(vantu::main_linux::AdminSubcommand c, std::vector<std::string> servers, HttpLimits limits = {}) {
  FILE* o = std::tmpfile();
  FILE* e = std::tmpfile();
  RunIo io{::fileno(o), ::fileno(e), limits};
  Captured r{run_with(std::move(c), std::move(servers), io), {}, {}};
  r.out = read_all(::fileno(o));
  r.err = read_all(::fileno(e));
  std::fclose(o);
  std::fclose(e);
  return r;
}

class AdminCliPlain : public ::testing::Test {
 protected:
  void SetUp() override { override_styling_for_tests(false, false); }
  void TearDown() override { override_styling_for_tests(std::nullopt, std::nullopt); }
};

TEST(AdminCliServers, BaseUrls) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"127.0.0.1:9901", "http://127.0.0.1:9901"},
      {"127.0.0.1:9901/", "http://127.0.0.1:9901"},
      {"https://h:9901//", "https://h:9901"},
      {"http://h:1/x/", "http://h:1/x"},
      {"HTTP://h:9901", "http://HTTP://h:9901"},
      {"http://", "http:"},
      {"", "http://"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(base_url(in), want) << in;
}

TEST(AdminCliServers, ResolveFromOptionEnvironmentOrDefault) {
  static std::map<std::string, std::string> env;
  static bool env_set = false;
  auto lookup = [](const char* n) -> const char* {
    if (!env_set) return nullptr;
    auto it = env.find(n);
    return it == env.end() ? nullptr : it->second.c_str();
  };
  using V = std::vector<std::string>;
  env_set = false;
  EXPECT_EQ(resolve_servers_from(std::nullopt, lookup), V{"http://127.0.0.1:9901"});
  env_set = true;
  env["VANTU_SERVERS"] = " a:9901 , ,b:9901,";
  EXPECT_EQ(resolve_servers_from(std::nullopt, lookup), (V{"a:9901", "b:9901"}));
  env["VANTU_SERVERS"] = "";
  EXPECT_EQ(resolve_servers_from(std::nullopt, lookup), V{});
  env["VANTU_SERVERS"] = "x:1";
  EXPECT_EQ(resolve_servers_from(std::string(), lookup), V{});
  EXPECT_EQ(resolve_servers_from(std::string("c:1,d:2"), lookup), (V{"c:1", "d:2"}));
  // Unicode white space: no-break space, ideographic space, line separator, NEL.
  env["VANTU_SERVERS"] = "\u00a0a:1\u3000,\u2028b:2\u0085,\u2003";
  EXPECT_EQ(resolve_servers_from(std::nullopt, lookup), (V{"a:1", "b:2"}));
  // Not UTF-8: as if unset.
  env["VANTU_SERVERS"] = "a:1,\xff\xfe";
  EXPECT_EQ(resolve_servers_from(std::nullopt, lookup), V{"http://127.0.0.1:9901"});
  env["VANTU_SERVERS"] = "\xed\xa0\x80";  // an encoded surrogate
  EXPECT_EQ(resolve_servers_from(std::nullopt, lookup), V{"http://127.0.0.1:9901"});
}

TEST_F(AdminCliPlain, EmptyListAndResetCountFailBeforeAnyRequest) {
  auto none = run_captured(cmd::Health{}, {});
  ASSERT_FALSE(none.status);
  EXPECT_EQ(none.status.error().message(), "no servers configured (set --servers or VANTU_SERVERS)");
  EXPECT_EQ(none.out + none.err, "");

  Responder r([](const std::string&) { return response(200, R"({"device_id":3,"status":"ok"})"); });
  auto two = run_captured(cmd::Drives{cmd::DrivesReset{3, false}}, {r.base(), r.base()});
  ASSERT_FALSE(two.status);
  EXPECT_EQ(two.status.error().message(), "reset requires exactly one server; got 2 — pass --servers <one>");
  EXPECT_TRUE(r.requests().empty());
  EXPECT_EQ(two.out + two.err, "");
}

// A reset (a secure one may take minutes) is answered when the server is done: the command waits
// past the request limit instead of calling a reset that goes on and succeeds a failure. Other
// requests keep the limit.
TEST_F(AdminCliPlain, ResetWaitsForTheAnswerPastTheRequestLimit) {
  HttpLimits limits;
  limits.connect = 1000ms;
  limits.total = 200ms;
  const auto late = [](std::string body) {
    return [body](const std::string&) {
      std::this_thread::sleep_for(800ms);  // the server still working, well past the limit
      return response(200, body);
    };
  };
  Responder resetting(late(R"({"device_id":3,"status":"ok"})"));
  auto reset = run_captured(cmd::Drives{cmd::DrivesReset{3, true}}, {resetting.base()}, limits);
  EXPECT_TRUE(reset.status.has_value()) << reset.status.error().message();
  EXPECT_EQ(reset.out, "✓ device 3 reset\n");
  ASSERT_EQ(resetting.requests().size(), 1u);
  EXPECT_TRUE(resetting.requests()[0].starts_with("POST /v1/drives/3/reset?secure=true ")) << resetting.requests()[0];

  Responder health(late(R"({"status":"healthy"})"));
  auto h = run_captured(cmd::Health{}, {health.base()}, limits);
  EXPECT_FALSE(h.status.has_value()) << h.out;
}

TEST_F(AdminCliPlain, ResetOutcomesFromAScriptedServer) {
  struct Case {
    unsigned code;
    std::string body;
    std::string type;
    std::string want;  // the command's error, or its output line on success
    bool ok;
  };
  const std::vector<Case> cases = {
      {200, R"({"device_id":3,"status":"reset"})", "application/json", "✓ device 3 reset\n", true},
      {200, R"({"status":"ok","device_id":3,"more":[1]})", "application/json", "✓ device 3 reset\n", true},
      {200, R"({"device_id":3})", "application/json", "admin request failed: json: missing member `status`", false},
      {200, R"({"device_id":3,"status":"ok","status":"ok"})", "application/json",
       "admin request failed: json: duplicate member `status`", false},
      {409, R"({"error":"reset refused"})", "application/json", "reset failed: reset refused", false},
      {404, "<html><body>missing</body></html>", "text/html", "device 3 not found", false},
      {404, R"({"error":"no device 3 in the set"})", "application/json", "reset failed: no device 3 in the set", false},
      {500, "", "text/plain", "admin request failed: http status: 500", false},
      {204, "", "text/plain", "admin request failed: http status: 204", false},
      {201, R"({"device_id":3,"status":"ok"})", "application/json", "admin request failed: http status: 201", false},
  };
  for (const auto& c : cases) {
    Responder r([&](const std::string&) { return response(c.code, c.body, c.type); });
    auto got = run_captured(cmd::Drives{cmd::DrivesReset{3, false}}, {r.base()});
    if (c.ok) {
      EXPECT_TRUE(got.status.has_value()) << c.code << " " << c.body;
      EXPECT_EQ(got.out, c.want);
    } else {
      ASSERT_FALSE(got.status.has_value()) << c.code << " " << c.body;
      EXPECT_EQ(got.status.error().message(), c.want);
      EXPECT_EQ(got.out, "");
    }
  }

  // The outcome values themselves, and the request line and header.
  Responder r([](const std::string&) { return response(409, R"({"error":"reset refused"})"); });
  auto refused = reset_drive_request(r.base(), 7, true);
  ASSERT_TRUE(refused.has_value());
  ASSERT_TRUE(std::holds_alternative<ResetOutcome::Refused>(refused->value));
  EXPECT_EQ(std::get<ResetOutcome::Refused>(refused->value).error, "reset refused");
  ASSERT_TRUE(reset_drive_request(r.base(), 8, false).has_value());
  const auto reqs = r.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_TRUE(reqs[0].starts_with("POST /v1/drives/7/reset?secure=true HTTP/1.1\r\n")) << reqs[0];
  EXPECT_TRUE(reqs[1].starts_with("POST /v1/drives/8/reset HTTP/1.1\r\n")) << reqs[1];
  for (const auto& q : reqs) {
    EXPECT_NE(q.find("\r\nX-Requested-With: vantu-admin\r\n"), std::string::npos) << q;
    EXPECT_NE(q.find("\r\nContent-Length: 0\r\n"), std::string::npos) << q;
  }
}

TEST_F(AdminCliPlain, ReadyAnswers) {
  struct Case {
    unsigned code;
    std::string body;
    bool ok;
    std::string text;
  };
  const std::vector<Case> cases = {
      {200, "ok", true, "ready"},
      {200, std::string(5000, 'x'), true, "ready"},
      {503, "draining\n", false, "not ready (503 draining)"},
      {503, std::string(61, 'd'), false, "not ready (503)"},
      {503, std::string(60, 'd'), false, "not ready (503 " + std::string(60, 'd') + ")"},
      {503, "drain\ting", false, "not ready (503)"},
      {503, std::string(5000, 'x'), false, "not ready (503)"},
      {503, "caf\xc3\xa9", false, "not ready (503)"},
      {503, "\xff", false, "not ready (503)"},
      {204, "", false, "not ready (204)"},
  };
  for (const auto& c : cases) {
    Responder r([&](const std::string&) { return response(c.code, c.body, "text/plain"); });
    auto direct = get_ready(r.base());
    ASSERT_TRUE(direct.has_value()) << direct.error();
    const std::string text = direct->status == 200 ? "ready" : not_ready_text(direct->status, direct->body);
    EXPECT_EQ(text, c.text) << c.code << " " << c.body.size();
  }
  // Through the command: the table, and the failure flag for a server that is not ready.
  Responder ok([](const std::string&) { return response(200, "ok", "text/plain"); });
  Responder draining([](const std::string&) { return response(503, "draining\n", "text/plain"); });
  const std::string a = ok.base(), b = draining.base();
  auto got = run_captured(cmd::Ready{}, {a, b});
  ASSERT_FALSE(got.status.has_value());
  EXPECT_EQ(got.status.error().message(), "one or more servers returned errors");
  EXPECT_NE(got.out.find("│ " + a + " ┆ ● ┆ ready                    │"), std::string::npos) << got.out;
  EXPECT_NE(got.out.find("│ " + b + " ┆ ● ┆ not ready (503 draining) │"), std::string::npos) << got.out;
}

// The cells of one table line, trimmed.
std::vector<std::string> cells_of(const std::string& line) {
  std::vector<std::string> out;
  std::string cell;
  auto flush = [&] {
    const auto b = cell.find_first_not_of(' ');
    out.push_back(b == std::string::npos ? "" : cell.substr(b, cell.find_last_not_of(' ') - b + 1));
    cell.clear();
  };
  for (std::size_t i = 0; i < line.size();) {
    if (line.compare(i, 3, "┆") == 0 || line.compare(i, 3, "│") == 0) {
      flush();
      i += 3;
    } else {
      cell += line[i++];
    }
  }
  out.erase(out.begin());  // before the left border
  return out;
}

// The STORAGE table and the BLOCKS column follow the storage object as sent: every row of the table
// whenever it is sent, and its total_blocks under BLOCKS; without it, the index's blocks.
TEST_F(AdminCliPlain, StatusStorageRowsAndBlocksColumn) {
  const std::string memory = R"({"memory":{"used_bytes":0,"total_bytes":1024,"slabs_allocated":0,"slabs_total":1},)";
  const std::string storage =
      R"("storage":{"num_devices":1,"block_size_bytes":0,"total_blocks":5,"raw_bytes_total":100,"usable_bytes_total":100,)"
      R"("used_bytes_total":50,"devices":[{"device_id":0,"path":"/d","total_slots":5,"allocated_slots":2,)"
      R"("raw_capacity_bytes":100,"usable_bytes":100,"metadata_bytes":0,"used_bytes":50}]},)";
  const std::string tail = R"("blocks_total":7,"blocks_persisted":7,"uptime_seconds":1})";
  struct Case {
    std::string doc;
    std::vector<std::string> summary;  // DRIVES, STORAGE, BLOCKS
    std::vector<std::string> detail;   // lines the detailed view shows
    std::vector<std::string> absent;   // and those it does not
  };
  const std::vector<Case> cases = {
      {memory + storage + tail, {"1", "50 B / 100 B  50%", "5"},
       {"│ block size ┆ 0 B", "│ blocks     ┆ 5 ", "│ devices    ┆ 1 "}, {}},
      {memory + tail, {"0", "—", "7"}, {"│ total     ┆ 7 "}, {"STORAGE", "block size"}},
  };
  for (const auto& c : cases) {
    Responder r([&](const std::string&) { return response(200, c.doc); });
    auto sum = run_captured(cmd::Status{}, {r.base()});
    ASSERT_TRUE(sum.status.has_value()) << sum.status.error().message();
    std::vector<std::string> lines;
    for (std::size_t at = 0, nl; (nl = sum.out.find('\n', at)) != std::string::npos; at = nl + 1)
      lines.push_back(sum.out.substr(at, nl - at));
    ASSERT_EQ(lines.size(), 5u) << sum.out;
    const auto row = cells_of(lines[3]);
    ASSERT_EQ(row.size(), 9u) << lines[3];
    EXPECT_EQ(std::vector<std::string>(row.begin() + 5, row.begin() + 8), c.summary) << sum.out;

    auto detail = run_captured(cmd::Status{false, true}, {r.base()});
    ASSERT_TRUE(detail.status.has_value());
    for (const auto& l : c.detail) EXPECT_NE(detail.out.find(l), std::string::npos) << l << "\n" << detail.out;
    for (const auto& l : c.absent) EXPECT_EQ(detail.out.find(l), std::string::npos) << l << "\n" << detail.out;
  }
}

TEST_F(AdminCliPlain, TransportFailuresAndTimeouts) {
  // A listener that accepts into its queue and never answers.
  const int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(silent, 0), 0);
  socklen_t len = sizeof a;
  ::getsockname(silent, reinterpret_cast<sockaddr*>(&a), &len);
  const std::string base = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  const HttpLimits quick{200ms, 300ms};
  auto waited = get_health(base, quick);
  ASSERT_FALSE(waited.has_value());
  EXPECT_EQ(waited.error(), "timed out waiting for the response");

  // With the accept queue full the kernel drops further SYNs: connecting times out.
  std::vector<int> fillers;
  bool connect_timed_out = false;
  for (int i = 0; i < 8 && !connect_timed_out; ++i) {
    auto r = get_health(base, HttpLimits{150ms, 1000ms});
    ASSERT_FALSE(r.has_value());
    connect_timed_out = r.error().starts_with("timed out connecting to");
    if (!connect_timed_out) {
      EXPECT_EQ(r.error(), "timed out waiting for the response");
    }
  }
  EXPECT_TRUE(connect_timed_out);
  ::close(silent);

  // A closed port.
  auto refused = get_status(base);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().find("error connecting to 127.0.0.1:"), std::string::npos) << refused.error();
  EXPECT_NE(refused.error().find("Connection refused"), std::string::npos) << refused.error();

  // Bad URLs fail without a connection.
  EXPECT_FALSE(get_health("http://HTTP://x:1").has_value());
  EXPECT_FALSE(get_health("http:").has_value());
  EXPECT_FALSE(get_health("http://").has_value());
}

// A vantu data port given where an admin URL belongs reads the HTTP request as a frame, finds its
// length absurd and closes (or resets) the connection without a byte: every command says so, then
// names the admin port on a line of its own.
TEST_F(AdminCliPlain, ServerThatClosesWithoutAnsweringIsNamedAsNotAnAdminPort) {
  const auto silent = [](const std::string&) { return std::string(); };
  Responder closing(silent);
  Responder resetting(silent, true);
  const auto hint = [](const std::string& base) {
    const std::string port = base.substr(base.rfind(':') + 1);
    return base +
           " closed the connection without answering: vantu admin expects admin URLs such as http://host:9901, and "
           "a server's admin port is its data port plus one (http://127.0.0.1:" +
           std::to_string(std::stoi(port) + 1) + " if " + base + " is a data address)";
  };
  const std::string why = "connection closed before the response was complete";
  for (const Responder* r : {&closing, &resetting}) {
    const std::string base = r->base();
    struct Case {
      std::string name;
      vantu::main_linux::AdminSubcommand command;
      std::string error;  // the command's error
      std::string shown;  // where the failure itself shows, in stdout or stderr
    };
    const std::vector<Case> cases = {
        {"health", cmd::Health{}, "one or more servers returned errors\n" + hint(base), why},
        {"ready", cmd::Ready{}, "one or more servers returned errors\n" + hint(base), why},
        {"status", cmd::Status{}, "one or more servers returned errors\n" + hint(base), why},
        {"status -v", cmd::Status{false, true}, "one or more servers returned errors\n" + hint(base),
         base + ": " + why + "\n"},
        {"metrics", cmd::Metrics{}, "one or more servers returned errors\n" + hint(base), base + ": " + why + "\n"},
        {"drives failed", cmd::Drives{cmd::DrivesFailed{false}}, "one or more servers returned errors\n" + hint(base),
         why},
        {"drives reset", cmd::Drives{cmd::DrivesReset{3, false}}, "admin request failed: " + why + "\n" + hint(base),
         ""},
    };
    for (const auto& c : cases) {
      auto got = run_captured(c.command, {base});
      ASSERT_FALSE(got.status.has_value()) << c.name;
      EXPECT_EQ(got.status.error().message(), c.error) << c.name << (r == &resetting ? " (reset)" : "");
      EXPECT_NE((got.out + got.err).find(c.shown), std::string::npos) << c.name << "\n" << got.out << got.err;
    }
  }

  // One hint line for each such server, once however often it is named; none for a server that answered.
  Responder ok([](const std::string&) { return response(200, R"({"status":"healthy"})"); });
  auto two = run_captured(cmd::Health{}, {closing.base(), ok.base(), resetting.base(), closing.base()});
  ASSERT_FALSE(two.status.has_value());
  EXPECT_EQ(two.status.error().message(),
            "one or more servers returned errors\n" + hint(closing.base()) + "\n" + hint(resetting.base()));

  // A base with a path (a proxy, say) gets no port arithmetic.
  auto proxied = run_captured(cmd::Health{}, {closing.base() + "/proxy"});
  ASSERT_FALSE(proxied.status.has_value());
  EXPECT_EQ(proxied.status.error().message(),
            "one or more servers returned errors\n" + closing.base() +
                "/proxy closed the connection without answering: vantu admin expects admin URLs such as "
                "http://host:9901, and a server's admin port is its data port plus one");

  // A peer that began an answer and stopped is an HTTP server: the failure says where it stopped and
  // has no hint.
  Responder cut([](const std::string&) { return std::string("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n"); });
  auto partial = run_captured(cmd::Metrics{}, {cut.base()});
  ASSERT_FALSE(partial.status.has_value());
  EXPECT_EQ(partial.status.error().message(), "one or more servers returned errors");
  EXPECT_EQ(partial.err, cut.base() + ": connection closed before the response head was complete\n");
}

TEST_F(AdminCliPlain, BodyLimitsAndFraming) {
  const std::string big(kBodyLimit + 1, ' ');
  Responder over([&](const std::string&) { return response(200, big, "text/plain"); });
  auto m = get_metrics(over.base());
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error(), "response body larger than 10485760 bytes");

  // Chunked and close-delimited bodies read whole.
  Responder chunked([](const std::string&) {
    return std::string("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6;x=y\r\n world\r\n0\r\n\r\n");
  });
  EXPECT_EQ(*get_metrics(chunked.base()), "hello world");
  Responder to_close([](const std::string&) { return std::string("HTTP/1.1 200 OK\r\n\r\n# HELP x\nx 1\n"); });
  EXPECT_EQ(*get_metrics(to_close.base()), "# HELP x\nx 1\n");
  Responder interim([](const std::string&) {
    return std::string("HTTP/1.1 100 Continue\r\n\r\n") + response(200, R"({"status":"healthy"})");
  });
  EXPECT_EQ(get_health(interim.base())->status, "healthy");
  Responder cut([](const std::string&) { return std::string("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc"); });
  EXPECT_FALSE(get_metrics(cut.base()).has_value());
  Responder garbage([](const std::string&) { return std::string("SSH-2.0-OpenSSH\r\n\r\n"); });
  EXPECT_FALSE(get_metrics(garbage.base()).has_value());
  // A peer's bytes in an error text never carry escape sequences to the terminal.
  Responder escapes([](const std::string&) { return std::string("\x1b[2J\x1b]0;x\a\r\n\r\n"); });
  auto esc = get_metrics(escapes.base());
  ASSERT_FALSE(esc.has_value());
  EXPECT_EQ(esc.error(), "invalid response: status line \"?[2J?]0;x?\"");
  // The request carries the path after the base's own path.
  Responder prefixed([](const std::string&) { return response(200, "[]"); });
  EXPECT_TRUE(get_failed_drives(prefixed.base() + "/proxy").has_value());
  EXPECT_TRUE(prefixed.requests().front().starts_with("GET /proxy/v1/drives/failed HTTP/1.1\r\nHost: 127.0.0.1:"));
}

TEST_F(AdminCliPlain, ClosedStdoutEndsTheCommand) {
  std::signal(SIGPIPE, SIG_IGN);
  Responder r([](const std::string&) { return response(200, R"({"status":"healthy"})"); });
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  ::close(p[0]);
  FILE* e = std::tmpfile();
  auto s = run_with(cmd::Health{}, {r.base()}, RunIo{p[1], ::fileno(e), {}});
  ::close(p[1]);
  std::fclose(e);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message(), "admin task panicked");
  ASSERT_EQ(s.error().causes().size(), 1u);
  EXPECT_EQ(s.error().causes()[0], "failed printing to stdout: Broken pipe (os error 32)");
}

// The admin server in this process, over a scripted drive set.
class AdminCliInProcess : public AdminCliPlain {
 protected:
  void SetUp() override {
    AdminCliPlain::SetUp();
    vantu::log::replace_for_test(std::make_shared<vantu::log::CaptureSink>());
    auto rt = vantu::runtime::Runtime::build(2);
    ASSERT_TRUE(rt.has_value());
    rt_ = std::move(*rt);
    state_ = admin::fixture::make_state();
    drives_ = std::make_shared<admin::fixture::FakeDriveSet>();
    state_->drives = drives_;
    auto l = vantu::main_linux::AdminListener::bind(rt_->executor(), {boost::asio::ip::make_address("127.0.0.1"), 0});
    ASSERT_TRUE(l.has_value()) << l.error().render();
    listener_ = std::move(*l);
    port_ = listener_->local_endpoint().port();
    boost::asio::co_spawn(rt_->executor(), listener_->serve(nullptr, state_), boost::asio::detached);
  }
  void TearDown() override {
    if (listener_) listener_->close();
    if (rt_) rt_->shutdown();
    rt_.reset();
    vantu::log::replace_for_test(nullptr);
    AdminCliPlain::TearDown();
  }
  std::string server() const { return "127.0.0.1:" + std::to_string(port_); }

  std::unique_ptr<vantu::runtime::Runtime> rt_;
  std::shared_ptr<admin::AdminState> state_;
  std::shared_ptr<admin::fixture::FakeDriveSet> drives_;
  std::optional<vantu::main_linux::AdminListener> listener_;
  std::uint16_t port_ = 0;
};

TEST_F(AdminCliInProcess, HealthOfAllFailedDrivesIs503) {
  {
    std::lock_guard l(drives_->mu);
    drives_->report.drives = 4;
    drives_->report.failed = 1;
  }
  auto degraded = run_captured(cmd::Health{}, {server()});
  EXPECT_TRUE(degraded.status.has_value());
  EXPECT_NE(degraded.out.find("┆ ● ┆ degraded "), std::string::npos) << degraded.out;
  {
    std::lock_guard l(drives_->mu);
    drives_->report.failed = 4;
  }
  auto down = run_captured(cmd::Health{}, {server()});
  ASSERT_FALSE(down.status.has_value());
  EXPECT_EQ(down.status.error().message(), "one or more servers returned errors");
  const std::size_t w = server().size();
  auto rep = [](const char* unit, std::size_t n) {
    std::string r;
    for (std::size_t i = 0; i < n; ++i) r += unit;
    return r;
  };
  EXPECT_EQ(down.out, "╭" + rep("─", w + 2) + "┬───┬──────────────────╮\n" +
                          "│ SERVER" + std::string(w - 6, ' ') + " ┆   ┆ RESPONSE         │\n" +
                          "╞" + rep("═", w + 2) + "╪═══╪══════════════════╡\n" +
                          "│ " + server() + " ┆ ● ┆ http status: 503 │\n" +
                          "╰" + rep("─", w + 2) + "┴───┴──────────────────╯\n");
  EXPECT_EQ(down.err, "");

  // The red dot when colour is on.
  override_styling_for_tests(false, true);
  auto painted = run_captured(cmd::Health{}, {server()});
  EXPECT_NE(painted.out.find("\x1b[31m●\x1b[39m ┆ http status: 503"), std::string::npos) << painted.out;
}

TEST_F(AdminCliInProcess, DrivesFailedTableWithCleanAndErrorRows) {
  Responder clean([](const std::string&) { return response(200, "[]"); });
  {
    std::lock_guard l(drives_->mu);
    drives_->registry = {{true, 2, 5, 1700000000, 1700000100}, {false, 11, 1, 1700000200, 1700000300}};
  }
  const std::string dead = "127.0.0.1:1";
  auto got = run_captured(cmd::Drives{cmd::DrivesFailed{false}}, {server(), clean.base(), dead});
  ASSERT_FALSE(got.status.has_value());
  EXPECT_EQ(got.status.error().message(), "one or more servers returned errors");
  const std::string& o = got.out;
  EXPECT_NE(o.find("│ SERVER"), std::string::npos) << o;
  EXPECT_NE(o.find("┆ DEVICE ┆ FAILURES ┆      FIRST ┆       LAST ┆ STATUS"), std::string::npos) << o;
  EXPECT_NE(o.find("│ " + server()), std::string::npos) << o;
  EXPECT_NE(o.find("┆      2 ┆        5 ┆ 1700000000 ┆ 1700000100 ┆ BLACKLISTED"), std::string::npos) << o;
  EXPECT_NE(o.find("┆     11 ┆        1 ┆ 1700000200 ┆ 1700000300 ┆ active"), std::string::npos) << o;
  EXPECT_NE(o.find("┆ ✓ clean"), std::string::npos) << o;
  EXPECT_NE(o.find("│ " + dead), std::string::npos) << o;
  EXPECT_NE(o.find("┆ ● error connecting to 127.0.0.1:1: Connection refused"), std::string::npos) << o;
  // The second drive's row leaves the server cell empty.
  EXPECT_EQ(o.find("│ " + server(), o.find(server()) + 1), std::string::npos) << o;

  // All clean: just the check mark line.
  {
    std::lock_guard l(drives_->mu);
    drives_->registry.clear();
  }
  auto none = run_captured(cmd::Drives{cmd::DrivesFailed{false}}, {server(), clean.base()});
  EXPECT_TRUE(none.status.has_value());
  EXPECT_EQ(none.out, "✓ no failed drives\n");

  // JSON: a rule per server when there are several; the failure line on standard error.
  {
    std::lock_guard l(drives_->mu);
    drives_->registry = {{false, 1, 1, 10, 20}};
  }
  auto js = run_captured(cmd::Drives{cmd::DrivesFailed{true}}, {server(), dead});
  ASSERT_FALSE(js.status.has_value());
  EXPECT_EQ(js.out, section_rule(server()) +
                        "\n[\n  {\n    \"blacklisted\": false,\n    \"device_id\": 1,\n    \"failure_count\": 1,\n"
                        "    \"first_failed_at\": 10,\n    \"last_failed_at\": 20\n  }\n]\n");
  EXPECT_TRUE(js.err.starts_with(dead + ": error connecting to 127.0.0.1:1: ")) << js.err;
  EXPECT_TRUE(js.err.ends_with("\n"));
}

TEST_F(AdminCliInProcess, StatusModesAndMetrics) {
  auto summary = run_captured(cmd::Status{}, {server()});
  ASSERT_TRUE(summary.status.has_value()) << summary.status.error().message();
  EXPECT_NE(summary.out.find("│ SERVER"), std::string::npos);
  EXPECT_NE(summary.out.find("┆ UPTIME ┆ MEMORY"), std::string::npos) << summary.out;
  // The fixture's memory store sends no storage: no drives, a grey dash, the index's blocks.
  EXPECT_NE(summary.out.find("┆ 0 B / 16.00 MiB ┆    0% ┆      0 ┆       — ┆      0 ┆    — │"), std::string::npos)
      << summary.out;
  EXPECT_EQ(summary.out.find("── "), std::string::npos);

  auto verbose = run_captured(cmd::Status{false, true}, {server()});
  ASSERT_TRUE(verbose.status.has_value());
  EXPECT_TRUE(verbose.out.starts_with(section_rule(server()) + "\n╭")) << verbose.out;
  EXPECT_NE(verbose.out.find("│ usage  ┆ " + usage_bar(0) + "  0% │"), std::string::npos) << verbose.out;
  EXPECT_NE(verbose.out.find("│ slabs  ┆ 0 / 16 "), std::string::npos) << verbose.out;
  EXPECT_NE(verbose.out.find("│ BLOCKS    ┆   │"), std::string::npos) << verbose.out;
  EXPECT_EQ(verbose.out.find("STORAGE"), std::string::npos) << verbose.out;

  auto json = run_captured(cmd::Status{true, true}, {server()});
  ASSERT_TRUE(json.status.has_value());
  EXPECT_TRUE(json.out.starts_with("{\n  \"blocks_persisted\": 0,\n  \"blocks_total\": 0,\n  \"memory\": {\n")) << json.out;
  EXPECT_NE(json.out.find("\"rdma\": null,\n  \"storage\": null,\n"), std::string::npos) << json.out;

  auto metrics = run_captured(cmd::Metrics{}, {server()});
  ASSERT_TRUE(metrics.status.has_value());
  EXPECT_NE(metrics.out.find("# TYPE "), std::string::npos);
  EXPECT_TRUE(metrics.out.ends_with("\n"));
  EXPECT_EQ(metrics.out.find("── "), std::string::npos);
}

}  // namespace
