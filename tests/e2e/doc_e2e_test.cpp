// `vantu doc` as a real child process, and the embedded documentation site checked as a whole:
// every internal reference resolves to an entry, and the pages name every command option,
// configuration key and metric of this build.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "assets/src/archive.hpp"
#include "server/src/config/config.hpp"
#include "server/src/docs/docs_server.hpp"
#include "tests/e2e/e2e_ports.hpp"
#include "tests/e2e/e2e_server.hpp"
#include "tests/e2e/e2e_spawn.hpp"

namespace {

using vantu::e2e::connect_to;

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace docs = vantu::main_linux::docs;

// The test links the same embedded archive as the program: a build configured without the site,
// or pointed at a prebuilt one, is told apart by what it holds.
const bool kDocsBuilt = !vantu_assets::docs_archive().empty();

TEST(DocSite, EmbeddedWhenTheBuildRendersIt) {
  if (VANTU_DOCS_BUILT) {
    EXPECT_TRUE(kDocsBuilt) << "the build rendered the documentation site but the program carries none";
  }
}

// A child process whose standard error is a pipe this side reads with bounded waits.
class Child {
 public:
  static std::unique_ptr<Child> spawn(const std::vector<std::string>& args) {
    auto c = std::unique_ptr<Child>(new Child());
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return nullptr;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const int rc = ::posix_spawn(&c->pid_, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    c->err_ = fds[0];
    if (rc != 0) return nullptr;
    return c;
  }
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int st;
      ::waitpid(pid_, &st, 0);
    }
    if (err_ >= 0) ::close(err_);
  }

  // Reads standard error until it holds `needle` or the bound passes; the text read so far.
  std::string wait_for(std::string_view needle, std::chrono::milliseconds bound) {
    const auto deadline = Clock::now() + bound;
    while (text_.find(needle) == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0 || !read_some(static_cast<int>(left))) break;
    }
    return text_;
  }
  // What standard error holds now, after reading whatever is already there.
  std::string text() {
    while (read_some(0)) {
    }
    return text_;
  }
  void signal(int signo) const { ::kill(pid_, signo); }
  // The exit status (128 + the signal when a signal ended it), or nothing while it still runs
  // after `bound`.
  std::optional<int> wait_exit(std::chrono::milliseconds bound) {
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
    if (pidfd >= 0) {
      pollfd p{pidfd, POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(bound.count()));
      ::close(pidfd);
    }
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) != pid_) return std::nullopt;
    pid_ = -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }

 private:
  Child() = default;
  bool read_some(int timeout_ms) {
    pollfd p{err_, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0) return false;
    char buf[4096];
    const ssize_t n = ::read(err_, buf, sizeof buf);
    if (n <= 0) return false;
    text_.append(buf, static_cast<std::size_t>(n));
    return true;
  }
  pid_t pid_ = -1;
  int err_ = -1;
  std::string text_;
};

struct Reply {
  std::string head;  // status line and headers, with the final empty line
  std::string status;
  std::string body;
};

// Sends the bytes as they are (without closing the sending side) and reads until the server closes.
std::optional<Reply> http_exchange(std::uint16_t port, std::string_view request) {
  const int fd = connect_to(port);
  if (fd < 0) return std::nullopt;
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    ::close(fd);
    return std::nullopt;
  }
  std::string all;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n == 0) break;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    all.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  const auto end = all.find("\r\n\r\n");
  if (end == std::string::npos) return std::nullopt;
  Reply r;
  r.head = all.substr(0, end + 4);
  r.status = all.substr(9, all.find("\r\n") - 9);
  r.body = all.substr(end + 4);
  return r;
}

std::string entry(std::string_view path) {
  auto e = vantu_assets::docs_archive().get(path);
  return e ? std::string(e->begin(), e->end()) : std::string();
}

std::uint16_t listening_port(const std::string& log) {
  std::smatch m;
  static const std::regex re(R"(vantu doc server listening — http://127\.0\.0\.1:(\d+)/)");
  if (!std::regex_search(log, m, re)) return 0;
  return static_cast<std::uint16_t>(std::stoi(m[1].str()));
}

class DocServer : public ::testing::Test {
 protected:
  void SetUp() override {
    child_ = Child::spawn({VANTU_BIN, "doc"});
    ASSERT_TRUE(child_);
    log_ = child_->wait_for("vantu doc server listening", 20s);
    port_ = listening_port(log_);
    ASSERT_NE(port_, 0) << log_;
  }
  std::unique_ptr<Child> child_;
  std::string log_;
  std::uint16_t port_ = 0;
};

TEST_F(DocServer, ServesTheRequestCases) {
  if (!kDocsBuilt) GTEST_SKIP() << "built without the documentation site (VANTU_DOCS=OFF)";
  EXPECT_EQ(log_.find("documentation archive is empty"), std::string::npos) << log_;
  struct Case {
    std::string_view request, status, type, entry;
  } cases[] = {
      {"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "200 OK", "text/html; charset=utf-8", "index.html"},
      {"GET /operate/cli HTTP/1.1\r\n\r\n", "200 OK", "text/html; charset=utf-8", "operate/cli/index.html"},
      {"GET /operate/cli/ HTTP/1.1\r\n\r\n", "200 OK", "text/html; charset=utf-8", "operate/cli/index.html"},
      {"GET /index HTTP/1.1\r\n\r\n", "200 OK", "text/html; charset=utf-8", "index.html"},
      {"GET /404 HTTP/1.1\r\n\r\n", "200 OK", "text/html; charset=utf-8", "404/index.html"},
      {"GET /no/such/page HTTP/1.1\r\n\r\n", "404 Not Found", "text/html; charset=utf-8", "404.html"},
      {"GET /?lang=en HTTP/1.1\r\n\r\n", "200 OK", "text/html; charset=utf-8", "index.html"},
      {"GET //operate/cli HTTP/1.1\r\n\r\n", "200 OK", "text/html; charset=utf-8", "operate/cli/index.html"},
      {"GET /operate%2Fcli HTTP/1.1\r\n\r\n", "200 OK", "text/html; charset=utf-8", "operate/cli/index.html"},
      {"GET\r\n\r\n", "200 OK", "text/html; charset=utf-8", "index.html"},
      {"POST / HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc", "200 OK", "text/html; charset=utf-8", "index.html"},
      {"HEAD / HTTP/1.1\r\n\r\n", "200 OK", "text/html; charset=utf-8", "index.html"},
      {"GET /ope", "404 Not Found", "text/html; charset=utf-8", "404.html"},
      {"GET /sitemap.xml HTTP/1.1\r\n\r\n", "200 OK", "application/octet-stream", "sitemap.xml"},
      {"GET /robots.txt HTTP/1.1\r\n\r\n", "200 OK", "text/plain; charset=utf-8", "robots.txt"},
      {"GET /operate/cli/index.txt HTTP/1.1\r\n\r\n", "200 OK", "text/plain; charset=utf-8", "operate/cli/index.txt"},
      {"GET /favicon.svg HTTP/1.1\r\n\r\n", "200 OK", "image/svg+xml", "favicon.svg"},
      // A path names archive entries only, however it is written.
      {"GET /../../../etc/passwd HTTP/1.1\r\n\r\n", "404 Not Found", "text/html; charset=utf-8", "404.html"},
      {"GET /%2e%2e/%2e%2e/etc/hostname HTTP/1.1\r\n\r\n", "404 Not Found", "text/html; charset=utf-8", "404.html"},
      {"GET /operate/../index.html HTTP/1.1\r\n\r\n", "404 Not Found", "text/html; charset=utf-8", "404.html"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    auto r = http_exchange(port_, c.request);
    ASSERT_TRUE(r.has_value());
    const std::string body = entry(c.entry);
    ASSERT_FALSE(body.empty()) << c.entry;
    EXPECT_EQ(r->head, fmt::format("HTTP/1.1 {}\r\nContent-Type: {}\r\nContent-Length: {}\r\nCache-Control: no-store\r\n\r\n",
                                   c.status, c.type, body.size()));
    EXPECT_TRUE(r->body == body);
  }
  EXPECT_EQ(child_->text().find("doc request failed"), std::string::npos);
}

// What a browser-like client sees, through curl (as the README's operator would try it).
TEST_F(DocServer, AnswersCurl) {
  if (!kDocsBuilt) GTEST_SKIP() << "built without the documentation site (VANTU_DOCS=OFF)";
  struct Case {
    std::string_view path, want;
  } cases[] = {
      {"/", "200 text/html; charset=utf-8"},
      {"/operate/cli", "200 text/html; charset=utf-8"},
      {"//operate/cli", "200 text/html; charset=utf-8"},
      {"/operate%2Fcli", "200 text/html; charset=utf-8"},
      {"/sitemap.xml", "200 application/octet-stream"},
      {"/no/such/page", "404 text/html; charset=utf-8"},
  };
  for (const auto& c : cases) {
    const std::string cmd = fmt::format("curl -s --path-as-is --max-time 10 -o /dev/null -w '%{{http_code}} %{{content_type}}' 'http://127.0.0.1:{}{}'",
                                        port_, c.path);
    FILE* p = ::popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char buf[256] = {};
    const std::size_t n = std::fread(buf, 1, sizeof buf - 1, p);
    ::pclose(p);
    EXPECT_EQ(std::string(buf, n), c.want) << c.path;
  }
}

TEST_F(DocServer, BuiltWithoutTheSiteServesTheBuiltinPage) {
  if (kDocsBuilt) GTEST_SKIP() << "this build embeds the documentation site";
  EXPECT_NE(log_.find("documentation archive is empty"), std::string::npos) << log_;
  EXPECT_LT(log_.find("documentation archive is empty"), log_.find("vantu doc server listening"));
  for (std::string_view path : {"/", "/operate/cli", "/missing", "/sitemap.xml"}) {
    auto r = http_exchange(port_, fmt::format("GET {} HTTP/1.1\r\n\r\n", path));
    ASSERT_TRUE(r.has_value()) << path;
    EXPECT_EQ(r->status, "200 OK") << path;
    EXPECT_NE(r->body.find("Docs not bundled"), std::string::npos) << path;
  }
  // The warning comes once, at start, not per request.
  const std::string log = child_->text();
  std::size_t warnings = 0;
  for (std::size_t p = 0; (p = log.find("documentation archive is empty", p)) != std::string::npos; ++p) ++warnings;
  EXPECT_EQ(warnings, 1u) << log;
}

TEST_F(DocServer, SilentAndEarlyClosesLeaveNoLogLine) {
  const int silent = connect_to(port_);
  ASSERT_GE(silent, 0);
  ::close(silent);
  const int half = connect_to(port_);
  ASSERT_GE(half, 0);
  ::shutdown(half, SHUT_WR);
  char c;
  EXPECT_EQ(::recv(half, &c, 1, 0), 0);  // closed without a response
  ::close(half);
  auto r = http_exchange(port_, "GET / HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, "200 OK");
  const std::string log = child_->text();
  EXPECT_EQ(log.find("doc request failed"), std::string::npos) << log;
  if (kDocsBuilt) {
    EXPECT_EQ(log.find("WARN"), std::string::npos) << log;
  }
}

TEST(DocServerProcesses, TwoProcessesListenOnTheirOwnPorts) {
  auto a = Child::spawn({VANTU_BIN, "doc"});
  auto b = Child::spawn({VANTU_BIN, "doc"});
  ASSERT_TRUE(a && b);
  const std::uint16_t pa = listening_port(a->wait_for("listening", 20s));
  const std::uint16_t pb = listening_port(b->wait_for("listening", 20s));
  ASSERT_NE(pa, 0);
  ASSERT_NE(pb, 0);
  EXPECT_NE(pa, pb);
  for (std::uint16_t p : {pa, pb}) {
    auto r = http_exchange(p, "GET / HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, "200 OK");
  }
}

// Ctrl-C or a service manager's SIGTERM stops `vantu doc` in order: a connection that sent
// nothing yet is closed unanswered at once, a response being written is finished, and the status
// is 0.
TEST(DocServerProcesses, SignalStopsTheServerInOrder) {
  std::string_view page = "index.html";
  for (std::string_view p : vantu_assets::docs_archive().paths())
    if (entry(p).size() > entry(page).size()) page = p;
  for (int signo : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(strsignal(signo));
    auto child = Child::spawn({VANTU_BIN, "doc"});
    ASSERT_TRUE(child);
    const std::uint16_t port = listening_port(child->wait_for("vantu doc server listening", 20s));
    ASSERT_NE(port, 0) << child->text();

    const int silent = connect_to(port);
    ASSERT_GE(silent, 0);
    // A reader with a small window, so that the largest page is still being written while the
    // signal arrives.
    const int slow = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(slow, 0);
    const int window = 4096;
    ::setsockopt(slow, SOL_SOCKET, SO_RCVBUF, &window, sizeof window);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(slow, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    const std::string request = fmt::format("GET /{} HTTP/1.1\r\n\r\n", page);
    ASSERT_EQ(::send(slow, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    std::string got;
    char buf[1024];
    auto read_some = [&](int timeout_ms) {
      pollfd p{slow, POLLIN, 0};
      if (::poll(&p, 1, timeout_ms) != 1) return false;
      const ssize_t n = ::recv(slow, buf, sizeof buf, 0);
      if (n <= 0) return false;
      got.append(buf, static_cast<std::size_t>(n));
      return true;
    };
    ASSERT_TRUE(read_some(10000)) << "no answer began";

    child->signal(signo);
    // The silent connection is closed without a response.
    pollfd p{silent, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 20000), 1);
    char c;
    EXPECT_EQ(::recv(silent, &c, 1, 0), 0);
    ::close(silent);
    // The answer under way arrives whole.
    while (read_some(20000)) {
    }
    ::close(slow);
    const std::string body = kDocsBuilt ? entry(page) : std::string(docs::builtin_page());
    const auto head_end = got.find("\r\n\r\n");
    ASSERT_NE(head_end, std::string::npos) << got.substr(0, 200);
    EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << got.substr(0, 200);
    EXPECT_EQ(got.size() - head_end - 4, body.size());
    EXPECT_TRUE(got.substr(head_end + 4) == body);

    EXPECT_EQ(child->wait_exit(20s), 0) << child->text();
    const std::string log = child->text();
    EXPECT_NE(log.find(fmt::format("Received {}, shutting down", signo == SIGINT ? "SIGINT" : "SIGTERM")),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("doc request failed"), std::string::npos) << log;
  }
}

// The site in a browser: sections, search, every link, the navigation data, the not-found page.
// Without chromium or the npm packages it skips with the reason, except under CI, where it fails.
TEST_F(DocServer, WorksInChromium) {
  if (!kDocsBuilt) GTEST_SKIP() << "built without the documentation site (VANTU_DOCS=OFF)";
  for (const auto& [path, what] : {std::pair{std::string(VANTU_CHROMIUM), "chromium"},
                                   std::pair{std::string(VANTU_WEB) + "/node_modules/playwright-core", "playwright-core"},
                                   std::pair{std::string(VANTU_NODE), "node"}}) {
    if (path.empty() || ::access(path.c_str(), F_OK) != 0) {
      if (std::getenv("CI")) FAIL() << what << " is missing (run scripts/install-deps.sh)";
      GTEST_SKIP() << what << " is missing (run scripts/install-deps.sh)";
    }
  }
  const std::string cmd = fmt::format(
      "'{}' '{}/doc_e2e.mjs' --url http://127.0.0.1:{}/ --chromium '{}' --web '{}' --screenshot '{}' "
      "--search-key flap_threshold --search-page /operate/config/ 2>&1",
      VANTU_NODE, VANTU_E2E_DIR, port_, VANTU_CHROMIUM, VANTU_WEB, VANTU_DOC_SCREENSHOT);
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  const int st = ::pclose(p);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << out;
  EXPECT_NE(out.find("the documentation site works in chromium"), std::string::npos) << out;
  std::printf("%sdocs screenshot: %s\n", out.c_str(), VANTU_DOC_SCREENSHOT);
  // A browser that navigates on drops the connections it no longer needs, and the server logs each
  // as failed: a peer's close is expected, any other failure is not.
  std::istringstream log(child_->text());
  for (std::string line; std::getline(log, line);) {
    if (line.find("doc request failed") == std::string::npos) continue;
    EXPECT_TRUE(line.find("Broken pipe") != std::string::npos ||
                line.find("Connection reset by peer") != std::string::npos)
        << line;
  }
}

// ---- the site as a whole ----

std::string html_unescape(std::string s) {
  static const std::pair<std::string_view, std::string_view> ents[] = {
      {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&#39;", "'"}, {"&#x27;", "'"}, {"&nbsp;", " "}, {"&amp;", "&"}};
  for (const auto& [from, to] : ents) {
    for (std::size_t p = 0; (p = s.find(from, p)) != std::string::npos; p += to.size()) s.replace(p, from.size(), to);
  }
  return s;
}

// Text without tags, entities decoded, backticks dropped and white space runs made one space.
std::string plain(std::string_view in) {
  std::string t;
  bool tag = false;
  for (char c : in) {
    if (c == '<') {
      tag = true;
    } else if (c == '>' && tag) {
      tag = false;
      t.push_back(' ');
    } else if (!tag) {
      t.push_back(c);
    }
  }
  t = html_unescape(std::move(t));
  std::string out;
  for (char c : t) {
    if (c == '`') continue;
    if (std::isspace(static_cast<unsigned char>(c))) {
      if (!out.empty() && out.back() != ' ') out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// The whole site's text; the pages' text by path.
const std::map<std::string, std::string>& page_texts() {
  static const std::map<std::string, std::string> texts = [] {
    std::map<std::string, std::string> m;
    for (std::string_view p : vantu_assets::docs_archive().paths()) {
      if (p.ends_with(".html")) m.emplace(std::string(p), plain(entry(p)));
    }
    return m;
  }();
  return texts;
}

bool site_mentions(std::string_view text, std::string_view page = {}) {
  for (const auto& [path, t] : page_texts()) {
    if (!page.empty() && path != page) continue;
    if (t.find(text) != std::string::npos) return true;
  }
  return false;
}

// The static export as `vantu doc` expects it: clean URLs (section/topic/index.html) in four
// sections, navigation data beside every page, the not-found page twice, the search index, and
// the chart; everything else the pages load under the one build-output directory assets/.
TEST(DocSite, ArchiveLayout) {
  if (!kDocsBuilt) GTEST_SKIP() << "built without the documentation site (VANTU_DOCS=OFF)";
  const auto& archive = vantu_assets::docs_archive();
  std::vector<std::string> paths;
  for (std::string_view p : archive.paths()) paths.emplace_back(p);
  std::sort(paths.begin(), paths.end());
  const auto has = [&](std::string_view p) { return archive.get(p).has_value(); };

  std::map<std::string, std::vector<std::string>> sections;  // section -> topics
  std::set<std::string> top;
  std::size_t pngs = 0;
  static const std::regex topic_re(R"(([a-z0-9-]+)/([a-z0-9-]+)/index\.html)");
  for (const std::string& p : paths) {
    top.insert(p.substr(0, p.find('/')));
    if (p.ends_with(".png")) ++pngs;
    std::smatch m;
    if (std::regex_match(p, m, topic_re) && m[1] != "assets") sections[m[1]].push_back(m[2]);
    if (p.ends_with("index.html") && p != "404/index.html") {
      const std::string txt = p.substr(0, p.size() - 4) + "txt";
      EXPECT_TRUE(has(txt)) << "no " << txt << " beside " << p;
      // The navigation data names its own page.
      const std::string url = "/" + p.substr(0, p.size() - std::string_view("index.html").size());
      EXPECT_NE(entry(txt).find(fmt::format("\"url\": \"{}\"", url)), std::string::npos) << txt;
    }
  }
  const std::map<std::string, std::size_t> want = {{"get-started", 1}, {"integrate", 7}, {"operate", 6}, {"internals", 5}};
  std::map<std::string, std::size_t> got;
  for (const auto& [s, t] : sections) got[s] = t.size();
  EXPECT_EQ(got, want) << fmt::format("{}", fmt::join(paths, " "));

  for (const char* p : {"index.html", "index.txt", "404.html", "404/index.html", "robots.txt", "sitemap.xml", "favicon.svg",
                        "images/logo.svg", "charts/vantu.tgz", "charts/local-pv-example.yaml"}) {
    EXPECT_TRUE(has(p)) << p;
  }
  EXPECT_EQ(entry("404.html"), entry("404/index.html"));
  EXPECT_NE(entry("404.html").find("Page not found"), std::string::npos);
  EXPECT_EQ(pngs, 1u);
  // The chart as `helm package` makes it: a gzip stream.
  EXPECT_TRUE(entry("charts/vantu.tgz").starts_with("\x1f\x8b"));

  // The search: its index and the script that loads it, under assets/.
  const auto any = [&](const std::regex& re) {
    return std::any_of(paths.begin(), paths.end(), [&](const std::string& p) { return std::regex_match(p, re); });
  };
  EXPECT_TRUE(any(std::regex(R"(assets/chunks/@localSearchIndexroot\.[\w-]+\.js)")));
  EXPECT_TRUE(any(std::regex(R"(assets/chunks/VPLocalSearchBox\.[\w-]+\.js)")));
  EXPECT_TRUE(any(std::regex(R"(assets/style\.[\w-]+\.css)")));
  EXPECT_TRUE(any(std::regex(R"(assets/[\w-]+\.[\w-]+\.woff2)")));

  // hashmap.json: the generator's page-to-script map, which its client asks for at the top.
  const std::set<std::string> allowed = {"index.html", "index.txt", "404.html", "404", "robots.txt", "sitemap.xml", "favicon.svg",
                                         "hashmap.json", "images", "charts", "assets", "get-started", "integrate", "operate",
                                         "internals"};
  for (const std::string& t : top) EXPECT_TRUE(allowed.contains(t)) << "unexpected at the top: " << t;

  // The sitemap lists the home page and every topic page.
  const std::string sitemap = entry("sitemap.xml");
  EXPECT_NE(sitemap.find("<loc>/</loc>"), std::string::npos);
  for (const auto& [s, topics] : sections)
    for (const std::string& t : topics) EXPECT_NE(sitemap.find(fmt::format("<loc>/{}/{}/</loc>", s, t)), std::string::npos) << s << "/" << t;
  EXPECT_NE(entry("robots.txt").find("User-agent: *"), std::string::npos);
}

TEST(DocSite, EveryInternalReferenceResolves) {
  if (!kDocsBuilt) GTEST_SKIP() << "built without the documentation site (VANTU_DOCS=OFF)";
  const auto& archive = vantu_assets::docs_archive();
  std::map<std::string, std::set<std::string>> ids;  // page entry -> element ids
  static const std::regex id_re(R"re(\sid="([^"]+)")re");
  for (std::string_view p : archive.paths()) {
    if (!p.ends_with(".html")) continue;
    const std::string html = entry(p);
    for (std::sregex_iterator it(html.begin(), html.end(), id_re), end; it != end; ++it) ids[std::string(p)].insert((*it)[1]);
  }
  for (const char* must : {"index.html", "404.html", "404/index.html", "sitemap.xml", "operate/cli/index.html",
                           "operate/config/index.html", "operate/metrics/index.html", "integrate/router/index.html"}) {
    EXPECT_TRUE(archive.get(must).has_value()) << must;
  }

  static const std::regex ref_re(R"re((?:href|src)="([^"]*)"|url\(([^)]*)\)|<loc>([^<]*)</loc>)re");
  std::size_t checked = 0;
  for (std::string_view p : archive.paths()) {
    if (!(p.ends_with(".html") || p.ends_with(".css") || p.ends_with(".xml"))) continue;
    const std::string text = entry(p);
    const std::string dir = std::string(p.substr(0, p.rfind('/') + 1 == 0 ? 0 : p.rfind('/') + 1));
    for (std::sregex_iterator it(text.begin(), text.end(), ref_re), end; it != end; ++it) {
      std::string ref = (*it)[1].matched ? (*it)[1].str() : (*it)[2].matched ? (*it)[2].str() : (*it)[3].str();
      if (!ref.empty() && (ref.front() == '"' || ref.front() == '\'')) ref = ref.substr(1, ref.size() - 2);
      ref = html_unescape(ref);
      SCOPED_TRACE(fmt::format("{} -> {}", p, ref));
      if (ref.starts_with("data:")) continue;
      // Nothing outside the site: no scheme, no host.
      EXPECT_EQ(ref.find("://"), std::string::npos);
      EXPECT_FALSE(ref.starts_with("//"));
      std::string fragment;
      if (auto h = ref.find('#'); h != std::string::npos) {
        fragment = ref.substr(h + 1);
        ref = ref.substr(0, h);
      }
      if (auto q = ref.find('?'); q != std::string::npos) ref = ref.substr(0, q);
      std::string target = ref.empty() ? "/" + std::string(p) : ref.front() == '/' ? ref : "/" + dir + ref;
      // The server resolves the path the browser would request.
      std::string resolved;
      for (const std::string& c : docs::candidates(target)) {
        if (archive.get(c)) {
          resolved = c;
          break;
        }
      }
      ASSERT_FALSE(resolved.empty()) << "no entry for " << target;
      if (!fragment.empty()) {
        EXPECT_TRUE(ids[resolved].contains(fragment)) << "no id " << fragment << " in " << resolved;
      }
      ++checked;
    }
  }
  EXPECT_GT(checked, 50u);
}

// "a.b.c" for every key of the configuration the server renders, list items as "a.b[].c".
std::vector<std::string> config_keys(const std::string& yaml) {
  std::vector<std::string> out;
  std::vector<std::pair<std::size_t, std::string>> stack;  // indent, path
  std::istringstream in(yaml);
  std::string line;
  while (std::getline(in, line)) {
    const auto first = line.find_first_not_of(' ');
    if (first == std::string::npos || line[first] == '#') continue;
    std::size_t indent = first;
    std::string rest = line.substr(first);
    bool item = false;
    if (rest.starts_with("- ")) {
      item = true;
      rest = rest.substr(2);
      indent += 2;
    }
    const auto colon = rest.find(':');
    if (colon == std::string::npos) continue;
    const std::string key = rest.substr(0, colon);
    while (!stack.empty() && stack.back().first >= indent) stack.pop_back();
    std::string path = stack.empty() ? key : stack.back().second + (item ? "[]." : ".") + key;
    if (item && !stack.empty()) {
      // Later keys of the same list item sit at the item's indent.
      stack.emplace_back(indent - 1, stack.back().second + "[]");
      path = stack.back().second + "." + key;
    }
    out.push_back(path);
    stack.emplace_back(indent, path);
  }
  return out;
}

TEST(DocSite, NamesEveryConfigurationKey) {
  if (!kDocsBuilt) GTEST_SKIP() << "built without the documentation site (VANTU_DOCS=OFF)";
  vantu::config::Config c;
  c.storage.drives.push_back({"/dev/nvme0n1", std::uint64_t{1} << 30});
  c.rdma.device = "mlx5_0";
  const std::vector<std::string> keys = config_keys(c.to_yaml());
  ASSERT_GT(keys.size(), 40u) << c.to_yaml();
  for (const std::string& k : keys) EXPECT_TRUE(site_mentions(k, "operate/config/index.html")) << k;
}

// ---- commands ----

std::string help_of(const std::vector<std::string>& path) {
  std::string cmd = VANTU_BIN;
  for (const auto& p : path) cmd += " " + p;
  return vantu::e2e::shell_output(cmd + " --help 2>&1").value_or("");
}

// Help text as the site would show it: backticks dropped, white space runs made one space.
std::string collapse(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '`') continue;
    if (std::isspace(static_cast<unsigned char>(c))) {
      if (!out.empty() && out.back() != ' ') out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

struct Option {
  std::string form;  // as the help lists it, e.g. "-s, --servers <SERVERS>"
  std::string help;  // its text, white space collapsed
};

// The subcommands and options of one command's help text.
void parse_help(const std::string& text, std::vector<std::string>& subcommands, std::vector<Option>& options) {
  std::istringstream in(text);
  std::string line, section;
  Option* current = nullptr;
  while (std::getline(in, line)) {
    if (!line.empty() && line[0] != ' ') {
      section = line;
      current = nullptr;
      continue;
    }
    if (section == "Commands:") {
      std::istringstream w(line);
      std::string name;
      if (w >> name && name != "help") subcommands.push_back(name);
      continue;
    }
    if (section != "Options:" && section != "Arguments:") continue;
    static const std::regex opt_re(R"(^\s{2,6}((?:-\w, )?--?[\w-]+(?: [<\[][^ ]+)*|<[A-Z_]+>(?:\.\.\.)?)(?:\s{2,}(.*))?$)");
    std::smatch m;
    if (std::regex_match(line, m, opt_re)) {
      options.push_back({m[1].str(), m[2].matched ? m[2].str() : ""});
      current = &options.back();
    } else if (current) {
      current->help += " " + line;
    }
  }
  for (auto& o : options) o.help = collapse(o.help);
}

// Checks one command and, recursively, its subcommands: the about line and every option's help
// text appear in the site.
void check_command(const std::vector<std::string>& path, std::size_t& checked) {
  const std::string text = help_of(path);
  ASSERT_FALSE(text.empty());
  const std::string about = collapse(text.substr(0, text.find('\n')));
  EXPECT_TRUE(site_mentions(about)) << fmt::format("vantu {}: {}", fmt::join(path, " "), about);
  std::vector<std::string> subs;
  std::vector<Option> options;
  parse_help(text, subs, options);
  for (const Option& o : options) {
    if (o.form.find("--help") != std::string::npos || o.form.find("--version") != std::string::npos) continue;
    const std::string name = o.form.substr(0, o.form.find(' ', o.form.find("--")));
    EXPECT_TRUE(site_mentions(collapse(name))) << fmt::format("vantu {}: {}", fmt::join(path, " "), o.form);
    if (!o.help.empty()) {
      EXPECT_TRUE(site_mentions(o.help)) << fmt::format("vantu {} {}: {}", fmt::join(path, " "), o.form, o.help);
    }
    ++checked;
  }
  for (const std::string& s : subs) {
    auto next = path;
    next.push_back(s);
    check_command(next, checked);
  }
}

// The router is a separate piece of the program; until it is built in, its help lists no options.
bool router_available() { return help_of({"router"}).find("--listen") != std::string::npos; }

TEST(DocSite, NamesEveryCommandAndOption) {
  if (!kDocsBuilt) GTEST_SKIP() << "built without the documentation site (VANTU_DOCS=OFF)";
  std::size_t checked = 0;
  const std::string root = help_of({});
  std::vector<std::string> subs;
  std::vector<Option> options;
  parse_help(root, subs, options);
  ASSERT_GE(subs.size(), 8u) << root;
  for (const std::string& s : subs) {
    if (s == "router" && !router_available()) {
      std::printf("vantu router is not in this build: its options are not checked\n");
      continue;
    }
    check_command({s}, checked);
  }
  EXPECT_GT(checked, 60u);
}

// Metric family names of a Prometheus text.
std::set<std::string> metric_names(const std::string& text) {
  std::set<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("# TYPE ")) out.insert(line.substr(7, line.find(' ', 7) - 7));
  }
  return out;
}

TEST(DocSite, NamesEveryServerMetric) {
  if (!kDocsBuilt) GTEST_SKIP() << "built without the documentation site (VANTU_DOCS=OFF)";
  if (!vantu::e2e::shell_output("command -v curl >/dev/null 2>&1")) GTEST_FAIL() << "curl is needed to scrape the server";
  std::string why;
  auto server = vantu::e2e::E2eServer::start({}, &why);
  ASSERT_TRUE(server) << why;
  auto text = vantu::e2e::shell_output(fmt::format("curl -sf --max-time 10 http://127.0.0.1:{}/v1/metrics", server->admin_port()));
  ASSERT_TRUE(text.has_value());
  const auto names = metric_names(*text);
  ASSERT_GT(names.size(), 40u) << *text;
  for (const std::string& n : names) EXPECT_TRUE(site_mentions(n, "operate/metrics/index.html")) << n;
}

TEST(DocSite, NamesEveryRouterMetric) {
  if (!kDocsBuilt) GTEST_SKIP() << "built without the documentation site (VANTU_DOCS=OFF)";
  if (!router_available()) GTEST_SKIP() << "vantu router is not in this build";
  const std::uint16_t port = vantu::e2e::free_port_pair();
  ASSERT_NE(port, 0);
  auto router = Child::spawn({VANTU_BIN, "router", "--listen", fmt::format("127.0.0.1:{}", port), "--server",
                              "http://127.0.0.1:9", "--no-handoff"});
  ASSERT_TRUE(router);
  std::optional<std::string> text;
  const auto deadline = Clock::now() + 30s;
  while (Clock::now() < deadline) {
    text = vantu::e2e::shell_output(fmt::format("curl -sf --max-time 5 http://127.0.0.1:{}/metrics", port));
    if (text) break;
    router->wait_for("\n", 200ms);  // the router logs as it comes up
  }
  ASSERT_TRUE(text.has_value()) << router->text();
  const auto names = metric_names(*text);
  ASSERT_FALSE(names.empty());
  for (const std::string& n : names) EXPECT_TRUE(site_mentions(n, "integrate/router/index.html")) << n;
}

}  // namespace
